// Small volumes with random bytes of their metadata changed, opened by the
// volume server's code in this process and worked on as programs do: none
// crashes the server or keeps it busy. A fixed seed, so that a run that fails
// fails again; scripts/fuzz-volume searches further with libFuzzer.
//
// Then volumes whose journal lies, each clean-marked and unclean-marked, put
// through the attach's own steps: the server opens it or asks for a check,
// e2fsck checks it as the attach does, the server opens it again. Each ends
// served, with its files as they were and a volume e2fsck finds clean, or
// refused in words the attach can pass on.

#include "ImageChannel.h"
#include "MemoryVolume.h"
#include "SmallVolume.h"
#include "VolumeExplorer.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>
#include <stdexcept>

namespace {

// The journal superblock's fields (jbd2: big-endian).
constexpr std::size_t jMagic = 0x00, jType = 0x04, jBlockSize = 0x0C, jLength = 0x10, jFirst = 0x14, jSequence = 0x18,
                      jStart = 0x1C, jErrno = 0x20, jIncompat = 0x28, jRoCompat = 0x2C, jUsers = 0x40,
                      jChecksumType = 0x50, jChecksum = 0xFC;
constexpr std::uint32_t jCsumV2 = 0x8, jCsumV3 = 0x10;

std::uint32_t bigEndian(const unsigned char *at)
{
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

// A volume with a journal, as a file beside its bytes: debugfs edits the
// file, the journal's superblock is edited in the bytes.
struct Journaled {
    QString path;
    std::vector<unsigned char> bytes;

    std::uint64_t journalSuper() const
    {
        MemoryVolume image(bytes);
        ext2_filsys fs = nullptr;
        if (ext2fs_open2("journaled", nullptr, EXT2_FLAG_64BITS, 0, 0, ImageChannel::manager(image), &fs) != 0)
            return 0;
        blk64_t block = 0;
        ext2fs_bmap2(fs, EXT2_JOURNAL_INO, nullptr, nullptr, 0, 0, nullptr, &block);
        const std::uint64_t offset = block * fs->blocksize;
        ext2fs_close_free(&fs);
        return offset;
    }
    std::uint32_t field(std::size_t at) const { return bigEndian(bytes.data() + journalSuper() + at); }
    // Sets a field; the superblock's checksum follows it unless `sum` is false.
    void set(std::size_t at, std::uint32_t value, bool sum = true)
    {
        unsigned char *super = bytes.data() + journalSuper();
        for (int k = 0; k < 4; ++k)
            super[at + std::size_t(k)] = std::uint8_t(value >> (24 - 8 * k));
        if (sum && (bigEndian(super + jIncompat) & (jCsumV2 | jCsumV3))) {
            std::memset(super + jChecksum, 0, 4);
            const std::uint32_t checksum = ext2fs_crc32c_le(~0U, super, 1024);
            for (int k = 0; k < 4; ++k)
                super[jChecksum + std::size_t(k)] = std::uint8_t(checksum >> (24 - 8 * k));
        }
    }
    bool save() const
    {
        return writeWhole(QFile::encodeName(path), QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())), false);
    }
    void load()
    {
        const QByteArray read = fileBytes(QFile::encodeName(path));
        bytes.assign(read.begin(), read.end());
    }
    ProgramRun debugfs(const QString &request)
    {
        save();
        const ProgramRun done = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"), request, path});
        load();
        return done;
    }
    // Points the journal's extent `k` (of those in its inode) at `block`.
    ProgramRun moveExtent(int k, std::uint64_t block)
    {
        return debugfs(QStringLiteral("sif <8> block[%1] %2").arg(3 * k + 5).arg(block));
    }
    // Where the volume keeps its descriptors and group 0's bitmaps and inode
    // table, the first block of `path`, and the journal's extents.
    struct Layout {
        std::uint64_t descriptors = 0, blockBitmap = 0, inodeBitmap = 0, inodeTable = 0, file = 0;
        // Those in the journal's inode, and the length of the last.
        int extents = 0;
        std::uint64_t lastLength = 0;
    };
    Layout layout(const char *path) const
    {
        MemoryVolume image(bytes);
        ext2_filsys fs = nullptr;
        Layout found;
        if (ext2fs_open2("journaled", nullptr, EXT2_FLAG_64BITS, 0, 0, ImageChannel::manager(image), &fs) != 0)
            return found;
        found.descriptors = fs->super->s_first_data_block + 1;
        found.blockBitmap = ext2fs_block_bitmap_loc(fs, 0);
        found.inodeBitmap = ext2fs_inode_bitmap_loc(fs, 0);
        found.inodeTable = ext2fs_inode_table_loc(fs, 0);
        ext2_ino_t ino = 0;
        blk64_t block = 0;
        if (ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path, &ino) == 0)
            ext2fs_bmap2(fs, ino, nullptr, nullptr, 0, 0, nullptr, &block);
        found.file = block;
        ext2_inode journal{};
        if (ext2fs_read_inode(fs, EXT2_JOURNAL_INO, &journal) == 0) {
            found.extents = int(journal.i_block[0] >> 16);
            found.lastLength = found.extents > 0 ? journal.i_block[3 * found.extents + 1] & 0xFFFF : 0;
        }
        ext2fs_close_free(&fs);
        return found;
    }
};

// The files whose contents survive whatever the journal says, and the
// attach's check after it: what they hold, by path.
std::map<std::string, QByteArray> survivors()
{
    std::map<std::string, QByteArray> files;
    for (int i = 0; i < 40; ++i)
        files["folder/f" + std::to_string(i)] = QByteArray(i * 997, char('a' + i % 26));
    return files;
}

// Each survivor that does not read back as it was, read by libext2fs itself
// (whether or not the server opens the volume).
QByteArray changedSurvivors(const std::vector<unsigned char> &bytes)
{
    MemoryVolume image(bytes);
    ext2_filsys fs = nullptr;
    if (ext2fs_open2("survivors", nullptr, EXT2_FLAG_64BITS, 0, 0, ImageChannel::manager(image), &fs) != 0)
        return "the volume does not open";
    QByteArray changed;
    for (const auto &[path, contents] : survivors()) {
        ext2_ino_t ino = 0;
        ext2_file_t file = nullptr;
        QByteArray read(contents.size() + 1, '\0');
        unsigned int got = 0;
        if (ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str(), &ino) != 0 || ext2fs_file_open(fs, ino, 0, &file) != 0 ||
            ext2fs_file_read(file, read.data(), unsigned(read.size()), &got) != 0 || read.left(int(got)) != contents)
            changed += QByteArray::fromStdString(path) + " ";
        if (file)
            ext2fs_file_close(file);
    }
    ext2fs_close_free(&fs);
    return changed;
}

// What a hostile journal comes to once the attach's steps have run: served
// at once, served once a check mended it, or refused in words after the
// check (a journal e2fsck leaves as it is, or cannot read).
enum class Fate { Served, Mended, StaysRefused };

struct JournalCraft {
    std::function<void(Journaled &)> edit;
    Fate fate = Fate::Mended;
    // The first refusal marks the volume with errors, as the kernel marks it.
    bool marked = false;
};

// The attach's check (DiskToolCheck): the journal, a full preen, then full
// repairs while errors are left. Whether it left a volume e2fsck calls clean.
bool checkAsTheAttach(const QString &path)
{
    runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-p"), QStringLiteral("-E"), QStringLiteral("journal_only"), path});
    ProgramRun run = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-p"), path});
    for (int pass = 0; pass < 3 && run.status >= 4 && !(run.status & 8); ++pass)
        run = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-y"), path});
    return run.status < 4;
}

} // namespace

Q_DECLARE_METATYPE(JournalCraft)

class tst_MutatedVolumes : public QObject
{
    Q_OBJECT

    // Volumes with metadata checksums, which catch most changed bytes, and
    // without, where the changes reach the code that reads the structures.
    std::vector<unsigned char> seeds[2];
    // A volume of 16 MiB with a journal of 1280 blocks, once served (so its
    // journal has the features and checksum the kernel gives it).
    QTemporaryDir scratch;
    std::vector<unsigned char> journaled;

private slots:
    // A 4 MiB volume as the tools make them, with folders, files of several
    // sizes, a hole, links and attributes, made by mke2fs from a folder.
    void initTestCase()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(scratch.isValid());
        const QString tree = folder.filePath(QStringLiteral("tree"));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/folder/inner")));
        for (int i = 0; i < 40; ++i) {
            QFile file(tree + QStringLiteral("/folder/f%1").arg(i));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(i * 997, char('a' + i % 26)));
        }
        QFile large(tree + QStringLiteral("/folder/inner/large.bin"));
        QVERIFY(large.open(QIODevice::WriteOnly));
        large.write(QByteArray(300000, 'L'));
        large.seek(900000);
        large.write("end");
        large.close();
        QVERIFY(QFile::link(QStringLiteral("folder/f1"), tree + QStringLiteral("/link")));
        QVERIFY(QFile::link(QString(200, QLatin1Char('t')), tree + QStringLiteral("/long-link")));
        for (int kind = 0; kind < 2; ++kind) {
            const QString plain = folder.filePath(QStringLiteral("volume%1.ext4").arg(kind));
            const ProgramRun made = formatSmallVolume(
                plain, {QStringLiteral("-O"), kind ? QStringLiteral("^metadata_csum") : QStringLiteral("metadata_csum"), QStringLiteral("-d"), tree},
                seeds[kind]);
            if (made.status == -1)
                QSKIP("mkfs.ext4 is not installed");
            QVERIFY2(made.status == 0, made.err.constData());
        }
        const QString journalPlain = folder.filePath(QStringLiteral("journaled.ext4"));
        const ProgramRun made = runProgram(QStringLiteral("mkfs.ext4"),
                                           {QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("4096"),
                                            QStringLiteral("-m"), QStringLiteral("0"), QStringLiteral("-J"), QStringLiteral("size=5"),
                                            QStringLiteral("-d"), tree, journalPlain, QStringLiteral("16M")});
        QVERIFY2(made.status == 0, made.err.constData());
        const QByteArray read = fileBytes(QFile::encodeName(journalPlain));
        MemoryVolume once(std::vector<unsigned char>(read.begin(), read.end()));
        {
            ExtVolume served(ImageChannel::manager(once), once, ExtVolume::Owners{});
            QCOMPARE(served.close(), 0);
        }
        journaled = once.bytes();
        QCOMPARE(changedSurvivors(journaled), QByteArray());
    }

    // The seed itself is explored without a refusal.
    void theSeedsOpenWhole()
    {
        for (const std::vector<unsigned char> &seed : seeds) {
            MemoryVolume volume(seed);
            ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
            const Exploration seen = explore(opened);
            QCOMPARE(seen.refused, std::size_t(0));
            QVERIFY(seen.names > 40);
            QCOMPARE(opened.close(), 0);
        }
    }

    void mutatedVolumesNeverCrashOrHang()
    {
        QRandomGenerator random(2026);
        std::size_t opened = 0, refused = 0;
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < 1000; ++round) {
            const std::vector<unsigned char> &seed = seeds[round % 2];
            // Where mke2fs puts the metadata of so small a volume: superblock,
            // descriptors, bitmaps, inode tables, then the folders' blocks.
            const std::size_t metadata = std::min<std::size_t>(seed.size(), 512 << 10);
            std::vector<unsigned char> bytes = seed;
            const int changes = 1 + int(random.bounded(8));
            for (int k = 0; k < changes; ++k) {
                const std::size_t at = 1024 + random.bounded(int(metadata - 1024));
                switch (random.bounded(3)) {
                case 0: bytes[at] = static_cast<unsigned char>(random.generate()); break;
                case 1: bytes[at] ^= static_cast<unsigned char>(1U << random.bounded(8)); break;
                default: bytes[at] = random.bounded(2) ? 0xff : 0x00; break;
                }
            }
            const qint64 used = processorMilliseconds();
            MemoryVolume volume(std::move(bytes));
            try {
                ExtVolume volumeOpened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
                explore(volumeOpened);
                volumeOpened.close();
                ++opened;
            } catch (const std::exception &) {
                ++refused;
            }
            const qint64 took = processorMilliseconds() - used;
            QVERIFY2(took < 5000, qPrintable(QStringLiteral("round %1 took %2 ms of the processor").arg(round).arg(took)));
        }
        qInfo("%zu mutated volumes opened, %zu refused, in %lld ms", opened, refused, clock.elapsed());
        QVERIFY(opened > 300);
    }

    void hostileJournalsEndServedOrRefusedInWords_data()
    {
        QTest::addColumn<JournalCraft>("craft");
        QTest::addColumn<bool>("unclean");
        const auto add = [](const char *name, const JournalCraft &craft) {
            QTest::newRow(qPrintable(QStringLiteral("%1, clean-marked").arg(QLatin1String(name)))) << craft << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, unclean-marked").arg(QLatin1String(name)))) << craft << true;
        };
        const auto field = [](std::size_t at, std::uint32_t value) { return [=](Journaled &j) { j.set(at, value); }; };
        // Its log, where transactions go: jbd2 wants it inside the journal
        // and 1024 blocks long at least; e2fsck does not look.
        const Fate e2fsckAccepts = Fate::StaysRefused;
        add("a log that starts at 0", {field(jFirst, 0), e2fsckAccepts});
        add("a log that starts near 2^32", {field(jFirst, 0xFFFFFFF0), e2fsckAccepts});
        add("a log that starts at the journal's end", {[](Journaled &j) { j.set(jFirst, j.field(jLength)); }, e2fsckAccepts});
        add("a log of fewer than 1024 blocks", {[](Journaled &j) { j.set(jFirst, j.field(jLength) - 1000); }, e2fsckAccepts});
        // Its length, against its file's size and blocks.
        add("a length near 2^32", {field(jLength, 0xFFFFFFFF)});
        add("a length past its file's blocks", {[](Journaled &j) {
                QVERIFY(j.debugfs(QStringLiteral("sif <8> size 0x800000")).status == 0);
                j.set(jLength, j.field(jLength) + 1);
            }});
        add("a file of half the journal's length", {[](Journaled &j) { QVERIFY(j.debugfs(QStringLiteral("sif <8> size 0x280000")).status == 0); }});
        add("a length under 1024 blocks", {field(jLength, 1000), e2fsckAccepts});
        // Its second extent a block later and shorter: block 10 unmapped.
        // The kernel fails only once its log reaches the hole.
        add("a journal with a hole", {[](Journaled &j) {
                QVERIFY(j.debugfs(QStringLiteral("sif <8> block[6] 11")).status == 0);
                QVERIFY(j.debugfs(QStringLiteral("sif <8> block[7] 14")).status == 0);
            }, e2fsckAccepts});
        add("a journal shorter than its file", {field(jLength, 1024), Fate::Served});
        // The rest of its superblock.
        add("a block size other than the volume's", {field(jBlockSize, 1024)});
        add("no journal superblock", {field(jMagic, 0)});
        add("a superblock of version 1", {field(jType, 3), e2fsckAccepts});
        add("two users", {field(jUsers, 2)});
        add("an error recorded", {field(jErrno, std::uint32_t(-EIO)), Fate::Mended, true});
        add("a wrong checksum", {[](Journaled &j) { j.set(jChecksum, j.field(jChecksum) ^ 1, false); }});
        // The kind is the field's first byte.
        add("checksums of an unknown kind", {field(jChecksumType, 1U << 24)});
        add("checksums of two kinds", {[](Journaled &j) { j.set(jIncompat, j.field(jIncompat) | jCsumV2); }});
        // Features e2fsck does not know either: it cannot check the volume.
        add("an unknown feature", {[](Journaled &j) { j.set(jIncompat, j.field(jIncompat) | 0x100); }, Fate::StaysRefused});
        add("an unknown read-only feature", {field(jRoCompat, 1), Fate::StaysRefused});
        add("a sequence about to wrap", {field(jSequence, 0xFFFFFFFE), Fate::Served});
        add("a log start that names nothing", {field(jStart, 7), Fate::Served});
        // Its inode.
        add("a journal inode that is a folder", {[](Journaled &j) { QVERIFY(j.debugfs(QStringLiteral("sif <8> mode 040700")).status == 0); }});
        add("a journal inode without links", {[](Journaled &j) { QVERIFY(j.debugfs(QStringLiteral("sif <8> links_count 0")).status == 0); }});
        add("a journal in a file's inode", {[](Journaled &j) { QVERIFY(j.debugfs(QStringLiteral("ssv journal_inum 12")).status == 0); }});
        // Its blocks, on the volume's own records or another file's.
        // The journal's second extent, or (-1) its last, moved to start on
        // `target`, or to end on it.
        const auto over = [](int which, std::uint64_t Journaled::Layout::*target, bool endsOn = false) {
            return [=](Journaled &j) {
                const Journaled::Layout layout = j.layout("folder/f5");
                QVERIFY(layout.extents >= 2 && layout.file > layout.lastLength);
                const int extent = which < 0 ? layout.extents - 1 : which;
                const std::uint64_t start = endsOn ? layout.*target + 1 - layout.lastLength : layout.*target;
                QVERIFY(j.moveExtent(extent, start).status == 0);
            };
        };
        using Layout = Journaled::Layout;
        add("a journal over the descriptors", {over(-1, &Layout::descriptors), Fate::Mended, true});
        add("a journal over the block bitmap", {over(1, &Layout::blockBitmap), Fate::Mended, true});
        add("a journal over the inode bitmap", {over(1, &Layout::inodeBitmap), Fate::Mended, true});
        add("a journal over the inode table", {over(-1, &Layout::inodeTable), Fate::Mended, true});
        add("a journal over a file", {over(-1, &Layout::file, true), Fate::Mended, true});
    }

    void hostileJournalsEndServedOrRefusedInWords()
    {
        QFETCH(JournalCraft, craft);
        QFETCH(bool, unclean);
        Journaled volume{scratch.filePath(QStringLiteral("journaled.ext4")), journaled};
        craft.edit(volume);
        if (QTest::currentTestFailed())
            return;
        if (unclean)
            QVERIFY(volume.debugfs(QStringLiteral("ssv state 0")).status == 0);
        // Unclean, nothing is served before a check.
        const Fate fate = craft.fate == Fate::Served && unclean ? Fate::Mended : craft.fate;
        // Never served where the kernel's ext4 refuses it.
        if (!unclean && loopDevicesUsable()) {
            const bool mounts = kernelMounts(volume);
            qInfo("the kernel's ext4 %s it", mounts ? "mounts" : "refuses");
            QVERIFY(mounts || fate != Fate::Served);
        }

        std::vector<unsigned char> bytes = volume.bytes;
        std::string firstRefusal;
        bool served = false;
        for (int attempt = 0; attempt < 2 && !served; ++attempt) {
            if (attempt == 1) {
                // The attach's check, between the two starts.
                volume.bytes = bytes;
                QVERIFY(volume.save());
                const bool mended = checkAsTheAttach(volume.path);
                volume.load();
                bytes = volume.bytes;
                QCOMPARE(changedSurvivors(bytes), QByteArray());
                if (!mended) {
                    QVERIFY2(fate == Fate::StaysRefused, "the check could not mend it");
                    // The attach says why in words, with what to do.
                    QVERIFY2(firstRefusal.find("the volume's journal ") != std::string::npos, firstRefusal.c_str());
                    return;
                }
            }
            MemoryVolume image(bytes);
            const qint64 used = processorMilliseconds();
            try {
                ExtVolume opened(ImageChannel::manager(image), image, ExtVolume::Owners{});
                QVERIFY2(fate != Fate::StaysRefused, "served a journal it must refuse");
                QVERIFY2(attempt == 1 || fate == Fate::Served, "served a volume that needs a check first");
                QVERIFY(explore(opened).names > 40);
                QCOMPARE(opened.close(), 0);
                served = true;
            } catch (const ExtVolume::NeedsCheck &refused) {
                QVERIFY2(fate != Fate::Served, refused.what());
                if (attempt == 0) {
                    firstRefusal = refused.what();
                    const std::vector<unsigned char> after = image.bytes();
                    const auto *super = reinterpret_cast<const ext2_super_block *>(after.data() + SUPERBLOCK_OFFSET);
                    if (craft.marked && !unclean)
                        QVERIFY2(super->s_state & EXT2_ERROR_FS, "damage found and not marked on the volume");
                } else {
                    QVERIFY2(fate == Fate::StaysRefused, refused.what());
                    QVERIFY2(QByteArray(refused.what()).contains("the volume's journal "), refused.what());
                }
            } catch (const std::exception &refused) {
                QFAIL(qPrintable(QStringLiteral("refused without asking for a check: ") + QString::fromUtf8(refused.what())));
            }
            const qint64 took = processorMilliseconds() - used;
            QVERIFY2(took < 5000, qPrintable(QStringLiteral("took %1 ms of the processor").arg(took)));
            bytes = image.bytes();
            QCOMPARE(changedSurvivors(bytes), QByteArray());
        }
        QVERIFY(served || fate == Fate::StaysRefused);
        if (served) {
            volume.bytes = bytes;
            QVERIFY(volume.save());
            const ProgramRun check = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-fn"), volume.path});
            QVERIFY2(check.status == 0, check.out.right(800).constData());
        }
    }

private:
    // Whether the kernel's ext4 mounts the volume (a copy: it writes).
    bool kernelMounts(const Journaled &volume) const
    {
        const QString copy = scratch.filePath(QStringLiteral("kernel.ext4"));
        const QString at = scratch.filePath(QStringLiteral("kernel"));
        QDir().mkpath(at);
        if (!Journaled{copy, volume.bytes}.save())
            return false;
        if (runProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"), QStringLiteral("loop"), copy, at}).status != 0)
            return false;
        return unmountKernelVolume(at);
    }
};

QTEST_GUILESS_MAIN(tst_MutatedVolumes)
#include "tst_MutatedVolumes.moc"
