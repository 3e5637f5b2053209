/*
 * An abstract interface in which every disk-image operation is a coroutine task, so callers
 * co_await the result or a thrown error. Paths, device names and sizes are passed by value and
 * passwords as shared SecretPtr holders. Implementations supply all twelve operations.
 */
#pragma once

#include "MountedImage.h"
#include "SecretBytes.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

// What the rest of the system asks of encrypted disk images. DiskImageService
// answers through the real tools; tests put a scripted stand-in in its place.
// Passwords are read, never wiped, by every implementation.
class DiskImages
{
public:
    // Whether an image is encrypted, with its UUID when one was found; the defaulted == compares
    // both fields, so a missing UUID differs from any present one.
    struct EncryptionInfo {
        bool encrypted = false;
        std::optional<QString> uuid;
        bool operator==(const EncryptionInfo &) const = default;
    };

    // Three sizes for a resize, compared field by field by the defaulted ==; all start at zero.
    struct ResizeLimits {
        qint64 current = 0;
        qint64 minimum = 0;
        qint64 maximum = 0;
        bool operator==(const ResizeLimits &) const = default;
    };

    // Virtual so an implementation can be destroyed through a DiskImages pointer.
    virtual ~DiskImages() = default;

    virtual QCoro::Task<void> create(QString targetPath, qint64 capacityBytes, QString volumeName,
                                     SecretPtr passphrase) = 0;
    virtual QCoro::Task<void> verifyEncryption(QString imagePath, SecretPtr passphrase) = 0;
    virtual QCoro::Task<EncryptionInfo> encryptionInfo(QString imagePath) = 0;
    virtual QCoro::Task<QList<MountedImage>> attachedImages() = 0;
    virtual QCoro::Task<std::optional<MountedImage>> attachedImage(QString imagePath) = 0;
    virtual QCoro::Task<MountedImage> attach(QString imagePath, QString mountPoint, SecretPtr passphrase) = 0;
    virtual QCoro::Task<std::optional<QString>> volumeUUID(QString device) = 0;
    virtual QCoro::Task<void> detach(QString imagePath) = 0;
    virtual QCoro::Task<void> changePassphrase(QString imagePath, SecretPtr oldPassphrase, SecretPtr newPassphrase) = 0;
    virtual QCoro::Task<ResizeLimits> resizeLimits(QString imagePath, SecretPtr passphrase) = 0;
    virtual QCoro::Task<void> resize(QString imagePath, qint64 newSize, SecretPtr passphrase) = 0;
    virtual QCoro::Task<std::optional<qint64>> totalBytes(QString imagePath, SecretPtr passphrase) = 0;
};
