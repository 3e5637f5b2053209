#include "DiskMonitor.h"

#include "platform/MountTableWatcher.h"

#include <QTimer>

DiskMonitor::DiskMonitor(Handler handler)
    : DiskMonitor(std::move(handler), std::make_unique<MountTableWatcher>())
{
}

DiskMonitor::DiskMonitor(Handler handler, std::unique_ptr<DiskEventSource> source)
    : m_session(std::move(source))
    , m_handler(std::move(handler))
{
    m_queue.setObjectName(QStringLiteral("com.tesselon.Vault.disk-monitor"));
}

DiskMonitor::~DiskMonitor()
{
    if (!m_started)
        return;
    m_started = false;
    runOnQueue([this] {
        m_session->stop();
        // The handler does not depend on the monitor: a call already scheduled
        // is made now rather than dropped.
        const bool pending = m_pending->isActive();
        delete m_pending;
        m_pending = nullptr;
        if (pending && m_handler)
            m_handler();
    });
    m_queue.quit();
    m_queue.wait();
    // The thread has ended, so its objects may go from here.
    m_queueContext.reset();
}

void DiskMonitor::start()
{
    if (!m_session || !m_session->isAvailable() || m_started)
        return;
    m_started = true;
    m_queue.start();
    m_queueContext = std::make_unique<QObject>();
    m_queueContext->moveToThread(&m_queue);
    runOnQueue([this] {
        m_pending = new QTimer;
        m_pending->setSingleShot(true);
        m_pending->setTimerType(Qt::PreciseTimer);
        m_pending->setInterval(settleDelay);
        QObject::connect(m_pending, &QTimer::timeout, [this] {
            if (m_handler)
                m_handler();
        });
        m_session->start([this](DiskEventSource::Change) { scheduleHandler(); });
    });
}

void DiskMonitor::scheduleHandler()
{
    // Restarting the timer drops the call that was waiting: only the last
    // change of a burst leads to a call.
    m_pending->start();
}

void DiskMonitor::runOnQueue(const std::function<void()> &work)
{
    if (QThread::currentThread() == &m_queue)
        work();
    else
        QMetaObject::invokeMethod(m_queueContext.get(), work, Qt::BlockingQueuedConnection);
}
