#pragma once
// The volume ext2's and ext3's block allocator tests run on: one or two
// groups of 256 blocks held in memory, the first group's bitmap at block
// 3, the second's at the same place from its own first block on, blocks 1
// to 8 of each group the group's own. Included after the file system's header.
#include <cstring>

#include "vorix/buffer_head.h"
#include "vorix/fs.h"

namespace {

constexpr unsigned kBlock = 1024, kPerGroup = 256, kBitmap = 3, kInodeBitmap = 4, kTable = 5, kTableBlocks = 4;
constexpr unsigned kFirstFree = kTable + kTableBlocks;
constexpr unsigned kGroup1 = 1 + kPerGroup, kBitmap1 = kGroup1 + kBitmap - 1;

alignas(8) u8 bitmap[kBlock], bitmap1[kBlock];
buffer_head bitmap_bh, gd_bh, bitmap1_bh;
ext3_group_desc gd, gd1;
unsigned groups = 1;
loff_t charged;

void mark(u8 *map, unsigned block) { map[(block - 1) / 8] |= (u8)(1u << ((block - 1) % 8)); }
bool used(const u8 *map, unsigned block) { return map[(block - 1) / 8] & (1u << ((block - 1) % 8)); }

// Every block of the first group taken in its bitmap (its count left as
// it was).
void take_first_group()
{
	for (unsigned b = kFirstFree; b <= kPerGroup; b++)
		mark(bitmap, b);
}

// The first and third free blocks of the first group taken, its count
// with them: a free of the three finds the middle one free already.
void take_first_and_third()
{
	mark(bitmap, kFirstFree);
	mark(bitmap, kFirstFree + 2);
	gd.bg_free_blocks_count = cpu_to_le16(le16_to_cpu(gd.bg_free_blocks_count) - 2);
}

// A volume and a file on it, for either file system.
template <typename Sbi, typename Inode, typename Info>
struct ext_volume {
	super_block sb = {};
	Sbi sbi = {};
	ext3_super_block es = {};
	ext_blockgroup_lock bgl = {};
	Inode ei = {};
	Info info = {};
};

// Fills v, its groups' descriptors and bitmaps, with every block past the
// groups' own free; add puts the volume's window head, marked with
// not_allocated, into its tree, and a file with a reservation asks for
// windows of goal blocks.
template <typename V, typename Node>
void set_up_volume(V &v, bool reservation, unsigned ngroups, unsigned long not_allocated, unsigned goal,
		   void (*add)(super_block *, Node *))
{
	groups = ngroups;
	v.es.s_first_data_block = cpu_to_le32(1);
	v.es.s_blocks_count = cpu_to_le32(1 + ngroups * kPerGroup);
	v.sbi.s_es = &v.es;
	v.sbi.s_blocks_per_group = kPerGroup;
	v.sbi.s_groups_count = ngroups;
	v.sbi.s_itb_per_group = kTableBlocks;
	v.sbi.s_blockgroup_lock = &v.bgl;
	v.sbi.s_freeblocks_counter.count = ngroups * (kPerGroup - (kFirstFree - 1));
	v.sbi.s_rsv_window_root = RB_ROOT;
	v.sbi.s_rsv_window_head.rsv_window._rsv_start = not_allocated;
	v.sbi.s_rsv_window_head.rsv_window._rsv_end = not_allocated;
	v.sb.s_fs_info = &v.sbi;
	add(&v.sb, &v.sbi.s_rsv_window_head);
	v.sb.s_blocksize = kBlock;
	v.sb.s_blocksize_bits = 10;
	v.ei.vfs_inode.i_sb = &v.sb;
	if (reservation) {
		v.info.rsv_window_node.rsv_goal_size = goal;
		v.ei.i_block_alloc_info = &v.info;
	}
	gd = {};
	gd.bg_block_bitmap = cpu_to_le32(kBitmap);
	gd.bg_inode_bitmap = cpu_to_le32(kInodeBitmap);
	gd.bg_inode_table = cpu_to_le32(kTable);
	gd.bg_free_blocks_count = cpu_to_le16(kPerGroup - (kFirstFree - 1));
	gd1 = gd;
	gd1.bg_block_bitmap = cpu_to_le32(kBitmap1);
	gd1.bg_inode_bitmap = cpu_to_le32(kBitmap1 + 1);
	gd1.bg_inode_table = cpu_to_le32(kBitmap1 + 2);
	memset(bitmap, 0, sizeof(bitmap));
	memset(bitmap1, 0, sizeof(bitmap1));
	for (unsigned b = 1; b < kFirstFree; b++) {
		mark(bitmap, b);
		mark(bitmap1, b);
	}
	bitmap_bh = {};
	bitmap_bh.b_data = (char *)bitmap;
	bitmap_bh.b_blocknr = kBitmap;
	bitmap1_bh = {};
	bitmap1_bh.b_data = (char *)bitmap1;
	bitmap1_bh.b_blocknr = kBitmap1;
	gd_bh = {};
	charged = 0;
}

} // namespace

// What both allocators need of the block and quota layers.
extern "C" {
int percpu_counter_batch = 32;
void __percpu_counter_add(percpu_counter *fbc, s64 amount, s32) { fbc->count += amount; }
buffer_head *__getblk(bdev *, sector_t block, unsigned)
{
	return block == kBitmap ? &bitmap_bh : block == kBitmap1 && groups > 1 ? &bitmap1_bh : nullptr;
}
int bh_uptodate_or_lock(buffer_head *bh) { return buffer_uptodate(bh); }
void __brelse(buffer_head *) {}
int in_group_p(gid_t) { return 0; }
void inode_add_bytes(inode *, loff_t bytes) { charged += bytes; }
void inode_sub_bytes(inode *, loff_t bytes) { charged -= bytes; }
}
