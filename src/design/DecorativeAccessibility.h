#pragma once

// Symbols, tiles, icons, shadows and backdrops only decorate: assistive
// technology is told they are invisible, so it reads the texts beside them
// instead. Installed once, on first use of any of them.
void installDecorativeAccessibility();
