#pragma once

#include "ConflictResolution.h"

#include <QHashFunctions>

struct ConflictDecision {
    ConflictResolution resolution = ConflictResolution::cancel;
    // Use the same resolution for the transfer's later conflicts without asking.
    bool applyToAll = false;

    bool operator==(const ConflictDecision &other) const = default;
};

inline size_t qHash(const ConflictDecision &decision, size_t seed = 0)
{
    return qHashMulti(seed, int(decision.resolution), decision.applyToAll);
}
