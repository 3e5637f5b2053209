/*
 * Checks that every text drawn in a tint reaches at least 4.5:1 contrast against what lies behind
 * it, in both the light and the dark appearance. Screens builds the screen or sheet named by a
 * case over the application's fakes and returns a DrawnText: the window, the drawing widget and,
 * optionally, the part holding only that text. The test waits until the widget is shown and no
 * fade is running, switches the appearance, scrolls the text wholly into view, then renders the
 * window at three times its size. colourBehind and strongestContrast measure the rendered area.
 */
#include "AppFixture.h"

#include "app/SidebarView.h"
#include "app/UnlockView.h"
#include "app/VaultDetailView.h"
#include "app/VaultRow.h"
#include "app/WelcomeView.h"
#include "browser/FileBrowserManager.h"
#include "browser_views/FileBrowserView.h"
#include "browser_views/FileGridView.h"
#include "browser_views/GridTileDelegate.h"
#include "browser_views/OverviewStrip.h"
#include "browser_views/StatCard.h"
#include "sheets/ChangePasswordForm.h"
#include "sheets/ChangePasswordSheet.h"
#include "sheets/CreateVaultSheet.h"
#include "sheets/MessageLine.h"
#include "sheets/PasswordField.h"
#include "sheets/PasswordStrengthMeter.h"
#include "sheets/VaultSettingsSheet.h"

#include "design/Appearance.h"
#include "design/Callout.h"
#include "design/Eyebrow.h"
#include "design/FolderChooser.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "support/Contrast.h"

#include <QAbstractButton>
#include <QGraphicsEffect>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>

#include <memory>

namespace {
// Answers every folder question with one folder.
class OneFolder : public FolderChooser
{
public:
    explicit OneFolder(QString folder)
        : m_folder(std::move(folder))
    {
    }
    // Ignores both arguments and always answers with the one folder, so no dialog appears and no
    // cancel is possible.
    QCoro::Task<std::optional<QUrl>> chooseFolder(std::optional<QUrl>, QString) override
    {
        co_return QUrl::fromLocalFile(m_folder);
    }

private:
    QString m_folder;
};

// One text as it is drawn: the window it appears in, the widget that draws
// it and the part of that widget where only this text is (all of it when
// the part is empty).
struct DrawnText {
    // The top-level widget that is rendered; positions are mapped into it.
    QWidget *window = nullptr;
    QWidget *widget = nullptr;
    // In the drawing widget's coordinates. When empty, tintedTextsRead measures the widget's whole
    // rect.
    QRect part;
};

void type(PasswordField *field, const QString &text)
{
    // Keys are sent to the field's inner line edit, which is the widget that takes key events, so
    // the field reacts as it does to a user typing.
    QTest::keyClicks(field->lineEdit(), text);
}

// Neither the widget nor any widget around it is still fading in.
bool settled(const QWidget *widget)
{
    // Walks from the widget up to its window. An enabled graphics effect anywhere on the way, such
    // as a fade in progress, means the pixels are not final yet. A null widget counts as settled.
    for (; widget; widget = widget->parentWidget())
        if (widget->graphicsEffect() && widget->graphicsEffect()->isEnabled())
            return false;
    return true;
}

// Makes the screen or sheet a case names, over the application's fakes,
// and keeps it until it goes.
class Screens
{
public:
    // The text of `place`: the screen, then the text on it.
    DrawnText text(const QString &place)
    {
        // For "new vault, Too short" the screen is "new vault" and what is "Too short". section(…,
        // 1) keeps everything after the first separator, so "browser, Used, nearly full" gives
        // "Used, nearly full".
        const QString screen = place.section(QStringLiteral(", "), 0, 0);
        const QString what = place.section(QStringLiteral(", "), 1);
        if (screen == u"sidebar")
            return sidebar(what);
        if (screen == u"unlock screen")
            return unlockError();
        if (screen == u"welcome")
            return welcome(what);
        if (screen == u"new vault")
            return newVault(what);
        if (screen == u"change password")
            return changePassword(what);
        if (screen == u"vault settings")
            return vaultSettings(what);
        // Any screen name not matched above falls through here, so "browser" itself is never
        // compared.
        return browser(what);
    }

private:
    AppFixture f;
    // Declared between the fixture and the screen. Members are destroyed in reverse order, so the
    // chooser outlives the sheets that hold a reference to it and goes before the fixture.
    std::unique_ptr<FolderChooser> m_chooser;
    // Goes before the fixture.
    std::unique_ptr<QWidget> m_screen;

    QWidget *shown(QWidget *widget, QSize size)
    {
        // Deletes any screen made earlier and takes ownership of the new one.
        m_screen.reset(widget);
        widget->resize(size);
        widget->show();
        // An unexposed window only warns. The case goes on and fails later on its own visibility
        // checks.
        if (!QTest::qWaitForWindowExposed(widget))
            qWarning("the screen was not shown");
        return widget;
    }

    // A window for a sheet to open over.
    QWidget *window() { return shown(new QWidget, QSize(900, 700)); }

    template<typename Sheet>
    Sheet *opened(Sheet *sheet)
    {
        // open() is called before the wait, since the sheet is exposed only once it has been
        // opened.
        sheet->open();
        if (!QTest::qWaitForWindowExposed(sheet))
            qWarning("the sheet was not shown");
        return sheet;
    }

    // The state line of a vault that is not selected.
    DrawnText sidebar(const QString &state)
    {
        // "Selected" is row 0 and "Other" is row 1. Only the state line of row 1, the row that is
        // not selected, is measured.
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Selected")), f.vaults.record(QStringLiteral("Other"))});
        const VaultManager::Vault other = f.vault(1);
        if (state == u"Unlocked")
            f.unlock(other);
        else
            other->moveTo(state == u"Unavailable" ? VaultState::unavailable : VaultState::error);
        auto *sidebar = new SidebarView(model);
        shown(sidebar, QSize(240, 400));
        // Selecting after the sidebar is shown gives row 0 its selected look while row 1 stays
        // plain.
        model.setSelectedVaultID(f.vault(0)->id());
        return {sidebar, sidebar->row(1)->stateLabel(), {}};
    }

    DrawnText unlockError()
    {
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        f.vault()->setLastError(VaultError(VaultError::Code::incorrectPassword));
        auto *unlock = new UnlockView(model, f.vault());
        shown(unlock, QSize(860, 760));
        return {unlock, unlock->errorCallout()->label(), {}};
    }

    DrawnText welcome(const QString &what)
    {
        auto *welcome = new WelcomeView(true);
        shown(welcome, QSize(1000, 900));
        if (what == u"eyebrow")
            return {welcome, welcome->findChild<Eyebrow *>(), {}};
        if (what == u"sandbox warning")
            return {welcome, welcome->sandboxWarning()->findChild<StyledLabel *>(), {}};
        // The title's second sentence, on its one line after the first.
        auto *title = welcome->findChild<QLabel *>(QStringLiteral("heroTitle"));
        const QFontMetrics metrics(title->font());
        // The part starts at the width of "Your files. ", trailing space included, measured from
        // the label's left edge. It runs to the label's right edge and is one font height tall, so
        // only "Your vault." is inside it.
        const int start = metrics.horizontalAdvance(QStringLiteral("Your files. "));
        return {welcome, title, QRect(start, 0, title->width() - start, metrics.height())};
    }

    // A strength word, the mismatch, the size warning or the failure.
    DrawnText newVault(const QString &message)
    {
        f.started();
        m_chooser = std::make_unique<OneFolder>(f.vaults.imagesDirectory());
        CreateVaultForm::Environment environment;
        environment.isCloudLocation = [](QString) -> QCoro::Task<bool> { co_return false; };
        auto *sheet = opened(new CreateVaultSheet(*f.manager, environment, *m_chooser, window()));
        sheet->form()->setLocation(f.vaults.imagesDirectory());
        // Each strength word maps to the password typed to bring it up. "Too short" gets seven
        // letters and "Weak" eight. Only the rating label is measured; the rating word itself is
        // not compared.
        const QMap<QString, QString> strengths = {
            {QStringLiteral("Too short"), QStringLiteral("abcdefg")},
            {QStringLiteral("Weak"), QStringLiteral("abcdefgh")},
            {QStringLiteral("Fair"), QStringLiteral("abcdefgH")},
            {QStringLiteral("Good"), QStringLiteral("abcdefgH1!")},
            {QStringLiteral("Strong"), QStringLiteral("abcdefghijklmN1!")},
        };
        if (strengths.contains(message)) {
            type(sheet->passwordField(), strengths.value(message));
            return {sheet, sheet->strengthMeter()->rating(), {}};
        }
        if (message == u"mismatch") {
            type(sheet->passwordField(), QStringLiteral("correct horse"));
            type(sheet->confirmationField(), QStringLiteral("correct"));
            return {sheet, sheet->passwordMessage()->findChild<StyledLabel *>(), {}};
        }
        if (message == u"size warning") {
            sheet->form()->setPreset(CapacityPreset::custom);
            // A custom size of 0.04 GB, about 40 MB, brings up the size warning.
            sheet->form()->setCustomGigabytes(0.04);
            return {sheet, sheet->sizeWarning(), {}};
        }
        // The next create on the fake disk fails with insufficientSpace, so create() below ends in
        // the error callout.
        f.vaults.disk->failNext(QStringLiteral("create"), VaultError(VaultError::Code::insufficientSpace));
        sheet->form()->setName(QStringLiteral("Taxes"));
        type(sheet->passwordField(), QStringLiteral("correct horse"));
        type(sheet->confirmationField(), QStringLiteral("correct horse"));
        sheet->form()->create();
        return {sheet, sheet->errorCallout()->label(), {}};
    }

    // The mismatch or the failure.
    DrawnText changePassword(const QString &message)
    {
        f.started({f.vaults.record(QStringLiteral("One"))});
        auto *sheet = opened(new ChangePasswordSheet(*f.manager, f.vault(), SheetActions{}, window()));
        type(sheet->currentField(), QStringLiteral("old"));
        type(sheet->newField(), QStringLiteral("correct horse"));
        if (message == u"mismatch") {
            type(sheet->confirmationField(), QStringLiteral("correct"));
            return {sheet, sheet->messageLine()->findChild<StyledLabel *>(), {}};
        }
        // The next changePassphrase fails with incorrectPassword, so the submit below ends in the
        // error callout.
        f.vaults.disk->failNext(QStringLiteral("changePassphrase"), VaultError(VaultError::Code::incorrectPassword));
        type(sheet->confirmationField(), QStringLiteral("correct horse"));
        sheet->form()->submit();
        return {sheet, sheet->errorCallout()->label(), {}};
    }

    // The message after a backup, or the delete confirmation's button.
    DrawnText vaultSettings(const QString &what)
    {
        f.started({f.vaults.record(QStringLiteral("One"))});
        m_chooser = std::make_unique<OneFolder>(f.vaults.environment.root());
        VaultSettingsForm::Environment environment;
        environment.chooser = m_chooser.get();
        environment.workspace = &f.vaults.workspace;
        auto *sheet = opened(new VaultSettingsSheet(*f.manager, f.vault(), environment, window()));
        if (what == u"backed up") {
            sheet->backUpButton()->click();
            return {sheet, sheet->statusLabel(), {}};
        }
        sheet->deleteButton()->click();
        // The box is shown after the click, so it is awaited before its buttons are read.
        QMessageBox *box = sheet->confirmation();
        if (!QTest::qWaitForWindowExposed(box))
            qWarning("the confirmation was not shown");
        // Its title, inside the button's frame.
        for (QAbstractButton *button : box->buttons())
            if (box->buttonRole(button) == QMessageBox::DestructiveRole)
                return {box, button, button->rect().adjusted(6, 5, -6, -5)};
        // With no destructive button the result has a null widget, so QVERIFY(text.widget) fails
        // the case.
        return {};
    }

    // The name of a selected tile, or the used figure's percentage.
    DrawnText browser(const QString &what)
    {
        const VaultRecord record = f.vaults.record(QStringLiteral("One"));
        putInVolume(record, {QStringLiteral("Budget.xlsx"), QStringLiteral("Notes.txt")});
        // A quarter of the volume used, or all but a twentieth.
        const qint64 size = 1 << 30;
        // The volume is 1 << 30 bytes, with a twentieth (53,687,091 bytes) or three quarters
        // (805,306,368) free. size is a qint64, so size * 3 / 4 does not overflow.
        f.vaults.volumeSpace = StorageProbe::VolumeSpace{size, what.endsWith(u"nearly full") ? size / 20 : size * 3 / 4};
        AppModel &model = f.started({record});
        f.unlock(f.vault());
        const std::shared_ptr<FileBrowserManager> browser = f.vault()->browser();
        browser->setViewMode(BrowserViewMode::grid);
        auto *view = new VaultDetailView(model, f.vault());
        shown(view, QSize(1000, 720));
        // Both files must be listed before a tile or card can be measured. A timeout only warns.
        if (!QTest::qWaitFor([&] { return browser->visibleItems().size() == 2; }))
            qWarning("the listing did not come");
        if (what.startsWith(u"Used"))
            return {view, view->browserView()->overview()->cards().at(1)->tag(), {}};
        // Selecting the first item makes its tile draw its name in the selected tint.
        browser->setSelection({browser->visibleItems().constFirst().url});
        FileGridView *grid = view->browserView()->grid();
        const QRect cell = grid->visualRect(grid->model()->index(0, 0));
        // The tiles are painted on the viewport, so the part is the first cell's name rect in
        // viewport coordinates.
        return {view, grid->viewport(), GridTileDelegate::nameRect(cell)};
    }
};
} // namespace

class tst_TextContrast : public QObject
{
    Q_OBJECT

private slots:
    // The application style is installed once for the whole run.
    void initTestCase() { Appearance::installStyle(); }
    // Each case returns to the light appearance, so the next one starts from it.
    void cleanup() { Appearance::shared().setDark(false); }

    // Every text drawn in a tint (the accent, the alert, a strength colour)
    // reads against what lies behind it at 4.5:1 at least, in both
    // appearances; the screens are made in the light one and switched, as
    // when the desktop turns dark.
    void tintedTextsRead_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<bool>("dark");
        const char *places[] = {
            "sidebar, Unlocked", "sidebar, Needs Attention", "sidebar, Unavailable",
            "unlock screen, error",
            "welcome, eyebrow", "welcome, Your vault.", "welcome, sandbox warning",
            "new vault, Too short", "new vault, Weak", "new vault, Fair", "new vault, Good", "new vault, Strong",
            "new vault, mismatch", "new vault, size warning", "new vault, failure",
            "change password, mismatch", "change password, failure",
            "vault settings, backed up", "vault settings, delete confirmation",
            "browser, selected tile", "browser, Used", "browser, Used, nearly full",
        };
        // Every place runs once in light and once in dark: 22 places give 44 rows, named like
        // "sidebar, Unlocked, dark".
        for (const char *place : places)
            for (const bool dark : {false, true})
                QTest::addRow("%s, %s", place, dark ? "dark" : "light") << QString::fromUtf8(place) << dark;
    }

    void tintedTextsRead()
    {
        QFETCH(QString, place);
        QFETCH(bool, dark);
        // Screens are made in the light appearance and then switched, as the test's comment
        // describes.
        Appearance::shared().setDark(false);
        Screens screens;
        const DrawnText text = screens.text(place);
        QVERIFY(text.widget);
        QTRY_VERIFY(text.widget->isVisible());
        QTRY_VERIFY(settled(text.widget));
        // The part stays in the widget's coordinates until it is mapped into the window below.
        const QRect part = text.part.isEmpty() ? text.widget->rect() : text.part;
        QVERIFY(!part.isEmpty());
        Appearance::shared().setDark(dark);
        // The window's background must already have the new canvas colour before rendering, which
        // shows the appearance change has reached the window.
        QTRY_COMPARE(text.window->palette().color(QPalette::Window), resolved(Palette::canvas));
        // Scrolled into view, wholly.
        for (QWidget *around = text.widget->parentWidget(); around; around = around->parentWidget())
            if (auto *scroll = qobject_cast<QScrollArea *>(around))
                scroll->ensureWidgetVisible(text.widget, 0, 0);
        // The visible region, cut to the part, must be the whole part: no pixel of the text is
        // clipped or covered.
        QTRY_COMPARE(text.widget->visibleRegion().intersected(part), QRegion(part));

        // Drawn at three times the size, so that the cores of small glyphs
        // reach the text's own colour.
        constexpr int scale = 3;
        QImage drawn(text.window->size() * scale, QImage::Format_ARGB32);
        // The image's device pixel ratio lets the window paint at its logical size while each
        // point becomes 3 by 3 pixels.
        drawn.setDevicePixelRatio(scale);
        // Whatever the window leaves unpainted stays transparent rather than holding stale memory.
        drawn.fill(Qt::transparent);
        text.window->render(&drawn);
        // The part's corner is mapped into window coordinates, then position and size are scaled
        // to image pixels. A part at (10, 4) that maps to (210, 104), sized 50 by 12, becomes
        // (630, 312), 150 by 36.
        const QRect area(text.widget->mapTo(text.window, part.topLeft()) * scale, part.size() * scale);
        const QColor behind = colourBehind(drawn, area);
        const double ratio = strongestContrast(drawn, area, behind);
        // A failure reads, for example, "3.87:1 on #ffffff": the best ratio found and the colour
        // measured behind the text.
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1:1 on %2").arg(ratio, 0, 'f', 2).arg(behind.name())));
    }
};

QTEST_MAIN(tst_TextContrast)
#include "tst_TextContrast.moc"
