// A vault shared by someone else is input from outside: its volume may be
// crafted to lie. Each row makes a small volume with one kind of damage or
// oddity (with mke2fs, debugfs or by hand), puts it into a vault image,
// clean-marked and unclean-marked, and attaches it with the real tools,
// beside the kernel's ext4: what the kernel refuses is never served
// unchecked. The vault attaches (once a check has mended it, where one
// must) or is refused in words that say what to do; work on it never takes
// more than a few seconds; the server never dies of a signal; the files the
// damage leaves alone read back as they were; and once the damage met has
// been checked, e2fsck finds the volume clean.

#include "ServedVolume.h"

#include <QElapsedTimer>
#include <QtTest>

#include <functional>
#include <map>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What a row expects of the attach: served as it is, served once a check
// (e2fsck) has mended it, or refused in words.
enum class Outcome { Serves, Checked, Refused };

struct Craft {
    // mke2fs options for the volume, beside the tools' 4 KiB blocks (empty:
    // the tools' own volume).
    QStringList format;
    // Made on the volume before it is damaged, through the kernel's ext4.
    std::function<void(const QByteArray &root)> fill;
    // debugfs requests run on the volume, in order.
    QStringList requests;
    // A change of the volume's bytes by hand, on its plain file.
    std::function<void(const QString &plain)> edit;
    Outcome outcome = Outcome::Serves;
    // Work on the attached vault, as a shell script run in its root; what it
    // prints is not compared, only that it ends in time.
    QString work = {};
    // What a refusal says (its standard error), or what the work prints,
    // in part; empty: anything.
    QByteArray shows = {};
    // Whether the server, having met damage, leaves the volume marked with
    // errors for the next attach to check in full.
    bool marked = false;
    // Files the damage leaves alone: whatever the attach, its check and the
    // work do, they read back as the fill wrote them.
    QStringList untouched = {QStringLiteral("folder/a"), QStringLiteral("folder/b"), QStringLiteral("folder/c")};
};

// An edit that frees group 0's inode table in the block bitmap (by debugfs),
// as a crafted volume without metadata checksums may.
void freeInodeTable(const QString &plain)
{
    const ProgramRun layout = runProgram(QStringLiteral("dumpe2fs"), {plain});
    const QByteArray line = layout.out.mid(layout.out.indexOf("Inode table at ")).split('\n').value(0);
    const QByteArray range = line.mid(int(qstrlen("Inode table at "))).split(' ').value(0);
    QVERIFY2(range.contains('-'), layout.out.constData());
    const qint64 first = range.split('-').value(0).toLongLong();
    const qint64 last = range.split('-').value(1).toLongLong();
    const ProgramRun freed = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"),
                                                                  QStringLiteral("freeb %1 %2").arg(first).arg(last - first + 1), plain});
    QVERIFY2(freed.status == 0 && !freed.err.contains("debugfs: "), freed.err.constData());
}

// An edit that points other.txt's one extent at the last block of group 0's
// inode table.
void extentOnInodeTable(const QString &plain)
{
    const ProgramRun layout = runProgram(QStringLiteral("dumpe2fs"), {plain});
    const QByteArray line = layout.out.mid(layout.out.indexOf("Inode table at ")).split('\n').value(0);
    const qint64 last = line.mid(int(qstrlen("Inode table at "))).split(' ').value(0).split('-').value(1).toLongLong();
    QVERIFY2(last > 0, layout.out.constData());
    const ProgramRun pointed = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"),
                                                                    QStringLiteral("sif other.txt block[5] %1").arg(last), plain});
    QVERIFY2(pointed.status == 0 && !pointed.err.contains("debugfs: "), pointed.err.constData());
}

// Rewrites the plain volume's bytes at `offset`.
void patch(const QString &plain, qint64 offset, const QByteArray &bytes)
{
    QFile file(plain);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset) || file.write(bytes) != bytes.size())
        qFatal("cannot patch %s", qPrintable(plain));
}

// Rewrites bytes at `offset` of the block (of 4 KiB) that holds a folder's
// first names. Fails the test when debugfs finds no such block, instead of
// patching the unused start of the volume.
void patchFirstBlockOf(const QString &plain, const QString &path, qint64 offset, const QByteArray &bytes)
{
    const ProgramRun blocks = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("blocks ") + path, plain});
    const qint64 block = blocks.out.trimmed().split(' ').value(0).toLongLong();
    QVERIFY2(block > 0, qPrintable(QStringLiteral("no block of %1: ").arg(path) + QString::fromUtf8(blocks.err)));
    patch(plain, block * 4096 + offset, bytes);
}

// An edit that sets a count of the superblock (`field`, as debugfs names
// it) to `change` of its value (as dumpe2fs shows it after `shown`).
std::function<void(const QString &)> changedCount(const char *shown, const char *field, qint64 (*change)(qint64))
{
    return [=](const QString &plain) {
        const ProgramRun header = runProgram(QStringLiteral("dumpe2fs"), {QStringLiteral("-h"), plain});
        const QByteArray line = header.out.mid(header.out.indexOf(shown)).split('\n').value(0);
        const qint64 count = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        QVERIFY2(count > 0, header.out.constData());
        const ProgramRun set = runProgram(QStringLiteral("debugfs"),
                                          {QStringLiteral("-w"), QStringLiteral("-R"),
                                           QStringLiteral("ssv %1 %2").arg(QLatin1String(field)).arg(change(count)), plain});
        QVERIFY2(set.status == 0, set.err.constData());
    };
}

QByteArray littleEndian16(quint16 value) { return QByteArray(1, char(value & 0xff)) + char(value >> 8); }

// The first block of `path` (debugfs's "bmap"), or 0.
qint64 firstBlockOf(const QString &plain, const QString &path)
{
    return runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("bmap %1 0").arg(path), plain}).out.trimmed().toLongLong();
}

// Where group 0's inode table starts.
qint64 inodeTableOf(const QString &plain)
{
    const ProgramRun layout = runProgram(QStringLiteral("dumpe2fs"), {plain});
    const QByteArray line = layout.out.mid(layout.out.indexOf("Inode table at ")).split('\n').value(0);
    return line.mid(int(qstrlen("Inode table at "))).split('-').value(0).toLongLong();
}

std::uint32_t crc32c(const unsigned char *bytes, std::size_t length)
{
    std::uint32_t crc = ~0U;
    for (std::size_t k = 0; k < length; ++k) {
        crc ^= bytes[k];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78U : 0);
    }
    return crc;
}

// An edit that sets a field of the journal's superblock (jbd2: big-endian)
// to `change` of its value; the superblock's checksum, when it has one,
// follows, so that only the field lies.
std::function<void(const QString &)> journalField(int offset, std::function<quint32(quint32)> change)
{
    return [=](const QString &plain) {
        const qint64 block = firstBlockOf(plain, QStringLiteral("<8>"));
        QVERIFY(block > 0);
        QFile file(plain);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(block * 4096));
        QByteArray super = file.read(1024);
        auto *bytes = reinterpret_cast<unsigned char *>(super.data());
        const auto get = [&](int at) { return quint32(bytes[at]) << 24 | quint32(bytes[at + 1]) << 16 | quint32(bytes[at + 2]) << 8 | bytes[at + 3]; };
        const auto put = [&](int at, quint32 value) {
            for (int k = 0; k < 4; ++k)
                bytes[at + k] = quint8(value >> (24 - 8 * k));
        };
        put(offset, change(get(offset)));
        // Checksums of version 2 or 3 (incompatible features 0x8, 0x10).
        if (get(0x28) & 0x18) {
            put(0xFC, 0);
            put(0xFC, crc32c(bytes, 1024));
        }
        QVERIFY(file.seek(block * 4096) && file.write(super) == super.size());
    };
}

// An edit that moves the last extent of the journal's inode (in the inode
// itself) to start on the block `where` names: the journal's superblock
// stays where it was, its later blocks lie on something else.
std::function<void(const QString &)> journalMoved(std::function<qint64(const QString &plain, qint64 length)> where)
{
    return [=](const QString &plain) {
        const ProgramRun shown = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("stat <8>"), plain});
        const QByteArray extents = shown.out.mid(shown.out.indexOf("EXTENTS:")).split('\n').value(1);
        const QList<QByteArray> each = extents.split(',');
        QVERIFY2(each.size() >= 2, shown.out.constData());
        // "(25-1023):292-1290"
        const QByteArray last = each.last().trimmed();
        const QList<QByteArray> logical = last.mid(1, last.indexOf(')') - 1).split('-');
        const qint64 length = logical.value(1).toLongLong() - logical.value(0).toLongLong() + 1;
        const qint64 start = where(plain, length);
        QVERIFY(start > 0);
        const ProgramRun moved = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"),
                                                                      QStringLiteral("sif <8> block[%1] %2").arg(3 * each.size() + 2).arg(start), plain});
        QVERIFY2(moved.status == 0 && !moved.err.contains("debugfs: "), moved.err.constData());
    };
}

void files(const QByteArray &root)
{
    QVERIFY(writeWhole(root + "/file.txt", "some contents\n", false));
    QCOMPARE(::mkdir((root + "/folder").constData(), 0755), 0);
    for (const char *name : {"/folder/a", "/folder/b", "/folder/c"})
        QVERIFY(writeWhole(root + name, name, false));
    QCOMPARE(::mkdir((root + "/a").constData(), 0755), 0);
    QCOMPARE(::mkdir((root + "/a/b").constData(), 0755), 0);
    QCOMPARE(::mkdir((root + "/c").constData(), 0755), 0);
    QVERIFY(writeWhole(root + "/other.txt", "other contents\n", false));
}

// Everything read, a little written, moved and removed.
const QString everyday = QStringLiteral(
    "ls -laR . > /dev/null 2>&1; find . -type f -exec cat {} + > /dev/null 2>&1; "
    "mkdir -p new/inner && echo fresh > new/inner/f && cat new/inner/f > /dev/null; "
    "mv new/inner new/moved; rm -rf new; echo more >> file.txt; true");

} // namespace

Q_DECLARE_METATYPE(Craft)

class tst_CraftedVolumes : public QObject
{
    Q_OBJECT

    std::unique_ptr<ToolHarness> tools;
    // One empty vault, made by the tools once and copied for each row.
    QTemporaryDir made;

private slots:
    void init() { tools = std::make_unique<ToolHarness>(); }
    void cleanup() { tools.reset(); }

    void attachesOrRefusesInWords_data()
    {
        QTest::addColumn<Craft>("craft");
        QTest::addColumn<bool>("unclean");
        // Each clean-marked and unclean-marked, but for a volume without a
        // superblock to mark.
        const auto add = [](const char *name, const Craft &craft, bool markable = true) {
            QTest::newRow(qPrintable(QStringLiteral("%1, clean-marked").arg(QLatin1String(name)))) << craft << false;
            if (markable)
                QTest::newRow(qPrintable(QStringLiteral("%1, unclean-marked").arg(QLatin1String(name)))) << craft << true;
        };
        const QStringList noChecksums{QStringLiteral("-O"), QStringLiteral("^metadata_csum")};
        add("inodes of 2048 bytes", Craft{{QStringLiteral("-I"), QStringLiteral("2048")}, files, {}, {}, Outcome::Serves, everyday});
        add("inodes of 4096 bytes",
            Craft{{QStringLiteral("-I"), QStringLiteral("4096"), QStringLiteral("-N"), QStringLiteral("512")}, files, {}, {}, Outcome::Serves, everyday});
        // a/.. names a/b, whose .. names a: a move into a/b never reaches the root.
        add("folders whose .. loop", Craft{{}, files, {QStringLiteral("unlink a/.."), QStringLiteral("link a/b a/..")}, {}, Outcome::Serves,
                                           QStringLiteral("mv c a/b/c; ") + everyday});
        // A block-mapped folder that claims 4 TiB: a listing maps what is there.
        add("a folder claiming 4 TiB",
            Craft{{QStringLiteral("-O"), QStringLiteral("^64bit,^extent,^metadata_csum")}, files, {QStringLiteral("sif folder size 0x40000000000")}, {},
                  Outcome::Serves, QStringLiteral("ls -la folder; ") + everyday});
        add("an extent past the volume", Craft{{}, files, {QStringLiteral("sif file.txt block[5] 0xfffffff0")}, {}, Outcome::Checked,
                                               QStringLiteral("cat file.txt; rm file.txt; ") + everyday});
        add("an extent tree of a wrong depth", Craft{{}, files, {QStringLiteral("sif other.txt block[1] 0x00070004")}, {}, Outcome::Checked,
                                                     QStringLiteral("cat other.txt; rm other.txt; ") + everyday});
        // The folder's names are what is damaged: other.txt is left alone.
        add("a name of length 0 in a record of length 0",
            Craft{noChecksums, files, {},
                  [](const QString &plain) {
                      // The first name's record length, 0.
                      patchFirstBlockOf(plain, QStringLiteral("folder"), 4, littleEndian16(0));
                  },
                  Outcome::Serves, QStringLiteral("ls folder; touch folder/x; ") + everyday, {}, false, {QStringLiteral("other.txt")}});
        add("a name longer than its record",
            Craft{noChecksums, files, {},
                  [](const QString &plain) {
                      // "." then "..", then "a": its name length set to 200 in a record of 12.
                      patchFirstBlockOf(plain, QStringLiteral("folder"), 24 + 6, QByteArray(1, char(200)));
                  },
                  Outcome::Serves, QStringLiteral("ls folder; rm -f folder/b; ") + everyday, {}, false, {QStringLiteral("other.txt")}});
        add("a file of 2^60 bytes",
            Craft{{}, files, {QStringLiteral("sif other.txt size 0x1000000000000000")}, {}, Outcome::Serves,
                  QStringLiteral("head -c 100000 other.txt > /dev/null; tail -c 10 other.txt; echo x >> other.txt; truncate -s 5 other.txt; ") +
                      everyday});
        // other.txt's one extent made to point at file.txt's block.
        add("two files sharing a block",
            Craft{{}, files, {},
                  [](const QString &plain) {
                      const ProgramRun shared = runProgram(QStringLiteral("debugfs"),
                                                           {QStringLiteral("-w"), QStringLiteral("-R"),
                                                            QStringLiteral("sif other.txt block[5] %1").arg(firstBlockOf(plain, QStringLiteral("file.txt"))), plain});
                      QVERIFY2(shared.status == 0 && firstBlockOf(plain, QStringLiteral("file.txt")) > 0, shared.err.constData());
                  },
                  Outcome::Checked, QStringLiteral("cat file.txt other.txt; rm file.txt; echo y > other.txt; ") + everyday});
        add("an inode whose checksum is wrong",
            Craft{{}, files, {QStringLiteral("sif other.txt checksum 0x1234")}, {}, Outcome::Serves, QStringLiteral("cat other.txt; ") + everyday});
        // What a torn write of a bitmap leaves.
        add("a block bitmap whose checksum is wrong",
            Craft{{}, files, {QStringLiteral("set_bg 0 block_bitmap_csum 0x1234"), QStringLiteral("set_bg 0 checksum calc")}, {}, Outcome::Checked,
                  everyday});
        add("a wrong inode count",
            Craft{{}, files, {}, changedCount("Inode count:", "inodes_count", [](qint64 count) { return count + 1; }), Outcome::Checked, everyday});
        // What a copy cut short leaves: the volume goes on past the image.
        add("a volume larger than its image",
            Craft{{}, files, {}, changedCount("Block count:", "blocks_count", [](qint64 count) { return count * 4; }), Outcome::Refused, {},
                  "restore it from a backup"});
        // A feature no tool here knows: refused, and said so in words (debugfs
        // cannot read such a volume either).
        add("a feature unknown here", Craft{{}, files, {QStringLiteral("feature FEATURE_I30")}, {}, Outcome::Refused, {},
                                            "open it on a system whose ext4 supports them", false, {}});
        // Served as if it were not bigalloc, the first write would damage it.
        add("bigalloc", Craft{{QStringLiteral("-O"), QStringLiteral("bigalloc")}, files, {}, {}, Outcome::Refused, {}, "bigalloc"});
        // Healthy, but guarded against a second system writing at once
        // through a block this server does not keep up: refused at once, in
        // words, not after libext2fs's wait as damage no check can mend.
        add("mmp", Craft{{QStringLiteral("-O"), QStringLiteral("mmp")}, files, {}, {}, Outcome::Refused, {}, "(mmp)"});
        // The allocator would give out the inode table: a check mends the
        // bitmap first, and nothing lands there.
        add("a bitmap that frees the inode table", Craft{noChecksums, files, {}, freeInodeTable, Outcome::Checked,
                                                         QStringLiteral("head -c 3000000 /dev/urandom > big && ") + everyday});
        add("a file's extent on the inode table",
            Craft{noChecksums, files, {}, extentOnInodeTable, Outcome::Checked, QStringLiteral("cat other.txt 2>&1; ") + everyday});
        // Journals that lie. Nothing checks a clean-marked volume first: the
        // server's journal writes would overwrite what lies under them.
        add("a journal over the descriptors",
            Craft{{}, files, {}, journalMoved([](const QString &, qint64) { return 1; }), Outcome::Checked, everyday});
        add("a journal over the inode table",
            Craft{{}, files, {}, journalMoved([](const QString &plain, qint64) { return inodeTableOf(plain) + 1; }), Outcome::Checked, everyday});
        // Its last block on other.txt's one block.
        add("a journal over a file",
            Craft{{}, files, {},
                  journalMoved([](const QString &plain, qint64 length) { return firstBlockOf(plain, QStringLiteral("other.txt")) - length + 1; }),
                  Outcome::Checked, everyday, {}, false, {QStringLiteral("other.txt"), QStringLiteral("folder/a"), QStringLiteral("folder/b")}});
        add("a journal file of half the journal's length",
            Craft{{}, files, {QStringLiteral("sif <8> size 0x200000")}, {}, Outcome::Checked, everyday});
        add("a journal that recorded an error",
            Craft{{}, files, {}, journalField(0x20, [](quint32) { return quint32(-EIO); }), Outcome::Checked, everyday});
        // What e2fsck accepts, or cannot read, as the kernel's ext4 does not:
        // refused in words that say what to do.
        add("a journal whose log starts near 2^32",
            Craft{{}, files, {}, journalField(0x14, [](quint32) { return 0xFFFFFFF0U; }), Outcome::Refused, {}, "give the volume a new journal"});
        add("a journal of a feature unknown here",
            Craft{{}, files, {}, journalField(0x28, [](quint32 features) { return features | 0x100; }), Outcome::Refused, {},
                  "give the volume a new journal"});
        // The kernel refuses it; a check puts its names in lost+found.
        add("a root that is not a folder",
            Craft{{}, files, {QStringLiteral("sif <2> mode 0100644")}, {}, Outcome::Checked, QStringLiteral("ls"), {}, false, {}});
        // A new file would take other.txt's block.
        add("a block bitmap that frees a file's block",
            Craft{{}, files, {},
                  [](const QString &plain) {
                      const ProgramRun freed =
                          runProgram(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"),
                                                                 QStringLiteral("freeb %1").arg(firstBlockOf(plain, QStringLiteral("other.txt"))), plain});
                      QVERIFY2(freed.status == 0 && !freed.err.contains("debugfs: "), freed.err.constData());
                  },
                  Outcome::Checked, QStringLiteral("head -c 300000 /dev/urandom > big; ") + everyday, {}, false,
                  {QStringLiteral("other.txt"), QStringLiteral("folder/a")}});
        // New files would take the inodes of other.txt and of the folder: a
        // creation that meets one fails, and the volume is marked.
        add("an inode bitmap that frees live inodes",
            Craft{{}, files, {QStringLiteral("freei other.txt"), QStringLiteral("freei folder")}, {}, Outcome::Serves,
                  QStringLiteral("for n in 1 2 3 4; do touch new$n 2>&1; done; mkdir newer 2>&1; ls folder; ") + everyday,
                  "Structure needs cleaning", true,
                  {QStringLiteral("other.txt"), QStringLiteral("folder/a"), QStringLiteral("folder/b"), QStringLiteral("folder/c")}});
        add("a volume of noise",
            Craft{{}, {}, {},
                  [](const QString &plain) {
                      QFile file(plain);
                      QVERIFY(file.open(QIODevice::ReadWrite));
                      QRandomGenerator random(11);
                      file.write(randomBytes(1 << 20, random));
                  },
                  Outcome::Refused, {}},
            false);
    }

    void attachesOrRefusesInWords()
    {
        REQUIRE_TOOLS();
        if (::geteuid() != 0)
            QSKIP("making the volumes needs root (a loop mount)");
        QFETCH(Craft, craft);
        QFETCH(bool, unclean);
        const QString image = tools->file(QStringLiteral("vault.asif"));
        const QString empty = made.filePath(QStringLiteral("empty.asif"));
        if (!QFile::exists(empty)) {
            const ProcessResult created = tools->create(empty, password, 16 << 20);
            QVERIFY2(created.status == 0, created.stderr.constData());
        }
        QVERIFY(QFile::copy(empty, image));
        const QString plain = tools->file(QStringLiteral("plain.ext4"));
        QVERIFY(PlainVolume::copyOut(image, plain));
        if (!craft.format.isEmpty()) {
            const ProgramRun formatted = runProgram(QStringLiteral("mkfs.ext4"),
                                                    QStringList{QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("4096")} +
                                                        craft.format + QStringList{plain});
            QVERIFY2(formatted.status == 0, formatted.err.constData());
        }
        std::map<QString, QByteArray> untouched;
        if (craft.fill) {
            if (!loopDevicesUsable())
                QSKIP("no loop device here");
            const QString kernel = tools->folder(QStringLiteral("kernel"));
            const ProgramRun mounted = runProgram(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), plain, kernel});
            QVERIFY2(mounted.status == 0, mounted.err.constData());
            craft.fill(QFile::encodeName(kernel));
            for (const QString &path : craft.untouched)
                untouched[path] = fileBytes(QFile::encodeName(kernel + QLatin1Char('/') + path));
            QVERIFY(unmountKernelVolume(kernel));
            // The fill checks what it makes: a volume it failed to fill is
            // not the one the row means.
            if (QTest::currentTestFailed())
                return;
        }
        for (const QString &request : craft.requests) {
            const ProgramRun done = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"), request, plain});
            QVERIFY2(done.status == 0 && !done.err.contains("debugfs: "), qPrintable(request + QLatin1String(": ") + QString::fromUtf8(done.err)));
        }
        if (craft.edit) {
            craft.edit(plain);
            if (QTest::currentTestFailed())
                return;
        }
        // Left unclean, as a crash leaves it: the attach checks it first.
        if (unclean) {
            const ProgramRun marked = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"), QStringLiteral("ssv state 0"), plain});
            QVERIFY2(marked.status == 0, marked.err.constData());
        }
        const Outcome outcome = unclean && craft.outcome == Outcome::Serves ? Outcome::Checked : craft.outcome;
        // The kernel's ext4 beside us: what it refuses is not served unchecked.
        if (!unclean) {
            const bool mounts = kernelMounts(plain);
            qInfo("the kernel's ext4 %s it", mounts ? "mounts" : "refuses");
            QVERIFY2(mounts || outcome != Outcome::Serves, "served as it is, where the kernel refuses it");
        }
        QVERIFY(PlainVolume::copyIn(plain, image));

        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(!attached.stderr.contains("Unknown code"), attached.stderr.constData());
        if (outcome == Outcome::Refused) {
            QVERIFY(attached.status != 0);
            QVERIFY2(attached.stderr.contains("Error"), attached.stderr.constData());
            QVERIFY2(attached.stderr.contains(craft.shows), attached.stderr.constData());
            QCOMPARE(changedFiles(image, plain, untouched), QByteArray());
            return;
        }
        QVERIFY2(attached.status == 0, attached.stderr.constData());
        const qint64 daemon = tools->volumeServerOf(QStringLiteral("disk4"));

        QElapsedTimer clock;
        clock.start();
        const ProgramRun worked = runProgram(QStringLiteral("timeout"), {QStringLiteral("-s"), QStringLiteral("KILL"), QStringLiteral("30"),
                                                                        QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("cd \"$1\" && ") + craft.work,
                                                                        QStringLiteral("sh"), mountPoint});
        QVERIFY2(worked.status != 137, "the work on the vault did not end");
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QStringLiteral("the work took %1 ms").arg(clock.elapsed())));
        QVERIFY2(isAlive(daemon), "the volume server died");
        // The damage the work meets, unless a check mended it first.
        const bool unchecked = outcome == Outcome::Serves;
        QVERIFY2(!unchecked || worked.out.contains(craft.shows), worked.out.constData());
        const ProcessResult ejected = tools->eject(QStringLiteral("disk4"));
        QVERIFY2(ejected.status == 0, ejected.stderr.constData());
        QVERIFY(PlainVolume::copyOut(image, plain));
        const ProgramRun state = runProgram(QStringLiteral("dumpe2fs"), {QStringLiteral("-h"), plain});
        // A check resets the count of mounts; the server's attach adds one.
        const bool wasChecked = state.out.contains(QByteArrayLiteral("Mount count:              1\n"));
        QVERIFY2(wasChecked == (outcome == Outcome::Checked), state.out.constData());
        QCOMPARE(changedFiles(image, plain, untouched), QByteArray());
        // Damage met while serving stays marked, and the next attach checks
        // and mends it.
        if ((unchecked && craft.marked) || state.out.contains("with errors")) {
            QVERIFY2(state.out.contains("with errors"), state.out.constData());
            const ProcessResult again = tools->attach(image, mountPoint, password);
            QVERIFY2(again.status == 0, again.stderr.constData());
            QVERIFY2(tools->eject(QStringLiteral("disk4")).status == 0, "the second eject failed");
            QCOMPARE(changedFiles(image, plain, untouched), QByteArray());
        }
        QCOMPARE(PlainVolume::problems(image, plain), QByteArray());
    }

private:
    // Whether the kernel's ext4 mounts the volume (a copy: it writes).
    bool kernelMounts(const QString &plain) const
    {
        const QString copy = tools->file(QStringLiteral("kernel.ext4"));
        QFile::remove(copy);
        if (!QFile::copy(plain, copy))
            return false;
        const QString at = tools->folder(QStringLiteral("kernel"));
        if (runProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"), QStringLiteral("loop"), copy, at}).status != 0)
            return false;
        return unmountKernelVolume(at);
    }

    // The paths of `files` that the image's volume no longer holds as they
    // were, read by debugfs (whatever state the volume is in).
    QByteArray changedFiles(const QString &image, const QString &plain, const std::map<QString, QByteArray> &files) const
    {
        if (files.empty())
            return {};
        if (!PlainVolume::copyOut(image, plain))
            return "cannot decrypt the image";
        const QString copy = tools->file(QStringLiteral("copied"));
        QByteArray changed;
        for (const auto &[path, contents] : files) {
            QFile::remove(copy);
            runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("dump %1 %2").arg(path, copy), plain});
            if (fileBytes(QFile::encodeName(copy)) != contents)
                changed += path.toUtf8() + " ";
        }
        return changed;
    }
};

QTEST_GUILESS_MAIN(tst_CraftedVolumes)
#include "tst_CraftedVolumes.moc"
