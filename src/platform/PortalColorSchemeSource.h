#pragma once

#include "ColorSchemeSource.h"

#include <QDBusConnection>
#include <QDBusVariant>

// org.freedesktop.portal.Settings on the session bus: Read of
// "org.freedesktop.appearance" "color-scheme", and its SettingChanged signal.
class PortalColorSchemeSource : public ColorSchemeSource
{
    Q_OBJECT

public:
    explicit PortalColorSchemeSource(QDBusConnection bus, QObject *parent = nullptr);

    QCoro::Task<std::optional<uint>> read() override;

    static constexpr const char *service = "org.freedesktop.portal.Desktop";
    static constexpr const char *path = "/org/freedesktop/portal/desktop";
    static constexpr const char *interface = "org.freedesktop.portal.Settings";
    static constexpr const char *settingsNamespace = "org.freedesktop.appearance";
    static constexpr const char *key = "color-scheme";

    // The scheme in a Read answer or a SettingChanged value, unwrapping the
    // variants around it; nothing when it holds no number.
    static std::optional<uint> schemeFrom(const QVariant &value);

private slots:
    void settingChanged(const QString &settingsNamespace, const QString &key, const QDBusVariant &value);

private:
    QDBusConnection m_bus;
};
