#pragma once

#include <QString>

#include <optional>

// The version the About page shows, from the two version keys the build
// carries: the short version (the project's version) and the build number.
// An empty key counts as absent.
namespace AboutSettings {

struct BundleVersion {
    std::optional<QString> shortVersion;
    std::optional<QString> build;
    bool operator==(const BundleVersion &) const = default;
};

// The keys this build was made with.
BundleVersion bundleVersion();
// "short (build)", with "1.0" and "1" for absent keys.
QString versionText(const BundleVersion &version);

} // namespace AboutSettings
