/*
 * The Model is fed the workload's ops one by one, in index order, through apply(). It keeps a full
 * snapshot of each item's content and attributes per op, and each name's history of occupants,
 * keyed by (parent item index, name). observe() walks a real volume breadth-first into Seen
 * records, and keptTree() builds the same shape from the model's current names. A StateCheck is
 * built from a finished model, the ops and a cut point in the log. Its check() matches a seen tree
 * by inode and names against what the ops that began, and the syncs that ended, before that point
 * allow. Results go to its failures list and promise counters.
 */
#pragma once

// The power-cut tests' workload as ops on paths, the model of what each op
// did to which item and name, a volume's tree as seen, and the check of a
// crash state's tree against the model at the state's point in the log.

#include "ServedVolume.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// check() sets aside the root entry with this name, and only direct children of it are reported;
// the model's own entry of that name at the root is never checked for being missing.
inline const QByteArray lostAndFoundName = "lost+found";

// ---------------------------------------------------------------------------
// The workload: what is done to the vault, by path, in order.

struct Op {
    enum Kind {
        Attach, Eject, Kill, Grow, Mkdir, Create, Write, ZeroRange, Rewrite, Fsync, Rename, Exchange, SetXattr, Unlink, Rmdir, Settle,
        Scatter,     // `data` in pieces of `length` bytes, each `stride` after the one before
        Preallocate, // `count` ranges of `length` bytes, each `stride` after the one before, the size kept
        Punch,       // `count` holes of `length` bytes, each `stride` after the one before
        FillFree,    // preallocates all the free space the vault has, the size kept
        Truncate,    // to `length` bytes
        Phase,       // nothing done: where a part of the workload begins, named `path`
    };
    Kind kind = Settle;
    QByteArray path;
    QByteArray other; // the second path of a rename or exchange, an attribute's name
    QByteArray data;  // a file's bytes, an attribute's value
    qint64 offset = 0;
    qint64 length = 0;
    qint64 stride = 0;
    // Used by Preallocate and Punch; Scatter derives its piece count from the data size and
    // `length` instead.
    qint64 count = 1;
    // Indices of log records; -1 means no marker was recorded, and then began() or synced() in
    // StateCheck never count the op as begun or finished.
    qsizetype begin = -1; // the records of its markers in the log
    qsizetype end = -1;

    // A one-line human description used in reports; it reads only the fields each kind uses.
    QString text() const
    {
        const QString p = QString::fromUtf8(path);
        const QString o = QString::fromUtf8(other);
        switch (kind) {
        case Attach:
            return QStringLiteral("attach");
        case Eject:
            return QStringLiteral("eject");
        case Kill:
            return QStringLiteral("SIGKILL of the server, then eject");
        case Grow:
            // Shown in whole MiB by a right shift: a `length` of 67108864 prints as 64.
            return QStringLiteral("grow to %1 MiB").arg(length >> 20);
        case Mkdir:
            return QStringLiteral("mkdir %1").arg(p);
        case Create:
            return QStringLiteral("create %1 (%2 bytes)").arg(p).arg(data.size());
        case Write:
            return QStringLiteral("write %1 bytes at %2 of %3").arg(data.size()).arg(offset).arg(p);
        case ZeroRange:
            return QStringLiteral("ZERO_RANGE %1+%2 of %3").arg(offset).arg(length).arg(p);
        case Rewrite:
            return QStringLiteral("truncate and rewrite %1 (%2 bytes)").arg(p).arg(data.size());
        case Fsync:
            // An empty path names the root folder, so it prints as "/".
            return QStringLiteral("fsync %1").arg(p.isEmpty() ? QStringLiteral("/") : p);
        case Rename:
            return QStringLiteral("rename %1 to %2").arg(p, o);
        case Exchange:
            return QStringLiteral("exchange %1 and %2").arg(p, o);
        case SetXattr:
            return QStringLiteral("setxattr %1 %2 (%3 bytes)").arg(p, o).arg(data.size());
        case Unlink:
            return QStringLiteral("unlink %1").arg(p);
        case Rmdir:
            return QStringLiteral("rmdir %1").arg(p);
        case Settle:
            return QStringLiteral("fsync of every file and folder");
        case Scatter:
            // std::max keeps a zero `length` from dividing by zero; the count is an integer
            // quotient.
            return QStringLiteral("write %1 pieces of %2 bytes every %3 from %4 of %5").arg(data.size() / std::max<qint64>(length, 1)).arg(length).arg(stride).arg(offset).arg(p);
        case Preallocate:
            return QStringLiteral("fallocate KEEP_SIZE %1 x %2 bytes every %3 from %4 of %5").arg(count).arg(length).arg(stride).arg(offset).arg(p);
        case Punch:
            return QStringLiteral("PUNCH_HOLE %1 x %2 bytes every %3 from %4 of %5").arg(count).arg(length).arg(stride).arg(offset).arg(p);
        case FillFree:
            return QStringLiteral("fallocate KEEP_SIZE all the free space at %1 of %2").arg(offset).arg(p);
        case Truncate:
            return QStringLiteral("truncate %1 to %2 bytes").arg(p).arg(length);
        case Phase:
            return QStringLiteral("phase: %1").arg(p);
        }
        // Reached only when `kind` holds a value outside the enum.
        return {};
    }
};

// ---------------------------------------------------------------------------
// The model: what each item and each name went through, op by op.

using Key = std::pair<int, QByteArray>; // parent item, name

// A complete snapshot of a file after one op: apply() copies the previous snapshot and changes it,
// so no version depends on the ones before it.
struct Version {
    int op = -1; // -1: there before the recording
    QByteArray bytes;
    std::map<QByteArray, QByteArray> xattrs;
    // A Rewrite appends two versions that both carry this flag and the same op: the emptied file,
    // then the new bytes.
    bool rewrite = false; // made by a truncate and rewrite
};

// An item's id is its index in Model::items; items are never removed, only marked by `destroyed`.
struct Item {
    bool folder = false;
    QByteArray label; // its first path
    // Zero when the inodes map given to apply() had no entry for the creating op, since
    // QHash::value then returns 0.
    quint64 ino = 0;
    // -1 for items that existed before the recording; began(-1) is true, so they always count as
    // created.
    int created = -1;
    int destroyed = -1;  // the op that took its last name
    int replacing = -1;  // the op that renamed it over another file
    // The name it took over, where checkContent() demands the whole pre-rename content.
    Key replacingAt;
    QList<Version> versions;
    // Op indices in apply order: its own fsyncs plus every Settle and Eject applied after the item
    // was added.
    QList<int> syncs; // ops that promised its content and attributes
};

// One name in one folder over the whole workload, kept even after the name is removed.
struct Entry {
    // The item under the name before the recording, -1 for none.
    int initial = -1;
    // Appended in op order, including removals with item -1, so StateCheck::allowed() can split
    // them at the last finished sync.
    QList<std::pair<int, int>> changes; // op, item (-1: no item)
    // Fsyncs of its folder and Settle or Eject ops applied after the entry existed.
    QList<int> syncs;
    // Set on both names a rename or exchange touched; it only picks the failure's category.
    bool renamed = false;
};

// Items and names as the ops left them, plus everything each went through on the way.
class Model
{
public:
    Model()
    {
        Item root;
        root.folder = true;
        root.label = "/";
        root.ino = 1; // FUSE's root
        // The root gets a pre-recording version so that checks reading versions.last() never meet
        // an empty list.
        root.versions.append(Version{});
        items.append(root);
    }

    // Index 0 is the root; Key.first refers to these indices.
    QList<Item> items;
    // Every name ever used; only m_current says which are live now.
    std::map<Key, Entry> entries;

    // Registers an item present at the top level before the recording; a second call with the same
    // name leaves the earlier item without a name.
    void addExisting(const QByteArray &name, quint64 ino, bool folder)
    {
        Item item;
        item.folder = folder;
        item.label = name;
        item.ino = ino;
        item.versions.append(Version{});
        items.append(item);
        // Both the history's starting occupant and the live name point at the new item.
        entries[{0, name}].initial = int(items.size() - 1);
        m_current[{0, name}] = int(items.size() - 1);
    }

    // An empty text when the op applies, else why not.
    QString apply(const Op &op, int index, const QHash<int, quint64> &inodes)
    {
        // Splits at the last slash: "a/b/c" gives the current item at "a/b" and the name "c"; a
        // path without a slash lands in the root. False when the parent path names nothing now.
        const auto keyOf = [&](const QByteArray &path, Key &key) {
            const qsizetype slash = path.lastIndexOf('/');
            const int parent = slash < 0 ? 0 : find(path.left(slash));
            key = {parent, path.mid(slash + 1)};
            return parent >= 0;
        };
        Key key;
        // `index` is the op's position in the workload and serves as its op number everywhere;
        // calls must come in increasing index order, since histories are later split by comparing
        // op numbers.
        switch (op.kind) {
        case Op::Mkdir:
        case Op::Create: {
            // The failure text is returned, and the model is left unchanged.
            if (!keyOf(op.path, key))
                return QStringLiteral("no folder for %1").arg(QString::fromUtf8(op.path));
            Item item;
            item.folder = op.kind == Op::Mkdir;
            item.label = op.path;
            // 0 when no inode was recorded for this op.
            item.ino = inodes.value(index);
            item.created = index;
            // The first version holds the op's data as given, with no attributes.
            item.versions.append(Version{index, op.data, {}, false});
            items.append(item);
            set(key, int(items.size() - 1), index);
            return {};
        }
        // No version is added: KEEP_SIZE leaves the size, and the new blocks read as the zeros
        // that were already there, so only the path is checked.
        case Op::Preallocate:
        case Op::FillFree:
            // Blocks that read as zeros, past the end or over holes that did.
            return find(op.path) < 0 ? QStringLiteral("no item %1").arg(QString::fromUtf8(op.path)) : QString();
        case Op::Write:
        case Op::Scatter:
        case Op::ZeroRange:
        case Op::Punch:
        case Op::Truncate:
        case Op::Rewrite:
        case Op::SetXattr: {
            const int id = find(op.path);
            if (id < 0)
                return QStringLiteral("no item %1").arg(QString::fromUtf8(op.path));
            // Starting from a copy of the newest snapshot keeps each version complete; the flag is
            // cleared because only Rewrite sets it.
            Version next = items[id].versions.last();
            next.op = index;
            next.rewrite = false;
            // Grows the file with zeros when the write ends past it: 3 bytes at offset 10 of a
            // 4-byte file give 13 bytes, with 4..9 zero.
            const auto write = [&next](qint64 offset, const char *bytes, qint64 length) {
                if (next.bytes.size() < offset + length)
                    next.bytes.resize(offset + length, '\0');
                std::memcpy(next.bytes.data() + offset, bytes, size_t(length));
            };
            // Clamped to the current size and never grows the file: zeroing 50 bytes at 90 of a
            // 100-byte file clears only 90..99.
            const auto zero = [&next](qint64 offset, qint64 length) {
                if (offset < next.bytes.size())
                    std::memset(next.bytes.data() + offset, 0, size_t(std::min(length, next.bytes.size() - offset)));
            };
            if (op.kind == Op::Write) {
                write(op.offset, op.data.constData(), op.data.size());
            } else if (op.kind == Op::Scatter) {
                // Piece p takes `length` bytes of data from p*length and lands at offset +
                // p*stride; with 10 bytes, length 4, stride 8 and offset 0, the pieces of 4, 4 and
                // 2 bytes land at 0, 8 and 16, for an 18-byte file.
                for (qint64 piece = 0; piece * op.length < op.data.size(); ++piece)
                    write(op.offset + piece * op.stride, op.data.constData() + piece * op.length,
                          std::min(op.length, op.data.size() - piece * op.length));
            } else if (op.kind == Op::ZeroRange) {
                zero(op.offset, op.length);
            } else if (op.kind == Op::Punch) {
                // Each hole goes through zero(), so holes past the end change nothing.
                for (qint64 hole = 0; hole < op.count; ++hole)
                    zero(op.offset + hole * op.stride, op.length);
            } else if (op.kind == Op::Truncate) {
                // Shrinks, or extends with zeros.
                next.bytes.resize(op.length, '\0');
            } else if (op.kind == Op::Rewrite) {
                // The emptied state is appended on its own, so a crash state may show the file
                // truncated but not yet rewritten.
                next.rewrite = true;
                next.bytes.clear();
                items[id].versions.append(next);
                next.bytes = op.data;
            } else {
                // The attribute named by `other` gets the op's data, replacing any value it had.
                next.xattrs[op.other] = op.data;
            }
            items[id].versions.append(next);
            return {};
        }
        case Op::Fsync: {
            const int id = find(op.path);
            if (id < 0)
                return QStringLiteral("no item %1").arg(QString::fromUtf8(op.path));
            // A file's fsync promises its content and attributes only, not the name it sits under.
            items[id].syncs.append(index);
            // A folder's fsync also promises every name ever made in it, including names already
            // removed.
            if (items[id].folder) {
                for (auto &[entryKey, entry] : entries) {
                    if (entryKey.first == id)
                        entry.syncs.append(index);
                }
            }
            return {};
        }
        case Op::Rename:
        // `key` is the source's name and `to` the target's.
        case Op::Exchange: {
            Key to;
            const int id = find(op.path);
            if (id < 0 || !keyOf(op.path, key) || !keyOf(op.other, to))
                return QStringLiteral("no item %1 or no folder for %2").arg(QString::fromUtf8(op.path), QString::fromUtf8(op.other));
            // count() guards the lookup, since operator[] would insert a live entry for the
            // target.
            const int other = m_current.count(to) ? m_current[to] : -1;
            // Exchange swaps occupants, so both names must be live; a rename empties the source
            // name.
            if (op.kind == Op::Exchange) {
                if (other < 0)
                    return QStringLiteral("nothing to exchange at %1").arg(QString::fromUtf8(op.other));
                set(key, other, index);
            } else {
                set(key, -1, index);
                // A rename over an existing file ends that file and marks the moved one as
                // replacing it at `to`.
                if (other >= 0) {
                    items[other].destroyed = index;
                    items[id].replacing = index;
                    items[id].replacingAt = to;
                }
            }
            set(to, id, index);
            // Recorded for both names, for the failure category only.
            entries[key].renamed = entries[to].renamed = true;
            return {};
        }
        case Op::Unlink:
        case Op::Rmdir: {
            const int id = find(op.path);
            // The item is marked destroyed by this op even though its entry history stays.
            if (id < 0 || !keyOf(op.path, key))
                return QStringLiteral("no item %1").arg(QString::fromUtf8(op.path));
            set(key, -1, index);
            items[id].destroyed = index;
            return {};
        }
        // Promises every item and every entry existing at this point; names made later get none
        // from it.
        case Op::Settle:
        case Op::Eject:
            for (Item &item : items)
                item.syncs.append(index);
            for (auto &[entryKey, entry] : entries)
                entry.syncs.append(index);
            return {};
        // These change neither the tree nor any promise in the model.
        case Op::Attach:
        case Op::Kill:
        case Op::Grow:
        case Op::Phase:
            return {};
        }
        return {};
    }

    // The item at `path` now, -1 for none.
    int find(const QByteArray &path) const
    {
        // An empty path is the root.
        int at = 0;
        if (path.isEmpty())
            return at;
        // Walks one component at a time through live names only; a file as a parent simply has no
        // children, so the walk returns -1.
        for (const QByteArray &name : path.split('/')) {
            const auto found = m_current.find({at, name});
            if (found == m_current.end())
                return -1;
            at = found->second;
        }
        return at;
    }

    // The names in a folder now, by name.
    QList<std::pair<QByteArray, int>> children(int folder) const
    {
        // m_current is ordered by (parent, name), so the result comes out sorted by name bytes,
        // the same order observe() gets from std::sort; keptTree() depends on this.
        QList<std::pair<QByteArray, int>> found;
        for (const auto &[key, item] : m_current) {
            if (key.first == folder)
                found.append({key.second, item});
        }
        return found;
    }

    // Where an entry is, for messages.
    QString pathOf(const Key &key) const
    {
        // A folder is named by its label, its first path, so names in a renamed folder print under
        // the folder's old path.
        return QString::fromUtf8(key.first == 0 ? key.second : items[key.first].label + '/' + key.second);
    }

private:
    // Every change goes into the entry's history before the live map is updated; item -1 removes
    // the live name.
    void set(const Key &key, int item, int op)
    {
        entries[key].changes.append({op, item});
        if (item < 0)
            m_current.erase(key);
        else
            m_current[key] = item;
    }

    // Names live now, each with its item; entries keeps the full history.
    std::map<Key, int> m_current;
};

// ---------------------------------------------------------------------------
// What a crash state's volume shows.

struct Seen {
    // Always an earlier index, since observe() and keptTree() append a folder before anything in
    // it.
    int parent = -1; // index in the list, -1 for the root
    // Empty only for a folder that could not be listed; check() reports such records as read
    // errors.
    QByteArray name;
    QByteArray path;
    quint64 ino = 0;
    bool folder = false;
    // Read only for regular files.
    QByteArray bytes;
    // From lstat, so it can differ from the number of bytes read.
    qint64 size = 0;
    // Later failures on the same item replace earlier messages.
    QString error;
    std::map<QByteArray, QByteArray> xattrs;
};

// Only "user." attributes, through the l-variants, so a symlink's own attributes are read rather
// than its target's; names and values are read into fixed 64 KiB buffers.
inline std::map<QByteArray, QByteArray> userXattrs(const QByteArray &path, QString *error)
{
    std::map<QByteArray, QByteArray> found;
    QByteArray names(65536, '\0');
    const ssize_t length = ::llistxattr(path.constData(), names.data(), size_t(names.size()));
    // On a failed listing, no attributes are returned and the error is set.
    if (length < 0) {
        *error = QStringLiteral("listxattr: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return found;
    }
    // The name list ends with a NUL, so the split yields a trailing empty name, which fails the
    // prefix test like every non-user name.
    for (const QByteArray &name : names.left(length).split('\0')) {
        if (!name.startsWith("user."))
            continue;
        QByteArray value(65536, '\0');
        const ssize_t size = ::lgetxattr(path.constData(), name.constData(), value.data(), size_t(value.size()));
        // A failure on one attribute leaves that attribute out and sets the error; a later failure
        // replaces the message.
        if (size < 0)
            *error = QStringLiteral("getxattr %1: %2").arg(QString::fromUtf8(name), QString::fromLocal8Bit(std::strerror(errno)));
        else
            found[name] = value.left(size);
    }
    return found;
}

// Every item below `root`, folders before what they hold.
inline QList<Seen> observe(const QByteArray &root)
{
    QList<Seen> seen;
    // A breadth-first queue of (seen index of the folder, its path); the root has index -1 and an
    // empty path.
    QList<std::pair<int, QByteArray>> folders{{-1, QByteArray()}};
    while (!folders.isEmpty()) {
        const auto [parent, relative] = folders.takeFirst();
        // Subfolder paths are queued with a leading slash, so appending them to `root` gives the
        // folder's place.
        DIR *folder = ::opendir((root + relative).constData());
        // An unlistable folder becomes a record with a path and an error but no name.
        if (!folder) {
            Seen broken;
            broken.parent = parent;
            broken.path = relative;
            broken.error = QStringLiteral("cannot list: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            seen.append(broken);
            continue;
        }
        QList<QByteArray> names;
        while (const dirent *entry = ::readdir(folder)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        ::closedir(folder);
        // Sorting by bytes makes the order independent of the directory's own order.
        std::sort(names.begin(), names.end());
        for (const QByteArray &name : names) {
            Seen item;
            item.parent = parent;
            item.name = name;
            item.path = relative.isEmpty() ? name : relative + '/' + name;
            const QByteArray full = root + '/' + item.path;
            struct stat info;
            // lstat does not follow symlinks; a failed lstat leaves only the name and the error.
            if (::lstat(full.constData(), &info) != 0) {
                item.error = QStringLiteral("lstat: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
                seen.append(item);
                continue;
            }
            item.ino = info.st_ino;
            item.folder = S_ISDIR(info.st_mode);
            item.size = info.st_size;
            // Content is read only for regular files.
            if (S_ISREG(info.st_mode)) {
                const int fd = ::open(full.constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    item.error = QStringLiteral("open: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
                } else {
                    char buffer[65536];
                    for (;;) {
                        const ssize_t got = ::read(fd, buffer, sizeof buffer);
                        // A read error stops the loop, and the bytes read so far are kept.
                        if (got < 0) {
                            item.error = QStringLiteral("read at %1: %2").arg(item.bytes.size()).arg(QString::fromLocal8Bit(std::strerror(errno)));
                            break;
                        }
                        if (got == 0)
                            break;
                        item.bytes.append(buffer, got);
                    }
                    ::close(fd);
                }
            }
            // userXattrs() writes into the same error string, replacing any message there.
            item.xattrs = userXattrs(full, &item.error);
            seen.append(item);
            // Queued after all of this folder's entries, so every folder's contents follow the
            // whole level above.
            if (item.folder)
                folders.append({int(seen.size() - 1), '/' + item.path});
        }
    }
    return seen;
}

// What a volume that kept everything shows: each name with its item's
// newest version, in the order observe() lists them.
inline QList<Seen> keptTree(const Model &model)
{
    QList<Seen> tree;
    // The same breadth-first walk as observe(), over the model's live names.
    QList<std::tuple<int, int, QByteArray>> folders{{-1, 0, QByteArray()}}; // seen index, item, path
    while (!folders.isEmpty()) {
        const auto [parent, folder, path] = folders.takeFirst();
        // children() comes in name order, which keeps the indices aligned with observe()'s output.
        for (const auto &[name, id] : model.children(folder)) {
            const Item &item = model.items[id];
            Seen seen;
            seen.parent = parent;
            seen.name = name;
            seen.path = path.isEmpty() ? name : path + '/' + name;
            // The model's inode, 0 where none was recorded.
            seen.ino = item.ino;
            seen.folder = item.folder;
            seen.bytes = item.versions.last().bytes;
            seen.size = seen.bytes.size();
            seen.xattrs = item.versions.last().xattrs;
            tree.append(seen);
            if (item.folder)
                folders.append({int(tree.size() - 1), id, seen.path});
        }
    }
    return tree;
}

// ---------------------------------------------------------------------------
// The checks of one crash state against the model.

struct Failure {
    // The category, which groups failures; `detail` names the path and the values.
    QString kind;
    QString detail;
};

// Judges one crash state: an op began if its begin marker comes before the cut record, and it
// finished if its end marker does. It holds references to the model and ops, which must outlive
// it.
class StateCheck
{
public:
    // The model must be complete here: allowed() caches its answers per entry, and m_byInode is
    // filled once.
    StateCheck(const Model &model, const QList<Op> &ops, qsizetype at) : m_model(model), m_ops(ops), m_at(at)
    {
        // Inserted in id order, so equal inodes keep creation order; inode numbers reused after a
        // deletion give several candidates.
        for (int id = 0; id < m_model.items.size(); ++id)
            m_byInode.emplace(m_model.items[id].ino, id);
        // An entry's first allowed item is what its last finished sync left there, so those items
        // must still exist unless their end began.
        for (const auto &[key, entry] : m_model.entries) {
            const QList<int> &may = allowed(key);
            if (may.first() >= 0)
                m_durable.insert(may.first());
        }
    }

    // Counted once per file checked at its first seen place, when a finished sync covers a version
    // of it.
    int contentPromises = 0; // files whose content and attributes a sync promised
    // Counted on every checkEntry() call whose entry is a promise, both for shown names and for
    // missing ones.
    int namePromises = 0;    // names a sync promised, held or gone
    QList<Failure> failures;

    void check(const QList<Seen> &seen)
    {
        // Which item each seen entry is: by inode, one the model allows there.
        // The root's lost+found may come and go with a check; what it
        // holds is what a check found without a name.
        QList<int> idOf(seen.size(), -2);
        int lostAndFound = -1;
        std::set<int> seenFolders{0};
        std::map<int, std::pair<int, Key>> seenAt; // item, where it was seen first outside lost+found
        // idOf keeps -2, an unknown item, for records that are skipped or that identify() cannot
        // place.
        for (qsizetype i = 0; i < seen.size(); ++i) {
            const Seen &s = seen[i];
            // An empty name marks a folder observe() could not list.
            if (s.name.isEmpty()) {
                fail(QStringLiteral("read error"), QStringLiteral("%1: %2").arg(display(s.path), s.error));
                continue;
            }
            // Only at the root; it is found before anything inside it, since observe() lists
            // folders before their contents.
            if (s.parent < 0 && s.name == lostAndFoundName) {
                lostAndFound = int(i);
                continue;
            }
            // The parent was seen earlier, so its idOf is already set; a parent of -2 leaves the
            // entry unknown.
            const int parent = s.parent < 0 ? 0 : idOf[s.parent];
            const Key key{parent, s.name};
            const bool known = parent >= 0 && m_model.entries.count(key);
            // Entries the model knows prefer the items their name may hold, so a reused inode
            // resolves to the item that fits.
            idOf[i] = identify(s, known ? allowed(key) : QList<int>());
            // Items found under lost+found never enter seenAt, so a required item that only turned
            // up there is later reported as a lost name.
            if (lostAndFound >= 0 && isBelow(seen, int(i), lostAndFound)) {
                // Only direct children are reported; deeper items are covered by the report on
                // their folder.
                if (s.parent == lostAndFound)
                    fail(QStringLiteral("lost+found"), QStringLiteral("%1: %2 of %3 bytes, inode %4%5")
                                                           .arg(display(s.path), s.folder ? QStringLiteral("folder") : QStringLiteral("file"))
                                                           .arg(s.size)
                                                           .arg(s.ino)
                                                           .arg(idOf[i] >= 0 ? QStringLiteral(" (") + label(idOf[i]) + ')' : QString()));
                continue;
            }
            // Either the folder is unknown or the model never used this name in it.
            if (!known) {
                fail(QStringLiteral("unexpected item"), QStringLiteral("%1, inode %2, %3")
                                                            .arg(display(s.path))
                                                            .arg(s.ino)
                                                            .arg(parent < 0 ? QStringLiteral("in a folder the model does not know")
                                                                            : QStringLiteral("a name never made")));
                continue;
            }
            // A record with idOf -2 always fails here, because allowed() lists only item ids and
            // -1.
            checkEntry(key, idOf[i], s);
            if (idOf[i] >= 0) {
                // emplace keeps the first place an item was seen, where its content is then
                // checked once.
                seenAt.emplace(idOf[i], std::pair{int(i), key});
                // Missing names are looked for only in folders that were seen and identified, plus
                // the root.
                if (s.folder)
                    seenFolders.insert(idOf[i]);
            }
            if (!s.error.isEmpty())
                fail(QStringLiteral("read error"), QStringLiteral("%1: %2").arg(display(s.path), s.error));
        }
        // Names the model holds that the volume does not show.
        std::set<Key> shown;
        // lost+found keeps idOf -2, so keys under it never match a model entry.
        for (const Seen &s : seen)
            shown.insert({s.parent < 0 ? 0 : idOf[s.parent], s.name});
        for (const auto &[key, entry] : m_model.entries) {
            // The root's lost+found entry is skipped even if the model made it.
            if (!seenFolders.count(key.first) || (key.first == 0 && key.second == lostAndFoundName))
                continue;
            if (!shown.count(key))
                checkEntry(key, -1, Seen{});
        }
        // Every item that must still exist has a name outside lost+found.
        for (int id = 1; id < m_model.items.size(); ++id) {
            // The root is skipped, and so are items already named in a missing-name failure
            // through m_reported.
            if (!required(id) || seenAt.count(id) || m_reported.count(id))
                continue;
            const Item &item = m_model.items[id];
            QStringList names;
            bool renamed = false;
            for (const auto &[key, entry] : m_model.entries) {
                for (const auto &[op, occupant] : entry.changes) {
                    // Only names given by ops that began are listed; a name held from before the
                    // recording has no change, so it is not listed.
                    if (occupant == id && began(op)) {
                        names << m_model.pathOf(key);
                        renamed = renamed || m_ops[op].kind == Op::Rename || m_ops[op].kind == Op::Exchange;
                    }
                }
            }
            // The rename category applies when any of those changes was a rename or exchange.
            fail(renamed ? QStringLiteral("name lost (rename)") : QStringLiteral("name lost"),
                 QStringLiteral("%1 (inode %2) is under none of its names (%3)").arg(label(id)).arg(item.ino).arg(names.join(QStringLiteral(", "))));
        }
        // Content and attributes, once per item.
        for (const auto &[id, where] : seenAt) {
            if (!m_model.items[id].folder)
                checkContent(id, seen[where.first], where.second);
        }
    }

private:
    // Op -1 stands for the state before the recording, which counts as begun.
    bool began(int op) const { return op < 0 || (m_ops[op].begin >= 0 && m_ops[op].begin < m_at); }
    // Op -1 likewise counts as finished, so pre-recording state counts as synced.
    bool synced(int op) const { return op < 0 || (m_ops[op].end >= 0 && m_ops[op].end < m_at); }

    // The last sync in `syncs` done before the cut; -1 for the recording's
    // start, -2 for none.
    int lastSync(const QList<int> &syncs, bool fromStart) const
    {
        // With fromStart, no finished sync still yields -1, making the pre-recording state the
        // promised one.
        int last = fromStart ? -1 : -2;
        // Syncs are kept in op order, so the last finished one wins.
        for (const int op : syncs) {
            if (synced(op))
                last = op;
        }
        return last;
    }

    QString label(int id) const { return QString::fromUtf8(m_model.items[id].label); }
    static QString display(const QByteArray &path) { return QString::fromUtf8(path); }
    // Walks the parent chain from the record up to the root.
    static bool isBelow(const QList<Seen> &seen, int index, int folder)
    {
        for (int at = seen[index].parent; at >= 0; at = seen[at].parent) {
            if (at == folder)
                return true;
        }
        return false;
    }

    void fail(const QString &kind, const QString &detail) { failures.append({kind, detail}); }

    // The items an entry may hold after the cut (-1: none), the first being
    // what its last sync promised. Worked out once per entry.
    const QList<int> &allowed(const Key &key, bool *promised = nullptr)
    {
        // Answers are cached, including whether the entry is a promise, so later calls cost one
        // lookup.
        auto known = m_allowed.find(key);
        if (known == m_allowed.end()) {
            const Entry &entry = m_model.entries.at(key);
            // Entries always count from the start: with no finished sync, `initial` is the durable
            // occupant.
            const int sync = lastSync(entry.syncs, true);
            int durable = entry.initial;
            QList<int> may;
            // Changes up to the sync set the durable occupant; changes after it count only if they
            // began. Example: item 5 created at op 3, Settle at op 7 finished, unlink at op 9
            // begun gives [5, -1]; if the unlink has not begun, it gives [5], a promise.
            for (const auto &[op, item] : entry.changes) {
                if (op <= sync)
                    durable = item;
                else if (began(op) && !may.contains(item))
                    may.append(item);
            }
            // A promise holds when nothing after the sync began and there was either a finished
            // sync or an occupant from before.
            const bool held = may.isEmpty() && (sync >= 0 || durable >= 0);
            // The durable occupant is moved to the front even when later changes also put it
            // there.
            may.removeAll(durable);
            may.prepend(durable);
            known = m_allowed.emplace(key, std::pair{may, held}).first;
        }
        if (promised)
            *promised = known->second.second;
        return known->second.first;
    }

    // Whether an item must be on the volume: a synced name holds it and
    // nothing began to take its last name.
    bool required(int id) const
    {
        const Item &item = m_model.items[id];
        // Once an op that took its last name began, the item may be gone.
        if (item.destroyed >= 0 && began(item.destroyed))
            return false;
        // Otherwise it must exist only if some entry's synced state holds it.
        return m_durable.count(id) > 0;
    }

    // Among items with this inode that are the same kind and whose creation began, an allowed one
    // wins; otherwise the newest, or -2 for none.
    int identify(const Seen &s, const QList<int> &preferred) const
    {
        int latest = -2;
        const auto [first, last] = m_byInode.equal_range(s.ino);
        for (auto at = first; at != last; ++at) {
            const int id = at->second;
            const Item &item = m_model.items[id];
            // An item whose creating op has not begun cannot be on the volume.
            if (item.folder != s.folder || !began(item.created))
                continue;
            if (preferred.contains(id))
                return id;
            latest = id;
        }
        return latest;
    }

    QString describe(int id) const { return id == -1 ? QStringLiteral("nothing") : id == -2 ? QStringLiteral("an unknown item") : label(id); }

    void checkEntry(const Key &key, int found, const Seen &s)
    {
        // `promised` is filled by allowed() from its cache.
        bool promised = false;
        const QList<int> may = allowed(key, &promised);
        if (promised)
            ++namePromises;
        // Unknown items (-2) are never in the list, so they always fail.
        if (may.contains(found))
            return;
        QStringList allowedNames;
        for (const int id : may)
            allowedNames << describe(id);
        const QString what = found == -1 ? QStringLiteral("is missing")
                                         : QStringLiteral("holds %1 (inode %2)").arg(describe(found)).arg(s.ino);
        // The missing promised item is remembered so the lost-name pass in check() does not report
        // it twice.
        if (may.first() >= 0 && found == -1)
            m_reported.insert(may.first());
        // A promise outranks the rename category.
        fail(promised ? QStringLiteral("promise: name") : m_model.entries.at(key).renamed ? QStringLiteral("name (rename)") : QStringLiteral("name"),
             QStringLiteral("%1 %2; may hold %3").arg(m_model.pathOf(key), what, allowedNames.join(QStringLiteral(" or "))));
    }

    // Whether one of `versions` held the whole piece of `shown` from `at`:
    // then no byte of it needs a look of its own.
    static constexpr qsizetype pieceSize = 4096;
    static bool heldWhole(const QList<const Version *> &versions, const QByteArray &shown, qsizetype at)
    {
        // The last piece may be shorter: for 10000 shown bytes, the piece at 8192 is 1808 bytes.
        const qsizetype length = std::min(pieceSize, shown.size() - at);
        for (const Version *version : versions) {
            if (version->bytes.size() >= at + length && std::memcmp(version->bytes.constData() + at, shown.constData() + at, size_t(length)) == 0)
                return true;
        }
        return false;
    }

    static QString bytesAt(const QByteArray &bytes, qsizetype at)
    {
        // Up to 8 bytes, in hex separated by spaces.
        return QString::fromLatin1(bytes.mid(at, 8).toHex(' '));
    }

    void checkContent(int id, const Seen &s, const Key &at)
    {
        const Item &item = m_model.items[id];
        const QString name = display(s.path);
        QList<const Version *> all;
        // Every version whose op began, the pre-recording one included, is a source bytes may come
        // from.
        for (const Version &version : item.versions) {
            if (began(version.op))
                all.append(&version);
        }
        // No byte that no version of this file held at its offset. Zeros
        // (a size that ran ahead of the data) and other bytes (stale or
        // another file's) are told apart.
        qsizetype firstZero = -1, zeros = 0, firstOther = -1, others = 0;
        // A byte passes if any begun version had it at that offset, so bytes from different
        // versions may mix; bytes past every version's end always fail.
        for (qsizetype o = 0; o < s.bytes.size(); ++o) {
            // Only at piece boundaries, where a whole matching piece is skipped at once.
            if (o % pieceSize == 0 && heldWhole(all, s.bytes, o)) {
                // Together with the loop's ++o this lands on the next boundary.
                o += pieceSize - 1;
                continue;
            }
            bool ok = false;
            for (const Version *version : all)
                ok = ok || (o < version->bytes.size() && version->bytes[o] == s.bytes[o]);
            if (ok)
                continue;
            // Zeros are counted apart from other bytes, to tell data never flushed from stale
            // bytes.
            if (s.bytes[o] == '\0') {
                firstZero = firstZero < 0 ? o : firstZero;
                ++zeros;
            } else {
                firstOther = firstOther < 0 ? o : firstOther;
                ++others;
            }
        }
        if (zeros)
            fail(QStringLiteral("never written (zeros)"), QStringLiteral("%1: %2 of its %3 bytes read as zeros where none were written, the first at %4")
                                                              .arg(name)
                                                              .arg(zeros)
                                                              .arg(s.bytes.size())
                                                              .arg(firstZero));
        if (others)
            fail(QStringLiteral("never written (other bytes)"), QStringLiteral("%1: %2 of its %3 bytes were never written there, the first at %4 (%5)")
                                                                    .arg(name)
                                                                    .arg(others)
                                                                    .arg(s.bytes.size())
                                                                    .arg(firstOther)
                                                                    .arg(bytesAt(s.bytes, firstOther)));
        // Renamed over another file: its whole new content, as ext4's
        // auto_da_alloc writes it before the rename.
        if (item.replacing >= 0 && began(item.replacing) && at == item.replacingAt) {
            // The last version before the rename; a rename adds no version, so this is the content
            // at rename time.
            const Version *before = nullptr;
            for (const Version &version : item.versions) {
                if (version.op < item.replacing)
                    before = &version;
            }
            // The whole content must match exactly, size included.
            if (before && s.bytes != before->bytes)
                fail(QStringLiteral("auto_da_alloc"), QStringLiteral("%1: replaced by rename, shows %2 bytes (first difference at %3), not the %4 written before the rename")
                                                          .arg(name)
                                                          .arg(s.bytes.size())
                                                          .arg(firstDifference(s.bytes, before->bytes))
                                                          .arg(before->bytes.size()));
        }

        // Items from before the recording count as synced from the start.
        const int sync = lastSync(item.syncs, item.created < 0);
        const Version *durable = nullptr;
        QList<const Version *> window;
        // The durable version is the last one at or before the sync; later begun versions make the
        // window.
        for (const Version &version : item.versions) {
            if (version.op <= sync)
                durable = &version;
            else if (began(version.op))
                window.append(&version);
        }
        // With no finished sync, or none after the item was created, nothing is promised: only the
        // attributes are checked, against every begun version.
        if (sync == -2 || !durable) {
            checkXattrs(name, s, all, nullptr);
            return;
        }
        // This counter rises only for files that carry a promise.
        ++contentPromises;
        QList<const Version *> may{durable};
        may += window;
        bool rewritten = false;
        for (const Version *version : window)
            rewritten = rewritten || version->rewrite;
        if (rewritten) {
            // Truncated and rewritten: the old content or a part of the new.
            bool ok = s.bytes == durable->bytes;
            // An empty read passes here, as it is the start of any non-empty version.
            for (const Version *version : window)
                ok = ok || (!version->bytes.isEmpty() && version->bytes.startsWith(s.bytes));
            if (!ok)
                fail(QStringLiteral("auto_da_alloc"), QStringLiteral("%1: truncated and rewritten, shows %2 bytes (%3 at 0) that are neither the synced %4 nor the start of the new")
                                                          .arg(name)
                                                          .arg(s.bytes.size())
                                                          .arg(bytesAt(s.bytes, 0))
                                                          .arg(durable->bytes.size()));
        } else {
            // The size must lie within the sizes seen since the sync: synced at 100, then writes
            // to 4096 and a truncate to 50, allow 50 to 4096.
            qsizetype smallest = durable->bytes.size(), largest = durable->bytes.size();
            for (const Version *version : window) {
                smallest = std::min(smallest, version->bytes.size());
                largest = std::max(largest, version->bytes.size());
            }
            // Both size limits are reported under one failure.
            if (s.bytes.size() < smallest || s.bytes.size() > largest)
                fail(QStringLiteral("promise: content"), QStringLiteral("%1: %2 bytes long, synced at %3 (op %4), since then between %5 and %6")
                                                             .arg(name)
                                                             .arg(s.bytes.size())
                                                             .arg(durable->bytes.size())
                                                             .arg(sync)
                                                             .arg(smallest)
                                                             .arg(largest));
            // What lies past the synced size was never promised: the check
            // of bytes never written covers it.
            qsizetype wrong = -1, wrongCount = 0;
            // Only offsets below both the shown and the synced size are compared, each against the
            // synced version or a later begun one.
            for (qsizetype o = 0; o < std::min(s.bytes.size(), durable->bytes.size()); ++o) {
                // The same whole-piece shortcut as above, over the synced version and the window.
                if (o % pieceSize == 0 && heldWhole(may, s.bytes, o)) {
                    o += pieceSize - 1;
                    continue;
                }
                bool ok = false;
                for (const Version *version : may)
                    ok = ok || (o < version->bytes.size() && version->bytes[o] == s.bytes[o]);
                if (!ok) {
                    if (wrong < 0)
                        wrong = o;
                    ++wrongCount;
                }
            }
            if (wrong >= 0)
                fail(QStringLiteral("promise: content"), QStringLiteral("%1: %2 bytes differ from what was synced (op %3) or written since, the first at %4 (read %5, synced %6)")
                                                             .arg(name)
                                                             .arg(wrongCount)
                                                             .arg(sync)
                                                             .arg(wrong)
                                                             .arg(bytesAt(s.bytes, wrong), bytesAt(durable->bytes, wrong)));
        }
        // The promised file's attributes are held to the synced version and those after it.
        checkXattrs(name, s, may, durable);
    }

    // Each attribute holds a value it had since its sync (or since the
    // file's creation when never synced), or is absent where it may be.
    void checkXattrs(const QString &name, const Seen &s, const QList<const Version *> &may, const Version *durable)
    {
        // Keys from both sides, so an attribute that should be missing and one that should be
        // present are both checked.
        std::set<QByteArray> keys;
        for (const Version *version : may) {
            for (const auto &[key, value] : version->xattrs)
                keys.insert(key);
        }
        for (const auto &[key, value] : s.xattrs)
            keys.insert(key);
        // Absence counts as a state: a key passes when some allowed version also lacked it.
        for (const QByteArray &key : keys) {
            const auto found = s.xattrs.find(key);
            const std::optional<QByteArray> shown = found == s.xattrs.end() ? std::nullopt : std::optional(found->second);
            bool ok = false;
            bool changed = false;
            std::optional<QByteArray> first;
            // `may` may be the set of all begun versions when nothing was promised.
            for (qsizetype i = 0; i < may.size(); ++i) {
                const auto value = may[i]->xattrs.find(key);
                const std::optional<QByteArray> held = value == may[i]->xattrs.end() ? std::nullopt : std::optional(value->second);
                if (i == 0)
                    first = held;
                // `changed` notes whether the allowed versions disagree on this key.
                changed = changed || held != first;
                ok = ok || held == shown;
            }
            if (ok)
                continue;
            const QString read = shown ? QStringLiteral("%1 bytes %2").arg(shown->size()).arg(QString::fromUtf8(shown->left(12)))
                                       : QStringLiteral("absent");
            // A promise failure only when a sync covers the file and the value stayed the same
            // through every allowed version.
            fail(durable && !changed ? QStringLiteral("promise: xattr") : QStringLiteral("xattr"),
                 QStringLiteral("%1: %2 is %3").arg(name, QString::fromUtf8(key), read));
        }
    }

    const Model &m_model;
    const QList<Op> &m_ops;
    // The log record index of the cut that began() and synced() compare against.
    qsizetype m_at;
    // Items already reported as missing from a promised name.
    std::set<int> m_reported;
    std::multimap<quint64, int> m_byInode;                  // items in the order they were made
    std::map<Key, std::pair<QList<int>, bool>> m_allowed;   // what allowed() found, and whether it is a promise
    std::set<int> m_durable;                                // items that a synced name holds
};
