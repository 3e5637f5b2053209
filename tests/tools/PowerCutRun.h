#pragma once

// A workload run against the real vault-volumed, as the application runs it
// through the disk tool, with an image_recorder beneath the image that logs
// every write and fsync of the server, of the check at attach and of a
// grow; then crash states rebuilt from that log, attached one by one and
// checked against the model of the workload. The servers' own warnings
// (their standard error, which the disk tool hands them as a memory file)
// are kept in the log beside the writes.
//
// A test names its environment variables with a prefix P of its own:
// PS=N          crash states to check
// P_SEED=S      the workload's data and the states' choices (1)
// P_STATE=I     check only state I of the plan
// P_RECORDING=D keep the recording in D, or replay the one there
// P_KERNEL=K    also mount every K-th state with the kernel's ext4

#include "CrashStates.h"
#include "ServedModel.h"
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
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

inline quint64 environmentNumber(const char *name, quint64 fallback)
{
    bool ok = false;
    const quint64 value = qEnvironmentVariable(name).toULongLong(&ok);
    return ok ? value : fallback;
}

// Runs a power-cut test. A run of many states outlasts QtTest's five
// minutes a test function: its limit grows with the states asked for.
template<typename Test>
int runPowerCutTest(int argc, char **argv, const char *statesVariable, quint64 defaultStates, quint64 secondsPerState)
{
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT")) {
        const quint64 states = environmentNumber(statesVariable, defaultStates);
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((600 + states * secondsPerState) * 1000));
    }
    QCoreApplication application(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

inline QString diskOf(const ProcessResult &attached)
{
    const auto plist = attached.propertyList();
    if (!plist)
        return {};
    const QVariantList entities = plist->value(QStringLiteral("system-entities")).toList();
    return entities.isEmpty() ? QString() : entities.first().toMap().value(QStringLiteral("dev-entry")).toString().mid(5);
}

inline QString firstLines(const QByteArray &text, int count = 3)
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

inline bool fsyncPath(const QByteArray &path, bool folder)
{
    const int fd = ::open(path.constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Makes the file at `path` hold `image`. Over an earlier image only what
// differs is written, so that a test that writes state after state does not
// wait on its own write-back; in a new file, pages of zeros stay holes.
inline bool writeImage(const QString &path, const QByteArray &image)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    constexpr qsizetype piece = 64 << 10;
    static std::vector<char> earlier(piece);
    bool ok = ::ftruncate(fd, image.size()) == 0;
    for (qsizetype at = 0; ok && at < image.size(); at += piece) {
        const qsizetype size = std::min(piece, image.size() - at);
        const char *wanted = image.constData() + at;
        if (::pread(fd, earlier.data(), size_t(size), at) != size || std::memcmp(earlier.data(), wanted, size_t(size)) != 0)
            ok = ::pwrite(fd, wanted, size_t(size), at) == size;
    }
    return ::close(fd) == 0 && ok;
}

// Files first, then each folder after what it holds.
inline bool settle(const QByteArray &folder)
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

// What a volume server writes to its standard error, read through its file
// descriptor: the memory file the disk tool gave it outlives the server
// while this holds it open.
class ServerLog
{
public:
    ServerLog() = default;
    ServerLog(const ServerLog &) = delete;
    ServerLog &operator=(const ServerLog &) = delete;
    ~ServerLog() { release(); }

    // Whether the log of the server `pid` can be read here (as root).
    bool watch(pid_t pid)
    {
        release();
        if (pid > 0)
            m_fd = ::open(QByteArray("/proc/" + QByteArray::number(pid) + "/fd/2").constData(), O_RDONLY | O_CLOEXEC);
        return m_fd >= 0;
    }

    // The warnings the server wrote since the last call: its lines that
    // speak of a fault, not the superblock it reports at start.
    QByteArrayList fresh()
    {
        QByteArrayList found;
        if (m_fd < 0)
            return found;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::pread(m_fd, buffer, sizeof buffer, m_read);
            if (got <= 0)
                break;
            m_pending.append(buffer, got);
            m_read += got;
        }
        const qsizetype end = m_pending.lastIndexOf('\n') + 1;
        for (const QByteArray &line : m_pending.left(end).split('\n')) {
            if (line.startsWith("vault-volumed: ") || line.startsWith("Error: "))
                found << line;
        }
        m_pending.remove(0, end);
        return found;
    }

private:
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_read = 0;
        m_pending.clear();
    }

    int m_fd = -1;
    off_t m_read = 0;
    QByteArray m_pending; // the start of a line not yet ended
};

// What a server's warnings say, as the kind of a failure.
inline QString warningKind(const QByteArray &line)
{
    return line.contains("written unprotected") ? QStringLiteral("written unprotected") : QStringLiteral("server warning");
}

class PowerCutRun
{
public:
    PowerCutRun(ToolHarness &tools, const QString &prefix) : m_tools(tools), m_prefix(prefix)
    {
        seed = setting("_SEED", 1);
    }

    // The environment's number `m_prefix` + `suffix`, else `fallback`.
    quint64 setting(const char *suffix, quint64 fallback) const
    {
        return environmentNumber(qPrintable(m_prefix + QLatin1String(suffix)), fallback);
    }
    QString name(const char *suffix) const { return m_prefix + QLatin1String(suffix); }

    quint64 seed = 1;
    QList<Op> ops;
    Model model;
    ImageLog log;
    QByteArray base;
    QHash<int, quint64> inodes;                            // of the items each op made
    QList<std::tuple<QByteArray, quint64, bool>> existing; // the root's items before the workload
    QList<std::pair<int, QByteArray>> serverWarnings;      // the recording's servers', by the op they came in
    QString recordingDir;
    std::optional<QTemporaryDir> ownRecording;

    // Runs `workload` on a new vault of `vaultSize` bytes behind a recorder,
    // or reads the recording the environment names; an empty text when the
    // recording is there and sound.
    QString prepare(const QList<Op> &workload, qint64 vaultSize)
    {
        ops = workload;
        recordingDir = qEnvironmentVariable(qPrintable(name("_RECORDING")));
        if (recordingDir.isEmpty()) {
            ownRecording.emplace();
            recordingDir = ownRecording->path();
        }
        if (!QDir().mkpath(recordingDir))
            return QStringLiteral("cannot make %1").arg(recordingDir);
        QFile seedFile(recordingDir + QStringLiteral("/seed"));
        if (QFile::exists(recordingDir + QStringLiteral("/log")) && seedFile.open(QIODevice::ReadOnly)) {
            const quint64 recordedSeed = seedFile.readAll().toULongLong();
            if (recordedSeed != seed)
                return QStringLiteral("the recording in %1 was made with seed %2").arg(recordingDir).arg(recordedSeed);
            qInfo().noquote() << "Replaying the recording in" << recordingDir;
        } else {
            QElapsedTimer timer;
            timer.start();
            if (const QString error = record(recordingDir, vaultSize); !error.isEmpty())
                return error;
            qInfo().noquote() << QStringLiteral("Recorded %1 ops in %2 s").arg(ops.size()).arg(timer.elapsed() / 1000.0, 0, 'f', 1);
        }
        return readRecording();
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

    // The op a cut at record `at` fell in or after, -1 for none.
    int opAt(qsizetype at) const
    {
        int during = -1;
        for (int i = 0; i < ops.size(); ++i) {
            if (ops[i].begin < at)
                during = i;
        }
        return during;
    }

    // The phase a cut at record `at` fell in, empty for none.
    QByteArray phaseAt(qsizetype at) const
    {
        QByteArray phase;
        for (const Op &op : ops) {
            if (op.kind == Op::Phase && op.begin < at)
                phase = op.path;
        }
        return phase;
    }

    // The records where each phase after the first begins: the first's
    // part of the log starts with the log.
    QList<qsizetype> phaseBounds() const
    {
        QList<qsizetype> bounds;
        for (const Op &op : ops) {
            if (op.kind == Op::Phase)
                bounds.append(op.begin);
        }
        if (!bounds.isEmpty())
            bounds.removeFirst();
        return bounds;
    }

    // e2fsck's findings on a decrypted volume, without the names of its
    // passes; empty when clean.
    static QString fsckFindings(const QByteArray &problems)
    {
        QByteArrayList found;
        for (const QByteArray &line : problems.split('\n')) {
            if (!line.startsWith("Pass ") && !line.trimmed().isEmpty())
                found << line;
        }
        return firstLines(found.join('\n'), 4);
    }

    struct Outcome {
        QList<Failure> failures;
        int contentPromises = 0;
        int namePromises = 0;
        QString place;
    };

    // Attaches one crash state and checks it; with `kernel`, the kernel's
    // ext4 also mounts the state's volume, decrypted, and replays its
    // journal, and the same checks hold there.
    Outcome checkState(const CrashState &state, bool kernel)
    {
        Outcome outcome;
        if (!m_builder)
            m_builder.emplace(base, log);
        const BuiltState built = m_builder->build(state);
        outcome.place = placeOf(state, built);
        const auto fail = [&](const QString &kind, const QString &detail) { outcome.failures.append({kind, detail}); };
        const QString image = m_tools.file(QStringLiteral("state.asif"));
        if (!writeImage(image, built.image)) {
            fail(QStringLiteral("harness"), QStringLiteral("cannot write the state's image"));
            return outcome;
        }
        const QString plain = m_tools.file(QStringLiteral("kernel.ext4"));
        if (kernel && !PlainVolume::copyOut(image, plain)) {
            fail(QStringLiteral("harness"), QStringLiteral("cannot decrypt the state's image for the kernel"));
            kernel = false;
        }
        const QString mount = m_tools.folder(QStringLiteral("check"));
        const ProcessResult attached = m_tools.attach(image, mount, password);
        const QString disk = diskOf(attached);
        if (attached.status != 0 || disk.isEmpty()) {
            fail(QStringLiteral("attach"), firstLines(attached.stderr));
            m_tools.ejectAll();
            return outcome;
        }
        ServerLog serverLog;
        if (!serverLog.watch(m_tools.volumeServerOf(disk)))
            fail(QStringLiteral("harness"), QStringLiteral("cannot read the server's log"));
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
        const ProcessResult ejected = m_tools.eject(disk);
        if (ejected.status != 0) {
            fail(QStringLiteral("eject"), firstLines(ejected.stderr));
            m_tools.ejectAll();
        }
        for (const QByteArray &line : serverLog.fresh())
            fail(warningKind(line), QString::fromUtf8(line));
        if (const QByteArray problems = PlainVolume::problems(image, m_tools.file(QStringLiteral("state.ext4"))); !problems.isEmpty())
            fail(QStringLiteral("e2fsck -fn"), fsckFindings(problems));
        if (kernel) {
            for (const Failure &failure : checkByKernel(plain, state))
                fail(QStringLiteral("kernel: ") + failure.kind, failure.detail);
        }
        return outcome;
    }

    // Checks the states of `plan` (or only the one the environment names),
    // every `kernelEvery`-th also by the kernel, and reports what they
    // showed; an empty text when every state held.
    QString checkPlan(const QList<CrashState> &plan, int kernelEvery)
    {
        const int count = int(plan.size());
        QList<CrashState> chosen = plan;
        if (const QString only = qEnvironmentVariable(qPrintable(name("_STATE"))); !only.isEmpty()) {
            const int index = only.toInt();
            if (index < 0 || index >= plan.size())
                return QStringLiteral("%1 is not a state of the plan").arg(name("_STATE"));
            chosen = {plan[index]};
        }
        // In the order of their points, each built on what the last applied.
        std::stable_sort(chosen.begin(), chosen.end(), [](const CrashState &one, const CrashState &other) { return one.at < other.at; });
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
                                 .arg(count);

        std::map<QString, std::pair<int, int>> byKind;  // states, failed
        std::map<QString, std::pair<int, int>> byCheck; // states, occurrences
        std::map<QByteArray, std::pair<int, int>> byPhase;
        int contentPromises = 0, namePromises = 0;
        QStringList failedStates;
        QElapsedTimer timer;
        timer.start();
        for (const CrashState &state : chosen) {
            const bool kernel = kernelEvery > 0 && state.index % kernelEvery == 0;
            const Outcome outcome = checkState(state, kernel);
            contentPromises += outcome.contentPromises;
            namePromises += outcome.namePromises;
            const QString kind = CrashState::kindName(state.kind) + (kernel ? QStringLiteral(" +kernel") : QString());
            const QByteArray phase = phaseAt(state.at);
            ++byKind[kind].first;
            ++byPhase[phase].first;
            if (outcome.failures.isEmpty())
                continue;
            ++byKind[kind].second;
            ++byPhase[phase].second;
            failedStates << QString::number(state.index);
            std::set<QString> kinds;
            qInfo().noquote() << "FAIL" << outcome.place;
            // A state that lost much would drown the others: its first
            // failures, and the first of each other kind.
            int printed = 0;
            for (const Failure &failure : outcome.failures) {
                ++byCheck[failure.kind].second;
                if (kinds.insert(failure.kind).second || printed < 12) {
                    qInfo().noquote() << "    " << failure.kind + QStringLiteral(": ") + failure.detail;
                    ++printed;
                }
            }
            if (outcome.failures.size() > printed)
                qInfo().noquote() << QStringLiteral("     and %1 more").arg(outcome.failures.size() - printed);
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
        const auto row = [](const QString &what, int width, const auto &one, const auto &two) {
            qInfo().noquote() << QStringLiteral("  %1 %2 %3").arg(what, -width).arg(one, 7).arg(two, 7);
        };
        row(QStringLiteral("state kind"), 14, QStringLiteral("states"), QStringLiteral("failed"));
        for (const auto &[kind, counts] : byKind)
            row(kind, 14, counts.first, counts.second);
        if (byPhase.size() > 1) {
            row(QStringLiteral("phase"), 28, QStringLiteral("states"), QStringLiteral("failed"));
            for (const auto &[phase, counts] : byPhase)
                row(phase.isEmpty() ? QStringLiteral("(start)") : QString::fromUtf8(phase), 28, counts.first, counts.second);
        }
        if (!byCheck.empty()) {
            row(QStringLiteral("failed check"), 28, QStringLiteral("states"), QStringLiteral("times"));
            for (const auto &[kind, counts] : byCheck)
                row(kind, 28, counts.first, counts.second);
        }
        if (failedStates.isEmpty())
            return {};
        const QString replay = ownRecording ? QStringLiteral("%1=<folder> to keep the recording, then ").arg(name("_RECORDING"))
                                            : QStringLiteral("%1=%2 ").arg(name("_RECORDING"), recordingDir);
        qInfo().noquote() << QStringLiteral("To check one state again: %1%2=%3 %4=%5 %6=<index>")
                                 .arg(replay, name("_SEED"))
                                 .arg(seed)
                                 .arg(name("S"))
                                 .arg(count)
                                 .arg(name("_STATE"));
        return QStringLiteral("%1 of %2 crash states failed: %3").arg(failedStates.size()).arg(chosen.size()).arg(failedStates.join(QLatin1Char(' ')));
    }

private:
    // -----------------------------------------------------------------------
    // Recording

    // One op against the live vault; an empty text when it went as asked.
    QString execute(const Op &op, int index, const QString &image, const QByteArray &mount)
    {
        const QByteArray path = mount + '/' + op.path;
        const QByteArray other = mount + '/' + op.other;
        const auto failed = [&](const char *call) {
            return QStringLiteral("%1: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(errno)));
        };
        switch (op.kind) {
        case Op::Attach: {
            const ProcessResult attached = m_tools.attach(image, QString::fromUtf8(mount), password);
            m_disk = diskOf(attached);
            if (attached.status != 0 || m_disk.isEmpty())
                return QStringLiteral("attach: %1").arg(firstLines(attached.stderr));
            if (!m_serverLog.watch(m_tools.volumeServerOf(m_disk)))
                return QStringLiteral("cannot read the server's log");
            if (!m_listedRoot) {
                m_listedRoot = true;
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
            const ProcessResult ejected = m_tools.eject(m_disk);
            return ejected.status == 0 ? QString() : QStringLiteral("eject: %1").arg(firstLines(ejected.stderr));
        }
        case Op::Kill: {
            const pid_t server = m_tools.volumeServerOf(m_disk);
            if (server <= 0 || ::kill(server, SIGKILL) != 0)
                return QStringLiteral("no volume server to kill");
            if (!waitFor([server] { return !isAlive(server); }))
                return QStringLiteral("the killed server did not end");
            const ProcessResult ejected = m_tools.eject(m_disk);
            return ejected.status == 0 ? QString() : QStringLiteral("eject after the kill: %1").arg(firstLines(ejected.stderr));
        }
        case Op::Grow: {
            const ProcessResult grown = m_tools.run(QStringLiteral("diskutil"),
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
        case Op::Scatter:
        case Op::ZeroRange:
        case Op::Preallocate:
        case Op::Punch:
        case Op::FillFree: {
            const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return failed("open");
            const char *call = op.kind == Op::Write || op.kind == Op::Scatter ? "pwrite" : "fallocate";
            bool ok = true;
            if (op.kind == Op::Write) {
                ok = ::pwrite(fd, op.data.constData(), size_t(op.data.size()), op.offset) == op.data.size();
            } else if (op.kind == Op::Scatter) {
                for (qint64 piece = 0; ok && piece * op.length < op.data.size(); ++piece) {
                    const qint64 length = std::min(op.length, op.data.size() - piece * op.length);
                    ok = ::pwrite(fd, op.data.constData() + piece * op.length, size_t(length), op.offset + piece * op.stride) == length;
                }
            } else if (op.kind == Op::ZeroRange) {
                ok = ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, op.offset, op.length) == 0;
            } else if (op.kind == Op::FillFree) {
                // More than the vault holds: what fits stays, and the call
                // answers ENOSPC.
                struct statvfs space;
                ok = ::fstatvfs(fd, &space) == 0 &&
                     (::fallocate(fd, FALLOC_FL_KEEP_SIZE, op.offset, qint64(space.f_blocks) * qint64(space.f_frsize)) == 0 || errno == ENOSPC);
            } else {
                const int mode = FALLOC_FL_KEEP_SIZE | (op.kind == Op::Punch ? FALLOC_FL_PUNCH_HOLE : 0);
                for (qint64 range = 0; ok && range < op.count; ++range)
                    ok = ::fallocate(fd, mode, op.offset + range * op.stride, op.length) == 0;
            }
            const QString error = ok ? QString() : failed(call);
            ::close(fd);
            return error;
        }
        case Op::Truncate:
            return ::truncate(path.constData(), op.length) == 0 ? QString() : failed("truncate");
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
        case Op::Phase:
            return {};
        }
        return QStringLiteral("unknown op");
    }

    bool marker(const QByteArray &text) const { return ::write(m_markers, text.constData(), size_t(text.size())) == text.size(); }

    // The warnings the server wrote during op `index`, into the log.
    void keepServerWarnings(int index)
    {
        for (const QByteArray &line : m_serverLog.fresh())
            marker("log " + QByteArray::number(index) + ' ' + line.toHex());
    }

    // Runs the workload on a fresh vault behind a recorder; the base image,
    // the log and the seed go to `folder`.
    QString record(const QString &folder, qint64 vaultSize)
    {
        const QString made = m_tools.file(QStringLiteral("made.asif"));
        const ProcessResult created = m_tools.create(made, password, vaultSize);
        if (created.status != 0)
            return QStringLiteral("create: %1").arg(firstLines(created.stderr));
        const QString backing = m_tools.folder(QStringLiteral("backing")) + QStringLiteral("/vault.asif");
        for (const QString &copy : {folder + QStringLiteral("/base.asif"), backing}) {
            if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), made, copy}) != 0)
                return QStringLiteral("cannot copy the new image");
        }
        QFile seedFile(folder + QStringLiteral("/seed"));
        if (!seedFile.open(QIODevice::WriteOnly) || seedFile.write(QByteArray::number(seed)) <= 0)
            return QStringLiteral("cannot write the seed");
        seedFile.close();

        const QString recorded = m_tools.folder(QStringLiteral("recorded"));
        Recorder recorder(backing, recorded, folder + QStringLiteral("/log"), QStringLiteral("vault.asif"));
        if (!recorder.waitUntilMounted())
            return QStringLiteral("the recorder did not mount");
        const QString image = recorded + QStringLiteral("/vault.asif");
        const QByteArray mount = QFile::encodeName(m_tools.folder(QStringLiteral("vault")));
        m_markers = ::open(QFile::encodeName(recorded + QStringLiteral("/markers")).constData(), O_WRONLY | O_CLOEXEC);
        if (m_markers < 0)
            return QStringLiteral("cannot open the markers");
        m_listedRoot = false;
        QString error;
        for (int i = 0; i < ops.size() && error.isEmpty(); ++i) {
            if (!marker("b " + QByteArray::number(i)))
                error = QStringLiteral("cannot write a marker");
            else if (const QString failed = execute(ops[i], i, image, mount); !failed.isEmpty())
                error = QStringLiteral("op %1 (%2): %3").arg(i).arg(ops[i].text(), failed);
            keepServerWarnings(i);
            if (error.isEmpty() && !marker("e " + QByteArray::number(i)))
                error = QStringLiteral("cannot write a marker");
        }
        m_tools.ejectAll();
        keepServerWarnings(int(ops.size()));
        ::close(m_markers);
        m_markers = -1;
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
            } else if (words.size() == 3 && words[0] == "log") {
                serverWarnings.append({words[1].toInt(), QByteArray::fromHex(words[2])});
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

    // -----------------------------------------------------------------------
    // Checking

    QString placeOf(const CrashState &state, const BuiltState &built) const
    {
        const int during = opAt(state.at);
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

    // The kernel's ext4 on the state's decrypted volume: its journal
    // replayed, the checks against the model, and e2fsck clean after the
    // unmount. A refusal to mount fails, but for a superblock torn by the
    // cut (some of its sectors written, its checksum not matching): the
    // kernel leaves that to e2fsck, as the attach's check does it.
    QList<Failure> checkByKernel(const QString &plain, const CrashState &state)
    {
        QList<Failure> failures;
        const QString at = m_tools.folder(QStringLiteral("kernel"));
        const ProgramRun mounted = runProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"),
                                                                        QStringLiteral("loop"), plain, at});
        if (mounted.status != 0) {
            const ProgramRun read = runProgram(QStringLiteral("dumpe2fs"), {QStringLiteral("-h"), plain});
            if (state.kind == CrashState::Sector && read.err.contains("Superblock checksum does not match superblock")) {
                qInfo("state %d: a torn superblock, which the kernel leaves to e2fsck", state.index);
                return {};
            }
            return {{QStringLiteral("mount"), firstLines(mounted.err)}};
        }
        StateCheck check(model, ops, state.at);
        check.check(observe(QFile::encodeName(at)));
        failures += check.failures;
        if (!unmountKernelVolume(at)) {
            failures.append({QStringLiteral("umount"), at});
            runProgram(QStringLiteral("umount"), {QStringLiteral("-l"), at});
            return failures;
        }
        const ProgramRun checked = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-fn"), plain});
        if (checked.status != 0)
            failures.append({QStringLiteral("e2fsck -fn"), fsckFindings(checked.out + checked.err)});
        return failures;
    }

    ToolHarness &m_tools;
    QString m_prefix;
    std::optional<CrashStateBuilder> m_builder;
    // While recording: the recorder's markers file, the attached disk, the
    // log of its server, whether the root's items were listed.
    int m_markers = -1;
    QString m_disk;
    ServerLog m_serverLog;
    bool m_listedRoot = false;
};
