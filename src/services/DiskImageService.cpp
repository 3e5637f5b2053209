/*
 * Drives the system's disk image tools as child processes to create, verify, attach, detach,
 * resize and re-key encrypted vault images. Each public method forwards to a free coroutine that
 * receives a copy of the Context, which holds the process runner and the sandbox flag. Commands
 * ask for property-list output, which is parsed into results. A non-zero status or unreadable
 * output goes through errorFor, which turns the tool's text into a VaultError. Passwords are
 * handed to the runner next to the --stdinpassphrase flag rather than placed among the arguments,
 * and file checks run on pool threads.
 */
#include "DiskImageService.h"
#include "ServicesLogging.h"

#include "PropertyList.h"

#include "model/FileUtilities.h"
#include "model/Localized.h"
#include "model/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using Context = DiskImageService::Context;

bool hasPassword(const SecretPtr &secret)
{
    // A null holder and one that holds no bytes both count as no password.
    return secret && !secret->isEmpty();
}

VaultError emptyPassword()
{
    // A wiped holder would otherwise reach the tool as an empty password.
    return VaultError::invalidPassword(localized("Enter a password."));
}

QStringList withPassphraseInput(QStringList arguments)
{
    // Prepending in reverse puts image and then --stdinpassphrase ahead of the caller's arguments.
    // infoArguments("/v.asif") gives image --stdinpassphrase --plist info /v.asif.
    arguments.prepend(QStringLiteral("--stdinpassphrase"));
    arguments.prepend(QStringLiteral("image"));
    return arguments;
}

QStringList infoArguments(const QString &imagePath)
{
    return withPassphraseInput({QStringLiteral("--plist"), QStringLiteral("info"), imagePath});
}

QStringList ejectArguments(const QString &wholeDisk)
{
    return {QStringLiteral("eject"), wholeDisk};
}

std::optional<MountedImage> matching(const QList<MountedImage> &images, const QString &imagePath)
{
    // Paths are compared as files, not as strings, and the first image that names the same file
    // wins.
    for (const MountedImage &image : images)
        if (FileUtilities::isSameFile(image.imagePath, imagePath))
            return image;
    return std::nullopt;
}

// Removes whatever a creation left at its temporary name, a tree included.
// Blocking: on a worker.
void removeTemporaryImage(const QString &path)
{
    FileUtilities::assertNotMainThread("remove_all");
    // Errors from remove_all are dropped, because the outcome of this cleanup is never reported.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), ignored);
}

// Removes the temporary image of a creation whose coroutine was destroyed
// while it waited, on a worker; a creation that ends removes it itself.
class TemporaryImageRemover
{
public:
    explicit TemporaryImageRemover(QString path) : m_path(std::move(path)) {}
    ~TemporaryImageRemover()
    {
        // Only a remover that was never dismissed schedules the removal. The path is copied into
        // the task because the remover is gone by the time the task runs.
        if (m_armed)
            QThreadPool::globalInstance()->start([path = m_path] { removeTemporaryImage(path); });
    }
    TemporaryImageRemover(const TemporaryImageRemover &) = delete;
    TemporaryImageRemover &operator=(const TemporaryImageRemover &) = delete;

    // createImage calls this just before it removes the temporary image itself, so the destructor
    // then schedules nothing.
    void dismiss() { m_armed = false; }

private:
    QString m_path;
    bool m_armed = true;
};

QCoro::Task<QList<MountedImage>> listImages(Context context)
{
    const QStringList arguments{QStringLiteral("info"), QStringLiteral("-plist")};
    const ProcessResult result = co_await context.runner.run(SystemTool::hdiutil, arguments);
    // The output is parsed only after a zero exit; a failed tool and unparsable output both throw
    // the error from errorFor.
    const std::optional<QVariantMap> plist = result.status == 0 ? result.propertyList() : std::nullopt;
    if (!plist)
        throw DiskImageService::errorFor(result);

    QList<MountedImage> images;
    const QVariant entries = plist->value(QStringLiteral("images"));
    // An images value that isn't a list, or a list that holds anything but dictionaries, yields an
    // empty list rather than an error. Entries that fromHdiutilImage rejects are skipped.
    if (entries.typeId() != QMetaType::QVariantList)
        co_return images;
    const QVariantList list = entries.toList();
    if (!std::all_of(list.begin(), list.end(), [](const QVariant &entry) { return entry.typeId() == QMetaType::QVariantMap; }))
        co_return images;
    for (const QVariant &entry : list)
        if (auto image = MountedImage::fromHdiutilImage(entry.toMap()))
            images.append(std::move(*image));
    co_return images;
}

QCoro::Task<std::optional<QString>> queryVolumeUUID(Context context, QString device)
{
    const QStringList arguments{QStringLiteral("info"), QStringLiteral("-plist"), device};
    const ProcessResult result = co_await context.runner.run(SystemTool::diskutil, arguments);
    // Output that parses is read whatever the exit status. Output that doesn't parse gives no UUID
    // rather than an error.
    if (const auto plist = result.propertyList())
        co_return PropertyList::text(plist->value(QStringLiteral("VolumeUUID")));
    co_return std::nullopt;
}

QCoro::Task<void> verify(Context context, QString imagePath, SecretPtr passphrase)
{
    const ProcessResult result = co_await context.runner.run(SystemTool::diskutil, infoArguments(imagePath), passphrase);
    const std::optional<QVariantMap> plist = result.status == 0 ? result.propertyList() : std::nullopt;
    if (!plist)
        throw DiskImageService::errorFor(result);

    const QVariant encryption = plist->value(QStringLiteral("Encryption Info"));
    // The image counts as verified only when its format reads ASIF and its encryption dictionary
    // gives Is Encrypted 1 and Key Size 256. A Key Size of 128, or no dictionary at all, fails.
    const bool verified = PropertyList::text(plist->value(QStringLiteral("Image Format"))) == QStringLiteral("ASIF")
        && encryption.typeId() == QMetaType::QVariantMap
        && PropertyList::integer(encryption.toMap().value(QStringLiteral("Is Encrypted"))) == 1
        && PropertyList::integer(encryption.toMap().value(QStringLiteral("Key Size"))) == 256;
    if (!verified)
        throw VaultError::unsupportedImage(localized("The new image failed encryption verification."));
}

// Makes the image at the temporary name, verifies it and gives it the target's.
QCoro::Task<void> makeImage(Context context, QString temporaryPath, QString targetPath, qint64 capacityBytes,
                            QString volumeName, SecretPtr passphrase);

QCoro::Task<void> createImage(Context context, QString targetPath, qint64 capacityBytes, QString volumeName,
                              SecretPtr passphrase)
{
    if (context.sandboxed)
        throw VaultError(VaultError::Code::sandboxUnsupported);
    // Anything at all, a dangling link included: a creation must not proceed
    // towards a name it can never take.
    // The file calls of this service run on workers: an image may lie on a
    // slow or stalled volume.
    auto taken = QtConcurrent::run(&FileUtilities::entryExists, targetPath);
    // This check comes before the password check, so an existing target is reported even when no
    // password was given.
    if (co_await taken)
        throw VaultError(VaultError::Code::imageAlreadyExists);
    if (!hasPassword(passphrase))
        throw emptyPassword();

    // The temporary image lies in the target's folder, so the final move stays within one
    // directory of one file system.
    const QString temporaryPath = DiskImageService::temporaryImagePath(targetPath);
    // The remover is armed from here. If the coroutine is destroyed while it waits in makeImage,
    // the destructor schedules the removal.
    TemporaryImageRemover remover(temporaryPath);
    std::exception_ptr failure;
    try {
        co_await makeImage(context, temporaryPath, targetPath, capacityBytes, volumeName, passphrase);
    } catch (...) {
        // Catching everything lets the cleanup below run on success and on failure alike, and the
        // same exception is rethrown afterwards.
        failure = std::current_exception();
    }
    // Whatever is left at the temporary name goes, before the caller hears
    // of the outcome.
    remover.dismiss();
    // After a successful move nothing is left at the temporary name, so the removal finds nothing
    // to delete.
    auto removing = QtConcurrent::run(&removeTemporaryImage, temporaryPath);
    co_await removing;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> makeImage(Context context, QString temporaryPath, QString targetPath, qint64 capacityBytes,
                            QString volumeName, SecretPtr passphrase)
{
    // The size is passed as a decimal byte count, so a capacity of 1 GiB passes 1073741824.
    const QStringList arguments = withPassphraseInput({
        QStringLiteral("--plist"), QStringLiteral("create"), QStringLiteral("--encrypt"), QStringLiteral("blank"),
        QStringLiteral("--format"), QStringLiteral("ASIF"), QStringLiteral("--size"), QString::number(capacityBytes),
        QStringLiteral("--volumeName"), volumeName, QStringLiteral("-fs"), QStringLiteral("APFS"), temporaryPath,
    });
    const ProcessResult result = co_await context.runner.run(SystemTool::diskutil, arguments, passphrase);
    if (result.status != 0)
        throw DiskImageService::errorFor(result);

    // Verification runs on the temporary image, so an image that fails it is never placed at the
    // target name.
    co_await verify(context, temporaryPath, passphrase);
    // Placing comes last; if it throws, createImage still removes the temporary image.
    auto placing = QtConcurrent::run(&FileUtilities::moveWithoutReplacing, temporaryPath, targetPath);
    co_await placing;
}

QCoro::Task<DiskImageService::EncryptionInfo> readEncryptionInfo(Context context, QString imagePath)
{
    auto present = QtConcurrent::run(&FileUtilities::fileExists, imagePath);
    if (!co_await present)
        throw VaultError(VaultError::Code::imageMissing);
    const QStringList arguments{QStringLiteral("isencrypted"), QStringLiteral("-plist"), imagePath};
    const ProcessResult result = co_await context.runner.run(SystemTool::hdiutil, arguments);
    const std::optional<QVariantMap> plist = result.status == 0 ? result.propertyList() : std::nullopt;
    if (!plist)
        throw DiskImageService::errorFor(result);
    DiskImageService::EncryptionInfo info;
    // A missing or non-boolean encrypted value counts as not encrypted.
    info.encrypted = PropertyList::boolean(plist->value(QStringLiteral("encrypted"))).value_or(false);
    info.uuid = PropertyList::text(plist->value(QStringLiteral("uuid")));
    co_return info;
}

QCoro::Task<std::optional<MountedImage>> findAttached(Context context, QString imagePath)
{
    const QList<MountedImage> images = co_await listImages(context);
    // matching compares files rather than strings, so it runs on a pool thread like the service's
    // other file calls.
    auto match = QtConcurrent::run(&matching, images, imagePath);
    co_return co_await match;
}

// After an attach that failed or did not finish: an image the tool left
// attached without a mounted volume is ejected; nothing of this is reported.
QCoro::Task<void> ejectHalfAttached(Context context, QString imagePath, VaultError failure)
{
    std::optional<MountedImage> match;
    try {
        const QList<MountedImage> images = co_await listImages(context);
        auto matched = QtConcurrent::run(&matching, images, imagePath);
        match = co_await matched;
    } catch (...) {
        // If the list can't be read, the attach's own error is thrown in its place, so the caller
        // still learns why the attach failed.
        logDroppedError(servicesLog(), "listing images after a failed attach");
        throw failure;
    }
    // Only an image that is attached without a mount point is ejected. An image that did mount is
    // left alone, and a failed eject is logged and dropped.
    if (match && !match->mountPoint) {
        try {
            co_await context.runner.run(SystemTool::diskutil, ejectArguments(match->wholeDisk));
        } catch (...) {
            logDroppedError(servicesLog(), "ejecting a half-attached image");
        }
    }
}

// The length of an image file; none when there is no file (blocking).
std::optional<qint64> imageFileSize(const QString &path)
{
    if (!FileUtilities::fileExists(path))
        return std::nullopt;
    return QFileInfo(path).size();
}

QCoro::Task<MountedImage> attachImage(Context context, QString imagePath, QString mountPoint, SecretPtr passphrase)
{
    // Attach, like create, refuses in a sandbox before it touches any file.
    if (context.sandboxed)
        throw VaultError(VaultError::Code::sandboxUnsupported);
    // The size check doubles as the existence check, so a missing file gives imageMissing before
    // any tool runs.
    auto sizing = QtConcurrent::run(&imageFileSize, imagePath);
    const std::optional<qint64> imageBytes = co_await sizing;
    if (!imageBytes)
        throw VaultError(VaultError::Code::imageMissing);
    if (!hasPassword(passphrase))
        throw emptyPassword();

    const QStringList arguments = withPassphraseInput({
        QStringLiteral("--plist"), QStringLiteral("attach"), QStringLiteral("--nobrowse"),
        QStringLiteral("--mountPoint"), mountPoint, imagePath,
    });
    // A volume left damaged is repaired by the attach, in full.
    ProcessRunner runner = context.runner;
    // The limit grows with the image file's length: a 5 GiB file adds 2 minutes.
    runner.setTimeLimit(DiskImageService::volumeTimeLimit(runner.timeLimit(), *imageBytes));
    std::optional<ProcessResult> result;
    // Only a VaultError from the runner is treated as a stopped tool; other exceptions propagate
    // without the eject.
    std::optional<VaultError> unfinished;
    try {
        result = co_await runner.run(SystemTool::diskutil, arguments, passphrase);
    } catch (const VaultError &error) {
        // The tool was stopped after its time ran out, maybe half way.
        unfinished = error;
    }
    // The cleanup runs outside the catch block because co_await may not appear inside a handler.
    if (unfinished) {
        co_await ejectHalfAttached(context, imagePath, *unfinished);
        throw *unfinished;
    }

    // Reaching here means the run returned, so result holds a value.
    if (result->status != 0) {
        const VaultError failure = DiskImageService::errorFor(*result);
        co_await ejectHalfAttached(context, imagePath, failure);
        throw failure;
    }

    // Our tools add whether the volume had to be repaired; the rest of the
    // attach's output is not read.
    const std::optional<QVariantMap> attachOutput = result->propertyList();
    // A missing or unparsable plist and a missing key all count as not repaired.
    const bool repaired = attachOutput
        && PropertyList::boolean(attachOutput->value(QStringLiteral("volume-repaired"))).value_or(false);
    if (repaired)
        qCWarning(servicesLog).noquote() << "the volume of" << imagePath
                                         << "was not closed cleanly and has been repaired";

    // The volume is not taken from the attach output; the image list is read again and matched by
    // file.
    std::optional<MountedImage> match = co_await findAttached(context, imagePath);
    if (!match)
        throw VaultError::commandFailed(localized("The disk image did not appear after attaching."));
    match->repaired = repaired;
    // An image that attached without a mount point stays attached on this path and is reported as
    // attachedButNotMounted.
    if (!match->mountPoint)
        throw VaultError(VaultError::Code::attachedButNotMounted);
    // Without a volume device there is nothing to ask for a UUID, so the image is returned without
    // one.
    if (!match->volumeDevice)
        co_return *match;

    try {
        match->volumeUUID = co_await queryVolumeUUID(context, *match->volumeDevice);
    } catch (...) {
        logDroppedError(servicesLog(), "reading the volume UUID");
        // The attach stands without the UUID.
        match->volumeUUID.reset();
    }
    co_return *match;
}

QCoro::Task<void> detachImage(Context context, QString imagePath)
{
    const std::optional<MountedImage> match = co_await findAttached(context, imagePath);
    if (!match)
        co_return;
    // The eject targets the whole disk named by the image list. Its status is read only after the
    // list has been checked again.
    const ProcessResult eject = co_await context.runner.run(SystemTool::diskutil, ejectArguments(match->wholeDisk));
    // The image list decides the outcome, not the eject's status. An image that is gone after a
    // failed eject counts as detached. One still present gives the tool's error, or stillAttached
    // after a zero status.
    if (!co_await findAttached(context, imagePath))
        co_return;
    if (eject.status != 0)
        throw DiskImageService::errorFor(eject);
    throw VaultError(VaultError::Code::stillAttached);
}

bool holdsLineBreak(const SecretPtr &secret)
{
    // Both \n and \r count, since either could split the two passwords that the tool reads as
    // lines.
    return secret->withBytes([](std::span<const std::uint8_t> bytes) {
        return std::find(bytes.begin(), bytes.end(), std::uint8_t('\n')) != bytes.end()
            || std::find(bytes.begin(), bytes.end(), std::uint8_t('\r')) != bytes.end();
    });
}

QCoro::Task<void> changeImagePassphrase(Context context, QString imagePath, SecretPtr oldPassphrase,
                                        SecretPtr newPassphrase)
{
    // The tool reads the two passwords as two lines.
    if ((oldPassphrase && holdsLineBreak(oldPassphrase)) || (newPassphrase && holdsLineBreak(newPassphrase)))
        throw VaultError::invalidPassword(localized("Passwords can’t contain line breaks."));
    if (!hasPassword(oldPassphrase) || !hasPassword(newPassphrase))
        throw emptyPassword();

    const std::vector<SecretPtr> parts{oldPassphrase, newPassphrase};
    // This gives one holder with both passwords, in order, for the tool's two-line input;
    // wipeJoined lives until the coroutine ends.
    const SecretPtr joined = SecretBytes::joining(parts);
    const SecretWipeGuard wipeJoined(joined);

    const QStringList arguments = withPassphraseInput({QStringLiteral("--plist"), QStringLiteral("chpass"), imagePath});
    const ProcessResult result = co_await context.runner.run(SystemTool::diskutil, arguments, joined);
    if (result.status != 0)
        throw DiskImageService::errorFor(result);
}

QCoro::Task<DiskImageService::ResizeLimits> readResizeLimits(Context context, QString imagePath, SecretPtr passphrase)
{
    const QStringList arguments = withPassphraseInput({QStringLiteral("--plist"), QStringLiteral("resize"), imagePath});
    const ProcessResult result = co_await context.runner.run(SystemTool::diskutil, arguments, passphrase);
    // All three limits must be integers. A missing one, like a failed run, ends in errorFor, which
    // then draws its message from the output.
    if (result.status == 0) {
        if (const auto plist = result.propertyList()) {
            const auto current = PropertyList::integer(plist->value(QStringLiteral("current")));
            const auto minimum = PropertyList::integer(plist->value(QStringLiteral("min")));
            const auto maximum = PropertyList::integer(plist->value(QStringLiteral("max")));
            if (current && minimum && maximum)
                co_return DiskImageService::ResizeLimits{*current, *minimum, *maximum};
        }
    }
    throw DiskImageService::errorFor(result);
}

QCoro::Task<void> resizeImage(Context context, QString imagePath, qint64 newSize, SecretPtr passphrase)
{
    // An attached image is refused before the tool runs, so a resize needs the vault locked.
    if (co_await findAttached(context, imagePath))
        throw VaultError(VaultError::Code::requiresLocked);
    const QStringList arguments = withPassphraseInput(
        {QStringLiteral("resize"), QStringLiteral("--size"), QString::number(newSize), imagePath});
    ProcessRunner runner = context.runner;
    // The time limit scales with the requested size: growing to 10 GiB adds 5 minutes.
    runner.setTimeLimit(DiskImageService::volumeTimeLimit(runner.timeLimit(), newSize));
    const ProcessResult result = co_await runner.run(SystemTool::diskutil, arguments, passphrase);
    if (result.status != 0)
        throw DiskImageService::errorFor(result);
}

QCoro::Task<std::optional<qint64>> readTotalBytes(Context context, QString imagePath, SecretPtr passphrase)
{
    const ProcessResult result = co_await context.runner.run(SystemTool::diskutil, infoArguments(imagePath), passphrase);
    const std::optional<QVariantMap> plist = result.status == 0 ? result.propertyList() : std::nullopt;
    if (!plist)
        throw DiskImageService::errorFor(result);
    const QVariant sizeInfo = plist->value(QStringLiteral("Size Info"));
    // A missing Size Info dictionary or Total Bytes value gives no size rather than an error.
    if (sizeInfo.typeId() != QMetaType::QVariantMap)
        co_return std::nullopt;
    co_return PropertyList::integer(sizeInfo.toMap().value(QStringLiteral("Total Bytes")));
}

// White space without line breaks: tab and the space separators.
bool isPlainSpace(QChar character)
{
    // Line breaks are not Separator_Space, so they are never trimmed.
    return character == QLatin1Char('\t') || character.category() == QChar::Separator_Space;
}

QString trimmedLine(const QString &line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    // Only tabs and space separators are trimmed, from both ends; a line of spaces alone becomes
    // empty.
    while (start < end && isPlainSpace(line.at(start)))
        ++start;
    while (end > start && isPlainSpace(line.at(end - 1)))
        --end;
    return line.mid(start, end - start);
}

} // namespace

DiskImageService::DiskImageService(ProcessRunner runner, bool sandboxed)
    : m_context{std::move(runner), sandboxed}
{
    ProcessRunner::ignoreSIGPIPE();
}

DiskImageService &DiskImageService::shared()
{
    static DiskImageService instance;
    return instance;
}

QCoro::Task<void> DiskImageService::create(QString targetPath, qint64 capacityBytes, QString volumeName,
                                           SecretPtr passphrase)
{
    // Each public method passes m_context by value, so the coroutine owns its own copy of the
    // runner and the flag.
    return createImage(m_context, std::move(targetPath), capacityBytes, std::move(volumeName), std::move(passphrase));
}

QCoro::Task<void> DiskImageService::verifyEncryption(QString imagePath, SecretPtr passphrase)
{
    return verify(m_context, std::move(imagePath), std::move(passphrase));
}

QCoro::Task<DiskImageService::EncryptionInfo> DiskImageService::encryptionInfo(QString imagePath)
{
    return readEncryptionInfo(m_context, std::move(imagePath));
}

QCoro::Task<QList<MountedImage>> DiskImageService::attachedImages()
{
    return listImages(m_context);
}

QCoro::Task<std::optional<MountedImage>> DiskImageService::attachedImage(QString imagePath)
{
    return findAttached(m_context, std::move(imagePath));
}

QCoro::Task<MountedImage> DiskImageService::attach(QString imagePath, QString mountPoint, SecretPtr passphrase)
{
    return attachImage(m_context, std::move(imagePath), std::move(mountPoint), std::move(passphrase));
}

QCoro::Task<std::optional<QString>> DiskImageService::volumeUUID(QString device)
{
    return queryVolumeUUID(m_context, std::move(device));
}

QCoro::Task<void> DiskImageService::detach(QString imagePath)
{
    return detachImage(m_context, std::move(imagePath));
}

QCoro::Task<void> DiskImageService::changePassphrase(QString imagePath, SecretPtr oldPassphrase, SecretPtr newPassphrase)
{
    return changeImagePassphrase(m_context, std::move(imagePath), std::move(oldPassphrase), std::move(newPassphrase));
}

QCoro::Task<DiskImageService::ResizeLimits> DiskImageService::resizeLimits(QString imagePath, SecretPtr passphrase)
{
    return readResizeLimits(m_context, std::move(imagePath), std::move(passphrase));
}

QCoro::Task<void> DiskImageService::resize(QString imagePath, qint64 newSize, SecretPtr passphrase)
{
    return resizeImage(m_context, std::move(imagePath), newSize, std::move(passphrase));
}

QCoro::Task<std::optional<qint64>> DiskImageService::totalBytes(QString imagePath, SecretPtr passphrase)
{
    return readTotalBytes(m_context, std::move(imagePath), std::move(passphrase));
}

VaultError DiskImageService::errorFor(const ProcessResult &result)
{
    // stderr comes first, so its lines are searched, and picked for the detail, before stdout's.
    const QString text = result.stderrText() + QLatin1Char('\n') + result.stdoutText();
    // The text is lowered once so that every phrase matches case-insensitively. Order matters: a
    // text with both a wrong passphrase and no space reports the wrong passphrase.
    const QString lower = text.toLower();
    const auto has = [&lower](const char *phrase) { return lower.contains(QLatin1String(phrase)); };

    if (has("incorrect passphrase") || has("authentication error"))
        return VaultError(VaultError::Code::incorrectPassword);
    // What the volume's check said is for the log: its terms and the paths
    // it names mean nothing to the user, who can only turn to a backup.
    if (has("could not be repaired") || has("need a manual check")) {
        qCWarning(servicesLog).noquote() << "a vault's volume is damaged beyond repair:" << trimmedLine(text);
        return VaultError::commandFailed(localized(
            "The vault’s contents are damaged beyond repair. If you have a backup of this vault, restore it from the backup."));
    }
    // These phrases are checked only after the damage phrases, so a check report that names a
    // missing file still reads as damage.
    if (has("doesn't exist") || has("no such file"))
        return VaultError(VaultError::Code::imageMissing);

    // For "dissented by PID 412 (/opt/tools/editor/)" the trailing slash is dropped and busy
    // receives "editor". A bare "/" is passed as it is.
    static const QRegularExpression dissenter(QStringLiteral("dissented by PID \\d+ \\((?<path>[^)]+)\\)"));
    const QRegularExpressionMatch blocker = dissenter.match(text);
    if (blocker.hasMatch()) {
        QString path = blocker.captured(QStringLiteral("path"));
        while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
            path.chop(1);
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        return VaultError::busy(path.size() > 1 && slash >= 0 ? path.mid(slash + 1) : path);
    }
    if (has("resource busy") || has("could not be unmounted"))
        return VaultError::busy();
    if (has("no space") || has("not enough space") || has("insufficient space"))
        return VaultError(VaultError::Code::insufficientSpace);
    if (has("file exists") || has("already exists"))
        return VaultError(VaultError::Code::imageAlreadyExists);

    QString detail;
    // The detail is the first non-empty line that doesn't start with '<', which skips XML such as
    // a plist on stdout. "Error: " is then removed wherever it occurs in that line.
    for (const QString &piece : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString line = trimmedLine(piece);
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('<'))) {
            detail = line;
            break;
        }
    }
    if (detail.isEmpty())
        detail = localized("The disk image command failed.");
    detail.remove(QStringLiteral("Error: "));
    return VaultError::commandFailed(detail);
}

std::chrono::milliseconds DiskImageService::volumeTimeLimit(std::chrono::milliseconds limit, qint64 volumeBytes)
{
    // A check and a resize read and write metadata in proportion to the
    // volume; a minute per 2 GiB is far below what even a slow disk gives.
    const qint64 perTwoGiB = std::max<qint64>(volumeBytes, 0) / (qint64(2) << 30);
    return limit + std::chrono::minutes(perTwoGiB);
}

QString DiskImageService::temporaryImagePath(const QString &targetPath)
{
    const QString folder = QFileInfo(targetPath).path();
    // A random uppercase UUID keeps creations in the same folder from sharing a temporary name.
    // /v/a.asif gets /v/.vault-creating-<UUID>.asif, which the leading dot hides from listings.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return folder + QStringLiteral("/.vault-creating-") + uuid + QStringLiteral(".asif");
}

