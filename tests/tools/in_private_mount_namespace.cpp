// Runs a program in a mount namespace of its own, entered as the tests that
// count mount events enter theirs:
//
//   in_private_mount_namespace PROGRAM [ARGUMENT...]

#include "support/MountNamespace.h"

#include <cstdio>

#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || !enterPrivateMountNamespace()) {
        std::fputs("in_private_mount_namespace: no mount namespace of our own\n", stderr);
        return 125;
    }
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
