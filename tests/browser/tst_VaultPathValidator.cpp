/*
 * Checks VaultPathValidator against a sandbox tree built once in initTestCase: a vault with a
 * subfolder, a sibling whose name begins like the vault, an outside folder, and three links
 * crossing between them. Each guard row gives a path and two expected answers: contains accepts
 * the root itself, while strictlyContains does not. canonicalForms fixes how a path is normalised:
 * its parent is resolved through links, its last component stays as written, and a missing parent
 * is only cleaned. rootThroughLink checks that a root given through a link is stored resolved.
 */
#include "BrowserTestSupport.h"
#include "model/FileUtilities.h"
#include "browser/VaultPathValidator.h"

class TestVaultPathValidator : public QObject
{
    Q_OBJECT
    // These tests call the blocking file helpers themselves, on the main
    // thread.
    const FileUtilities::MainThreadFileAccess m_fileAccess;

private Q_SLOTS:
    void initTestCase();
    void guard_data();
    void guard();
    void canonicalForms();
    void rootThroughLink();

private:
    Sandbox m_box;
};

void TestVaultPathValidator::initTestCase()
{
    m_box.folder(QStringLiteral("vault/sub"));
    m_box.folder(QStringLiteral("vault-x"));
    m_box.folder(QStringLiteral("outside/secret"));
    // linkOut leads from the vault to outside, linkIn stays within the vault, and linkToVault
    // leads from outside back into it; several guard rows depend on each of them.
    m_box.link(QStringLiteral("outside"), QStringLiteral("vault/linkOut"));
    m_box.link(QStringLiteral("vault/sub"), QStringLiteral("vault/linkIn"));
    m_box.link(QStringLiteral("vault"), QStringLiteral("outside/linkToVault"));
}

void TestVaultPathValidator::guard_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("inside");
    QTest::addColumn<bool>("strictlyInside");

    QTest::newRow("the root itself") << "vault" << true << false;
    QTest::newRow("the root with a trailing slash") << "vault/" << true << false;
    QTest::newRow("a subfolder") << "vault/sub" << true << true;
    QTest::newRow("an entry that does not exist yet") << "vault/new.txt" << true << true;
    // "vault-x" begins with the text "vault", so the expected false catches a check by string
    // prefix alone.
    QTest::newRow("a sibling that starts like the root") << "vault-x" << false << false;
    QTest::newRow("inside that sibling") << "vault-x/file" << false << false;
    QTest::newRow("a trailing .. back to the root") << "vault/sub/.." << true << false;
    QTest::newRow("a trailing .. out of the root") << "vault/.." << false << false;
    QTest::newRow(".. out and back in") << "vault/../vault/sub" << true << true;
    QTest::newRow(".. through the sibling") << "vault/../vault-x/file" << false << false;
    // The parent linkOut resolves to outside/secret's folder, so the entry lands outside the
    // vault.
    QTest::newRow("a link in the parent that leaves") << "vault/linkOut/secret" << false << false;
    // Only the parent is resolved, so the link's own entry counts as inside even though it points
    // outside.
    QTest::newRow("a link as the last component") << "vault/linkOut" << true << true;
    QTest::newRow("a link in the parent that stays") << "vault/linkIn/file" << true << true;
    QTest::newRow("outside, through a link into the vault") << "outside/linkToVault/sub" << true << true;
    // The parent here is outside, and the last component is not followed, so this entry is outside
    // although it points at the root.
    QTest::newRow("a link to the root, itself outside") << "outside/linkToVault" << false << false;
    // No folder on this path exists beyond the vault, so the answer rests on the cleaned text
    // alone.
    QTest::newRow("a missing parent inside") << "vault/missing/deeper/file" << true << true;
    QTest::newRow("a missing parent outside") << "outside/missing/file" << false << false;
    QTest::newRow("a plain outside folder") << "outside" << false << false;
}

void TestVaultPathValidator::guard()
{
    QFETCH(QString, path);
    QFETCH(bool, inside);
    QFETCH(bool, strictlyInside);
    const VaultPathValidator validator(m_box.root());
    QCOMPARE(validator.contains(m_box.url(path)), inside);
    QCOMPARE(validator.strictlyContains(m_box.url(path)), strictlyInside);
}

void TestVaultPathValidator::canonicalForms()
{
    const QString root = QFileInfo(m_box.path(QStringLiteral("vault"))).canonicalFilePath();
    const VaultPathValidator validator(m_box.root());
    QCOMPARE(validator.root(), root);
    QCOMPARE(VaultPathValidator::canonicalPath(m_box.url(QStringLiteral("vault/sub/.."))), root);
    // The last component stays as written; the parent is resolved.
    QCOMPARE(VaultPathValidator::canonicalPath(m_box.url(QStringLiteral("vault/linkOut"))), root + QStringLiteral("/linkOut"));
    QCOMPARE(VaultPathValidator::canonicalPath(m_box.url(QStringLiteral("vault/linkIn/a.txt"))), root + QStringLiteral("/sub/a.txt"));
    // A missing parent is cleaned, not resolved.
    QCOMPARE(VaultPathValidator::canonicalPath(m_box.url(QStringLiteral("vault/missing//./x"))), root + QStringLiteral("/missing/x"));
    QCOMPARE(VaultPathValidator::canonicalPath(QUrl::fromLocalFile(QStringLiteral("/etc"))), QStringLiteral("/etc"));
    QCOMPARE(VaultPathValidator::canonicalPath(QUrl::fromLocalFile(QStringLiteral("/"))), QStringLiteral("/"));
    // A URL that is not a local file is never inside.
    QVERIFY(!validator.contains(QUrl(QStringLiteral("https://example.invalid/vault"))));
}

void TestVaultPathValidator::rootThroughLink()
{
    // A root given through a link is kept resolved, so paths reached either
    // way are judged alike.
    const VaultPathValidator validator(m_box.url(QStringLiteral("outside/linkToVault")));
    QCOMPARE(validator.root(), QFileInfo(m_box.path(QStringLiteral("vault"))).canonicalFilePath());
    QVERIFY(validator.strictlyContains(m_box.url(QStringLiteral("vault/sub"))));
    QVERIFY(validator.strictlyContains(m_box.url(QStringLiteral("outside/linkToVault/sub"))));
    // Equality holds because both validators keep the same resolved root.
    QVERIFY(validator == VaultPathValidator(m_box.root()));
}

QTEST_GUILESS_MAIN(TestVaultPathValidator)
#include "tst_VaultPathValidator.moc"
