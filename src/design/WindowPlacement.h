#pragma once

#include <QRect>

class QWidget;

// Where a window of ours opens: centred over the window it opens from, on
// that window's screen and inside it (a window manager, or none, would put
// it in a corner of the screen). Nothing is moved while `over` is hidden.
void placeOver(QWidget &window, const QWidget &over);

// A window's frame (`frame`) made to fit `room`: no larger than the room,
// where `minimum` (the smallest frame the window takes) allows, and moved
// onto it, its top-left corner kept on the room when it cannot fit whole.
QRect fittedInto(const QRect &frame, const QRect &room, const QSize &minimum);

// The height a window of its screen's room may take inside its frame.
int roomHeight(const QWidget &window);

// Keeps a shown window on the screen it stands on: made smaller where it
// is larger than the screen's room and can be, and moved back onto it
// (after it grew, say). Nothing changes while it is hidden.
void keepOnScreen(QWidget &window);
