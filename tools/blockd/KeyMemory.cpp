#include "KeyMemory.h"

#include "platform/SecretPages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

namespace {

// Blocks lie one after the other in chunks, each after a header of its own;
// a free block takes in the free blocks after it when it is next looked at.
struct Header {
    std::size_t size; // of the block after the header
    std::size_t used;
};
static_assert(sizeof(Header) == 16);

constexpr std::size_t alignment = 16;
constexpr std::size_t chunkBytes = 64 * 1024;
constexpr std::size_t pageBytes = 4096;
// Enough for the contexts of some thousands of threads.
constexpr std::size_t chunkLimit = 256;

struct Chunk {
    unsigned char *base;
    std::size_t bytes;
};

// Plain data and a mutex without a destructor to run: OpenSSL frees its last
// blocks at exit, after the destructors of ordinary globals.
constinit std::mutex arenaLock;
constinit Chunk chunks[chunkLimit]{};
constinit std::size_t chunkCount = 0;

thread_local int openScopes = 0;

Header *headerOf(void *block) { return reinterpret_cast<Header *>(static_cast<unsigned char *>(block) - sizeof(Header)); }

bool inChunks(const void *block)
{
    const auto *byte = static_cast<const unsigned char *>(block);
    return std::any_of(chunks, chunks + chunkCount,
                       [byte](const Chunk &chunk) { return byte >= chunk.base && byte < chunk.base + chunk.bytes; });
}

void *takeFrom(const Chunk &chunk, std::size_t size)
{
    unsigned char *const end = chunk.base + chunk.bytes;
    for (unsigned char *at = chunk.base; at < end;) {
        auto *header = reinterpret_cast<Header *>(at);
        if (!header->used) {
            for (auto *next = reinterpret_cast<Header *>(at + sizeof(Header) + header->size);
                 reinterpret_cast<unsigned char *>(next) < end && !next->used;
                 next = reinterpret_cast<Header *>(at + sizeof(Header) + header->size))
                header->size += sizeof(Header) + next->size;
            if (header->size >= size) {
                if (header->size - size >= sizeof(Header) + alignment) {
                    auto *rest = reinterpret_cast<Header *>(at + sizeof(Header) + size);
                    rest->size = header->size - size - sizeof(Header);
                    rest->used = 0;
                    header->size = size;
                }
                header->used = 1;
                return at + sizeof(Header);
            }
        }
        at += sizeof(Header) + header->size;
    }
    return nullptr;
}

bool addChunk(std::size_t size)
{
    if (chunkCount == chunkLimit)
        return false;
    const std::size_t bytes = std::max(chunkBytes, (size + sizeof(Header) + pageBytes - 1) / pageBytes * pageBytes);
    void *memory = SecretPages::map(bytes);
    if (!memory)
        return false;
    auto *first = static_cast<Header *>(memory);
    first->size = bytes - sizeof(Header);
    first->used = 0;
    chunks[chunkCount++] = Chunk{static_cast<unsigned char *>(memory), bytes};
    return true;
}

// A block of at least `size` bytes, or none when `size` is 0 or no memory
// is left.
void *allocate(std::size_t size)
{
    if (size == 0)
        return nullptr;
    size = (size + alignment - 1) / alignment * alignment;
    const std::lock_guard lock(arenaLock);
    for (std::size_t i = 0; i < chunkCount; ++i) {
        if (void *block = takeFrom(chunks[i], size))
            return block;
    }
    if (!addChunk(size))
        return nullptr;
    return takeFrom(chunks[chunkCount - 1], size);
}

bool holds(const void *block)
{
    if (!block)
        return false;
    const std::lock_guard lock(arenaLock);
    return inChunks(block);
}

// Wipes and frees `block` when `allocate` gave it; false for any other.
bool releaseIfHeld(void *block)
{
    if (!block)
        return false;
    const std::lock_guard lock(arenaLock);
    if (!inChunks(block))
        return false;
    Header *header = headerOf(block);
    ::explicit_bzero(block, header->size);
    header->used = 0;
    return true;
}

void *openSslAllocate(std::size_t size, const char *, int)
{
    if (openScopes > 0)
        return allocate(size);
    return size == 0 ? nullptr : std::malloc(size);
}

void openSslRelease(void *block, const char *, int)
{
    if (!releaseIfHeld(block))
        std::free(block);
}

void *openSslReallocate(void *block, std::size_t size, const char *file, int line)
{
    if (!block)
        return openSslAllocate(size, file, line);
    if (size == 0) {
        openSslRelease(block, file, line);
        return nullptr;
    }
    if (!holds(block))
        return std::realloc(block, size);
    // Key memory stays key memory.
    void *moved = allocate(size);
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, std::min(size, headerOf(block)->size));
    releaseIfHeld(block);
    return moved;
}

} // namespace

void KeyMemory::install()
{
    CRYPTO_set_mem_functions(openSslAllocate, openSslReallocate, openSslRelease);
}

KeyMemory::Scope::Scope() { ++openScopes; }

KeyMemory::Scope::~Scope() { --openScopes; }

