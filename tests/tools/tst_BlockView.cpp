// vault-blockd, the decrypting block view under every attached volume: its
// sectors against an independent decryption (OpenSSL with the volume key
// cryptsetup reveals), writes at every kind of edge against a plain model, a
// killed daemon, and what it must never show of the key.

#include "SystemProbes.h"
#include "ToolHarness.h"

#include "DecryptedVolume.h"
#include "VolumeKey.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The one passphrase of every image these tests make. It reaches cryptsetup on standard input
// (--key-file=-) and the test's own daemon through a pipe, never a command line, and
// keyIsNeverShown then searches every process for it.
const QByteArray password = "block view ✓ password";
// LUKS1 counts its payload offset in sectors of this size, and plain64 IVs number the payload's
// sectors of this size.
constexpr qint64 sectorSize = 512;

// The whole file, or an empty array when it cannot be opened.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// The same seed always gives the same bytes: the low byte of each 32-bit draw. A test can make the
// bytes again, and each write in a list gets different bytes through its own seed.
QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xFF);
    return bytes;
}

// The payload of a LUKS1 image decrypted and encrypted without our daemon:
// cryptsetup reveals the volume key, OpenSSL does AES-256-XTS with plain64
// IVs sector by sector.
class IndependentCipher
{
public:
    // Runs luksDump with --dump-volume-key, passphrase on standard input, and reads two things
    // from its text: the payload offset and the hex bytes of the volume key. Gives nullopt when
    // cryptsetup exits with an error or either value is missing.
    static std::optional<IndependentCipher> of(const QString &image, const QByteArray &passphrase)
    {
        const ProgramRun dump = runProgram(QStringLiteral("cryptsetup"),
                                    {QStringLiteral("luksDump"), QStringLiteral("--dump-volume-key"), QStringLiteral("--batch-mode"),
                                     QStringLiteral("--key-file=-"), image},
                                    passphrase);
        if (dump.status != 0)
            return std::nullopt;
        IndependentCipher cipher;
        // The key's hex may run over several lines: the "MK dump:" line and the tab-indented lines
        // after it. Any other line ends it.
        bool inKey = false;
        for (const QByteArray &line : dump.out.split('\n')) {
            if (line.startsWith("Payload offset:"))
                cipher.m_offset = line.mid(15).trimmed().toLongLong() * sectorSize;
            if (line.startsWith("MK dump:")) {
                inKey = true;
                // mid(8) skips "MK dump:". simplified() and removing the spaces leave plain hex
                // for fromHex.
                cipher.m_key += QByteArray::fromHex(line.mid(8).simplified().replace(' ', ""));
            } else if (inKey && line.startsWith('\t')) {
                cipher.m_key += QByteArray::fromHex(line.simplified().replace(' ', ""));
            } else {
                inKey = false;
            }
        }
        // AES-256-XTS takes two 256-bit keys, 64 bytes in all. A 256-bit key such as
        // aes-cbc-essiv's gives 32 bytes and so nullopt, as does an offset of 0.
        if (cipher.m_key.size() != 64 || cipher.m_offset <= 0)
            return std::nullopt;
        return cipher;
    }

    const QByteArray &key() const { return m_key; }
    qint64 payloadOffset() const { return m_offset; }

    // Reads the whole image and decrypts everything from the payload offset on. For a 6 MiB image
    // with a 2 MiB offset, that is the 4 MiB payload the tests compare against.
    QByteArray decrypt(const QString &image) const { return crypt(fileBytes(image).mid(m_offset), false); }

    // Replaces the image's whole payload with `plain`, encrypted.
    bool encryptInto(const QString &image, const QByteArray &plain) const
    {
        QFile file(image);
        // Writes at the payload offset without truncating the image. True only when every byte of
        // the encrypted payload was written.
        return file.open(QIODevice::ReadWrite) && file.seek(m_offset) && file.write(crypt(plain, true)) == plain.size();
    }

private:
    // Takes its bytes by value and works on that copy in place. Only whole sectors are handled, so
    // a trailing part shorter than 512 bytes comes back unchanged.
    QByteArray crypt(QByteArray bytes, bool encrypting) const
    {
        EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
        const auto *key = reinterpret_cast<const unsigned char *>(m_key.constData());
        for (qint64 at = 0; at + sectorSize <= bytes.size(); at += sectorSize) {
            unsigned char iv[16] = {};
            const quint64 sector = quint64(at / sectorSize);
            // The plain64 IV is the sector's number from the payload's start, little-endian in the
            // first 8 bytes, with zeros after. For example, bytes 1024 to 1535 are sector 2, so
            // iv[0] = 2 and the rest are 0.
            for (int i = 0; i < 8; ++i)
                iv[i] = (sector >> (8 * i)) & 0xFF;
            auto *data = reinterpret_cast<unsigned char *>(bytes.data() + at);
            int length = 0;
            // The context is set up again for every sector, since each sector has its own IV. One
            // update then handles the sector's 512 bytes in place.
            EVP_CipherInit_ex(context, EVP_aes_256_xts(), nullptr, key, iv, encrypting ? 1 : 0);
            EVP_CipherUpdate(context, data, &length, data, int(sectorSize));
        }
        EVP_CIPHER_CTX_free(context);
        return bytes;
    }

    QByteArray m_key;
    qint64 m_offset = 0;
};

// e2fsck's forced read-only check of a plain ext4 image: clean or its report.
QByteArray fsckProblems(const QString &plainImage)
{
    // -f checks even a volume marked clean, and -n opens it read-only and answers no to every
    // repair. Exit status 0 means nothing was found, so an empty result reads as clean in
    // QCOMPARE.
    const ProgramRun check = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-fn"), plainImage});
    return check.status == 0 ? QByteArray() : check.out + check.err;
}

// A vault-blockd of the test's own over `image`, serving `folder`/volume.
class Daemon
{
public:
    // The passphrase goes into a pipe before the daemon starts. It fits in the pipe's buffer, so
    // the write does not wait for a reader, and closing the write end lets the daemon read to the
    // end.
    Daemon(const QString &image, const QString &folder, const QByteArray &passphrase) : m_folder(folder)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::write(fds[1], passphrase.constData(), size_t(passphrase.size())) != passphrase.size())
            qFatal("cannot hand over the passphrase");
        ::close(fds[1]);
        const int readEnd = fds[0];
        // Runs in the child between fork and exec. The read end becomes descriptor 3, and dup2
        // leaves O_CLOEXEC off the copy, so only that copy survives the exec while the pipe's own
        // descriptors close.
        m_process.setChildProcessModifier([readEnd] { ::dup2(readEnd, 3); });
        m_process.start(ToolHarness::toolPath(QStringLiteral("vault-blockd")), {image, folder});
        ::close(readEnd);
    }
    // A daemon still mounted at the end of a test is unmounted lazily (-z), so a folder still in
    // use does not stop it. The daemon is then given 10 s to exit.
    ~Daemon()
    {
        if (isMountPoint(m_folder))
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_folder});
        m_process.waitForFinished(10000);
    }

    bool serves() { return isMountPoint(m_folder); }
    QString volume() const { return m_folder + QStringLiteral("/volume"); }
    QProcess &process() { return m_process; }

    // Unmounting is the way to end it: the daemon then exits by itself.
    bool unmount()
    {
        // True only when the unmount succeeds and the daemon then exits of itself with status 0
        // within 10 s. A crash or a non-zero exit code makes it false.
        return QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), m_folder}) == 0 &&
               m_process.waitForFinished(10000) && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

private:
    QString m_folder;
    QProcess m_process;
};

// Every byte of the volume as the daemon serves it, past every cache.
QByteArray readDirect(const QString &volume, qint64 size)
{
    // O_DIRECT goes past the page cache, so what comes back is what the daemon serves now, not
    // pages the kernel kept from an earlier read or write.
    const int fd = ::open(QFile::encodeName(volume).constData(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    QByteArray bytes(size, '\0');
    qint64 done = 0;
    while (fd >= 0 && done < size) {
        const ssize_t got = ::pread(fd, bytes.data() + done, size_t(size - done), done);
        if (got <= 0)
            break;
        done += got;
    }
    ::close(fd);
    // A failed open, a read error or a short read gives an empty array, which never equals a
    // non-empty model.
    return done == size ? bytes : QByteArray();
}

// One mapping of a process's memory, as its smaps describes it.
struct Mapping {
    quint64 start = 0;
    quint64 end = 0;
    bool readable = false;
    QString name;
    QStringList flags; // VmFlags: "lo" locked, "dd" left out of core files
};

// Walks /proc/PID/smaps. A header line starts each mapping, and the VmFlags line among the details
// that follow belongs to the last mapping read. An unreadable smaps gives no mappings.
QList<Mapping> mappingsOf(qint64 pid)
{
    QList<Mapping> mappings;
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return mappings;
    // Captures start and end in hex and the four permission characters, skips offset, device and
    // inode, then takes the path or bracketed name, which is empty for anonymous memory. Detail
    // lines such as "Size:" match neither branch.
    const QRegularExpression range(QStringLiteral("^([0-9a-f]+)-([0-9a-f]+) (\\S{4}) \\S+ \\S+ \\S+\\s*(.*)$"));
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (const QRegularExpressionMatch match = range.match(text); match.hasMatch()) {
            Mapping mapping;
            mapping.start = match.captured(1).toULongLong(nullptr, 16);
            mapping.end = match.captured(2).toULongLong(nullptr, 16);
            mapping.readable = match.captured(3).startsWith(QLatin1Char('r'));
            mapping.name = match.captured(4);
            mappings.append(mapping);
        } else if (text.startsWith(QLatin1String("VmFlags:")) && !mappings.isEmpty()) {
            mappings.last().flags = text.mid(8).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        }
    }
    return mappings;
}

// Reads a process's memory (as root) for every 16 bytes in a row of `key`
// (one round key of an expanded key); gives the mappings that hold some of
// them without being locked and kept out of core files, and counts the
// places found.
QStringList keyBytesOutsideKeyMemory(qint64 pid, const QByteArray &key, int &found)
{
    // A 64-byte volume key gives four pieces. A tail shorter than 16 bytes is not searched.
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at + 16 <= key.size(); at += 16)
        pieces.append(key.mid(at, 16));
    QStringList unguarded;
    found = 0;
    QFile memory(QStringLiteral("/proc/%1/mem").arg(pid));
    // The single entry returned is the reason itself, so the caller's isEmpty check fails and
    // shows it.
    if (!memory.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {QStringLiteral("the memory of %1 cannot be read").arg(pid)};
    for (const Mapping &mapping : mappingsOf(pid)) {
        if (!mapping.readable)
            continue;
        // Each mapping is read one window of 1 MiB at a time, plus 15 bytes past the window's end.
        // A piece that starts in the window's last 15 bytes is therefore still read whole.
        constexpr quint64 window = 1 << 20;
        int here = 0;
        for (quint64 at = mapping.start; at < mapping.end; at += window) {
            const quint64 length = std::min(window + 15, mapping.end - at);
            if (!memory.seek(qint64(at)))
                break;
            const QByteArray bytes = memory.read(qint64(length));
            if (bytes.isEmpty())
                break; // [vvar] and the like
            // Counts each place a piece starts inside this window. Searching again from hit + 1
            // also finds places that overlap.
            for (const QByteArray &piece : pieces)
                for (qsizetype hit = bytes.indexOf(piece); hit >= 0 && quint64(hit) < window; hit = bytes.indexOf(piece, hit + 1))
                    ++here;
        }
        found += here;
        // A mapping with any hit is listed unless its flags hold both lo and dd; one of the two is
        // not enough. found counts every hit, guarded or not.
        if (here > 0 && !(mapping.flags.contains(QStringLiteral("lo")) && mapping.flags.contains(QStringLiteral("dd"))))
            unguarded.append(QStringLiteral("%1-%2 %3 [%4]: %5 pieces")
                                 .arg(mapping.start, 0, 16)
                                 .arg(mapping.end, 0, 16)
                                 .arg(mapping.name, mapping.flags.join(QLatin1Char(' ')))
                                 .arg(here));
    }
    return unguarded;
}

// Reads and writes a file from `threads` threads at once, each its own
// part, `rounds` times, so that many of a daemon's workers decrypt and
// encrypt; the parts read or written whole.
int workFromManyThreads(const QString &path, int threads, int rounds, qint64 partBytes, bool write)
{
    // Each thread opens the file itself and works on bytes [t × partBytes, (t + 1) × partBytes);
    // with 8 threads and 1 MiB parts the file spans 8 MiB. The result counts whole-part reads or
    // writes, so threads × rounds means none failed or came up short. A thread that cannot open
    // the file adds nothing.
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([path, t, rounds, partBytes, write, &done] {
            const int fd = ::open(QFile::encodeName(path).constData(), (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            // Thread t writes its own letter, 'a' + t. When reading, the same buffer is
            // overwritten.
            QByteArray bytes(partBytes, char('a' + t));
            for (int round = 0; round < rounds; ++round) {
                const bool ok = write ? ::pwrite(fd, bytes.constData(), size_t(partBytes), off_t(t * partBytes)) == partBytes
                                      : ::pread(fd, bytes.data(), size_t(partBytes), off_t(t * partBytes)) == partBytes;
                if (!ok)
                    break;
                // After each round the kernel is asked to drop the file's cached pages, so that
                // the next round goes back to the daemon rather than to the page cache.
                ++done;
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            }
            ::close(fd);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    return done;
}

} // namespace

using Writes = QList<QPair<qint64, qint64>>; // offset, length
// Lets QTest columns and QFETCH carry the list of (offset, length) writes.
Q_DECLARE_METATYPE(Writes)

class tst_BlockView : public QObject
{
    Q_OBJECT

private:
    // init makes a fresh harness for each test function and cleanup drops it, so each test starts
    // with a harness of its own.
    std::unique_ptr<ToolHarness> tools;

    // A LUKS1 image as our tool makes them, with no file system: 2 MiB of
    // header and a 4 MiB payload.
    QString rawImage(const QByteArray &cipher = "aes-xts-plain64", int keyBits = 512)
    {
        const QString image = tools->file(QStringLiteral("raw.img"));
        QFile file(image);
        // The file is sized at 6 MiB first. luksFormat writes its header at the start, and the
        // rest becomes the 4 MiB payload the tests check for.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(6 << 20))
            qFatal("cannot make %s", qPrintable(image));
        file.close();
        // --pbkdf-force-iterations 1000 keeps key derivation fast for every unlock in the tests.
        // Only startFailuresReachTheToolsError varies the cipher and key size. qFatal ends the
        // whole test run when formatting fails.
        const ProgramRun format = runProgram(QStringLiteral("cryptsetup"),
                                      {QStringLiteral("luksFormat"), QStringLiteral("--batch-mode"), QStringLiteral("--type"),
                                       QStringLiteral("luks1"), QStringLiteral("--cipher"), QString::fromLatin1(cipher),
                                       QStringLiteral("--key-size"), QString::number(keyBits), QStringLiteral("--pbkdf-force-iterations"),
                                       QStringLiteral("1000"), QStringLiteral("--key-file=-"), image},
                                      password);
        if (format.status != 0)
            qFatal("luksFormat failed: %s", format.err.constData());
        return image;
    }

private slots:
    void init() { tools = std::make_unique<ToolHarness>(); }
    void cleanup() { tools.reset(); }

    // Files written through the block view read back through an independent
    // decryption, and files written through that read back through the block
    // view; the volume checks clean after each; nothing of the files shows in
    // the image.
    void interoperatesWithAnIndependentDecryption()
    {
        REQUIRE_TOOLS();
        const QString image = tools->file(QStringLiteral("vault.asif"));
        const ProcessResult made = tools->create(image, password);
        QVERIFY2(made.status == 0, made.stderr.constData());
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        // A fresh UUID makes the marker unlikely to be in the image by chance, so finding it in
        // plain form means plain text reached the image.
        const QByteArray marker = "BLOCKD-MARKER-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        const QByteArray noise = randomBytes(3 << 20, 7);
        {
            QFile text(mountPoint + QStringLiteral("/marker.txt"));
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write("inside: " + marker + "\n");
            QFile big(mountPoint + QStringLiteral("/noise.bin"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QCOMPARE(big.write(noise), noise.size());
        }
        // The scope above closed both files first, flushing their data to the mount before the
        // eject.
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        // The marker in plain form must not appear anywhere in the encrypted image.
        QVERIFY(!fileBytes(image).contains(marker));

        const auto cipher = IndependentCipher::of(image, password);
        QVERIFY(cipher.has_value());
        const QString plain = tools->file(QStringLiteral("plain.ext4"));
        {
            QFile out(plain);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(cipher->decrypt(image));
        }
        // The payload decrypted by OpenSSL must be an ext4 volume that e2fsck finds clean. Its
        // files, read by debugfs, must hold exactly what went in through the daemon.
        QCOMPARE(fsckProblems(plain), QByteArray());
        QCOMPARE(runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("cat /marker.txt"), plain}).out,
                 "inside: " + marker + "\n");
        const QString copied = tools->file(QStringLiteral("noise copy"));
        QCOMPARE(runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("dump /noise.bin \"%1\"").arg(copied), plain}).status, 0);
        QCOMPARE(fileBytes(copied), noise);

        // The other way: a file put in by the standard tools, encrypted
        // without the daemon.
        const QString outside = tools->file(QStringLiteral("outside.bin"));
        const QByteArray outsideBytes = randomBytes(200000, 11) + marker;
        {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(outsideBytes);
        }
        // debugfs -w writes the file into the plain image without any mount. e2fsck checks the
        // result before encryptInto puts the whole plain image back as the payload.
        const ProgramRun written = runProgram(QStringLiteral("debugfs"),
                                       {QStringLiteral("-w"), QStringLiteral("-R"), QStringLiteral("write \"%1\" from-outside.bin").arg(outside), plain});
        QCOMPARE(written.status, 0);
        QCOMPARE(fsckProblems(plain), QByteArray());
        QVERIFY(cipher->encryptInto(image, fileBytes(plain)));
        QVERIFY(!fileBytes(image).contains(marker));

        // Attached again, the daemon must decrypt what OpenSSL encrypted: both the file from
        // outside and the earlier noise read back whole.
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QCOMPARE(fileBytes(mountPoint + QStringLiteral("/from-outside.bin")), outsideBytes);
        QCOMPARE(fileBytes(mountPoint + QStringLiteral("/noise.bin")), noise);
        QFile more(mountPoint + QStringLiteral("/after.txt"));
        QVERIFY(more.open(QIODevice::WriteOnly));
        more.write(marker);
        more.close();
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        QVERIFY(!fileBytes(image).contains(marker));
        {
            QFile out(plain);
            // Truncate, so the new decryption replaces the old plain image rather than writing
            // over its start.
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(cipher->decrypt(image));
        }
        QCOMPARE(fsckProblems(plain), QByteArray());
        QCOMPARE(runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("cat /after.txt"), plain}).out, marker);
    }

    // Writes at sector and block edges, through the page cache and around
    // it (O_DIRECT reaches the daemon with exactly these ranges), against a
    // plain model of the same writes; then the image itself, decrypted.
    void writesAtEveryEdgeMatchAPlainModel_data()
    {
        QTest::addColumn<Writes>("writes");
        QTest::addColumn<bool>("direct");
        const qint64 MiB = 1 << 20;
        // Each case is a list of (offset, length) writes on the 4 MiB payload. "across a sector
        // edge" touches the last byte of sector 0 and the first of sector 1. "the last sector,
        // ragged" starts at 4 194 304 − 700, 324 bytes into sector 8190, and runs to the payload's
        // end. "larger than a request" runs from 1 MiB − 100 to 2.5 MiB + 101.
        const QList<QPair<const char *, Writes>> cases{
            {"one byte at the start", {{0, 1}}},
            {"across a sector edge", {{511, 2}}},
            {"one whole sector", {{512, 512}}},
            {"inside one sector", {{1000, 20}}},
            {"two in the same sector", {{1030, 5}, {1027, 5}}},
            {"across a block edge", {{4095, 2}}},
            {"ragged over many sectors", {{4096 * 3 - 7, 4096 + 14}}},
            {"larger than a request", {{MiB - 100, MiB + MiB / 2 + 201}}},
            {"the last byte", {{4 * MiB - 1, 1}}},
            {"the last sector, ragged", {{4 * MiB - 700, 700}}},
        };
        // Every case runs twice: once with O_DIRECT, and once through the page cache.
        for (const auto &[name, writes] : cases) {
            QTest::addRow("%s, direct", name) << writes << true;
            QTest::addRow("%s, cached", name) << writes << false;
        }
    }

    void writesAtEveryEdgeMatchAPlainModel()
    {
        REQUIRE_TOOLS();
        QFETCH(Writes, writes);
        QFETCH(bool, direct);
        const QString image = rawImage();
        const auto cipher = IndependentCipher::of(image, password);
        QVERIFY(cipher.has_value());
        // The model starts as the payload OpenSSL decrypts. A fresh image's bytes and every later
        // write can then be compared byte for byte.
        QByteArray model = cipher->decrypt(image);
        QCOMPARE(model.size(), qint64(4 << 20));

        Daemon daemon(image, tools->folder(QStringLiteral("view")), password);
        // QTRY_VERIFY polls until the daemon's folder is a mount point, since start returns before
        // the daemon has mounted.
        QTRY_VERIFY(daemon.serves());
        QCOMPARE(QFileInfo(daemon.volume()).size(), model.size());
        // Before any write, the daemon must serve exactly what the independent decryption gives.
        QCOMPARE(readDirect(daemon.volume(), model.size()), model);

        const int fd = ::open(QFile::encodeName(daemon.volume()).constData(), O_RDWR | O_CLOEXEC | (direct ? O_DIRECT : 0));
        QVERIFY(fd >= 0);
        // Seeds start at 2 and grow with each write, so two writes in one case get different
        // bytes.
        quint32 seed = 1;
        for (const auto &[offset, length] : writes) {
            const QByteArray bytes = randomBytes(length, ++seed);
            QCOMPARE(::pwrite(fd, bytes.constData(), size_t(length), offset), ssize_t(length));
            model.replace(offset, length, bytes);
        }
        QCOMPARE(::fsync(fd), 0);
        ::close(fd);
        // After fsync the daemon must serve the model. After the unmount, the image on disk
        // decrypted by OpenSSL must match it too, so both the served view and the stored
        // ciphertext are checked.
        QCOMPARE(readDirect(daemon.volume(), model.size()), model);
        QVERIFY(daemon.unmount());
        QCOMPARE(cipher->decrypt(image), model);
    }

    // The volume does not grow: a write that runs past its end stores what
    // fits and says the rest failed, at once for a write that reaches the
    // daemon directly, at the fsync for one through the page cache (whose
    // write-back would otherwise drop the rest without a word).
    void writesPastTheEndAreRefused_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::newRow("direct") << true;
        QTest::newRow("cached") << false;
    }

    void writesPastTheEndAreRefused()
    {
        REQUIRE_TOOLS();
        QFETCH(bool, direct);
        const QString image = rawImage();
        const auto cipher = IndependentCipher::of(image, password);
        QVERIFY(cipher.has_value());
        QByteArray model = cipher->decrypt(image);
        const qint64 size = model.size();

        Daemon daemon(image, tools->folder(QStringLiteral("view")), password);
        QTRY_VERIFY(daemon.serves());
        const int fd = ::open(QFile::encodeName(daemon.volume()).constData(), O_RDWR | O_CLOEXEC | (direct ? O_DIRECT : 0));
        QVERIFY(fd >= 0);
        const QByteArray bytes = randomBytes(1024, 5);
        // 1024 bytes at size − 512: the first 512 fit in the last sector, and the other 512 lie
        // past the end.
        const ssize_t wrote = ::pwrite(fd, bytes.constData(), size_t(bytes.size()), size - 512);
        const int synced = ::fsync(fd);
        // errno is taken at once, before any later call can change it.
        const int syncError = errno;
        if (direct) {
            // Direct: the write stores what fits and answers 512 at once. A write that starts at
            // the end fails with ENOSPC, and fsync has nothing left to report.
            QCOMPARE(wrote, ssize_t(512));
            QCOMPARE(::pwrite(fd, bytes.constData(), 1, size), ssize_t(-1));
            QCOMPARE(errno, ENOSPC);
            QCOMPARE(synced, 0);
        } else {
            // Cached: the page cache takes all 1024 bytes. The refusal of the rest reaches the
            // program only as ENOSPC from fsync.
            QCOMPARE(wrote, ssize_t(bytes.size()));
            QCOMPARE(synced, -1);
            QCOMPARE(syncError, ENOSPC);
        }
        ::close(fd);
        QVERIFY(daemon.unmount());
        // Either way, only the first 512 bytes land, in the payload's last sector. The rest of the
        // model stays as the image began.
        model.replace(size - 512, 512, bytes.left(512));
        QCOMPARE(cipher->decrypt(image), model);
    }

    // New volumes get 4 KiB blocks; volumes made with 64 KiB blocks (the
    // earlier default) keep attaching and keep their files.
    void volumesOfEitherBlockSizeAttach_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<qint64>("blockSize");
        QTest::newRow("new") << QStringList() << qint64(4096);
        QTest::newRow("64 KiB blocks") << QStringList{QStringLiteral("--block-size"), QStringLiteral("65536")} << qint64(65536);
    }

    void volumesOfEitherBlockSizeAttach()
    {
        REQUIRE_TOOLS();
        QFETCH(QStringList, options);
        QFETCH(qint64, blockSize);
        const QString image = tools->file(QStringLiteral("vault.asif"));
        // The options column goes before the other arguments: empty for the default, or
        // --block-size 65536 for the older layout. The volume is 64 MiB, and the passphrase goes
        // on standard input.
        const ProcessResult made = tools->run(
            QStringLiteral("diskutil"),
            options + QStringList{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                                  QStringLiteral("create"), QStringLiteral("--encrypt"), QStringLiteral("blank"),
                                  QStringLiteral("--format"), QStringLiteral("ASIF"), QStringLiteral("--size"),
                                  QString::number(64 << 20), QStringLiteral("--volumeName"), QStringLiteral("V"),
                                  QStringLiteral("-fs"), QStringLiteral("APFS"), image},
            password);
        QVERIFY2(made.status == 0, made.stderr.constData());
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        struct statvfs info;
        QVERIFY(::statvfs(QFile::encodeName(mountPoint).constData(), &info) == 0);
        // The f_bsize that statvfs reports must be the block size the volume was made with.
        QCOMPARE(qint64(info.f_bsize), blockSize);
        const QByteArray bytes = randomBytes(300000, 5);
        QFile file(mountPoint + QStringLiteral("/kept.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();
        // The image is ejected and attached again, so the file is read back from the image and not
        // from anything the first attachment held.
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QCOMPARE(fileBytes(mountPoint + QStringLiteral("/kept.bin")), bytes);
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
    }

    // A new volume, decrypted without our tools, mounts with the kernel's
    // own ext4 (as after "cryptsetup open"), so the standard tools open it.
    void newVolumesMountWithTheKernelsExt4()
    {
        REQUIRE_TOOLS();
        if (::geteuid() != 0)
            QSKIP("mounting a loop device needs root");
        const QString image = tools->file(QStringLiteral("vault.asif"));
        QCOMPARE(tools->create(image, password).status, 0);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QFile file(mountPoint + QStringLiteral("/hello.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello from the vault");
        file.close();
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);

        const auto cipher = IndependentCipher::of(image, password);
        QVERIFY(cipher.has_value());
        const QString plain = tools->file(QStringLiteral("plain.ext4"));
        QFile out(plain);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(cipher->decrypt(image));
        out.close();
        const QString kernelMount = tools->folder(QStringLiteral("kernel"));
        // Without a usable loop device the kernel cannot mount the plain image, so the test is
        // skipped there.
        if (!loopDevicesUsable())
            QSKIP("no loop device here");
        // loop,ro: the kernel mounts the decrypted file read-only through a loop device, with its
        // own ext4 driver.
        const ProgramRun mounted = runProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"),
                                                                 QStringLiteral("loop,ro"), plain, kernelMount});
        QVERIFY2(mounted.status == 0, mounted.err.constData());
        // The bytes are read before the unmount and compared after it, so the unmount happens even
        // when they differ.
        const QByteArray read = fileBytes(kernelMount + QStringLiteral("/hello.txt"));
        QVERIFY(unmountKernelVolume(kernelMount));
        QCOMPARE(read, QByteArray("hello from the vault"));
    }

    // Edge writes of one sector from many threads at once each keep the
    // others' bytes: the read-modify-write of a sector is never interleaved.
    // (The kernel serialises writes to one FUSE file today, so the volume
    // code is driven directly.)
    void concurrentEdgeWritesKeepEachOther()
    {
        REQUIRE_TOOLS();
        const QString image = rawImage();
        std::optional<VolumeKey> key;
        try {
            // The key is unlocked in this process from the image's LUKS header, so DecryptedVolume
            // runs here and not in a daemon.
            key.emplace(VolumeKey::unlock(image.toStdString(), std::string_view(password.constData(), password.size())));
        } catch (const VolumeKey::Failure &failure) {
            QFAIL(failure.message.c_str());
        }
        const int fd = ::open(QFile::encodeName(image).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(fd >= 0);
        // The volume's size is the image's size less the payload offset: for rawImage's 6 MiB
        // image with a 2 MiB offset, 4 MiB.
        DecryptedVolume volume(fd, *key, quint64(QFileInfo(image).size()) - key->payloadOffset());
        constexpr int writers = 8;
        constexpr int rounds = 2000;
        std::vector<std::thread> threads;
        // Eight threads each write one byte at writer × 61, offsets 0 to 427. All of them lie in
        // sector 0, so every write reads, changes and writes back the same 512 bytes.
        for (int writer = 0; writer < writers; ++writer) {
            threads.emplace_back([&volume, writer] {
                for (int round = 1; round <= rounds; ++round) {
                    // The last round is 2000, and 2000 & 0x7F = 80, so every writer's byte must
                    // read 80 once all threads are done. A write lost to interleaving would leave
                    // an older value at some writer's offset.
                    const unsigned char value = round & 0x7F;
                    volume.write(std::uint64_t(writer * 61), &value, 1);
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        const unsigned char *served = nullptr;
        // read answers with the length it served and points served at the 1024 bytes.
        QCOMPARE(volume.read(0, 1024, &served), 1024L);
        for (int writer = 0; writer < writers; ++writer)
            QCOMPARE(int(served[writer * 61]), rounds & 0x7F);
        ::close(fd);
    }

    // Killed while mounted: the next attach checks and repairs the volume,
    // and what was fsync'ed before is there.
    void killedDaemonKeepsWhatWasSynced()
    {
        REQUIRE_TOOLS();
        const QString image = tools->file(QStringLiteral("vault.asif"));
        QCOMPARE(tools->create(image, password).status, 0);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        const QByteArray synced = randomBytes(1 << 20, 3);
        {
            QFile file(mountPoint + QStringLiteral("/synced.bin"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(synced), synced.size());
            // flush empties QFile's own buffer into the file first, since fsync only reaches what
            // the kernel already has.
            QVERIFY(file.flush());
            QCOMPARE(::fsync(file.handle()), 0);
        }
        const int folder = ::open(QFile::encodeName(mountPoint).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The folder's fsync makes the new name durable as well as the file's data, so the file
        // can be found after the kill.
        QCOMPARE(::fsync(folder), 0);
        ::close(folder);
        const QJsonObject record = tools->records().value(QStringLiteral("disk4"));
        // The tool's record of disk4 names the block daemon's process. SIGKILL gives the daemon no
        // chance to unmount or write anything more.
        const qint64 daemon = record.value(QStringLiteral("blockDaemonPid")).toInteger();
        QVERIFY(::kill(pid_t(daemon), SIGKILL) == 0);
        QTRY_VERIFY(!isAlive(daemon));

        // The listing drops the broken attachment, the next attach repairs.
        QTRY_COMPARE(tools->images(), QVariantList());
        const ProcessResult again = tools->attach(image, mountPoint, password);
        QVERIFY2(again.status == 0, again.stderr.constData());
        // The bytes synced before the kill must come back whole. After the eject, the image
        // decrypted independently must also check clean.
        QCOMPARE(fileBytes(mountPoint + QStringLiteral("/synced.bin")), synced);
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);

        const auto cipher = IndependentCipher::of(image, password);
        QVERIFY(cipher.has_value());
        const QString plain = tools->file(QStringLiteral("plain.ext4"));
        QFile out(plain);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(cipher->decrypt(image));
        out.close();
        QCOMPARE(fsckProblems(plain), QByteArray());
    }

    // Neither the volume key nor the password is in any process's command
    // line or environment, or in the tool's state, while a volume is open.
    void keyIsNeverShown()
    {
        REQUIRE_TOOLS();
        const QString image = tools->file(QStringLiteral("vault.asif"));
        QCOMPARE(tools->create(image, password).status, 0);
        const auto cipher = IndependentCipher::of(image, password);
        QVERIFY(cipher.has_value());
        QCOMPARE(tools->attach(image, tools->folder(QStringLiteral("mount")), password).status, 0);
        // Four forms are searched for in every process: the raw key, its hex, its hex with a space
        // between bytes, and the password.
        const QList<QByteArray> needles{cipher->key(), cipher->key().toHex(), cipher->key().toHex(' '), password};
        int processes = 0;
        for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            // Only numbered entries of /proc are processes. Others, such as self, give 0 here and
            // are skipped.
            if (pid.toInt() <= 0)
                continue;
            ++processes;
            for (const char *part : {"cmdline", "environ"}) {
                QFile file(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(part)));
                if (!file.open(QIODevice::ReadOnly))
                    continue; // kernel threads, processes gone meanwhile
                const QByteArray bytes = file.readAll();
                for (const QByteArray &needle : needles)
                    QVERIFY2(!bytes.contains(needle), qPrintable(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(part))));
            }
        }
        // More than one numbered entry shows the walk reached processes beyond this one.
        QVERIFY(processes > 1);
        QDirIterator state(tools->stateDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        int files = 0;
        while (state.hasNext()) {
            const QString path = state.next();
            if (QFileInfo(path).fileName() == QLatin1String("volume"))
                continue; // the decrypted volume itself
            ++files;
            for (const QByteArray &needle : needles)
                QVERIFY2(!fileBytes(path).contains(needle), qPrintable(path));
        }
        // At least one state file was searched, so the check cannot pass on an empty folder.
        QVERIFY(files > 0);
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
    }

    // Every copy of the key in a daemon's memory (the key itself, the
    // expanded keys of each worker's cipher contexts) lies in pages that are
    // locked in memory and left out of core files, after many workers used
    // it.
    void keyCopiesLieOnlyInLockedMemory_data()
    {
        QTest::addColumn<bool>("server");
        QTest::newRow("the volume server") << true;
        QTest::newRow("the block view") << false;
    }

    void keyCopiesLieOnlyInLockedMemory()
    {
        REQUIRE_TOOLS();
        QFETCH(bool, server);
        if (::geteuid() != 0)
            QSKIP("reading a daemon's memory needs root");
        const QString image = tools->file(QStringLiteral("vault.asif"));
        QCOMPARE(tools->create(image, password).status, 0);
        const auto cipher = IndependentCipher::of(image, password);
        QVERIFY(cipher.has_value());

        qint64 pid = 0;
        std::unique_ptr<Daemon> view;
        // 8 threads × 4 rounds of 1 MiB parts make 32 whole operations, each expected to succeed
        // before the memory is searched.
        constexpr int threads = 8, rounds = 4;
        if (server) {
            const QString mountPoint = tools->folder(QStringLiteral("mount"));
            QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
            // The volume server of the attached volume is the process searched, after the eight
            // threads have written the file and then read it back.
            pid = tools->volumeServerOf(QStringLiteral("disk4"));
            QCOMPARE(workFromManyThreads(mountPoint + QStringLiteral("/many.bin"), threads, rounds, 1 << 20, true), threads * rounds);
            QCOMPARE(workFromManyThreads(mountPoint + QStringLiteral("/many.bin"), threads, rounds, 1 << 20, false), threads * rounds);
        } else {
            view = std::make_unique<Daemon>(image, tools->folder(QStringLiteral("view")), password);
            QTRY_VERIFY(view->serves());
            pid = view->process().processId();
            // The block view's volume is only read.
            QCOMPARE(workFromManyThreads(view->volume(), threads, rounds, 1 << 20, false), threads * rounds);
        }
        QVERIFY(pid > 0);

        int found = 0;
        // Searches the daemon's whole readable memory for the key's four 16-byte pieces. Any
        // mapping that holds one outside locked, core-excluded pages is listed and fails the test.
        const QStringList unguarded = keyBytesOutsideKeyMemory(pid, cipher->key(), found);
        QVERIFY2(unguarded.isEmpty(), qPrintable(unguarded.join(QLatin1Char('\n'))));
        // The key itself at least: the search finds what is there.
        QVERIFY2(found >= 4, qPrintable(QString::number(found)));
    }

    // Why the daemon could not start reaches the tool's one line of error.
    void startFailuresReachTheToolsError_data()
    {
        QTest::addColumn<QByteArray>("cipher");
        QTest::addColumn<int>("keyBits");
        QTest::addColumn<qint64>("cutTo");
        QTest::addColumn<QByteArray>("error");
        // A LUKS1 image with a CBC cipher and a 256-bit key, which the daemon refuses. The
        // expected error names the cipher.
        QTest::newRow("another cipher") << QByteArray("aes-cbc-essiv:sha256") << 256 << qint64(0)
                                        << QByteArray("Error: the encrypted image could not be opened: unsupported cipher aes-cbc-essiv:sha256");
        // The image is cut to 2 MiB, which keeps the header but none of the payload.
        QTest::newRow("no payload") << QByteArray("aes-xts-plain64") << 512 << qint64(2 << 20)
                                    << QByteArray("holds no volume");
    }

    void startFailuresReachTheToolsError()
    {
        REQUIRE_TOOLS();
        QFETCH(QByteArray, cipher);
        QFETCH(int, keyBits);
        QFETCH(qint64, cutTo);
        QFETCH(QByteArray, error);
        const QString image = rawImage(cipher, keyBits);
        if (cutTo > 0)
            QVERIFY(QFile::resize(image, cutTo));
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        // The attach must fail with status 1, and its error must carry the daemon's reason.
        // Afterwards nothing may stay listed or mounted.
        QCOMPARE(attached.status, 1);
        QVERIFY2(attached.stderr.contains(error), attached.stderr.constData());
        QCOMPARE(tools->images(), QVariantList());
        QVERIFY(!isMountPoint(mountPoint));
    }
};

// The test's main, with an application that has no GUI.
QTEST_GUILESS_MAIN(tst_BlockView)
#include "tst_BlockView.moc"
