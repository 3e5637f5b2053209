#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <optional>

namespace QCoro {
template <typename T>
class Task;
}

// One systemd-logind inhibitor of mode "delay" (for "sleep" or "shutdown"):
// while held, logind waits until we close it, or until its
// InhibitDelayMaxSec has passed. Without a bus or logind, or when logind
// refuses, nothing is held; nothing fails.
class LogindDelayInhibitor final : public QObject
{
    Q_OBJECT
public:
    LogindDelayInhibitor(QDBusConnection bus, QString what, QString why, QObject *parent = nullptr);
    ~LogindDelayInhibitor() override;

    void setHolding(bool holding);
    // True only once logind has handed us the inhibitor.
    bool isHolding() const { return m_inhibitor.has_value(); }

private:
    QCoro::Task<void> acquire();

    QDBusConnection m_bus;
    QString m_what;
    QString m_why;
    bool m_wanted = false;
    bool m_requesting = false;
    // Owns a duplicate of the descriptor; resetting it closes it.
    std::optional<QDBusUnixFileDescriptor> m_inhibitor;
};
