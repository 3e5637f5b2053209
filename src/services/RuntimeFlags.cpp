#include "RuntimeFlags.h"

#include <cstdlib>

#include <unistd.h>

namespace {

bool environmentHas(const char *name)
{
    // Presence counts, so an empty value is still set (qEnvironmentVariableIsSet
    // says the same, but getenv keeps this free of any Qt state).
    return std::getenv(name) != nullptr;
}

} // namespace

bool RuntimeFlags::isSandboxed()
{
    // A Flatpak sandbox shows itself by this file in its root; the variable
    // lets a test run as if sandboxed.
    static const bool value = ::access("/.flatpak-info", F_OK) == 0 || environmentHas("APP_SANDBOX_CONTAINER_ID");
    return value;
}

bool RuntimeFlags::isRunningTests()
{
    static const bool value = environmentHas("XCTestConfigurationFilePath");
    return value;
}
