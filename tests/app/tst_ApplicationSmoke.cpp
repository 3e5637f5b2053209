// The real application, started under Xvfb on a data folder of the test's
// own: its window appears, and SIGTERM ends it with exit code 0.

#include "support/TestEnvironment.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

class tst_ApplicationSmoke : public QObject
{
    Q_OBJECT

private slots:
    void theWindowAppearsAndTermEndsIt()
    {
        for (const char *tool : {"Xvfb", "xwininfo"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool))));
        TestEnvironment environment;
        // Looks for the window every tenth of a second, for at most 20 s;
        // then, as long again, for the data folder: the window shows before
        // the list of vaults is loaded and first saved, and a TERM before
        // that rightly leaves nothing on disk.
        const QString script = QStringLiteral(
            "\"$APP\" & app=$!\n"
            "found=no\n"
            "for i in $(seq 1 200); do\n"
            "  if xwininfo -root -tree | grep -q '\"Ostrim Vault\"'; then found=yes; break; fi\n"
            "  sleep 0.1\n"
            "done\n"
            "echo \"window=$found\"\n"
            "for i in $(seq 1 200); do\n"
            "  if [ -d \"$DATA\" ]; then break; fi\n"
            "  sleep 0.1\n"
            "done\n"
            "kill -TERM $app; wait $app; echo \"exit=$?\"\n");
        QProcess run;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("APP"), QStringLiteral(VAULT_APP_BINARY));
        const QString dataFolder = environment.dataHome() + QStringLiteral("/Vault");
        variables.insert(QStringLiteral("DATA"), dataFolder);
        variables.remove(QStringLiteral("QT_QPA_PLATFORM"));
        variables.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        run.setProcessEnvironment(variables);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral(VAULT_TEST_SOURCE_DIR "/on_own_display.sh"), {QStringLiteral("sh"), QStringLiteral("-c"), script});
        QVERIFY(run.waitForFinished(60000));
        const QByteArray output = run.readAll();
        QVERIFY2(output.contains("window=yes"), output.constData());
        QVERIFY2(output.contains("exit=0"), output.constData());
        // It worked in the test's own data folder.
        QVERIFY(QDir(dataFolder).exists());
    }
};

QTEST_GUILESS_MAIN(tst_ApplicationSmoke)
#include "tst_ApplicationSmoke.moc"
