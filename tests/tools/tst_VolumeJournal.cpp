// The volume's records go through ext4's own journal: what a commit wrote
// must be replayed by e2fsck and by the kernel's ext4 alike, and a power cut
// or a kill at any point must leave a volume that the attach's preen opens,
// that then checks clean, and that holds everything a sync promised. The
// volume server's code runs in this process over a volume in memory that
// records each write and sync below it; crash states are rebuilt from that.

#include "ExtVolume.h"
#include "ImageChannel.h"
#include "Journal.h"
#include "MemoryVolume.h"
#include "SystemProbes.h"
#include "support/TestParts.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

constexpr std::size_t blockSize = 4096;
// A symbolic link's target that starts as a journal block does: its copy in
// the journal must be escaped.
const std::string lookalike = std::string("\xC0\x3B\x39\x98\x01\x01\x01\x07") + std::string(300, 'j');

using Events = std::vector<MemoryVolume::Event>;

// The image after the first `count` events; of the writes since the last
// sync among them, only those `kept` says (all when none is given), in whole
// pages or single sectors, or only the journal's own blocks (its superblock,
// descriptors, commit blocks) when `headersOnly`, or none when `syncedOnly`.
std::vector<unsigned char> stateAfter(std::vector<unsigned char> image, const Events &events, std::size_t count,
                                      QRandomGenerator *kept = nullptr, bool sectors = false, bool headersOnly = false,
                                      bool syncedOnly = false)
{
    std::size_t since = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (events[k].isSync())
            since = k + 1;
    }
    for (std::size_t k = 0; k < count; ++k) {
        const MemoryVolume::Event &event = events[k];
        if (event.isSync())
            continue;
        const std::size_t piece = sectors ? 512 : blockSize;
        for (std::size_t at = 0; at < event.bytes.size(); at += piece) {
            if (k >= since && (syncedOnly || (kept && kept->bounded(2) == 0)))
                continue;
            if (k >= since && headersOnly && !(event.bytes.size() == blockSize && event.bytes[0] == 0xC0 &&
                                                event.bytes[1] == 0x3B && event.bytes[2] == 0x39 && event.bytes[3] == 0x98))
                continue;
            const std::size_t length = std::min(piece, event.bytes.size() - at);
            std::memcpy(image.data() + event.offset + at, event.bytes.data() + at, length);
        }
    }
    return image;
}

// Where a cut falls: after the first `count` events, and what of the
// writes since the last sync it keeps: none (a power cut right as a sync
// returns keeps only what was synced), some pages or sectors, all (a kill),
// the journal's own blocks only.
struct Cut {
    enum Kind { AtSync, Pages, Sectors, Kill, JournalBlocksOnly };
    std::size_t count;
    Kind kind;
    int draw = 0; // which of the pages or sectors it keeps
};

// What a sync promised: a path's contents (empty: a folder; "<missing>":
// no such name), or that one of two paths holds them (a rename not yet
// synced).
struct Promise {
    std::size_t at = 0;
    std::string path;
    std::string contents;
    std::string otherPath;
};

std::string pattern(int seed, std::size_t size)
{
    std::string bytes(size, '\0');
    QRandomGenerator fill(quint32(seed) * 2654435761U + 1);
    for (char &c : bytes)
        c = char('a' + fill.bounded(26));
    return bytes;
}

} // namespace

class tst_VolumeJournal : public QObject
{
    Q_OBJECT

    QTemporaryDir folder;

    QString plain() const { return folder.filePath(QStringLiteral("state.ext4")); }

    bool format(const QStringList &options, std::vector<unsigned char> &bytes) const { return formatOf(16, options, bytes); }

    bool formatOf(int mebibytes, const QStringList &options, std::vector<unsigned char> &bytes) const
    {
        const QString path = folder.filePath(QStringLiteral("made.ext4"));
        // mkfs.ext4 keeps a larger file's length: the image would carry an
        // earlier, larger volume's tail into every state built from it.
        QFile::remove(path);
        const ProgramRun made = runProgram(QStringLiteral("mkfs.ext4"), QStringList{QStringLiteral("-F"), QStringLiteral("-q"),
                                                                                      QStringLiteral("-b"), QStringLiteral("4096"),
                                                                                      QStringLiteral("-m"), QStringLiteral("0")}
                                                                              + options + QStringList{path, QStringLiteral("%1M").arg(mebibytes)});
        if (made.status != 0)
            return false;
        const QByteArray read = fileBytes(QFile::encodeName(path));
        bytes.assign(read.begin(), read.end());
        return true;
    }

    bool put(const std::vector<unsigned char> &bytes, const QString &path = {}) const
    {
        return writeWhole(QFile::encodeName(path.isEmpty() ? plain() : path),
                          QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())), false);
    }

    std::vector<unsigned char> taken(const QString &path = {}) const
    {
        const QByteArray read = fileBytes(QFile::encodeName(path.isEmpty() ? plain() : path));
        return {read.begin(), read.end()};
    }

    // As the attach does: a preen (which replays the journal), then a full
    // check that must find nothing. Empty when both held, else why not.
    QByteArray checked(const QString &path = {}) const
    {
        const QString image = path.isEmpty() ? plain() : path;
        const ProgramRun preen = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-p"), image});
        if (preen.status != 0 && preen.status != 1)
            return "e2fsck -p answered " + QByteArray::number(preen.status) + ": " + preen.out.right(400) + preen.err.right(400);
        // A transaction whose commit block is there must be whole.
        if (preen.out.contains("checksum error") || preen.err.contains("checksum error"))
            return "the journal's replay met a bad checksum: " + preen.out.right(400);
        const ProgramRun full = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-n"), image});
        if (full.status != 0)
            return "e2fsck -fn answered " + QByteArray::number(full.status) + ": " + full.out.right(600);
        return {};
    }

    static int lookupPath(ExtVolume &volume, const std::string &path, struct stat &found)
    {
        ExtVolume::Ino at = EXT2_ROOT_INO;
        std::size_t from = 0;
        while (from < path.size()) {
            const std::size_t slash = path.find('/', from);
            const std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
            if (const int error = volume.lookup(at, name, found))
                return error;
            at = ExtVolume::Ino(found.st_ino);
            from = slash == std::string::npos ? path.size() : slash + 1;
        }
        return 0;
    }

    static std::string contents(ExtVolume &volume, const std::string &path)
    {
        struct stat found {};
        if (lookupPath(volume, path, found) != 0)
            return "<missing>";
        if (S_ISDIR(found.st_mode))
            return "";
        if (S_ISLNK(found.st_mode)) {
            std::string target;
            return volume.readLink(ExtVolume::Ino(found.st_ino), target) == 0 ? "->" + target : "<unreadable link>";
        }
        std::string read(std::size_t(found.st_size), '?');
        if (volume.read(ExtVolume::Ino(found.st_ino), 0, read.size(), read.data()) != long(read.size()))
            return "<short read>";
        return read;
    }

    // Whether every block of the journal that starts as a journal block is
    // one: a copy of a record never does.
    static QByteArray strayHeaders(const std::vector<unsigned char> &image)
    {
        MemoryVolume bytes(image);
        ext2_filsys fs = nullptr;
        if (ext2fs_open2("journal", nullptr, EXT2_FLAG_64BITS, 0, 0, ImageChannel::manager(bytes), &fs) != 0)
            return "cannot open";
        ext2_inode inode{};
        ext2fs_read_inode(fs, fs->super->s_journal_inum, &inode);
        QByteArray found;
        const std::uint64_t blocks = EXT2_I_SIZE(&inode) / fs->blocksize;
        for (std::uint64_t logical = 1; logical < blocks; ++logical) {
            blk64_t physical = 0;
            if (ext2fs_bmap2(fs, fs->super->s_journal_inum, &inode, nullptr, 0, logical, nullptr, &physical) || !physical)
                continue;
            const unsigned char *at = image.data() + physical * fs->blocksize;
            const bool header = at[0] == 0xC0 && at[1] == 0x3B && at[2] == 0x39 && at[3] == 0x98;
            const unsigned type = at[7];
            if (header && type != 1 && type != 2 && type != 5)
                found += "journal block " + QByteArray::number(quint64(logical)) + " of type " + QByteArray::number(type) + "; ";
        }
        ext2fs_close_free(&fs);
        return found;
    }


    // The volume's journal, emptied, on a volume marked as the server marks
    // it in use (its journal replayed after a kill), and the first 3,000
    // free blocks; check QTest::currentTestFailed() after.
    static void openInUse(MemoryVolume &bytes, std::vector<std::uint64_t> &free, std::unique_ptr<Journal> &journal)
    {
        ext2_filsys fs = nullptr;
        QCOMPARE(ext2fs_open2("volume", nullptr, EXT2_FLAG_64BITS, 0, 0, ImageChannel::manager(bytes), &fs), 0L);
        QCOMPARE(ext2fs_read_block_bitmap(fs), 0L);
        for (blk64_t block = 1; block < ext2fs_blocks_count(fs->super) && free.size() < 3000; ++block) {
            if (!ext2fs_test_block_bitmap2(fs->block_map, block))
                free.push_back(block);
        }
        journal = Journal::open(fs, bytes);
        ext2_super_block super = *fs->super;
        ext2fs_set_feature_journal_needs_recovery(&super);
        ext2fs_superblock_csum_set(fs, &super);
        QCOMPARE(bytes.write(SUPERBLOCK_OFFSET, reinterpret_cast<const unsigned char *>(&super), SUPERBLOCK_SIZE), long(SUPERBLOCK_SIZE));
        ext2fs_close_free(&fs);
        QVERIFY(journal);
        QCOMPARE(journal->markEmpty(), 0);
    }

    // How many cuts leave a volume that does not preen, check clean and keep
    // every promise made before the cut; the first few are told. The cuts
    // are checked side by side, each in an image of its own.
    int failingCuts(const std::vector<unsigned char> &base, const Events &events, const std::vector<Cut> &cuts,
                    const std::vector<Promise> &promises)
    {
        std::mutex opening; // one volume open in the process at a time
        const auto trouble = [&](const Cut &cut) -> QByteArray {
            const QString image = folder.filePath(QStringLiteral("cut-%1-%2-%3.ext4").arg(cut.count).arg(int(cut.kind)).arg(quintptr(&cut)));
            const bool some = cut.kind == Cut::Pages || cut.kind == Cut::Sectors;
            QRandomGenerator kept(quint32(cut.count * 31 + std::size_t(cut.kind) + std::size_t(cut.draw) * 7919));
            const std::vector<unsigned char> state = stateAfter(base, events, cut.count, some ? &kept : nullptr, cut.kind == Cut::Sectors,
                                                                cut.kind == Cut::JournalBlocksOnly, cut.kind == Cut::AtSync);
            if (!put(state, image))
                return "cannot write the state";
            QByteArray found = checked(image);
            if (found.isEmpty()) try {
                const std::lock_guard lock(opening);
                MemoryVolume checkedBytes(taken(image));
                ExtVolume volume(ImageChannel::manager(checkedBytes), checkedBytes, ExtVolume::Owners{});
                for (const Promise &promise : promises) {
                    if (promise.at > cut.count)
                        break;
                    const std::string there = contents(volume, promise.path);
                    if (promise.otherPath.empty()) {
                        if (there != promise.contents)
                            found += (promise.contents == "<missing>" ? "came back: " : "lost ") + QByteArray::fromStdString(promise.path) + "; ";
                        continue;
                    }
                    const std::string other = contents(volume, promise.otherPath);
                    if ((there == promise.contents) == (other == promise.contents))
                        found += "rename of " + QByteArray::fromStdString(promise.path) + " shows " +
                                 QByteArray(there == promise.contents ? "both" : "neither") + "; ";
                }
            } catch (const std::exception &refused) {
                found = QByteArray("the checked volume does not open: ") + refused.what();
            }
            // JOURNAL_CUT_DUMP=FOLDER keeps there the state of each cut that fails.
            if (!found.isEmpty() && qEnvironmentVariableIsSet("JOURNAL_CUT_DUMP"))
                put(state, qEnvironmentVariable("JOURNAL_CUT_DUMP") + QStringLiteral("/cut-%1-%2.ext4").arg(cut.count).arg(int(cut.kind)));
            QFile::remove(image);
            return found;
        };
        const QList<QByteArray> found = QtConcurrent::blockingMapped(QList<Cut>(cuts.begin(), cuts.end()), trouble);
        int failures = 0;
        for (qsizetype k = 0; k < found.size(); ++k) {
            if (!found[k].isEmpty() && ++failures <= 5)
                qWarning("cut after %zu of %zu events (kind %d): %s", cuts[std::size_t(k)].count, events.size(), int(cuts[std::size_t(k)].kind),
                         found[k].constData());
        }
        return failures;
    }


    // A change far larger than the journal's transaction, between syncs of
    // other files, as the rows and functions above name it.
    void largeChangeFitsTheJournal(const QString &change)
    {
        std::vector<unsigned char> base;
        QVERIFY(formatOf(48, {}, base));
        MemoryVolume bytes(base);
        std::vector<Promise> promises;
        std::vector<std::size_t> syncs;
        std::size_t closing = 0;
        std::size_t unprotected = 0, mostHeld = 0, capacity = 0;
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            capacity = volume.journalCapacity();
            const auto watched = [&](auto result) {
                mostHeld = std::max(mostHeld, volume.heldBlocks());
                return result;
            };
            struct stat made {};
            QCOMPARE(volume.makeDirectory(EXT2_ROOT_INO, "many", S_IFDIR | 0755, 0, 0, made), 0);
            const auto many = ExtVolume::Ino(made.st_ino);
            std::vector<std::pair<std::string, ExtVolume::Ino>> doomed;
            ExtVolume::Ino big = 0;
            const std::string piece = pattern(3, blockSize);
            if (change.endsWith(QLatin1String("blocks"))) {
                for (int k = 0; k < 1200; ++k) {
                    const std::string name = "f" + std::to_string(k);
                    QCOMPARE(volume.makeNode(many, name, S_IFREG | 0644, 0, 0, 0, made), 0);
                    const auto ino = ExtVolume::Ino(made.st_ino);
                    QCOMPARE(volume.open(ino, false), 0);
                    if (change == QLatin1String("extent blocks")) {
                        // Five extents: more than the inode holds.
                        for (std::uint64_t e = 0; e < 5; ++e)
                            QCOMPARE(volume.write(ino, e * 2 * blockSize, piece.data(), 1), 1L);
                    } else {
                        QCOMPARE(volume.write(ino, 0, piece.data(), 100), 100L);
                        QCOMPARE(volume.setAttribute(ino, "user.big", pattern(k, 3000), 0), 0);
                    }
                    volume.release(ino);
                    doomed.emplace_back(name, ino);
                }
            } else {
                // Every other block written into a preallocated range.
                QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "big", S_IFREG | 0644, 0, 0, 0, made), 0);
                big = ExtVolume::Ino(made.st_ino);
                QCOMPARE(volume.open(big, false), 0);
                QCOMPARE(volume.allocate(big, 0, 0, 6000 * blockSize), 0);
                for (std::uint64_t b = 0; b < 6000; b += 2)
                    QCOMPARE(volume.write(big, b * blockSize, piece.data(), blockSize), long(blockSize));
            }
            QCOMPARE(volume.sync(), 0);
            base = bytes.bytes();
            bytes.record();

            // A synced file beside the change, then the change, interleaved
            // with more synced files.
            int written = 0;
            const auto syncedFile = [&] {
                const std::string name = "kept" + std::to_string(written);
                const std::string kept = pattern(1000 + written++, 1 + 3 * blockSize);
                QCOMPARE(watched(volume.makeNode(EXT2_ROOT_INO, name, S_IFREG | 0644, 0, 0, 0, made)), 0);
                const auto ino = ExtVolume::Ino(made.st_ino);
                QCOMPARE(volume.open(ino, false), 0);
                QCOMPARE(watched(volume.write(ino, 0, kept.data(), kept.size())), long(kept.size()));
                QCOMPARE(watched(volume.sync()), 0);
                volume.release(ino);
                volume.forget(ino, 1);
                syncs.push_back(bytes.eventCount());
                promises.push_back(Promise{bytes.eventCount(), name, kept, {}});
            };
            syncedFile();
            if (big == 0) {
                // All between two syncs, as rm -rf does it.
                for (const auto &[name, ino] : doomed) {
                    QCOMPARE(watched(volume.unlink(many, name)), 0);
                    volume.forget(ino, 1);
                }
                QCOMPARE(watched(volume.removeDirectory(EXT2_ROOT_INO, "many")), 0);
                volume.forget(many, 1);
            } else if (change == QLatin1String("emptied")) {
                struct stat size {}, after {};
                QCOMPARE(watched(volume.setAttributes(big, size, FUSE_SET_ATTR_SIZE, after)), 0);
                QCOMPARE(after.st_blocks, blkcnt_t(0));
                volume.release(big);
                volume.forget(big, 1);
            } else {
                QCOMPARE(watched(volume.unlink(EXT2_ROOT_INO, "big")), 0);
                syncedFile();
                volume.release(big);
                volume.forget(big, 1);
            }
            syncedFile();
            const std::string gone = big == 0 ? "many/f7" : change == QLatin1String("deleted") ? "big" : "";
            if (!gone.empty())
                promises.push_back(Promise{bytes.eventCount(), gone, "<missing>", {}});
            syncedFile();
            unprotected = volume.unprotectedCommits();
            closing = bytes.eventCount();
            QCOMPARE(volume.close(), 0);
        }
        QCOMPARE(unprotected, std::size_t(0));
        QVERIFY2(mostHeld <= capacity, qPrintable(QStringLiteral("%1 records held, the journal holds %2").arg(mostHeld).arg(capacity)));
        const Events events = bytes.events();
        std::vector<Cut> cuts;
        QRandomGenerator pick(17);
        std::size_t previous = 0;
        const int inside = 3;
        for (const std::size_t at : syncs) {
            cuts.push_back(Cut{at, Cut::AtSync});
            for (int k = 0; k < inside && at > previous + 1; ++k)
                cuts.push_back(Cut{previous + 1 + pick.bounded(quint32(at - previous - 1)), Cut::Kind(Cut::Pages + k % 3)});
            previous = at;
        }
        for (int k = 0; k < inside && events.size() > closing + 1; ++k)
            cuts.push_back(Cut{closing + 1 + pick.bounded(quint32(events.size() - closing)), Cut::Kill});
        cuts.push_back(Cut{events.size(), Cut::AtSync});
        QCOMPARE(failingCuts(base, events, cuts, promises), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        std::vector<unsigned char> probe;
        if (!format({}, probe))
            QSKIP("mkfs.ext4 is not installed");
    }

    // The last commit is in the journal and not yet in place: e2fsck's
    // replay, or the kernel's, brings every promised record back.
    void aCommitNotYetInPlaceIsReplayed_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("kernel");
        const QList<std::pair<const char *, QStringList>> formats = {
            {"checksums, 64-bit", {}},
            {"no checksums", {QStringLiteral("-O"), QStringLiteral("^metadata_csum")}},
            {"32-bit", {QStringLiteral("-O"), QStringLiteral("^metadata_csum,^64bit")}},
        };
        for (const auto &[name, options] : formats) {
            QTest::newRow(qPrintable(QStringLiteral("%1, by e2fsck").arg(QLatin1String(name)))) << options << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, by the kernel").arg(QLatin1String(name)))) << options << true;
        }
    }

    void aCommitNotYetInPlaceIsReplayed()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, kernel);
        if (kernel && ::geteuid() != 0)
            QSKIP("mounting a loop device needs root");
        std::vector<unsigned char> base;
        QVERIFY(format(options, base));
        const std::string first = pattern(1, 3 * blockSize + 100);
        const std::string far = pattern(2, 2 * blockSize);
        MemoryVolume bytes(base);
        bytes.record();
        std::size_t committed = 0;
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            struct stat made {};
            QCOMPARE(volume.makeDirectory(EXT2_ROOT_INO, "docs", S_IFDIR | 0755, 0, 0, made), 0);
            const auto docs = ExtVolume::Ino(made.st_ino);
            QCOMPARE(volume.makeNode(docs, "a", S_IFREG | 0644, 0, 0, 0, made), 0);
            const auto a = ExtVolume::Ino(made.st_ino);
            QCOMPARE(volume.open(a, false), 0);
            QCOMPARE(volume.write(a, 0, first.data(), first.size()), long(first.size()));
            QCOMPARE(volume.setAttribute(a, "user.note", "kept", 0), 0);
            QCOMPARE(volume.sync(), 0);
            // Then, in one more commit: a rename across folders, a far write
            // that grows the extent tree, a new attribute, a long link.
            QCOMPARE(volume.rename(docs, "a", EXT2_ROOT_INO, "b", 0, 0, 0), 0);
            for (std::uint64_t k = 0; k < 8; ++k)
                QCOMPARE(volume.write(a, (k * 97 + 50) * blockSize, far.data(), far.size()), long(far.size()));
            QCOMPARE(volume.setAttribute(a, "user.note", "newer", 0), 0);
            QCOMPARE(volume.makeSymlink(EXT2_ROOT_INO, "link", lookalike, 0, 0, made), 0);
            QCOMPARE(volume.sync(), 0);
            committed = bytes.eventCount();
            volume.release(a);
        }
        const Events events = bytes.events();
        // The state a cut leaves right after the sync: the commit's records
        // are in the journal, none in place yet.
        std::vector<unsigned char> state = stateAfter(base, events, committed);
        QVERIFY(stateAfter(base, events, events.size()) != state);
        QCOMPARE(strayHeaders(state), QByteArray());
        QVERIFY(put(state));

        std::string expected = first;
        expected.resize(std::size_t(7 * 97 + 50 + 2) * blockSize, '\0');
        for (std::uint64_t k = 0; k < 8; ++k)
            expected.replace(std::size_t(k * 97 + 50) * blockSize, far.size(), far);
        if (kernel) {
            const QString at = folder.filePath(QStringLiteral("kernel"));
            QVERIFY(QDir().mkpath(at));
            // A refusal is the kernel's answer, and fails the test.
            if (!loopDevicesUsable())
                QSKIP("no loop device here");
            const ProgramRun mounted = runProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"),
                                                                            QStringLiteral("-o"), QStringLiteral("loop"), plain(), at});
            QVERIFY2(mounted.status == 0, mounted.err.constData());
            const QByteArray root = QFile::encodeName(at);
            const QByteArray read = fileBytes(root + "/b");
            char note[16] = {};
            const ssize_t noted = ::getxattr((root + "/b").constData(), "user.note", note, sizeof note);
            char target[512] = {};
            const ssize_t linked = ::readlink((root + "/link").constData(), target, sizeof target);
            const bool gone = !QFile::exists(at + QStringLiteral("/docs/a"));
            QVERIFY(unmountKernelVolume(at));
            QVERIFY(read == QByteArray::fromStdString(expected));
            QCOMPARE(QByteArray(note, int(std::max<ssize_t>(noted, 0))), QByteArray("newer"));
            QCOMPARE(QByteArray(target, int(std::max<ssize_t>(linked, 0))), QByteArray::fromStdString(lookalike));
            QVERIFY(gone);
            const ProgramRun full = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-n"), plain()});
            QVERIFY2(full.status == 0, full.out.right(600).constData());
            return;
        }
        const QByteArray trouble = checked();
        QVERIFY2(trouble.isEmpty(), trouble.constData());
        MemoryVolume replayed(taken());
        ExtVolume volume(ImageChannel::manager(replayed), replayed, ExtVolume::Owners{});
        QVERIFY(contents(volume, "b") == expected);
        QCOMPARE(contents(volume, "docs/a"), std::string("<missing>"));
        QCOMPARE(contents(volume, "link"), "->" + lookalike);
        struct stat found {};
        QCOMPARE(lookupPath(volume, "b", found), 0);
        std::string note;
        QCOMPARE(volume.getAttribute(ExtVolume::Ino(found.st_ino), "user.note", note), 0);
        QCOMPARE(note, std::string("newer"));
    }

    // Commits that change only the volume's counters and times leave the
    // superblock as it is: every check must read it before it can replay
    // anything, so it is written as seldom as ext4 writes it.
    void theSuperblockIsWrittenOnlyWhenMoreThanItsCountersChange()
    {
        std::vector<unsigned char> base;
        QVERIFY(format({}, base));
        MemoryVolume bytes(base);
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        struct stat made {};
        QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "grows", S_IFREG | 0644, 0, 0, 0, made), 0);
        const auto ino = ExtVolume::Ino(made.st_ino);
        QCOMPARE(volume.open(ino, false), 0);
        QCOMPARE(volume.sync(), 0);
        bytes.record();
        const std::string piece = pattern(5, 8 * blockSize);
        for (int k = 0; k < 20; ++k) {
            QCOMPARE(volume.write(ino, std::uint64_t(k) * piece.size(), piece.data(), piece.size()), long(piece.size()));
            QCOMPARE(volume.sync(), 0);
        }
        int superblockWrites = 0;
        for (const MemoryVolume::Event &event : bytes.events())
            superblockWrites += !event.isSync() && event.offset < 2048 && event.offset + event.bytes.size() > 1024;
        QCOMPARE(superblockWrites, 0);
        volume.release(ino);
        volume.forget(ino, 1);
        QCOMPARE(volume.close(), 0);
    }

    // A file emptied on a full volume gives its blocks back; a new file that
    // needs them gets them only once a commit has put their freeing on the
    // disk. A cut right after the new file's write never shows its bytes in
    // the old file.
    void freedBlocksGoToNoOtherFileBeforeTheCommit()
    {
        std::vector<unsigned char> base;
        QVERIFY(format({}, base));
        MemoryVolume bytes(base);
        const std::string old = pattern(21, 64 * blockSize);
        const std::string fresh = pattern(22, 64 * blockSize);
        std::size_t cut = 0;
        std::vector<unsigned char> before;
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            struct stat made {};
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "old", S_IFREG | 0644, 0, 0, 0, made), 0);
            const auto a = ExtVolume::Ino(made.st_ino);
            QCOMPARE(volume.open(a, false), 0);
            QCOMPARE(volume.write(a, 0, old.data(), old.size()), long(old.size()));
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "filler", S_IFREG | 0644, 0, 0, 0, made), 0);
            const auto filler = ExtVolume::Ino(made.st_ino);
            QCOMPARE(volume.open(filler, false), 0);
            const std::string chunk(16 * blockSize, 'f');
            for (std::uint64_t at = 0; volume.write(filler, at, chunk.data(), chunk.size()) == long(chunk.size()); at += chunk.size()) {
            }
            QCOMPARE(volume.sync(), 0);
            before = bytes.bytes();
            bytes.record();
            struct stat size {};
            size.st_size = 0;
            struct stat after {};
            QCOMPARE(volume.setAttributes(a, size, FUSE_SET_ATTR_SIZE, after), 0);
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "new", S_IFREG | 0644, 0, 0, 0, made), 0);
            const auto c = ExtVolume::Ino(made.st_ino);
            QCOMPARE(volume.open(c, false), 0);
            QCOMPARE(volume.write(c, 0, fresh.data(), fresh.size()), long(fresh.size()));
            cut = bytes.eventCount();
            for (const ExtVolume::Ino ino : {a, filler, c}) {
                volume.release(ino);
                volume.forget(ino, 1);
            }
        }
        // The state a kill leaves right then: every write made so far.
        QVERIFY(put(stateAfter(before, bytes.events(), cut)));
        const QByteArray trouble = checked();
        QVERIFY2(trouble.isEmpty(), trouble.constData());
        MemoryVolume cutBytes(taken());
        ExtVolume volume(ImageChannel::manager(cutBytes), cutBytes, ExtVolume::Owners{});
        const std::string found = contents(volume, "old");
        QVERIFY2(found == old || found.empty(), qPrintable(QStringLiteral("the old file reads %1 other bytes").arg(found.size())));
    }

    // A transaction too large to follow the last one goes round to the
    // journal's start; where it would overwrite the transaction the journal's
    // superblock still names, the journal is emptied first. A kill while it
    // is written then never replays a transaction half overwritten.
    void aTransactionNeverOverwritesTheOneTheJournalNames_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("checksums") << QStringList{};
        QTest::newRow("no checksums") << QStringList{QStringLiteral("-O"), QStringLiteral("^metadata_csum")};
    }

    void aTransactionNeverOverwritesTheOneTheJournalNames()
    {
        QFETCH(QStringList, options);
        std::vector<unsigned char> base;
        QVERIFY(format(options, base));
        MemoryVolume bytes(base);
        std::vector<std::uint64_t> free;
        std::unique_ptr<Journal> journal;
        openInUse(bytes, free, journal);
        if (QTest::currentTestFailed())
            return;
        const std::size_t size = journal->capacity() * 6 / 10;
        QVERIFY(free.size() >= 2 * size);
        const auto transaction = [&](std::size_t from, char mark) {
            std::map<std::uint64_t, std::vector<unsigned char>> blocks;
            for (std::size_t k = from; k < from + size; ++k)
                blocks[free[k]] = std::vector<unsigned char>(blockSize, static_cast<unsigned char>(mark));
            return blocks;
        };
        const auto first = transaction(0, 'K');
        QCOMPARE(journal->commit(first), 0);
        for (const auto &[block, contents] : first)
            QCOMPARE(bytes.write(block * blockSize, contents.data(), blockSize), long(blockSize));
        QCOMPARE(bytes.sync(), 0);
        const std::vector<unsigned char> before = bytes.bytes();
        bytes.record();
        QCOMPARE(journal->commit(transaction(size, 'N')), 0);
        const Events events = bytes.events();
        // A kill after each of its writes.
        int failures = 0;
        for (std::size_t cut = 1; cut <= events.size(); cut += 23) {
            QVERIFY(put(stateAfter(before, events, cut)));
            const ProgramRun preen = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-p"), plain()});
            const std::vector<unsigned char> after = taken();
            bool kept = preen.status <= 1 && !preen.out.contains("checksum error");
            for (const auto &[block, contents] : first)
                kept = kept && std::memcmp(after.data() + block * blockSize, contents.data(), blockSize) == 0;
            if (!kept && ++failures <= 3)
                qWarning("a kill after %zu of %zu writes: %s", cut, events.size(), preen.out.right(300).constData());
        }
        QCOMPARE(failures, 0);
    }

    // A block a transaction carries and frees (a tree block emptied and let
    // go of) is given to a file next, whose data goes in place: a replay
    // must never write the transaction's copy over it, whether the
    // transaction follows the log's last or starts the log again.
    void aBlockATransactionFreesIsNeverReplayedOverItsNextUse_data()
    {
        QTest::addColumn<int>("percentBefore"); // of the journal the transaction before takes
        QTest::newRow("after the log's last transaction") << 10;
        QTest::newRow("at the journal's start again") << 60;
    }

    void aBlockATransactionFreesIsNeverReplayedOverItsNextUse()
    {
        QFETCH(int, percentBefore);
        std::vector<unsigned char> base;
        QVERIFY(format({}, base));
        MemoryVolume bytes(base);
        std::vector<std::uint64_t> free;
        std::unique_ptr<Journal> journal;
        openInUse(bytes, free, journal);
        if (QTest::currentTestFailed())
            return;
        const std::size_t before = journal->capacity() * std::size_t(percentBefore) / 100;
        const std::size_t size = journal->capacity() / 2;
        QVERIFY(free.size() >= before + size);
        // Records, written in place once committed, as the server does.
        const auto committed = [&](std::size_t from, std::size_t count, char mark, const std::map<std::uint64_t, std::uint64_t> &freed) {
            std::map<std::uint64_t, std::vector<unsigned char>> blocks;
            for (std::size_t k = from; k < from + count; ++k)
                blocks[free[k]] = std::vector<unsigned char>(blockSize, static_cast<unsigned char>(mark));
            QCOMPARE(journal->commit(blocks, freed), 0);
            for (const auto &[block, contents] : blocks)
                QCOMPARE(bytes.write(block * blockSize, contents.data(), blockSize), long(blockSize));
            QCOMPARE(bytes.sync(), 0);
        };
        committed(0, before, 'K', {});
        const std::uint64_t freedBlock = free[before];
        committed(before, size, 'T', {{freedBlock, 1}});
        if (QTest::currentTestFailed())
            return;
        // The freed block is a file's now, its data synced.
        const std::vector<unsigned char> data(blockSize, 'D');
        QCOMPARE(bytes.write(freedBlock * blockSize, data.data(), blockSize), long(blockSize));
        QCOMPARE(bytes.sync(), 0);

        QVERIFY(put(bytes.bytes()));
        const ProgramRun preen = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-p"), plain()});
        QVERIFY2(preen.status <= 1, preen.out.constData());
        const std::vector<unsigned char> after = taken();
        QVERIFY2(std::memcmp(after.data() + freedBlock * blockSize, data.data(), blockSize) == 0,
                 "the replay wrote the freed block's old copy over its new data");
    }

    // The regular commit writes nothing while nothing changed, even with a
    // deleted file still open; once that file is let go of, it frees it.
    void theRegularCommitIdlesUntilAnOpenDeletedFileIsLetGo()
    {
        std::vector<unsigned char> base;
        QVERIFY(format({}, base));
        MemoryVolume bytes(base);
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        struct stat made {};
        QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "open", S_IFREG | 0644, 0, 0, 0, made), 0);
        const auto ino = ExtVolume::Ino(made.st_ino);
        QCOMPARE(volume.open(ino, false), 0);
        const std::string piece = pattern(7, 4 * blockSize);
        QCOMPARE(volume.write(ino, 0, piece.data(), piece.size()), long(piece.size()));
        QCOMPARE(volume.unlink(EXT2_ROOT_INO, "open"), 0);
        QCOMPARE(volume.commit(), 0);
        bytes.record();
        QCOMPARE(volume.commit(), 0);
        QCOMPARE(bytes.eventCount(), std::size_t(0));
        volume.release(ino);
        volume.forget(ino, 1);
        QCOMPARE(volume.commit(), 0);
        QVERIFY(bytes.eventCount() > 0);
        // Freed on the disk: no orphan is left for a check to release.
        QVERIFY(put(bytes.bytes()));
        const ProgramRun dumped = runProgram(QStringLiteral("dumpe2fs"), {QStringLiteral("-h"), plain()});
        QVERIFY2(!dumped.out.contains("First orphan inode"), dumped.out.constData());
        QCOMPARE(volume.close(), 0);
    }

    // Many commits, the journal going round several times; a cut at every
    // sync, and between them with a random part of the writes since (whole
    // pages or single sectors) or all of them (a kill). Every state preens,
    // checks clean and keeps every promise made before the cut.
    void everyCutKeepsItsPromises()
    {
        std::vector<unsigned char> base;
        QVERIFY(format({}, base));
        MemoryVolume bytes(base);
        bytes.record();
        std::vector<Promise> promises;
        std::vector<std::size_t> syncs;
        std::size_t closing = 0;
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            struct stat made {};
            std::vector<ExtVolume::Ino> folders;
            for (int f = 0; f < 4; ++f) {
                QCOMPARE(volume.makeDirectory(EXT2_ROOT_INO, "f" + std::to_string(f), S_IFDIR | 0755, 0, 0, made), 0);
                folders.push_back(ExtVolume::Ino(made.st_ino));
            }
            QRandomGenerator random(7);
            std::map<std::string, ExtVolume::Ino> churn;
            // A file deleted while open, over many commits: after a cut the
            // check frees it, rather than finding an inode without names.
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "open", S_IFREG | 0644, 0, 0, 0, made), 0);
            const auto held = ExtVolume::Ino(made.st_ino);
            QCOMPARE(volume.open(held, false), 0);
            const std::string heldBytes = pattern(99, 3 * blockSize);
            QCOMPARE(volume.write(held, 0, heldBytes.data(), heldBytes.size()), long(heldBytes.size()));
            QCOMPARE(volume.unlink(EXT2_ROOT_INO, "open"), 0);
            for (int round = 0; round < 160; ++round) {
                if (round == 120) {
                    volume.release(held);
                    volume.forget(held, 1);
                }
                // A file written and synced, never changed after.
                const int f = round % 4;
                const std::string name = "k" + std::to_string(round);
                const std::string kept = pattern(round, 1 + random.bounded(5 * int(blockSize)));
                QCOMPARE(volume.makeNode(folders[f], name, S_IFREG | 0644, 0, 0, 0, made), 0);
                const auto ino = ExtVolume::Ino(made.st_ino);
                QCOMPARE(volume.open(ino, false), 0);
                QCOMPARE(volume.write(ino, 0, kept.data(), kept.size()), long(kept.size()));
                volume.release(ino);
                // Unsynced work around it: files made, grown far, deleted
                // while open, and a synced file moved to another folder.
                const std::string other = "c" + std::to_string(random.bounded(12));
                if (const auto found = churn.find(other); found != churn.end()) {
                    QCOMPARE(volume.unlink(EXT2_ROOT_INO, other), 0);
                    volume.release(found->second);
                    volume.forget(found->second, 1);
                    churn.erase(found);
                } else {
                    QCOMPARE(volume.makeNode(EXT2_ROOT_INO, other, S_IFREG | 0644, 0, 0, 0, made), 0);
                    const auto c = ExtVolume::Ino(made.st_ino);
                    QCOMPARE(volume.open(c, false), 0);
                    const std::string piece = pattern(1000 + round, blockSize);
                    for (int k = 0; k < 1 + random.bounded(6); ++k)
                        QVERIFY(volume.write(c, std::uint64_t(random.bounded(400)) * blockSize, piece.data(), piece.size()) > 0);
                    churn.emplace(other, c);
                }
                QCOMPARE(volume.sync(), 0);
                syncs.push_back(bytes.eventCount());
                const std::string path = "f" + std::to_string(f) + "/" + name;
                if (round % 3 == 0) {
                    // Moved after its sync: one name or the other until the
                    // next sync, then the new one.
                    const std::string moved = "f" + std::to_string((f + 1) % 4) + "/m" + std::to_string(round);
                    promises.push_back(Promise{bytes.eventCount(), path, kept, moved});
                    QCOMPARE(volume.rename(folders[f], name, folders[(f + 1) % 4], "m" + std::to_string(round), 0, 0, 0), 0);
                    if (round % 2 == 0)
                        QCOMPARE(volume.commit(), 0);
                    QCOMPARE(volume.sync(), 0);
                    syncs.push_back(bytes.eventCount());
                    promises.push_back(Promise{bytes.eventCount(), moved, kept, {}});
                } else {
                    promises.push_back(Promise{bytes.eventCount(), path, kept, {}});
                }
            }
            for (const auto &[name, ino] : churn) {
                volume.release(ino);
                volume.forget(ino, 1);
            }
            closing = bytes.eventCount();
            QCOMPARE(volume.close(), 0);
        }
        const Events events = bytes.events();
        QVERIFY2(syncs.size() > 150, "the journal went round too few times");

        std::vector<Cut> cuts;
        QRandomGenerator pick(11);
        std::size_t previous = 0;
        for (const std::size_t at : syncs) {
            cuts.push_back(Cut{at, Cut::AtSync});
            if (at > previous + 1) {
                const std::size_t inside = previous + 1 + pick.bounded(quint32(at - previous - 1));
                cuts.push_back(Cut{inside, Cut::Kind(Cut::Pages + pick.bounded(3))});
            }
            previous = at;
        }
        cuts.push_back(Cut{events.size(), Cut::AtSync});
        // Commit blocks written, with the journal's other own blocks since the
        // last sync but none of the copies: the copies must be on the disk
        // before the commit block.
        int commitBlocks = 0;
        for (std::size_t k = 0; k < events.size(); ++k) {
            const std::vector<unsigned char> &written = events[k].bytes;
            const bool commitBlock = written.size() == blockSize && written[0] == 0xC0 && written[1] == 0x3B &&
                                     written[2] == 0x39 && written[3] == 0x98 && written[7] == 2;
            if (commitBlock && commitBlocks++ % 4 == 0)
                cuts.push_back(Cut{k + 1, Cut::JournalBlocksOnly});
        }
        // Every write and sync of the close: the volume says it is clean
        // only once all it holds is in place and synced.
        for (std::size_t k = closing + 1; k <= events.size(); ++k) {
            cuts.push_back(Cut{k, Cut::Kill});
            cuts.push_back(Cut{k, Cut::Pages});
        }
        const int failures = failingCuts(base, events, cuts, promises);
        qInfo("%zu crash states over %zu syncs, %zu promises, %zu commit blocks", cuts.size(), syncs.size(), promises.size(),
              std::size_t(commitBlocks));
        QCOMPARE(failures, 0);
    }

    // Changes far larger than the journal's transaction: a folder of 1,200
    // files each with a block of its own deleted, and a file of 6,000
    // extents emptied or deleted, between syncs of other files. No commit
    // writes records in place unprotected, and every cut (at each sync, and
    // with part of the writes since) preens, checks clean, keeps every
    // synced file and brings back no name whose removal was synced.
    void largeDeletionsFitTheJournal_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("1,200 files with extent blocks") << QStringLiteral("extent blocks");
        QTest::newRow("1,200 files with attribute blocks") << QStringLiteral("attribute blocks");
        QTest::newRow("a file of 6,000 extents") << QStringLiteral("deleted");
    }

    void largeDeletionsFitTheJournal()
    {
        QFETCH(QString, change);
        largeChangeFitsTheJournal(change);
    }

    void aLargeTruncateFitsTheJournal() { largeChangeFitsTheJournal(QStringLiteral("emptied")); }


    // A file of 20,000 extents emptied takes a while; calls on other files
    // go on meanwhile, and none waits long for it.
    void aLargeTruncateLetsOtherFilesGoOn()
    {
        std::vector<unsigned char> base;
        QVERIFY(formatOf(192, {}, base));
        MemoryVolume bytes(base);
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        struct stat made {};
        QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "big", S_IFREG | 0644, 0, 0, 0, made), 0);
        const auto big = ExtVolume::Ino(made.st_ino);
        QCOMPARE(volume.open(big, false), 0);
        const std::uint64_t blocks = 40000;
        QCOMPARE(volume.allocate(big, 0, 0, blocks * blockSize), 0);
        const std::string piece = pattern(4, blockSize);
        for (std::uint64_t b = 0; b < blocks; b += 2)
            QCOMPARE(volume.write(big, b * blockSize, piece.data(), blockSize), long(blockSize));
        QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "other", S_IFREG | 0644, 0, 0, 0, made), 0);
        const auto other = ExtVolume::Ino(made.st_ino);
        QCOMPARE(volume.sync(), 0);

        std::atomic<bool> done{false};
        QElapsedTimer whole;
        whole.start();
        std::thread truncating([&] {
            struct stat size {}, after {};
            volume.setAttributes(big, size, FUSE_SET_ATTR_SIZE, after);
            done = true;
        });
        qint64 longest = 0;
        int calls = 0;
        while (!done) {
            QElapsedTimer call;
            call.start();
            struct stat found {};
            volume.attributes(other, found);
            longest = std::max(longest, call.nsecsElapsed());
            ++calls;
        }
        truncating.join();
        const qint64 took = whole.nsecsElapsed();
        qInfo("emptied in %.2f s; %d calls on another file meanwhile, the longest waited %.1f ms", double(took) / 1e9, calls,
              double(longest) / 1e6);
        struct stat after {};
        QCOMPARE(volume.attributes(big, after), 0);
        QCOMPARE(after.st_blocks, blkcnt_t(0));
        QVERIFY(calls > 1);
        // 0.2 s at most; on a loaded machine, where the truncate itself takes
        // many times longer, a tenth of it (a call that waited for the whole
        // truncate waited all of it).
        QVERIFY2(longest < std::max<qint64>(200'000'000, took / 10), "a call on another file waited for the truncate");
        volume.release(big);
        volume.forget(big, 1);
        volume.forget(other, 1);
        QCOMPARE(volume.close(), 0);
    }

    // A read whose access time is due is a change too. With records filling
    // the journal's quarter all but one block, and a deleted file let go of
    // waiting to be freed, the read that stamps its file's time brings the
    // commit: it must run before the read takes the volume's blocks for its
    // own, or the read waits for itself and every call waits for the read.
    void aReadThatStampsItsTimeNeverStopsTheVolume()
    {
        std::vector<unsigned char> base;
        QVERIFY(formatOf(64, {}, base));
        MemoryVolume bytes(base);
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        const std::size_t quarter = volume.journalCapacity() / 4;
        // Files whose inodes lie in blocks of their own: a change of one's
        // mode adds one block to the records held.
        const std::size_t perBlock = blockSize / 256;
        std::vector<ExtVolume::Ino> files;
        struct stat made {};
        for (std::size_t k = 0; files.size() < quarter + 4; ++k) {
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "f" + std::to_string(k), S_IFREG | 0644, 0, 0, 0, made), 0);
            if ((made.st_ino - 1) % perBlock == 0)
                files.push_back(ExtVolume::Ino(made.st_ino));
        }
        const ExtVolume::Ino read = files.back();
        files.pop_back();
        QCOMPARE(volume.open(read, false), 0);
        QCOMPARE(volume.write(read, 0, "due", 3), 3L);
        QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "gone", S_IFREG | 0644, 0, 0, 0, made), 0);
        const auto gone = ExtVolume::Ino(made.st_ino);
        QCOMPARE(volume.write(gone, 0, pattern(8, blockSize).data(), blockSize), long(blockSize));
        QCOMPARE(volume.sync(), 0);
        QCOMPARE(volume.unlink(EXT2_ROOT_INO, "gone"), 0);
        volume.forget(gone, 1);
        for (const ExtVolume::Ino ino : files) {
            if (volume.heldBlocks() + 1 >= quarter)
                break;
            struct stat mode {}, after {};
            mode.st_mode = S_IFREG | 0600;
            QCOMPARE(volume.setAttributes(ino, mode, FUSE_SET_ATTR_MODE, after), 0);
        }
        std::promise<long> result;
        std::future<long> answered = result.get_future();
        std::thread reader([&] {
            char into[3];
            result.set_value(volume.read(read, 0, sizeof into, into));
        });
        if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            qFatal("a read has waited 30 s: the volume stopped");
        reader.join();
        QCOMPARE(answered.get(), 3L);
        struct stat found {};
        QCOMPARE(volume.attributes(read, found), 0);
        volume.release(read);
        QCOMPARE(volume.close(), 0);
    }

    // Records wait for a commit no longer than until they fill a quarter of
    // the journal: a change that finds them so commits first.
    void recordsHeldStayUnderAQuarterOfTheJournal()
    {
        std::vector<unsigned char> base;
        QVERIFY(formatOf(64, {}, base));
        MemoryVolume bytes(base);
        ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
        const std::size_t quarter = volume.journalCapacity() / 4;
        std::vector<ExtVolume::Ino> files;
        struct stat made {};
        for (std::size_t k = 0; files.size() < 2 * quarter; ++k) {
            QCOMPARE(volume.makeNode(EXT2_ROOT_INO, "f" + std::to_string(k), S_IFREG | 0644, 0, 0, 0, made), 0);
            if ((made.st_ino - 1) % (blockSize / 256) == 0)
                files.push_back(ExtVolume::Ino(made.st_ino));
        }
        QCOMPARE(volume.sync(), 0);
        std::size_t most = 0;
        for (const ExtVolume::Ino ino : files) {
            struct stat mode {}, after {};
            mode.st_mode = S_IFREG | 0600;
            QCOMPARE(volume.setAttributes(ino, mode, FUSE_SET_ATTR_MODE, after), 0);
            most = std::max(most, volume.heldBlocks());
        }
        QVERIFY2(most <= quarter + 2, qPrintable(QStringLiteral("%1 records held; a quarter of the journal is %2").arg(most).arg(quarter)));
        QCOMPARE(volume.close(), 0);
    }

    // A close writes in place what it holds, syncs it, empties the journal
    // and only then says the volume is clean: a cut at any of its writes,
    // keeping any part of them, leaves a volume that preens, checks clean
    // and holds what was synced before.
    void aCloseSaysCleanOnlyOnceAllIsInPlace()
    {
        std::vector<unsigned char> base;
        QVERIFY(format({}, base));
        MemoryVolume bytes(base);
        bytes.record();
        std::vector<Promise> promises;
        std::size_t closing = 0;
        {
            ExtVolume volume(ImageChannel::manager(bytes), bytes, ExtVolume::Owners{});
            struct stat made {};
            for (int k = 0; k < 40; ++k) {
                const std::string name = "s" + std::to_string(k);
                const std::string kept = pattern(300 + k, 1 + std::size_t(k) * 700);
                QCOMPARE(volume.makeNode(EXT2_ROOT_INO, name, S_IFREG | 0644, 0, 0, 0, made), 0);
                const auto ino = ExtVolume::Ino(made.st_ino);
                QCOMPARE(volume.open(ino, false), 0);
                QCOMPARE(volume.write(ino, 0, kept.data(), kept.size()), long(kept.size()));
                volume.release(ino);
                volume.forget(ino, 1);
                if (k % 10 == 9) {
                    QCOMPARE(volume.sync(), 0);
                    promises.push_back(Promise{bytes.eventCount(), name, kept, {}});
                }
            }
            // Changes left for the close to write: new folders and files,
            // names moved and deleted.
            for (int k = 0; k < 30; ++k) {
                QCOMPARE(volume.makeDirectory(EXT2_ROOT_INO, "d" + std::to_string(k), S_IFDIR | 0755, 0, 0, made), 0);
                volume.forget(ExtVolume::Ino(made.st_ino), 1);
            }
            QCOMPARE(volume.rename(EXT2_ROOT_INO, "s3", EXT2_ROOT_INO, "moved", 0, 0, 0), 0);
            QCOMPARE(volume.unlink(EXT2_ROOT_INO, "s5"), 0);
            closing = bytes.eventCount();
            QCOMPARE(volume.close(), 0);
        }
        const Events events = bytes.events();
        std::vector<Cut> cuts;
        // Right before each of its syncs and at its end: what was synced,
        // all that was written, and many mixes of it.
        for (std::size_t k = closing + 1; k <= events.size(); ++k) {
            if (k < events.size() && !events[k].isSync())
                continue;
            for (const Cut::Kind kind : {Cut::AtSync, Cut::Kill, Cut::JournalBlocksOnly})
                cuts.push_back(Cut{k, kind});
            for (int draw = 0; draw < 12; ++draw)
                cuts.push_back(Cut{k, Cut::Pages, draw});
        }
        QCOMPARE(failingCuts(base, events, cuts, promises), 0);
    }
};

VAULT_TEST_PARTS_MAIN(tst_VolumeJournal)
#include "tst_VolumeJournal.moc"
