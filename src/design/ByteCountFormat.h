#pragma once

#include <QString>

// A byte count as files are measured: decimal units (1 KB = 1000 bytes),
// "Zero KB" for nothing, whole numbers for bytes and KB, one decimal for MB,
// two from GB up, trailing zeros dropped, digits in the current locale.
QString formatByteCount(qint64 bytes);
