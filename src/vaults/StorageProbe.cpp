/*
 * Reads volume and file sizes through the POSIX statvfs and stat calls, turning block counts into
 * bytes with one checked multiplication that gives nothing rather than a wrong figure.
 */
#include "StorageProbe.h"

#include <QFile>

#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {
std::optional<qint64> bytes(unsigned long long count, unsigned long long unit)
{
    unsigned long long product = 0;
    // Fails on an unsigned overflow and on a product above the largest qint64; for example, 2^40
    // blocks of 2^24 bytes make 2^64, which overflows.
    if (__builtin_mul_overflow(count, unit, &product) || product > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return qint64(product);
}
} // namespace

std::optional<StorageProbe::VolumeSpace> StorageProbe::systemVolumeSpace(const QString &folder)
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return std::nullopt;
    const auto total = bytes(info.f_blocks, info.f_frsize);
    const auto available = bytes(info.f_bavail, info.f_frsize);
    // If either count fails, both are dropped, so a caller never gets a total without its
    // available share.
    if (!total || !available)
        return std::nullopt;
    return VolumeSpace{*total, *available};
}

std::optional<qint64> StorageProbe::systemAllocatedSize(const QString &file)
{
    struct stat info {};
    if (::stat(QFile::encodeName(file).constData(), &info) != 0)
        return std::nullopt;
    // The figure is the space allocated, which for a sparse file can be less than its length.
    return bytes(static_cast<unsigned long long>(info.st_blocks), 512);
}
