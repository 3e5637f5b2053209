#pragma once

#include <QByteArray>
#include <QString>

// Whether a volume is mounted on the folder at `path` itself (not merely on a
// folder above it). Links in the path are followed. A path that cannot be
// examined counts as no mount point.
bool isMountPoint(const QString &path);

// The same test against a given mount table (the text of a mountinfo file).
bool isMountPoint(const QString &path, const QByteArray &mountTable);
