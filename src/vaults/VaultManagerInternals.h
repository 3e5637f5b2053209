// Helpers the parts of VaultManager's implementation share; private to
// src/vaults, each defined in the file of the part that uses it most.
#pragma once

#include "VaultManager.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace VaultManagerInternals {

void requireWorker();

bool fileExists(const QString &path);
bool entryExists(const QString &path);
QString canonicalText(const QString &path);

bool hasError(const VaultController &vault, VaultError::Code code);
std::optional<VaultError> vaultErrorOf(const std::exception_ptr &failure);
QString descriptionOf(const std::exception_ptr &failure);

QString makeMountFolder(VaultRepository repository, QString mounts, QString folder,
                        std::function<bool(const QString &)> isMountPoint);

QString noteFolder(QString notesFolder, QString folder);

// Where an image really is, and a bookmark of it; blocks on its disk.
struct LocatedImage {
    QString canonicalPath;
    std::optional<QByteArray> bookmark;
};

LocatedImage locateImage(QString path, const Bookmarks *bookmarks);

QString freeName(QString name, QString folder);

std::optional<VaultError> keyringDeleteFailure(std::int32_t status);

} // namespace VaultManagerInternals
