// Helpers the parts of FileService's implementation share; private to
// src/browser, each defined in the file of the part that uses it most.
#pragma once

#include "FileService.h"
#include "FolderWalk.h"
#include "model/FileUtilities.h"

#include <QLatin1String>
#include <QString>
#include <QUrl>

#include <exception>
#include <mutex>
#include <set>
#include <stop_token>

#include <sys/statfs.h>

namespace FileServiceInternals {

using namespace FileUtilities;
using FolderWalk::entryNames;
using FolderWalk::FileDescriptor;
using FolderWalk::removeTree;

constexpr decltype(statfs::f_type) fuseMagic = 0x65735546;

QString localPath(const QUrl &url);

[[noreturn]] void throwOutsideVault();
[[noreturn]] void throwCancelled();
void requireInside(const VaultPathValidator &validator, const QString &path);
void requireStrictlyInside(const VaultPathValidator &validator, const QString &path);
void requireReadableInside(const VaultPathValidator &validator, const QString &folder);
void throwIfCancelled(const OperationProgress *progress, const std::stop_token &stop);
[[noreturn]] void throwNameTaken();
// Refuses an item brought in from outside (`path`, its name's bytes
// `encodedName`) whose name the vault cannot keep, with the reason. A name
// over 255 bytes is refused by the volume's file system, or worse, cut short
// (ext4 stores the length in one byte) to the folder's damage.
void requireStorableName(const QString &path, const QByteArray &encodedName);

bool isPartialName(const QString &name);
QString markedPathFor(QLatin1String marker, const QString &target);

// A folder opened to create or change entries in, on the vault's volume
// where there is one; throws when it cannot be opened.
FileDescriptor openFolderToChange(const QString &folder, const RootVolume *volume);
// `volume`: the folder must lie on the vault's volume (none for a folder
// outside the vault).
void syncFolder(const QString &folder, const RootVolume *volume);
void syncVolume(int folder);

// The folders whose entries an operation changed. Each is made durable once,
// before the operation reports success: on a vault's volume a rename lives
// only in the FUSE daemon's memory until an fsync.
class FolderSyncs
{
public:
    void add(const QString &folder)
    {
        const std::lock_guard lock(m_mutex);
        m_folders.insert(folder);
    }

    // Tries every folder; throws the first failure. `volume`: the folders
    // must lie on the vault's volume (none for folders outside the vault).
    void syncAll(const RootVolume *volume)
    {
        std::set<QString> folders;
        {
            const std::lock_guard lock(m_mutex);
            folders.swap(m_folders);
        }
        std::exception_ptr failure;
        for (const QString &folder : folders) {
            try {
                syncFolder(folder, volume);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    std::mutex m_mutex;
    std::set<QString> m_folders;
};

QString placeCopy(const FileService::Environment &environment, const QString &partial, const QString &target);

std::exception_ptr explained(const FileService::Environment &environment, const QString &root,
                             std::exception_ptr error);
[[noreturn]] void rethrowExplained(const FileService::Environment &environment, const QString &root);

} // namespace FileServiceInternals
