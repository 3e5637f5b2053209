// Where new blocks go on a volume whose free space is scattered: a write
// takes the free blocks there are, wherever they lie, and never searches
// without end for a stretch the volume does not have, whatever a shared
// volume's bitmap says past its last block. The volume server's code is
// driven in a child of the test's process, so that a search without end
// fails the test instead of holding it.
//
// On a full volume, a change that fails at any step leaves the files and
// the volume as they were, and the room kept for marking preallocated
// blocks written is theirs alone.

#include "ExtVolume.h"
#include "ImageChannel.h"
#include "MemoryVolume.h"
#include "SmallVolume.h"
#include "SystemProbes.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A volume in memory whose reads or writes fail with EIO from the `nth`
// one on (1: the next), once armed.
class FaultyVolume : public MemoryVolume
{
public:
    using MemoryVolume::MemoryVolume;

    void failWrites(int nth) { m_writesLeft = nth; }
    void failReads(int nth) { m_readsLeft = nth; }
    void disarm() { m_writesLeft = m_readsLeft = 0; }

    long write(std::uint64_t offset, const unsigned char *data, std::size_t length) override
    {
        if (m_writesLeft > 0 && --m_writesLeft == 0)
            return -EIO;
        return MemoryVolume::write(offset, data, length);
    }

    long read(std::uint64_t offset, std::size_t length, const unsigned char **data) override
    {
        if (m_readsLeft > 0 && --m_readsLeft == 0)
            return -EIO;
        return MemoryVolume::read(offset, length, data);
    }

private:
    int m_writesLeft = 0;
    int m_readsLeft = 0;
};

enum class Fault { RecordBlock, Write, Read };

// A file's bytes, read through the volume.
std::string contentsOf(ExtVolume &volume, ExtVolume::Ino ino)
{
    struct stat found {};
    if (volume.attributes(ino, found) != 0)
        return "<no attributes>";
    std::string bytes(std::size_t(found.st_size), '\0');
    for (std::size_t at = 0; at < bytes.size();) {
        const long got = volume.read(ino, at, std::min<std::size_t>(bytes.size() - at, 1 << 20), bytes.data() + at);
        if (got <= 0)
            return "<read failed at " + std::to_string(at) + ">";
        at += std::size_t(got);
    }
    return bytes;
}

std::string patternOf(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char(seed * 31 + i * 7 + i / 4096);
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(Fault)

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
        const qint64 used = processorMilliseconds();
        QCOMPARE(volume.allocate(fresh, 0, 0, 32 << 20), 0);
        const qint64 took = processorMilliseconds() - used;
        QVERIFY2(took < 3000, qPrintable(QStringLiteral("%1 ms of the processor").arg(took)));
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

    // A full volume holds a file of 1,101 extents, written and unwritten in
    // turn, each a block apart (those the calls change three blocks long,
    // the others one): four leaves under a full root, the second leaf full
    // too, so that splitting an extent there takes two new tree blocks. Each call changes extents in that leaf and fails at
    // each point in turn (no block for a record, a write or a read that
    // fails) until it succeeds. A call that failed leaves every byte
    // outside its range, the files' blocks and the free count as they were;
    // the volume checks clean and reads the same when attached again.
    void aChangeThatFailsLeavesNothingBehind_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<Fault>("fault");
        const std::pair<const char *, Fault> faults[] = {
            {"no room for a record block", Fault::RecordBlock}, {"a write fails", Fault::Write}, {"a read fails", Fault::Read}};
        for (const char *call : {"zero a range", "punch a hole", "write into preallocated room", "direct write", "copy a range"}) {
            for (const auto &[what, fault] : faults)
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(call), QLatin1String(what))))
                    << QString::fromLatin1(call) << fault;
        }
    }

    void aChangeThatFailsLeavesNothingBehind()
    {
        QFETCH(QString, call);
        QFETCH(Fault, fault);
        if (full.bytes.empty())
            buildFullVolume();
        QVERIFY(!full.bytes.empty());
        constexpr std::uint64_t block = 4096;
        const auto tripleAt = [](std::uint64_t extent) { return extentStart(extent) * block; };
        // What the call changes: the range of `mixed` it may leave changed
        // when it fails.
        std::uint64_t from = 0, to = 0;
        std::function<long(ExtVolume &, ExtVolume::Ino, ExtVolume::Ino)> run;
        const std::string data = patternOf(3 * block, 9);
        if (call == QLatin1String("zero a range")) {
            from = tripleAt(500) + 1000;
            to = from + 2 * block;
            run = [=](ExtVolume &volume, ExtVolume::Ino mixed, ExtVolume::Ino) {
                return long(-volume.allocate(mixed, FALLOC_FL_ZERO_RANGE, from, to - from));
            };
        } else if (call == QLatin1String("punch a hole")) {
            from = tripleAt(502) + 1000;
            to = from + 2 * block;
            run = [=](ExtVolume &volume, ExtVolume::Ino mixed, ExtVolume::Ino) {
                return long(-volume.allocate(mixed, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from));
            };
        } else if (call == QLatin1String("write into preallocated room")) {
            from = tripleAt(501) + block;
            to = from + block;
            run = [=](ExtVolume &volume, ExtVolume::Ino mixed, ExtVolume::Ino) {
                return volume.write(mixed, from, data.data(), block);
            };
        } else if (call == QLatin1String("direct write")) {
            // The last block of a written extent, the hole after it and the
            // first block of the unwritten one after that.
            from = tripleAt(504) + 2 * block;
            to = from + 3 * block;
            run = [=](ExtVolume &volume, ExtVolume::Ino mixed, ExtVolume::Ino) {
                return volume.write(mixed, from, data.data(), 3 * block, true);
            };
        } else {
            from = tripleAt(506) + 2 * block;
            to = from + 3 * block;
            run = [=](ExtVolume &volume, ExtVolume::Ino mixed, ExtVolume::Ino source) {
                return volume.copyRange(source, 0, mixed, from, 3 * block);
            };
        }
        const long expected = fault == Fault::RecordBlock ? -ENOSPC : -EIO;

        int point = 1;
        for (;; ++point) {
            QVERIFY2(point < 50, "the call never succeeded");
            FaultyVolume bytes(full.bytes);
            long result = 0;
            {
                ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
                const auto [mixed, source, filler] = filesOf(volume);
                int allocations = 0;
                if (fault == Fault::RecordBlock)
                    volume.setRecordBlockFault([&allocations, point] { return ++allocations == point; });
                else if (fault == Fault::Write)
                    bytes.failWrites(point);
                else
                    bytes.failReads(point);
                result = run(volume, mixed, source);
                bytes.disarm();
                volume.setRecordBlockFault({});
                if (result >= 0) {
                    QCOMPARE(result, long(to - from) * (call.startsWith(QLatin1String("zero")) || call.startsWith(QLatin1String("punch")) ? 0 : 1));
                    QCOMPARE(volume.close(), 0);
                    QCOMPARE(checkProblems(bytes.bytes()), QByteArray());
                    break;
                }
                QCOMPARE(result, expected);
                const QString at = QStringLiteral("failing at point %1").arg(point);
                compareWithBefore(volume, mixed, source, filler, from, to, at);
                if (QTest::currentTestFailed())
                    return;
                struct statvfs free {};
                QCOMPARE(volume.statistics(free), 0);
                QVERIFY2(free.f_bfree == full.freeBlocks,
                         qPrintable(at + QStringLiteral(": %1 free blocks, %2 before").arg(free.f_bfree).arg(full.freeBlocks)));
                volume.forget(mixed, 1);
                volume.forget(source, 1);
                volume.forget(filler, 1);
                volume.close();
            }
            std::vector<unsigned char> after = bytes.bytes();
            const QByteArray problems = checkProblems(after);
            QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral("failing at point %1:\n").arg(point) + QString::fromUtf8(problems)));
            // Attached again (checked first when the volume asks for it, as
            // after a failed write).
            auto again = std::make_unique<MemoryVolume>(std::move(after));
            std::unique_ptr<ExtVolume> reopened;
            try {
                reopened = std::make_unique<ExtVolume>(ImageChannel::manager(*again), *again, ExtVolume::Owners{});
            } catch (const ExtVolume::NeedsCheck &) {
                QVERIFY(fault != Fault::RecordBlock);
                again = std::make_unique<MemoryVolume>(repaired(again->bytes()));
                reopened = std::make_unique<ExtVolume>(ImageChannel::manager(*again), *again, ExtVolume::Owners{});
            }
            ExtVolume &volume = *reopened;
            const auto [mixed, source, filler] = filesOf(volume);
            compareWithBefore(volume, mixed, source, filler, from, to, QStringLiteral("attached again after point %1").arg(point));
            if (QTest::currentTestFailed())
                return;
            volume.close();
        }
        // The first point failed the call: the fault reached it.
        QVERIFY2(point > 1, "no point of the call failed");
        if (fault == Fault::RecordBlock && !call.startsWith(QLatin1String("punch")))
            QVERIFY2(point > 2, "the call took fewer than two tree blocks: the fixture no longer splits a full root");
    }

    // After a preallocation the volume is filled, then blocks of one kind
    // of record (attributes, folders, links) are added until refused: the
    // room kept for marking preallocated blocks written stays theirs, so
    // that every write into the preallocation succeeds, as on ext4. Holes
    // punched inside an extent split it out of the same room, as ext4 never
    // lets a punch fail for want of room.
    void theRoomKeptForPreallocatedWritesIsTheirs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("attribute blocks") << QStringLiteral("attribute");
        QTest::newRow("folder blocks") << QStringLiteral("folder");
        QTest::newRow("link blocks") << QStringLiteral("link");
    }

    void theRoomKeptForPreallocatedWritesIsTheirs()
    {
        QFETCH(QString, kind);
        constexpr std::uint64_t block = 4096;
        constexpr std::uint64_t preallocated = 96;
        MemoryVolume bytes(empty);
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            struct stat made {};
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "room", S_IFREG | 0644, 0, 0, 0, made), 0);
            const auto room = ExtVolume::Ino(made.st_ino);
            QCOMPARE(volume.allocate(room, 0, 0, preallocated * block), 0);
            // Four extents, as many as the inode holds: one more needs a
            // tree block.
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "split", S_IFREG | 0644, 0, 0, 0, made), 0);
            const auto split = ExtVolume::Ino(made.st_ino);
            const std::string triple(3 * block, 's');
            for (std::uint64_t extent = 0; extent < 4; ++extent)
                QCOMPARE(volume.write(split, extent * 4 * block, triple.data(), triple.size()), long(triple.size()));
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "filler", S_IFREG | 0644, 0, 0, 0, made), 0);
            const auto filler = ExtVolume::Ino(made.st_ino);
            const std::string chunk(1 << 20, 'f');
            for (std::uint64_t at = 0;; at += chunk.size()) {
                if (volume.write(filler, at, chunk.data(), chunk.size()) != long(chunk.size()))
                    break;
            }
            // Records of the row's kind until the volume refuses them.
            const std::string value(3000, 'v');
            const std::string target(300, 't');
            int added = 0;
            for (;; ++added) {
                QVERIFY(added < 200);
                const std::string name = "r" + std::to_string(added);
                int result = 0;
                if (kind == QLatin1String("attribute")) {
                    result = volume.makeNode(EXT2_ROOT_INO, name, S_IFREG | 0644, 0, 0, 0, made);
                    if (result == 0) {
                        volume.forget(ExtVolume::Ino(made.st_ino), 1);
                        result = volume.setAttribute(ExtVolume::Ino(made.st_ino), "user.large", value, 0);
                    }
                } else if (kind == QLatin1String("folder")) {
                    result = volume.makeDirectory(EXT2_ROOT_INO, name, 0755, 0, 0, made);
                    if (result == 0)
                        volume.forget(ExtVolume::Ino(made.st_ino), 1);
                } else {
                    result = volume.makeSymlink(EXT2_ROOT_INO, name, target, 0, 0, made);
                    if (result == 0)
                        volume.forget(ExtVolume::Ino(made.st_ino), 1);
                }
                if (result == ENOSPC)
                    break;
                QCOMPARE(result, 0);
            }
            QVERIFY2(added > 0, "no record was added before the volume was full");
            QCOMPARE(volume.allocate(split, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 5 * block, block), 0);
            // Every other block first, so that each write splits an extent,
            // then the rest.
            const std::string data = patternOf(block, 3);
            for (const std::uint64_t first : {std::uint64_t(0), std::uint64_t(1)}) {
                for (std::uint64_t at = first; at < preallocated; at += 2) {
                    const long wrote = volume.write(room, at * block, data.data(), block);
                    QVERIFY2(wrote == long(block), qPrintable(QStringLiteral("block %1: %2").arg(at).arg(wrote)));
                }
            }
            std::string expected;
            for (std::uint64_t at = 0; at < preallocated; ++at)
                expected += data;
            QVERIFY(contentsOf(volume, room) == expected);
            volume.forget(room, 1);
            volume.forget(split, 1);
            volume.forget(filler, 1);
            QCOMPARE(volume.close(), 0);
        }
        QCOMPARE(checkProblems(bytes.bytes()), QByteArray());
    }

    // A volume out of inodes: what removed files leave is free at once, as
    // ext4 frees it, not at the next commit. Removed while closed, and
    // removed while open, then closed; the kernel forgets each as it does.
    void removedFilesFreeTheirInodesAtOnce_data()
    {
        QTest::addColumn<bool>("open");
        QTest::newRow("removed while closed") << false;
        QTest::newRow("removed while open, then closed") << true;
    }

    void removedFilesFreeTheirInodesAtOnce()
    {
        QFETCH(bool, open);
        MemoryVolume bytes(empty);
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        struct stat made {};
        int files = 0;
        for (int error = 0; (error = volume.makeNode(EXT2_ROOT_INO, "f" + std::to_string(files), S_IFREG | 0644, 0, 0, 0,
                                                     made)) == 0;
             ++files)
            volume.forget(ExtVolume::Ino(made.st_ino), 1);
        QVERIFY2(files > 400, qPrintable(QString::number(files)));
        struct statvfs counted {};
        QCOMPARE(volume.statistics(counted), 0);
        QCOMPARE(counted.f_ffree, fsfilcnt_t(0));

        constexpr int removed = 200;
        for (int k = 0; k < removed; ++k) {
            const std::string name = "f" + std::to_string(k);
            struct stat found {};
            QCOMPARE(volume.lookup(EXT2_ROOT_INO, name, found), 0);
            const auto ino = ExtVolume::Ino(found.st_ino);
            if (open)
                QCOMPARE(volume.open(ino, false), 0);
            QCOMPARE(volume.unlink(EXT2_ROOT_INO, name), 0);
            if (open)
                volume.release(ino);
            volume.forget(ino, 1);
        }
        QCOMPARE(volume.statistics(counted), 0);
        QCOMPARE(counted.f_ffree, fsfilcnt_t(removed));
        // A file, a folder and a link, then the rest as files.
        QCOMPARE(volume.makeDirectory(EXT2_ROOT_INO, "folder", 0755, 0, 0, made), 0);
        volume.forget(ExtVolume::Ino(made.st_ino), 1);
        QCOMPARE(volume.makeSymlink(EXT2_ROOT_INO, "link", "folder", 0, 0, made), 0);
        volume.forget(ExtVolume::Ino(made.st_ino), 1);
        for (int k = 2; k < removed; ++k) {
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "new" + std::to_string(k), S_IFREG | 0644, 0, 0, 0, made), 0);
            volume.forget(ExtVolume::Ino(made.st_ino), 1);
        }
        QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "one too many", S_IFREG | 0644, 0, 0, 0, made), ENOSPC);
        QCOMPARE(volume.close(), 0);
    }

private:
    // The full volume's file of extents: where each starts and how long it
    // is, in blocks.
    static constexpr std::uint64_t extents = 1101;
    static std::uint64_t extentLength(std::uint64_t extent) { return extent >= 490 && extent < 510 ? 3 : 1; }
    static std::uint64_t extentStart(std::uint64_t extent)
    {
        std::uint64_t start = 0;
        for (std::uint64_t k = 0; k < extent; ++k)
            start += extentLength(k) + 1;
        return start;
    }

    // The full volume of the failing changes, and what it held.
    struct FullVolume {
        std::vector<unsigned char> bytes;
        std::string mixed, source, filler;
        blkcnt_t mixedBlocks = 0;
        std::uint64_t freeBlocks = 0;
    } full;

    void buildFullVolume()
    {
        constexpr std::uint64_t block = 4096;
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        std::vector<unsigned char> made;
        // Without a journal, which would take half of so small a volume.
        const ProgramRun formatted = formatSmallVolume(folder.filePath(QStringLiteral("full.ext4")),
                                                       {QStringLiteral("-O"), QStringLiteral("^has_journal")}, made,
                                                       QStringLiteral("8M"));
        QVERIFY2(formatted.status == 0, formatted.err.constData());
        MemoryVolume bytes(made);
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            struct stat node {};
            ExtVolume::Ino inos[3] = {};
            const char *names[3] = {"mixed", "source", "filler"};
            for (int k = 0; k < 3; ++k) {
                QCOMPARE(volume.makeNode(EXT2_ROOT_INO, names[k], S_IFREG | 0644, 0, 0, 0, node), 0);
                inos[k] = ExtVolume::Ino(node.st_ino);
            }
            const auto [mixed, source, filler] = inos;
            const std::string written = patternOf(3 * block, 1);
            for (std::uint64_t k = 0; k < extents; ++k) {
                const std::uint64_t length = extentLength(k) * block;
                if (k % 2 == 0)
                    QCOMPARE(volume.write(mixed, extentStart(k) * block, written.data(), length), long(length));
                else
                    QCOMPARE(volume.allocate(mixed, FALLOC_FL_KEEP_SIZE, extentStart(k) * block, length), 0);
            }
            // One more extent fills the second leaf.
            QCOMPARE(volume.allocate(mixed, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (extentStart(490) + 1) * block, block), 0);
            const std::string sourceBytes = patternOf(3 * block, 2);
            QCOMPARE(volume.write(source, 0, sourceBytes.data(), sourceBytes.size()), long(sourceBytes.size()));
            QCOMPARE(volume.allocate(filler, 0, 0, 64 << 20), ENOSPC);
            // Room for the new blocks the calls take, and their tree blocks.
            QCOMPARE(volume.allocate(filler, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 64 * block), 0);
            QCOMPARE(volume.sync(), 0);
            for (const ExtVolume::Ino ino : inos)
                volume.forget(ino, 1);
            QCOMPARE(volume.close(), 0);
        }
        QCOMPARE(checkProblems(bytes.bytes()), QByteArray());
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        const auto [mixed, source, filler] = filesOf(volume);
        full.mixed = contentsOf(volume, mixed);
        full.source = contentsOf(volume, source);
        full.filler = contentsOf(volume, filler);
        struct stat found {};
        QCOMPARE(volume.attributes(mixed, found), 0);
        full.mixedBlocks = found.st_blocks;
        struct statvfs free {};
        QCOMPARE(volume.statistics(free), 0);
        full.freeBlocks = free.f_bfree;
        volume.forget(mixed, 1);
        volume.forget(source, 1);
        volume.forget(filler, 1);
        QCOMPARE(volume.close(), 0);
        full.bytes = bytes.bytes();
    }

    static std::tuple<ExtVolume::Ino, ExtVolume::Ino, ExtVolume::Ino> filesOf(ExtVolume &volume)
    {
        ExtVolume::Ino inos[3] = {};
        const char *names[3] = {"mixed", "source", "filler"};
        for (int k = 0; k < 3; ++k) {
            struct stat found {};
            if (volume.lookup(EXT2_ROOT_INO, names[k], found) == 0)
                inos[k] = ExtVolume::Ino(found.st_ino);
        }
        return {inos[0], inos[1], inos[2]};
    }

    // Every byte of the full volume's files as before, but those of `mixed`
    // from `from` to `to`; its blocks as before too.
    void compareWithBefore(ExtVolume &volume, ExtVolume::Ino mixed, ExtVolume::Ino source, ExtVolume::Ino filler,
                           std::uint64_t from, std::uint64_t to, const QString &when)
    {
        const std::string now = contentsOf(volume, mixed);
        QVERIFY2(now.size() == full.mixed.size(), qPrintable(when + QStringLiteral(": the file's size changed")));
        const auto differs = [&](std::uint64_t start, std::uint64_t end) {
            if (std::memcmp(now.data() + start, full.mixed.data() + start, end - start) == 0)
                return qint64(-1);
            const auto at = std::mismatch(now.begin() + std::ptrdiff_t(start), now.begin() + std::ptrdiff_t(end),
                                          full.mixed.begin() + std::ptrdiff_t(start));
            return qint64(at.first - now.begin());
        };
        const qint64 before = differs(0, from), after = differs(to, now.size());
        QVERIFY2(before < 0 && after < 0,
                 qPrintable(when + QStringLiteral(": byte %1 outside the call changed (range %2 to %3)")
                                       .arg(before >= 0 ? before : after)
                                       .arg(from)
                                       .arg(to)));
        struct stat found {};
        QCOMPARE(volume.attributes(mixed, found), 0);
        QVERIFY2(found.st_blocks == full.mixedBlocks,
                 qPrintable(when + QStringLiteral(": %1 sectors, %2 before").arg(found.st_blocks).arg(full.mixedBlocks)));
        QVERIFY2(contentsOf(volume, source) == full.source, qPrintable(when + QStringLiteral(": the source changed")));
        QVERIFY2(contentsOf(volume, filler) == full.filler, qPrintable(when + QStringLiteral(": the filler changed")));
    }

    // e2fsck's forced read-only check of a volume in memory: empty when
    // clean, else its report.
    static QByteArray checkProblems(const std::vector<unsigned char> &bytes)
    {
        QTemporaryDir folder;
        const QString plain = folder.filePath(QStringLiteral("check.ext4"));
        QFile file(plain);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()))
            return "cannot write the volume out";
        file.close();
        const ProgramRun check = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-fn"), plain});
        return check.status == 0 ? QByteArray() : check.out + check.err;
    }

    // The volume after e2fsck's repair, as an attach runs it.
    static std::vector<unsigned char> repaired(const std::vector<unsigned char> &bytes)
    {
        QTemporaryDir folder;
        const QString plain = folder.filePath(QStringLiteral("repair.ext4"));
        QFile file(plain);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
        file.close();
        runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-fy"), plain});
        const QByteArray read = fileBytes(QFile::encodeName(plain));
        return std::vector<unsigned char>(read.begin(), read.end());
    }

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
