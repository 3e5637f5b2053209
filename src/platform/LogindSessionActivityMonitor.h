#pragma once

#include "SessionActivityMonitor.h"

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

#include <optional>

namespace QCoro {
template<typename T>
class Task;
}

// The Active property of our logind session turning false. Without a system
// bus, logind or a session of ours nothing is delivered; nothing fails.
class LogindSessionActivityMonitor final : public QObject, public SessionActivityMonitor
{
    Q_OBJECT
public:
    explicit LogindSessionActivityMonitor(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);

    void start(Callback callback) override;

private Q_SLOTS:
    void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    QCoro::Task<void> watchSession();
    QCoro::Task<void> readActive(bool announce);
    void activeIs(bool active);

    QDBusConnection m_bus;
    Callback m_callback;
    bool m_started = false;
    QString m_sessionPath;
    // Unknown until first read; until then a change to inactive counts as a switch.
    std::optional<bool> m_active;
};
