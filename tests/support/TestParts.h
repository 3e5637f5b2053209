#pragma once

// A long test run as several CTest tests side by side, each within its own
// time limit: with QTEST_PART set to "k/n", only the test functions whose
// place among them is k modulo n run. Every function is in exactly one part,
// so none is left out as functions are added.

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QStringList>
#include <QtTest>

inline int execTestPart(QObject &test, int argc, char **argv)
{
    const QList<QByteArray> part = qgetenv("QTEST_PART").split('/');
    bool numbered = part.size() == 2;
    const int k = numbered ? part[0].toInt(&numbered) : 0;
    const int n = numbered ? part[1].toInt(&numbered) : 0;
    // Functions named on the command line run as asked.
    if (!numbered || n < 1 || k < 0 || k >= n || argc > 1)
        return QTest::qExec(&test, argc, argv);
    const QMetaObject *meta = test.metaObject();
    QStringList names;
    for (int i = meta->methodOffset(), place = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QByteArray name = method.name();
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private || method.parameterCount() != 0 ||
            name.endsWith("_data") || name == "initTestCase" || name == "cleanupTestCase" || name == "init" || name == "cleanup")
            continue;
        if (place++ % n == k)
            names << QString::fromLatin1(name);
    }
    if (names.isEmpty())
        return 0;
    return QTest::qExec(&test, QStringList{QString::fromLocal8Bit(argv[0])} + names);
}

// QTEST_GUILESS_MAIN, run in parts.
#define VAULT_TEST_PARTS_MAIN(TestObject)                                                                                                     \
    int main(int argc, char **argv)                                                                                                         \
    {                                                                                                                                       \
        QCoreApplication application(argc, argv);                                                                                           \
        TestObject test;                                                                                                                    \
        return execTestPart(test, argc, argv);                                                                                              \
    }
