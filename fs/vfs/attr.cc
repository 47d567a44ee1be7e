// Attribute changes: the permission rules of a change request, copying it
// into the inode, and notify_change, which every chmod, chown, utime and
// truncate goes through with the inode's i_mutex held.
#include "vorix/fsnotify.h"
#include "vorix/err.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/pagemap.h"
#include "vorix/resource.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "fs/vfs/internal.h"

// Carries an attribute change from request to inode. notify_change fills in the times, turns the
// ATTR_KILL flags into a plain mode change, asks the security hook and then hands over to
// apply_setattr, which uses the file system's own setattr method or else inode_change_ok followed
// by inode_setattr. The iattr is edited in place along the way, so callers should not expect it
// back unchanged. The byte helpers at the end are separate and keep i_blocks and i_bytes in step.
#define SIGXFSZ 25

extern "C" {

// Returns 0 or -EPERM, and may also clear S_ISGID in attr->ia_mode. ATTR_FORCE skips every test,
// including that one.
int inode_change_ok(const inode *inode, iattr *attr)
{
	int retval = -EPERM;
	unsigned int ia_valid = attr->ia_valid;

	if (ia_valid & ATTR_FORCE)
		goto fine;
	// Without CAP_CHOWN an owner may only "change" the uid to the value it already has.
	if ((ia_valid & ATTR_UID) && (current_fsuid() != inode->i_uid || attr->ia_uid != inode->i_uid) &&
	    !capable(CAP_CHOWN))
		goto error;
	// An owner may pass the file to a group they belong to, or leave the group as it is; anything
	// else takes CAP_CHOWN.
	if ((ia_valid & ATTR_GID) &&
	    (current_fsuid() != inode->i_uid || (!in_group_p(attr->ia_gid) && attr->ia_gid != inode->i_gid)) &&
	    !capable(CAP_CHOWN))
		goto error;
	if (ia_valid & ATTR_MODE) {
		if (current_fsuid() != inode->i_uid && !capable(CAP_FOWNER))
			goto error;
		// Only a member of the group may keep the set-group-ID bit.
		if (!in_group_p((ia_valid & ATTR_GID) ? attr->ia_gid : inode->i_gid) && !capable(CAP_FSETID))
			attr->ia_mode &= ~S_ISGID;
	}
	// Only explicit timestamps need ownership; setting times to now is not checked here.
	if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
		if (current_fsuid() != inode->i_uid && !capable(CAP_FOWNER))
			goto error;
	}
fine:
	retval = 0;
error:
	return retval;
}

int inode_newsize_ok(const inode *inode, loff_t offset)
{
	// The limits apply to growth only. Shrinking or keeping the size is refused just for an active
	// swap file.
	if (inode->i_size < offset) {
		unsigned long limit = current->signal ? current->signal->rlim[RLIMIT_FSIZE].rlim_cur : RLIM_INFINITY;
		if (limit != RLIM_INFINITY && (unsigned long long)offset > limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
	} else {
		if (IS_SWAPFILE(inode))
			return -ETXTBSY;
	}
	return 0;
}

int inode_setattr(inode *inode, iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;

	// Size goes first because it is the step that can fail; an error then leaves owner, times and
	// mode untouched.
	if ((ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(inode)) {
		TRY(vmtruncate(inode, attr->ia_size));
	}
	if (ia_valid & ATTR_UID)
		inode->i_uid = attr->ia_uid;
	if (ia_valid & ATTR_GID)
		inode->i_gid = attr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		inode->i_atime = timespec_trunc(attr->ia_atime, inode->i_sb->s_time_gran);
	if (ia_valid & ATTR_MTIME)
		inode->i_mtime = timespec_trunc(attr->ia_mtime, inode->i_sb->s_time_gran);
	if (ia_valid & ATTR_CTIME)
		inode->i_ctime = timespec_trunc(attr->ia_ctime, inode->i_sb->s_time_gran);
	// i_gid has been updated by now, so the group test is against the new group.
	if (ia_valid & ATTR_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
	mark_inode_dirty(inode);
	return 0;
}

// A file system with its own setattr takes over the whole job, the permission check included:
// inode_change_ok runs here only on the default path.
static int apply_setattr(dentry *dentry, iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	if (inode->i_op && inode->i_op->setattr)
		return inode->i_op->setattr(dentry, attr);
	int error = inode_change_ok(inode, attr);
	return error ? error : inode_setattr(inode, attr);
}

int notify_change(dentry *dentry, iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	int error;
	unsigned int ia_valid = attr->ia_valid;

	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
	}

	// One reading of the clock serves all three times, so those not set explicitly come out equal.
	timespec now = current_fs_time(inode->i_sb);
	attr->ia_ctime = now;
	if (!(ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	if (!(ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	// The flag is cleared in both copies, as it is dealt with here and must not reach setattr. A
	// positive answer means there are privileges to remove; a negative one is an error.
	if (ia_valid & ATTR_KILL_PRIV) {
		attr->ia_valid &= ~ATTR_KILL_PRIV;
		ia_valid &= ~ATTR_KILL_PRIV;
		error = security_inode_need_killpriv(dentry);
		if (error > 0)
			error = security_inode_killpriv(dentry);
		if (error)
			return error;
	}

	// The kill steps below build ia_mode themselves and would overwrite a mode supplied by the
	// caller.
	BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));

	if (ia_valid & ATTR_KILL_SUID) {
		if (mode & S_ISUID) {
			ia_valid = attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = (inode->i_mode & ~S_ISUID);
		}
	}
	// Set-group-ID without group execute marks mandatory locking and is kept. With both kill
	// flags, 06755 becomes 02755 above and 0755 here, while 02644 stays as it is.
	if (ia_valid & ATTR_KILL_SGID) {
		if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
			if (!(ia_valid & ATTR_MODE)) {
				ia_valid = attr->ia_valid |= ATTR_MODE;
				attr->ia_mode = inode->i_mode;
			}
			attr->ia_mode &= ~S_ISGID;
		}
	}
	// If only kill flags remain, no bit needed clearing and there is nothing to store.
	if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	TRY(security_inode_setattr(dentry, attr));

	// A size change keeps direct I/O out while the blocks go.
	if (ia_valid & ATTR_SIZE) {
		down_write(&inode->i_alloc_sem);
		error = apply_setattr(dentry, attr);
		up_write(&inode->i_alloc_sem);
	} else {
		error = apply_setattr(dentry, attr);
	}
	if (!error)
		fsnotify_change(dentry, ia_valid);
	return error;
}

// Byte accounting: i_blocks 512-byte units plus i_bytes (< 512).
static void __inode_add_bytes(inode *inode, loff_t bytes) __requires(inode->i_lock)
{
	// Adding 700 to 3 blocks and 400 bytes gives 4 blocks and 588 bytes, which carries to 5 blocks
	// and 76 bytes.
	inode->i_blocks += bytes >> 9;
	bytes &= 511;
	inode->i_bytes += (unsigned short)bytes;
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}

void inode_add_bytes(inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	__inode_add_bytes(inode, bytes);
	spin_unlock(&inode->i_lock);
}

void inode_sub_bytes(inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	inode->i_blocks -= bytes >> 9;
	bytes &= 511;
	// Borrow a block before subtracting, so i_bytes cannot drop below zero: 5 blocks and 76 bytes
	// less 700 gives 3 blocks and 400 bytes.
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= (unsigned short)bytes;
	spin_unlock(&inode->i_lock);
}

loff_t inode_get_bytes(inode *inode)
{
	// The lock keeps the two halves from being read in the middle of a carry or borrow.
	spin_guard g(&inode->i_lock);
	return (((loff_t)inode->i_blocks) << 9) + inode->i_bytes;
}

// Splits a total, so 1300 becomes 2 blocks and 276 bytes. It takes no lock itself; the caller has
// to keep other users of the counts out.
void inode_set_bytes(inode *inode, loff_t bytes)
{
	inode->i_blocks = bytes >> 9;
	inode->i_bytes = bytes & 511;
}

} // extern "C"
