/*
 * Scripted bookmarks: create records each path asked for and refuses those in unbookmarkable;
 * resolve only looks up data the test registered.
 */
#include "ScriptedBookmarks.h"

QByteArray ScriptedBookmarks::dataFor(const QString &path)
{
    return QByteArrayLiteral("bookmark:") + path.toUtf8();
}

std::optional<QByteArray> ScriptedBookmarks::create(const QString &path) const
{
    // The path is recorded before the check, so refused paths also appear in created.
    created << path;
    if (unbookmarkable.contains(path))
        return std::nullopt;
    return dataFor(path);
}

std::optional<Bookmarks::Resolution> ScriptedBookmarks::resolve(const QByteArray &data) const
{
    const auto found = resolutions.constFind(data);
    if (found == resolutions.constEnd())
        return std::nullopt;
    return *found;
}
