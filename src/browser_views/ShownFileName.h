#pragma once

#include <QString>

// A file's name as the views draw it (only drawn: renames, copies and the
// rename field keep the real name). A name is bytes the file system allows,
// so it may hold line breaks, other control characters and direction
// controls. Shown raw, a line feed breaks its row and a right-to-left
// override turns "rtl\u202Etxt.exe" into what reads as "rtlexe.txt".

// Every control character shows as U+FFFD (the replacement character, which
// every font draws; the control pictures such as ␊ are missing from many):
// C0 and C1 controls, DEL, the line and paragraph separators and every
// direction control (embeddings, overrides, isolates, marks). Nothing then
// reorders the name or breaks its line.
QString shownFileName(const QString &name);

// The same, wrapped in a first-strong isolate, for a name inside one of our
// sentences: its own right-to-left letters cannot reorder the words around it.
QString isolatedFileName(const QString &name);
