/*
 * Hashes all six fields that operator== compares, so equal requests hash alike.
 */
#include "CreateVaultRequest.h"

#include <QHashFunctions>

size_t qHash(const CreateVaultRequest &request, size_t seed)
{
    return qHashMulti(seed, request.name, request.symbol, request.color, request.directory, request.capacityBytes,
                      request.enableTouchID);
}
