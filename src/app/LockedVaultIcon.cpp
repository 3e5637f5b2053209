/*
 * Paints the tile in layers, back to front: a faint filled circle and a ring, a shadow tinted with
 * the vault's colour, the gradient tile with its symbol, and a lock badge with its own soft
 * shadow. The shadow's shape is rendered once, in the constructor, and a copy is tinted at each
 * paint. Colours are resolved at paint time, so the widget repaints on each setter and whenever
 * the appearance changes.
 */
#include "LockedVaultIcon.h"

#include "design/Appearance.h"
#include "design/CardShadow.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/Symbols.h"
#include "model/Localized.h"

#include <QLinearGradient>
#include <QPainter>

namespace {
constexpr qreal tileRadius = 19;
constexpr int badgeSide = 26;
constexpr int badgeOffset = 7;
} // namespace

LockedVaultIcon::LockedVaultIcon(const QString &symbol, VaultColor color, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_color(color)
    , m_shadow(CardShadow::render(QSize(tileSide, tileSide), tileRadius))
{
    setFixedSize(outerRing, outerRing);
    setAccessibleName(localized("Locked"));
    // Palette colours resolve differently per appearance, so a change needs a repaint.
    connect(&Appearance::shared(), &Appearance::changed, this, [this] { update(); });
}

void LockedVaultIcon::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void LockedVaultIcon::setColor(VaultColor color)
{
    m_color = color;
    update();
}

QRect LockedVaultIcon::tileRect() const
{
    // (118 - 68) / 2 = 25: the tile occupies 25..92 on both axes, centred in the widget.
    const int inset = (outerRing - tileSide) / 2;
    return QRect(inset, inset, tileSide, tileSide);
}

void LockedVaultIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = resolved(Palette::vaultColor(m_color));
    const QRectF tile = tileRect();
    const QPointF centre = tile.center();

    // The rings behind the tile.
    QColor fill = color;
    fill.setAlphaF(0.08);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // Radius 49 around the centre (59, 59) spans 10..108, inside the 118-point widget.
    painter.drawEllipse(centre, 49.0, 49.0);
    QColor ring = color;
    ring.setAlphaF(0.12);
    painter.setPen(QPen(ring, 1));
    painter.setBrush(Qt::NoBrush);
    // Radius 118 / 2 - 0.5 = 58.5 keeps the 1-point pen's outer edge on the widget's border
    // instead of half outside it.
    painter.drawEllipse(centre, outerRing / 2.0 - 0.5, outerRing / 2.0 - 0.5);

    // The tile's shadow in its own colour, a little below it.
    QImage shadow = m_shadow;
    {
        // Tints a copy so that m_shadow keeps its original colours; SourceIn keeps the shadow's
        // alpha and takes the shade's colour.
        QPainter tint(&shadow);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QColor shade = color;
        shade.setAlphaF(0.35);
        tint.fillRect(shadow.rect(), shade);
    }
    const int margin = CardShadow::margin();
    // The shadow image reaches past the tile by the margin on each side, so it is moved back by
    // the margin and then 6 points down.
    painter.drawImage(tile.topLeft() + QPointF(-margin, -margin + 6), shadow);

    // The tile: a subtle vertical gradient of the one colour.
    QLinearGradient gradient(tile.topLeft(), tile.bottomLeft());
    gradient.setColorAt(0, color.lighter(108));
    gradient.setColorAt(1, color.darker(106));
    painter.fillPath(Painting::roundedRect(tile, tileRadius), gradient);
    Symbols::paint(painter, tile, m_symbol, Qt::white, Symbols::sideForFontSize(34));

    // The lock badge at the lower right corner.
    const QRectF badge(tile.right() + 1 - badgeSide + badgeOffset, tile.bottom() + 1 - badgeSide + badgeOffset, badgeSide,
                       badgeSide);
    // Three ellipses at alpha 6, each 1 point larger and shifted 1 point down; where they overlap
    // the black builds up, so the shadow is darkest next to the badge. The badge starts at 92 + 1
    // - 26 + 7 = 74 and runs to 100, 7 points past the tile's edge.
    for (int i = 3; i >= 1; --i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 6));
        painter.drawEllipse(badge.adjusted(-i, -i + 1, i, i + 1));
    }
    painter.setBrush(resolved(Palette::surface));
    painter.setPen(QPen(resolved(Palette::hairline), 1));
    // Inset by half a point so the 1-point hairline lies inside the badge's square.
    painter.drawEllipse(badge.adjusted(0.5, 0.5, -0.5, -0.5));
    Symbols::paint(painter, badge, QStringLiteral("lock.fill"), resolved(Palette::ink), Symbols::sideForFontSize(11));
}
