#include "Hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

bool Hardening::apply()
{
    const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    // Children inherit the limit (PR_SET_DUMPABLE does not survive exec).
    const rlimit none{0, 0};
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return undumpable && noCore;
}

bool Hardening::isDumpable()
{
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
}
