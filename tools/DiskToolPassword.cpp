#include "DiskTool.h"

#include "DiskToolInternals.h"
#include "HeldSignals.h"
#include "Secret.h"

#include <optional>

#include <sys/stat.h>

namespace disktool {

void requireNewPassword(std::string_view password)
{
    if (password.empty())
        fail("a password is required");
    // A change hands over old and new password as two lines.
    if (password.find('\n') != std::string_view::npos || password.find('\0') != std::string_view::npos)
        fail("passwords can’t contain line breaks or NUL characters");
}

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

// How cryptsetup sizes the key derivation of a new key slot.
std::string kdfOption(const ToolSettings &settings)
{
    return settings.kdfIterations > 0 ? "--pbkdf-force-iterations" : "--iter-time";
}

std::string kdfValue(const ToolSettings &settings)
{
    return std::to_string(settings.kdfIterations > 0 ? settings.kdfIterations : settings.iterTimeMs);
}

} // namespace disktool

using namespace disktool;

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
