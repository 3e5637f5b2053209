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

#include "PowerCutRun.h"

#include <optional>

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

// ---------------------------------------------------------------------------
// The workload: what is done to the vault, by path, in order.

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
    std::optional<PowerCutRun> run;

private slots:
    void initTestCase()
    {
        REQUIRE_TOOLS();
        tools.emplace();
        run.emplace(*tools, QStringLiteral("SERVED_POWER_CUT"));
        const QString error = run->prepare(Workload(quint32(run->seed)).ops, vaultSize());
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
        QVERIFY(run);
        const ImageLog &log = run->log;
        const QByteArray &base = run->base;
        // One builder for all, in the plan's order: each state built on
        // what the one before applied, or from the start when it lies
        // before it.
        const QList<CrashState> plan = planCrashStates(log, 40, run->seed);
        CrashStateBuilder builder(base, log);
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
            const auto apply = [&image, &log](const LogRecord &record) {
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
            const BuiltState built = builder.build(state);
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
        QVERIFY(run);
        const QList<Op> &ops = run->ops;
        const Model &model = run->model;
        int op = -1;
        for (int i = 0; i < ops.size() && op < 0; ++i)
            op = ops[i].text() == after ? i : -1;
        QVERIFY2(op >= 0, qPrintable(after));
        QString error;
        const Model kept = run->modelUpTo(op, &error);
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
        QVERIFY(run);
        const QList<CrashState> plan = planCrashStates(run->log, int(run->setting("S", 150)), run->seed);
        QVERIFY(!plan.isEmpty());
        const QString failed = run->checkPlan(plan, int(run->setting("_KERNEL", 0)));
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
};

int main(int argc, char **argv)
{
    return runPowerCutTest<tst_ServedPowerCuts>(argc, argv, "SERVED_POWER_CUTS", 150, 15);
}
#include "tst_ServedPowerCuts.moc"
