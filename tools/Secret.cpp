/*
 * Holds a password in a fixed block of capacity bytes obtained from SecretPages, filled once by
 * readAll from a descriptor until end of file. Moves hand the block over and leave the source
 * empty, and release gives it back once.
 */
#include "Secret.h"

#include "ToolError.h"

#include "platform/SecretPages.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

Secret::Secret()
{
    // The whole capacity is mapped up front, so reading never moves the bytes into a bigger
    // buffer.
    m_bytes = static_cast<char *>(SecretPages::map(capacity));
    if (!m_bytes)
        throw ToolError::plain("out of memory for the password");
}

Secret::~Secret() { release(); }

Secret::Secret(Secret &&other) noexcept : m_bytes(std::exchange(other.m_bytes, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

Secret &Secret::operator=(Secret &&other) noexcept
{
    if (this != &other) {
        release();
        m_bytes = std::exchange(other.m_bytes, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void Secret::release() noexcept
{
    if (!m_bytes)
        return;
    SecretPages::unmap(m_bytes, capacity);
    m_bytes = nullptr;
    m_size = 0;
}

Secret Secret::readAll(int fd)
{
    Secret secret;
    for (;;) {
        // A full buffer is an error only if one more byte arrives: exactly capacity bytes followed
        // by end of file is accepted.
        if (secret.m_size == capacity) {
            char probe;
            const ssize_t more = ::read(fd, &probe, 1);
            if (more > 0) {
                ::explicit_bzero(&probe, 1);
                throw ToolError::plain("the password is too long");
            }
            // An interrupted probe is retried; any other probe error ends the loop with what is
            // held.
            if (more < 0 && errno == EINTR)
                continue;
            break;
        }
        const ssize_t got = ::read(fd, secret.m_bytes + secret.m_size, capacity - secret.m_size);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw ToolError::plain("cannot read the password from standard input");
        }
        if (got == 0)
            break;
        secret.m_size += static_cast<std::size_t>(got);
    }
    return secret;
}

std::pair<std::string_view, std::string_view> Secret::splitAtLineFeed(bool *found) const
{
    const std::string_view all = view();
    const std::size_t at = all.find('\n');
    if (found)
        *found = at != std::string_view::npos;
    if (at == std::string_view::npos)
        return {all, {}};
    return {all.substr(0, at), all.substr(at + 1)};
}
