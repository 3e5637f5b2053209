#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

// Brings SIGTERM, SIGINT and SIGHUP into the event loop: the handler only
// writes the signal's number to a pipe (the one thing a handler may safely
// do), and the main thread reads it and emits `received`. One per process.
class SignalRouter : public QObject
{
    Q_OBJECT
public:
    // Installs the handlers for `signals`. Fails (isActive() false) when the
    // pipe cannot be made or another router is active.
    explicit SignalRouter(QList<int> signalNumbers, QObject *parent = nullptr);
    // Puts the previous handlers back.
    ~SignalRouter() override;

    bool isActive() const { return m_notifier != nullptr; }
    static QList<int> quitSignals();

signals:
    void received(int signalNumber);

private:
    void readPipe();

    QList<int> m_signals;
    QSocketNotifier *m_notifier = nullptr;
};
