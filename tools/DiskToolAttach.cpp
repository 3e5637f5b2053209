#include "DiskTool.h"

#include "BlockView.h"
#include "DiskToolInternals.h"
#include "HeldSignals.h"
#include "MountFolder.h"
#include "MountTable.h"
#include "Secret.h"
#include "VolumeMount.h"

#include "platform/UniqueFd.h"

#include <iostream>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

using namespace disktool;

namespace {

bool isEmptyFolder(const std::string &path)
{
    DIR *folder = ::opendir(path.c_str());
    if (!folder)
        return false;
    bool empty = true;
    while (const dirent *entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(folder);
    return empty;
}

// Why the server still refuses a volume that a full check has been through
// (or could not get through), in words, with what to do. A journal the
// kernel's ext4 refuses too may be one that e2fsck accepts as it is, or
// cannot read: a new journal mends it.
std::string stillRefused(const std::string &why)
{
    if (why.find("the volume's journal ") != std::string::npos)
        return why.substr(why.find("the volume's journal ")) +
               ", which a check (e2fsck -f) does not mend: give the volume a new journal (tune2fs -O ^has_journal, "
               "then tune2fs -j, on the volume opened with cryptsetup), or restore the vault from a backup";
    return "the volume has errors that need a manual check (e2fsck -f)" + (why.empty() ? std::string() : ": " + why);
}

} // namespace

void DiskTool::attach(const std::string &mountFolder, const std::string &path, const Secret &password)
{
    const struct stat image = statImage(path);
    requireLuks1(path);
    requireFuse();
    if (password.empty())
        fail("a password is required");
    const std::string imagePath = canonical(path);

    const std::string mountPoint = canonical(mountFolder);

    AttachmentRecord record;
    std::optional<FileLock> diskLock;
    bool repaired = false;
    {
        const FileLock all = store().lockAll();
        const std::vector<AttachmentRecord> standing = attachments(true);
        for (const AttachmentRecord &other : standing) {
            if (other.imageDevice == image.st_dev && other.imageInode == image.st_ino)
                fail("Resource busy: " + imagePath + " is already attached as " + other.wholeDisk());
            if (other.mountPoint == mountPoint)
                fail("Resource busy: " + mountPoint + " is the mount folder of " + other.wholeDisk());
        }
        struct stat folder;
        if (::stat(mountFolder.c_str(), &folder) != 0)
            fail("the mount folder " + mountFolder + " is missing");
        if (!S_ISDIR(folder.st_mode))
            fail("the mount point " + mountFolder + " is not a folder");
        if (!isEmptyFolder(mountFolder))
            fail("the mount folder " + mountFolder + " is not empty");
        if (MountTable::find(mountPoint))
            fail("Resource busy: something is already mounted at " + mountPoint);
        record.image = imagePath;
        record.mountPoint = mountPoint;
        diskLock = claimDisk(record, image);
    }

    try {
        const MountFolder folder(record);
        store().save(record);
        // The server decrypts the image itself; its mount is named after the
        // block view it replaces, which now only serves a repair.
        std::string why;
        std::optional<VolumeMount::Served> served =
            VolumeMount::serve(imagePath, record.blockDevice(), mountPoint, password.view(), &why);
        if (!served) {
            // Left unclean by a daemon that died, or damaged behind its
            // clean mark: the server asks for a check, and gets a full one
            // (preening alone trusts the mark), which repairs what
            // preening refuses, so that a crash never locks the user out.
            const BlockView view = BlockView::start(imagePath, record.blockDir, password.view(), false);
            try {
                const HeldSignals held;
                repaired = checkVolume(view.device());
                view.stop(false);
            } catch (const ToolError &failed) {
                view.stop(true);
                // e2fsck could not read the journal the server refused.
                if (std::string(failed.what()).find("could not be repaired") != std::string::npos &&
                    why.find("the volume's journal ") != std::string::npos)
                    fail(stillRefused(why));
                throw;
            } catch (...) {
                view.stop(true);
                throw;
            }
            if (repaired)
                std::cerr << "Note: the volume inside " << imagePath
                          << " was not closed cleanly and has been repaired (e2fsck -f -y)" << std::endl;
            served = VolumeMount::serve(imagePath, record.blockDevice(), mountPoint, password.view(), &why);
            if (!served)
                fail(stillRefused(why));
        }
        folder.closeBelow();
        record.volumeUUID = served->superblock.uuid;
        record.volumeName = served->superblock.label;
        record.volumeDaemon = served->daemon;
        record.blockDaemon = served->daemon;
        record.stage = AttachmentRecord::Stage::attached;
        store().save(record);
    } catch (...) {
        dismantle(record);
        throw;
    }
    PlistNode result = PlistNode::dictionary();
    result.set("system-entities", systemEntities(record, true));
    // Beside what diskutil prints: whether the volume needed a full repair.
    if (repaired)
        result.set("volume-repaired", PlistNode::boolean(true));
    print(result);
}

void DiskTool::eject(const std::string &name)
{
    const auto device = parseDevice(name);
    if (!device || device->second)
        fail("Could not find disk: " + name);
    const int disk = device->first;
    if (!store().load(disk))
        fail("Could not find disk: " + name);
    const auto lock = store().lockDisk(disk, std::chrono::seconds(30));
    if (!lock)
        fail("Resource busy: disk" + std::to_string(disk) + " is in use by another operation");
    const auto record = store().load(disk);
    if (!record)
        fail("Could not find disk: " + name);

    if (VolumeMount::isListed(record->mountPoint, record->blockDevice())) {
        // A volume whose daemon died is on its way out already (its
        // auto-unmount helper races us): let go of it lazily.
        const bool orphaned = !record->volumeDaemon.isAlive();
        const ChildResult result =
            ChildProcess::run(orphaned ? std::vector<std::string>{"fusermount3", "-u", "-z", record->mountPoint}
                                       : std::vector<std::string>{"fusermount3", "-u", record->mountPoint});
        if (!result.succeeded() && VolumeMount::isListed(record->mountPoint, record->blockDevice())) {
            const std::string prefix = "Unmount of " + record->volumeDevice() + " failed: ";
            if (const auto holder = VolumeMount::findHolder(record->mountPoint))
                throw ToolError(prefix + "at least one volume could not be unmounted. Unmount was dissented by PID " +
                                std::to_string(holder->pid) + " (" + holder->executable + ")");
            if (result.mentions("busy"))
                throw ToolError(prefix + "resource busy");
            throw ToolError(prefix + result.firstLine());
        }
    }
    // The server goes on serving every copy of the mount that another mount
    // namespace holds (a process that made one of its own while the vault
    // was attached): it is asked to finish, which writes out what it holds,
    // marks the volume clean and ends its connection everywhere. The record
    // goes only once it has ended.
    std::string holdUp;
    if (!record->volumeDaemon.stop(ToolSettings::finishLimit, &holdUp))
        std::cerr << "Note: the volume server of " << record->wholeDisk() << " did not finish within "
                  << ToolSettings::finishLimit.count() << " seconds (" << holdUp
                  << ") and was ended; the volume is checked when it is next attached" << std::endl;
    BlockView::stop(record->blockDir, record->blockDaemon, false);
    MountFolder::giveBack(*record);
    store().remove(disk);
}
