// The programs of this build carry the distribution's hardening: a vault
// shared by someone else is input from outside, and the programs that read it
// hold the key. Read from the built files themselves.

#include "SystemProbes.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

namespace {

QString readelf()
{
    return QStandardPaths::findExecutable(QStringLiteral("readelf"));
}

// Runs readelf with -W so long lines are not cut, and gives an empty string on a nonzero exit, so
// each check below then fails on an empty report rather than on partial output.
QString elfReport(const QString &program, const QString &part)
{
    const ProgramRun run = runProgram(readelf(), {QStringLiteral("-W"), part, program});
    return run.status == 0 ? QString::fromUtf8(run.out) : QString();
}

// The names a program takes from the libraries it is linked with.
QStringList importedNames(const QString &program)
{
    QStringList names;
    // Matches symbol-table lines whose section index is UND and captures the name up to the first
    // @, which drops any version suffix.
    const QRegularExpression undefined(QStringLiteral("\\sUND\\s+([^@\\s]+)"));
    for (const QString &line : elfReport(program, QStringLiteral("--dyn-syms")).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = undefined.match(line);
        if (match.hasMatch())
            names.append(match.captured(1));
    }
    return names;
}

} // namespace

class tst_BuildHardening : public QObject
{
    Q_OBJECT

private slots:
    void programsAreHardened_data()
    {
        QTest::addColumn<QString>("program");
        // Optimised in debug builds too: fortified there as well.
        QTest::addColumn<bool>("alwaysOptimised");
        const QString tools = QStringLiteral(VAULT_TOOLS_BINARY_DIR "/");
        QTest::newRow("vault-volumed") << tools + QStringLiteral("vault-volumed") << true;
        QTest::newRow("vault-blockd") << tools + QStringLiteral("vault-blockd") << true;
        QTest::newRow("diskutil and hdiutil") << tools + QStringLiteral("vault-disktool") << false;
        QTest::newRow("ostrim-vault") << QStringLiteral(VAULT_APPLICATION_PATH) << false;
    }

    void programsAreHardened()
    {
        QFETCH(QString, program);
        QFETCH(bool, alwaysOptimised);
        // An empty path means readelf was not found on PATH.
        if (readelf().isEmpty())
            QSKIP("readelf is not installed");
        QVERIFY2(QFileInfo::exists(program), qPrintable(program));

        const QString header = elfReport(program, QStringLiteral("--file-header"));
        // A DYN type alone also fits a shared library, so the FLAGS_1 PIE check follows.
        QVERIFY2(header.contains(QRegularExpression(QStringLiteral("Type:\\s+DYN"))), qPrintable(header));
        const QString dynamic = elfReport(program, QStringLiteral("--dynamic"));
        // Captures the text after "Flags:" on the FLAGS_1 line; if that line is absent the capture
        // is empty and the PIE check fails.
        const QString flags1 = QRegularExpression(QStringLiteral("\\(FLAGS_1\\)\\s+Flags:([^\\n]*)")).match(dynamic).captured(1);
        QVERIFY2(flags1.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(QStringLiteral("PIE")), qPrintable(dynamic));
        // Relocations resolved at start, then read-only.
        QVERIFY2(elfReport(program, QStringLiteral("--segments")).contains(QStringLiteral("GNU_RELRO")), "no RELRO segment");
        // BIND_NOW together with GNU_RELRO makes the whole relocation area read-only after start.
        QVERIFY2(dynamic.contains(QRegularExpression(QStringLiteral("\\(FLAGS\\)\\s+[^\\n]*BIND_NOW"))), qPrintable(dynamic));

        const QStringList imported = importedNames(program);
        // Without this, an unreadable symbol table would be reported as a missing stack protector.
        QVERIFY2(!imported.isEmpty(), "no imported names read");
        QVERIFY2(imported.contains(QStringLiteral("__stack_chk_fail")), "built without a stack protector");
        // In Debug builds, only rows marked as always optimised are checked for fortification.
        if (alwaysOptimised || QStringLiteral(VAULT_BUILD_TYPE) != QLatin1String("Debug")) {
            const QStringList checked = imported.filter(QRegularExpression(QStringLiteral("^__\\w+_chk$")));
            // __stack_chk_fail also matches the filter, so another checked import is needed:
            // importing __memcpy_chk gives 2 > 1 and passes, while importing only __stack_chk_fail
            // gives 1 > 1 and fails.
            QVERIFY2(checked.size() > checked.count(QStringLiteral("__stack_chk_fail")), "built without fortification");
        }
    }
};

QTEST_GUILESS_MAIN(tst_BuildHardening)
#include "tst_BuildHardening.moc"
