// What a volume must have, or lack, to be served: the features this server
// writes as ext4 does, and nothing left for a check to finish first.

#include "ExtVolumeInternals.h"

#include <cstdio>

using namespace volumed;

namespace {

struct Feature {
    std::uint32_t mask;
    const char *name;
};

// Incompatible features served: the layout of names, extents, large volumes
// and groups, data in the inode, and the checksum seed. The journal's
// recovery is a check's work.
constexpr std::uint32_t servedIncompatible =
    EXT2_FEATURE_INCOMPAT_FILETYPE | EXT3_FEATURE_INCOMPAT_RECOVER | EXT2_FEATURE_INCOMPAT_META_BG |
    EXT3_FEATURE_INCOMPAT_EXTENTS | EXT4_FEATURE_INCOMPAT_64BIT | EXT4_FEATURE_INCOMPAT_FLEX_BG |
    EXT4_FEATURE_INCOMPAT_CSUM_SEED | EXT4_FEATURE_INCOMPAT_LARGEDIR | EXT4_FEATURE_INCOMPAT_INLINE_DATA;

// Read-only-compatible features served; orphans left by a crash are a
// check's work.
constexpr std::uint32_t servedReadOnly =
    EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE | EXT4_FEATURE_RO_COMPAT_HUGE_FILE |
    EXT4_FEATURE_RO_COMPAT_GDT_CSUM | EXT4_FEATURE_RO_COMPAT_DIR_NLINK | EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE |
    EXT4_FEATURE_RO_COMPAT_METADATA_CSUM | EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT;

// Those that change what a write must do, named as mke2fs names them.
constexpr Feature incompatibleNames[] = {
    {EXT2_FEATURE_INCOMPAT_COMPRESSION, "compression"}, {EXT3_FEATURE_INCOMPAT_JOURNAL_DEV, "journal_dev"},
    {EXT4_FEATURE_INCOMPAT_MMP, "mmp"},                 {EXT4_FEATURE_INCOMPAT_EA_INODE, "ea_inode"},
    {EXT4_FEATURE_INCOMPAT_DIRDATA, "dirdata"},         {EXT4_FEATURE_INCOMPAT_ENCRYPT, "encrypt"},
    {EXT4_FEATURE_INCOMPAT_CASEFOLD, "casefold"},
};
constexpr Feature readOnlyNames[] = {
    {EXT4_FEATURE_RO_COMPAT_HAS_SNAPSHOT, "snapshot"}, {EXT4_FEATURE_RO_COMPAT_QUOTA, "quota"},
    {EXT4_FEATURE_RO_COMPAT_BIGALLOC, "bigalloc"},     {EXT4_FEATURE_RO_COMPAT_REPLICA, "replica"},
    {EXT4_FEATURE_RO_COMPAT_READONLY, "read-only"},   {EXT4_FEATURE_RO_COMPAT_PROJECT, "project"},
    {EXT4_FEATURE_RO_COMPAT_SHARED_BLOCKS, "shared_blocks"}, {EXT4_FEATURE_RO_COMPAT_VERITY, "verity"},
};

template <std::size_t N>
void describe(std::uint32_t bits, const Feature (&known)[N], std::string &into)
{
    for (const Feature &feature : known) {
        if (!(bits & feature.mask))
            continue;
        into += into.empty() ? "" : ", ";
        into += feature.name;
        bits &= ~feature.mask;
    }
    if (bits) {
        char unknown[32];
        std::snprintf(unknown, sizeof unknown, "0x%x", bits);
        into += into.empty() ? "" : ", ";
        into += unknown;
    }
}

} // namespace

std::string ExtVolume::refusedFeatures() const
{
    const std::uint32_t incompatible = m_fs->super->s_feature_incompat & ~servedIncompatible;
    const std::uint32_t readOnly = m_fs->super->s_feature_ro_compat & ~servedReadOnly;
    if (!incompatible && !readOnly)
        return {};
    std::string names;
    describe(incompatible, incompatibleNames, names);
    describe(readOnly, readOnlyNames, names);
    return "the volume uses features this vault cannot serve without damaging it (" + names +
           "); open it on a system whose ext4 supports them";
}
