/*
 * Checks the small records that browser operations share. FileOperation holds an id, a title, a
 * progress object and an optional task. ConflictDecision and ConflictPrompt, whose continuation
 * delivers a conflict's answer exactly once, are checked next. OperationProgress counts work and
 * limits how often it notifies, even when updated from worker threads. OperationTask copies share
 * one state for cancelling and finishing. Several cases run work on the QtConcurrent pool and wait
 * with QTRY, so notifications queued to the main thread arrive before the assertions.
 */
#include "BrowserTestSupport.h"
#include "browser/ConflictPrompt.h"
#include "browser/FileOperation.h"
#include "browser/OperationProgress.h"
#include "browser/OperationTask.h"
#include "browser/TransferMode.h"

#include <QCoro/QCoroFuture>
#include <QThread>
#include <QtConcurrent>

#include <atomic>

class TestFileRecords : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void newOperation();
    void taskNotifiesOnlyOnChange();
    void decisions();
    void continuationResumesOnce();
    void unansweredQuestionCancels();
    void progressAcrossThreads();
    void progressLastOwnerOnAWorker();
    void progressCancel();
    void operationTask();
};

void TestFileRecords::newOperation()
{
    const QUuid id = QUuid::createUuid();
    FileOperation operation(id, QStringLiteral("Copying 3 items"), OperationProgress::create());
    QCOMPARE(operation.id(), id);
    QCOMPARE(operation.title(), QStringLiteral("Copying 3 items"));
    QVERIFY(!operation.task());
    QVERIFY(!operation.hasTask());
    QCOMPARE(operation.progress()->completedUnitCount(), 0);
    // A fresh progress has a total of 1, so its fraction is 0 / 1 = 0.0.
    QCOMPARE(operation.progress()->totalUnitCount(), 1);
    QCOMPARE(operation.progress()->fractionCompleted(), 0.0);
}

void TestFileRecords::taskNotifiesOnlyOnChange()
{
    FileOperation operation(QUuid::createUuid(), QString(), OperationProgress::create());
    QSignalSpy changed(&operation, &FileOperation::taskChanged);
    // Clearing a task that was never set emits nothing.
    operation.setTask(std::nullopt);
    QCOMPARE(changed.size(), 0);
    const OperationTask task;
    operation.setTask(task);
    // Setting the same task twice emits once; a task compares equal to itself and to its copies.
    operation.setTask(task);
    QCOMPARE(changed.size(), 1);
    // A new default OperationTask is a different task, so the signal fires again.
    operation.setTask(OperationTask());
    QCOMPARE(changed.size(), 2);
    operation.setTask(std::nullopt);
    QCOMPARE(changed.size(), 3);
    QVERIFY(!operation.hasTask());
}

void TestFileRecords::decisions()
{
    const ConflictDecision once{ConflictResolution::skip, false};
    const ConflictDecision always{ConflictResolution::skip, true};
    // The remember flag is part of equality: skipping once differs from skipping always.
    QVERIFY(!(once == always));
    QVERIFY(once == (ConflictDecision{ConflictResolution::skip, false}));
    QCOMPARE(qHash(once), qHash(ConflictDecision{ConflictResolution::skip, false}));
    // Every case must survive a round trip through its raw value.
    for (ConflictResolution resolution : ConflictResolutions::allCases)
        QCOMPARE(ConflictResolutions::fromRawValue(ConflictResolutions::rawValue(resolution)), std::optional(resolution));
    // An unknown raw value gives nullopt rather than some default case.
    QCOMPARE(ConflictResolutions::fromRawValue(QStringLiteral("Replace")), std::nullopt);
    QCOMPARE(TransferModes::fromRawValue(QStringLiteral("move")), std::optional(TransferMode::move));

    const ConflictPrompt first = ConflictPrompt::asking(QStringLiteral("a.txt"));
    const ConflictPrompt second = ConflictPrompt::asking(QStringLiteral("a.txt"));
    // Two prompts for the same name still get separate ids and separate continuations.
    QVERIFY(first.id != second.id);
    QVERIFY(!(first.continuation == second.continuation));
}

void TestFileRecords::continuationResumesOnce()
{
    const ConflictPrompt prompt = ConflictPrompt::asking(QStringLiteral("Report.pdf"));
    QFuture<ConflictDecision> answer = prompt.continuation.future();
    QVERIFY(!prompt.continuation.isResumed());

    // Many answer at once from workers: one wins, the rest are dropped.
    std::atomic<int> delivered = 0;
    QList<QFuture<void>> answering;
    for (int i = 0; i < 8; ++i)
        answering.append(QtConcurrent::run([prompt, &delivered] {
            if (prompt.resume({ConflictResolution::keepBoth, false}))
                ++delivered;
        }));
    for (QFuture<void> &future : answering)
        future.waitForFinished();
    QCOMPARE(delivered.load(), 1);
    // Once answered, resume returns false, even from the main thread.
    QVERIFY(!prompt.resume({ConflictResolution::cancel, true}));
    QVERIFY(answer.isFinished());
    // The future holds the winning answer, keepBoth without remember, not the later cancel.
    QCOMPARE(answer.result(), (ConflictDecision{ConflictResolution::keepBoth, false}));
}

void TestFileRecords::unansweredQuestionCancels()
{
    QFuture<ConflictDecision> answer;
    {
        const ConflictPrompt prompt = ConflictPrompt::asking(QStringLiteral("lost.txt"));
        answer = prompt.continuation.future();
        // The future is still pending while the prompt lives.
        QVERIFY(!answer.isFinished());
    }
    // Destroying the last prompt unanswered must release the waiting future with a cancel that is
    // remembered.
    QVERIFY(answer.isFinished());
    QCOMPARE(answer.result(), (ConflictDecision{ConflictResolution::cancel, true}));
}

void TestFileRecords::progressAcrossThreads()
{
    // The second argument is a duration; with it set to 30 ms, a burst of 20000 updates must
    // produce fewer than 50 notifications.
    const auto progress = OperationProgress::create(0, std::chrono::milliseconds(30));
    QSignalSpy changed(progress.get(), &OperationProgress::changed);
    QList<qint64> seen;
    // Records the completed count each time a notification reaches this object on the main thread.
    connect(progress.get(), &OperationProgress::changed, this, [&] { seen.append(progress->completedUnitCount()); });
    QFuture<void> work = QtConcurrent::run([progress] {
        // The total is set on the worker before counting, so the fraction reaches 20000 / 20000 =
        // 1.0.
        progress->setTotalUnitCount(20000);
        for (int i = 0; i < 20000; ++i)
            progress->addCompletedUnitCount(1);
    });
    work.waitForFinished();
    // The last change is always told, and a burst is told a few times, not
    // twenty thousand.
    QTRY_VERIFY(!seen.isEmpty() && seen.last() == 20000);
    const qsizetype told = changed.size();
    // On failure QVERIFY2 prints the number of notifications.
    QVERIFY2(told < 50, qPrintable(QString::number(told)));
    QCOMPARE(progress->fractionCompleted(), 1.0);
    // A single change after the burst must still get its own notification.
    progress->setCompletedUnitCount(5);
    QTRY_COMPARE(changed.size(), told + 1);
}

void TestFileRecords::progressLastOwnerOnAWorker()
{
    auto progress = OperationProgress::create();
    QSignalSpy destroyed(progress.get(), &QObject::destroyed);
    QThread *deletedOn = nullptr;
    // DirectConnection runs the lambda on whichever thread emits destroyed, so it records the
    // thread that deleted the object.
    connect(progress.get(), &QObject::destroyed, this, [&deletedOn] { deletedOn = QThread::currentThread(); },
            Qt::DirectConnection);
    // The only shared pointer moves into the worker, and reset drops the last owner there.
    QFuture<void> work = QtConcurrent::run([held = std::move(progress)]() mutable {
        held->addCompletedUnitCount(1);
        held.reset();
    });
    work.waitForFinished();
    QTRY_COMPARE(destroyed.size(), 1);
    // Although the last owner let go on a pool thread, the object was destroyed on the test's main
    // thread.
    QCOMPARE(deletedOn, QThread::currentThread());
}

void TestFileRecords::progressCancel()
{
    OperationProgress progress;
    QSignalSpy changed(&progress, &OperationProgress::changed);
    QVERIFY(!progress.isCancelled());
    progress.cancel();
    // A second cancel must not add a second notification.
    progress.cancel();
    QVERIFY(progress.isCancelled());
    // QTRY because the single notification may arrive only after the event loop runs.
    QTRY_COMPARE(changed.size(), 1);
}

void TestFileRecords::operationTask()
{
    const OperationTask task;
    // The copy shares the original's state; OperationTask equality is by that shared state.
    const OperationTask copy = task;
    QVERIFY(copy == task);
    QVERIFY(!(task == OperationTask()));
    // A stop token taken from the copy sees a cancel made through the original.
    const std::stop_token token = copy.stopToken();
    QVERIFY(!token.stop_requested());
    task.cancel();
    QVERIFY(token.stop_requested());
    QVERIFY(copy.isCancelled());

    QFuture<void> ended = task.finished();
    QVERIFY(!ended.isFinished());
    // The copy finishes from the event loop, so QTRY must spin the loop before the future
    // completes.
    QTimer::singleShot(0, [copy] { copy.finish(); });
    QTRY_VERIFY(ended.isFinished());
    QVERIFY(task.isFinished());
    // Finishing a task that has already finished is accepted.
    task.finish();

    // A handle that goes away unfinished still releases whoever waits.
    QFuture<void> abandoned;
    {
        const OperationTask dropped;
        abandoned = dropped.finished();
    }
    QVERIFY(abandoned.isFinished());
}

QTEST_GUILESS_MAIN(TestFileRecords)
#include "tst_FileRecords.moc"
