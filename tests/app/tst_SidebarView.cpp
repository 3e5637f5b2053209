/*
 * Tests the vault sidebar against an AppModel built by AppFixture, each test with its own fixture,
 * model and SidebarView. State changes go through the fixture's vaults (moveTo, updateRecord,
 * unlock, removeVault) or the model's selection, and most checks follow on the widgets at once, so
 * the view must react to the model's signals directly. QTRY_ is kept for the steps that finish
 * later, such as locking, a revealed panel or a repainted palette. Helpers in the anonymous
 * namespace read menu items by text and put the sidebar on screen at a fixed size for tests that
 * need real layout, painting or accessibility.
 */
#include "AppFixture.h"

#include "app/SidebarEmptyState.h"
#include "app/SidebarView.h"
#include "app/VaultRow.h"

#include "design/Appearance.h"
#include "design/BusyIndicator.h"
#include "design/ElidedLabel.h"
#include "design/IconButton.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/StyledLabel.h"
#include "support/Contrast.h"
#include "support/RecordingWorkspace.h"

#include <QAccessible>
#include <QListWidget>
#include <QMenu>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QToolButton>

// Lets VaultState travel through QTest::addColumn and QFETCH in the data-driven tests below.
Q_DECLARE_METATYPE(VaultState)

namespace {
// Keeps the actions' order, so comparing with a QStringList checks both which items appear and
// where.
QStringList texts(const QMenu &menu)
{
    QStringList result;
    for (const QAction *action : menu.actions())
        result << action->text();
    return result;
}

// The sidebar on screen at its usual width.
bool shown(SidebarView &sidebar)
{
    // The tests that measure, elide, grab or query accessibility need a laid-out, exposed widget;
    // the return value lets callers QVERIFY the exposure.
    sidebar.resize(240, 400);
    sidebar.show();
    return QTest::qWaitForWindowExposed(&sidebar);
}

// Returns the first action with exactly this text, or nullptr when the menu has none.
QAction *action(const QMenu &menu, const QString &text)
{
    for (QAction *action : menu.actions())
        if (action->text() == text)
            return action;
    return nullptr;
}
} // namespace

class tst_SidebarView : public QObject
{
    Q_OBJECT

private slots:
    void theEmptyStateCoversOnlyALoadedEmptyRegistry()
    {
        AppFixture f;
        // make builds the model with one record but does not start it, so the view below first
        // sees the registry before loading.
        AppModel &model = f.make({f.vaults.record(QStringLiteral("Only"))});
        SidebarView sidebar(model);
        // Still loading: an empty list, nothing over it.
        QVERIFY(sidebar.emptyState()->isHidden());
        QVERIFY(!sidebar.list()->isHidden());
        QCOMPARE(sidebar.list()->count(), 0);

        awaitTask(model.start());
        QVERIFY(sidebar.emptyState()->isHidden());
        QCOMPARE(sidebar.list()->count(), 1);

        // The last vault goes: the empty state comes.
        f.manager->removeVault(f.vault()->id());
        // Removing the only vault after loading swaps the list for the empty state.
        QVERIFY(!sidebar.emptyState()->isHidden());
        QVERIFY(sidebar.list()->isHidden());

        // Its button and its illustration both ask for the create sheet.
        for (QAbstractButton *button : {static_cast<QAbstractButton *>(sidebar.emptyState()->newVaultButton()),
                                        sidebar.emptyState()->illustration()}) {
            // Cleared before each click, so each of the two buttons proves on its own that it
            // opens the create sheet.
            model.setShowingCreateSheet(false);
            button->click();
            QVERIFY(model.isShowingCreateSheet());
        }

        // Both show when the keys are on them.
        sidebar.resize(240, 600);
        sidebar.show();
        // An active window is needed for setFocus to give real keyboard focus and draw the focus
        // indicator.
        QVERIFY(QTest::qWaitForWindowActive(&sidebar));
        for (QAbstractButton *button : {static_cast<QAbstractButton *>(sidebar.emptyState()->newVaultButton()),
                                        sidebar.emptyState()->illustration()}) {
            // Focus is first put on another control, so the grab taken next shows the button
            // without focus.
            sidebar.settingsButton()->setFocus(Qt::MouseFocusReason);
            QTRY_VERIFY(sidebar.settingsButton()->hasFocus());
            const QImage away = button->grab().toImage();
            button->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(button->hasFocus());
            // The two grabs must differ by a strongestChange of at least 3.0, so an indicator too
            // faint to see fails.
            QVERIFY(strongestChange(away, button->grab().toImage()) >= 3.0);
        }
    }

    void lockAllShowsWhileAnyVaultIsOpen_data()
    {
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<bool>("shown");
        for (const VaultState state : VaultStates::allCases) {
            // Only unlocked, unlocking and locking count as open; every other state expects Lock
            // All hidden.
            const bool open = state == VaultState::unlocked || state == VaultState::unlocking || state == VaultState::locking;
            QTest::newRow(qPrintable(VaultStates::rawValue(state))) << state << open;
        }
    }

    void lockAllShowsWhileAnyVaultIsOpen()
    {
        QFETCH(VaultState, state);
        QFETCH(bool, shown);
        AppFixture f;
        // Two vaults with only the second moved: the button depends on any one vault, not on the
        // first or the selected one.
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One")), f.vaults.record(QStringLiteral("Two"))});
        SidebarView sidebar(model);
        QVERIFY(sidebar.lockAllButton()->isHidden());
        f.vault(1)->moveTo(state);
        QCOMPARE(!sidebar.lockAllButton()->isHidden(), shown);
        // Back to locked hides it again, so visibility is worked out anew on each state change.
        f.vault(1)->moveTo(VaultState::locked);
        QVERIFY(sidebar.lockAllButton()->isHidden());
    }

    void lockAllLocksEveryVault()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        SidebarView sidebar(model);
        f.unlock(f.vault());
        QVERIFY(!sidebar.lockAllButton()->isHidden());
        sidebar.lockAllButton()->click();
        // Locking ends later than the click, hence the retrying compare for the state and the
        // button.
        QTRY_COMPARE(f.vault()->state(), VaultState::locked);
        QTRY_VERIFY(sidebar.lockAllButton()->isHidden());
    }

    void theContextMenuFollowsTheState_data()
    {
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<bool>("canReveal");
        const QStringList two{QStringLiteral("Vault Settings…"), QStringLiteral("Show Disk Image in File Manager")};
        for (const VaultState state : VaultStates::allCases) {
            // For unlocked, Lock Vault comes first, then the same two items every state shows.
            const QStringList items = state == VaultState::unlocked ? QStringList{QStringLiteral("Lock Vault")} + two : two;
            // Fault: while a vault is created its image does not exist under
            // its name yet, and the reveal pointed at nothing.
            const bool canReveal = state != VaultState::unavailable && state != VaultState::creating;
            QTest::newRow(qPrintable(VaultStates::rawValue(state))) << state << items << canReveal;
        }
    }

    void theContextMenuFollowsTheState()
    {
        QFETCH(VaultState, state);
        QFETCH(QStringList, items);
        QFETCH(bool, canReveal);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        RecordingWorkspace workspace;
        // The recording workspace keeps each reveal request instead of opening a file manager.
        SidebarView sidebar(model, &workspace);
        f.vault()->moveTo(state);
        // The test owns the returned menu; the unique_ptr deletes it at the end of the test.
        std::unique_ptr<QMenu> menu(sidebar.contextMenu(f.vault()));
        QCOMPARE(texts(*menu), items);
        QCOMPARE(action(*menu, QStringLiteral("Show Disk Image in File Manager"))->isEnabled(), canReveal);

        // Vault Settings is present in every state, so triggering it checks the settings target
        // for each row of data.
        action(*menu, QStringLiteral("Vault Settings…"))->trigger();
        QCOMPARE(model.vaultSettingsTarget(), f.vault());
    }

    void theContextMenuActs()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        RecordingWorkspace workspace;
        SidebarView sidebar(model, &workspace);

        std::unique_ptr<QMenu> locked(sidebar.contextMenu(f.vault()));
        action(*locked, QStringLiteral("Show Disk Image in File Manager"))->trigger();
        // revealed holds one list of URLs per request; exactly one request, for the image path, is
        // expected.
        QCOMPARE(workspace.revealed, QList<QList<QUrl>>{{QUrl::fromLocalFile(f.vault()->record().imagePath)}});

        f.unlock(f.vault());
        std::unique_ptr<QMenu> unlocked(sidebar.contextMenu(f.vault()));
        action(*unlocked, QStringLiteral("Lock Vault"))->trigger();
        QTRY_COMPARE(f.vault()->state(), VaultState::locked);
    }

    void theSelectionIsBoundBothWays()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One")), f.vaults.record(QStringLiteral("Two"))});
        SidebarView sidebar(model);
        // Start-up selected the first vault.
        QCOMPARE(sidebar.list()->currentRow(), 0);
        QVERIFY(sidebar.row(0)->isSelected());

        // A click selects in the model.
        sidebar.list()->setCurrentRow(1);
        // Changing the list's current row writes the chosen vault's id into the model.
        QCOMPARE(model.selectedVaultID(), std::optional<QUuid>(f.vault(1)->id()));
        QVERIFY(sidebar.row(1)->isSelected());
        QVERIFY(!sidebar.row(0)->isSelected());

        // The model selects elsewhere: the highlight follows.
        model.setSelectedVaultID(f.vault(0)->id());
        QCOMPARE(sidebar.list()->currentRow(), 0);
        QVERIFY(sidebar.row(0)->isSelected());
        QVERIFY(!sidebar.row(1)->isSelected());

        // A vault that is not in the list: no row highlighted, and the model keeps its choice.
        const QUuid stranger = QUuid::createUuid();
        // An id matching no row clears the highlight but must not be overwritten by the view.
        model.setSelectedVaultID(stranger);
        QVERIFY(sidebar.list()->selectedItems().isEmpty());
        QVERIFY(!sidebar.row(0)->isSelected() && !sidebar.row(1)->isSelected());
        QCOMPARE(model.selectedVaultID(), std::optional<QUuid>(stranger));
    }

    void aRowFollowsItsVault()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One")), f.vaults.record(QStringLiteral("Two"))});
        SidebarView sidebar(model);
        sidebar.resize(240, 400);
        sidebar.show();
        VaultRow *row = sidebar.row(1);
        // Isolated, as every screen shows a vault's name.
        QCOMPARE(row->nameLabel()->sourceText(), QStringLiteral("\u2068Two\u2069"));
        QCOMPARE(row->stateLabel()->sourceText(), QStringLiteral("Locked"));
        // Each state has its own label colour: Locked uses inkSecondary, Unlocked accentText,
        // Unavailable alertText.
        QCOMPARE(row->stateLabel()->color(), Palette::inkSecondary);
        QVERIFY(!row->dot()->isVisible() && !row->spinner()->isVisible());

        f.vault(1)->updateRecord([](VaultRecord &record) { record.name = QStringLiteral("Renamed"); });
        QCOMPARE(row->nameLabel()->sourceText(), QStringLiteral("\u2068Renamed\u2069"));

        f.vault(1)->moveTo(VaultState::unlocked);
        QCOMPARE(row->stateLabel()->sourceText(), QStringLiteral("Unlocked"));
        QCOMPARE(row->stateLabel()->color(), Palette::accentText);
        QVERIFY(row->dot()->isVisible() && !row->spinner()->isVisible());
        // Selected, on the highlight: the highlight's text colour.
        model.setSelectedVaultID(f.vault(1)->id());
        // Once selected, the state text switches to white to stay readable on the highlight.
        QCOMPARE(row->stateLabel()->color(), Palette::white);

        // Each transitional state shows the spinner in place of the dot.
        for (const VaultState busy : {VaultState::creating, VaultState::unlocking, VaultState::locking}) {
            f.vault(1)->moveTo(busy);
            QVERIFY(row->spinner()->isVisible() && !row->dot()->isVisible());
        }
        // The other vault is selected first, so the alert colour is checked off the highlight,
        // where white would replace it.
        model.setSelectedVaultID(f.vault(0)->id());
        f.vault(1)->moveTo(VaultState::unavailable);
        QCOMPARE(row->stateLabel()->color(), Palette::alertText);
        QVERIFY(!row->dot()->isVisible() && !row->spinner()->isVisible());
    }

    // A screen reader reaches the list's items, not the rows drawn over
    // them: each item reads as its vault's name and state, and follows both.
    void eachItemReadsAsItsVault()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Family Archive")), f.vaults.record(QStringLiteral("Taxes"))});
        SidebarView sidebar(model);
        QVERIFY(shown(sidebar));
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(sidebar.list());
        QVERIFY(list && list->tableInterface());
        // A missing cell yields NoRole and an empty name, so a wrong row count fails the compare
        // instead of crashing.
        const auto item = [list](int row) {
            QAccessibleInterface *cell = list->tableInterface()->cellAt(row, 0);
            return cell ? std::make_pair(cell->role(), cell->text(QAccessible::Name))
                        : std::make_pair(QAccessible::NoRole, QString());
        };
        QCOMPARE(list->tableInterface()->rowCount(), 2);
        // The accessible name is the isolated vault name, a comma and space, then the state text.
        QCOMPARE(item(0), std::make_pair(QAccessible::ListItem, QStringLiteral("\u2068Family Archive\u2069, Locked")));
        QCOMPARE(item(1), std::make_pair(QAccessible::ListItem, QStringLiteral("\u2068Taxes\u2069, Locked")));

        f.vault(0)->moveTo(VaultState::unlocked);
        QCOMPARE(item(0).second, QStringLiteral("\u2068Family Archive\u2069, Unlocked"));
        f.vault(1)->updateRecord([](VaultRecord &record) { record.name = QStringLiteral("Tax Records"); });
        QCOMPARE(item(1).second, QStringLiteral("\u2068Tax Records\u2069, Locked"));
    }

    // A name longer than the sidebar is cut at its end with an ellipsis,
    // whole in its tooltip and accessible name.
    void aLongNameIsCutAtItsEnd()
    {
        AppFixture f;
        // Six copies of "Family Archive " trimmed: 89 characters, far wider than the 240-wide
        // sidebar.
        const QString name = QString(QStringLiteral("Family Archive ")).repeated(6).trimmed();
        AppModel &model = f.started({f.vaults.record(name)});
        SidebarView sidebar(model);
        QVERIFY(shown(sidebar));
        ElidedLabel *label = sidebar.row(0)->nameLabel();
        // Isolated, as every screen shows it: the cut keeps the closing isolate.
        const QString isolated = QStringLiteral("\u2068") + name + QStringLiteral("\u2069");
        // The cut ends with the ellipsis followed by the closing isolate, so the isolate still
        // closes.
        QTRY_VERIFY(label->text().endsWith(QStringLiteral("\u2026\u2069")));
        // Dropping those two characters must leave a prefix of the isolated name: the text is cut
        // only at its end.
        QVERIFY(isolated.startsWith(label->text().chopped(2)));
        // The shortened text must actually fit the label's width.
        QVERIFY(QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->width());
        QCOMPARE(label->toolTip(), isolated);
        QCOMPARE(label->accessibleName(), isolated);
    }

    // A name with a line break of any kind keeps its row one line high: the
    // state text stays in view under it, and the row draws the name as the
    // same name with a space there.
    void aNameStaysOnItsLine_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("line separator") << QStringLiteral("Tax\u2028Records");
        QTest::newRow("paragraph separator") << QStringLiteral("Tax\u2029Records");
        QTest::newRow("line feed") << QStringLiteral("Tax\nRecords");
        QTest::newRow("carriage return and line feed") << QStringLiteral("Tax\r\nRecords");
    }

    void aNameStaysOnItsLine()
    {
        QFETCH(QString, name);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Plain")), f.vaults.record(QStringLiteral("Other"))});
        // Each break as a space.
        const QString spaced = QString(name).replace(QRegularExpression(QStringLiteral("[\r\n\u2028\u2029]")), QStringLiteral(" "));
        f.vault(0)->updateRecord([&spaced](VaultRecord &record) { record.name = spaced; });
        f.vault(1)->updateRecord([&name](VaultRecord &record) { record.name = name; });
        SidebarView sidebar(model);
        QVERIFY(shown(sidebar));
        // Neither row on the highlight.
        model.setSelectedVaultID(QUuid::createUuid());
        VaultRow *plain = sidebar.row(0);
        VaultRow *broken = sidebar.row(1);
        QCOMPARE(broken->nameLabel()->sizeHint().height(), plain->nameLabel()->sizeHint().height());
        QCOMPARE(broken->sizeHint().height(), plain->sizeHint().height());
        QVERIFY(broken->stateLabel()->geometry().top() >= broken->nameLabel()->geometry().bottom());
        QCOMPARE(broken->size(), plain->size());
        // Identical pixels prove the broken name was drawn on one line, like the spaced one.
        QCOMPARE(broken->grab().toImage(), plain->grab().toImage());
    }

    // Adding is labelled; Lock All and Settings show their symbol alone.
    void theAddButtonShowsItsTitle()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        SidebarView sidebar(model);
        QVERIFY(shown(sidebar));
        QToolButton *add = sidebar.addButton();
        QCOMPARE(add->text(), QStringLiteral("Add Vault"));
        QCOMPARE(add->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        // Wide enough for the title beside the symbol.
        QVERIFY(add->width() >= add->iconSize().width() + add->fontMetrics().horizontalAdvance(add->text()));
    }

    // Made in the light appearance and switched to the dark one, as at
    // start-up when the desktop asks for dark: every text and symbol of the
    // sidebar reads against what lies behind it at 4.5:1 at least.
    void itsControlsReadInTheDark()
    {
        Appearance::shared().setDark(false);
        // Restores the light appearance even if a QVERIFY returns from the test early.
        const auto light = qScopeGuard([] { Appearance::shared().setDark(false); });
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Selected")), f.vaults.record(QStringLiteral("Open")),
                                     f.vaults.record(QStringLiteral("Broken")), f.vaults.record(QStringLiteral("Shut"))});
        // The four rows cover four looks: selected, unlocked, in error and locked.
        f.unlock(f.vault(1));
        f.vault(2)->moveTo(VaultState::error);
        SidebarView sidebar(model);
        QVERIFY(shown(sidebar));
        model.setSelectedVaultID(f.vault(0)->id());
        Appearance::shared().setDark(true);
        // Waits until the dark palette has reached the sidebar before grabbing it.
        QTRY_COMPARE(sidebar.palette().color(QPalette::Window), resolved(Palette::canvas));

        const QImage drawn = sidebar.grab().toImage();
        const auto area = [&sidebar](const QWidget *widget, const QRect &part) {
            return QRect(widget->mapTo(&sidebar, part.topLeft()), part.size());
        };
        // What lies behind a widget: its top right corner, where no glyph reaches.
        const auto behind = [&](const QWidget *widget) {
            // The top right pixel of a widget is taken as its background colour.
            return drawn.pixelColor(area(widget, widget->rect()).topRight());
        };
        const auto reads = [&](const QString &what, const QWidget *widget, const QRect &part) {
            // 4.5:1 is the WCAG AA minimum contrast for normal text.
            const double ratio = strongestContrast(drawn, area(widget, part), behind(widget));
            QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1: %2:1").arg(what).arg(ratio, 0, 'f', 2)));
        };
        QToolButton *add = sidebar.addButton();
        QVERIFY(sidebar.lockAllButton()->isVisible());
        // The title apart from the symbol before it.
        const int titleStart = add->width() - add->fontMetrics().horizontalAdvance(add->text()) - 8;
        reads(QStringLiteral("Add Vault's title"), add, QRect(titleStart, 0, add->width() - titleStart, add->height()));
        reads(QStringLiteral("Add Vault's symbol"), add, QRect(0, 0, titleStart, add->height()));
        reads(QStringLiteral("Lock All"), sidebar.lockAllButton(), sidebar.lockAllButton()->rect());
        reads(QStringLiteral("Settings"), sidebar.settingsButton(), sidebar.settingsButton()->rect());
        for (int i = 0; i < 4; ++i) {
            const VaultRow *row = sidebar.row(i);
            reads(row->nameLabel()->text(), row->nameLabel(), row->nameLabel()->rect());
            reads(row->stateLabel()->text(), row->stateLabel(), row->stateLabel()->rect());
        }
    }

    void theAddMenuStartsBothWays()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        SidebarView sidebar(model);
        // The add button's menu holds exactly two actions, new and open, in that order.
        const QList<QAction *> actions = sidebar.addButton()->menu()->actions();
        QCOMPARE(texts(*sidebar.addButton()->menu()),
                 (QStringList{QStringLiteral("New Vault…"), QStringLiteral("Open Existing Vault…")}));
        actions.at(0)->trigger();
        QVERIFY(model.isShowingCreateSheet());
        actions.at(1)->trigger();
        // Opening an existing vault asks through the scripted panels, and the ask is retried until
        // it is counted.
        QTRY_COMPARE(f.panels.asks, 1);

        // The settings button does not act on the model itself; it only emits settingsRequested,
        // once per click.
        QSignalSpy settings(&sidebar, &SidebarView::settingsRequested);
        sidebar.settingsButton()->click();
        QCOMPARE(settings.count(), 1);
    }
};

QTEST_MAIN(tst_SidebarView)
#include "tst_SidebarView.moc"
