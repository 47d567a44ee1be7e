// Attribute copies for file systems stacked on another one: the upper
// inode mirrors the lower one it stands for.
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/spinlock.h"

extern "C" {

void fsstack_copy_inode_size(inode *dst, inode *src)
{
	i_size_write(dst, i_size_read(src));
	// i_blocks is a pair of words for the byte helpers: copy it whole.
	spin_lock(&src->i_lock);
	u64 blocks = src->i_blocks;
	spin_unlock(&src->i_lock);
	spin_lock(&dst->i_lock);
	dst->i_blocks = blocks;
	spin_unlock(&dst->i_lock);
}

void fsstack_copy_attr_all(inode *dst, const inode *src, int (*get_nlinks)(inode *))
{
	dst->i_mode = src->i_mode;
	dst->i_uid = src->i_uid;
	dst->i_gid = src->i_gid;
	dst->i_rdev = src->i_rdev;
	dst->i_atime = src->i_atime;
	dst->i_mtime = src->i_mtime;
	dst->i_ctime = src->i_ctime;
	dst->i_blkbits = src->i_blkbits;
	dst->i_flags = src->i_flags;
	dst->i_nlink = get_nlinks ? (unsigned int)get_nlinks(dst) : src->i_nlink;
}

} // extern "C"

EXPORT_SYMBOL_GPL(fsstack_copy_inode_size);
EXPORT_SYMBOL_GPL(fsstack_copy_attr_all);
