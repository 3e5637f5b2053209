#pragma once

#include "Biometry.h"

#include <QDBusConnection>

#include <chrono>

// Biometry through fprintd (net.reactivated.Fprint). Available when fprintd
// has a default reader and the user has enrolled fingers there; a check claims
// the reader, verifies any enrolled finger once and releases it again.
class FprintdBiometry : public Biometry
{
public:
    // How long a check waits for a finger before it counts as cancelled.
    static constexpr std::chrono::milliseconds defaultTimeout{30000};

    // `bus` is where fprintd lives (the system bus); `userName` whose fingers
    // count (the user running the process when empty).
    explicit FprintdBiometry(QDBusConnection bus = QDBusConnection::systemBus(), QString userName = {},
                             std::chrono::milliseconds timeout = defaultTimeout);

    // Blocks for at most a few seconds on the bus.
    Status status() const override;
    QCoro::Task<VerificationResult> verify(QString reason) override;

private:
    QDBusConnection m_bus;
    QString m_userName;
    std::chrono::milliseconds m_timeout;
};
