#include "browser/DirectoryWatcher.h"

#include "model/FileUtilities.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace {
constexpr uint32_t watchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO // entries
    | IN_MOVE_SELF | IN_DELETE_SELF // the folder itself
    | IN_ONLYDIR;
}

DirectoryWatcher::DirectoryWatcher(const QUrl &url, std::function<void()> handler)
    : DirectoryWatcher(url, watchFolder(FileUtilities::filePath(url)), std::move(handler))
{
}

DirectoryWatcher::DirectoryWatcher(const QUrl &url, int watch, std::function<void()> handler)
    : m_url(url)
    , m_fd(watch)
    , m_handler(std::move(handler))
{
    if (m_fd < 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { readEvents(); });
}

int DirectoryWatcher::watchFolder(const QString &path)
{
    FileUtilities::assertNotMainThread("inotify_add_watch");
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    const QByteArray encoded = FileUtilities::encode(path);
    if (encoded.isEmpty() || ::inotify_add_watch(fd, encoded.constData(), watchedEvents) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

DirectoryWatcher::~DirectoryWatcher()
{
    cancel();
}

void DirectoryWatcher::cancel()
{
    m_notifier.reset();
    if (m_fd >= 0) {
        // Closing the inotify instance drops its watch as well.
        ::close(m_fd);
        m_fd = -1;
    }
}

void DirectoryWatcher::readEvents()
{
    // Drain everything queued, so that a burst becomes one handler call.
    alignas(inotify_event) char buffer[16 * 1024];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            for (ssize_t offset = 0; offset < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                // The watch follows the folder's inode, not its path: once the
                // folder has moved or gone, nothing here reports on the path.
                if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT))
                    m_folderGone = true;
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // EAGAIN: drained; anything else: nothing more to read now
    }
    if (any && m_handler) {
        // The handler may cancel or release this watcher: nothing here touches
        // a member after the call.
        auto handler = m_handler;
        handler();
    }
}
