/*
 * Builds the widgets of the "New Vault" sheet over a CreateVaultForm and redraws them from it. The
 * constructor builds four cards in order (name and look, password, storage, fingerprint), wires
 * each input to a form setter, and connects changed to refresh(). refresh() pushes every form
 * value back into the widgets. It builds the fingerprint row only once availability is known or
 * when it changes. While the form is creating, the sheet cannot be dismissed and its contents are
 * disabled; finished accepts the dialog.
 */
#include "CreateVaultSheet.h"

#include "GigabyteField.h"
#include "MessageLine.h"
#include "PasswordField.h"
#include "PasswordStrengthMeter.h"

#include "design/Callout.h"
#include "design/ChipPicker.h"
#include "design/CloudLocation.h"
#include "design/Fader.h"
#include "design/FieldBox.h"
#include "design/FolderPickerRow.h"
#include "design/LabeledField.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/SectionCard.h"
#include "design/SettingRow.h"
#include "design/SheetHeader.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "design/ToggleSwitch.h"
#include "design/VaultAppearancePicker.h"
#include "design/VaultIcon.h"
#include "model/Localized.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {
// A padded column inside a card.
QWidget *stack(int spacing, QVBoxLayout **layout)
{
    // The caller gets the new layout through the out-parameter and adds rows to it; the 16-pixel
    // margins pad the content inside the card.
    auto *box = new QWidget;
    *layout = new QVBoxLayout(box);
    (*layout)->setContentsMargins(16, 16, 16, 16);
    (*layout)->setSpacing(spacing);
    return box;
}
} // namespace

// The form exists before any card is built, so the cards can start from its default symbol, color
// and location.
CreateVaultSheet::CreateVaultSheet(VaultManager &manager, CreateVaultForm::Environment environment,
                                   FolderChooser &chooser, QWidget *parent)
    : SheetDialog(QSize(540, 580), parent)
    , m_form(new CreateVaultForm(manager, std::move(environment), this))
{
    setWindowTitle(localized("New Vault"));
    m_icon = new VaultIcon(m_form->symbol(), m_form->color(), 48);
    m_icon->setColorTransition(150);
    scaffold()->setHeader(new SheetHeader(localized("New Vault"),
                                          localized("An encrypted disk image that only opens with your password."), m_icon));
    // The cards appear on the sheet in the order they are added here.
    scaffold()->addContent(vaultCard());
    scaffold()->addContent(passwordCard());
    scaffold()->addContent(storageCard(chooser));
    scaffold()->addContent(fingerprintCard());
    addErrorCallout();
    buildFooter(localized("Create Vault"), localized("Creating encrypted disk image…"));
    // The form is asked each time the sheet might be dismissed, so closing is refused exactly
    // while m_isCreating is set.
    setCanDismiss([this] { return m_form->canDismiss(); });

    // Below the fields, at the sheet's size out of view until brought in.
    scaffold()->revealWhenShown(m_passwordCard->strengthRow());
    scaffold()->revealWhenShown(m_passwordCard->messageLine());
    // create() checks canCreate() itself, so a click cannot start a second creation while one is
    // running.
    connect(primaryButton(), &QPushButton::clicked, m_form, &CreateVaultForm::create);
    connect(m_form, &CreateVaultForm::changed, this, &CreateVaultSheet::refresh);
    connect(m_form, &CreateVaultForm::finished, this, &QDialog::accept);
    // The first redraw runs without waiting for a signal; it also builds the fingerprint row,
    // because m_fingerprintRow is still null.
    refresh();
}

QWidget *CreateVaultSheet::vaultCard()
{
    m_nameCard = new NameAndAppearanceCard(localized("Vault"), QString(), m_form->symbol(), m_form->color());
    m_nameCard->nameField()->setPlaceholderText(localized("Private Files"));
    // textEdited fires only on the user's own edits, not when the text is set from code, so
    // showValues() in refresh() does not feed back into setName.
    connect(m_nameCard->nameField(), &QLineEdit::textEdited, m_form, &CreateVaultForm::setName);
    connect(m_nameCard->appearancePicker(), &VaultAppearancePicker::symbolChanged, m_form, &CreateVaultForm::setSymbol);
    connect(m_nameCard->appearancePicker(), &VaultAppearancePicker::colorChanged, m_form, &CreateVaultForm::setColor);
    return m_nameCard;
}

QWidget *CreateVaultSheet::passwordCard()
{
    m_passwordCard = new PasswordCard(localized("Password"), {localized("Password"), localized("Confirm password")});
    // The strength row starts hidden; from here on the Fader shows or hides it as refresh() asks.
    m_passwordCard->strengthRow()->setVisible(false);
    m_strengthFade = new Fader(m_passwordCard->strengthRow(), 150);
    m_passwordCard->addBelow(new Callout(QStringLiteral("exclamationmark.triangle.fill"),
                                         localized("If you forget this password, the files in this vault can’t be "
                                                   "recovered. Not even the makers of Ostrim Vault can unlock it."),
                                         Palette::alert, Palette::alertSoft));

    connect(passwordField(), &PasswordField::edited, m_form, &CreateVaultForm::setPassword);
    connect(confirmationField(), &PasswordField::edited, m_form, &CreateVaultForm::setConfirmation);
    // Return in the confirmation field creates the vault, with the same checks as the button.
    connect(confirmationField(), &PasswordField::submitted, m_form, &CreateVaultForm::create);
    return m_passwordCard;
}

QWidget *CreateVaultSheet::storageCard(FolderChooser &chooser)
{
    auto *card = new SectionCard(localized("Storage"),
                                 localized("This is the maximum size the vault can grow to. The disk image only uses "
                                           "space on disk as you add files."));
    QVBoxLayout *layout;
    QWidget *content = stack(12, &layout);
    layout->addWidget(new StyledLabel(localized("Maximum size"), TextStyles::font(TextStyle::callout, QFont::Medium), Palette::ink));
    // The presets travel as ints wrapped in QVariant; both the display lambda and the selection
    // handler turn them back into CapacityPreset.
    QList<QVariant> presets;
    for (const CapacityPreset preset : CapacityPresets::allCases)
        presets.append(QVariant::fromValue(int(preset)));
    m_presets = new ChipPicker(presets, [](const QVariant &value) {
        return CapacityPresets::displayName(CapacityPreset(value.toInt()));
    });
    layout->addWidget(m_presets);

    m_customRow = new QWidget;
    auto *row = new QHBoxLayout(m_customRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_customSize = new GigabyteField(localized("Size"));
    row->addWidget(m_customSize->boxed(110, 32));
    row->addWidget(new StyledLabel(localized("GB"), TextStyles::font(TextStyle::body), Palette::inkSecondary));
    // This warning's visibility is set in refresh() from isCapacityTooSmall(), not from the typed
    // text directly.
    m_sizeWarning = new StyledLabel(localized("At least 0.1 GB"), TextStyles::font(TextStyle::caption), Palette::alertText);
    row->addWidget(m_sizeWarning);
    row->addStretch(1);
    layout->addWidget(m_customRow);
    card->addRow(content);

    // The row starts at the form's location, turned into a local-file URL.
    m_location = new FolderPickerRow(localized("Location"), QUrl::fromLocalFile(m_form->location()), true, chooser);
    card->addRow(m_location);

    // The callout sits in a holder with its own margins; refresh() shows or hides that holder
    // through parentWidget(), so the margins go along with it.
    auto *cloudHolder = new QWidget;
    auto *cloudLayout = new QVBoxLayout(cloudHolder);
    cloudLayout->setContentsMargins(12, 0, 12, 12);
    m_cloud = new Callout(QStringLiteral("icloud"), CloudLocation::warningText(), Palette::alert, Palette::alertSoft);
    cloudLayout->addWidget(m_cloud);
    card->addRow(cloudHolder);

    connect(m_presets, &ChipPicker::selectionChanged, m_form,
            [this](const QVariant &value) { m_form->setPreset(CapacityPreset(value.toInt())); });
    connect(m_customSize, &GigabyteField::typed, m_form, &CreateVaultForm::setCustomGigabytes);
    // toLocalFile() gives an empty string for a URL that is not a local file, and that empty path
    // is what the form receives.
    connect(m_location, &FolderPickerRow::urlChanged, m_form,
            [this](const QUrl &url) { m_form->setLocation(url.toLocalFile()); });
    return card;
}

QWidget *CreateVaultSheet::fingerprintCard()
{
    auto *card = new SectionCard(localized("Fingerprint"), QString());
    // The holder starts empty; refresh() adds the fingerprint row to it.
    m_fingerprintHolder = new QWidget;
    auto *layout = new QVBoxLayout(m_fingerprintHolder);
    layout->setContentsMargins(0, 0, 0, 0);
    card->addRow(m_fingerprintHolder);
    return card;
}

void CreateVaultSheet::showEvent(QShowEvent *event)
{
    SheetDialog::showEvent(event);
    nameField()->setFocus(Qt::OtherFocusReason);
}

// Runs on every change, so each widget is redrawn from the form however the change came about.
void CreateVaultSheet::refresh()
{
    const CreateVaultForm &form = *m_form;
    m_icon->setSymbol(form.symbol());
    m_icon->setColor(form.color());
    m_nameCard->showValues(form.name(), form.symbol(), form.color());

    passwordField()->showText(form.password());
    confirmationField()->showText(form.confirmation());
    m_strengthFade->setShown(!form.password().isEmpty());
    strengthMeter()->setPassword(form.password());
    passwordMessage()->setMessage(form.passwordMessage());

    m_presets->setSelection(QVariant::fromValue(int(form.preset())));
    m_customRow->setVisible(form.preset() == CapacityPreset::custom);
    m_customSize->showValue(form.customGigabytes());
    m_sizeWarning->setVisible(form.isCapacityTooSmall());
    // The URL is written only when it differs from the form's path, so a folder the user has just
    // picked is not set back onto the row.
    if (m_location->url().toLocalFile() != form.location())
        m_location->setUrl(QUrl::fromLocalFile(form.location()));
    m_cloud->parentWidget()->setVisible(form.isCloudLocation());

    // The row is built anew when availability becomes known.
    if (!m_fingerprintRow || m_shownFingerprint != form.isFingerprintAvailable()) {
        // Deleting the old row is harmless on the first pass, when the pointer is null. The switch
        // pointer is then cleared so the unavailable branch leaves none behind.
        delete m_fingerprintRow;
        m_fingerprintSwitch = nullptr;
        m_shownFingerprint = form.isFingerprintAvailable();
        const QString label = localized("Unlock with Fingerprint");
        if (m_shownFingerprint) {
            m_fingerprintSwitch = new ToggleSwitch(label);
            connect(m_fingerprintSwitch, &ToggleSwitch::toggled, m_form, &CreateVaultForm::setEnableFingerprint);
            m_fingerprintRow = new SettingRow(label,
                                              localized("Your password is kept in your keyring, and Ostrim Vault asks "
                                                        "for your fingerprint before using it. Other computers still "
                                                        "need the password."),
                                              QStringLiteral("touchid"), false, m_fingerprintSwitch);
        } else {
            m_fingerprintRow = new SettingRow(label, localized("Not available on this computer."),
                                              QStringLiteral("touchid"), false, nullptr);
            // The effect is parented to the row, so it is deleted along with the row when
            // availability changes again.
            auto *dim = new QGraphicsOpacityEffect(m_fingerprintRow);
            dim->setOpacity(0.7);
            m_fingerprintRow->setGraphicsEffect(dim);
        }
        m_fingerprintHolder->layout()->addWidget(m_fingerprintRow);
        // Made after the footer, the switch still follows the location in
        // the Tab order, where it stands.
        if (m_fingerprintSwitch)
            setTabOrder(m_location->chooseButton(), m_fingerprintSwitch);
    }
    // The switch is set from the form on each redraw, including right after it is rebuilt.
    if (m_fingerprintSwitch)
        m_fingerprintSwitch->setChecked(form.enableFingerprint());

    showError(form.errorMessage());
    setWorking(form.isCreating());
    // Everything is disabled while creating, footer included.
    scaffold()->setEnabled(!form.isCreating());
    // canCreate() is false while creating, so the button stays off even after the scaffold is
    // enabled again.
    primaryButton()->setEnabled(form.canCreate());
}
