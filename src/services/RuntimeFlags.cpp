#include "RuntimeFlags.h"

#include <cstdlib>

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
    static const bool value = environmentHas("APP_SANDBOX_CONTAINER_ID");
    return value;
}

bool RuntimeFlags::isRunningTests()
{
    static const bool value = environmentHas("XCTestConfigurationFilePath");
    return value;
}
