#pragma once

#include <QPointer>
#include <QWidget>

class ElidedLabel;
class Pill;
#include "vaults/VaultController.h"
class VaultIcon;

// The vault's icon, name and greeting, and a pill with its state.
class VaultHeader : public QWidget
{
    Q_OBJECT

public:
    explicit VaultHeader(VaultController *vault, QWidget *parent = nullptr);

    ElidedLabel *name() const { return m_name; }
    QString pillText() const { return m_pillText; }

private:
    void refresh();

    QPointer<VaultController> m_vault;
    VaultIcon *m_icon;
    ElidedLabel *m_name;
    Pill *m_pill;
    QString m_pillText;
};
