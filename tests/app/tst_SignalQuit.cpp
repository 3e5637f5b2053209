// The quit through the system's signals, in a child process of the test's
// own (this executable started again with VAULT_QUIT_CHILD set): the whole
// application over the fakes, with a vault unlocked, is sent SIGTERM.

#include "AppFixture.h"

#include "app/Application.h"
#include "app/Hardening.h"
#include "app/MainWindow.h"
#include "app/QuitController.h"
#include "app/SignalRouter.h"
#include "app/TaskStarter.h"

#include <QCoro/QCoroSignal>

#include <QProcess>
#include <QSignalSpy>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

namespace {
// Flushes after every line so that the parent, reading through a pipe, sees each line as soon as
// it is written rather than when the buffer fills or the process ends.
void say(const QByteArray &line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

// Runs the child: the application over the fakes with two vaults, the first unlocked, then the
// event loop until a signal ends it. Its printed lines are all the parent checks.
int runChild()
{
    // Hardening is applied before anything else is built, and its result is held for the report
    // printed while quitting.
    const bool hardened = Hardening::apply();
    VaultFixture fixture;
    fixture.customize = [](VaultManager::Environment &env) {
        env.clock = &Clock::system();
        env.browser.clock = &Clock::system();
    };
    // Two vaults are registered. Only the first is ever unlocked, so the parent's expected
    // "locked,locked" means the quit locked it again and left the other as it was.
    fixture.writeRegistry({fixture.record(QStringLiteral("Open")), fixture.record(QStringLiteral("Closed"))});
    ScriptedPanels panels;
    Application::Integration integration;
    // The parent's SIGTERM has to reach the application through its signal routing, which this
    // flag asks for.
    integration.routeSignals = true;
    Application app(fakeApplicationParts(fixture, panels), integration);
    // The report is printed when the application announces it is quitting, before exec returns. It
    // is the only view the parent gets of the final vault states and disk operations.
    QObject::connect(&app, &Application::quitting, [&app, &fixture, hardened] {
        QStringList states;
        for (const auto &vault : app.model().vaults()->vaults())
            states << VaultStates::rawValue(vault->state());
        // The soft and hard core-dump limits must both be zero for the report to say the process
        // is hardened.
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        say("states=" + states.join(QLatin1Char(',')).toUtf8());
        say("operations=" + fixture.disk->operations().join(QLatin1Char(',')).toUtf8());
        // Prints "yes" only when apply succeeded, the process is not dumpable and both core limits
        // are 0. Any one of these failing prints "no", which the parent rejects.
        say(QByteArray("hardened=") + (hardened && !Hardening::isDumpable() && core.rlim_cur == 0 && core.rlim_max == 0 ? "yes" : "no"));
    });
    app.start();
    // The application is passed in as an argument rather than captured, so the pointer lives in
    // the coroutine frame and not in a lambda object that is gone by the time the task resumes.
    TaskStarter::start([](Application *app) -> QCoro::Task<> {
        const auto vaults = app->model().vaults();
        // The wait is skipped when the list has already loaded, since isLoadedChanged would then
        // never come.
        if (!vaults->isLoaded())
            co_await qCoro(vaults.get(), &VaultManager::isLoadedChanged);
        // Unlocks the first registered vault. "ready" is printed only after the unlock completes,
        // and the parent sends SIGTERM only once it has read that line.
        co_await vaults->unlock(vaults->vaults().constFirst(), SecretBytes::make(QStringLiteral("secret")));
        say("ready");
    }(&app), "unlock");
    // The loop's exit code becomes the child's, which the parent expects to be 0 after SIGTERM.
    return QApplication::exec();
}
} // namespace

class tst_SignalQuit : public QObject
{
    Q_OBJECT

private slots:
    void theRouterBringsSignalsIntoTheLoop()
    {
        SignalRouter router(SignalRouter::quitSignals());
        QVERIFY(router.isActive());
        QSignalSpy received(&router, &SignalRouter::received);
        ::raise(SIGHUP);
        ::raise(SIGINT);
        // Each raised signal is delivered through the event loop, so QTRY_COMPARE spins the loop
        // until both arrive, in the order they were raised.
        QTRY_COMPARE(received.count(), 2);
        QCOMPARE(received.at(0).at(0).toInt(), SIGHUP);
        QCOMPARE(received.at(1).at(0).toInt(), SIGINT);
        // Only one router per process.
        SignalRouter second(SignalRouter::quitSignals());
        QVERIFY(!second.isActive());
    }

    // Starts this executable again in its child role, waits for "ready", sends SIGTERM, then
    // checks the exit and the report lines.
    void sigtermLocksThenExits()
    {
        TestEnvironment environment;
        QProcess child;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("VAULT_QUIT_CHILD"), QStringLiteral("1"));
        // Offscreen, so the child needs no display.
        variables.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(variables);
        // The child's standard error goes straight to this test's log, while its standard output
        // stays readable here for the report lines.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QByteArray output;
        // Output may arrive in pieces, so it is gathered until the whole "ready" line is in. Each
        // wait allows 20 seconds, and a timeout fails with what has been read so far.
        while (!output.contains("ready\n")) {
            QVERIFY2(child.waitForReadyRead(20000), output.constData());
            output += child.readAllStandardOutput();
        }

        QCOMPARE(::kill(pid_t(child.processId()), SIGTERM), 0);

        QVERIFY(child.waitForFinished(20000));
        // The report is written during shutdown, so whatever is left in the pipe after exit is
        // read too.
        output += child.readAllStandardOutput();
        // A process ended by SIGTERM's default action is reported as CrashExit. NormalExit with
        // code 0 therefore shows the signal was taken into the loop and the application quit on
        // its own.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(output.contains("states=locked,locked\n"), output.constData());
        // The words are only looked for as substrings anywhere in the output. Both an attach and a
        // detach must have been recorded by the fake disk.
        QVERIFY2(output.contains("operations=") && output.contains("attach") && output.contains("detach"), output.constData());
        QVERIFY2(output.contains("hardened=yes\n"), output.constData());
    }
};

// One executable plays two roles: with VAULT_QUIT_CHILD set it runs the application as the child,
// otherwise it runs the tests. That is why QTEST_MAIN is not used.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("VAULT_QUIT_CHILD")) {
        // Each branch makes its own QApplication before anything else, since both the
        // application's widgets and the test's need one.
        QApplication application(argc, argv);
        return runChild();
    }
    QApplication application(argc, argv);
    tst_SignalQuit test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_SignalQuit.moc"
