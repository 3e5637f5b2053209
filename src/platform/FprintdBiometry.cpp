#include "FprintdBiometry.h"

Biometry::Status FprintdBiometry::status() const
{
    return {false, Kind::none, Failure::notAvailable};
}
