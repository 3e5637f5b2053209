#include "BrowserTestSupport.h"
#include "browser/FileService.h"
#include "support/MountNamespace.h"

#include <QScopeGuard>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace {

using Direction = FileService::Direction;

enum class Operation { import, importFolder, copyInside, move, duplicate, rename, newFolder, remove, listing, cleanUp };

bool isolatedMounts = false;

// Every entry under a folder, hidden ones included, with its content; a
// folder as "/".
QMap<QString, QByteArray> tree(const QString &folder)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        entries.insert(QDir(folder).relativeFilePath(path),
                       it.fileInfo().isDir()                ? QByteArray("/")
                       : file.open(QIODevice::ReadOnly) ? file.readAll()
                                                        : QByteArray("?"));
    }
    return entries;
}

} // namespace

Q_DECLARE_METATYPE(Operation)

// A vault's volume is mounted on its root. Once the mount is gone (its daemon
// died and the kernel took it away) the root's path leads to the plain folder
// below: the service, still open on that root, must refuse to put anything
// there or change what it finds there, with the error of a lost volume. A
// tmpfs on the root stands for the volume.
class TestLostMount : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void refusesThePlainFolderBelow_data();
    void refusesThePlainFolderBelow();
    void volumeLostWhileAsking_data();
    void volumeLostWhileAsking();

private:
    QString rootPath() const { return m_sandbox->path(QStringLiteral("vault")); }
    QString vault(const QString &relative) const { return m_sandbox->path(QStringLiteral("vault/") + relative); }
    QUrl vaultUrl(const QString &relative) const { return QUrl::fromLocalFile(vault(relative)); }
    // Items under the same names in the folder below and on the volume, so
    // that an operation that reaches the folder below finds what it acts on.
    void fill(const QByteArray &content) const
    {
        for (const QString &file : {QStringLiteral("vault/Before.txt"), QStringLiteral("vault/From/Moved.txt"),
                                    QStringLiteral("vault/Original.txt"), QStringLiteral("vault/Doomed.txt"),
                                    QString(QStringLiteral("vault/") + FileService::partialPrefix + QStringLiteral("left"))})
            m_sandbox->write(file, content);
        m_sandbox->folder(QStringLiteral("vault/To"));
    }
    bool mountVolume()
    {
        if (::mount("tmpfs", QFile::encodeName(rootPath()).constData(), "tmpfs", 0, "size=16m") != 0) {
            qWarning("cannot mount a tmpfs: %s", std::strerror(errno));
            return false;
        }
        m_mounted = true;
        return true;
    }
    bool unmountVolume()
    {
        m_mounted = ::umount2(QFile::encodeName(rootPath()).constData(), 0) != 0;
        return !m_mounted;
    }

    std::unique_ptr<Sandbox> m_sandbox;
    bool m_mounted = false;
};

void TestLostMount::init()
{
    if (!isolatedMounts)
        QSKIP("no mount namespace of our own here");
    m_sandbox = std::make_unique<Sandbox>();
}

void TestLostMount::cleanup()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(rootPath()).constData(), MNT_DETACH);
    m_mounted = false;
    m_sandbox.reset();
}

void TestLostMount::refusesThePlainFolderBelow_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::newRow("import") << Operation::import;
    QTest::newRow("import a folder") << Operation::importFolder;
    QTest::newRow("copy inside") << Operation::copyInside;
    QTest::newRow("move") << Operation::move;
    QTest::newRow("duplicate") << Operation::duplicate;
    QTest::newRow("rename") << Operation::rename;
    QTest::newRow("new folder") << Operation::newFolder;
    QTest::newRow("delete") << Operation::remove;
    QTest::newRow("listing") << Operation::listing;
    // Never fails; it must leave the folder below alone all the same.
    QTest::newRow("clean-up") << Operation::cleanUp;
}

void TestLostMount::refusesThePlainFolderBelow()
{
    QFETCH(Operation, operation);
    m_sandbox->write(QStringLiteral("outside/Letter.txt"), "private");
    m_sandbox->write(QStringLiteral("outside/Folder/Inner.txt"), "private too");
    fill("the folder below");
    const QMap<QString, QByteArray> below = tree(rootPath());

    QVERIFY(mountVolume());
    fill("the volume");
    // The service is in use while the volume is there, as a vault's browser
    // is from the moment its volume is prepared.
    const FileService service(m_sandbox->root());
    const auto first = finish(service.listing(m_sandbox->root()));
    QVERIFY(first.succeeded());
    QCOMPARE(first.value->size(), 5);
    QVERIFY(unmountVolume());
    QCOMPARE(tree(rootPath()), below);

    std::exception_ptr error;
    auto keep = [&](const auto &outcome) { error = outcome.error; };
    const auto progress = OperationProgress::create();
    switch (operation) {
    case Operation::import:
        keep(finish(service.transfer({m_sandbox->url(QStringLiteral("outside/Letter.txt"))}, m_sandbox->root(),
                                     TransferMode::copy, Direction::importing, progress, {})));
        break;
    case Operation::importFolder:
        keep(finish(service.transfer({m_sandbox->url(QStringLiteral("outside/Folder"))}, vaultUrl(QStringLiteral("To")),
                                     TransferMode::copy, Direction::importing, progress, {})));
        break;
    case Operation::copyInside:
    case Operation::move:
        keep(finish(service.transfer({vaultUrl(QStringLiteral("From/Moved.txt"))}, vaultUrl(QStringLiteral("To")),
                                     operation == Operation::move ? TransferMode::move : TransferMode::copy,
                                     Direction::internalTransfer, progress, {})));
        break;
    case Operation::duplicate:
        keep(finish(service.duplicate({vaultUrl(QStringLiteral("Original.txt"))}, progress)));
        break;
    case Operation::rename:
        keep(finish(service.rename(vaultUrl(QStringLiteral("Before.txt")), QStringLiteral("After.txt"))));
        break;
    case Operation::newFolder:
        keep(finish(service.createFolder(QStringLiteral("New Folder"), m_sandbox->root())));
        break;
    case Operation::remove:
        keep(finish(service.deleteItems({vaultUrl(QStringLiteral("Doomed.txt"))})));
        break;
    case Operation::listing:
        keep(finish(service.listing(m_sandbox->root())));
        break;
    case Operation::cleanUp:
        QVERIFY(finish(service.removePartialFiles(m_sandbox->root())).succeeded());
        break;
    }
    QCOMPARE(tree(rootPath()), below);
    if (operation != Operation::cleanUp) {
        const Outcome<void> outcome{std::monostate(), error};
        QCOMPARE(outcome.vaultCode(), std::optional(VaultError::Code::attachedButNotMounted));
        QCOMPARE(outcome.message(), VaultError(VaultError::Code::attachedButNotMounted).errorDescription());
    }
}

// A transfer that asks about a taken name may find, once answered, that the
// volume went meanwhile: the item must not land in the folder below then,
// nor may the folder below lose one of its own.
void TestLostMount::volumeLostWhileAsking_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::newRow("import") << Operation::import;
    QTest::newRow("move") << Operation::move;
}

void TestLostMount::volumeLostWhileAsking()
{
    QFETCH(Operation, operation);
    const QString folder = operation == Operation::import ? QStringLiteral("outside/") : QStringLiteral("vault/From/");
    m_sandbox->write(folder + QStringLiteral("First.txt"), "private");
    m_sandbox->write(folder + QStringLiteral("Second.txt"), "private too");
    m_sandbox->folder(QStringLiteral("vault/To"));
    const QMap<QString, QByteArray> below = tree(rootPath());
    QVERIFY(mountVolume());
    m_sandbox->write(folder + QStringLiteral("First.txt"), "private");
    m_sandbox->write(folder + QStringLiteral("Second.txt"), "private too");
    m_sandbox->write(QStringLiteral("vault/To/First.txt"), "taken");

    const FileService service(m_sandbox->root());
    int asked = 0;
    const FileService::ConflictPresenter ask = [&](QString) -> QCoro::Task<ConflictDecision> {
        ++asked;
        // Whatever the answer, the volume is gone once it is given.
        [&] { QVERIFY(unmountVolume()); }();
        co_return ConflictDecision{ConflictResolution::keepBoth, false};
    };
    const auto outcome = finish(service.transfer(
        {m_sandbox->url(folder + QStringLiteral("First.txt")), m_sandbox->url(folder + QStringLiteral("Second.txt"))},
        vaultUrl(QStringLiteral("To")), operation == Operation::import ? TransferMode::copy : TransferMode::move,
        operation == Operation::import ? Direction::importing : Direction::internalTransfer,
        OperationProgress::create(), ask));
    QCOMPARE(asked, 1);
    QVERIFY(!m_mounted);
    QCOMPARE(tree(rootPath()), below);
    QCOMPARE(outcome.vaultCode(), std::optional(VaultError::Code::attachedButNotMounted));
}

int main(int argc, char **argv)
{
    isolatedMounts = enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    TestLostMount test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_LostMount.moc"
