#pragma once

#include "model/AppearanceColor.h"

#include <QPushButton>

// The plain button beside a primary one: ink on the surface, hairline border.
class SecondaryButton : public QPushButton
{
    Q_OBJECT

public:
    explicit SecondaryButton(const QString &text, QWidget *parent = nullptr);

    void setFullWidth(bool fullWidth);
    void setCompact(bool compact);
    void setSymbol(const QString &symbol);
    bool isCompact() const { return m_compact; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    QFont labelFont() const;

    bool m_fullWidth = false;
    bool m_compact = false;
    QString m_symbol;
};
