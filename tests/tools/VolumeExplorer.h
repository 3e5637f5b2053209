#pragma once

// Works on an opened volume as programs do, straight on the server's code:
// every folder listed, every name looked up, files read (their start, end
// and holes), links and attributes read, then a file and a folder made,
// written, moved and removed, with the server's regular commit between (the
// removed file still known) and a sync at the end that frees it, through the
// journal where the volume has one. Bounded, so that whatever the volume
// says the walk stays short; for volumes made to lie (fuzzing, crafted
// volumes).

#include "ExtVolume.h"

#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct Exploration {
    std::size_t names = 0;
    std::size_t refused = 0; // calls answered with an error
};

inline Exploration explore(ExtVolume &volume)
{
    Exploration seen;
    std::deque<ExtVolume::Ino> folders{EXT2_ROOT_INO};
    std::vector<char> buffer(65536);
    std::size_t visited = 0;
    while (!folders.empty() && visited < 200) {
        const ExtVolume::Ino folder = folders.front();
        folders.pop_front();
        ++visited;
        std::vector<ExtVolume::Entry> entries;
        ExtVolume::Ino parent = 0;
        if (volume.open(folder, true) != 0) {
            ++seen.refused;
            continue;
        }
        if (volume.list(folder, entries, parent) != 0)
            ++seen.refused;
        volume.release(folder);
        if (entries.size() > 500)
            entries.resize(500);
        for (const ExtVolume::Entry &entry : entries) {
            ++seen.names;
            struct stat info {};
            if (volume.lookup(folder, entry.name, info) != 0) {
                ++seen.refused;
                continue;
            }
            const auto ino = ExtVolume::Ino(info.st_ino);
            if (S_ISDIR(info.st_mode)) {
                folders.push_back(ino);
            } else if (S_ISREG(info.st_mode) && volume.open(ino, false) == 0) {
                for (const std::uint64_t at : {std::uint64_t(0), std::uint64_t(std::max<off_t>(info.st_size, 4096) - 4096)})
                    seen.refused += volume.read(ino, at, buffer.size(), buffer.data()) < 0;
                if (info.st_size > 0)
                    seen.refused += volume.seekData(ino, 0, SEEK_HOLE) < 0;
                volume.release(ino);
            } else if (S_ISLNK(info.st_mode)) {
                std::string target;
                seen.refused += volume.readLink(ino, target) != 0;
            }
            std::string names;
            seen.refused += volume.listAttributes(ino, true, names) != 0;
            volume.forget(ino, 1);
        }
    }
    // A little written: the allocator and the folder code meet the damage too.
    struct stat made {};
    if (volume.makeNode(EXT2_ROOT_INO, "explored", S_IFREG | 0644, 0, 0, 0, made) == 0) {
        const auto ino = ExtVolume::Ino(made.st_ino);
        const std::vector<char> bytes(20000, 'w');
        seen.refused += volume.write(ino, 5000, bytes.data(), bytes.size()) < 0;
        seen.refused += volume.allocate(ino, 0, 100000, 50000) != 0;
        seen.refused += volume.rename(EXT2_ROOT_INO, "explored", EXT2_ROOT_INO, "explored-too", 0, 0, 0) != 0;
        seen.refused += volume.unlink(EXT2_ROOT_INO, "explored-too") != 0;
        // Still known without a name: the commit lists it as an orphan.
        seen.refused += volume.commit() != 0;
        volume.forget(ino, 1);
    } else {
        ++seen.refused;
    }
    if (volume.makeDirectory(EXT2_ROOT_INO, "explored-folder", 0755, 0, 0, made) == 0) {
        seen.refused += volume.removeDirectory(EXT2_ROOT_INO, "explored-folder") != 0;
        volume.forget(ExtVolume::Ino(made.st_ino), 1);
    }
    seen.refused += volume.sync() != 0;
    return seen;
}
