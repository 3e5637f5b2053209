#include "PortalColorSchemeSource.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

PortalColorSchemeSource::PortalColorSchemeSource(QDBusConnection bus, QObject *parent)
    : ColorSchemeSource(parent)
    , m_bus(std::move(bus))
{
    // The slot's argument type is looked up by name, which Qt knows only once
    // the type was registered: without this the connection fails at start.
    qRegisterMetaType<QDBusVariant>();
    if (m_bus.isConnected() && !m_bus.connect(QLatin1String(service), QLatin1String(path), QLatin1String(interface),
                      QStringLiteral("SettingChanged"), this,
                      SLOT(settingChanged(QString, QString, QDBusVariant))))
        qWarning("no watch on the appearance portal: %s", qPrintable(m_bus.lastError().message()));
}

std::optional<uint> PortalColorSchemeSource::schemeFrom(const QVariant &value)
{
    QVariant inner = value;
    // Read wraps the value in two variants (one of them by the portal's own
    // signature); take off as many as there are.
    for (int depth = 0; depth < 4; ++depth) {
        if (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
            inner = inner.value<QDBusVariant>().variant();
        else if (inner.userType() == qMetaTypeId<QDBusArgument>()) {
            QDBusVariant unwrapped;
            inner.value<QDBusArgument>() >> unwrapped;
            inner = unwrapped.variant();
        } else
            break;
    }
    switch (inner.userType()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::ULongLong:
    case QMetaType::LongLong:
        return uint(inner.toULongLong());
    default:
        return std::nullopt;
    }
}

QCoro::Task<std::optional<uint>> PortalColorSchemeSource::read()
{
    if (!m_bus.isConnected())
        co_return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(service), QLatin1String(path),
                                                       QLatin1String(interface), QStringLiteral("Read"));
    call << QString::fromLatin1(settingsNamespace) << QString::fromLatin1(key);
    // A missing portal answers at once with an error; a stuck one must not
    // hold the appearance for long.
    QDBusPendingCall pending = m_bus.asyncCall(call, 3000);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return std::nullopt;
    co_return schemeFrom(reply.arguments().constFirst());
}

void PortalColorSchemeSource::settingChanged(const QString &settingsNamespace, const QString &key, const QDBusVariant &value)
{
    if (settingsNamespace != QLatin1String(PortalColorSchemeSource::settingsNamespace)
        || key != QLatin1String(PortalColorSchemeSource::key))
        return;
    if (const auto scheme = schemeFrom(value.variant()))
        emit changed(*scheme);
}
