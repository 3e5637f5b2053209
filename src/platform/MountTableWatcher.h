#pragma once

#include "DiskEventSource.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

// Disk events from the kernel's mount table. Every mount, unmount or move
// makes /proc/self/mountinfo signal POLLPRI; the table is then read again and
// compared with the last one. Each mount that came, went or moved is a volume
// path change; one of a block device or a FUSE file system is also a disk that
// appeared or disappeared. A change of mount options alone reports nothing.
class MountTableWatcher : public DiskEventSource
{
public:
    // One line of the mount table, as far as we look at it.
    struct Entry {
        int mountID = 0;
        QByteArray device; // major:minor
        QString mountPoint;
        QString fileSystemType;
        QString source;
        bool operator==(const Entry &) const = default;

        // A block device or a FUSE file system: what an attached image brings.
        bool isDisk() const;
    };

    // Opens the table at once; a table that cannot be opened leaves the
    // watcher unavailable.
    explicit MountTableWatcher(const QString &path = QStringLiteral("/proc/self/mountinfo"));
    ~MountTableWatcher() override;

    bool isAvailable() const override;
    void start(Callback callback) override;
    void stop() override;

    // The entries of a mountinfo text; malformed lines are skipped.
    static std::vector<Entry> parse(const QByteArray &text);
    // What happened between two readings of the table, in a stable order:
    // departures first, then arrivals, each in table order.
    static std::vector<Change> changes(const std::vector<Entry> &before, const std::vector<Entry> &after);

private:
    std::optional<std::vector<Entry>> readTable() const;
    void tableChanged();

    int m_fd = -1;
    Callback m_callback;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<Entry> m_entries;
};
