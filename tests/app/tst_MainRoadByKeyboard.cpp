// The real application under Xvfb, driven as a user would: create a vault
// with Ctrl+N and the sheet's fields, import a file with Ctrl+Shift+I by
// typing its path into the chooser, lock it with Ctrl+L, unlock it by typing
// the password at once on the unlock screen, select the file by keys and
// export it with Ctrl+Shift+E to a folder outside, and quit with Ctrl+Q,
// which locks the vault on the way out. Keys and clicks go
// through the X server (xdotool); the fields and the vault's state are found
// by their accessible names (AT-SPI, drive_application.py). The vault image
// is made by the stand-in tools the application is built with, on FUSE.
// Skipped where Xvfb, the drivers or FUSE are missing.

#include "LeftAttached.h"

#include "support/TestEnvironment.h"
#include "tools/ToolHarness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {
QString missingDriver()
{
    for (const char *tool : {"Xvfb", "xdotool", "dbus-run-session"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
    // The distribution's Python, which has the AT-SPI bindings.
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import pyatspi")}) != 0)
        return QStringLiteral("python3-pyatspi is not installed");
    return ToolHarness::unavailableReason();
}

} // namespace

class tst_MainRoadByKeyboard : public QObject
{
    Q_OBJECT

private slots:
    void createUnlockAndLockByKeyboard()
    {
        const QString missing = missingDriver();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        TestEnvironment environment;
        const QString root = QDir(environment.root()).canonicalPath();

        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.remove(QStringLiteral("QT_QPA_PLATFORM"));
        variables.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        run.setProcessEnvironment(variables);
        QElapsedTimer clock;
        clock.start();
        run.start(QStringLiteral(VAULT_TEST_SOURCE_DIR "/on_own_display.sh"),
                  {QStringLiteral("dbus-run-session"), QStringLiteral("--"), QStringLiteral("/usr/bin/python3"),
                   QStringLiteral(VAULT_TEST_SOURCE_DIR "/drive_application.py"), QStringLiteral(VAULT_APP_BINARY), root});
        const bool finished = run.waitForFinished(240000);
        if (!finished) {
            run.kill();
            run.waitForFinished(10000);
        }
        const QByteArray output = run.readAll();
        qInfo("%s", output.constData());
        qInfo("the road by keyboard: %.2f s", clock.elapsed() / 1000.0);

        // Nothing stays attached or mounted, whatever happened.
        const int attached = ejectImagesBelow(root);
        const QStringList left = mountsBelow(root);
        for (const QString &point : left)
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), point});

        QVERIFY2(finished, "the driver did not finish within 240 s");
        QVERIFY2(output.contains("road=done"), output.constData());
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char('\n'))));
        QCOMPARE(attached, 0);
        QCOMPARE(run.exitCode(), 0);
        // The vault is in the registry of the test's own data folder, its
        // image in the default location below the test's HOME.
        QVERIFY(QFileInfo::exists(environment.home() + QStringLiteral("/Vaults/Road Test.asif")));
        QFile registry(environment.dataHome() + QStringLiteral("/Vault/vaults.json"));
        QVERIFY(registry.open(QIODevice::ReadOnly));
        QVERIFY(registry.readAll().contains("Road Test"));
    }
};

QTEST_GUILESS_MAIN(tst_MainRoadByKeyboard)
#include "tst_MainRoadByKeyboard.moc"
