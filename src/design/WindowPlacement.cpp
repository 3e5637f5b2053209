/*
 * Places and fits top-level windows on their screen, working on rectangles that include the frame.
 * frameOf measures the frame margins, and fittedInto moves and shrinks a rectangle into the
 * available area. placeOver, roomHeight and keepOnScreen add the frame before those calls and
 * strip it after.
 */
#include "WindowPlacement.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace {
// The frame around a window: its own once shown, else that of the window
// it opens over (the desktop frames both alike), else none.
QMargins frameOf(const QWidget &window)
{
    // A window not yet shown has no frame of its own to measure.
    const QWidget *framed = window.isVisible() ? &window : window.parentWidget() ? window.parentWidget()->window() : nullptr;
    if (!framed || !framed->isVisible())
        return {};
    const QRect inner = framed->geometry();
    const QRect outer = framed->frameGeometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                    outer.bottom() - inner.bottom());
}
} // namespace

void placeOver(QWidget &window, const QWidget &over)
{
    const QWidget *main = over.window();
    if (!main->isVisible())
        return;
    // The placed window's frame is taken to be the other window's.
    const QMargins frame = frameOf(*main);
    QRect placed(QPoint(), window.size());
    placed.moveCenter(main->geometry().center());
    if (const QScreen *screen = main->screen()) {
        const QRect framed = placed.marginsAdded(frame);
        // The frame's own size as minimum means the window is only moved, never shrunk.
        placed = fittedInto(framed, screen->availableGeometry(), framed.size()).marginsRemoved(frame);
    }
    window.setGeometry(placed);
}

QRect fittedInto(const QRect &frame, const QRect &room, const QSize &minimum)
{
    // Frame 800×600 at (100, 100) in a room 1280×500 at (0, 0), minimum 400×300: the size becomes
    // 800×500, the left stays 100 and the top clamps to 0.
    QRect fitted(frame.topLeft(), frame.size().boundedTo(room.size()).expandedTo(minimum).boundedTo(frame.size()));
    // The max keeps the range valid when the rectangle is wider than the room; it then sits at the
    // room's left edge.
    fitted.moveLeft(std::clamp(fitted.left(), room.left(), std::max(room.left(), room.right() + 1 - fitted.width())));
    fitted.moveTop(std::clamp(fitted.top(), room.top(), std::max(room.top(), room.bottom() + 1 - fitted.height())));
    return fitted;
}

int roomHeight(const QWidget &window)
{
    const QScreen *screen = window.screen();
    if (!screen)
        return QWIDGETSIZE_MAX;
    const QMargins frame = frameOf(window);
    return screen->availableGeometry().height() - frame.top() - frame.bottom();
}

void keepOnScreen(QWidget &window)
{
    const QScreen *screen = window.screen();
    if (!window.isVisible() || !screen)
        return;
    const QMargins frame = frameOf(window);
    const QRect framed = window.geometry().marginsAdded(frame);
    // The smallest allowed size is the larger of the set minimum and the hint, plus the frame.
    const QSize minimum = window.minimumSize().expandedTo(window.minimumSizeHint()).grownBy(frame);
    const QRect fitted = fittedInto(framed, screen->availableGeometry(), minimum);
    if (fitted == framed)
        return;
    const QRect inner = fitted.marginsRemoved(frame);
    if (inner.size() != window.size())
        window.resize(inner.size());
    // move positions the window by its outer frame corner, so the framed rectangle's corner is
    // used.
    window.move(fitted.topLeft());
}
