/*
 * Hashes a colour by both its light and its dark value.
 */
#include "AppearanceColor.h"

#include <QHashFunctions>

size_t qHash(const AppearanceColor &color, size_t seed) noexcept
{
    return qHashMulti(seed, color.light(), color.dark());
}
