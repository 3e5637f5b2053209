/*
 * Drives each vault sheet the way a user would, with clicks and key presses sent to a fresh parent
 * window, and checks focus order, messages, busy states, transitions and number formatting. Each
 * test builds a SheetFixture that supplies the manager, a disk whose operations can be held at a
 * gate or set to fail, and the recorded alerts and events. makeSheet builds any sheet from a short
 * name, so data-driven tests run one body over several sheets. init and cleanup give every test
 * its own shown window, and every sheet is parented to it.
 */
#include "SheetFixture.h"

#include "sheets/ChangePasswordSheet.h"
#include "sheets/CreateVaultSheet.h"
#include "sheets/EnableFingerprintSheet.h"
#include "sheets/GigabyteField.h"
#include "sheets/IncreaseCapacitySheet.h"
#include "sheets/MessageLine.h"
#include "sheets/PasswordField.h"
#include "sheets/PasswordStrengthMeter.h"
#include "sheets/VaultSettingsSheet.h"
#include "sheets/Gigabytes.h"

#include "design/Appearance.h"
#include "design/BusyIndicator.h"
#include "design/Callout.h"
#include "design/ChipPicker.h"
#include "design/Meter.h"
#include "design/Palette.h"
#include "design/FolderChooser.h"
#include "design/FolderPickerRow.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/SettingRow.h"
#include "design/ElidedLabel.h"
#include "design/SheetHeader.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/ToggleSwitch.h"
#include "design/VaultAppearancePicker.h"
#include "design/VaultIcon.h"
#include "model/PasswordRules.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QSignalSpy>
#include <QWindow>

// QTest data columns hold their values in QVariant, so AppearanceColor must be a declared metatype
// before strengthMeter_data can add columns of that type.
Q_DECLARE_METATYPE(AppearanceColor)

namespace {
// A password the sheets accept: 13 characters, past the 8-character rule shown in
// changePasswordShowsOneMessage. Typing it into both new and confirmation fields makes them match.
const QString valid = QStringLiteral("correct horse");

// A folder chooser that finishes at once with no folder, so no real dialog ever opens; tests that
// need a location set it directly on the form instead.
class NoChooser : public FolderChooser
{
public:
    QCoro::Task<std::optional<QUrl>> chooseFolder(std::optional<QUrl>, QString) override { co_return std::nullopt; }
};

// Sends the text straight to the field's line edit, wherever the focus is, unlike press, which
// follows the focus.
void type(PasswordField *field, const QString &text)
{
    QTest::keyClicks(field->lineEdit(), text);
}

// Keys as the user presses them: to whatever has the focus of `window`.
void press(QWidget *window, const QString &text)
{
    // Each character goes to the window's QWindow, so Qt delivers it to the focused widget. The
    // window must be shown or windowHandle has nothing to return. toLatin1 turns anything outside
    // Latin-1 into 0, so only plain text like the strings here arrives intact.
    for (const QChar c : text)
        QTest::keyClick(window->windowHandle(), c.toLatin1());
}

// Same delivery path as the text overload, for named keys such as Tab, Return and Backspace.
void press(QWidget *window, Qt::Key key)
{
    QTest::keyClick(window->windowHandle(), key);
}

// A sheet by the name the tests give it, for `vault`, over `window`.
SheetDialog *makeSheet(const QString &sheet, SheetFixture &f, FolderChooser &chooser, const VaultManager::Vault &vault,
                       QWidget *window)
{
    // Any name not matched below, "settings" included, falls through to the vault settings sheet.
    // Each sheet is parented to window, so cleanup's delete removes any the test leaves behind.
    if (sheet == QLatin1String("create"))
        return new CreateVaultSheet(*f.manager, f.createEnvironment(), chooser, window);
    if (sheet == QLatin1String("capacity"))
        return new IncreaseCapacitySheet(*f.manager, vault, f.actions(), window);
    if (sheet == QLatin1String("password"))
        return new ChangePasswordSheet(*f.manager, vault, f.actions(), window);
    if (sheet == QLatin1String("fingerprint"))
        return new EnableFingerprintSheet(*f.manager, vault, f.actions(), window);
    return new VaultSettingsSheet(*f.manager, vault, f.settingsEnvironment(), window);
}

// Wholly within the part of the sheet's body in view.
bool inView(SheetDialog *sheet, QWidget *widget)
{
    // The viewport is the visible part of the scroll area, so the check is against what the user
    // sees, not the whole body.
    QWidget *viewport = sheet->scaffold()->scrollArea()->viewport();
    // Maps the widget's origin into viewport coordinates and requires its full rectangle inside.
    // Example: a viewport 400 tall and a widget at y 390 that is 20 tall reaches 410, so it is not
    // in view.
    return widget->isVisible() && viewport->rect().contains(QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size()));
}
} // namespace

// Each slot gets a new shown window from init, sheets open window-modal over it, and cleanup
// deletes it, taking every sheet parented to it.
class tst_Sheets : public QObject
{
    Q_OBJECT

private:
    // The parent for every sheet in the current test; replaced by init before each test and
    // deleted by cleanup after it.
    QWidget *window = nullptr;

private slots:
    void init()
    {
        window = new QWidget;
        // Larger than the sheet sizes asserted later (540 by 580 and 440 by 420), so a
        // window-modal sheet fits over it.
        window->resize(900, 700);
        window->show();
        // Waiting for exposure makes windowHandle valid and lets modal sheets open over a mapped
        // parent.
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void cleanup()
    {
        // Deleting the parent deletes child sheets with it, per QObject ownership.
        delete window;
        // Flushes objects queued with deleteLater so nothing from this test is destroyed during
        // the next one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Escape, Cancel and the close button, while each sheet's work runs.
    void dismissalWhileWorking_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("closes");
        // Three ways to dismiss times four sheets gives twelve rows; closes says whether the sheet
        // may be dismissed while its operation runs.
        for (const char *how : {"escape", "cancel", "close"}) {
            QTest::addRow("create, %s", how) << "create" << how << false;
            QTest::addRow("capacity, %s", how) << "capacity" << how << false;
            QTest::addRow("password, %s", how) << "password" << how << true;
            QTest::addRow("fingerprint, %s", how) << "fingerprint" << how << true;
        }
    }

    void dismissalWhileWorking()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, how);
        QFETCH(bool, closes);
        // Each row has its own fixture, so held gates, failures and alerts never leak between
        // rows.
        SheetFixture f;
        NoChooser chooser;
        const auto vault = f.lockedVault();
        f.disk->limits = {10'000'000'000, 0, 100'000'000'000};
        // QPointer turns null if the sheet deletes itself, which the checks after dismissal rely
        // on.
        QPointer<SheetDialog> dialog = makeSheet(sheet, f, chooser, vault, window);
        QString operation;
        // Fills each sheet's fields with valid input so its primary button is enabled, and records
        // the disk operation that sheet's work calls, which the gate below holds.
        if (auto *create = qobject_cast<CreateVaultSheet *>(dialog)) {
            create->form()->setName(QStringLiteral("New"));
            create->form()->setLocation(f.imagesDirectory());
            type(create->passwordField(), valid);
            type(create->confirmationField(), valid);
            operation = QStringLiteral("create");
        } else if (auto *capacity = qobject_cast<IncreaseCapacitySheet *>(dialog)) {
            type(capacity->passwordField(), valid);
            operation = QStringLiteral("resize");
        } else if (auto *change = qobject_cast<ChangePasswordSheet *>(dialog)) {
            type(change->currentField(), QStringLiteral("old"));
            type(change->newField(), valid);
            type(change->confirmationField(), valid);
            operation = QStringLiteral("changePassphrase");
        } else {
            type(qobject_cast<EnableFingerprintSheet *>(dialog)->passwordField(), valid);
            operation = QStringLiteral("resizeLimits");
        }
        dialog->open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        // Queued before the hold so that, once released, the held operation ends in an
        // incorrect-password error rather than success.
        f.disk->failNext(operation, VaultError(VaultError::Code::incorrectPassword));
        const auto gate = f.disk->hold(operation);
        QVERIFY(dialog->primaryButton()->isEnabled());
        QTest::mouseClick(dialog->primaryButton(), Qt::LeftButton);
        // Waits until the sheet's work has reached the disk and is paused there, so the following
        // checks see the busy state: spinner shown, primary disabled.
        QTRY_VERIFY(gate->reached());
        QVERIFY(dialog->spinner()->isVisible());
        // Only the password and fingerprint sheets leave Cancel enabled while working; create and
        // capacity disable it.
        QCOMPARE(dialog->cancelButton()->isEnabled(), closes);
        QVERIFY(!dialog->primaryButton()->isEnabled());

        if (how == QLatin1String("escape"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else if (how == QLatin1String("cancel"))
            QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        else
            dialog->close();
        // A sheet that closes may delete itself later; flushing the deferred deletes lets the next
        // check see it gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A sheet that may close must be deleted or hidden; one that may not must still be showing
        // after all three attempts.
        QCOMPARE(dialog.isNull() || !dialog->isVisible(), closes);

        // Releasing the gate lets the queued failure happen after the dismissal.
        gate->release();
        if (closes) {
            // The closed sheet is gone; its failure reaches the alert.
            QTRY_COMPARE(f.alerts.size(), 1);
            QVERIFY(dialog.isNull());
        } else {
            // A sheet that stayed open shows the failure in its own callout, raises no alert, and
            // after the work ends Cancel is enabled and Escape closes and deletes it.
            QTRY_VERIFY(dialog->errorCallout()->isVisible());
            QVERIFY(f.alerts.isEmpty());
            QVERIFY(dialog->isVisible());
            QVERIFY(dialog->cancelButton()->isEnabled());
            QTest::keyClick(dialog, Qt::Key_Escape);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(dialog.isNull());
        }
    }

    // Fault: every swatch and tile was a stop of its own, 27 in all.
    // Each picker is one stop, at its chosen button, and the arrow keys
    // move the choice, as in a radio group.
    void eachAppearancePickerIsOneTabStop_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::newRow("new vault") << "create";
        QTest::newRow("vault settings") << "settings";
    }

    void eachAppearancePickerIsOneTabStop()
    {
        QFETCH(QString, sheet);
        SheetFixture f;
        NoChooser chooser;
        const auto vault = f.lockedVault();
        // Pink and heart.fill make the settings sheet open with the same choices the create sheet
        // gets by clicking, so both rows expect colour index 2 and symbol index 11.
        f.manager->updateRecord(vault, [](VaultRecord &record) {
            record.color = VaultColor::pink;
            record.symbol = QStringLiteral("heart.fill");
        });
        SheetDialog *dialog = nullptr;
        QLineEdit *name = nullptr;
        VaultAppearancePicker *picker = nullptr;
        if (sheet == QLatin1String("create")) {
            auto *create = new CreateVaultSheet(*f.manager, f.createEnvironment(), chooser, window);
            create->appearancePicker()->colorButtons().at(2)->click();
            create->appearancePicker()->symbolButtons().at(11)->click();
            dialog = create;
            name = create->nameField();
            picker = create->appearancePicker();
        } else {
            auto *settings = new VaultSettingsSheet(*f.manager, vault, f.settingsEnvironment(), window);
            dialog = settings;
            name = settings->nameField();
            picker = settings->appearancePicker();
        }
        dialog->open();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        // Focus starts in the name field, the control just before the pickers, so each Tab below
        // moves one stop forward.
        name->setFocus(Qt::MouseFocusReason);
        QCOMPARE(dialog->focusWidget(), name);
        const auto tab = [dialog] { QTest::keyClick(dialog->windowHandle(), Qt::Key_Tab); };

        tab();
        QCOMPARE(dialog->focusWidget(), picker->colorButtons().at(2));
        tab();
        QCOMPARE(dialog->focusWidget(), picker->symbolButtons().at(11));
        tab();
        // The third Tab has left both pickers, so colours and symbols are two stops in all, not
        // one per button.
        QVERIFY(dialog->focusWidget() && !picker->isAncestorOf(dialog->focusWidget()));
        // Shift+Tab comes back to the chosen symbol.
        QTest::keyClick(dialog->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(dialog->focusWidget(), picker->symbolButtons().at(11));

        // Down: the symbol below ("graduationcap.fill" is in the second row
        // already, so none: nothing moves); Up: the one above; Left: before it.
        QTest::keyClick(dialog->windowHandle(), Qt::Key_Down);
        QCOMPARE(picker->symbol(), QStringLiteral("heart.fill"));
        QTest::keyClick(dialog->windowHandle(), Qt::Key_Up);
        QCOMPARE(picker->symbol(), QStringLiteral("key.fill"));
        QCOMPARE(dialog->focusWidget(), picker->symbolButtons().at(2));
        // Left from index 2 moves the choice to index 1, and the test expects that symbol to be
        // lock.fill.
        QTest::keyClick(dialog->windowHandle(), Qt::Key_Left);
        QCOMPARE(picker->symbol(), QStringLiteral("lock.fill"));

        QTest::keyClick(dialog->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(dialog->focusWidget(), picker->colorButtons().at(2));
        // In the colour row, Right moves from index 2 to 3 (red) and Down moves on to 4 (orange),
        // with focus following the choice.
        QTest::keyClick(dialog->windowHandle(), Qt::Key_Right);
        QCOMPARE(picker->color(), VaultColor::red);
        QTest::keyClick(dialog->windowHandle(), Qt::Key_Down);
        QCOMPARE(picker->color(), VaultColor::orange);
        QCOMPARE(dialog->focusWidget(), picker->colorButtons().at(4));
        // What the sheet keeps follows.
        if (auto *create = qobject_cast<CreateVaultSheet *>(dialog)) {
            QCOMPARE(create->form()->color(), VaultColor::orange);
            QCOMPARE(create->form()->symbol(), QStringLiteral("lock.fill"));
        } else {
            // The settings sheet writes to the vault record and the record may not change at once,
            // so the check waits for it; the create sheet only updates its form.
            QTRY_COMPARE(vault->record().color, VaultColor::orange);
            QCOMPARE(vault->record().symbol, QStringLiteral("lock.fill"));
        }
    }

    // Each sheet opens with the keys in its first field (the capacity sheet:
    // in the size the user came to change), and Tab walks its controls round
    // to that field again, never stopping on the body that scrolls.
    void keysStartInTheFirstFieldAndTabSkipsTheBody_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::newRow("new vault") << "create";
        QTest::newRow("change password") << "password";
        QTest::newRow("fingerprint") << "fingerprint";
        QTest::newRow("capacity") << "capacity";
        QTest::newRow("vault settings") << "settings";
    }

    void keysStartInTheFirstFieldAndTabSkipsTheBody()
    {
        QFETCH(QString, sheet);
        SheetFixture f;
        NoChooser chooser;
        const auto vault = f.lockedVault();
        // sheet is a data row name, and the cast chain below picks the field each kind of sheet
        // must focus first.
        SheetDialog *dialog = makeSheet(sheet, f, chooser, vault, window);
        QWidget *first = nullptr;
        if (auto *create = qobject_cast<CreateVaultSheet *>(dialog))
            first = create->nameField();
        else if (auto *change = qobject_cast<ChangePasswordSheet *>(dialog))
            first = change->currentField()->lineEdit();
        else if (auto *enable = qobject_cast<EnableFingerprintSheet *>(dialog))
            first = enable->passwordField()->lineEdit();
        else if (auto *capacity = qobject_cast<IncreaseCapacitySheet *>(dialog))
            first = capacity->sizeField();
        else
            first = qobject_cast<VaultSettingsSheet *>(dialog)->nameField();
        dialog->open();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        // Focus may be set after the sheet shows, so the first field is awaited rather than
        // checked once.
        QTRY_COMPARE(dialog->focusWidget(), first);
        QTRY_VERIFY(first->hasFocus());
        QStringList stops;
        // At most 80 Tabs, so a focus cycle that never comes back to the first field ends the
        // loop; the collected class names make up the failure message.
        for (int i = 0; i < 80; ++i) {
            press(dialog, Qt::Key_Tab);
            QWidget *focus = dialog->focusWidget();
            QVERIFY(focus);
            if (focus == first)
                break;
            stops << QString::fromLatin1(focus->metaObject()->className());
            // A scroll area taking focus would be a stop on the scrolling body itself, which the
            // test rejects.
            QVERIFY2(!qobject_cast<QAbstractScrollArea *>(focus), qPrintable(stops.join(u' ')));
            QVERIFY2(focus->isVisible() && focus->isEnabled(), qPrintable(stops.join(u' ')));
        }
        QCOMPARE(dialog->focusWidget(), first);
        // At least one other control must lie on the cycle, so a sheet whose Tab stays on the
        // first field fails.
        QVERIFY(!stops.isEmpty());
    }

    // The vault's name in a sheet's subtitle is isolated, on one line: its
    // own directions cannot turn our quotation marks round.
    void theSubtitleIsolatesTheName_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::newRow("change password") << "password";
        QTest::newRow("fingerprint") << "fingerprint";
    }

    void theSubtitleIsolatesTheName()
    {
        QFETCH(QString, sheet);
        SheetFixture f;
        NoChooser chooser;
        const auto vault = f.lockedVault();
        // The name carries markup, a right-to-left override and a newline, each of which the
        // subtitle must neither interpret nor let change its layout.
        f.manager->updateRecord(vault, [](VaultRecord &record) { record.name = QStringLiteral("<b>x Tax \u202EPapers\nold"); });
        SheetDialog *dialog = makeSheet(sheet, f, chooser, vault, window);
        // Expected: the newline becomes a space, and the name sits between curly quotes inside
        // U+2068 and U+2069, a first-strong isolate and its closing pop, so the override cannot
        // reach the quotes.
        QCOMPARE(dialog->findChild<SheetHeader *>()->nameSubtitle()->fullText(),
                 QStringLiteral("“\u2068<b>x Tax \u202EPapers old\u2069”"));
        // Plain text keeps the angle brackets visible rather than making bold text.
        QCOMPARE(dialog->findChild<SheetHeader *>()->nameSubtitle()->textFormat(), Qt::PlainText);
        // Never opened, so it is deleted here rather than waiting for cleanup.
        delete dialog;
    }

    // A long name keeps the subtitle to one line, the name alone cut short
    // inside the quotation marks (its isolate closed), so the header is as
    // tall as with a short name and nothing below it moves down.
    void aLongNameKeepsTheSubtitleToOneLine_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::newRow("change password") << "password";
        QTest::newRow("fingerprint") << "fingerprint";
    }
    void aLongNameKeepsTheSubtitleToOneLine()
    {
        QFETCH(QString, sheet);
        SheetFixture f;
        NoChooser chooser;
        const auto vault = f.lockedVault();
        QString shown;
        // Builds, opens, measures and deletes a fresh sheet, so each call reads the header for the
        // vault's current name; shown keeps the last subtitle for the check after the call.
        // Returns -1 if the sheet never shows.
        const auto headerHeight = [&] {
            SheetDialog *dialog = makeSheet(sheet, f, chooser, vault, window);
            dialog->open();
            if (!QTest::qWaitForWindowExposed(dialog))
                return -1;
            auto *header = dialog->findChild<SheetHeader *>();
            const int height = header->height();
            shown = header->nameSubtitle()->text();
            if (shown.contains(u'…')) {
                // Cut inside the marks, its isolate closed before the last one.
                [&] {
                    QVERIFY2(shown.startsWith(QStringLiteral("“\u2068")), qPrintable(shown));
                    QVERIFY2(shown.endsWith(QStringLiteral("…\u2069”")), qPrintable(shown));
                    QVERIFY(header->nameSubtitle()->isVisible());
                    // The label's height equals its one-line size hint, so the cut name does not
                    // wrap.
                    QCOMPARE(header->nameSubtitle()->height(), header->nameSubtitle()->sizeHint().height());
                    QVERIFY(header->nameSubtitle()->width() <= header->width());
                }();
            }
            delete dialog;
            return height;
        };
        const int shortHeight = headerHeight();
        QVERIFY(shortHeight > 0);
        f.manager->updateRecord(vault, [](VaultRecord &record) {
            // The phrase is 54 characters, so four copies make 216, cut to 200, enough to force
            // the ellipsis.
            record.name = QString(QStringLiteral("Family archive of letters, tax papers and photographs ")).repeated(4).left(200);
        });
        QCOMPARE(headerHeight(), shortHeight);
        QVERIFY2(shown.contains(u'…'), qPrintable(shown));
        QVERIFY(!QTest::currentTestFailed());
    }

    // A failed attempt's message stays until the user types the next one:
    // the first key into the sheet takes it away.
    void theErrorGoesAtTheFirstKeyOfTheNextAttempt_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::newRow("change password") << "password";
        QTest::newRow("fingerprint") << "fingerprint";
        QTest::newRow("capacity") << "capacity";
    }

    void theErrorGoesAtTheFirstKeyOfTheNextAttempt()
    {
        QFETCH(QString, sheet);
        SheetFixture f;
        NoChooser chooser;
        // The vault is built with 10 GB, so the capacity sheet proposes a larger size and typing
        // 30 makes a valid request.
        f.disk->limits = {10'000'000'000, 0, 100'000'000'000};
        SheetDialog *dialog = makeSheet(sheet, f, chooser, f.lockedVault(10'000'000'000), window);
        // The fingerprint and capacity sheets both send resizeLimits; only the password sheet
        // sends changePassphrase.
        const QString operation = sheet == QLatin1String("password") ? QStringLiteral("changePassphrase")
                                                                      : QStringLiteral("resizeLimits");
        dialog->open();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QTRY_VERIFY(dialog->focusWidget());
        f.disk->failNext(operation, VaultError(VaultError::Code::incorrectPassword));
        // As the user does: the keys go where the sheet put the focus.
        if (sheet == QLatin1String("password")) {
            press(dialog, QStringLiteral("old"));
            press(dialog, Qt::Key_Tab);
            press(dialog, valid);
            press(dialog, Qt::Key_Tab);
            press(dialog, valid);
        } else if (sheet == QLatin1String("capacity")) {
            // The size field opens with its text selected, so 30 replaces it; Tab then goes to the
            // password.
            press(dialog, QStringLiteral("30"));
            press(dialog, Qt::Key_Tab);
            press(dialog, valid);
        } else {
            press(dialog, valid);
        }
        // Return submits from the field holding focus, as the user would.
        press(dialog, Qt::Key_Return);
        QTRY_VERIFY(dialog->errorCallout()->isVisible());
        QCOMPARE(dialog->errorCallout()->label()->sourceText(), VaultError(VaultError::Code::incorrectPassword).errorDescription());
        // One key into the focused field must hide the callout at once, without waiting.
        press(dialog, QStringLiteral("x"));
        QVERIFY(dialog->errorCallout()->isHidden());
    }

    // Fault: at the sheets' own sizes these messages appeared below the part
    // of the body in view, so a disabled button or emptied fields had no
    // reason to be seen.
    void messagesAppearInView_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("message");
        QTest::newRow("new vault, strength") << "create" << "strength";
        QTest::newRow("new vault, mismatch") << "create" << "mismatch";
        QTest::newRow("new vault, failure") << "create" << "failure";
        QTest::newRow("change password, mismatch") << "password" << "mismatch";
        QTest::newRow("change password, failure") << "password" << "failure";
    }

    void messagesAppearInView()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, message);
        SheetFixture f;
        NoChooser chooser;
        const auto vault = f.lockedVault();
        SheetDialog *dialog = nullptr;
        QWidget *strength = nullptr;
        QWidget *mismatch = nullptr;
        // sheet is reused below as the sheet pointer in each branch, hiding the data string.
        const bool create = sheet == QLatin1String("create");
        if (create) {
            auto *sheet = new CreateVaultSheet(*f.manager, f.createEnvironment(), chooser, window);
            sheet->form()->setLocation(f.imagesDirectory());
            // A create failure with a disk message, so the failure case shows the error callout.
            f.disk->failNext(QStringLiteral("create"),
                             VaultError::commandFailed(QStringLiteral("There isn’t enough space on the disk.")));
            dialog = sheet;
            strength = sheet->strengthRow();
            mismatch = sheet->passwordMessage();
        } else {
            auto *sheet = new ChangePasswordSheet(*f.manager, vault, f.actions(), window);
            f.disk->failNext(QStringLiteral("changePassphrase"), VaultError(VaultError::Code::incorrectPassword));
            dialog = sheet;
            strength = sheet->strengthRow();
            mismatch = sheet->messageLine();
        }
        dialog->open();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        // Chooses which widget must come into view: the strength row, the mismatch line, or the
        // error callout.
        QWidget *shown = message == QLatin1String("strength") ? strength
                       : message == QLatin1String("mismatch") ? mismatch
                                                              : dialog->errorCallout();

        // The focus is in the first field: the name, or the current password.
        if (create) {
            press(dialog, QStringLiteral("New"));
            auto *password = static_cast<CreateVaultSheet *>(dialog)->passwordField()->lineEdit();
            // Tab from the name goes to the appearance picker, so the create sheet reaches its
            // password field by a click.
            QTest::mouseClick(password, Qt::LeftButton);
            QVERIFY(password->hasFocus());
        } else {
            press(dialog, QStringLiteral("old"));
            press(dialog, Qt::Key_Tab);
        }
        press(dialog, valid);
        if (message != QLatin1String("strength")) {
            press(dialog, Qt::Key_Tab);
            // For mismatch, "correct" differs from valid in the confirmation; for failure, the
            // same password matches and Return submits.
            press(dialog, message == QLatin1String("mismatch") ? QStringLiteral("correct") : valid);
        }
        if (message == QLatin1String("failure"))
            press(dialog, Qt::Key_Return);
        QTRY_VERIFY(shown->isVisible());
        // The message may show before the body scrolls to it, so the check retries until the whole
        // widget is inside the viewport.
        QTRY_VERIFY(inView(dialog, shown));
    }

    // Fault: the icon took a new colour at once, and the strength row came
    // and went at once; each now changes over 0.15 s.
    void theNewVaultSheetsTransitions()
    {
        SheetFixture f;
        NoChooser chooser;
        auto *sheet = new CreateVaultSheet(*f.manager, f.createEnvironment(), chooser, window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowActive(sheet));
        // resolved turns the palette entry into a concrete colour for the current appearance,
        // comparable with what the icon drew.
        const QColor purple = resolved(Palette::vaultColor(VaultColor::purple));
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(sheet->appearancePicker()->colorButtons().at(1), Qt::LeftButton, {}, QPoint(14, 14));
        QCOMPARE(sheet->form()->color(), VaultColor::purple);
        QVERIFY(sheet->icon()->drawnColor() != purple);
        QTRY_COMPARE(sheet->icon()->drawnColor(), purple);
        // 140 ms rather than 150 leaves room for timer granularity while still catching a change
        // done at once.
        QVERIFY(clock.elapsed() >= 140);

        QWidget *row = sheet->strengthRow();
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(row->graphicsEffect());
        QVERIFY(fade);
        QTest::mouseClick(sheet->passwordField()->lineEdit(), Qt::LeftButton);
        clock.restart();
        press(sheet, QStringLiteral("c"));
        QVERIFY(row->isVisible());
        // Right after the first character the row is shown but mostly transparent, showing it
        // fades in rather than appearing.
        QVERIFY(fade->isEnabled() && fade->opacity() < 0.5);
        // When the fade ends the effect is disabled, leaving the row drawn at full opacity.
        QTRY_VERIFY(!fade->isEnabled());
        QVERIFY(clock.elapsed() >= 140);
        // More letters: no fade again.
        press(sheet, QStringLiteral("orrect"));
        // The row is already visible, so further typing starts no new fade.
        QVERIFY(!fade->isEnabled());

        clock.restart();
        sheet->passwordField()->lineEdit()->selectAll();
        press(sheet, Qt::Key_Backspace);
        QVERIFY(sheet->form()->password().isEmpty());
        QVERIFY(row->isVisible());
        // Emptying the field leaves the row visible and mostly opaque while it fades out, and it
        // is hidden only at the end.
        QVERIFY(fade->isEnabled() && fade->opacity() > 0.5);
        QTRY_VERIFY(row->isHidden());
        QVERIFY(clock.elapsed() >= 140);
    }

    // The fields empty themselves when the form takes the password, and
    // no undo brings it back.
    void passwordFieldsClearThemselves()
    {
        SheetFixture f;
        // Deleted when it closes.
        QPointer<ChangePasswordSheet> sheet = new ChangePasswordSheet(*f.manager, f.lockedVault(), f.actions(), window);
        sheet->open();
        type(sheet->currentField(), QStringLiteral("old"));
        type(sheet->newField(), valid);
        type(sheet->confirmationField(), valid);
        // Holding the operation freezes the sheet mid-work, so the fields can be checked after
        // submission and before the sheet closes.
        const auto gate = f.disk->hold(QStringLiteral("changePassphrase"));
        QTest::keyClick(sheet->confirmationField()->lineEdit(), Qt::Key_Return);
        QTRY_VERIFY(gate->reached());
        for (PasswordField *field : {sheet->currentField(), sheet->newField(), sheet->confirmationField()}) {
            QVERIFY(field->text().isEmpty());
            // Undo on each line edit must not bring the typed password back.
            field->lineEdit()->undo();
            QVERIFY(field->text().isEmpty());
        }
        gate->release();
        // Once the held change completes, the sheet deletes itself and the QPointer turns null.
        QTRY_VERIFY(sheet.isNull());
    }

    void changePasswordShowsOneMessage()
    {
        SheetFixture f;
        auto *sheet = new ChangePasswordSheet(*f.manager, f.lockedVault(), f.actions(), window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QTRY_VERIFY(sheet->currentField()->lineEdit()->hasFocus());
        // The fixture's locked vault is named Safe, shown in curly quotes within an isolate.
        QCOMPARE(sheet->findChild<SheetHeader *>()->nameSubtitle()->fullText(), QStringLiteral("“\u2068Safe\u2069”"));
        // Typing only the confirmation makes the fields differ, so the mismatch message shows and
        // the strength row, with no new password, stays hidden.
        type(sheet->confirmationField(), QStringLiteral("abc"));
        QCOMPARE(sheet->messageLine()->text(), QStringLiteral("The passwords don’t match."));
        QVERIFY(sheet->strengthRow()->isHidden());
        // Once the new password is also "abc" they match, and the one message line switches to the
        // length rule; the row shows for the short password and submission stays disabled.
        type(sheet->newField(), QStringLiteral("abc"));
        QCOMPARE(sheet->messageLine()->text(), QStringLiteral("Use at least 8 characters."));
        QVERIFY(!sheet->strengthRow()->isHidden());
        QVERIFY(!sheet->primaryButton()->isEnabled());
    }

    void strengthMeter_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("rating");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<AppearanceColor>("color");
        // The word in the colour's text variant, which reads on the card.
        QTest::addColumn<AppearanceColor>("wordColor");
        // Each level past zero fills a quarter more of the bar, 1 to 4 giving 0.25 to 1.0; an
        // under-length password shows a small 0.08 sliver, and an empty one none.
        QTest::newRow("empty") << "" << 0 << "" << 0.0 << Palette::alert << Palette::alertText;
        QTest::newRow("7 characters") << "abcdefg" << 0 << "Too short" << 0.08 << Palette::alert << Palette::alertText;
        QTest::newRow("weak") << "abcdefgh" << 1 << "Weak" << 0.25 << Palette::alert << Palette::alertText;
        QTest::newRow("fair") << "abcdefgH" << 2 << "Fair" << 0.5 << Palette::fair << Palette::fairText;
        QTest::newRow("good") << "abcdefgH1!" << 3 << "Good" << 0.75 << Palette::info << Palette::infoText;
        QTest::newRow("strong") << "abcdefghijklmN1!" << 4 << "Strong" << 1.0 << Palette::accent << Palette::accentText;
    }

    void strengthMeter()
    {
        QFETCH(QString, password);
        QFETCH(int, level);
        QFETCH(QString, rating);
        QFETCH(double, fraction);
        QFETCH(AppearanceColor, color);
        QFETCH(AppearanceColor, wordColor);
        QCOMPARE(passwordStrength(password), level);
        QCOMPARE(Palette::strengthColor(level), color);
        PasswordStrengthMeter meter;
        // Setting a different password first checks that setPassword replaces the earlier word,
        // colour and fraction, not only that it fills an empty meter.
        meter.setPassword(QStringLiteral("something else entirely"));
        meter.setPassword(password);
        QCOMPARE(meter.rating()->sourceText(), rating);
        QCOMPARE(meter.meter()->fraction(), fraction);
        QCOMPARE(meter.rating()->color(), wordColor);
        QCOMPARE(meter.accessibleDescription(), rating);
        // The rating label is 64 wide in every row, whatever the word's length.
        QCOMPARE(meter.rating()->width(), 64);
    }

    void strengthColours()
    {
        // Any level outside 1 to 4 is the alert colour.
        for (const int level : {-1, 0, 5})
            QCOMPARE(Palette::strengthColor(level), Palette::alert);
        // The fair orange follows the appearance.
        const bool wasDark = Appearance::shared().isDark();
        Appearance::shared().setDark(false);
        QCOMPARE(resolved(Palette::strengthColor(2)), QColor(0xC0803A));
        Appearance::shared().setDark(true);
        QCOMPARE(resolved(Palette::strengthColor(2)), QColor(0xD89A57));
        // Restores the shared appearance so tests that run after this one see the mode they
        // started with.
        Appearance::shared().setDark(wasDark);
    }

    void gigabyteField_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << "en_US" << 20.0 << "20";
        QTest::newRow("a tenth") << "en_US" << 4.1 << "4.1";
        QTest::newRow("German") << "de_DE" << 4.1 << "4,1";
        // Large sizes show with no group separators, so the text is plain digits.
        QTest::newRow("thousands without separators") << "en_US" << 2500.0 << "2500";
        QTest::newRow("the largest") << "en_US" << Gigabytes::maximum << "9223372036.8";
    }

    void gigabyteField()
    {
        QFETCH(QString, locale);
        QFETCH(double, value);
        QFETCH(QString, text);
        GigabyteField field(QStringLiteral("Size"));
        field.setLocale(QLocale(locale));
        QCOMPARE(field.minimum(), 0.0);
        QCOMPARE(field.maximum(), Gigabytes::maximum);
        field.setValue(value);
        QCOMPARE(field.value(), value);
        QCOMPARE(field.text(), text);
        // What it shows reads back as the same value.
        QCOMPARE(field.valueFromText(text), value);
    }

    void createSheetCustomSizeAndFingerprintRow()
    {
        SheetFixture f;
        NoChooser chooser;
        // The fixture reads the fingerprint reader as unavailable, so the sheet drops its switch
        // and shows the reason in the row's detail.
        f.readFingerprint(true);
        f.fingerprint.available = false;
        auto *sheet = new CreateVaultSheet(*f.manager, f.createEnvironment(), chooser, window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        // The create sheet opens at a fixed 540 by 580.
        QCOMPARE(sheet->size(), QSize(540, 580));
        QTRY_VERIFY(sheet->nameField()->hasFocus());
        QVERIFY(sheet->customSizeRow()->isHidden());
        // The sheet's own reading takes the switch away.
        QTRY_VERIFY(!sheet->fingerprintSwitch());
        QCOMPARE(sheet->fingerprintRow()->detail()->sourceText(), QStringLiteral("Not available on this computer."));

        // The last chip is the custom size; choosing it shows the size row with the field at 20.
        QTest::mouseClick(sheet->capacityPicker()->chips().last(), Qt::LeftButton);
        QCOMPARE(sheet->form()->preset(), CapacityPreset::custom);
        QVERIFY(!sheet->customSizeRow()->isHidden());
        QCOMPARE(sheet->customSizeField()->text(), QStringLiteral("20"));
        QVERIFY(sheet->sizeWarning()->isHidden());
        // An emptied field is no size, not the last one it showed.
        sheet->customSizeField()->selectAll();
        QTest::keyClick(sheet->customSizeField(), Qt::Key_Backspace);
        QCOMPARE(sheet->customSizeField()->text(), QString());
        // An empty field gives no capacity at all, and the size warning shows.
        QVERIFY(!sheet->form()->capacityBytes());
        QVERIFY(!sheet->sizeWarning()->isHidden());
        // 0 GB is still too small, so the warning stays.
        QTest::keyClicks(sheet->customSizeField(), QStringLiteral("0"));
        QCOMPARE(sheet->form()->customGigabytes(), 0.0);
        QVERIFY(!sheet->sizeWarning()->isHidden());
        // Typing ".1" after "0" makes 0.1 GB, or 100,000,000 bytes at 10^9 bytes per GB, and the
        // warning goes.
        QTest::keyClicks(sheet->customSizeField(), QStringLiteral(".1"));
        QCOMPARE(sheet->form()->capacityBytes(), 100'000'000LL);
        QVERIFY(sheet->sizeWarning()->isHidden());
        // Back to a preset: the row goes, the typed size stays.
        QTest::mouseClick(sheet->capacityPicker()->chips().first(), Qt::LeftButton);
        QVERIFY(sheet->customSizeRow()->isHidden());
        QCOMPARE(sheet->form()->customGigabytes(), 0.1);

        // A reader that answers later brings the switch.
        f.fingerprint.available = true;
        // With the reader now available, refreshing lets the sheet add the switch, which the test
        // awaits.
        f.manager->refreshTouchIDAvailability();
        QTRY_VERIFY(sheet->fingerprintSwitch());
        sheet->fingerprintSwitch()->click();
        QVERIFY(sheet->form()->enableFingerprint());
        // Tab from the location reaches it once shown, and Space flips it
        // as well.
        QTRY_VERIFY(sheet->fingerprintSwitch()->isVisible());
        // Focus is placed on the choose button first, so a single Tab shows the order from the
        // location to the switch.
        sheet->locationRow()->chooseButton()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(sheet->locationRow()->chooseButton()->hasFocus());
        QTest::keyClick(sheet->locationRow()->chooseButton(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), sheet->fingerprintSwitch());
        // The switch is checked from the click above, so Space unchecks it and the form follows.
        QTest::keyClick(sheet->fingerprintSwitch(), Qt::Key_Space);
        QVERIFY(!sheet->fingerprintSwitch()->isChecked());
        QVERIFY(!sheet->form()->enableFingerprint());
    }

    // Create, select, close, then unlock with the same password.
    void createSheetClosesBeforeTheVaultUnlocks()
    {
        SheetFixture f;
        NoChooser chooser;
        QPointer<CreateVaultSheet> sheet = new CreateVaultSheet(*f.manager, f.createEnvironment(), chooser, window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        sheet->form()->setLocation(f.imagesDirectory());
        QTest::keyClicks(sheet->nameField(), QStringLiteral("Taxes"));
        type(sheet->passwordField(), valid);
        // Typing the password alone shows the strength row but leaves submission disabled until
        // the confirmation matches.
        QVERIFY(!sheet->strengthRow()->isHidden());
        QVERIFY(!sheet->primaryButton()->isEnabled());
        type(sheet->confirmationField(), valid);
        QVERIFY(sheet->primaryButton()->isEnabled());
        // Holds attach so the order of events can be seen before the vault unlocks.
        const auto attach = f.disk->hold(QStringLiteral("attach"));
        // The fixture's events record the selection; this adds an entry when the sheet finishes,
        // so the list shows which came first.
        connect(sheet.data(), &QDialog::finished, this, [&] { f.events << QStringLiteral("closed"); });
        QTest::keyClick(sheet->confirmationField()->lineEdit(), Qt::Key_Return);
        QTRY_VERIFY(attach->reached());
        // Selection, then close, both before attach completes, while the vault is still unlocking.
        QCOMPARE(f.events, QStringList({QStringLiteral("select Taxes"), QStringLiteral("closed")}));
        QCOMPARE(f.vault()->state(), VaultState::unlocking);
        // Flushing deferred deletes shows the sheet has deleted itself while the unlock is still
        // held.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(sheet.isNull());
        attach->release();
        QTRY_COMPARE(f.vault()->state(), VaultState::unlocked);
    }

    void capacitySheetOpensWithTheProposal()
    {
        SheetFixture f;
        auto *sheet = new IncreaseCapacitySheet(*f.manager, f.lockedVault(10'000'000'000), f.actions(), window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        // The capacity sheet opens at a fixed 440 by 420; a 10 GB vault reads "Currently 10 GB
        // maximum" and the field proposes 20.
        QCOMPARE(sheet->size(), QSize(440, 420));
        QCOMPARE(sheet->header()->subtitle()->sourceText(), QStringLiteral("Currently 10 GB maximum"));
        QCOMPARE(sheet->sizeField()->text(), QStringLiteral("20"));
        // The keys go to the size the user came to change, whole: typing
        // replaces it.
        QTRY_VERIFY(sheet->sizeField()->hasFocus());
        press(sheet, QStringLiteral("30"));
        QCOMPARE(sheet->form()->gigabytes(), 30.0);
        // The size alone is not enough: submission needs a password too.
        QVERIFY(!sheet->primaryButton()->isEnabled());
        press(sheet, Qt::Key_Tab);
        QTRY_VERIFY(sheet->passwordField()->lineEdit()->hasFocus());
        press(sheet, QStringLiteral("p"));
        QVERIFY(sheet->primaryButton()->isEnabled());
        sheet->sizeField()->selectAll();
        // 10 equals the current maximum, so it is no increase and submission disables again;
        // appending ".1" makes 10.1 and enables it.
        QTest::keyClicks(sheet->sizeField(), QStringLiteral("10"));
        QVERIFY(!sheet->primaryButton()->isEnabled());
        QTest::keyClicks(sheet->sizeField(), QStringLiteral(".1"));
        QVERIFY(sheet->primaryButton()->isEnabled());
    }
};

QTEST_MAIN(tst_Sheets)
#include "tst_Sheets.moc"
