#pragma once

#include "SystemEvent.h"

#include "platform/ApplicationActivity.h"
#include "platform/DiskEventSource.h"
#include "platform/ScreenLockMonitor.h"
#include "platform/SessionActivityMonitor.h"
#include "platform/SleepMonitor.h"

#include <QObject>

#include <functional>
#include <memory>

// Turns what the system announces into SystemEvents for the automatic
// locking, each delivered on the main thread:
// - willSleep / didWake: the machine is about to sleep / woke up;
// - screenLocked: a screen saver locked the screen, or our login session was locked;
// - sessionResignedActive: another session took over the seat;
// - volumeUnmounted: the mount table changed (not watched by the system's
//   sources: the disk monitor reconciles after every change of it already);
// - appResignedActive: the user switched away from this application.
// A source that is missing or cannot reach its service reports nothing; the
// others go on.
class SystemEventMonitor : public QObject
{
    Q_OBJECT
public:
    using Receiver = std::function<void(SystemEvent)>;

    // Where the events come from; any of them may be absent.
    struct Sources {
        std::unique_ptr<SleepMonitor> sleep;
        std::unique_ptr<ScreenLockMonitor> screenLock;
        std::unique_ptr<SessionActivityMonitor> session;
        std::unique_ptr<DiskEventSource> disks;
        // May be shared with other users of the application's state.
        std::shared_ptr<ApplicationActivity> application;

        // logind, the screen savers, the mount table and the application's state.
        static Sources system();
    };

    // Builds the sources' objects but starts nothing.
    explicit SystemEventMonitor(Sources sources = Sources::system(), QObject *parent = nullptr);
    ~SystemEventMonitor() override;

    // Who hears of the events, in place of any earlier receiver; none: nobody.
    void setOnEvent(Receiver receiver);

    // Starts every source. Call on the main thread; a second call does nothing.
    void start();
    bool isStarted() const { return m_started; }

    // Whether the user is in this application: false from a switch away
    // until it is active again. True until the first switch away.
    bool isApplicationActive() const { return m_applicationActive; }

    // Holds the machine back from sleeping (for as long as the system allows)
    // until turned off; does nothing without a sleep source.
    void setDelayingSleep(bool delaying);
    bool isDelayingSleep() const;

private:
    void deliver(SystemEvent event);

    Sources m_sources;
    Receiver m_onEvent;
    bool m_started = false;
    // One burst of mount table changes counts once.
    bool m_unmountPending = false;
    bool m_applicationActive = true;
};
