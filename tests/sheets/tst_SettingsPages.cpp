#include "SheetFixture.h"

#include "sheets/AboutSettings.h"
#include "sheets/AboutSettingsPage.h"
#include "sheets/GeneralSettings.h"
#include "sheets/GeneralSettingsPage.h"
#include "sheets/SecuritySettingsPage.h"
#include "sheets/SegmentedPicker.h"

#include "design/Appearance.h"
#include "design/FolderChooser.h"
#include "design/FolderPickerRow.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "design/Palette.h"
#include "design/SymbolTile.h"
#include "design/SettingRow.h"
#include "design/ToggleSwitch.h"
#include "sheets/AboutCard.h"
#include "platform/FakeLoginItem.h"
#include "platform/XdgAutostart.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>
#include <qcoro/qcorosignal.h>

#include <optional>

namespace {

template<typename T>
T *named(QWidget *root, const QString &name)
{
    for (T *child : root->findChildren<T *>())
        if (child->accessibleName() == name)
            return child;
    return nullptr;
}

// A login item whose changes wait until the test lets each one finish.
class GatedLoginItem final : public LoginItem
{
public:
    GatedLoginItem() { m_gate.setSingleShot(true); }
    QCoro::Task<bool> isEnabled() override { co_return enabled; }
    QCoro::Task<std::optional<QString>> setEnabled(bool on) override
    {
        changes.append(on);
        co_await qCoro(&m_gate, &QTimer::timeout);
        enabled = on;
        co_return std::nullopt;
    }
    // Lets the change under way finish.
    void open() { m_gate.start(0); }

    bool enabled = false;
    QList<bool> changes;

private:
    QTimer m_gate;
};

QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}
} // namespace

class tst_SettingsPages : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SheetFixture> f;
    std::unique_ptr<QWidget> window;
    ScriptedChooser chooser;
    FakeLoginItem login;

    // The settings file as the manager left it.
    QJsonObject storedSettings() const
    {
        f->manager->waitForSaves();
        QFile file(f->repository().settingsPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return json(file.readAll());
    }

    template<typename Page, typename... Args>
    Page *show(Args &&...args)
    {
        auto *page = new Page(std::forward<Args>(args)..., window.get());
        page->resize(520, page->heightForWidth(520));
        page->show();
        return page;
    }

private slots:
    void init()
    {
        f = std::make_unique<SheetFixture>();
        window = std::make_unique<QWidget>();
        window->resize(520, 900);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        chooser = ScriptedChooser();
        login = FakeLoginItem();
    }

    void cleanup()
    {
        window.reset();
        f.reset();
    }

    // The user changes one control: that one field, and nothing else, is in
    // the manager's settings and in the settings file at once.
    void everyFieldIsWrittenAtOnce_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addRow("default view") << "Default view" << "Grid" << "defaultViewMode" << "\"grid\"";
        QTest::addRow("theme dark") << "Theme" << "Dark" << "appearance" << "\"dark\"";
        QTest::addRow("theme light") << "Theme" << "Light" << "appearance" << "\"light\"";
        QTest::addRow("idle, later") << "Lock when your computer is idle" << "After 1 hour" << "idleTimeout" << "\"oneHour\"";
        QTest::addRow("idle, at once") << "Lock when your computer is idle" << "Immediately" << "idleTimeout"
                                       << "\"immediately\"";
        QTest::addRow("screen lock") << "When the screen locks" << "" << "lockOnScreenLock" << "false";
        QTest::addRow("sleep") << "When the computer goes to sleep" << "" << "lockOnSleep" << "false";
        QTest::addRow("user switch") << "When switching to another user" << "" << "lockOnSessionSwitch" << "false";
        QTest::addRow("quit") << "When Ostrim Vault quits" << "" << "lockOnExit" << "false";
        QTest::addRow("previews") << "Allow previews" << "" << "previewsEnabled" << "false";
    }
    void everyFieldIsWrittenAtOnce()
    {
        QFETCH(QString, control);
        QFETCH(QString, choice);
        QFETCH(QString, key);
        QFETCH(QString, value);
        // The first save writes the defaults, so the change shows against them.
        f->manager->updateSettings([](AppSettings &settings) { settings.lockOnExit = false; });
        f->manager->updateSettings([](AppSettings &settings) { settings.lockOnExit = true; });
        const QJsonObject before = storedSettings();
        QCOMPARE(before, json(VaultRepository::encode(AppSettings())));

        auto *general = show<GeneralSettingsPage>(*f->manager, &login, chooser);
        auto *security = show<SecuritySettingsPage>(*f->manager);
        general->move(0, 0);
        security->hide();
        if (auto *picker = named<SegmentedPicker>(general, control)) {
            QAbstractButton *segment = named<QAbstractButton>(picker, choice);
            QVERIFY(segment);
            QTest::mouseClick(segment, Qt::LeftButton);
        } else {
            general->hide();
            security->show();
            if (auto *combo = named<QComboBox>(security, control)) {
                const int target = combo->findText(choice);
                QVERIFY(target >= 0);
                combo->setFocus();
                const Qt::Key key = target > combo->currentIndex() ? Qt::Key_Down : Qt::Key_Up;
                while (combo->currentIndex() != target)
                    QTest::keyClick(combo, key);
            } else {
                auto *toggle = named<ToggleSwitch>(security, control);
                QVERIFY(toggle);
                QVERIFY(toggle->isChecked());
                QTest::mouseClick(toggle, Qt::LeftButton);
            }
        }

        QJsonObject expected = before;
        expected.insert(key, QJsonDocument::fromJson("[" + value.toUtf8() + "]").array().first());
        QCOMPARE(json(VaultRepository::encode(f->manager->settings())), expected);
        QCOMPARE(storedSettings(), expected);
    }

    // Every switch sits in its row, named by the row's label: Tab reaches it,
    // Space flips it without a click, and the settings (the desktop's login
    // item for "open at login") read the new value back; Space again flips
    // it back.
    void switchesFollowSpace_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("key");
        QTest::addRow("open at login") << "Open Ostrim Vault at login" << "";
        QTest::addRow("screen lock") << "When the screen locks" << "lockOnScreenLock";
        QTest::addRow("sleep") << "When the computer goes to sleep" << "lockOnSleep";
        QTest::addRow("user switch") << "When switching to another user" << "lockOnSessionSwitch";
        QTest::addRow("quit") << "When Ostrim Vault quits" << "lockOnExit";
        QTest::addRow("previews") << "Allow previews" << "previewsEnabled";
    }
    void switchesFollowSpace()
    {
        QFETCH(QString, label);
        QFETCH(QString, key);
        const bool login = key.isEmpty();
        QWidget *page = nullptr;
        QWidget *first = nullptr;
        if (login) {
            auto *general = show<GeneralSettingsPage>(*f->manager, &this->login, chooser);
            QTRY_VERIFY(!general->openAtLoginSwitch()->isBusy());
            QVERIFY(general->openAtLoginSwitch()->isEnabled());
            page = general;
            first = general->locationRow()->chooseButton();
        } else {
            auto *security = show<SecuritySettingsPage>(*f->manager);
            page = security;
            first = security->idlePicker();
        }
        auto *toggle = named<ToggleSwitch>(page, label);
        QVERIFY(toggle);
        auto *row = qobject_cast<SettingRow *>(toggle->parentWidget());
        QVERIFY(row);
        QCOMPARE(row->label()->text(), label);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(toggle);
        QCOMPARE(accessible->role(), QAccessible::CheckBox);
        QCOMPARE(accessible->text(QAccessible::Name), label);
        QVERIFY(accessible->state().checkable);

        const bool initially = toggle->isChecked();
        QCOMPARE(initially, !login); // every lock switch starts on, the login item off
        QCOMPARE(accessible->state().checked, initially);

        window->activateWindow();
        first->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(first->hasFocus());
        for (int i = 0; i < 12 && QApplication::focusWidget() != toggle; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), toggle);

        for (const bool expected : {!initially, initially}) {
            QTest::keyClick(toggle, Qt::Key_Space);
            QCOMPARE(toggle->isChecked(), expected);
            QCOMPARE(accessible->state().checked, expected);
            if (login) {
                QTRY_COMPARE(this->login.enabled, expected);
            } else {
                QCOMPARE(json(VaultRepository::encode(f->manager->settings())).value(key), QJsonValue(expected));
                QCOMPARE(storedSettings().value(key), QJsonValue(expected));
            }
            QTRY_COMPARE(toggle->knobPosition(), expected ? 1.0 : 0.0);
            // The page shows what was stored, not just what was pressed.
            QTRY_VERIFY(!toggle->isBusy());
            QVERIFY(toggle->isEnabled());
            QCOMPARE(toggle->isChecked(), expected);
        }
        if (login)
            QCOMPARE(this->login.changes, (QList<bool>{true, false}));
    }

    // The page follows settings changed elsewhere, and showing them writes nothing.
    void controlsFollowTheSettings()
    {
        auto *general = show<GeneralSettingsPage>(*f->manager, &login, chooser);
        auto *security = show<SecuritySettingsPage>(*f->manager);
        AppSettings changed;
        changed.defaultLocationPath = f->environment.root() + QStringLiteral("/elsewhere");
        changed.defaultViewMode = BrowserViewMode::grid;
        changed.appearance = AppearancePreference::light;
        changed.idleTimeout = IdleTimeout::tenMinutes;
        changed.lockOnSleep = false;
        changed.previewsEnabled = false;
        f->manager->setSettings(changed);

        QCOMPARE(general->locationRow()->url(), QUrl::fromLocalFile(*changed.defaultLocationPath));
        QCOMPARE(general->viewPicker()->selected(), int(BrowserViewMode::grid));
        QCOMPARE(general->themePicker()->selected(), int(AppearancePreference::light));
        QCOMPARE(security->idlePicker()->currentText(), QStringLiteral("After 10 minutes"));
        QList<bool> shown;
        for (ToggleSwitch *toggle : security->switches())
            shown << toggle->isChecked();
        QCOMPARE(shown, (QList<bool>{true, false, true, true, false}));
        QCOMPARE(f->manager->settings(), changed);
    }

    // Where no idle time can be read, the page says idle locking cannot work,
    // as soon as that is known and for as long as it holds.
    void securityPageSaysWhenIdleLockingIsUnavailable()
    {
        const QString sentence = QStringLiteral("Idle locking isn’t available on this desktop.");
        const auto notice = [](QWidget *page, const QString &text) -> QWidget * {
            for (StyledLabel *label : page->findChildren<StyledLabel *>())
                if (label->text() == text)
                    return label;
            return nullptr;
        };
        auto *page = show<SecuritySettingsPage>(*f->manager);
        QVERIFY(notice(page, sentence));
        QVERIFY(!notice(page, sentence)->isVisible());

        f->manager->setIdleLockingAvailable(false);
        QTRY_VERIFY(notice(page, sentence)->isVisible());
        f->manager->setIdleLockingAvailable(true);
        QTRY_VERIFY(!notice(page, sentence)->isVisible());

        // A page made while none answers says so from the start.
        f->manager->setIdleLockingAvailable(false);
        auto *later = show<SecuritySettingsPage>(*f->manager);
        QTRY_VERIFY(notice(later, sentence)->isVisible());
    }

    // With no folder stored, "Vaults" in the home folder is shown and nothing
    // is stored; a folder the user chooses is stored, even the one shown.
    void defaultLocation_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("stored");
        QTest::addRow("cancelled") << "" << "";
        QTest::addRow("another folder") << "$HOME/Private" << "$HOME/Private";
        QTest::addRow("the folder shown") << "$HOME/Vaults" << "$HOME/Vaults";
    }
    void defaultLocation()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, stored);
        chosen.replace(QStringLiteral("$HOME"), f->environment.home());
        stored.replace(QStringLiteral("$HOME"), f->environment.home());
        auto *page = show<GeneralSettingsPage>(*f->manager, &login, chooser);
        QCOMPARE(page->locationRow()->shownPath(), QStringLiteral("~/Vaults"));
        QCOMPARE(page->locationRow()->url(), QUrl::fromLocalFile(f->environment.home() + QStringLiteral("/Vaults")));
        QCOMPARE(f->manager->settings().defaultLocationPath, std::nullopt);

        chooser.folder = chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
        QTest::mouseClick(page->locationRow()->chooseButton(), Qt::LeftButton);
        QTRY_COMPARE(chooser.prompts.size(), 1);

        const std::optional<QString> expected = stored.isEmpty() ? std::nullopt : std::optional<QString>(stored);
        QTRY_COMPARE(f->manager->settings().defaultLocationPath, expected);
        QCOMPARE(storedSettings().contains(QStringLiteral("defaultLocationPath")), expected.has_value());
        if (expected)
            QCOMPARE(storedSettings().value(QStringLiteral("defaultLocationPath")).toString(), *expected);
    }

    // The switch shows the login item's state as read when the page is made.
    void openAtLoginShowsTheDesktopsState_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addRow("on") << true;
        QTest::addRow("off") << false;
    }
    void openAtLoginShowsTheDesktopsState()
    {
        QFETCH(bool, enabled);
        login.enabled = enabled;
        auto *page = show<GeneralSettingsPage>(*f->manager, &login, chooser);
        QTRY_COMPARE(page->openAtLoginSwitch()->isChecked(), enabled);
        QVERIFY(page->openAtLoginSwitch()->isEnabled());
        QCOMPARE(login.reads, 1);
        QVERIFY(!page->loginErrorLabel()->isVisible());
        // The page does not write anything by showing.
        QVERIFY(login.changes.isEmpty());
    }

    // A refused change shows the reason under the switch, which goes back to
    // the real state; the next change that works clears the reason.
    void refusedChangeShowsWhy()
    {
        auto *page = show<GeneralSettingsPage>(*f->manager, &login, chooser);
        ToggleSwitch *toggle = page->openAtLoginSwitch();
        QTRY_VERIFY(!toggle->isBusy());
        const QString reason = QStringLiteral("The autostart entry couldn’t be saved. Not a directory");
        login.failure = reason;
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(page->loginErrorLabel()->text(), reason);
        QVERIFY(page->loginErrorLabel()->isVisible());
        QCOMPARE(toggle->isChecked(), false);
        QCOMPARE(login.changes, QList<bool>{true});
        // Going back to the real state is not another change.
        QCOMPARE(login.reads, 2);

        login.failure.reset();
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_VERIFY(!page->loginErrorLabel()->isVisible());
        QCOMPARE(toggle->isChecked(), true);
        QCOMPARE(login.enabled, true);
        QCOMPARE(login.changes, (QList<bool>{true, true}));
        // None in the settings: the desktop holds it.
        QVERIFY(!storedSettings().contains(QStringLiteral("openAtLogin")));
    }

    // On the real autostart folder: the switch waits while the entry is
    // written, and a change asked for meanwhile is not started.
    void switchWaitsForTheDesktop()
    {
        XdgAutostart autostart({QStringLiteral("ostrim-vault"), QStringLiteral("Ostrim Vault"), QStringLiteral("/bin/true"),
                                QString()},
                               f->environment.configHome(), {f->environment.root() + QStringLiteral("/xdg")});
        auto *page = show<GeneralSettingsPage>(*f->manager, &autostart, chooser);
        ToggleSwitch *toggle = page->openAtLoginSwitch();
        // The first reading may already have ended while the page was shown.
        QTRY_VERIFY(!toggle->isBusy());
        QVERIFY(toggle->isEnabled());
        QVERIFY(!toggle->isChecked());

        // Seen as the switch turns busy: a worker that finishes at once can
        // end the write before setOpenAtLogin() returns.
        std::optional<bool> busyAndEnabled;
        connect(page->settings(), &GeneralSettings::loginItemBusyChanged, page, [&] {
            if (busyAndEnabled)
                return;
            busyAndEnabled = page->settings()->isLoginItemBusy() && toggle->isBusy() && toggle->isEnabled();
            // A change asked for while the entry is written.
            page->settings()->setOpenAtLogin(false);
        });
        page->settings()->setOpenAtLogin(true);
        QCOMPARE(busyAndEnabled, std::optional<bool>(true));
        QTRY_VERIFY(!toggle->isBusy());
        QVERIFY(toggle->isChecked());
        QVERIFY(QFile::exists(autostart.userEntryPath()));
        QVERIFY(autostart.readEnabled());
    }

    // Space on the login switch: while the desktop's entry is written the
    // switch keeps the keyboard focus, stays enabled and says it is busy; a
    // second Space meanwhile changes nothing and reaches no other control.
    void loginSwitchKeepsTheFocusWhileBusy()
    {
        GatedLoginItem gated;
        auto *page = show<GeneralSettingsPage>(*f->manager, &gated, chooser);
        ToggleSwitch *toggle = page->openAtLoginSwitch();
        QTRY_VERIFY(!page->settings()->isLoginItemBusy());
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(toggle);
        window->activateWindow();
        toggle->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(toggle->hasFocus());

        QTest::keyClick(toggle, Qt::Key_Space);
        QVERIFY(page->settings()->isLoginItemBusy());
        QVERIFY(toggle->isChecked());
        QVERIFY(toggle->isBusy());
        QVERIFY(toggle->isEnabled());
        QVERIFY(accessible->state().busy);
        QCOMPARE(QApplication::focusWidget(), toggle);

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTest::mouseClick(toggle, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), toggle);
        QVERIFY(toggle->isChecked());
        QCOMPARE(gated.changes, QList<bool>{true});

        gated.open();
        QTRY_VERIFY(!page->settings()->isLoginItemBusy());
        QVERIFY(!toggle->isBusy());
        QVERIFY(!accessible->state().busy);
        QVERIFY(toggle->isChecked());
        QVERIFY(gated.enabled);
        QCOMPARE(QApplication::focusWidget(), toggle);
        // Free again, Space turns it back.
        QTest::keyClick(toggle, Qt::Key_Space);
        QVERIFY(!toggle->isChecked());
        gated.open();
        QTRY_VERIFY(!page->settings()->isLoginItemBusy());
        QCOMPARE(gated.changes, (QList<bool>{true, false}));
        QVERIFY(!gated.enabled);
    }

    // Without a login item the switch is off and cannot be used.
    void noLoginItem()
    {
        auto *page = show<GeneralSettingsPage>(*f->manager, nullptr, chooser);
        QVERIFY(!page->openAtLoginSwitch()->isEnabled());
        QVERIFY(!page->openAtLoginSwitch()->isChecked());
    }

    // Absent keys fall back to "1.0" and "1"; this build carries the
    // project's version.
    void versionText_data()
    {
        QTest::addColumn<QString>("shortVersion");
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("text");
        QTest::addRow("both absent") << QString() << QString() << "1.0 (1)";
        QTest::addRow("no build") << "2.3.1" << QString() << "2.3.1 (1)";
        QTest::addRow("no short version") << QString() << "77" << "1.0 (77)";
        QTest::addRow("both") << "2.3.1" << "77" << "2.3.1 (77)";
    }
    void versionText()
    {
        QFETCH(QString, shortVersion);
        QFETCH(QString, build);
        QFETCH(QString, text);
        const auto key = [](const QString &value) {
            return value.isNull() ? std::nullopt : std::optional<QString>(value);
        };
        const AboutSettings::BundleVersion version{key(shortVersion), key(build)};
        QCOMPARE(AboutSettings::versionText(version), text);
        auto *page = show<AboutSettingsPage>(version);
        QCOMPARE(page->versionLabel()->text(), QStringLiteral("Version ") + text);
    }

    // Fault: the tiles stood on the soft palette colours, opaque, not on a
    // faint wash of their own tint.
    void aboutTilesStandOnAWashOfTheirTint_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("wanted");
        const auto light = AppearanceColor::Match::light;
        QTest::addRow("privacy") << 0 << false << resolved(Palette::accent, light);
        QTest::addRow("encryption") << 1 << false << resolved(Palette::info, light);
        QTest::addRow("support") << 2 << false << resolved(Palette::alert, light);
        QTest::addRow("support, dark") << 2 << true << resolved(Palette::alert, AppearanceColor::Match::dark);
    }
    void aboutTilesStandOnAWashOfTheirTint()
    {
        QFETCH(int, card);
        QFETCH(bool, dark);
        QFETCH(QColor, wanted);
        Appearance::shared().setDark(dark);
        auto *page = show<AboutSettingsPage>(AboutSettings::bundleVersion());
        SymbolTile *tile = page->cards().at(card)->tile();
        // Halfway along the top edge: the background only, not the symbol.
        QImage image(tile->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        tile->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const QColor drawn = image.pixelColor(tile->width() / 2, 2);
        Appearance::shared().setDark(false);
        QVERIFY2(qAbs(drawn.alphaF() - 0.12) < 0.01, qPrintable(QString::number(drawn.alphaF())));
        // Colours read back from so faint a pixel are rounded coarsely.
        QVERIFY(qAbs(drawn.red() - wanted.red()) <= 10);
        QVERIFY(qAbs(drawn.green() - wanted.green()) <= 10);
        QVERIFY(qAbs(drawn.blue() - wanted.blue()) <= 10);
    }

    void thisBuildsVersion()
    {
        QFile cmake(QStringLiteral(VAULT_TEST_SOURCE_DIR "/../../CMakeLists.txt"));
        QVERIFY(cmake.open(QIODevice::ReadOnly));
        const QRegularExpressionMatch project =
            QRegularExpression(QStringLiteral(R"(project\(\w+\s+VERSION\s+([0-9.]+))")).match(QString::fromUtf8(cmake.readAll()));
        QVERIFY(project.hasMatch());
        QCOMPARE(AboutSettings::bundleVersion().shortVersion, std::optional<QString>(project.captured(1)));
    }
};

QTEST_MAIN(tst_SettingsPages)
#include "tst_SettingsPages.moc"
