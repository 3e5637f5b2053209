#pragma once

#include "Biometry.h"

// Biometry through fprintd. Until the fingerprint service is connected it
// reports biometry as unavailable, which keeps every Touch ID offer hidden.
class FprintdBiometry : public Biometry
{
public:
    Status status() const override;
};
