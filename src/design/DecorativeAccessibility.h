#pragma once

class QWidget;

// Symbols, tiles, icons, shadows and backdrops only decorate: assistive
// technology is told they are invisible, so it reads the texts beside them
// instead. Installed once, on first use of any of them.
void installDecorativeAccessibility();

// Hides one more widget that only decorates (a separator dot, a badge): an
// empty name alone would still leave an unnamed element for a screen reader
// to stop on. Call it before the widget is first shown.
void markDecorative(QWidget *widget);
