#pragma once

// What the browser's tests on real volumes read of them past the file
// service: names as bytes, the mount table, files written through.

#include "model/FileUtilities.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <algorithm>

#include <dirent.h>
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
