// ext3 regular files and symbolic links: the generic page-cache paths over
// the data-mode address-space operations, and fsync by commit.
#include "fs/ext3/ext3.h"
#include "vorix/blkdev.h"
#include "vorix/generic_file_ops.h"
#include "vorix/fiemap.h"
#include "vorix/namei.h"
#include "vorix/pagemap.h"
#include "vorix/splice.h"
#include "vorix/xattr.h"

extern "C" int generic_block_fiemap(struct inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len,
				    get_block_t *get_block);

static int ext3_fiemap(struct inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len)
{
	return generic_block_fiemap(inode, fieinfo, start, len, ext3_get_block);
}

// The last writer's close gives the reservation back.
static int ext3_release_file(struct inode *inode, file *filp)
{
	ext3_inode_info *ei = EXT3_I(inode);
	if (ei->i_state & EXT3_STATE_FLUSH_ON_CLOSE) {
		(void)filemap_flush(inode->i_mapping);
		ei->i_state &= ~EXT3_STATE_FLUSH_ON_CLOSE;
	}
	if ((file_mode_hint(filp) & FMODE_WRITE) && atomic_read(&inode->i_writecount) == 1) {
		mutex_lock(&EXT3_I(inode)->truncate_mutex);
		ext3_discard_reservation(inode);
		mutex_unlock(&EXT3_I(inode)->truncate_mutex);
	}
	return 0;
}

static void *ext3_follow_link(struct dentry *dentry, nameidata *nd)
{
	nd_set_link(nd, (char *)EXT3_I(dentry->d_inode)->i_data);
	return nullptr;
}

// The data pages are on their way (the caller wrote them); what remains
// is the commit of the transaction that last changed the inode, or, in
// journal mode, of everything the file logged.
extern "C" int ext3_sync_file(file *filp, struct dentry *dentry, int datasync)
{
	struct inode *inode = dentry->d_inode;
	journal *j = EXT3_SB(inode->i_sb)->s_journal;
	if (inode->i_sb->s_flags & MS_RDONLY)
		return 0;
	J_ASSERT(journal_current_handle() == nullptr);
	if (ext3_should_journal_data(inode))
		return ext3_force_commit(inode->i_sb);
	u32 tid = datasync ? EXT3_I(inode)->i_datasync_tid : EXT3_I(inode)->i_sync_tid;
	spin_lock(&j->j_state_lock);
	bool pending = tid && tid_gt(tid, j->j_commit_sequence);
	spin_unlock(&j->j_state_lock);
	if (pending) {
		(void)log_start_commit(j, tid);
		return log_wait_commit(j, tid);
	}
	// Nothing left to commit, but the data write-back just put on the
	// disk may sit in its cache: with barriers on, push it to the medium.
	if (ext3_test_opt(inode->i_sb, BARRIER))
		(void)blkdev_issue_flush(inode->i_sb->s_bdev, nullptr);
	return 0;
}

constinit const file_operations ext3_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.unlocked_ioctl = ext3_ioctl,
	.compat_ioctl = ext3_compat_ioctl,
	.mmap = generic_file_mmap,
	.open = generic_file_open,
	.release = ext3_release_file,
	.fsync = ext3_sync_file,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

constinit const inode_operations ext3_file_inode_operations = {
	.truncate = ext3_truncate,
	.setattr = ext3_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_listxattr,
	.removexattr = generic_removexattr,
	.fiemap = ext3_fiemap,
};

constinit const inode_operations ext3_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
	.setattr = ext3_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_listxattr,
	.removexattr = generic_removexattr,
};

constinit const inode_operations ext3_fast_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = ext3_follow_link,
	.setattr = ext3_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_listxattr,
	.removexattr = generic_removexattr,
};
