#pragma once

class QWidget;

// Where the keys go shows: a control that holds the keyboard focus draws its
// ring, unless a click gave it the focus (the pointer is already there).
// Tab, the arrow keys within a group and the program moving the focus (a
// sheet's first field, a screen's only button) all show it.
namespace FocusRing {
// Watches how widgets get the focus; installed once, on first use.
void install();
// Whether `widget` holds the focus, and not from a click.
bool isShown(const QWidget &widget);
} // namespace FocusRing
