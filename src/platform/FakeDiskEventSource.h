#pragma once

#include "DiskEventSource.h"

#include <atomic>
#include <memory>
#include <mutex>

class QObject;

// A disk event source for tests: changes are sent by hand, from any thread,
// and arrive on the thread that started the source, as the system's would.
class FakeDiskEventSource : public DiskEventSource
{
public:
    explicit FakeDiskEventSource(bool available = true);
    ~FakeDiskEventSource() override;

    bool isAvailable() const override;
    void start(Callback callback) override;
    void stop() override;

    // Delivers a change when the source is started; does nothing otherwise.
    void send(Change change);

    int startCount() const { return m_starts; }
    int stopCount() const { return m_stops; }

private:
    bool m_available;
    std::atomic<int> m_starts = 0;
    std::atomic<int> m_stops = 0;
    std::mutex m_lock;
    std::unique_ptr<QObject> m_context; // lives on the starting thread
    std::shared_ptr<Callback> m_callback;
};
