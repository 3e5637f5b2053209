/*
 * Tests that each `VaultError` code turns into the expected user message, and that the three
 * routes to it agree: `errorDescription`, `what()` and `describeError`. It also checks that
 * equality takes the attached text into account and how `VaultStates` maps raw strings and busy
 * flags. A final check confirms that a `VaultError` thrown in a QtConcurrent worker is rethrown to
 * the waiting thread with its own type and payload.
 */
#include "model/VaultError.h"
#include "model/VaultState.h"

#include <QtConcurrent>
#include <QtTest>

#include <optional>
#include <stdexcept>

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
    // Codes travel as int and are cast back to `VaultError::Code` in `messages()`.
    QTest::addColumn<int>("code");
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<QString>("message");
    using C = VaultError::Code;
    // Codes whose message is fixed; each gets a row with no text.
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
        {C::sandboxUnsupported, "Encrypted disk images can’t be mounted inside a Flatpak sandbox, which doesn’t allow FUSE mounts. See the README for details."},
    };
    // The message itself serves as the row name.
    for (auto [code, message] : fixed)
        QTest::newRow(message) << int(code) << std::optional<QString>() << QString::fromUtf8(message);

    // Rows that pass a text, or test its absence, for codes whose message uses it.
    const auto row = [](const char *name, C code, std::optional<QString> text, const QString &message) {
        QTest::newRow(name) << int(code) << text << message;
    };
    const QString different = QStringLiteral("The file at this location is a different disk image than the one originally added.");
    // The app name sits inside curly quotes and Unicode directional isolates U+2068/U+2069, so a
    // right-to-left name cannot reorder the sentence around it.
    row("busy naming Preview", C::busy, QStringLiteral("Preview"),
        QStringLiteral("The vault can’t be locked because “\u2068Preview\u2069” is using files in it. Quit or close the files in that app, then try again."));
    row("busy without a name", C::busy, std::nullopt,
        QStringLiteral("The vault can’t be locked because files in it are in use. Close them, then try again."));
    // The fixed sentence comes first, followed by the given text.
    row("unsupported image", C::unsupportedImage, different, QStringLiteral("This disk image isn’t supported. ") + different);
    row("keychain", C::keychain, QStringLiteral("denied"), QStringLiteral("Keyring error: denied"));
    // Inserted texts go in verbatim, placeholders and all.
    row("keychain text with placeholders", C::keychain, QStringLiteral("%1 and %2"), QStringLiteral("Keyring error: %1 and %2"));
    row("busy name with a placeholder", C::busy, QStringLiteral("App %1"),
        QStringLiteral("The vault can’t be locked because “\u2068App %1\u2069” is using files in it. Quit or close the files in that app, then try again."));
    // For these codes the text is the whole message.
    row("invalid password", C::invalidPassword, QStringLiteral("Too short."), QStringLiteral("Too short."));
    row("Touch ID unavailable", C::touchIDUnavailable, QStringLiteral("No fingerprints are enrolled for your account."),
        QStringLiteral("No fingerprints are enrolled for your account."));
    row("command failed", C::commandFailed, QStringLiteral("hdiutil: boom"), QStringLiteral("hdiutil: boom"));
    // An empty text would show a blank alert: the generic texts stand in.
    const QString commandGeneric = QStringLiteral("The operation couldn’t be completed.");
    const QString touchIDGeneric = QStringLiteral("Fingerprint unlock isn’t available on this computer.");
    // Null text, no text at all, and whitespace-only text all give the generic message.
    row("command failed, empty text", C::commandFailed, QString(), commandGeneric);
    row("command failed, no text", C::commandFailed, std::nullopt, commandGeneric);
    row("command failed, blank text", C::commandFailed, QStringLiteral(" \t\n"), commandGeneric);
    row("Touch ID unavailable, empty text", C::touchIDUnavailable, QString(), touchIDGeneric);
    row("Touch ID unavailable, blank text", C::touchIDUnavailable, QStringLiteral("  "), touchIDGeneric);
}

void TestVaultError::messages()
{
    QFETCH(int, code);
    QFETCH(std::optional<QString>, text);
    QFETCH(QString, message);
    // Builds the error from the code and optional text exactly as the row gives them.
    const VaultError error(VaultError::Code(code), text);
    QCOMPARE(error.errorDescription(), message);
    // `what()` is compared as UTF-8, so the curly quotes must survive that round trip.
    QCOMPARE(QString::fromUtf8(error.what()), message);
    QCOMPARE(describeError(error), message);
}

void TestVaultError::equality()
{
    // Equality covers the text: same code with different texts differ, and a busy error with no
    // name differs from one naming an app.
    QVERIFY(VaultError::keychain(QStringLiteral("a")) != VaultError::keychain(QStringLiteral("b")));
    QVERIFY(VaultError::busy() != VaultError::busy(QStringLiteral("Preview")));
    QVERIFY(VaultError::busy(QStringLiteral("Preview")) == VaultError::busy(QStringLiteral("Preview")));
    QVERIFY(VaultError(VaultError::Code::cancelled) == VaultError(VaultError::Code::cancelled));
    QVERIFY(VaultError(VaultError::Code::cancelled) != VaultError(VaultError::Code::imageMissing));
    // Two null texts of the same code compare equal.
    QVERIFY(VaultError::commandFailed(QString()) == VaultError::commandFailed(QString()));
    // The same text under different codes is still unequal.
    QVERIFY(VaultError::commandFailed(QStringLiteral("a")) != VaultError::touchIDUnavailable(QStringLiteral("a")));
    // A case without payload ignores a text handed to it.
    QVERIFY(VaultError(VaultError::Code::cancelled, QStringLiteral("x")) == VaultError(VaultError::Code::cancelled));
    // Errors of the system outside VaultError show their own description.
    QCOMPARE(describeError(std::runtime_error("No such file or directory")), QStringLiteral("No such file or directory"));
}

void TestVaultError::states()
{
    // Raw values are case-sensitive: "Locked" is rejected while "locked" parses.
    QCOMPARE(VaultStates::fromRawValue(QStringLiteral("Locked")), std::nullopt);
    QCOMPARE(VaultStates::fromRawValue(QStringLiteral("locked")), std::optional(VaultState::locked));
    // Every case survives a trip through its raw value and back.
    for (VaultState state : VaultStates::allCases)
        QCOMPARE(VaultStates::fromRawValue(VaultStates::rawValue(state)), std::optional(state));
    // The four settled states are not busy; the three in-progress ones below are.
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
    // `waitForFinished` rethrows the worker's exception here. If nothing comes back, `QFAIL` ends
    // the test.
    try {
        future.waitForFinished();
        QFAIL("no exception");
    } catch (const VaultError &error) {
        // The payload arrives intact along with the type.
        QCOMPARE(error, VaultError::busy(QStringLiteral("Preview")));
    }
}

QTEST_GUILESS_MAIN(TestVaultError)
#include "tst_VaultError.moc"
