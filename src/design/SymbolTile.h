#pragma once

#include "model/AppearanceColor.h"

#include <QWidget>

// A rounded square with a symbol in its middle, used as a sheet's or page's
// icon. The symbol is 0.42 of the side, the corner radius 0.28.
class SymbolTile : public QWidget
{
    Q_OBJECT

public:
    SymbolTile(const QString &symbol, const AppearanceColor &tint, const AppearanceColor &background, qreal size,
               QWidget *parent = nullptr);

    qreal symbolSize() const { return m_size * 0.42; }
    qreal cornerRadius() const { return m_size * 0.28; }
    // The background drawn at this opacity (1 unless set).
    void setBackgroundOpacity(qreal opacity);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    AppearanceColor m_tint;
    AppearanceColor m_background;
    qreal m_size;
    qreal m_backgroundOpacity = 1.0;
};
