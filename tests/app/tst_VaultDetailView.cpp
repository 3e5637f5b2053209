/*
 * Tests the vault detail screen and the main window that hosts it by driving a vault through its
 * states and checking which content, title and toolbar items appear. Each test builds its own
 * AppFixture, starts the model with one or two vault records, and then builds either a
 * VaultDetailView alone or a Window holding MenuCommands and MainWindow. Disk steps are paused
 * with hold gates so that a passing state (locking, attaching, querying) can be observed before
 * they are released. QTRY macros wait for the asynchronous results. Later tests reach the file
 * browser through the keyboard and the Edit menu, and exercise the unavailable card and the locate
 * panel.
 */
#include "AppFixture.h"

#include "app/EditCommands.h"
#include "app/LockingOverlay.h"
#include "app/MainWindow.h"
#include "app/MenuCommands.h"
#include "app/TaskStarter.h"
#include "app/UnavailableVaultView.h"
#include "app/UnlockView.h"
#include "app/VaultDetailView.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/BreadcrumbBar.h"
#include "browser_views/CrumbButton.h"
#include "browser_views/FileBrowserView.h"
#include "browser_views/FileGridView.h"
#include "browser_views/FileListView.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "design/ThemedSecureField.h"
#include "design/VaultIcon.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include "design/AlertStyle.h"
#include "design/Appearance.h"
#include "design/Palette.h"
#include <QFileDialog>
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QToolBar>

// Every slot starts from a fresh AppFixture, so no state passes from one test to the next.
class tst_VaultDetailView : public QObject
{
    Q_OBJECT

private:
    using Content = VaultDetailView::Content;

    // Members are built in declaration order, so commands exists before window's initializer takes
    // a reference to it; swapping the two declarations would hand MainWindow an unbuilt
    // MenuCommands.
    struct Window {
        MenuCommands commands;
        MainWindow window;
        explicit Window(AppModel &model)
            : commands(model)
            , window(model, commands)
        {
        }
        // qobject_cast gives null when the detail widget is not a VaultDetailView, so callers must
        // have a vault selected first.
        VaultDetailView *screen() const { return qobject_cast<VaultDetailView *>(window.detailWidget()); }
        // Showing alone is not enough for key clicks and focus checks, which need the active
        // window.
        void showActive()
        {
            window.show();
            window.activateWindow();
            // A failure here returns only from this helper, and the calling test then goes on.
            QVERIFY(QTest::qWaitForWindowActive(&window));
        }
    };

    // findChildren searches recursively, so labels nested anywhere below the widget are gathered,
    // by their source text rather than their displayed text.
    static QStringList labelTexts(const QWidget *widget)
    {
        QStringList texts;
        for (const StyledLabel *label : widget->findChildren<StyledLabel *>())
            texts << label->sourceText();
        return texts;
    }

private slots:
    // Title wraps the vault name in U+2068 and U+2069 (first strong isolate, pop directional
    // isolate). settingsItem is true only in the rows where the vault is neither unlocked nor
    // locking.
    void theContentFollowsTheState_data()
    {
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<bool>("withBrowser");
        QTest::addColumn<Content>("content");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("settingsItem");
        // For example, a vault moved to creating shows the creating content, the title "One —
        // Creating…" and the settings item.
        QTest::newRow("creating") << VaultState::creating << false << Content::creating << "\u2068One\u2069 — Creating…" << true;
        QTest::newRow("locked") << VaultState::locked << false << Content::unlock << "\u2068One\u2069 — Locked" << true;
        QTest::newRow("unlocking") << VaultState::unlocking << false << Content::unlock << "\u2068One\u2069 — Unlocking…" << true;
        QTest::newRow("error") << VaultState::error << false << Content::unlock << "\u2068One\u2069 — Needs Attention" << true;
        QTest::newRow("unavailable") << VaultState::unavailable << false << Content::unavailable << "\u2068One\u2069 — Unavailable"
                                     << true;
        QTest::newRow("unlocked, browser") << VaultState::unlocked << true << Content::browser << "\u2068One\u2069 — Unlocked"
                                           << false;
        QTest::newRow("locking, browser") << VaultState::locking << true << Content::browser << "\u2068One\u2069 — Locking…"
                                          << false;
        QTest::newRow("unlocked, no browser") << VaultState::unlocked << false << Content::unlock << "\u2068One\u2069 — Unlocked"
                                              << false;
        QTest::newRow("locking, no browser") << VaultState::locking << false << Content::unlock << "\u2068One\u2069 — Locking…"
                                             << false;
    }

    // The view is built and shown before the state change, so the spy sees any title change that
    // moveTo causes.
    void theContentFollowsTheState()
    {
        QFETCH(VaultState, state);
        QFETCH(bool, withBrowser);
        QFETCH(Content, content);
        QFETCH(QString, title);
        QFETCH(bool, settingsItem);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        // Unlocking first gives the vault a browser; the unlocked and locking rows then have a
        // browser to show.
        if (withBrowser)
            f.unlock(f.vault());
        VaultDetailView view(model, f.vault());
        view.resize(900, 700);
        view.show();
        QSignalSpy titles(&view, &VaultDetailView::titleChanged);
        // moveTo sets the state directly; no disk work is involved.
        f.vault()->moveTo(state);

        QCOMPARE(view.content(), content);
        QCOMPARE(view.title(), title);
        // Titles stay silent only when moveTo changes nothing: a fresh vault is already locked,
        // and an unlocked one already unlocked. For example, withBrowser false with state locked
        // expects an empty spy.
        QCOMPARE(titles.isEmpty(), state == (withBrowser ? VaultState::unlocked : VaultState::locked));
        QCOMPARE(view.toolbarActions().contains(view.vaultSettingsAction()), settingsItem);
        switch (content) {
        // The creating content carries a label and a 56×56 vault icon.
        case Content::creating: {
            QVERIFY(labelTexts(view.contentWidget()).contains(QStringLiteral("Creating encrypted vault…")));
            const auto *icon = view.contentWidget()->findChild<VaultIcon *>();
            QVERIFY(icon);
            QCOMPARE(icon->size(), QSize(56, 56));
            break;
        }
        case Content::unlock: QVERIFY(view.unlockView()); break;
        case Content::unavailable: QVERIFY(view.unavailableView()); break;
        case Content::browser: {
            // While locking, the browser and the toolbar are disabled and the overlay shows, yet
            // the lock action stays in the toolbar.
            const bool locking = state == VaultState::locking;
            QVERIFY(view.browserView());
            QCOMPARE(view.browserView()->isEnabled(), !locking);
            QCOMPARE(view.lockingOverlay()->isVisible(), locking);
            QCOMPARE(view.toolbarEnabled(), !locking);
            QVERIFY(view.toolbarActions().contains(view.browserView()->lockAction()));
            if (locking) {
                // Centred over the browser.
                const QRect overlay = view.lockingOverlay()->geometry();
                const QRect browser = view.browserView()->geometry();
                // QRect::center rounds with integer division, so centres of rectangles whose sizes
                // differ by an odd amount can differ by one pixel.
                QVERIFY(qAbs(overlay.center().x() - browser.center().x()) <= 1);
                QVERIFY(qAbs(overlay.center().y() - browser.center().y()) <= 1);
                QVERIFY(labelTexts(view.lockingOverlay()).contains(QStringLiteral("Locking…")));
            }
            break;
        }
        }
    }

    // The vault's name in the window's title is isolated, on one line: its
    // own directions (an unclosed override) cannot turn " — Locked" round.
    void theTitleIsolatesTheName_data()
    {
        // Each name is paired with the exact title the window must show.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        // U+202E (right-to-left override) is never closed inside the name; the isolate around it
        // keeps it from reordering " — Locked".
        QTest::newRow("override") << QStringLiteral("<b>x Tax \u202EPapers")
                                  << QStringLiteral("\u2068<b>x Tax \u202EPapers\u2069 — Locked");
        // The line feed in the name turns into a space, so the title stays on one line.
        QTest::newRow("line feed") << QStringLiteral("Tax\nPapers") << QStringLiteral("\u2068Tax Papers\u2069 — Locked");
    }

    void theTitleIsolatesTheName()
    {
        QFETCH(QString, name);
        QFETCH(QString, title);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(name)});
        // The title is read from MainWindow, so the full Window is needed here, not a bare view.
        Window w(model);
        w.window.show();
        QCOMPARE(w.window.windowTitle(), title);
    }

    void theWindowCarriesTheTitleAndTheToolbar()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        Window w(model);
        w.window.show();
        QToolBar *toolbar = w.window.toolbar();
        QCOMPARE(w.window.windowTitle(), QStringLiteral("\u2068One\u2069 — Locked"));
        QVERIFY(toolbar->isVisible());
        VaultDetailView *screen = w.screen();
        QVERIFY(toolbar->actions().contains(screen->vaultSettingsAction()));
        QVERIFY(toolbar->widgetForAction(screen->vaultSettingsAction())->isVisible());
        // Triggering the settings item points the model at this vault, and the opened sheet is
        // rejected so it does not sit over the later steps.
        screen->vaultSettingsAction()->trigger();
        QCOMPARE(model.vaultSettingsTarget(), f.vault());
        w.window.vaultSettingsSheet()->reject();

        // Open: the browser's items, its search field among them.
        f.unlock(f.vault());
        QCOMPARE(w.window.windowTitle(), QStringLiteral("\u2068One\u2069 — Unlocked"));
        // A QPointer, so that the check at the end can see the browser view destroyed once the
        // vault locks.
        const QPointer<FileBrowserView> browser = screen->browserView();
        QVERIFY(browser);
        QVERIFY(!toolbar->actions().contains(screen->vaultSettingsAction()));
        for (QAction *action : browser->toolbarActions())
            QVERIFY(toolbar->actions().contains(action));
        // The search field is reparented into the window's toolbar, not left inside the browser
        // view.
        QCOMPARE(browser->searchField()->parentWidget(), toolbar);
        QTRY_VERIFY(browser->searchField()->isVisible());
        QVERIFY(toolbar->isEnabled());

        // Locking: the same items, but nothing reacts.
        const auto gate = f.vaults.disk->hold(QStringLiteral("detach"));
        // Vault manager and vault are passed as parameters, which the coroutine frame keeps,
        // rather than captured: the lambda is a temporary that ends with this statement while the
        // task runs on.
        TaskStarter::start([](std::shared_ptr<VaultManager> vaults, VaultManager::Vault vault) -> QCoro::Task<> {
            co_await vaults->lock(vault);
        }(f.manager, f.vault()), "Locking in a test");
        QTRY_VERIFY(gate->reached());
        QCOMPARE(f.vault()->state(), VaultState::locking);
        QCOMPARE(w.window.windowTitle(), QStringLiteral("\u2068One\u2069 — Locking…"));
        QVERIFY(!toolbar->isEnabled());
        QVERIFY(!toolbar->actions().contains(screen->vaultSettingsAction()));
        QVERIFY(toolbar->actions().contains(browser->lockAction()));

        // Locked: the browser's items are gone with it.
        gate->release();
        QTRY_COMPARE(f.vault()->state(), VaultState::locked);
        QVERIFY(toolbar->isEnabled());
        QVERIFY(toolbar->actions().contains(screen->vaultSettingsAction()));
        QCOMPARE(toolbar->actions().size(), 2); // the space before it, and it
        QTRY_VERIFY(!browser);

        // No vault shown: the application's name and no toolbar.
        f.manager->removeVault(f.vault()->id());
        QCOMPARE(w.window.windowTitle(), QStringLiteral("Ostrim Vault"));
        QVERIFY(toolbar->isHidden());
        QVERIFY(toolbar->actions().isEmpty());
    }

    // The browser's alerts are as wide as a sheet, so their sentences do
    // not wrap in a narrow box, show names as they are, and mark a
    // destructive button in the alert colour.
    void theBrowsersAlertsAreShapedLikeSheets_data()
    {
        // An empty destructive column means that no button may carry the alert colour.
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QString>("destructive");
        QTest::newRow("delete confirmation") << "delete" << "Delete";
        QTest::newRow("failed operation") << "error" << "";
        QTest::newRow("failed lock") << "lock" << "";
    }

    void theBrowsersAlertsAreShapedLikeSheets()
    {
        QFETCH(QString, alert);
        QFETCH(QString, destructive);
        AppFixture f;
        const VaultRecord record = f.vaults.record(QStringLiteral("One"));
        // A name holding markup checks that the alert shows it as text, not as bold.
        putInVolume(record, {QStringLiteral("<b>a.txt")});
        AppModel &model = f.started({record});
        Window w(model);
        f.unlock(f.vault());
        const std::shared_ptr<FileBrowserManager> browser = f.vault()->browser();
        // Alerts are only raised once the listing holds the item.
        QTRY_COMPARE(browser->visibleItems().size(), 1);
        w.showActive();
        FileBrowserView *screen = w.screen()->browserView();
        QMessageBox *box = nullptr;
        if (alert == QStringLiteral("delete")) {
            screen->requestDelete(browser->visibleItems());
            box = screen->deleteConfirmation();
        } else if (alert == QStringLiteral("error")) {
            // Typographic quotes and the markup name come through the error message unchanged.
            browser->setErrorMessage(QStringLiteral("The item “<b>a.txt” couldn’t be copied because there isn’t enough space."));
            box = screen->errorAlert();
        } else {
            // A busy error set on the vault makes the browser raise its lock failure alert.
            f.vault()->setLastError(VaultError::busy(QStringLiteral("Editor")));
            box = screen->lockFailureAlert();
        }
        QVERIFY(box);
        QTRY_VERIFY(box->isVisible());
        // AlertStyle::width is the lower bound, so wider boxes pass too.
        QVERIFY2(box->width() >= AlertStyle::width, qPrintable(QString::number(box->width())));
        for (const QLabel *label : box->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        for (QAbstractButton *button : box->buttons()) {
            // Each button must be marked exactly when its text equals destructive; with an empty
            // column no button matches, so none may be marked.
            const bool marked = button->palette().color(QPalette::ButtonText) == resolved(Palette::alertText);
            QCOMPARE(marked, button->text() == destructive);
        }
        box->reject();
    }

    // Fault: Select All from the Edit menu selected nothing in the grid and,
    // in the list, only rows the browser never heard of.
    void theEditMenuReachesTheListing_data()
    {
        // The Edit menu must work in both listing modes.
        QTest::addColumn<BrowserViewMode>("mode");
        QTest::newRow("grid") << BrowserViewMode::grid;
        QTest::newRow("list") << BrowserViewMode::list;
    }

    void theEditMenuReachesTheListing()
    {
        QFETCH(BrowserViewMode, mode);
        AppFixture f;
        const VaultRecord record = f.vaults.record(QStringLiteral("One"));
        putInVolume(record, {QStringLiteral("a.txt"), QStringLiteral("b.txt")});
        AppModel &model = f.started({record});
        Window w(model);
        f.unlock(f.vault());
        const std::shared_ptr<FileBrowserManager> browser = f.vault()->browser();
        browser->setViewMode(mode);
        QTRY_COMPARE(browser->visibleItems().size(), 2);
        w.showActive();
        FileBrowserView *screen = w.screen()->browserView();
        // Both listings are cast to their common base so that the rest of the test runs unchanged
        // for either mode.
        QAbstractItemView *listing = mode == BrowserViewMode::grid ? static_cast<QAbstractItemView *>(screen->grid())
                                                                    : static_cast<QAbstractItemView *>(screen->list());
        // Edit commands act on the focused listing, so focus is set and then waited for, as it
        // arrives asynchronously.
        listing->setFocus();
        QTRY_VERIFY(listing->hasFocus());
        EditCommands *edit = w.commands.edit;
        using Command = EditCommands::Command;

        // Ctrl+A, through the menu.
        QVERIFY(edit->action(Command::selectAll)->isEnabled());
        QTest::keyClick(listing, Qt::Key_A, Qt::ControlModifier);
        // Ctrl+A selected both files in the browser model itself, not just rows in the view.
        QCOMPARE(browser->selectedItems().size(), 2);

        // Ctrl+C: the selected file to the clipboard.
        const FileItem a = browser->visibleItems().constFirst();
        // Only the first file is selected, so the clipboard must hold exactly its URL.
        browser->setSelection({a.url});
        QVERIFY(edit->action(Command::copy)->isEnabled());
        // Clearing first means the wait below can only pass on data that Ctrl+C put there.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(listing, Qt::Key_C, Qt::ControlModifier);
        QTRY_VERIFY(QGuiApplication::clipboard()->mimeData() && QGuiApplication::clipboard()->mimeData()->hasUrls());
        QCOMPARE(QGuiApplication::clipboard()->mimeData()->urls(), QList<QUrl>{a.url});

        // Delete: the confirmation, never the deletion itself.
        QVERIFY(edit->action(Command::deleteSelection)->isEnabled());
        // Delete opens the confirmation; after it is rejected the file must still be on disk.
        QTest::keyClick(listing, Qt::Key_Delete);
        QTRY_VERIFY(screen->deleteConfirmation());
        // The name sits inside directional isolates within the curly quotes, as in the window
        // title.
        QCOMPARE(screen->deleteConfirmation()->text(), QStringLiteral("Delete “\u2068a.txt\u2069”?"));
        screen->deleteConfirmation()->reject();
        QTRY_VERIFY(!screen->deleteConfirmation());
        QVERIFY(QFile::exists(a.url.toLocalFile()));

        // Ctrl+V: a file from outside is copied in.
        const QString outside = f.vaults.environment.root() + QStringLiteral("/outside.txt");
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // setMimeData hands the QMimeData to the clipboard, which owns it from then on.
        auto *mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(outside)});
        QGuiApplication::clipboard()->setMimeData(mime);
        // The window is made active again and the listing refocused before pasting, so Ctrl+V
        // reaches the listing.
        w.showActive();
        listing->setFocus();
        QTRY_VERIFY(listing->hasFocus());
        // Paste is enabled only once the clipboard change has arrived, hence the wait.
        QTRY_VERIFY(edit->action(Command::paste)->isEnabled());
        QTest::keyClick(listing, Qt::Key_V, Qt::ControlModifier);
        // Pasting lands in the root of the vault's mount folder.
        const QString pasted = f.manager->mountFolder(f.vault()->id()) + QStringLiteral("/outside.txt");
        QTRY_VERIFY(QFile::exists(pasted));
        // The source file still exists: paste copies, it does not move.
        QVERIFY(QFile::exists(outside));

        // Ctrl+F: the search field in the toolbar.
        listing->setFocus();
        QTRY_VERIFY(listing->hasFocus());
        QTest::keyClick(listing, Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(screen->searchField()->hasFocus());
        QVERIFY(!model.isFindFocused());
    }

    // Fault: during a search the count said "4 of 1 selected", and from the
    // search field the keys never reached the listing: Tab went round the
    // crumbs, the sidebar and an invisible strip first, and the Edit menu
    // did nothing on a crumb. What is counted and acted on is the
    // selection among the items shown, reached from the field by Tab or Down.
    void aSearchActsOnWhatItShows_data()
    {
        // The key is stored as an int and turned back into a Qt::Key when pressed.
        QTest::addColumn<BrowserViewMode>("mode");
        QTest::addColumn<int>("key");
        QTest::newRow("list, Tab") << BrowserViewMode::list << int(Qt::Key_Tab);
        QTest::newRow("list, Down") << BrowserViewMode::list << int(Qt::Key_Down);
        QTest::newRow("grid, Tab") << BrowserViewMode::grid << int(Qt::Key_Tab);
        QTest::newRow("grid, Down") << BrowserViewMode::grid << int(Qt::Key_Down);
    }

    void aSearchActsOnWhatItShows()
    {
        QFETCH(BrowserViewMode, mode);
        QFETCH(int, key);
        AppFixture f;
        const VaultRecord record = f.vaults.record(QStringLiteral("One"));
        putInVolume(record, {QStringLiteral("apple.txt"), QStringLiteral("banana.txt"), QStringLiteral("cherry.txt"),
                                QStringLiteral("date.txt")});
        AppModel &model = f.started({record});
        Window w(model);
        f.unlock(f.vault());
        const std::shared_ptr<FileBrowserManager> browser = f.vault()->browser();
        browser->setViewMode(mode);
        QTRY_COMPARE(browser->visibleItems().size(), 4);
        w.showActive();
        FileBrowserView *screen = w.screen()->browserView();
        QWidget *listing = screen->contentWidget();
        // A mouse focus reason, as a click on the listing would give.
        listing->setFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(listing->hasFocus());
        // Keys go to the window handle, so they travel through normal routing to whichever widget
        // has focus rather than straight to one widget.
        const auto press = [&w](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(w.window.windowHandle(), Qt::Key(key), modifiers);
        };
        // All four files are selected before the search begins.
        press(Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(browser->selection().size(), 4);
        press(Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(screen->searchField()->hasFocus());
        // "apple" is typed one character at a time into the focused search field.
        for (const QChar c : QStringLiteral("apple"))
            QTest::keyClick(w.window.windowHandle(), c.toLatin1());
        QTRY_COMPARE(browser->visibleItems().size(), 1);
        // Four files were selected, but only one is shown; the count reads 1 of 1, so the
        // selection is counted among shown items only.
        QCOMPARE(screen->breadcrumbBar()->countLabel()->text(), QStringLiteral("1 of 1 selected"));

        // Tab or Down, depending on the row, must move focus from the field straight to the
        // listing.
        press(key);
        QTRY_VERIFY(listing->hasFocus());
        // Delete asks about the shown apple.txt alone, not the three hidden files that were
        // selected earlier.
        press(Qt::Key_Delete);
        QTRY_VERIFY(screen->deleteConfirmation());
        QCOMPARE(screen->deleteConfirmation()->text(), QStringLiteral("Delete “\u2068apple.txt\u2069”?"));
        screen->deleteConfirmation()->reject();
        QTRY_VERIFY(!screen->deleteConfirmation());

        // On a crumb the Edit menu acts on the listing too.
        w.showActive();
        CrumbButton *crumb = screen->breadcrumbBar()->crumbs().constFirst();
        // A tab focus reason, as reaching the crumb by keyboard would give.
        crumb->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(crumb->hasFocus());
        EditCommands *edit = w.commands.edit;
        using Command = EditCommands::Command;
        QGuiApplication::clipboard()->clear();
        QVERIFY(edit->action(Command::copy)->isEnabled());
        // Even from a crumb, Copy puts the shown file's URL on the clipboard.
        edit->action(Command::copy)->trigger();
        QTRY_VERIFY(QGuiApplication::clipboard()->mimeData() && QGuiApplication::clipboard()->mimeData()->hasUrls());
        QCOMPARE(QGuiApplication::clipboard()->mimeData()->urls(), QList<QUrl>{browser->visibleItems().constFirst().url});
        // After clearing, Select All selects just the one shown item.
        browser->setSelection({});
        QVERIFY(edit->action(Command::selectAll)->isEnabled());
        edit->action(Command::selectAll)->trigger();
        QCOMPARE(browser->selectedItems().size(), 1);
        QVERIFY(edit->action(Command::deleteSelection)->isEnabled());
        edit->action(Command::deleteSelection)->trigger();
        QTRY_VERIFY(screen->deleteConfirmation());
        screen->deleteConfirmation()->reject();
        QTRY_VERIFY(!screen->deleteConfirmation());
        // The rejected deletion leaves the shown item in place.
        QTRY_COMPARE(browser->visibleItems().size(), 1);
    }

    void anotherVaultMayBeSelectedDuringAnUnlockOrARelink()
    {
        AppFixture f;
        const VaultRecord one = f.vaults.record(QStringLiteral("One"));
        const VaultRecord two = f.vaults.record(QStringLiteral("Two"), false);
        AppModel &model = f.started({one, two});
        Window w(model);
        w.window.show();
        // The first vault is selected when the model starts.
        QCOMPARE(w.screen()->vault(), f.vault(0));

        // A typed password goes with the screen.
        QPointer<UnlockView> unlock = w.screen()->unlockView();
        QString lastText;
        // Last text seen is recorded so the test can tell that the field was emptied before its
        // view went away.
        connect(unlock->passwordField(), &ThemedSecureField::textChanged, this,
                [&lastText](const QString &text) { lastText = text; });
        unlock->passwordField()->setText(QStringLiteral("typed"));
        model.setSelectedVaultID(f.vault(1)->id());
        QTRY_VERIFY(!unlock);
        QCOMPARE(lastText, QString());

        // An unlock under way, then a relink under way, each left behind.
        model.setSelectedVaultID(f.vault(0)->id());
        // Pausing the attach step keeps One's unlock under way while Two is selected.
        const auto attaching = f.vaults.disk->hold(QStringLiteral("attach"));
        w.screen()->unlockView()->passwordField()->setText(QStringLiteral("secret"));
        w.screen()->unlockView()->submit();
        QTRY_VERIFY(attaching->reached());
        // Two is unavailable, so its screen shows the unavailable card.
        model.setSelectedVaultID(f.vault(1)->id());
        QCOMPARE(w.screen()->content(), Content::unavailable);

        // An empty file stands at the chosen path, and the fixture's panels answer the locate
        // request with it.
        const QString found = f.vaults.imagesDirectory() + QStringLiteral("/Found.asif");
        QFile image(found);
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.close();
        f.panels.locatedImage = found;
        // Pausing the encryption query keeps Two's relink under way while One is selected again.
        const auto querying = f.vaults.disk->hold(QStringLiteral("encryptionInfo"));
        w.screen()->unavailableView()->locateButton()->click();
        QTRY_VERIFY(querying->reached());
        // Switching back to One replaces Two's screen, so the pointer to the current screen must
        // become null.
        QPointer<QWidget> unavailable = w.screen();
        model.setSelectedVaultID(f.vault(0)->id());
        QTRY_VERIFY(!unavailable);

        // Once released, each operation completes even though its screen is gone: One unlocks, Two
        // is relinked and locked.
        attaching->release();
        querying->release();
        QTRY_COMPARE(f.vault(0)->state(), VaultState::unlocked);
        QTRY_COMPARE(f.vault(1)->state(), VaultState::locked);
        // The stored image path is the canonical form of the located file.
        QCOMPARE(f.vault(1)->record().imagePath, QFileInfo(found).canonicalFilePath());
        // The locate panel was asked once, for Two only.
        QCOMPARE(f.panels.locatedFor, QStringList{QStringLiteral("Two")});
        QTRY_COMPARE(w.screen()->content(), Content::browser);
        QVERIFY(!model.alertMessage());
    }

    // Fault: closing the window only hides it, and a password typed but not
    // sent stayed in the field, for whoever opened the window next to press
    // Return. Minimising keeps it.
    void closingTheWindowEmptiesThePasswordField()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        Window w(model);
        w.showActive();
        ThemedSecureField *field = w.screen()->unlockView()->passwordField();
        field->setText(QStringLiteral("typed"));
        // Minimising and restoring keep the typed text.
        w.window.showMinimized();
        w.window.showNormal();
        QCOMPARE(field->text(), QStringLiteral("typed"));

        // Closing only hides the window, yet the field is emptied.
        w.window.close();
        QVERIFY(w.window.isHidden());
        w.window.bringForward();
        // The same field object is shown again, only emptied, and with no password the unlock
        // button stays disabled.
        QCOMPARE(w.screen()->unlockView()->passwordField(), field);
        QCOMPARE(field->text(), QString());
        QVERIFY(!w.screen()->unlockView()->unlockButton()->isEnabled());
    }

    void theUnavailableCardLocatesAndLooksAgain()
    {
        AppFixture f;
        VaultRecord record = f.vaults.record(QStringLiteral("Two"), false);
        // Two's UUID is what a located image's encryption UUID is compared against.
        record.encryptionUUID = QStringLiteral("TWO-UUID");
        AppModel &model = f.started({record});
        VaultDetailView view(model, f.vault());
        UnavailableVaultView *card = view.unavailableView();
        QVERIFY(card);
        QVERIFY(labelTexts(card).contains(QStringLiteral("Vault Unavailable")));
        // The explanation names the vault inside isolates and quotes.
        QCOMPARE(card->explanation()->sourceText(),
                 QStringLiteral("The encrypted disk image for “\u2068Two\u2069” can’t be found. If it’s on an external drive, "
                                "connect the drive."));

        // Cancelled: nothing.
        card->locateButton()->click();
        QTRY_COMPARE(f.panels.asks, 1);
        QCOMPARE(f.vaults.disk->count(QStringLiteral("encryptionInfo")), 0);

        // Another vault's image, and a failing query: the alert says so.
        const QString other = f.vaults.imagesDirectory() + QStringLiteral("/Other.asif");
        QFile file(other);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        f.panels.locatedImage = other;
        // Other's UUID differs from TWO-UUID, so the located image is refused as another vault's.
        f.vaults.disk->encryption.insert(other, {true, QStringLiteral("OTHER-UUID")});
        card->locateButton()->click();
        QTRY_COMPARE(model.alertMessage(), std::optional<QString>(QStringLiteral("That disk image belongs to a different vault.")));
        // The alert is cleared so the next wait can only pass on the new message.
        model.setAlertMessage(std::nullopt);
        // The next encryption query fails, and its message is shown as the alert as is; the
        // record's image path is unchanged.
        f.vaults.disk->failNext(QStringLiteral("encryptionInfo"), VaultError::commandFailed(QStringLiteral("hdiutil: no")));
        card->locateButton()->click();
        QTRY_COMPARE(model.alertMessage(), std::optional<QString>(QStringLiteral("hdiutil: no")));
        QCOMPARE(f.vault()->record().imagePath, record.imagePath);
        QCOMPARE(view.content(), Content::unavailable);

        // Check Again with the image back where it was: the unlock screen.
        QFile back(record.imagePath);
        QVERIFY(back.open(QIODevice::WriteOnly));
        back.close();
        card->checkAgainButton()->click();
        QTRY_COMPARE(view.content(), Content::unlock);
        QCOMPARE(f.vault()->state(), VaultState::locked);
    }

    void theLocatePanelAsksForTheVaultsImage()
    {
        QWidget window;
        window.show();
        // The panels are parented to the window, so the dialog can be found among its children.
        DialogPanels panels(&window);
        // The outer optional stays empty until the task ends; an inner nullopt means the panel was
        // cancelled.
        std::optional<std::optional<QString>> answer;
        TaskStarter::start([](DialogPanels *panels, std::optional<std::optional<QString>> *answer) -> QCoro::Task<> {
            *answer = co_await panels->locateVaultImage(QStringLiteral("Taxes"));
        }(&panels, &answer), "Locating in a test");
        QFileDialog *dialog = nullptr;
        // The extra parentheses keep the assignment inside the condition; the loop retries until
        // the dialog appears.
        QTRY_VERIFY((dialog = window.findChild<QFileDialog *>()));
        // The dialog is built from widgets, so its labels can be read below.
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
        QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("Vault images (*.asif)")});
        QStringList texts;
        for (const QLabel *label : dialog->findChildren<QLabel *>())
            texts << label->text();
        QVERIFY(texts.contains(QStringLiteral("Locate the disk image for “\u2068Taxes\u2069”.")));
        dialog->reject();
        QTRY_VERIFY(answer);
        // Rejecting the dialog ends the task with no path.
        QCOMPARE(*answer, std::nullopt);
    }
};

// These macros register the custom types so QTest data columns and QFETCH can hold them.
Q_DECLARE_METATYPE(VaultState)
Q_DECLARE_METATYPE(VaultDetailView::Content)
Q_DECLARE_METATYPE(BrowserViewMode)
QTEST_MAIN(tst_VaultDetailView)
#include "tst_VaultDetailView.moc"
