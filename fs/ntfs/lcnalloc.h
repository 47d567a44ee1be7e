#pragma once
// Clusters: runs of bits in a bitmap file, allocation by zone and freeing
// with rollback.
#include "fs/ntfs/attrib.h"

enum NTFS_CLUSTER_ALLOCATION_ZONES { FIRST_ZONE = 0, MFT_ZONE = 0, DATA_ZONE = 1, LAST_ZONE = 1 };

__BEGIN_C
// Page index of a bitmap's data (4096 bytes; zeros past its end), or an
// error pointer. Unmapping a dirty page writes it back: 0 or the error.
u8 *ntfs_map_bitmap_page(ntfs_volume *vol, ntfs_bitmap *bmp, unsigned long index);
[[nodiscard]] int ntfs_unmap_bitmap_page(ntfs_volume *vol, ntfs_bitmap *bmp, unsigned long index, u8 *kaddr,
					 bool dirty);
[[nodiscard]] int __ntfs_bitmap_set_bits_in_run(ntfs_volume *vol, ntfs_bitmap *bmp, s64 start_bit, s64 count,
						u8 value, bool is_rollback);
// The zones of a freshly parsed volume, from mft_lcn and the multiplier.
void ntfs_setup_allocator(ntfs_volume *vol);
runlist_element *ntfs_cluster_alloc(ntfs_volume *vol, VCN start_vcn, s64 count, LCN start_lcn, int zone,
				    bool is_extension);
[[nodiscard]] int ntfs_cluster_free_from_rl_nolock(ntfs_volume *vol, const runlist_element *rl)
	__requires(vol->lcnbmp_lock);
s64 __ntfs_cluster_free(ntfs_inode *ni, VCN start_vcn, s64 count, ntfs_attr_search_ctx *ctx, bool is_rollback)
	__requires_shared(ni->runlist.lock);
// The runlist element holding vcn (the inode's runlist is complete in
// memory): an error pointer -ENOENT past its end, -EIO where it is not
// mapped.
runlist_element *ntfs_attr_find_vcn_nolock(ntfs_inode *ni, VCN vcn, ntfs_attr_search_ctx *ctx)
	__requires_shared(ni->runlist.lock);
__END_C

static inline int ntfs_bitmap_set_run(ntfs_volume *vol, ntfs_bitmap *bmp, s64 start_bit, s64 count)
{
	return __ntfs_bitmap_set_bits_in_run(vol, bmp, start_bit, count, 1, false);
}

static inline int ntfs_bitmap_clear_run(ntfs_volume *vol, ntfs_bitmap *bmp, s64 start_bit, s64 count)
{
	return __ntfs_bitmap_set_bits_in_run(vol, bmp, start_bit, count, 0, false);
}

static inline s64 ntfs_cluster_free(ntfs_inode *ni, VCN start_vcn, s64 count, ntfs_attr_search_ctx *ctx)
	__requires_shared(ni->runlist.lock)
{
	return __ntfs_cluster_free(ni, start_vcn, count, ctx, false);
}
