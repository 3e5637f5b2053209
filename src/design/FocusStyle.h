#pragma once

#include <QProxyStyle>

// The style Qt's own controls are drawn in (Fusion underneath): a check box,
// a pop-up or a tool button that holds the focus shows our ring, in the
// accent colour, by the rule of FocusRing, in both appearances. Fusion's own
// shows only after Tab, in a colour the dark appearance barely shows.
class FocusStyle : public QProxyStyle
{
    Q_OBJECT

public:
    explicit FocusStyle(QStyle *base);

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
};
