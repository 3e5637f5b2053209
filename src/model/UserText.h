#pragma once

#include <QString>

// Text that came from the user or the file system (a vault's or a file's
// name) shown inside a sentence of our own. Such text is never markup: show
// it in a label set to Qt::PlainText.

// Wrapped in first-strong isolates (U+2068 … U+2069): its own direction, an
// unclosed right-to-left override included, stays inside and cannot reorder
// the sentence around it. A stray pop of an isolate inside it is left out.
QString isolatedUserText(const QString &text);

// For one line of a list or a title: every line or paragraph break and
// every other control character becomes a space, so the text cannot break
// its row or push the next line under it. Direction marks are kept.
QString singleLineUserText(const QString &text);
