#pragma once

#include "model/AppearanceColor.h"

#include <QPushButton>

// The filled button of a screen's main action: white text on the tint.
class PrimaryButton : public QPushButton
{
    Q_OBJECT

public:
    explicit PrimaryButton(const QString &text, QWidget *parent = nullptr);

    void setFullWidth(bool fullWidth);
    void setCompact(bool compact);
    void setTint(const AppearanceColor &tint);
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
    AppearanceColor m_tint;
    QString m_symbol;
};
