/*
 * Serves the diskutil and hdiutil command lines: run matches each argument vector against a fixed
 * shape, calls the matching member command, and turns any exception into one line on standard
 * error with exit status 1. Attachments live in a StateStore that is created on first use and
 * keyed by disk number. Each disk's record is guarded by its own file lock, and the whole store by
 * lockAll. attachments() sweeps that store: a record this run can lock but that is unfinished or
 * no longer served is dismantled. The info commands read the image's public LUKS header and print
 * plist dictionaries.
 */
#include "DiskTool.h"

#include "BlockView.h"
#include "DiskToolInternals.h"
#include "MountFolder.h"
#include "PlistNode.h"
#include "Secret.h"
#include "StateStore.h"
#include "ToolError.h"
#include "VolumeMount.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace disktool;

namespace {

ToolError unsupported() { return ToolError::plain("unsupported command"); }

// Accepts only a whole, positive decimal number. "1048576" gives 1048576. "10k" stops at 'k' and
// is rejected. "0" and "-5" fail the value test, and a number past int64 fails with
// result_out_of_range.
std::optional<std::int64_t> parseSize(const std::string &text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

std::string upper(std::string text)
{
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Its volume's server runs (and, for an attachment made with a separate block
// view, that view too).
bool isServed(const AttachmentRecord &record)
{
    // attach stores the same daemon as both block and volume daemon, so records it finished take
    // this branch and only need the daemon alive.
    if (record.blockDaemon == record.volumeDaemon)
        return record.volumeDaemon.isAlive();
    return BlockView::isServing(record.blockDir, record.blockDaemon);
}

bool isVolumeMounted(const AttachmentRecord &record)
{
    return VolumeMount::isMounted(record.mountPoint, record.blockDevice(), record.volumeDaemon);
}

} // namespace

DiskTool::DiskTool(ToolSettings settings) : m_settings(std::move(settings)) {}

DiskTool::~DiskTool() = default;

StateStore &DiskTool::store()
{
    if (!m_store) {
        const std::string folder = m_settings.stateDir.empty() ? StateStore::defaultDirectory() : m_settings.stateDir;
        // This first instance only supplies the directory; the instance kept below is built on its
        // canonical path.
        m_store = std::make_unique<StateStore>(folder);
        // The mount table names resolved paths.
        m_store = std::make_unique<StateStore>(canonical(m_store->directory()));
    }
    return *m_store;
}

int DiskTool::run(const std::string &tool, const std::vector<std::string> &a)
{
    try {
        const std::size_t n = a.size();
        // The optional --plist shifts the remaining arguments by one. For create, rest holds 12
        // words: the size is at rest[6], the volume name at rest[8] and the image path at
        // rest[11].
        if (tool == "diskutil" && n >= 2 && a[0] == "image" && a[1] == "--stdinpassphrase") {
            const bool plist = n >= 3 && a[2] == "--plist";
            const std::vector<std::string> rest(a.begin() + (plist ? 3 : 2), a.end());
            const std::size_t r = rest.size();
            // Standard input is read only once a command has matched, so an unsupported command
            // leaves it unread.
            const auto password = [] { return Secret::readAll(STDIN_FILENO); };
            if (plist && r == 12 && rest[0] == "create" && rest[1] == "--encrypt" && rest[2] == "blank" &&
                rest[3] == "--format" && rest[4] == "ASIF" && rest[5] == "--size" && rest[7] == "--volumeName" &&
                rest[9] == "-fs" && rest[10] == "APFS") {
                const auto size = parseSize(rest[6]);
                if (!size)
                    fail("the size " + rest[6] + " is not a number of bytes");
                create(*size, rest[8], rest[11], password());
                return 0;
            }
            if (plist && r == 2 && rest[0] == "info") {
                password(); // read and dropped: the public header tells all
                imageInfo(rest[1]);
                return 0;
            }
            if (plist && r >= 4 && rest[0] == "attach") {
                const bool nobrowse = rest[1] == "--nobrowse";
                // An optional --nobrowse shifts the mount options by one. "attach --nobrowse
                // --mountPoint /m img" has r = 5 and at = 2, so the folder is rest[3] and the
                // image rest[4].
                const std::size_t at = nobrowse ? 2 : 1;
                if (r == at + 3 && rest[at] == "--mountPoint") {
                    attach(rest[at + 1], rest[at + 2], password());
                    return 0;
                }
            }
            if (plist && r == 2 && rest[0] == "chpass") {
                changePassword(rest[1], password());
                return 0;
            }
            if (plist && r == 2 && rest[0] == "resize") {
                resizeLimits(rest[1], password());
                return 0;
            }
            // The resize that changes the size comes without --plist; the plist form (r == 2) only
            // reports limits.
            if (!plist && r == 4 && rest[0] == "resize" && rest[1] == "--size") {
                const auto size = parseSize(rest[2]);
                if (!size)
                    fail("the size " + rest[2] + " is not a number of bytes");
                resize(*size, rest[3], password());
                return 0;
            }
            throw unsupported();
        }
        if (tool == "diskutil" && n == 2 && a[0] == "eject") {
            eject(a[1]);
            return 0;
        }
        if (tool == "diskutil" && n == 3 && a[0] == "info" && a[1] == "-plist") {
            volumeInfo(a[2]);
            return 0;
        }
        if (tool == "hdiutil" && n == 3 && a[0] == "isencrypted" && a[1] == "-plist") {
            isEncrypted(a[2]);
            return 0;
        }
        if (tool == "hdiutil" && n == 2 && a[0] == "info" && a[1] == "-plist") {
            listImages();
            return 0;
        }
        throw unsupported();
    } catch (const ToolError &error) {
        // Whatever was already printed goes out before the error line.
        std::cout << std::flush;
        std::cerr << error.what() << std::endl;
        return 1;
    } catch (const std::exception &error) {
        // Failures that are not ToolError, such as library exceptions, get an "Error: " prefix.
        std::cerr << "Error: " << error.what() << std::endl;
        return 1;
    }
}

std::vector<AttachmentRecord> DiskTool::attachments(bool includeBusy)
{
    std::vector<AttachmentRecord> standing;
    for (const int disk : store().disks()) {
        // The lock is released at the end of each iteration, so only the per-disk decision is made
        // under it.
        const auto lock = store().tryLockDisk(disk);
        const auto record = store().load(disk);
        // A failed lock means another run holds the disk; its record is left alone and never
        // dismantled here.
        if (!lock) {
            // Another run works on it: an attach under way, an eject, a resize.
            if (record && (includeBusy || record->stage == AttachmentRecord::Stage::attached))
                standing.push_back(*record);
            continue;
        }
        // The disk could be locked but has no loadable record, so its entry is dropped.
        if (!record) {
            store().remove(disk);
            continue;
        }
        // An attach that never reached the attached stage and still isn't locked was abandoned, so
        // it is torn down like an attachment whose server has died.
        if (record->stage != AttachmentRecord::Stage::attached || !isServed(*record)) {
            dismantle(*record);
            continue;
        }
        standing.push_back(*record);
    }
    return standing;
}

FileLock DiskTool::claimDisk(AttachmentRecord &record, const struct stat &image)
{
    // Numbers with a saved record are skipped. The first number whose lock is free is filled in
    // and saved while locked, so a concurrent claimDisk then sees the record and moves on.
    for (int disk = 4;; ++disk) {
        if (store().load(disk))
            continue;
        if (std::optional<FileLock> lock = store().tryLockDisk(disk)) {
            record.disk = disk;
            record.imageDevice = image.st_dev;
            record.imageInode = image.st_ino;
            record.blockDir = store().blockDirFor(disk);
            store().save(record);
            return std::move(*lock);
        }
    }
}

void DiskTool::dismantle(const AttachmentRecord &record)
{
    const std::string device = record.blockDevice();
    // The lazy unmount runs only when the mount table still lists this device at this mount point,
    // so an unrelated mount there is not touched.
    if (!record.mountPoint.empty() && VolumeMount::isListed(record.mountPoint, device))
        ChildProcess::run({"fusermount3", "-u", "-z", record.mountPoint});
    record.volumeDaemon.stop(std::chrono::seconds(10));
    // true asks for the block view to be stopped forcibly; eject passes false for an orderly stop.
    BlockView::stop(record.blockDir, record.blockDaemon, true);
    MountFolder::giveBack(record);
    store().remove(record.disk);
}

void DiskTool::imageInfo(const std::string &path)
{
    const struct stat info = statImage(path);
    const auto header = LuksHeader::read(path);
    PlistNode encryption = PlistNode::dictionary();
    encryption.set("Is Encrypted", PlistNode::integer(header ? 1 : 0));
    // Key size and cipher are reported only for LUKS1, since a LUKS2 header is parsed only for
    // version and UUID. A LUKS1 image reports the "ASIF" format that create is asked for.
    if (header && header->version == 1) {
        encryption.set("Key Size", PlistNode::integer(static_cast<std::uint64_t>(header->keyBits())));
        encryption.set("Cipher", PlistNode::string(header->cipherName + "-" + header->cipherMode));
    }
    // UUIDs are upper-cased to match the case ext4 superblock UUIDs use.
    if (header)
        encryption.set("UUID", PlistNode::string(upper(header->uuid)));
    PlistNode root = PlistNode::dictionary();
    root.set("Image Path", PlistNode::string(path))
        .set("Image Format", PlistNode::string(!header ? "RAW" : header->version == 1 ? "ASIF" : "LUKS2"))
        .set("Encryption Info", std::move(encryption))
        .set("Size Info", std::move(PlistNode::dictionary().set(
                              "Total Bytes", PlistNode::integer(static_cast<std::uint64_t>(info.st_size)))));
    print(root);
}

void DiskTool::volumeInfo(const std::string &name)
{
    const auto device = parseDevice(name);
    // A record that is not yet attached counts as missing, just like an unknown disk number.
    const auto record = device ? store().load(device->first) : std::nullopt;
    if (!record || record->stage != AttachmentRecord::Stage::attached)
        fail("Could not find disk: " + name);
    PlistNode root = PlistNode::dictionary();
    // A true second field names the volume and yields its ext4 details; false names the whole
    // disk.
    if (device->second) {
        root.set("DeviceIdentifier", PlistNode::string(record->volumeDevice()))
            .set("DeviceNode", PlistNode::string("/dev/" + record->volumeDevice()))
            .set("ParentWholeDisk", PlistNode::string(record->wholeDisk()))
            .set("WholeDisk", PlistNode::boolean(false))
            .set("FilesystemType", PlistNode::string("ext4"))
            .set("VolumeName", PlistNode::string(record->volumeName))
            .set("VolumeUUID", PlistNode::string(record->volumeUUID));
        // MountPoint is reported only when the volume is actually mounted there, not just because
        // it was recorded.
        if (isVolumeMounted(*record))
            root.set("MountPoint", PlistNode::string(record->mountPoint));
    } else {
        root.set("DeviceIdentifier", PlistNode::string(record->wholeDisk()))
            .set("DeviceNode", PlistNode::string("/dev/" + record->wholeDisk()))
            .set("WholeDisk", PlistNode::boolean(true));
    }
    print(root);
}

void DiskTool::isEncrypted(const std::string &path)
{
    // Called only for its check of the path; the stat result is not used.
    statImage(path);
    const auto header = LuksHeader::read(path);
    PlistNode root = PlistNode::dictionary();
    root.set("encrypted", PlistNode::boolean(header.has_value()));
    if (header)
        root.set("uuid", PlistNode::string(upper(header->uuid)));
    print(root);
}

void DiskTool::listImages()
{
    PlistNode images = PlistNode::array();
    {
        // The store lock covers only the sweep and gathering of records, and is released before
        // printing.
        const FileLock all = store().lockAll();
        // false leaves out records another run is still attaching.
        for (const AttachmentRecord &record : attachments(false)) {
            PlistNode image = PlistNode::dictionary();
            image.set("image-path", PlistNode::string(record.image))
                .set("image-encrypted", PlistNode::boolean(true))
                .set("system-entities", systemEntities(record, isVolumeMounted(record)));
            images.append(std::move(image));
        }
    }
    print(PlistNode::dictionary().set("images", std::move(images)));
}
