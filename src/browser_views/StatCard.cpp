/*
 * Builds a card with a label row holding a hidden tag, a baseline-aligned value and unit row, and
 * an optional footer. setValue and every resize call fitFigure, which shrinks both figure fonts to
 * fit the card's inner width. Each setter then rebuilds the accessible name from what is shown.
 */
#include "browser_views/StatCard.h"

#include "design/Card.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

StatCard::StatCard(const QString &label, QWidget *parent)
    : QWidget(parent)
    , m_card(new Card(16, 16, this))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);
    QVBoxLayout *layout = m_card->contentLayout();
    layout->setSpacing(6);

    auto *top = new QHBoxLayout;
    m_label = new StyledLabel(label, TextStyles::font(TextStyle::callout), Palette::inkSecondary, this);
    top->addWidget(m_label);
    top->addStretch(1);
    m_tag = new StyledLabel(QString(), TextStyles::font(TextStyle::callout, QFont::DemiBold), Palette::accentText, this);
    // Hidden until setTag gives it text.
    m_tag->hide();
    top->addWidget(m_tag);
    layout->addLayout(top);

    auto *figure = new QHBoxLayout;
    figure->setSpacing(4);
    const QFont valueFont = TextStyles::systemFont(28, QFont::DemiBold, -0.6);
    m_value = new StyledLabel(QStringLiteral("0"), valueFont, Palette::ink, this);
    m_unit = new StyledLabel(QString(), TextStyles::systemFont(14, QFont::Medium), Palette::inkSecondary, this);
    // The row never holds the strip open: it shrinks its text instead.
    m_value->setMinimumWidth(1);
    m_unit->setMinimumWidth(1);
    figure->addWidget(m_value, 0, Qt::AlignBaseline);
    figure->addWidget(m_unit, 0, Qt::AlignBaseline);
    figure->addStretch(1);
    layout->addLayout(figure);
    updateAccessibleName();
}

// A new width can change the room, so the figure is refitted.
void StatCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitFigure();
}

void StatCard::fitFigure()
{
    const QFont value = TextStyles::systemFont(28, QFont::DemiBold, -0.6);
    const QFont unit = TextStyles::systemFont(14, QFont::Medium);
    const QMargins padding = m_card->contentLayout()->contentsMargins();
    const int room = width() - padding.left() - padding.right();
    // The 4 added here matches the figure row's spacing between value and unit.
    const int needed = QFontMetrics(value).horizontalAdvance(m_value->text()) + 4
        + QFontMetrics(unit).horizontalAdvance(m_unit->text());
    // Example: room 200 and needed 250 give 0.8; needed 400 gives 0.5, raised to minimumScale 0.7.
    // The needed <= 0 test keeps an empty figure from dividing by zero.
    const qreal scale = needed <= room || needed <= 0 ? 1.0 : std::max(minimumScale, qreal(room) / needed);
    // A font given in points reports a pixelSize() of -1, so the fonts are set again whenever the
    // value's font lacks a pixel size.
    if (qFuzzyCompare(scale, m_scale) && m_value->font().pixelSize() > 0)
        return;
    m_scale = scale;
    m_value->setFont(TextStyles::systemFont(28 * scale, QFont::DemiBold, -0.6));
    m_unit->setFont(TextStyles::systemFont(14 * scale, QFont::Medium));
}

void StatCard::updateAccessibleName()
{
    QStringList parts{m_label->text()};
    // The tag counts only when it is shown and non-empty, so a cleared tag drops out.
    if (!m_tag->isHidden() && !m_tag->text().isEmpty())
        parts << m_tag->text();
    const QString figure = m_unit->text().isEmpty() ? m_value->text() : m_value->text() + QLatin1Char(' ') + m_unit->text();
    parts << figure;
    // Only a QLabel footer adds its text; any other widget adds nothing.
    if (auto *footer = qobject_cast<QLabel *>(m_footer); footer && !footer->text().isEmpty())
        parts << footer->text();
    setAccessibleName(parts.join(QStringLiteral(", ")));
}

void StatCard::setValue(const QString &value, const QString &unit)
{
    m_value->setText(value);
    m_unit->setText(unit);
    fitFigure();
    updateAccessibleName();
}

void StatCard::setTag(const QString &tag, const AppearanceColor &tint)
{
    m_tag->setText(tag);
    m_tag->setColor(Palette::textColor(tint));
    m_tag->setVisible(!tag.isEmpty());
    updateAccessibleName();
}

void StatCard::setFooter(QWidget *footer, int spaceAbove)
{
    // Each call appends the spacing and the footer to the end of the card's layout; m_footer names
    // only the last one given.
    if (spaceAbove > 0)
        m_card->contentLayout()->addSpacing(spaceAbove);
    m_card->contentLayout()->addWidget(footer);
    m_footer = footer;
    updateAccessibleName();
}
