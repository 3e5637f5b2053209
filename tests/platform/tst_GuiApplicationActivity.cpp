#include "platform/GuiApplicationActivity.h"

#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QWindow>
#include <QtTest>

// The application's state follows window focus, which only a real window
// system moves: the test runs on an X server of its own (Xvfb, no window
// manager), where hiding the focused window leaves no window of ours focused.
class TestGuiApplicationActivity : public QObject
{
    Q_OBJECT
public:
    static inline bool onX11 = false;

private Q_SLOTS:
    void leavingTheApplication();
    void returningToTheApplication();
};

void TestGuiApplicationActivity::leavingTheApplication()
{
    if (!onX11)
        QSKIP("needs Xvfb");
    GuiApplicationActivity activity;
    int resigned = 0;
    activity.onLeft([&] { ++resigned; });
    activity.start();
    activity.start(); // a second start changes nothing

    QWindow first;
    first.setGeometry(0, 0, 40, 40);
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    first.requestActivate();
    QTRY_COMPARE(QGuiApplication::applicationState(), Qt::ApplicationActive);

    // Focus moving between our own windows is no switch.
    QWindow second;
    second.setGeometry(50, 0, 40, 40);
    second.show();
    QVERIFY(QTest::qWaitForWindowExposed(&second));
    second.requestActivate();
    QTRY_COMPARE(QGuiApplication::focusWindow(), &second);
    first.requestActivate();
    QTRY_COMPARE(QGuiApplication::focusWindow(), &first);
    QCOMPARE(resigned, 0);

    second.hide();
    first.hide();
    QTRY_VERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);
    QCOMPARE(resigned, 1);

    // Back and away again.
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    first.requestActivate();
    QTRY_COMPARE(QGuiApplication::applicationState(), Qt::ApplicationActive);
    first.hide();
    QTRY_COMPARE(resigned, 2);
}

void TestGuiApplicationActivity::returningToTheApplication()
{
    if (!onX11)
        QSKIP("needs Xvfb");
    // Two users of one instance, the second registering after the first
    // started it: each hears its own moment, once.
    GuiApplicationActivity activity;
    int activated = 0;
    int resigned = 0;
    activity.onBecameActive([&] { ++activated; });
    activity.start();
    activity.onLeft([&] { ++resigned; });
    activity.start(); // a second start changes nothing
    QVERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);

    QWindow first;
    first.setGeometry(0, 0, 40, 40);
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    first.requestActivate();
    QTRY_COMPARE(QGuiApplication::applicationState(), Qt::ApplicationActive);
    QTRY_COMPARE(activated, 1);
    QCOMPARE(resigned, 0);

    // Focus moving between our own windows is no return.
    QWindow second;
    second.setGeometry(50, 0, 40, 40);
    second.show();
    QVERIFY(QTest::qWaitForWindowExposed(&second));
    second.requestActivate();
    QTRY_COMPARE(QGuiApplication::focusWindow(), &second);
    first.requestActivate();
    QTRY_COMPARE(QGuiApplication::focusWindow(), &first);
    QCOMPARE(activated, 1);

    // Away and back.
    second.hide();
    first.hide();
    QTRY_VERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);
    QCOMPARE(activated, 1);
    QCOMPARE(resigned, 1);
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    first.requestActivate();
    QTRY_COMPARE(QGuiApplication::applicationState(), Qt::ApplicationActive);
    QTRY_COMPARE(activated, 2);
    first.hide();
    QTRY_COMPARE(resigned, 2);
    QCOMPARE(activated, 2);
}

int main(int argc, char **argv)
{
    QProcess server;
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (!xvfb.isEmpty()) {
        server.setStandardErrorFile(QProcess::nullDevice());
        server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                            QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("320x200x24")});
        if (server.waitForStarted(10000)) {
            while (!server.canReadLine() && server.waitForReadyRead(10000)) {
            }
            const QByteArray number = server.readLine().trimmed();
            if (!number.isEmpty()) {
                qputenv("DISPLAY", ':' + number);
                qputenv("QT_QPA_PLATFORM", "xcb");
                qunsetenv("WAYLAND_DISPLAY");
                TestGuiApplicationActivity::onX11 = true;
            }
        }
    }
    int result = 0;
    {
        QGuiApplication application(argc, argv);
        TestGuiApplicationActivity test;
        result = QTest::qExec(&test, argc, argv);
    }
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        server.waitForFinished(5000);
    }
    return result;
}

#include "tst_GuiApplicationActivity.moc"
