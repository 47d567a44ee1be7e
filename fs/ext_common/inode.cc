// The on-disk inode to memory and back, shared by ext2 and ext3.
#include "fs/ext_common/inode.h"

// Converts inodes between the little-endian disk record and memory. On reading, ext_inode_from_raw
// must run first: it sets the mode and the low size word that ext_inode_fields_from_raw and
// ext_init_special_from_raw build on. On writing, ext_inode_to_raw and ext_blocks_to_raw fill
// separate parts of the record, and neither stores the size, which stays with the caller.
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

extern "C" {

void ext_set_inode_flags(struct inode *inode, u32 flags)
{
	// Cleared first, so that a flag no longer set on disk goes away in memory too; other bits of
	// i_flags stay.
	inode->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC);
	if (flags & EXT3_SYNC_FL)
		inode->i_flags |= S_SYNC;
	if (flags & EXT3_APPEND_FL)
		inode->i_flags |= S_APPEND;
	if (flags & EXT3_IMMUTABLE_FL)
		inode->i_flags |= S_IMMUTABLE;
	if (flags & EXT3_NOATIME_FL)
		inode->i_flags |= S_NOATIME;
	if (flags & EXT3_DIRSYNC_FL)
		inode->i_flags |= S_DIRSYNC;
}

u32 ext_get_inode_flags(u32 disk_flags, unsigned int flags)
{
	disk_flags &= ~(EXT3_SYNC_FL | EXT3_APPEND_FL | EXT3_IMMUTABLE_FL | EXT3_NOATIME_FL | EXT3_DIRSYNC_FL);
	if (flags & S_SYNC)
		disk_flags |= EXT3_SYNC_FL;
	if (flags & S_APPEND)
		disk_flags |= EXT3_APPEND_FL;
	if (flags & S_IMMUTABLE)
		disk_flags |= EXT3_IMMUTABLE_FL;
	if (flags & S_NOATIME)
		disk_flags |= EXT3_NOATIME_FL;
	if (flags & S_DIRSYNC)
		disk_flags |= EXT3_DIRSYNC_FL;
	return disk_flags;
}

void ext_inode_from_raw(struct inode *inode, const ext3_inode *raw, bool uid32)
{
	inode->i_mode = le16_to_cpu(raw->i_mode);
	inode->i_uid = (uid_t)le16_to_cpu(raw->i_uid);
	inode->i_gid = (gid_t)le16_to_cpu(raw->i_gid);
	// The two halves make one id: low 0x86A0 and high 1 give 0x186A0, which is 100000.
	if (uid32) {
		inode->i_uid |= le16_to_cpu(raw->l_i_uid_high) << 16;
		inode->i_gid |= le16_to_cpu(raw->l_i_gid_high) << 16;
	}
	inode->i_nlink = le16_to_cpu(raw->i_links_count);
	inode->i_size = le32_to_cpu(raw->i_size);
	// The signed cast keeps times before 1970: 0xFFFFFFFF on disk is -1, not a date in 2106.
	inode->i_atime.tv_sec = (signed)le32_to_cpu(raw->i_atime);
	inode->i_ctime.tv_sec = (signed)le32_to_cpu(raw->i_ctime);
	inode->i_mtime.tv_sec = (signed)le32_to_cpu(raw->i_mtime);
	inode->i_atime.tv_nsec = inode->i_mtime.tv_nsec = inode->i_ctime.tv_nsec = 0;
}

void ext_inode_fields_from_raw(struct inode *inode, const ext3_inode *raw, const ext_inode_fields *f)
{
	inode->i_blocks = le32_to_cpu(raw->i_blocks);
	*f->flags = le32_to_cpu(raw->i_flags);
	*f->file_acl = le32_to_cpu(raw->i_file_acl);
	*f->dir_acl = 0;
	// The OR works because ext_inode_from_raw left just the low 32 bits in i_size; a second call
	// without it could mix two sizes.
	if (S_ISREG(inode->i_mode))
		inode->i_size |= ((u64)le32_to_cpu(raw->i_size_high)) << 32;
	else
		*f->dir_acl = le32_to_cpu(raw->i_dir_acl);
	inode->i_generation = le32_to_cpu(raw->i_generation);
	// Copied without byte swapping: the map in memory stays little-endian, and ext_blocks_to_raw
	// copies it back the same way.
	for (int n = 0; n < EXT3_N_BLOCKS; n++)
		f->data[n] = raw->i_block[n];
}

void ext_init_special_from_raw(struct inode *inode, const ext3_inode *raw)
{
	// A nonzero slot 0 holds the old device encoding; zero there sends the reader to slot 1 and
	// the new one.
	if (raw->i_block[0])
		init_special_inode(inode, inode->i_mode, old_decode_dev(le32_to_cpu(raw->i_block[0])));
	else
		init_special_inode(inode, inode->i_mode, new_decode_dev(le32_to_cpu(raw->i_block[1])));
}

void ext_fast_symlink_terminate(struct inode *inode, __le32 *data, size_t len)
{
	char *text = (char *)data;
	// With len 60, a size of 10 ends the text at byte 10, and a size of 500 at byte 59, the last
	// of the map.
	loff_t end = inode->i_size < (loff_t)len - 1 ? inode->i_size : (loff_t)len - 1;
	text[end] = 0;
}

void ext_inode_to_raw(ext3_inode *raw, const struct inode *inode, bool uid32, u32 dtime, u32 flags, u32 file_acl)
{
	uid_t uid = inode->i_uid;
	gid_t gid = inode->i_gid;
	raw->i_mode = cpu_to_le16(inode->i_mode);
	if (uid32) {
		raw->i_uid = cpu_to_le16((u16)uid);
		raw->i_gid = cpu_to_le16((u16)gid);
		if (!dtime) {
			raw->l_i_uid_high = cpu_to_le16((u16)(uid >> 16));
			raw->l_i_gid_high = cpu_to_le16((u16)(gid >> 16));
		} else {
			raw->l_i_uid_high = 0;
			raw->l_i_gid_high = 0;
		}
	} else {
		// A large id is replaced, not truncated: 70000 is stored as fs_overflowuid, where its low
		// half would name user 4464.
		raw->i_uid = cpu_to_le16((u16)(uid > 65535 ? (uid_t)fs_overflowuid : uid));
		raw->i_gid = cpu_to_le16((u16)(gid > 65535 ? (gid_t)fs_overflowgid : gid));
		raw->l_i_uid_high = 0;
		raw->l_i_gid_high = 0;
	}
	raw->i_links_count = cpu_to_le16(inode->i_nlink);
	raw->i_atime = cpu_to_le32((u32)inode->i_atime.tv_sec);
	raw->i_ctime = cpu_to_le32((u32)inode->i_ctime.tv_sec);
	raw->i_mtime = cpu_to_le32((u32)inode->i_mtime.tv_sec);
	raw->i_blocks = cpu_to_le32((u32)inode->i_blocks);
	raw->i_dtime = cpu_to_le32(dtime);
	raw->i_flags = cpu_to_le32(flags);
	raw->i_file_acl = cpu_to_le32(file_acl);
	raw->i_generation = cpu_to_le32(inode->i_generation);
}

void ext_blocks_to_raw(ext3_inode *raw, const struct inode *inode, const __le32 *data)
{
	if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) {
		// Major 8, minor 1 fits the old form in slot 0. Major 8, minor 300 goes to slot 1, and
		// slot 0 must then be zero, since ext_init_special_from_raw tests it.
		if (MAJOR(inode->i_rdev) < 256 && MINOR(inode->i_rdev) < 256) {
			raw->i_block[0] = cpu_to_le32(old_encode_dev(inode->i_rdev));
			raw->i_block[1] = 0;
		} else {
			raw->i_block[0] = 0;
			raw->i_block[1] = cpu_to_le32(new_encode_dev(inode->i_rdev));
			raw->i_block[2] = 0;
		}
	} else {
		for (int n = 0; n < EXT3_N_BLOCKS; n++)
			raw->i_block[n] = data[n];
	}
}
}
