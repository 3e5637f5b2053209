#pragma once

#include "StyledLabel.h"

// One line of text that may be longer than the room it gets (a name the user
// chose): cut at its end with an ellipsis, never mid-letter, the whole text
// as its tooltip and accessible name. A sentence around a name cuts the name
// alone, the words around it staying whole. An isolated name that is cut
// keeps its closing isolate. Its width never holds a layout open, however
// long the text.
class ElidedLabel : public StyledLabel
{
    Q_OBJECT

public:
    ElidedLabel(const QString &text, const QFont &font, const AppearanceColor &color, QWidget *parent = nullptr);

    void setText(const QString &text);
    // `sentence` with `part` in place of its %1; only `part` is cut.
    void setSentence(const QString &sentence, const QString &part);
    QString fullText() const { return m_full; }
    bool isElided() const { return text() != m_full; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void present(const QString &text);
    void elide();

    QString m_full;
    QString m_sentence;
    QString m_part;
};
