#include "UnlockView.h"

#include "AppModel.h"
#include "LockedVaultIcon.h"
#include "ErrorText.h"
#include "TaskStarter.h"

#include "design/AmbientBackdrop.h"
#include "design/Appearance.h"
#include "design/BusyIndicator.h"
#include "design/ByteCountFormat.h"
#include "design/Callout.h"
#include "design/Card.h"
#include "design/DecorativeAccessibility.h"
#include "design/Fader.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/TextStyle.h"
#include "design/ThemedSecureField.h"
#include "model/Localized.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLineEdit>
#include <QPointer>
#include <QShowEvent>
#include <QTextLayout>
#include <QVBoxLayout>

namespace {
// The card's width inside its margins.
constexpr int nameWidth = 384 - 2 * 32;

// `text` broken into lines of `width`, a long word too; past the second line
// the text is cut with an ellipsis.
QString atMostTwoLines(const QString &text, const QFont &font, int width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() == 1) {
            lines << QFontMetrics(font).elidedText(text.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
}
} // namespace

UnlockView::UnlockView(AppModel &model, VaultManager::Vault vault, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_vault(std::move(vault))
{
    setObjectName(QStringLiteral("unlockScreen"));
    const VaultRecord &record = m_vault->record();
    auto *stack = new QGridLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    m_backdrop = new AmbientBackdrop(Palette::vaultColor(record.color), QPointF(0.5, 0.5), QPointF(0.5, 0.5), 360, this);
    stack->addWidget(m_backdrop, 0, 0);
    auto *page = new QWidget(this);
    stack->addWidget(page, 0, 0);
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(32, 32, 32, 32);
    outer->setSpacing(18);
    outer->addStretch(1);

    auto *card = new Card(0, 22, page);
    card->setFixedWidth(384);
    card->addShadow({0.04, 24, 10});
    QVBoxLayout *content = card->contentLayout();
    // The icon's rings reach beyond its tile, which stands 36 + 14 below the
    // card's top and 40 above the name.
    m_icon = new LockedVaultIcon(record.symbol, record.color, card);
    const int ringBeyondTile = m_icon->tileRect().top();
    content->setContentsMargins(32, 36 + 14 - ringBeyondTile, 32, 30);
    content->setSpacing(0);
    content->addWidget(m_icon, 0, Qt::AlignHCenter);
    content->addSpacing(40 - ringBeyondTile);
    m_name = new StyledLabel(QString(), TextStyles::systemFont(26, QFont::Bold, -0.5), Palette::ink, card);
    m_name->setAlignment(Qt::AlignHCenter);
    m_name->setWraps(true);
    content->addWidget(m_name);
    content->addSpacing(6);
    auto *prompt = new StyledLabel(localized("Enter the password to open this vault."),
                                   TextStyles::font(TextStyle::callout), Palette::inkSecondary, card);
    prompt->setAlignment(Qt::AlignHCenter);
    prompt->setWraps(true);
    content->addWidget(prompt);
    content->addSpacing(24);

    auto *password = new QVBoxLayout;
    password->setSpacing(12);
    m_field = new ThemedSecureField(localized("Password"), card);
    m_field->lineEdit()->setAccessibleName(localized("Vault password"));
    password->addWidget(m_field);
    m_unlock = new PrimaryButton(localized("Unlock"), card);
    m_unlock->setFullWidth(true);
    m_unlock->setTint(Palette::accent);
    m_spinner = new BusyIndicator(16, m_unlock);
    m_spinner->setColor(Palette::white);
    // Over the emptied label, centred, the button keeping its size.
    auto *overlay = new QHBoxLayout(m_unlock);
    overlay->setContentsMargins(0, 0, 0, 0);
    overlay->addWidget(m_spinner, 0, Qt::AlignCenter);
    password->addWidget(m_unlock);
    m_fingerprint = new SecondaryButton(localized("Unlock with Fingerprint"), card);
    m_fingerprint->setSymbol(QStringLiteral("touchid"));
    m_fingerprint->setFullWidth(true);
    password->addWidget(m_fingerprint);
    m_remember = new QCheckBox(localized("Use your fingerprint next time"), card);
    m_remember->setFont(TextStyles::font(TextStyle::callout));
    colorRememberBox();
    connect(&Appearance::shared(), &Appearance::changed, this, &UnlockView::colorRememberBox);
    password->addWidget(m_remember, 0, Qt::AlignHCenter);
    content->addLayout(password);

    m_errorSection = new QWidget(card);
    auto *error = new QVBoxLayout(m_errorSection);
    error->setContentsMargins(0, 16, 0, 0);
    error->setSpacing(10);
    m_error = new Callout(QStringLiteral("exclamationmark.circle.fill"), QString(), Palette::alert, Palette::alertSoft,
                          m_errorSection);
    // Tighter than the sheets' callouts, and all in the alert colour.
    m_error->setTextColor(Palette::alertText);
    m_error->setInset(10);
    m_error->setRadius(8);
    error->addWidget(m_error);
    m_lock = new SecondaryButton(localized("Lock Vault"), m_errorSection);
    m_lock->setFullWidth(true);
    error->addWidget(m_lock);
    content->addWidget(m_errorSection);
    outer->addWidget(card, 0, Qt::AlignHCenter);
    // An error there already is shown at once; later ones fade in.
    m_errorSection->setVisible(m_vault->lastError().has_value());
    m_errorFade = new Fader(m_errorSection, 200);

    // The facts: each a symbol and its text; the image's name cut in the
    // middle, so that a long one cannot widen the screen.
    const QFont caption = TextStyles::font(TextStyle::caption);
    auto *factsRow = new QWidget(page);
    factsRow->setObjectName(QStringLiteral("facts"));
    auto *facts = new QHBoxLayout(factsRow);
    facts->setContentsMargins(0, 0, 0, 0);
    facts->setSpacing(14);
    const auto addFact = [&](const QString &symbol, const QString &text) {
        auto *fact = new QHBoxLayout;
        fact->setSpacing(5);
        fact->addWidget(new SymbolView(symbol, caption.pixelSize(), Palette::inkSecondary, factsRow));
        auto *label = new StyledLabel(text, caption, Palette::inkSecondary, factsRow);
        fact->addWidget(label);
        facts->addLayout(fact);
        return label;
    };
    const auto addDot = [&] {
        auto *dot = new StyledLabel(QStringLiteral("·"), caption, Palette::inkSecondary, factsRow);
        markDecorative(dot);
        facts->addWidget(dot);
    };
    addFact(QStringLiteral("lock.shield"), localized("AES-256"));
    addDot();
    m_capacity = addFact(QStringLiteral("internaldrive"), QString());
    addDot();
    m_imageName = addFact(QStringLiteral("doc"), QString());
    m_imageName->setMaximumWidth(160);
    outer->addWidget(factsRow, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    connect(m_field, &ThemedSecureField::submitted, this, &UnlockView::submit);
    connect(m_field, &ThemedSecureField::textChanged, this, &UnlockView::refresh);
    connect(m_unlock, &QAbstractButton::clicked, this, &UnlockView::submit);
    connect(m_fingerprint, &QAbstractButton::clicked, this, [this] {
        TaskStarter::start([](std::shared_ptr<VaultManager> vaults, VaultManager::Vault vault) -> QCoro::Task<> {
            co_await vaults->unlockWithTouchID(vault);
        }(m_model.vaults(), m_vault), "Unlocking a vault with the fingerprint");
    });
    connect(m_lock, &QAbstractButton::clicked, this, [this] {
        // A failure shows as the vault's error, here in the callout.
        TaskStarter::start([](std::shared_ptr<VaultManager> vaults, VaultManager::Vault vault) -> QCoro::Task<> {
            co_await vaults->lock(vault);
        }(m_model.vaults(), m_vault), "Locking a vault");
    });
    connect(m_vault.get(), &VaultController::stateChanged, this, &UnlockView::refresh);
    connect(m_vault.get(), &VaultController::recordChanged, this, &UnlockView::refresh);
    connect(m_vault.get(), &VaultController::recordChanged, this, &UnlockView::showRecord);
    connect(m_vault.get(), &VaultController::lastErrorChanged, this, &UnlockView::refresh);
    connect(&m_model, &AppModel::touchIDAvailableChanged, this, &UnlockView::refresh);
    showRecord();
    refresh();
}

UnlockView::~UnlockView()
{
    // A typed but unsent password does not outlive the screen.
    m_field->setText(QString());
}

void UnlockView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only now is the field in the window whose focus it takes; a window
    // restored from its minimised state keeps the focus it had.
    if (!event->spontaneous())
        m_field->lineEdit()->setFocus(Qt::OtherFocusReason);
}

void UnlockView::hideEvent(QHideEvent *event)
{
    // Closing the window only hides it, with this screen in it: a password
    // typed but not sent goes as when the screen goes. A minimised window
    // (a spontaneous hide) keeps it, as a window left open does.
    if (!event->spontaneous())
        m_field->setText(QString());
    QWidget::hideEvent(event);
}

void UnlockView::showRecord()
{
    const VaultRecord &record = m_vault->record();
    m_backdrop->setTint(Palette::vaultColor(record.color));
    m_icon->setSymbol(record.symbol);
    m_icon->setColor(record.color);
    m_name->setText(atMostTwoLines(record.name, m_name->font(), nameWidth));
    m_name->setAccessibleName(record.name);
    m_capacity->setText(localized("Up to %1").arg(formatByteCount(record.capacityBytes)));
    const QString imageName = QFileInfo(record.imagePath).fileName();
    m_imageName->setText(m_imageName->fontMetrics().elidedText(imageName, Qt::ElideMiddle, 160));
    m_imageName->setToolTip(imageName);
}

void UnlockView::refresh()
{
    const VaultState state = m_vault->state();
    const bool unlocking = state == VaultState::unlocking;
    const bool available = m_model.touchIDAvailable();
    const bool enabled = m_vault->record().touchIDEnabled;
    m_field->setEnabled(!unlocking);
    m_unlock->setEnabled(!unlocking && !m_field->text().isEmpty());
    m_unlock->setText(unlocking ? QString() : localized("Unlock"));
    m_spinner->setVisible(unlocking);
    m_fingerprint->setVisible(enabled && available);
    m_fingerprint->setEnabled(!unlocking);
    m_remember->setVisible(!enabled && available);
    const std::optional<VaultError> &error = m_vault->lastError();
    if (error)
        m_error->setText(error->errorDescription());
    m_errorFade->setShown(error.has_value());
    m_lock->setVisible(state == VaultState::error);
}

void UnlockView::colorRememberBox()
{
    QPalette palette = m_remember->palette();
    palette.setColor(QPalette::WindowText, resolved(Palette::inkSecondary));
    m_remember->setPalette(palette);
}

void UnlockView::submit()
{
    const QString text = m_field->text();
    if (text.isEmpty() || m_vault->state() == VaultState::unlocking)
        return;
    SecretPtr password = SecretBytes::make(text);
    SecretPtr copy = m_remember->isChecked() ? SecretBytes::make(text) : nullptr;
    m_field->setText(QString());
    TaskStarter::start(unlockTask(std::move(password), std::move(copy)), "Unlocking a vault");
}

QCoro::Task<> UnlockView::unlockTask(SecretPtr password, SecretPtr fingerprintCopy)
{
    // The task runs to its end even when the screen goes: it holds what it
    // needs, and touches the screen only while it lives.
    const QPointer<UnlockView> self(this);
    const QPointer<AppModel> model(&m_model);
    const std::shared_ptr<VaultManager> vaults = m_model.vaults();
    const VaultManager::Vault vault = m_vault;

    // 1. Unlock; the outcome is the vault's state and error.
    co_await vaults->unlock(vault, std::move(password));

    // 2. Keep the password for the fingerprint only after it proved right.
    if (fingerprintCopy) {
        if (vault->state() == VaultState::unlocked) {
            try {
                co_await vaults->setTouchID(vault, true, fingerprintCopy);
            } catch (const std::exception &failure) {
                // A tool that could not start fails here too, not only the keyring.
                if (model)
                    model->setAlertMessage(ErrorText::of(failure));
            }
        } else {
            fingerprintCopy->wipe();
        }
    }

    // 3. A failure puts the focus back in the emptied field.
    if (self && vault->state() != VaultState::unlocked)
        self->m_field->lineEdit()->setFocus();
}
