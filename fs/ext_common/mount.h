#pragma once
// The steps of mounting and registering that ext2 and ext3 take alike:
// each file system keeps its own messages and the steps the journal
// brings.
#include "fs/ext_common/sb_info.h"
#include "fs/ext_common/super.h"
#include "vorix/compiler.h"

struct super_block;
struct inode;
struct fs_type;
struct kmem_cache;
struct ext_mount_bits;

typedef ext3_group_desc *(*ext_get_desc_fn)(super_block *sb, unsigned int group, buffer_head **bh);
typedef void (*ext_error_fn)(super_block *sb, const char *function, const char *fmt, ...);

__BEGIN_C
// The zeroed in-memory volume of size bytes (the file system's own record)
// with its group locks, made the super block's, for the super block at
// sb_block: null when memory is short.
ext_sb_info *ext_alloc_sb_info(super_block *sb, size_t size, unsigned long sb_block);
// Frees it and its group locks, and unlinks it from the super block.
void ext_free_sb_info(super_block *sb, ext_sb_info *sbi);

// The options the super block names as defaults (debug, BSD groups, 16-bit
// ids, user attributes, the error behaviour, the reserved blocks' owner),
// and reservation, before the mount's own options.
void ext_default_options(ext_sb_info *sbi, const ext_mount_bits *bits);

// The group geometry the super block gives for blocks of blocksize bytes,
// and its buffer sbh: false when it gives no inodes a block or a group
// (the volume is not one).
[[nodiscard]] bool ext_read_geometry(ext_sb_info *sbi, buffer_head *sbh, unsigned long blocksize);

// The array for the blocks of group descriptors, and the group locks:
// how many blocks, or -ENOMEM.
[[nodiscard]] int ext_alloc_group_descs(ext_sb_info *sbi);

// Reads count blocks of group descriptors into sbi->s_group_desc: how
// many were read before the first that could not be (the caller releases
// those).
[[nodiscard]] int ext_read_group_descs(super_block *sb, ext_sb_info *sbi, const ext_desc_loc *loc,
				       unsigned long logic_sb_block, int count);

// The descriptor of group, and the buffer holding it into *bh; null after
// the file system's error (named function) when the group is past the
// volume or its block was not read.
ext3_group_desc *ext_get_group_desc(super_block *sb, ext_sb_info *sbi, unsigned int group, buffer_head **bh,
				    const char *function, ext_error_fn error);

// The free block, free inode and directory counters, summed over the
// groups: 0, or -ENOMEM.
[[nodiscard]] int ext_init_counters(super_block *sb, ext_sb_info *sbi, ext_get_desc_fn get_desc);

// The reservation windows' empty tree, holding only the head window.
void ext_init_rsv_windows(ext_sb_info *sbi, const char *fs);

// The messages of a root that cannot be mounted; iget_failed may be null.
struct ext_root_msgs {
	const char *iget_failed, *corrupt, *no_dentry;
};
// Makes root (ext*_iget's result) the volume's root dentry: 0; the iget's
// error; -EINVAL for a root that is no directory, has no links or is
// empty (released untouched on disk); -ENOMEM.
[[nodiscard]] int ext_set_root(super_block *sb, inode *root, const ext_root_msgs *m);

// The inode cache, the attribute handlers and the file system's type.
struct ext_fs_reg {
	fs_type *type;
	kmem_cache **cachep;
	const char *cache_name;
	size_t inode_size;
	void (*init_once)(void *);
	int (*init_xattr)(void);
	void (*exit_xattr)(void);
};
[[nodiscard]] int ext_register_fs(const ext_fs_reg *r);
void ext_unregister_fs(const ext_fs_reg *r);
__END_C

template <typename T>
static inline T *ext_new_sb_info(super_block *sb, unsigned long sb_block)
{
	static_assert(__is_base_of(ext_sb_info, T));
	return static_cast<T *>(ext_alloc_sb_info(sb, sizeof(T), sb_block));
}

// The block of blocksize bytes that holds the super block sb_block
// (counted in 1 KiB units), and the super block's offset in it.
static inline unsigned long ext_sb_block_at(unsigned long sb_block, unsigned long blocksize, unsigned long *offset)
{
	*offset = (sb_block * EXT3_MIN_BLOCK_SIZE) % blocksize;
	return (sb_block * EXT3_MIN_BLOCK_SIZE) / blocksize;
}
