#pragma once
// Super block checks that ext2 and ext3 make alike. Each file system
// passes its own message prefixes (its name and, for ext3, the log
// levels), so the texts stay its own.
#include "vorix/ext3_fs.h"
#include "vorix/types.h"

struct seq_file;

struct super_block;
struct buffer_head;

struct ext_msg_prefix {
	const char *err;  // "EXT2-fs", "<3>EXT3-fs"
	const char *warn; // "EXT2-fs warning", "<4>EXT3-fs warning"
};

extern "C" {

// The feature words against what the file system carries: 0, or -1 after
// the message naming the unsupported bits. The read-only compatible ones
// matter only for a writable mount.
[[nodiscard]] int ext_check_features(const ext_msg_prefix *pfx, const char *dev,
						const ext3_super_block *es, u32 incompat_supp,
						u32 ro_compat_supp, bool read_only);

// A remount read-write: 0, or -EROFS after the message naming the
// read-only compatible features not carried (prefix: "EXT2-fs",
// "<4>EXT3-fs").
[[nodiscard]] int ext_remount_rw_features(const char *prefix, const char *dev, const ext3_super_block *es,
					  u32 ro_compat_supp);

// The inode size and first free inode number the revision gives: 0, or
// -1 after the message when the size is no power of two from 128 to the
// block size or the first inode is one of the reserved up to the journal's.
[[nodiscard]] int ext_inode_geometry(const ext_msg_prefix *pfx, const ext3_super_block *es, int blocksize,
				     int *inode_size, int *first_ino);

// The block of group descriptors nr: after the super block, or with meta
// groups at the head of its meta group, past that group's copy of the
// super block.
struct ext_desc_loc {
	super_block *sb;
	const ext3_super_block *es;
	bool meta_bg;
	unsigned long desc_per_block;
	unsigned long blocks_per_group;
	int (*bg_has_super)(super_block *sb, int group);
};
unsigned long ext_descriptor_loc(const ext_desc_loc *l, unsigned long logic_sb_block, int nr);

// Lifts a revision-0 super block to the dynamic revision (first inode 11,
// 128-byte inodes) before a feature bit is set, after the file system's
// warning in function's name; a later revision is left alone.
void ext_update_dynamic_rev(super_block *sb, ext3_super_block *es,
			    void (*warn)(super_block *sb, const char *function, const char *fmt, ...),
			    const char *function);

// Group sizes a block's bitmap can cover: 0, or -1 after the message.
[[nodiscard]] int ext_check_group_sizes(const ext_msg_prefix *pfx, unsigned long blocksize,
						   unsigned long blocks_per_group,
						   unsigned long frags_per_group,
						   unsigned long inodes_per_group);

// The number of groups into *groups_count: 0; -EINVAL when the volume is
// not one (no blocks per group, none past the first data block); -1 after
// the message when the groups hold fewer inodes than it claims.
[[nodiscard]] int ext_count_groups(const ext_msg_prefix *pfx, const ext3_super_block *es,
					      unsigned long blocks_per_group,
					      unsigned long inodes_per_group,
					      unsigned long *groups_count);

// Checks every group's bitmaps and inode table lie in the group, clear of
// its head (super block copy, descriptors) and of each other; 1 if so, 0
// after the file system's error otherwise.
struct ext_desc_check {
	super_block *sb;
	const char *function;
	unsigned long groups_count;
	unsigned long blocks_per_group;
	unsigned long itb_per_group;
	ext3_group_desc *(*get_desc)(super_block *sb, unsigned int group, buffer_head **bh);
	void (*error)(super_block *sb, const char *function, const char *fmt, ...);
	int (*bg_has_super)(super_block *sb, int group);
	unsigned long (*bg_num_gdb)(super_block *sb, int group);
};
[[nodiscard]] int ext_check_descriptors(const ext_desc_check *c, const ext3_super_block *es);

// The warnings a writable mount gives on an unchecked or damaged volume,
// or one due for its check (fsck: the checker the unchecked one names),
// then the mount count's step.
void ext_mount_checks(const ext_msg_prefix *pfx, const char *fsck, ext3_super_block *es,
				 unsigned long mount_state);
// The sum of one count over every group's descriptor (free blocks, free
// inodes, directories); a group whose descriptor is missing adds none.
enum ext_desc_count { EXT_FREE_BLOCKS, EXT_FREE_INODES, EXT_USED_DIRS };
unsigned long ext_sum_descs(super_block *sb, unsigned long groups_count,
			    ext3_group_desc *(*get_desc)(super_block *sb, unsigned int group, buffer_head **bh),
			    ext_desc_count what);

// The mount options both file systems show alike, for their own option
// bits.
struct ext_opt_bits {
	unsigned long minix_df, grpid, errors_ro, errors_cont, errors_panic, no_uid32, debug, oldalloc, xattr_user;
};
struct ext_shown_opts {
	unsigned long mount_opt;
	unsigned long sb_block;
	unsigned int resuid, resgid;
};
void ext_show_common_options(seq_file *seq, const ext3_super_block *es, const ext_opt_bits *bits,
			     const ext_shown_opts *o);
}
