#pragma once

// Moves the process into a mount namespace of its own whose mounts propagate
// neither way: mounts made by tests running beside it stay out of its mount
// table, and its own mounts vanish with it. The copies it was given of the
// mounts beside it (those below the temporary folder, and every FUSE mount)
// are let go at once: a copy would keep a vault's volume served after its
// eject, and another test's scratch mount in use. Call from main() before
// any thread starts. False when not permitted (not root); tests that count
// mount events then skip.
bool enterPrivateMountNamespace();
