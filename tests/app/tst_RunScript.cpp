// scripts/run builds what the application needs and nothing more: a release
// build tree of its own, configured once, the application's target alone
// (which brings the disk tools), never the debug tree of scripts/test; then
// it starts the application with the arguments given. Run here with cmake,
// dpkg-query and the application stood in for, so that it takes no time.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {
void writeScript(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser));
}
} // namespace

class tst_RunScript : public QObject
{
    Q_OBJECT

private slots:
    void buildsTheApplicationAloneOptimisedInItsOwnTree()
    {
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString bin = scratch.filePath(QStringLiteral("bin"));
        const QString log = scratch.filePath(QStringLiteral("cmake.log"));
        const QString started = scratch.filePath(QStringLiteral("started"));
        QVERIFY(QDir().mkpath(bin));
        // Every package counts as installed.
        writeScript(bin + QStringLiteral("/dpkg-query"), "#!/bin/sh\nprintf 'install ok installed'\n");
        // Records each call; configuring makes the tree, building makes an
        // application that records its start.
        writeScript(bin + QStringLiteral("/cmake"), R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_CMAKE_LOG"
if [ "$1" = "--build" ]; then
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" > "$FAKE_APP_STARTED"\n' > "$2/ostrim-vault"
  chmod +x "$2/ostrim-vault"
  exit 0
fi
while [ $# -gt 0 ]; do
  if [ "$1" = "-B" ]; then mkdir -p "$2" && touch "$2/build.ninja"; fi
  shift
done
)");
        const QString tree = scratch.filePath(QStringLiteral("run tree"));
        const QString testTree = scratch.filePath(QStringLiteral("test tree"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("FAKE_CMAKE_LOG"), log);
        environment.insert(QStringLiteral("FAKE_APP_STARTED"), started);
        environment.insert(QStringLiteral("VAULT_RUN_BUILD_DIR"), tree);
        environment.insert(QStringLiteral("VAULT_BUILD_DIR"), testTree);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), scratch.filePath(QStringLiteral("data")));

        for (int run = 0; run < 2; ++run) {
            QProcess script;
            script.setProcessEnvironment(environment);
            script.setProcessChannelMode(QProcess::MergedChannels);
            script.start(QStringLiteral(VAULT_TEST_SOURCE_DIR "/../../scripts/run"), {QStringLiteral("--flag")});
            QVERIFY(script.waitForFinished(60000));
            QVERIFY2(script.exitCode() == 0, script.readAll().constData());
        }

        QFile calls(log);
        QVERIFY(calls.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(calls.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Configured once, then built twice.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.at(0).contains(QStringLiteral("-B ") + tree), qPrintable(lines.at(0)));
        QVERIFY2(lines.at(0).contains(QStringLiteral("-DCMAKE_BUILD_TYPE=Release")), qPrintable(lines.at(0)));
        for (const QString &build : {lines.at(1), lines.at(2)})
            QCOMPARE(build, QStringLiteral("--build %1 --target ostrim-vault").arg(tree));
        QVERIFY(!QFileInfo::exists(testTree));

        QFile app(started);
        QVERIFY(app.open(QIODevice::ReadOnly));
        QCOMPARE(app.readAll(), QByteArray("--flag\n"));
        // Its desktop entry starts this build's application.
        QFile entry(scratch.filePath(QStringLiteral("data/applications/ostrim-vault.desktop")));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QVERIFY(entry.readAll().contains("run tree/ostrim-vault"));
    }
};

QTEST_GUILESS_MAIN(tst_RunScript)
#include "tst_RunScript.moc"
