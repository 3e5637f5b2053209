/*
 * Guards writes against a vault whose volume has gone: device() records the root's st_dev lazily
 * under the shared mutex, require() compares an open folder's device with it, and openFolder()
 * opens, consults the root on failure, then checks.
 */
#include "RootVolume.h"

#include "FolderWalk.h"
#include "model/FileUtilities.h"
#include "model/SystemError.h"
#include "model/VaultError.h"

#include <cerrno>

#include <sys/stat.h>

RootVolume::RootVolume(QString root)
    : m_state(std::make_shared<State>())
{
    m_state->root = std::move(root);
}

std::optional<dev_t> RootVolume::device() const
{
    const std::lock_guard lock(m_state->mutex);
    // Until recorded, each call stats the root again; a failure other than a lost volume leaves it
    // unrecorded, so checks pass meanwhile.
    if (!m_state->device) {
        FileUtilities::assertNotMainThread("stat");
        struct stat status;
        if (::stat(FileUtilities::encode(m_state->root).constData(), &status) == 0)
            m_state->device = status.st_dev;
        else if (isLost(errno))
            throw SystemError(errno);
    }
    return m_state->device;
}

void RootVolume::require(int folder) const
{
    struct stat status;
    if (::fstat(folder, &status) != 0)
        throw SystemError(errno);
    const std::optional<dev_t> expected = device();
    if (expected && status.st_dev != *expected)
        throw VaultError(VaultError::Code::attachedButNotMounted);
}

void RootVolume::require(const QString &folder) const
{
    const FolderWalk::FileDescriptor descriptor = FolderWalk::openFolder(folder);
    if (descriptor.isValid())
        require(descriptor.get());
    else if (isLost(errno))
        throw SystemError(errno);
}

void RootVolume::requireRoot() const
{
    require(m_state->root);
}

FolderWalk::FileDescriptor RootVolume::openFolder(const QString &folder) const
{
    FolderWalk::FileDescriptor descriptor = FolderWalk::openFolder(folder);
    if (!descriptor.isValid()) {
        const int error = errno;
        // A lost root's error is thrown first; only a root that still checks out lets the folder's
        // own errno through.
        requireRoot();
        throw SystemError(error);
    }
    require(descriptor.get());
    return descriptor;
}
