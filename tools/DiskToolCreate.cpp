#include "DiskTool.h"

#include "BlockView.h"
#include "DiskToolInternals.h"
#include "Secret.h"

#include "platform/UniqueFd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace disktool;

namespace {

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

} // namespace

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
