#include "services/RuntimeFlags.h"

#include <QtTest>

#include <cstdlib>

// The flags are read once per process, so this executable sets the
// environment before anything reads them.
class TestRuntimeFlags : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readOnceFromTheEnvironment();
};

void TestRuntimeFlags::readOnceFromTheEnvironment()
{
    ::setenv("APP_SANDBOX_CONTAINER_ID", "", 1);
    ::unsetenv("XCTestConfigurationFilePath");

    QVERIFY(RuntimeFlags::isSandboxed()); // set to the empty value still counts
    QVERIFY(!RuntimeFlags::isRunningTests());

    ::unsetenv("APP_SANDBOX_CONTAINER_ID");
    ::setenv("XCTestConfigurationFilePath", "/tmp/config.xctestconfiguration", 1);
    QVERIFY(RuntimeFlags::isSandboxed());
    QVERIFY(!RuntimeFlags::isRunningTests());
}

QTEST_GUILESS_MAIN(TestRuntimeFlags)
#include "tst_RuntimeFlags.moc"
