/*
 * Draws a vault tile, a rounded square in the vault colour with its symbol in white, both as a
 * fixed-size widget and through static paint for views that draw it themselves. The widget fades
 * between colours only once setColorTransition has made its animation. m_passing holds the colour
 * the fade has reached; while it is invalid, drawnColor falls back to the set colour.
 */
#include "VaultIcon.h"

#include "DecorativeAccessibility.h"

#include "Appearance.h"
#include "Painting.h"
#include "Palette.h"
#include "Symbols.h"

#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

VaultIcon::VaultIcon(const QString &symbol, VaultColor color, qreal size, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_color(color)
    , m_size(size)
{
    installDecorativeAccessibility();
    // A size of 40.5 rounds to 41 each way.
    setFixedSize(int(std::round(size)), int(std::round(size)));
}

void VaultIcon::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void VaultIcon::setColor(VaultColor color)
{
    if (color == m_color)
        return;
    // Taken before m_color changes, so a fade already running turns back from the colour shown
    // now.
    const QColor from = drawnColor();
    m_color = color;
    // Without a transition, or while hidden, the new colour is drawn at once.
    if (m_transition && isVisible()) {
        m_transition->stop();
        m_passing = from;
        m_transition->setStartValue(from);
        m_transition->setEndValue(resolved(Palette::vaultColor(color)));
        m_transition->start();
    }
    update();
}

void VaultIcon::setColorTransition(int milliseconds)
{
    if (!m_transition) {
        m_transition = new QVariantAnimation(this);
        m_transition->setEasingCurve(QEasingCurve::OutCubic);
        connect(m_transition, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            m_passing = value.value<QColor>();
            update();
        });
        connect(m_transition, &QVariantAnimation::finished, this, [this] {
            m_passing = QColor();
            update();
        });
    }
    m_transition->setDuration(milliseconds);
}

QColor VaultIcon::drawnColor() const
{
    return m_passing.isValid() ? m_passing : resolved(Palette::vaultColor(m_color));
}

void VaultIcon::paint(QPainter &painter, const QRectF &rect, const QString &symbol, VaultColor color)
{
    paint(painter, rect, symbol, resolved(Palette::vaultColor(color)));
}

void VaultIcon::paint(QPainter &painter, const QRectF &rect, const QString &symbol, const QColor &color)
{
    const qreal size = std::min(rect.width(), rect.height());
    // At size 40 the corner radius is 11.2 and the symbol is sized for a 20.8 font.
    Painting::fill(painter, Painting::roundedRect(rect, size * 0.28), color);
    Symbols::paint(painter, rect, symbol, Qt::white, Symbols::sideForFontSize(size * 0.52));
}

void VaultIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, rect(), m_symbol, drawnColor());
}
