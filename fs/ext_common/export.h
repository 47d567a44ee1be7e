#pragma once
// File handles to inodes, alike for ext2 and ext3.
#include "vorix/types.h"

struct inode;
struct super_block;

extern "C" {

// The inode a handle names: -ESTALE for a number no file can have (a
// reserved one but the root, one past the volume's count) or one reused
// since (another generation).
struct inode *ext_nfs_get_inode(super_block *sb, u64 ino, u32 generation, unsigned long first_ino,
				unsigned long inodes_count, struct inode *(*iget)(super_block *sb, unsigned long ino));
}
