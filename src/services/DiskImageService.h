#pragma once

#include "DiskImages.h"
#include "MountedImage.h"
#include "ProcessResult.h"
#include "ProcessRunner.h"
#include "RuntimeFlags.h"
#include "SecretBytes.h"

#include "model/VaultError.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

// The only part of the system that drives diskutil and hdiutil: it creates,
// inspects, attaches, detaches, re-keys and resizes encrypted disk images.
//
// Use it from the main thread. Its own steps run there between awaits, so they
// never interleave; while a tool runs the thread is free, and other operations
// (a listing during an attach, a detach during a creation) may run their steps.
// Each operation works on copies of the service's settings, so the object may
// go away while an operation is suspended.
//
// Passwords are read, never wiped, except the joined holder a change of
// password builds for itself.
class DiskImageService : public DiskImages
{
public:
    // Creating the service makes the process ignore SIGPIPE, before any tool
    // can run.
    explicit DiskImageService(ProcessRunner runner = ProcessRunner(), bool sandboxed = RuntimeFlags::isSandboxed());

    // The one instance of the application, with the configured tools.
    static DiskImageService &shared();

    const ProcessRunner &runner() const { return m_context.runner; }

    // A new encrypted image at `targetPath`. It is built under a temporary name
    // beside the target and only renamed to it once its encryption checked out;
    // the temporary file never outlives the call.
    QCoro::Task<void> create(QString targetPath, qint64 capacityBytes, QString volumeName, SecretPtr passphrase) override;
    // Whether a new image is an AES-256 ASIF image; unsupportedImage otherwise.
    QCoro::Task<void> verifyEncryption(QString imagePath, SecretPtr passphrase) override;
    QCoro::Task<EncryptionInfo> encryptionInfo(QString imagePath) override;
    QCoro::Task<QList<MountedImage>> attachedImages() override;
    QCoro::Task<std::optional<MountedImage>> attachedImage(QString imagePath) override;
    QCoro::Task<MountedImage> attach(QString imagePath, QString mountPoint, SecretPtr passphrase) override;
    // Never reports a tool failure, only a tool that cannot be started.
    QCoro::Task<std::optional<QString>> volumeUUID(QString device) override;
    // An image that is not attached counts as detached.
    QCoro::Task<void> detach(QString imagePath) override;
    QCoro::Task<void> changePassphrase(QString imagePath, SecretPtr oldPassphrase, SecretPtr newPassphrase) override;
    QCoro::Task<ResizeLimits> resizeLimits(QString imagePath, SecretPtr passphrase) override;
    QCoro::Task<void> resize(QString imagePath, qint64 newSize, SecretPtr passphrase) override;
    QCoro::Task<std::optional<qint64>> totalBytes(QString imagePath, SecretPtr passphrase) override;

    // The error a failed tool run stands for, read from the tools' English
    // messages; commandFailed with the output's first plain line otherwise.
    static VaultError errorFor(const ProcessResult &result);

    // How long a run that may check or grow a whole volume of `volumeBytes`
    // (an attach that repairs it, a resize) may take: the runner's `limit`
    // and a minute more per 2 GiB. Such a run holds a request to stop back
    // until it is done; a limit that ran out would end only in a kill.
    static std::chrono::milliseconds volumeTimeLimit(std::chrono::milliseconds limit, qint64 volumeBytes);

    // The name a creation builds its image under, beside the target.
    static QString temporaryImagePath(const QString &targetPath);

    struct Context {
        ProcessRunner runner;
        bool sandboxed = false;
    };

private:
    Context m_context;
};
