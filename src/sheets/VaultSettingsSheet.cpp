/*
 * Builds the vault settings dialog on top of a VaultSettingsForm, which holds the state while the
 * widgets only show it and pass input on. The constructor creates the form, then the header, five
 * cards and the footer, and ends with a first refresh. From then on, every changed signal from the
 * form calls refresh, which copies the form's values and allowed controls back into the widgets,
 * and presentSubSheet, which opens any sub-sheet the form asks for. Buttons and pickers call the
 * form's setters and actions. The name is committed on Return, on losing focus, on Done and on
 * closing, but never while work runs.
 */
#include "VaultSettingsSheet.h"

#include "AutoLockPicker.h"
#include "ChangePasswordSheet.h"
#include "EnableFingerprintSheet.h"
#include "IncreaseCapacitySheet.h"
#include "NameAndAppearanceCard.h"
#include "StorageDetails.h"

#include "design/AlertStyle.h"
#include "design/Appearance.h"
#include "design/ElidedLabel.h"
#include "design/FolderChooser.h"
#include "design/HomePath.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/SectionCard.h"
#include "design/SettingRow.h"
#include "design/SheetHeader.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/TextStyle.h"
#include "design/ToggleSwitch.h"
#include "design/VaultAppearancePicker.h"
#include "design/VaultIcon.h"
#include "model/Localized.h"
#include "design/ShownVaultName.h"
#include "vaults/VaultController.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextLayout>
#include <QVBoxLayout>

namespace {
// Copying from a label that shows a shortened path copies the whole path.
class WholePathCopy : public QObject
{
public:
    // Key of the dynamic property that stores the unshortened path on the label. refresh sets it
    // and copy reads it, so a copy never takes the elided text shown on screen.
    static constexpr const char *property = "wholePath";

    using QObject::QObject;

    static void copy(const QObject *label)
    {
        QGuiApplication::clipboard()->setText(label->property(property).toString());
    }

protected:
    // Accepting ShortcutOverride makes the copy key arrive as a KeyPress instead of firing a
    // window shortcut. Returning true for both events keeps QLabel's own copy, which would take
    // the elided text, from running. Only the KeyPress actually copies.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const bool copyKey = (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)
            && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Copy);
        if (!copyKey)
            return false;
        if (event->type() == QEvent::KeyPress)
            copy(watched);
        event->accept();
        return true;
    }
};

// Pixel width that the location path is elided to in the middle.
constexpr int locationWidth = 300;

SecondaryButton *compactButton(const QString &text)
{
    auto *button = new SecondaryButton(text);
    button->setCompact(true);
    // Without autoDefault, a focused button does not become the dialog's default, so Return does
    // not press it.
    button->setAutoDefault(false);
    return button;
}

// A row with a hairline along its top, from the leading inset to the edge.
class RuledRow : public QWidget
{
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // A one-pixel-high strip at the top edge, running from the setting-row inset to the right
        // edge, so its width is the row width minus that inset.
        painter.fillRect(QRectF(SettingRow::inset, 0, width() - SettingRow::inset, 1), resolved(Palette::hairline));
    }
};

// The text as it fits in two lines `width` wide, the end of the second
// shortened when it does not.
QString withinTwoLines(const QString &text, const QFont &font, int width)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    // Lays out at most three lines. Seeing a third line is enough to know the text does not fit in
    // two.
    QTextLine line = layout.createLine();
    int secondStart = -1;
    int lines = 0;
    for (; line.isValid() && lines < 3; line = layout.createLine(), ++lines) {
        line.setLineWidth(width);
        // Remembers where the second line starts, so the first line can be kept whole.
        if (lines == 1)
            secondStart = line.textStart();
    }
    layout.endLayout();
    // Text that fits in one or two lines, including empty text, comes back unchanged.
    if (lines < 3)
        return text;
    // The first line is kept as laid out, and everything after it is squeezed into one line with
    // an ellipsis. Five wrapped lines therefore become the first line plus one elided line.
    return text.left(secondStart) + QFontMetrics(font).elidedText(text.mid(secondStart), Qt::ElideRight, width);
}

void dim(QWidget *row)
{
    // The effect is parented to the row, so it goes away when the row is deleted.
    auto *effect = new QGraphicsOpacityEffect(row);
    effect->setOpacity(0.7);
    row->setGraphicsEffect(effect);
}
} // namespace

VaultSettingsSheet::VaultSettingsSheet(VaultManager &manager, VaultSettingsForm::Vault vault,
                                       VaultSettingsForm::Environment environment, QWidget *parent)
    : SheetDialog(QSize(540, 580), parent)
    , m_manager(manager)
{
    // With no chooser supplied, the sheet makes its own and keeps it in m_ownChooser. Its pointer
    // is stored into the environment before the environment is moved into the form.
    if (!environment.chooser) {
        m_ownChooser = std::make_unique<DialogFolderChooser>(this);
        environment.chooser = m_ownChooser.get();
    }
    m_form = new VaultSettingsForm(manager, std::move(vault), std::move(environment), this);
    setWindowTitle(localized("Vault settings"));
    m_icon = new VaultIcon(m_form->symbol(), m_form->color(), 48);
    m_header = new SheetHeader(shownVaultName(m_form->vault()->record().name), localized("Vault settings"), m_icon);
    // The cards are added in the order they appear from top to bottom. The fingerprint holder
    // stays empty until the refresh at the end of the constructor.
    scaffold()->setHeader(m_header);
    scaffold()->addContent(appearanceCard());
    scaffold()->addContent(securityCard());
    scaffold()->addContent(storageCardWidget());
    scaffold()->addContent(diskImageCard());
    scaffold()->addContent(removeCard());
    buildStatusFooter();

    // Connected before presentSubSheet, so the widgets are brought up to date before a sub-sheet
    // opens over them.
    connect(m_form, &VaultSettingsForm::changed, this, &VaultSettingsSheet::refresh);
    connect(m_form, &VaultSettingsForm::changed, this, &VaultSettingsSheet::presentSubSheet);
    // Calls the base class accept directly. This skips this class's accept, which commits and
    // refuses while work runs.
    connect(m_form, &VaultSettingsForm::finished, this, [this] { QDialog::accept(); });
    // Fills everything the cards were not built with, such as the controls' enabled states, the
    // location and the fingerprint row.
    refresh();
}

VaultSettingsSheet::~VaultSettingsSheet() = default;

QLineEdit *VaultSettingsSheet::nameField() const
{
    return m_nameCard->nameField();
}

VaultAppearancePicker *VaultSettingsSheet::appearancePicker() const
{
    return m_nameCard->appearancePicker();
}

QWidget *VaultSettingsSheet::appearanceCard()
{
    // The card starts with the form's current values. Later values reach it through showValues in
    // refresh.
    m_nameCard = new NameAndAppearanceCard(localized("Appearance"), m_form->name(), m_form->symbol(), m_form->color());
    // Lets eventFilter commit the name on Return and on focus loss.
    nameField()->installEventFilter(this);
    // textEdited fires only for typing, not for setText, so showValues in refresh does not feed
    // the name back into the form.
    connect(nameField(), &QLineEdit::textEdited, m_form, &VaultSettingsForm::setName);
    connect(appearancePicker(), &VaultAppearancePicker::symbolChanged, m_form, &VaultSettingsForm::setSymbol);
    connect(appearancePicker(), &VaultAppearancePicker::colorChanged, m_form, &VaultSettingsForm::setColor);
    return m_nameCard;
}

QWidget *VaultSettingsSheet::securityCard()
{
    auto *card = new SectionCard(localized("Security"), QString());
    m_autoLock = new AutoLockPicker;
    card->addRow(new SettingRow(localized("Lock automatically"),
                                localized("When no one has used this computer, in any app, for this long."),
                                QStringLiteral("timer"), false, m_autoLock));
    // The holder keeps the fingerprint row's place between the lock and password rows.
    // rebuildFingerprintRow swaps rows inside it.
    m_fingerprintHolder = new QWidget;
    auto *holder = new QVBoxLayout(m_fingerprintHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    card->addRow(m_fingerprintHolder);
    m_changePassword = compactButton(localized("Change…"));
    card->addRow(new SettingRow(localized("Password"), QString(), QStringLiteral("key"), true, m_changePassword));

    connect(m_autoLock, &AutoLockPicker::preferenceChosen, m_form, &VaultSettingsForm::setAutoLock);
    // Using the form as the context object drops the connection if the form is destroyed.
    connect(m_changePassword, &QPushButton::clicked, m_form,
            [this] { m_form->openSubSheet(VaultSettingsForm::SubSheet::changePassword); });
    return card;
}

QWidget *VaultSettingsSheet::storageCardWidget()
{
    // Only the first footer text. refresh rewrites it whenever the form changes.
    m_storageCard = new SectionCard(localized("Storage"), m_form->storageFooter());
    m_storage = new StorageDetails;
    m_storageCard->addRow(m_storage);
    m_increase = compactButton(localized("Increase…"));
    m_storageCard->addRow(new SettingRow(localized("Capacity"), QString(),
                                         QStringLiteral("arrow.up.left.and.arrow.down.right"), true, m_increase));
    connect(m_increase, &QPushButton::clicked, m_form,
            [this] { m_form->openSubSheet(VaultSettingsForm::SubSheet::increaseCapacity); });
    return m_storageCard;
}

QWidget *VaultSettingsSheet::diskImageCard()
{
    auto *card = new SectionCard(localized("Disk image"), QString());
    m_location = new StyledLabel(QString(), TextStyles::font(TextStyle::callout), Palette::inkSecondary);
    m_location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label shows the path cut in the middle; copying takes it whole.
    m_location->installEventFilter(new WholePathCopy(m_location));
    // A custom menu replaces QLabel's built-in one, whose Copy would take the shortened text.
    m_location->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_location, &QWidget::customContextMenuRequested, m_location, [label = m_location](const QPoint &at) {
        auto *menu = new QMenu(label);
        // The menu is parented to the label and deletes itself on close, so repeated right-clicks
        // do not pile up menus.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(localized("Copy"), label, [label] { WholePathCopy::copy(label); });
        menu->popup(label->mapToGlobal(at));
    });
    m_location->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    card->addRow(new SettingRow(localized("Location"), QString(), QStringLiteral("internaldrive"), false, m_location));

    // Below a hairline from the leading inset to the edge.
    auto *buttons = new RuledRow;
    auto *row = new QHBoxLayout(buttons);
    row->setContentsMargins(16, 13, 16, 12);
    row->setSpacing(8);
    m_show = compactButton(localized("Show in File Manager"));
    m_move = compactButton(localized("Move…"));
    m_backUp = compactButton(localized("Back Up…"));
    row->addWidget(m_show);
    row->addWidget(m_move);
    row->addWidget(m_backUp);
    row->addStretch(1);
    card->addRow(buttons);

    connect(m_show, &QPushButton::clicked, m_form, &VaultSettingsForm::showInFileManager);
    connect(m_move, &QPushButton::clicked, m_form, &VaultSettingsForm::move);
    connect(m_backUp, &QPushButton::clicked, m_form, &VaultSettingsForm::backUp);
    return card;
}

QWidget *VaultSettingsSheet::removeCard()
{
    auto *card = new SectionCard(localized("Remove"), QString());
    m_remove = compactButton(localized("Remove…"));
    card->addRow(new SettingRow(localized("Remove from Ostrim Vault"), localized("Keeps the encrypted disk image where it is."),
                                QStringLiteral("minus.circle"), false, m_remove));
    m_delete = new PrimaryButton(localized("Delete…"));
    m_delete->setCompact(true);
    m_delete->setTint(Palette::alert);
    m_delete->setAutoDefault(false);
    card->addRow(new SettingRow(localized("Delete Vault"), localized("Moves the disk image to the Trash."),
                                QStringLiteral("trash"), true, m_delete));
    connect(m_remove, &QPushButton::clicked, this, [this] { confirm(false); });
    connect(m_delete, &QPushButton::clicked, this, [this] { confirm(true); });
    return card;
}

void VaultSettingsSheet::buildStatusFooter()
{
    buildFooter(localized("Done"), QString(), false);
    // The Done button created by buildFooter. refresh enables it according to the form's controls.
    m_done = primaryButton();
    // After the spinner and its text: the success message.
    auto *message = new QWidget;
    auto *layout = new QHBoxLayout(message);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_statusSymbol = new SymbolView(QStringLiteral("checkmark.circle.fill"), TextStyles::pixelSize(TextStyle::callout),
                                    Palette::accent);
    layout->addWidget(m_statusSymbol, 0, Qt::AlignTop);
    m_status = new StyledLabel(QString(), TextStyles::font(TextStyle::callout), Palette::accentText);
    m_status->setWraps(true);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_status->setMaximumWidth(340);
    layout->addWidget(m_status, 1);
    // Hidden until refresh finds a message and no work running.
    message->setVisible(false);
    // It takes nearly all the room the footer has, so that it wraps late.
    scaffold()->footerLayout()->insertWidget(2, message, 10, Qt::AlignVCenter);
    // Done goes through this class's accept, so it commits and is ignored while work runs.
    connect(m_done, &QPushButton::clicked, this, &VaultSettingsSheet::accept);
}

void VaultSettingsSheet::rebuildFingerprintRow()
{
    const bool withSwitch = m_form->hasFingerprintSwitch();
    // refresh calls this every time. The row is rebuilt only on the first call or when the switch
    // appears or disappears.
    if (m_fingerprintRow && withSwitch == m_shownSwitch)
        return;
    // Deleting the row also deletes its switch. The pointer is cleared next so refresh cannot
    // touch a deleted switch.
    delete m_fingerprintRow;
    m_fingerprintSwitch = nullptr;
    m_shownSwitch = withSwitch;
    const QString label = localized("Unlock with Fingerprint");
    if (withSwitch) {
        m_fingerprintSwitch = new ToggleSwitch(label);
        // The switch shows the record: turning it on opens the fingerprint
        // sheet, and it stays off until that sheet succeeds.
        connect(m_fingerprintSwitch, &ToggleSwitch::clicked, m_form, [this](bool on) {
            m_form->setFingerprintOn(on);
            // Puts the switch back to the form's value even when the form emitted no change, so
            // turning it on leaves it off until the fingerprint sheet succeeds.
            refresh();
        });
        m_fingerprintRow = new SettingRow(label, localized("Other computers still need the password."),
                                          QStringLiteral("touchid"), true, m_fingerprintSwitch);
    } else {
        m_fingerprintRow = new SettingRow(label, localized("Not available on this computer."), QStringLiteral("touchid"),
                                          true, nullptr);
        // Without a reader the row only explains why, and is shown faded.
        dim(m_fingerprintRow);
    }
    m_fingerprintHolder->layout()->addWidget(m_fingerprintRow);
    // A switch made later still comes between the picker and the password
    // in the Tab order, where it stands.
    if (m_fingerprintSwitch)
        setTabOrder(m_autoLock, m_fingerprintSwitch);
}

void VaultSettingsSheet::presentSubSheet()
{
    // Runs on every change. m_subSheet is a QPointer, so it clears only once the open sheet object
    // is destroyed, and until then no second sheet opens.
    const auto wanted = m_form->activeSheet();
    if (!wanted || m_subSheet)
        return;
    // The sub-sheets report as this sheet does.
    SheetDialog *sheet = nullptr;
    switch (*wanted) {
    case VaultSettingsForm::SubSheet::changePassword:
        sheet = new ChangePasswordSheet(m_manager, m_form->vault(), m_form->actions(), this);
        break;
    case VaultSettingsForm::SubSheet::enableFingerprint:
        sheet = new EnableFingerprintSheet(m_manager, m_form->vault(), m_form->actions(), this);
        break;
    case VaultSettingsForm::SubSheet::increaseCapacity:
        sheet = new IncreaseCapacitySheet(m_manager, m_form->vault(), m_form->actions(), this);
        break;
    }
    m_subSheet = sheet;
    // Tells the form the sub-sheet closed, so its active sheet can change again.
    connect(sheet, &QDialog::finished, m_form, &VaultSettingsForm::subSheetClosed);
    sheet->open();
}

void VaultSettingsSheet::confirm(bool deleting)
{
    // Only one question at a time. m_confirmation clears when the box deletes itself on close.
    if (m_confirmation)
        return;
    const QString name = m_form->vault()->record().name;
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    QPushButton *act = nullptr;
    if (deleting) {
        box->setText(localized("Delete “%1”?").arg(shownVaultName(name)));
        box->setInformativeText(localized("The encrypted disk image will be moved to the Trash. When you empty the "
                                          "Trash, everything in this vault is permanently lost."));
        act = box->addButton(localized("Move Disk Image to Trash"), QMessageBox::DestructiveRole);
    } else {
        box->setText(localized("Remove “%1” from Ostrim Vault?").arg(shownVaultName(name)));
        box->setInformativeText(localized("The encrypted disk image stays at its current location. You can add it "
                                          "again later with Open Existing Vault."));
        act = box->addButton(localized("Remove"), QMessageBox::AcceptRole);
    }
    QPushButton *cancel = box->addButton(localized("Cancel"), QMessageBox::RejectRole);
    // Return and Escape both pick Cancel, so only an explicit click removes or deletes.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    styleAlert(box);
    // Cancel and any other button fall through. Only the act button starts the form's work.
    connect(box, &QMessageBox::buttonClicked, m_form, [this, act, deleting](QAbstractButton *button) {
        if (button != act)
            return;
        if (deleting)
            m_form->deleteVault();
        else
            m_form->remove();
    });
    m_confirmation = box;
    box->open();
}

bool VaultSettingsSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == nameField()) {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            // Return in the name commits it and leaves the sheet open.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                m_form->commit();
                return true;
            }
        } else if (event->type() == QEvent::FocusOut) {
            // Focus loss commits but is still passed on, so the field handles it normally.
            m_form->commit();
        }
    }
    return SheetDialog::eventFilter(watched, event);
}

void VaultSettingsSheet::closeEvent(QCloseEvent *event)
{
    // Work under way is not interrupted. The name is left uncommitted and the sheet closes anyway.
    if (!m_form->working())
        m_form->commit();
    event->accept();
    // Calls QDialog::done directly, past the reject override that refuses while work runs.
    QDialog::done(QDialog::Rejected);
}

void VaultSettingsSheet::accept()
{
    // Refuses both Done and Escape while the form reports work under way.
    if (m_form->working())
        return;
    m_form->commit();
    QDialog::accept();
}

void VaultSettingsSheet::reject()
{
    // Escape behaves exactly like Done: it commits and closes, and does nothing while work runs.
    accept();
}

void VaultSettingsSheet::refresh()
{
    const VaultSettingsForm &form = *m_form;
    const VaultRecord &record = form.vault()->record();
    const VaultSettingsForm::Controls controls = form.controls();

    m_header->title()->setText(shownVaultName(record.name));
    m_icon->setSymbol(form.symbol());
    m_icon->setColor(form.color());
    m_nameCard->showValues(form.name(), form.symbol(), form.color());

    m_autoLock->setDefaultTitle(form.defaultAutoLockTitle());
    m_autoLock->setPreference(form.autoLock());
    rebuildFingerprintRow();
    if (m_fingerprintSwitch) {
        // Blocked so that setting the state from code sends nothing back to the form.
        const QSignalBlocker quiet(m_fingerprintSwitch);
        m_fingerprintSwitch->setChecked(form.isFingerprintOn());
    }
    m_changePassword->setEnabled(controls.changePassword);

    m_storageCard->footerLabel()->setText(form.storageFooter());
    m_storage->setFigures(form.storageFigures());
    m_increase->setEnabled(controls.increaseCapacity);

    // The whole path, with the home folder abbreviated, goes to the tooltip, the accessible name
    // and the copy property. Only the visible text is elided.
    const QString path = abbreviatingHome(record.imagePath);
    m_location->setText(QFontMetrics(m_location->font()).elidedText(path, Qt::ElideMiddle, locationWidth));
    m_location->setToolTip(path);
    m_location->setAccessibleName(path);
    m_location->setProperty(WholePathCopy::property, path);
    m_show->setEnabled(controls.showInFileManager);
    m_move->setEnabled(controls.move);
    m_backUp->setEnabled(controls.backUp);
    m_remove->setEnabled(controls.remove);
    m_delete->setEnabled(controls.deleteVault);

    // The footer: the work under way, else the last success.
    setProgressText(form.working().value_or(QString()));
    setWorking(form.working().has_value());
    // At most two lines; the whole message is its tooltip.
    const QString message = form.message().value_or(QString());
    m_status->setText(withinTwoLines(message, m_status->font(), m_status->maximumWidth()));
    m_status->setToolTip(message);
    // The message shows only when a message exists and no work runs. Its parent is the holder
    // widget built in buildStatusFooter.
    m_status->parentWidget()->setVisible(!form.working() && form.message());
    m_done->setEnabled(controls.done);
    // Disables the scaffold's widgets for as long as work runs.
    scaffold()->setEnabled(!form.working());
}
