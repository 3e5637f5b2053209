#pragma once

#include <QString>

// A vault's name as every screen shows it, alone or inside a sentence: on
// one line (a break or other control character becomes a space) and
// isolated (U+2068 … U+2069), so that its own direction, a right-to-left
// override included, reorders nothing around it, while its letters read as
// the user typed them.
QString shownVaultName(const QString &name);
