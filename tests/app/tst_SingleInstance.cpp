/*
 * Tests that the application runs once per user. The first claim on the socket path becomes
 * primary and listens. A later claim, whether the real binary started with an activation token or
 * a second SingleInstance in the same process, becomes secondary and passes its token on, which
 * raises the first window. The socket and its folder must be open to the user only, and a plain
 * file left at the path must not block a new primary claim. Each test builds its own environment,
 * so the default path falls inside that environment's runtime folder, as the first test checks.
 */
#include "AppFixture.h"

#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/SingleInstance.h"

#include <QProcess>
#include <QSignalSpy>

#include <sys/stat.h>

class tst_SingleInstance : public QObject
{
    Q_OBJECT

private:
    // Starts the application as a later launch would, and waits for it to end.
    static void launchAgain(const QString &token, int &exitCode)
    {
        QProcess launch;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        variables.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), token);
        launch.setProcessEnvironment(variables);
        // The launch's standard output and error go to this test's log.
        launch.setProcessChannelMode(QProcess::ForwardedChannels);
        // VAULT_APP_BINARY names the application's own executable, not this test.
        launch.start(QStringLiteral(VAULT_APP_BINARY), {});
        QVERIFY(launch.waitForStarted());
        QVERIFY(launch.waitForFinished(20000));
        QCOMPARE(launch.exitStatus(), QProcess::NormalExit);
        // The exit code is passed back through a reference because the QVERIFY macros return from
        // this helper on failure. The caller's -1 then stays, and its own check fails.
        exitCode = launch.exitCode();
    }

private slots:
    void aSecondLaunchRaisesTheFirstWindowAndExits()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        SingleInstance instance(SingleInstance::defaultSocketPath());
        QVERIFY(instance.defaultSocketPath().startsWith(fixture.environment.runtimeDir() + QLatin1Char('/')));
        // The first claim carries no token and must find no one there.
        QCOMPARE(instance.claim(QString()), SingleInstance::Role::primary);
        // Connects the instance to the application; the window is still hidden until an activation
        // comes in.
        app.listen(instance);
        QSignalSpy asked(&instance, &SingleInstance::activationRequested);
        QVERIFY(!app.mainWindow().isVisible());

        int exitCode = -1;
        launchAgain(QStringLiteral("launch-token"), exitCode);
        QCOMPARE(exitCode, 0);

        // The activation arrives over the socket through the event loop, after the launch has
        // already exited, so the count is awaited.
        QTRY_COMPARE(asked.count(), 1);
        QCOMPARE(asked.at(0).at(0).toString(), QStringLiteral("launch-token"));
        QVERIFY(app.mainWindow().isVisible());
        qunsetenv("XDG_ACTIVATION_TOKEN");
    }

    void theSocketIsTheUsersOnly()
    {
        TestEnvironment environment;
        SingleInstance instance(SingleInstance::defaultSocketPath());
        QCOMPARE(instance.claim(QString()), SingleInstance::Role::primary);
        struct stat socketStatus {};
        QCOMPARE(::stat(QFile::encodeName(SingleInstance::defaultSocketPath()).constData(), &socketStatus), 0);
        QVERIFY(S_ISSOCK(socketStatus.st_mode));
        // 0077 masks the group and other permission bits, which must all be clear. The folder must
        // be exactly 0700.
        QCOMPARE(socketStatus.st_mode & 0077, 0u);
        struct stat folderStatus {};
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(SingleInstance::defaultSocketPath()).absolutePath()).constData(),
                        &folderStatus), 0);
        QCOMPARE(folderStatus.st_mode & 0777, 0700u);

        // In the same process a second claim finds the first.
        SingleInstance second(SingleInstance::defaultSocketPath());
        QSignalSpy asked(&instance, &SingleInstance::activationRequested);
        // The second claim finds the first listening, so it becomes secondary and hands over its
        // token "t". The first instance then emits activationRequested.
        QCOMPARE(second.claim(QStringLiteral("t")), SingleInstance::Role::secondary);
        QTRY_COMPARE(asked.count(), 1);
    }

    void aSocketLeftByACrashIsTakenOver()
    {
        TestEnvironment environment;
        const QString path = SingleInstance::defaultSocketPath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        // What a crashed launch leaves: a file at the path that nobody answers on.
        QFile leftover(path);
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.close();
        SingleInstance instance(path);
        // A file that nobody answers on does not count as a running instance, so the claim still
        // becomes primary.
        QCOMPARE(instance.claim(QString()), SingleInstance::Role::primary);
    }
};

QTEST_MAIN(tst_SingleInstance)
#include "tst_SingleInstance.moc"
