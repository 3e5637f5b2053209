#pragma once

#include "vaults/VaultManager.h"

#include <QWidget>

class BusyIndicator;
class ElidedLabel;
class StyledLabel;
class VaultIcon;

// One vault in the sidebar: its icon, its name and its state, and a mark for
// an operation under way (a spinner) or an unlocked vault (a dot). It follows
// the vault's record and state by itself. A screen reader reaches the list's
// item, not this widget: the item reads as `description()`.
class VaultRow : public QWidget
{
    Q_OBJECT
public:
    explicit VaultRow(VaultManager::Vault vault, QWidget *parent = nullptr);

    const VaultManager::Vault &vault() const { return m_vault; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }

    ElidedLabel *nameLabel() const { return m_name; }
    StyledLabel *stateLabel() const { return m_state; }
    BusyIndicator *spinner() const { return m_spinner; }
    QWidget *dot() const { return m_dot; }

    // The state text's colour in a row that is not selected.
    static AppearanceColor stateColor(VaultState state);
    // The row as one element: the vault's name and its state.
    QString description() const { return m_description; }

signals:
    void descriptionChanged();

private:
    void refresh();

    VaultManager::Vault m_vault;
    bool m_selected = false;
    VaultIcon *m_icon;
    ElidedLabel *m_name;
    StyledLabel *m_state;
    BusyIndicator *m_spinner;
    QWidget *m_dot;
    QString m_description;
};
