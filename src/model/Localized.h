#pragma once

#include <QCoreApplication>
#include <QString>

// Every fixed user-visible text is looked up with its English text as the key,
// so that a translation can be installed later without touching the callers.
inline QString localized(const char *english)
{
    return QCoreApplication::translate("Vault", english);
}
