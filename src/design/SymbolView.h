#pragma once

#include "model/AppearanceColor.h"

#include <QWidget>

// One symbol in a palette colour, drawn as if set in a font of `fontSize`
// pixels, centred in its frame. Decorative: it has no accessible name.
class SymbolView : public QWidget
{
    Q_OBJECT

public:
    SymbolView(const QString &symbol, qreal fontSize, const AppearanceColor &color, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    AppearanceColor color() const { return m_color; }
    void setColor(const AppearanceColor &color, qreal opacity = 1.0);
    // A frame wider (or taller) than the symbol itself, the symbol centred.
    void setFrameSize(const QSize &size);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    qreal m_fontSize;
    AppearanceColor m_color;
    qreal m_opacity = 1.0;
    QSize m_frame;
};
