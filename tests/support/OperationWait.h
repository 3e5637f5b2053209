#pragma once

// How long a test waits for an operation to end (a copy, an import, a
// deletion, a listing, a lock): work on worker threads and real files that
// takes milliseconds on an idle machine and seconds on one busy with other
// builds and tests. The limit only ends a wait that would never end; QTest's
// own default of 5 seconds fails a test that is merely slow.

#include <QTest>

inline constexpr int operationWaitMs = 60000;

#define QTRY_VERIFY_OPERATION(expression) QTRY_VERIFY_WITH_TIMEOUT(expression, operationWaitMs)
#define QTRY_VERIFY2_OPERATION(expression, message) QTRY_VERIFY2_WITH_TIMEOUT(expression, message, operationWaitMs)
#define QTRY_COMPARE_OPERATION(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, operationWaitMs)
