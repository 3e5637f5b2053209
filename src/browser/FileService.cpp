// The service's construction, the checks that keep paths inside the vault, the
// names it reserves, folder durability and how failures are explained.
#include "FileService.h"
#include "FileServiceInternals.h"
#include "BrowserLogging.h"

#include "FanOutPool.h"
#include "FolderWalk.h"
#include "NaturalNameOrder.h"
#include "model/FileUtilities.h"
#include "model/Localized.h"
#include "model/SystemError.h"
#include "model/UserText.h"
#include "model/VaultError.h"
#include "platform/MountTableWatcher.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QException>
#include <QUuid>
#include <QtConcurrent>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace FileServiceInternals;

namespace FileServiceInternals {

QString localPath(const QUrl &url)
{
    return url.isLocalFile() ? QDir::cleanPath(FileUtilities::filePath(url)) : QString();
}

[[noreturn]] void throwOutsideVault()
{
    throw VaultError(VaultError::Code::outsideVault);
}

[[noreturn]] void throwCancelled()
{
    throw VaultError(VaultError::Code::cancelled);
}

void requireInside(const VaultPathValidator &validator, const QString &path)
{
    if (!validator.containsCanonical(VaultPathValidator::canonicalPath(path)))
        throwOutsideVault();
}

void requireStrictlyInside(const VaultPathValidator &validator, const QString &path)
{
    if (!validator.strictlyContainsCanonical(VaultPathValidator::canonicalPath(path)))
        throwOutsideVault();
}

// A folder is read through its own last component too: a link inside the
// vault that points out of it must not open the outside to the browser.
void requireReadableInside(const VaultPathValidator &validator, const QString &folder)
{
    requireInside(validator, folder);
    char resolved[PATH_MAX];
    if (::realpath(encode(folder).constData(), resolved) && !validator.containsCanonical(decode(resolved)))
        throwOutsideVault();
}

void throwIfCancelled(const OperationProgress *progress, const std::stop_token &stop)
{
    if ((progress && progress->isCancelled()) || stop.stop_requested())
        throwCancelled();
}

[[noreturn]] void throwNameTaken()
{
    throw VaultError::commandFailed(localized("An item with that name already exists."));
}

bool isPartialName(const QString &name)
{
    return name.startsWith(FileService::partialPrefix);
}

} // namespace FileServiceInternals

namespace {

// The prefix the service gives its own temporary items that `name` begins
// with, if any: the clean-up removes or renames whatever carries one, so no
// item of the user's may.
std::optional<QLatin1String> reservedPrefixOf(const QString &name)
{
    for (const QLatin1String prefix : {FileService::partialPrefix, FileService::replacedPrefix})
        if (name.startsWith(prefix))
            return prefix;
    return std::nullopt;
}

} // namespace

namespace FileServiceInternals {

void requireStorableName(const QString &path, const QByteArray &encodedName)
{
    if (encodedName.size() > nameLengthLimit)
        throw VaultError::commandFailed(
            localized("“%1” can’t be added to the vault: its name is too long. Names can’t be longer than 255 bytes.")
                .arg(isolatedUserText(displayText(path))));
    if (const std::optional<QLatin1String> prefix = reservedPrefixOf(decode(encodedName)))
        throw VaultError::commandFailed(
            localized("“%1” can’t be added to the vault. Names beginning with “%2” are kept for Ostrim Vault’s own temporary items.")
                .arg(isolatedUserText(displayText(path)), *prefix));
}

} // namespace FileServiceInternals

namespace {

// The topmost folder above `folder` (itself included) on the volume `device`.
QString volumeRoot(const QString &folder, dev_t device)
{
    QString root = realPath(folder);
    for (QString parent = parentPath(root); parent != root; parent = parentPath(root)) {
        struct stat status;
        if (::stat(encode(parent).constData(), &status) != 0 || status.st_dev != device)
            break;
        root = parent;
    }
    return root;
}

} // namespace

namespace FileServiceInternals {

// Makes the entries of a folder (a rename into it, a new name) survive a
// crash of the system or of the FUSE daemon that serves it. A FUSE server
// may pass the fsync of a folder over (fuse2fs does), while ours, as fuse2fs,
// writes out everything it holds at the fsync of any file: on a FUSE volume
// one marker file at the volume's root is synced for every folder. The marker is never removed while the volume is
// in use: the FUSE library keeps a file removed while open as
// ".fuse_hidden…", and as it hears of a close only after the fact, a removal
// right after the close can leave such a file in the user's folder for good.
// Its partial name hides it and leaves it to the clean-up of the next unlock.
FileDescriptor openFolderToChange(const QString &folder, const RootVolume *volume)
{
    if (volume)
        return volume->openFolder(folder);
    FileDescriptor descriptor = FolderWalk::openFolder(folder);
    if (!descriptor.isValid())
        throw SystemError(errno);
    return descriptor;
}

// A sync is a change like any other: once the vault's volume is lost, the
// folder's path leads to the plain folder below, whose sync would pass for
// the vault's.
void syncFolder(const QString &folder, const RootVolume *volume)
{
    assertNotMainThread("fsync");
    const FileDescriptor descriptor = openFolderToChange(folder, volume);
    if (::fsync(descriptor.get()) != 0)
        throw SystemError(errno);
    struct statfs fileSystem;
    struct stat status;
    if (::fstatfs(descriptor.get(), &fileSystem) != 0 || fileSystem.f_type != fuseMagic
        || ::fstat(descriptor.get(), &status) != 0)
        return;
    const QString marker = childPath(volumeRoot(folder, status.st_dev), FileService::partialPrefix + QStringLiteral("sync"));
    const FileDescriptor file(::open(encode(marker).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isValid())
        throw SystemError(errno);
    if (volume)
        volume->require(file.get());
    if (::fsync(file.get()) != 0)
        throw SystemError(errno);
}

} // namespace FileServiceInternals

namespace {

bool isOutOfSpace(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SystemError &systemError) {
        return systemError.code() == ENOSPC;
    } catch (const std::system_error &systemError) {
        return systemError.code() == std::errc::no_space_on_device;
    } catch (...) {
        return false;
    }
}

std::exception_ptr underlyingError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const QUnhandledException &unhandled) {
        return unhandled.exception();
    } catch (const std::nested_exception &nested) {
        return nested.nested_ptr();
    } catch (...) {
        return nullptr;
    }
}

// The errno a failure carries, in either of the forms file calls throw it.
std::optional<int> systemCode(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SystemError &systemError) {
        return systemError.code();
    } catch (const VaultError &vaultError) {
        // throwFileError keeps only the system's text.
        if (vaultError.code() == VaultError::Code::commandFailed && vaultError.text()) {
            for (const int code : {ERANGE, ENOTCONN, ECONNABORTED})
                if (*vaultError.text() == SystemError::describe(code))
                    return code;
        }
        return std::nullopt;
    } catch (...) {
        if (const std::exception_ptr underlying = underlyingError(error))
            return systemCode(underlying);
        return std::nullopt;
    }
}

} // namespace

namespace FileServiceInternals {

// fuse2fs answers ERANGE for any write its device refuses: when the host's
// disk is full, and when the device is gone. The volume's liveness tells
// them apart; a volume whose daemon is gone is lost, whatever
// the call: ENOTCONN by path, ECONNABORTED through a file opened before.
std::exception_ptr explained(const FileService::Environment &environment, const QString &root,
                             std::exception_ptr error)
{
    const std::optional<int> code = systemCode(error);
    if ((code && RootVolume::isLost(*code)) || (code == ERANGE && !environment.volumeAnswers(root)))
        return std::make_exception_ptr(VaultError(VaultError::Code::attachedButNotMounted));
    if (code == ERANGE)
        return std::make_exception_ptr(VaultError(VaultError::Code::insufficientSpace));
    return error;
}

[[noreturn]] void rethrowExplained(const FileService::Environment &environment, const QString &root)
{
    std::rethrow_exception(explained(environment, root, std::current_exception()));
}

} // namespace FileServiceInternals

namespace {

// The volume that holds `path` answers, and so does the file it is mounted
// from (vault-blockd's view of the image) when it is mounted from a file.
bool volumeAnswers(const QString &path)
{
    assertNotMainThread("statvfs");
    struct statvfs info;
    if (::statvfs(encode(path).constData(), &info) != 0)
        return errno != ENOTCONN && errno != EIO && errno != ENODEV;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return true;
    const QString real = realPath(path);
    QString holder;
    QString source;
    for (const MountTableWatcher::Entry &entry : MountTableWatcher::parse(table.readAll())) {
        const bool holds = entry.mountPoint == QLatin1String("/") || real == entry.mountPoint
                           || real.startsWith(entry.mountPoint + QLatin1Char('/'));
        if (holds && entry.mountPoint.size() >= holder.size()) {
            holder = entry.mountPoint;
            source = entry.source;
        }
    }
    if (!source.startsWith(QLatin1Char('/')))
        return true;
    struct stat device;
    return ::stat(encode(source).constData(), &device) == 0;
}

} // namespace

namespace FileServiceInternals {

void syncVolume(int folder)
{
    if (::syncfs(folder) != 0)
        throw SystemError(errno);
}

} // namespace FileServiceInternals

namespace {

std::optional<qint64> statvfsCapacity(const QString &path)
{
    assertNotMainThread("statvfs");
    struct statvfs info;
    if (::statvfs(encode(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

} // namespace

FileService::TransferCounts &FileService::TransferCounts::operator+=(const TransferCounts &other)
{
    transferred += other.transferred;
    skipped += other.skipped;
    skippedLinks += other.skippedLinks;
    return *this;
}

FileService::Environment FileService::systemEnvironment()
{
    return {statvfsCapacity, FileUtilities::moveWithoutReplacing, FileUtilities::exchange, {}, syncVolume, {},
            volumeAnswers, {}};
}

FileService::FileService(const QUrl &root, Environment environment)
    : m_validator(root)
    , m_volume(FileUtilities::filePath(root))
    , m_environment(std::move(environment))
{
    // What a caller leaves out is the system's own.
    const Environment system = systemEnvironment();
    if (!m_environment.availableCapacity)
        m_environment.availableCapacity = system.availableCapacity;
    if (!m_environment.moveWithoutReplacing)
        m_environment.moveWithoutReplacing = system.moveWithoutReplacing;
    if (!m_environment.exchange)
        m_environment.exchange = system.exchange;
    if (!m_environment.syncVolume)
        m_environment.syncVolume = system.syncVolume;
    if (!m_environment.volumeAnswers)
        m_environment.volumeAnswers = system.volumeAnswers;
}

QCoro::Task<bool> FileService::isBrowsable(QUrl folder) const
{
    const VaultPathValidator validator = m_validator;
    const auto beforePathCheck = m_environment.beforePathCheck;
    auto work = QtConcurrent::run([validator, folder, beforePathCheck] {
        const QString path = localPath(folder);
        if (beforePathCheck)
            beforePathCheck(path);
        try {
            requireReadableInside(validator, path);
            return !path.isEmpty();
        } catch (const VaultError &) {
            return false;
        }
    });
    co_return co_await work;
}

QCoro::Task<QList<bool>> FileService::containment(QList<QUrl> items, bool strictly) const
{
    const VaultPathValidator validator = m_validator;
    const auto beforePathCheck = m_environment.beforePathCheck;
    auto work = QtConcurrent::run([validator, items, strictly, beforePathCheck] {
        QList<bool> inside;
        inside.reserve(items.size());
        for (const QUrl &item : items) {
            const QString path = localPath(item);
            if (beforePathCheck)
                beforePathCheck(path);
            inside.append(strictly ? validator.strictlyContains(item) : validator.contains(item));
        }
        return inside;
    });
    co_return co_await work;
}

std::exception_ptr FileService::mapError(std::exception_ptr error)
{
    if (!error)
        return error;
    try {
        std::rethrow_exception(error);
    } catch (const VaultError &) {
        return error;
    } catch (...) {
    }
    if (isOutOfSpace(error)) 
        return std::make_exception_ptr(VaultError(VaultError::Code::insufficientSpace));
    if (const std::exception_ptr underlying = underlyingError(error); underlying && isOutOfSpace(underlying))
        return std::make_exception_ptr(VaultError(VaultError::Code::insufficientSpace));
    return error;
}

bool FileService::isSymbolicLink(const QUrl &url)
{
    assertNotMainThread("lstat");
    const std::optional<struct stat> status = entryStatus(localPath(url));
    return status && S_ISLNK(status->st_mode);
}

QString FileService::validatedName(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (encode(trimmed).size() > nameLengthLimit)
        throw VaultError::commandFailed(localized("That name is too long. Names can’t be longer than 255 bytes."));
    if (const std::optional<QLatin1String> prefix = reservedPrefixOf(trimmed))
        throw VaultError::commandFailed(
            localized("That name can’t be used. Names beginning with “%1” are kept for Ostrim Vault’s own temporary items.")
                .arg(*prefix));
    if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String("..")
        || trimmed.contains(QLatin1Char('/')) || trimmed.contains(QLatin1Char(':')) || trimmed.contains(QChar(0)))
        throw VaultError::commandFailed(localized("That name can’t be used. Names can’t be empty or contain “/” or “:”."));
    return trimmed;
}
