/*
 * Keeps the last parsed copy of the kernel's mountinfo table. A socket notifier on its descriptor
 * triggers a full re-read after each change. changes compares the old and new readings by mount ID
 * and produces volume-path and disk events, which go one by one to the callback. start reads the
 * baseline; stop drops the notifier and the callback. The descriptor stays open until destruction.
 * parse and changes are static and hold no state, so they can be tested on plain text.
 */
#include "MountTableWatcher.h"

#include <QFile>
#include <QHash>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Mount points and sources escape space, tab, line feed and backslash as
// three octal digits.
QByteArray unescape(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        // The bound ensures three characters follow the backslash. Example: "My\040Disk" becomes
        // "My Disk", because octal 040 is a space. A backslash not followed by three octal digits
        // is copied as it is.
        if (c == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = digits.size() == 3;
            for (char d : digits)
                ok = ok && d >= '0' && d <= '7';
            if (ok) {
                out.append(char(digits.toInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

// The same mount, possibly at another place.
bool sameMount(const MountTableWatcher::Entry &a, const MountTableWatcher::Entry &b)
{
    // The mount point is left out on purpose, so an entry that only moved still matches.
    return a.mountID == b.mountID && a.device == b.device && a.fileSystemType == b.fileSystemType && a.source == b.source;
}
} // namespace

bool MountTableWatcher::Entry::isDisk() const
{
    return source.startsWith(QLatin1String("/dev/")) || fileSystemType == QLatin1String("fuse")
        || fileSystemType == QLatin1String("fuseblk") || fileSystemType.startsWith(QLatin1String("fuse."));
}

MountTableWatcher::MountTableWatcher(const QString &path)
    : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
{
}

MountTableWatcher::~MountTableWatcher()
{
    // The notifier goes first, so it stops watching the descriptor before the descriptor is
    // closed.
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool MountTableWatcher::isAvailable() const
{
    return m_fd >= 0;
}

void MountTableWatcher::start(Callback callback)
{
    // A table that failed to open, or a watcher already started, leaves the call without effect.
    if (m_fd < 0 || m_notifier)
        return;
    m_callback = std::move(callback);
    // A failed first read leaves an empty baseline, so every mount in the next good reading counts
    // as an arrival.
    m_entries = readTable().value_or(std::vector<Entry>());
    // The kernel flags the table with POLLPRI (and POLLERR) after every change.
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Exception);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { tableChanged(); });
}

void MountTableWatcher::stop()
{
    m_notifier.reset();
    m_callback = nullptr;
}

std::optional<std::vector<MountTableWatcher::Entry>> MountTableWatcher::readTable() const
{
    QByteArray text;
    // Every reading must start from the beginning of the file, since earlier reads left the offset
    // at the end.
    if (::lseek(m_fd, 0, SEEK_SET) < 0)
        return std::nullopt;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(m_fd, buffer, sizeof buffer);
        // A read cut short by a signal is retried. Any other error discards the partial text.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        text.append(buffer, count);
    }
    return parse(text);
}

void MountTableWatcher::tableChanged()
{
    // A table that could not be read is not an empty one: keep the last.
    std::optional<std::vector<Entry>> entries = readTable();
    if (!entries)
        return;
    const std::vector<Change> found = changes(m_entries, *entries);
    m_entries = std::move(*entries);
    for (Change change : found) {
        // The callback may call stop(), which clears it. Checking before each delivery ends the
        // loop right there.
        if (!m_callback)
            return;
        m_callback(change);
    }
}

std::vector<MountTableWatcher::Entry> MountTableWatcher::parse(const QByteArray &text)
{
    std::vector<Entry> entries;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const qsizetype separator = fields.indexOf(QByteArrayLiteral("-"), 6);
        if (fields.size() < 6 || separator < 0 || separator + 2 >= fields.size())
            continue;
        bool ok = false;
        Entry entry;
        entry.mountID = fields[0].toInt(&ok);
        // A line whose first field is not a number is dropped rather than stored with mount ID 0.
        if (!ok)
            continue;
        entry.device = fields[2];
        entry.mountPoint = QFile::decodeName(unescape(fields[4]));
        entry.fileSystemType = QString::fromUtf8(unescape(fields[separator + 1]));
        entry.source = QFile::decodeName(unescape(fields[separator + 2]));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<DiskEventSource::Change> MountTableWatcher::changes(const std::vector<Entry> &before, const std::vector<Entry> &after)
{
    QHash<int, const Entry *> earlier;
    QHash<int, const Entry *> later;
    for (const Entry &entry : before)
        earlier.insert(entry.mountID, &entry);
    for (const Entry &entry : after)
        later.insert(entry.mountID, &entry);

    std::vector<Change> found;
    for (const Entry &entry : before) {
        // An ID found in both readings but belonging to a different mount (another device, type or
        // source) is handled as a departure here and an arrival in the second loop. For a disk
        // mount that gives volumePathChanged and diskDisappeared, then diskAppeared and
        // volumePathChanged.
        const Entry *now = later.value(entry.mountID);
        if (now && sameMount(entry, *now)) {
            if (now->mountPoint != entry.mountPoint)
                found.push_back(Change::volumePathChanged); // moved
            continue;
        }
        found.push_back(Change::volumePathChanged);
        if (entry.isDisk())
            found.push_back(Change::diskDisappeared);
    }
    for (const Entry &entry : after) {
        const Entry *then = earlier.value(entry.mountID);
        if (then && sameMount(*then, entry))
            continue;
        if (entry.isDisk())
            found.push_back(Change::diskAppeared);
        found.push_back(Change::volumePathChanged);
    }
    return found;
}
