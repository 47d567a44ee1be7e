// ext2's block allocator over one or two groups of 256 blocks held in
// memory: a nearly full goal group turns the window off for the whole
// allocation, a free of blocks already free counts only what it frees, a
// synchronous mount writes the bitmap, an inode without a volume gets an
// error with its 0, and a damaged window tree is dumped under ext2's names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/ext2/ext2.h"
#include "fs/ext2/balloc_rsv.h"
#include "fs/ext_common/mount.h"
#include "fs/ext_common/super.h"
#include "vorix/buffer_head.h"
#include "vorix/cred.h"
#include "vorix/sched.h"
#include "host_support.h"
#include "ext_balloc_env.h"

namespace {
int errors, syncs;
} // namespace

extern "C" {
// The log reaches the death tests' stderr with the panic.
void panic(const char *fmt, ...)
{
	std::fprintf(stderr, "%s%s\n", host_log_take().c_str(), fmt);
	std::exit(99);
}
int bh_submit_read(buffer_head *bh)
{
	set_buffer_uptodate(bh);
	return 0;
}
void mark_buffer_dirty(buffer_head *) {}
int sync_dirty_buffer(buffer_head *)
{
	syncs++;
	return 0;
}
void __mark_inode_dirty(inode *, int) {}
ext3_group_desc *ext_get_group_desc(super_block *, ext_sb_info *, unsigned int group, buffer_head **bh, const char *,
				    ext_error_fn)
{
	if (group >= groups)
		return nullptr;
	if (bh)
		*bh = &gd_bh;
	return group ? &gd1 : &gd;
}
void ext2_error(super_block *, const char *, const char *, ...) { errors++; }
unsigned long ext_sum_descs(super_block *, unsigned long, ext3_group_desc *(*)(super_block *, unsigned int, buffer_head **),
			    ext_desc_count)
{
	return 0;
}
int capable(int) { return 1; }
}

namespace {

struct Volume : ext_volume<ext2_sb_info, ext2_inode_info, ext2_block_alloc_info> {
	explicit Volume(bool reservation, unsigned ngroups = 1)
	{
		set_up_volume(*this, reservation, ngroups, EXT2_RESERVE_WINDOW_NOT_ALLOCATED, EXT2_DEFAULT_RESERVE_BLOCKS,
			      ext2_rsv_window_add);
		sbi.s_desc_per_block = kBlock / sizeof(ext3_group_desc);
		errors = 0;
		syncs = 0;
	}
};

// A goal group whose few free blocks cannot hold a new window: this
// allocation goes without a window in every group, so the next group
// gets no window either and the file is left without one.
TEST(Ext2NewBlocks, AGoalGroupTooFullForAWindowMeansNoWindowAnywhere)
{
	Volume v(true, 2);
	take_first_group();
	gd.bg_free_blocks_count = cpu_to_le16(3); // a count the bitmap no longer shows: nothing there to take
	const unsigned free1 = le16_to_cpu(gd1.bg_free_blocks_count);

	unsigned long count = 1;
	int err = 1;
	EXPECT_EQ(ext2_new_blocks(&v.ei.vfs_inode, kFirstFree, &count, &err), (ext2_fsblk_t)kGroup1 + kFirstFree - 1);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(count, 1u);
	EXPECT_EQ(v.info.rsv_window_node.rsv_window._rsv_end, (unsigned long)EXT2_RESERVE_WINDOW_NOT_ALLOCATED)
		<< "no window made in the next group ";
	EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), 3);
	EXPECT_EQ(le16_to_cpu(gd1.bg_free_blocks_count), free1 - 1);
	EXPECT_EQ(charged, (loff_t)kBlock);
	EXPECT_EQ(errors, 0);
	ext2_discard_reservation(&v.ei.vfs_inode);
}

// Freeing a run with blocks already free clears the others, reports each
// block already free, and gives back to the group, the volume and the
// file only the blocks really freed; freeing them all again changes no
// count at all.
TEST(Ext2FreeBlocks, AlreadyFreeBlocksAreNotCountedAgain)
{
	Volume v(false);
	take_first_and_third();
	const unsigned free0 = le16_to_cpu(gd.bg_free_blocks_count);
	const s64 counter0 = v.sbi.s_freeblocks_counter.count;

	ext2_free_blocks(&v.ei.vfs_inode, kFirstFree, 3);
	EXPECT_EQ(errors, 1);
	EXPECT_FALSE(used(bitmap, kFirstFree));
	EXPECT_FALSE(used(bitmap, kFirstFree + 2));
	EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), free0 + 2);
	EXPECT_EQ(v.sbi.s_freeblocks_counter.count, counter0 + 2);
	EXPECT_EQ(charged, -(loff_t)(2 * kBlock));

	ext2_free_blocks(&v.ei.vfs_inode, kFirstFree, 3);
	EXPECT_EQ(errors, 4);
	EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), free0 + 2);
	EXPECT_EQ(v.sbi.s_freeblocks_counter.count, counter0 + 2);
	EXPECT_EQ(charged, -(loff_t)(2 * kBlock));
}

// On a synchronous mount an allocation and a free each write the bitmap
// before returning.
TEST(Ext2Blocks, SynchronousMountWritesTheBitmap)
{
	Volume v(false);
	v.sb.s_flags |= MS_SYNCHRONOUS;
	unsigned long count = 2;
	int err = 1;
	EXPECT_EQ(ext2_new_blocks(&v.ei.vfs_inode, kFirstFree, &count, &err), (ext2_fsblk_t)kFirstFree);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(syncs, 1);
	ext2_free_blocks(&v.ei.vfs_inode, kFirstFree, 2);
	EXPECT_EQ(syncs, 2);
	EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), kPerGroup - (kFirstFree - 1));
	EXPECT_EQ(errors, 0);
}

// An inode without a volume takes nothing and says why: the 0 it gets
// comes with an error, never with success.
TEST(Ext2NewBlocks, NoVolumeIsAnError)
{
	Volume v(false);
	v.ei.vfs_inode.i_sb = nullptr;
	unsigned long count = 1;
	int err = 0;
	EXPECT_EQ(ext2_new_blocks(&v.ei.vfs_inode, kFirstFree, &count, &err), 0u);
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_EQ(charged, 0);
	EXPECT_FALSE(used(bitmap, kFirstFree));
}

void insert_overlapping_windows()
{
	Volume v(false);
	static ext2_reserve_window_node a, b;
	a.rsv_start = 20;
	a.rsv_end = 27;
	b.rsv_start = 24;
	b.rsv_end = 31;
	ext2_rsv_window_add(&v.sb, &a);
	ext2_rsv_window_add(&v.sb, &b);
}

// A window past the end of a short last group, inside the group's
// nominal span: it seems to serve the group but lies beyond the volume.
void allocate_through_a_window_past_the_volume()
{
	Volume v(true, 2);
	v.es.s_blocks_count = cpu_to_le32(kGroup1 + 100);
	v.info.rsv_window_node.rsv_start = kGroup1 + 150;
	v.info.rsv_window_node.rsv_end = kGroup1 + 157;
	ext2_rsv_window_add(&v.sb, &v.info.rsv_window_node);
	unsigned long count = 1;
	(void)ext2_try_to_allocate_with_rsv(&v.sb, 1, &bitmap1_bh, -1, &v.info.rsv_window_node, &count);
}

// A window tree found damaged is dumped under ext2's own function names
// before the system stops.
TEST(Ext2RsvWindowsDeathTest, DamagedTreeIsDumpedUnderExt2Names)
{
	EXPECT_EXIT(insert_overlapping_windows(), ::testing::ExitedWithCode(99),
		    "Block Allocation Reservation Windows Map \\(ext2_rsv_window_add\\):\n(.|\n)*Window map complete");
	EXPECT_EXIT(allocate_through_a_window_past_the_volume(), ::testing::ExitedWithCode(99),
		    "Block Allocation Reservation Windows Map \\(ext2_try_to_allocate_with_rsv\\):\n");
}

} // namespace
