#include "Biometry.h"

#include "FprintdBiometry.h"

Biometry &Biometry::system()
{
    static FprintdBiometry instance;
    return instance;
}
