// Extended attributes, stored as the kernel's ext4 stores them (in the
// inode's spare room, then in a block of their own) through libext2fs.

#include "ExtVolumeInternals.h"

#include <ext2fs/ext2_ext_attr.h>
#include <sys/xattr.h>

using namespace volumed;

namespace {

// The namespaces ext4 serves here. POSIX ACLs are not served: the mount does
// not enforce them, so it does not offer them either.
bool servedName(std::string_view name)
{
    for (const std::string_view prefix : {"user.", "trusted.", "security."}) {
        if (name.substr(0, prefix.size()) == prefix)
            return true;
    }
    return false;
}

int checkAttributeName(std::string_view name)
{
    if (!servedName(name))
        return EOPNOTSUPP;
    if (name.back() == '.')
        return EINVAL;
    if (name.size() > XATTR_NAME_MAX)
        return ERANGE;
    return 0;
}

// The value of `name`, or EXT2_ET_EA_KEY_NOT_FOUND.
errcode_t valueOf(ext2_xattr_handle *attributes, const std::string &name, std::string &value)
{
    void *bytes = nullptr;
    size_t length = 0;
    const errcode_t error = ext2fs_xattr_get(attributes, name.c_str(), &bytes, &length);
    if (error)
        return error;
    value.assign(static_cast<const char *>(bytes), length);
    ext2fs_free_mem(&bytes);
    return 0;
}

} // namespace

int ExtVolume::checkAttributeBlock(Ino ino, InodeBuffer &inode)
{
    // ext4 shares a block among at most this many inodes.
    constexpr std::uint32_t mostSharing = 1024;
    const blk64_t block = ext2fs_file_acl_block(m_fs, &inode.small());
    if (block == 0 || block >= ext2fs_blocks_count(m_fs->super))
        return 0; // none, or one that libext2fs refuses by itself
    std::vector<char> bytes(m_fs->blocksize);
    if (const errcode_t error = io_channel_read_blk64(m_fs->io, block, 1, bytes.data()))
        return fail(error);
    const auto *header = reinterpret_cast<const ext2_ext_attr_header *>(bytes.data());
    if (ext2fs_le32_to_cpu(header->h_magic) != EXT2_EXT_ATTR_MAGIC)
        return 0; // libext2fs says what is wrong
    const std::uint32_t sharing = ext2fs_le32_to_cpu(header->h_refcount);
    if (sharing == 0 || sharing > mostSharing)
        return corrupt("an attribute block shared by no inode or by too many", ino);
    return 0;
}

// The attributes of an inode that exists, read for `work` (0 or an errno
// value) and let go of after it; `name`, when given, is checked first.
int ExtVolume::withAttributes(Ino ino, const std::string *name, const std::function<int(ext2_xattr_handle *)> &work)
{
    if (name) {
        if (const int error = checkAttributeName(*name))
            return error;
    }
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    if (const int damage = checkAttributeBlock(ino, inode))
        return damage;
    ext2_xattr_handle *attributes = nullptr;
    errcode_t error = ext2fs_xattrs_open(m_fs, ino, &attributes);
    if (!error)
        error = ext2fs_xattrs_read(attributes);
    const int result = error ? fail(error) : work(attributes);
    if (attributes)
        ext2fs_xattrs_close(&attributes);
    return result;
}

int ExtVolume::getAttribute(Ino ino, const std::string &name, std::string &value)
{
    const std::lock_guard lock(m_mutex);
    return withAttributes(ino, &name, [&](ext2_xattr_handle *attributes) {
        if (const errcode_t error = valueOf(attributes, name, value))
            return error == EXT2_ET_EA_KEY_NOT_FOUND ? ENODATA : fail(error);
        return 0;
    });
}

int ExtVolume::setAttribute(Ino ino, const std::string &name, std::string_view value, int flags)
{
    const std::lock_guard lock(m_mutex);
    // Folder, link and attribute blocks may need room that only a commit frees.
    if (const int error = startChange(smallCredits, 4))
        return error;
    if (value.size() > XATTR_SIZE_MAX)
        return E2BIG;
    const int result = withAttributes(ino, &name, [&](ext2_xattr_handle *attributes) {
        std::string existing;
        const errcode_t found = valueOf(attributes, name, existing);
        if (found && found != EXT2_ET_EA_KEY_NOT_FOUND)
            return fail(found);
        if ((flags & XATTR_CREATE) && !found)
            return EEXIST;
        if ((flags & XATTR_REPLACE) && found)
            return ENODATA;
        if (const errcode_t error = ext2fs_xattr_set(attributes, name.c_str(), value.data(), value.size()))
            return fail(error);
        return 0;
    });
    return result ? result : attributesChanged(ino);
}

int ExtVolume::removeAttribute(Ino ino, const std::string &name)
{
    const std::lock_guard lock(m_mutex);
    if (const int error = startChange(smallCredits))
        return error;
    const int result = withAttributes(ino, &name, [&](ext2_xattr_handle *attributes) {
        std::string existing;
        if (const errcode_t found = valueOf(attributes, name, existing))
            return found == EXT2_ET_EA_KEY_NOT_FOUND ? ENODATA : fail(found);
        if (const errcode_t error = ext2fs_xattr_remove(attributes, name.c_str()))
            return fail(error);
        return 0;
    });
    return result ? result : attributesChanged(ino);
}

int ExtVolume::listAttributes(Ino ino, bool trusted, std::string &names)
{
    const std::lock_guard lock(m_mutex);
    names.clear();
    return withAttributes(ino, nullptr, [&](ext2_xattr_handle *attributes) {
        struct Listing {
            std::string *names;
            bool trusted;
        } listing{&names, trusted};
        const auto visit = [](char *name, char *, size_t, void *data) -> int {
            auto &listing = *static_cast<Listing *>(data);
            const std::string_view text(name);
            // Trusted names are for the privileged only, as ext4 lists them.
            if (servedName(text) && (listing.trusted || text.substr(0, 8) != "trusted.")) {
                listing.names->append(text);
                listing.names->push_back('\0');
            }
            return 0;
        };
        if (const errcode_t error = ext2fs_xattrs_iterate(attributes, visit, &listing))
            return fail(error);
        return 0;
    });
}

// libext2fs wrote the inode with its attributes; its change time moves.
int ExtVolume::attributesChanged(Ino ino)
{
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    stamp(inode, false, false, true);
    return writeInode(ino, inode);
}
