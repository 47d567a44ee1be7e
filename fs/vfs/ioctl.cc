// ioctl: the commands every file understands, then the file's own control.
#include "vorix/capability.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/fiemap.h"
#include "vorix/pagemap.h"
#include "vorix/err.h"
#include "vorix/file.h"
#include "vorix/genhd.h"
#include "vorix/fs.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/smp_lock.h"
#include "vorix/uaccess.h"
#include "fs/vfs/file_internal.h"

// Carries out ioctl requests on an open file. sys_ioctl turns the descriptor into a file, lets the
// security hook refuse, and hands the request to do_vfs_ioctl, which answers the generic commands
// itself. For a regular file the rest passes through file_ioctl, which adds block mapping,
// preallocation and the unread byte count; whatever is still unclaimed reaches vfs_ioctl and the
// file's own operation.
#define FIBMAP 1
#define FIGETBSZ 2
#define FIONBIO 0x5421
#define FIONREAD 0x541B
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451
#define FIOASYNC 0x5452
#define FIOQSIZE 0x5460
#define FIFREEZE 0xC0045877
#define FITHAW 0xC0045878
#define FS_IOC_FIEMAP 0xC020660B
#define FS_IOC_RESVSP 0x40305828
#define FS_IOC_RESVSP64 0x4030582A
#define ENOIOCTLCMD_CODE 515

namespace {

// The space-reservation record of FS_IOC_RESVSP.
struct space_resv {
	short l_type;
	short l_whence;
	long long l_start;
	long long l_len;
	int l_sysid;
	unsigned int l_pid;
	int l_pad[4];
};
// The record is copied raw from user space, so its layout is fixed: 2 + 2 bytes, 4 of padding, 8 +
// 8, 4 + 4, then 16 make 48.
static_assert(sizeof(space_resv) == 48);

inode *file_inode_of(file *f) { return f->f_path.dentry->d_inode; }

int ioctl_fionbio(file *filp, int *argp)
{
	int on;
	// The user copy may fault and sleep, so it is done before the spinlock is taken.
	if (get_user(on, argp))
		return -EFAULT;
	{
		// f_lock keeps this read-modify-write of f_flags from losing another flag change made at
		// the same time.
		spin_guard g(&filp->f_lock);
		if (on)
			filp->f_flags |= O_NONBLOCK;
		else
			filp->f_flags &= ~O_NONBLOCK;
	}
	return 0;
}

int ioctl_fioasync(unsigned int fd, file *filp, int *argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	unsigned flag = on ? FASYNC : 0;
	// The hook runs only when the FASYNC bit would change. Asking for the state already in force
	// returns 0 even on a file without a fasync hook.
	if ((flag ^ file_flags_hint(filp)) & FASYNC) {
		if (filp->f_op && filp->f_op->fasync) {
			int error = filp->f_op->fasync((int)fd, filp, on);
			return error < 0 ? error : 0;
		}
		return -ENOTTY;
	}
	return 0;
}

// The int at p is both input and output: it brings the file block number and receives what bmap
// returns.
int ioctl_fibmap(file *filp, int *p)
{
	address_space *mapping = filp->f_mapping;
	if (!mapping->a_ops || !mapping->a_ops->bmap)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	int block;
	if (get_user(block, p))
		return -EFAULT;
	int res = (int)mapping->a_ops->bmap(mapping, (u64)block);
	return put_user(res, p);
}

} // namespace

// Also the 32-bit preallocation requests' native step.
extern "C" int ioctl_preallocate(file *filp, void *argp)
{
	space_resv sr;
	if (copy_from_user(&sr, argp, sizeof(sr)))
		return -EFAULT;
	// Make l_start absolute. With f_pos at 4096, a SEEK_CUR start of 100 becomes 4196.
	switch (sr.l_whence) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		sr.l_start += filp->f_pos;
		break;
	case SEEK_END:
		sr.l_start += i_size_read(file_inode_of(filp));
		break;
	default:
		return -EINVAL;
	}
	// FALLOC_FL_KEEP_SIZE reserves the space without moving the end of the file, even when the
	// range lies beyond it.
	return do_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

namespace {

// Only a file system on a block device can be frozen; the freeze holds it
// until the matching thaw.
int ioctl_fsfreeze(super_block *sb)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_op->freeze)
		return -EOPNOTSUPP;
	if (!sb->s_bdev)
		return -EINVAL;
	// The outcome comes back as a pointer that may encode an errno, so it is tested with IS_ERR
	// and not against null.
	super_block *frozen = freeze_bdev(sb->s_bdev);
	return IS_ERR(frozen) ? (int)PTR_ERR(frozen) : 0;
}

int ioctl_fsthaw(super_block *sb)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_bdev)
		return -EINVAL;
	return thaw_bdev(sb->s_bdev, sb);
}

int file_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	inode *ino = file_inode_of(filp);
	int *p = (int *)arg;
	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, p);
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_preallocate(filp, p);
	case FIONREAD:
		// Bytes between the position and the end: size 250 at position 100 gives 150. A position
		// past the end gives a negative number.
		return put_user((int)(i_size_read(ino) - filp->f_pos), p);
	}
	return (int)vfs_ioctl(filp, cmd, arg);
}

// The extent map: the request checked and clamped, the file system's
// fiemap operation fills the records after the header.
int ioctl_fiemap(file *filp, fiemap *ufiemap)
{
	inode *ino = file_inode_of(filp);
	if (!ino->i_op || !ino->i_op->fiemap)
		return -EOPNOTSUPP;
	fiemap req;
	if (copy_from_user(&req, ufiemap, sizeof(req)))
		return -EFAULT;
	if (req.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	u64 maxbytes = (u64)ino->i_sb->s_maxbytes;
	if (req.fm_length == 0)
		return -EINVAL;
	if (req.fm_start > maxbytes)
		return -EFBIG;
	// Clamp the range to the largest file size. With maxbytes 1000, start 900 and length 200, 1000
	// - 200 is below 900, so the length becomes 100. Testing the length alone first keeps the
	// unsigned subtraction from wrapping.
	if (req.fm_length > maxbytes || maxbytes - req.fm_length < req.fm_start)
		req.fm_length = maxbytes - req.fm_start;

	fiemap_extent_info fieinfo = {};
	fieinfo.fi_flags = req.fm_flags;
	fieinfo.fi_extents_max = req.fm_extent_count;
	// The extent records follow the header directly in the caller's buffer. A count of zero leaves
	// no room for records and skips the access check.
	fieinfo.fi_extents_start = (fiemap_extent *)(ufiemap + 1);
	if (req.fm_extent_count &&
	    !access_ok(VERIFY_WRITE, fieinfo.fi_extents_start, req.fm_extent_count * sizeof(fiemap_extent)))
		return -EFAULT;
	if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
		(void)filemap_write_and_wait(ino->i_mapping);
	int error = ino->i_op->fiemap(ino, &fieinfo, req.fm_start, req.fm_length);
	// The header is copied back even when the operation failed, so the caller sees the flags and
	// count it left; a failed copy replaces the earlier error.
	req.fm_flags = fieinfo.fi_flags;
	req.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &req, sizeof(req)))
		error = -EFAULT;
	return error;
}

} // namespace

extern "C" {

long vfs_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op)
		return -ENOTTY;
	// unlocked_ioctl is preferred over the older ioctl, which runs under the big kernel lock.
	// ENOIOCTLCMD is internal to the kernel and becomes EINVAL here.
	if (filp->f_op->unlocked_ioctl) {
		long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
		return error == -ENOIOCTLCMD_CODE ? -EINVAL : error;
	}
	if (filp->f_op->ioctl) {
		lock_kernel();
		long error = filp->f_op->ioctl(file_inode_of(filp), filp, cmd, arg);
		unlock_kernel();
		return error;
	}
	return -ENOTTY;
}

// Commands matched here never reach the file's own operation, so a driver cannot redefine them.
int do_vfs_ioctl(file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	int *argp = (int *)arg;
	inode *ino = file_inode_of(filp);
	switch (cmd) {
	case FIOCLEX:
		// Close-on-exec belongs to the descriptor, not to the open file, which is why fd is passed
		// down beside filp.
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, argp);
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, argp);
	case FIOQSIZE:
		if (S_ISDIR(ino->i_mode) || S_ISREG(ino->i_mode) || S_ISLNK(ino->i_mode)) {
			// The result is a whole loff_t, so more than the int that argp's type suggests is
			// written.
			loff_t res = inode_get_bytes(ino);
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIFREEZE:
		return ioctl_fsfreeze(ino->i_sb);
	case FITHAW:
		return ioctl_fsthaw(ino->i_sb);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(filp, (fiemap *)argp);
	case FIGETBSZ:
		return put_user((int)ino->i_sb->s_blocksize, argp);
	}
	if (S_ISREG(ino->i_mode))
		return file_ioctl(filp, cmd, arg);
	return (int)vfs_ioctl(filp, cmd, arg);
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	int fput_needed;
	file *filp = fget_light(fd, &fput_needed);
	if (!filp)
		return -EBADF;
	long error = security_file_ioctl(filp, cmd, arg);
	if (!error)
		error = do_vfs_ioctl(filp, fd, cmd, arg);
	// fput_needed carries fget_light's answer on whether a reference was taken, so this call must
	// run on the refused path too.
	fput_light(filp, fput_needed);
	return error;
}

} // extern "C"
