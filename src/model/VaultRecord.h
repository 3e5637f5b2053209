#pragma once

#include "AutoLockPreference.h"
#include "VaultColor.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

// The registry record of one vault, identified by `id`.
struct VaultRecord
{
    QUuid id;
    QString name;
    // The name of the symbol drawn in the vault's icon.
    QString symbol;
    VaultColor color = VaultColor::blue;
    // The absolute path of the encrypted disk image.
    QString imagePath;
    // Finds the image again after it was moved or renamed. An empty bookmark
    // is present, not absent.
    std::optional<QByteArray> bookmark;
    qint64 capacityBytes = 0;
    // In UTC.
    QDateTime createdAt;
    AutoLockPreference autoLock;
    // The keychain holds the password, so Touch ID can unlock the vault.
    bool touchIDEnabled = false;
    // What the image reported when the vault was created or added; an unlock
    // checks that it still reports the same.
    std::optional<QString> encryptionUUID;

    bool operator==(const VaultRecord &) const = default;
};

size_t qHash(const VaultRecord &record, size_t seed = 0);
