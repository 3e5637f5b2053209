/*
 * Reads a passphrase to end of file into pages from SecretPages and refuses one that fills them;
 * every failure gives the pages back through wipe before throwing, because a throwing constructor
 * runs no destructor.
 */
#include "Passphrase.h"

#include "platform/SecretPages.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

Passphrase::Passphrase(int fd)
{
    m_bytes = static_cast<char *>(SecretPages::map(capacity));
    if (!m_bytes)
        throw std::runtime_error("out of memory for the passphrase");
    for (;;) {
        // Checked before each read, so a passphrase of exactly capacity bytes is refused: at 16384
        // bytes the loop throws before the read that would see end of file.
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
    SecretPages::unmap(m_bytes, capacity);
    m_bytes = nullptr;
}
