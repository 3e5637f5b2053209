// Runs a program in a mount namespace of its own, entered as the tests that
// count mount events enter theirs; with --keep, the copy of that one mount
// stays in it:
//
//   in_private_mount_namespace [--keep MOUNT] PROGRAM [ARGUMENT...]

#include "support/MountNamespace.h"

#include <QFile>

#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char **argv)
{
    int first = 1;
    QString kept;
    if (argc > 2 && std::strcmp(argv[1], "--keep") == 0) {
        kept = QFile::decodeName(argv[2]);
        first = 3;
    }
    if (argc <= first || !enterPrivateMountNamespace(kept)) {
        std::fputs("in_private_mount_namespace: no mount namespace of our own\n", stderr);
        return 125;
    }
    ::execvp(argv[first], argv + first);
    std::perror(argv[first]);
    return 127;
}
