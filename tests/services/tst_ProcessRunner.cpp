#include "support/AwaitTask.h"
#include "FakeTools.h"

#include "model/SystemError.h"
#include "model/VaultError.h"
#include "services/ProcessRunner.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
// What the runner's copy of the password held once the tool had it: the
// copy must be zeros by then, not merely when it is freed at the run's end.
struct CopyWatch {
    std::mutex lock;
    int calls = 0;
    std::size_t size = 0;
    std::size_t nonZero = 0;

    void watch(ProcessRunner &runner)
    {
        runner.setPasswordCopyObserver([this](std::span<const std::uint8_t> copy) {
            std::lock_guard guard(lock);
            ++calls;
            size = copy.size();
            nonZero = std::size_t(std::count_if(copy.begin(), copy.end(), [](std::uint8_t byte) { return byte != 0; }));
        });
    }
};

// Whether the process is gone (reaped); a zombie still counts as there.
bool processIsGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}
} // namespace

class TestProcessRunner : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void argumentsAndInput_data();
    void argumentsAndInput();
    void drainsBothOutputsAtOnce();
    void missingExecutableThrowsSystemError();
    void toolLeavingWhilePasswordIsWritten();
    void childGetsOnlyItsEnvironmentAndStandardDescriptors();
    void invalidUtf8IsReplaced();
    void toolThatNeverEnds_data();
    void toolThatNeverEnds();
    void toolThatFinishesWhenStopped();

private:
    static ProcessResult runWith(const ProcessRunner &runner, SystemTool tool, const QStringList &arguments,
                                 SecretPtr password = {})
    {
        return awaitTask(runner.run(tool, arguments, std::move(password)));
    }
};

void TestProcessRunner::initTestCase()
{
    // As the disk image service does when it is created.
    ProcessRunner::ignoreSIGPIPE();
}

void TestProcessRunner::argumentsAndInput_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("withPassword");
    QTest::addColumn<QByteArray>("password");

    QTest::newRow("no password: stdin closed at once") << QStringLiteral("diskutil-info")
        << QStringList{QStringLiteral("info"), QStringLiteral("-plist")} << false << QByteArray();
    QTest::newRow("12-byte password, no line feed") << QStringLiteral("diskutil-image-info")
        << QStringList{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("info")} << true
        << QByteArray("correct hors");
    QTest::newRow("arguments pass unescaped") << QStringLiteral("diskutil-My Vault")
        << QStringList{QStringLiteral("My Vault"), QStringLiteral("it's \"quoted\" $HOME `x`"), QString(),
                       QStringLiteral("Grüße *"), QStringLiteral("-fs")}
        << true << QByteArray("p\xc3\xa4ss word");
    // More than the pipe takes at once: the rest follows as the tool reads.
    QTest::newRow("password larger than a pipe") << QStringLiteral("diskutil-image-info")
        << QStringList{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("info")} << true
        << QByteArray(300 * 1024, 'p') + QByteArray("end");
}

void TestProcessRunner::argumentsAndInput()
{
    QFETCH(QString, key);
    QFETCH(QStringList, arguments);
    QFETCH(bool, withPassword);
    QFETCH(QByteArray, password);

    FakeTools fakes;
    fakes.answer(key, "done\n", 3, "warning\n");
    ProcessRunner runner = fakes.runner();
    // The fake reads stdin to its end: a runner that left it open would hang.
    runner.setTimeLimit(5s, 1s);
    CopyWatch copy;
    copy.watch(runner);

    SecretPtr secret;
    if (withPassword) {
        secret = std::make_shared<SecretBytes>(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(password.constData()), password.size()));
    }
    const ProcessResult result = runWith(runner, SystemTool::diskutil, arguments, secret);

    QCOMPARE(result.status, 3);
    QCOMPARE(result.stdout, QByteArray("done\n"));
    QCOMPARE(result.stderr, QByteArray("warning\n"));
    const QList<FakeTools::Call> calls = fakes.calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].tool, QStringLiteral("diskutil"));
    QCOMPARE(calls[0].arguments, arguments);
    QCOMPARE(calls[0].stdinBytes, password);
    if (secret) {
        QCOMPARE(secret->size(), std::size_t(password.size())); // read, never wiped
        QCOMPARE(copy.calls, 1);
        QCOMPARE(copy.size, std::size_t(password.size()));
        QCOMPARE(copy.nonZero, std::size_t(0));
    }
}

void TestProcessRunner::drainsBothOutputsAtOnce()
{
    FakeTools fakes;
    const QString flood = fakes.install(QStringLiteral("flood"), QStringLiteral("hdiutil"));
    ProcessRunner runner(fakes.toolPath(QStringLiteral("diskutil")), flood);
    runner.setTimeLimit(20s, 1s);

    const ProcessResult result = runWith(runner, SystemTool::hdiutil, {});
    QCOMPARE(result.status, 0);
    QCOMPARE(result.stdout, QByteArray(1 << 20, 'o'));
    QCOMPARE(result.stderr, QByteArray(1 << 20, 'e'));
}

void TestProcessRunner::missingExecutableThrowsSystemError()
{
    FakeTools fakes;
    const ProcessRunner runner(fakes.toolPath(QStringLiteral("no-such-tool")), fakes.toolPath(QStringLiteral("hdiutil")));
    try {
        runWith(runner, SystemTool::diskutil, {QStringLiteral("info")}, SecretBytes::make(QStringLiteral("secret")));
        QFAIL("a missing tool must not give a result");
    } catch (const SystemError &error) {
        QCOMPARE(error.code(), ENOENT);
    }
    QVERIFY(fakes.calls().isEmpty());
}

void TestProcessRunner::toolLeavingWhilePasswordIsWritten()
{
    FakeTools fakes;
    const QString early = fakes.install(QStringLiteral("early-exit"), QStringLiteral("diskutil"));
    ProcessRunner runner(early, fakes.toolPath(QStringLiteral("hdiutil")));
    CopyWatch copy;
    copy.watch(runner);
    // Far more than a pipe holds: the write is still under way when the tool
    // has gone, and fails with EPIPE instead of a signal.
    const QString huge(1 << 20, QLatin1Char('x'));

    const ProcessResult result = runWith(runner, SystemTool::diskutil, {}, SecretBytes::make(huge));
    QCOMPARE(result.status, 1);
    QCOMPARE(result.stderr, QByteArray("refused\n"));
    // The part that was not taken is zeroed too.
    QCOMPARE(copy.calls, 1);
    QCOMPARE(copy.size, std::size_t(huge.size()));
    QCOMPARE(copy.nonZero, std::size_t(0));
}

void TestProcessRunner::childGetsOnlyItsEnvironmentAndStandardDescriptors()
{
    qputenv("VAULT_TEST_SECRET", "must not leak");
    qputenv("LANG", "de_DE.UTF-8");
    qputenv("LC_ALL", "de_DE.UTF-8");
    // A descriptor of ours without close-on-exec, as a library might leave one.
    const int stray = ::open("/dev/null", O_RDONLY);
    QVERIFY(stray >= 0);
    const auto closeStray = qScopeGuard([stray] { ::close(stray); });

    const ProcessRunner runner(QStringLiteral("/usr/bin/env"), QStringLiteral("/bin/ls"));
    const ProcessResult environment = runWith(runner, SystemTool::diskutil, {});
    QStringList variables = environment.stdoutText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    variables.sort();
    QCOMPARE(variables, QStringList({QStringLiteral("LANG=en_US.UTF-8"), QStringLiteral("LC_ALL=en_US.UTF-8"),
                                     QStringLiteral("PATH=/usr/bin:/bin:/usr/sbin:/sbin")}));

    // ls holds its standard three and the descriptor of the folder it lists.
    const ProcessResult descriptors = runWith(runner, SystemTool::hdiutil, {QStringLiteral("/proc/self/fd")});
    QCOMPARE(descriptors.status, 0);
    QCOMPARE(descriptors.stdoutText().split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             QStringList({QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
}

void TestProcessRunner::invalidUtf8IsReplaced()
{
    FakeTools fakes;
    const QString tool = fakes.install(QStringLiteral("invalid-utf8"), QStringLiteral("diskutil"));
    const ProcessRunner runner(tool, tool);
    const ProcessResult result = runWith(runner, SystemTool::diskutil, {});
    QCOMPARE(result.stdout, QByteArray("ok\x80" "end"));
    QCOMPARE(result.stdoutText(), QStringLiteral("ok\uFFFDend"));
    QCOMPARE(result.stderrText(), QStringLiteral("ok\uFFFDend"));
}

void TestProcessRunner::toolThatNeverEnds_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("passwordBytes");
    QTest::newRow("ends on SIGTERM") << QStringLiteral("slow") << 6;
    QTest::newRow("needs SIGKILL") << QStringLiteral("stubborn") << 6;
    // More than a pipe holds, to a tool that never reads it: the time limit
    // must hold while the password is still being written.
    QTest::newRow("never reads a long password") << QStringLiteral("slow") << (1 << 20);
}

void TestProcessRunner::toolThatNeverEnds()
{
    QFETCH(QString, script);
    QFETCH(int, passwordBytes);
    FakeTools fakes;
    const QString tool = fakes.install(script, QStringLiteral("diskutil"));
    ProcessRunner runner(tool, tool);
    runner.setTimeLimit(300ms, 300ms);

    // The main thread stays free while the tool runs.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(10);

    QElapsedTimer clock;
    clock.start();
    try {
        runWith(runner, SystemTool::diskutil, {}, SecretBytes::make(QString(passwordBytes, QLatin1Char('s'))));
        QFAIL("a run past its time limit must fail");
    } catch (const VaultError &error) {
        QCOMPARE(error, VaultError::commandFailed(QStringLiteral("The disk image command did not finish.")));
    }
    // Long before the tool's own end (30 s), however loaded the machine.
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(ticks > 5);

    // The run ends only with the tool: one that shrugs off SIGTERM is killed
    // after the grace, not left running.
    QFile pidFile(tool + QStringLiteral(".pid"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    QVERIFY(pid > 0);
    const auto killLeftover = qScopeGuard([pid] {
        if (!processIsGone(pid))
            ::kill(pid, SIGKILL);
    });
    QVERIFY2(processIsGone(pid), qPrintable(QString::number(pid)));
}

void TestProcessRunner::toolThatFinishesWhenStopped()
{
    FakeTools fakes;
    const QString tool = fakes.install(QStringLiteral("finishes-when-stopped"), QStringLiteral("diskutil"));
    ProcessRunner runner(tool, tool);
    runner.setTimeLimit(300ms, 3s);

    // What the tool did is what the run reports, not a time-out.
    const ProcessResult result = runWith(runner, SystemTool::diskutil, {});
    QCOMPARE(result.status, 0);
    QCOMPARE(result.stdout, QByteArray("started\nfinished\n"));
}

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_ProcessRunner.moc"
