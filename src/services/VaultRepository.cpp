/*
 * Reads and writes the registry and settings files in one data folder, using POSIX calls directly
 * so it controls file modes, syncing and which kinds of file it accepts. Every write goes through
 * writeBytes, which fills a private temporary file beside the target, syncs it, renames it into
 * place and then syncs the folder. Every read goes through readBytes, which refuses anything that
 * is not a regular file of acceptable size. JSON encoding and decoding are left to JsonCoder, so
 * each public read or write is just readBytes plus a decoder, or an encoder plus writeBytes.
 * File-system failures that are reported are thrown as SystemError, carrying errno and the path.
 */
#include "VaultRepository.h"

#include "model/FileUtilities.h"
#include "model/JsonCoder.h"
#include "model/SystemError.h"
#include "model/UserText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCborArray>
#include <QCborMap>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString registryFileName = QStringLiteral("vaults.json");
const QString settingsFileName = QStringLiteral("settings.json");

QByteArray nativePath(const QString &path)
{
    // Converts the path to the file system's local byte encoding, which the POSIX calls below
    // expect.
    return QFile::encodeName(path);
}

// The message is the action followed by the path in curly quotes, for example: Cannot write
// “/path”. The path goes through isolatedUserText, and the error is thrown with the given code.
[[noreturn]] void throwErrno(int code, const QString &what, const QString &path)
{
    throw SystemError(code, QStringLiteral("%1 “%2”").arg(what, isolatedUserText(path)));
}

// Makes a rename or a new file survive a crash of the machine. Some file
// systems refuse to sync a folder; the rename has happened either way.
void syncFolder(const QString &folder)
{
    // O_DIRECTORY lets only a folder open. If open fails, the sync is skipped without error, and
    // fsync's own result is ignored.
    const int fd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool isDirectory(const QByteArray &path)
{
    // stat follows symbolic links, so a link that points to a folder counts as a folder here.
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

VaultRepository::VaultRepository(QString directory)
    : m_directory(std::move(directory))
{
}

QString VaultRepository::defaultDirectory()
{
    // A function-local static, so the location is looked up only on the first call and later
    // changes to the environment are not seen.
    static const QString directory =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Vault");
    return directory;
}

QString VaultRepository::registryPath() const
{
    return QDir(m_directory).filePath(registryFileName);
}

QString VaultRepository::settingsPath() const
{
    return QDir(m_directory).filePath(settingsFileName);
}

void VaultRepository::ensureDirectory() const
{
    // Made absolute and cleaned so that the walk up through parent paths ends at the root rather
    // than at a relative ".".
    const QString target = QDir::cleanPath(QDir(m_directory).absolutePath());
    if (isDirectory(nativePath(target)))
        return;

    // Missing folders from the deepest existing one down.
    QStringList missing;
    // Walks upward until it meets an existing folder, prepending each missing one. For /a/b/c
    // where only /a exists, missing becomes [/a/b, /a/b/c], parents first, so each mkdir finds its
    // parent already there.
    for (QString path = target; !isDirectory(nativePath(path)); path = QFileInfo(path).path()) {
        missing.prepend(path);
        // The root is its own parent; stopping there ends the loop even if not even the root is a
        // folder.
        if (path == QFileInfo(path).path())
            break;
    }
    for (const QString &path : std::as_const(missing)) {
        const QByteArray native = nativePath(path);
        // An EEXIST with a folder already in place means another creator got there first, and it
        // is accepted silently.
        if (::mkdir(native.constData(), 0700) == 0) {
            // The umask may have taken owner bits away.
            ::chmod(native.constData(), 0700);
            // Syncs the parent so that the new folder entry survives a crash.
            syncFolder(QFileInfo(path).path());
        } else if (errno != EEXIST || !isDirectory(native)) {
            // A plain file standing where a folder is needed turns EEXIST into ENOTDIR, so the
            // message describes the real problem.
            throwErrno(errno == EEXIST ? ENOTDIR : errno, QStringLiteral("Cannot create the folder"), path);
        }
    }
}

void VaultRepository::write(const AppSettings &settings, const QString &path) const
{
    // Creates the data folder first, so that the first write into a fresh data folder has
    // somewhere to create its temporary file.
    ensureDirectory();
    writeBytes(encode(settings), path);
}

void VaultRepository::write(const RegistryFile &registry, const QString &path) const
{
    ensureDirectory();
    writeBytes(encode(registry), path);
}

void VaultRepository::writeBytes(const QByteArray &bytes, const QString &path) const
{
    // Each write is fsync'ed: never on the main thread, where it would hold
    // up the window.
    FileUtilities::assertNotMainThread("VaultRepository::write");
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    // The temporary file sits in the target's own folder, so the final rename stays on one file
    // system and replaces the target atomically. For /d/vaults.json it is /d/.vaults.json.XXXXXX,
    // and mkostemp replaces the Xs.
    QByteArray temporary = nativePath(folder + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));

    // mkostemp creates the file with mode 0600 at most, so it is never
    // readable by others, not even before its mode is set.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throwErrno(errno, QStringLiteral("Cannot create a temporary file in"), folder);

    // Closes the descriptor if it is still open, removes the temporary file and throws, so the
    // target is never touched on error. Setting fd to -1 after the close keeps this from closing
    // it twice.
    const auto fail = [&](int code, const QString &what) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.constData());
        throwErrno(code, what, path);
    };

    ::fchmod(fd, 0600); // a failure here leaves the stricter mode of an odd umask
    // Loops because write may accept fewer bytes than asked; EINTR retries the same chunk. An
    // empty array writes nothing and still replaces the target with an empty file.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(errno, QStringLiteral("Cannot write"));
        }
        done += written;
    }
    // Syncs the data before the rename, so that the target's name never points at contents not yet
    // on disk.
    if (::fsync(fd) != 0)
        fail(errno, QStringLiteral("Cannot write"));
    // close can report a write error that was deferred, so its result is checked as well.
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        fail(errno, QStringLiteral("Cannot write"));
    // rename swaps the target atomically: a reader sees either the old file or the whole new one.
    if (::rename(temporary.constData(), nativePath(path).constData()) != 0)
        fail(errno, QStringLiteral("Cannot replace"));
    // Syncs the folder so that the rename itself is durable.
    syncFolder(folder);
}

std::optional<QByteArray> VaultRepository::readBytes(const QString &path) const
{
    // Non-blocking, so that a named pipe put in the file's place opens at once
    // instead of waiting for a writer; only a regular file is read.
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Only a missing file is reported as nothing; every other open failure throws.
        if (errno == ENOENT)
            return std::nullopt;
        throwErrno(errno, QStringLiteral("Cannot open"), path);
    }
    struct stat info {};
    // Anything but a regular file is refused: EISDIR for a folder, EINVAL for anything else such
    // as a pipe or a device. A failing fstat keeps its own errno.
    int code = ::fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    // The first size check uses the size reported by fstat, before anything is read.
    if (code == 0 && info.st_size > maximumFileSize)
        code = EFBIG;
    if (code != 0) {
        ::close(fd);
        throwErrno(code, QStringLiteral("Cannot read"), path);
    }
    QByteArray bytes;
    char buffer[65536];
    // Reads in 64 KiB chunks until end of file, retrying on EINTR.
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // errno is saved first, because close may overwrite it.
            const int code = errno;
            ::close(fd);
            throwErrno(code, QStringLiteral("Cannot read"), path);
        }
        if (count == 0)
            break;
        // A file that grows while it is read is held to the same size.
        if (bytes.size() + count > maximumFileSize) {
            ::close(fd);
            throwErrno(EFBIG, QStringLiteral("Cannot read"), path);
        }
        bytes.append(buffer, count);
    }
    ::close(fd);
    return bytes;
}

std::optional<VaultRepository::RegistryFile> VaultRepository::readRegistry() const
{
    // Decoding errors from decodeRegistry pass through as CodingError; only a missing file gives
    // nothing.
    if (const auto bytes = readBytes(registryPath()))
        return decodeRegistry(*bytes);
    return std::nullopt;
}

std::optional<AppSettings> VaultRepository::readSettings() const
{
    if (const auto bytes = readBytes(settingsPath()))
        return decodeSettings(*bytes);
    return std::nullopt;
}

QStringList VaultRepository::removeStaleTemporaries() const
{
    // The names writeBytes gives its temporary files (mkostemp's six letters).
    static const QRegularExpression temporaryName(QStringLiteral("^\\.(vaults|settings)\\.json\\.[A-Za-z0-9]{6}$"));
    FileUtilities::assertNotMainThread("VaultRepository::removeStaleTemporaries");
    QStringList removed;
    const QDir folder(m_directory);
    // Hidden is needed because the temporary names start with a dot. NoSymLinks skips links, so a
    // link with a temporary's name is left alone.
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString &name : names) {
        // Only names that writeBytes could have made are removed, such as .vaults.json.a1B2c3;
        // every other file in the folder is left untouched.
        if (!temporaryName.match(name).hasMatch())
            continue;
        const QString path = folder.filePath(name);
        // A failed unlink is skipped, and that path is not returned.
        if (::unlink(nativePath(path).constData()) == 0)
            removed.append(path);
    }
    return removed;
}

QString VaultRepository::setAside(const QString &path, const QDateTime &now) const
{
    const QFileInfo info(path);
    // The first candidate is the absolute path plus ".unreadable-" and the UTC time as
    // yyyyMMdd'T'HHmmss'Z'. Later attempts append -2, -3 and so on.
    const QString stem = info.absoluteFilePath() + QStringLiteral(".unreadable-")
        + now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QByteArray source = nativePath(path);
    for (int attempt = 1;; ++attempt) {
        const QString candidate = attempt == 1 ? stem : stem + QStringLiteral("-%1").arg(attempt);
        const QByteArray target = nativePath(candidate);
        // With RENAME_NOREPLACE the rename fails with EEXIST instead of replacing an existing
        // file, which moves the loop on to the next candidate.
        int result = ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: look first, then rename.
            struct stat existing {};
            // lstat rather than stat, so that even a dangling link at the candidate counts as
            // taken.
            if (::lstat(target.constData(), &existing) == 0) {
                // Set by hand, so that the check below treats the candidate as taken and tries the
                // next suffix.
                errno = EEXIST;
            } else {
                result = ::rename(source.constData(), target.constData());
            }
        }
        if (result == 0) {
            syncFolder(info.absolutePath());
            return candidate;
        }
        // Any error but EEXIST throws SystemError with nothing moved; EEXIST loops to the next
        // suffix.
        if (errno != EEXIST)
            throwErrno(errno, QStringLiteral("Cannot move aside"), path);
    }
}

QByteArray VaultRepository::encode(const AppSettings &settings)
{
    return JsonCoder::write(JsonCoder::encode(settings));
}

QByteArray VaultRepository::encode(const RegistryFile &registry)
{
    QCborArray vaults;
    for (qsizetype i = 0; i < registry.vaults.size(); ++i)
        vaults.append(JsonCoder::encode(registry.vaults.at(i), {QStringLiteral("vaults"), JsonCoder::indexKey(i)}));
    // These two keys, version and vaults, are the ones decodeRegistry requires.
    const QCborMap object{
        {QStringLiteral("version"), registry.version},
        {QStringLiteral("vaults"), vaults},
    };
    return JsonCoder::write(object);
}

AppSettings VaultRepository::decodeSettings(const QByteArray &text)
{
    return JsonCoder::decodeAppSettings(JsonCoder::parse(text));
}

VaultRepository::RegistryFile VaultRepository::decodeRegistry(const QByteArray &text)
{
    // The top level must be an object holding both version and vaults. Each record is decoded with
    // its key path, so a single bad record throws and no records are returned.
    const QCborMap object = JsonCoder::decodeObject(JsonCoder::parse(text), {});
    RegistryFile registry;
    const QString versionKey = QStringLiteral("version");
    registry.version = JsonCoder::decodeInteger(JsonCoder::requireMember(object, versionKey, {}), {versionKey});
    const QString vaultsKey = QStringLiteral("vaults");
    const QCborArray vaults = JsonCoder::decodeArray(JsonCoder::requireMember(object, vaultsKey, {}), {vaultsKey});
    registry.vaults.reserve(vaults.size());
    for (qsizetype i = 0; i < vaults.size(); ++i)
        registry.vaults.append(JsonCoder::decodeVaultRecord(vaults.at(i), {vaultsKey, JsonCoder::indexKey(i)}));
    return registry;
}

QCborValue VaultRepository::encodeDate(const QDateTime &date)
{
    return JsonCoder::encodeDate(date);
}

QDateTime VaultRepository::decodeDate(const QCborValue &value)
{
    return JsonCoder::decodeDate(value);
}
