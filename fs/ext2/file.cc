// ext2 regular files and symbolic links: the generic page-cache paths
// with ext2's block map underneath.
#include "fs/ext2/ext2.h"
#include "vorix/generic_file_ops.h"
#include "vorix/namei.h"
#include "vorix/pagemap.h"
#include "vorix/splice.h"
#include "vorix/xattr.h"

// Joins the VFS to ext2 through constant operation tables that ext2_iget installs by inode type.
// Regular files use generic page-cache reads and writes, while opening for write also has a cost
// at release, when the inode's block reservation is given up. Symbolic links have two tables: one
// reads the target through the page cache, the other takes it straight from the inode.
extern "C" int simple_fsync(file *file, struct dentry *dentry, int datasync);

// A writer's reservation window goes when it closes the file.
static int ext2_release_file(struct inode *inode, file *filp)
{
	// The window hangs off the inode, not the open file, so truncate_mutex must be held while it
	// is dropped; read-only opens skip the lock.
	if (file_mode_hint(filp) & FMODE_WRITE) {
		mutex_lock(&EXT2_I(inode)->truncate_mutex);
		ext2_discard_reservation(inode);
		mutex_unlock(&EXT2_I(inode)->truncate_mutex);
	}
	return 0;
}

static void *ext2_follow_link(struct dentry *dentry, nameidata *nd)
{
	ext2_inode_info *ei = EXT2_I(dentry->d_inode);
	// The target text occupies i_data, where block numbers would otherwise be; ext2_iget has
	// terminated it.
	nd_set_link(nd, (char *)ei->i_data);
	return nullptr;
}

constinit const file_operations ext2_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.unlocked_ioctl = ext2_ioctl,
	.compat_ioctl = ext2_compat_ioctl,
	.mmap = generic_file_mmap,
	.open = generic_file_open,
	.release = ext2_release_file,
	.fsync = simple_fsync,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

constinit const inode_operations ext2_file_inode_operations = {
	.truncate = ext2_truncate,
	.setattr = ext2_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_listxattr,
	.removexattr = generic_removexattr,
	.fiemap = ext2_fiemap,
};

constinit const inode_operations ext2_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_listxattr,
	.removexattr = generic_removexattr,
};

// No put_link here: ext2_follow_link takes no page, so nothing needs releasing.
constinit const inode_operations ext2_fast_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = ext2_follow_link,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_listxattr,
	.removexattr = generic_removexattr,
};
