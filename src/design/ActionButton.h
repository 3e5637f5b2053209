#pragma once

#include <QFont>
#include <QPushButton>

// What the primary and the secondary button share: a label of an optional
// symbol and the text, in a regular or a compact size, a fixed or a full
// width, and the keyboard focus noted for the ring. Each look paints itself.
class ActionButton : public QPushButton
{
    Q_OBJECT

public:
    void setFullWidth(bool fullWidth);
    void setCompact(bool compact);
    void setSymbol(const QString &symbol);
    bool isCompact() const { return m_compact; }
    QString symbol() const { return m_symbol; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    // `weight` is the label's; `inset` its room on either side at the
    // regular size.
    ActionButton(const QString &text, QFont::Weight weight, int inset, QWidget *parent);

    QFont labelFont() const;
    // The room on either side of the label.
    int inset() const;

private:
    QFont::Weight m_weight;
    int m_inset;
    bool m_fullWidth = false;
    bool m_compact = false;
    QString m_symbol;
};
