#pragma once

#include "FolderWalk.h"

#include <QString>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

// The volume a vault's root lay on when the service first used it. A vault's
// volume is mounted on its root; once its daemon is gone the kernel takes the
// mount away, and the root's path then leads to the plain folder below, which
// must never receive the vault's files unencrypted. The service creates and
// changes entries only in folders on this volume. A plain folder as root
// never changes volume, so nothing is refused there. Copies share what was
// recorded. The record is only as good as the first use: a vault's service is
// first used by the clean-up of its freshly mounted volume.
class RootVolume
{
public:
    explicit RootVolume(QString root);

    // For the worker threads. Throws VaultError attachedButNotMounted unless
    // the open folder lies on the root's volume; the first call records the
    // volume from the root itself. A folder on a lost volume throws the
    // SystemError the volume gives.
    void require(int folder) const;
    // The same for a folder by path. One that cannot be opened for another
    // reason is let through: nothing can be created in it, and the operation
    // reports its own failure.
    void require(const QString &folder) const;
    // The same for the root itself: whether the root still leads to the
    // volume, where a folder inside could not be found.
    void requireRoot() const;
    // A folder opened to create or change entries in, on the root's volume.
    // One that cannot be opened throws what the root says first: once the
    // volume is lost, a folder inside is not found on the plain folder below,
    // and that must be told as the lost volume.
    FolderWalk::FileDescriptor openFolder(const QString &folder) const;

    // What a volume whose daemon is gone answers: by path, and through a
    // file opened before.
    static bool isLost(int code) { return code == ENOTCONN || code == ECONNABORTED; }

private:
    std::optional<dev_t> device() const;

    struct State {
        QString root;
        std::mutex mutex;
        std::optional<dev_t> device;
    };
    std::shared_ptr<State> m_state;
};
