#pragma once

// What the browser's tests on real volumes read of them past the file
// service: names as bytes, the mount table, files written through.

#include "model/FileItem.h"
#include "model/FileUtilities.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

inline QList<QByteArray> sorted(QList<QByteArray> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// The names in a folder as the file system gives them, sorted by their bytes.
inline QList<QByteArray> byteNames(const QString &folder)
{
    QList<QByteArray> names;
    DIR *directory = ::opendir(FileUtilities::encode(folder).constData());
    if (!directory)
        return names;
    while (const dirent *entry = ::readdir(directory)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(directory);
    return sorted(names);
}

// The first 4 KiB of a file named by its bytes, "<missing>" when it cannot
// be opened.
inline QByteArray readRaw(const QString &folder, const QByteArray &name)
{
    const QByteArray path = FileUtilities::encode(folder) + '/' + name;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    QByteArray content(4096, Qt::Uninitialized);
    const ssize_t got = ::read(fd, content.data(), size_t(content.size()));
    ::close(fd);
    content.resize(std::max<ssize_t>(got, 0));
    return content;
}

// The name on disk of an item, as its URL carries it.
inline QByteArray byteName(const FileItem &item)
{
    const QByteArray path = QByteArray::fromPercentEncoding(item.url.toEncoded());
    return path.mid(path.lastIndexOf('/') + 1);
}

// Whether a live volume is mounted on the folder itself; a mount whose
// daemon died no longer counts, since its folder cannot be resolved.
inline bool isMountPoint(const QString &path)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QFile::encodeName(QFileInfo(path).canonicalFilePath());
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields.at(4) == wanted)
            return true;
    }
    return false;
}

// Written through to the disk, so that a daemon killed afterwards cannot lose it.
inline void writeDurably(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()
        || ::fsync(file.handle()) != 0)
        qFatal("cannot write %s", qPrintable(path));
}
