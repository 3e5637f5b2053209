/*
 * Builds the screen for a vault whose image is missing: a centred card with a drive badge, a
 * title, an explanation that names the vault, and Locate… and Check Again buttons. Locate asks
 * Panels for an image path and relinks the vault to it. Check Again has the manager reconcile.
 * Both run as detached tasks that receive their inputs by value.
 */
#include "UnavailableVaultView.h"

#include "AppModel.h"
#include "ErrorText.h"
#include "Panels.h"
#include "TaskStarter.h"

#include "design/Appearance.h"
#include "design/Card.h"
#include "design/DecorativeAccessibility.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "design/Symbols.h"
#include "design/TextStyle.h"
#include "model/Localized.h"
#include "design/ShownVaultName.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {
// The drive with a question mark on a soft alert circle.
class MissingDriveBadge : public QWidget
{
public:
    explicit MissingDriveBadge(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(60, 60);
        markDecorative(this);
        // Colours are resolved at paint time, so an appearance change needs only a repaint.
        connect(&Appearance::shared(), &Appearance::changed, this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(resolved(Palette::alertSoft));
        // The soft alert circle fills the whole 60×60 widget, and the drive symbol, sized as a
        // 24-point glyph, is painted over it in the alert colour.
        painter.drawEllipse(QRectF(rect()));
        const qreal side = Symbols::sideForFontSize(24);
        Symbols::paint(painter, QRectF(rect()), QStringLiteral("externaldrive.badge.questionmark"),
                       resolved(Palette::alert), side);
    }
};
} // namespace

UnavailableVaultView::UnavailableVaultView(AppModel &model, VaultManager::Vault vault, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_vault(std::move(vault))
{
    setObjectName(QStringLiteral("unavailableVault"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_card = new Card(0, 20, this);
    m_card->setFixedWidth(400);
    QVBoxLayout *content = m_card->contentLayout();
    content->setContentsMargins(28, 28, 28, 28);
    content->setSpacing(18);
    content->addWidget(new MissingDriveBadge(m_card), 0, Qt::AlignHCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    auto *title = new StyledLabel(localized("Vault Unavailable"), TextStyles::systemFont(22, QFont::Bold), Palette::ink,
                                  m_card);
    title->setAlignment(Qt::AlignHCenter);
    texts->addWidget(title);
    m_explanation = new StyledLabel(QString(), TextStyles::font(TextStyle::callout), Palette::inkSecondary, m_card);
    m_explanation->setAlignment(Qt::AlignHCenter);
    m_explanation->setWraps(true);
    texts->addWidget(m_explanation);
    content->addLayout(texts);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    m_locate = new SecondaryButton(localized("Locate…"), m_card);
    buttons->addWidget(m_locate);
    m_checkAgain = new PrimaryButton(localized("Check Again"), m_card);
    m_checkAgain->setTint(Palette::accent);
    buttons->addWidget(m_checkAgain);
    buttons->addStretch(1);
    content->addLayout(buttons);
    outer->addWidget(m_card, 0, Qt::AlignCenter);

    connect(m_locate, &QAbstractButton::clicked, this, &UnavailableVaultView::locate);
    connect(m_checkAgain, &QAbstractButton::clicked, this, &UnavailableVaultView::checkAgain);
    // A rename must reach the explanation, which quotes the name.
    connect(m_vault.get(), &VaultController::recordChanged, this, &UnavailableVaultView::refresh);
    connect(&Appearance::shared(), &Appearance::changed, this, [this] { update(); });
    // The label was created empty; this first call fills it.
    refresh();
}

void UnavailableVaultView::refresh()
{
    m_explanation->setText(
        localized("The encrypted disk image for “%1” can’t be found. If it’s on an external drive, connect the drive.")
            .arg(shownVaultName(m_vault->record().name)));
}

void UnavailableVaultView::locate()
{
    Panels *panels = m_model.panels();
    // Without panels no file can be asked for, so the button does nothing.
    if (!panels)
        return;
    // The lambda captures nothing and takes its inputs as parameters, which are copied into the
    // coroutine frame. Captures would die with the temporary lambda at the end of this statement
    // while the task is still suspended.
    TaskStarter::start([](QPointer<AppModel> model, Panels *panels, VaultManager::Vault vault) -> QCoro::Task<> {
        const std::optional<QString> chosen = co_await panels->locateVaultImage(vault->record().name);
        // A cancelled dialog gives no value, and nothing is relinked.
        if (!chosen)
            co_return;
        co_await relink(model, vault, *chosen);
    }(QPointer<AppModel>(&m_model), panels, m_vault), "Locating a vault image");
}

void UnavailableVaultView::checkAgain()
{
    // The reconciliation moves the vault on when its image has come back;
    // otherwise nothing changes and nothing is said.
    TaskStarter::start([](std::shared_ptr<VaultManager> vaults) -> QCoro::Task<> {
        // The shared pointer, passed by value, keeps the manager alive through the await.
        co_await vaults->reconcile();
    }(m_model.vaults()), "Checking for a vault image");
}

QCoro::Task<> UnavailableVaultView::relink(QPointer<AppModel> model, VaultManager::Vault vault, QString imagePath)
{
    // When reached after an await, as from locate, the model may already be gone.
    if (!model)
        co_return;
    const std::shared_ptr<VaultManager> vaults = model->vaults();
    std::optional<QString> message;
    try {
        const VaultManager::RelinkOutcome outcome = co_await vaults->relink(vault, imagePath);
        if (outcome == VaultManager::RelinkOutcome::differentVault)
            message = localized("That disk image belongs to a different vault.");
    } catch (const std::exception &failure) {
        message = ErrorText::of(failure);
    }
    // The model is checked again because it may have been destroyed during the relink await.
    if (message && model)
        model->setAlertMessage(message);
}

void UnavailableVaultView::paintEvent(QPaintEvent *)
{
    // The canvas colour fills the area behind the card; the Appearance connection repaints it when
    // the theme changes.
    QPainter(this).fillRect(rect(), resolved(Palette::canvas));
}
