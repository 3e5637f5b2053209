/*
 * Brings chosen POSIX signals into the Qt event loop through a self-pipe. forwardSignal writes
 * each signal's number as one byte to the pipe. A QSocketNotifier on the read end calls readPipe
 * on the main thread, and readPipe emits received once per byte. The pipe ends and the displaced
 * handlers sit in file-scope statics, so only the router that builds the pipe installs handlers.
 */
#include "SignalRouter.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int writeEnd = -1;
int readEnd = -1;
// Indexed by signal number; holds each handler the constructor replaced, for the destructor to
// restore.
struct sigaction previous[NSIG];

extern "C" void forwardSignal(int number)
{
    // write may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a signal the loop will read.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = saved;
}
} // namespace

QList<int> SignalRouter::quitSignals()
{
    return {SIGTERM, SIGINT, SIGHUP};
}

SignalRouter::SignalRouter(QList<int> signalNumbers, QObject *parent)
    : QObject(parent)
    , m_signals(std::move(signalNumbers))
{
    // An open pipe means another router holds the handlers; this one stays inactive with a null
    // notifier, and its destructor does nothing.
    if (writeEnd >= 0)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    readEnd = ends[0];
    writeEnd = ends[1];
    m_notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalRouter::readPipe);

    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : std::as_const(m_signals))
        ::sigaction(number, &action, &previous[number]);
}

SignalRouter::~SignalRouter()
{
    if (!m_notifier)
        return;
    for (const int number : std::as_const(m_signals))
        ::sigaction(number, &previous[number], nullptr);
    delete m_notifier;
    ::close(readEnd);
    ::close(writeEnd);
    readEnd = writeEnd = -1;
}

void SignalRouter::readPipe()
{
    unsigned char bytes[16];
    ssize_t count;
    // The read end is non-blocking, so the loop drains every pending byte and ends when read finds
    // nothing more.
    while ((count = ::read(readEnd, bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < count; ++i)
            emit received(bytes[i]);
}
