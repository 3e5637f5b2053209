/*
 * Builds a message box from a horizontal row that holds a SymbolView in the tint and a wrapping
 * StyledLabel, with 12-pixel margins and 10-pixel spacing, over a rounded rectangle filled with
 * the background colour. The layout's margins are the only store of the inset: setInset writes
 * them, and inset reads the left one back. The accessible name follows the text.
 */
#include "Callout.h"

#include "Appearance.h"
#include "Painting.h"
#include "Palette.h"
#include "StyledLabel.h"
#include "SymbolView.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>

Callout::Callout(const QString &symbol, const QString &text, const AppearanceColor &tint, const AppearanceColor &background,
                 QWidget *parent)
    : QWidget(parent)
    , m_label(new StyledLabel(text, TextStyles::font(TextStyle::callout), Palette::ink))
    , m_background(background)
{
    m_label->setColor(Palette::ink, 0.85);
    m_label->setWraps(true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    auto *view = new SymbolView(symbol, TextStyles::pixelSize(TextStyle::callout), tint);
    // Level with the first line of text.
    view->setFrameSize(QSize(view->sizeHint().width(), QFontMetrics(m_label->font()).height()));
    row->addWidget(view, 0, Qt::AlignTop);
    row->addWidget(m_label, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setAccessibleName(text);
}

void Callout::setText(const QString &text)
{
    m_label->setText(text);
    setAccessibleName(text);
}

void Callout::setTextColor(const AppearanceColor &color, qreal opacity)
{
    m_label->setColor(color, opacity);
}

void Callout::setInset(int inset)
{
    layout()->setContentsMargins(inset, inset, inset, inset);
}

int Callout::inset() const
{
    // The constructor and setInset always set all four margins equal, so the left one stands for
    // all of them.
    return layout()->contentsMargins().left();
}

void Callout::setRadius(qreal radius)
{
    m_radius = radius;
    update();
}

void Callout::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The colour is resolved on each paint, so after an appearance change the repaint uses the new
    // colour.
    Painting::fill(painter, Painting::roundedRect(rect(), m_radius), resolved(m_background));
}
