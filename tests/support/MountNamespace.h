#pragma once

#include <QString>

// Moves the process into a mount namespace of its own whose mounts propagate
// neither way: mounts made by tests running beside it stay out of its mount
// table, and its own mounts vanish with it. The copies it was given of the
// mounts beside it are let go at once: every FUSE mount (a copy keeps a
// vault's volume served after its unmount or eject), every mount of a loop
// device (a copy keeps the kernel's ext4 alive after its umount, its last
// writes not yet on the image that the next step reads), and every mount
// below the temporary folder or /tmp (another run's scratch, in use). Only
// the mount at `kept`, when given, stays. Call from main() before any thread
// starts. False when not permitted (not root); tests that count mount
// events then skip.
bool enterPrivateMountNamespace(const QString &kept = {});
