#pragma once

#include "model/FileUtilities.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

#include <dirent.h>

// Walks of a folder tree by open folder descriptors: every folder below the
// start is opened relative to its parent without following a link, and every
// entry is examined, changed and removed relative to its folder. A folder
// swapped for a link while a walk runs can therefore never lead it outside
// the tree it started in. Failures are thrown as SystemError with errno.
namespace FolderWalk {

using FileUtilities::FileDescriptor;

// Called with the path of each folder a walk has examined and is about to
// open, on the walking thread; lets a test swap the folder at that moment.
using DescentHook = std::function<void(const QString &path)>;
void setDescentHook(DescentHook hook);
void beforeDescent(const QString &path);

// The folder a walk starts in; links on the way to it are followed.
FileDescriptor openFolder(const QString &path);
// A folder inside an open one; fails (ELOOP, ENOTDIR) for anything but a
// folder, a link to one included.
FileDescriptor openChildFolder(int parent, const QByteArray &name);
// The names in an open folder, without "." and "..".
std::vector<QByteArray> entryNames(DIR *folder);
// The same for a folder descriptor, which stays open.
std::vector<QByteArray> entryNames(int folder);

// Removes an entry and, for a folder, everything in it, never following a
// link. `makeWritable` first gives the owner access to each folder, so that
// trees copied with read-only folders can still be removed. Goes on past a
// failure and throws the first one at the end.
void removeTree(const QString &path, bool makeWritable);
// The same for the entry `name` of the open folder `parent`; `path` names it
// for the descent hook.
void removeEntryAt(int parent, const QByteArray &name, const QString &path, bool makeWritable);

} // namespace FolderWalk
