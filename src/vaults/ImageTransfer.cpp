#include "ImageTransfer.h"
#include "TemporaryImages.h"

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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QByteArray encode(const QString &path)
{
    return QFile::encodeName(path);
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

VaultError mismatch()
{
    return VaultError::commandFailed(localized("The copied image doesn’t match the original."));
}

// Where the run of data or of hole that `offset` lies in ends (the file's end
// at most), and which of the two it is. Without hole information the rest
// counts as data: slower, never wrong, since a hole reads as zeros.
off_t extentEnd(int fd, off_t offset, off_t size, bool &isData)
{
    const off_t data = ::lseek(fd, offset, SEEK_DATA);
    if (data < 0) {
        isData = errno != ENXIO; // ENXIO: only a hole is left
        return size;
    }
    if (data > offset) {
        isData = false;
        return std::min(data, size);
    }
    isData = true;
    const off_t hole = ::lseek(fd, offset, SEEK_HOLE);
    return hole > offset ? std::min(hole, size) : size;
}

// Asks for the data of [from, to) of a file to be read in the background:
// scattered extents are then not read one wait at a time.
void readAhead(int fd, off_t from, off_t to)
{
    off_t position = from;
    while (position < to) {
        const off_t data = ::lseek(fd, position, SEEK_DATA);
        if (data < 0 || data >= to)
            return;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole <= data || hole > to)
            hole = to;
        ::posix_fadvise(fd, data, hole - data, POSIX_FADV_WILLNEED);
        position = hole;
    }
}

// Fills `buffer` from `offset`; a file that ends early differs.
void readExactly(int fd, char *buffer, size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t got = ::pread(fd, buffer, length, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError(errno);
        }
        if (got == 0)
            throw mismatch();
        buffer += got;
        length -= size_t(got);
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
    if (!move) {
        copyThroughTemporary(source, destination);
        return;
    }
    if (place(source, destination))
        removeSource(source);
}

bool ImageTransfer::place(const QString &source, const QString &destination) const
{
    if (volumeOf(source) != volumeOf(folderOf(destination))) {
        copyThroughTemporary(source, destination);
        return true;
    }
    if (::link(encode(source).constData(), encode(destination).constData()) == 0) {
        syncFolder(folderOf(destination));
        return true;
    }
    if (errno == EEXIST)
        throw VaultError(VaultError::Code::imageAlreadyExists);
    // No hard links here (or none allowed): one rename, which the caller
    // records only afterwards.
    FileUtilities::moveWithoutReplacing(source, destination);
    syncFolder(folderOf(destination));
    syncFolder(folderOf(source));
    return false;
}

void ImageTransfer::removeSource(const QString &source) const
{
    if (m_environment.sourceRemoving)
        m_environment.sourceRemoving(source);
    if (::unlink(encode(source).constData()) != 0)
        throw SystemError(errno);
    syncFolder(folderOf(source));
}

void ImageTransfer::copyThroughTemporary(const QString &source, const QString &destination) const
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

        // Locked until it has its final name: a start meanwhile leaves it be.
        const UniqueFd copy = TemporaryImages::createLocked(temporary);
        copySparseInto(source, copy.get());
        if (m_environment.copyWritten)
            m_environment.copyWritten(temporary);
        verifyCopy(source, temporary);
        FileUtilities::moveWithoutReplacing(temporary, destination);
        syncFolder(folderOf(destination));
    } catch (...) {
        ::unlink(encode(temporary).constData());
        FileService::rethrowMapped(std::current_exception());
    }
}

void ImageTransfer::copySparse(const QString &from, const QString &to)
{
    UniqueFd output(::open(encode(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (output.get() < 0) {
        if (errno == EEXIST)
            throw VaultError(VaultError::Code::imageAlreadyExists);
        throw SystemError(errno);
    }
    copySparseInto(from, output.get());
    if (const int error = output.close())
        throw SystemError(error);
}

void ImageTransfer::copySparseInto(const QString &from, int output)
{
    UniqueFd input(::open(encode(from).constData(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0)
        throw SystemError(errno);
    struct stat info {};
    if (::fstat(input.get(), &info) != 0)
        throw SystemError(errno);
    if (!S_ISREG(info.st_mode))
        throw SystemError(EINVAL);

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
        copyRange(input.get(), output, data, hole);
        position = hole;
    }
    if (::ftruncate(output, size) != 0)
        throw SystemError(errno);
    ::fchmod(output, info.st_mode & 07777);
    if (::fsync(output) != 0)
        throw SystemError(errno);
}

void ImageTransfer::verifyCopy(const QString &original, const QString &copy)
{
    UniqueFd left(::open(encode(original).constData(), O_RDONLY | O_CLOEXEC));
    if (!left.isValid())
        throw SystemError(errno);
    UniqueFd right(::open(encode(copy).constData(), O_RDONLY | O_CLOEXEC));
    if (!right.isValid())
        throw SystemError(errno);
    struct stat leftInfo {};
    struct stat rightInfo {};
    if (::fstat(left.get(), &leftInfo) != 0 || ::fstat(right.get(), &rightInfo) != 0)
        throw SystemError(errno);
    if (leftInfo.st_size != rightInfo.st_size)
        throw mismatch();
    // The copy is flushed: dropping its cached pages makes the comparison
    // read what reached the disk, where the file system lets us.
    ::posix_fadvise(right.get(), 0, 0, POSIX_FADV_DONTNEED);

    // Only where either file holds data is anything read: holes on both
    // sides are equal, and an image is mostly holes.
    const off_t size = leftInfo.st_size;
    std::vector<char> leftBlock(verifyBlockSize);
    std::vector<char> rightBlock(verifyBlockSize);
    off_t offset = 0;
    off_t readingAhead = 0; // the files' data before it is asked for
    while (offset < size) {
        if (readingAhead < offset + off_t(verifyReadAhead)) {
            const off_t from = std::max(readingAhead, offset);
            readingAhead = std::min(size, from + off_t(verifyReadAhead));
            readAhead(left.get(), from, readingAhead);
            readAhead(right.get(), from, readingAhead);
        }
        bool leftData = true;
        bool rightData = true;
        const off_t end = std::min(extentEnd(left.get(), offset, size, leftData),
                                   extentEnd(right.get(), offset, size, rightData));
        if (!leftData && !rightData) {
            offset = end;
            continue;
        }
        while (offset < end) {
            const size_t length = size_t(std::min<off_t>(end - offset, off_t(verifyBlockSize)));
            readExactly(left.get(), leftBlock.data(), length, offset);
            readExactly(right.get(), rightBlock.data(), length, offset);
            if (std::memcmp(leftBlock.data(), rightBlock.data(), length) != 0)
                throw mismatch();
            offset += off_t(length);
        }
    }
}
