#include "AppFixture.h"

#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/SettingsWindow.h"

#include "design/Appearance.h"
#include "platform/FakeColorSchemeSource.h"
#include "platform/FakeLoginItem.h"
#include "sheets/AboutSettingsPage.h"
#include "sheets/GeneralSettings.h"
#include "sheets/GeneralSettingsPage.h"
#include "sheets/SecuritySettingsPage.h"
#include "sheets/SegmentedPicker.h"

#include "design/Callout.h"
#include "design/FolderPickerRow.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "design/ToggleSwitch.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

class tst_SettingsWindow : public QObject
{
    Q_OBJECT

private:
    struct Running {
        VaultFixture fixture;
        ScriptedPanels panels;
        std::shared_ptr<FakeLoginItem> login = std::make_shared<FakeLoginItem>();
        FakeColorSchemeSource colorScheme;
        std::unique_ptr<Application> app;

        Running()
        {
            AppDelegate::Parts parts = fakeApplicationParts(fixture, panels);
            parts.loginItem = login;
            colorScheme.setAnswer(0);
            Application::Integration integration;
            integration.colorScheme = &colorScheme;
            app = std::make_unique<Application>(std::move(parts), integration);
            awaitTask(app->model().start());
        }
        ~Running() { app.reset(); }

        SettingsWindow &window() const { return app->settingsWindow(); }
        GeneralSettingsPage *general() const
        {
            return qobject_cast<GeneralSettingsPage *>(window().page(SettingsWindow::Page::general));
        }
    };

    static int pageHeight(QWidget *page) { return page->heightForWidth(SettingsWindow::pageWidth); }

private slots:
    void cleanup() { Appearance::shared().setDark(false); }

    // Each tab shows its page alone, and the window is as tall as that page
    // where its screen has room (the test's screen is 600 high).
    void tabsShowTheirPages()
    {
        Running r;
        SettingsWindow &window = r.window();
        window.bringForward();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(r.general());
        QVERIFY(qobject_cast<SecuritySettingsPage *>(window.page(SettingsWindow::Page::security)));
        QVERIFY(qobject_cast<AboutSettingsPage *>(window.page(SettingsWindow::Page::about)));

        QList<int> heights;
        for (const SettingsWindow::Page page :
             {SettingsWindow::Page::security, SettingsWindow::Page::about, SettingsWindow::Page::general}) {
            QTest::mouseClick(window.tab(page), Qt::LeftButton);
            QCOMPARE(window.currentPage(), page);
            QVERIFY(window.tab(page)->isChecked());
            for (const SettingsWindow::Page other :
                 {SettingsWindow::Page::general, SettingsWindow::Page::security, SettingsWindow::Page::about})
                QCOMPARE(window.page(other)->isVisible(), other == page);
            QCOMPARE(window.width(), SettingsWindow::pageWidth);
            const QRect room = window.screen()->availableGeometry();
            QVERIFY(room.contains(window.frameGeometry()));
            // Whole, or scrolling in a window as tall as the screen.
            QWidget *shown = window.page(page);
            const QScrollBar *scroll = window.pageArea()->verticalScrollBar();
            if (window.frameGeometry().height() < room.height()) {
                QTRY_COMPARE(scroll->maximum(), 0);
                QTRY_COMPARE(shown->height(), pageHeight(shown));
                QCOMPARE(shown->mapTo(&window, QPoint(0, shown->height())).y(), window.height());
            } else {
                QTRY_VERIFY(scroll->maximum() > 0);
            }
            heights << window.height() + scroll->maximum();
        }
        // Security is the tallest page, General the shortest.
        QVERIFY(heights.at(0) > heights.at(1));
        QVERIFY(heights.at(1) > heights.at(2));

        // Opened again after closing: at General.
        window.showPage(SettingsWindow::Page::about);
        window.close();
        window.bringForward();
        QCOMPARE(window.currentPage(), SettingsWindow::Page::general);
    }

    // Fault: the window had no keys of its own to close it.
    void escapeAndCloseKeysCloseTheWindow_data()
    {
        QTest::addColumn<QKeySequence>("keys");
        QTest::addColumn<SettingsWindow::Page>("page");
        QTest::newRow("Escape") << QKeySequence(Qt::Key_Escape) << SettingsWindow::Page::general;
        QTest::newRow("Escape on Security") << QKeySequence(Qt::Key_Escape) << SettingsWindow::Page::security;
        QTest::newRow("Ctrl+W") << QKeySequence(Qt::CTRL | Qt::Key_W) << SettingsWindow::Page::general;
        QTest::newRow("Ctrl+W on About") << QKeySequence(Qt::CTRL | Qt::Key_W) << SettingsWindow::Page::about;
    }

    void escapeAndCloseKeysCloseTheWindow()
    {
        QFETCH(QKeySequence, keys);
        QFETCH(SettingsWindow::Page, page);
        Running r;
        SettingsWindow &window = r.window();
        window.bringForward();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::mouseClick(window.tab(page), Qt::LeftButton);
        QTest::keySequence(window.windowHandle(), keys);
        QTRY_VERIFY(!window.isVisible());
        // The application goes on; the window opens again.
        window.bringForward();
        QVERIFY(window.isVisible());
    }

    // The login item is read when General is made: at each opening, so a
    // change made outside meanwhile shows; never while the window stays open.
    void generalReadsTheLoginItemAtEachOpening()
    {
        Running r;
        SettingsWindow &window = r.window();
        window.bringForward();
        QTRY_VERIFY(!r.general()->openAtLoginSwitch()->isBusy());
        QVERIFY(!r.general()->openAtLoginSwitch()->isChecked());
        const int reads = r.login->reads;

        r.login->enabled = true;
        window.bringForward();
        QCOMPARE(r.login->reads, reads);
        QVERIFY(!r.general()->openAtLoginSwitch()->isChecked());

        window.close();
        window.bringForward();
        QCOMPARE(r.login->reads, reads + 1);
        QTRY_VERIFY(r.general()->openAtLoginSwitch()->isChecked());
    }

    // A refusal shown under the switch makes the window taller, so the
    // message is never cut off.
    void theWindowGrowsForTheLoginError()
    {
        Running r;
        SettingsWindow &window = r.window();
        window.bringForward();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int before = window.height();
        r.login->failure = QStringLiteral("The autostart entry couldn’t be saved. Read-only file system");
        QTest::mouseClick(r.general()->openAtLoginSwitch(), Qt::LeftButton);
        QTRY_VERIFY(window.height() > before);
        QWidget *message = r.general()->loginErrorLabel();
        QTRY_COMPARE(message->mapTo(&window, QPoint(0, message->height())).y() + SettingsPage::margin, window.height());
    }

    // Fault: on a small screen the window grew with the Security page to
    // 830 points, down off the screen, its last callout cut. It is no taller
    // than its screen, a window that grows as another page shows is moved
    // back onto the screen, and the page scrolls to its end.
    void theTallestPageFitsASmallScreen()
    {
        Running r;
        SettingsWindow &window = r.window();
        window.bringForward();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect room = window.screen()->availableGeometry();
        // General, low on the screen.
        window.move(room.left() + 40, room.bottom() + 1 - window.frameGeometry().height());
        QTRY_COMPARE(window.frameGeometry().bottom(), room.bottom());

        QTest::mouseClick(window.tab(SettingsWindow::Page::security), Qt::LeftButton);
        QWidget *security = window.page(SettingsWindow::Page::security);
        QTRY_VERIFY(room.contains(window.frameGeometry()));
        QCOMPARE(window.frameGeometry().height(), room.height());
        QCOMPARE(window.frameGeometry().left(), room.left() + 40);

        // Its last block.
        const QList<Callout *> callouts = security->findChildren<Callout *>();
        QVERIFY(!callouts.isEmpty());
        Callout *callout = callouts.constLast();
        QVERIFY(window.pageArea()->verticalScrollBar()->maximum() > 0);
        window.pageArea()->ensureWidgetVisible(callout, 0, 0);
        const QRect whole(callout->mapTo(&window, QPoint()), callout->size());
        QVERIFY2(QRect(QPoint(), window.size()).contains(whole), qPrintable(QStringLiteral("%1 %2").arg(whole.bottom()).arg(window.height())));
        QCOMPARE(callout->visibleRegion(), QRegion(callout->rect()));
    }

    // The first opening puts the window over the main window, whole on its
    // screen, wherever the main window stands; the folder chooser of its
    // General page opens over it. After the user moved it, it opens again
    // where they left it.
    void opensOverTheMainWindowThenWhereItWasLeft_data()
    {
        QTest::addColumn<QPoint>("mainAt");
        QTest::addColumn<bool>("clamped");
        QTest::newRow("main window in the middle") << QPoint(60, 40) << false;
        QTest::newRow("main window off the bottom right") << QPoint(100000, 100000) << true;
    }
    void opensOverTheMainWindowThenWhereItWasLeft()
    {
        QFETCH(QPoint, mainAt);
        QFETCH(bool, clamped);
        Running r;
        QWidget &main = r.app->mainWindow();
        const QRect room = main.screen()->availableGeometry();
        main.resize(std::min(main.width(), room.width()), std::min(main.height(), room.height()));
        main.move(clamped ? mainAt : room.topLeft() + mainAt);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        SettingsWindow &window = r.window();
        window.bringForward();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect placed = window.geometry();
        QVERIFY2(room.contains(placed), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(placed.x()).arg(placed.y()).arg(placed.width()).arg(placed.height())));
        if (!clamped)
            QCOMPARE(placed.center(), main.geometry().center());
        else
            QVERIFY(placed.intersects(main.geometry()) || !room.intersects(main.geometry()));
        QVERIFY(placed.topLeft() != room.topLeft());

        // The General page's folder chooser is a child of this window.
        QTest::mouseClick(r.general()->locationRow()->chooseButton(), Qt::LeftButton);
        QPointer<QFileDialog> chooser;
        QTRY_VERIFY((chooser = window.findChild<QFileDialog *>()) && chooser->isVisible());
        QCOMPARE(chooser->parentWidget(), &window);
        QVERIFY(window.geometry().contains(chooser->geometry().center()));
        chooser->reject();
        QTRY_VERIFY(!chooser || !chooser->isVisible());

        const QPoint left = room.topLeft() + QPoint(30, 50);
        window.move(left);
        QTRY_COMPARE(window.pos(), left);
        window.close();
        QTRY_VERIFY(!window.isVisible());
        window.bringForward();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.pos(), left);
    }

    // "Dark" under Theme turns the application dark at once, and is stored.
    void choosingDarkAppliesAtOnce()
    {
        Running r;
        SettingsWindow &window = r.window();
        window.bringForward();
        QVERIFY(!Appearance::shared().isDark());
        SegmentedPicker *theme = r.general()->themePicker();
        QTest::mouseClick(theme->segment(int(AppearancePreference::dark)), Qt::LeftButton);
        QVERIFY(Appearance::shared().isDark());
        QCOMPARE(r.app->model().vaults()->settings().appearance, AppearancePreference::dark);
        r.app->model().vaults()->waitForSaves();
        QCOMPARE(r.fixture.repository().readSettings()->appearance, AppearancePreference::dark);
    }
};

Q_DECLARE_METATYPE(SettingsWindow::Page)
QTEST_MAIN(tst_SettingsWindow)
#include "tst_SettingsWindow.moc"
