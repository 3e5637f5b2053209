#pragma once

#include <QString>

// A path as shown to the user: the home folder at its start becomes "~".
// Only a whole leading component counts: with home "/home/al",
// "/home/alice/Docs" stays as it is.
QString abbreviatingHome(const QString &path, const QString &home);
QString abbreviatingHome(const QString &path);
