// ext3 inodes: reading and writing the on-disk inode through the journal,
// deletion and attribute changes. The block map is in block_map.cc, the
// address-space operations in aops.cc.
#include "fs/ext3/ext3.h"
#include "fs/ext_common/inode.h"
#include "fs/ext2/policy.h"
#include "asm/stacktrace.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/writeback.h"


static bool ext3_inode_is_fast_symlink(struct inode *inode)
{
	int ea_blocks = EXT3_I(inode)->i_file_acl ? (inode->i_sb->s_blocksize >> 9) : 0;
	return S_ISLNK(inode->i_mode) && inode->i_blocks - ea_blocks == 0;
}

static bool ext3_valid_inum(super_block *sb, unsigned long ino)
{
	return ino == EXT3_ROOT_INO || ino == EXT3_JOURNAL_INO || ino == EXT3_RESIZE_INO ||
	       (ino >= (unsigned long)EXT3_FIRST_INO(sb) && ino <= le32_to_cpu(EXT3_SB(sb)->s_es->s_inodes_count));
}

// An inode read back from its block may have been changed by a transaction
// that has not committed yet (the in-memory copy that knew was evicted):
// fsync must wait for the newest transaction that can hold such a change.
static void ext3_iget_sync_tids(super_block *sb, ext3_inode_info *ei)
{
	journal *j = EXT3_SB(sb)->s_journal;
	if (!j)
		return;
	spin_lock(&j->j_state_lock);
	u32 tid;
	if (j->j_running_transaction)
		tid = j->j_running_transaction->t_tid;
	else if (j->j_committing_transaction)
		tid = j->j_committing_transaction->t_tid;
	else
		tid = j->j_commit_sequence;
	spin_unlock(&j->j_state_lock);
	ei->i_sync_tid = tid;
	ei->i_datasync_tid = tid;
}

extern "C" {

// Whether the inode-table block bh, where inode lies, holds no other
// inode in use, going by the group's inode bitmap if it is in memory
// (reading the bitmap to spare reading the block would gain nothing).
static bool ext3_itable_block_unused(super_block *sb, ext3_group_desc *gdp, struct inode *inode, buffer_head *bh)
{
	buffer_head *bitmap_bh = ext3_sb_getblk(sb, le32_to_cpu(gdp->bg_inode_bitmap));
	if (!bitmap_bh)
		return false;
	bool unused = buffer_uptodate(bitmap_bh);
	unsigned per_block = bh->b_size / EXT3_INODE_SIZE(sb);
	unsigned index = (inode->i_ino - 1) % EXT3_INODES_PER_GROUP(sb);
	unsigned start = index - index % per_block;
	for (unsigned i = start; unused && i < start + per_block; i++)
		if (i != index && ext2_test_bit(i, (const u8 *)bitmap_bh->b_data))
			unused = false;
	brelse(bitmap_bh);
	return unused;
}

int __ext3_get_inode_loc(struct inode *inode, ext3_iloc *iloc, int in_mem)
{
	super_block *sb = inode->i_sb;
	unsigned long ino = inode->i_ino;
	iloc->bh = nullptr;
	if (!ext3_valid_inum(sb, ino)) {
		ext3_error(sb, "ext3_get_inode_block", "bad inode number: %lu", ino);
		return -EIO;
	}
	unsigned long block_group = (ino - 1) / EXT3_INODES_PER_GROUP(sb);
	ext3_group_desc *gdp = ext3_get_group_desc(sb, block_group, nullptr);
	if (!gdp)
		return -EIO;
	unsigned long offset = ((ino - 1) % EXT3_INODES_PER_GROUP(sb)) * EXT3_INODE_SIZE(sb);
	unsigned long block = le32_to_cpu(gdp->bg_inode_table) + (offset >> EXT3_BLOCK_SIZE_BITS(sb));
	buffer_head *bh = ext3_sb_getblk(sb, block);
	if (!bh) {
		ext3_error(sb, "ext3_get_inode_loc", "unable to read inode block - inode=%lu, block=%lu", ino, block);
		return -EIO;
	}
	if (!buffer_uptodate(bh)) {
		lock_buffer(bh);
		// A failed write leaves the newest contents in memory only:
		// reading the disk would bring back older ones.
		if (buffer_write_io_error(bh) && !buffer_uptodate(bh))
			set_buffer_uptodate(bh);
		if (!buffer_uptodate(bh) && in_mem && ext3_itable_block_unused(sb, gdp, inode, bh)) {
			// Every other slot is free, and the in-memory inode is
			// what its own slot will be written from: nothing on disk
			// is worth reading.
			memset(bh->b_data, 0, bh->b_size);
			set_buffer_uptodate(bh);
		}
		if (bh_submit_read(bh)) {
			ext3_error(sb, "ext3_get_inode_loc", "unable to read inode block - inode=%lu, block=%lu", ino,
				   block);
			brelse(bh);
			return -EIO;
		}
	}
	iloc->bh = bh;
	iloc->offset = offset & (EXT3_BLOCK_SIZE(sb) - 1);
	iloc->block_group = block_group;
	return 0;
}

int ext3_get_inode_loc(struct inode *inode, ext3_iloc *iloc)
{
	// In-inode attributes live in the slot's tail, which only the disk has.
	return __ext3_get_inode_loc(inode, iloc, !(EXT3_I(inode)->i_state & EXT3_STATE_XATTR));
}

void ext3_set_inode_flags(struct inode *inode) { ext_set_inode_flags(inode, EXT3_I(inode)->i_flags); }

void ext3_get_inode_flags(ext3_inode_info *ei) { ei->i_flags = ext_get_inode_flags(ei->i_flags, ei->vfs_inode.i_flags); }

struct inode *ext3_iget(super_block *sb, unsigned long ino)
{
	ext3_iloc iloc;
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return ERR_PTR(-ENOMEM);
	if (!(inode_state_snapshot(inode) & I_NEW))
		return inode;

	ext3_inode_info *ei = EXT3_I(inode);
	ext3_inode_unshared(ei);
	ei->i_block_alloc_info = nullptr;
	// Read whole: the in-memory inode is about to be filled from the slot.
	long ret = __ext3_get_inode_loc(inode, &iloc, 0);
	if (ret < 0)
		goto bad_inode;
	{
		buffer_head *bh = iloc.bh;
		ext3_inode *raw_inode = ext3_raw_inode(&iloc);
		ext_inode_from_raw(inode, raw_inode, !ext3_test_opt(sb, NO_UID32));
		ei->i_state = 0;
		ei->i_dir_start_lookup = 0;
		ei->i_dtime = le32_to_cpu(raw_inode->i_dtime);
		// A cleared inode is gone, unless orphan processing is
		// finishing its delete.
		if (inode->i_nlink == 0) {
			if (inode->i_mode == 0 || !(EXT3_SB(sb)->s_mount_state & EXT3_ORPHAN_FS)) {
				brelse(bh);
				ret = -ESTALE;
				goto bad_inode;
			}
		}
		const ext_inode_fields f = {&ei->i_flags, &ei->i_file_acl, &ei->i_dir_acl, ei->i_data};
		ext_inode_fields_from_raw(inode, raw_inode, &f);
		ei->i_disksize = inode->i_size;
		ei->i_block_group = iloc.block_group;
		INIT_LIST_HEAD(&ei->i_orphan);
		ext3_iget_sync_tids(sb, ei);
		ei->i_extra_isize = 0;
		if (inode->i_ino >= (unsigned long)EXT3_FIRST_INO(sb) + 1 &&
		    EXT3_INODE_SIZE(sb) > EXT3_GOOD_OLD_INODE_SIZE) {
			ei->i_extra_isize = le16_to_cpu(raw_inode->i_extra_isize);
			if (EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > EXT3_INODE_SIZE(sb)) {
				brelse(bh);
				ret = -EIO;
				goto bad_inode;
			}
			// Extra fields that fill the slot leave no room for the
			// attribute magic: the word after them is the next inode's.
			if (ei->i_extra_isize == 0)
				ei->i_extra_isize = sizeof(u32);
			else if (EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + sizeof(u32) <= (unsigned)EXT3_INODE_SIZE(sb) &&
				 *(__le32 *)((char *)raw_inode + EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize) ==
					 cpu_to_le32(EXT3_XATTR_MAGIC))
				ei->i_state |= EXT3_STATE_XATTR;
		}
		// A directory or file whose size the map cannot hold is damage.
		if ((S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode)) && inode->i_size > sb->s_maxbytes) {
			brelse(bh);
			ext3_error(sb, "ext3_iget", "inode %lu has impossible size %lld", ino, (long long)inode->i_size);
			ret = -EIO;
			goto bad_inode;
		}

		if (S_ISREG(inode->i_mode)) {
			inode->i_op = &ext3_file_inode_operations;
			inode->i_fop = &ext3_file_operations;
			ext3_set_aops(inode);
		} else if (S_ISDIR(inode->i_mode)) {
			inode->i_op = &ext3_dir_inode_operations;
			inode->i_fop = &ext3_dir_operations;
		} else if (S_ISLNK(inode->i_mode)) {
			if (ext3_inode_is_fast_symlink(inode)) {
				inode->i_op = &ext3_fast_symlink_inode_operations;
				ext_fast_symlink_terminate(inode, ei->i_data, sizeof(ei->i_data));
			} else {
				inode->i_op = &ext3_symlink_inode_operations;
				ext3_set_aops(inode);
			}
		} else {
			inode->i_op = &ext3_special_inode_operations;
			ext_init_special_from_raw(inode, raw_inode);
		}
		brelse(bh);
	}
	ext3_set_inode_flags(inode);
	unlock_new_inode(inode);
	return inode;

bad_inode:
	iget_failed(inode);
	return ERR_PTR(ret);
}

// Copies the in-memory inode into its slot (the caller holds write
// access to the buffer) and hands the buffer to the journal.
static int ext3_do_update_inode(journal_handle *handle, struct inode *inode, ext3_iloc *iloc)
{
	ext3_inode *raw_inode = ext3_raw_inode(iloc);
	ext3_inode_info *ei = EXT3_I(inode);
	super_block *sb = inode->i_sb;
	buffer_head *bh = iloc->bh;
	int err, rc;

	if (ei->i_state & EXT3_STATE_NEW)
		memset(raw_inode, 0, EXT3_INODE_SIZE(sb));
	ext3_get_inode_flags(ei);
	ext_inode_to_raw(raw_inode, inode, !ext3_test_opt(sb, NO_UID32), ei->i_dtime, ei->i_flags, ei->i_file_acl);
	// A new size is data to fdatasync, as a new block is.
	if (le32_to_cpu(raw_inode->i_size) != (u32)ei->i_disksize ||
	    (S_ISREG(inode->i_mode) && le32_to_cpu(raw_inode->i_size_high) != (u32)(ei->i_disksize >> 32)))
		ei->i_datasync_tid = handle->h_transaction->t_tid;
	raw_inode->i_size = cpu_to_le32((u32)ei->i_disksize);
	if (!S_ISREG(inode->i_mode)) {
		raw_inode->i_dir_acl = cpu_to_le32(ei->i_dir_acl);
	} else {
		raw_inode->i_size_high = cpu_to_le32((u32)(ei->i_disksize >> 32));
		if (ei->i_disksize > 0x7fffffffLL &&
		    (!EXT3_HAS_RO_COMPAT_FEATURE(sb, EXT3_FEATURE_RO_COMPAT_LARGE_FILE) ||
		     EXT3_SB(sb)->s_es->s_rev_level == cpu_to_le32(EXT3_GOOD_OLD_REV))) {
			err = ext3_journal_get_write_access(handle, EXT3_SB(sb)->s_sbh);
			if (err)
				goto out_brelse;
			ext3_update_dynamic_rev(sb);
			EXT3_SET_RO_COMPAT_FEATURE(sb, EXT3_FEATURE_RO_COMPAT_LARGE_FILE);
			sb->s_dirt = 1;
			handle->h_sync = 1;
			err = ext3_journal_dirty_metadata(handle, EXT3_SB(sb)->s_sbh);
		}
	}
	ext_blocks_to_raw(raw_inode, inode, ei->i_data);
	if (ei->i_extra_isize)
		raw_inode->i_extra_isize = cpu_to_le16(ei->i_extra_isize);
	rc = ext3_journal_dirty_metadata(handle, bh);
	err = rc;
	ei->i_state &= ~EXT3_STATE_NEW;
	ei->i_sync_tid = handle->h_transaction->t_tid;
out_brelse:
	brelse(bh);
	ext3_std_error(sb, err);
	return err;
}

int ext3_reserve_inode_write(journal_handle *handle, struct inode *inode, ext3_iloc *iloc)
{
	int err = ext3_get_inode_loc(inode, iloc);
	if (!err) {
		err = ext3_journal_get_write_access(handle, iloc->bh);
		if (err) {
			brelse(iloc->bh);
			iloc->bh = nullptr;
		}
	}
	ext3_std_error(inode->i_sb, err);
	return err;
}

int ext3_mark_iloc_dirty(journal_handle *handle, struct inode *inode, ext3_iloc *iloc)
{
	get_bh(iloc->bh);
	int err = ext3_do_update_inode(handle, inode, iloc);
	put_bh(iloc->bh);
	return err;
}

int ext3_mark_inode_dirty(journal_handle *handle, struct inode *inode)
{
	ext3_iloc iloc;
	int err = ext3_reserve_inode_write(handle, inode, &iloc);
	if (!err)
		err = ext3_mark_iloc_dirty(handle, inode, &iloc);
	return err;
}

// The VFS dirtied the inode (times, size): log it in a handle of its own
// unless the caller's handle is open.
void ext3_dirty_inode(struct inode *inode)
{
	journal_handle *current_handle = journal_current_handle();
	journal_handle *handle = ext3_journal_start(inode, 2);
	if (IS_ERR(handle))
		return;
	// A handle the task holds on another volume's journal cannot carry
	// this inode.
	if (current_handle && current_handle->h_transaction != handle->h_transaction)
		printk("<0>%s: transactions do not match!\n", "ext3_dirty_inode");
	else
		(void)ext3_mark_inode_dirty(handle, inode);
	(void)ext3_journal_stop(handle);
}

// Every change reaches the journal as it happens; writing an inode back
// means waiting for the commit that holds it.
int ext3_write_inode(struct inode *inode, int wait)
{
	if (current->flags & PF_MEMALLOC)
		return 0;
	if (journal_current_handle()) {
		dump_stack();
		return -EIO;
	}
	if (!wait)
		return 0;
	return ext3_force_commit(inode->i_sb);
}

void ext3_delete_inode(struct inode *inode)
{
	journal_handle *handle;

	truncate_inode_pages(&inode->i_data, 0);
	if (is_bad_inode(inode))
		goto no_delete;
	handle = ext3_journal_start(inode, ext3_blocks_for_truncate(inode) + 3);
	if (IS_ERR(handle)) {
		// The inode stays on the orphan list for the next mount.
		(void)ext3_orphan_del(nullptr, inode);
		goto no_delete;
	}
	if (IS_SYNC(inode))
		handle->h_sync = 1;
	inode->i_size = 0;
	if (inode->i_blocks)
		ext3_truncate(inode);
	// A failed truncate leaves the inode for orphan processing.
	(void)ext3_orphan_del(handle, inode);
	EXT3_I(inode)->i_dtime = (u32)get_seconds();
	if (ext3_mark_inode_dirty(handle, inode)) {
		clear_inode(inode);
	} else {
		ext3_xattr_delete_inode(handle, inode);
		ext3_free_inode(handle, inode);
	}
	(void)ext3_journal_stop(handle);
	return;
no_delete:
	clear_inode(inode);
}

int ext3_setattr(struct dentry *dentry, iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	int error, rc = 0;
	const unsigned int ia_valid = attr->ia_valid;

	error = inode_change_ok(inode, attr);
	if (error)
		return error;
	if (S_ISREG(inode->i_mode) && (ia_valid & ATTR_SIZE) && attr->ia_size < inode->i_size) {
		journal_handle *handle = ext3_journal_start(inode, 3);
		if (IS_ERR(handle)) {
			error = PTR_ERR(handle);
			goto err_out;
		}
		error = ext3_orphan_add(handle, inode);
		EXT3_I(inode)->i_disksize = attr->ia_size;
		rc = ext3_mark_inode_dirty(handle, inode);
		// The truncate zeroes the rest of the block the size cuts, and
		// in ordered mode those zeros reach the disk ahead of their
		// commit block: a cut in between would show them below the old
		// size. The new size is committed first.
		if (ext3_should_order_data(inode) && (attr->ia_size & (inode->i_sb->s_blocksize - 1)))
			handle->h_sync = 1;
		if (!error)
			error = rc;
		(void)ext3_journal_stop(handle);
		if (error)
			goto err_out;
		ext3_wait_for_tail_page_commit(inode, attr->ia_size);
	}
	rc = inode_setattr(inode, attr);
	// A grown or kept size: the orphan entry is not needed.
	if (inode->i_nlink)
		(void)ext3_orphan_del(nullptr, inode);
	if (!rc && (ia_valid & ATTR_MODE))
		rc = 0;
err_out:
	ext3_std_error(inode->i_sb, error);
	if (!error)
		error = rc;
	return error;
}

}	// extern "C"
