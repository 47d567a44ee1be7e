// File calls of 32-bit programs: records with 32-bit longs and pointers
// (I/O vectors, descriptor sets, time-outs, lock records, the old stat
// record) are converted to the native ones in kernel memory.
#include "vorix/printk.h"
#include "vorix/aio.h"
#include "vorix/compat.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fdtable.h"
#include "vorix/fcntl.h"
#include "vorix/flock32.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/poll_abi.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/time_abi.h"
#include "vorix/uaccess.h"
#include "vorix/uio.h"
#include "fs/vfs/file_internal.h"
#include "fs/vfs/read_write.h"

extern "C" {
// kernel.compat-log: 0 silences the notes about what 32-bit programs ask
// for and cannot have.
int compat_log = 1;

int compat_printk(const char *fmt, ...)
{
	if (!compat_log)
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int ret = vprintk(fmt, ap);
	va_end(ap);
	return ret;
}
}

extern "C" {
int vfs_stat(const char *name, kstat *stat);
int vfs_lstat(const char *name, kstat *stat);
int vfs_fstat(unsigned int fd, kstat *stat);
}

namespace {
constexpr unsigned long COMPAT_UIO_MAXIOV = 1024;
// The 32-bit vector as a native one; the bases are 32-bit, hence user,
// addresses, so the native call may run with the limit lifted.
// With sized, a 32-bit program's read or write: a segment or a running
// total past the 32-bit signed size is -EINVAL, as its own size type says.
iovec *get_compat_iovec(const compat_iovec *uvec, unsigned long n, long *err, bool sized = false)
{
	if (n > COMPAT_UIO_MAXIOV) {
		*err = -EINVAL;
		return nullptr;
	}
	iovec *v = (iovec *)kmalloc((n ? n : 1) * sizeof(iovec), GFP_KERNEL);
	compat_iovec *c = (compat_iovec *)kmalloc((n ? n : 1) * sizeof(compat_iovec), GFP_KERNEL);
	*err = -ENOMEM;
	if (!v || !c)
		goto fail;
	*err = -EFAULT;
	if (copy_from_user(c, uvec, n * sizeof(*c)))
		goto fail;
	{
		u64 total = 0;
		for (unsigned long i = 0; i < n; i++) {
			v[i].iov_base = compat_ptr(c[i].iov_base);
			v[i].iov_len = c[i].iov_len;
			total += c[i].iov_len;
			*err = -EINVAL;
			if (sized && (c[i].iov_len > 0x7fffffffU || total > 0x7fffffffULL))
				goto fail;
		}
	}
	kfree(c);
	return v;
fail:
	kfree(v);
	kfree(c);
	return nullptr;
}

int cp_compat_stat(const kstat *st, compat_stat *ubuf)
{
	// Ids that do not fit 16 bits read as the overflow ids; a link count
	// that does not fit would be a wrong answer.
	if (st->nlink > 0xffff)
		return -EOVERFLOW;
	if (st->size > 0x7fffffffLL || st->ino > 0xffffffffULL)
		return -EOVERFLOW;
	u32 dev = new_encode_dev32(st->dev), rdev = new_encode_dev32(st->rdev);
	if (dev > 0xffff || rdev > 0xffff)
		return -EOVERFLOW;
	compat_stat s;
	memset(&s, 0, sizeof(s));
	s.st_dev = (u16)dev;
	s.st_ino = (u32)st->ino;
	s.st_mode = (u16)st->mode;
	s.st_nlink = (u16)st->nlink;
	s.st_uid = (u16)(st->uid > 0xffff ? (uid_t)overflowuid : st->uid);
	s.st_gid = (u16)(st->gid > 0xffff ? (gid_t)overflowgid : st->gid);
	s.st_rdev = (u16)rdev;
	s.st_size = (u32)st->size;
	s.st_blksize = (u32)st->blksize;
	s.st_blocks = (u32)st->blocks;
	s.st_atime = (u32)st->atime.tv_sec;
	s.st_atime_nsec = (u32)st->atime.tv_nsec;
	s.st_mtime = (u32)st->mtime.tv_sec;
	s.st_mtime_nsec = (u32)st->mtime.tv_nsec;
	s.st_ctime = (u32)st->ctime.tv_sec;
	s.st_ctime_nsec = (u32)st->ctime.tv_nsec;
	return copy_to_user(ubuf, &s, sizeof(s)) ? -EFAULT : 0;
}

// The descriptor is looked up and judged before its vector is read, so a
// closed or wrongly opened file gives its own error whatever the vector
// holds; the transfer then runs on the file found.
// positioned: the mode bit a positioned transfer needs (-ESPIPE), which
// then runs at pos; else the file's own position is used and moved.
long compat_iov_transfer(int type, unsigned long fd, const compat_iovec *vec, unsigned long vlen,
			 unsigned int positioned = 0, loff_t pos = 0)
{
	int fput_needed;
	file *f = fget_light((unsigned)fd, &fput_needed);
	if (!f)
		return -EBADF;
	long err = positioned && !(file_mode_hint(f) & positioned) ? -ESPIPE : iov_file_check(type, f);
	iovec *v = err ? nullptr : get_compat_iovec(vec, vlen, &err, true);
	if (v) {
		{
			kernel_uaccess_scope lifted;
			err = iov_transfer(type, f, v, vlen, positioned ? &pos : nullptr);
		}
		kfree(v);
	}
	fput_light(f, fput_needed);
	return err;
}
} // namespace

extern "C" {
// Unlike the native calls, no O_LARGEFILE is added: a 32-bit program that
// did not ask for large files gets EOVERFLOW on one, and EFBIG past 2 GiB.
long compat_sys_open(const char *filename, int flags, int mode)
{
	return do_sys_open(AT_FDCWD, filename, flags, mode);
}
long compat_sys_openat(unsigned int dfd, const char *filename, int flags, int mode)
{
	return do_sys_open((s32)dfd, filename, flags, mode);
}

long compat_sys_readv(unsigned long fd, const compat_iovec *vec, unsigned long vlen)
{
	return compat_iov_transfer(READ, fd, vec, vlen);
}

long compat_sys_writev(unsigned long fd, const compat_iovec *vec, unsigned long vlen)
{
	return compat_iov_transfer(WRITE, fd, vec, vlen);
}

long compat_sys_getdents64(unsigned int fd, void *dirent, unsigned int count)
{
	// The 64-bit directory record is the same for both.
	return sys_getdents64(fd, dirent, count);
}

// Descriptor sets are arrays of 32-bit words here: the bytes the caller
// owns are ((n + 31) / 32) * 4, which may end inside a native word. The
// native call gets kernel copies (and a kernel time-out, written back).
static long compat_select_common(int n, u32 *inp, u32 *outp, u32 *exp, long (*call)(int, unsigned long **, void *),
				 void *ctx)
{
	if (n < 0)
		return -EINVAL;
	// Cut to the descriptor table before touching the caller's sets: a
	// count past it reads and writes no words beyond those descriptors.
	rcu_read_lock();
	int max_fds = (int)files_fdtable(current_files())->max_fds;
	rcu_read_unlock();
	if (n > max_fds)
		n = max_fds;
	unsigned long bytes = ((unsigned long)(n + 31) / 32) * 4;
	unsigned long native = ((unsigned long)(n + 63) / 64) * 8;
	u32 *ufd[3] = {inp, outp, exp};
	unsigned long *kfd[3] = {};
	long ret = -ENOMEM;
	for (int i = 0; i < 3; i++) {
		if (!ufd[i])
			continue;
		kfd[i] = (unsigned long *)kzalloc(native ? native : 8, GFP_KERNEL);
		if (!kfd[i])
			goto out;
		if (copy_from_user(kfd[i], ufd[i], bytes)) {
			ret = -EFAULT;
			goto out;
		}
	}
	{
		kernel_uaccess_scope lifted;
		ret = call(n, kfd, ctx);
	}
	for (int i = 0; i < 3 && ret >= 0; i++)
		if (ufd[i] && copy_to_user(ufd[i], kfd[i], bytes))
			ret = -EFAULT;
out:
	for (int i = 0; i < 3; i++)
		kfree(kfd[i]);
	return ret;
}

long compat_sys_select(int n, u32 *inp, u32 *outp, u32 *exp, compat_timeval *tvp)
{
	timeval tv;
	if (tvp && get_compat_timeval(&tv, tvp))
		return -EFAULT;
	timeval *ktv = tvp ? &tv : nullptr;
	long ret = compat_select_common(n, inp, outp, exp, [](int n, unsigned long **k, void *ctx) {
		return sys_select(n, k[0], k[1], k[2], (timeval *)ctx);
	}, ktv);
	if (tvp && ret != -EFAULT && put_compat_timeval(&tv, tvp) && ret >= 0)
		ret = -EFAULT;
	return ret;
}

namespace {
// The native pselect6/ppoll signal-mask argument; the 32-bit mask itself
// has the native layout and stays in user memory.
struct sigmask_arg {
	void *p;
	size_t size;
};
struct pselect_ctx {
	timespec *ts;
	sigmask_arg *sig;
};
static int get_sigmask_arg(sigmask_arg *k, const u32 *u)
{
	u32 w[2];
	if (copy_from_user(w, u, sizeof(w)))
		return -EFAULT;
	k->p = compat_ptr(w[0]);
	k->size = w[1];
	return 0;
}
} // namespace

long compat_sys_pselect6(int n, u32 *inp, u32 *outp, u32 *exp, compat_timespec *tsp, u32 *sig)
{
	timespec ts;
	sigmask_arg sa;
	if (tsp && get_compat_timespec(&ts, tsp))
		return -EFAULT;
	if (sig && get_sigmask_arg(&sa, sig))
		return -EFAULT;
	pselect_ctx ctx = {tsp ? &ts : nullptr, sig ? &sa : nullptr};
	long ret = compat_select_common(n, inp, outp, exp, [](int n, unsigned long **k, void *c) {
		pselect_ctx *x = (pselect_ctx *)c;
		return sys_pselect6(n, k[0], k[1], k[2], x->ts, x->sig);
	}, &ctx);
	if (tsp && ret != -EFAULT && put_compat_timespec(&ts, tsp) && ret >= 0)
		ret = -EFAULT;
	return ret;
}

long compat_sys_ppoll(pollfd *ufds, unsigned int nfds, compat_timespec *tsp, const void *sigmask, u32 sigsetsize)
{
	timespec ts;
	if (tsp && get_compat_timespec(&ts, tsp))
		return -EFAULT;
	long ret;
	{
		// The descriptor records are alike for both; they and the mask
		// are 32-bit, hence user, addresses.
		kernel_uaccess_scope lifted;
		ret = sys_ppoll(ufds, nfds, tsp ? &ts : nullptr, sigmask, sigsetsize);
	}
	if (tsp && ret != -EFAULT && put_compat_timespec(&ts, tsp) && ret >= 0)
		ret = -EFAULT;
	return ret;
}

long compat_sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	flock k;
	long ret;
	switch (cmd) {
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW: {
		compat_flock c;
		if (copy_from_user(&c, compat_ptr((u32)arg), sizeof(c)))
			return -EFAULT;
		k = flock{c.l_type, c.l_whence, c.l_start, c.l_len, c.l_pid};
		{
			kernel_uaccess_scope lifted;
			ret = sys_fcntl(fd, cmd, (unsigned long)&k);
		}
		if (cmd == F_GETLK && !ret) {
			if (k.l_start > 0x7fffffffLL)
				return -EOVERFLOW;
			if (k.l_len > 0x7fffffffLL)
				k.l_len = 0x7fffffffLL;	/* "to the end" still reads as such */
			c = compat_flock{k.l_type, k.l_whence, (s32)k.l_start, (s32)k.l_len, k.l_pid};
			if (copy_to_user(compat_ptr((u32)arg), &c, sizeof(c)))
				return -EFAULT;
		}
		return ret;
	}
	case F_GETLK64:
	case F_SETLK64:
	case F_SETLKW64: {
		compat_flock64 c;
		if (copy_from_user(&c, compat_ptr((u32)arg), sizeof(c)))
			return -EFAULT;
		k = flock{c.l_type, c.l_whence, c.l_start, c.l_len, c.l_pid};
		unsigned int ncmd = cmd == F_GETLK64 ? F_GETLK : cmd == F_SETLK64 ? F_SETLK : F_SETLKW;
		{
			kernel_uaccess_scope lifted;
			ret = sys_fcntl(fd, ncmd, (unsigned long)&k);
		}
		if (cmd == F_GETLK64 && !ret) {
			c = compat_flock64{k.l_type, k.l_whence, k.l_start, k.l_len, k.l_pid};
			if (copy_to_user(compat_ptr((u32)arg), &c, sizeof(c)))
				return -EFAULT;
		}
		return ret;
	}
	default:
		return sys_fcntl(fd, cmd, arg);
	}
}

// The old call has no 64-bit lock records.
long compat_sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	if (cmd == F_GETLK64 || cmd == F_SETLK64 || cmd == F_SETLKW64)
		return -EINVAL;
	return compat_sys_fcntl64(fd, cmd, arg);
}

long compat_sys_newstat(const char *name, compat_stat *buf)
{
	kstat st;
	int ret = vfs_stat(name, &st);
	return ret ? ret : cp_compat_stat(&st, buf);
}
long compat_sys_newlstat(const char *name, compat_stat *buf)
{
	kstat st;
	int ret = vfs_lstat(name, &st);
	return ret ? ret : cp_compat_stat(&st, buf);
}
long compat_sys_newfstat(unsigned int fd, compat_stat *buf)
{
	kstat st;
	int ret = vfs_fstat(fd, &st);
	return ret ? ret : cp_compat_stat(&st, buf);
}
}

namespace {
struct compat_statfs {
	s32 f_type, f_bsize;
	u32 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	s32 f_fsid[2];
	s32 f_namelen, f_frsize;
	s32 f_spare[5];
};
static_assert(sizeof(compat_statfs) == 64);
struct __attribute__((packed, aligned(4))) compat_statfs64 {
	u32 f_type, f_bsize;
	u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	s32 f_fsid[2];
	u32 f_namelen, f_frsize, f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(compat_statfs64) == 84);

int put_compat_statfs(compat_statfs *u, const kstatfs *k)
{
	// Sizes that do not fit the 32-bit record are an overflow; the file
	// counts may also be "unknown" (all ones), which reads truncated.
	if (((u64)k->f_blocks | k->f_bfree | k->f_bavail | (u64)k->f_bsize | (u64)k->f_frsize) >> 32)
		return -EOVERFLOW;
	if (((u64)k->f_files >> 32 && k->f_files != ~0ULL) || ((u64)k->f_ffree >> 32 && k->f_ffree != ~0ULL))
		return -EOVERFLOW;
	compat_statfs c;
	memset(&c, 0, sizeof(c));
	c.f_type = (s32)k->f_type;
	c.f_bsize = (s32)k->f_bsize;
	c.f_blocks = (u32)k->f_blocks;
	c.f_bfree = (u32)k->f_bfree;
	c.f_bavail = (u32)k->f_bavail;
	c.f_files = (u32)k->f_files;
	c.f_ffree = (u32)k->f_ffree;
	c.f_fsid[0] = k->f_fsid.val[0];
	c.f_fsid[1] = k->f_fsid.val[1];
	c.f_namelen = (s32)k->f_namelen;
	c.f_frsize = (s32)k->f_frsize;
	return copy_to_user(u, &c, sizeof(c)) ? -EFAULT : 0;
}

int put_compat_statfs64(compat_statfs64 *u, const kstatfs *k)
{
	compat_statfs64 c;
	memset(&c, 0, sizeof(c));
	c.f_type = (u32)k->f_type;
	c.f_bsize = (u32)k->f_bsize;
	c.f_blocks = k->f_blocks;
	c.f_bfree = k->f_bfree;
	c.f_bavail = k->f_bavail;
	c.f_files = k->f_files;
	c.f_ffree = k->f_ffree;
	c.f_fsid[0] = k->f_fsid.val[0];
	c.f_fsid[1] = k->f_fsid.val[1];
	c.f_namelen = (u32)k->f_namelen;
	c.f_frsize = (u32)k->f_frsize;
	// The spare words are the caller's: not written.
	return copy_to_user(u, &c, __builtin_offsetof(compat_statfs64, f_flags)) ? -EFAULT : 0;
}

// The native statfs of a path or a descriptor into kernel memory.
long native_statfs(const char *path, unsigned int fd, kstatfs *k)
{
	kernel_uaccess_scope lifted;
	return path ? sys_statfs(path, k) : sys_fstatfs(fd, k);
}

int get_compat_timespec_pair(timespec t[2], const compat_timespec *u)
{
	return get_compat_timespec(&t[0], u) || get_compat_timespec(&t[1], u + 1) ? -EFAULT : 0;
}
int get_compat_timeval_pair(timeval t[2], const compat_timeval *u)
{
	return get_compat_timeval(&t[0], u) || get_compat_timeval(&t[1], u + 1) ? -EFAULT : 0;
}
} // namespace

extern "C" {
long compat_sys_statfs(const char *path, compat_statfs *buf)
{
	kstatfs k;
	long ret = native_statfs(path, 0, &k);
	return ret ? ret : put_compat_statfs(buf, &k);
}
long compat_sys_fstatfs(unsigned int fd, compat_statfs *buf)
{
	kstatfs k;
	long ret = native_statfs(nullptr, fd, &k);
	return ret ? ret : put_compat_statfs(buf, &k);
}
long compat_sys_statfs64(const char *path, u32 size, compat_statfs64 *buf)
{
	if (size != sizeof(*buf))
		return -EINVAL;
	kstatfs k;
	long ret = native_statfs(path, 0, &k);
	return ret ? ret : put_compat_statfs64(buf, &k);
}
long compat_sys_fstatfs64(unsigned int fd, u32 size, compat_statfs64 *buf)
{
	if (size != sizeof(*buf))
		return -EINVAL;
	kstatfs k;
	long ret = native_statfs(nullptr, fd, &k);
	return ret ? ret : put_compat_statfs64(buf, &k);
}

long compat_sys_mount(char *dev_name, char *dir_name, char *type, u32 flags, void *data)
{
	// The option strings of the file systems built here are alike for
	// both; binary mount records join as their file systems land.
	return sys_mount(dev_name, dir_name, type, flags, data);
}

long compat_sys_utime(const char *filename, const s32 *times)
{
	long k[2];
	if (times) {
		s32 c[2];
		if (copy_from_user(c, times, sizeof(c)))
			return -EFAULT;
		k[0] = c[0];
		k[1] = c[1];
	}
	kernel_uaccess_scope lifted;
	return sys_utime(filename, times ? k : nullptr);
}

long compat_sys_futimesat(unsigned int dfd, const char *filename, const compat_timeval *t)
{
	timeval k[2];
	if (t && get_compat_timeval_pair(k, t))
		return -EFAULT;
	kernel_uaccess_scope lifted;
	return sys_futimesat((s32)dfd, filename, t ? k : nullptr);
}

long compat_sys_utimes(const char *filename, const compat_timeval *t)
{
	return compat_sys_futimesat((u32)AT_FDCWD, filename, t);
}

long compat_sys_utimensat(unsigned int dfd, const char *filename, const compat_timespec *t, int flags)
{
	timespec k[2];
	if (t && get_compat_timespec_pair(k, t))
		return -EFAULT;
	kernel_uaccess_scope lifted;
	return sys_utimensat((s32)dfd, filename, t ? k : nullptr, flags);
}
}

// The 16-bit owner calls: (u16)-1 keeps the owner as -1 does.
namespace {
unsigned int low2high16(u32 id) { return (u16)id == 0xffff ? ~0U : (u16)id; }
} // namespace
extern "C" {
long sys_chown16(const char *filename, u32 user, u32 group)
{
	return sys_chown(filename, low2high16(user), low2high16(group));
}
long sys_lchown16(const char *filename, u32 user, u32 group)
{
	return sys_lchown(filename, low2high16(user), low2high16(group));
}
long sys_fchown16(unsigned int fd, u32 user, u32 group)
{
	return sys_fchown(fd, low2high16(user), low2high16(group));
}
}


extern "C" {
long compat_sys_preadv(unsigned long fd, const compat_iovec *vec, unsigned long vlen, u32 lo, u32 hi)
{
	loff_t pos = (loff_t)join64(lo, hi);
	if (pos < 0)
		return -EINVAL;
	return compat_iov_transfer(READ, fd, vec, vlen, FMODE_PREAD, pos);
}

long compat_sys_pwritev(unsigned long fd, const compat_iovec *vec, unsigned long vlen, u32 lo, u32 hi)
{
	loff_t pos = (loff_t)join64(lo, hi);
	if (pos < 0)
		return -EINVAL;
	return compat_iov_transfer(WRITE, fd, vec, vlen, FMODE_PWRITE, pos);
}

// The 64-signal mask has the native layout.
long compat_sys_signalfd(int ufd, const sigset_t *mask, u32 sizemask) { return sys_signalfd(ufd, mask, sizemask); }
long compat_sys_signalfd4(int ufd, const sigset_t *mask, u32 sizemask, int flags)
{
	return sys_signalfd4(ufd, mask, sizemask, flags);
}

long compat_sys_timerfd_settime(int ufd, int flags, const compat_itimerspec *utmr, compat_itimerspec *otmr)
{
	itimerspec n, o;
	if (get_compat_itimerspec(&n, utmr))
		return -EFAULT;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_timerfd_settime(ufd, flags, &n, otmr ? &o : nullptr);
	}
	if (!ret && otmr && put_compat_itimerspec(&o, otmr))
		return -EFAULT;
	return ret;
}

long compat_sys_timerfd_gettime(int ufd, compat_itimerspec *otmr)
{
	itimerspec o;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_timerfd_gettime(ufd, &o);
	}
	if (ret)
		return ret;
	return put_compat_itimerspec(&o, otmr);
}

// The 32-bit ustat record: a 32-bit free-inode count, no padding.
struct compat_ustat {
	s32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(compat_ustat) == 20);

long compat_sys_ustat(unsigned dev, compat_ustat *u)
{
	struct {
		int f_tfree, pad;
		unsigned long f_tinode;
		char rest[16];
	} n;
	long err;
	{
		kernel_uaccess_scope lifted;
		err = sys_ustat(dev, &n);
	}
	if (err)
		return err;
	compat_ustat c = {};
	c.f_tfree = n.f_tfree;
	c.f_tinode = (u32)n.f_tinode;
	return copy_to_user(u, &c, sizeof(c)) ? -EFAULT : 0;
}

long compat_sys_vmsplice(int fd, const compat_iovec *iov32, unsigned int nr_segs, unsigned int flags)
{
	long err;
	iovec *v = get_compat_iovec(iov32, nr_segs, &err);
	if (!v)
		return err;
	{
		kernel_uaccess_scope lifted;
		err = sys_vmsplice(fd, v, nr_segs, flags);
	}
	kfree(v);
	return err;
}

long compat_sys_io_setup(unsigned nr_reqs, u32 *ctx32p)
{
	u32 ctx32;
	if (get_user(ctx32, ctx32p))
		return -EFAULT;
	unsigned long ctx = ctx32;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_io_setup(nr_reqs, &ctx);
	}
	// A 32-bit task's ring lies below 4 GiB, so its address fits.
	if (!ret && put_user((u32)ctx, ctx32p))
		return -EFAULT;
	return ret;
}

long compat_sys_io_getevents(u32 ctx_id, s32 min_nr, s32 nr, io_event *events, compat_timespec *timeout)
{
	constexpr unsigned long IO_EVENT_SIZE = 32;
	if (nr > 0 && !access_ok(VERIFY_WRITE, events, (unsigned long)nr * IO_EVENT_SIZE))
		return -EFAULT;
	timespec t;
	if (timeout && get_compat_timespec(&t, timeout))
		return -EFAULT;
	kernel_uaccess_scope lifted;
	return sys_io_getevents(ctx_id, min_nr, nr, events, timeout ? &t : nullptr);
}
}
