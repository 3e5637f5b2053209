// What a screen reader finds in the real application, read over AT-SPI (the
// desktop's accessibility bus, which says what Qt's own accessibility
// interface does not always): every focusable control of the main window
// (without vaults, with one unlocked and locked), the settings window's three pages
// and the sheets has a name, the switches read as controls that turn on
// and off and announce each turn, one-of-many choices as the tabs and radio
// buttons they are, pop-ups with their labels; Tab reaches every control of
// the toolbar, the View menu's keys act, and Alt opens each menu by a
// letter of its own. Every window and sheet stays on a small screen
// (1366x768). The application runs under Xvfb on a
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
    // The names of the labels it is labelled by.
    QStringList labels;
};

// The listing, screen by screen, as the driver printed it.
struct Listing {
    QStringList screens;
    QHash<QString, QList<Control>> controls;
    QHash<QString, QRect> placements;
    QRect desktop;
    QList<QPair<QString, bool>> events;
    // What Tab reached, in order, as "role: name".
    QStringList tabs;
    // What each key of the View menu did, as "keys: what".
    QStringList keys;
    // The menu Alt and a letter opened: its title and its items (name=shortcut).
    QHash<QString, QPair<QString, QStringList>> menus;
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
                                             fields.at(3).split(QLatin1Char(','), Qt::SkipEmptyParts), fields.value(4),
                                             fields.value(5).split(QLatin1Char(','), Qt::SkipEmptyParts)});
        } else if (kind == u"placement" && fields.size() >= 6) {
            listing.placements.insert(fields.at(1), QRect(fields.at(2).toInt(), fields.at(3).toInt(),
                                                          fields.at(4).toInt(), fields.at(5).toInt()));
        } else if (kind == u"desktop" && fields.size() >= 3) {
            listing.desktop = QRect(0, 0, fields.at(1).toInt(), fields.at(2).toInt());
        } else if (kind == u"tab" && fields.size() >= 3) {
            listing.tabs << fields.at(1) + QStringLiteral(": ") + fields.at(2);
        } else if (kind == u"key" && fields.size() >= 3) {
            listing.keys << fields.at(1) + QStringLiteral(": ") + fields.at(2);
        } else if (kind == u"menu" && fields.size() >= 4) {
            listing.menus.insert(fields.at(1), {fields.at(2), fields.at(3).split(QLatin1Char('|'), Qt::SkipEmptyParts)});
        } else if (kind == u"event" && fields.size() >= 3) {
            listing.events.append({fields.at(1), fields.at(2) == u"checked=1"});
        } else if (raw.startsWith("view=done")) {
            listing.done = true;
        }
    }
    return listing;
}

// The controls of a screen named `name` (and of role `role`, when given).
QList<Control> named(const Listing &listing, const QString &screen, const QString &name, const QString &role = {})
{
    QList<Control> found;
    for (const Control &control : listing.controls.value(screen))
        if (control.name == name && (role.isEmpty() || control.role == role))
            found << control;
    return found;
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
        // A small laptop's screen.
        variables.insert(QStringLiteral("VAULT_DISPLAY_SIZE"), QStringLiteral("1366x768"));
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

    // Each screen is listed whole. Fault: the first listing of the General
    // page, taken as the window came, lacked "Choose…".
    void everyScreenIsListedWhole_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("name");
        QTest::newRow("General, its first control") << "settings: General" << "Choose…";
        QTest::newRow("General, its last control") << "settings: General" << "Open Ostrim Vault at login";
        QTest::newRow("Security, its first switch") << "settings: Security" << "When the screen locks";
        QTest::newRow("Security, its last switch") << "settings: Security" << "Allow previews";
        QTest::newRow("New Vault, its first field") << "sheet: New Vault" << "Name";
        QTest::newRow("New Vault, its button") << "sheet: New Vault" << "Create Vault";
    }
    void everyScreenIsListedWhole()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QFETCH(QString, screen);
        QFETCH(QString, name);
        QVERIFY2(!named(m_listing, screen, name).isEmpty(), m_listing.output.constData());
    }

    // One choice of several reads as what it is, with its state; a switch
    // stays a check box (above). Fault: tabs and radio groups read as check
    // boxes.
    void oneOfManyChoicesReadAsTheirRole_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("chosen");
        const QString tab = QStringLiteral("page tab");
        const QString radio = QStringLiteral("radio button");
        QTest::newRow("the General tab, shown") << "settings: General" << "General" << tab << true;
        QTest::newRow("the About tab") << "settings: General" << "About" << tab << false;
        QTest::newRow("the Security tab, shown") << "settings: Security" << "Security" << tab << true;
        QTest::newRow("default view List") << "settings: General" << "List" << radio << true;
        QTest::newRow("default view Grid") << "settings: General" << "Grid" << radio << false;
        QTest::newRow("theme System") << "settings: General" << "System" << radio << true;
        QTest::newRow("theme Dark") << "settings: General" << "Dark" << radio << false;
        QTest::newRow("size 10 GB") << "sheet: New Vault" << "10 GB" << radio << true;
        QTest::newRow("size 1 GB") << "sheet: New Vault" << "1 GB" << radio << false;
        QTest::newRow("colour Blue") << "sheet: New Vault" << "Blue" << radio << true;
        QTest::newRow("colour Red") << "sheet: New Vault" << "Red" << radio << false;
        QTest::newRow("symbol Shield") << "sheet: New Vault" << "Shield" << radio << true;
        QTest::newRow("symbol Heart") << "sheet: New Vault" << "Heart" << radio << false;
        QTest::newRow("toolbar List") << "main window with an unlocked vault" << "List" << radio << true;
        QTest::newRow("toolbar Grid") << "main window with an unlocked vault" << "Grid" << radio << false;
    }
    void oneOfManyChoicesReadAsTheirRole()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QFETCH(QString, screen);
        QFETCH(QString, name);
        QFETCH(QString, role);
        QFETCH(bool, chosen);
        const QList<Control> found = named(m_listing, screen, name);
        QVERIFY2(found.size() == 1, m_listing.output.constData());
        const Control &control = found.constFirst();
        QCOMPARE(control.role, role);
        QVERIFY(control.states.contains(QStringLiteral("enabled")));
        const QString state = role == u"page tab" ? QStringLiteral("selected") : QStringLiteral("checked");
        QCOMPARE(control.states.contains(state), chosen);
        // Never both: a tab is not checked, a radio button not selected.
        QVERIFY(!control.states.contains(role == u"page tab" ? QStringLiteral("checked") : QStringLiteral("selected")));
    }

    // A pop-up's own name is its value: its label comes with it as the
    // label it is labelled by. Fault: "Lock automatically" read as "After 5
    // minutes" alone.
    void popUpsHaveTheirLabels_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("value");
        QTest::newRow("idle time") << "settings: Security" << "Lock when your computer is idle" << "After 5 minutes";
        QTest::newRow("a vault's locking") << "sheet: Vault settings" << "Lock automatically"
                                           << "Default (After 5 minutes)";
    }
    void popUpsHaveTheirLabels()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QFETCH(QString, screen);
        QFETCH(QString, label);
        QFETCH(QString, value);
        QList<Control> popUps;
        for (const Control &control : m_listing.controls.value(screen))
            if (control.role == u"combo box")
                popUps << control;
        QVERIFY2(popUps.size() == 1, m_listing.output.constData());
        QCOMPARE(popUps.constFirst().labels, QStringList{label});
        QCOMPARE(popUps.constFirst().name, value);
    }

    // Tab reaches every control of the browser's toolbar (Forward has no
    // history to go to and is passed over). Fault: they took no focus.
    void everyToolbarControlIsReachedByTab_data()
    {
        QTest::addColumn<QString>("control");
        for (const char *control : {"push button: Back", "push button: New Folder", "push button: Import Files",
                                    "radio button: List", "radio button: Grid", "push button: Lock", "push button: More",
                                    "text: Search in Vault"})
            QTest::newRow(control) << QString::fromLatin1(control);
    }
    void everyToolbarControlIsReachedByTab()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QFETCH(QString, control);
        QVERIFY2(m_listing.tabs.contains(control), qPrintable(m_listing.tabs.join(QStringLiteral("\n"))));
        // And round again to the listing.
        QCOMPARE(m_listing.tabs.constLast(), QStringLiteral("table: Files"));
    }

    // The View menu's keys, as the desktop's file managers have them.
    void theViewMenusKeysAct()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QCOMPARE(m_listing.keys, (QStringList{QStringLiteral("ctrl+2: grid"), QStringLiteral("ctrl+1: list"),
                                              QStringLiteral("ctrl+h: hidden shown"),
                                              QStringLiteral("ctrl+h: hidden left out")}));
    }

    // Alt and a letter open one menu each, and the View menu carries the
    // listing's modes and hidden files with their keys. Fault: View and
    // Vault shared Alt+V.
    void eachMenuOpensByALetterOfItsOwn_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("View") << "alt+v"
                              << QStringList{"List=Ctrl+1", "Grid=Ctrl+2", "Show Hidden Files=Ctrl+H", "Preview=Ctrl+Y"};
        QTest::newRow("Vault") << "alt+a"
                               << QStringList{"Lock Vault=Ctrl+L", "Lock All Vaults=Ctrl+Shift+L",
                                              "Vault Settings…=Ctrl+Alt+I"};
    }
    void eachMenuOpensByALetterOfItsOwn()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QFETCH(QString, keys);
        QFETCH(QStringList, items);
        QVERIFY2(m_listing.menus.contains(keys), m_listing.output.constData());
        QCOMPARE(m_listing.menus.value(keys).second, items);
    }

    // Every window and sheet, as it was listed, lies on the screen, a
    // small one. Fault: the settings window grew to 830 points on the
    // Security page, and the main window ended at 781.
    void everyWindowFitsTheScreen_data()
    {
        QTest::addColumn<QString>("window");
        for (const char *window :
             {"main window", "main window without vaults", "settings window", "settings: General", "settings: Security",
              "settings: About", "sheet: New Vault", "main window with an unlocked vault", "sheet: Vault settings",
              "sheet: Change Password", "main window with a locked vault", "sheet: Increase Capacity"})
            QTest::newRow(window) << QString::fromLatin1(window);
    }
    void everyWindowFitsTheScreen()
    {
        if (!m_skipped.isEmpty())
            QSKIP(qPrintable(m_skipped));
        QFETCH(QString, window);
        QCOMPARE(m_listing.desktop, QRect(0, 0, 1366, 768));
        const QRect placed = m_listing.placements.value(window);
        QVERIFY2(placed.isValid(), m_listing.output.constData());
        QVERIFY2(m_listing.desktop.contains(placed),
                 qPrintable(QStringLiteral("%1,%2 %3x%4").arg(placed.x()).arg(placed.y()).arg(placed.width()).arg(placed.height())));
    }
};

QTEST_GUILESS_MAIN(tst_ScreenReaderView)
#include "tst_ScreenReaderView.moc"
