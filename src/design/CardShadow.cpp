/*
 * Draws a card's shadow from a transparent widget that takes no mouse or focus, sized to the card
 * plus a margin on each side and shifted down by the offset. On paint it renders a black rounded
 * rectangle of the card's size, blurs its alpha with three rounds of horizontal and vertical box
 * passes, caches that image until the card's size changes, and draws it at the look's opacity.
 */
#include "CardShadow.h"

#include "DecorativeAccessibility.h"

#include "Card.h"
#include "Painting.h"

#include <QPainter>

#include <cmath>
#include <vector>

namespace {
// Three box blurs of the alpha channel come close to a gaussian.
void boxBlurAlpha(QImage &image, int radius)
{
    // There is nothing to blur below radius 1.
    if (radius < 1)
        return;
    const int w = image.width(), h = image.height();
    // One buffer fits a row or a column; each line's alphas are copied into it first, so the
    // running sum reads the original values while blurred ones are written back.
    std::vector<int> line(std::max(w, h));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w, inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto alphaAt = [&](int i) -> uchar & {
                uchar *bits = horizontal ? image.scanLine(o) + i * 4 : image.scanLine(i) + o * 4;
                return bits[3];
            };
            for (int i = 0; i < inner; ++i)
                line[i] = alphaAt(i);
            int sum = 0;
            // The window sum starts over -radius to radius around pixel 0, and pixels outside the
            // image count as zero, so the alpha fades towards the edges.
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < inner) ? line[i] : 0;
            for (int i = 0; i < inner; ++i) {
                // Each pixel gets the window's mean, then the window slides one step, adding the
                // pixel at i+radius+1 and dropping the one at i-radius; radius 3 averages 7
                // pixels.
                alphaAt(i) = uchar(sum / (2 * radius + 1));
                const int out = i - radius, in = i + radius + 1;
                sum += (in < inner ? line[in] : 0) - (out >= 0 ? line[out] : 0);
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
}
} // namespace

CardShadow::CardShadow(qreal radius, Card::Shadow look, QWidget *parent)
    : QWidget(parent)
    , m_radius(radius)
    , m_look(look)
{
    installDecorativeAccessibility();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

int CardShadow::margin(qreal blur)
{
    // The blur rounded up, plus 4: the default blur of 10 gives 14.
    return int(std::ceil(blur)) + 4;
}

void CardShadow::follow(const QRect &cardGeometry)
{
    const int m = margin(m_look.blur);
    const int dy = int(m_look.offsetY);
    // Example with the defaults (margin 14, offset 3): a 100x50 card at (20,20) gives a shadow at
    // (6,9) that is 128x78.
    setGeometry(cardGeometry.adjusted(-m, -m + dy, m, m + dy));
}

QImage CardShadow::render(const QSize &size, qreal radius, qreal blur)
{
    // For the default blur of 10, the image has a 14-pixel margin and the box radius is
    // round(10/2/1.7) = 3.
    const int m = margin(blur);
    // Stored with straight alpha: only the alpha channel is blurred.
    QImage image(size.width() + 2 * m, size.height() + 2 * m, QImage::Format_ARGB32);
    // Cleared to transparent, so only the filled shape carries alpha.
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        Painting::fill(painter, Painting::roundedRect(QRectF(m, m, size.width(), size.height()), radius), Qt::black);
    }
    // A blur radius is about twice a gaussian's deviation; three box passes of
    // half the deviation each give it.
    boxBlurAlpha(image, std::max(1, int(std::round(blur / 2 / 1.7))));
    return image;
}

void CardShadow::paintEvent(QPaintEvent *)
{
    const int m = margin(m_look.blur);
    // The card's size is recovered by removing the margin; nothing is drawn if no area is left.
    const QSize cardSize = size() - QSize(2 * m, 2 * m);
    if (cardSize.isEmpty())
        return;
    // Rendering again only on a size change keeps the blur out of ordinary repaints.
    if (m_imageFor != cardSize) {
        m_image = render(cardSize, m_radius, m_look.blur);
        m_imageFor = cardSize;
    }
    QPainter painter(this);
    // The opacity is applied while drawing, so the cached image stays at full alpha.
    painter.setOpacity(m_look.opacity);
    painter.drawImage(0, 0, m_image);
}
