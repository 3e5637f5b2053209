#include "model/VaultError.h"
#include "model/VaultState.h"

#include <QtConcurrent>
#include <QtTest>

class TestVaultError : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void messages_data();
    void messages();
    void equality();
    void states();
    void crossesFutures();
};

void TestVaultError::messages_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    using C = VaultError::Code;
    const std::pair<C, const char *> fixed[] = {
        {C::incorrectPassword, "The password is incorrect."},
        {C::imageMissing, "The encrypted disk image can’t be found. It may have been moved, deleted, or stored on a disconnected drive."},
        {C::imageAlreadyExists, "A file with that name already exists in this location. Choose a different name or location."},
        {C::notEncrypted, "This disk image isn’t encrypted. Ostrim Vault only manages encrypted images."},
        {C::alreadyRegistered, "This vault is already in your list."},
        {C::stillAttached, "The disk image is still attached. The vault was not locked."},
        {C::attachedButNotMounted, "The disk image is attached but its volume isn’t mounted. Lock the vault and unlock it again."},
        {C::mountPointInUse, "The vault’s mount location is in use by something else."},
        {C::insufficientSpace, "There isn’t enough space to complete this operation."},
        {C::invalidName, "Enter a name for the vault."},
        {C::requiresLocked, "Lock the vault before doing this."},
        {C::operationInProgress, "Another operation is in progress for this vault."},
        {C::outsideVault, "That location is outside the vault."},
        {C::cancelled, "The operation was cancelled."},
        {C::sandboxUnsupported, "Encrypted disk images can’t be attached by sandboxed apps on this version of macOS. See the README for details."},
    };
    for (auto [code, message] : fixed)
        QTest::newRow(message) << int(code) << QString::fromUtf8(message);
}

void TestVaultError::messages()
{
    QFETCH(int, code);
    QFETCH(QString, message);
    QCOMPARE(VaultError(VaultError::Code(code)).errorDescription(), message);
    QCOMPARE(QString::fromUtf8(VaultError(VaultError::Code(code)).what()), message);
}

void TestVaultError::equality()
{
    // The composed and pass-through messages.
    QCOMPARE(VaultError::busy(QStringLiteral("Preview")).errorDescription(),
             QStringLiteral("The vault can’t be locked because “Preview” is using files in it. Quit or close the files in that app, then try again."));
    QCOMPARE(VaultError::busy().errorDescription(),
             QStringLiteral("The vault can’t be locked because files in it are in use. Close them, then try again."));
    const QString different = QStringLiteral("The file at this location is a different disk image than the one originally added.");
    QCOMPARE(VaultError::unsupportedImage(different).errorDescription(), QStringLiteral("This disk image isn’t supported. ") + different);
    QCOMPARE(VaultError::keychain(QStringLiteral("denied")).errorDescription(), QStringLiteral("Keychain error: denied"));
    QCOMPARE(VaultError::invalidPassword(QStringLiteral("Too short.")).errorDescription(), QStringLiteral("Too short."));
    QCOMPARE(VaultError::commandFailed(QStringLiteral("hdiutil: boom")).errorDescription(), QStringLiteral("hdiutil: boom"));
    // An empty text would show a blank alert: the generic texts stand in.
    QCOMPARE(VaultError::commandFailed(QString()).errorDescription(), QStringLiteral("The operation couldn’t be completed."));
    QCOMPARE(VaultError::touchIDUnavailable(QString()).errorDescription(), QStringLiteral("Touch ID isn’t available on this Mac."));

    QVERIFY(VaultError::keychain(QStringLiteral("a")) != VaultError::keychain(QStringLiteral("b")));
    QVERIFY(VaultError::busy() != VaultError::busy(QStringLiteral("Preview")));
    QVERIFY(VaultError::busy(QStringLiteral("Preview")) == VaultError::busy(QStringLiteral("Preview")));
    QVERIFY(VaultError(VaultError::Code::cancelled) == VaultError(VaultError::Code::cancelled));
    QVERIFY(VaultError(VaultError::Code::cancelled) != VaultError(VaultError::Code::imageMissing));
    QVERIFY(VaultError::commandFailed(QString()) == VaultError::commandFailed(QString()));
}

void TestVaultError::states()
{
    QCOMPARE(VaultStates::fromRawValue(QStringLiteral("Locked")), std::nullopt);
    QCOMPARE(VaultStates::fromRawValue(QStringLiteral("locked")), std::optional(VaultState::locked));
    for (VaultState state : VaultStates::allCases)
        QCOMPARE(VaultStates::fromRawValue(VaultStates::rawValue(state)), std::optional(state));
    QVERIFY(!VaultStates::isBusy(VaultState::error));
    QVERIFY(!VaultStates::isBusy(VaultState::unavailable));
    QVERIFY(!VaultStates::isBusy(VaultState::locked));
    QVERIFY(!VaultStates::isBusy(VaultState::unlocked));
    QVERIFY(VaultStates::isBusy(VaultState::creating));
    QVERIFY(VaultStates::isBusy(VaultState::unlocking));
    QVERIFY(VaultStates::isBusy(VaultState::locking));
}

void TestVaultError::crossesFutures()
{
    // A VaultError thrown on a worker arrives as itself, not as QUnhandledException.
    QFuture<void> future = QtConcurrent::run([] { throw VaultError::busy(QStringLiteral("Preview")); });
    try {
        future.waitForFinished();
        QFAIL("no exception");
    } catch (const VaultError &error) {
        QCOMPARE(error, VaultError::busy(QStringLiteral("Preview")));
    }
}

QTEST_GUILESS_MAIN(TestVaultError)
#include "tst_VaultError.moc"
