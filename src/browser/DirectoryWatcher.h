#pragma once

#include <QUrl>

#include <functional>
#include <memory>

class QSocketNotifier;

// Watches one folder for entries added, removed or renamed and for the folder
// itself being moved or deleted, through inotify. The watch holds no open
// descriptor on the folder, so it never keeps a volume from being unmounted.
// The handler runs on the thread that made the watcher, once per batch of
// events read together.
class DirectoryWatcher
{
public:
    // Starts watching on the calling thread: a path lookup, which the main
    // thread leaves to a worker through watchFolder().
    DirectoryWatcher(const QUrl &url, std::function<void()> handler);
    // Takes over a watch that watchFolder() opened (-1: none).
    DirectoryWatcher(const QUrl &url, int watch, std::function<void()> handler);
    // An inotify instance that watches the folder at `path`; -1 when it
    // cannot be watched. Blocking: for a worker.
    static int watchFolder(const QString &path);
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher &) = delete;
    DirectoryWatcher &operator=(const DirectoryWatcher &) = delete;

    const QUrl &url() const { return m_url; }

    // Whether changes at the folder's path are reported: false when it could
    // not be watched (missing, not a folder, no inotify), once the folder has
    // been moved or deleted or its volume unmounted, and after cancel().
    bool isWatching() const { return m_fd >= 0 && !m_folderGone; }

    // Stops watching for good; no handler call follows.
    void cancel();

private:
    void readEvents();

    QUrl m_url;
    int m_fd = -1;
    bool m_folderGone = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void()> m_handler;
};
