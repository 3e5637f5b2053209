#pragma once

#include "ExtVolume.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// A folder's names as readdir hands them out. Each name's position (the
// offset telldir reports) is a keyed hash of the name, as ext4's hashed
// folders use, so that it stays the name's own while others come and go: a
// seekdir to it goes on with the names after it, and a listing started again
// from the beginning (rewinddir) sees the folder as it is now. The key is
// drawn anew in each server, so that names chosen to collide cannot be made
// in advance.
class FolderListing
{
public:
    struct Item {
        std::string name;
        ExtVolume::Ino ino = 0;
        unsigned char type = 0; // DT_*
        off_t position = 0;
    };

    // "." is at position 1, ".." at 2; names take positions above.
    static constexpr off_t firstName = 3;

    FolderListing(ExtVolume::Ino self, ExtVolume::Ino parent, const std::vector<ExtVolume::Entry> &entries);

    // "." and "..", then every name, ordered by position.
    const std::vector<Item> &items() const { return m_items; }
    // The index of the first item past `position`.
    std::size_t after(off_t position) const;

private:
    std::vector<Item> m_items;
};
