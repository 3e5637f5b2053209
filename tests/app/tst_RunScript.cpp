// scripts/run builds what the application needs and nothing more: a release
// build tree of its own, configured once, the application's target alone
// (which brings the disk tools), never the debug tree of scripts/test; then
// it starts the application with the arguments given. Run here with cmake,
// dpkg-query and the application stood in for, so that it takes no time.
// The README sets a newcomer up as the scripts do.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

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

    // Fault: the README was titled "Vault", said nothing of the first
    // build's minutes or of what scripts/run needs, and placed the tools in
    // the test tree, where scripts/run never builds them.
    void theReadmeSetsUpAsTheScriptsDo()
    {
        const QString root = QStringLiteral(VAULT_TEST_SOURCE_DIR "/../..");
        const QString readme = readText(root + QStringLiteral("/README.md"));
        QVERIFY(!readme.isEmpty());
        // Titled as the desktop names the application.
        const QRegularExpressionMatch name =
            QRegularExpression(QStringLiteral("^Name=(.+)$"), QRegularExpression::MultilineOption)
                .match(readText(root + QStringLiteral("/src/app/resources/ostrim-vault.desktop.in")));
        QVERIFY(name.hasMatch());
        QCOMPARE(readme.section(QLatin1Char('\n'), 0, 0), QStringLiteral("# ") + name.captured(1));

        // Two set-up commands, the scripts themselves, and beside them what
        // the first run takes and what running needs.
        const qsizetype start = readme.indexOf(QStringLiteral("\n## Commands\n"));
        QVERIFY(start >= 0);
        const QString commands = readme.mid(start + 1, readme.indexOf(QStringLiteral("\n## "), start + 1) - start);
        QStringList set;
        for (const QString &line : commands.split(QLatin1Char('\n')))
            if (line.startsWith(QStringLiteral("    ")))
                set << line.simplified().section(QLatin1Char(' '), 0, 0);
        QCOMPARE(set, (QStringList{QStringLiteral("scripts/test"), QStringLiteral("scripts/run")}));
        for (const QString &command : set)
            QVERIFY2(QFileInfo(root + QLatin1Char('/') + command).isExecutable(), qPrintable(command));
        for (const char *said : {"several minutes", "display", "FUSE"})
            QVERIFY2(commands.contains(QLatin1String(said)), said);

        // The tools are found where scripts/run builds them.
        const QRegularExpressionMatch tree = QRegularExpression(QStringLiteral(R"(VAULT_RUN_BUILD_DIR:-\$root/([\w.-]+))"))
                                                 .match(readText(root + QStringLiteral("/scripts/run")));
        QVERIFY(tree.hasMatch());
        QVERIFY2(readme.simplified().contains(QStringLiteral("`%1/tools/` after `scripts/run`").arg(tree.captured(1))),
                 qPrintable(tree.captured(1)));
    }
};

QTEST_GUILESS_MAIN(tst_RunScript)
#include "tst_RunScript.moc"
