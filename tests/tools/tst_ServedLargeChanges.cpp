// Power cuts and kills against the real vault-volumed around changes larger
// than its journal: an `rm -rf` of a folder of files that each hold an
// extent or attribute block, a truncate of a file of many thousand extents,
// a large fallocate on a vault whose free space lies in small pieces; each
// between writes and fsyncs of other files. The recording's servers must
// never write their records unprotected, and every crash state must attach
// by itself, keep every promise due at its point, bring back no name whose
// removal was synced, and be clean to `e2fsck -fn` after the eject; a sample
// of them must do the same under the kernel's own replay of the journal.
//
// SERVED_LARGE_CUTS=N          crash states to check (60)
// SERVED_LARGE_CUT_SEED=S      the workload's data and the states' choices (1)
// SERVED_LARGE_CUT_STATE=I     check only state I of the plan
// SERVED_LARGE_CUT_RECORDING=D keep the recording in D, or replay the one there
// SERVED_LARGE_CUT_KERNEL=K    every K-th state also under the kernel (5)
// SERVED_LARGE_CUT_VAULT_MIB=M the vault's size: 64, or 200 for a larger
//                              removal and truncate (64)

#include "PowerCutRun.h"

#include <QRegularExpression>

#include <optional>

namespace {

qint64 vaultMebibytes()
{
    bool ok = false;
    const qint64 mebibytes = qEnvironmentVariable("SERVED_LARGE_CUT_VAULT_MIB").toLongLong(&ok);
    return ok && mebibytes >= 200 ? 200 : 64;
}

constexpr qint64 block = 4096;

// How large each change is on a vault of each size: on 64 MiB (a journal
// of 4 MiB) and on 200 MiB (16 MiB). A file of 20,000 extents takes 80 MiB,
// more than the smaller vault holds: there it has 10,000.
struct Sizes {
    QList<int> removals; // files in each folder removed
    int written;         // blocks written in the preallocated file, each between two unwritten ones
    int pieces;          // free pieces the fallocate finds
};

Sizes sizesFor(qint64 mebibytes)
{
    if (mebibytes >= 200)
        return {{1200, 5000}, 10000, 8000};
    return {{1200}, 5000, 3000};
}

// ---------------------------------------------------------------------------
// The workload: what is done to the vault, by path, in order.

class Workload
{
public:
    Workload(quint32 seed, const Sizes &sizes) : m_random(seed) { build(sizes); }

    QList<Op> ops;

private:
    // Never a zero byte: a zero read back is a hole or a zeroed range.
    QByteArray bytes(qsizetype size)
    {
        QByteArray made(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; i += 4) {
            const quint32 word = m_random.generate();
            for (qsizetype k = i; k < std::min(size, i + 4); ++k)
                made[k] = char(std::max<quint32>(1, (word >> (8 * (k - i))) & 0xFF));
        }
        return made;
    }
    QByteArray text(qsizetype size)
    {
        QByteArray made(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            made[i] = char('a' + m_random.bounded(26));
        return made;
    }

    Op &add(Op::Kind kind, QByteArray path = {}, QByteArray data = {}, qint64 offset = 0, qint64 length = 0)
    {
        Op op;
        op.kind = kind;
        op.path = std::move(path);
        op.data = std::move(data);
        op.offset = offset;
        op.length = length;
        ops.append(op);
        return ops.last();
    }
    void promised(const QByteArray &path, const QByteArray &data)
    {
        add(Op::Create, path, data);
        add(Op::Fsync, path);
    }
    // A line more in the log file, not synced.
    void logLine()
    {
        add(Op::Write, "keep/activity.log", bytes(block), m_logSize);
        m_logSize += block;
    }
    void ranges(Op::Kind kind, const QByteArray &path, qint64 count, qint64 length, qint64 stride)
    {
        Op &op = add(kind, path, {}, 0, length);
        op.count = count;
        op.stride = stride;
    }
    // `blocks` blocks written from the file's start, each `stride` after
    // the one before.
    void scatter(const QByteArray &path, qint64 blocks, qint64 stride)
    {
        Op &op = add(Op::Scatter, path, bytes(blocks * block), 0, block);
        op.stride = stride;
    }

    void build(const Sizes &sizes)
    {
        add(Op::Phase, "setup");
        add(Op::Attach);
        add(Op::Mkdir, "keep");
        add(Op::Fsync, "");
        promised("keep/report.txt", bytes(40 * 1024 + 123));
        promised("keep/settings.conf", bytes(3000));
        add(Op::Create, "keep/activity.log");
        logLine();
        add(Op::Fsync, "keep/activity.log");
        add(Op::Fsync, "keep");

        for (const int count : sizes.removals)
            removal(count);
        truncation(sizes.written);
        preallocation(sizes.pieces);
        add(Op::Eject);
    }

    // A folder of `count` files, half of them of five extents with holes
    // between (more than the inode holds: an extent block), half with an
    // attribute too large for the inode (an attribute block); then `rm -rf`
    // of it, as a program does it, among writes and syncs of another file,
    // the removal itself synced only later.
    void removal(int count)
    {
        const QByteArray folder = "removed-" + QByteArray::number(count);
        add(Op::Phase, "fill " + QByteArray::number(count));
        add(Op::Mkdir, folder);
        for (int i = 0; i < count; ++i) {
            const QByteArray path = folder + '/' + QByteArray::number(i).rightJustified(5, '0');
            if (i % 2 == 0) {
                add(Op::Create, path);
                scatter(path, 5, 2 * block);
            } else {
                add(Op::Create, path, bytes(100));
                Op &attribute = add(Op::SetXattr, path, text(3000));
                attribute.other = "user.comment";
            }
        }
        add(Op::Fsync, folder);
        add(Op::Fsync, "");
        logLine();
        add(Op::Fsync, "keep/activity.log");

        add(Op::Phase, "rm -rf " + QByteArray::number(count));
        for (int i = 0; i < count; ++i) {
            add(Op::Unlink, folder + '/' + QByteArray::number(i).rightJustified(5, '0'));
            if (i % 100 == 99)
                logLine();
            // Once early on, the log synced: a commit takes the first few.
            if (i == 99)
                add(Op::Fsync, "keep/activity.log");
        }
        add(Op::Rmdir, folder);
        // Another file's sync commits the removal, not yet promised.
        add(Op::Fsync, "keep/activity.log");
        promised("keep/after-" + QByteArray::number(count) + ".txt", bytes(6000));
        logLine();
        add(Op::Fsync, "keep/activity.log");
        add(Op::Fsync, "");
        logLine();
        add(Op::Fsync, "keep/activity.log");
    }

    // A preallocated file whose every other block is written (each write
    // splits an unwritten extent: twice as many extents as blocks written),
    // synced, then truncated to nothing while another file is written.
    void truncation(int written)
    {
        add(Op::Phase, "truncate " + QByteArray::number(2 * written) + " extents");
        add(Op::Create, "keep/extents.bin");
        add(Op::Fsync, "keep");
        ranges(Op::Preallocate, "keep/extents.bin", 1, 2 * written * block, 0);
        scatter("keep/extents.bin", written, 2 * block);
        add(Op::Fsync, "keep/extents.bin");
        logLine();
        add(Op::Truncate, "keep/extents.bin", {}, 0, 0);
        logLine();
        add(Op::Fsync, "keep/activity.log");
        promised("keep/after-truncate.txt", bytes(5000));
        add(Op::Fsync, "keep");
    }

    // The vault filled with preallocated blocks, then a hole punched in
    // every other block of one file: the free space is `pieces` single
    // blocks. Then one fallocate as large as they are, and another file's
    // sync.
    void preallocation(int pieces)
    {
        add(Op::Phase, "fallocate over " + QByteArray::number(pieces) + " pieces");
        add(Op::Create, "keep/pieces.bin");
        add(Op::Create, "keep/filler.bin");
        add(Op::Create, "keep/large.bin");
        add(Op::Fsync, "keep");
        // Holes are punched only inside the size, as ext4 punches them.
        add(Op::Truncate, "keep/pieces.bin", {}, 0, 2 * pieces * block);
        ranges(Op::Preallocate, "keep/pieces.bin", 1, 2 * pieces * block, 0);
        add(Op::FillFree, "keep/filler.bin");
        ranges(Op::Punch, "keep/pieces.bin", pieces, block, 2 * block);
        add(Op::Fsync, "keep/pieces.bin");
        // Less the few blocks a preallocation leaves for its extent tree.
        ranges(Op::Preallocate, "keep/large.bin", 1, (pieces - 64) * block, 0);
        logLine();
        add(Op::Fsync, "keep/activity.log");
        promised("keep/after-fallocate.txt", bytes(7000));
    }

    QRandomGenerator m_random;
    qint64 m_logSize = 0;
};

} // namespace

class tst_ServedLargeChanges : public QObject
{
    Q_OBJECT

    std::optional<ToolHarness> tools;
    std::optional<PowerCutRun> run;

    // The state a kill leaves at the end of op `index`, decrypted to
    // `plain`.
    bool plainStateAfter(int index, const QString &plain)
    {
        const CrashState state{0, CrashState::Kill, run->ops[index].end, 0};
        const QString image = tools->file(QStringLiteral("inspected.asif"));
        return writeImage(image, buildCrashState(run->base, run->log, state).image) && PlainVolume::copyOut(image, plain);
    }

    int opIndex(Op::Kind kind, const QByteArray &path, int from = 0) const
    {
        for (int i = from; i < run->ops.size(); ++i) {
            if (run->ops[i].kind == kind && run->ops[i].path == path)
                return i;
        }
        return -1;
    }

private slots:
    void initTestCase()
    {
        REQUIRE_TOOLS();
        tools.emplace();
        run.emplace(*tools, QStringLiteral("SERVED_LARGE_CUT"));
        const qint64 mebibytes = vaultMebibytes();
        qInfo().noquote() << QStringLiteral("A vault of %1 MiB").arg(mebibytes);
        const QString error = run->prepare(Workload(quint32(run->seed), sizesFor(mebibytes)).ops, mebibytes << 20);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanupTestCase()
    {
        if (tools)
            tools->ejectAll();
    }

    // The workload makes the changes it means to, as debugfs reads them in
    // the volume each left: files with an extent block and with an
    // attribute block, the file of many extents, the fallocate in pieces.
    void theWorkloadMakesLargeChanges()
    {
        QVERIFY(run);
        const Sizes sizes = sizesFor(vaultMebibytes());
        const QString plain = tools->file(QStringLiteral("inspected.ext4"));
        const auto debugfs = [&](const QString &request) {
            return runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), request, plain}).out;
        };
        // With its journal replayed, wherever the records were by then.
        const auto inspectAfter = [&](int index) {
            return index >= 0 && plainStateAfter(index, plain) &&
                   runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-p"), QStringLiteral("-E"), QStringLiteral("journal_only"), plain}).status < 4;
        };
        // The lines of `debugfs ex` at the tree's last level ("2/ 2").
        const auto leafExtents = [&](const QString &path) {
            static const QRegularExpression level(QStringLiteral("^\\s*(\\d+)/\\s*(\\d+)\\s"));
            int leaves = 0;
            for (const QByteArray &line : debugfs(QStringLiteral("ex ") + path).split('\n')) {
                const QRegularExpressionMatch match = level.match(QString::fromLatin1(line));
                leaves += match.hasMatch() && match.captured(1) == match.captured(2) ? 1 : 0;
            }
            return leaves;
        };

        const QByteArray folder = "removed-" + QByteArray::number(sizes.removals.first());
        QVERIFY(inspectAfter(opIndex(Op::Fsync, folder)));
        const QByteArray extentFile = debugfs(QStringLiteral("stat /%1/00000").arg(QString::fromUtf8(folder)));
        QVERIFY2(extentFile.contains("(0):") && extentFile.contains("(8):") && extentFile.contains("(ETB0)"), extentFile.constData());
        const QByteArray attributeFile = debugfs(QStringLiteral("stat /%1/00001").arg(QString::fromUtf8(folder)));
        QVERIFY2(attributeFile.contains("File ACL: ") && !attributeFile.contains("File ACL: 0"), attributeFile.constData());

        QVERIFY(inspectAfter(opIndex(Op::Fsync, "keep/extents.bin")));
        const int extents = leafExtents(QStringLiteral("/keep/extents.bin"));
        QVERIFY2(extents >= 2 * sizes.written - 1, qPrintable(QStringLiteral("%1 extents").arg(extents)));

        // Its records reach the image at the next commit, another file's sync.
        QVERIFY(inspectAfter(opIndex(Op::Fsync, "keep/activity.log", opIndex(Op::Preallocate, "keep/large.bin"))));
        const int pieces = leafExtents(QStringLiteral("/keep/large.bin"));
        QVERIFY2(pieces >= sizes.pieces / 2, qPrintable(QStringLiteral("%1 extents").arg(pieces)));
        qInfo().noquote() << QStringLiteral("%1 extents truncated, a fallocate in %2 extents").arg(extents).arg(pieces);
    }

    // No server of the recording wrote its records in place while its
    // journal named an older transaction, nor warned of anything else.
    void noServerWroteUnprotected()
    {
        QVERIFY(run);
        QStringList warnings;
        for (const auto &[op, line] : run->serverWarnings)
            warnings << QStringLiteral("op %1 (%2): %3")
                            .arg(op)
                            .arg(op < run->ops.size() ? run->ops[op].text() : QStringLiteral("the end"), QString::fromUtf8(line));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }

    // The volume the run left, ejected, is clean.
    void theVolumeIsCleanAfterTheRun()
    {
        QVERIFY(run);
        const QString plain = tools->file(QStringLiteral("inspected.ext4"));
        QVERIFY(plainStateAfter(int(run->ops.size()) - 1, plain));
        const ProgramRun checked = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-fn"), plain});
        QVERIFY2(checked.status == 0, qPrintable(PowerCutRun::fsckFindings(checked.out + checked.err)));
    }

    void everyCrashStateKeepsThePromises()
    {
        QVERIFY(run);
        const QList<qsizetype> bounds = run->phaseBounds();
        const QList<CrashState> plan = planCrashStatesByPart(run->log, int(run->setting("S", 60)), run->seed, bounds);
        std::set<QByteArray> phases;
        for (const CrashState &state : plan)
            phases.insert(run->phaseAt(state.at));
        QCOMPARE(qsizetype(phases.size()), bounds.size() + 1);
        const QString failed = run->checkPlan(plan, int(run->setting("_KERNEL", 5)));
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
};

int main(int argc, char **argv)
{
    return runPowerCutTest<tst_ServedLargeChanges>(argc, argv, "SERVED_LARGE_CUTS", 60, 20);
}
#include "tst_ServedLargeChanges.moc"
