#pragma once

#include "Bookmarks.h"

#include <QHash>
#include <QStringList>

// Bookmarks for tests: the data of a path are "bookmark:" and the path, and
// resolving gives what the test put in `resolutions` for those data (nothing
// when it put nothing there). Paths in `unbookmarkable` cannot be bookmarked.
class ScriptedBookmarks final : public Bookmarks
{
public:
    std::optional<QByteArray> create(const QString &path) const override;
    std::optional<Resolution> resolve(const QByteArray &data) const override;

    static QByteArray dataFor(const QString &path);

    QHash<QByteArray, Resolution> resolutions;
    QStringList unbookmarkable;
    mutable QStringList created;
};
