#pragma once

#include "platform/UniqueFd.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

#include <sys/stat.h>

// Small wrappers of the system calls the file service stands on. Failures
// are thrown as SystemError with errno unless a function says otherwise.
namespace PosixFiles {

inline QByteArray encode(const QString &path) { return QFile::encodeName(path); }

// lstat(2): the entry itself, never a link's target.
std::optional<struct stat> entryStatus(const QString &path);
inline bool exists(const QString &path) { return entryStatus(path).has_value(); }

// realpath(3), or the cleaned path when it cannot be resolved.
QString realPath(const QString &path);

// The last component of a cleaned absolute path, and the folder holding it.
QString lastComponent(const QString &path);
QString parentPath(const QString &path);
QString childPath(const QString &folder, const QString &name);

// renameat2(RENAME_EXCHANGE): both names stay taken at every moment.
void exchange(const QString &first, const QString &second);

// Removes an entry and, for a folder, everything in it, never following a
// link. `makeWritable` first gives the owner access to each folder, so that
// trees copied with read-only folders can still be removed. Goes on past a
// failure and throws the first one at the end.
void removeTree(const QString &path, bool makeWritable);

using FileDescriptor = UniqueFd;

} // namespace PosixFiles
