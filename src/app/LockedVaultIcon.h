#pragma once

#include "model/VaultColor.h"

#include <QImage>
#include <QWidget>

// The unlock screen's vault tile: the vault's symbol on a gentle gradient of
// its colour, with a lock badge at its lower right corner, two faint rings
// and a coloured shadow around it. The widget is larger than the 68-point
// tile by the outer ring; `tileRect()` is where the tile sits. One
// accessible element, "Locked".
class LockedVaultIcon : public QWidget
{
    Q_OBJECT

public:
    static constexpr int tileSide = 68;
    static constexpr int outerRing = 118;

    LockedVaultIcon(const QString &symbol, VaultColor color, QWidget *parent = nullptr);

    QRect tileRect() const;
    QString symbol() const { return m_symbol; }
    VaultColor color() const { return m_color; }
    void setSymbol(const QString &symbol);
    void setColor(VaultColor color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    VaultColor m_color;
    QImage m_shadow;
};
