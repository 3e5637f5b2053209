// Creating a vault, adding an existing image and relinking a moved one, with
// the naming of images and volumes.
#include "VaultManager.h"
#include "VaultManagerInternals.h"
#include "VaultsLogging.h"

#include "ImageTransfer.h"
#include "TemporaryImages.h"

#include "browser/FileService.h"
#include "model/FileUtilities.h"
#include "model/Localized.h"
#include "model/PasswordRules.h"
#include "model/SystemError.h"
#include "platform/ClockWait.h"
#include "platform/GuiApplicationActivity.h"
#include "platform/MountPoint.h"
#include "services/DiskImageService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHash>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace VaultManagerInternals;

// MARK: creating and adding

namespace {

using FileUtilities::childPath;

// Whitespace, newlines and dots.
bool trimmedFromImageName(QChar character)
{
    return character.isSpace() || character == QLatin1Char('.');
}

QString withoutSeparators(QString name)
{
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.replace(QLatin1Char(':'), QLatin1Char('-'));
    return name;
}

// The leading user-perceived characters of a text: at most `characters` of
// them, and, when `bytes` is given, no more than fit in that many UTF-8 bytes.
QString leadingCharacters(const QString &text, int characters, std::optional<int> bytes = std::nullopt)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    qsizetype byteCount = 0;
    for (int count = 0; count < characters; ++count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        const qsizetype clusterBytes = text.mid(end, next - end).toUtf8().size();
        if (bytes && byteCount + clusterBytes > *bytes)
            break;
        byteCount += clusterBytes;
        end = next;
    }
    return text.left(end);
}

// The last extension of a file name; none for a name that only starts with a dot.
QString extensionOf(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1) : QString();
}

QString withoutExtension(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

} // namespace

namespace VaultManagerInternals {

// Notes a folder that may receive a temporary image; an empty text when the
// note cannot be written (then nothing is cleared up after a kill).
QString noteFolder(QString notesFolder, QString folder)
{
    requireWorker();
    try {
        return TemporaryImages::note(notesFolder, folder);
    } catch (...) {
        logDroppedError(vaultsLog(), "noting the folder of a temporary image");
        return QString();
    }
}

LocatedImage locateImage(QString path, const Bookmarks *bookmarks)
{
    LocatedImage located;
    located.canonicalPath = canonicalText(path);
    located.bookmark = bookmarks->create(located.canonicalPath);
    return located;
}

} // namespace VaultManagerInternals

namespace {

// Whether one of the registered images is the file at `canonicalPath`.
bool isAnyOf(QStringList registered, QString canonicalPath)
{
    requireWorker();
    return std::any_of(registered.cbegin(), registered.cend(),
                       [&canonicalPath](const QString &path) { return FileUtilities::isSameFile(path, canonicalPath); });
}

qint64 fileSize(QString path)
{
    requireWorker();
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.st_size) : 0;
}

} // namespace

namespace VaultManagerInternals {

// A name in `folder` that no entry has yet, `name` itself when free.
QString freeName(QString name, QString folder)
{
    if (!entryExists(childPath(folder, name)))
        return name;
    return FileUtilities::uniqueName(name, folder);
}

} // namespace VaultManagerInternals

namespace {

QDateTime nowInMilliseconds()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return QDateTime::fromMSecsSinceEpoch(now.toMSecsSinceEpoch(), Qt::UTC);
}

} // namespace

bool VaultManager::isUsableName(const QString &name)
{
    const QString trimmed = name.trimmed();
    return !trimmed.isEmpty() && std::none_of(trimmed.cbegin(), trimmed.cend(), [](QChar c) {
        const QChar::Category category = c.category();
        return category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph;
    });
}

QString VaultManager::imageFileName(const QString &vaultName)
{
    QString name = withoutSeparators(vaultName);
    qsizetype start = 0;
    qsizetype end = name.size();
    while (start < end && trimmedFromImageName(name.at(start)))
        ++start;
    while (end > start && trimmedFromImageName(name.at(end - 1)))
        --end;
    name = name.mid(start, end - start);
    if (!name.isEmpty())
        name = leadingCharacters(name, imageNameCharacterLimit, imageNameByteLimit);
    if (name.isEmpty())
        name = QStringLiteral("Vault");
    return name + QStringLiteral(".asif");
}

QString VaultManager::volumeName(const QString &trimmedName)
{
    return leadingCharacters(withoutSeparators(trimmedName), volumeNameCharacterLimit);
}

QCoro::Task<VaultManager::Creation> VaultManager::create(CreateVaultRequest request, SecretPtr password)
{
    const QString name = request.name.trimmed();
    if (!isUsableName(name))
        throw VaultError(VaultError::Code::invalidName);
    const QString imagePath = childPath(request.directory, imageFileName(name));
    const QPointer<VaultManager> self(this);
    QFuture<bool> checking = QtConcurrent::run(entryExists, imagePath);
    const bool taken = co_await checking;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (taken)
        throw VaultError(VaultError::Code::imageAlreadyExists);

    VaultRecord record;
    record.id = QUuid::createUuid();
    record.name = name;
    record.symbol = request.symbol;
    record.color = request.color;
    record.imagePath = imagePath;
    record.capacityBytes = request.capacityBytes;
    record.createdAt = nowInMilliseconds();
    const Vault vault = std::make_shared<VaultController>(record, m_environment.browser);
    vault->moveTo(VaultState::creating);
    m_vaults.append(vault);
    emit vaultsChanged();

    const std::shared_ptr<DiskImages> disk = m_disk;
    DiskImages::EncryptionInfo info;
    std::exception_ptr failure;
    // While the image is made under a temporary name there, its folder is
    // noted: one that a kill interrupts is found and removed at the next start.
    QFuture<QString> noting = QtConcurrent::run(noteFolder, temporaryNotesFolder(), request.directory);
    const QString note = co_await noting;
    try {
        co_await disk->create(imagePath, request.capacityBytes, volumeName(name), password);
        info = co_await disk->encryptionInfo(imagePath);
        if (!info.encrypted)
            throw VaultError(VaultError::Code::notEncrypted);
    } catch (...) {
        failure = std::current_exception();
    }
    QThreadPool::globalInstance()->start([note] { TemporaryImages::forget(note); });
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (failure) {
        removeVault(vault->id());
        std::rethrow_exception(failure);
    }

    QFuture<LocatedImage> locating = QtConcurrent::run(locateImage, imagePath, m_environment.bookmarks);
    const LocatedImage located = co_await locating;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    VaultRecord completed = vault->record();
    completed.encryptionUUID = info.uuid;
    completed.imagePath = located.canonicalPath;
    completed.bookmark = located.bookmark;
    vault->setRecord(completed);
    vault->moveTo(VaultState::locked);
    saveRegistry();

    Creation creation{vault, std::nullopt};
    if (request.enableTouchID) {
        KeychainService keychain = m_keychain;
        failure = nullptr;
        try {
            co_await keychain.save(password, vault->id());
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw VaultError(VaultError::Code::cancelled);
        if (!failure) {
            updateRecord(vault, [](VaultRecord &record) { record.touchIDEnabled = true; });
        } else if (const std::optional<VaultError> error = vaultErrorOf(failure)) {
            vault->setLastError(error);
            creation.touchIDError = error;
        } else {
            std::rethrow_exception(failure);
        }
    }
    co_await refreshStorage(vault);
    co_return creation;
}

QCoro::Task<> VaultManager::requireNotRegistered(QString canonicalPath, std::optional<QString> encryptionUUID,
                                                 const VaultController *except)
{
    const QPointer<VaultManager> self(this);
    // The files are compared on a worker; until the list stayed the same
    // while they were, a vault added meanwhile could be the same image.
    for (;;) {
        const QList<Vault> vaults = m_vaults;
        QStringList paths;
        for (const Vault &vault : vaults) {
            if (vault.get() == except)
                continue;
            if (encryptionUUID && vault->record().encryptionUUID == encryptionUUID)
                throw VaultError(VaultError::Code::alreadyRegistered);
            paths.append(vault->record().imagePath);
        }
        QFuture<bool> comparing = QtConcurrent::run(isAnyOf, paths, canonicalPath);
        const bool registered = co_await comparing;
        if (!self)
            throw VaultError(VaultError::Code::cancelled);
        if (registered)
            throw VaultError(VaultError::Code::alreadyRegistered);
        if (m_vaults == vaults)
            co_return;
    }
}

QCoro::Task<VaultManager::Vault> VaultManager::addExisting(QString imagePath)
{
    const QPointer<VaultManager> self(this);
    QFuture<QString> resolving = QtConcurrent::run(canonicalText, imagePath);
    const QString canonical = co_await resolving;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    co_await requireNotRegistered(canonical, std::nullopt);
    if (extensionOf(imagePath).toLower() != QLatin1String("asif"))
        throw VaultError::unsupportedImage(localized("Choose a vault image (.asif) file."));

    const std::shared_ptr<DiskImages> disk = m_disk;
    const DiskImages::EncryptionInfo info = co_await disk->encryptionInfo(imagePath);
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (!info.encrypted)
        throw VaultError(VaultError::Code::notEncrypted);

    // The capacity the image was made with; reading it needs no password.
    std::optional<qint64> capacity;
    try {
        capacity = co_await disk->totalBytes(imagePath, std::make_shared<SecretBytes>());
    } catch (...) {
        logDroppedError(vaultsLog(), "reading the capacity of an added image");
    }
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (!capacity || *capacity <= 0) {
        QFuture<qint64> sizing = QtConcurrent::run(fileSize, canonical);
        capacity = co_await sizing;
        if (!self)
            throw VaultError(VaultError::Code::cancelled);
    }
    QFuture<LocatedImage> locating = QtConcurrent::run(locateImage, canonical, m_environment.bookmarks);
    const LocatedImage located = co_await locating;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    // Again, against the list of now: the same image may have been added
    // while the tools ran.
    co_await requireNotRegistered(canonical, info.uuid);

    VaultRecord record;
    record.id = QUuid::createUuid();
    record.name = withoutExtension(imagePath);
    record.symbol = QStringLiteral("lock.shield");
    record.color = VaultColor::blue;
    record.imagePath = canonical;
    record.bookmark = located.bookmark;
    record.capacityBytes = *capacity;
    record.createdAt = nowInMilliseconds();
    record.encryptionUUID = info.uuid;
    const Vault vault = std::make_shared<VaultController>(record, m_environment.browser);
    m_vaults.append(vault);
    emit vaultsChanged();
    saveRegistry();
    co_await reconcile();
    co_return vault;
}

void VaultManager::requireRelinkable(const QPointer<VaultManager> &manager, const Vault &vault)
{
    if (!manager || !manager->m_vaults.contains(vault))
        throw VaultError(VaultError::Code::cancelled);
    if (manager->isOperationInProgress(vault) || manager->isTransferringImage(vault))
        throw VaultError(VaultError::Code::operationInProgress);
    const VaultState state = vault->state();
    if (state != VaultState::unavailable && state != VaultState::locked)
        throw VaultError(VaultError::Code::requiresLocked);
}

QCoro::Task<VaultManager::RelinkOutcome> VaultManager::relink(Vault vault, QString imagePath)
{
    const QPointer<VaultManager> self(this);
    // Whatever ran meanwhile (a reconciliation, an unlock, a removal) is
    // looked at again after every wait.
    requireRelinkable(self, vault);

    // 1. A vault image, not another vault's file.
    if (extensionOf(imagePath).toLower() != QLatin1String("asif"))
        throw VaultError::unsupportedImage(localized("Choose a vault image (.asif) file."));
    QFuture<QString> resolving = QtConcurrent::run(canonicalText, imagePath);
    const QString canonical = co_await resolving;
    requireRelinkable(self, vault);
    co_await requireNotRegistered(canonical, std::nullopt, vault.get());
    requireRelinkable(self, vault);

    // 2. Encrypted, and this vault's own image when both sides know their UUID.
    const std::shared_ptr<DiskImages> disk = m_disk;
    const DiskImages::EncryptionInfo info = co_await disk->encryptionInfo(canonical);
    requireRelinkable(self, vault);
    if (!info.encrypted)
        throw VaultError(VaultError::Code::notEncrypted);
    const std::optional<QString> known = vault->record().encryptionUUID;
    if (known && info.uuid && *known != *info.uuid)
        co_return RelinkOutcome::differentVault;
    co_await requireNotRegistered(canonical, info.uuid, vault.get());
    requireRelinkable(self, vault);

    // 3. Where it is and a bookmark of it.
    QFuture<LocatedImage> locating = QtConcurrent::run(locateImage, canonical, m_environment.bookmarks);
    const LocatedImage located = co_await locating;
    requireRelinkable(self, vault);

    // 4. The new image, saved; a reconciliation already listing the images
    // leaves the vault to the one below (the count moves with moveTo).
    VaultRecord record = vault->record();
    record.imagePath = located.canonicalPath;
    record.bookmark = located.bookmark;
    if (info.uuid)
        record.encryptionUUID = info.uuid;
    vault->setRecord(record);
    saveRegistry();
    vault->moveTo(vault->state());
    co_await reconcile();
    co_return RelinkOutcome::relinked;
}
