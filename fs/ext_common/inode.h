#pragma once
// The on-disk inode to memory and back, as ext2 and ext3 both keep it.
// Each file system reads and writes what it alone carries (sizes through
// ext3's journal, fragments in ext2) around these.
#include "vorix/ext3_fs.h"
#include "vorix/fs.h"

// The owners a volume limited to 16-bit ids stores for larger ones.
extern int fs_overflowuid;
extern int fs_overflowgid;

extern "C" {

// The on-disk flags into the inode's (sync, append, immutable, noatime,
// dirsync); and those back, the other on-disk flags kept.
void ext_set_inode_flags(struct inode *inode, u32 disk_flags);
u32 ext_get_inode_flags(u32 disk_flags, unsigned int inode_flags);

// Mode, owners (their high halves with uid32), links, the size's low word
// and the times.
void ext_inode_from_raw(struct inode *inode, const ext3_inode *raw, bool uid32);

// Blocks, flags, the attribute block, the high word of a file's size or a
// directory's dir_acl, the generation and the block map.
struct ext_inode_fields {
	u32 *flags, *file_acl, *dir_acl;
	__le32 *data;
};
void ext_inode_fields_from_raw(struct inode *inode, const ext3_inode *raw, const ext_inode_fields *f);

// The device of a special inode, or the block map, from disk.
void ext_init_special_from_raw(struct inode *inode, const ext3_inode *raw);
// A fast symbolic link's text ends at its size, never past the map.
void ext_fast_symlink_terminate(struct inode *inode, __le32 *data, size_t len);

// Mode, owners (a deleted inode keeps no high halves), links, times,
// blocks, dtime, flags, the attribute block and the generation.
void ext_inode_to_raw(ext3_inode *raw, const struct inode *inode, bool uid32, u32 dtime, u32 flags, u32 file_acl);
// The device of a special inode, or the block map, to disk.
void ext_blocks_to_raw(ext3_inode *raw, const struct inode *inode, const __le32 *data);
}
