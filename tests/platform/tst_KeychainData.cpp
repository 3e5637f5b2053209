#include "platform/KeychainData.h"

#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string.h>

// While a test watches, every buffer handed back through the sized operator
// delete is searched for a marker just before it is really freed; the memory
// is still ours then.
namespace heapWatch {
thread_local bool watching = false;
thread_local const void *marker = nullptr;
thread_local std::size_t markerSize = 0;
thread_local int freed = 0;
thread_local int freedWithMarker = 0;
} // namespace heapWatch

void *operator new(std::size_t size)
{
    if (void *buffer = std::malloc(size ? size : 1))
        return buffer;
    throw std::bad_alloc();
}

void operator delete(void *buffer) noexcept
{
    std::free(buffer);
}

void operator delete(void *buffer, std::size_t size) noexcept
{
    if (heapWatch::watching && buffer) {
        ++heapWatch::freed;
        if (::memmem(buffer, size, heapWatch::marker, heapWatch::markerSize))
            ++heapWatch::freedWithMarker;
    }
    std::free(buffer);
}

class TestKeychainData : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void freedBuffersAreZeroed_data();
    void freedBuffersAreZeroed();
};

void TestKeychainData::freedBuffersAreZeroed_data()
{
    QTest::addColumn<bool>("wipeFirst");
    QTest::newRow("wiped") << true;
    QTest::newRow("released without a wipe") << false;
}

void TestKeychainData::freedBuffersAreZeroed()
{
    QFETCH(bool, wipeFirst);
    // Binary bytes, a NUL among them, as a keyring item may hold.
    const QByteArray marker("\xff\x00secret-binary-\x01\xc3", 18);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(marker.constData()), std::size_t(marker.size()));

    heapWatch::marker = marker.constData();
    heapWatch::markerSize = std::size_t(marker.size());
    heapWatch::freed = heapWatch::freedWithMarker = 0;
    heapWatch::watching = true;
    {
        KeychainData data(bytes);
        if (wipeFirst) {
            data.wipe();
            QCOMPARE(data.size(), std::size_t(0));
            QVERIFY(data.bytes().empty());
        }
    }
    heapWatch::watching = false;

    QCOMPARE(heapWatch::freed, 1);
    QCOMPARE(heapWatch::freedWithMarker, 0);
}

QTEST_GUILESS_MAIN(TestKeychainData)
#include "tst_KeychainData.moc"
