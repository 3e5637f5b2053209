#pragma once

#include <cstddef>
#include <new>
#include <string.h>

// An allocator that zeroes every buffer before giving it back, so that a
// vector that grows or shrinks leaves no copy of a secret in freed memory.
template <typename T>
struct ZeroingAllocator {
    using value_type = T;

    ZeroingAllocator() noexcept = default;
    template <typename U>
    ZeroingAllocator(const ZeroingAllocator<U> &) noexcept {}

    T *allocate(std::size_t count) { return static_cast<T *>(::operator new(count * sizeof(T))); }

    void deallocate(T *buffer, std::size_t count) noexcept
    {
        explicit_bzero(buffer, count * sizeof(T));
        // Sized, like std::allocator, so the buffer's length reaches the heap
        // (and a test's replacement of the sized operator delete).
        ::operator delete(buffer, count * sizeof(T));
    }

    template <typename U>
    bool operator==(const ZeroingAllocator<U> &) const noexcept { return true; }
};
