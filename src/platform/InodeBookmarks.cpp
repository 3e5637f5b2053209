/*
 * Stores a bookmark as compact JSON holding the absolute path, with the device and inode numbers
 * as decimal strings. create() stats the file to record its identity. resolve() parses the JSON,
 * stats the recorded path again, and marks the result stale when the numbers differ.
 */
#include "InodeBookmarks.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

namespace {
const QString pathKey = QStringLiteral("path");
const QString deviceKey = QStringLiteral("device");
const QString inodeKey = QStringLiteral("inode");

// stat follows symbolic links, so the recorded identity is the target's; any stat failure gives
// nullopt.
std::optional<struct stat> examine(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

// Device and inode numbers are unsigned 64-bit: kept as decimal text, which
// JSON numbers cannot hold exactly.
std::optional<quint64> number(const QJsonValue &value)
{
    // A JSON number is refused rather than converted, since only the string form keeps all 64
    // bits.
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const quint64 parsed = value.toString().toULongLong(&ok, 10);
    // Text that toULongLong cannot parse in base 10, or a value beyond 64 bits, gives nullopt.
    return ok ? std::optional(parsed) : std::nullopt;
}
} // namespace

std::optional<QByteArray> InodeBookmarks::create(const QString &path) const
{
    // Relative paths are resolved against the current directory and cleaned: from /home/u,
    // "a/../b" is recorded as /home/u/b.
    const QString absolute = QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(path));
    const auto info = examine(absolute);
    if (!info)
        return std::nullopt;
    QJsonObject object;
    object.insert(pathKey, absolute);
    object.insert(deviceKey, QString::number(quint64(info->st_dev)));
    object.insert(inodeKey, QString::number(quint64(info->st_ino)));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<Bookmarks::Resolution> InodeBookmarks::resolve(const QByteArray &data) const
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue pathValue = object.value(pathKey);
    const auto device = number(object.value(deviceKey));
    const auto inode = number(object.value(inodeKey));
    // A recorded path that is not absolute is refused, as is a missing or non-text field.
    if (!pathValue.isString() || !device || !inode || !QDir::isAbsolutePath(pathValue.toString()))
        return std::nullopt;

    const QString path = pathValue.toString();
    const auto info = examine(path);
    if (!info)
        return std::nullopt;
    // Example: the bookmark recorded device 2049, inode 100, but the path now holds inode 200 on
    // the same device. same is false, and the resolution comes back stale.
    const bool same = quint64(info->st_dev) == *device && quint64(info->st_ino) == *inode;
    return Resolution{path, !same};
}
