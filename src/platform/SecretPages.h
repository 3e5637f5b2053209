#pragma once

#include <cstddef>

#include <string.h>
#include <sys/mman.h>

// Anonymous pages for passwords and keys: left out of core files and locked
// in memory, both best effort (a limit on locked memory must not stop the
// program). Header-only, so the stand-in disk tools share it without linking
// the platform library.
namespace SecretPages {

// `bytes` of zeroed memory, or nullptr when none is left.
inline void *map(std::size_t bytes)
{
    void *pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return nullptr;
    ::madvise(pages, bytes, MADV_DONTDUMP);
    ::mlock(pages, bytes);
    return pages;
}

// Wipes what `map` gave and returns it.
inline void unmap(void *pages, std::size_t bytes)
{
    ::explicit_bzero(pages, bytes);
    ::munlock(pages, bytes);
    ::munmap(pages, bytes);
}

} // namespace SecretPages
