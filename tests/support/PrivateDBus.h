#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A D-Bus daemon of the test's own, with no service files: nothing on it is
// started on demand, every service is one the test put there itself. It
// goes with the object.
class PrivateDBus
{
public:
    PrivateDBus();
    ~PrivateDBus();
    PrivateDBus(const PrivateDBus &) = delete;
    PrivateDBus &operator=(const PrivateDBus &) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    // The address to connect to, empty when the daemon did not start.
    QString address() const { return m_address; }
    QString errorString() const { return m_error; }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
};
