/*
 * Tests the welcome view alone and inside the main window. The sandbox warning label appears only
 * when the view is built with the flag. Each button emits its request signal. Return opens the
 * create sheet only while the welcome detail is shown. The column is capped and centred in wide
 * areas. Window tests build a started model from AppFixture, then MenuCommands, then MainWindow,
 * and wait for activation before sending keys.
 */
#include "AppFixture.h"

#include "app/MainWindow.h"
#include "app/MenuCommands.h"
#include "app/WelcomeView.h"

#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"

#include <QLabel>
#include <QSignalSpy>

class tst_WelcomeView : public QObject
{
    Q_OBJECT

private slots:
    void theSandboxLineOnlyUnderTheFlag_data()
    {
        QTest::addColumn<bool>("sandboxed");
        QTest::newRow("outside") << false;
        QTest::newRow("inside") << true;
    }

    void theSandboxLineOnlyUnderTheFlag()
    {
        QFETCH(bool, sandboxed);
        WelcomeView welcome(sandboxed);
        // The accessor is non-null exactly when the flag was given.
        QCOMPARE(welcome.sandboxWarning() != nullptr, sandboxed);
        bool found = false;
        // Every child label is scanned, so the warning text counts wherever it sits in the view.
        for (const QLabel *label : welcome.findChildren<QLabel *>())
            found |= label->text().contains(QStringLiteral("Flatpak sandbox"));
        QCOMPARE(found, sandboxed);
    }

    void theButtonsAsk()
    {
        WelcomeView welcome(false);
        QSignalSpy create(&welcome, &WelcomeView::createRequested);
        QSignalSpy open(&welcome, &WelcomeView::openRequested);
        welcome.createButton()->click();
        welcome.openButton()->click();
        QCOMPARE(create.count(), 1);
        QCOMPARE(open.count(), 1);
    }

    void theWindowShowsItAndReturnCreates()
    {
        AppFixture f;
        AppModel &model = f.started();
        MenuCommands commands(model);
        MainWindow window(model, commands);
        QCOMPARE(window.detail(), MainWindow::Detail::welcome);
        auto *welcome = qobject_cast<WelcomeView *>(window.detailWidget());
        QVERIFY(welcome);
        window.show();
        window.activateWindow();
        // Key clicks go to the active window, so Return is sent only after activation is
        // confirmed.
        QVERIFY(QTest::qWaitForWindowActive(&window));

        QTest::keyClick(&window, Qt::Key_Return);
        QVERIFY(model.isShowingCreateSheet());
        // Clearing the sheet keeps the later open-button step from running with the create sheet
        // still up.
        model.setShowingCreateSheet(false);

        // The open button runs the open panel.
        welcome->openButton()->click();
        // QTRY polls the event loop, so the panel's ask may land after click() returns.
        QTRY_COMPARE(f.panels.asks, 1);
    }

    void returnDoesNothingOnceAVaultIsShown()
    {
        AppFixture f;
        // One vault record makes the window open on the vault detail instead of the welcome view.
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        MenuCommands commands(model);
        MainWindow window(model, commands);
        QCOMPARE(window.detail(), MainWindow::Detail::vault);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, Qt::Key_Return);
        QVERIFY(!model.isShowingCreateSheet());
    }

    void aWideAreaCentresTheColumnAtItsLimit()
    {
        WelcomeView welcome(false);
        welcome.resize(1200, 900);
        welcome.show();
        QTRY_COMPARE(welcome.column()->width(), 796);
        const QPoint left = welcome.column()->mapTo(&welcome, QPoint(0, 0));
        // At 1200 wide with a 796 column, the left edge should sit at (1200 - 796) / 2 = 202,
        // within one pixel of rounding.
        QVERIFY(qAbs(left.x() - (1200 - 796) / 2) <= 1);

        // Narrower: the column narrows with it, its texts wrapping.
        welcome.resize(640, 1400);
        // (The centring stretches keep a point each.)
        QTRY_VERIFY(qAbs(welcome.column()->width() - 640) <= 2);
    }
};

QTEST_MAIN(tst_WelcomeView)
#include "tst_WelcomeView.moc"
