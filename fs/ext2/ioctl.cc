// ext2 ioctls: inode flags, the generation number, and the reservation
// goal of a regular file.
#include "fs/ext2/ext2.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/mount.h"
#include "vorix/uaccess.h"

// Serves requests that read or change an ext2 inode's attributes through a user pointer to an int.
// Commands that change something demand the owner or CAP_FOWNER, and from mnt_want_write on they
// leave only through mnt_drop_write. Flag changes are merged under i_mutex, while the reservation
// goal is read and set under truncate_mutex. 32-bit callers enter through ext2_compat_ioctl, which
// renumbers the command and passes it on to ext2_ioctl.
static inline bool ext2_owner_or_cap(struct inode *inode)
{
	return current_fsuid() == inode->i_uid || capable(CAP_FOWNER);
}

// Flags that do not suit the inode's type are dropped without an error: a directory keeps all of
// them, a regular file those in EXT2_REG_FLMASK, and the rest, such as devices and symlinks, those
// in EXT2_OTHER_FLMASK.
static inline u32 ext2_mask_flags(umode_t mode, u32 flags)
{
	if (S_ISDIR(mode))
		return flags;
	if (S_ISREG(mode))
		return flags & EXT2_REG_FLMASK;
	return flags & EXT2_OTHER_FLMASK;
}

extern "C" {

long ext2_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	ext2_inode_info *ei = EXT2_I(inode);
	int *uarg = (int *)arg;
	unsigned int flags;
	unsigned short rsv_window_size;
	int ret;

	switch (cmd) {
	case EXT2_IOC_GETFLAGS:
		ext2_get_inode_flags(ei);
		flags = ei->i_flags & EXT2_FL_USER_VISIBLE;
		return put_user(flags, uarg);
	case EXT2_IOC_SETFLAGS: {
		ret = mnt_want_write(filp->f_path.mnt);
		if (ret)
			return ret;
		if (!ext2_owner_or_cap(inode)) {
			ret = -EACCES;
			goto setflags_out;
		}
		if (get_user(flags, uarg)) {
			ret = -EFAULT;
			goto setflags_out;
		}
		flags = ext2_mask_flags(inode->i_mode, flags);
		mutex_lock(&inode->i_mutex);
		if ((inode->i_flags & S_NOQUOTA)) {
			mutex_unlock(&inode->i_mutex);
			ret = -EPERM;
			goto setflags_out;
		}
		{
			// Read under i_mutex, so that the comparison and the merge below work on one value.
			// The XOR leaves only bits that differ: sending back an immutable flag that is already
			// set needs no capability.
			unsigned int oldflags = ei->i_flags;
			// Append-only and immutable need the immutable capability.
			if ((flags ^ oldflags) & (EXT3_APPEND_FL | EXT3_IMMUTABLE_FL)) {
				if (!capable(CAP_VORIX_IMMUTABLE)) {
					mutex_unlock(&inode->i_mutex);
					ret = -EPERM;
					goto setflags_out;
				}
			}
			// The user's word counts inside the modifiable mask, the old one outside it. With a
			// mask of 0x0F, say, old 0x35 and new 0xFA give 0x0A | 0x30 = 0x3A.
			flags = flags & EXT2_FL_USER_MODIFIABLE;
			flags |= oldflags & ~EXT2_FL_USER_MODIFIABLE;
			ei->i_flags = flags;
		}
		mutex_unlock(&inode->i_mutex);
		ext2_set_inode_flags(inode);
		inode->i_ctime = current_fs_time(inode->i_sb);
		mark_inode_dirty(inode);
	// Success falls through to here as well, with ret still 0 from mnt_want_write.
	setflags_out:
		mnt_drop_write(filp->f_path.mnt);
		return ret;
	}
	case EXT2_IOC_GETVERSION:
		return put_user(inode->i_generation, uarg);
	case EXT2_IOC_SETVERSION:
		if (!ext2_owner_or_cap(inode))
			return -EPERM;
		ret = mnt_want_write(filp->f_path.mnt);
		if (ret)
			return ret;
		if (get_user(inode->i_generation, uarg))
			ret = -EFAULT;
		else {
			inode->i_ctime = current_fs_time(inode->i_sb);
			mark_inode_dirty(inode);
		}
		mnt_drop_write(filp->f_path.mnt);
		return ret;
	case EXT2_IOC_GETRSVSZ: {
		if (!test_opt(inode->i_sb, RESERVATION) || !S_ISREG(inode->i_mode))
			return -ENOTTY;
		// Read under the mutex, stored without it: the store may fault
		// in a page of this very file.
		bool reserving = false;
		mutex_lock(&EXT2_I(inode)->truncate_mutex);
		if (EXT2_I(inode)->i_block_alloc_info) {
			reserving = true;
			rsv_window_size = EXT2_I(inode)->i_block_alloc_info->rsv_window_node.rsv_goal_size;
		}
		mutex_unlock(&EXT2_I(inode)->truncate_mutex);
		if (!reserving)
			return -ENOTTY;
		return put_user((int)rsv_window_size, uarg);
	}
	case EXT2_IOC_SETRSVSZ: {
		if (!test_opt(inode->i_sb, RESERVATION) || !S_ISREG(inode->i_mode))
			return -ENOTTY;
		if (!ext2_owner_or_cap(inode))
			return -EACCES;
		int size;
		if (get_user(size, uarg))
			return -EFAULT;
		rsv_window_size = (unsigned short)size;
		ret = mnt_want_write(filp->f_path.mnt);
		if (ret)
			return ret;
		if (rsv_window_size > EXT2_MAX_RESERVE_BLOCKS)
			rsv_window_size = EXT2_MAX_RESERVE_BLOCKS;
		mutex_lock(&EXT2_I(inode)->truncate_mutex);
		// The info is set up on first use; the pointer is tested again because the set-up may
		// leave it null.
		if (!EXT2_I(inode)->i_block_alloc_info)
			ext2_init_block_alloc_info(inode);
		if (EXT2_I(inode)->i_block_alloc_info)
			EXT2_I(inode)->i_block_alloc_info->rsv_window_node.rsv_goal_size = rsv_window_size;
		mutex_unlock(&EXT2_I(inode)->truncate_mutex);
		mnt_drop_write(filp->f_path.mnt);
		return 0;
	}
	default:
		return -ENOTTY;
	}
}

// Only the command number differs for these four: the argument points to a 4-byte int either way,
// so it passes unchanged.
long ext2_compat_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case EXT2_IOC32_GETFLAGS:
		cmd = EXT2_IOC_GETFLAGS;
		break;
	case EXT2_IOC32_SETFLAGS:
		cmd = EXT2_IOC_SETFLAGS;
		break;
	case EXT2_IOC32_GETVERSION:
		cmd = EXT2_IOC_GETVERSION;
		break;
	case EXT2_IOC32_SETVERSION:
		cmd = EXT2_IOC_SETVERSION;
		break;
	default:
		return -ENOIOCTLCMD;
	}
	return ext2_ioctl(file, cmd, arg);
}

}	// extern "C"
