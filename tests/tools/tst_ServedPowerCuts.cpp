// Power cuts and kills against the real vault-volumed, as the application
// runs it through the disk tool. An image_recorder beneath the image logs
// every write and fsync of the server, of the check at attach and of a grow,
// while a workload makes promises (fsynced content, synced names and
// extended attributes) and then changes what it promised without a sync.
// Crash states rebuilt from the log are attached one by one, and each must:
// attach by itself, keep every promise due at its point, show no byte in a
// file that was never written there, lose no name of a renamed item, put
// nothing in lost+found, and be clean to `e2fsck -fn` after the eject.
//
// SERVED_POWER_CUTS=N          crash states to check (150)
// SERVED_POWER_CUT_SEED=S      the workload's data and the states' choices (1)
// SERVED_POWER_CUT_STATE=I     check only state I of the plan
// SERVED_POWER_CUT_RECORDING=D keep the recording in D, or replay the one there
// SERVED_POWER_CUT_VAULT_MIB=M the vault's size before its grow (64)

#include "CrashStates.h"
#include "ServedVolume.h"

#include <QElapsedTimer>

#include <csignal>
#include <map>
#include <optional>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A vault of one block group (no backup superblock) by default, grown past
// a second one.
qint64 vaultSize()
{
    bool ok = false;
    const qint64 mebibytes = qEnvironmentVariable("SERVED_POWER_CUT_VAULT_MIB").toLongLong(&ok);
    return (ok && mebibytes >= 32 ? mebibytes : 64) << 20;
}
qint64 grownSize() { return vaultSize() + (128 << 20); }
const QByteArray lostAndFoundName = "lost+found";

// ---------------------------------------------------------------------------
// The workload: what is done to the vault, by path, in order.

struct Op {
    enum Kind { Attach, Eject, Kill, Grow, Mkdir, Create, Write, ZeroRange, Rewrite, Fsync, Rename, Exchange, SetXattr, Unlink, Rmdir, Settle };
    Kind kind = Settle;
    QByteArray path;
    QByteArray other; // the second path of a rename or exchange, an attribute's name
    QByteArray data;  // a file's bytes, an attribute's value
    qint64 offset = 0;
    qint64 length = 0;
    qsizetype begin = -1; // the records of its markers in the log
    qsizetype end = -1;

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
        }
        return {};
    }
};

// Files, renames across folders, exchanges, attributes, deletes and
// replacements, each first promised by an fsync and then changed without
// one; a kill at rest and the repair at the next attach; a grow.
class Workload
{
public:
    explicit Workload(quint32 seed) : m_random(seed) { build(); }

    QList<Op> ops;

private:
    // Never a zero byte: a zero read back is a hole or a zeroed range.
    QByteArray bytes(qsizetype size)
    {
        QByteArray made(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            made[i] = char(1 + m_random.bounded(255));
        return made;
    }
    QByteArray text(qsizetype size)
    {
        QByteArray made(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            made[i] = char('a' + m_random.bounded(26));
        return made;
    }

    void add(Op::Kind kind, QByteArray path = {}, QByteArray other = {}, QByteArray data = {}, qint64 offset = 0, qint64 length = 0)
    {
        Op op;
        op.kind = kind;
        op.path = std::move(path);
        op.other = std::move(other);
        op.data = std::move(data);
        op.offset = offset;
        op.length = length;
        ops.append(op);
    }
    void promised(const QByteArray &path, const QByteArray &data)
    {
        add(Op::Create, path, {}, data);
        add(Op::Fsync, path);
    }

    void build()
    {
        add(Op::Attach);
        for (const char *folder : {"docs", "photos", "notes", "archive"})
            add(Op::Mkdir, folder);
        add(Op::Fsync, "");

        // Promises: content, by fsync.
        promised("docs/report.txt", bytes(40 * 1024 + 123));
        add(Op::Create, "docs/sparse.bin");
        for (qint64 block : {0, 2, 4, 6}) // four extents: all the inode holds
            add(Op::Write, "docs/sparse.bin", {}, bytes(4096), block * 4096);
        add(Op::Fsync, "docs/sparse.bin");
        promised("photos/zeroed.raw", bytes(64 * 1024));
        add(Op::Create, "notes/a.log");
        add(Op::Create, "notes/b.log");
        for (int round = 0; round < 3; ++round) { // interleaved: neither file's blocks lie together
            add(Op::Write, "notes/a.log", {}, bytes(4096), round * 4096);
            add(Op::Write, "notes/b.log", {}, bytes(4096), round * 4096);
        }
        add(Op::Fsync, "notes/a.log");
        add(Op::Fsync, "notes/b.log");
        promised("docs/moved.txt", bytes(9000));
        promised("notes/kept-name.txt", bytes(5000));
        promised("docs/x.dat", bytes(6000));
        promised("photos/y.dat", bytes(7000));
        add(Op::Create, "notes/tagged.txt", {}, bytes(3000));
        add(Op::SetXattr, "notes/tagged.txt", "user.color", "blue");
        add(Op::Fsync, "notes/tagged.txt");
        add(Op::Create, "docs/tagged2.txt", {}, bytes(2000));
        add(Op::SetXattr, "docs/tagged2.txt", "user.a", "1");
        add(Op::Fsync, "docs/tagged2.txt");
        promised("archive/old.txt", bytes(12000));
        promised("archive/older.txt", bytes(8000));
        add(Op::Mkdir, "docs/sub");
        promised("docs/sub/inner.txt", bytes(4500));
        add(Op::Mkdir, "archive/empty");
        promised("docs/settings.conf", bytes(3000));
        promised("notes/state.json", bytes(5000));
        promised("docs/append.log", bytes(10000));
        for (const char *folder : {"docs/sub", "docs", "photos", "notes", "archive", ""})
            add(Op::Fsync, folder);

        // Changes after the promises, without a sync unless said.
        add(Op::Write, "docs/sparse.bin", {}, bytes(4096), 8 * 4096);  // a fifth extent: a tree block
        add(Op::Write, "docs/sparse.bin", {}, bytes(4096), 10 * 4096);
        for (qint64 at : {2, 6, 10})                                    // splits one extent into seven
            add(Op::ZeroRange, "photos/zeroed.raw", {}, {}, at * 4096, 4096);
        for (int round = 3; round < 6; ++round) {
            add(Op::Write, "notes/a.log", {}, bytes(4096), round * 4096);
            add(Op::Write, "notes/b.log", {}, bytes(4096), round * 4096);
        }
        add(Op::Write, "docs/append.log", {}, bytes(6000), 10000);
        add(Op::Rename, "docs/moved.txt", "photos/moved.txt");
        add(Op::Rename, "notes/kept-name.txt", "archive/kept-name.txt");
        add(Op::Fsync, "archive");
        add(Op::Fsync, "notes");
        add(Op::Exchange, "docs/x.dat", "photos/y.dat");
        add(Op::SetXattr, "notes/tagged.txt", "user.color", "green");
        add(Op::SetXattr, "notes/tagged.txt", "user.big", text(3000)); // to a block of its own
        add(Op::SetXattr, "docs/tagged2.txt", "user.b", text(2000));
        add(Op::Fsync, "docs/tagged2.txt");
        add(Op::Unlink, "archive/old.txt");
        add(Op::Unlink, "archive/older.txt");
        add(Op::Fsync, "archive");
        add(Op::Rmdir, "archive/empty");
        add(Op::Rename, "docs/sub", "archive/sub");
        add(Op::Create, "docs/settings.conf.tmp", {}, bytes(3500));     // replaced by rename
        add(Op::Rename, "docs/settings.conf.tmp", "docs/settings.conf");
        add(Op::Rewrite, "notes/state.json", {}, bytes(6000));          // truncated and rewritten
        promised("photos/late.bin", bytes(16384));
        add(Op::Exchange, "photos/late.bin", "archive/kept-name.txt");
        add(Op::Unlink, "docs/report.txt");

        // At rest, killed: the next attach checks the volume.
        add(Op::Settle);
        add(Op::Kill);
        add(Op::Attach);
        promised("photos/after-repair.bin", bytes(20000));
        add(Op::Fsync, "photos");
        add(Op::Write, "photos/after-repair.bin", {}, bytes(4096), 20000);
        add(Op::Rename, "photos/after-repair.bin", "notes/after-repair.bin");
        add(Op::SetXattr, "docs/tagged2.txt", "user.note", "x");
        add(Op::Fsync, "docs/tagged2.txt");
        add(Op::SetXattr, "docs/tagged2.txt", "user.note", "y");
        add(Op::Unlink, "docs/append.log");
        add(Op::Mkdir, "notes/fresh");
        add(Op::Rename, "docs/sparse.bin", "notes/fresh/sparse.bin");
        add(Op::Eject);

        // The grow, and work on the grown volume.
        add(Op::Grow, {}, {}, {}, 0, grownSize());
        add(Op::Attach);
        promised("archive/big.bin", bytes(256 * 1024));
        add(Op::Fsync, "archive");
        add(Op::Write, "archive/big.bin", {}, bytes(64 * 1024), 256 * 1024);
        add(Op::Rename, "archive/big.bin", "docs/big.bin");
        add(Op::Eject);
    }

    QRandomGenerator m_random;
};

// ---------------------------------------------------------------------------
// The model: what each item and each name went through, op by op.

using Key = std::pair<int, QByteArray>; // parent item, name

struct Version {
    int op = -1; // -1: there before the recording
    QByteArray bytes;
    std::map<QByteArray, QByteArray> xattrs;
    bool rewrite = false; // made by a truncate and rewrite
};

struct Item {
    bool folder = false;
    QByteArray label; // its first path
    quint64 ino = 0;
    int created = -1;
    int destroyed = -1;  // the op that took its last name
    int replacing = -1;  // the op that renamed it over another file
    Key replacingAt;
    QList<Version> versions;
    QList<int> syncs; // ops that promised its content and attributes
};

struct Entry {
    int initial = -1;
    QList<std::pair<int, int>> changes; // op, item (-1: no item)
    QList<int> syncs;
    bool renamed = false;
};

class Model
{
public:
    Model()
    {
        Item root;
        root.folder = true;
        root.label = "/";
        root.ino = 1; // FUSE's root
        root.versions.append(Version{});
        items.append(root);
    }

    QList<Item> items;
    std::map<Key, Entry> entries;

    void addExisting(const QByteArray &name, quint64 ino, bool folder)
    {
        Item item;
        item.folder = folder;
        item.label = name;
        item.ino = ino;
        item.versions.append(Version{});
        items.append(item);
        entries[{0, name}].initial = int(items.size() - 1);
        m_current[{0, name}] = int(items.size() - 1);
    }

    // An empty text when the op applies, else why not.
    QString apply(const Op &op, int index, const QHash<int, quint64> &inodes)
    {
        const auto keyOf = [&](const QByteArray &path, Key &key) {
            const qsizetype slash = path.lastIndexOf('/');
            const int parent = slash < 0 ? 0 : find(path.left(slash));
            key = {parent, path.mid(slash + 1)};
            return parent >= 0;
        };
        Key key;
        switch (op.kind) {
        case Op::Mkdir:
        case Op::Create: {
            if (!keyOf(op.path, key))
                return QStringLiteral("no folder for %1").arg(QString::fromUtf8(op.path));
            Item item;
            item.folder = op.kind == Op::Mkdir;
            item.label = op.path;
            item.ino = inodes.value(index);
            item.created = index;
            item.versions.append(Version{index, op.data, {}, false});
            items.append(item);
            set(key, int(items.size() - 1), index);
            return {};
        }
        case Op::Write:
        case Op::ZeroRange:
        case Op::Rewrite:
        case Op::SetXattr: {
            const int id = find(op.path);
            if (id < 0)
                return QStringLiteral("no item %1").arg(QString::fromUtf8(op.path));
            Version next = items[id].versions.last();
            next.op = index;
            next.rewrite = false;
            if (op.kind == Op::Write) {
                if (next.bytes.size() < op.offset + op.data.size())
                    next.bytes.resize(op.offset + op.data.size(), '\0');
                std::memcpy(next.bytes.data() + op.offset, op.data.constData(), size_t(op.data.size()));
            } else if (op.kind == Op::ZeroRange) {
                for (qint64 i = op.offset; i < std::min<qint64>(op.offset + op.length, next.bytes.size()); ++i)
                    next.bytes[i] = '\0';
            } else if (op.kind == Op::Rewrite) {
                next.rewrite = true;
                next.bytes.clear();
                items[id].versions.append(next);
                next.bytes = op.data;
            } else {
                next.xattrs[op.other] = op.data;
            }
            items[id].versions.append(next);
            return {};
        }
        case Op::Fsync: {
            const int id = find(op.path);
            if (id < 0)
                return QStringLiteral("no item %1").arg(QString::fromUtf8(op.path));
            items[id].syncs.append(index);
            if (items[id].folder) {
                for (auto &[entryKey, entry] : entries) {
                    if (entryKey.first == id)
                        entry.syncs.append(index);
                }
            }
            return {};
        }
        case Op::Rename:
        case Op::Exchange: {
            Key to;
            const int id = find(op.path);
            if (id < 0 || !keyOf(op.path, key) || !keyOf(op.other, to))
                return QStringLiteral("no item %1 or no folder for %2").arg(QString::fromUtf8(op.path), QString::fromUtf8(op.other));
            const int other = m_current.count(to) ? m_current[to] : -1;
            if (op.kind == Op::Exchange) {
                if (other < 0)
                    return QStringLiteral("nothing to exchange at %1").arg(QString::fromUtf8(op.other));
                set(key, other, index);
            } else {
                set(key, -1, index);
                if (other >= 0) {
                    items[other].destroyed = index;
                    items[id].replacing = index;
                    items[id].replacingAt = to;
                }
            }
            set(to, id, index);
            entries[key].renamed = entries[to].renamed = true;
            return {};
        }
        case Op::Unlink:
        case Op::Rmdir: {
            const int id = find(op.path);
            if (id < 0 || !keyOf(op.path, key))
                return QStringLiteral("no item %1").arg(QString::fromUtf8(op.path));
            set(key, -1, index);
            items[id].destroyed = index;
            return {};
        }
        case Op::Settle:
        case Op::Eject:
            for (Item &item : items)
                item.syncs.append(index);
            for (auto &[entryKey, entry] : entries)
                entry.syncs.append(index);
            return {};
        case Op::Attach:
        case Op::Kill:
        case Op::Grow:
            return {};
        }
        return {};
    }

    // The item at `path` now, -1 for none.
    int find(const QByteArray &path) const
    {
        int at = 0;
        if (path.isEmpty())
            return at;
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
        return QString::fromUtf8(key.first == 0 ? key.second : items[key.first].label + '/' + key.second);
    }

private:
    void set(const Key &key, int item, int op)
    {
        entries[key].changes.append({op, item});
        if (item < 0)
            m_current.erase(key);
        else
            m_current[key] = item;
    }

    std::map<Key, int> m_current;
};

// ---------------------------------------------------------------------------
// What a crash state's volume shows.

struct Seen {
    int parent = -1; // index in the list, -1 for the root
    QByteArray name;
    QByteArray path;
    quint64 ino = 0;
    bool folder = false;
    QByteArray bytes;
    qint64 size = 0;
    QString error;
    std::map<QByteArray, QByteArray> xattrs;
};

std::map<QByteArray, QByteArray> userXattrs(const QByteArray &path, QString *error)
{
    std::map<QByteArray, QByteArray> found;
    QByteArray names(65536, '\0');
    const ssize_t length = ::llistxattr(path.constData(), names.data(), size_t(names.size()));
    if (length < 0) {
        *error = QStringLiteral("listxattr: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return found;
    }
    for (const QByteArray &name : names.left(length).split('\0')) {
        if (!name.startsWith("user."))
            continue;
        QByteArray value(65536, '\0');
        const ssize_t size = ::lgetxattr(path.constData(), name.constData(), value.data(), size_t(value.size()));
        if (size < 0)
            *error = QStringLiteral("getxattr %1: %2").arg(QString::fromUtf8(name), QString::fromLocal8Bit(std::strerror(errno)));
        else
            found[name] = value.left(size);
    }
    return found;
}

// Every item below `root`, folders before what they hold.
QList<Seen> observe(const QByteArray &root)
{
    QList<Seen> seen;
    QList<std::pair<int, QByteArray>> folders{{-1, QByteArray()}};
    while (!folders.isEmpty()) {
        const auto [parent, relative] = folders.takeFirst();
        DIR *folder = ::opendir((root + relative).constData());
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
        std::sort(names.begin(), names.end());
        for (const QByteArray &name : names) {
            Seen item;
            item.parent = parent;
            item.name = name;
            item.path = relative.isEmpty() ? name : relative + '/' + name;
            const QByteArray full = root + '/' + item.path;
            struct stat info;
            if (::lstat(full.constData(), &info) != 0) {
                item.error = QStringLiteral("lstat: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
                seen.append(item);
                continue;
            }
            item.ino = info.st_ino;
            item.folder = S_ISDIR(info.st_mode);
            item.size = info.st_size;
            if (S_ISREG(info.st_mode)) {
                const int fd = ::open(full.constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    item.error = QStringLiteral("open: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
                } else {
                    char buffer[65536];
                    for (;;) {
                        const ssize_t got = ::read(fd, buffer, sizeof buffer);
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
            item.xattrs = userXattrs(full, &item.error);
            seen.append(item);
            if (item.folder)
                folders.append({int(seen.size() - 1), '/' + item.path});
        }
    }
    return seen;
}

// What a volume that kept everything shows: each name with its item's
// newest version, in the order observe() lists them.
QList<Seen> keptTree(const Model &model)
{
    QList<Seen> tree;
    QList<std::tuple<int, int, QByteArray>> folders{{-1, 0, QByteArray()}}; // seen index, item, path
    while (!folders.isEmpty()) {
        const auto [parent, folder, path] = folders.takeFirst();
        for (const auto &[name, id] : model.children(folder)) {
            const Item &item = model.items[id];
            Seen seen;
            seen.parent = parent;
            seen.name = name;
            seen.path = path.isEmpty() ? name : path + '/' + name;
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
    QString kind;
    QString detail;
};

class StateCheck
{
public:
    StateCheck(const Model &model, const QList<Op> &ops, qsizetype at) : m_model(model), m_ops(ops), m_at(at) {}

    int contentPromises = 0; // files whose content and attributes a sync promised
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
        for (qsizetype i = 0; i < seen.size(); ++i) {
            const Seen &s = seen[i];
            if (s.name.isEmpty()) {
                fail(QStringLiteral("read error"), QStringLiteral("%1: %2").arg(display(s.path), s.error));
                continue;
            }
            if (s.parent < 0 && s.name == lostAndFoundName) {
                lostAndFound = int(i);
                continue;
            }
            const int parent = s.parent < 0 ? 0 : idOf[s.parent];
            const Key key{parent, s.name};
            const bool known = parent >= 0 && m_model.entries.count(key);
            idOf[i] = identify(s, known ? allowed(key) : QList<int>());
            if (lostAndFound >= 0 && isBelow(seen, int(i), lostAndFound)) {
                if (s.parent == lostAndFound)
                    fail(QStringLiteral("lost+found"), QStringLiteral("%1: %2 of %3 bytes, inode %4%5")
                                                           .arg(display(s.path), s.folder ? QStringLiteral("folder") : QStringLiteral("file"))
                                                           .arg(s.size)
                                                           .arg(s.ino)
                                                           .arg(idOf[i] >= 0 ? QStringLiteral(" (") + label(idOf[i]) + ')' : QString()));
                continue;
            }
            if (!known) {
                fail(QStringLiteral("unexpected item"), QStringLiteral("%1, inode %2, %3")
                                                            .arg(display(s.path))
                                                            .arg(s.ino)
                                                            .arg(parent < 0 ? QStringLiteral("in a folder the model does not know")
                                                                            : QStringLiteral("a name never made")));
                continue;
            }
            checkEntry(key, idOf[i], s);
            if (idOf[i] >= 0) {
                seenAt.emplace(idOf[i], std::pair{int(i), key});
                if (s.folder)
                    seenFolders.insert(idOf[i]);
            }
            if (!s.error.isEmpty())
                fail(QStringLiteral("read error"), QStringLiteral("%1: %2").arg(display(s.path), s.error));
        }
        // Names the model holds that the volume does not show.
        for (const auto &[key, entry] : m_model.entries) {
            if (!seenFolders.count(key.first) || (key.first == 0 && key.second == lostAndFoundName))
                continue;
            bool shown = false;
            for (qsizetype i = 0; i < seen.size() && !shown; ++i)
                shown = seen[i].name == key.second && (seen[i].parent < 0 ? 0 : idOf[seen[i].parent]) == key.first;
            if (!shown)
                checkEntry(key, -1, Seen{});
        }
        // Every item that must still exist has a name outside lost+found.
        for (int id = 1; id < m_model.items.size(); ++id) {
            if (!required(id) || seenAt.count(id) || m_reported.count(id))
                continue;
            const Item &item = m_model.items[id];
            QStringList names;
            bool renamed = false;
            for (const auto &[key, entry] : m_model.entries) {
                for (const auto &[op, occupant] : entry.changes) {
                    if (occupant == id && began(op)) {
                        names << m_model.pathOf(key);
                        renamed = renamed || m_ops[op].kind == Op::Rename || m_ops[op].kind == Op::Exchange;
                    }
                }
            }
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
    bool began(int op) const { return op < 0 || (m_ops[op].begin >= 0 && m_ops[op].begin < m_at); }
    bool synced(int op) const { return op < 0 || (m_ops[op].end >= 0 && m_ops[op].end < m_at); }

    // The last sync in `syncs` done before the cut; -1 for the recording's
    // start, -2 for none.
    int lastSync(const QList<int> &syncs, bool fromStart) const
    {
        int last = fromStart ? -1 : -2;
        for (const int op : syncs) {
            if (synced(op))
                last = op;
        }
        return last;
    }

    QString label(int id) const { return QString::fromUtf8(m_model.items[id].label); }
    static QString display(const QByteArray &path) { return QString::fromUtf8(path); }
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
    // what its last sync promised.
    QList<int> allowed(const Key &key, bool *promised = nullptr) const
    {
        const Entry &entry = m_model.entries.at(key);
        const int sync = lastSync(entry.syncs, true);
        int durable = entry.initial;
        QList<int> may;
        for (const auto &[op, item] : entry.changes) {
            if (op <= sync)
                durable = item;
            else if (began(op) && !may.contains(item))
                may.append(item);
        }
        if (promised)
            *promised = may.isEmpty() && (sync >= 0 || durable >= 0);
        may.removeAll(durable);
        may.prepend(durable);
        return may;
    }

    // Whether an item must be on the volume: a synced name holds it and
    // nothing began to take its last name.
    bool required(int id) const
    {
        const Item &item = m_model.items[id];
        if (item.destroyed >= 0 && began(item.destroyed))
            return false;
        for (const auto &[key, entry] : m_model.entries) {
            if (allowed(key).first() == id)
                return true;
        }
        return false;
    }

    int identify(const Seen &s, const QList<int> &preferred) const
    {
        int latest = -2;
        for (int id = 0; id < m_model.items.size(); ++id) {
            const Item &item = m_model.items[id];
            if (item.ino != s.ino || item.folder != s.folder || !began(item.created))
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
        bool promised = false;
        const QList<int> may = allowed(key, &promised);
        if (promised)
            ++namePromises;
        if (may.contains(found))
            return;
        QStringList allowedNames;
        for (const int id : may)
            allowedNames << describe(id);
        const QString what = found == -1 ? QStringLiteral("is missing")
                                         : QStringLiteral("holds %1 (inode %2)").arg(describe(found)).arg(s.ino);
        if (may.first() >= 0 && found == -1)
            m_reported.insert(may.first());
        fail(promised ? QStringLiteral("promise: name") : m_model.entries.at(key).renamed ? QStringLiteral("name (rename)") : QStringLiteral("name"),
             QStringLiteral("%1 %2; may hold %3").arg(m_model.pathOf(key), what, allowedNames.join(QStringLiteral(" or "))));
    }

    static QString bytesAt(const QByteArray &bytes, qsizetype at)
    {
        return QString::fromLatin1(bytes.mid(at, 8).toHex(' '));
    }

    void checkContent(int id, const Seen &s, const Key &at)
    {
        const Item &item = m_model.items[id];
        const QString name = display(s.path);
        QList<const Version *> all;
        for (const Version &version : item.versions) {
            if (began(version.op))
                all.append(&version);
        }
        // No byte that no version of this file held at its offset. Zeros
        // (a size that ran ahead of the data) and other bytes (stale or
        // another file's) are told apart.
        qsizetype firstZero = -1, zeros = 0, firstOther = -1, others = 0;
        for (qsizetype o = 0; o < s.bytes.size(); ++o) {
            bool ok = false;
            for (const Version *version : all)
                ok = ok || (o < version->bytes.size() && version->bytes[o] == s.bytes[o]);
            if (ok)
                continue;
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
            const Version *before = nullptr;
            for (const Version &version : item.versions) {
                if (version.op < item.replacing)
                    before = &version;
            }
            if (before && s.bytes != before->bytes)
                fail(QStringLiteral("auto_da_alloc"), QStringLiteral("%1: replaced by rename, shows %2 bytes (first difference at %3), not the %4 written before the rename")
                                                          .arg(name)
                                                          .arg(s.bytes.size())
                                                          .arg(firstDifference(s.bytes, before->bytes))
                                                          .arg(before->bytes.size()));
        }

        const int sync = lastSync(item.syncs, item.created < 0);
        const Version *durable = nullptr;
        QList<const Version *> window;
        for (const Version &version : item.versions) {
            if (version.op <= sync)
                durable = &version;
            else if (began(version.op))
                window.append(&version);
        }
        if (sync == -2 || !durable) {
            checkXattrs(name, s, all, nullptr);
            return;
        }
        ++contentPromises;
        QList<const Version *> may{durable};
        may += window;
        bool rewritten = false;
        for (const Version *version : window)
            rewritten = rewritten || version->rewrite;
        if (rewritten) {
            // Truncated and rewritten: the old content or a part of the new.
            bool ok = s.bytes == durable->bytes;
            for (const Version *version : window)
                ok = ok || (!version->bytes.isEmpty() && version->bytes.startsWith(s.bytes));
            if (!ok)
                fail(QStringLiteral("auto_da_alloc"), QStringLiteral("%1: truncated and rewritten, shows %2 bytes (%3 at 0) that are neither the synced %4 nor the start of the new")
                                                          .arg(name)
                                                          .arg(s.bytes.size())
                                                          .arg(bytesAt(s.bytes, 0))
                                                          .arg(durable->bytes.size()));
        } else {
            qsizetype smallest = durable->bytes.size(), largest = durable->bytes.size();
            for (const Version *version : window) {
                smallest = std::min(smallest, version->bytes.size());
                largest = std::max(largest, version->bytes.size());
            }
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
            for (qsizetype o = 0; o < std::min(s.bytes.size(), durable->bytes.size()); ++o) {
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
        checkXattrs(name, s, may, durable);
    }

    // Each attribute holds a value it had since its sync (or since the
    // file's creation when never synced), or is absent where it may be.
    void checkXattrs(const QString &name, const Seen &s, const QList<const Version *> &may, const Version *durable)
    {
        std::set<QByteArray> keys;
        for (const Version *version : may) {
            for (const auto &[key, value] : version->xattrs)
                keys.insert(key);
        }
        for (const auto &[key, value] : s.xattrs)
            keys.insert(key);
        for (const QByteArray &key : keys) {
            const auto found = s.xattrs.find(key);
            const std::optional<QByteArray> shown = found == s.xattrs.end() ? std::nullopt : std::optional(found->second);
            bool ok = false;
            bool changed = false;
            std::optional<QByteArray> first;
            for (qsizetype i = 0; i < may.size(); ++i) {
                const auto value = may[i]->xattrs.find(key);
                const std::optional<QByteArray> held = value == may[i]->xattrs.end() ? std::nullopt : std::optional(value->second);
                if (i == 0)
                    first = held;
                changed = changed || held != first;
                ok = ok || held == shown;
            }
            if (ok)
                continue;
            const QString read = shown ? QStringLiteral("%1 bytes %2").arg(shown->size()).arg(QString::fromUtf8(shown->left(12)))
                                       : QStringLiteral("absent");
            fail(durable && !changed ? QStringLiteral("promise: xattr") : QStringLiteral("xattr"),
                 QStringLiteral("%1: %2 is %3").arg(name, QString::fromUtf8(key), read));
        }
    }

    const Model &m_model;
    const QList<Op> &m_ops;
    qsizetype m_at;
    std::set<int> m_reported;
};

// ---------------------------------------------------------------------------

quint64 environmentNumber(const char *name, quint64 fallback)
{
    bool ok = false;
    const quint64 value = qEnvironmentVariable(name).toULongLong(&ok);
    return ok ? value : fallback;
}

QString diskOf(const ProcessResult &attached)
{
    const auto plist = attached.propertyList();
    if (!plist)
        return {};
    const QVariantList entities = plist->value(QStringLiteral("system-entities")).toList();
    return entities.isEmpty() ? QString() : entities.first().toMap().value(QStringLiteral("dev-entry")).toString().mid(5);
}

QString firstLines(const QByteArray &text, int count = 3)
{
    QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() > count)
        lines = lines.mid(0, count) << QStringLiteral("...");
    return lines.join(QStringLiteral(" | "));
}

// Waits for `condition` with a generous limit, as QTRY_VERIFY does.
template <typename Condition>
bool waitFor(Condition condition, int milliseconds = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// An image_recorder of the test's own: ended, and its mount gone, however
// the test ends.
class Recorder
{
public:
    Recorder(const QString &backing, const QString &folder, const QString &log, const QString &name) : m_folder(folder)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Ends (and unmounts) when the test ends, however it ends.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(QStringLiteral(VAULT_RECORDER_PROGRAM), {backing, folder, log, name});
    }
    ~Recorder() { stop(); }

    bool waitUntilMounted()
    {
        return waitFor([this] { return isMountPoint(m_folder) || m_process.state() == QProcess::NotRunning; }) &&
               isMountPoint(m_folder);
    }

    // Unmounting ends the recorder, which then completes its log.
    bool stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
        if (isMountPoint(m_folder))
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_folder});
        if (!m_process.waitForFinished(60000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
            return false;
        }
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

private:
    QString m_folder;
    QProcess m_process;
};

bool fsyncPath(const QByteArray &path, bool folder)
{
    const int fd = ::open(path.constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Files first, then each folder after what it holds.
bool settle(const QByteArray &folder)
{
    DIR *listing = ::opendir(folder.constData());
    if (!listing)
        return false;
    QList<std::pair<QByteArray, bool>> children;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            children.append({folder + '/' + name, entry->d_type == DT_DIR});
    }
    ::closedir(listing);
    bool ok = true;
    for (const auto &[path, isFolder] : children)
        ok = (isFolder ? settle(path) : fsyncPath(path, false)) && ok;
    return fsyncPath(folder, true) && ok;
}

// A loss made on purpose in a tree that kept everything.
enum class Loss { None, SyncedStartZeroed, ForeignBytes, OnlyInLostAndFound, BothNamesOneItem, AttributeGone, ReadsAsZeros, DeletedComesBack, NameNeverMade };

// Removes a file (it holds nothing) from a seen tree.
void removeSeen(QList<Seen> &tree, qsizetype index)
{
    tree.removeAt(index);
    for (Seen &seen : tree) {
        if (seen.parent > index)
            --seen.parent;
    }
}

qsizetype seenIndex(const QList<Seen> &tree, const QByteArray &path)
{
    for (qsizetype i = 0; i < tree.size(); ++i) {
        if (tree[i].path == path)
            return i;
    }
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(Loss)

class tst_ServedPowerCuts : public QObject
{
    Q_OBJECT

    std::optional<ToolHarness> tools;
    quint64 seed = 1;
    QList<Op> ops;
    Model model;
    ImageLog log;
    QByteArray base;
    QHash<int, quint64> inodes;                          // of the items each op made
    QList<std::tuple<QByteArray, quint64, bool>> existing; // the root's items before the workload
    QString recordingDir;
    std::optional<QTemporaryDir> ownRecording;

    // -----------------------------------------------------------------------
    // Recording

    // One op against the live vault; an empty text when it went as asked.
    QString execute(const Op &op, int index, const QString &image, const QByteArray &mount, int markers, QString &disk,
                    bool &listedRoot)
    {
        const auto marker = [markers](const QByteArray &text) { return ::write(markers, text.constData(), size_t(text.size())) == text.size(); };
        const QByteArray path = mount + '/' + op.path;
        const QByteArray other = mount + '/' + op.other;
        const auto failed = [&](const char *call) {
            return QStringLiteral("%1: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(errno)));
        };
        switch (op.kind) {
        case Op::Attach: {
            const ProcessResult attached = tools->attach(image, QString::fromUtf8(mount), password);
            disk = diskOf(attached);
            if (attached.status != 0 || disk.isEmpty())
                return QStringLiteral("attach: %1").arg(firstLines(attached.stderr));
            if (!listedRoot) {
                listedRoot = true;
                DIR *root = ::opendir(mount.constData());
                while (const dirent *entry = root ? ::readdir(root) : nullptr) {
                    const QByteArray name(entry->d_name);
                    struct stat info;
                    if (name != "." && name != ".." && ::lstat((mount + '/' + name).constData(), &info) == 0)
                        marker("pre " + QByteArray::number(quint64(info.st_ino)) + (S_ISDIR(info.st_mode) ? " d " : " f ") + name.toHex());
                }
                if (root)
                    ::closedir(root);
            }
            return {};
        }
        case Op::Eject: {
            const ProcessResult ejected = tools->eject(disk);
            return ejected.status == 0 ? QString() : QStringLiteral("eject: %1").arg(firstLines(ejected.stderr));
        }
        case Op::Kill: {
            const pid_t server = tools->volumeServerOf(disk);
            if (server <= 0 || ::kill(server, SIGKILL) != 0)
                return QStringLiteral("no volume server to kill");
            if (!waitFor([server] { return !isAlive(server); }))
                return QStringLiteral("the killed server did not end");
            const ProcessResult ejected = tools->eject(disk);
            return ejected.status == 0 ? QString() : QStringLiteral("eject after the kill: %1").arg(firstLines(ejected.stderr));
        }
        case Op::Grow: {
            const ProcessResult grown = tools->run(QStringLiteral("diskutil"),
                                                   {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("resize"),
                                                    QStringLiteral("--size"), QString::number(op.length), image},
                                                   password);
            return grown.status == 0 ? QString() : QStringLiteral("grow: %1").arg(firstLines(grown.stderr));
        }
        case Op::Mkdir:
        case Op::Create: {
            if (op.kind == Op::Mkdir ? ::mkdir(path.constData(), 0755) != 0 : !writeWhole(path, op.data, false))
                return failed(op.kind == Op::Mkdir ? "mkdir" : "create");
            struct stat info;
            if (::lstat(path.constData(), &info) != 0)
                return failed("lstat");
            marker("ino " + QByteArray::number(index) + ' ' + QByteArray::number(quint64(info.st_ino)));
            return {};
        }
        case Op::Write:
        case Op::ZeroRange: {
            const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return failed("open");
            const bool ok = op.kind == Op::Write
                                ? ::pwrite(fd, op.data.constData(), size_t(op.data.size()), op.offset) == op.data.size()
                                : ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, op.offset, op.length) == 0;
            const QString error = ok ? QString() : failed(op.kind == Op::Write ? "pwrite" : "fallocate");
            ::close(fd);
            return error;
        }
        case Op::Rewrite: {
            // In three writes, as an editor saves: the file empty, then growing.
            const int fd = ::open(path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0)
                return failed("open");
            bool ok = true;
            const qsizetype third = op.data.size() / 3;
            for (qsizetype at = 0; ok && at < op.data.size(); at += third) {
                const qsizetype length = std::min(third, op.data.size() - at);
                ok = ::write(fd, op.data.constData() + at, size_t(length)) == length;
            }
            const QString error = ok ? QString() : failed("write");
            ::close(fd);
            return error;
        }
        case Op::Fsync: {
            struct stat info;
            if (::stat(path.constData(), &info) != 0 || !fsyncPath(path, S_ISDIR(info.st_mode)))
                return failed("fsync");
            return {};
        }
        case Op::Rename:
        case Op::Exchange:
            if (::renameat2(AT_FDCWD, path.constData(), AT_FDCWD, other.constData(), op.kind == Op::Exchange ? RENAME_EXCHANGE : 0) != 0)
                return failed("renameat2");
            return {};
        case Op::SetXattr:
            if (::lsetxattr(path.constData(), op.other.constData(), op.data.constData(), size_t(op.data.size()), 0) != 0)
                return failed("setxattr");
            return {};
        case Op::Unlink:
            return ::unlink(path.constData()) == 0 ? QString() : failed("unlink");
        case Op::Rmdir:
            return ::rmdir(path.constData()) == 0 ? QString() : failed("rmdir");
        case Op::Settle:
            return settle(mount) ? QString() : failed("fsync of everything");
        }
        return QStringLiteral("unknown op");
    }

    // Runs the workload on a fresh vault behind a recorder; the base image,
    // the log and the seed go to `folder`.
    QString record(const QString &folder)
    {
        const QString made = tools->file(QStringLiteral("made.asif"));
        const ProcessResult created = tools->create(made, password, vaultSize());
        if (created.status != 0)
            return QStringLiteral("create: %1").arg(firstLines(created.stderr));
        const QString backing = tools->folder(QStringLiteral("backing")) + QStringLiteral("/vault.asif");
        for (const QString &copy : {folder + QStringLiteral("/base.asif"), backing}) {
            if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), made, copy}) != 0)
                return QStringLiteral("cannot copy the new image");
        }
        QFile seedFile(folder + QStringLiteral("/seed"));
        if (!seedFile.open(QIODevice::WriteOnly) || seedFile.write(QByteArray::number(seed)) <= 0)
            return QStringLiteral("cannot write the seed");
        seedFile.close();

        const QString recorded = tools->folder(QStringLiteral("recorded"));
        Recorder recorder(backing, recorded, folder + QStringLiteral("/log"), QStringLiteral("vault.asif"));
        if (!recorder.waitUntilMounted())
            return QStringLiteral("the recorder did not mount");
        const QString image = recorded + QStringLiteral("/vault.asif");
        const QByteArray mount = QFile::encodeName(tools->folder(QStringLiteral("vault")));
        const int markers = ::open(QFile::encodeName(recorded + QStringLiteral("/markers")).constData(), O_WRONLY | O_CLOEXEC);
        if (markers < 0)
            return QStringLiteral("cannot open the markers");
        QString disk;
        bool listedRoot = false;
        QString error;
        for (int i = 0; i < ops.size() && error.isEmpty(); ++i) {
            const QByteArray begin = "b " + QByteArray::number(i);
            if (::write(markers, begin.constData(), size_t(begin.size())) != begin.size())
                error = QStringLiteral("cannot write a marker");
            else if (const QString failed = execute(ops[i], i, image, mount, markers, disk, listedRoot); !failed.isEmpty())
                error = QStringLiteral("op %1 (%2): %3").arg(i).arg(ops[i].text(), failed);
            const QByteArray end = "e " + QByteArray::number(i);
            if (error.isEmpty() && ::write(markers, end.constData(), size_t(end.size())) != end.size())
                error = QStringLiteral("cannot write a marker");
        }
        ::close(markers);
        tools->ejectAll();
        if (!recorder.stop() && error.isEmpty())
            error = QStringLiteral("the recorder did not end cleanly");
        return error;
    }

    // The model of the recorded run: the ops' places in the log, the
    // inodes of what they made and what the volume held before.
    QString readRecording()
    {
        if (const QString error = log.load(recordingDir + QStringLiteral("/log")); !error.isEmpty())
            return error;
        QFile baseFile(recordingDir + QStringLiteral("/base.asif"));
        if (!baseFile.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read the base image");
        base = baseFile.readAll();
        for (const auto &[record, text] : log.markers()) {
            const QList<QByteArray> words = text.split(' ');
            if (words.size() == 2 && (words[0] == "b" || words[0] == "e")) {
                const int op = words[1].toInt();
                if (op >= 0 && op < ops.size())
                    (words[0] == "b" ? ops[op].begin : ops[op].end) = record;
            } else if (words.size() == 3 && words[0] == "ino") {
                inodes.insert(words[1].toInt(), words[2].toULongLong());
            } else if (words.size() == 4 && words[0] == "pre" && QByteArray::fromHex(words[3]) != lostAndFoundName) {
                existing.append({QByteArray::fromHex(words[3]), words[1].toULongLong(), words[2] == "d"});
            }
        }
        for (int i = 0; i < ops.size(); ++i) {
            if (ops[i].begin < 0 || ops[i].end < 0)
                return QStringLiteral("the recording ends before op %1 (%2)").arg(i).arg(ops[i].text());
        }
        QString error;
        model = modelUpTo(int(ops.size()) - 1, &error);
        return error;
    }

    // The model after the ops up to `last`.
    Model modelUpTo(int last, QString *error) const
    {
        Model made;
        for (const auto &[name, ino, folder] : existing)
            made.addExisting(name, ino, folder);
        for (int i = 0; i <= last; ++i) {
            if (const QString failed = made.apply(ops[i], i, inodes); !failed.isEmpty()) {
                *error = QStringLiteral("op %1: %2").arg(i).arg(failed);
                break;
            }
        }
        return made;
    }

    // -----------------------------------------------------------------------
    // Checking

    struct Outcome {
        QList<Failure> failures;
        int contentPromises = 0;
        int namePromises = 0;
        QString place;
    };

    QString placeOf(const CrashState &state, const BuiltState &built) const
    {
        int during = -1;
        for (int i = 0; i < ops.size(); ++i) {
            if (ops[i].begin < state.at)
                during = i;
        }
        QString place = QStringLiteral("#%1 %2 at record %3 of %4, after op %5 (%6)")
                            .arg(state.index)
                            .arg(CrashState::kindName(state.kind))
                            .arg(state.at)
                            .arg(log.records().size())
                            .arg(during)
                            .arg(during >= 0 ? ops[during].text() : QStringLiteral("none"));
        if (state.kind == CrashState::Page || state.kind == CrashState::Sector)
            place += QStringLiteral("; last flush at record %1, %2 writes since over %3 %4s: %5 newest, %6 as flushed")
                         .arg(built.lastFlush)
                         .arg(built.pendingWrites)
                         .arg(built.units)
                         .arg(CrashState::kindName(state.kind))
                         .arg(built.unitsKept)
                         .arg(built.unitsOld);
        return place;
    }

    bool insideGrow(const CrashState &state) const
    {
        for (const Op &op : ops) {
            if (op.kind == Op::Grow && op.begin < state.at && (op.end < 0 || state.at <= op.end))
                return true;
        }
        return false;
    }

    Outcome checkState(const CrashState &state)
    {
        Outcome outcome;
        const BuiltState built = buildCrashState(base, log, state);
        outcome.place = placeOf(state, built);
        const auto fail = [&](const QString &kind, const QString &detail) { outcome.failures.append({kind, detail}); };
        const QString image = tools->file(QStringLiteral("state.asif"));
        {
            QFile file(image);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(built.image) != built.image.size()) {
                fail(QStringLiteral("harness"), QStringLiteral("cannot write the state's image"));
                return outcome;
            }
        }
        const QString mount = tools->folder(QStringLiteral("check"));
        const ProcessResult attached = tools->attach(image, mount, password);
        const QString disk = diskOf(attached);
        if (attached.status != 0 || disk.isEmpty()) {
            fail(QStringLiteral("attach"), firstLines(attached.stderr));
            tools->ejectAll();
            return outcome;
        }
        // resize2fs writes in place, without a journal: a cut inside a grow
        // may leave what only a full repair mends, which the attach then
        // does by itself. Anywhere else the journal's replay must do.
        if (attached.propertyList()->value(QStringLiteral("volume-repaired")).toBool() && !insideGrow(state))
            fail(QStringLiteral("attach needed a full repair"), firstLines(attached.stderr));
        StateCheck check(model, ops, state.at);
        check.check(observe(QFile::encodeName(mount)));
        outcome.failures += check.failures;
        outcome.contentPromises = check.contentPromises;
        outcome.namePromises = check.namePromises;
        const ProcessResult ejected = tools->eject(disk);
        if (ejected.status != 0) {
            fail(QStringLiteral("eject"), firstLines(ejected.stderr));
            tools->ejectAll();
        }
        const QByteArray problems = PlainVolume::problems(image, tools->file(QStringLiteral("state.ext4")));
        if (!problems.isEmpty()) {
            // What it found, without the names of its passes.
            QByteArrayList found;
            for (const QByteArray &line : problems.split('\n')) {
                if (!line.startsWith("Pass ") && !line.trimmed().isEmpty())
                    found << line;
            }
            fail(QStringLiteral("e2fsck -fn"), firstLines(found.join('\n'), 4));
        }
        return outcome;
    }

private slots:
    void initTestCase()
    {
        REQUIRE_TOOLS();
        tools.emplace();
        seed = environmentNumber("SERVED_POWER_CUT_SEED", 1);
        ops = Workload(quint32(seed)).ops;
        recordingDir = qEnvironmentVariable("SERVED_POWER_CUT_RECORDING");
        if (recordingDir.isEmpty()) {
            ownRecording.emplace();
            recordingDir = ownRecording->path();
        }
        QVERIFY(QDir().mkpath(recordingDir));
        QFile seedFile(recordingDir + QStringLiteral("/seed"));
        if (QFile::exists(recordingDir + QStringLiteral("/log")) && seedFile.open(QIODevice::ReadOnly)) {
            const quint64 recordedSeed = seedFile.readAll().toULongLong();
            QVERIFY2(recordedSeed == seed, qPrintable(QStringLiteral("the recording in %1 was made with seed %2").arg(recordingDir).arg(recordedSeed)));
            qInfo().noquote() << "Replaying the recording in" << recordingDir;
        } else {
            QElapsedTimer timer;
            timer.start();
            const QString error = record(recordingDir);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            qInfo().noquote() << QStringLiteral("Recorded %1 ops in %2 s").arg(ops.size()).arg(timer.elapsed() / 1000.0, 0, 'f', 1);
        }
        const QString error = readRecording();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanupTestCase()
    {
        if (tools)
            tools->ejectAll();
    }

    // A crash state holds, in each page (or sector) written since the last
    // completed flush, one of the versions that page passed through, and
    // elsewhere what the flush left; a kill or a flush keeps every write.
    // Rebuilt here write by write, on the recorded log.
    void crashStatesHoldOnlyVersionsSinceTheLastFlush()
    {
        QVERIFY(tools);
        const QList<CrashState> plan = planCrashStates(log, 40, seed);
        const QList<LogRecord> &records = log.records();
        std::map<CrashState::Kind, int> checked;
        int mixedPages = 0;
        for (const CrashState &state : plan) {
            qsizetype flush = -1;
            bool resized = false;
            for (qsizetype i = 0; i < state.at; ++i) {
                if (records[i].kind == 'S')
                    flush = i;
            }
            for (qsizetype i = flush + 1; i < state.at; ++i)
                resized = resized || records[i].kind == 'T';
            if (resized)
                continue; // a size change not synced may or may not be kept
            QByteArray image = base;
            image.resize(qsizetype(log.initialSize()), '\0');
            const auto apply = [&image, this](const LogRecord &record) {
                if (record.kind == 'T')
                    image.resize(qsizetype(record.a), '\0');
                if (record.kind != 'W')
                    return;
                if (qsizetype(record.a + record.length) > image.size())
                    image.resize(qsizetype(record.a + record.length), '\0');
                std::memcpy(image.data() + record.a, log.bytes(record), record.length);
            };
            const bool everything = state.kind == CrashState::Flush || state.kind == CrashState::Kill;
            const qsizetype durableEnd = everything ? state.at : flush + 1;
            for (qsizetype i = 1; i < durableEnd; ++i)
                apply(records[i]);
            const QByteArray durable = image;
            const quint64 unit = state.kind == CrashState::Sector ? 512 : 4096;
            std::map<quint64, QList<QByteArray>> versions;
            for (qsizetype i = durableEnd; i < state.at; ++i) {
                apply(records[i]);
                if (records[i].kind != 'W' || records[i].length == 0)
                    continue;
                for (quint64 u = records[i].a / unit; u <= (records[i].a + records[i].length - 1) / unit; ++u) {
                    if (versions[u].isEmpty())
                        versions[u].append(durable.mid(qsizetype(u * unit), qsizetype(unit)));
                    versions[u].append(image.mid(qsizetype(u * unit), qsizetype(unit)));
                }
            }
            const BuiltState built = buildCrashState(base, log, state);
            QCOMPARE(built.lastFlush, flush);
            QCOMPARE(built.image.size(), everything ? image.size() : std::max(durable.size(), image.size()));
            for (quint64 u = 0; u * unit < quint64(built.image.size()); ++u) {
                const QByteArray shown = built.image.mid(qsizetype(u * unit), qsizetype(unit));
                const auto found = versions.find(u);
                if (found == versions.end()) {
                    QVERIFY2(shown == (everything ? image : durable).mid(qsizetype(u * unit), qsizetype(unit)),
                             qPrintable(QStringLiteral("state #%1: unit %2 was not written since the flush").arg(state.index).arg(u)));
                    continue;
                }
                QVERIFY2(found->second.contains(shown),
                         qPrintable(QStringLiteral("state #%1: unit %2 holds none of its %3 versions").arg(state.index).arg(u).arg(found->second.size())));
            }
            // Sectors of one page keep versions of their own.
            if (state.kind == CrashState::Sector) {
                for (quint64 page = 0; page * 4096 < quint64(built.image.size()); ++page) {
                    int oldSectors = 0, newSectors = 0;
                    for (quint64 u = page * 8; u < page * 8 + 8; ++u) {
                        const auto found = versions.find(u);
                        if (found == versions.end() || found->second.size() < 2 || found->second.first() == found->second.last())
                            continue;
                        const QByteArray shown = built.image.mid(qsizetype(u * unit), qsizetype(unit));
                        oldSectors += shown == found->second.first() ? 1 : 0;
                        newSectors += shown == found->second.last() ? 1 : 0;
                    }
                    mixedPages += oldSectors > 0 && newSectors > 0 ? 1 : 0;
                }
            }
            ++checked[state.kind];
        }
        QVERIFY(checked[CrashState::Flush] > 0 && checked[CrashState::Kill] > 0);
        QVERIFY(checked[CrashState::Page] > 0 && checked[CrashState::Sector] > 0);
        QVERIFY2(mixedPages > 0, "no sector state tore a page");
    }

    // The checks themselves: a tree that kept everything up to an op passes
    // them at the cut right after it, and each loss made in that tree on
    // purpose is found, under its kind.
    void theChecksFindEachKindOfLoss_data()
    {
        QTest::addColumn<QString>("after");     // the op the cut follows
        QTest::addColumn<Loss>("loss");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("second"); // the other name, or an attribute
        QTest::addColumn<QString>("kind");      // the failure expected, empty for none

        QTest::newRow("everything kept") << QStringLiteral("eject") << Loss::None << QByteArray() << QByteArray() << QString();
        QTest::newRow("a synced file reads as zeros") << QStringLiteral("write 4096 bytes at 40960 of docs/sparse.bin")
                                                      << Loss::SyncedStartZeroed << QByteArray("docs/sparse.bin") << QByteArray()
                                                      << QStringLiteral("promise: content");
        QTest::newRow("bytes from elsewhere") << QStringLiteral("write 4096 bytes at 40960 of docs/sparse.bin") << Loss::ForeignBytes
                                              << QByteArray("notes/a.log") << QByteArray() << QStringLiteral("never written (other bytes)");
        QTest::newRow("a new file reads as zeros") << QStringLiteral("create photos/zeroed.raw (65536 bytes)") << Loss::ReadsAsZeros
                                                   << QByteArray("photos/zeroed.raw") << QByteArray() << QStringLiteral("never written (zeros)");
        QTest::newRow("a moved file only in lost+found") << QStringLiteral("rename docs/moved.txt to photos/moved.txt")
                                                         << Loss::OnlyInLostAndFound << QByteArray("photos/moved.txt") << QByteArray()
                                                         << QStringLiteral("name lost (rename)");
        QTest::newRow("an exchange half done") << QStringLiteral("exchange docs/x.dat and photos/y.dat") << Loss::BothNamesOneItem
                                               << QByteArray("docs/x.dat") << QByteArray("photos/y.dat")
                                               << QStringLiteral("name lost (rename)");
        QTest::newRow("a synced attribute gone") << QStringLiteral("setxattr notes/tagged.txt user.big (3000 bytes)")
                                                 << Loss::AttributeGone << QByteArray("docs/tagged2.txt") << QByteArray("user.a")
                                                 << QStringLiteral("promise: xattr");
        QTest::newRow("a rewritten file reads as zeros") << QStringLiteral("truncate and rewrite notes/state.json (6000 bytes)")
                                                         << Loss::ReadsAsZeros << QByteArray("notes/state.json") << QByteArray()
                                                         << QStringLiteral("auto_da_alloc");
        QTest::newRow("a file replaced by rename reads as zeros") << QStringLiteral("rename docs/settings.conf.tmp to docs/settings.conf")
                                                                  << Loss::ReadsAsZeros << QByteArray("docs/settings.conf") << QByteArray()
                                                                  << QStringLiteral("auto_da_alloc");
        QTest::newRow("a synced delete undone") << QStringLiteral("rmdir archive/empty") << Loss::DeletedComesBack
                                                << QByteArray("archive/older.txt") << QByteArray() << QStringLiteral("promise: name");
        QTest::newRow("a name never made") << QStringLiteral("eject") << Loss::NameNeverMade << QByteArray("docs/ghost") << QByteArray()
                                           << QStringLiteral("unexpected item");
    }

    void theChecksFindEachKindOfLoss()
    {
        QFETCH(QString, after);
        QFETCH(Loss, loss);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, second);
        QFETCH(QString, kind);
        QVERIFY(tools);
        int op = -1;
        for (int i = 0; i < ops.size() && op < 0; ++i)
            op = ops[i].text() == after ? i : -1;
        QVERIFY2(op >= 0, qPrintable(after));
        QString error;
        const Model kept = modelUpTo(op, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QList<Seen> tree = keptTree(kept);
        const qsizetype at = ops[op].end + 1;
        const auto failuresOf = [&](const QList<Seen> &shown) {
            StateCheck check(model, ops, at);
            check.check(shown);
            QStringList found;
            for (const Failure &failure : check.failures)
                found << failure.kind + QStringLiteral(": ") + failure.detail;
            return found;
        };
        const QStringList clean = failuresOf(tree);
        QVERIFY2(clean.isEmpty(), qPrintable(clean.join(QLatin1Char('\n'))));
        if (loss == Loss::None)
            return;

        const qsizetype index = seenIndex(tree, path);
        QVERIFY2(index >= 0 || loss == Loss::DeletedComesBack || loss == Loss::NameNeverMade, path.constData());
        switch (loss) {
        case Loss::None:
            break;
        case Loss::SyncedStartZeroed:
            tree[index].bytes.replace(0, 4096, QByteArray(4096, '\0'));
            break;
        case Loss::ForeignBytes:
            tree[index].bytes.replace(100, 100, QByteArray(100, char(0x5a)));
            break;
        case Loss::ReadsAsZeros:
            tree[index].bytes.fill('\0');
            break;
        case Loss::AttributeGone:
            QVERIFY(tree[index].xattrs.erase(second) == 1);
            break;
        case Loss::OnlyInLostAndFound: {
            Seen lost = tree[index];
            removeSeen(tree, index);
            Seen folder;
            folder.name = folder.path = "lost+found";
            folder.folder = true;
            folder.ino = 11;
            tree.append(folder);
            lost.parent = int(tree.size() - 1);
            lost.name = '#' + QByteArray::number(lost.ino);
            lost.path = "lost+found/" + lost.name;
            tree.append(lost);
            break;
        }
        case Loss::BothNamesOneItem: {
            const qsizetype other = seenIndex(tree, second);
            QVERIFY(other >= 0);
            tree[other].ino = tree[index].ino;
            tree[other].bytes = tree[index].bytes;
            tree[other].xattrs = tree[index].xattrs;
            break;
        }
        case Loss::DeletedComesBack:
        case Loss::NameNeverMade: {
            const qsizetype slash = path.lastIndexOf('/');
            const qsizetype parent = seenIndex(tree, path.left(slash));
            QVERIFY(parent >= 0);
            Seen back;
            back.parent = int(parent);
            back.name = path.mid(slash + 1);
            back.path = path;
            back.ino = 4000;
            for (const Item &item : model.items) {
                if (item.label == path && !item.folder) {
                    back.ino = item.ino;
                    back.bytes = item.versions.first().bytes;
                }
            }
            back.size = back.bytes.size();
            tree.append(back);
            break;
        }
        }
        const QStringList found = failuresOf(tree);
        QVERIFY2(!found.filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(kind) + QStringLiteral(": "))).isEmpty(),
                 qPrintable(QStringLiteral("no \"%1\" among: %2").arg(kind, found.join(QStringLiteral("; ")))));
    }

    void everyCrashStateKeepsThePromises()
    {
        QVERIFY(tools);
        int count = int(environmentNumber("SERVED_POWER_CUTS", 150));
        const QList<CrashState> plan = planCrashStates(log, count, seed);
        QVERIFY(!plan.isEmpty());
        QList<CrashState> chosen = plan;
        if (const QString only = qEnvironmentVariable("SERVED_POWER_CUT_STATE"); !only.isEmpty()) {
            const int index = only.toInt();
            QVERIFY2(index >= 0 && index < plan.size(), "SERVED_POWER_CUT_STATE is not a state of the plan");
            chosen = {plan[index]};
        }
        int writes = 0, flushes = 0, syncs = 0;
        for (const LogRecord &record : log.records()) {
            writes += record.kind == 'W' ? 1 : 0;
            flushes += record.kind == 'S' ? 1 : 0;
        }
        for (const Op &op : ops)
            syncs += op.kind == Op::Fsync || op.kind == Op::Settle || op.kind == Op::Eject ? 1 : 0;
        qInfo().noquote() << QStringLiteral("Seed %1: %2 ops (%3 of them fsyncs or ejects), %4 writes and %5 flushes of the image recorded; %6 crash states planned")
                                 .arg(seed)
                                 .arg(ops.size())
                                 .arg(syncs)
                                 .arg(writes)
                                 .arg(flushes)
                                 .arg(plan.size());

        std::map<CrashState::Kind, std::pair<int, int>> byKind; // states, failed
        std::map<QString, std::pair<int, int>> byCheck;         // states, occurrences
        int contentPromises = 0, namePromises = 0;
        QStringList failedStates;
        QElapsedTimer timer;
        timer.start();
        for (const CrashState &state : chosen) {
            const Outcome outcome = checkState(state);
            contentPromises += outcome.contentPromises;
            namePromises += outcome.namePromises;
            ++byKind[state.kind].first;
            if (outcome.failures.isEmpty())
                continue;
            ++byKind[state.kind].second;
            failedStates << QString::number(state.index);
            std::set<QString> kinds;
            qInfo().noquote() << "FAIL" << outcome.place;
            for (const Failure &failure : outcome.failures) {
                qInfo().noquote() << "    " << failure.kind + QStringLiteral(": ") + failure.detail;
                ++byCheck[failure.kind].second;
                kinds.insert(failure.kind);
            }
            for (const QString &kind : kinds)
                ++byCheck[kind].first;
        }

        qInfo().noquote() << QStringLiteral("%1 crash states checked in %2 s; promises due across them: %3 (%4 files' synced content "
                                            "and attributes, %5 synced names)")
                                 .arg(chosen.size())
                                 .arg(timer.elapsed() / 1000.0, 0, 'f', 0)
                                 .arg(contentPromises + namePromises)
                                 .arg(contentPromises)
                                 .arg(namePromises);
        qInfo().noquote() << QStringLiteral("  %1 %2 %3").arg(QStringLiteral("state kind"), -12).arg(QStringLiteral("states"), 7).arg(QStringLiteral("failed"), 7);
        for (const auto &[kind, counts] : byKind)
            qInfo().noquote() << QStringLiteral("  %1 %2 %3").arg(CrashState::kindName(kind), -12).arg(counts.first, 7).arg(counts.second, 7);
        if (!byCheck.empty()) {
            qInfo().noquote() << QStringLiteral("  %1 %2 %3").arg(QStringLiteral("failed check"), -28).arg(QStringLiteral("states"), 7).arg(QStringLiteral("times"), 7);
            for (const auto &[kind, counts] : byCheck)
                qInfo().noquote() << QStringLiteral("  %1 %2 %3").arg(kind, -28).arg(counts.first, 7).arg(counts.second, 7);
        }
        if (!failedStates.isEmpty()) {
            const QString replay = ownRecording ? QStringLiteral("SERVED_POWER_CUT_RECORDING=<folder> to keep the recording, then ")
                                                : QStringLiteral("SERVED_POWER_CUT_RECORDING=%1 ").arg(recordingDir);
            qInfo().noquote() << QStringLiteral("To check one state again: %1SERVED_POWER_CUT_SEED=%2 SERVED_POWER_CUTS=%3 SERVED_POWER_CUT_STATE=<index>")
                                     .arg(replay)
                                     .arg(seed)
                                     .arg(count);
        }
        QVERIFY2(failedStates.isEmpty(), qPrintable(QStringLiteral("%1 of %2 crash states failed: %3")
                                                        .arg(failedStates.size())
                                                        .arg(chosen.size())
                                                        .arg(failedStates.join(QLatin1Char(' ')))));
    }
};

// A run of many states outlasts QtTest's five minutes a test function:
// its limit grows with the states asked for.
int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT")) {
        const quint64 states = environmentNumber("SERVED_POWER_CUTS", 150);
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((600 + states * 15) * 1000));
    }
    QCoreApplication application(argc, argv);
    tst_ServedPowerCuts test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_ServedPowerCuts.moc"
