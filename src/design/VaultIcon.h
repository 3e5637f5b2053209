#pragma once

#include "model/VaultColor.h"

#include <QWidget>

// A vault's tile: its symbol in white on its colour.
class VaultIcon : public QWidget
{
    Q_OBJECT

public:
    VaultIcon(const QString &symbol, VaultColor color, qreal size, QWidget *parent = nullptr);

    void setSymbol(const QString &symbol);
    void setColor(VaultColor color);
    qreal symbolSize() const { return m_size * 0.52; }
    qreal cornerRadius() const { return m_size * 0.28; }

    // The same drawing, for lists and menus that paint it themselves.
    static void paint(QPainter &painter, const QRectF &rect, const QString &symbol, VaultColor color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    VaultColor m_color;
    qreal m_size;
};
