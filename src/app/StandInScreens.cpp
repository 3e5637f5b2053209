#include "StandInScreens.h"

#include "AppModel.h"

#include "design/QuietPlaceholder.h"
#include "design/StyledLabel.h"
#include "design/VaultStateLabel.h"

#include <QVBoxLayout>

SidebarStandIn::SidebarStandIn(AppModel &model, QWidget *parent)
    : QListWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("sidebar"));
    setFrameShape(QFrame::NoFrame);
    setSpacing(4);
    connect(&m_model, &AppModel::selectedVaultChanged, this, &SidebarStandIn::refill);
    connect(m_model.vaults().get(), &VaultManager::vaultsChanged, this, &SidebarStandIn::refill);
    connect(this, &QListWidget::currentRowChanged, this, [this](int row) {
        if (m_filling || row < 0 || row >= m_model.vaults()->vaults().size())
            return;
        m_model.setSelectedVaultID(m_model.vaults()->vaults().at(row)->id());
    });
    refill();
}

void SidebarStandIn::refill()
{
    m_filling = true;
    clear();
    const auto vaults = m_model.vaults()->vaults();
    for (const auto &vault : vaults) {
        addItem(vault->record().name + QStringLiteral("\n") + vaultStateLabel(vault->state()));
        if (m_model.selectedVaultID() == vault->id())
            setCurrentRow(count() - 1);
    }
    m_filling = false;
}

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
    connect(m_vault.get(), &VaultController::stateChanged, this, &VaultScreenStandIn::refresh);
    connect(m_vault.get(), &VaultController::recordChanged, this, &VaultScreenStandIn::refresh);
}

void VaultScreenStandIn::refresh()
{
    m_placeholder->title()->setText(m_vault->record().name);
    m_placeholder->detail()->setText(vaultStateLabel(m_vault->state()));
}
