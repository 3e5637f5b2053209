#include "DiskTool.h"

#include "BlockView.h"
#include "CleanMark.h"
#include "DiskToolInternals.h"
#include "HeldSignals.h"
#include "Secret.h"

#include "platform/UniqueFd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace disktool;

namespace {

std::int64_t freeSpaceFor(const std::string &path)
{
    struct statvfs info;
    if (::statvfs(parentFolder(canonical(path)).c_str(), &info) != 0)
        return 0;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// Why a step on a block view failed when the view itself ended under it: the
// helper would blame the volume, or name only the connection it lost.
constexpr const char *viewEnded = "the program that decrypts the image (vault-blockd) ended unexpectedly";

// resize2fs leaves the inode tables of the groups it adds unwritten, for a
// kernel to fill in lazily; no kernel mounts our volumes, and unwritten
// sectors decrypt to random bytes. Writes them and marks them written. A grow
// stopped before this leaves the vault in use with such groups, and new files
// take their inodes there once the first groups are full: as ext4's lazy
// init, only the blocks of a table past the inodes ever used (bg_itable_unused,
// which e2fsck trusts too) are written. Without group checksums there is no
// such mark, and resize2fs writes the tables itself: those groups are left
// alone. Hold HeldSignals around it.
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
        std::optional<std::uint64_t> unusedInodes;
    };
    std::vector<Group> unwritten;
    std::uint64_t blockSize = 0;
    std::uint64_t inodeSize = 0;
    std::uint64_t inodesPerGroup = 0;
    const auto numberAfter = [](const std::string &line, std::size_t at) {
        return std::strtoull(line.c_str() + at, nullptr, 10);
    };
    std::istringstream lines(dump.out);
    std::string line;
    std::optional<Group> group;
    const auto finish = [&] {
        if (group && !(group->flags & 4) && group->tableFound && group->unusedInodes)
            unwritten.push_back(*group);
        group.reset();
    };
    while (std::getline(lines, line)) {
        if (line.rfind("Block size:", 0) == 0) {
            blockSize = numberAfter(line, 11);
        } else if (line.rfind("Inode size:", 0) == 0) {
            inodeSize = numberAfter(line, 11);
        } else if (line.rfind("Inodes per group:", 0) == 0) {
            inodesPerGroup = numberAfter(line, 17);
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
        } else if (const auto unused = line.find(" unused inodes"); group && unused != std::string::npos) {
            const auto count = line.rfind(", ", unused);
            if (count != std::string::npos)
                group->unusedInodes = numberAfter(line, count + 2);
        }
    }
    finish();
    if (unwritten.empty())
        return;
    if (blockSize == 0 || inodeSize == 0 || inodesPerGroup == 0)
        fail("the resized volume could not be read");

    const UniqueFd volume(::open(device.c_str(), O_WRONLY | O_CLOEXEC));
    if (!volume.isValid())
        fail("the resized volume could not be written: " + systemText(errno));
    const std::vector<char> zeros(1 << 20, 0);
    for (const Group &table : unwritten) {
        // The check before resize2fs keeps the mark within the group.
        const std::uint64_t used = inodesPerGroup - std::min(*table.unusedInodes, inodesPerGroup);
        const std::uint64_t usedBlocks = (used * inodeSize + blockSize - 1) / blockSize;
        std::uint64_t offset = (table.first + usedBlocks) * blockSize;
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

} // namespace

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
                checkVolume(view.device());
            } catch (...) {
                failIfEnded("the volume could not be checked");
                throw;
            }
            checked = true;
            // The grow is several runs, each of many writes: the volume is
            // unclean from before the first to after the last, so that a cut
            // anywhere leaves it for the next attach to check.
            const CleanMark mark(view.device());
            try {
                mark.clear();
            } catch (...) {
                failIfEnded("the volume could not be resized");
                throw;
            }
            // From here on the file system may span the new size. Forced: it
            // has just been checked, and it is marked unclean on purpose.
            const ChildResult resized = ChildProcess::runToCompletion({"resize2fs", "-f", view.device()}, {});
            if (!resized.succeeded()) {
                failIfEnded("the volume could not be resized");
                helperFailed(resized, "the volume could not be resized");
            }
            // The volume has its new size; a later resize finishes what is
            // left of this one (the inode tables of the new groups).
            try {
                writeNewInodeTables(view.device());
                mark.set();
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
