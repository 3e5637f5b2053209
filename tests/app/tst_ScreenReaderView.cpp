// What a screen reader finds in the real application, read over AT-SPI (the
// desktop's accessibility bus, which says what Qt's own accessibility
// interface does not always): every focusable control of the main window
// (without vaults, with one unlocked and locked), the settings window's three pages
// and the sheets has a name, and the switches read as controls that turn on
// and off and announce each turn. The application runs under Xvfb on a
// session bus of its own and is driven by keys and clicks
// (screen_reader_view.py). Skipped where Xvfb, the drivers or FUSE are missing.

#include "LeftAttached.h"

#include "support/TestEnvironment.h"
#include "tools/ToolHarness.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {
QString missingDriver()
{
    for (const char *tool : {"Xvfb", "xdotool", "dbus-run-session"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import pyatspi")}) != 0)
        return QStringLiteral("python3-pyatspi is not installed");
    return ToolHarness::unavailableReason();
}

struct Control {
    QString role;
    QString name;
    QStringList states;
    QString path;
};

// The listing, screen by screen, as the driver printed it.
struct Listing {
    QStringList screens;
    QHash<QString, QList<Control>> controls;
    QHash<QString, QRect> placements;
    QList<QPair<QString, bool>> events;
    QByteArray output;
    bool done = false;
};

Listing parse(const QByteArray &output)
{
    Listing listing;
    listing.output = output;
    QString screen;
    for (const QByteArray &raw : output.split('\n')) {
        const QStringList fields = QString::fromUtf8(raw).split(QLatin1Char('\t'));
        const QString kind = fields.value(0);
        if (kind == u"screen") {
            screen = fields.value(1);
            listing.screens.append(screen);
            listing.controls[screen];
        } else if (kind == u"control" && fields.size() >= 4) {
            listing.controls[screen].append({fields.at(1), fields.at(2),
                                             fields.at(3).split(QLatin1Char(','), Qt::SkipEmptyParts), fields.value(4)});
        } else if (kind == u"placement" && fields.size() >= 6) {
            listing.placements.insert(fields.at(1), QRect(fields.at(2).toInt(), fields.at(3).toInt(),
                                                          fields.at(4).toInt(), fields.at(5).toInt()));
        } else if (kind == u"event" && fields.size() >= 3) {
            listing.events.append({fields.at(1), fields.at(2) == u"checked=1"});
        } else if (raw.startsWith("view=done")) {
            listing.done = true;
        }
    }
    return listing;
}

const QStringList switchNames = {
    QStringLiteral("Open Ostrim Vault at login"),     QStringLiteral("When the screen locks"),
    QStringLiteral("When the computer goes to sleep"), QStringLiteral("When switching to another user"),
    QStringLiteral("When Ostrim Vault quits"),         QStringLiteral("Allow previews"),
};
} // namespace

class tst_ScreenReaderView : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> m_environment;
    Listing m_listing;
    QString m_skipped;
    QStringList m_left;
    int m_attached = 0;

private slots:
    // The application is listed once; each test reads the listing.
    void initTestCase()
    {
        m_skipped = missingDriver();
        if (!m_skipped.isEmpty())
            return;
        m_environment = std::make_unique<TestEnvironment>();
        const QString root = QDir(m_environment->root()).canonicalPath();
        QProcess run;
        run.setProcessChannelMode(QProcess::SeparateChannels);
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.remove(QStringLiteral("QT_QPA_PLATFORM"));
        variables.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        run.setProcessEnvironment(variables);
        run.start(QStringLiteral(VAULT_TEST_SOURCE_DIR "/on_own_display.sh"),
                  {QStringLiteral("dbus-run-session"), QStringLiteral("--"), QStringLiteral("/usr/bin/python3"),
                   QStringLiteral(VAULT_TEST_SOURCE_DIR "/screen_reader_view.py"), QStringLiteral(VAULT_APP_BINARY), root});
        if (!run.waitForFinished(240000)) {
            run.kill();
            run.waitForFinished(10000);
        }
        m_listing = parse(run.readAllStandardOutput());
        // Whatever happened, nothing stays attached or mounted.
        m_left = releaseWhatWasLeft(root, &m_attached);
        qInfo("%s", run.readAllStandardError().constData());
        if (!qEnvironmentVariableIsEmpty("VAULT_SCREEN_READER_LISTING")) {
            QFile file(qEnvironmentVariable("VAULT_SCREEN_READER_LISTING"));
            if (file.open(QIODevice::WriteOnly))
                file.write(m_listing.output);
        }
    }

    void cleanupTestCase()
    {
        m_environment.reset();
    }

    void theDriverWentThroughEveryScreen()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QVERIFY2(m_listing.done, m_listing.output.constData());
    }

    // Quitting locked the vault the listing made.
    void nothingIsLeftAttached()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QVERIFY2(m_left.isEmpty(), qPrintable(m_left.join(QLatin1Char('\n'))));
        QCOMPARE(m_attached, 0);
    }

    // Each screen has controls, and every one of them a name to be read by.
    void everyFocusableControlHasAName_data()
    {
        QTest::addColumn<QString>("screen");
        for (const char *screen :
             {"main window without vaults", "settings: General", "settings: Security", "settings: About",
              "sheet: New Vault", "main window with an unlocked vault", "main window inside a folder",
              "sheet: Vault settings",
              "sheet: Change Password", "main window with a locked vault", "sheet: Increase Capacity"})
            QTest::newRow(screen) << QString::fromLatin1(screen);
    }
    void everyFocusableControlHasAName()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QFETCH(QString, screen);
        QVERIFY2(m_listing.screens.contains(screen), m_listing.output.constData());
        const QList<Control> controls = m_listing.controls.value(screen);
        QVERIFY(!controls.isEmpty());
        QStringList unnamed;
        for (const Control &control : controls)
            if (control.name.trimmed().isEmpty())
                unnamed << control.role + QStringLiteral(" in ") + control.path;
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("unnamed: ") + unnamed.join(QStringLiteral("; "))));
    }

    // A switch reads as a check box that can be turned, with its state;
    // turning one is announced, on and then off.
    void switchesReadAsCheckBoxes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("screen");
        for (const QString &name : switchNames)
            QTest::newRow(qPrintable(name)) << name
                                            << (name == switchNames.constFirst() ? QStringLiteral("settings: General")
                                                                                 : QStringLiteral("settings: Security"));
    }
    void switchesReadAsCheckBoxes()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QFETCH(QString, name);
        QFETCH(QString, screen);
        const QList<Control> controls = m_listing.controls.value(screen);
        const auto found = std::find_if(controls.begin(), controls.end(), [&](const Control &c) { return c.name == name; });
        QVERIFY2(found != controls.end(), m_listing.output.constData());
        // The role says it turns on and off (the bridge of this Qt reports
        // no checkable state for any control).
        QCOMPARE(found->role, QStringLiteral("check box"));
        QVERIFY(found->states.contains(QStringLiteral("enabled")));
        // The login item is off at first, the locking switches and previews on.
        QCOMPARE(found->states.contains(QStringLiteral("checked")), name != switchNames.constFirst());
    }

    void turningASwitchIsAnnounced()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QList<bool> turns;
        for (const auto &[name, checked] : m_listing.events)
            if (name == u"When the screen locks")
                turns << checked;
        // Clicked twice: off, then on again.
        QCOMPARE(turns, (QList<bool>{false, true}));
    }

    // The settings window opens over the main window, not in a corner.
    void theSettingsWindowOpensOverTheMainWindow()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        const QRect main = m_listing.placements.value(QStringLiteral("main window"));
        const QRect settings = m_listing.placements.value(QStringLiteral("settings window"));
        QVERIFY2(main.isValid() && settings.isValid(), m_listing.output.constData());
        QVERIFY(main.contains(settings.center()));
        QVERIFY((settings.center() - main.center()).manhattanLength() <= 4);
    }
};

QTEST_GUILESS_MAIN(tst_ScreenReaderView)
#include "tst_ScreenReaderView.moc"
