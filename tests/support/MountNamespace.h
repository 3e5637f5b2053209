#pragma once

// Moves the process into a mount namespace of its own whose mounts propagate
// neither way: mounts made by tests running beside it stay out of its mount
// table, and its own mounts vanish with it. Call from main() before any
// thread starts. False when not permitted (not root); tests that count mount
// events then skip.
bool enterPrivateMountNamespace();
