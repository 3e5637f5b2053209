// Where new blocks go on a volume whose free space is scattered: a write
// takes the free blocks there are, wherever they lie, and never searches
// without end for a stretch the volume does not have, whatever a shared
// volume's bitmap says past its last block. The volume server's code is
// driven in a child of the test's process, so that a search without end
// fails the test instead of holding it.

#include "ExtVolume.h"
#include "ImageChannel.h"
#include "MemoryVolume.h"
#include "SmallVolume.h"
#include "SystemProbes.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <string>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

class tst_VolumeAllocation : public QObject
{
    Q_OBJECT

    // An empty 4 MiB volume in 4 KiB blocks, as mke2fs makes it.
    std::vector<unsigned char> empty;

private slots:
    void initTestCase()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString plain = folder.filePath(QStringLiteral("volume.ext4"));
        // Without checksums, so that a bitmap changed by hand is read as it is.
        const ProgramRun made = formatSmallVolume(plain, {QStringLiteral("-O"), QStringLiteral("^metadata_csum")}, empty);
        if (made.status == -1)
            QSKIP("mkfs.ext4 is not installed");
        QVERIFY2(made.status == 0, made.err.constData());
    }

    // The volume is filled with one-block files, some are deleted, and the
    // last file made grows by several blocks into what they left.
    void scatteredFreeBlocksTakeAWrite_data()
    {
        QTest::addColumn<int>("every"); // every how many files one is deleted
        QTest::addColumn<bool>("firstOnly"); // only among the first eighth
        QTest::addColumn<bool>("loosePadding"); // the bitmap's bits past the last block cleared
        QTest::addColumn<bool>("tailTaken"); // the last 8 blocks marked used
        QTest::newRow("single blocks all over the volume") << 2 << false << false << false;
        QTest::newRow("pairs of blocks all over the volume") << 3 << false << false << false;
        QTest::newRow("single blocks only before the last file") << 2 << true << false << false;
        QTest::newRow("nothing free after the last file") << 2 << true << false << true;
        QTest::newRow("a bitmap free past the last block") << 2 << false << true << false;
    }

    void scatteredFreeBlocksTakeAWrite()
    {
        QFETCH(int, every);
        QFETCH(bool, firstOnly);
        QFETCH(bool, loosePadding);
        QFETCH(bool, tailTaken);
        MemoryVolume bytes(empty);
        int freed = 0, files = 0;
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            freed = fillAndFree(volume, every, firstOnly, files);
            QCOMPARE(volume.close(), 0);
        }
        QVERIFY2(freed > 16, qPrintable(QString::number(freed)));
        int lastKept = files - 1;
        if (!firstOnly && lastKept % every == every - 1)
            --lastKept;
        if (loosePadding)
            clearBitmapPadding(bytes);
        if (tailTaken)
            takeTheTail(bytes);
        if (QTest::currentTestFailed())
            return;

        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // A search without end is ended by the alarm.
            ::alarm(10);
            ::_exit(writeIntoWhatIsFree(bytes, freed, "f" + std::to_string(lastKept)));
        }
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        QCOMPARE(ended, child);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            QFAIL("the write into the free blocks did not end in 10 s");
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // A volume whose free space is single blocks, 50,000 of them: a 32 MiB
    // preallocation takes them one by one, and the search for a longer
    // stretch is made once for it, not once per block (which took seconds
    // while the whole vault waited).
    void aFragmentedVolumeIsSearchedOncePerReservation()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString plain = folder.filePath(QStringLiteral("large.ext4"));
        QCOMPARE(runProgram(QStringLiteral("mkfs.ext4"), {QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-b"),
                                                          QStringLiteral("4096"), plain, QStringLiteral("400M")})
                     .status,
                 0);
        const QByteArray read = fileBytes(QFile::encodeName(plain));
        MemoryVolume bytes(std::vector<unsigned char>(read.begin(), read.end()));
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        struct stat made {};
        QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "holes", S_IFREG | 0644, 0, 0, 0, made), 0);
        const auto holes = ExtVolume::Ino(made.st_ino);
        QCOMPARE(volume.open(holes, false), 0);
        struct statvfs free {};
        QCOMPARE(volume.statistics(free), 0);
        const std::uint64_t blocks = free.f_bavail - 64;
        QCOMPARE(volume.allocate(holes, 0, 0, blocks * 4096), 0);
        for (std::uint64_t block = 0; block < blocks; block += 2)
            QCOMPARE(volume.allocate(holes, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block * 4096, 4096), 0);
        QCOMPARE(volume.sync(), 0);
        QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "new", S_IFREG | 0644, 0, 0, 0, made), 0);
        const auto fresh = ExtVolume::Ino(made.st_ino);
        QElapsedTimer took;
        took.start();
        QCOMPARE(volume.allocate(fresh, 0, 0, 32 << 20), 0);
        QVERIFY2(took.elapsed() < 3000, qPrintable(QStringLiteral("%1 ms").arg(took.elapsed())));
        volume.release(holes);
        volume.forget(holes, 1);
        volume.forget(fresh, 1);
        QCOMPARE(volume.close(), 0);
    }

    // A write across ext4's largest file is cut at it, as ext4 cuts it; the
    // part before the limit is kept.
    void aWriteAcrossTheLargestFileIsCut()
    {
        MemoryVolume bytes(empty);
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        struct stat made {};
        QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "far", S_IFREG | 0644, 0, 0, 0, made), 0);
        const auto far = ExtVolume::Ino(made.st_ino);
        QCOMPARE(volume.open(far, false), 0);
        const std::uint64_t largest = ((1ULL << 32) - 1) * 4096;
        const std::string piece(4096, 'z');
        QCOMPARE(volume.write(far, largest - 2048, piece.data(), piece.size()), 2048L);
        QCOMPARE(volume.write(far, largest, piece.data(), piece.size()), long(-EFBIG));
        struct stat found {};
        QCOMPARE(volume.attributes(far, found), 0);
        QCOMPARE(std::uint64_t(found.st_size), largest);
        std::string back(2048, '?');
        QCOMPARE(volume.read(far, largest - 2048, back.size(), back.data()), 2048L);
        QCOMPARE(back, std::string(2048, 'z'));
        volume.release(far);
        volume.forget(far, 1);
        QCOMPARE(volume.close(), 0);
    }

private:
    // Fills the volume with one-block files and deletes every `every`th
    // (among the first eighth only when `firstOnly`); the blocks freed.
    static int fillAndFree(ExtVolume &volume, int every, bool firstOnly, int &files)
    {
        const std::string block(4096, 'b');
        struct stat made {};
        files = 0;
        for (;; ++files) {
            const std::string name = "f" + std::to_string(files);
            if (volume.makeNode(EXT2_ROOT_INO, name, S_IFREG | 0644, 0, 0, 0, made) != 0)
                return -1;
            const long written = volume.write(ExtVolume::Ino(made.st_ino), 0, block.data(), block.size());
            volume.forget(ExtVolume::Ino(made.st_ino), 1);
            if (written == -ENOSPC)
                break;
            if (written != long(block.size()))
                return -1;
        }
        if (files < 500)
            return -1;
        int freed = 0;
        for (int i = every - 1; i < (firstOnly ? files / 8 : files); i += every, ++freed) {
            if (volume.unlink(EXT2_ROOT_INO, "f" + std::to_string(i)) != 0)
                return -1;
        }
        return volume.sync() == 0 ? freed : -1;
    }

    // What the bitmap's edits read of the superblock and of the one group's
    // descriptor (a 4 MiB volume has one group).
    struct Layout {
        quint32 blocks = 0; // of the volume
        quint32 free = 0; // free blocks, as the superblock counts them
        quint32 bitmap = 0; // the block of the block bitmap
        quint16 groupFree = 0; // free blocks, as the descriptor counts them
    };

    static std::optional<Layout> layoutOf(MemoryVolume &bytes)
    {
        Layout layout;
        const unsigned char *super = nullptr;
        if (bytes.read(1024, 1024, &super) != 1024)
            return {};
        std::memcpy(&layout.blocks, super + 4, 4);
        std::memcpy(&layout.free, super + 12, 4);
        // The read's bytes last until the next read.
        const unsigned char *descriptor = nullptr;
        if (bytes.read(4096, 64, &descriptor) != 64)
            return {};
        std::memcpy(&layout.bitmap, descriptor, 4);
        std::memcpy(&layout.groupFree, descriptor + 12, 2);
        return layout;
    }

    // Clears the block bitmap's bits past the volume's last block, as a
    // crafted volume may: they stand for no block at all.
    static void clearBitmapPadding(MemoryVolume &bytes)
    {
        const std::optional<Layout> layout = layoutOf(bytes);
        QVERIFY(layout.has_value());
        const std::vector<unsigned char> cleared(4096 - layout->blocks / 8, 0);
        QCOMPARE(bytes.write(std::uint64_t(layout->bitmap) * 4096 + layout->blocks / 8, cleared.data(), cleared.size()),
                 long(cleared.size()));
    }

    // Marks the volume's last eight blocks used (the few a full volume keeps
    // for extent trees lie there), with the free counts to match.
    static void takeTheTail(MemoryVolume &bytes)
    {
        const std::optional<Layout> layout = layoutOf(bytes);
        QVERIFY(layout.has_value());
        const unsigned char *tail = nullptr;
        const std::uint64_t at = std::uint64_t(layout->bitmap) * 4096 + layout->blocks / 8 - 1;
        QCOMPARE(bytes.read(at, 1, &tail), 1L);
        const int taken = 8 - qPopulationCount(quint8(*tail));
        const unsigned char all = 0xff;
        QCOMPARE(bytes.write(at, &all, 1), 1L);
        const quint32 free = layout->free - quint32(taken);
        const quint16 groupFree = quint16(layout->groupFree - taken);
        QCOMPARE(bytes.write(1024 + 12, reinterpret_cast<const unsigned char *>(&free), 4), 4L);
        QCOMPARE(bytes.write(4096 + 12, reinterpret_cast<const unsigned char *>(&groupFree), 2), 2L);
    }

    // In the child: sixteen blocks appended to `last` (the last file made,
    // near the volume's end, where the few blocks kept for extent trees are
    // too few) where no two free blocks need lie side by side, then more than
    // fits. 0 when all went as on ext4, else the step.
    static int writeIntoWhatIsFree(MemoryVolume &bytes, int freed, const std::string &last)
    {
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        struct stat found {};
        const std::string data(16 * 4096, 'n');
        if (volume.lookup(EXT2_ROOT_INO, last, found) != 0)
            return 1;
        const auto ino = ExtVolume::Ino(found.st_ino);
        if (volume.write(ino, 4096, data.data(), data.size()) != long(data.size()))
            return 2;
        std::string back(data.size(), '\0');
        if (volume.read(ino, 4096, back.size(), back.data()) != long(back.size()) || back != data)
            return 3;
        // More than fits: what fits is written, as ext4 writes it, and the
        // search for more ends.
        const std::string tooMuch(std::size_t(freed + 1) * 4096, 't');
        const std::uint64_t end = 4096 + data.size();
        const long more = volume.write(ino, end, tooMuch.data(), tooMuch.size());
        if (more <= 0 || more > long(freed + 8 - 16) * 4096)
            return 4;
        if (volume.write(ino, end + std::size_t(more), tooMuch.data(), 4096) != -ENOSPC)
            return 5;
        volume.forget(ino, 1);
        return volume.close() == 0 ? 0 : 6;
    }
};

QTEST_GUILESS_MAIN(tst_VolumeAllocation)
#include "tst_VolumeAllocation.moc"
