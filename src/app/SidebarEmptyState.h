#pragma once

#include <QWidget>

#include <functional>

class PrimaryButton;
class QAbstractButton;

// Fills the sidebar while no vault is registered: a faded preview of the
// list, a short text, a "New Vault" button and an illustration that also
// starts a new vault, and the encryption's name at the foot.
class SidebarEmptyState : public QWidget
{
    Q_OBJECT
public:
    explicit SidebarEmptyState(std::function<void()> newVault, QWidget *parent = nullptr);

    PrimaryButton *newVaultButton() const { return m_newVault; }
    QAbstractButton *illustration() const { return m_illustration; }

private:
    PrimaryButton *m_newVault;
    QAbstractButton *m_illustration;
};
