/*
 * Tests logDroppedError and startDetached with the platformLog category. droppedErrorIsLogged
 * throws either std::runtime_error or a type not derived from std::exception, then checks for the
 * warning that names the type, and for a debug line with the exception text only when debug output
 * is on. failOnWarning turns any other warning into a failure. The detached-task tests run
 * coroutines that finish after a 10 ms timer; they check that startDetached returns before the
 * coroutine completes and that a warning appears only when it throws.
 */
#include "platform/PlatformLogging.h"

#include <QCoro/QCoroTimer>
#include <QtTest>

#include <stdexcept>

// Handlers that drop an error, and tasks nobody awaits, leave a line in the log.
class TestErrorLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void droppedErrorIsLogged_data();
    void droppedErrorIsLogged();
    void detachedTaskLogsWhatItThrows();
    void detachedTaskThatSucceedsLogsNothing();
};

namespace {
struct NotAStandardException {
};

// Sets *finished just before the throw, so the test can wait for the throw to happen.
QCoro::Task<int> failingLater(bool *finished)
{
    QTimer timer;
    timer.start(10);
    co_await timer;
    *finished = true;
    throw std::runtime_error("the disk went away");
}

QCoro::Task<> succeedingLater(bool *finished)
{
    QTimer timer;
    timer.start(10);
    co_await timer;
    *finished = true;
}
} // namespace

void TestErrorLog::cleanup()
{
    // platformLog returns a const reference, hence the cast; turning debug off again keeps one
    // data row's setting out of the next.
    const_cast<QLoggingCategory &>(platformLog()).setEnabled(QtDebugMsg, false);
}

void TestErrorLog::droppedErrorIsLogged_data()
{
    QTest::addColumn<bool>("standard");
    QTest::addColumn<bool>("debug");
    QTest::newRow("std::exception") << true << false;
    QTest::newRow("std::exception, with its text") << true << true;
    QTest::newRow("anything else") << false << true;
}

void TestErrorLog::droppedErrorIsLogged()
{
    QFETCH(bool, standard);
    QFETCH(bool, debug);
    const_cast<QLoggingCategory &>(platformLog()).setEnabled(QtDebugMsg, debug);
    // The type name exactly as the warning spells it, including the anonymous namespace.
    const char *type = standard ? "std::runtime_error" : "(anonymous namespace)::NotAStandardException";
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("saving: dropped an error (%1)").arg(QLatin1String(type))));
    // The text only with debug output: it can name files inside a vault.
    if (standard && debug)
        QTest::ignoreMessage(QtDebugMsg, "saving: the disk went away");
    // Placed after the expected messages, so any warning other than those fails the row.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    try {
        if (standard)
            throw std::runtime_error("the disk went away");
        throw NotAStandardException();
    } catch (...) {
        // Called inside the catch block, where the exception being handled is the one that gets
        // reported.
        logDroppedError(platformLog(), "saving");
    }
}

void TestErrorLog::detachedTaskLogsWhatItThrows()
{
    bool finished = false;
    QTest::ignoreMessage(QtWarningMsg, "reconciliation: dropped an error (std::runtime_error)");
    startDetached(failingLater(&finished), platformLog(), "reconciliation");
    QVERIFY(!finished); // still running: nothing waits for it here
    QTRY_VERIFY(finished);
    // Gives the event loop one more pass after the coroutine has finished, before the test returns
    // and the expected warning is checked.
    QCoreApplication::processEvents();
}

void TestErrorLog::detachedTaskThatSucceedsLogsNothing()
{
    bool finished = false;
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    startDetached(succeedingLater(&finished), platformLog(), "refresh");
    QTRY_VERIFY(finished);
}

QTEST_GUILESS_MAIN(TestErrorLog)
#include "tst_ErrorLog.moc"
