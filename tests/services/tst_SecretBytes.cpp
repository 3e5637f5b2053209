#include "services/SecretBytes.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <new>
#include <stdexcept>
#include <string.h>
#include <thread>
#include <type_traits>
#include <vector>

static_assert(!std::is_copy_constructible_v<SecretBytes> && !std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_same_v<SecretBytes::Storage::allocator_type, ZeroingAllocator<std::uint8_t>>);

// While a test watches, every buffer handed back through the sized operator
// delete (std::allocator and ZeroingAllocator both use it) is searched for a
// marker just before it is really freed; the memory is still ours then. The
// other forms are replaced alongside, on malloc like the library's own.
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

namespace {
using Bytes = std::vector<std::uint8_t>;

QByteArray contents(const SecretBytes &secret)
{
    return secret.withBytes([](std::span<const std::uint8_t> bytes) {
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    });
}

SecretPtr holderOf(const QByteArray &bytes)
{
    return std::make_shared<SecretBytes>(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size())));
}

// Counts freed buffers that still hold the marker while `work` runs.
template <typename Work>
std::pair<int, int> watchFrees(const QByteArray &marker, Work work)
{
    heapWatch::marker = marker.constData();
    heapWatch::markerSize = std::size_t(marker.size());
    heapWatch::freed = heapWatch::freedWithMarker = 0;
    heapWatch::watching = true;
    work();
    heapWatch::watching = false;
    return {heapWatch::freed, heapWatch::freedWithMarker};
}

// Appends the marker and then enough filler for the buffer to move several times.
template <typename Vector>
void growPast(Vector &vector, const QByteArray &marker)
{
    for (char byte : marker)
        vector.push_back(std::uint8_t(byte));
    for (int i = 0; i < 500; ++i)
        vector.push_back(std::uint8_t('.'));
}
} // namespace

class TestSecretBytes : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fromText_data();
    void fromText();
    void fromBytes();
    void joining_data();
    void joining();
    void wipe_data();
    void wipe();
    void referencesShareOneHolder();
    void independentHolders();
    void freedBuffersAreZeroed();
    void readersDuringWipeSeeAllOrNothing_data();
    void readersDuringWipeSeeAllOrNothing();
    void guardWipesOnScopeExit();
    void guardWipesOnException();
};

void TestSecretBytes::fromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("ASCII") << QStringLiteral("password") << QByteArray("password");
    QTest::newRow("eight characters, one with a diacritic")
        << QStringLiteral("passwörd") << QByteArray("passw\xC3\xB6rd");
    QTest::newRow("decomposed accent") << QStringLiteral("e\u0301") << QByteArray("e\xCC\x81");
    QTest::newRow("three-byte characters") << QStringLiteral("你好") << QByteArray("\xE4\xBD\xA0\xE5\xA5\xBD");
    QTest::newRow("outside the BMP") << QStringLiteral("🔑") << QByteArray("\xF0\x9F\x94\x91");
    QTest::newRow("tab and NUL kept") << QString(QStringLiteral("a\tb") + QChar(0)) << QByteArray("a\tb\0", 4);
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + QStringLiteral("x") << QByteArray("\xEF\xBF\xBDx");
}

void TestSecretBytes::fromText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    const SecretPtr secret = SecretBytes::make(text);
    QCOMPARE(contents(*secret), bytes);
    QCOMPARE(secret->size(), std::size_t(bytes.size()));
    QCOMPARE(secret->isEmpty(), bytes.isEmpty());
}

void TestSecretBytes::fromBytes()
{
    Bytes source = {0x00, 0xFF, 0x0A, 0x41};
    SecretBytes secret{std::span<const std::uint8_t>(source)};
    // The holder owns a copy: the keychain read zeroes its own buffer afterwards.
    explicit_bzero(source.data(), source.size());
    QCOMPARE(contents(secret), QByteArray("\x00\xFF\x0A\x41", 4));
}

void TestSecretBytes::joining_data()
{
    QTest::addColumn<QList<QByteArray>>("holders");
    QTest::addColumn<QList<int>>("parts"); // indexes into holders; may repeat
    QTest::addColumn<QByteArray>("joined");

    const QList<QByteArray> abc = {QByteArray("abc"), QByteArray("def"), QByteArray()};
    QTest::newRow("two parts") << abc << QList<int>{0, 1} << QByteArray("abc\ndef");
    QTest::newRow("empty list") << abc << QList<int>{} << QByteArray();
    QTest::newRow("one part") << abc << QList<int>{0} << QByteArray("abc");
    QTest::newRow("empty then b") << abc << QList<int>{2, 1} << QByteArray("\ndef");
    QTest::newRow("a then empty") << abc << QList<int>{0, 2} << QByteArray("abc\n");
    QTest::newRow("two empty") << abc << QList<int>{2, 2} << QByteArray("\n");
    QTest::newRow("the same holder twice") << abc << QList<int>{0, 0} << QByteArray("abc\nabc");
    QTest::newRow("three parts") << abc << QList<int>{1, 0, 1} << QByteArray("def\nabc\ndef");
    QTest::newRow("line feeds inside parts are kept")
        << QList<QByteArray>{QByteArray("a\nb"), QByteArray("\n")} << QList<int>{0, 1} << QByteArray("a\nb\n\n");
}

void TestSecretBytes::joining()
{
    QFETCH(QList<QByteArray>, holders);
    QFETCH(QList<int>, parts);
    QFETCH(QByteArray, joined);

    std::vector<SecretPtr> secrets;
    for (const QByteArray &bytes : holders)
        secrets.push_back(holderOf(bytes));
    std::vector<SecretPtr> list;
    for (int index : parts)
        list.push_back(secrets[std::size_t(index)]);

    const SecretPtr result = SecretBytes::joining(list);
    QCOMPARE(contents(*result), joined);
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        QVERIFY(result != secrets[i]); // a new holder, never one of the parts
        QCOMPARE(contents(*secrets[i]), holders[qsizetype(i)]); // the parts are left as they were
    }
}

void TestSecretBytes::wipe_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("password") << QStringLiteral("passwörd");
    QTest::newRow("long") << QString(4096, QLatin1Char('x'));
}

void TestSecretBytes::wipe()
{
    QFETCH(QString, text);
    const SecretPtr secret = SecretBytes::make(text);
    secret->wipe();
    QVERIFY(secret->isEmpty());
    QCOMPARE(contents(*secret), QByteArray());
    secret->wipe(); // a second wipe changes nothing
    QVERIFY(secret->isEmpty());
    // Still usable: it joins as an empty part.
    QCOMPARE(contents(*SecretBytes::joining({secret, SecretBytes::make(QStringLiteral("b"))})), QByteArray("\nb"));
}

void TestSecretBytes::referencesShareOneHolder()
{
    const SecretPtr secret = SecretBytes::make(QStringLiteral("secret"));
    const SecretPtr other = secret;
    other->wipe();
    QVERIFY(secret->isEmpty());
}

void TestSecretBytes::independentHolders()
{
    // The unlock screen builds one holder for the unlock and one for the keychain.
    const QString text = QStringLiteral("correct horse");
    const SecretPtr first = SecretBytes::make(text);
    const SecretPtr second = SecretBytes::make(text);
    first->wipe();
    QVERIFY(first->isEmpty());
    QCOMPARE(contents(*second), text.toUtf8());
}

void TestSecretBytes::freedBuffersAreZeroed()
{
    const QByteArray marker("<<marker-7f3a91>>");

    // The watch itself works: an ordinary vector leaves copies behind as it grows.
    auto [plainFreed, plainLeft] = watchFrees(marker, [&] {
        Bytes plain;
        growPast(plain, marker);
    });
    QVERIFY(plainFreed > 1);
    QVERIFY(plainLeft > 0);

    // The secret's storage leaves none, while growing or when it goes.
    auto [storageFreed, storageLeft] = watchFrees(marker, [&] {
        SecretBytes::Storage storage;
        growPast(storage, marker);
    });
    QVERIFY(storageFreed > 1);
    QCOMPARE(storageLeft, 0);

    // Joining grows the joined buffer part by part; wiping and releasing
    // holders gives their buffers back. No freed buffer keeps the marker.
    auto [joinFreed, joinLeft] = watchFrees(marker, [&] {
        const SecretPtr first = holderOf(marker);
        const SecretPtr filler = holderOf(QByteArray(200, '.'));
        const SecretPtr joined = SecretBytes::joining({first, filler, first, filler, filler});
        QVERIFY(contents(*joined).startsWith(marker));
        joined->wipe();
        // `first` and `filler` are released unwiped at the end of the scope.
    });
    QVERIFY(joinFreed > 3);
    QCOMPARE(joinLeft, 0);
}

void TestSecretBytes::readersDuringWipeSeeAllOrNothing_data()
{
    QTest::addColumn<bool>("joining");
    QTest::newRow("reading the bytes") << false;
    QTest::newRow("joining the holder") << true;
}

// Readers run against a wipe from another thread; each read must see the
// whole secret or an empty holder, never a partly zeroed or freed buffer.
void TestSecretBytes::readersDuringWipeSeeAllOrNothing()
{
    QFETCH(bool, joining);
    constexpr int iterations = 2000;
    constexpr int readers = 3;
    constexpr std::size_t secretSize = 1024;
    const QByteArray whole(qsizetype(secretSize), 'S');
    // A slow build (ThreadSanitizer) may stop early, after enough rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

    std::atomic<int> partial = 0;
    std::atomic<int> sawWhole = 0;
    std::atomic<int> sawEmpty = 0;
    int iteration = 0;
    for (; iteration < iterations && std::chrono::steady_clock::now() < deadline; ++iteration) {
        const SecretPtr secret = holderOf(whole);
        std::latch start(readers + 1);
        std::vector<std::thread> threads;
        for (int r = 0; r < readers; ++r) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                // Read until the wipe has been seen; it always comes.
                for (;;) {
                    const QByteArray seen = joining ? contents(*SecretBytes::joining({secret})) : contents(*secret);
                    if (seen.isEmpty()) {
                        ++sawEmpty;
                        return;
                    }
                    if (seen == whole)
                        ++sawWhole;
                    else
                        ++partial;
                }
            });
        }
        start.arrive_and_wait();
        secret->wipe();
        for (std::thread &thread : threads)
            thread.join();
    }
    QVERIFY(iteration >= 200);
    QCOMPARE(partial.load(), 0);
    QCOMPARE(sawEmpty.load(), iteration * readers);
    QVERIFY(sawWhole.load() > 0); // some reads really ran before a wipe
}

void TestSecretBytes::guardWipesOnScopeExit()
{
    const SecretPtr password = SecretBytes::make(QStringLiteral("old"));
    const SecretPtr newPassword = SecretBytes::make(QStringLiteral("new"));
    const SecretPtr untouched = SecretBytes::make(QStringLiteral("other"));
    {
        SecretWipeGuard guard{password, newPassword, nullptr};
        QCOMPARE(contents(*password), QByteArray("old")); // not before the scope ends
    }
    QVERIFY(password->isEmpty());
    QVERIFY(newPassword->isEmpty());
    QCOMPARE(contents(*untouched), QByteArray("other"));
}

void TestSecretBytes::guardWipesOnException()
{
    const SecretPtr password = SecretBytes::make(QStringLiteral("secret"));
    try {
        SecretWipeGuard guard(password);
        throw std::runtime_error("the operation failed");
    } catch (const std::runtime_error &) {
    }
    QVERIFY(password->isEmpty());
}

QTEST_GUILESS_MAIN(TestSecretBytes)
#include "tst_SecretBytes.moc"
