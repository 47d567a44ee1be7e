/*
 * Lets ramfs_get_inode attach operation tables defined in either ramfs source, and declares that
 * function with C linkage.
 */
#pragma once
// What the ramfs files share.
#include "vorix/fs.h"

extern const address_space_operations ramfs_aops;
extern const inode_operations ramfs_file_inode_operations;
extern const file_operations ramfs_file_operations;
extern const inode_operations ramfs_dir_inode_operations;

__BEGIN_C
inode *ramfs_get_inode(super_block *sb, int mode, dev_t dev);
__END_C
