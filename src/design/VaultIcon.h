#pragma once

#include "model/VaultColor.h"

#include <QColor>
#include <QWidget>

class QVariantAnimation;

// A vault's tile: its symbol in white on its colour.
class VaultIcon : public QWidget
{
    Q_OBJECT

public:
    VaultIcon(const QString &symbol, VaultColor color, qreal size, QWidget *parent = nullptr);

    void setSymbol(const QString &symbol);
    void setColor(VaultColor color);
    // From now on a new colour fades in over `milliseconds` (ease-out).
    void setColorTransition(int milliseconds);
    // The colour drawn at this moment.
    QColor drawnColor() const;
    qreal symbolSize() const { return m_size * 0.52; }
    qreal cornerRadius() const { return m_size * 0.28; }

    // The same drawing, for lists and menus that paint it themselves.
    static void paint(QPainter &painter, const QRectF &rect, const QString &symbol, VaultColor color);
    static void paint(QPainter &painter, const QRectF &rect, const QString &symbol, const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    VaultColor m_color;
    qreal m_size;
    QVariantAnimation *m_transition = nullptr;
    // While a transition runs, the colour it has reached.
    QColor m_passing;
};
