/*
 * A one-line label that keeps its full text apart from what it shows. setText and setSentence
 * store the text and pass through present, which sets the label text, accessible name and
 * geometry, then calls elide. elide runs again on every resize and font change: it cuts the text
 * to the label's room and sets the full text as the tooltip only when something was cut.
 */
#include "ElidedLabel.h"

#include <QEvent>

#include <cmath>

ElidedLabel::ElidedLabel(const QString &text, const QFont &font, const AppearanceColor &color, QWidget *parent)
    : StyledLabel(QString(), font, color, parent)
{
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setText(text);
}

namespace {
// U+2069, POP DIRECTIONAL ISOLATE, which closes a directional isolate opened before a name.
constexpr char16_t popIsolate = 0x2069;

QString cut(const QString &text, const QFontMetrics &metrics, int room)
{
    QString shown = metrics.elidedText(text, Qt::ElideRight, room);
    // Elision can drop the closing isolate along with the text's tail; it is put back so the
    // isolate stays closed for what follows.
    if (shown != text && text.endsWith(QChar(popIsolate)) && !shown.endsWith(QChar(popIsolate)))
        shown.append(QChar(popIsolate));
    return shown;
}
} // namespace

void ElidedLabel::setText(const QString &text)
{
    // With the sentence cleared, elide cuts the whole text instead of a part.
    m_sentence.clear();
    m_part.clear();
    present(text);
}

void ElidedLabel::setSentence(const QString &sentence, const QString &part)
{
    m_sentence = sentence;
    m_part = part;
    present(sentence.arg(part));
}

void ElidedLabel::present(const QString &text)
{
    m_full = text;
    // The full text is set on the base first; elide then replaces it with what fits.
    StyledLabel::setText(text);
    setAccessibleName(text);
    updateGeometry();
    elide();
}

QSize ElidedLabel::sizeHint() const
{
    // Rounded up, so that the text fits its own width uncut.
    const QFontMetricsF metrics(font());
    const QMargins margins = contentsMargins();
    // The one extra pixel covers rounding between floating-point and integer metrics.
    return {int(std::ceil(metrics.horizontalAdvance(m_full))) + 1 + margins.left() + margins.right() + 2 * margin(),
            int(std::ceil(metrics.height())) + margins.top() + margins.bottom() + 2 * margin()};
}

// Room for the ellipsis alone.
QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right() + 2 * margin(),
            sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    StyledLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    StyledLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        elide();
    }
}

void ElidedLabel::elide()
{
    const QFontMetrics metrics(font());
    const int room = contentsRect().width() - 2 * margin();
    QString shown;
    // The width of the sentence with an empty %1, that is, the words kept whole around the part.
    const int around = m_sentence.isEmpty() ? 0 : metrics.horizontalAdvance(m_sentence.arg(QString()));
    // The part is cut on its own only if more than an ellipsis's width remains for it; otherwise
    // the whole sentence is cut from its end.
    if (!m_sentence.isEmpty() && room - around > metrics.horizontalAdvance(QStringLiteral("…")))
        shown = m_sentence.arg(cut(m_part, metrics, room - around));
    else
        shown = cut(m_full, metrics, room);
    // Compared first, so unchanged text is not set again.
    if (QLabel::text() != shown)
        QLabel::setText(shown);
    setToolTip(shown == m_full ? QString() : m_full);
}
