#pragma once

#include "ActionButton.h"

// The plain button beside a primary one: ink on the surface, hairline border.
class SecondaryButton : public ActionButton
{
    Q_OBJECT

public:
    explicit SecondaryButton(const QString &text, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
