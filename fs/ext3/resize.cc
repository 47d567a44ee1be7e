// Online growth of a mounted volume: the last group extended to a new
// block count, or a whole group appended whose layout user space chose,
// new descriptor blocks coming from those the resize inode holds.
#include "fs/ext3/ext3.h"
#include "fs/ext3/resize.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// The groups with backups of the super block and descriptors, in order:
// 1 and the powers of 3, 5 and 7 (every group without SPARSE_SUPER).
static unsigned ext3_list_backups(super_block *sb, unsigned *three, unsigned *five, unsigned *seven)
{
	// The caller's three counters hold the next unused power of each base, starting at 1, 5 and 7,
	// and a call hands out the smallest and multiplies it by its base. The calls give 1, 3, 5, 7,
	// 9, 25, 27, 49 and so on, until the caller meets its own group limit.
	unsigned *min = three;
	unsigned mult = 3;
	if (!EXT3_HAS_RO_COMPAT_FEATURE(sb, EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
		// Without SPARSE_SUPER the first counter alone is used and counts 1, 2, 3 and on; the
		// other two stay untouched.
		unsigned ret = *min;
		*min += 1;
		return ret;
	}
	// No two counters can be equal: powers of different primes differ, and just the first one
	// starts at 1. So no group comes up twice.
	if (*five < *min) {
		min = five;
		mult = 5;
	}
	if (*seven < *min) {
		min = seven;
		mult = 7;
	}
	unsigned ret = *min;
	*min *= mult;
	return ret;
}

// Keeps a handle able to journal thresh more buffers: extends it, or
// restarts it and takes write access to bh again.
static int extend_or_restart_transaction(journal_handle *handle, int thresh, buffer_head *bh)
{
	// Enough credits left is the cheap and common case. When they run out, a whole
	// EXT3_MAX_TRANS_DATA is asked for, not just thresh, so the following calls return here again.
	if (handle->h_buffer_credits >= thresh)
		return 0;
	int err = journal_extend(handle, EXT3_MAX_TRANS_DATA);
	if (err < 0)
		return err;
	// A positive result means that the running transaction has no room to extend. The restart ends
	// this handle's part in it and joins a new one, so what was journalled before may commit apart
	// from what follows.
	if (err) {
		err = journal_restart(handle, EXT3_MAX_TRANS_DATA);
		if (err)
			return err;
		// Write access belongs to one transaction. A buffer that the caller goes on changing after
		// the restart needs it again in the new one, or the change would not be covered by the
		// journal.
		if (bh)
			err = ext3_journal_get_write_access(handle, bh);
	}
	return err;
}

// Where blk lies within its group. A volume mounted from a backup super
// block (sb=) has its super block and descriptors in a backup group: their
// copies go to the same place in each backup group, not that far past it.
static unsigned long ext3_group_offset(super_block *sb, unsigned long blk)
{
	// The whole groups before blk are taken off, counted from the first data block. With 8192
	// blocks per group and first block 1, block 24578 lies in group 3 and gives 24578 - 24576 = 2,
	// the same as block 2 in group 0. The result still includes the first data block, so group *
	// 8192 + offset is a block number on the device.
	unsigned long first = le32_to_cpu(EXT3_SB(sb)->s_es->s_first_data_block);
	return blk - (blk - first) / EXT3_BLOCKS_PER_GROUP(sb) * EXT3_BLOCKS_PER_GROUP(sb);
}

// Copies size bytes of data into the block at blk_off of every backup
// group, the rest zeroed. A failure leaves the resize standing but the
// volume marked for a check.
static void update_backups(super_block *sb, unsigned long blk_off, const char *data, unsigned size)
{
	// The group counters start as ext3_list_backups expects them. group itself starts at 1 so that
	// the warning has a number to print when the handle can't even be started.
	ext3_sb_info *sbi = EXT3_SB(sb);
	unsigned last = ext_groups_count(sbi), three = 1, five = 5, seven = 7, group = 1;
	// A super block of 1024 bytes in a 4096-byte block leaves 3072 bytes to zero. A descriptor
	// block fills its block and leaves none.
	unsigned rest = sb->s_blocksize - size;
	int err = 0, err2;

	journal_handle *handle = ext3_journal_start_sb(sb, EXT3_MAX_TRANS_DATA);
	if (IS_ERR(handle)) {
		err = PTR_ERR(handle);
		goto exit_err;
	}
	while ((group = ext3_list_backups(sb, &three, &five, &seven)) < last) {
		// One credit is needed for the one block a round journals. No buffer is held at this
		// point, so there is none to regain access to after a restart.
		if (handle->h_buffer_credits < 1) {
			err = extend_or_restart_transaction(handle, 1, nullptr);
			if (err)
				break;
		}
		// The block is fetched without being read, as its whole content is about to be replaced.
		buffer_head *bh = __getblk(sb->s_bdev, (sector_t)group * EXT3_BLOCKS_PER_GROUP(sb) + blk_off,
					   sb->s_blocksize);
		if (!bh) {
			err = -EIO;
			break;
		}
		err = ext3_journal_get_write_access(handle, bh);
		if (err) {
			brelse(bh);
			break;
		}
		lock_buffer(bh);
		// The group the volume was mounted from holds the source itself.
		if (bh->b_data != data)
			memcpy(bh->b_data, data, size);
		if (rest)
			memset(bh->b_data + size, 0, rest);
		// The buffer was not read, so it must be marked up to date before the lock goes; a later
		// reader would otherwise fetch the old block from the disk over the new copy.
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		err = ext3_journal_dirty_metadata(handle, bh);
		brelse(bh);
		if (err)
			break;
	}
	// The handle is stopped after a failed round too, and the first error is the one reported.
	err2 = ext3_journal_stop(handle);
	if (!err)
		err = err2;
exit_err:
	if (err) {
		ext3_warning(sb, "update_backups", "can't update backup for group %d (err %d), forcing fsck on next reboot",
			     group, err);
		// Both copies of the state lose the valid bit. ext3_put_super writes s_mount_state over
		// the super block's s_state at unmount, so clearing the disk copy alone would be undone
		// there.
		ext_bits_clear(&sbi->s_mount_state, EXT3_VALID_FS);
		ext_bits_clear(&sbi->s_es->s_state, cpu_to_le16(EXT3_VALID_FS));
		mark_buffer_dirty(sbi->s_sbh);
	}
}

// Called from ext3_remount for resize=. It fills up the last group at most: a larger request is
// cut to the end of that group with a warning and still returns 0. A count of zero or the present
// count does nothing.
extern "C" int ext3_group_extend(super_block *sb, ext3_super_block *es, ext3_fsblk_t n_blocks_count)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_fsblk_t o_blocks_count = le32_to_cpu(es->s_blocks_count);
	unsigned long bpg = EXT3_BLOCKS_PER_GROUP(sb);
	ext3_grpblk_t last, add;
	buffer_head *bh;
	journal_handle *handle;
	int err;

	if (ext3_test_opt(sb, DEBUG))
		printk(KERN_DEBUG "EXT3-fs: extending last group from %lu uto %lu blocks\n", o_blocks_count,
		       n_blocks_count);
	if (n_blocks_count == 0 || n_blocks_count == o_blocks_count)
		return 0;
	// The first limit is the 32-bit block count in the super block. The second keeps the 512-byte
	// sector numbers of the volume within sector_t: with 4096-byte blocks a block is 8 sectors,
	// hence the shift by 12 - 9 = 3.
	if (n_blocks_count > 0xFFFFFFFFUL || n_blocks_count > (~(sector_t)0 >> (sb->s_blocksize_bits - 9))) {
		printk(KERN_ERR "EXT3-fs: filesystem on %s: too large to resize to %lu blocks safely\n", sb->s_id,
		       n_blocks_count);
		return -EINVAL;
	}
	if (n_blocks_count < o_blocks_count) {
		ext3_warning(sb, "ext3_group_extend", "can't shrink FS - resize aborted");
		return -EBUSY;
	}
	// The blocks already in the last group. With first block 1, 8192 blocks per group and 10000
	// blocks, this is 9999 % 8192 = 1807, which leaves add = 6385 and an end at 16385. A request
	// for 12000 cuts add to 2000; one for 20000 stops at 16385.
	last = (o_blocks_count - le32_to_cpu(es->s_first_data_block)) % bpg;
	// A remainder of zero means that the last group is full. Going further takes a new group with
	// its own bitmaps and inode table, which is the work of ext3_group_add.
	if (last == 0) {
		ext3_warning(sb, "ext3_group_extend", "need to use ext2online to resize further");
		return -EPERM;
	}
	add = bpg - last;
	if (o_blocks_count + add < o_blocks_count || o_blocks_count + add > 0xFFFFFFFFUL) {
		ext3_warning(sb, "ext3_group_extend", "blocks_count overflow");
		return -EINVAL;
	}
	if (o_blocks_count + add > n_blocks_count)
		add = n_blocks_count - o_blocks_count;
	if (o_blocks_count + add < n_blocks_count)
		ext3_warning(sb, "ext3_group_extend", "will only finish group (%lu blocks, %u new)",
			     o_blocks_count + add, (unsigned)add);

	// The device must reach the new last block.
	bh = __bread(sb->s_bdev, o_blocks_count + add - 1, sb->s_blocksize);
	// A device too small for the new size shows up here as a failed read, before anything on the
	// volume has changed.
	if (!bh) {
		ext3_warning(sb, "ext3_group_extend", "can't read last block, resize aborted");
		return -ENOSPC;
	}
	brelse(bh);

	// Resizers take s_resize_lock before their handle: one that restarts
	// its handle under the lock waits for a commit, and the commit for
	// every handle, a waiter's on the lock too.
	mutex_lock(&sbi->s_resize_lock);
	handle = ext3_journal_start_sb(sb, 3);
	if (IS_ERR(handle)) {
		mutex_unlock(&sbi->s_resize_lock);
		err = PTR_ERR(handle);
		ext3_warning(sb, "ext3_group_extend", "error %d on journal start", err);
		return err;
	}
	// The old count was read before the lock was taken. If another resizer has moved it since, add
	// and the range to free were worked out from a stale end.
	if (o_blocks_count != le32_to_cpu(es->s_blocks_count)) {
		ext3_warning(sb, "ext3_group_extend", "multiple resizers run on filesystem!");
		mutex_unlock(&sbi->s_resize_lock);
		(void)ext3_journal_stop(handle);
		return -EBUSY;
	}
	err = ext3_journal_get_write_access(handle, sbi->s_sbh);
	if (err) {
		ext3_warning(sb, "ext3_group_extend", "error %d on journal write access", err);
		mutex_unlock(&sbi->s_resize_lock);
		(void)ext3_journal_stop(handle);
		return err;
	}
	// The larger count and the freeing of the new blocks below go under the same handle, so that
	// they reach the disk together.
	es->s_blocks_count = cpu_to_le32(o_blocks_count + add);
	err = ext3_journal_dirty_metadata(handle, sbi->s_sbh);
	mutex_unlock(&sbi->s_resize_lock);
	{
		// The callee wants a place for the number of blocks it freed; nothing here needs the
		// value.
		unsigned long freed = 0;
		// The new blocks were marked in use when the group was made.
		ext3_free_blocks_sb(handle, sb, o_blocks_count, add, &freed);
	}
	{
		int err2 = ext3_journal_stop(handle);
		if (!err)
			err = err2;
	}
	if (err)
		return err;
	if (ext3_test_opt(sb, DEBUG))
		printk(KERN_DEBUG "EXT3-fs: extended group to %u blocks\n", le32_to_cpu(es->s_blocks_count));
	// Just the super block is copied to the backup groups, as no group was added. Its own block
	// number gives the offset: block 1 with 1 KiB blocks, block 0 with larger ones.
	update_backups(sb, ext3_group_offset(sb, sbi->s_sbh->b_blocknr), (const char *)es, sizeof(ext3_super_block));
	return 0;
}

// The byte is nr / 8 and the bit within it nr % 8, the order the bitmaps have on the disk whatever
// the byte order of the CPU. Bit 10 is mask 0x04 in byte 1.
static void set_bit_le(unsigned long nr, char *map) { map[nr >> 3] |= (char)(1 << (nr & 7)); }

// Sets every bit from start_bit to end_bit.
static void mark_bitmap_end(unsigned long start_bit, unsigned long end_bit, char *bitmap)
{
	// end_bit itself is not set. A full-sized group comes here with both numbers equal and has
	// nothing to mark.
	if (start_bit >= end_bit)
		return;
	unsigned long i;
	// Single bits up to the next byte boundary, then whole bytes. From 1003 to 8192 the loop sets
	// 1003 to 1007, and the fill covers 7184 / 8 = 898 bytes from byte 126 on. The fill counts in
	// whole bytes, so end_bit has to be a multiple of 8.
	for (i = start_bit; i < ((start_bit + 7) & ~7UL) && i < end_bit; i++)
		set_bit_le(i, bitmap);
	if (i < end_bit)
		memset(bitmap + (i >> 3), 0xff, (end_bit - i) >> 3);
}

// A block with write access, zeroed and up to date (not yet journalled).
static buffer_head *bclean(journal_handle *handle, super_block *sb, unsigned long blk)
{
	// The result is a buffer that the caller must release, or an error pointer, never null. The
	// block is not read first, since it is zeroed as a whole.
	buffer_head *bh = __getblk(sb->s_bdev, blk, sb->s_blocksize);
	if (!bh)
		return ERR_PTR(-EIO);
	int err = ext3_journal_get_write_access(handle, bh);
	if (err) {
		brelse(bh);
		return ERR_PTR(err);
	}
	lock_buffer(bh);
	memset(bh->b_data, 0, sb->s_blocksize);
	// Marked before the unlock, so that no later reader replaces the zeroes with what the disk
	// held.
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	return bh;
}

// Both tests take a half-open range: first belongs to it, last does not. Block 24576 is inside
// 16385 to 24577, block 24577 is outside.
static bool outside(unsigned long b, unsigned long first, unsigned long last) { return b < first || b >= last; }
static bool inside(unsigned long b, unsigned long first, unsigned long last) { return b >= first && b < last; }

// Every check of a new group before anything changes; 0 or -EINVAL after
// a warning naming the fault.
static int verify_group_input(super_block *sb, ext3_new_group_data *input)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;
	// The new group begins right where the volume ends now, so the present block count is its
	// first block and end is one past its last.
	unsigned long start = le32_to_cpu(es->s_blocks_count);
	unsigned long end = start + input->blocks_count;
	unsigned group = input->group;
	unsigned long itend = input->inode_table + sbi->s_itb_per_group;
	// A backup group opens with the super block copy, the descriptor blocks in use and the
	// reserved ones. Other groups have none of these, and metaend then equals start.
	unsigned overhead = ext3_bg_has_super(sb, (int)group)
				    ? (1 + ext3_bg_num_gdb(sb, (int)group) + le16_to_cpu(es->s_reserved_gdt_blocks))
				    : 0;
	unsigned long metaend = start + overhead;
	// Two bitmaps, the overhead and the inode table come off the size. With 8192 blocks, 1
	// descriptor block, 256 reserved ones and a 256-block inode table, a backup group has 8192 - 2
	// - 258 - 256 = 7676 free blocks. The type is signed so that a group too small for its
	// metadata shows as negative.
	long free_blocks_count = (long)input->blocks_count - 2 - overhead - (long)sbi->s_itb_per_group;
	buffer_head *bh = nullptr;
	int err = -EINVAL;
	const char *fn = "verify_group_input";

	// Kept in the request: ext3_group_add later writes it to the descriptor and adds it to the
	// free block counter.
	input->free_blocks_count = (unsigned)free_blocks_count;
	if (ext3_test_opt(sb, DEBUG))
		printk(KERN_DEBUG "EXT3-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n",
		       ext3_bg_has_super(sb, (int)group) ? "normal" : "no-super", group, input->blocks_count,
		       (int)free_blocks_count, input->reserved_blocks);

	// Unlocked: the resizer checks the group again under s_resize_lock.
	const unsigned long groups = ext_groups_count(sbi);
	// The first test that holds names the fault, and err becomes 0 just in the last branch. The
	// order matters: the size is bounded before the last block is read, and the places are known
	// to lie in the group before they are compared. The table may be tested against the leading
	// metadata by its ends alone, because that metadata starts with the group, so an overlap has
	// to include the table's first block.
	if (group != groups)
		ext3_warning(sb, fn, "Cannot add at group %u (only %lu groups)", group, groups);
	else if ((start - le32_to_cpu(es->s_first_data_block)) % EXT3_BLOCKS_PER_GROUP(sb))
		ext3_warning(sb, fn, "Last group not full");
	else if (input->reserved_blocks > input->blocks_count / 5)
		ext3_warning(sb, fn, "Reserved blocks too high (%u)", input->reserved_blocks);
	// A group larger than a group would run past its own bitmaps.
	else if (free_blocks_count < 0 || input->blocks_count > EXT3_BLOCKS_PER_GROUP(sb))
		ext3_warning(sb, fn, "Bad blocks count %u", input->blocks_count);
	else if (!(bh = __bread(sb->s_bdev, end - 1, sb->s_blocksize)))
		ext3_warning(sb, fn, "Cannot read last block (%lu)", end - 1);
	else if (outside(input->block_bitmap, start, end))
		ext3_warning(sb, fn, "Block bitmap not in group (block %u)", input->block_bitmap);
	else if (outside(input->inode_bitmap, start, end))
		ext3_warning(sb, fn, "Inode bitmap not in group (block %u)", input->inode_bitmap);
	else if (outside(input->inode_table, start, end) || outside(itend - 1, start, end))
		ext3_warning(sb, fn, "Inode table not in group (blocks %u-%lu)", input->inode_table, itend - 1);
	else if (input->inode_bitmap == input->block_bitmap)
		ext3_warning(sb, fn, "Block bitmap same as inode bitmap (%u)", input->block_bitmap);
	else if (inside(input->block_bitmap, input->inode_table, itend))
		ext3_warning(sb, fn, "Block bitmap (%u) in inode table (%u-%lu)", input->block_bitmap,
			     input->inode_table, itend - 1);
	else if (inside(input->inode_bitmap, input->inode_table, itend))
		ext3_warning(sb, fn, "Inode bitmap (%u) in inode table (%u-%lu)", input->inode_bitmap,
			     input->inode_table, itend - 1);
	else if (inside(input->block_bitmap, start, metaend))
		ext3_warning(sb, fn, "Block bitmap (%u) in GDT table (%lu-%lu)", input->block_bitmap, start,
			     metaend - 1);
	else if (inside(input->inode_bitmap, start, metaend))
		ext3_warning(sb, fn, "Inode bitmap (%u) in GDT table (%lu-%lu)", input->inode_bitmap, start,
			     metaend - 1);
	else if (inside(input->inode_table, start, metaend) || inside(itend - 1, start, metaend))
		ext3_warning(sb, fn, "Inode table (%u-%lu) overlapsGDT table (%lu-%lu)", input->inode_table,
			     itend - 1, start, metaend - 1);
	else
		err = 0;
	brelse(bh);
	return err;
}

// Writes the new group's metadata: its bitmaps, the descriptor copies
// and reserved descriptor blocks of a backup group, a zeroed inode table.
static int setup_new_group_blocks(super_block *sb, ext3_new_group_data *input)
{
	// The blocks written here lie past the volume's present end. Nothing refers to them until
	// ext3_group_add raises the counts, so a failure half way, or a transaction that commits
	// early, leaves the volume as it was.
	ext3_sb_info *sbi = EXT3_SB(sb);
	unsigned long start = ext3_group_first_block_no(sb, input->group);
	unsigned reserved_gdb =
		ext3_bg_has_super(sb, (int)input->group) ? le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks) : 0;
	unsigned long gdblocks = ext3_bg_num_gdb(sb, (int)input->group);
	buffer_head *bh = nullptr;
	unsigned long bit, block;
	int err = 0, err2;

	mutex_lock(&sbi->s_resize_lock);
	journal_handle *handle = ext3_journal_start_sb(sb, EXT3_MAX_TRANS_DATA);
	if (IS_ERR(handle)) {
		mutex_unlock(&sbi->s_resize_lock);
		return PTR_ERR(handle);
	}
	// verify_group_input looked at the group number without the lock. If another resizer has added
	// this group since, its live metadata must not be overwritten.
	if (input->group != sbi->s_groups_count) {
		err = -EBUSY;
		goto exit_journal;
	}
	// The block bitmap stays in bh through most of the function and gains a bit for each metadata
	// block once that block is journalled. It is itself handed to the journal after the last bit
	// is set.
	bh = bclean(handle, sb, input->block_bitmap);
	if (IS_ERR(bh)) {
		err = PTR_ERR(bh);
		bh = nullptr;
		goto exit_journal;
	}
	// This reserves the place of the super block copy. Its content comes later, from
	// update_backups.
	if (ext3_bg_has_super(sb, (int)input->group))
		set_bit_le(0, bh->b_data);

	// The descriptor blocks' copies, then the reserved ones zeroed.
	for (unsigned long i = 0; i < gdblocks; i++) {
		// Block 0 of the group is the super block, so descriptor block i has bit 1 + i.
		bit = 1 + i;
		block = start + bit;
		// bh is passed along because the bitmap is still being changed: if the handle restarts,
		// its write access must be taken in the new transaction.
		err = extend_or_restart_transaction(handle, 1, bh);
		if (err)
			goto exit_bh;
		buffer_head *gdb = __getblk(sb->s_bdev, block, sb->s_blocksize);
		if (!gdb) {
			err = -EIO;
			goto exit_bh;
		}
		err = ext3_journal_get_write_access(handle, gdb);
		if (err) {
			brelse(gdb);
			goto exit_bh;
		}
		lock_buffer(gdb);
		// This is the state before the new group is added. The one descriptor block that
		// ext3_group_add then changes is sent out again by update_backups.
		memcpy(gdb->b_data, sbi->s_group_desc[i]->b_data, gdb->b_size);
		set_buffer_uptodate(gdb);
		unlock_buffer(gdb);
		err = ext3_journal_dirty_metadata(handle, gdb);
		brelse(gdb);
		if (err)
			goto exit_bh;
		set_bit_le(bit, bh->b_data);
	}
	for (unsigned long i = 0; i < reserved_gdb; i++) {
		// The reserved blocks follow those in use. With 2 descriptor blocks they start at bit 3.
		bit = gdblocks + 1 + i;
		err = extend_or_restart_transaction(handle, 1, bh);
		if (err)
			goto exit_bh;
		buffer_head *gdb = bclean(handle, sb, start + bit);
		if (IS_ERR(gdb)) {
			err = PTR_ERR(gdb);
			goto exit_bh;
		}
		err = ext3_journal_dirty_metadata(handle, gdb);
		brelse(gdb);
		if (err)
			goto exit_bh;
		set_bit_le(bit, bh->b_data);
	}
	// The bitmaps may lie elsewhere in the group than the leading metadata, so their bits come
	// from their distance to the group's first block.
	set_bit_le(input->block_bitmap - start, bh->b_data);
	set_bit_le(input->inode_bitmap - start, bh->b_data);
	// The table is zeroed through the journal block by block, so that old disk content can't pass
	// for inodes. A long table uses more credits than one handle gets, hence the check in the
	// loop.
	for (unsigned long i = 0; i < sbi->s_itb_per_group; i++) {
		block = input->inode_table + i;
		err = extend_or_restart_transaction(handle, 1, bh);
		if (err)
			goto exit_bh;
		buffer_head *it = bclean(handle, sb, block);
		if (IS_ERR(it)) {
			err = PTR_ERR(it);
			goto exit_bh;
		}
		err = ext3_journal_dirty_metadata(handle, it);
		brelse(it);
		if (err)
			goto exit_bh;
		set_bit_le(block - start, bh->b_data);
	}
	// Two blocks are still to be journalled: this block bitmap and the inode bitmap.
	err = extend_or_restart_transaction(handle, 2, bh);
	if (err)
		goto exit_bh;
	// In a group shorter than a full one, the bits past its end are marked in use, so they can't
	// be allocated. ext3_group_extend counts on these marks when it frees that range later.
	mark_bitmap_end(input->blocks_count, EXT3_BLOCKS_PER_GROUP(sb), bh->b_data);
	err = ext3_journal_dirty_metadata(handle, bh);
	if (err)
		goto exit_bh;
	brelse(bh);
	bh = bclean(handle, sb, input->inode_bitmap);
	if (IS_ERR(bh)) {
		err = PTR_ERR(bh);
		bh = nullptr;
		goto exit_journal;
	}
	// The bitmap block has room for more inodes than a group holds. The surplus bits are set, and
	// the real inodes stay zero, which is free.
	mark_bitmap_end(EXT3_INODES_PER_GROUP(sb), sb->s_blocksize * 8, bh->b_data);
	err = ext3_journal_dirty_metadata(handle, bh);
exit_bh:
	brelse(bh);
exit_journal:
	mutex_unlock(&sbi->s_resize_lock);
	err2 = ext3_journal_stop(handle);
	return err ? err : err2;
}

// The number of backup groups a reserved descriptor block lists, each
// word naming the same block in the next backup group.
static int verify_reserved_gdb(super_block *sb, buffer_head *primary)
{
	// Example with 8192 blocks per group: reserved block 3 must list 8195, 24579, 40963 and so on,
	// that is block 3 of groups 1, 3, 5 and on. The count returned is also the index of the next
	// unused entry, where reserve_backup_gdb puts a new group.
	unsigned long blk = primary->b_blocknr;
	unsigned end = EXT3_SB(sb)->s_groups_count, three = 1, five = 5, seven = 7, grp;
	const __le32 *p = (const __le32 *)primary->b_data;
	int gdbackups = 0;
	while ((grp = ext3_list_backups(sb, &three, &five, &seven)) < end) {
		unsigned long want = grp * EXT3_BLOCKS_PER_GROUP(sb) + blk;
		// Checked before the next word is read, so that a volume with more backup groups than a
		// block has entries can't lead past the buffer. A 1 KiB block has 256 entries.
		if (gdbackups >= (int)EXT3_ADDR_PER_BLOCK(sb))
			return -EFBIG;
		if (le32_to_cpu(*p++) != want) {
			ext3_warning(sb, "verify_reserved_gdb", "reserved GDT %lu missing grp %d (%lu)", blk, grp, want);
			return -EINVAL;
		}
		gdbackups++;
	}
	return gdbackups;
}

// Brings the next reserved descriptor block into use for a new group.
static int add_new_gdb(journal_handle *handle, struct inode *inode, ext3_new_group_data *input,
		       buffer_head **primary, buffer_head ***retired)
{
	// The caller comes here when the group is the first of a new descriptor block. On success
	// *primary is that block, now owned by s_group_desc, and *retired is the old pointer array,
	// which the caller must free. On failure *primary is null and the array in use is unchanged.
	super_block *sb = inode->i_sb;
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;
	// With 32 descriptors per block, group 64 starts descriptor block 2. With the super block in
	// block 1, that is block 1 + 1 + 2 = 4.
	unsigned long gdb_num = input->group / EXT3_DESC_PER_BLOCK(sb);
	unsigned long gdblock = sbi->s_sbh->b_blocknr + 1 + gdb_num;
	buffer_head **n_group_desc, *dind;
	ext3_iloc iloc;
	__le32 *data;
	int gdbackups, err;

	if (ext3_test_opt(sb, DEBUG))
		printk(KERN_DEBUG "EXT3-fs: ext3_add_new_gdb: adding group block %lu\n", gdb_num);
	// The reserved blocks that the resize inode maps are those after the primary super block.
	// Mounted from a backup, gdblock would point into another group.
	if (sbi->s_sbh->b_blocknr != le32_to_cpu(es->s_first_data_block)) {
		ext3_warning(sb, "add_new_gdb", "won't resize using backup superblock at %llu",
			     (unsigned long long)sbi->s_sbh->b_blocknr);
		return -EPERM;
	}
	*primary = __bread(sb->s_bdev, gdblock, sb->s_blocksize);
	if (!*primary)
		return -EIO;
	gdbackups = verify_reserved_gdb(sb, *primary);
	if (gdbackups < 0) {
		err = gdbackups;
		goto exit_bh;
	}
	dind = __bread(sb->s_bdev, le32_to_cpu(EXT3_I(inode)->i_data[EXT3_DIND_BLOCK]), sb->s_blocksize);
	if (!dind) {
		err = -EIO;
		goto exit_bh;
	}
	data = (__le32 *)dind->b_data;
	// The resize inode's double-indirect block must name this very block in its slot. Otherwise
	// the block may belong to something else and can't be taken for descriptors.
	if (le32_to_cpu(data[gdb_num % EXT3_ADDR_PER_BLOCK(sb)]) != gdblock) {
		ext3_warning(sb, "add_new_gdb", "new group %u GDT block %lu not reserved", input->group, gdblock);
		err = -EINVAL;
		goto exit_dind;
	}
	// Write access to the super block, the reserved block, the mapping block and the inode is
	// taken before the first change, and the labels at the end give it back in reverse order.
	err = ext3_journal_get_write_access(handle, sbi->s_sbh);
	if (err)
		goto exit_dind;
	err = ext3_journal_get_write_access(handle, *primary);
	if (err)
		goto exit_sbh;
	err = ext3_journal_get_write_access(handle, dind);
	if (err)
		goto exit_primary;
	err = ext3_reserve_inode_write(handle, inode, &iloc);
	if (err)
		goto exit_dindj;
	// No file system re-entry is allowed for this allocation: it runs under an open handle, and
	// reclaim that came back here could wait for that same transaction.
	n_group_desc = (buffer_head **)kmalloc((gdb_num + 1) * sizeof(buffer_head *), GFP_NOFS);
	if (!n_group_desc) {
		err = -ENOMEM;
		ext3_warning(sb, "add_new_gdb", "not enough memory for %lu groups", gdb_num + 1);
		brelse(iloc.bh);
		goto exit_dindj;
	}

	// Nothing can fail from here on.
	data[gdb_num % EXT3_ADDR_PER_BLOCK(sb)] = 0;
	(void)ext3_journal_dirty_metadata(handle, dind);
	brelse(dind);
	// The resize inode gives up the block and its copy in each backup group. i_blocks counts
	// 512-byte units: with 3 backups and 1 KiB blocks, (3 + 1) * 2 = 8 units go.
	inode->i_blocks -= (u64)(gdbackups + 1) * (sb->s_blocksize >> 9);
	(void)ext3_mark_iloc_dirty(handle, inode, &iloc);
	// Until now the block held the list of its backups. As a descriptor block it has to start out
	// empty.
	memset((*primary)->b_data, 0, sb->s_blocksize);
	(void)ext3_journal_dirty_metadata(handle, *primary);
	{
		buffer_head **o_group_desc = sbi->s_group_desc;
		// The new array is complete before it is published, so a reader that follows the pointer
		// sees the old array or the whole new one.
		memcpy(n_group_desc, o_group_desc, sbi->s_gdb_count * sizeof(buffer_head *));
		n_group_desc[gdb_num] = *primary;
		rcu_assign_pointer(sbi->s_group_desc, n_group_desc);
		// From here on ext3_bg_num_gdb reports one descriptor block more for each backup group,
		// while the count of reserved ones goes down by one below.
		sbi->s_gdb_count++;
		// Readers look the old array up without a lock: the caller frees
		// it after a grace period, once its handle is stopped.
		*retired = o_group_desc;
	}
	le16_add_cpu(&es->s_reserved_gdt_blocks, -1);
	(void)ext3_journal_dirty_metadata(handle, sbi->s_sbh);
	return 0;

exit_dindj:
	journal_release_buffer(handle, dind);
exit_primary:
	journal_release_buffer(handle, *primary);
exit_sbh:
	journal_release_buffer(handle, sbi->s_sbh);
exit_dind:
	brelse(dind);
exit_bh:
	// The block has not joined s_group_desc on these paths, so its reference is dropped here.
	brelse(*primary);
	*primary = nullptr;
	return err;
}

// Records the new backup group's reserved descriptor blocks in the
// resize inode's reserved primary blocks.
static int reserve_backup_gdb(journal_handle *handle, struct inode *inode, ext3_new_group_data *input)
{
	// Works in three passes: read and check all the reserved primary blocks, take write access to
	// them, then change them. A fault found in the first two leaves the lists as they were.
	super_block *sb = inode->i_sb;
	ext3_sb_info *sbi = EXT3_SB(sb);
	unsigned reserved_gdb = le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks);
	buffer_head *dind;
	ext3_iloc iloc;
	int gdbackups = 0, err = 0;
	// The number of buffers held in primary; the cleanup releases that many.
	unsigned res = 0;

	buffer_head **primary = (buffer_head **)kmalloc(reserved_gdb * sizeof(buffer_head *), GFP_NOFS);
	if (!primary)
		return -ENOMEM;
	dind = __bread(sb->s_bdev, le32_to_cpu(EXT3_I(inode)->i_data[EXT3_DIND_BLOCK]), sb->s_blocksize);
	if (!dind) {
		err = -EIO;
		goto exit_free;
	}
	{
		// The reserved blocks follow the descriptor blocks in use: super block 1 and 2 descriptor
		// blocks put the first one at block 4. The resize inode's slots are used as a ring,
		// starting at the slot of s_gdb_count and going back to 0 at the end of the block.
		unsigned long blk = sbi->s_sbh->b_blocknr + 1 + sbi->s_gdb_count;
		__le32 *base = (__le32 *)dind->b_data, *end = base + EXT3_ADDR_PER_BLOCK(sb);
		__le32 *data = base + sbi->s_gdb_count % EXT3_ADDR_PER_BLOCK(sb);
		for (res = 0; res < reserved_gdb; res++, blk++) {
			if (le32_to_cpu(*data) != blk) {
				ext3_warning(sb, "reserve_backup_gdb", "reserved block %lu not at offset %ld", blk,
					     (long)(data - base));
				err = -EINVAL;
				goto exit_bh;
			}
			primary[res] = __bread(sb->s_bdev, blk, sb->s_blocksize);
			if (!primary[res]) {
				err = -EIO;
				goto exit_bh;
			}
			gdbackups = verify_reserved_gdb(sb, primary[res]);
			// The new entry goes after those listed: it must fit.
			if (gdbackups >= 0 && gdbackups >= (int)EXT3_ADDR_PER_BLOCK(sb))
				gdbackups = -EFBIG;
			if (gdbackups < 0) {
				// res does not count this buffer yet, so the cleanup below would miss it.
				brelse(primary[res]);
				err = gdbackups;
				goto exit_bh;
			}
			if (++data >= end)
				data = base;
		}
	}
	for (unsigned i = 0; i < reserved_gdb; i++) {
		err = ext3_journal_get_write_access(handle, primary[i]);
		if (err) {
			// Access was gained for the entries before i, and these give it back.
			while (i-- > 0)
				journal_release_buffer(handle, primary[i]);
			goto exit_bh;
		}
	}
	err = ext3_reserve_inode_write(handle, inode, &iloc);
	if (err)
		goto exit_bh;
	{
		// The new entry is the same place in the new group. For group 27 and reserved block 4 it
		// is 27 * 8192 + 4 = 221188, stored at index 6, after groups 1, 3, 5, 7, 9 and 25.
		unsigned long blk = (unsigned long)input->group * EXT3_BLOCKS_PER_GROUP(sb);
		for (unsigned i = 0; i < reserved_gdb; i++) {
			__le32 *data = (__le32 *)primary[i]->b_data;
			data[gdbackups] = cpu_to_le32(blk + primary[i]->b_blocknr);
			int err2 = ext3_journal_dirty_metadata(handle, primary[i]);
			if (!err)
				err = err2;
		}
	}
	// The inode now owns one more block for each reserved block, again counted in 512-byte units.
	inode->i_blocks += (u64)reserved_gdb * (sb->s_blocksize >> 9);
	(void)ext3_mark_iloc_dirty(handle, inode, &iloc);
exit_bh:
	while (res-- > 0)
		brelse(primary[res]);
	brelse(dind);
exit_free:
	kfree(primary);
	return err;
}

// The group's blocks are first written while they are still outside the volume, then a second
// handle links the group in through the descriptor and the super block, and the backups follow
// last. input->free_blocks_count is filled in on the way by verify_group_input.
extern "C" int ext3_group_add(super_block *sb, ext3_new_group_data *input)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;
	unsigned reserved_gdb =
		ext3_bg_has_super(sb, (int)input->group) ? le16_to_cpu(es->s_reserved_gdt_blocks) : 0;
	unsigned long gdb_num = input->group / EXT3_DESC_PER_BLOCK(sb);
	unsigned long gdb_off = input->group % EXT3_DESC_PER_BLOCK(sb);
	buffer_head *primary = nullptr, **o_group_desc = nullptr;
	struct inode *inode = nullptr;
	journal_handle *handle;
	int err, err2;

	// With SPARSE_SUPER a group that opens a descriptor block, such as 32 or 64 with 32
	// descriptors per block, has an even number and so holds no backups. Without it such a group
	// would be a backup group too.
	if (gdb_off == 0 && !EXT3_HAS_RO_COMPAT_FEATURE(sb, EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
		ext3_warning(sb, "ext3_group_add", "Can't resize non-sparse filesystem further");
		return -EPERM;
	}
	// The sums are made in 64 bits, so that they can pass the 32-bit limit of the disk fields and
	// be caught instead of wrapping.
	if ((u64)le32_to_cpu(es->s_blocks_count) + input->blocks_count > 0xFFFFFFFFULL) {
		ext3_warning(sb, "ext3_group_add", "blocks_count overflow\n");
		return -EINVAL;
	}
	if ((u64)le32_to_cpu(es->s_inodes_count) + EXT3_INODES_PER_GROUP(sb) > 0xFFFFFFFFULL) {
		ext3_warning(sb, "ext3_group_add", "inodes_count overflow\n");
		return -EINVAL;
	}
	// The resize inode is needed in two cases: a backup group adds its reserved blocks to the
	// inode's lists, and a new descriptor block is taken out of them. Other groups go without it.
	if (reserved_gdb || gdb_off == 0) {
		if (!EXT3_HAS_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_RESIZE_INODE) ||
		    !le16_to_cpu(es->s_reserved_gdt_blocks)) {
			ext3_warning(sb, "ext3_group_add", "No reserved GDT blocks, can't resize");
			return -EPERM;
		}
		inode = ext3_iget(sb, EXT3_RESIZE_INO);
		if (IS_ERR(inode)) {
			ext3_warning(sb, "ext3_group_add", "Error opening resize inode");
			return PTR_ERR(inode);
		}
	}
	err = verify_group_input(sb, input);
	if (err)
		goto exit_put;
	err = setup_new_group_blocks(sb, input);
	if (err)
		goto exit_put;

	mutex_lock(&sbi->s_resize_lock);
	// The credits match the blocks changed below. A backup group changes the super block, the
	// descriptor block, the resize inode and each reserved block. A new descriptor block changes
	// the super block, that block, the mapping block and the inode, which makes 4.
	handle = ext3_journal_start_sb(sb, ext3_bg_has_super(sb, (int)input->group) ? 3 + (int)reserved_gdb : 4);
	if (IS_ERR(handle)) {
		mutex_unlock(&sbi->s_resize_lock);
		err = PTR_ERR(handle);
		goto exit_put;
	}
	// The lock was free since setup_new_group_blocks returned, so another resizer may have added
	// this group in between.
	if (input->group != sbi->s_groups_count) {
		ext3_warning(sb, "ext3_group_add", "multiple resizers run on filesystem!");
		err = -EBUSY;
		goto exit_journal;
	}
	err = ext3_journal_get_write_access(handle, sbi->s_sbh);
	if (err)
		goto exit_journal;
	// A group in the middle of a descriptor block uses a buffer that s_group_desc holds already;
	// no extra reference is taken or dropped for it.
	if (gdb_off) {
		primary = sbi->s_group_desc[gdb_num];
		err = ext3_journal_get_write_access(handle, primary);
		if (err)
			goto exit_journal;
		if (reserved_gdb && ext3_bg_num_gdb(sb, (int)input->group)) {
			err = reserve_backup_gdb(handle, inode, input);
			if (err)
				goto exit_journal;
		}
	} else {
		err = add_new_gdb(handle, inode, input, &primary, &o_group_desc);
		if (err)
			goto exit_journal;
	}
	{
		// The group's slot in its descriptor block: with 32 per block, group 65 is slot 1 of block
		// 2.
		ext3_group_desc *gdp = (ext3_group_desc *)primary->b_data + gdb_off;
		memset(gdp, 0, sizeof(*gdp));
		gdp->bg_block_bitmap = cpu_to_le32(input->block_bitmap);
		gdp->bg_inode_bitmap = cpu_to_le32(input->inode_bitmap);
		gdp->bg_inode_table = cpu_to_le32(input->inode_table);
		gdp->bg_free_blocks_count = cpu_to_le16(input->free_blocks_count);
		gdp->bg_free_inodes_count = cpu_to_le16(EXT3_INODES_PER_GROUP(sb));
	}
	// The totals go up before s_groups_count does. ext3_statfs allows for this moment when it
	// decides whether to cache the overhead.
	le32_add_cpu(&es->s_blocks_count, (s32)input->blocks_count);
	le32_add_cpu(&es->s_inodes_count, (s32)EXT3_INODES_PER_GROUP(sb));
	// The group must be whole before allocators can see it.
	__atomic_store_n(&sbi->s_groups_count, sbi->s_groups_count + 1, __ATOMIC_RELEASE);
	(void)ext3_journal_dirty_metadata(handle, primary);
	le32_add_cpu(&es->s_r_blocks_count, input->reserved_blocks);
	percpu_counter_add(&sbi->s_freeblocks_counter, input->free_blocks_count);
	percpu_counter_add(&sbi->s_freeinodes_counter, EXT3_INODES_PER_GROUP(sb));
	// The super block goes to the journal after the last of its fields has changed.
	err = ext3_journal_dirty_metadata(handle, sbi->s_sbh);
exit_journal:
	mutex_unlock(&sbi->s_resize_lock);
	err2 = ext3_journal_stop(handle);
	// The wait for readers of the old array can be long, so it comes after the lock and the handle
	// are gone.
	if (o_group_desc) {
		synchronize_rcu();
		kfree(o_group_desc);
	}
	if (!err)
		err = err2;
	if (!err) {
		// The backups are rewritten once the group has been added without error. Both the super
		// block and the one changed descriptor block go out; a failure there gives a warning and
		// does not change the result.
		update_backups(sb, ext3_group_offset(sb, sbi->s_sbh->b_blocknr), (const char *)es,
			       sizeof(ext3_super_block));
		update_backups(sb, ext3_group_offset(sb, primary->b_blocknr), primary->b_data, primary->b_size);
	}
exit_put:
	if (inode)
		iput(inode);
	return err;
}
