#pragma once

#include "Bookmarks.h"

// A bookmark is the file's path with its device and inode numbers. Linux has
// no way to find a file by its identity alone, so resolving gives back the
// recorded path; it is stale when another file now sits there, and resolution
// fails when nothing does.
class InodeBookmarks final : public Bookmarks
{
public:
    std::optional<QByteArray> create(const QString &path) const override;
    std::optional<Resolution> resolve(const QByteArray &data) const override;
};
