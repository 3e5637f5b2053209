#pragma once

// Process-wide flags read once from the environment and fixed from then on.
class RuntimeFlags
{
public:
    // Inside a Flatpak sandbox (/.flatpak-info exists), or
    // "APP_SANDBOX_CONTAINER_ID" is set (any value, also the empty one).
    static bool isSandboxed();
    // "XCTestConfigurationFilePath" is set (any value).
    static bool isRunningTests();
};
