#pragma once

#include "model/VaultColor.h"

#include <QString>

// What the create-vault sheet asks of VaultManager::create. The name is as
// typed; the folder exists already.
struct CreateVaultRequest {
    QString name;
    QString symbol;
    VaultColor color = VaultColor::blue;
    QString directory;
    qint64 capacityBytes = 0;
    bool enableTouchID = false;

    bool operator==(const CreateVaultRequest &) const = default;
};

size_t qHash(const CreateVaultRequest &request, size_t seed = 0);
