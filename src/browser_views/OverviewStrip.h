#pragma once

#include <QPointer>
#include <QWidget>

class FileBrowserManager;
class Meter;
class StatCard;
class StyledLabel;
#include "vaults/VaultController.h"

// Four figure cards above the listing: what the folder shown holds, how much
// of the vault is used and still available, and the image's size on disk.
class OverviewStrip : public QWidget
{
    Q_OBJECT

public:
    OverviewStrip(VaultController *vault, FileBrowserManager *browser, QWidget *parent = nullptr);

    QList<StatCard *> cards() const { return m_cards; }
    Meter *meter() const { return m_meter; }
    StyledLabel *countFooter() const { return m_countFooter; }
    StyledLabel *capacityFooter() const { return m_capacityFooter; }

private:
    void refresh();

    QPointer<VaultController> m_vault;
    QPointer<FileBrowserManager> m_browser;
    QList<StatCard *> m_cards;
    Meter *m_meter;
    StyledLabel *m_countFooter;
    StyledLabel *m_capacityFooter;
};
