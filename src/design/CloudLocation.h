#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

// Whether a folder lies on a network or cloud file system, where a vault's
// image would be stored or uploaded elsewhere. Decided only by the type of
// the file system that holds the folder, never by its path.
namespace CloudLocation {
bool isNetworkFileSystem(const QString &type);
// `path` is taken as it is (already resolved); `mountTable` is the text of
// a mountinfo file.
bool isCloudLocation(const QString &path, const QByteArray &mountTable);
// The same for the real folder: its links resolved (a folder not made yet
// by its nearest existing parent) and the process's mount table read, off
// the main thread.
QCoro::Task<bool> isCloudLocation(QString path);
// What the user is told about such a folder.
QString warningText();
} // namespace CloudLocation
