// Renders every component of the design system in the light and the dark
// appearance to PNG files, for looking at (scripts/screenshots).

#include "design/AmbientBackdrop.h"
#include "design/Appearance.h"
#include "design/BusyIndicator.h"
#include "design/ByteCountFormat.h"
#include "design/Callout.h"
#include "design/Card.h"
#include "design/ChipPicker.h"
#include "design/Eyebrow.h"
#include "design/FieldBox.h"
#include "design/FileIcon.h"
#include "design/FolderChooser.h"
#include "design/FolderPickerRow.h"
#include "design/IconButton.h"
#include "design/LabeledField.h"
#include "design/Meter.h"
#include "design/Palette.h"
#include "design/Pill.h"
#include "design/PrimaryButton.h"
#include "design/QuietPlaceholder.h"
#include "design/SecondaryButton.h"
#include "design/SectionCard.h"
#include "design/SettingRow.h"
#include "design/SheetHeader.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/SymbolTile.h"
#include "design/Symbols.h"
#include "design/Theme.h"
#include "design/ThemedSecureField.h"
#include "design/ToggleSwitch.h"
#include "design/VaultAppearancePicker.h"
#include "design/VaultIcon.h"
#include "design/VaultStateLabel.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPainter>
#include <QVBoxLayout>

namespace {
// A FolderChooser whose chooseFolder completes at once with std::nullopt, whatever start URL and
// text it is given, so no dialog ever opens while the gallery is built or grabbed.
class NoChooser : public FolderChooser
{
public:
    QCoro::Task<std::optional<QUrl>> chooseFolder(std::optional<QUrl>, QString) override { co_return std::nullopt; }
};

// Section titles share one look: caption size, DemiBold, the secondary ink color, and uppercase
// text.
StyledLabel *heading(const QString &text)
{
    auto *label = new StyledLabel(text, TextStyles::font(TextStyle::caption, QFont::DemiBold), Palette::inkSecondary);
    label->setUppercase(true);
    return label;
}

// Widgets whose horizontal size policy is Expanding take the full column width; all others are
// left-aligned at their natural width. The trailing stretch keeps everything packed at the top
// when the grid row is taller than the column.
QWidget *column(const QList<QWidget *> &widgets, int spacing = 10)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget *widget : widgets)
        layout->addWidget(widget, 0, widget->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding ? Qt::Alignment() : Qt::AlignLeft);
    layout->addStretch(1);
    return box;
}

// Unlike column(), every widget keeps the layout's default alignment, and the trailing stretch
// packs the row to the left.
QWidget *row(const QList<QWidget *> &widgets, int spacing = 10)
{
    auto *box = new QWidget;
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget *widget : widgets)
        layout->addWidget(widget);
    layout->addStretch(1);
    return box;
}

// Every known symbol in a grid of tiles, then an unknown name.
class SymbolSheet : public QWidget
{
public:
    // The sheet has 12 columns of 56-pixel cells, and the row count rounds up: with 25 names, (25
    // + 11) / 12 = 3 rows, so the widget is 672 by 168.
    SymbolSheet()
    {
        m_names = Symbols::knownNames();
        // The unknown name goes last, so the final cell shows what Symbols::paint draws for a name
        // it does not know.
        m_names.append(QStringLiteral("no.such.symbol"));
        setFixedSize(12 * 56, int((m_names.size() + 11) / 12) * 56);
    }

protected:
    // Cell i sits at column i % 12 and row i / 12; for example, i = 13 lands at (56, 56). The
    // symbol is drawn at size 20 in the top 42 pixels. The name is drawn from 40 pixels down in a
    // 7-point font, wrapping anywhere because many names are wider than a cell.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setFont(TextStyles::systemFont(7, QFont::Normal));
        for (int i = 0; i < m_names.size(); ++i) {
            const QRectF cell((i % 12) * 56, (i / 12) * 56, 56, 56);
            Symbols::paint(painter, cell.adjusted(0, 0, 0, -14), m_names.at(i), resolved(Palette::ink), 20);
            painter.setPen(resolved(Palette::inkSecondary));
            painter.drawText(cell.adjusted(1, 40, -1, 0), Qt::AlignHCenter | Qt::TextWrapAnywhere, m_names.at(i));
        }
    }

private:
    // Holds the known names followed by the unknown one; its size fixes the widget's height in the
    // constructor.
    QStringList m_names;
};

// Builds three columns in row 0 of a grid and the symbol sheet across all three columns in row 1.
// It returns a parentless page that the caller owns. The chooser reference is passed on to the
// FolderPickerRow, and main keeps it alive for the whole run.
QWidget *buildGallery(NoChooser &chooser)
{
    auto *page = new QWidget;
    // Makes the page paint its palette's window color behind the components, so the grabbed PNG
    // has a background in both appearances.
    page->setAutoFillBackground(true);
    auto *grid = new QGridLayout(page);
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setHorizontalSpacing(28);
    grid->setVerticalSpacing(20);

    // Column 1: buttons, pills, eyebrow, meters, fields.
    auto *primary = new PrimaryButton(QStringLiteral("Unlock"));
    // Each button differs from a plain one by one setting: compact with a symbol, disabled, or
    // alert-tinted.
    auto *primaryCompact = new PrimaryButton(QStringLiteral("New Vault"));
    primaryCompact->setCompact(true);
    primaryCompact->setSymbol(QStringLiteral("plus"));
    auto *primaryDisabled = new PrimaryButton(QStringLiteral("Disabled"));
    primaryDisabled->setEnabled(false);
    auto *primaryAlert = new PrimaryButton(QStringLiteral("Delete"));
    primaryAlert->setTint(Palette::alert);
    auto *secondary = new SecondaryButton(QStringLiteral("Cancel"));
    auto *secondaryCompact = new SecondaryButton(QStringLiteral("Choose…"));
    secondaryCompact->setCompact(true);
    auto *secondaryDisabled = new SecondaryButton(QStringLiteral("Disabled"));
    secondaryDisabled->setEnabled(false);
    // This button goes straight into the column rather than into a row, so column() lets it span
    // the width only if it reports an Expanding horizontal policy.
    auto *full = new PrimaryButton(QStringLiteral("Full width"));
    full->setFullWidth(true);

    auto *meters = new QWidget;
    auto *meterLayout = new QVBoxLayout(meters);
    meterLayout->setContentsMargins(0, 0, 0, 0);
    // The values include out-of-range fractions (1.7 and -0.2) and a nearly empty one (0.001).
    // Anything above 0.9 uses the alert color, so 0.95 and 1.7 draw in alert while the rest draw
    // in info.
    for (double f : {0.001, 0.42, 0.95, 1.7, -0.2}) {
        auto *meter = new Meter(f, f > 0.9 ? Palette::alert : Palette::info);
        meter->setFixedWidth(200);
        meterLayout->addWidget(meter);
    }
    // Switches: off, on, and both disabled.
    QList<QWidget *> switches;
    // With enabled in the outer loop and on in the inner loop, the order comes out as off, on,
    // disabled off, disabled on.
    for (const bool enabled : {true, false})
        for (const bool on : {false, true}) {
            auto *toggle = new ToggleSwitch;
            toggle->setChecked(on);
            toggle->setEnabled(enabled);
            switches.append(toggle);
        }
    // This field is left empty so that its placeholder text shows.
    auto *plainEdit = new QLineEdit;
    plainEdit->setPlaceholderText(QStringLiteral("My Vault"));
    auto *focusedEdit = new QLineEdit(QStringLiteral("Focused field"));
    // main finds this field by its object name to give it keyboard focus before grabbing.
    focusedEdit->setObjectName(QStringLiteral("focused"));

    // The byte counts range from zero, through both sides of the first thousand, up to
    // 53'687'091'200, which is 50 × 2^30. This shows which unit steps formatByteCount takes.
    grid->addWidget(column({heading(QStringLiteral("Buttons")), row({primary, primaryCompact, primaryAlert}),
                            row({primaryDisabled, secondary, secondaryCompact, secondaryDisabled}),
                            row({new IconButton(QStringLiteral("gearshape"), QStringLiteral("Settings")),
                                 new IconButton(QStringLiteral("chevron.left"), QStringLiteral("Back")),
                                 new IconButton(QStringLiteral("square.grid.2x2"), QStringLiteral("Grid")),
                                 new IconButton(QStringLiteral("list.bullet"), QStringLiteral("List")),
                                 new BusyIndicator(16)}),
                            full, heading(QStringLiteral("Pills and eyebrow")),
                            row({new Pill(vaultStateLabel(VaultState::unlocked), {}, Palette::accent, true),
                                 new Pill(vaultStateLabel(VaultState::error), QStringLiteral("exclamationmark.triangle.fill"), Palette::alert, false),
                                 new Pill(QStringLiteral("AES-256"), QStringLiteral("lock.fill"), Palette::accent, false)}),
                            new Eyebrow(Theme::greeting()), heading(QStringLiteral("Meters: 0.001, 0.42, 0.95, 1.7, -0.2")),
                            meters, heading(QStringLiteral("Fields")), new ThemedSecureField(QStringLiteral("Password")),
                            new LabeledField(QStringLiteral("Name"), new FieldBox(plainEdit, 36)),
                            new FieldBox(focusedEdit, 36), heading(QStringLiteral("Switches")), row(switches),
                            heading(QStringLiteral("Byte counts")),
                            new StyledLabel(QStringList{formatByteCount(0), formatByteCount(999), formatByteCount(1500),
                                                        formatByteCount(2'340'000), formatByteCount(53'687'091'200)}
                                                .join(QStringLiteral(" · ")),
                                            TextStyles::font(TextStyle::callout), Palette::ink)}),
                    0, 0);

    // Column 2: cards, rows, callouts.
    auto *section = new SectionCard(QStringLiteral("General"), QStringLiteral("Ostrim Vault never creates thumbnails. Previews are drawn in memory by Ostrim Vault itself, which writes no temporary files outside the vault."));
    // The switch is the row's trailing control; its own text matches the row title.
    auto *check = new ToggleSwitch(QStringLiteral("Open Ostrim Vault at login"));
    check->setChecked(true);
    section->addRow(new SettingRow(QStringLiteral("Open Ostrim Vault at login"), {}, QStringLiteral("power"), false, check));
    auto *combo = new QComboBox;
    combo->addItems({QStringLiteral("5 minutes"), QStringLiteral("Never")});
    section->addRow(new SettingRow(QStringLiteral("Lock when your computer is idle"), QStringLiteral("No keyboard, mouse or touchpad use in any app."), QStringLiteral("timer"), true, combo));
    // The path under the home folder is only displayed. Nothing here creates it, and choosing
    // always returns no folder.
    section->addRow(new FolderPickerRow(QStringLiteral("Default location"), QUrl::fromLocalFile(QDir::homePath() + QStringLiteral("/Documents/Vaults")), true, chooser));
    // This row has no symbol, no trailing control, and a long detail, to show how the detail
    // wraps.
    section->addRow(new SettingRow(QStringLiteral("Row without symbol"), QStringLiteral("A long detail that wraps onto a second line instead of being cut off at the edge of the card."), {}, true, nullptr));
    // The 420-pixel widths give every block in this column the same edge.
    section->setFixedWidth(420);

    auto *card = new Card(16, 16);
    card->contentLayout()->addWidget(new StyledLabel(QStringLiteral("A card with padding 16"), TextStyles::font(TextStyle::headline), Palette::ink));
    card->contentLayout()->addWidget(new Meter(0.3, Palette::info));
    card->setFixedWidth(420);

    auto *warning = new Callout(QStringLiteral("icloud"), QStringLiteral("This folder is on a network or cloud file system, so the encrypted image would be stored or uploaded elsewhere. Choose a local folder to keep it on this computer only."), Palette::alert, Palette::alertSoft);
    auto *info = new Callout(QStringLiteral("info.circle.fill"), QStringLiteral("The disk image only uses space on disk as you add files."), Palette::info, Palette::infoSoft);
    warning->setFixedWidth(420);
    info->setFixedWidth(420);

    // Chip values are in gigabytes, and the label converts them to bytes. For example, 50 becomes
    // 50'000'000'000. toLongLong keeps 1000 × 1'000'000'000 = 1e12 from overflowing a 32-bit int.
    auto *chips = new ChipPicker({QVariant(10), QVariant(25), QVariant(50), QVariant(100), QVariant(250), QVariant(500), QVariant(1000)},
                                 [](const QVariant &v) { return formatByteCount(v.toLongLong() * 1'000'000'000); });
    // 50 is one of the listed values, so one chip starts selected.
    chips->setSelection(50);
    chips->setFixedWidth(300);

    grid->addWidget(column({heading(QStringLiteral("Section card")), section, heading(QStringLiteral("Card")), card,
                            heading(QStringLiteral("Callouts")), warning, info, heading(QStringLiteral("Chip picker (300 wide)")), chips},
                           12),
                    0, 1);

    // Column 3: icons, pickers, sheet, placeholder.
    QList<QWidget *> vaultIcons;
    // Each color takes every second picker symbol (indices 0, 2, 4, …), so symbols() must hold at
    // least twice as many entries as there are colors, minus one.
    for (VaultColor c : VaultColors::allCases)
        vaultIcons.append(new VaultIcon(VaultAppearancePicker::symbols().at(int(vaultIcons.size()) * 2), c, 32));
    QMimeDatabase mimes;
    // The lambda captures mimes by reference. An empty type leaves contentType at its default, as
    // for the folder, the link, and "data".
    auto fileItem = [&](const QString &name, const QString &type, bool folder = false, bool link = false) {
        FileItem item;
        item.name = name;
        item.isDirectory = folder;
        item.isSymbolicLink = link;
        if (!type.isEmpty())
            item.contentType = mimes.mimeTypeForName(type);
        return item;
    };
    QList<QWidget *> fileIcons = {
        new FileIcon(fileItem(QStringLiteral("Folder"), {}, true), 40),
        new FileIcon(fileItem(QStringLiteral("a.txt"), QStringLiteral("text/plain")), 40),
        new FileIcon(fileItem(QStringLiteral("a.png"), QStringLiteral("image/png")), 40),
        new FileIcon(fileItem(QStringLiteral("a.pdf"), QStringLiteral("application/pdf")), 40),
        new FileIcon(fileItem(QStringLiteral("a.mp3"), QStringLiteral("audio/mpeg")), 40),
        new FileIcon(fileItem(QStringLiteral("link"), {}, false, true), 40),
        new FileIcon(fileItem(QStringLiteral("data"), {}), 40),
    };

    // In the footer, the stretch is added first so that Cancel and Create sit at the right edge,
    // in that order.
    auto *sheet = new SheetScaffold;
    sheet->setHeader(new SheetHeader(QStringLiteral("New Vault"), QStringLiteral("An encrypted disk image that only opens with your password."),
                                     new SymbolTile(QStringLiteral("lock.shield.fill"), Palette::accent, Palette::accentSoft, 40)));
    sheet->addContent(new LabeledField(QStringLiteral("Name"), new FieldBox(new QLineEdit(QStringLiteral("Taxes")), 36)));
    sheet->addContent(new VaultAppearancePicker(QStringLiteral("heart.fill"), VaultColor::purple));
    sheet->footerLayout()->addStretch(1);
    sheet->footerLayout()->addWidget(new SecondaryButton(QStringLiteral("Cancel")));
    sheet->footerLayout()->addWidget(new PrimaryButton(QStringLiteral("Create")));
    sheet->setFixedSize(460, 330);

    auto *placeholder = new QuietPlaceholder(QStringLiteral("lock.shield"), QStringLiteral("No Vault Selected"),
                                             QStringLiteral("Select a vault in the sidebar.\nOr create a new one."));
    placeholder->setFixedSize(460, 140);

    auto *backdrop = new AmbientBackdrop(Palette::accent, QPointF(0.3, 0.3), QPointF(0.5, 0.5), 120);
    backdrop->setFixedSize(460, 120);

    grid->addWidget(column({heading(QStringLiteral("Vault icons")), row(vaultIcons, 8),
                            row({new SymbolTile(QStringLiteral("key.fill"), Palette::accent, Palette::accentSoft, 40),
                                 new SymbolTile(QStringLiteral("exclamationmark.triangle.fill"), Palette::alert, Palette::alertSoft, 28),
                                 new SymbolTile(QStringLiteral("info.circle.fill"), Palette::info, Palette::infoSoft, 28)}),
                            heading(QStringLiteral("File icons")), row(fileIcons, 8), heading(QStringLiteral("Sheet scaffold")), sheet,
                            heading(QStringLiteral("Placeholder")), placeholder, heading(QStringLiteral("Backdrop")), backdrop},
                           10),
                    0, 2);

    // The symbol sheet spans row 1 across all three grid columns.
    auto *symbols = new SymbolSheet;
    grid->addWidget(column({heading(QStringLiteral("Symbols (the last is an unknown name)")), symbols}), 1, 0, 1, 3);
    return page;
}
} // namespace

int main(int argc, char **argv)
{
    // The QApplication must exist before any widget or style is created.
    QApplication application(argc, argv);
    Appearance::installStyle();
    // Images go to the folder given as the first argument, or to the current directory. The result
    // of mkpath is not checked; if the folder cannot be made, the failing save below reports it.
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);
    NoChooser chooser;
    QWidget *gallery = buildGallery(chooser);
    // The window is shown and activated before focus is set, so the "focused" field can hold focus
    // and draw its focused state in both images.
    gallery->show();
    gallery->activateWindow();
    if (auto *focused = gallery->findChild<QLineEdit *>(QStringLiteral("focused")))
        focused->setFocus();
    // Light is rendered first, then dark, producing design-light.png and design-dark.png.
    for (bool dark : {false, true}) {
        Appearance::shared().setDark(dark);
        // The page is resized to its layout's size hint after each switch, so the grab covers the
        // whole page.
        gallery->adjustSize();
        // Let the focus ring's animation finish.
        QElapsedTimer settle;
        settle.start();
        // For 400 ms, events are processed in slices of at most 50 ms, which also lets queued
        // layout and repaint work run before the grab.
        while (settle.elapsed() < 400)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        const QString file = QStringLiteral("%1/design-%2.png").arg(folder, dark ? QStringLiteral("dark") : QStringLiteral("light"));
        // grab() renders the page into a pixmap. If dark fails to save, the light image has
        // already been written.
        if (!gallery->grab().save(file))
            return 1;
        qInfo("%s", qPrintable(file));
    }
    return 0;
}
