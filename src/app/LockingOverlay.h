#pragma once

#include <QWidget>

class BusyIndicator;
class Card;

// The card over a vault's browser while the vault locks: a spinner,
// "Locking…" and what is happening.
class LockingOverlay : public QWidget
{
    Q_OBJECT
public:
    explicit LockingOverlay(QWidget *parent = nullptr);

    Card *card() const { return m_card; }
    BusyIndicator *spinner() const { return m_spinner; }

private:
    Card *m_card;
    BusyIndicator *m_spinner;
};
