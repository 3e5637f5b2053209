#pragma once

#include "model/AppearanceColor.h"

#include <QWidget>

// A capsule-shaped status tag: a dot or a symbol, then a short text.
class Pill : public QWidget
{
    Q_OBJECT

public:
    Pill(const QString &text, const QString &symbol, const AppearanceColor &tint, bool dot, QWidget *parent = nullptr);

    void setText(const QString &text);
    void setTint(const AppearanceColor &tint);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QString m_symbol;
    AppearanceColor m_tint;
    bool m_dot;
};
