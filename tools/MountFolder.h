#pragma once

#include "AttachmentRecord.h"

#include "platform/UniqueFd.h"

#include <string>

// The folder a vault's volume is mounted on. While nothing is mounted on it,
// it is a plain folder of the host disk, and a file written there (the
// volume's server gone, an unmount done lazily) would lie there unencrypted.
// It takes writes only while the volume is being mounted on it (FUSE needs a
// folder its user may write to); from then on it is read-only below the
// mount, through a descriptor opened before, and where the tool runs as root
// immutable as well, so that root's programs cannot write there either. Its
// own mode goes into the attachment record and is given back when the volume
// is ejected or its stale record swept. It is kept on the folder too (a user
// attribute, where its file system has them): a reboot empties the record's
// folder, and the next attach there takes the mode from the folder.
class MountFolder
{
public:
    // Opens the record's mount folder and makes it writable for the mount;
    // its mode and identity as found go into the record. A folder left
    // immutable by an attach whose server was killed is released first, and
    // one left read-only has its own mode back from the folder.
    explicit MountFolder(AttachmentRecord &record);

    // Closes the folder below the mount that now covers it.
    void closeBelow() const;

    // Gives the record's mount folder the mode it had, if it is still that
    // folder and nothing is mounted on it; the immutable flag goes first,
    // and the mode kept on the folder with it.
    static void giveBack(const AttachmentRecord &record);

private:
    UniqueFd m_folder;
    mode_t m_mode = 0;
};
