#pragma once

// A volume's bytes in memory, for the volume server's code driven in the
// test's own process; every write and sync can be recorded, so that the
// state a power cut would leave can be rebuilt from the record.

#include "VolumeBytes.h"

#include <cstring>
#include <mutex>
#include <vector>

class MemoryVolume : public VolumeBytes
{
public:
    // A write or a sync, in the order they reached the volume.
    struct Event {
        std::uint64_t offset = 0;
        std::vector<unsigned char> bytes; // none: a sync
        bool isSync() const { return bytes.empty(); }
    };

    explicit MemoryVolume(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}

    std::uint64_t size() const override { return m_bytes.size(); }

    long read(std::uint64_t offset, std::size_t length, const unsigned char **data) override
    {
        if (offset >= m_bytes.size())
            return 0;
        thread_local std::vector<unsigned char> copy;
        const std::size_t done = std::size_t(std::min<std::uint64_t>(length, m_bytes.size() - offset));
        const std::lock_guard lock(m_mutex);
        copy.assign(m_bytes.begin() + std::ptrdiff_t(offset), m_bytes.begin() + std::ptrdiff_t(offset + done));
        *data = copy.data();
        return long(done);
    }

    long write(std::uint64_t offset, const unsigned char *data, std::size_t length) override
    {
        if (offset >= m_bytes.size())
            return 0;
        const std::size_t done = std::size_t(std::min<std::uint64_t>(length, m_bytes.size() - offset));
        const std::lock_guard lock(m_mutex);
        std::memcpy(m_bytes.data() + offset, data, done);
        if (m_recording && done)
            m_events.push_back(Event{offset, std::vector<unsigned char>(data, data + done)});
        return long(done);
    }

    int sync() override
    {
        const std::lock_guard lock(m_mutex);
        if (m_recording)
            m_events.push_back(Event{});
        return 0;
    }

    void record() { m_recording = true; }
    std::size_t eventCount() const
    {
        const std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    std::vector<Event> events() const
    {
        const std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<unsigned char> bytes() const
    {
        const std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<unsigned char> m_bytes;
    bool m_recording = false;
    std::vector<Event> m_events;
};
