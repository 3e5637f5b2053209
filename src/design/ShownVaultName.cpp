/*
 * Flattens the name to one line first, then isolates that result.
 */
#include "ShownVaultName.h"

#include "model/UserText.h"

QString shownVaultName(const QString &name)
{
    return isolatedUserText(singleLineUserText(name));
}
