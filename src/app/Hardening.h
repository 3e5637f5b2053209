#pragma once

// Keeps the process's memory, which holds passwords and decrypted file
// contents, out of core files and away from other processes of the user
// that would attach a debugger: not dumpable, and no core file size.
namespace Hardening {
// True when both took effect.
bool apply();
bool isDumpable();
} // namespace Hardening
