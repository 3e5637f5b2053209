#include "SystemEventMonitor.h"

#include "platform/DBusScreenLockMonitor.h"
#include "platform/GuiApplicationActivity.h"
#include "platform/LogindSessionActivityMonitor.h"
#include "platform/LogindSleepMonitor.h"

#include <QPointer>
#include <QTimer>

SystemEventMonitor::Sources SystemEventMonitor::Sources::system()
{
    Sources sources;
    sources.sleep = std::make_unique<LogindSleepMonitor>();
    sources.screenLock = std::make_unique<DBusScreenLockMonitor>();
    sources.session = std::make_unique<LogindSessionActivityMonitor>();
    // No mount table watcher: the vault manager's disk monitor watches the
    // same table and reconciles after each change; a second watcher would
    // bring a second reconciliation for every change.
    sources.application = std::make_shared<GuiApplicationActivity>();
    return sources;
}

SystemEventMonitor::SystemEventMonitor(Sources sources, QObject *parent)
    : QObject(parent)
    , m_sources(std::move(sources))
{
}

SystemEventMonitor::~SystemEventMonitor()
{
    // The mount table watcher holds a callback into this object.
    if (m_started && m_sources.disks && m_sources.disks->isAvailable())
        m_sources.disks->stop();
}

void SystemEventMonitor::setOnEvent(Receiver receiver)
{
    m_onEvent = std::move(receiver);
}

void SystemEventMonitor::start()
{
    if (m_started)
        return;
    m_started = true;
    const QPointer<SystemEventMonitor> self(this);
    const auto sender = [self](SystemEvent event) {
        return [self, event] {
            if (self)
                self->deliver(event);
        };
    };

    if (m_sources.sleep) {
        m_sources.sleep->start([self](bool goingToSleep) {
            if (self)
                self->deliver(goingToSleep ? SystemEvent::willSleep : SystemEvent::didWake);
        });
    }
    if (m_sources.session)
        m_sources.session->start(sender(SystemEvent::sessionResignedActive));
    if (m_sources.disks && m_sources.disks->isAvailable()) {
        // One change of the table comes as several calls in a row; they are
        // one event. The table does not say whether a mount came or went, so
        // every change counts: what follows (a reconciliation) is harmless
        // after a mount.
        m_sources.disks->start([self](DiskEventSource::Change) {
            if (!self || self->m_unmountPending)
                return;
            self->m_unmountPending = true;
            QTimer::singleShot(0, self.data(), [self] {
                self->m_unmountPending = false;
                self->deliver(SystemEvent::volumeUnmounted);
            });
        });
    }
    if (m_sources.screenLock)
        m_sources.screenLock->start(sender(SystemEvent::screenLocked));
    if (m_sources.application) {
        m_sources.application->onLeft([self] {
            if (!self)
                return;
            self->m_applicationActive = false;
            self->deliver(SystemEvent::appResignedActive);
        });
        m_sources.application->onBecameActive([self] {
            if (self)
                self->m_applicationActive = true;
        });
        m_sources.application->start();
    }
}

void SystemEventMonitor::setDelayingSleep(bool delaying)
{
    if (m_sources.sleep)
        m_sources.sleep->setDelayingSleep(delaying);
}

bool SystemEventMonitor::isDelayingSleep() const
{
    return m_sources.sleep && m_sources.sleep->isDelayingSleep();
}

void SystemEventMonitor::deliver(SystemEvent event)
{
    if (m_onEvent)
        m_onEvent(event);
}
