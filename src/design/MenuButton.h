#pragma once

#include <QToolButton>

// A tool button that opens its menu, drawn without the menu's arrow: its
// title and symbol say what it offers.
class MenuButton : public QToolButton
{
    Q_OBJECT

public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent *event) override;
};
