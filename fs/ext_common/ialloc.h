#pragma once
// What the inode allocators of ext2 and ext3 read alike.
#include "fs/ext2/policy.h"
#include "fs/ext_common/sb_info.h"
#include "vorix/cred.h"
#include "vorix/fs.h"

struct super_block;
struct buffer_head;

extern "C" {

// Every group's counts for the placement decisions, for the groups the
// volume had when they were read: a grow since adds none to them.
struct ext_group_table {
	unsigned long groups;
	ext2_group_stats *g;
};

// The counts of each group (zeros for a group whose descriptor is
// missing); debts, where kept, one a group. g is null without memory; the
// caller frees it.
ext_group_table ext_group_stats_read(super_block *sb, const ext_sb_info *sbi,
				     ext3_group_desc *(*get_desc)(super_block *sb, unsigned int group,
								  buffer_head **bh),
				     const u8 *debts);

// The group for a new inode of mode in dir (its group and flags given),
// among the groups of t: directories spread out from the root and top
// directories, or, with oldalloc, go to the emptiest group; others stay
// near their parent. -1 when no group has room.
long ext_find_inode_group(super_block *sb, ext_sb_info *sbi, const ext_group_table *t, struct inode *dir,
			  unsigned long parent_group, u32 dir_flags, unsigned int mode, bool oldalloc);
}

// A new inode's owner, mode, number and times: its group is the
// directory's under the grpid option or in a set-group-ID directory
// (whose new subdirectories keep the bit), the caller's otherwise.
static inline void ext_init_new_inode_ids(super_block *sb, struct inode *inode, const struct inode *dir, int mode,
					  unsigned long ino, bool grpid)
{
	inode->i_uid = current_fsuid();
	if (grpid) {
		inode->i_gid = dir->i_gid;
	} else if (dir->i_mode & S_ISGID) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		inode->i_gid = current_fsgid();
	}
	inode->i_mode = mode;
	inode->i_ino = ino;
	inode->i_blocks = 0;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
}
