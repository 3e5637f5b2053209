#include "BrowserTestSupport.h"
#include "OnDiskNames.h"
#include "browser/FileService.h"
#include "model/SystemError.h"
#include "tools/ToolHarness.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QScopeGuard>
#include <QRandomGenerator>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Direction = FileService::Direction;

enum class Operation { import, importFolder, duplicate, move, replace, rename, newFolder, remove };

const QByteArray password = "durable ✓";

QByteArray noise(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

QByteArray hashOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// Kills a process that is not our child and returns once it has ended.
bool killAndWait(pid_t pid)
{
    const int handle = int(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0 || ::kill(pid, SIGKILL) != 0)
        return false;
    pollfd ended{handle, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, 10000) == 1;
    ::close(handle);
    return gone;
}

// What the FUSE library leaves where a file was removed while still open.
QStringList hiddenByFuse(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, {QStringLiteral(".fuse_hidden*")}, QDir::AllEntries | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

} // namespace

Q_DECLARE_METATYPE(Operation)

// On an unlocked vault the file system lives in the volume server, which
// keeps changed metadata in memory until an fsync. An operation that reported
// success must find its items under their final names after that daemon was
// killed and the vault attached again.
class TestDurableTransfers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void survivesAKilledDaemon_data();
    void survivesAKilledDaemon();
    void replacementDurableBeforeTheOriginalGoes_data();
    void replacementDurableBeforeTheOriginalGoes();
    void lostBeforeItsSyncIsALostVolume_data();
    void lostBeforeItsSyncIsALostVolume();
    void killedServerIsALostVolume();
    void importAfterTheMountWent();
    void fullHostDiskIsOutOfSpace();

private:
    QString vault(const QString &relative) const { return m_mount + QLatin1Char('/') + relative; }
    QString image() const { return m_tools->file(QStringLiteral("Durable.asif")); }
    bool attach()
    {
        const ProcessResult result = m_tools->attach(image(), m_mount, password);
        if (result.status != 0)
            qWarning("attach: %s", result.stderr.constData());
        return result.status == 0 && isMountPoint(m_mount);
    }

    std::unique_ptr<ToolHarness> m_tools;
    QTemporaryDir m_outside;
    QString m_mount;
};

void TestDurableTransfers::initTestCase()
{
    if (const QString reason = ToolHarness::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    m_tools = std::make_unique<ToolHarness>();
    QCOMPARE(m_tools->create(image(), password, 128 << 20).status, 0);
    m_mount = m_tools->folder(QStringLiteral("mount"));
}

void TestDurableTransfers::cleanupTestCase()
{
    m_tools.reset();
}

void TestDurableTransfers::cleanup()
{
    // A failed case leaves nothing attached for the next.
    if (m_tools)
        m_tools->ejectAll();
}

void TestDurableTransfers::survivesAKilledDaemon_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("expected"); // inside the vault after the operation
    QTest::addColumn<QString>("gone");     // inside the vault, gone after the operation; may be empty

    QTest::newRow("import") << Operation::import << "Letter.bin" << "";
    QTest::newRow("import a folder") << Operation::importFolder << "Folder/Inner/Letter.bin" << "";
    QTest::newRow("duplicate") << Operation::duplicate << "Original copy.bin" << "";
    QTest::newRow("move") << Operation::move << "To/Moved.bin" << "From/Moved.bin";
    QTest::newRow("replace") << Operation::replace << "Report.bin" << "";
    QTest::newRow("rename") << Operation::rename << "Renamed.bin" << "Before rename.bin";
    QTest::newRow("new folder") << Operation::newFolder << "New Folder" << "";
    QTest::newRow("delete") << Operation::remove << "" << "Doomed.bin";
}

void TestDurableTransfers::survivesAKilledDaemon()
{
    QFETCH(Operation, operation);
    QFETCH(QString, expected);
    QFETCH(QString, gone);
    QVERIFY(attach());
    const QString disk = m_tools->records().keys().value(0);
    QVERIFY(!disk.isEmpty());

    // 1. What the operation starts from, durable.
    const QByteArray content = noise(10 << 20, quint32(operation) + 1);
    const QString outside = m_outside.filePath(QStringLiteral("Letter.bin"));
    QDir(m_outside.path()).removeRecursively();
    QDir().mkpath(m_outside.path());
    switch (operation) {
    case Operation::import:
    case Operation::replace:
        writeDurably(outside, content);
        // The attributes must arrive with the bytes.
        QVERIFY(::chmod(QFile::encodeName(outside).constData(), 0640) == 0);
        if (operation == Operation::replace)
            writeDurably(vault(QStringLiteral("Report.bin")), "the old report");
        break;
    case Operation::importFolder:
        writeDurably(m_outside.filePath(QStringLiteral("Folder/Inner/Letter.bin")), content);
        break;
    case Operation::duplicate:
        writeDurably(vault(QStringLiteral("Original.bin")), content);
        break;
    case Operation::move:
        QVERIFY(QDir().mkpath(vault(QStringLiteral("To"))));
        writeDurably(vault(QStringLiteral("From/Moved.bin")), content);
        break;
    case Operation::rename:
    case Operation::remove:
        writeDurably(vault(gone), content);
        break;
    case Operation::newFolder:
        break;
    }

    // 2. The operation reports success.
    const FileService service(QUrl::fromLocalFile(m_mount));
    const auto replace = [](QString) -> QCoro::Task<ConflictDecision> { co_return ConflictDecision{ConflictResolution::replace, false}; };
    bool succeeded = false;
    QString message;
    const auto keep = [&](auto outcome) {
        succeeded = outcome.succeeded();
        message = outcome.message();
    };
    switch (operation) {
    case Operation::import:
        keep(finish(service.transfer({QUrl::fromLocalFile(outside)}, QUrl::fromLocalFile(m_mount), TransferMode::copy,
                                     Direction::importing, OperationProgress::create(), {})));
        break;
    case Operation::replace: {
        const QString renamed = m_outside.filePath(QStringLiteral("Report.bin"));
        QVERIFY(QFile::rename(outside, renamed));
        keep(finish(service.transfer({QUrl::fromLocalFile(renamed)}, QUrl::fromLocalFile(m_mount), TransferMode::copy,
                                     Direction::importing, OperationProgress::create(), replace)));
        break;
    }
    case Operation::importFolder:
        keep(finish(service.transfer({QUrl::fromLocalFile(m_outside.filePath(QStringLiteral("Folder")))},
                                     QUrl::fromLocalFile(m_mount), TransferMode::copy, Direction::importing,
                                     OperationProgress::create(), {})));
        break;
    case Operation::duplicate:
        keep(finish(service.duplicate({QUrl::fromLocalFile(vault(QStringLiteral("Original.bin")))}, OperationProgress::create())));
        break;
    case Operation::move:
        keep(finish(service.transfer({QUrl::fromLocalFile(vault(QStringLiteral("From/Moved.bin")))},
                                     QUrl::fromLocalFile(vault(QStringLiteral("To"))), TransferMode::move,
                                     Direction::internalTransfer, OperationProgress::create(), {})));
        break;
    case Operation::rename:
        keep(finish(service.rename(QUrl::fromLocalFile(vault(gone)), expected)));
        break;
    case Operation::newFolder:
        keep(finish(service.createFolder(expected, QUrl::fromLocalFile(m_mount))));
        break;
    case Operation::remove:
        keep(finish(service.deleteItems({QUrl::fromLocalFile(vault(gone))})));
        break;
    }
    QVERIFY2(succeeded, qPrintable(message));

    // 3. The volume's daemon dies at once; the vault is attached again.
    const qint64 daemon = m_tools->records().value(disk).value(QStringLiteral("volumeDaemonPid")).toInteger();
    QVERIFY(daemon > 0);
    QCOMPARE(::kill(pid_t(daemon), SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!isMountPoint(m_mount), 10000);
    QCOMPARE(m_tools->eject(disk).status, 0);
    QVERIFY(attach());

    // 4. The item is there under its final name, whole, with its attributes.
    if (operation == Operation::newFolder)
        QVERIFY(QFileInfo(vault(expected)).isDir());
    else if (!expected.isEmpty())
        QCOMPARE(hashOf(vault(expected)), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    if (!gone.isEmpty())
        QVERIFY(!QFileInfo::exists(vault(gone)));
    if (operation == Operation::import || operation == Operation::replace)
        QCOMPARE(QFileInfo(vault(expected)).permissions(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
    const QString top = (expected.isEmpty() ? gone : expected).section(QLatin1Char('/'), 0, 0);
    const QStringList leftovers = QDir(m_mount).entryList({QStringLiteral(".vault-*-") + top}, QDir::AllEntries | QDir::Hidden);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));
    // Nothing of the service's own making is left in the user's folders.
    const QStringList hidden = hiddenByFuse(m_mount);
    QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QLatin1Char(' '))));

    // Every case has names of its own: the next one finds the volume as
    // this one leaves it.
    QCOMPARE(m_tools->eject(disk).status, 0);
}

// Where the volume cannot swap two names (fuse2fs, which opens a vault by
// hand), a replacement sets the old item aside, moves the new one in and
// then discards the old one: from the moment
// the old one starts to go, the new one must be durable under its name. The
// daemon dies as the old one is to go: the replacement reports the lost
// volume, also once the dead mount has gone and the mount folder's path
// leads to the plain folder below, where every removal and sync would pass
// and a folder inside the vault is not found.
void TestDurableTransfers::replacementDurableBeforeTheOriginalGoes_data()
{
    QTest::addColumn<bool>("mountGone");
    QTest::addColumn<QString>("folder"); // where the replaced item lies, in the vault
    QTest::newRow("the dead mount still there") << false << QString();
    QTest::newRow("the dead mount gone") << true << QString();
    QTest::newRow("in a folder, the dead mount gone") << true << QStringLiteral("Inside/");
}

void TestDurableTransfers::replacementDurableBeforeTheOriginalGoes()
{
    QFETCH(bool, mountGone);
    QFETCH(QString, folder);
    // A name of each case's own: the cases share the volume.
    const QString name = QStringLiteral("Guarded %1.bin").arg(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(attach());
    QVERIFY(QDir(m_mount).mkpath(vault(folder)));
    const QString disk = m_tools->records().keys().value(0);
    const pid_t daemon = pid_t(m_tools->records().value(disk).value(QStringLiteral("volumeDaemonPid")).toInteger());
    QVERIFY(daemon > 0);
    writeDurably(vault(folder + name), "the old one");
    const QByteArray content = noise(1 << 20, 77);
    QDir(m_outside.path()).removeRecursively();
    const QString incoming = m_outside.filePath(name);
    writeDurably(incoming, content);

    // The daemon dies the moment the old item is to be discarded; the volume
    // refuses to swap names, as fuse2fs does, so that the old item is set
    // aside first.
    FileService::Environment environment = FileService::systemEnvironment();
    environment.exchange = [](const QString &, const QString &) { throw SystemError(EINVAL); };
    bool killed = false;
    environment.moveWithoutReplacing = [&, real = environment.moveWithoutReplacing](const QString &from, const QString &to) {
        if (QFileInfo(from).fileName().startsWith(FileService::replacedPrefix)
            && QFileInfo(to).fileName().startsWith(FileService::partialPrefix)) {
            killed = killAndWait(daemon) && (!mountGone || QTest::qWaitFor([&] { return !isMountPoint(m_mount); }, 10000));
            throw VaultError::commandFailed(QStringLiteral("the volume's daemon was killed"));
        }
        real(from, to);
    };
    const FileService service(QUrl::fromLocalFile(m_mount), environment);
    const auto replace = [](QString) -> QCoro::Task<ConflictDecision> { co_return ConflictDecision{ConflictResolution::replace, false}; };
    const auto outcome = finish(service.transfer({QUrl::fromLocalFile(incoming)}, QUrl::fromLocalFile(vault(folder)), TransferMode::copy,
                                                 Direction::importing, OperationProgress::create(), replace));
    QVERIFY(killed);
    QVERIFY2(outcome.vaultCode() == VaultError::Code::attachedButNotMounted, qPrintable(outcome.message()));
    QTRY_VERIFY_WITH_TIMEOUT(!isMountPoint(m_mount), 10000);
    QCOMPARE(m_tools->eject(disk).status, 0);
    QVERIFY(attach());

    QCOMPARE(hashOf(vault(folder + name)), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    // The old one is still set aside, not lost, for the clean-up to judge.
    const QStringList aside = QDir(vault(folder)).entryList({FileService::replacedPrefix + QStringLiteral("*") + name},
                                                            QDir::Files | QDir::Hidden);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(hashOf(vault(folder + aside.first())), QCryptographicHash::hash("the old one", QCryptographicHash::Sha256));
    QCOMPARE(m_tools->eject(disk).status, 0);
}

// The server dies just after an operation gave an item its name, before the
// name is made durable, and its mount goes: the folder's path then leads to
// the plain folder below, whose sync would pass for the vault's. The
// operation reports the lost volume, and nothing reaches the plain folder.
void TestDurableTransfers::lostBeforeItsSyncIsALostVolume_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::newRow("import") << Operation::import;
    QTest::newRow("move") << Operation::move;
    QTest::newRow("rename") << Operation::rename;
}

void TestDurableTransfers::lostBeforeItsSyncIsALostVolume()
{
    QFETCH(Operation, operation);
    QVERIFY(attach());
    const QString disk = m_tools->records().keys().value(0);
    const pid_t daemon = pid_t(m_tools->records().value(disk).value(QStringLiteral("volumeDaemonPid")).toInteger());
    QVERIFY(daemon > 0);
    const QString here = QString::fromLatin1(QTest::currentDataTag());
    QDir(m_outside.path()).removeRecursively();
    const QString incoming = m_outside.filePath(QStringLiteral("Letter.bin"));
    writeDurably(incoming, noise(1 << 20, 81));
    writeDurably(vault(here + QStringLiteral("/From/Letter.bin")), noise(1 << 20, 82));
    QVERIFY(QDir().mkpath(vault(here + QStringLiteral("/To"))));

    FileService::Environment environment = FileService::systemEnvironment();
    bool lost = false;
    environment.moveWithoutReplacing = [&, real = environment.moveWithoutReplacing](const QString &from, const QString &to) {
        real(from, to);
        if (!lost)
            lost = killAndWait(daemon) && QTest::qWaitFor([&] { return !isMountPoint(m_mount); }, 10000);
    };
    const FileService service(QUrl::fromLocalFile(m_mount), environment);
    std::optional<VaultError::Code> code;
    switch (operation) {
    case Operation::import:
        code = finish(service.transfer({QUrl::fromLocalFile(incoming)}, QUrl::fromLocalFile(vault(here + QStringLiteral("/To"))),
                                       TransferMode::copy, Direction::importing, OperationProgress::create(), {}))
                   .vaultCode();
        break;
    case Operation::move:
        code = finish(service.transfer({QUrl::fromLocalFile(vault(here + QStringLiteral("/From/Letter.bin")))},
                                       QUrl::fromLocalFile(vault(here + QStringLiteral("/To"))), TransferMode::move,
                                       Direction::internalTransfer, OperationProgress::create(), {}))
                   .vaultCode();
        break;
    default:
        code = finish(service.rename(QUrl::fromLocalFile(vault(here + QStringLiteral("/From/Letter.bin"))),
                                     QStringLiteral("Renamed.bin")))
                   .vaultCode();
        break;
    }
    QVERIFY(lost);
    QCOMPARE(code, std::optional(VaultError::Code::attachedButNotMounted));
    QCOMPARE(QDir(m_mount).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(m_tools->eject(disk).status, 0);
}

// When the volume's server dies under an import, the user must hear that the
// volume is gone, not that the connection was aborted (the file opened
// before) or that a folder is missing (a path after the mount went).
void TestDurableTransfers::killedServerIsALostVolume()
{
    QVERIFY(attach());
    const QString disk = m_tools->records().keys().value(0);
    const pid_t server = pid_t(m_tools->records().value(disk).value(QStringLiteral("blockDaemonPid")).toInteger());
    QVERIFY(server > 0);
    QDir(m_outside.path()).removeRecursively();
    const QString incoming = m_outside.filePath(QStringLiteral("Stranded.bin"));
    writeDurably(incoming, noise(32 << 20, 78));

    // Killed while the import writes, from the worker that writes: once the
    // daemon is gone its mount may leave at any moment, and a path would then
    // lead to the plain folder below it.
    const FileService service(QUrl::fromLocalFile(m_mount));
    const auto progress = OperationProgress::create();
    std::atomic_bool killed = false;
    connect(progress.get(), &OperationProgress::changed, progress.get(), [&, server] {
        if (progress->completedUnitCount() >= (4 << 20) && !killed.exchange(true))
            QVERIFY(killAndWait(server));
    }, Qt::DirectConnection);
    const auto outcome = finish(service.transfer({QUrl::fromLocalFile(incoming)}, QUrl::fromLocalFile(m_mount), TransferMode::copy,
                                                 Direction::importing, progress, {}));
    QVERIFY(killed);
    QCOMPARE(outcome.message(), VaultError(VaultError::Code::attachedButNotMounted).errorDescription());
    QCOMPARE(outcome.vaultCode(), std::optional(VaultError::Code::attachedButNotMounted));
    m_tools->ejectAll();
}

// Once the volume's daemon is dead and the kernel has taken its mount away,
// the vault's browser, still open on the mount folder, must not import into
// the plain folder: the user's file would lie there unencrypted.
void TestDurableTransfers::importAfterTheMountWent()
{
    QVERIFY(attach());
    const QString disk = m_tools->records().keys().value(0);
    const pid_t daemon = pid_t(m_tools->records().value(disk).value(QStringLiteral("volumeDaemonPid")).toInteger());
    QVERIFY(daemon > 0);
    QDir(m_outside.path()).removeRecursively();
    const QString incoming = m_outside.filePath(QStringLiteral("Private.bin"));
    writeDurably(incoming, noise(1 << 20, 80));

    // In use while the volume is there, as once the volume is prepared.
    const FileService service(QUrl::fromLocalFile(m_mount));
    QVERIFY(finish(service.listing(QUrl::fromLocalFile(m_mount))).succeeded());
    QVERIFY(killAndWait(daemon));
    QTRY_VERIFY_WITH_TIMEOUT(!isMountPoint(m_mount), 10000);

    const auto outcome = finish(service.transfer({QUrl::fromLocalFile(incoming)}, QUrl::fromLocalFile(m_mount),
                                                 TransferMode::copy, Direction::importing, OperationProgress::create(),
                                                 {}));
    QCOMPARE(QDir(m_mount).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(outcome.vaultCode(), std::optional(VaultError::Code::attachedButNotMounted));
    m_tools->ejectAll();
}

// With the image on a host disk too small for what the vault takes in, the
// image's writes fail: the user must read that there is not enough space.
void TestDurableTransfers::fullHostDiskIsOutOfSpace()
{
    const QString host = m_tools->folder(QStringLiteral("small disk"));
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=24m"), QStringLiteral("tmpfs"), host})
        != 0)
        QSKIP("cannot mount a small tmpfs for the image");
    const auto unmount = qScopeGuard([&] {
        // Ejecting everything also detaches what is mounted below the
        // test's folder, the small disk included.
        m_tools->ejectAll();
        if (isMountPoint(host))
            QProcess::execute(QStringLiteral("umount"), {host});
    });
    const QString smallImage = host + QStringLiteral("/Small.asif");
    QCOMPARE(m_tools->create(smallImage, password, 64 << 20).status, 0);
    const QString mount = m_tools->folder(QStringLiteral("small mount"));
    QCOMPARE(m_tools->attach(smallImage, mount, password).status, 0);

    QDir(m_outside.path()).removeRecursively();
    const QString incoming = m_outside.filePath(QStringLiteral("Large.bin"));
    writeDurably(incoming, noise(32 << 20, 79));
    const FileService service(QUrl::fromLocalFile(mount));
    const auto outcome = finish(service.transfer({QUrl::fromLocalFile(incoming)}, QUrl::fromLocalFile(mount), TransferMode::copy,
                                                 Direction::importing, OperationProgress::create(), {}));
    QCOMPARE(outcome.message(), VaultError(VaultError::Code::insufficientSpace).errorDescription());
}

QTEST_GUILESS_MAIN(TestDurableTransfers)
#include "tst_DurableTransfers.moc"
