#include "Passphrase.h"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

Passphrase::Passphrase(int fd)
{
    void *memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::runtime_error("out of memory for the passphrase");
    ::madvise(memory, capacity, MADV_DONTDUMP);
    ::mlock(memory, capacity);
    m_bytes = static_cast<char *>(memory);
    for (;;) {
        if (m_size == capacity) {
            wipe();
            throw std::runtime_error("the passphrase is too long");
        }
        const ssize_t got = ::read(fd, m_bytes + m_size, capacity - m_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            wipe();
            throw std::runtime_error("no passphrase on descriptor " + std::to_string(fd));
        }
        if (got == 0)
            break;
        m_size += std::size_t(got);
    }
    ::close(fd);
}

Passphrase::~Passphrase() { wipe(); }

void Passphrase::wipe()
{
    if (!m_bytes)
        return;
    ::explicit_bzero(m_bytes, capacity);
    ::munlock(m_bytes, capacity);
    ::munmap(m_bytes, capacity);
    m_bytes = nullptr;
}
