// Extended attributes, stored as the kernel's ext4 stores them (in the
// inode's spare room, then in a block of their own) through libext2fs.

#include "ExtVolumeInternals.h"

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

// One inode's attributes, read on opening and let go of at the end.
class Attributes
{
public:
    Attributes(ext2_filsys fs, ExtVolume::Ino ino)
    {
        m_error = ext2fs_xattrs_open(fs, ino, &m_handle);
        if (!m_error)
            m_error = ext2fs_xattrs_read(m_handle);
    }
    ~Attributes()
    {
        if (m_handle)
            ext2fs_xattrs_close(&m_handle);
    }
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;

    errcode_t error() const { return m_error; }
    ext2_xattr_handle *handle() const { return m_handle; }

    // The value of `name`, or EXT2_ET_EA_KEY_NOT_FOUND.
    errcode_t get(const std::string &name, std::string &value) const
    {
        void *bytes = nullptr;
        size_t length = 0;
        const errcode_t error = ext2fs_xattr_get(m_handle, name.c_str(), &bytes, &length);
        if (error)
            return error;
        value.assign(static_cast<const char *>(bytes), length);
        ext2fs_free_mem(&bytes);
        return 0;
    }

private:
    ext2_xattr_handle *m_handle = nullptr;
    errcode_t m_error = 0;
};

} // namespace

int ExtVolume::getAttribute(Ino ino, const std::string &name, std::string &value)
{
    const std::lock_guard lock(m_mutex);
    if (const int error = checkAttributeName(name))
        return error;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    const Attributes attributes(m_fs, ino);
    if (attributes.error())
        return fail(attributes.error());
    if (const errcode_t error = attributes.get(name, value))
        return error == EXT2_ET_EA_KEY_NOT_FOUND ? ENODATA : fail(error);
    return 0;
}

int ExtVolume::setAttribute(Ino ino, const std::string &name, std::string_view value, int flags)
{
    const std::lock_guard lock(m_mutex);
    if (const int error = checkAttributeName(name))
        return error;
    if (value.size() > XATTR_SIZE_MAX)
        return E2BIG;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    {
        const Attributes attributes(m_fs, ino);
        if (attributes.error())
            return fail(attributes.error());
        std::string existing;
        const errcode_t found = attributes.get(name, existing);
        if (found && found != EXT2_ET_EA_KEY_NOT_FOUND)
            return fail(found);
        if ((flags & XATTR_CREATE) && !found)
            return EEXIST;
        if ((flags & XATTR_REPLACE) && found)
            return ENODATA;
        if (const errcode_t error = ext2fs_xattr_set(attributes.handle(), name.c_str(), value.data(), value.size()))
            return fail(error);
    }
    return attributesChanged(ino);
}

int ExtVolume::removeAttribute(Ino ino, const std::string &name)
{
    const std::lock_guard lock(m_mutex);
    if (const int error = checkAttributeName(name))
        return error;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    {
        const Attributes attributes(m_fs, ino);
        if (attributes.error())
            return fail(attributes.error());
        std::string existing;
        if (const errcode_t found = attributes.get(name, existing))
            return found == EXT2_ET_EA_KEY_NOT_FOUND ? ENODATA : fail(found);
        if (const errcode_t error = ext2fs_xattr_remove(attributes.handle(), name.c_str()))
            return fail(error);
    }
    return attributesChanged(ino);
}

int ExtVolume::listAttributes(Ino ino, bool trusted, std::string &names)
{
    const std::lock_guard lock(m_mutex);
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    const Attributes attributes(m_fs, ino);
    if (attributes.error())
        return fail(attributes.error());
    struct Listing {
        std::string *names;
        bool trusted;
    } listing{&names, trusted};
    names.clear();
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
    if (const errcode_t error = ext2fs_xattrs_iterate(attributes.handle(), visit, &listing))
        return fail(error);
    return 0;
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
