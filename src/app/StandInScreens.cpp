/*
 * Shows a vault's symbol, name and state label in a placeholder that fills the widget, and
 * rewrites the title and state text whenever the vault's state or record changes.
 */
#include "StandInScreens.h"

#include "design/QuietPlaceholder.h"
#include "design/StyledLabel.h"
#include "design/VaultStateLabel.h"

#include <QVBoxLayout>

VaultScreenStandIn::VaultScreenStandIn(VaultManager::Vault vault, QWidget *parent)
    : QWidget(parent)
    , m_vault(std::move(vault))
{
    setObjectName(QStringLiteral("vaultScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_placeholder = new QuietPlaceholder(m_vault->record().symbol, m_vault->record().name,
                                         vaultStateLabel(m_vault->state()), this);
    layout->addWidget(m_placeholder);
    // refresh updates only the title and detail; the symbol stays as first built.
    connect(m_vault.get(), &VaultController::stateChanged, this, &VaultScreenStandIn::refresh);
    connect(m_vault.get(), &VaultController::recordChanged, this, &VaultScreenStandIn::refresh);
}

void VaultScreenStandIn::refresh()
{
    m_placeholder->title()->setText(m_vault->record().name);
    m_placeholder->detail()->setText(vaultStateLabel(m_vault->state()));
}
