/*
 * Tests AppearanceService, which turns a light, dark or system preference into the shared
 * Appearance, and PortalColorSchemeSource, which reads the desktop color scheme over D-Bus. Most
 * service tests drive a FakeColorSchemeSource, whose answer, hold/release and change calls stand
 * in for the desktop. init resets the shared Appearance to light before each test because every
 * test changes it. portalOverDBus starts a private bus and serves FakePortal on it under the
 * portal's service name and path.
 */
#include "design/Appearance.h"
#include "design/AppearanceService.h"

#include "platform/FakeColorSchemeSource.h"
#include "platform/PortalColorSchemeSource.h"
#include "support/AwaitTask.h"
#include "support/PrivateDBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// Registers std::optional<uint> with the meta-type system so it can be a QTest data column and be
// read back with QFETCH.
Q_DECLARE_METATYPE(std::optional<uint>)

namespace {
// The settings portal as xdg-desktop-portal 1.16 serves it: Read answers a
// variant holding a variant; no value makes it answer an error.
class FakePortal : public QDBusVirtualObject
{
public:
    // While this is empty, every Read gets the NotFound error.
    std::optional<uint> value;

    QString introspect(const QString &) const override { return {}; }
    // Calls other than Read on the portal interface return false and are left unhandled. A Read
    // for any other namespace or key gets the same NotFound error as a missing value.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != QLatin1String(PortalColorSchemeSource::interface) || message.member() != QLatin1String("Read"))
            return false;
        const QVariantList args = message.arguments();
        if (!value || args.value(0).toString() != QLatin1String("org.freedesktop.appearance")
            || args.value(1).toString() != QLatin1String("color-scheme")) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        // The reply nests a variant inside a variant around the uint, so the source must unwrap
        // two levels.
        const QDBusVariant inner(QVariant::fromValue(*value));
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
        return true;
    }

    // The signal leaves through the given connection, so its sender is that connection's name;
    // this is how the impostor case below differs from the real portal.
    void sendChanged(QDBusConnection &connection, const QString &ns, const QString &key, uint scheme)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(PortalColorSchemeSource::path),
                                                         QLatin1String(PortalColorSchemeSource::interface),
                                                         QStringLiteral("SettingChanged"));
        signal << ns << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        connection.send(signal);
    }
};
} // namespace

class tst_AppearanceService : public QObject
{
    Q_OBJECT

private slots:
    // Appearance::shared() outlives each test, so each test starts from light.
    void init() { Appearance::shared().setDark(false); }

    void systemFollowsThePortalAnswer_data()
    {
        QTest::addColumn<std::optional<uint>>("answer");
        QTest::addColumn<bool>("dark");
        // Only the value 1 means dark. The values 0, 2, 7 and a missing portal all leave the app
        // light.
        QTest::newRow("dark") << std::optional<uint>(1) << true;
        QTest::newRow("light") << std::optional<uint>(2) << false;
        QTest::newRow("no preference") << std::optional<uint>(0) << false;
        QTest::newRow("unknown value") << std::optional<uint>(7) << false;
        QTest::newRow("no portal") << std::optional<uint>() << false;
    }

    void systemFollowsThePortalAnswer()
    {
        QFETCH(std::optional<uint>, answer);
        QFETCH(bool, dark);
        FakeColorSchemeSource source;
        source.setAnswer(answer);
        AppearanceService service(source, Appearance::shared());
        // Start from the opposite, so that every row shows a change.
        service.setPreference(dark ? AppearancePreference::light : AppearancePreference::dark);
        // The read is asynchronous. QTRY_COMPARE runs the event loop until the signal has fired
        // once.
        QSignalSpy read(&service, &AppearanceService::systemSchemeRead);
        service.setPreference(AppearancePreference::system);
        QTRY_COMPARE(read.size(), 1);
        QCOMPARE(Appearance::shared().isDark(), dark);
    }

    void explicitChoiceOverridesTheDesktop()
    {
        FakeColorSchemeSource source;
        source.setAnswer(1);
        AppearanceService service(source, Appearance::shared());
        service.setPreference(AppearancePreference::light);
        QVERIFY(!Appearance::shared().isDark());
        source.change(1);
        QVERIFY(!Appearance::shared().isDark());
        // An explicit preference never queries the source, and its change signals are ignored
        // until the preference is system.
        QCOMPARE(source.reads(), 0);
        service.setPreference(AppearancePreference::dark);
        source.change(2);
        QVERIFY(Appearance::shared().isDark());
    }

    void systemFollowsChangesOfTheDesktop()
    {
        FakeColorSchemeSource source;
        source.setAnswer(2);
        AppearanceService service(source, Appearance::shared());
        QSignalSpy read(&service, &AppearanceService::systemSchemeRead);
        service.setPreference(AppearancePreference::system);
        QTRY_COMPARE(read.size(), 1);
        QVERIFY(!Appearance::shared().isDark());
        // No QTRY here: a change signal is expected to update Appearance synchronously, without
        // another read.
        source.change(1);
        QVERIFY(Appearance::shared().isDark());
        source.change(0);
        QVERIFY(!Appearance::shared().isDark());
    }

    void anOvertakenReadIsDropped()
    {
        FakeColorSchemeSource source;
        AppearanceService service(source, Appearance::shared());
        QSignalSpy read(&service, &AppearanceService::systemSchemeRead);

        // The user picks light while the portal is still answering dark.
        source.setAnswer(1);
        source.hold();
        service.setPreference(AppearancePreference::system);
        service.setPreference(AppearancePreference::light);
        source.release();
        QTRY_COMPARE(read.size(), 1);
        QVERIFY(!Appearance::shared().isDark());

        // The desktop turns dark while an older read still says light.
        source.setAnswer(2);
        source.hold();
        service.setPreference(AppearancePreference::system);
        // The change to dark arrives while the read is held. When that older read later completes
        // with 2, it must not turn the app back to light.
        source.change(1);
        source.setAnswer(2);
        source.release();
        QTRY_COMPARE(read.size(), 2);
        QVERIFY(Appearance::shared().isDark());
    }

    void portalOverDBus()
    {
        PrivateDBus bus;
        QVERIFY2(bus.isRunning(), qPrintable(bus.errorString()));
        QDBusConnection server = QDBusConnection::connectToBus(bus.address(), QStringLiteral("portal"));
        QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
        // The guard disconnects both named connections even when a QVERIFY returns early.
        auto cleanup = qScopeGuard([] {
            QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
            QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        });
        // The source is created before any portal exists on the bus, which the change checks below
        // rely on.
        PortalColorSchemeSource source(client);

        // No portal on the bus: nothing.
        QCOMPARE(awaitTask(source.read()), std::optional<uint>());

        FakePortal portal;
        QVERIFY(server.registerVirtualObject(QLatin1String(PortalColorSchemeSource::path), &portal));
        QVERIFY(server.registerService(QLatin1String(PortalColorSchemeSource::service)));
        // A portal without the setting answers an error: nothing.
        QCOMPARE(awaitTask(source.read()), std::optional<uint>());
        portal.value = 1;
        QCOMPARE(awaitTask(source.read()), std::optional<uint>(1));
        // The source passes the raw value through; mapping it to dark or light is left to the
        // service.
        portal.value = 0;
        QCOMPARE(awaitTask(source.read()), std::optional<uint>(0));

        // Changes of the scheme come through, also when the portal started
        // after the source; other settings do not.
        QSignalSpy changed(&source, &ColorSchemeSource::changed);
        // Only the last send counts. The first has the wrong namespace, the second has the wrong
        // key, and the third comes from a sender that is not the portal.
        portal.sendChanged(server, QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 2);
        portal.sendChanged(server, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 2);
        // Another program sending the portal's signal is not the portal.
        QDBusConnection impostor = QDBusConnection::connectToBus(bus.address(), QStringLiteral("impostor"));
        portal.sendChanged(impostor, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 2);
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
        portal.sendChanged(server, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1);
        QTRY_COMPARE(changed.size(), 1);
        // The first signal argument is the new scheme value.
        QCOMPARE(changed.at(0).at(0).toUInt(), 1u);
    }
};

QTEST_MAIN(tst_AppearanceService)
#include "tst_AppearanceService.moc"
