// ext3 ioctls: inode flags (with the per-file data-journalling switch),
// the generation number, the reservation window and online growth, and
// their 32-bit numbers.
#include "fs/ext3/ext3.h"
#include "fs/ext3/resize.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/mount.h"
#include "vorix/uaccess.h"

// Holds write access to the mount while a request changes something, and gives it back on the way
// out. ext3_ioctl dispatches on the command number, and ext3_compat_ioctl translates the 32-bit
// numbers and feeds the same dispatcher, so both kinds of caller share one implementation. Flag
// and generation changes use a journal handle: reserve the inode's block, edit the in-memory
// fields, mark the block dirty, stop the handle.
static bool ext3_owner_or_cap(struct inode *inode)
{
	return current_fsuid() == inode->i_uid || capable(CAP_FOWNER);
}

// Drops flags that do not apply to this kind of inode without reporting an error. Directories keep
// the whole set, regular files lose the two directory bits, and other kinds, such as device nodes,
// keep just no-dump and no-atime.
static u32 ext3_mask_flags(umode_t mode, u32 flags)
{
	if (S_ISDIR(mode))
		return flags;
	if (S_ISREG(mode))
		return flags & ~(EXT3_DIRSYNC_FL | EXT3_TOPDIR_FL);
	return flags & (EXT3_NODUMP_FL | EXT3_NOATIME_FL);
}

// The user copy comes before i_mutex is taken, so the mutex is not held across a page fault.
// oldflags is read under it, because the checks and the merge below depend on the value not
// changing.
static long ext3_ioctl_setflags(file *filp, struct inode *inode, unsigned int *uarg)
{
	ext3_inode_info *ei = EXT3_I(inode);
	unsigned int flags;
	if (!ext3_owner_or_cap(inode))
		return -EACCES;
	if (get_user(flags, uarg))
		return -EFAULT;
	int err = TRY(mnt_want_write(filp->f_path.mnt));
	flags = ext3_mask_flags(inode->i_mode, flags);
	mutex_lock(&inode->i_mutex);
	unsigned int oldflags = ei->i_flags;
	unsigned int jflag = flags & EXT3_JOURNAL_DATA_FL;
	journal_handle *handle;
	ext3_iloc iloc;
	if (inode->i_flags & S_NOQUOTA) {
		err = -EPERM;
		goto out;
	}
	// XOR leaves the bits that differ, so the capability is needed to set or to clear these flags,
	// while handing back their present values needs none.
	if ((flags ^ oldflags) & (EXT3_APPEND_FL | EXT3_IMMUTABLE_FL)) {
		if (!capable(CAP_VORIX_IMMUTABLE)) {
			err = -EPERM;
			goto out;
		}
	}
	// jflag holds one bit but oldflags holds them all, hence the mask after the XOR. Switching
	// data journalling off needs the capability just as switching it on does.
	if ((jflag ^ oldflags) & EXT3_JOURNAL_DATA_FL) {
		if (!capable(CAP_SYS_RESOURCE)) {
			err = -EPERM;
			goto out;
		}
	}
	handle = ext3_journal_start(inode, 1);
	if (IS_ERR(handle)) {
		err = PTR_ERR(handle);
		goto out;
	}
	if (IS_SYNC(inode))
		handle->h_sync = 1;
	err = ext3_reserve_inode_write(handle, inode, &iloc);
	if (!err) {
		// Bits outside the modifiable mask come from oldflags, whatever the caller passed. With a
		// mask of 0x0F, flags 0x35 and oldflags 0x92 would give 0x05 | 0x90 = 0x95.
		ei->i_flags = (flags & EXT3_FL_USER_MODIFIABLE) | (oldflags & ~EXT3_FL_USER_MODIFIABLE);
		ext3_set_inode_flags(inode);
		inode->i_ctime = current_fs_time(inode->i_sb);
		err = ext3_mark_iloc_dirty(handle, inode, &iloc);
	}
	{
		// The handle must be stopped even after a failed update; the first error is the one
		// returned.
		int err2 = ext3_journal_stop(handle);
		if (!err)
			err = err2;
	}
	// Runs after the handle above is stopped and only if that update succeeded, still under
	// i_mutex.
	if (!err && ((jflag ^ oldflags) & EXT3_JOURNAL_DATA_FL))
		err = ext3_change_inode_journal_flag(inode, jflag);
out:
	mutex_unlock(&inode->i_mutex);
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

static long ext3_ioctl_setversion(file *filp, struct inode *inode, unsigned int *uarg)
{
	unsigned int generation;
	if (!ext3_owner_or_cap(inode))
		return -EPERM;
	int err = TRY(mnt_want_write(filp->f_path.mnt));
	// Write access is already held here, so a bad pointer must leave through out.
	if (get_user(generation, uarg)) {
		err = -EFAULT;
		goto out;
	}
	{
		// The enclosing braces keep handle's scope clear of out: C++ forbids a goto into the scope
		// of an initialised variable.
		journal_handle *handle = ext3_journal_start(inode, 1);
		if (IS_ERR(handle)) {
			err = PTR_ERR(handle);
			goto out;
		}
		ext3_iloc iloc;
		err = ext3_reserve_inode_write(handle, inode, &iloc);
		if (!err) {
			inode->i_ctime = current_fs_time(inode->i_sb);
			inode->i_generation = generation;
			err = ext3_mark_iloc_dirty(handle, inode, &iloc);
		}
		int err2 = ext3_journal_stop(handle);
		if (!err)
			err = err2;
	}
out:
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

// The resized metadata must reach the disk before the request returns.
static int ext3_resize_flush(super_block *sb, int err)
{
	// Flushes even when the resize failed, and the resize error then wins over one from the flush.
	// Updates are locked out so that no new handle adds to the journal while it is being emptied.
	journal *j = EXT3_SB(sb)->s_journal;
	if (j) {
		journal_lock_updates(j);
		int err2 = journal_flush(j);
		journal_unlock_updates(j);
		if (!err)
			err = err2;
	}
	return err;
}

extern "C" {

// arg is a user-space address for each command, so it is reached through the user-copy helpers and
// not dereferenced.
long ext3_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	ext3_inode_info *ei = EXT3_I(inode);
	unsigned int *uarg = (unsigned int *)arg;
	int err;

	switch (cmd) {
	case EXT3_IOC_GETFLAGS:
		ext3_get_inode_flags(ei);
		return put_user(ei->i_flags & EXT3_FL_USER_VISIBLE, uarg);
	case EXT3_IOC_SETFLAGS:
		return ext3_ioctl_setflags(filp, inode, uarg);
	case EXT3_IOC_GETVERSION:
	case EXT3_IOC_GETVERSION_OLD:
		return put_user(inode->i_generation, uarg);
	case EXT3_IOC_SETVERSION:
	case EXT3_IOC_SETVERSION_OLD:
		return ext3_ioctl_setversion(filp, inode, uarg);
	case EXT3_IOC_GETRSVSZ: {
		if (!ext3_test_opt(inode->i_sb, RESERVATION) || !S_ISREG(inode->i_mode))
			return -ENOTTY;
		// Read under the mutex, stored without it: the store may fault
		// in a page of this very file.
		int size = -1;
		mutex_lock(&EXT3_I(inode)->truncate_mutex);
		if (EXT3_I(inode)->i_block_alloc_info)
			size = EXT3_I(inode)->i_block_alloc_info->rsv_window_node.rsv_goal_size;
		mutex_unlock(&EXT3_I(inode)->truncate_mutex);
		// -1 means that the file has no reservation info yet; a goal size of 0 is still reported.
		if (size < 0)
			return -ENOTTY;
		return put_user(size, uarg);
	}
	case EXT3_IOC_SETRSVSZ: {
		if (!ext3_test_opt(inode->i_sb, RESERVATION) || !S_ISREG(inode->i_mode))
			return -ENOTTY;
		err = mnt_want_write(filp->f_path.mnt);
		if (err)
			return err;
		int size;
		if (!ext3_owner_or_cap(inode))
			err = -EACCES;
		else if (get_user(size, (int *)arg))
			err = -EFAULT;
		else {
			unsigned short rsv_window_size = (unsigned short)size;
			if (rsv_window_size > EXT3_MAX_RESERVE_BLOCKS)
				rsv_window_size = EXT3_MAX_RESERVE_BLOCKS;
			mutex_lock(&EXT3_I(inode)->truncate_mutex);
			if (!EXT3_I(inode)->i_block_alloc_info)
				ext3_init_block_alloc_info(inode);
			// Tested again because the init call returns no result and may have left the pointer
			// null.
			if (EXT3_I(inode)->i_block_alloc_info)
				EXT3_I(inode)->i_block_alloc_info->rsv_window_node.rsv_goal_size = rsv_window_size;
			mutex_unlock(&EXT3_I(inode)->truncate_mutex);
		}
		mnt_drop_write(filp->f_path.mnt);
		return err;
	}
	case EXT3_IOC_GROUP_EXTEND: {
		super_block *sb = inode->i_sb;
		unsigned int n_blocks_count;
		// Refused before mnt_want_write, so this return has nothing to give back.
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		err = mnt_want_write(filp->f_path.mnt);
		if (err)
			return err;
		if (get_user(n_blocks_count, uarg))
			err = -EFAULT;
		else
			err = ext3_resize_flush(sb, ext3_group_extend(sb, EXT3_SB(sb)->s_es, n_blocks_count));
		mnt_drop_write(filp->f_path.mnt);
		return err;
	}
	case EXT3_IOC_GROUP_ADD: {
		super_block *sb = inode->i_sb;
		// Zeroed because the copy fills only the ext3_new_group_input base; the fields added by
		// the derived type must not hold stack leftovers.
		ext3_new_group_data input = {};
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		err = mnt_want_write(filp->f_path.mnt);
		if (err)
			return err;
		// Only the request's own 24 bytes come from the caller.
		if (copy_from_user(static_cast<ext3_new_group_input *>(&input), (const void *)arg,
				   sizeof(ext3_new_group_input)))
			err = -EFAULT;
		else
			err = ext3_resize_flush(sb, ext3_group_add(sb, &input));
		mnt_drop_write(filp->f_path.mnt);
		return err;
	}
	default:
		return -ENOTTY;
	}
}

long ext3_compat_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case EXT3_IOC32_GETFLAGS:
		cmd = EXT3_IOC_GETFLAGS;
		break;
	case EXT3_IOC32_SETFLAGS:
		cmd = EXT3_IOC_SETFLAGS;
		break;
	case EXT3_IOC32_GETVERSION:
		cmd = EXT3_IOC_GETVERSION;
		break;
	case EXT3_IOC32_SETVERSION:
		cmd = EXT3_IOC_SETVERSION;
		break;
	case EXT3_IOC32_GETRSVSZ:
		cmd = EXT3_IOC_GETRSVSZ;
		break;
	case EXT3_IOC32_SETRSVSZ:
		cmd = EXT3_IOC_SETRSVSZ;
		break;
	case EXT3_IOC32_GROUP_EXTEND:
		cmd = EXT3_IOC_GROUP_EXTEND;
		break;
	// Needs no translation and passes through as it is.
	case EXT3_IOC_GROUP_ADD:
		break;
	case EXT3_IOC32_GETVERSION_OLD:
		cmd = EXT3_IOC_GETVERSION_OLD;
		break;
	case EXT3_IOC32_SETVERSION_OLD:
		cmd = EXT3_IOC_SETVERSION_OLD;
		break;
	default:
		return -ENOIOCTLCMD;
	}
	// A 32-bit caller's pointer arrives zero-extended.
	return ext3_ioctl(filp, cmd, (unsigned long)(u32)arg);
}

}	// extern "C"
