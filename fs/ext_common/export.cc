// File handles to inodes, shared by ext2 and ext3.
#include "fs/ext_common/export.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ext3_fs.h"
#include "vorix/fs.h"

// Turns a handle's number and generation into an inode, checking the range first so that passing
// the 64-bit number to iget cannot cut it short; generation 0 accepts whatever inode iget finds.
extern "C" struct inode *ext_nfs_get_inode(super_block *sb, u64 ino, u32 generation, unsigned long first_ino,
					   unsigned long inodes_count,
					   struct inode *(*iget)(super_block *sb, unsigned long ino))
{
	if (ino < (u64)first_ino && ino != EXT3_ROOT_INO)
		return ERR_PTR(-ESTALE);
	if (ino > inodes_count)
		return ERR_PTR(-ESTALE);
	struct inode *inode = iget(sb, ino);
	if (IS_ERR(inode))
		return inode;
	if (generation && inode->i_generation != generation) {
		// Gives back the reference iget returned.
		iput(inode);
		return ERR_PTR(-ESTALE);
	}
	return inode;
}
