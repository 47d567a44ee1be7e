// ext3's block allocator over one or two groups of 256 blocks held in
// memory: a request for several blocks comes back as one contiguous run
// from a single call, cut short where the bitmap or the journal's
// committed copy still holds a block, with the group, the volume and the
// inode charged exactly for what was obtained; a nearly full goal group
// turns the window off; frees count only what they free; retries after
// ENOSPC are bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/ext3/ext3.h"
#include "vorix/buffer_head.h"
#include "vorix/cred.h"
#include "vorix/jbd.h"
#include "vorix/sched.h"
#include "vorix/journal-head.h"
#include "ext_balloc_env.h"

namespace {
alignas(8) u8 committed[kBlock];
journal_head jh;
int errors, reads, undo_err, may_use_reserve;
} // namespace

extern "C" {
buffer_head *__bread(bdev *bdev, sector_t block, unsigned size) { return __getblk(bdev, block, size); }
int bh_submit_read(buffer_head *bh)
{
	reads++;
	set_buffer_uptodate(bh);
	return 0;
}
ext3_group_desc *ext3_get_group_desc(super_block *, unsigned int group, buffer_head **bh)
{
	if (group >= groups)
		return nullptr;
	if (bh)
		*bh = &gd_bh;
	return group ? &gd1 : &gd;
}
int ext3_bg_has_super(super_block *, int) { return 1; }
unsigned long ext3_bg_num_gdb(super_block *, int) { return 1; }
int __ext3_journal_get_undo_access(const char *, journal_handle *, buffer_head *) { return undo_err; }
int __ext3_journal_get_write_access(const char *, journal_handle *, buffer_head *) { return 0; }
int __ext3_journal_dirty_metadata(const char *, journal_handle *, buffer_head *) { return 0; }
void journal_release_buffer(journal_handle *, buffer_head *) {}
int journal_force_commit_nested(journal *) { return 1; }
void __ext3_std_error(super_block *, const char *, int) { errors++; }
void ext3_error(super_block *, const char *, const char *, ...) { errors++; }
unsigned long ext_sum_descs(super_block *, unsigned long, ext3_group_desc *(*)(super_block *, unsigned int, buffer_head **),
			    int)
{
	return 0;
}
int capable(int) { return may_use_reserve; }
}

namespace {

struct Volume : ext_volume<ext3_sb_info, ext3_inode_info, ext3_block_alloc_info> {
	explicit Volume(bool reservation, unsigned ngroups = 1)
	{
		set_up_volume(*this, reservation, ngroups, EXT3_RESERVE_WINDOW_NOT_ALLOCATED, EXT3_DEFAULT_RESERVE_BLOCKS,
			      ext3_rsv_window_add);
		memset(committed, 0, sizeof(committed));
		errors = 0;
		reads = 0;
		undo_err = 0;
		may_use_reserve = 1;
	}
	// Blocks the journal's last commit still holds, though freed since.
	void hold_committed(unsigned block)
	{
		memcpy(committed, bitmap, sizeof(committed));
		mark(committed, block);
		jh = {};
		jh.b_committed_data = (char *)committed;
		bitmap_bh.b_private = &jh;
		set_bit(BH_JBD, &bitmap_bh.b_state);
	}
};

TEST(Ext3NewBlocks, OneCallGivesAContiguousRunOfWhatIsFree)
{
	struct {
		const char *what;
		bool reservation;
		unsigned used_at, committed_at;	// 0: none
		unsigned long ask, want;
	} rows[] = {
		{"eight free blocks", false, 0, 0, 8, 8},
		{"eight with a window", true, 0, 0, 8, 8},
		{"a used block ends the run", false, kFirstFree + 5, 0, 8, 5},
		{"a block the last commit holds ends the run", false, 0, kFirstFree + 3, 8, 3},
		{"one block", false, 0, 0, 1, 1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Volume v(r.reservation);
		if (r.used_at)
			mark(bitmap, r.used_at);
		if (r.committed_at)
			v.hold_committed(r.committed_at);
		const unsigned free0 = le16_to_cpu(gd.bg_free_blocks_count);
		const s64 counter0 = v.sbi.s_freeblocks_counter.count;
		unsigned long count = r.ask;
		int err = 1;
		ext3_fsblk_t first = ext3_new_blocks(nullptr, &v.ei.vfs_inode, kFirstFree, &count, &err);
		EXPECT_EQ(err, 0);
		EXPECT_EQ(first, kFirstFree);
		EXPECT_EQ(count, r.want);
		for (unsigned b = kFirstFree; b < kFirstFree + r.want; b++)
			EXPECT_TRUE(used(bitmap, b)) << b;
		EXPECT_EQ(used(bitmap, kFirstFree + r.want), r.used_at == kFirstFree + r.want)
			<< "nothing past the run is taken";
		EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), free0 - r.want);
		EXPECT_EQ(v.sbi.s_freeblocks_counter.count, counter0 - (s64)r.want);
		EXPECT_EQ(charged, (loff_t)(r.want * kBlock)) << "the unused part of the charge is given back";
		EXPECT_EQ(errors, 0);
		if (r.reservation)
			ext3_discard_reservation(&v.ei.vfs_inode);
	}
}

// Where a run starts: a free goal is taken as it is, even with free
// blocks just before it; a search past a used goal that lands on a whole
// free byte moves back to where that free area begins.
TEST(Ext3NewBlocks, RunStartsAtAFreeGoalOrWhereTheFreeAreaBegins)
{
	struct {
		const char *what;
		bool reservation;
		unsigned goal, used_from, used_to; // blocks used_from..used_to taken (0: none)
		ext3_fsblk_t want;
	} rows[] = {
		{"a free goal with free blocks before it", false, kFirstFree + 20, 0, 0, kFirstFree + 20},
		{"a free goal with a window", true, kFirstFree + 20, 0, 0, kFirstFree + 20},
		{"a used goal: back to the free area's start", false, 65, 65, 67, 68},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Volume v(r.reservation);
		for (unsigned b = r.used_from; r.used_from && b <= r.used_to; b++)
			mark(bitmap, b);
		unsigned long count = 1;
		int err = 1;
		EXPECT_EQ(ext3_new_blocks(nullptr, &v.ei.vfs_inode, r.goal, &count, &err), r.want);
		EXPECT_EQ(err, 0);
		EXPECT_EQ(count, 1u);
		if (r.reservation)
			ext3_discard_reservation(&v.ei.vfs_inode);
	}
}

// A new window from a used goal on a word boundary begins at the nearest
// free block, in the bitmap and in the committed copy, so a second file
// written after the first one's window went follows its last block.
TEST(Ext3NewBlocks, NewWindowBeginsAtTheNearestUsableBlock)
{
	struct {
		const char *what;
		bool held; // block 66, free in the bitmap, still held by the last commit
		ext3_fsblk_t want;
	} rows[] = {
		{"the next free bit", false, 66},
		{"past a block the commit holds", true, 67},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Volume v(true);
		mark(bitmap, 65); // group offset 64
		if (r.held)
			v.hold_committed(66);
		unsigned long count = 1;
		int err = 1;
		EXPECT_EQ(ext3_new_blocks(nullptr, &v.ei.vfs_inode, 65, &count, &err), r.want);
		EXPECT_EQ(err, 0);
		EXPECT_EQ(v.info.rsv_window_node.rsv_window._rsv_start, 65u);
		ext3_discard_reservation(&v.ei.vfs_inode);
	}
}

// A block bitmap that shows part of the inode table free is reported once,
// when it is read, and used all the same: the table block it offers is
// refused as system zone (its bit stays set), the next free block is
// handed out, and a block of the group can still be freed.
TEST(Ext3NewBlocks, DamagedBitmapIsReportedOnceAndStillUsed)
{
	Volume v(false);
	const unsigned table_end = kTable + kTableBlocks - 1;
	bitmap[(table_end - 1) / 8] &= (u8)~(1u << ((table_end - 1) % 8));
	jh = {};
	bitmap_bh.b_private = &jh;
	set_bit(BH_JBD, &bitmap_bh.b_state);
	const unsigned free0 = le16_to_cpu(gd.bg_free_blocks_count);

	unsigned long count = 1;
	int err = 1;
	EXPECT_EQ(ext3_new_blocks(nullptr, &v.ei.vfs_inode, table_end, &count, &err), (ext3_fsblk_t)kFirstFree);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(errors, 2) << "the damaged map and the system-zone block, each reported";
	EXPECT_TRUE(used(bitmap, table_end));
	EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), free0 - 1);

	count = 1;
	EXPECT_EQ(ext3_new_blocks(nullptr, &v.ei.vfs_inode, kFirstFree, &count, &err), (ext3_fsblk_t)kFirstFree + 1);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(errors, 2) << "a map in memory is not checked again";
	EXPECT_EQ(reads, 1);

	ext3_free_blocks(nullptr, &v.ei.vfs_inode, kFirstFree, 2);
	EXPECT_FALSE(used(bitmap, kFirstFree));
	EXPECT_FALSE(used(bitmap, kFirstFree + 1));
	EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), free0);
	EXPECT_TRUE(used(bitmap, table_end)) << "the system-zone block stays taken";
	EXPECT_EQ(errors, 2);
}

// A journal that refuses access to the bitmap stops the free, which says
// so through the error policy and leaves the blocks taken.
TEST(Ext3FreeBlocks, RefusedJournalAccessIsReported)
{
	Volume v(false);
	mark(bitmap, kFirstFree);
	jh = {};
	bitmap_bh.b_private = &jh;
	set_bit(BH_JBD, &bitmap_bh.b_state);
	const unsigned free0 = le16_to_cpu(gd.bg_free_blocks_count);
	undo_err = -EIO;
	ext3_free_blocks(nullptr, &v.ei.vfs_inode, kFirstFree, 1);
	EXPECT_EQ(errors, 1);
	EXPECT_TRUE(used(bitmap, kFirstFree));
	EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), free0);
}

// A goal group with free blocks too few for a window, none of them
// usable yet (the last commit holds them): the allocation goes on to the
// next group without a window, leaving the file none.
TEST(Ext3NewBlocks, AGoalGroupTooFullForAWindowMeansNoWindowAnywhere)
{
	Volume v(true, 2);
	const unsigned held[] = {100, 101, 102};
	take_first_group();
	for (unsigned b : held)
		bitmap[(b - 1) / 8] &= (u8)~(1u << ((b - 1) % 8));
	gd.bg_free_blocks_count = cpu_to_le16(3);
	v.hold_committed(held[0]);
	for (unsigned b : held)
		mark(committed, b);

	unsigned long count = 1;
	int err = 1;
	EXPECT_EQ(ext3_new_blocks(nullptr, &v.ei.vfs_inode, kFirstFree, &count, &err),
		  (ext3_fsblk_t)kGroup1 + kFirstFree - 1);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(count, 1u);
	EXPECT_EQ(v.info.rsv_window_node.rsv_window._rsv_end, (unsigned long)EXT3_RESERVE_WINDOW_NOT_ALLOCATED);
	EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), 3);
	EXPECT_EQ(errors, 0);
	ext3_discard_reservation(&v.ei.vfs_inode);
}

// Freeing a run with a block that is already free reports that block and
// gives back to the group and the file only the blocks really freed.
TEST(Ext3FreeBlocks, AnAlreadyFreeBlockIsReportedAndNotCounted)
{
	Volume v(false);
	take_first_and_third();
	const unsigned free0 = le16_to_cpu(gd.bg_free_blocks_count);
	const s64 counter0 = v.sbi.s_freeblocks_counter.count;
	jh = {};
	bitmap_bh.b_private = &jh;
	set_bit(BH_JBD, &bitmap_bh.b_state);
	ext3_free_blocks(nullptr, &v.ei.vfs_inode, kFirstFree, 3);
	EXPECT_EQ(errors, 1);
	EXPECT_FALSE(used(bitmap, kFirstFree));
	EXPECT_FALSE(used(bitmap, kFirstFree + 2));
	EXPECT_EQ(le16_to_cpu(gd.bg_free_blocks_count), free0 + 2);
	EXPECT_EQ(v.sbi.s_freeblocks_counter.count, counter0 + 2);
	EXPECT_EQ(charged, -(loff_t)(2 * kBlock));
}

// An inode without a volume frees and takes nothing.
TEST(Ext3FreeBlocks, NoVolumeNoChange)
{
	Volume v(false);
	mark(bitmap, kFirstFree);
	v.ei.vfs_inode.i_sb = nullptr;
	ext3_free_blocks(nullptr, &v.ei.vfs_inode, kFirstFree, 1);
	unsigned long count = 1;
	int err = 0;
	EXPECT_EQ(ext3_new_blocks(nullptr, &v.ei.vfs_inode, kFirstFree, &count, &err), 0u);
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_TRUE(used(bitmap, kFirstFree));
	EXPECT_EQ(charged, 0);
}

// After ENOSPC a caller may wait for a commit four times, and never when
// it may not use the blocks that are left.
TEST(Ext3RetryAlloc, AtMostFourRetries)
{
	Volume v(false);
	int retries = 0;
	for (int i = 1; i <= 4; i++)
		EXPECT_EQ(ext3_should_retry_alloc(&v.sb, &retries), 1) << i;
	EXPECT_EQ(ext3_should_retry_alloc(&v.sb, &retries), 0);

	v.es.s_r_blocks_count = cpu_to_le32((u32)v.sbi.s_freeblocks_counter.count);
	v.sbi.s_resuid = 12345;	// not the caller
	static cred caller = {};
	const cred *saved = current->cred;
	current->cred = &caller;
	may_use_reserve = 0;
	retries = 0;
	EXPECT_EQ(ext3_should_retry_alloc(&v.sb, &retries), 0);
	v.es.s_r_blocks_count = cpu_to_le32((u32)v.sbi.s_freeblocks_counter.count - 1);
	EXPECT_EQ(ext3_should_retry_alloc(&v.sb, &retries), 1);
	current->cred = saved;
}

} // namespace
