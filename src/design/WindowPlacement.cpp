#include "WindowPlacement.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>

void placeOver(QWidget &window, const QWidget &over)
{
    const QWidget *main = over.window();
    if (!main->isVisible())
        return;
    // The placed window's frame is taken to be the other window's.
    const QRect inner = main->geometry();
    const QRect outer = main->frameGeometry();
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    QRect placed(QPoint(), window.size());
    placed.moveCenter(inner.center());
    if (const QScreen *screen = main->screen()) {
        const QRect room = screen->availableGeometry();
        QRect framed = placed.marginsAdded(frame);
        framed.moveLeft(std::clamp(framed.left(), room.left(), std::max(room.left(), room.right() + 1 - framed.width())));
        framed.moveTop(std::clamp(framed.top(), room.top(), std::max(room.top(), room.bottom() + 1 - framed.height())));
        placed = framed.marginsRemoved(frame);
    }
    window.setGeometry(placed);
}
