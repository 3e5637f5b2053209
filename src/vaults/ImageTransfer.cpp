#include "ImageTransfer.h"


#include "browser/FileService.h"
#include "model/FileUtilities.h"
#include "model/Localized.h"
#include "model/SystemError.h"
#include "model/VaultError.h"
#include "platform/UniqueFd.h"
#include "services/DiskImageService.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QByteArray encode(const QString &path)
{
    return QFile::encodeName(path);
}

std::optional<qint64> fileSize(const QString &path)
{
    struct stat info {};
    if (::stat(encode(path).constData(), &info) != 0)
        throw SystemError(errno);
    return qint64(info.st_size);
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

void writeAll(int fd, const char *data, size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, data, length, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError(errno);
        }
        data += written;
        length -= size_t(written);
        offset += written;
    }
}

// Copies [offset, end) of one file into the same place of the other.
void copyRange(int from, int to, off_t offset, off_t end)
{
    bool kernelCopy = true;
    std::vector<char> buffer;
    while (offset < end) {
        const size_t length = size_t(std::min<off_t>(end - offset, off_t(8) << 20));
        if (kernelCopy) {
            loff_t in = offset;
            loff_t out = offset;
            const ssize_t copied = ::copy_file_range(from, &in, to, &out, length, 0);
            if (copied > 0) {
                offset += copied;
                continue;
            }
            if (copied == 0)
                throw SystemError(EIO, QStringLiteral("the image became shorter while it was copied"));
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                throw SystemError(errno);
            kernelCopy = false;
        }
        buffer.resize(length);
        const ssize_t got = ::pread(from, buffer.data(), length, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError(errno);
        }
        if (got == 0)
            throw SystemError(EIO, QStringLiteral("the image became shorter while it was copied"));
        writeAll(to, buffer.data(), size_t(got), offset);
        offset += got;
    }
}

void syncFolder(const QString &folder)
{
    const int fd = ::open(encode(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

ImageTransfer::ImageTransfer(Environment environment)
    : m_environment(std::move(environment))
{
}

std::optional<quint64> ImageTransfer::volumeOf(const QString &path)
{
    struct stat info {};
    if (::stat(encode(path).constData(), &info) != 0)
        return std::nullopt;
    return quint64(info.st_dev);
}

QString ImageTransfer::temporaryPathFor(const QString &destination)
{
    return folderOf(destination) + QLatin1Char('/') + temporaryPrefix
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".asif");
}

void ImageTransfer::run(const QString &source, const QString &destination, bool move) const
{
    if (move && volumeOf(source) == volumeOf(folderOf(destination))) {
        FileUtilities::moveWithoutReplacing(source, destination);
        return;
    }
    copyThroughTemporary(source, destination, move);
}

void ImageTransfer::copyThroughTemporary(const QString &source, const QString &destination, bool move) const
{
    const QString temporary = temporaryPathFor(destination);
    try {
        // The copy keeps the image's holes, so it needs what the image takes
        // on its disk, not its (much larger) length.
        const std::optional<qint64> available =
            m_environment.availableSpace ? m_environment.availableSpace(folderOf(destination)) : std::nullopt;
        const std::optional<qint64> needed =
            m_environment.allocatedSize ? m_environment.allocatedSize(source) : std::nullopt;
        if (available && needed && *available < *needed)
            throw VaultError(VaultError::Code::insufficientSpace);

        copySparse(source, temporary);
        if (fileSize(source) != fileSize(temporary))
            throw VaultError::commandFailed(localized("The copied image doesn’t match the original."));
        FileUtilities::moveWithoutReplacing(temporary, destination);
        syncFolder(folderOf(destination));
    } catch (...) {
        ::unlink(encode(temporary).constData());
        FileService::rethrowMapped(std::current_exception());
    }
    if (move) {
        if (::unlink(encode(source).constData()) != 0)
            throw SystemError(errno);
        syncFolder(folderOf(source));
    }
}

void ImageTransfer::copySparse(const QString &from, const QString &to)
{
    UniqueFd input(::open(encode(from).constData(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0)
        throw SystemError(errno);
    struct stat info {};
    if (::fstat(input.get(), &info) != 0)
        throw SystemError(errno);
    if (!S_ISREG(info.st_mode))
        throw SystemError(EINVAL);

    UniqueFd output(::open(encode(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (output.get() < 0) {
        if (errno == EEXIST)
            throw VaultError(VaultError::Code::imageAlreadyExists);
        throw SystemError(errno);
    }
    const off_t size = info.st_size;
    off_t position = 0;
    while (position < size) {
        off_t data = ::lseek(input.get(), position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // only a hole is left
            if (errno != EINVAL && errno != EOPNOTSUPP)
                throw SystemError(errno);
            data = position; // no hole information: copy everything
        }
        off_t hole = ::lseek(input.get(), data, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        hole = std::min(hole, size);
        copyRange(input.get(), output.get(), data, hole);
        position = hole;
    }
    if (::ftruncate(output.get(), size) != 0)
        throw SystemError(errno);
    ::fchmod(output.get(), info.st_mode & 07777);
    if (::fsync(output.get()) != 0)
        throw SystemError(errno);
    if (const int error = output.close())
        throw SystemError(error);
}
