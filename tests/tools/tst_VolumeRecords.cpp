// A volume's own records as the volume server trusts them, driven in the
// test's own process on small volumes made by mke2fs and changed by debugfs:
// features it does not serve and records that lie are refused in words
// before anything is written; damage met while serving answers EUCLEAN, is
// logged once and leaves the volume marked with errors; no new block lands
// on the volume's own records; link counts, set-ID bits and the name index
// are kept as ext4 keeps them.

#include "ExtVolume.h"
#include "ImageChannel.h"
#include "MemoryVolume.h"
#include "SmallVolume.h"

#include <QTemporaryDir>
#include <QtTest>

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <functional>
#include <tuple>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t blockSize = 4096;
constexpr ExtVolume::Ino root = EXT2_ROOT_INO;

// A small volume and where mke2fs put group 0's inode table.
struct Crafted {
    std::vector<unsigned char> bytes;
    quint64 inodeTable = 0;
    quint64 blockBitmap = 0;
};

// The number after `label` in dumpe2fs's report ("Inode table at 34-97").
quint64 numberAfter(const QByteArray &report, const QByteArray &label)
{
    const qsizetype at = report.indexOf(label);
    if (at < 0)
        return 0;
    QByteArray digits;
    for (qsizetype k = at + label.size(); k < report.size() && std::isdigit(static_cast<unsigned char>(report[k])); ++k)
        digits += report[k];
    return digits.toULongLong();
}

// A volume made with `options` from a small tree (file.txt, folder/a,
// folder/sub, mine.txt), then changed by each debugfs request in turn; in
// the requests, TABLE stands for the last block of group 0's inode table,
// TAIL for the first of its last 32 blocks (inodes no file uses) and FIRST
// for file.txt's first block; "reindex" runs e2fsck -fyD instead.
Crafted craft(const QStringList &options, const QStringList &requests)
{
    Crafted made;
    QTemporaryDir folder;
    if (!folder.isValid())
        return made;
    const QString tree = folder.filePath(QStringLiteral("tree"));
    QDir().mkpath(tree + QStringLiteral("/folder/sub"));
    // For "reindex": names enough for folder to take several blocks, and a
    // hashed index when e2fsck -D rebuilds it.
    for (int k = 0; requests.contains(QStringLiteral("reindex")) && k < 150; ++k)
        QFile(tree + QStringLiteral("/folder/a name long enough to fill blocks %1").arg(k)).open(QIODevice::WriteOnly);
    for (const char *name : {"/file.txt", "/folder/a", "/mine.txt"}) {
        QFile file(tree + QLatin1String(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray("contents of ") + name) <= 0)
            return made;
    }
    const QString plain = folder.filePath(QStringLiteral("volume.ext4"));
    std::vector<unsigned char> bytes;
    const ProgramRun formatted = formatSmallVolume(plain, options + QStringList{QStringLiteral("-d"), tree}, bytes);
    if (formatted.status != 0)
        return made;
    const ProgramRun header = runProgram(QStringLiteral("dumpe2fs"), {plain});
    const quint64 table = numberAfter(header.out, "Inode table at ");
    const quint64 tableEnd = numberAfter(header.out, "Inode table at " + QByteArray::number(table) + "-");
    made.blockBitmap = numberAfter(header.out, "Block bitmap at ");
    made.inodeTable = tableEnd;
    for (QString request : requests) {
        if (request == QLatin1String("reindex")) {
            // e2fsck gives every folder of more than one block a hashed index.
            const ProgramRun indexed = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-fyD"), plain});
            if (indexed.status > 2)
                qFatal("e2fsck -fyD: %s", indexed.out.constData());
            continue;
        }
        request.replace(QStringLiteral("TABLE"), QString::number(tableEnd));
        request.replace(QStringLiteral("FIRST"), runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("bmap file.txt 0"), plain}).out.trimmed());
        request.replace(QStringLiteral("TAIL"), QString::number(tableEnd - 31));
        if (request.contains(QStringLiteral("UNUSED"))) {
            // The group's inodes from file.txt's on.
            const quint64 perGroup = header.out.mid(header.out.indexOf("Inodes per group:") + 17).trimmed().split('\n').value(0).toULongLong();
            const quint64 file = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("stat file.txt"), plain}).out.mid(7).split(' ').value(0).toULongLong();
            request.replace(QStringLiteral("UNUSED"), QString::number(perGroup - file + 1));
        }
        const ProgramRun done = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"), request, plain});
        if (done.status != 0 || done.err.contains("debugfs: ") || done.err.contains("Usage"))
            qFatal("debugfs %s: %s", qPrintable(request), done.err.constData());
    }
    QFile file(plain);
    if (!file.open(QIODevice::ReadOnly))
        return made;
    const QByteArray read = file.readAll();
    made.bytes.assign(read.begin(), read.end());
    return made;
}

// An attribute block's bytes changed: its count of sharing inodes.
void setAttributeSharing(std::vector<unsigned char> &bytes, const QByteArray &statReport, quint32 sharing)
{
    const quint64 block = numberAfter(statReport, "File ACL: ");
    QVERIFY2(block > 0, statReport.constData());
    for (int k = 0; k < 4; ++k)
        bytes[block * blockSize + 4 + std::size_t(k)] = static_cast<unsigned char>(sharing >> (8 * k));
}

bool markedWithErrors(const std::vector<unsigned char> &bytes)
{
    // s_state, a little-endian 16-bit field at 58 in the superblock at 1024.
    const unsigned state = bytes[1024 + 58] | (unsigned(bytes[1024 + 59]) << 8);
    return state & EXT2_ERROR_FS;
}

ExtVolume::Ino inoOf(ExtVolume &volume, ExtVolume::Ino parent, const char *name)
{
    struct stat info{};
    if (volume.lookup(parent, name, info) != 0)
        return 0;
    return ExtVolume::Ino(info.st_ino);
}

// Standard error gathered while `work` runs.
QByteArray standardErrorOf(const std::function<void()> &work)
{
    std::fflush(stderr);
    char name[] = "/tmp/volume-records-XXXXXX";
    const int capture = ::mkstemp(name);
    ::unlink(name);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture, STDERR_FILENO);
    work();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QByteArray text;
    char buffer[4096];
    ::lseek(capture, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(capture, buffer, sizeof buffer)) > 0;)
        text.append(buffer, got);
    ::close(capture);
    return text;
}

using Call = std::function<int(ExtVolume &)>;

// A volume in memory whose reads of some bytes fail, as a failing disk's do.
class UnreadableVolume : public MemoryVolume
{
public:
    using MemoryVolume::MemoryVolume;

    void failReads(std::uint64_t from, std::uint64_t to)
    {
        m_from = from;
        m_to = to;
    }

    long read(std::uint64_t offset, std::size_t length, const unsigned char **data) override
    {
        if (offset < m_to && m_from < offset + length)
            return -EIO;
        return MemoryVolume::read(offset, length, data);
    }

private:
    std::uint64_t m_from = 0;
    std::uint64_t m_to = 0;
};

} // namespace

Q_DECLARE_METATYPE(Call)

class tst_VolumeRecords : public QObject
{
    Q_OBJECT

    // Fills a volume with one file's data.
    Call filler;

private slots:
    void initTestCase()
    {
        if (runProgram(QStringLiteral("mkfs.ext4"), {QStringLiteral("-V")}).status == -1)
            QSKIP("mkfs.ext4 is not installed");
    }

    // Refused before anything but the mark of errors is written: features
    // served as if absent would be damaged by the first write, and records
    // that say the volume's own blocks are free would have them given out.
    void unservableVolumesAreRefusedInWords_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<bool>("checkMends");
        QTest::addColumn<QString>("words");
        const QString noChecksums = QStringLiteral("^metadata_csum");
        QTest::newRow("bigalloc") << QStringList{QStringLiteral("-O"), QStringLiteral("bigalloc")} << QStringList{} << false
                                  << QStringLiteral("bigalloc");
        QTest::newRow("quota") << QStringList{QStringLiteral("-O"), QStringLiteral("quota")} << QStringList{} << false
                               << QStringLiteral("quota");
        QTest::newRow("casefold") << QStringList{QStringLiteral("-O"), QStringLiteral("casefold")} << QStringList{} << false
                                  << QStringLiteral("casefold");
        QTest::newRow("encrypt") << QStringList{QStringLiteral("-O"), QStringLiteral("encrypt")} << QStringList{} << false
                                 << QStringLiteral("encrypt");
        QTest::newRow("the block bitmap frees the inode table")
            << QStringList{QStringLiteral("-O"), noChecksums} << QStringList{QStringLiteral("freeb TABLE")} << true
            << QStringLiteral("own records free");
        QTest::newRow("the block bitmap frees the superblock's group records")
            << QStringList{QStringLiteral("-O"), noChecksums} << QStringList{QStringLiteral("freeb 1 3")} << true
            << QStringLiteral("own records free");
        // A file on the volume's own records: found before anything is
        // written, whether or not the file is ever read.
        QTest::newRow("a file's extent on the inode table")
            << QStringList{QStringLiteral("-O"), noChecksums} << QStringList{QStringLiteral("sif file.txt block[5] TABLE")} << true
            << QStringLiteral("own records");
        QTest::newRow("an extent past the volume")
            << QStringList{QStringLiteral("-O"), noChecksums} << QStringList{QStringLiteral("sif mine.txt block[5] 0xfffffff0")} << true
            << QStringLiteral("outside the volume");
        QTest::newRow("two files sharing a block")
            << QStringList{QStringLiteral("-O"), noChecksums} << QStringList{QStringLiteral("sif mine.txt block[5] FIRST")} << true
            << QStringLiteral("two files share blocks");
        QTest::newRow("the block bitmap frees a file's block")
            << QStringList{QStringLiteral("-O"), noChecksums} << QStringList{QStringLiteral("freeb FIRST")} << true
            << QStringLiteral("marks a file's blocks free");
        QTest::newRow("orphans left to release")
            << QStringList{} << QStringList{QStringLiteral("ssv last_orphan 12")} << true << QStringLiteral("released");
        // libext2fs would fill its bitmaps past their end.
        QTest::newRow("the first data block past where the block size puts it")
            << QStringList{QStringLiteral("-O"), noChecksums} << QStringList{QStringLiteral("ssv first_data_block 64")} << true
            << QStringLiteral("first data block");
    }

    void unservableVolumesAreRefusedInWords()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, requests);
        QFETCH(bool, checkMends);
        QFETCH(QString, words);
        const Crafted made = craft(options, requests);
        QVERIFY(!made.bytes.empty());
        MemoryVolume volume(made.bytes);
        QString said;
        bool needsCheck = false;
        try {
            ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
            QFAIL("the volume was served");
        } catch (const ExtVolume::NeedsCheck &refusal) {
            needsCheck = true;
            said = QString::fromUtf8(refusal.what());
        } catch (const std::runtime_error &refusal) {
            said = QString::fromUtf8(refusal.what());
        }
        QVERIFY2(said.contains(words), qPrintable(said));
        QCOMPARE(needsCheck, checkMends);
        // Nothing past the superblock changed.
        std::vector<unsigned char> after = volume.bytes();
        std::vector<unsigned char> before = made.bytes;
        // Damage is marked on the volume; orphans a crash left are none, and
        // one whose first data block lies, where no write is to be trusted, is
        // left as it was.
        QCOMPARE(markedWithErrors(after),
                 checkMends && !said.contains(QStringLiteral("released")) && !said.contains(QStringLiteral("first data block")));
        std::fill(after.begin() + 1024, after.begin() + 2048, 0);
        std::fill(before.begin() + 1024, before.begin() + 2048, 0);
        QVERIFY(after == before);
    }

    // Each answers EUCLEAN where ext4 does, and the volume is left marked
    // with errors, so that the next attach checks it in full.
    void damageAnswersStructureNeedsCleaning_data()
    {
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<quint32>("sharing"); // of file.txt's attribute block; 1 leaves it
        QTest::addColumn<Call>("call");
        const Call readFile = [](ExtVolume &volume) {
            char bytes[64];
            const long got = volume.read(inoOf(volume, root, "file.txt"), 0, sizeof bytes, bytes);
            return got < 0 ? int(-got) : 0;
        };
        const Call lookUp = [](ExtVolume &volume) {
            struct stat info{};
            return volume.lookup(root, "file.txt", info);
        };
        const Call getAttribute = [](ExtVolume &volume) {
            std::string value;
            return volume.getAttribute(inoOf(volume, root, "file.txt"), "user.big", value);
        };
        // Read as empty, it would be removed with its names in it.
        QTest::newRow("a folder's extent marked unwritten")
            << QStringList{QStringLiteral("sif folder block[4] 0x8001")} << 1U
            << Call([](ExtVolume &volume) { return volume.removeDirectory(root, "folder"); });
        QTest::newRow("a name of an inode without links")
            << QStringList{QStringLiteral("sif file.txt links_count 0")} << 1U << lookUp;
        QTest::newRow("a file with more links than ext4 counts")
            << QStringList{QStringLiteral("sif file.txt links_count 65001")} << 1U << lookUp;
        // "." 13 bytes long, then ".." to the block's end: read on, the
        // names after them would be silently gone.
        QStringList misaligned;
        for (const auto &[offset, length, value] : {std::tuple{4, 1, 13}, {13, 1, 2}, {14, 3, 0}, {17, 1, 0xf3}, {18, 1, 0x0f},
                                                     {19, 1, 2}, {20, 1, 2}, {21, 2, '.'}})
            misaligned << QStringLiteral("zap_block -f folder -o %1 -l %2 -p %3 0").arg(offset).arg(length).arg(value);
        QTest::newRow("a folder entry whose length is not a multiple of 4") << misaligned << 1U << Call([](ExtVolume &volume) {
            std::vector<ExtVolume::Entry> entries;
            ExtVolume::Ino parent = 0;
            return volume.list(inoOf(volume, root, "folder"), entries, parent);
        });
        // "." with a name of 200 bytes in its 12: a new name would be put
        // where the names after it are.
        QTest::newRow("a folder entry whose name is longer than it")
            << QStringList{QStringLiteral("zap_block -f folder -o 6 -l 1 -p 200 0")} << 1U << Call([](ExtVolume &volume) {
                   struct stat made{};
                   return volume.makeNode(inoOf(volume, root, "folder"), "new", S_IFREG | 0644, 0, 0, 0, made);
               });
        // ".." naming inode 2^32 - 1: the parent the kernel would be given.
        QTest::newRow("a folder entry naming an inode past the volume's")
            << QStringList{QStringLiteral("zap_block -f folder -o 12 -l 4 -p 255 0")} << 1U << Call([](ExtVolume &volume) {
                   std::vector<ExtVolume::Entry> entries;
                   ExtVolume::Ino parent = 0;
                   return volume.list(inoOf(volume, root, "folder"), entries, parent);
               });
        QTest::newRow("an attribute block shared by none") << QStringList{} << 0U << getAttribute;
        QTest::newRow("an attribute block shared by thousands") << QStringList{} << 5000U << getAttribute;
    }

    void damageAnswersStructureNeedsCleaning()
    {
        QFETCH(QStringList, requests);
        QFETCH(quint32, sharing);
        QFETCH(Call, call);
        // Without checksums: the damage itself is what is met, not a checksum.
        const QString value(300, QLatin1Char('v'));
        Crafted made = craft({QStringLiteral("-O"), QStringLiteral("^metadata_csum")},
                             QStringList{QStringLiteral("ea_set file.txt user.big ") + value} + requests);
        QVERIFY(!made.bytes.empty());
        if (sharing != 1) {
            QTemporaryDir folder;
            const QString plain = folder.filePath(QStringLiteral("v.ext4"));
            QFile file(plain);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(reinterpret_cast<const char *>(made.bytes.data()), qint64(made.bytes.size()));
            file.close();
            setAttributeSharing(made.bytes, runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("stat file.txt"), plain}).out,
                                sharing);
        }
        MemoryVolume volume(made.bytes);
        {
            ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
            QCOMPARE(call(opened), EUCLEAN);
            // The rest of the vault goes on.
            struct stat info{};
            QCOMPARE(opened.lookup(root, "mine.txt", info), 0);
            QCOMPARE(opened.close(), 0);
        }
        QVERIFY(markedWithErrors(volume.bytes()));
        // Marked, the volume is served only after a check.
        QVERIFY_THROWS_EXCEPTION(ExtVolume::NeedsCheck, ExtVolume(ImageChannel::manager(volume), volume, ExtVolume::Owners{}));
    }

    // Damage met while serving, and records that cannot be read, are marked
    // on the volume as ext4 marks them: the state, a count, and the first
    // and latest error's time, inode and kind, as dumpe2fs shows them.
    void damageIsMarkedAsExt4MarksIt_data()
    {
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<quint32>("sharing"); // of file.txt's attribute block; 1 leaves it
        QTest::addColumn<bool>("unreadable"); // folder's block, while the call runs
        QTest::addColumn<Call>("call");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QByteArray>("named"); // the path of the inode the error names
        QTest::addColumn<QByteArray>("kind");
        QTest::newRow("an attribute block shared by none")
            << QStringList{} << 0U << false << Call([](ExtVolume &volume) {
                   std::string value;
                   return volume.getAttribute(inoOf(volume, root, "file.txt"), "user.big", value);
               }) << EUCLEAN << QByteArray("file.txt") << QByteArray("EFSCORRUPTED");
        QTest::newRow("a folder that cannot be read")
            << QStringList{} << 1U << true << Call([](ExtVolume &volume) {
                   std::vector<ExtVolume::Entry> entries;
                   ExtVolume::Ino parent = 0;
                   return volume.list(inoOf(volume, root, "folder"), entries, parent);
               }) << EIO << QByteArray() << QByteArray("EIO");
        QTest::newRow("a folder without \"..\", moved")
            << QStringList{QStringLiteral("unlink folder/sub/..")} << 1U << false << Call([](ExtVolume &volume) {
                   return volume.rename(inoOf(volume, root, "folder"), "sub", root, "sub", 0, 0, 0);
               }) << EIO << QByteArray("folder/sub") << QByteArray("EIO");
    }

    void damageIsMarkedAsExt4MarksIt()
    {
        QFETCH(QStringList, requests);
        QFETCH(quint32, sharing);
        QFETCH(bool, unreadable);
        QFETCH(Call, call);
        QFETCH(int, answer);
        QFETCH(QByteArray, named);
        QFETCH(QByteArray, kind);
        Crafted made = craft({QStringLiteral("-O"), QStringLiteral("^metadata_csum")},
                             QStringList{QStringLiteral("ea_set file.txt user.big ") + QString(300, QLatin1Char('v'))} + requests);
        QVERIFY(!made.bytes.empty());
        QTemporaryDir folder;
        const QString plain = folder.filePath(QStringLiteral("v.ext4"));
        const auto save = [&](const std::vector<unsigned char> &bytes) {
            return writeWhole(QFile::encodeName(plain), QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())), false);
        };
        QVERIFY(save(made.bytes));
        if (sharing != 1)
            setAttributeSharing(made.bytes, runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("stat file.txt"), plain}).out, sharing);
        const quint64 folderBlock = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("bmap folder 0"), plain}).out.trimmed().toULongLong();
        QVERIFY(folderBlock > 0);
        const ExtVolume::Ino ino = named.isEmpty() ? 0 : runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("stat ") + QString::fromLatin1(named), plain}).out.mid(7).split(' ').value(0).toUInt();
        QVERIFY(named.isEmpty() || ino != 0);
        UnreadableVolume volume(made.bytes);
        const std::int64_t before = std::int64_t(::time(nullptr));
        {
            ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
            if (unreadable)
                volume.failReads(folderBlock * blockSize, (folderBlock + 1) * blockSize);
            QCOMPARE(call(opened), answer);
            volume.failReads(0, 0);
            opened.close();
        }
        const std::vector<unsigned char> after = volume.bytes();
        ext2_super_block super{};
        std::memcpy(&super, after.data() + SUPERBLOCK_OFFSET, sizeof super);
        QVERIFY(super.s_state & EXT2_ERROR_FS);
        QVERIFY(!(super.s_state & EXT2_VALID_FS));
        QVERIFY(super.s_error_count >= 1);
        QCOMPARE(super.s_first_error_ino, ino);
        QVERIFY(std::int64_t(super.s_first_error_time) >= before && std::int64_t(super.s_last_error_time) >= before);
        QVERIFY(save(after));
        const ProgramRun shown = runProgram(QStringLiteral("dumpe2fs"), {QStringLiteral("-h"), plain});
        QVERIFY2(shown.out.contains("with errors"), shown.out.constData());
        const QByteArray firstKind = shown.out.mid(shown.out.indexOf("First error err:")).split('\n').value(0);
        QVERIFY2(firstKind.endsWith(" " + kind), shown.out.constData());
    }

    // A program that asks again and again about one damaged item adds one
    // line to the log, not one per call.
    void damageIsLoggedOnce()
    {
        Crafted made = craft({QStringLiteral("-O"), QStringLiteral("^metadata_csum")},
                             {QStringLiteral("ea_set file.txt user.big ") + QString(300, QLatin1Char('v'))});
        QVERIFY(!made.bytes.empty());
        QTemporaryDir folder;
        const QString plain = folder.filePath(QStringLiteral("v.ext4"));
        QFile file(plain);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char *>(made.bytes.data()), qint64(made.bytes.size()));
        file.close();
        setAttributeSharing(made.bytes, runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("stat file.txt"), plain}).out, 0);
        MemoryVolume volume(made.bytes);
        ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
        const ExtVolume::Ino ino = inoOf(opened, root, "file.txt");
        int answers = 0;
        const QByteArray logged = standardErrorOf([&] {
            for (int k = 0; k < 1000; ++k) {
                std::string value;
                answers += opened.getAttribute(ino, "user.big", value) == EUCLEAN ? 1 : 0;
            }
        });
        QCOMPARE(answers, 1000);
        QCOMPARE(logged.count("damaged"), 1);
    }

    // Blocks of the inode table that a damaged file mapped are freed with it
    // (on a volume that is full otherwise); what is made afterwards still
    // never lands there, whichever allocator takes the blocks.
    void newBlocksKeepOffTheVolumesRecords_data()
    {
        QTest::addColumn<Call>("fill");
        const auto writeUntilFull = [](ExtVolume &volume, const char *name) {
            struct stat info{};
            if (const int error = volume.makeNode(root, name, S_IFREG | 0644, 0, 0, 0, info))
                return error;
            const std::string bytes(64 << 10, 'Z');
            for (std::uint64_t at = 0;; at += bytes.size()) {
                const long wrote = volume.write(ExtVolume::Ino(info.st_ino), at, bytes.data(), bytes.size());
                if (wrote < long(bytes.size()))
                    return wrote >= 0 || wrote == -ENOSPC ? 0 : int(-wrote);
            }
        };
        QTest::newRow("a file's data") << Call([=](ExtVolume &volume) { return writeUntilFull(volume, "data"); });
        // Folder blocks are taken by libext2fs's own allocator.
        QTest::newRow("folders") << Call([](ExtVolume &volume) {
            for (int k = 0; k < 100; ++k) {
                struct stat info{};
                const int error = volume.makeDirectory(root, ("d" + std::to_string(k)).c_str(), 0755, 0, 0, info);
                if (error)
                    return error == ENOSPC ? 0 : error;
            }
            return 0;
        });
        filler = [=](ExtVolume &volume) { return writeUntilFull(volume, "filler"); };
    }

    void newBlocksKeepOffTheVolumesRecords()
    {
        QFETCH(Call, fill);
        // file.txt's one extent made 32 blocks long, over the inode table's
        // tail; its inode past the part of the table the group's descriptor
        // says is in use, which the attach's scan does not read: only the
        // server's own guards keep the inode table from new blocks.
        const Crafted made = craft({}, {QStringLiteral("sif file.txt block[4] 32"), QStringLiteral("sif file.txt block[5] TAIL"),
                                        QStringLiteral("sif file.txt blocks 256"), QStringLiteral("set_bg 0 itable_unused UNUSED"),
                                        QStringLiteral("set_bg 0 checksum calc")});
        QVERIFY(!made.bytes.empty());
        MemoryVolume volume(made.bytes);
        {
            ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
            QCOMPARE(filler(opened), 0);
            const ExtVolume::Ino ino = inoOf(opened, root, "file.txt");
            QVERIFY(ino != 0);
            QCOMPARE(opened.unlink(root, "file.txt"), 0);
            opened.forget(ino, 1);
            QCOMPARE(opened.sync(), 0);
            QCOMPARE(fill(opened), 0);
            opened.close();
        }
        const std::vector<unsigned char> after = volume.bytes();
        const auto tail = [&](const std::vector<unsigned char> &bytes) {
            return std::vector<unsigned char>(bytes.begin() + std::ptrdiff_t((made.inodeTable - 31) * blockSize),
                                              bytes.begin() + std::ptrdiff_t((made.inodeTable + 1) * blockSize));
        };
        QVERIFY2(tail(after) == tail(made.bytes), "the inode table was written over");
    }

    // ext4's count of a folder's links: exact up to EXT2_LINK_MAX, then 1
    // ("many") for a folder with a hashed index on a volume with dir_nlink,
    // which stays; any other folder takes no more subfolders.
    void folderLinksCountAsExt4Counts_data()
    {
        QTest::addColumn<QString>("features");
        QTest::addColumn<bool>("indexed");
        QTest::addColumn<int>("links");
        QTest::addColumn<QString>("steps"); // m: a new subfolder; r: one removed
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<int>("refusal");
        const QString nlink = QStringLiteral("dir_nlink");
        QTest::newRow("indexed: up to the limit, then many") << nlink << true << 64999 << QStringLiteral("mmr") << QList<int>{65000, 1, 1} << 0;
        QTest::newRow("indexed: down from the limit") << nlink << true << 65000 << QStringLiteral("r") << QList<int>{64999} << 0;
        QTest::newRow("not indexed: no more") << nlink << false << 65000 << QStringLiteral("m") << QList<int>{65000} << EMLINK;
        QTest::newRow("not indexed: down from the limit") << nlink << false << 65000 << QStringLiteral("r") << QList<int>{64999} << 0;
        QTest::newRow("without dir_nlink: no more") << QStringLiteral("^dir_nlink") << true << 65000 << QStringLiteral("m") << QList<int>{65000} << EMLINK;
    }

    void folderLinksCountAsExt4Counts()
    {
        QFETCH(QString, features);
        QFETCH(bool, indexed);
        QFETCH(int, links);
        QFETCH(QString, steps);
        QFETCH(QList<int>, counts);
        QFETCH(int, refusal);
        QStringList requests{QStringLiteral("sif folder links_count %1").arg(links)};
        if (indexed)
            requests.prepend(QStringLiteral("reindex"));
        const Crafted made = craft({QStringLiteral("-O"), features}, requests);
        QVERIFY(!made.bytes.empty());
        MemoryVolume volume(made.bytes);
        ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
        const ExtVolume::Ino folder = inoOf(opened, root, "folder");
        struct stat shown{};
        QCOMPARE(opened.attributes(folder, shown), 0);
        QCOMPARE(int(shown.st_nlink), links);
        QList<int> seen;
        int fresh = 0;
        for (const QChar step : steps) {
            struct stat info{};
            const int error = step == QLatin1Char('m')
                                  ? opened.makeDirectory(folder, ("new" + std::to_string(fresh++)).c_str(), 0755, 0, 0, info)
                                  : opened.removeDirectory(folder, "sub");
            QCOMPARE(error, refusal);
            QCOMPARE(opened.attributes(folder, info), 0);
            seen << int(info.st_nlink);
        }
        QCOMPARE(seen, counts);
    }

    // Served to one account: set-ID bits are kept only on what that account
    // owns on the disk; an O_TRUNC open by the unprivileged clears them, the
    // set-group-ID bit only with group execution, as the kernel does.
    void setIdBitsAsTheKernelKeepsThem_data()
    {
        // file.txt and folder are root's on disk, mine.txt and mine the account's.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("truncatedUnprivileged");
        QTest::addColumn<int>("kept");
        QTest::newRow("setuid on root's file") << QStringLiteral("file.txt") << 04755 << false << 0755;
        QTest::newRow("setgid on root's file") << QStringLiteral("file.txt") << 02755 << false << 0755;
        QTest::newRow("setuid on the account's file") << QStringLiteral("mine.txt") << 06755 << false << 06755;
        // Kept, it would hand root's group to whatever the account makes there.
        QTest::newRow("setgid on root's folder") << QStringLiteral("folder") << 02755 << false << 0755;
        QTest::newRow("setgid on the account's folder") << QStringLiteral("mine") << 02755 << false << 02755;
        QTest::newRow("O_TRUNC, group executes") << QStringLiteral("mine.txt") << 06775 << true << 0775;
        QTest::newRow("O_TRUNC, no group execution") << QStringLiteral("mine.txt") << 06764 << true << 02764;
    }

    void setIdBitsAsTheKernelKeepsThem()
    {
        QFETCH(QString, name);
        QFETCH(int, mode);
        QFETCH(bool, truncatedUnprivileged);
        QFETCH(int, kept);
        const Crafted made = craft({}, {QStringLiteral("sif mine.txt uid 1000"), QStringLiteral("sif mine.txt gid 1000"),
                                        QStringLiteral("mkdir mine"), QStringLiteral("sif mine uid 1000"),
                                        QStringLiteral("sif mine gid 1000")});
        QVERIFY(!made.bytes.empty());
        MemoryVolume volume(made.bytes);
        ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{false, 1000, 1000});
        const ExtVolume::Ino ino = inoOf(opened, root, name.toUtf8().constData());
        struct stat wanted{}, info{};
        wanted.st_mode = mode_t(mode);
        QCOMPARE(opened.setAttributes(ino, wanted, FUSE_SET_ATTR_MODE, info), 0);
        if (truncatedUnprivileged) {
            // Privileged, it keeps them.
            QCOMPARE(opened.open(ino, false, true, nullptr, true), 0);
            QCOMPARE(opened.attributes(ino, info), 0);
            QCOMPARE(int(info.st_mode & 07777), mode);
            QCOMPARE(opened.open(ino, false, true, nullptr, false), 0);
        }
        QCOMPARE(opened.attributes(ino, info), 0);
        QCOMPARE(int(info.st_mode & 07777), kept);
    }

    // The index counts the names it holds: they go with their names and
    // with their folders.
    void theNameIndexCountsTheNamesKept()
    {
        const Crafted made = craft({}, {});
        QVERIFY(!made.bytes.empty());
        MemoryVolume volume(made.bytes);
        ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
        struct stat info{};
        QCOMPARE(opened.makeDirectory(root, "many", 0755, 0, 0, info), 0);
        const ExtVolume::Ino many = ExtVolume::Ino(info.st_ino);
        const std::size_t before = opened.indexedNames();
        for (int k = 0; k < 300; ++k)
            QCOMPARE(opened.makeNode(many, ("f" + std::to_string(k)).c_str(), S_IFREG | 0644, 0, 0, 0, info), 0);
        QCOMPARE(opened.indexedNames(), before + 300);
        for (int k = 0; k < 300; ++k)
            QCOMPARE(opened.unlink(many, ("f" + std::to_string(k)).c_str()), 0);
        QCOMPARE(opened.indexedNames(), before);
        QCOMPARE(opened.rename(root, "many", root, "renamed", 0, 0, 0), 0);
        QCOMPARE(opened.indexedNames(), before);
        QCOMPARE(opened.removeDirectory(root, "renamed"), 0);
        QCOMPARE(opened.indexedNames(), before - 1);
    }
};

QTEST_GUILESS_MAIN(tst_VolumeRecords)
#include "tst_VolumeRecords.moc"
