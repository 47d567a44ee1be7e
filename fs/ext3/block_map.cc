// ext3's block map: 12 direct blocks and three levels of indirect blocks,
// looked up and filled on demand inside a journal handle, and cut back by
// a truncate that spans as many transactions as it needs.
#include "fs/ext3/ext3.h"
#include "fs/ext_common/balloc.h"
#include "fs/ext_common/block_path.h"
#include "fs/ext_common/truncate.h"
#include "fs/ext2/policy.h"
#include "vorix/errno.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

static int ext3_block_to_path(struct inode *inode, long i_block, int offsets[4], int *boundary)
{
	const char *why = nullptr;
	int n = ext_block_to_path(EXT3_ADDR_PER_BLOCK_BITS(inode->i_sb), i_block, offsets, boundary, &why);
	if (!n)
		ext3_warning(inode->i_sb, "ext3_block_to_path", "%s", why);
	return n;
}

static bool ext3_block_in_volume(super_block *sb, unsigned long blk)
{
	return blk >= le32_to_cpu(EXT3_SB(sb)->s_es->s_first_data_block) &&
	       blk < le32_to_cpu(EXT3_SB(sb)->s_es->s_blocks_count);
}

static Indirect *ext3_get_branch(struct inode *inode, int depth, int *offsets, Indirect chain[4], int *err)
{
	super_block *sb = inode->i_sb;
	return ext_get_branch(
		EXT3_I(inode)->i_data, depth, offsets, chain, err,
		[&](unsigned long blk) {
			if (ext3_block_in_volume(sb, blk))
				return false;
			ext3_error(sb, "ext3_get_branch", "block %lu outside the volume in inode %lu", blk, inode->i_ino);
			return true;
		},
		[&](unsigned long blk) { return ext3_sb_bread(sb, blk); }, ext_map_unlocked{});
}

// Tells the analysis that the caller holding the inode's truncate_mutex
// runs this callback of its walk. Generates no code.
static inline void ext3_truncate_mutex_held(struct inode *inode)
	__asserts_held(&EXT3_I(inode)->truncate_mutex)
{
	(void)inode;
}

static ext3_fsblk_t ext3_find_goal(struct inode *inode, long block, Indirect *ind)
	__requires(&EXT3_I(inode)->truncate_mutex)
{
	ext3_inode_info *ei = EXT3_I(inode);
	ext3_block_alloc_info *info = EXT3_I(inode)->i_block_alloc_info;
	if (info && block == (long)info->last_alloc_logical_block + 1 && info->last_alloc_physical_block)
		return info->last_alloc_physical_block + 1;
	__le32 *start = ind->bh ? (__le32 *)ind->bh->b_data : ei->i_data;
	for (__le32 *p = ind->p - 1; p >= start; p--)
		if (*p)
			return le32_to_cpu(*p);
	if (ind->bh)
		return ind->bh->b_blocknr;
	ext3_fsblk_t bg_start = ext3_group_first_block_no(inode->i_sb, ei->i_block_group);
	ext3_fsblk_t colour = (current->pid % 16) * (EXT3_BLOCKS_PER_GROUP(inode->i_sb) / 16);
	return bg_start + colour;
}

// Allocates the missing indirect blocks and a run of up to *blks data
// blocks, links them below each other (the top is linked by the splice);
// *blks becomes the run's length.
static int ext3_alloc_branch(journal_handle *handle, struct inode *inode, int indirect_blks, int *blks,
			     ext3_fsblk_t goal, int *offsets, Indirect *branch)
	__requires(&EXT3_I(inode)->truncate_mutex)
{
	int blocksize = inode->i_sb->s_blocksize;
	ext3_fsblk_t new_blocks[4];
	int err = 0, n = 1;

	int num = ext_alloc_blocks(
		[handle, inode](unsigned long g, unsigned long *count, int *e) {
			ext3_truncate_mutex_held(inode);
			return ext3_new_blocks(handle, inode, g, count, e);
		},
		[handle, inode](unsigned long b) { ext3_free_blocks(handle, inode, b, 1); }, goal, indirect_blks, *blks,
		new_blocks, &err);
	if (err)
		return err;
	branch[0].key = cpu_to_le32(new_blocks[0]);
	for (n = 1; n <= indirect_blks; n++) {
		buffer_head *bh = ext3_sb_getblk(inode->i_sb, new_blocks[n - 1]);
		if (!bh) {
			err = -EIO;
			goto failed;
		}
		branch[n].bh = bh;
		lock_buffer(bh);
		err = ext3_journal_get_create_access(handle, bh);
		if (err) {
			unlock_buffer(bh);
			brelse(bh);
			branch[n].bh = nullptr;
			goto failed;
		}
		memset(bh->b_data, 0, blocksize);
		branch[n].p = (__le32 *)bh->b_data + offsets[n];
		branch[n].key = cpu_to_le32(new_blocks[n]);
		*branch[n].p = branch[n].key;
		if (n == indirect_blks) {
			ext3_fsblk_t current_block = new_blocks[n];
			for (int i = 1; i < num; i++)
				*(branch[n].p + i) = cpu_to_le32(++current_block);
		}
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		err = ext3_journal_dirty_metadata(handle, bh);
		if (err) {
			n++;
			goto failed;
		}
	}
	*blks = num;
	return 0;

failed:
	// Nothing points at the new blocks yet: forget their journalled
	// copies and give every block of the branch back.
	for (int i = 1; i < n; i++)
		(void)ext3_journal_forget(handle, branch[i].bh);
	for (int i = 0; i < indirect_blks; i++)
		ext3_free_blocks(handle, inode, new_blocks[i], 1);
	ext3_free_blocks(handle, inode, new_blocks[indirect_blks], (unsigned long)num);
	return err;
}

static int ext3_splice_branch(journal_handle *handle, struct inode *inode, long block, Indirect *where, int num,
			      int blks) __requires(&EXT3_I(inode)->truncate_mutex)
{
	ext3_block_alloc_info *info = EXT3_I(inode)->i_block_alloc_info;
	int err = 0;
	if (where->bh) {
		err = ext3_journal_get_write_access(handle, where->bh);
		if (err)
			goto err_out;
	}
	*where->p = where->key;
	// Spliced straight into the last level: the run's other keys follow.
	if (num == 0 && blks > 1) {
		ext3_fsblk_t current_block = le32_to_cpu(where->key) + 1;
		for (int i = 1; i < blks; i++)
			*(where->p + i) = cpu_to_le32(current_block++);
	}
	if (info) {
		info->last_alloc_logical_block = block + blks - 1;
		info->last_alloc_physical_block = le32_to_cpu(where[num].key) + blks - 1;
	}
	inode->i_ctime = current_fs_time(inode->i_sb);
	EXT3_I(inode)->i_datasync_tid = handle->h_transaction->t_tid;
	(void)ext3_mark_inode_dirty(handle, inode);
	if (where->bh) {
		err = ext3_journal_dirty_metadata(handle, where->bh);
		if (err)
			goto err_out;
	}
	return 0;
err_out:
	for (int i = 1; i <= num; i++) {
		(void)ext3_journal_forget(handle, where[i].bh);
		ext3_free_blocks(handle, inode, le32_to_cpu(where[i - 1].key), 1);
	}
	ext3_free_blocks(handle, inode, le32_to_cpu(where[num].key), (unsigned long)blks);
	return err;
}

// Direct writes start their own handle per mapping call.
static constexpr unsigned EXT3_DIO_MAX_BLOCKS = 4096;
static constexpr int EXT3_DIO_CREDITS = 25;

extern "C" {

int ext3_get_blocks_handle(journal_handle *handle, struct inode *inode, sector_t iblock, unsigned long maxblocks,
			   buffer_head *bh_result, int create)
{
	int err = -EIO;
	int offsets[4];
	Indirect chain[4];
	Indirect *partial;
	int blocks_to_boundary = 0;
	int depth;
	int count = 0;

	depth = ext3_block_to_path(inode, iblock, offsets, &blocks_to_boundary);
	if (depth == 0)
		goto out;
	partial = ext3_get_branch(inode, depth, offsets, chain, &err);
	if (!partial) {
		ext3_fsblk_t first_block = le32_to_cpu(chain[depth - 1].key);
		if (!ext3_block_in_volume(inode->i_sb, first_block)) {
			ext3_error(inode->i_sb, "ext3_get_blocks_handle", "block %lu outside the volume in inode %lu",
				   first_block, inode->i_ino);
			err = -EIO;
			partial = chain + depth - 1;
			goto cleanup;
		}
		clear_buffer_new(bh_result);
		count = ext_mapped_run(chain, depth, (int)maxblocks, blocks_to_boundary);
		if (count > 0)
			goto got_it;
		// A truncate may have cut the chain meanwhile: look again.
		err = count;
		count = 0;
		partial = chain + depth - 1;	// so its buffers are released
	}
	// A reader that met a changing chain looks again too, under the
	// lock, rather than failing its read with EAGAIN.
	if ((!create && err != -EAGAIN) || err == -EIO)
		goto cleanup;

	mutex_lock(&EXT3_I(inode)->truncate_mutex);
	// Look again under the lock: another writer may have filled it.
	ext_release_chain(chain, partial);
	partial = ext3_get_branch(inode, depth, offsets, chain, &err);
	if (partial && !create) {
		mutex_unlock(&EXT3_I(inode)->truncate_mutex);
		goto cleanup;
	}
	if (!partial) {
		mutex_unlock(&EXT3_I(inode)->truncate_mutex);
		if (err)
			goto cleanup;
		count = 1;
		clear_buffer_new(bh_result);
		goto got_it;
	}
	if (err) {
		mutex_unlock(&EXT3_I(inode)->truncate_mutex);
		goto cleanup;
	}
	if (S_ISREG(inode->i_mode) && !EXT3_I(inode)->i_block_alloc_info)
		ext3_init_block_alloc_info(inode);
	{
		ext3_fsblk_t goal = ext3_find_goal(inode, iblock, partial);
		int indirect_blks = (chain + depth) - partial - 1;
		count = ext_blks_to_allocate(partial, indirect_blks, maxblocks, blocks_to_boundary);
		err = ext3_alloc_branch(handle, inode, indirect_blks, &count, goal, offsets + (partial - chain),
					partial);
		if (!err)
			err = ext3_splice_branch(handle, inode, iblock, partial, indirect_blks, count);
	}
	mutex_unlock(&EXT3_I(inode)->truncate_mutex);
	if (err)
		goto cleanup;
	set_buffer_new(bh_result);
got_it:
	map_bh(bh_result, inode->i_sb->s_bdev, le32_to_cpu(chain[depth - 1].key));
	if (count > blocks_to_boundary)
		set_buffer_boundary(bh_result);
	err = count;
	partial = chain + depth - 1;
cleanup:
	ext_release_chain(chain, partial);
out:
	return err;
}

// Maps (and with create, allocates) under the caller's handle; a writer
// without one gets a handle here (direct writes).
int ext3_get_block(struct inode *inode, sector_t iblock, buffer_head *bh_result, int create)
{
	journal_handle *handle = journal_current_handle();
	unsigned max_blocks = bh_result->b_size >> inode->i_blkbits;
	if (!max_blocks)
		max_blocks = 1;
	bool started = false;
	if (create && !handle) {
		// One call maps one run in one group: a bitmap, its descriptor,
		// the super block, the chain and the inode fit in these credits.
		if (max_blocks > EXT3_DIO_MAX_BLOCKS)
			max_blocks = EXT3_DIO_MAX_BLOCKS;
		handle = ext3_journal_start(inode, EXT3_DIO_CREDITS);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		started = true;
	}
	int ret = ext3_get_blocks_handle(handle, inode, iblock, max_blocks, bh_result, create);
	if (ret > 0) {
		bh_result->b_size = (size_t)ret << inode->i_blkbits;
		ret = 0;
	}
	if (started) {
		int err = ext3_journal_stop(handle);
		if (!ret)
			ret = err;
	}
	return ret;
}

buffer_head *ext3_getblk(journal_handle *handle, struct inode *inode, long block, int create, int *errp)
{
	buffer_head dummy = {};
	dummy.b_state = 0;
	dummy.b_blocknr = -1000;
	dummy.b_size = 1 << inode->i_blkbits;
	int err = ext3_get_blocks_handle(handle, inode, block, 1, &dummy, create);
	if (err > 0)
		err = 0;
	*errp = err;
	if (!err && buffer_mapped(&dummy)) {
		buffer_head *bh = ext3_sb_getblk(inode->i_sb, dummy.b_blocknr);
		if (!bh) {
			*errp = -EIO;
			return nullptr;
		}
		if (buffer_new(&dummy)) {
			// A new metadata block: no stale contents may show.
			lock_buffer(bh);
			int fatal = ext3_journal_get_create_access(handle, bh);
			if (!fatal && !buffer_uptodate(bh)) {
				memset(bh->b_data, 0, inode->i_sb->s_blocksize);
				set_buffer_uptodate(bh);
			}
			unlock_buffer(bh);
			int err2 = ext3_journal_dirty_metadata(handle, bh);
			if (!fatal)
				fatal = err2;
			if (fatal) {
				*errp = fatal;
				brelse(bh);
				bh = nullptr;
			}
		}
		return bh;
	}
	return nullptr;
}

buffer_head *ext3_bread(journal_handle *handle, struct inode *inode, int block, int create, int *err)
{
	buffer_head *bh = ext3_getblk(handle, inode, block, create, err);
	if (!bh)
		return bh;
	if (buffer_uptodate(bh))
		return bh;
	ll_rw_block(READ, 1, &bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	put_bh(bh);
	*err = -EIO;
	return nullptr;
}

// A block leaves the file: metadata (and data in journal mode) is revoked
// so that replay cannot bring back its old contents over a new owner.
// A volume journalling all data needs no revoke, every later owner of the
// block logging it too; and a journal of the first format, which such a
// volume may have, cannot hold revoke records at all.
int ext3_forget(journal_handle *handle, int is_metadata, struct inode *inode, buffer_head *bh,
		ext3_fsblk_t blocknr)
{
	if ((EXT3_SB(inode->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_JOURNAL_DATA ||
	    (!is_metadata && !ext3_should_journal_data(inode))) {
		if (bh)
			return ext3_journal_forget(handle, bh);
		return 0;
	}
	int err = ext3_journal_revoke(handle, blocknr, bh);
	if (err)
		ext3_abort(inode->i_sb, __func__, "error %d when attempting revoke", err);
	return err;
}

long long ext3_max_size(int bits) { return ext2_max_size(bits); }

int ext3_blocks_for_truncate(struct inode *inode)
{
	unsigned long needed = inode->i_blocks >> (inode->i_sb->s_blocksize_bits - 9);
	if (needed < 2)
		needed = 2;
	if (needed > EXT3_MAX_TRANS_DATA)
		needed = EXT3_MAX_TRANS_DATA;
	return EXT3_DATA_TRANS_BLOCKS(inode->i_sb) + needed;
}

int ext3_writepage_trans_blocks(struct inode *inode)
{
	int bpp = PAGE_SIZE >> inode->i_blkbits;
	int indirects = (EXT3_NDIR_BLOCKS % bpp) ? 5 : 3;
	int ret;
	if (ext3_should_journal_data(inode))
		ret = 3 * (bpp + indirects) + 2;
	else
		ret = 2 * (bpp + indirects) + 2;
	return ret;
}

}	// extern "C"

// ---- Truncation ----

// Keeps the handle able to log what comes next: extends it, or commits
// what is done (the inode first) and goes on in a new one.
static int try_to_extend_transaction(journal_handle *handle, struct inode *inode)
{
	if (handle->h_buffer_credits > (int)EXT3_RESERVE_TRANS_BLOCKS)
		return 0;
	if (!journal_extend(handle, ext3_blocks_for_truncate(inode)))
		return 0;
	return 1;
}

// The restart may wait for the running transaction to commit, and that
// commit waits for every handle in it, among them a page write-back
// waiting for truncate_mutex to map a block: the mutex is let go across
// the restart. Nothing can map a block past the size meanwhile: writers
// hold the inode's mutex and the page cache beyond the size is gone.
static void truncate_restart_transaction(journal_handle *handle, struct inode *inode)
	__requires(&EXT3_I(inode)->truncate_mutex)
{
	(void)ext3_mark_inode_dirty(handle, inode);
	mutex_unlock(&EXT3_I(inode)->truncate_mutex);
	(void)journal_restart(handle, ext3_blocks_for_truncate(inode));
	mutex_lock(&EXT3_I(inode)->truncate_mutex);
}

// Whether no file may own blk: its group's own metadata, or the journal.
static bool ext3_block_is_metadata(super_block *sb, unsigned long blk)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	const ext_meta_layout l = {sb, sbi->s_es, ext_groups_count(sbi), sbi->s_blocks_per_group, sbi->s_itb_per_group,
				   ext3_get_group_desc, ext3_bg_has_super, ext3_bg_num_gdb};
	return ext_block_is_metadata(&l, blk) || (blk >= sbi->s_journal_first && blk <= sbi->s_journal_last);
}

// Whether blk's bit is clear: an indirect block met again after it was
// freed (the tree names it twice), or one never allocated.
static bool ext3_block_is_free(super_block *sb, unsigned long blk)
{
	const ext_group_span span = ext_split_at_group(EXT3_SB(sb)->s_es, EXT3_BLOCKS_PER_GROUP(sb), blk, 1);
	buffer_head *bh = ext3_read_block_bitmap(sb, span.group);
	if (!bh)
		return false;
	bool free = !ext2_test_bit(span.bit, (const u8 *)bh->b_data);
	brelse(bh);
	return free;
}

// Whether a slot of inode (under the indirect blocks up) names a block
// that must not be freed as its own: the slot is reported.
static bool ext3_slot_refused(struct inode *inode, const ext_branch_path *up, u32 nr, const char *function)
{
	super_block *sb = inode->i_sb;
	if (!ext3_block_in_volume(sb, nr))
		ext3_error(sb, function, "block %u outside the volume in inode %lu", nr, inode->i_ino);
	else if (ext_path_holds(up, nr))
		ext3_error(sb, function, "circular indirect block detected, inode=%lu, block=%u", inode->i_ino, nr);
	else if (ext3_block_is_metadata(sb, nr))
		ext3_error(sb, function, "inode %lu names metadata block %u", inode->i_ino, nr);
	else
		return false;
	return true;
}

static Indirect *ext3_find_shared(struct inode *inode, int depth, int offsets[4], Indirect chain[4], __le32 *top)
{
	// The block keeping the top slot is logged by the caller, which
	// clears the slot under its handle.
	return ext_find_shared(
		depth, offsets, chain, top, false,
		[&](int k, int *err) { return ext3_get_branch(inode, k, offsets, chain, err); }, ext_map_unlocked{});
}

// Frees a run of data blocks; the slots in [first, last) were cleared
// in the buffer bh (none: the inode) under the same handle.
static void ext3_clear_blocks(journal_handle *handle, struct inode *inode, buffer_head *bh,
			      ext3_fsblk_t block_to_free, unsigned long count, __le32 *first, __le32 *last)
	__requires(&EXT3_I(inode)->truncate_mutex)
{
	if (try_to_extend_transaction(handle, inode)) {
		if (bh)
			(void)ext3_journal_dirty_metadata(handle, bh);
		truncate_restart_transaction(handle, inode);
		if (bh)
			(void)ext3_journal_get_write_access(handle, bh);
	}
	for (__le32 *p = first; p < last; p++) {
		u32 nr = le32_to_cpu(*p);
		if (nr) {
			buffer_head *tbh = ext3_sb_find_get_block(inode->i_sb, nr);
			*p = 0;
			(void)ext3_forget(handle, 0, inode, tbh, nr);
		}
	}
	ext3_free_blocks(handle, inode, block_to_free, count);
}

// Frees the data blocks named by [first, last) in this_bh (none: the
// inode), which lies under the indirect blocks up.
static void ext3_free_data(journal_handle *handle, struct inode *inode, buffer_head *this_bh, __le32 *first,
			   __le32 *last, const ext_branch_path *up) __requires(&EXT3_I(inode)->truncate_mutex)
{
	if (this_bh && ext3_journal_get_write_access(handle, this_bh))
		return;
	(void)ext_for_each_run(
		first, last,
		[&](__le32 *p) {
			// Forgotten as data, an indirect block of this walk would
			// leave the journal, and metadata would be given away.
			if (!ext3_slot_refused(inode, up, le32_to_cpu(*p), "ext3_free_data"))
				return false;
			*p = 0;
			return true;
		},
		[&](unsigned long block, unsigned long count, __le32 *from, __le32 *to) {
			ext3_truncate_mutex_held(inode);
			ext3_clear_blocks(handle, inode, this_bh, block, count, from, to);
		});
	if (this_bh)
		(void)ext3_journal_dirty_metadata(handle, this_bh);
}

// Frees the subtrees of depth levels named by [first, last) in parent_bh
// (none: the inode), which lies under the indirect blocks up.
static void ext3_free_branches(journal_handle *handle, struct inode *inode, buffer_head *parent_bh, __le32 *first,
			       __le32 *last, int depth, const ext_branch_path *up)
	__requires(&EXT3_I(inode)->truncate_mutex)
{
	if (is_handle_aborted(handle))
		return;
	if (!depth--) {
		ext3_free_data(handle, inode, parent_bh, first, last, up);
		return;
	}
	int addr_per_block = EXT3_ADDR_PER_BLOCK(inode->i_sb);
	auto clear_slot = [&](__le32 *p) {
		if (!parent_bh)
			*p = 0;
		else if (!ext3_journal_get_write_access(handle, parent_bh)) {
			*p = 0;
			(void)ext3_journal_dirty_metadata(handle, parent_bh);
		}
	};
	for (__le32 *p = last; p-- > first;) {
		u32 nr = le32_to_cpu(*p);
		if (!nr)
			continue;
		bool refused = ext3_slot_refused(inode, up, nr, "ext3_free_branches");
		if (!refused && ext3_block_is_free(inode->i_sb, nr)) {
			ext3_error(inode->i_sb, "ext3_free_branches", "indirect block %u already freed, inode=%lu", nr,
				   inode->i_ino);
			refused = true;
		}
		if (refused) {
			// A block kept beyond the size must not map this slot again.
			clear_slot(p);
			continue;
		}
		buffer_head *bh = ext3_sb_bread(inode->i_sb, nr);
		if (!bh) {
			ext3_error(inode->i_sb, "ext3_free_branches", "Read failure, inode=%lu, block=%u", inode->i_ino,
				   nr);
			continue;
		}
		const ext_branch_path down = ext_path_down(up, nr);
		ext3_free_branches(handle, inode, bh, (__le32 *)bh->b_data, (__le32 *)bh->b_data + addr_per_block,
				   depth, &down);
		if (is_handle_aborted(handle)) {
			brelse(bh);
			return;
		}
		(void)ext3_forget(handle, 1, inode, bh, nr);
		if (try_to_extend_transaction(handle, inode))
			truncate_restart_transaction(handle, inode);
		ext3_free_blocks(handle, inode, nr, 1);
		clear_slot(p);
	}
}

extern "C" bool ext3_can_truncate(struct inode *inode)
{
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return false;
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		return true;
	if (S_ISLNK(inode->i_mode))
		return inode->i_blocks - (EXT3_I(inode)->i_file_acl ? inode->i_sb->s_blocksize >> 9 : 0) != 0;
	return false;
}

// The pages go first: a page past the size keeps its buffers mapped to
// the blocks the truncate frees, and a later write into it would write
// through them into blocks that may belong to another file by then.
extern "C" void ext3_truncate_failed_write(struct inode *inode)
{
	truncate_inode_pages(inode->i_mapping, inode->i_size);
	ext3_truncate(inode);
}

extern "C" void ext3_truncate(struct inode *inode)
{
	ext3_inode_info *ei = EXT3_I(inode);
	__le32 *i_data = ei->i_data;
	int addr_per_block = EXT3_ADDR_PER_BLOCK(inode->i_sb);
	int offsets[4];
	Indirect chain[4];
	Indirect *partial;
	__le32 nr = 0;
	int n;
	long last_block;
	unsigned blocksize = inode->i_sb->s_blocksize;
	journal_handle *handle;
	struct page *tail = nullptr;
	const ext_branch_path top = {{}, 0};

	if (!ext3_can_truncate(inode))
		goto out_notrans;

	// A file cut to nothing is usually rewritten at once: without ordered
	// data, a crash would leave it empty. Its pages go out at close.
	if (inode->i_size == 0 && ext3_should_writeback_data(inode))
		ei->i_state |= EXT3_STATE_FLUSH_ON_CLOSE;

	// The page before the handle: write-back locks a page and then starts
	// a handle, so holding a handle while waiting for a page lock closes
	// a cycle through a commit waiting for this handle.
	if (inode->i_size & (blocksize - 1)) {
		tail = grab_cache_page(inode->i_mapping, inode->i_size >> PAGE_SHIFT);
		if (!tail)
			goto out_notrans;
	}
	handle = ext3_journal_start(inode, ext3_blocks_for_truncate(inode));
	if (IS_ERR(handle)) {
		// The page keeps its data: zeroing it here would show zeroes
		// below the size, and write them if it was dirty.
		if (tail) {
			unlock_page(tail);
			page_cache_release(tail);
		}
		goto out_notrans;
	}

	last_block = (inode->i_size + blocksize - 1) >> EXT3_BLOCK_SIZE_BITS(inode->i_sb);
	if (tail)
		(void)ext3_block_truncate_page(handle, tail, inode->i_mapping, inode->i_size);

	n = ext3_block_to_path(inode, last_block, offsets, nullptr);
	if (n == 0)
		goto out_stop;

	// The orphan entry makes a crash in the middle finish at mount.
	if (inode->i_nlink && ext3_orphan_add(handle, inode))
		goto out_stop;

	mutex_lock(&EXT3_I(inode)->truncate_mutex);
	ei->i_disksize = inode->i_size;
	(void)ext3_mark_inode_dirty(handle, inode);

	if (n == 1) {
		ext3_free_data(handle, inode, nullptr, i_data + offsets[0], i_data + EXT3_NDIR_BLOCKS, &top);
		goto do_indirects;
	}
	partial = ext3_find_shared(inode, n, offsets, chain, &nr);
	if (nr) {
		const ext_branch_path up = ext_chain_path(chain, partial);
		if (partial == chain) {
			ext3_free_branches(handle, inode, nullptr, &nr, &nr + 1, (chain + n - 1) - partial, &up);
			*partial->p = 0;
		} else {
			if (!ext3_journal_get_write_access(handle, partial->bh)) {
				ext3_free_branches(handle, inode, partial->bh, partial->p, partial->p + 1,
						   (chain + n - 1) - partial, &up);
			}
		}
	}
	while (partial > chain) {
		const ext_branch_path up = ext_chain_path(chain, partial);
		ext3_free_branches(handle, inode, partial->bh, partial->p + 1,
				   (__le32 *)partial->bh->b_data + addr_per_block, (chain + n - 1) - partial, &up);
		brelse(partial->bh);
		partial--;
	}
do_indirects:
	switch (offsets[0]) {
	default:
		nr = i_data[EXT3_IND_BLOCK];
		if (nr) {
			ext3_free_branches(handle, inode, nullptr, &nr, &nr + 1, 1, &top);
			i_data[EXT3_IND_BLOCK] = 0;
		}
		[[fallthrough]];
	case EXT3_IND_BLOCK:
		nr = i_data[EXT3_DIND_BLOCK];
		if (nr) {
			ext3_free_branches(handle, inode, nullptr, &nr, &nr + 1, 2, &top);
			i_data[EXT3_DIND_BLOCK] = 0;
		}
		[[fallthrough]];
	case EXT3_DIND_BLOCK:
		nr = i_data[EXT3_TIND_BLOCK];
		if (nr) {
			ext3_free_branches(handle, inode, nullptr, &nr, &nr + 1, 3, &top);
			i_data[EXT3_TIND_BLOCK] = 0;
		}
		[[fallthrough]];
	case EXT3_TIND_BLOCK:;
	}
	ext3_discard_reservation(inode);
	mutex_unlock(&EXT3_I(inode)->truncate_mutex);
	inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	(void)ext3_mark_inode_dirty(handle, inode);
	if (IS_SYNC(inode))
		handle->h_sync = 1;
out_stop:
	// A file still linked leaves the orphan list now the blocks are gone;
	// a deleted one stays until its inode is freed. A failed write is
	// raised as the filesystem's error inside.
	if (inode->i_nlink)
		(void)ext3_orphan_del(handle, inode);
	(void)ext3_journal_stop(handle);
	return;
out_notrans:
	// Nothing to cut, but a truncate that put the inode on the orphan
	// list must take it off again.
	if (inode->i_nlink)
		(void)ext3_orphan_del(nullptr, inode);
}
