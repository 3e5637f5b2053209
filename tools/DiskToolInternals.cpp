/*
 * Helpers that the DiskTool commands share. They put device names and paths into the forms the
 * commands compare. They check an image, its LUKS header and FUSE before a command acts, and they
 * turn a helper program's output into one error line. Every check reports failure by throwing
 * through fail, so a caller that gets control back may go on. systemEntities builds the entity
 * array that the commands write out through print.
 */
#include "DiskToolInternals.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>

#include <fcntl.h>
#include <unistd.h>

namespace disktool {

namespace {

constexpr const char *apfsContentHint = "41504653-0000-11AA-AA11-00306543ECAC";

} // namespace

// "disk4", "disk4s1", with or without "/dev/": the disk number and whether the
// name is the volume's.
std::optional<std::pair<int, bool>> parseDevice(std::string name)
{
    // Trace: "/dev/disk4s1" loses "/dev/" here, "disk" below and then "s1", leaving "4", so the
    // result is (4, true); "disk4" gives (4, false).
    if (name.rfind("/dev/", 0) == 0)
        name = name.substr(5);
    if (name.rfind("disk", 0) != 0)
        return std::nullopt;
    name = name.substr(4);
    bool volume = false;
    // The name must be longer than two characters, so a bare "s1" left after "disk" is not taken
    // as a suffix without a number; it then fails the digit test.
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "s1") == 0) {
        volume = true;
        name.resize(name.size() - 2);
    }
    // At most six digits keep std::stoi within int, so it cannot throw on overflow here.
    if (name.empty() || name.size() > 6 || !std::all_of(name.begin(), name.end(), ::isdigit))
        return std::nullopt;
    return std::pair{std::stoi(name), volume};
}

std::string canonical(const std::string &path)
{
    // realpath with a null buffer allocates the result, which is freed below. A path it cannot
    // resolve, such as one that does not exist, comes back unchanged.
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string parentFolder(const std::string &path)
{
    // "/a/b" gives "/a", "/a" gives "/", and a name with no slash gives ".".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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
    // Directories, devices and other files that are not regular are refused even though stat
    // succeeded.
    if (!S_ISREG(info.st_mode))
        fail(path + " is not a disk image");
    return info;
}

LuksHeader requireLuks1(const std::string &path)
{
    const auto header = LuksHeader::read(path);
    // A header that cannot be read as LUKS means the file is refused as not encrypted, before its
    // version is looked at.
    if (!header)
        fail(path + " is not an encrypted disk image");
    if (header->version != 1)
        fail(path + " is a LUKS2 image; only LUKS1 images are supported");
    return *header;
}

void requireFuse()
{
    // /dev/fuse is opened only to probe it and is closed at once; errno picks which of the three
    // messages is raised.
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO)
            fail("FUSE is not available on this system (the /dev/fuse device is missing)");
        if (errno == EACCES || errno == EPERM)
            fail("FUSE is not available to this user (permission to use /dev/fuse was denied)");
        fail("FUSE is not usable on this system (/dev/fuse: error " + std::to_string(errno) + ")");
    }
    ::close(fd);
    // With the device usable, the fusermount3 program is looked up as well.
    ChildProcess::locate("fusermount3");
}

// What a helper said of its failure: its first line that is not the banner
// with its name and version ("resize2fs 1.47.0 (5-Feb-2023)").
std::string reasonOf(const ChildResult &result)
{
    // Matches a whole line made of a name, a version with at least one dot, and a tail in
    // parentheses.
    static const std::regex banner(R"(^\S+ \d+(\.\d+)+ \(.*\)$)");
    const std::string reason =
        result.firstLine([](std::string_view line) { return std::regex_match(line.begin(), line.end(), banner); });
    // Falls back to the unfiltered first line when the filtered one is empty.
    return reason.empty() ? result.firstLine() : reason;
}

// A helper's failure as one of our lines; a full disk is named as such.
[[noreturn]] void helperFailed(const ChildResult &result, const std::string &what)
{
    // The full-disk check comes first, so it wins over whatever line the helper printed.
    if (result.mentions("no space left"))
        fail("not enough space on the disk that holds the image");
    const std::string line = reasonOf(result);
    // With what "the volume could not be resized" and the line "Bad magic", the message is "the
    // volume could not be resized: Bad magic"; an empty line leaves what alone.
    fail(what + (line.empty() ? std::string() : ": " + line));
}

// The system's own words for an error number (never translated).
std::string systemText(int error)
{
    // strerrordesc_np, a GNU extension, gives the untranslated text, or null for an unknown
    // number, which then becomes "error N".
    const char *text = ::strerrordesc_np(error);
    return text ? text : "error " + std::to_string(error);
}

PlistNode systemEntities(const AttachmentRecord &record, bool mounted)
{
    // Two entries in this order: the whole disk, not mountable, then its volume, mountable, which
    // carries a mount-point only when mounted is true.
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

// Flushed so that the whole document is written out before the process goes on or exits.
void print(const PlistNode &node) { std::cout << node.xml() << std::flush; }

} // namespace disktool
