// ext2's block map: 12 direct blocks and three levels of indirect blocks,
// looked up and filled on demand, cut back by truncation, and the
// address-space operations built on it.
#include "fs/ext2/ext2.h"
#include "fs/ext2/policy.h"
#include "fs/ext_common/balloc.h"
#include "fs/ext_common/block_path.h"
#include "fs/ext_common/truncate.h"
#include "vorix/aio.h"
#include "vorix/errno.h"
#include "vorix/fiemap.h"
#include "vorix/mpage.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/writeback.h"

// Maps file blocks to disk blocks and cuts that mapping back on truncation. A lookup turns a block
// number into slot offsets and reads the chain of indirect blocks; if a link is missing and
// creation is asked for, the missing branch is built unlinked and then hooked in. Allocation and
// truncation exclude each other through truncate_mutex, while a first lookup runs without it and
// checks the chain under i_meta_lock. The address-space operations at the end reach the map
// through ext2_get_block.
extern "C" int sync_inode(struct inode *inode, writeback_control *wbc);
extern "C" int generic_block_fiemap(struct inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len,
				    get_block_t *get_block);
extern "C" int nobh_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
				struct page **pagep, void **fsdata, get_block_t *get_block);
extern "C" int nobh_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
			      struct page *page, void *fsdata);
extern "C" int nobh_writepage(struct page *page, get_block_t *get_block, writeback_control *wbc);
extern "C" int nobh_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block);

// The inode's map lock as the chain walks take it: readers check the
// chain under it, truncation detaches a branch under it for writing.
struct ext2_map_read_lock {
	rwlock_t *l;
	void lock() __acquires_shared(l) { read_lock(l); }
	void unlock() __releases_shared(l) { read_unlock(l); }
};
struct ext2_map_write_lock {
	rwlock_t *l;
	void lock() __acquires(l) { write_lock(l); }
	void unlock() __releases(l) { write_unlock(l); }
};

// The path through the map to file block i_block: offsets at each level;
// the depth, 0 for a block out of range.
static int ext2_block_to_path(struct inode *inode, long i_block, int offsets[4], int *boundary)
{
	const char *why = nullptr;
	// boundary may be null, which is what truncation passes; why carries the text for the warning
	// when the block is out of range.
	int n = ext_block_to_path(EXT2_ADDR_PER_BLOCK_BITS(inode->i_sb), i_block, offsets, boundary, &why);
	if (!n)
		ext2_warning(inode->i_sb, "ext2_block_to_path", "%s", why);
	return n;
}

// Reads the chain of indirect blocks; the first missing link, or none
// when the whole chain is there.
static Indirect *ext2_get_branch(struct inode *inode, int depth, int *offsets, Indirect chain[4], int *err)
{
	super_block *sb = inode->i_sb;
	return ext_get_branch(
		EXT2_I(inode)->i_data, depth, offsets, chain, err,
		[&](unsigned long blk) {
			// Valid block numbers lie below s_blocks_count; true rejects the link, after the
			// damage has been reported.
			if (blk < le32_to_cpu(EXT2_SB(sb)->s_es->s_blocks_count))
				return false;
			ext2_error(sb, "ext2_get_branch", "block %lu beyond the end of the volume in inode %lu", blk,
				   inode->i_ino);
			return true;
		},
		[&](unsigned long blk) { return __bread(sb->s_bdev, blk, sb->s_blocksize); },
		ext2_map_read_lock{&EXT2_I(inode)->i_meta_lock});
}

// Where a new block should go: after the previous one in the map, or in
// the indirect block's neighbourhood, or in the inode's group.
static ext2_fsblk_t ext2_find_near(struct inode *inode, Indirect *ind)
{
	ext2_inode_info *ei = EXT2_I(inode);
	__le32 *start = ind->bh ? (__le32 *)ind->bh->b_data : ei->i_data;
	// Scans back from the slot before the missing one to the nearest filled slot, so the new block
	// lands close to its neighbour in the file. For the first slot of a table the loop does not
	// run.
	for (__le32 *p = ind->p - 1; p >= start; p--)
		if (*p)
			return le32_to_cpu(*p);
	if (ind->bh)
		return ind->bh->b_blocknr;
	unsigned long bg_start = ext2_group_first_block_no(inode->i_sb, ei->i_block_group);
	// Gives processes one of sixteen starting points in the group, so that files growing at the
	// same time interleave less: with 32768 blocks per group, pid 35 gives 35 % 16 = 3 and a
	// colour of 3 * 2048 = 6144.
	unsigned long colour = (current->pid % 16) * (EXT2_BLOCKS_PER_GROUP(inode->i_sb) / 16);
	return bg_start + colour;
}

// Tells the analysis that the caller holding the inode's truncate_mutex
// runs this callback of its walk. Generates no code.
static inline void ext2_truncate_mutex_held(struct inode *inode)
	__asserts_held(&EXT2_I(inode)->truncate_mutex)
{
	(void)inode;
}

static ext2_fsblk_t ext2_find_goal(struct inode *inode, long block, Indirect *partial)
	__requires(&EXT2_I(inode)->truncate_mutex)
{
	ext2_block_alloc_info *info = EXT2_I(inode)->i_block_alloc_info;
	// Sequential writing aims right behind the last physical block. If that is recorded as zero,
	// the neighbourhood search decides instead.
	if (info && block == (long)info->last_alloc_logical_block + 1 && info->last_alloc_physical_block)
		return info->last_alloc_physical_block + 1;
	return ext2_find_near(inode, partial);
}

// Allocates indirect_blks indirect blocks and up to *blks data blocks, and fills the new branch
// without linking it: the slot at branch[0].p is left for ext2_splice_branch, so no lookup can
// reach half-built blocks. On success *blks becomes the number of data blocks obtained.
static int ext2_alloc_branch(struct inode *inode, int indirect_blks, int *blks, ext2_fsblk_t goal, int *offsets,
			     Indirect *branch) __requires(&EXT2_I(inode)->truncate_mutex)
{
	int blocksize = inode->i_sb->s_blocksize;
	int err = 0, num;
	ext2_fsblk_t new_blocks[4];
	ext2_fsblk_t current_block;

	num = ext_alloc_blocks(
		[inode](unsigned long g, unsigned long *count, int *e) {
			ext2_truncate_mutex_held(inode);
			return ext2_new_blocks(inode, g, count, e);
		},
		[inode](unsigned long b) { ext2_free_blocks(inode, b, 1); }, goal, indirect_blks, *blks, new_blocks,
		&err);
	if (err)
		return err;
	branch[0].key = cpu_to_le32(new_blocks[0]);
	// new_blocks[n - 1] is the indirect block of level n and new_blocks[n] is what its slot points
	// to. With indirect_blks 2 the array holds two indirect blocks and then the first data block.
	for (int n = 1; n <= indirect_blks; n++) {
		buffer_head *bh = __getblk(inode->i_sb->s_bdev, new_blocks[n - 1], blocksize);
		branch[n].bh = bh;
		// The buffer stays locked while it is cleared and filled, and is marked uptodate only
		// afterwards, so that the block's old disk contents are not taken for pointers.
		lock_buffer(bh);
		memset(bh->b_data, 0, blocksize);
		branch[n].p = (__le32 *)bh->b_data + offsets[n];
		branch[n].key = cpu_to_le32(new_blocks[n]);
		*branch[n].p = branch[n].key;
		// The lowest indirect block also receives the rest of the data run: with new_blocks[n] 900
		// and num 3 its slots become 900, 901 and 902.
		if (n == indirect_blks) {
			current_block = new_blocks[n];
			for (int i = 1; i < num; i++)
				*(branch[n].p + i) = cpu_to_le32(++current_block);
		}
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty_inode(bh, inode);
		// For a directory with synchronous updates the indirect block is written out before the
		// splice makes anything point to it.
		if (S_ISDIR(inode->i_mode) && IS_DIRSYNC(inode))
			(void)sync_dirty_buffer(bh);
	}
	*blks = num;
	return err;
}

// Makes the branch visible by writing its top slot, so it must run after ext2_alloc_branch has
// filled the blocks below. num is the count of new indirect blocks, blks the length of the data
// run.
static void ext2_splice_branch(struct inode *inode, long block, Indirect *where, int num, int blks)
	__requires(&EXT2_I(inode)->truncate_mutex)
{
	ext2_block_alloc_info *info = EXT2_I(inode)->i_block_alloc_info;
	*where->p = where->key;
	// Without new indirect blocks the data slots lie in the table that where points into, so the
	// rest of the run is entered here; otherwise ext2_alloc_branch has done it. A key of 700 with
	// blks 3 puts 701 and 702 in the next two slots.
	if (num == 0 && blks > 1) {
		ext2_fsblk_t current_block = le32_to_cpu(where->key) + 1;
		for (int i = 1; i < blks; i++)
			*(where->p + i) = cpu_to_le32(current_block++);
	}
	if (info) {
		// Records the end of the run for ext2_find_goal: logical block 20, blks 4 and first
		// physical block 700 give 23 and 703, so a request for block 24 aims at 704.
		info->last_alloc_logical_block = block + blks - 1;
		info->last_alloc_physical_block = le32_to_cpu(where[num].key) + blks - 1;
	}
	// A null bh means that the slot is in the inode itself, which mark_inode_dirty below covers.
	if (where->bh)
		mark_buffer_dirty_inode(where->bh, inode);
	inode->i_ctime = current_fs_time(inode->i_sb);
	mark_inode_dirty(inode);
}

extern "C" {

// Maps up to maxblocks blocks from iblock and returns how many, 0 for a hole when create is not
// set, or a negative error. The lookup runs without truncate_mutex first; the mutex is taken only
// if blocks may have to be allocated, and the chain is then verified again.
int ext2_get_blocks(struct inode *inode, sector_t iblock, unsigned long maxblocks, buffer_head *bh_result, int create)
{
	int err = -EIO;
	int offsets[4];
	Indirect chain[4];
	Indirect *partial;
	ext2_fsblk_t goal;
	int indirect_blks;
	int blocks_to_boundary = 0;
	int depth;
	int count = 0;

	depth = ext2_block_to_path(inode, iblock, offsets, &blocks_to_boundary);
	if (depth == 0)
		return err;

	partial = ext2_get_branch(inode, depth, offsets, chain, &err);
	if (!partial) {
		clear_buffer_new(bh_result);
		count = ext_mapped_run(chain, depth, (int)maxblocks, blocks_to_boundary);
		if (count > 0)
			goto got_it;
		// The chain changed under us: look again.
		err = count;
		count = 0;
		partial = chain + depth - 1;	// so its buffers are released
	}

	// A failed read must not pass for a hole, or a new branch would replace one that exists.
	if (!create || err == -EIO)
		goto cleanup;

	mutex_lock(&EXT2_I(inode)->truncate_mutex);
	// Another task may have filled or cut the branch before the mutex was obtained. In that case
	// the old buffers are dropped and the chain is read again, now with allocation and truncation
	// held off.
	if (err == -EAGAIN || !verify_chain(chain, partial)) {
		ext_release_chain(chain, partial);
		partial = ext2_get_branch(inode, depth, offsets, chain, &err);
		// The block has been allocated by someone else meanwhile. count goes from 0 to 1, so one
		// block is mapped, and it is not flagged as new because this call did not create it.
		if (!partial) {
			count++;
			mutex_unlock(&EXT2_I(inode)->truncate_mutex);
			if (err)
				goto cleanup;
			clear_buffer_new(bh_result);
			goto got_it;
		}
		if (err == -EIO) {
			mutex_unlock(&EXT2_I(inode)->truncate_mutex);
			goto cleanup;
		}
	}

	// Done under truncate_mutex, so two writers cannot both set the info up. Other file types go
	// on without it, and the code here accepts a null pointer.
	if (S_ISREG(inode->i_mode) && !EXT2_I(inode)->i_block_alloc_info)
		ext2_init_block_alloc_info(inode);
	goal = ext2_find_goal(inode, iblock, partial);
	// Counts the levels below the missing link: with depth 3 and partial at chain + 1, 3 - 1 - 1 =
	// 1 indirect block is needed besides the data.
	indirect_blks = (chain + depth) - partial - 1;
	count = ext_blks_to_allocate(partial, indirect_blks, maxblocks, blocks_to_boundary);
	err = ext2_alloc_branch(inode, indirect_blks, &count, goal, offsets + (partial - chain), partial);
	if (err) {
		mutex_unlock(&EXT2_I(inode)->truncate_mutex);
		goto cleanup;
	}
	ext2_splice_branch(inode, iblock, partial, indirect_blks, count);
	mutex_unlock(&EXT2_I(inode)->truncate_mutex);
	// Tells the buffer's user that the block is fresh, so its contents on disk mean nothing yet.
	set_buffer_new(bh_result);
got_it:
	map_bh(bh_result, inode->i_sb->s_bdev, le32_to_cpu(chain[depth - 1].key));
	// With blocks_to_boundary 3, a run of 4 sets the flag and a run of 3 does not. The flag hints
	// that the block after the run is probably not contiguous on disk.
	if (count > blocks_to_boundary)
		set_buffer_boundary(bh_result);
	err = count;
	partial = chain + depth - 1;
cleanup:
	ext_release_chain(chain, partial);
	return err;
}

// Adapts ext2_get_blocks to the get_block callback: b_size carries the wanted length in and the
// mapped length out, and success is 0. With 4096-byte blocks, 16384 asks for 4 blocks, and if 3
// are mapped it comes back as 12288. For a hole or an error b_size keeps its value.
int ext2_get_block(struct inode *inode, sector_t iblock, buffer_head *bh_result, int create)
{
	unsigned max_blocks = bh_result->b_size >> inode->i_blkbits;
	if (!max_blocks)
		max_blocks = 1;
	int ret = ext2_get_blocks(inode, iblock, max_blocks, bh_result, create);
	if (ret > 0) {
		bh_result->b_size = (size_t)ret << inode->i_blkbits;
		ret = 0;
	}
	return ret;
}

int ext2_fiemap(struct inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len)
{
	return generic_block_fiemap(inode, fieinfo, start, len, ext2_get_block);
}

}	// extern "C"

// Truncation.

// Finds the indirect block that stays but loses some slots; detaches the
// part of the branch that becomes wholly free and returns its top in *top.
static Indirect *ext2_find_shared(struct inode *inode, int depth, int offsets[4], Indirect chain[4], __le32 *top)
{
	return ext_find_shared(
		depth, offsets, chain, top, true,
		[&](int k, int *err) { return ext2_get_branch(inode, k, offsets, chain, err); },
		ext2_map_write_lock{&EXT2_I(inode)->i_meta_lock});
}

// Whether no file may own blk: its group's own metadata.
static bool ext2_block_is_metadata(super_block *sb, unsigned long blk)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	const ext_meta_layout l = {sb, sbi->s_es, sbi->s_groups_count, sbi->s_blocks_per_group, sbi->s_itb_per_group,
				   ext2_get_group_desc, ext2_bg_has_super, ext2_group_desc_blocks};
	return ext_block_is_metadata(&l, blk);
}

// Whether blk's bit is clear: an indirect block met again after it was
// freed (the tree names it twice), or one never allocated.
static bool ext2_block_is_free(super_block *sb, unsigned long blk)
{
	const ext_group_span span = ext_split_at_group(EXT2_SB(sb)->s_es, EXT2_BLOCKS_PER_GROUP(sb), blk, 1);
	buffer_head *bh = read_block_bitmap(sb, span.group);
	// With an unreadable bitmap the block counts as in use, so ext2_free_branches goes on to read
	// it.
	if (!bh)
		return false;
	bool free = !ext2_test_bit(span.bit, (const u8 *)bh->b_data);
	brelse(bh);
	return free;
}

// Whether a slot of inode (under the indirect blocks up) names a block in
// the volume that must not be freed as its own: the slot is reported.
static bool ext2_slot_refused(struct inode *inode, const ext_branch_path *up, unsigned long nr, const char *function)
{
	super_block *sb = inode->i_sb;
	// A block that is its own ancestor would send the walk round in a loop. Numbers beyond the
	// volume are not refused here; ext2_free_branches skips them without reading.
	if (ext_path_holds(up, nr))
		ext2_error(sb, function, "circular indirect block detected, inode=%lu, block=%lu", inode->i_ino, nr);
	else if (nr < le32_to_cpu(EXT2_SB(sb)->s_es->s_blocks_count) && ext2_block_is_metadata(sb, nr))
		ext2_error(sb, function, "inode %lu names metadata block %lu", inode->i_ino, nr);
	else
		return false;
	return true;
}

// Frees the data blocks named by [p, q), slots of the inode or of an
// indirect block under the indirect blocks up.
static void ext2_free_data(struct inode *inode, __le32 *p, __le32 *q, const ext_branch_path *up)
{
	(void)ext_for_each_run(
		p, q,
		[&](__le32 *s) {
			if (!ext2_slot_refused(inode, up, le32_to_cpu(*s), "ext2_free_data"))
				return false;
			*s = 0;
			return true;
		},
		[inode](unsigned long block, unsigned long count, __le32 *from, __le32 *to) {
			// The slots are cleared before the blocks are freed, so a block that is handed out
			// again is no longer named here.
			for (; from < to; from++)
				*from = 0;
			mark_inode_dirty(inode);
			ext2_free_blocks(inode, block, count);
		});
}

// Frees the subtrees of depth levels named by [p, q), slots of the inode
// or of an indirect block under the indirect blocks up.
static void ext2_free_branches(struct inode *inode, __le32 *p, __le32 *q, int depth, const ext_branch_path *up)
{
	// depth counts the levels of indirect blocks at and below these slots. At 0 they name data
	// blocks and the recursion ends in ext2_free_data; a triple-indirect root starts at 3.
	if (depth--) {
		super_block *sb = inode->i_sb;
		int addr_per_block = EXT2_ADDR_PER_BLOCK(sb);
		for (; p < q; p++) {
			unsigned long nr = le32_to_cpu(*p);
			if (!nr)
				continue;
			*p = 0;
			if (ext2_slot_refused(inode, up, nr, "ext2_free_branches"))
				continue;
			buffer_head *bh = nullptr;
			if (nr < le32_to_cpu(EXT2_SB(sb)->s_es->s_blocks_count)) {
				if (ext2_block_is_free(sb, nr)) {
					ext2_error(sb, "ext2_free_branches", "indirect block %lu already freed, inode=%lu",
						   nr, inode->i_ino);
					continue;
				}
				bh = __bread(sb->s_bdev, nr, sb->s_blocksize);
			}
			// An unreadable (or impossible) indirect block is skipped.
			if (!bh)
				continue;
			// The path grows by this block, so a pointer further down that leads back to it is
			// refused.
			const ext_branch_path down = ext_path_down(up, nr);
			ext2_free_branches(inode, (__le32 *)bh->b_data, (__le32 *)bh->b_data + addr_per_block, depth,
					   &down);
			// The block goes after its subtree, because the walk needs its slots. bforget discards
			// the buffer first, so no late write of it can land on the block once that is reused.
			bforget(bh);
			ext2_free_blocks(inode, nr, 1);
			mark_inode_dirty(inode);
		}
	} else
		ext2_free_data(inode, p, q, up);
}

// Cuts the map back to i_size, which must already hold the new size. The tail of the direct slots
// or the partly kept branch goes first, then the trees wholly beyond the new end, each detached
// from the inode before its blocks are freed.
extern "C" void ext2_truncate(struct inode *inode)
{
	__le32 *i_data = EXT2_I(inode)->i_data;
	ext2_inode_info *ei = EXT2_I(inode);
	int addr_per_block = EXT2_ADDR_PER_BLOCK(inode->i_sb);
	int offsets[4];
	Indirect chain[4];
	Indirect *partial;
	__le32 nr = 0;
	int n;
	long iblock;
	unsigned blocksize;
	const ext_branch_path top = {{}, 0};

	if (!(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)))
		return;
	// A symlink without data blocks keeps its target text in i_data, which must not be read as
	// block numbers. i_blocks counts 512-byte units, so an attribute block of 4096 bytes accounts
	// for 8 of them and is subtracted first.
	if (S_ISLNK(inode->i_mode) && inode->i_blocks - (ei->i_file_acl ? inode->i_sb->s_blocksize >> 9 : 0) == 0)
		return;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return;

	blocksize = inode->i_sb->s_blocksize;
	// The first block to go, rounded up so that a partly used block stays: with 4096-byte blocks,
	// size 5000 gives 2 and size 4096 gives 1.
	iblock = (inode->i_size + blocksize - 1) >> EXT2_BLOCK_SIZE_BITS(inode->i_sb);

	// Zeroes the rest of the last kept block, so that old data does not reappear when the file
	// grows again.
	if (test_opt(inode->i_sb, NOBH))
		(void)nobh_truncate_page(inode->i_mapping, inode->i_size, ext2_get_block);
	else
		(void)block_truncate_page(inode->i_mapping, inode->i_size, ext2_get_block);

	n = ext2_block_to_path(inode, iblock, offsets, nullptr);
	if (n == 0)
		return;

	mutex_lock(&EXT2_I(inode)->truncate_mutex);
	// At depth 1 the cut lies among the direct slots, so there is no shared branch to trim.
	if (n == 1) {
		ext2_free_data(inode, i_data + offsets[0], i_data + EXT3_NDIR_BLOCKS, &top);
		goto do_indirects;
	}
	partial = ext2_find_shared(inode, n, offsets, chain, &nr);
	// nr is the detached top of a wholly free branch. Its slot was in the inode if partial equals
	// chain, otherwise in partial's buffer, and that holder is the one marked dirty.
	if (nr) {
		if (partial == chain)
			mark_inode_dirty(inode);
		else
			mark_buffer_dirty_inode(partial->bh, inode);
		const ext_branch_path up = ext_chain_path(chain, partial);
		ext2_free_branches(inode, &nr, &nr + 1, (chain + n - 1) - partial, &up);
	}
	// Climbs towards the inode, freeing the slots after the kept one in each table. With n 3,
	// chain + 2 frees data blocks at depth 0 and chain + 1 frees single-indirect trees at depth 1.
	// The buffers are released on the way.
	while (partial > chain) {
		const ext_branch_path up = ext_chain_path(chain, partial);
		ext2_free_branches(inode, partial->p + 1, (__le32 *)partial->bh->b_data + addr_per_block,
				   (chain + n - 1) - partial, &up);
		mark_buffer_dirty_inode(partial->bh, inode);
		brelse(partial->bh);
		partial--;
	}
do_indirects:
	// Enters at the tree after the one that holds the cut. A cut in the direct slots frees all
	// three trees; one in the single-indirect tree, trimmed above, starts with the double-indirect
	// slot; one in the triple-indirect tree has nothing left to free.
	switch (offsets[0]) {
	default:
		nr = i_data[EXT3_IND_BLOCK];
		if (nr) {
			i_data[EXT3_IND_BLOCK] = 0;
			mark_inode_dirty(inode);
			ext2_free_branches(inode, &nr, &nr + 1, 1, &top);
		}
		[[fallthrough]];
	case EXT3_IND_BLOCK:
		nr = i_data[EXT3_DIND_BLOCK];
		if (nr) {
			i_data[EXT3_DIND_BLOCK] = 0;
			mark_inode_dirty(inode);
			ext2_free_branches(inode, &nr, &nr + 1, 2, &top);
		}
		[[fallthrough]];
	case EXT3_DIND_BLOCK:
		nr = i_data[EXT3_TIND_BLOCK];
		if (nr) {
			i_data[EXT3_TIND_BLOCK] = 0;
			mark_inode_dirty(inode);
			ext2_free_branches(inode, &nr, &nr + 1, 3, &top);
		}
		[[fallthrough]];
	case EXT3_TIND_BLOCK:;
	}
	ext2_discard_reservation(inode);
	mutex_unlock(&EXT2_I(inode)->truncate_mutex);
	inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	// For a synchronous inode the indirect blocks, attached to the mapping by
	// mark_buffer_dirty_inode, are written before the inode.
	if (inode_needs_sync(inode)) {
		(void)sync_mapping_buffers(inode->i_mapping);
		(void)ext2_sync_inode(inode);
	} else
		mark_inode_dirty(inode);
}

// Address-space operations.

static int ext2_writepage(struct page *page, writeback_control *wbc)
{
	return block_write_full_page(page, ext2_get_block, wbc);
}
static int ext2_readpage(file *, struct page *page) { return mpage_readpage(page, ext2_get_block); }
static int ext2_readpages(file *, address_space *mapping, list_head *pages, unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, ext2_get_block);
}
// A null *pagep makes block_write_begin find and lock the page itself; the directory code passes
// in a page it has already locked.
static int ext2_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			    struct page **pagep, void **fsdata)
{
	*pagep = nullptr;
	return block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, ext2_get_block);
}
static int ext2_nobh_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
				 struct page **pagep, void **fsdata)
{
	return nobh_write_begin(file, mapping, pos, len, flags, pagep, fsdata, ext2_get_block);
}
static int ext2_nobh_writepage(struct page *page, writeback_control *wbc)
{
	return nobh_writepage(page, ext2_get_block, wbc);
}
static u64 ext2_bmap(address_space *mapping, u64 block) { return generic_block_bmap(mapping, block, ext2_get_block); }
static ssize_t ext2_direct_IO(int rw, kiocb *iocb, const iovec *iov, loff_t offset, unsigned long nr_segs)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	return __blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs, ext2_get_block,
				    nullptr, DIO_LOCKING);
}
static int ext2_writepages(address_space *mapping, writeback_control *wbc)
{
	return mpage_writepages(mapping, wbc, ext2_get_block);
}

constinit const address_space_operations ext2_aops = {
	.writepage = ext2_writepage,
	.readpage = ext2_readpage,
	.sync_page = block_sync_page,
	.writepages = ext2_writepages,
	.readpages = ext2_readpages,
	.write_begin = ext2_write_begin,
	.write_end = generic_write_end,
	.bmap = ext2_bmap,
	.direct_IO = ext2_direct_IO,
	.is_partially_uptodate = block_is_partially_uptodate,
	.error_remove_page = generic_error_remove_page,
};

// The variant whose write path tries to do without buffer heads. is_partially_uptodate stays
// unset, since the generic helper works from a page's buffers.
constinit const address_space_operations ext2_nobh_aops = {
	.writepage = ext2_nobh_writepage,
	.readpage = ext2_readpage,
	.sync_page = block_sync_page,
	.writepages = ext2_writepages,
	.readpages = ext2_readpages,
	.write_begin = ext2_nobh_write_begin,
	.write_end = nobh_write_end,
	.bmap = ext2_bmap,
	.direct_IO = ext2_direct_IO,
	.error_remove_page = generic_error_remove_page,
};
