/*
 * Lays out the vault's icon, a name over a greeting line, and a state pill; refresh copies the
 * record and state into them on each recordChanged or stateChanged.
 */
#include "browser_views/VaultHeader.h"

#include "design/ShownVaultName.h"
#include "design/ElidedLabel.h"
#include "design/Palette.h"
#include "design/Pill.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "design/VaultIcon.h"
#include "vaults/VaultController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

VaultHeader::VaultHeader(VaultController *vault, QWidget *parent)
    : QWidget(parent)
    , m_vault(vault)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    m_icon = new VaultIcon(vault->record().symbol, vault->record().color, 44, this);
    layout->addWidget(m_icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name = new ElidedLabel(QString(), TextStyles::systemFont(26, QFont::Bold, -0.5), Palette::ink, this);
    texts->addWidget(m_name);
    // The greeting is built once here; refresh never changes it.
    texts->addWidget(new ElidedLabel(tr("%1 — your private files at a glance").arg(Theme::greeting()),
                                     TextStyles::font(TextStyle::callout), Palette::inkSecondary, this));
    layout->addLayout(texts);
    layout->addStretch(1);
    layout->addSpacing(12);
    // Starts empty; the refresh at the end of the constructor fills it.
    m_pill = new Pill(QString(), QString(), Palette::accent, true, this);
    layout->addWidget(m_pill);
    connect(vault, &VaultController::recordChanged, this, &VaultHeader::refresh);
    connect(vault, &VaultController::stateChanged, this, &VaultHeader::refresh);
    refresh();
}

void VaultHeader::refresh()
{
    // m_vault is a QPointer, so after the vault is destroyed a refresh leaves everything as it
    // was.
    if (!m_vault)
        return;
    m_icon->setSymbol(m_vault->record().symbol);
    m_icon->setColor(m_vault->record().color);
    m_name->setText(shownVaultName(m_vault->record().name));
    // Only the locking state reads Locking…; every other state shows Unlocked.
    m_pillText = m_vault->state() == VaultState::locking ? tr("Locking…") : tr("Unlocked");
    m_pill->setText(m_pillText);
    // Read as one, e.g. "Photos, Unlocked".
    setAccessibleName(shownVaultName(m_vault->record().name) + QStringLiteral(", ") + m_pillText);
}
