#pragma once

// A vault volume served by a vault-volumed of the test's own, the volume
// decrypted to a plain file for e2fsck or the kernel's ext4, and a tree's
// state described for comparison.

#include "SystemProbes.h"
#include "ToolHarness.h"

#include "DecryptedVolume.h"
#include "VolumeKey.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

inline const QByteArray password = "volume server ✓ password";

inline QByteArray randomBytes(qsizetype size, QRandomGenerator &generator)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xFF);
    return bytes;
}

inline qsizetype firstDifference(const QByteArray &one, const QByteArray &other)
{
    qsizetype at = 0;
    while (at < one.size() && at < other.size() && one[at] == other[at])
        ++at;
    return at;
}

// The volume inside an image as a plain file and back, decrypted with the
// block view's own sector code (checked against OpenSSL by its own tests).
class PlainVolume
{
public:
    static bool copyOut(const QString &image, const QString &plain) { return transfer(image, plain, false); }
    static bool copyIn(const QString &plain, const QString &image) { return transfer(image, plain, true); }

    // e2fsck's forced read-only check: empty when clean, else its report.
    static QByteArray problems(const QString &image, const QString &scratch)
    {
        if (!copyOut(image, scratch))
            return "cannot decrypt the image";
        const ProgramRun check = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-fn"), scratch});
        return check.status == 0 ? QByteArray() : check.out + check.err;
    }

private:
    static constexpr quint64 chunk = 4 << 20;

    static bool copyInto(DecryptedVolume &volume, const QString &plain)
    {
        QFile file(plain);
        bool ok = file.open(QIODevice::ReadOnly);
        for (quint64 at = 0; ok && at < volume.size(); at += chunk) {
            const std::size_t length = std::size_t(std::min(chunk, volume.size() - at));
            const QByteArray bytes = file.read(qint64(length));
            ok = bytes.size() == qsizetype(length) &&
                 volume.write(at, reinterpret_cast<const unsigned char *>(bytes.constData()), length) == long(length);
        }
        return ok && volume.sync() == 0;
    }

    // Over an earlier copy only what differs is written: a test that copies
    // out state after state then does not wait on its own write-back.
    static bool copyOutOf(DecryptedVolume &volume, const QString &plain)
    {
        const int fd = ::open(QFile::encodeName(plain).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        constexpr std::size_t piece = 64 << 10;
        std::vector<char> earlier(piece);
        bool ok = ::ftruncate(fd, off_t(volume.size())) == 0;
        for (quint64 at = 0; ok && at < volume.size(); at += chunk) {
            const std::size_t length = std::size_t(std::min(chunk, volume.size() - at));
            const unsigned char *data = nullptr;
            ok = volume.read(at, length, &data) == long(length);
            for (std::size_t from = 0; ok && from < length; from += piece) {
                const std::size_t size = std::min(piece, length - from);
                const off_t offset = off_t(at + from);
                const char *wanted = reinterpret_cast<const char *>(data) + from;
                if (::pread(fd, earlier.data(), size, offset) != ssize_t(size) || std::memcmp(earlier.data(), wanted, size) != 0)
                    ok = ::pwrite(fd, wanted, size, offset) == ssize_t(size);
            }
        }
        return ::close(fd) == 0 && ok;
    }

    static bool transfer(const QString &image, const QString &plain, bool intoImage)
    {
        try {
            const VolumeKey key = VolumeKey::unlock(image.toStdString(), std::string_view(password.constData(), size_t(password.size())));
            const int imageFd = ::open(QFile::encodeName(image).constData(), O_RDWR | O_CLOEXEC);
            if (imageFd < 0)
                return false;
            DecryptedVolume volume(imageFd, key, quint64(QFileInfo(image).size()) - key.payloadOffset());
            const bool ok = intoImage ? copyInto(volume, plain) : copyOutOf(volume, plain);
            ::close(imageFd);
            return ok;
        } catch (const VolumeKey::Failure &) {
            return false;
        }
    }
};

// A vault-volumed of the test's own, serving `image` at `mountPoint`, as
// root or, given an `account`, as that account alone (from `program`, a
// copy that account can reach). It ends with the test's process, however
// that ends.
class Served
{
public:
    Served(const QString &image, const QString &mountPoint, uid_t account = 0, gid_t group = 0,
           const QString &program = ToolHarness::toolPath(QStringLiteral("vault-volumed")))
        : m_mountPoint(mountPoint)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::write(fds[1], password.constData(), size_t(password.size())) != password.size())
            qFatal("cannot hand over the passphrase");
        ::close(fds[1]);
        const int readEnd = fds[0];
        m_process.setChildProcessModifier([readEnd, account, group] {
            ::dup2(readEnd, 3);
            if (account != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                                 ::setresuid(account, account, account) != 0))
                ::_exit(126);
            // After the change of account, which clears it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        m_process.start(program, {image, mountPoint});
        ::close(readEnd);
    }
    ~Served()
    {
        if (isMountPoint(m_mountPoint))
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_mountPoint});
        m_process.waitForFinished(30000);
    }

    bool serves() const { return isMountPoint(m_mountPoint); }
    qint64 pid() const { return m_process.processId(); }

    // Unmounting ends the daemon, which then marks the volume clean. A copy
    // of the mount in another namespace keeps it serving: it is named.
    bool unmount()
    {
        if (QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), m_mountPoint}) != 0)
            return false;
        if (!m_process.waitForFinished(60000)) {
            qWarning("the server of %s still runs after its unmount; copies of the mount are held by: %s", qPrintable(m_mountPoint),
                     qPrintable(mountHolders(m_mountPoint).join(QStringLiteral(", "))));
            return false;
        }
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

private:
    QString m_mountPoint;
    QProcess m_process;
};

// One tree's state as bytes: every entry's path, type, mode, size, link
// count (files) and content or target.
inline QStringList describeTree(const QByteArray &root, const QByteArray &relative = {})
{
    QStringList lines;
    DIR *folder = ::opendir((root + relative).constData());
    if (!folder)
        return {QStringLiteral("<cannot list %1>").arg(QString::fromUtf8(relative))};
    std::vector<QByteArray> names;
    while (const dirent *entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    for (const QByteArray &name : names) {
        const QByteArray path = relative + "/" + name;
        struct stat info;
        if (::lstat((root + path).constData(), &info) != 0) {
            lines << QStringLiteral("<cannot stat %1>").arg(QString::fromLatin1(path.toHex()));
            continue;
        }
        QString line = QStringLiteral("%1 mode %2").arg(QString::fromLatin1(path.toHex())).arg(info.st_mode, 0, 8);
        if (S_ISREG(info.st_mode)) {
            const QByteArray bytes = fileBytes(root + path);
            line += QStringLiteral(" size %1 links %2 sha %3")
                        .arg(info.st_size)
                        .arg(info.st_nlink)
                        .arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()));
            if (bytes.size() != info.st_size)
                line += QStringLiteral(" (read %1)").arg(bytes.size());
        } else if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = ::readlink((root + path).constData(), target, sizeof target);
            line += QStringLiteral(" -> %1").arg(QString::fromLatin1(QByteArray(target, std::max<ssize_t>(length, 0)).toHex()));
        }
        lines << line;
        if (S_ISDIR(info.st_mode))
            lines << describeTree(root, path);
    }
    return lines;
}
