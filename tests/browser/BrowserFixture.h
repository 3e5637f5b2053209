#pragma once

// Shared by the browser model's tests; include after BrowserTestSupport.h.
#include "BrowserTestSupport.h"
#include "support/ManualClock.h"
#include "support/RecordingWorkspace.h"
#include "support/TestEnvironment.h"

#include "browser/FileBrowserManager.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>

#include <memory>

// A vault in a temporary folder ("vault", with "outside" beside it), a browser
// on it with a hand-driven clock and a workspace that only records.
struct BrowserFixture {
    TestEnvironment environment;
    Sandbox sandbox;
    ManualClock clock;
    RecordingWorkspace workspace;
    std::shared_ptr<FileBrowserManager> browser;

    BrowserFixture() { browser = makeBrowser(sandbox.root()); }
    ~BrowserFixture()
    {
        // The browser goes before the clock that its waits are booked on.
        browser.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // `list` stands in for the file service's listing when given.
    std::shared_ptr<FileBrowserManager> makeBrowser(const QUrl &root,
                                                    decltype(FileBrowserManager::Environment::list) list = {})
    {
        FileBrowserManager::Environment env;
        env.workspace = &workspace;
        env.clock = &clock;
        env.list = std::move(list);
        return FileBrowserManager::create(root, BrowserViewMode::list, true, env);
    }

    QUrl url(const QString &relative) const
    {
        return relative.isEmpty() ? sandbox.root() : sandbox.url(QStringLiteral("vault/") + relative);
    }

    // Lists the shown folder and waits for it.
    void list() { QCoro::waitFor(browser->reload()); }

    // Lets every task already posted start and every listing under way end.
    void settle()
    {
        bool posted = false;
        QTimer::singleShot(0, [&] { posted = true; });
        QTRY_VERIFY(posted);
        QTRY_VERIFY(!browser->isLoading());
    }

    QStringList names(const QList<FileItem> &items) const
    {
        QStringList result;
        for (const FileItem &item : items)
            result.append(item.name);
        return result;
    }
    QStringList visibleNames() const { return names(browser->visibleItems()); }
    QStringList listedNames() const
    {
        QStringList result = names(browser->directoryItems());
        result.sort();
        return result;
    }

    std::optional<FileItem> item(const QString &name) const
    {
        for (const FileItem &candidate : browser->directoryItems()) {
            if (candidate.name == name)
                return candidate;
        }
        return std::nullopt;
    }
};

// Holds back all file-service work (it runs on the global thread pool) until
// released, so a test can act while a listing is certainly still under way.
class PoolGate
{
public:
    PoolGate()
        : m_savedMax(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QThreadPool::globalInstance()->start([gate = m_gate] { gate->acquire(); });
    }
    ~PoolGate() { release(); }

    void release()
    {
        if (m_released)
            return;
        m_released = true;
        m_gate->release();
        QThreadPool::globalInstance()->setMaxThreadCount(m_savedMax);
    }

private:
    int m_savedMax;
    bool m_released = false;
    // Shared with the blocking job, which may start only after the gate has gone.
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
};

// Runs a task and notes when it has ended, so a test can drive the clock
// while it runs.
struct Tracked {
    bool done = false;
};

inline QCoro::Task<> track(QCoro::Task<> task, std::shared_ptr<Tracked> tracked)
{
    co_await std::move(task);
    tracked->done = true;
}
