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

void ElidedLabel::setText(const QString &text)
{
    m_full = text;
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
    const QString shown = QFontMetrics(font()).elidedText(m_full, Qt::ElideRight, contentsRect().width() - 2 * margin());
    if (QLabel::text() != shown)
        QLabel::setText(shown);
    setToolTip(shown == m_full ? QString() : m_full);
}
