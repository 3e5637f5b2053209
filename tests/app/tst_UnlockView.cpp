/*
 * Tests UnlockView, the screen for a locked vault, over AppFixture's fakes. The tests cover how
 * often its backdrop is drawn, its colours, insets and card shadow, the error's fade, and where
 * typed keys go in a MainWindow as vaults are selected or locked. They also cover the password
 * field being cleared on submit, the fingerprint option with the fake keyring, and following
 * record changes. The rest cover cutting long names and which controls show in each state. Each
 * test starts its own fixture with one or two records. Tests that depend on the fingerprint set
 * its availability through setAvailable before the view is made.
 */
#include "AppFixture.h"

#include "app/MainWindow.h"
#include "app/LockedVaultIcon.h"
#include "app/MenuCommands.h"
#include "app/SidebarView.h"
#include "app/UnlockView.h"
#include "app/VaultDetailView.h"
#include "browser_views/FileBrowserView.h"

#include "design/AmbientBackdrop.h"
#include "design/Appearance.h"
#include "design/Callout.h"
#include "design/Card.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "design/ThemedSecureField.h"
#include "model/SystemError.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QWindow>

#include <cerrno>

class tst_UnlockView : public QObject
{
    Q_OBJECT

private:
    // Sets the fake biometry answer and asks the manager to read it again. The new value may take
    // turns of the event loop to arrive, hence the QTRY wait, after which views made later see it.
    static void setAvailable(AppFixture &f, bool available)
    {
        f.vaults.biometry.answer = available ? Biometry::Status{true, Biometry::Kind::touchID, std::nullopt}
                                             : Biometry::Status{false, Biometry::Kind::none, Biometry::Failure::notAvailable};
        f.manager->refreshTouchIDAvailability();
        QTRY_COMPARE(f.manager->touchIDAvailable(), available);
    }

    // Types into whatever has the keyboard focus of `window`, as a user
    // does: no field is clicked first.
    static void type(QWidget &window, const QString &text)
    {
        // Keys go to the window handle, so whichever widget holds the focus receives them, then
        // Return submits. toLatin1 turns any character outside Latin-1 into 0, so only plain texts
        // belong here.
        for (const QChar c : text)
            QTest::keyClick(window.windowHandle(), c.toLatin1());
        QTest::keyClick(window.windowHandle(), Qt::Key_Return);
    }

    // Counts the paint events a widget receives.
    struct PaintCounter : QObject {
        int count = 0;
        explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                ++count;
            // Returning false lets every paint event through; the filter only counts.
            return false;
        }
    };

private slots:
    // Each test returns to the light appearance, since some switch to dark.
    void cleanup() { Appearance::shared().setDark(false); }

    // Fault: the backdrop (a full-size picture and some 2,400 dots) was drawn
    // anew for every blink of the cursor and every frame of the spinner.
    void theBackdropIsDrawnOncePerSizeAndAppearance()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        view.resize(900, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *backdrop = view.findChild<AmbientBackdrop *>();
        QVERIFY(backdrop);
        // The first exposure draws the backdrop's picture once.
        QTRY_COMPARE(backdrop->renders(), 1);

        // The spinner turns while the vault unlocks; the field's cursor blinks.
        PaintCounter painted(backdrop);
        // Moving to unlocking starts the spinner. Three or more paints with renders still at 1
        // show that repaints reuse the drawn picture.
        f.vault()->moveTo(VaultState::unlocking);
        QTRY_VERIFY(painted.count >= 3);
        // repaint() paints the field at once, as a blink of the cursor would.
        view.passwordField()->lineEdit()->repaint();
        QCOMPARE(backdrop->renders(), 1);

        // Each new size and each change of appearance must draw the picture exactly once more: 2
        // after the resize, 3 after dark.
        view.resize(1000, 700);
        QTRY_COMPARE(backdrop->renders(), 2);
        Appearance::shared().setDark(true);
        QTRY_COMPARE(backdrop->renders(), 3);
        const int paints = painted.count;
        // More than two further paints after the switch, with renders staying at 3, show that the
        // dark picture is reused as well.
        QTRY_VERIFY(painted.count > paints + 2);
        QCOMPARE(backdrop->renders(), 3);
    }

    // Fault: the error was the sheets' callout (text in ink, 12 points of
    // inner space, corners of 10), the card had only the common shadow and
    // the fingerprint checkbox was in the text colour.
    void theScreensOwnLook()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        setAvailable(f, true);
        UnlockView view(model, f.vault());
        view.resize(900, 700);
        f.vault()->setLastError(VaultError::busy(QStringLiteral("Preview")));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        Callout *callout = view.errorCallout();
        // The error text takes the alert colour. The callout has 10 points of inner space and
        // corners of 8.
        QCOMPARE(callout->label()->palette().color(QPalette::WindowText), resolved(Palette::alertText));
        QCOMPARE(callout->inset(), 10);
        QCOMPARE(callout->radius(), 8.0);
        QCOMPARE(view.rememberBox()->palette().color(QPalette::WindowText), resolved(Palette::inkSecondary));
        Appearance::shared().setDark(true);
        // resolved() is called again after the switch, so the checkbox's text colour must follow
        // the dark appearance.
        QCOMPARE(view.rememberBox()->palette().color(QPalette::WindowText), resolved(Palette::inkSecondary));

        // Below the card a wider, lower shadow than the common one: it
        // reaches 30 points under the card's bottom edge, and is drawn where
        // the common one no longer is, 16 points under it.
        auto *card = view.findChild<Card *>();
        QVERIFY(card);
        QWidget *shadow = card->addedShadow();
        QVERIFY(shadow && shadow->isVisible());
        // With the card's bottom at y 500, the added shadow must reach at least y 530, while the
        // common shadow must end before y 518.
        QVERIFY(shadow->geometry().bottom() >= card->geometry().bottom() + 30);
        QVERIFY(card->shadow()->geometry().bottom() < card->geometry().bottom() + 18);
        // The point 16 points under the card's bottom edge, at its middle. Subtracting the
        // shadow's position turns it into a pixel of the shadow's own image.
        const QPoint below = card->geometry().bottomLeft() + QPoint(card->width() / 2, 16) - shadow->pos();
        QImage image(shadow->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // Without DrawWindowBackground only what the shadow paints lands on the transparent image.
        shadow->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        QVERIFY(qAlpha(image.pixel(below)) > 0);
        // Faint but present: alpha between 1 and 10, since 0.04 × 255 is 10.2.
        QVERIFY(qAlpha(image.pixel(below)) <= 0.04 * 255);
    }

    // Fault: the error appeared and went at once.
    void theErrorFadesInAndOut()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        view.show();
        QWidget *section = view.errorSection();
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(section->graphicsEffect());
        QVERIFY(fade);

        // A fifth of a second each way.
        QElapsedTimer clock;
        // The clock starts before the error is set, so the elapsed time covers the whole fade.
        clock.start();
        f.vault()->setLastError(VaultError::busy(QStringLiteral("Preview")));
        QVERIFY(section->isVisible());
        // Right after the error is set, the section is shown with the effect on and below half
        // opacity: the fade-in has begun.
        QVERIFY(fade->isEnabled() && fade->opacity() < 0.5);
        QTRY_VERIFY(!fade->isEnabled());
        // At least 190 milliseconds, a little under the fifth of a second, to allow for timer
        // granularity.
        QVERIFY(clock.elapsed() >= 190);
        QCOMPARE(fade->opacity(), 1.0);

        clock.restart();
        f.vault()->setLastError(std::nullopt);
        QVERIFY(section->isVisible());
        // Clearing the error keeps the section visible, fading from above half opacity, until it
        // is hidden at the end.
        QVERIFY(fade->isEnabled() && fade->opacity() > 0.5);
        QTRY_VERIFY(!section->isVisible());
        QVERIFY(clock.elapsed() >= 190);
    }

    // Fault: the field asked for the focus while the screen was being made,
    // before it was in the window, so typed text went nowhere and Return
    // unlocked nothing.
    void typingGoesToTheFieldOfTheScreenShown_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("unlocked");
        // The unlocked column is the index of the vault expected to be selected and then unlocked
        // by typing: 0 at start and after the lock, 1 after moving to the second vault.
        QTest::newRow("at start") << "start" << 0;
        QTest::newRow("another vault clicked") << "click" << 1;
        QTest::newRow("another vault by arrow key") << "arrow" << 1;
        QTest::newRow("after a lock") << "lock" << 0;
    }

    void typingGoesToTheFieldOfTheScreenShown()
    {
        QFETCH(QString, step);
        QFETCH(int, unlocked);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One")), f.vaults.record(QStringLiteral("Two"))});
        // In the lock case vault 0 starts unlocked, so its file browser shows until Ctrl+L locks
        // it.
        if (step == QStringLiteral("lock"))
            f.unlock(f.vault(0));
        MenuCommands commands(model);
        MainWindow window(model, commands);
        window.show();
        // Keys sent through the window handle reach the focus widget only once the window is
        // active.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto *sidebar = qobject_cast<SidebarView *>(window.sidebar());
        QVERIFY(sidebar);
        QListWidget *list = sidebar->list();

        if (step == QStringLiteral("click")) {
            const QRect row = list->visualItemRect(list->item(1));
            // A click in the middle of row 1, in the viewport's coordinates.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
        } else if (step == QStringLiteral("arrow")) {
            // The user has gone to the list (a click on its row would do).
            list->setFocus(Qt::TabFocusReason);
            // With the focus on the list, Down moves the selection from row 0 to row 1.
            QTest::keyClick(window.windowHandle(), Qt::Key_Down);
        } else if (step == QStringLiteral("lock")) {
            auto *screen = qobject_cast<VaultDetailView *>(window.detailWidget());
            QVERIFY(screen);
            QCOMPARE(screen->content(), VaultDetailView::Content::browser);
            QTest::keySequence(window.windowHandle(), QKeySequence(Qt::CTRL | Qt::Key_L));
            QTRY_COMPARE(f.vault(0)->state(), VaultState::locked);
        }
        // The expected vault must be the selected one before typing starts.
        QTRY_COMPARE(model.selectedVaultID(), std::optional<QUuid>(f.vault(unlocked)->id()));
        auto *screen = qobject_cast<VaultDetailView *>(window.detailWidget());
        QVERIFY(screen);
        // The unlock screen may be built after the selection changes. It is awaited to exist and
        // then to be visible, since keys sent earlier would go elsewhere.
        QTRY_VERIFY(screen->unlockView());
        QTRY_VERIFY(screen->unlockView()->isVisible());

        // "secret" is the password the fakes accept here, as in the other tests.
        type(window, QStringLiteral("secret"));
        QTRY_COMPARE(f.vault(unlocked)->state(), VaultState::unlocked);
        // Then the keyboard is among the files, not back in the sidebar.
        QTRY_VERIFY(screen->browserView());
        QWidget *listing = screen->browserView()->contentWidget();
        // The focus must be on the listing or inside it. A failure names the class of whatever
        // holds the focus.
        QTRY_VERIFY2(QApplication::focusWidget() == listing || listing->isAncestorOf(QApplication::focusWidget()),
                     QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "no focus");
    }

    void submitClearsTheFieldBeforeTheManagerWorks()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        // With an empty field the button starts disabled.
        QVERIFY(!view.unlockButton()->isEnabled());
        // Return in an empty field does nothing.
        emit view.passwordField()->submitted();
        QCOMPARE(f.vault()->state(), VaultState::locked);

        std::optional<QString> textWhenUnlocking;
        // Records the field's text at the first move to unlocking only. The view is the
        // connection's context, so the connection ends with the view.
        connect(f.vault().get(), &VaultController::stateChanged, &view, [&] {
            if (f.vault()->state() == VaultState::unlocking && !textWhenUnlocking)
                textWhenUnlocking = view.passwordField()->text();
        });
        view.passwordField()->setText(QStringLiteral("secret"));
        QVERIFY(view.unlockButton()->isEnabled());
        emit view.passwordField()->submitted();
        // Checked straight after the submit, with no wait: the field is emptied before the event
        // loop turns.
        QCOMPARE(view.passwordField()->text(), QString());
        QTRY_COMPARE(f.vault()->state(), VaultState::unlocked);
        // The text captured at unlocking is empty, not "secret", so the field was cleared before
        // the manager moved the vault.
        QCOMPARE(textWhenUnlocking, std::optional<QString>(QString()));
    }

    void aWrongPasswordShowsTheErrorAndStoresNothing()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        setAvailable(f, true);
        // The fake disk accepts "secret" for this image, so "wrong" fails.
        f.vaults.disk->passwords.insert(f.vault()->record().imagePath, QByteArray("secret"));
        UnlockView view(model, f.vault());
        view.show();
        QVERIFY(view.rememberBox()->isVisible());
        view.activateWindow();
        // hasFocus is true only in the active window, so the window is activated for the focus
        // check below to mean anything.
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.rememberBox()->setChecked(true);
        view.passwordField()->setText(QStringLiteral("wrong"));
        // The focus is put on the button first, so its return to the field is the view's own
        // doing.
        view.unlockButton()->setFocus();
        view.unlockButton()->click();
        QTRY_VERIFY(f.vault()->lastError().has_value());
        // The focus is back in the emptied field, for another try.
        QTRY_VERIFY(view.passwordField()->lineEdit()->hasFocus());
        QCOMPARE(view.passwordField()->text(), QString());
        QVERIFY(f.vault()->state() != VaultState::unlocked);
        QVERIFY(view.errorCallout()->isVisible());
        QCOMPARE(view.errorCallout()->label()->sourceText(), f.vault()->lastError()->errorDescription());
        QVERIFY(!f.vault()->record().touchIDEnabled);
        // The copy kept for the fingerprint never reached the keyring.
        QVERIFY(!f.vaults.keychain.calls.contains(QStringLiteral("add")));
        QVERIFY(f.vaults.keychain.items.isEmpty());
        // The checkbox keeps its choice for the next try.
        QVERIFY(view.rememberBox()->isChecked());
    }

    void theRightPasswordTurnsTheFingerprintOn()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        setAvailable(f, true);
        UnlockView view(model, f.vault());
        view.rememberBox()->setChecked(true);
        view.passwordField()->setText(QStringLiteral("secret"));
        view.unlockButton()->click();
        QTRY_COMPARE(f.vault()->state(), VaultState::unlocked);
        QTRY_VERIFY(f.vault()->record().touchIDEnabled);
        QVERIFY(!model.alertMessage());
        // The copy, the very password typed, is in the keyring.
        QCOMPARE(f.vaults.keychain.items.size(), 1);
        // The keyring holds one item, so the first item is the copy.
        const std::vector<std::uint8_t> &stored = f.vaults.keychain.items.constBegin()->bytes;
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(stored.data()), qsizetype(stored.size())), QByteArray("secret"));
    }

    // Fault: a failure that was not one of the vault errors (a tool that
    // could not be started) went unseen, the fingerprint silently left off.
    void aFailureToKeepThePasswordShowsInTheAlert_data()
    {
        QTest::addColumn<bool>("systemError");
        QTest::addColumn<QString>("message");
        QTest::newRow("a vault error") << false << "hdiutil: refused";
        // The alert shows the vault error's own message, or the system error's description of
        // EMFILE.
        QTest::newRow("a system error") << true << SystemError::describe(EMFILE);
    }

    void aFailureToKeepThePasswordShowsInTheAlert()
    {
        QFETCH(bool, systemError);
        QFETCH(QString, message);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        setAvailable(f, true);
        if (systemError)
            f.vaults.disk->failNext(QStringLiteral("resizeLimits"), SystemError(EMFILE));
        else
            f.vaults.disk->failNext(QStringLiteral("resizeLimits"), VaultError::commandFailed(message));
        UnlockView view(model, f.vault());
        view.rememberBox()->setChecked(true);
        view.passwordField()->setText(QStringLiteral("secret"));
        view.unlockButton()->click();
        QTRY_COMPARE(model.alertMessage(), std::optional<QString>(message));
        QCOMPARE(f.vault()->state(), VaultState::unlocked);
        QVERIFY(!f.vault()->record().touchIDEnabled);
    }

    // Fault: the facts row showed the image's whole file name, so a long one
    // widened the screen, and with it the window's least width.
    void aLongImageNameIsCutInTheMiddle()
    {
        AppFixture f;
        VaultRecord record = f.vaults.record(QStringLiteral("One"));
        const QString name = QStringLiteral("Family photos and tax records from the old laptop, "
                                            "kept until the new one is set up properly.asif");
        // The folder is kept and only the file name is replaced.
        record.imagePath = QFileInfo(record.imagePath).path() + QLatin1Char('/') + name;
        AppModel &model = f.started({record});
        UnlockView view(model, f.vault());
        view.resize(900, 700);
        view.show();

        QLabel *shown = nullptr;
        // The label is found by the suffix that survives the cut in the middle; the last match is
        // kept.
        for (QLabel *label : view.findChildren<QLabel *>())
            if (label->text().endsWith(QStringLiteral(".asif")))
                shown = label;
        QVERIFY(shown);
        QVERIFY(shown->text().startsWith(QStringLiteral("Family")));
        // It keeps both ends, "Family" and ".asif", joined by an ellipsis, within 160 points, with
        // the full name as its tooltip.
        QVERIFY(shown->text().contains(QStringLiteral("…")));
        QVERIFY(shown->width() <= 160);
        QCOMPARE(shown->toolTip(), name);
        // It fits the detail column of the least window.
        const int room = MainWindow::minimumContentSize.width() - MainWindow::sidebarMinimumWidth;
        QVERIFY2(view.minimumSizeHint().width() <= room, qPrintable(QString::number(view.minimumSizeHint().width())));
    }

    // Fault: the screen read the record only when it was made, so a vault
    // renamed, restyled or grown from its settings sheet (which opens over
    // this screen) kept its old name, tile and capacity here.
    void theScreenFollowsTheRecord()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        view.show();
        const auto shownTexts = [&view] {
            QStringList texts;
            for (const StyledLabel *label : view.findChildren<StyledLabel *>())
                texts << label->text();
            return texts;
        };
        QVERIFY(shownTexts().contains(QStringLiteral("One")));

        // The texts are read straight after the update, with no wait, so the view must follow the
        // record before updateRecord returns.
        f.manager->updateRecord(f.vault(), [](VaultRecord &record) {
            record.name = QStringLiteral("Taxes");
            record.symbol = QStringLiteral("folder");
            record.color = VaultColor::purple;
            record.capacityBytes = 5'000'000'000;
        });
        const QStringList texts = shownTexts();
        QVERIFY(texts.contains(QStringLiteral("Taxes")));
        QVERIFY(!texts.contains(QStringLiteral("One")));
        // 5,000,000,000 bytes appears as "Up to 5 GB".
        QVERIFY(texts.contains(QStringLiteral("Up to 5 GB")));
        QCOMPARE(view.icon()->symbol(), QStringLiteral("folder"));
        QCOMPARE(view.icon()->color(), VaultColor::purple);
    }

    // A long name takes at most two lines, cut at the end of the second, and
    // a long word is broken rather than cut off at the card's edges.
    void aLongNameTakesAtMostTwoLines_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("cut");
        QTest::newRow("short") << "Taxes" << 1 << false;
        QTest::newRow("two lines") << "Family photos and records" << 2 << false;
        QTest::newRow("many words") << "Family photos, tax records and letters from the years gone by" << 2 << true;
        // A single word too long for a line is broken over two lines with no ellipsis.
        QTest::newRow("one long word") << "Supercalifragilisticexpialidocious" << 2 << false;
    }

    void aLongNameTakesAtMostTwoLines()
    {
        QFETCH(QString, name);
        QFETCH(int, lines);
        QFETCH(bool, cut);
        AppFixture f;
        VaultRecord record = f.vaults.record(QStringLiteral("One"));
        record.name = name;
        AppModel &model = f.started({record});
        UnlockView view(model, f.vault());
        view.resize(900, 700);
        view.show();
        StyledLabel *label = nullptr;
        for (StyledLabel *candidate : view.findChildren<StyledLabel *>())
            if (candidate->sourceText().startsWith(name.left(5)))
                label = candidate;
        QVERIFY(label);
        // The label's text holds the shown lines separated by newlines.
        const QStringList shown = label->text().split(QLatin1Char('\n'));
        QCOMPARE(shown.size(), lines);
        QCOMPARE(shown.last().endsWith(QStringLiteral("…")), cut);
        if (!cut)
            QCOMPARE(shown.join(QString()).remove(QLatin1Char(' ')), QString(name).remove(QLatin1Char(' ')));
        for (const QString &line : shown)
            QVERIFY2(label->fontMetrics().horizontalAdvance(line) <= label->width(), qPrintable(line));
        // The accessible name stays the full name whatever is shown.
        QCOMPARE(label->accessibleName(), name);
    }

    void theFingerprintControl_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("button");
        QTest::addColumn<bool>("checkbox");
        // The button shows only when the fingerprint is on and available. The checkbox shows only
        // when it is off and available. Unavailable shows neither.
        QTest::newRow("on, available") << true << true << true << false;
        QTest::newRow("on, unavailable") << true << false << false << false;
        QTest::newRow("off, available") << false << true << false << true;
        QTest::newRow("off, unavailable") << false << false << false << false;
    }

    void theFingerprintControl()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, available);
        QFETCH(bool, button);
        QFETCH(bool, checkbox);
        AppFixture f;
        VaultRecord record = f.vaults.record(QStringLiteral("One"));
        record.touchIDEnabled = enabled;
        AppModel &model = f.started({record});
        setAvailable(f, available);
        UnlockView view(model, f.vault());
        view.show();
        QCOMPARE(view.fingerprintButton()->isVisible(), button);
        QCOMPARE(view.rememberBox()->isVisible(), checkbox);
    }

    void lockVaultOnlyInTheErrorState_data()
    {
        // VaultState as a data column needs the Q_DECLARE_METATYPE at the end of the file.
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<bool>("lockShown");
        // Locked with an error shows the callout but not the lock button.
        QTest::newRow("locked with an old error") << VaultState::locked << false;
        QTest::newRow("error") << VaultState::error << true;
    }

    void lockVaultOnlyInTheErrorState()
    {
        QFETCH(VaultState, state);
        QFETCH(bool, lockShown);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        view.show();
        QVERIFY(!view.errorCallout()->isVisible());
        // The error is set before the state change; in both rows the callout must be visible after
        // it.
        f.vault()->setLastError(VaultError::busy(QStringLiteral("Preview")));
        f.vault()->moveTo(state);
        QVERIFY(view.errorCallout()->isVisible());
        QCOMPARE(view.lockButton()->isVisible(), lockShown);
    }

    void theScreenMayGoDuringAnUnlock()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        f.vaults.disk->passwords.insert(f.vault()->record().imagePath, QByteArray("secret"));
        auto view = std::make_unique<UnlockView>(model, f.vault());
        view->passwordField()->setText(QStringLiteral("wrong"));
        // submit() starts an unlock with the wrong password. The view is then destroyed while the
        // unlock runs, and the QTRY waits for the error it still records.
        view->submit();
        // Another vault is selected: the screen goes while the unlock runs on.
        view.reset();
        QTRY_VERIFY(f.vault()->lastError().has_value());

        // A new screen for the vault starts empty.
        UnlockView again(model, f.vault());
        // Nothing typed in the destroyed screen reaches a new one.
        QCOMPARE(again.passwordField()->text(), QString());
    }

    void whileUnlockingNothingReacts()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        view.passwordField()->setText(QStringLiteral("typed"));
        f.vault()->moveTo(VaultState::unlocking);
        // Moving to unlocking disables the field and the button. A submit then does nothing, so
        // the typed text is kept.
        QVERIFY(!view.passwordField()->isEnabled());
        QVERIFY(!view.unlockButton()->isEnabled());
        view.submit();
        QCOMPARE(view.passwordField()->text(), QStringLiteral("typed"));
    }
};

// Registers VaultState so the data rows and QFETCH can carry it.
Q_DECLARE_METATYPE(VaultState)
QTEST_MAIN(tst_UnlockView)
#include "tst_UnlockView.moc"
