#pragma once

#include "StyledLabel.h"

// One line of text that may be longer than the room it gets (a name the user
// chose): cut at its end with an ellipsis, never mid-letter, the whole text
// as its tooltip and accessible name. Its width never holds a layout open,
// however long the text.
class ElidedLabel : public StyledLabel
{
    Q_OBJECT

public:
    ElidedLabel(const QString &text, const QFont &font, const AppearanceColor &color, QWidget *parent = nullptr);

    void setText(const QString &text);
    QString fullText() const { return m_full; }
    bool isElided() const { return text() != m_full; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void elide();

    QString m_full;
};
