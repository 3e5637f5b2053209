#pragma once

#include "ActionButton.h"

#include "model/AppearanceColor.h"

// The filled button of a screen's main action: white text on the tint.
class PrimaryButton : public ActionButton
{
    Q_OBJECT

public:
    explicit PrimaryButton(const QString &text, QWidget *parent = nullptr);

    void setTint(const AppearanceColor &tint);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppearanceColor m_tint;
};
