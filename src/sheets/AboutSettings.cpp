/*
 * Reads the two version keys compiled into the build and formats them as "short (build)" for the
 * About page.
 */
#include "AboutSettings.h"

#include "BuildVersion.h"

namespace AboutSettings {

namespace {
std::optional<QString> key(const char *value)
{
    // An empty value becomes nullopt, so versionText's fallbacks apply; with both keys empty the
    // text is "1.0 (1)".
    const QString text = QString::fromUtf8(value);
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}
} // namespace

BundleVersion bundleVersion()
{
    return {key(VAULT_SHORT_VERSION), key(VAULT_BUILD_VERSION)};
}

QString versionText(const BundleVersion &version)
{
    return version.shortVersion.value_or(QStringLiteral("1.0")) + QStringLiteral(" (") +
           version.build.value_or(QStringLiteral("1")) + QLatin1Char(')');
}

} // namespace AboutSettings
