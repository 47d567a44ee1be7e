// File times: utime, utimes, futimesat and utimensat.
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

// Both markers, 1073741823 and 1073741822, lie above 999999999, the largest real nanosecond count,
// so neither can be mistaken for a time.
#define UTIME_NOW ((1L << 30) - 1L)
#define UTIME_OMIT ((1L << 30) - 2L)

namespace {

bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

int utimes_common(path *p, timespec *times)
{
	inode *ino = p->dentry->d_inode;
	int error = mnt_want_write(p->mnt);
	if (error)
		return error;
	// Two UTIME_NOW markers mean the same as a null pointer, so they must take the same branch
	// below, where write permission is enough for a caller who is not the owner.
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;
	iattr newattrs = {};
	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (times) {
		// The two times are handled independently: with UTIME_OMIT first and a tv_nsec of 5
		// second, the atime bit is cleared and ATTR_MTIME_SET joins ATTR_MTIME, while ctime stays
		// selected. UTIME_NOW leaves the bit set without a value.
		if (times[0].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime = times[0];
			newattrs.ia_valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = times[1];
			newattrs.ia_valid |= ATTR_MTIME_SET;
		}
		newattrs.ia_valid |= ATTR_TIMES_SET;
	} else {
		// Preset for the immutable case only; inode_permission or notify_change overwrites it on
		// the other paths.
		error = -EACCES;
		if (IS_IMMUTABLE(ino))
			goto out;
		if (current_fsuid() != ino->i_uid && !capable(CAP_FOWNER)) {
			error = inode_permission(ino, MAY_WRITE);
			if (error)
				goto out;
		}
	}
	mutex_lock(&ino->i_mutex);
	error = notify_change(p->dentry, &newattrs);
	mutex_unlock(&ino->i_mutex);
out:
	// Reached on success and failure alike, because it must balance the mnt_want_write that
	// succeeded above.
	mnt_drop_write(p->mnt);
	return error;
}

} // namespace

extern "C" {

long do_utimes(int dfd, const char *filename, timespec *times, int flags)
{
	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
		return -EINVAL;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	// A null name with a real descriptor means the open file itself; no path is walked, so a flag
	// about following links is refused.
	if (filename == nullptr && dfd != AT_FDCWD) {
		if (flags & AT_SYMLINK_NOFOLLOW)
			return -EINVAL;
		file *f = fget((unsigned)dfd);
		if (!f)
			return -EBADF;
		long error = utimes_common(&f->f_path, times);
		fput(f);
		return error;
	}
	path p;
	TRY(user_path_at(dfd, filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, &p));
	int error = utimes_common(&p, times);
	path_put(&p);
	return error;
}

long sys_utimensat(int dfd, const char *filename, timespec *utimes, int flags)
{
	timespec tstimes[2];
	if (utimes) {
		if (copy_from_user(&tstimes, utimes, sizeof(tstimes)))
			return -EFAULT;
		// Nothing is to change, so success is returned before any lookup, even if the name does
		// not exist.
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

long sys_futimesat(int dfd, const char *filename, timeval *utimes)
{
	timeval times[2];
	timespec tstimes[2];
	if (utimes) {
		if (copy_from_user(&times, utimes, sizeof(times)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			// The range is checked before scaling: the largest accepted value, 999999, becomes
			// 999999000, which cannot equal a UTIME marker.
			if (times[i].tv_usec >= 1000000 || times[i].tv_usec < 0)
				return -EINVAL;
			tstimes[i].tv_sec = times[i].tv_sec;
			tstimes[i].tv_nsec = 1000 * times[i].tv_usec;
		}
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

long sys_utimes(const char *filename, timeval *utimes) { return sys_futimesat(AT_FDCWD, filename, utimes); }

long sys_utime(const char *filename, long *times)
{
	timespec tv[2];
	if (times) {
		long a, m;
		if (get_user(a, times) || get_user(m, times + 1))
			return -EFAULT;
		tv[0].tv_sec = a;
		tv[0].tv_nsec = 0;
		tv[1].tv_sec = m;
		tv[1].tv_nsec = 0;
	}
	return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

} // extern "C"
