// A vault shared by someone else is input from outside: its volume may be
// crafted to lie. Each row makes a small volume with one kind of damage or
// oddity (with mke2fs, debugfs or by hand), marked clean or marked unclean,
// puts it into a vault image and attaches it with the real tools. The vault
// attaches (repaired where a repair can open it) or is refused in words;
// work on it never takes more than a few seconds; the server never dies of
// a signal.

#include "ServedVolume.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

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
    // One vault image made by the tools, copied for every row.
    QString templateImage;

private slots:
    void initTestCase()
    {
        if (!ToolHarness::unavailableReason().isEmpty())
            return;
        ToolHarness maker;
        const QString path = maker.file(QStringLiteral("template.asif"));
        const ProcessResult made = maker.create(path, password, 16 << 20);
        QVERIFY2(made.status == 0, made.stderr.constData());
        static QTemporaryDir keep;
        templateImage = keep.path() + QStringLiteral("/template.asif");
        QVERIFY(QFile::copy(path, templateImage));
    }

    void init() { tools = std::make_unique<ToolHarness>(); }
    void cleanup() { tools.reset(); }

    void attachesOrRefusesInWords_data()
    {
        QTest::addColumn<Craft>("craft");
        QTest::addColumn<bool>("unclean");
        // Each kind twice: marked clean, as a crafted volume claims to be,
        // and marked unclean, as a crash leaves it, which sends the attach
        // through a full check first.
        const auto row = [](const char *name, const Craft &craft) {
            QTest::addRow("%s, clean-marked", name) << craft << false;
            QTest::addRow("%s, unclean-marked", name) << craft << true;
        };
        row("inodes of 2048 bytes", Craft{{QStringLiteral("-I"), QStringLiteral("2048")}, files, {}, {}, Outcome::Serves, everyday});
        row("inodes of 4096 bytes",
            Craft{{QStringLiteral("-I"), QStringLiteral("4096"), QStringLiteral("-N"), QStringLiteral("512")}, files, {}, {}, Outcome::Serves,
                  everyday});
        // a/.. names a/b, whose .. names a: a move into a/b never reaches the root.
        row("folders whose .. loop", Craft{{}, files, {QStringLiteral("unlink a/.."), QStringLiteral("link a/b a/..")}, {},
                                           Outcome::Serves, QStringLiteral("mv c a/b/c; ") + everyday});
        // A block-mapped folder that claims 4 TiB: a listing maps what is there.
        row("a folder claiming 4 TiB", Craft{{QStringLiteral("-O"), QStringLiteral("^64bit,^extent,^metadata_csum")}, files,
                                             {QStringLiteral("sif folder size 0x40000000000")}, {}, Outcome::Serves,
                                             QStringLiteral("ls -la folder; ") + everyday});
        row("an extent past the volume", Craft{{}, files, {QStringLiteral("sif file.txt block[5] 0xfffffff0")}, {},
                                               Outcome::Serves, QStringLiteral("cat file.txt; rm file.txt; ") + everyday});
        row("an extent tree of a wrong depth", Craft{{}, files, {QStringLiteral("sif other.txt block[1] 0x00070004")},
                                                     {}, Outcome::Serves, QStringLiteral("cat other.txt; rm other.txt; ") + everyday});
        row("a name of length 0 in a record of length 0",
            Craft{{QStringLiteral("-O"), QStringLiteral("^metadata_csum")}, files, {},
                  [](const QString &plain) {
                      // The first name's record length, 0.
                      patchFirstBlockOf(plain, QStringLiteral("folder"), 4, littleEndian16(0));
                  },
                  Outcome::Serves, QStringLiteral("ls folder; touch folder/x; ") + everyday});
        row("a name longer than its record",
            Craft{{QStringLiteral("-O"), QStringLiteral("^metadata_csum")}, files, {},
                  [](const QString &plain) {
                      // "." then "..", then "a": its name length set to 200 in a record of 12.
                      patchFirstBlockOf(plain, QStringLiteral("folder"), 24 + 6, QByteArray(1, char(200)));
                  },
                  Outcome::Serves, QStringLiteral("ls folder; rm -f folder/b; ") + everyday});
        row("a file of 2^60 bytes", Craft{{}, files, {QStringLiteral("sif other.txt size 0x1000000000000000")}, {}, Outcome::Serves,
                                          QStringLiteral("head -c 100000 other.txt > /dev/null; tail -c 10 other.txt; "
                                                         "echo x >> other.txt; truncate -s 5 other.txt; ") +
                                              everyday});
        // other.txt's one extent made to point at file.txt's block.
        row("two files sharing a block",
            Craft{{}, files, {},
                  [](const QString &plain) {
                      const ProgramRun block = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("bmap file.txt 0"), plain});
                      const ProgramRun shared = runProgram(QStringLiteral("debugfs"),
                                                           {QStringLiteral("-w"), QStringLiteral("-R"),
                                                            QStringLiteral("sif other.txt block[5] ") + QString::fromLatin1(block.out.trimmed()), plain});
                      QVERIFY2(shared.status == 0 && !block.out.trimmed().isEmpty(), shared.err.constData());
                  },
                  Outcome::Serves, QStringLiteral("cat file.txt other.txt; rm file.txt; echo y > other.txt; ") + everyday});
        row("an inode whose checksum is wrong", Craft{{}, files, {QStringLiteral("sif other.txt checksum 0x1234")}, {},
                                                      Outcome::Serves, QStringLiteral("cat other.txt; ") + everyday});
        // What a torn write of a bitmap leaves.
        row("a block bitmap whose checksum is wrong",
            Craft{{}, files, {QStringLiteral("set_bg 0 block_bitmap_csum 0x1234"), QStringLiteral("set_bg 0 checksum calc")}, {},
                  Outcome::Checked, everyday});
        row("a wrong inode count",
            Craft{{}, files, {}, changedCount("Inode count:", "inodes_count", [](qint64 count) { return count + 1; }),
                  Outcome::Checked, everyday});
        // What a copy cut short leaves: the volume goes on past the image.
        row("a volume larger than its image",
            Craft{{}, files, {}, changedCount("Block count:", "blocks_count", [](qint64 count) { return count * 4; }),
                  Outcome::Refused, {}});
        // A feature no tool here knows: refused, and said so in words.
        row("a feature unknown here", Craft{{}, files, {QStringLiteral("feature FEATURE_I30")}, {}, Outcome::Refused, {}});
        // Served as if it were not bigalloc, the first write would damage it.
        row("bigalloc", Craft{{QStringLiteral("-O"), QStringLiteral("bigalloc")}, files, {}, {}, Outcome::Refused, {}, "bigalloc"});
        // Healthy, but guarded against a second system writing at once
        // through a block this server does not keep up: refused at once, in
        // words, not after libext2fs's wait as damage no check can mend.
        row("mmp", Craft{{QStringLiteral("-O"), QStringLiteral("mmp")}, files, {}, {}, Outcome::Refused, {}, "(mmp)"});
        // The allocator would give out the inode table: a check mends the
        // bitmap first, and nothing lands there.
        row("a bitmap that frees the inode table",
            Craft{{QStringLiteral("-O"), QStringLiteral("^metadata_csum")}, files, {}, freeInodeTable, Outcome::Checked,
                  QStringLiteral("head -c 3000000 /dev/urandom > big && ") + everyday});
        row("a file's extent on the inode table",
            Craft{{QStringLiteral("-O"), QStringLiteral("^metadata_csum")}, files, {}, extentOnInodeTable, Outcome::Serves,
                  QStringLiteral("cat other.txt 2>&1; ") + everyday, "Structure needs cleaning", true});
        // No superblock to mark either way.
        QTest::newRow("a volume of noise") << Craft{{}, {}, {},
                                                   [](const QString &plain) {
                                                       QFile file(plain);
                                                       QVERIFY(file.open(QIODevice::ReadWrite));
                                                       QRandomGenerator random(11);
                                                       file.write(randomBytes(1 << 20, random));
                                                   },
                                                   Outcome::Refused, {}} << false;
    }

    void attachesOrRefusesInWords()
    {
        REQUIRE_TOOLS();
        if (::geteuid() != 0)
            QSKIP("making the volumes needs root (a loop mount)");
        QFETCH(Craft, craft);
        QFETCH(bool, unclean);
        if (unclean && craft.outcome == Outcome::Serves) {
            // The attach's check mends the damage before anything meets it.
            craft.outcome = Outcome::Checked;
            craft.shows = {};
            craft.marked = false;
        }
        QVERIFY(!templateImage.isEmpty());
        const QString image = tools->file(QStringLiteral("vault.asif"));
        QVERIFY(QFile::copy(templateImage, image));
        const QString plain = tools->file(QStringLiteral("plain.ext4"));
        QVERIFY(PlainVolume::copyOut(image, plain));
        if (!craft.format.isEmpty()) {
            const ProgramRun formatted = runProgram(QStringLiteral("mkfs.ext4"),
                                                    QStringList{QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("4096")} +
                                                        craft.format + QStringList{plain});
            QVERIFY2(formatted.status == 0, formatted.err.constData());
        }
        if (craft.fill) {
            const QString kernel = tools->folder(QStringLiteral("kernel"));
            const ProgramRun mounted = runProgram(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), plain, kernel});
            if (mounted.status != 0 && mounted.err.contains("loop"))
                QSKIP("no loop device here");
            QVERIFY2(mounted.status == 0, mounted.err.constData());
            craft.fill(QFile::encodeName(kernel));
            QCOMPARE(QProcess::execute(QStringLiteral("umount"), {kernel}), 0);
            // The fill checks what it makes: a volume it failed to fill is
            // not the one the row means.
            if (QTest::currentTestFailed())
                return;
        }
        // First: what follows keeps the superblock's state as it finds it.
        if (unclean) {
            const ProgramRun marked =
                runProgram(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"), QStringLiteral("ssv state 0"), plain});
            QVERIFY2(marked.status == 0 && !marked.err.contains("debugfs: "), marked.err.constData());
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
        if (unclean) {
            // s_state, at 58 in the superblock at 1024: its "clean" bit.
            QFile volume(plain);
            QVERIFY(volume.open(QIODevice::ReadOnly) && volume.seek(1024 + 58));
            QCOMPARE(volume.read(1).at(0) & 0x1, 0);
        }
        QVERIFY(PlainVolume::copyIn(plain, image));

        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(!attached.stderr.contains("Unknown code"), attached.stderr.constData());
        if (craft.outcome == Outcome::Refused) {
            QVERIFY(attached.status != 0);
            QVERIFY2(attached.stderr.contains("Error"), attached.stderr.constData());
            QVERIFY2(attached.stderr.contains(craft.shows), attached.stderr.constData());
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
        QVERIFY2(worked.out.contains(craft.shows), worked.out.constData());
        const ProcessResult ejected = tools->eject(QStringLiteral("disk4"));
        QVERIFY2(ejected.status == 0, ejected.stderr.constData());
        if (craft.marked) {
            QVERIFY(PlainVolume::copyOut(image, plain));
            const ProgramRun state = runProgram(QStringLiteral("dumpe2fs"), {QStringLiteral("-h"), plain});
            QVERIFY2(state.out.contains("with errors"), state.out.constData());
        }
        // What the check mended stays mended.
        if (craft.outcome == Outcome::Checked)
            QCOMPARE(PlainVolume::problems(image, plain), QByteArray());
    }
};

QTEST_GUILESS_MAIN(tst_CraftedVolumes)
#include "tst_CraftedVolumes.moc"
