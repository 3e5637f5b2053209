// What a sync promises when the volume commits on its own: a change that
// needs room on a full volume, which only a commit frees, commits first,
// and must not lose what the file it changes holds; a sync of the image
// that fails is kept, answered to every later sync, and nothing written
// after it reaches the volume's records. The volume server's
// code is driven in the test's own process on a volume in memory.

#include "ExtVolume.h"
#include "ImageChannel.h"
#include "MemoryVolume.h"
#include "SmallVolume.h"
#include "SystemProbes.h"

#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <string>

#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// A volume in memory whose image sync can be told to fail.
class FailingVolume : public MemoryVolume
{
public:
    using MemoryVolume::MemoryVolume;

    // The `nth` sync, or write, from now fails with EIO (1: the next one).
    void failSync(int nth) { m_failIn = nth; }
    void failWrite(int nth) { m_writeFailsIn = nth; }

    int sync() override
    {
        if (m_failIn > 0 && --m_failIn == 0)
            return -EIO;
        return MemoryVolume::sync();
    }

    long write(std::uint64_t offset, const unsigned char *data, std::size_t length) override
    {
        if (m_writeFailsIn > 0 && --m_writeFailsIn == 0)
            return -EIO;
        return MemoryVolume::write(offset, data, length);
    }

private:
    int m_failIn = 0;
    int m_writeFailsIn = 0;
};

enum class Room { Deleted, Truncated };
enum class Change { Write, Allocate, AllocateKeepingSize, ZeroRange };

constexpr std::size_t blockSize = 4096;
constexpr std::size_t grown = 80 * 1024;

} // namespace

Q_DECLARE_METATYPE(Room)
Q_DECLARE_METATYPE(Change)

class tst_VolumeFlushes : public QObject
{
    Q_OBJECT

    QTemporaryDir folder;
    // An empty 4 MiB volume in 4 KiB blocks, as mke2fs makes it.
    std::vector<unsigned char> empty;

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        const ProgramRun made = formatSmallVolume(folder.filePath(QStringLiteral("volume.ext4")), {}, empty);
        if (made.status == -1)
            QSKIP("mkfs.ext4 is not installed");
        QVERIFY2(made.status == 0, made.err.constData());
    }

    // A file's first block is written and not yet synced; another file fills
    // the volume and makes room again (deleted, or emptied); the first file
    // then grows by more than the free blocks, so the volume syncs in the
    // middle of the change. After a sync the first block still reads as it
    // was written, and so it does once the volume is closed and opened again.
    void aFlushInTheMiddleOfAChangeKeepsTheFilesData_data()
    {
        QTest::addColumn<Room>("room");
        QTest::addColumn<Change>("change");
        QTest::newRow("a write, after a deleted file") << Room::Deleted << Change::Write;
        QTest::newRow("a write, after an emptied file") << Room::Truncated << Change::Write;
        QTest::newRow("an allocation, after a deleted file") << Room::Deleted << Change::Allocate;
        QTest::newRow("an allocation, after an emptied file") << Room::Truncated << Change::Allocate;
        QTest::newRow("an allocation keeping the size") << Room::Deleted << Change::AllocateKeepingSize;
        QTest::newRow("a zeroed range") << Room::Deleted << Change::ZeroRange;
        QTest::newRow("a zeroed range, after an emptied file") << Room::Truncated << Change::ZeroRange;
    }

    void aFlushInTheMiddleOfAChangeKeepsTheFilesData()
    {
        QFETCH(Room, room);
        QFETCH(Change, change);
        const std::string first(blockSize, 'A');
        const std::string more(grown, 'C');
        std::string expected = first;
        if (change == Change::Write)
            expected += more;
        else if (change != Change::AllocateKeepingSize)
            expected += std::string(grown, '\0');

        MemoryVolume bytes(empty);
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            const ExtVolume::Ino a = openWritten(volume, "a", first);
            const ExtVolume::Ino b = fill(volume, "b");
            QVERIFY(a != 0 && b != 0);
            if (room == Room::Deleted) {
                QCOMPARE(volume.unlink(EXT2_ROOT_INO, "b"), 0);
            } else {
                QCOMPARE(volume.open(b, false, true), 0);
                volume.release(b);
            }
            volume.forget(b, 1);

            switch (change) {
            case Change::Write:
                QCOMPARE(volume.write(a, blockSize, more.data(), more.size()), long(more.size()));
                break;
            case Change::Allocate:
                QCOMPARE(volume.allocate(a, 0, blockSize, grown), 0);
                break;
            case Change::AllocateKeepingSize:
                QCOMPARE(volume.allocate(a, FALLOC_FL_KEEP_SIZE, blockSize, grown), 0);
                break;
            case Change::ZeroRange:
                QCOMPARE(volume.allocate(a, FALLOC_FL_ZERO_RANGE, blockSize, grown), 0);
                break;
            }
            QCOMPARE(volume.sync(), 0);
            QCOMPARE(contents(volume, a), expected);
            volume.release(a);
            volume.forget(a, 1);
            QCOMPARE(volume.close(), 0);
        }
        const ProgramRun checked = check(bytes.bytes(), false);
        QVERIFY2(checked.status == 0, checked.out.right(600).constData());
        MemoryVolume again(bytes.bytes());
        ExtVolume reopened(ImageChannel::manager(again), again, ExtVolume::Owners{});
        QCOMPARE(contents(reopened, "a"), expected);
    }

    // A file deleted while open (after the volume filled up) goes on growing,
    // so the volume syncs in the middle of its write: after the next sync the disk
    // knows it has no names (a power cut then frees it, rather than leaving
    // it for the check to find), and it still reads as written.
    void aFlushInTheMiddleOfAWriteKeepsAnOpenFileDeleted()
    {
        const std::string first(blockSize, 'A');
        const std::string more(grown, 'C');
        MemoryVolume bytes(empty);
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        const ExtVolume::Ino a = openWritten(volume, "a", first);
        const ExtVolume::Ino b = fill(volume, "b");
        QVERIFY(a != 0 && b != 0);
        QCOMPARE(volume.unlink(EXT2_ROOT_INO, "a"), 0);
        QCOMPARE(volume.unlink(EXT2_ROOT_INO, "b"), 0);
        volume.forget(b, 1);
        QCOMPARE(volume.write(a, blockSize, more.data(), more.size()), long(more.size()));
        QCOMPARE(volume.sync(), 0);
        QCOMPARE(contents(volume, a), first + more);

        MemoryVolume synced(bytes.bytes());
        ext2_filsys fs = nullptr;
        QCOMPARE(ext2fs_open2("synced", nullptr, EXT2_FLAG_64BITS, 0, 0, ImageChannel::manager(synced), &fs), 0L);
        ext2_inode inode {};
        const errcode_t read = ext2fs_read_inode(fs, a, &inode);
        ext2fs_close_free(&fs);
        QCOMPARE(read, 0L);
        QCOMPARE(int(inode.i_links_count), 0);
        volume.release(a);
        volume.forget(a, 1);
        QCOMPARE(volume.close(), 0);
    }

    // A file is written, and the sync that should make it durable fails: the
    // call answers the failure, every later sync answers it too, and the
    // file's blocks are never marked written, so after the check the attach
    // runs they read as zeros rather than as whatever the disk holds.
    void aFailedSyncIsKept_data()
    {
        QTest::addColumn<bool>("journal");
        QTest::addColumn<bool>("regular"); // the server's regular commit, not an fsync
        QTest::addColumn<int>("failing"); // which sync of the flush fails
        QTest::addColumn<bool>("failingWrite"); // which write of it fails, rather than a sync
        QTest::addColumn<bool>("kept"); // whether the file is on the volume after the check
        QTest::newRow("the regular commit's data") << false << true << 1 << false << false;
        QTest::newRow("an fsync's data") << false << false << 1 << false << false;
        QTest::newRow("the regular commit's records") << false << true << 2 << false << true;
        QTest::newRow("journaled: the data") << true << false << 1 << false << false;
        QTest::newRow("journaled: the transaction's copies") << true << false << 2 << false << false;
        QTest::newRow("journaled: the transaction's commit block") << true << true << 3 << false << true;
        QTest::newRow("journaled: a write into the journal") << true << false << 1 << true << false;
    }

    void aFailedSyncIsKept()
    {
        QFETCH(bool, journal);
        QFETCH(bool, regular);
        QFETCH(int, failing);
        QFETCH(bool, failingWrite);
        QFETCH(bool, kept);
        const std::string written(3 * blockSize, 'W');
        std::vector<unsigned char> image = empty;
        if (journal)
            QVERIFY(journaled(image));
        FailingVolume bytes(image);
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            const ExtVolume::Ino w = openWritten(volume, "w", written);
            QVERIFY(w != 0);
            if (failingWrite)
                bytes.failWrite(failing);
            else
                bytes.failSync(failing);
            QCOMPARE(regular ? volume.commit() : volume.sync(), EIO);
            QCOMPARE(volume.sync(), EIO);
            QCOMPARE(volume.commit(), EIO);
            // The disk keeps the last commit that held: no change follows,
            // though what is there still reads.
            struct stat made {};
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "later", S_IFREG | 0644, 0, 0, 0, made), EROFS);
            QCOMPARE(volume.write(w, 0, written.data(), 1), long(-EROFS));
            QCOMPARE(contents(volume, w), written);
            volume.forget(w, 1);
            QVERIFY(volume.close() != 0);
        }
        const ProgramRun checked = check(bytes.bytes(), true);
        QVERIFY2(checked.status >= 0 && checked.status < 4, checked.out.right(600).constData());
        MemoryVolume again(repairedBytes());
        ExtVolume reopened(ImageChannel::manager(again), again, ExtVolume::Owners{});
        // A file whose records never reached the disk is not on the volume.
        QCOMPARE(contents(reopened, "w"), kept ? written : std::string("<missing>"));
    }

    // A file preallocated, then the volume filled: scattered writes into the
    // preallocated range need new extent-tree blocks to mark their blocks
    // written, from the room kept for that. Every write that answered
    // success reads back, after a sync, and after the volume is closed,
    // checked and opened again.
    void scatteredWritesIntoPreallocatedRoomAreKept_data()
    {
        QTest::addColumn<bool>("journal");
        QTest::newRow("with a journal") << true;
        QTest::newRow("without one") << false;
    }

    void scatteredWritesIntoPreallocatedRoomAreKept()
    {
        QFETCH(bool, journal);
        std::vector<unsigned char> image = empty;
        if (journal) {
            QFile::remove(plain()); // mkfs.ext4 keeps a larger file's length
            const ProgramRun made = runProgram(QStringLiteral("mkfs.ext4"), {QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-b"),
                                                                             QStringLiteral("4096"), plain(), QStringLiteral("64M")});
            QVERIFY2(made.status == 0, made.err.constData());
            const QByteArray read = fileBytes(QFile::encodeName(plain()));
            image.assign(read.begin(), read.end());
        }
        // Every other block written splits an extent: thousands of extents
        // need more tree blocks than a full volume leaves.
        const std::uint64_t preallocated = journal ? 6000 : 200; // blocks
        MemoryVolume bytes(image);
        std::vector<std::uint64_t> written;
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            struct stat made {};
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "p", S_IFREG | 0644, 0, 0, 0, made), 0);
            const auto p = ExtVolume::Ino(made.st_ino);
            QCOMPARE(volume.open(p, false), 0);
            QCOMPARE(volume.allocate(p, FALLOC_FL_KEEP_SIZE, 0, preallocated * blockSize), 0);
            QVERIFY(fill(volume, "b") != 0);
            // Every other block, from both ends inwards: each splits an
            // unwritten extent.
            for (std::uint64_t k = 0; k < preallocated / 2; ++k) {
                const std::uint64_t block = k % 2 ? preallocated - 1 - k : k;
                const std::string piece(blockSize, char('a' + block % 26));
                const long wrote = volume.write(p, block * blockSize, piece.data(), piece.size());
                QVERIFY2(wrote == long(blockSize) || wrote == -ENOSPC, qPrintable(QString::number(wrote)));
                if (wrote > 0)
                    written.push_back(block);
            }
            QCOMPARE(volume.sync(), 0);
            QCOMPARE(int(written.size()), int(preallocated / 2));
            for (const std::uint64_t block : written) {
                std::string read(blockSize, '?');
                QCOMPARE(volume.read(p, block * blockSize, blockSize, read.data()), long(blockSize));
                QCOMPARE(read, std::string(blockSize, char('a' + block % 26)));
            }
            volume.release(p);
            volume.forget(p, 1);
            QCOMPARE(volume.close(), 0);
        }
        const ProgramRun checked = check(bytes.bytes(), false);
        QVERIFY2(checked.status == 0, checked.out.right(600).constData());
        MemoryVolume again(bytes.bytes());
        ExtVolume reopened(ImageChannel::manager(again), again, ExtVolume::Owners{});
        const std::string all = contents(reopened, "p");
        for (const std::uint64_t block : written)
            QVERIFY(all.compare(block * blockSize, blockSize, std::string(blockSize, char('a' + block % 26))) == 0);
    }

    // Room freed on a full volume (a file deleted, not yet committed) takes
    // every kind of change at once, not only file data.
    void freedRoomTakesEveryKindOfChange_data()
    {
        QTest::addColumn<QString>("change");
        for (const char *change : {"folder", "long link", "attribute", "write"})
            QTest::newRow(change) << QString::fromLatin1(change);
    }

    void freedRoomTakesEveryKindOfChange()
    {
        QFETCH(QString, change);
        MemoryVolume bytes(empty);
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        const ExtVolume::Ino a = openWritten(volume, "a", std::string(blockSize, 'a'));
        const ExtVolume::Ino b = fill(volume, "b");
        QVERIFY(a != 0 && b != 0);
        QCOMPARE(volume.sync(), 0);
        QCOMPARE(volume.unlink(EXT2_ROOT_INO, "b"), 0);
        volume.forget(b, 1);
        struct stat made {};
        int result = -1;
        if (change == QLatin1String("folder")) {
            for (int k = 0; k < 40 && result <= 0; ++k)
                result = volume.makeDirectory(EXT2_ROOT_INO, "d" + std::to_string(k), S_IFDIR | 0755, 0, 0, made);
        } else if (change == QLatin1String("long link")) {
            result = volume.makeSymlink(EXT2_ROOT_INO, "l", std::string(3000, 't'), 0, 0, made);
        } else if (change == QLatin1String("attribute")) {
            result = volume.setAttribute(a, "user.big", std::string(3000, 'v'), 0);
        } else {
            const std::string more(64 * blockSize, 'm');
            result = volume.write(a, blockSize, more.data(), more.size()) == long(more.size()) ? 0 : ENOSPC;
        }
        QCOMPARE(result, 0);
        volume.release(a);
        volume.forget(a, 1);
        QCOMPARE(volume.close(), 0);
    }


    // Files libext2fs writes itself (mapped by blocks, or with their data in
    // the inode) read back what was written before any commit, in blocks
    // another file's bytes held until just now, and copy so too.
    void dataTheLibraryWritesReadsBackAtOnce_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("first"); // bytes written before the rest
        QTest::newRow("mapped by blocks") << QStringList{QStringLiteral("-O"), QStringLiteral("^extent,^64bit")} << 0;
        QTest::newRow("data in the inode, grown past it") << QStringList{QStringLiteral("-O"), QStringLiteral("inline_data")} << 40;
    }

    void dataTheLibraryWritesReadsBackAtOnce()
    {
        QFETCH(QStringList, options);
        QFETCH(int, first);
        std::vector<unsigned char> image;
        const ProgramRun made = formatSmallVolume(plain(), options, image);
        QVERIFY2(made.status == 0, made.err.constData());
        MemoryVolume bytes(image);
        std::string fresh(14 * blockSize + 100, '\0');
        for (std::size_t k = 0; k < fresh.size(); ++k)
            fresh[k] = char('a' + (k * 7 + k / blockSize) % 26);
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            // Blocks that held another file's bytes, free again.
            const ExtVolume::Ino old = openWritten(volume, "old", std::string(16 * blockSize, 'o'));
            QVERIFY(old != 0);
            QCOMPARE(volume.sync(), 0);
            volume.release(old);
            QCOMPARE(volume.unlink(EXT2_ROOT_INO, "old"), 0);
            volume.forget(old, 1);
            QCOMPARE(volume.sync(), 0);
            const ExtVolume::Ino b = openWritten(volume, "b", fresh.substr(0, std::size_t(first)));
            QVERIFY(b != 0);
            QCOMPARE(volume.write(b, 0, fresh.data(), fresh.size()), long(fresh.size()));
            QCOMPARE(contents(volume, b), fresh);
            struct stat madeCopy {};
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "c", S_IFREG | 0644, 0, 0, 0, madeCopy), 0);
            const auto c = ExtVolume::Ino(madeCopy.st_ino);
            QCOMPARE(volume.open(c, false), 0);
            QCOMPARE(volume.copyRange(b, 0, c, 0, fresh.size()), long(fresh.size()));
            QCOMPARE(contents(volume, c), fresh);
            for (const ExtVolume::Ino ino : {b, c}) {
                volume.release(ino);
                volume.forget(ino, 1);
            }
            QCOMPARE(volume.close(), 0);
        }
        const ProgramRun checked = check(bytes.bytes(), false);
        QVERIFY2(checked.status == 0, checked.out.right(600).constData());
        MemoryVolume again(bytes.bytes());
        ExtVolume reopened(ImageChannel::manager(again), again, ExtVolume::Owners{});
        QCOMPARE(contents(reopened, "b"), fresh);
        QCOMPARE(contents(reopened, "c"), fresh);
    }

private:
    QString plain() const { return folder.filePath(QStringLiteral("checked.ext4")); }

    // e2fsck over the volume: -fn, or -fy (as the attach repairs) when `repair`.
    ProgramRun check(const std::vector<unsigned char> &bytes, bool repair) const
    {
        QFile file(plain());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()))
            return {};
        file.close();
        return runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-f"), repair ? QStringLiteral("-y") : QStringLiteral("-n"), plain()});
    }

    // A 16 MiB volume with a journal, in `image`.
    bool journaled(std::vector<unsigned char> &image) const
    {
        QFile::remove(plain()); // mkfs.ext4 keeps a larger file's length
        const ProgramRun made = runProgram(QStringLiteral("mkfs.ext4"), {QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-b"),
                                                                         QStringLiteral("4096"), plain(), QStringLiteral("16M")});
        if (made.status != 0)
            return false;
        const QByteArray read = fileBytes(QFile::encodeName(plain()));
        image.assign(read.begin(), read.end());
        return true;
    }

    std::vector<unsigned char> repairedBytes() const
    {
        QFile file(plain());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray read = file.readAll();
        return {read.begin(), read.end()};
    }

    // A file `name` made, opened and written with `bytes`; its inode, or 0.
    static ExtVolume::Ino openWritten(ExtVolume &volume, const char *name, const std::string &bytes)
    {
        struct stat made {};
        if (volume.makeNode(EXT2_ROOT_INO, name, S_IFREG | 0644, 0, 0, 0, made) != 0)
            return 0;
        const auto ino = ExtVolume::Ino(made.st_ino);
        if (volume.open(ino, false) != 0 || volume.write(ino, 0, bytes.data(), bytes.size()) != long(bytes.size()))
            return 0;
        return ino;
    }

    // A file `name` that takes every block left (more than 1 MiB); its inode, or 0.
    static ExtVolume::Ino fill(ExtVolume &volume, const char *name)
    {
        struct stat made {};
        if (volume.makeNode(EXT2_ROOT_INO, name, S_IFREG | 0644, 0, 0, 0, made) != 0)
            return 0;
        const auto ino = ExtVolume::Ino(made.st_ino);
        const std::string chunk(256 * 1024, 'f');
        std::uint64_t filled = 0;
        for (long wrote = 1; wrote > 0; filled += std::uint64_t(std::max(wrote, 0L)))
            wrote = volume.write(ino, filled, chunk.data(), chunk.size());
        struct statvfs free {};
        volume.statistics(free);
        return filled > 1024 * 1024 && free.f_bavail < 16 ? ino : 0;
    }

    static std::string contents(ExtVolume &volume, ExtVolume::Ino ino)
    {
        struct stat found {};
        if (volume.attributes(ino, found) != 0)
            return "<no attributes>";
        std::string read(std::size_t(found.st_size), '?');
        if (volume.read(ino, 0, read.size(), read.data()) != long(read.size()))
            return "<short read>";
        return read;
    }

    static std::string contents(ExtVolume &volume, const char *name)
    {
        struct stat found {};
        if (volume.lookup(EXT2_ROOT_INO, name, found) != 0)
            return "<missing>";
        return contents(volume, ExtVolume::Ino(found.st_ino));
    }
};

QTEST_GUILESS_MAIN(tst_VolumeFlushes)
#include "tst_VolumeFlushes.moc"
