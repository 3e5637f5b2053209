#pragma once

#include <string>

// The clean mark of the ext4 volume in a decrypted volume file (the valid
// bit in the state of its primary superblock), as the disk tool sets and
// clears it around the changes it makes. e2fsprogs changes a volume in many
// writes and marks it clean only after syncing them; a grow is several such
// runs, and the mark is cleared before the first and set after the last, so
// that a power cut or a kill anywhere in between leaves a volume that the
// next attach checks in full.
//
// The superblock is written whole and synced. A power cut can still tear it
// (its two sectors from different writes); settle() makes such a
// superblock readable again.
class CleanMark
{
public:
    explicit CleanMark(std::string device) : m_device(std::move(device)) {}

    // A superblock whose checksum does not match its bytes, as a tear leaves
    // it, gets its checksum back and its mark cleared: no check opens a
    // volume of one block group (no backup superblock) otherwise, and the
    // full check that follows decides what of it holds. Returns whether the
    // superblock was torn. One that is not an ext4 superblock is left to
    // the check to report.
    bool settle() const;

    // Clears the mark, synced; nothing is written where it is clear already,
    // or where the volume holds no ext4 superblock.
    void clear() const;
    // Syncs everything written to the volume before, then sets the mark.
    void set() const;

private:
    std::string m_device;
};
