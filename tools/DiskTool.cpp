#include "DiskTool.h"

#include "BlockView.h"
#include "ChildProcess.h"
#include "DiskHeaders.h"
#include "HeldSignals.h"
#include "MountFolder.h"
#include "MountTable.h"
#include "PlistNode.h"
#include "Secret.h"
#include "StateStore.h"
#include "ToolError.h"
#include "VolumeMount.h"

#include "platform/UniqueFd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr const char *apfsContentHint = "41504653-0000-11AA-AA11-00306543ECAC";

[[noreturn]] void fail(const std::string &text) { throw ToolError::plain(text); }

ToolError unsupported() { return ToolError::plain("unsupported command"); }

std::optional<std::int64_t> parseSize(const std::string &text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

// "disk4", "disk4s1", with or without "/dev/": the disk number and whether the
// name is the volume's.
std::optional<std::pair<int, bool>> parseDevice(std::string name)
{
    if (name.rfind("/dev/", 0) == 0)
        name = name.substr(5);
    if (name.rfind("disk", 0) != 0)
        return std::nullopt;
    name = name.substr(4);
    bool volume = false;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "s1") == 0) {
        volume = true;
        name.resize(name.size() - 2);
    }
    if (name.empty() || name.size() > 6 || !std::all_of(name.begin(), name.end(), ::isdigit))
        return std::nullopt;
    return std::pair{std::stoi(name), volume};
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string canonical(const std::string &path)
{
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string parentFolder(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::int64_t freeSpaceFor(const std::string &path)
{
    struct statvfs info;
    if (::statvfs(parentFolder(canonical(path)).c_str(), &info) != 0)
        return 0;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// The image must be a file; the service maps "No such file" to a missing image.
struct stat statImage(const std::string &path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            fail("No such file or directory: " + path);
        fail("cannot read " + path + " (error " + std::to_string(errno) + ")");
    }
    if (!S_ISREG(info.st_mode))
        fail(path + " is not a disk image");
    return info;
}

LuksHeader requireLuks1(const std::string &path)
{
    const auto header = LuksHeader::read(path);
    if (!header)
        fail(path + " is not an encrypted disk image");
    if (header->version != 1)
        fail(path + " is a LUKS2 image; only LUKS1 images are supported");
    return *header;
}

void requireFuse()
{
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO)
            fail("FUSE is not available on this system (the /dev/fuse device is missing)");
        if (errno == EACCES || errno == EPERM)
            fail("FUSE is not available to this user (permission to use /dev/fuse was denied)");
        fail("FUSE is not usable on this system (/dev/fuse: error " + std::to_string(errno) + ")");
    }
    ::close(fd);
    ChildProcess::locate("fusermount3");
}

void requireNewPassword(std::string_view password)
{
    if (password.empty())
        fail("a password is required");
    // A change hands over old and new password as two lines.
    if (password.find('\n') != std::string_view::npos || password.find('\0') != std::string_view::npos)
        fail("passwords can’t contain line breaks or NUL characters");
}

// What a helper said of its failure: its first line that is not the banner
// with its name and version ("resize2fs 1.47.0 (5-Feb-2023)").
std::string reasonOf(const ChildResult &result)
{
    static const std::regex banner(R"(^\S+ \d+(\.\d+)+ \(.*\)$)");
    const std::string reason =
        result.firstLine([](std::string_view line) { return std::regex_match(line.begin(), line.end(), banner); });
    return reason.empty() ? result.firstLine() : reason;
}

// A helper's failure as one of our lines; a full disk is named as such.
[[noreturn]] void helperFailed(const ChildResult &result, const std::string &what)
{
    if (result.mentions("no space left"))
        fail("not enough space on the disk that holds the image");
    const std::string line = reasonOf(result);
    fail(what + (line.empty() ? std::string() : ": " + line));
}

// Why a step on a block view failed when the view itself ended under it: the
// helper would blame the volume, or name only the connection it lost.
constexpr const char *viewEnded = "the program that decrypts the image (vault-blockd) ended unexpectedly";

void checkPassword(const std::string &path, const Secret &password)
{
    const ChildResult result =
        ChildProcess::run({"cryptsetup", "open", "--test-passphrase", "--key-file=-", path}, {{0, password.view()}});
    if (result.succeeded())
        return;
    if (result.status == 2 || result.mentions("no key available"))
        fail("incorrect passphrase");
    helperFailed(result, "the password could not be checked");
}

// Checks a volume and repairs it; true when it needed more than preening.
// Our volumes are served without a journal, so a daemon killed mid-write
// leaves damage that preening may refuse; nobody but us can reach the volume file to repair it, so
// a full check that answers yes does, rather than keep the vault out of
// reach. Hold HeldSignals around it: a repair must not stop half-way.
bool checkVolume(const std::string &device, bool forced)
{
    const ChildResult preened =
        ChildProcess::runToCompletion(forced ? std::vector<std::string>{"e2fsck", "-f", "-p", device}
                                             : std::vector<std::string>{"e2fsck", "-p", device},
                                      {});
    bool repaired = false;
    if (preened.status >= 4) {
        // A repair can leave what only a second pass mends (a folder it
        // salvaged, then relinked): e2fsck is run again while it says errors
        // are left, a few times at most; not when it could not do its work
        // (8), which another pass would not change.
        ChildResult full;
        for (int pass = 0; pass < 3; ++pass) {
            full = ChildProcess::runToCompletion({"e2fsck", "-f", "-y", device}, {});
            // Stopped by a signal or cancelled (32): the volume may well be
            // repairable, the check only did not finish. An exit status of
            // 128 (a library it could not load) is a failure like others.
            if (full.killed() || (full.status >= 0 && (full.status & 32)))
                fail("the check of the volume was stopped before it finished; try again");
            if (!(full.status & 4) || (full.status & 8))
                break;
        }
        if (full.status >= 4)
            helperFailed(full, "the volume has errors that could not be repaired (e2fsck -f)");
        repaired = true;
    }
    // The check makes a lost+found; it goes again unless it took in something
    // (debugfs keeps a folder that is not empty).
    ChildProcess::runToCompletion({"debugfs", "-w", "-R", "rmdir lost+found", device}, {});
    return repaired;
}

std::string systemText(int error);

// resize2fs leaves the inode tables of the groups it adds unwritten, for a
// kernel to fill in lazily; no kernel mounts our volumes, and unwritten
// sectors decrypt to random bytes. Writes them and marks them written. Hold
// HeldSignals around it.
void writeNewInodeTables(const std::string &device)
{
    const ChildResult dump = ChildProcess::runToCompletion({"dumpe2fs", device}, {});
    if (!dump.succeeded())
        helperFailed(dump, "the resized volume could not be read");
    struct Group {
        long number = -1;
        int flags = 0; // as stored: 1 inodes unused, 2 blocks unused, 4 table written
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        bool tableFound = false;
    };
    std::vector<Group> unwritten;
    std::uint64_t blockSize = 0;
    std::istringstream lines(dump.out);
    std::string line;
    std::optional<Group> group;
    const auto finish = [&] {
        if (group && !(group->flags & 4) && group->tableFound)
            unwritten.push_back(*group);
        group.reset();
    };
    while (std::getline(lines, line)) {
        if (line.rfind("Block size:", 0) == 0) {
            blockSize = std::strtoull(line.c_str() + 11, nullptr, 10);
        } else if (line.rfind("Group ", 0) == 0 && line.size() > 6 && std::isdigit(static_cast<unsigned char>(line[6]))) {
            finish();
            group = Group{};
            group->number = std::strtol(line.c_str() + 6, nullptr, 10);
            const auto flags = line.find('[');
            const std::string named = flags == std::string::npos ? std::string() : line.substr(flags);
            group->flags = (named.find("INODE_UNINIT") != std::string::npos ? 1 : 0) |
                           (named.find("BLOCK_UNINIT") != std::string::npos ? 2 : 0) |
                           (named.find("ITABLE_ZEROED") != std::string::npos ? 4 : 0);
        } else if (group && line.find("Inode table at ") != std::string::npos) {
            char *end = nullptr;
            group->first = std::strtoull(line.c_str() + line.find("Inode table at ") + 15, &end, 10);
            group->last = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : group->first;
            group->tableFound = true;
        }
    }
    finish();
    if (unwritten.empty())
        return;
    if (blockSize == 0)
        fail("the resized volume could not be read");

    const UniqueFd volume(::open(device.c_str(), O_WRONLY | O_CLOEXEC));
    if (!volume.isValid())
        fail("the resized volume could not be written: " + systemText(errno));
    const std::vector<char> zeros(1 << 20, 0);
    for (const Group &table : unwritten) {
        std::uint64_t offset = table.first * blockSize;
        const std::uint64_t end = (table.last + 1) * blockSize;
        while (offset < end) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, zeros.size()));
            const ssize_t wrote = ::pwrite(volume.get(), zeros.data(), length, static_cast<off_t>(offset));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                fail("the resized volume could not be written: " + systemText(errno));
            offset += static_cast<std::uint64_t>(wrote);
        }
    }
    if (::fsync(volume.get()) != 0)
        fail("the resized volume could not be written: " + systemText(errno));
    // A few hundred groups per run keep the requests within one pipe.
    for (std::size_t start = 0; start < unwritten.size(); start += 400) {
        std::string requests;
        for (std::size_t i = start; i < std::min(unwritten.size(), start + 400); ++i) {
            const std::string number = std::to_string(unwritten[i].number);
            requests += "set_bg " + number + " flags " + std::to_string(unwritten[i].flags | 4) + "\n";
            requests += "set_bg " + number + " checksum calc\n";
        }
        const ChildResult marked =
            ChildProcess::runToCompletion({"debugfs", "-w", "-f", "/dev/stdin", device}, {{0, requests}});
        if (!marked.succeeded())
            helperFailed(marked, "the resized volume could not be prepared");
    }
}

// The system's own words for an error number (never translated).
std::string systemText(int error)
{
    const char *text = ::strerrordesc_np(error);
    return text ? text : "error " + std::to_string(error);
}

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

// Removes a file this run created unless the run got through.
class RemoveOnFailure
{
public:
    explicit RemoveOnFailure(std::string path) : m_path(std::move(path)) {}
    ~RemoveOnFailure()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    void keep() { m_path.clear(); }

private:
    std::string m_path;
};

PlistNode systemEntities(const AttachmentRecord &record, bool mounted)
{
    PlistNode entities = PlistNode::array();
    entities.append(std::move(PlistNode::dictionary()
                                  .set("dev-entry", PlistNode::string("/dev/" + record.wholeDisk()))
                                  .set("content-hint", PlistNode::string("GUID_partition_scheme"))
                                  .set("potentially-mountable", PlistNode::boolean(false))));
    PlistNode volume = PlistNode::dictionary();
    volume.set("dev-entry", PlistNode::string("/dev/" + record.volumeDevice()))
        .set("content-hint", PlistNode::string(apfsContentHint))
        .set("volume-kind", PlistNode::string("ext4"))
        .set("potentially-mountable", PlistNode::boolean(true));
    if (mounted)
        volume.set("mount-point", PlistNode::string(record.mountPoint));
    entities.append(std::move(volume));
    return entities;
}

// Its volume's server runs (and, for an attachment made with a separate block
// view, that view too).
bool isServed(const AttachmentRecord &record)
{
    if (record.blockDaemon == record.volumeDaemon)
        return record.volumeDaemon.isAlive();
    return BlockView::isServing(record.blockDir, record.blockDaemon);
}

bool isVolumeMounted(const AttachmentRecord &record)
{
    return VolumeMount::isMounted(record.mountPoint, record.blockDevice(), record.volumeDaemon);
}

void print(const PlistNode &node) { std::cout << node.xml() << std::flush; }

// How cryptsetup sizes the key derivation of a new key slot.
std::string kdfOption(const ToolSettings &settings)
{
    return settings.kdfIterations > 0 ? "--pbkdf-force-iterations" : "--iter-time";
}

std::string kdfValue(const ToolSettings &settings)
{
    return std::to_string(settings.kdfIterations > 0 ? settings.kdfIterations : settings.iterTimeMs);
}

} // namespace

DiskTool::DiskTool(ToolSettings settings) : m_settings(std::move(settings)) {}

DiskTool::~DiskTool() = default;

StateStore &DiskTool::store()
{
    if (!m_store) {
        const std::string folder = m_settings.stateDir.empty() ? StateStore::defaultDirectory() : m_settings.stateDir;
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
        if (tool == "diskutil" && n >= 2 && a[0] == "image" && a[1] == "--stdinpassphrase") {
            const bool plist = n >= 3 && a[2] == "--plist";
            const std::vector<std::string> rest(a.begin() + (plist ? 3 : 2), a.end());
            const std::size_t r = rest.size();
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
        std::cout << std::flush;
        std::cerr << error.what() << std::endl;
        return 1;
    } catch (const std::exception &error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return 1;
    }
}

std::vector<AttachmentRecord> DiskTool::attachments(bool includeBusy)
{
    std::vector<AttachmentRecord> standing;
    for (const int disk : store().disks()) {
        const auto lock = store().tryLockDisk(disk);
        const auto record = store().load(disk);
        if (!lock) {
            // Another run works on it: an attach under way, an eject, a resize.
            if (record && (includeBusy || record->stage == AttachmentRecord::Stage::attached))
                standing.push_back(*record);
            continue;
        }
        if (!record) {
            store().remove(disk);
            continue;
        }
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
    if (!record.mountPoint.empty() && VolumeMount::isListed(record.mountPoint, device))
        ChildProcess::run({"fusermount3", "-u", "-z", record.mountPoint});
    record.volumeDaemon.stop(std::chrono::seconds(10));
    BlockView::stop(record.blockDir, record.blockDaemon, true);
    MountFolder::giveBack(record);
    store().remove(record.disk);
}

void DiskTool::create(std::int64_t size, const std::string &volumeName, const std::string &path, const Secret &password)
{
    requireFuse();
    requireNewPassword(password.view());
    if (size < ToolSettings::minimumImageSize)
        fail("an image needs at least " + std::to_string(ToolSettings::minimumImageSize) + " bytes");
    struct stat folder;
    if (::stat(parentFolder(path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        fail("the folder " + parentFolder(path) + " is missing");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            fail("File exists: " + path);
        // The caller names its image by a temporary name: the folder is what
        // the person chose and can act on.
        fail("cannot create an image in " + parentFolder(path) + ": " + systemText(errno));
    }
    // Held until the run ends: an image under construction is in use, and
    // whoever clears away images left by killed runs leaves it alone.
    const UniqueFd held(fd);
    ::flock(fd, LOCK_EX | LOCK_NB);
    RemoveOnFailure guard(path);
    // Sparse: the apparent size is the capacity, blocks are used as written.
    if (::ftruncate(fd, size) != 0) {
        const int sizeError = errno;
        fail(sizeError == EFBIG || sizeError == ENOSPC
                 ? "not enough space on the disk that holds the image"
                 : "cannot create an image in " + parentFolder(path) + ": " + systemText(sizeError));
    }

    const ChildResult format = ChildProcess::run(
        {"cryptsetup", "luksFormat", "--batch-mode", "--type", "luks1", "--cipher", "aes-xts-plain64", "--key-size",
         "512", "--hash", "sha256", kdfOption(m_settings), kdfValue(m_settings), "--key-file=-", path},
        {{0, password.view()}});
    if (!format.succeeded())
        helperFailed(format, "the image could not be encrypted");

    const std::string folderPath = store().makeWorkDir();
    const BlockView view = BlockView::start(canonical(path), folderPath, password.view(), false);
    try {
        // Every inode table and the journal written now: sectors of the image
        // never written decrypt to random bytes, which a check after a crash
        // would read as inodes full of garbage.
        std::vector<std::string> mkfs{"mkfs.ext4", "-F", "-q", "-b", std::to_string(m_settings.volumeBlockSize),
                                      "-m", "0", "-E",
                                      "root_owner=" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) +
                                          ",nodiscard,lazy_itable_init=0,lazy_journal_init=0"};
        if (const std::string label = ext4Label(volumeName); !label.empty()) {
            mkfs.push_back("-L");
            mkfs.push_back(label);
        }
        mkfs.push_back(view.device());
        const ChildResult made = ChildProcess::run(mkfs);
        if (!made.succeeded())
            helperFailed(made, "the volume could not be created");
        // A vault's root shows only what its owner put there.
        const ChildResult cleared = ChildProcess::run({"debugfs", "-w", "-R", "rmdir lost+found", view.device()});
        if (!cleared.succeeded())
            helperFailed(cleared, "the volume could not be prepared");
        // The owner gets the whole volume, not ext4's usual 95%. One block
        // stays reserved, not none: fuse2fs, which may still be used to open
        // an image by hand, holds back a tenth of a volume that reserves none.
        const ChildResult reserved = ChildProcess::run({"tune2fs", "-r", "1", view.device()});
        if (!reserved.succeeded())
            helperFailed(reserved, "the volume could not be prepared");
        view.stop(false);
    } catch (...) {
        view.stop(true);
        throw;
    }
    guard.keep();
    print(PlistNode::dictionary().set("Image Path", PlistNode::string(path)));
}

void DiskTool::imageInfo(const std::string &path)
{
    const struct stat info = statImage(path);
    const auto header = LuksHeader::read(path);
    PlistNode encryption = PlistNode::dictionary();
    encryption.set("Is Encrypted", PlistNode::integer(header ? 1 : 0));
    if (header && header->version == 1) {
        encryption.set("Key Size", PlistNode::integer(static_cast<std::uint64_t>(header->keyBits())));
        encryption.set("Cipher", PlistNode::string(header->cipherName + "-" + header->cipherMode));
    }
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
        std::optional<VolumeMount::Served> served =
            VolumeMount::serve(imagePath, record.blockDevice(), mountPoint, password.view());
        if (!served) {
            // Left unclean by a daemon that died: repair it, fully when
            // preening refuses, so that a crash never locks the user out.
            const BlockView view = BlockView::start(imagePath, record.blockDir, password.view(), false);
            try {
                const HeldSignals held;
                repaired = checkVolume(view.device(), false);
                view.stop(false);
            } catch (...) {
                view.stop(true);
                throw;
            }
            if (repaired)
                std::cerr << "Note: the volume inside " << imagePath
                          << " was not closed cleanly and has been repaired (e2fsck -f -y)" << std::endl;
            served = VolumeMount::serve(imagePath, record.blockDevice(), mountPoint, password.view());
            if (!served)
                fail("the volume has errors that need a manual check (e2fsck -f)");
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

void DiskTool::changePassword(const std::string &path, const Secret &passwords)
{
    bool separated = false;
    const auto [oldPassword, newPassword] = passwords.splitAtLineFeed(&separated);
    if (!separated)
        fail("the new password is missing (give the old one, a line feed and the new one)");
    requireNewPassword(newPassword);
    const struct stat image = statImage(path);
    requireLuks1(path);
    const std::string imagePath = canonical(path);

    // The image is ours for the change: two changes at once would each
    // write a key slot of their own and both report success, while only one
    // password opens the image. An attached image may change its password
    // (its view holds the key already); one being attached, resized or
    // re-keyed by another run may not.
    AttachmentRecord record;
    std::optional<FileLock> diskLock;
    {
        const FileLock all = store().lockAll();
        for (const AttachmentRecord &other : attachments(true)) {
            if (other.imageDevice == image.st_dev && other.imageInode == image.st_ino &&
                other.stage != AttachmentRecord::Stage::attached)
                fail("Resource busy: " + imagePath + " is in use by another operation");
        }
        record.image = imagePath;
        diskLock = claimDisk(record, image);
    }
    struct ForgetClaim {
        DiskTool *tool;
        int disk;
        ~ForgetClaim() { tool->store().remove(disk); }
    } forget{this, record.disk};

    // Rewraps the key slot only: the data stays as it is. From here to the
    // report, a request to stop waits: the report is the header's state.
    const HeldSignals held;
    const ChildResult result = ChildProcess::runToCompletion({"cryptsetup", "luksChangeKey", "--batch-mode", kdfOption(m_settings),
                                                  kdfValue(m_settings), "--key-file=-", path, "/dev/fd/3"},
                                                 {{0, oldPassword}, {3, newPassword}});
    if (result.succeeded()) {
        print(PlistNode::dictionary().set("Image Path", PlistNode::string(path)));
        return;
    }
    if (result.status == 2 || result.mentions("no key available"))
        fail("incorrect passphrase");
    helperFailed(result, "the password could not be changed");
}

void DiskTool::resizeLimits(const std::string &path, const Secret &password)
{
    const struct stat info = statImage(path);
    requireLuks1(path);
    checkPassword(path, password);
    const auto current = static_cast<std::int64_t>(info.st_size);
    PlistNode root = PlistNode::dictionary();
    root.set("current", PlistNode::integer(static_cast<std::uint64_t>(current)))
        .set("min", PlistNode::integer(static_cast<std::uint64_t>(current)))
        .set("max", PlistNode::integer(static_cast<std::uint64_t>(current + freeSpaceFor(path))));
    print(root);
}

void DiskTool::resize(std::int64_t size, const std::string &path, const Secret &password)
{
    const struct stat image = statImage(path);
    requireLuks1(path);
    requireFuse();
    const std::string imagePath = canonical(path);
    const auto current = static_cast<std::int64_t>(image.st_size);
    if (size < current)
        fail("an image can only grow: " + std::to_string(size) + " bytes is less than its current size of " +
             std::to_string(current) + " bytes");
    if (size - current > freeSpaceFor(path))
        fail("not enough space on the disk that holds the image");

    // A record for the time of the resize, so that no attach of the same
    // image can come in between.
    AttachmentRecord record;
    std::optional<FileLock> diskLock;
    {
        const FileLock all = store().lockAll();
        for (const AttachmentRecord &other : attachments(true)) {
            if (other.imageDevice == image.st_dev && other.imageInode == image.st_ino)
                fail("Resource busy: " + imagePath + " is attached as " + other.wholeDisk() + "; eject it first");
        }
        record.image = imagePath;
        diskLock = claimDisk(record, image);
    }

    // From growing the image to the last write of the volume, a request to
    // stop waits: stopped between the steps, the image would keep room its
    // volume never takes, or a volume stop half-way through its resize.
    const HeldSignals held;
    bool grown = false;
    // Nothing lies in the new room yet, so the old size can come back.
    const auto shrinkBack = [&] {
        if (grown) {
            [[maybe_unused]] const int ignored = ::truncate(imagePath.c_str(), current);
        }
    };
    try {
        if (::truncate(imagePath.c_str(), size) != 0)
            fail(errno == EFBIG || errno == ENOSPC ? "not enough space on the disk that holds the image"
                                                   : "cannot grow " + path);
        grown = size != current;
        BlockView view;
        try {
            view = BlockView::start(imagePath, record.blockDir, password.view(), false);
        } catch (...) {
            shrinkBack();
            throw;
        }
        const auto failIfEnded = [&](const std::string &what) {
            if (!view.serves())
                fail(what + ": " + viewEnded);
        };
        bool checked = false;
        try {
            try {
                checkVolume(view.device(), true);
            } catch (...) {
                failIfEnded("the volume could not be checked");
                throw;
            }
            checked = true;
            // From here on the file system may span the new size.
            const ChildResult resized = ChildProcess::runToCompletion({"resize2fs", view.device()}, {});
            if (!resized.succeeded()) {
                failIfEnded("the volume could not be resized");
                helperFailed(resized, "the volume could not be resized");
            }
            // The volume has its new size; a later resize finishes what is
            // left of this one (the inode tables of the new groups).
            try {
                writeNewInodeTables(view.device());
            } catch (const ToolError &error) {
                const std::string reason = view.serves() ? std::string(error.text()) : std::string(viewEnded);
                fail("the volume has grown, but preparing its new space failed (" + reason + "); grow it again to finish");
            }
            // The resize is complete: a view still in use now fails as busy,
            // not as a resize to do again.
            view.stop(false);
        } catch (...) {
            view.stop(true);
            if (!checked)
                shrinkBack();
            throw;
        }
    } catch (...) {
        store().remove(record.disk);
        throw;
    }
    store().remove(record.disk);
}

void DiskTool::volumeInfo(const std::string &name)
{
    const auto device = parseDevice(name);
    const auto record = device ? store().load(device->first) : std::nullopt;
    if (!record || record->stage != AttachmentRecord::Stage::attached)
        fail("Could not find disk: " + name);
    PlistNode root = PlistNode::dictionary();
    if (device->second) {
        root.set("DeviceIdentifier", PlistNode::string(record->volumeDevice()))
            .set("DeviceNode", PlistNode::string("/dev/" + record->volumeDevice()))
            .set("ParentWholeDisk", PlistNode::string(record->wholeDisk()))
            .set("WholeDisk", PlistNode::boolean(false))
            .set("FilesystemType", PlistNode::string("ext4"))
            .set("VolumeName", PlistNode::string(record->volumeName))
            .set("VolumeUUID", PlistNode::string(record->volumeUUID));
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
        const FileLock all = store().lockAll();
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
