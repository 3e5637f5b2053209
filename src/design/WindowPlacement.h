#pragma once

class QWidget;

// Where a window of ours opens: centred over the window it opens from, on
// that window's screen and inside it (a window manager, or none, would put
// it in a corner of the screen). Nothing is moved while `over` is hidden.
void placeOver(QWidget &window, const QWidget &over);
