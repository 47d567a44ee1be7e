#pragma once
// Finding attribute records inside MFT records.
#include "fs/ntfs/inode.h"

struct ntfs_attr_search_ctx {
	MFT_RECORD *mrec;
	ATTR_RECORD *attr;
	bool is_first;
	ntfs_inode *ntfs_ino;
	ATTR_LIST_ENTRY *al_entry;
	ntfs_inode *base_ntfs_ino;
	MFT_RECORD *base_mrec;
	ATTR_RECORD *base_attr;
};

// What loading an attribute list prints on each fault, and the function
// its messages name. Formats that take an argument: flagged_resident and
// size the record number, decompress and load the positive error code.
struct ntfs_attr_list_msgs {
	const char *func;
	// After the compressed and the encrypted/sparse non-resident texts.
	const char *flags_suffix;
	const char *flagged_resident;
	const char *size;
	const char *lowest_vcn;
	const char *decompress;
	const char *load;
	// A resident value that runs past its record.
	const char *bounds;
};

__BEGIN_C
void ntfs_attr_init_search_ctx(ntfs_attr_search_ctx *ctx, ntfs_inode *ni, MFT_RECORD *mrec);
// A context on a mapped record, from the allocator (null when out of
// memory); records of extents are not mapped, so putting only frees it.
ntfs_attr_search_ctx *ntfs_attr_get_search_ctx(ntfs_inode *ni, MFT_RECORD *mrec);
void ntfs_attr_put_search_ctx(ntfs_attr_search_ctx *ctx);
void ntfs_attr_reinit_search_ctx(ntfs_attr_search_ctx *ctx);
[[nodiscard]] int ntfs_attr_find(ATTR_TYPE type, const ntfschar *name, u32 name_len, IGNORE_CASE_BOOL ic,
				 const u8 *val, u32 val_len, ntfs_attr_search_ctx *ctx);
[[nodiscard]] int ntfs_attr_lookup(ATTR_TYPE type, const ntfschar *name, u32 name_len, IGNORE_CASE_BOOL ic,
				   VCN lowest_vcn, const u8 *val, u32 val_len, ntfs_attr_search_ctx *ctx);
// The checks every attribute record passes before its fields are used:
// 0, or -EIO when it reaches past its record.
[[nodiscard]] int ntfs_attr_record_check(const ntfs_volume *vol, const MFT_RECORD *m, const ATTR_RECORD *a);
// A compressed or sparse non-resident record carries compressed_size at
// 0x40, before its mapping pairs: false when the pairs or the record's end
// leave it no room.
inline bool ntfs_attr_compressed_size_fits(const ATTR_RECORD *a)
{
	return !a->non_resident || !(a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE)) ||
	       (a->length >= 0x48 && a->data.non_resident.mapping_pairs_offset >= 0x48);
}
// Extent record mref of base_ni, read into its scratch record; checked to
// be in use, to belong to base_ni and to carry mref's sequence number.
// An error pointer: -ENOMEM, -ENOENT past the mft, -EIO.
MFT_RECORD *map_extent_mft_record(ntfs_inode *base_ni, MFT_REF mref, ntfs_inode **ntfs_ino);
// A non-resident attribute list read whole: 0, -EINVAL, -EIO.
[[nodiscard]] int load_attribute_list(ntfs_volume *vol, runlist *rl, u8 *al_start, s64 size, s64 initialized_size);
// Supplied by the reader of records (the inode code, or a test).
[[nodiscard]] int ntfs_read_mft_record(ntfs_volume *vol, unsigned long mft_no, u8 *rec);
[[nodiscard]] int ntfs_read_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, u8 *dst);
// Attribute records resized inside their MFT record, and the limits of
// $AttrDef: 0 or -ENOSPC; 0, -ERANGE or -ENOENT; 0, -EPERM or -ENOENT.
[[nodiscard]] int ntfs_attr_record_resize(MFT_RECORD *m, ATTR_RECORD *a, u32 new_size);
[[nodiscard]] int ntfs_resident_attr_value_resize(MFT_RECORD *m, ATTR_RECORD *a, u32 new_size);
[[nodiscard]] int ntfs_attr_size_bounds_check(const ntfs_volume *vol, ATTR_TYPE type, s64 size);
[[nodiscard]] int ntfs_attr_can_be_non_resident(const ntfs_volume *vol, ATTR_TYPE type);
[[nodiscard]] int ntfs_attr_can_be_resident(const ntfs_volume *vol, ATTR_TYPE type);
// The extent holding vcn merged into the inode's runlist (the caller holds
// its lock for writing): 0, -ENOENT past the attribute, -EIO, -ENOMEM.
[[nodiscard]] int ntfs_map_runlist_nolock(ntfs_inode *ni, VCN vcn, ntfs_attr_search_ctx *ctx)
	__requires(ni->runlist.lock);
[[nodiscard]] int ntfs_map_runlist(ntfs_inode *ni, VCN vcn);
// The LCN of vcn in the inode's runlist, or a negative LCN_* value; an
// unmapped part is mapped first. The caller holds the runlist's lock, for
// writing when write_locked says so.
LCN ntfs_attr_vcn_to_lcn_nolock(ntfs_inode *ni, const VCN vcn, const bool write_locked)
	__requires_shared(ni->runlist.lock);
extern const ntfs_attr_list_msgs ntfs_inode_al_msgs, ntfs_mft_al_msgs;
// The attribute list a (in record m) read whole into ni->attr_list, with
// NI_AttrList set: 0, -ENOMEM, -EIO, or the decompression's error.
[[nodiscard]] int read_attr_list(ntfs_inode *ni, const MFT_RECORD *m, const ATTR_RECORD *a,
				 const ntfs_attr_list_msgs *msg);
__END_C
