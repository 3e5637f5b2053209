#pragma once

// Runs our diskutil and hdiutil against a state folder of the test's own,
// with the fastest key derivation cryptsetup allows, and gives the disk image
// service wrapper scripts that do the same. Everything it attached is ejected
// when it goes, whatever the test's outcome; a watchdog does it when the
// test's process ends without letting go (a test aborted by its time limit,
// a crash), so that no volume server outlives its test.

#include "services/ProcessResult.h"
#include "services/ProcessRunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Skips the calling test where the real tools cannot run (QSKIP must stand in
// the test function itself).
#define REQUIRE_TOOLS()                                                                                                \
    do {                                                                                                               \
        if (const QString reason = ToolHarness::unavailableReason(); !reason.isEmpty())                                \
            QSKIP(qPrintable(reason));                                                                                 \
    } while (false)

class ToolHarness
{
public:
    static QString toolPath(const QString &name) { return QStringLiteral(VAULT_TOOLS_BINARY_DIR "/") + name; }

    // Why the real tools cannot run here, or an empty text when they can.
    static QString unavailableReason()
    {
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return QStringLiteral("FUSE is not usable here (/dev/fuse cannot be opened)");
        ::close(fd);
        const QStringList path{QStringLiteral("/usr/bin"), QStringLiteral("/bin"), QStringLiteral("/usr/sbin"),
                               QStringLiteral("/sbin")};
        for (const char *program : {"cryptsetup", "fusermount3", "mkfs.ext4", "e2fsck", "resize2fs", "debugfs",
                                    "tune2fs"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program), path).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
        }
        return {};
    }

    ToolHarness()
    {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("state"));
        root.mkpath(QStringLiteral("files"));
        root.mkpath(QStringLiteral("wrappers"));
        for (const QString &name : {QStringLiteral("diskutil"), QStringLiteral("hdiutil")}) {
            QFile script(wrapperPath(name));
            script.open(QIODevice::WriteOnly);
            script.write("#!/bin/sh\nexec '" + QFile::encodeName(toolPath(name)) + "' " + leadingOptions().join(' ').toUtf8() +
                         " \"$@\"\n");
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        m_watchdog = startWatchdog();
    }

    ~ToolHarness()
    {
        ejectAll();
        // Before the watchdog is let go, which then finds nothing left.
        m_dir.remove();
        if (m_watchdog >= 0)
            ::close(m_watchdog);
    }

    // What the end of the test's process does to the watchdog, for its own
    // test: the harness goes on, and the watchdog does its work.
    void abandon()
    {
        ::close(m_watchdog);
        m_watchdog = -1;
    }

    QString root() const { return m_dir.path(); }
    QString stateDir() const { return m_dir.path() + QStringLiteral("/state"); }
    QString file(const QString &name) const { return m_dir.path() + QStringLiteral("/files/") + name; }
    QString wrapperPath(const QString &name) const { return m_dir.path() + QStringLiteral("/wrappers/") + name; }

    // A fresh, empty folder under files/ (mount folders).
    QString folder(const QString &name) const
    {
        QDir().mkpath(file(name));
        return QFileInfo(file(name)).canonicalFilePath();
    }

    QStringList leadingOptions() const
    {
        return {QStringLiteral("--state-dir"), "'" + stateDir() + "'", QStringLiteral("--iter-time"),
                QStringLiteral("10"), QStringLiteral("--kdf-iterations"), QStringLiteral("1000")};
    }

    // The tools as the disk image service sees them.
    ProcessRunner runner() const { return ProcessRunner(wrapperPath(QStringLiteral("diskutil")), wrapperPath(QStringLiteral("hdiutil"))); }

    // One run, as the service would make it: only PATH, LANG and LC_ALL.
    // The programs in `programsFirst` stand in for the helpers of the same
    // name; `ownProcessGroup` makes the tool the leader of a group of its
    // own, as a terminal makes it. A run that crashed or did not end within
    // two minutes has status -1.
    ProcessResult run(const QString &tool, const QStringList &arguments, const QByteArray &input = {},
                      const QString &programsFirst = {}, bool ownProcessGroup = false) const
    {
        QProcess process;
        QProcessEnvironment environment;
        const QString path = QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin");
        environment.insert(QStringLiteral("PATH"), programsFirst.isEmpty() ? path : programsFirst + QLatin1Char(':') + path);
        environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
        process.setProcessEnvironment(environment);
        if (ownProcessGroup)
            process.setChildProcessModifier([] { ::setpgid(0, 0); });
        QStringList all{QStringLiteral("--state-dir"), stateDir(), QStringLiteral("--iter-time"), QStringLiteral("10"),
                        QStringLiteral("--kdf-iterations"), QStringLiteral("1000")};
        all += arguments;
        process.start(toolPath(tool), all);
        if (!process.waitForStarted())
            return {-1, {}, "cannot start " + tool.toUtf8()};
        process.write(input);
        process.closeWriteChannel();
        const bool ended = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit;
        return {ended ? process.exitCode() : -1, process.readAllStandardOutput(), process.readAllStandardError()};
    }

    ProcessResult create(const QString &image, const QByteArray &password, qint64 size = 64 << 20,
                         const QString &name = QStringLiteral("Vault"), const QString &programsFirst = {}) const
    {
        return run(QStringLiteral("diskutil"),
                   {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                    QStringLiteral("create"), QStringLiteral("--encrypt"), QStringLiteral("blank"), QStringLiteral("--format"),
                    QStringLiteral("ASIF"), QStringLiteral("--size"), QString::number(size), QStringLiteral("--volumeName"),
                    name, QStringLiteral("-fs"), QStringLiteral("APFS"), image},
                   password, programsFirst);
    }

    ProcessResult attach(const QString &image, const QString &mountPoint, const QByteArray &password,
                         const QString &programsFirst = {}) const
    {
        return run(QStringLiteral("diskutil"),
                   {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                    QStringLiteral("attach"), QStringLiteral("--nobrowse"), QStringLiteral("--mountPoint"), mountPoint, image},
                   password, programsFirst);
    }

    ProcessResult eject(const QString &disk) const { return run(QStringLiteral("diskutil"), {QStringLiteral("eject"), disk}); }

    // The "images" of hdiutil info -plist.
    QVariantList images() const
    {
        const ProcessResult result = run(QStringLiteral("hdiutil"), {QStringLiteral("info"), QStringLiteral("-plist")});
        const auto plist = result.propertyList();
        return plist ? plist->value(QStringLiteral("images")).toList() : QVariantList();
    }

    // The attachment records the tool keeps, by disk name.
    QMap<QString, QJsonObject> records() const
    {
        QMap<QString, QJsonObject> found;
        QDir state(stateDir());
        for (const QString &name : state.entryList({QStringLiteral("disk*.json")}, QDir::Files)) {
            QFile file(state.filePath(name));
            file.open(QIODevice::ReadOnly);
            found.insert(name.chopped(5), QJsonDocument::fromJson(file.readAll()).object());
        }
        return found;
    }

    // The process id of the volume server of an attached `disk`, 0 when
    // there is none.
    pid_t volumeServerOf(const QString &disk) const
    {
        return pid_t(records().value(disk).value(QStringLiteral("volumeDaemonPid")).toInteger());
    }

    // Ejects whatever is still attached and unmounts anything left below the
    // test's folder, so that no test leaves a mount or a daemon behind.
    void ejectAll() const
    {
        const QMap<QString, QJsonObject> attached = records();
        for (auto record = attached.begin(); record != attached.end(); ++record) {
            if (eject(record.key()).status == 0)
                continue;
            // Held by what the test left open: let go of the mount lazily,
            // and the eject ends its server; a server still running then
            // is ended here.
            const QString mountPoint = record->value(QStringLiteral("mountPoint")).toString();
            if (!mountPoint.isEmpty())
                QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint});
            if (eject(record.key()).status == 0)
                continue;
            const pid_t server = pid_t(record->value(QStringLiteral("volumeDaemonPid")).toInteger());
            QFile name(QStringLiteral("/proc/%1/comm").arg(server));
            if (server > 0 && name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "vault-volumed")
                ::kill(server, SIGKILL);
        }
        QFile table(QStringLiteral("/proc/self/mountinfo"));
        table.open(QIODevice::ReadOnly);
        QStringList leftovers;
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() > 4) {
                const QString mountPoint = QString::fromUtf8(fields[4]).replace(QStringLiteral("\\040"), QStringLiteral(" "));
                if (mountPoint.startsWith(m_dir.path() + QLatin1Char('/')))
                    leftovers.prepend(mountPoint);
            }
        }
        for (const QString &mountPoint : leftovers)
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint});
    }

private:
    // A process of its own session, outside the test's process tree, that
    // waits for the end of a pipe only this process holds open: once the
    // harness lets go, or the test's process is gone, it ejects what the
    // state folder still lists, unmounts what is left below the harness's
    // folder and removes that folder. Its output goes nowhere: a runner
    // that reads the test's output must not wait for it.
    int startWatchdog() const
    {
        static const QByteArray script = R"watchdog(
cat >/dev/null
cd /
for record in "$1"/disk*.json; do
  [ -e "$record" ] || continue
  point=$(sed -n 's/^ *"mountPoint": "\(.*\)",*$/\1/p' "$record")
  [ -n "$point" ] && fusermount3 -u -z "$point"
  "$3" --state-dir "$1" eject "$(basename "$record" .json)"
done
[ -d "$2" ] || exit 0
awk -v root="$2/" 'index($5, root) == 1 { print $5 }' /proc/self/mountinfo | sort -r | while read -r point; do
  fusermount3 -u -z "$(printf '%b' "$point")"
done
rm -rf --one-file-system "$2"
)watchdog";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        QByteArray state = QFile::encodeName(stateDir());
        QByteArray root = QFile::encodeName(m_dir.path());
        QByteArray tool = QFile::encodeName(toolPath(QStringLiteral("diskutil")));
        QByteArray program = "/bin/sh";
        QByteArray option = "-c";
        QByteArray body = script;
        QByteArray name = "tool-harness-watchdog";
        std::vector<char *> arguments{program.data(), option.data(), body.data(), name.data(),
                                      state.data(), root.data(), tool.data(), nullptr};
        const pid_t child = ::fork();
        if (child == 0) {
            // Only calls safe after a fork of a threaded process, up to exec.
            ::setsid();
            if (::fork() != 0)
                ::_exit(0);
            const int nowhere = ::open("/dev/null", O_RDWR);
            ::dup2(fds[0], 0);
            ::dup2(nowhere, 1);
            ::dup2(nowhere, 2);
            ::execv(program.constData(), arguments.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        if (child < 0) {
            ::close(fds[1]);
            return -1;
        }
        ::waitpid(child, nullptr, 0);
        return fds[1];
    }

    QTemporaryDir m_dir;
    int m_watchdog = -1;
};
