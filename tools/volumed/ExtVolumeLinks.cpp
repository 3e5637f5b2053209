// Link counts as ext4 keeps and trusts them: a folder's count from its
// subfolders, and the counts an inode met through a name may have.

#include "ExtVolumeInternals.h"

using namespace volumed;

// As ext4 counts a folder's links: a folder with a hashed index on a volume
// with dir_nlink counts 1 ("many") once the count would pass EXT2_LINK_MAX;
// any other folder holds at most EXT2_LINK_MAX - 2 subfolders (a count of 1
// on a folder without an index is one e2fsck corrects).
bool ExtVolume::countsManyLinks(InodeBuffer &folder) const
{
    return ext2fs_has_feature_dir_nlink(m_fs->super) && ext2fs_has_feature_dir_index(m_fs->super) &&
           (folder.large().i_flags & EXT2_INDEX_FL);
}

bool ExtVolume::folderLinksFull(InodeBuffer &folder) const
{
    return folder.large().i_links_count >= EXT2_LINK_MAX && !countsManyLinks(folder);
}

void ExtVolume::addFolderLink(InodeBuffer &folder) const
{
    std::uint16_t &count = folder.large().i_links_count;
    if (count == 1)
        return;
    if (count >= EXT2_LINK_MAX) {
        if (countsManyLinks(folder))
            count = 1;
        return;
    }
    ++count;
}

// A count of 1 ("many") stays; an exact one drops, never below 2.
void ExtVolume::dropFolderLink(InodeBuffer &folder)
{
    std::uint16_t &count = folder.large().i_links_count;
    if (count > 2)
        --count;
}

// As ext4 refuses them: an inode a name leads to that has no links (it was
// freed, or is being), or a file with more links than a count may reach.
int ExtVolume::checkNamedInode(Ino ino, InodeBuffer &inode)
{
    const std::uint16_t links = inode.large().i_links_count;
    if (links == 0 && !m_unlinked.count(ino))
        return corrupt("a name leads to an inode without links", ino);
    if (links > EXT2_LINK_MAX && !LINUX_S_ISDIR(inode.large().i_mode))
        return corrupt("a file with more links than ext4 counts", ino);
    return 0;
}
