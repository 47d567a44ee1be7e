// The 32-bit wrappers of the call table: 64-bit values passed as two
// halves, sign extension, 32-bit records and the 32-bit view of the
// machine. The entry has zero-extended every argument.
#include "arch/x86/ia32/ia32.h"
#include "asm/ptrace.h"
#include "vorix/binfmts.h"
#include "vorix/compat.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/mman.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/stat.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/utsname.h"

extern "C" {
// Adapts i386 call arguments and records to the native routines. Offsets split over two registers
// are joined, signed arguments are extended again, and pointers inside argument blocks are
// widened. Where a native routine expects a user pointer but gets a kernel copy, the call runs
// inside a kernel_uaccess_scope, which closes before results are copied to the program. Stat calls
// fill a kstat first and share cp_stat64 for the copy out.
int vfs_stat(const char *name, kstat *stat);
int vfs_lstat(const char *name, kstat *stat);
int vfs_fstat(unsigned int fd, kstat *stat);
int vfs_fstatat(int dfd, const char *filename, kstat *stat, int flag);
long compat_sys_wait4(int pid, int *status, int options, compat_rusage *ru);
long compat_sys_select(int n, u32 *inp, u32 *outp, u32 *exp, compat_timeval *tvp);
int compat_do_execve(const char *filename, const compat_uptr_t *argv, const compat_uptr_t *envp,
		     regs_frame *regs);

// Answers calls that i386 numbers but this kernel does not offer, with -ENOSYS and no other
// effect.
long quiet_ni_syscall(void) { return -ENOSYS; }

// The low half comes first: lo 0x10 and hi 1 give offset 0x100000010. The other split offsets here
// follow the same order.
long sys32_pread(unsigned int fd, char *buf, u32 count, u32 lo, u32 hi)
{
	return sys_pread64(fd, buf, count, (loff_t)join64(lo, hi));
}
long sys32_pwrite(unsigned int fd, const char *buf, u32 count, u32 lo, u32 hi)
{
	return sys_pwrite64(fd, buf, count, (loff_t)join64(lo, hi));
}
long sys32_truncate64(const char *path, u32 lo, u32 hi) { return sys_truncate(path, (long)join64(lo, hi)); }
long sys32_ftruncate64(unsigned int fd, u32 lo, u32 hi) { return sys_ftruncate(fd, join64(lo, hi)); }
// Just the offset is split; the length is a single word, so ranges of 4 GB and more need
// sys32_fadvise64_64.
long sys32_fadvise64(int fd, u32 lo, u32 hi, u32 len, int advice)
{
	return sys_fadvise64_64(fd, (loff_t)join64(lo, hi), len, advice);
}
long sys32_fadvise64_64(int fd, u32 lo, u32 hi, u32 len_lo, u32 len_hi, int advice)
{
	return sys_fadvise64_64(fd, (loff_t)join64(lo, hi), (loff_t)join64(len_lo, len_hi), advice);
}
long sys32_fallocate(int fd, int mode, u32 lo, u32 hi, u32 len_lo, u32 len_hi)
{
	return sys_fallocate(fd, mode, (loff_t)join64(lo, hi), (loff_t)join64(len_lo, len_hi));
}
long sys32_sync_file_range(int fd, u32 lo, u32 hi, u32 n_lo, u32 n_hi, int flags)
{
	return sys_sync_file_range(fd, (loff_t)join64(lo, hi), (loff_t)join64(n_lo, n_hi), flags);
}
long sys32_readahead(int fd, u32 lo, u32 hi, u32 count) { return sys_readahead(fd, (loff_t)join64(lo, hi), count); }
long sys32_lookup_dcookie(u32 lo, u32 hi, char *buf, u32 len) { return sys_lookup_dcookie(join64(lo, hi), buf, len); }
long sys32_lseek(unsigned int fd, u32 offset, unsigned int whence)
{
	// The entry zero-extended the offset, so a seek by -4 arrives as 0xfffffffc. Without the cast
	// it would move almost 4 GB forward.
	return sys_lseek(fd, (long)(s32)offset, whence);
}
long sys32_kill(int pid, int sig) { return sys_kill((s32)pid, sig); }
long sys32_mprotect(unsigned long start, size_t len, unsigned long prot) { return sys_mprotect(start, len, prot); }
long sys32_msa(void) { return sys_msa(); }
long sys32_waitpid(int pid, int *status, int options) { return compat_sys_wait4((s32)pid, status, options, nullptr); }

// The old mmap: a 24-byte block of six 32-bit words.
long sys32_mmap(const u32 *arg)
{
	u32 a[6];
	if (copy_from_user(a, arg, sizeof(a)))
		return -EFAULT;
	// The old call gives a byte offset, while the native one takes pages. An offset of 0x3000
	// becomes page 3, and 0x3001 is refused.
	if (a[5] & ~PAGE_MASK)
		return -EINVAL;
	// The descriptor is sign-extended so that -1, usual for anonymous mappings, stays -1.
	return sys_mmap_pgoff(a[0], a[1], a[2], a[3], (s32)a[4], a[5] >> PAGE_SHIFT);
}

// The five select arguments arrive in one user block because the old call passes a single pointer.
long sys32_old_select(const u32 *arg)
{
	u32 a[5];
	if (copy_from_user(a, arg, sizeof(a)))
		return -EFAULT;
	return compat_sys_select((s32)a[0], (u32 *)compat_ptr(a[1]), (u32 *)compat_ptr(a[2]),
				 (u32 *)compat_ptr(a[3]), (compat_timeval *)compat_ptr(a[4]));
}

// stat64: the attributes into the 96-byte 32-bit record, field by field up
// to the first that faults; the reserved words are never written.
static int cp_stat64(stat64_ia32 *ubuf, const kstat *st)
{
	// One check covers the whole record, which the unchecked-range stores below rely on.
	if (!access_ok(VERIFY_WRITE, ubuf, sizeof(*ubuf)))
		return -EFAULT;
	// By offset: the record is packed, its fields are not aligned.
#define STAT64_PUT(field, v)                                                                           \
	do {                                                                                            \
		using field_t = decltype(stat64_ia32::field);                                            \
		if (__put_user_checked_range(                                                            \
			    (field_t)(v), (field_t *)((char *)ubuf + __builtin_offsetof(stat64_ia32, field)))) \
			return -EFAULT;                                                                  \
	} while (0)
	STAT64_PUT(st_dev, new_encode_dev32(st->dev));
	// Holds the low 32 bits of the inode number; the full 64-bit value goes in st_ino at the end
	// of the record.
	STAT64_PUT(__st_ino, (u32)st->ino);
	STAT64_PUT(st_mode, st->mode);
	STAT64_PUT(st_nlink, st->nlink);
	STAT64_PUT(st_uid, st->uid);
	STAT64_PUT(st_gid, st->gid);
	STAT64_PUT(st_rdev, new_encode_dev32(st->rdev));
	STAT64_PUT(st_size, st->size);
	STAT64_PUT(st_blksize, (u32)st->blksize);
	STAT64_PUT(st_blocks, st->blocks);
	STAT64_PUT(st_atime, (u32)st->atime.tv_sec);
	STAT64_PUT(st_atime_nsec, (u32)st->atime.tv_nsec);
	STAT64_PUT(st_mtime, (u32)st->mtime.tv_sec);
	STAT64_PUT(st_mtime_nsec, (u32)st->mtime.tv_nsec);
	STAT64_PUT(st_ctime, (u32)st->ctime.tv_sec);
	STAT64_PUT(st_ctime_nsec, (u32)st->ctime.tv_nsec);
	STAT64_PUT(st_ino, st->ino);
#undef STAT64_PUT
	return 0;
}

long sys32_stat64(const char *name, stat64_ia32 *buf)
{
	kstat st;
	int ret = vfs_stat(name, &st);
	return ret ? ret : cp_stat64(buf, &st);
}
long sys32_lstat64(const char *name, stat64_ia32 *buf)
{
	kstat st;
	int ret = vfs_lstat(name, &st);
	return ret ? ret : cp_stat64(buf, &st);
}
long sys32_fstat64(unsigned int fd, stat64_ia32 *buf)
{
	kstat st;
	int ret = vfs_fstat(fd, &st);
	return ret ? ret : cp_stat64(buf, &st);
}
long sys32_fstatat(unsigned int dfd, const char *name, stat64_ia32 *buf, int flag)
{
	kstat st;
	// The sign extension keeps negative special values such as AT_FDCWD intact.
	int ret = vfs_fstatat((s32)dfd, name, &st, flag);
	return ret ? ret : cp_stat64(buf, &st);
}

// The 32-bit record has five 65-byte fields: no domain name.
long sys32_uname(new_utsname *name)
{
	// 5 * 65 = 325 bytes. Copying the whole native structure would run past the end of the
	// program's smaller record.
	constexpr size_t OLD_UTS_SIZE = 5 * sizeof(name->sysname);
	if (!name)
		return -EFAULT;
	// The semaphore keeps a concurrent host name change from producing a half-old, half-new
	// record.
	down_read(&uts_sem);
	int err = copy_to_user(name, utsname(), OLD_UTS_SIZE) ? -EFAULT : 0;
	up_read(&uts_sem);
	if (!err && (current->personality & 0xff) == PER_32BIT &&
	    copy_to_user(name->machine, "i686", 5))
		err = -EFAULT;
	return err;
}

// The old five-field record of 9-byte fields.
long sys32_olduname(char *name)
{
	constexpr int FIELD = 9;
	if (!name || !access_ok(VERIFY_WRITE, name, 5 * FIELD))
		return -EFAULT;
	// Built in kernel memory from zeroes: names are cut to 8 characters, so the ninth byte of a
	// field stays as terminator. The user copy can then wait until the semaphore is released.
	char rec[5 * FIELD];
	memset(rec, 0, sizeof(rec));
	down_read(&uts_sem);
	const new_utsname *u = utsname();
	const char *src[4] = {u->sysname, u->nodename, u->release, u->version};
	for (int i = 0; i < 4; i++)
		strncpy(rec + i * FIELD, src[i], FIELD - 1);
	up_read(&uts_sem);
	strcpy(rec + 4 * FIELD, (current->personality & 0xff) == PER_32BIT ? "i686" : "x86_64");
	return copy_to_user(name, rec, sizeof(rec)) ? -EFAULT : 0;
}

// Name of the last program warned about, shared by all tasks. Repeated calls by one program log
// once, while two programs taking turns log again at each change.
static char lastcomm[sizeof(current->comm)];
long sys32_vm86_warning(void)
{
	if (strncmp(lastcomm, current->comm, sizeof(lastcomm))) {
		compat_printk(KERN_INFO "%s: vm86 mode not supported on 64 bit kernel\n", current->comm);
		strncpy(lastcomm, current->comm, sizeof(lastcomm));
	}
	return -ENOSYS;
}

long sys32_sendfile(int out_fd, int in_fd, compat_off_t *offset, s32 count)
{
	long of = 0;
	if (offset) {
		compat_off_t o;
		if (get_user(o, offset))
			return -EFAULT;
		of = o;
	}
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_sendfile(out_fd, in_fd, offset ? &of : nullptr, (long)count);
	}
	// The offset is written back whatever the transfer returned, and a fault here hides the byte
	// count.
	if (offset && put_user((compat_off_t)of, offset))
		return -EFAULT;
	return ret;
}

// The 40-byte argument block of the binary sysctl call.
struct sysctl_args32 {
	u32 name;
	s32 nlen;
	u32 oldval, oldlenp, newval, newlen;
	u32 unused[4];
};
static_assert(sizeof(sysctl_args32) == 40);

long sys32_sysctl(sysctl_args32 *args32)
{
	sysctl_args32 a;
	if (copy_from_user(&a, args32, sizeof(a)))
		return -EFAULT;
	size_t oldlen = 0;
	if (a.oldval) {
		s32 l;
		if (get_user(l, (s32 *)compat_ptr(a.oldlenp)))
			return -EFAULT;
		oldlen = (size_t)(long)l;
	}
	void *name = compat_ptr(a.name), *oldval = compat_ptr(a.oldval), *newval = compat_ptr(a.newval);
	if (!access_ok(VERIFY_READ, name, 0) || !access_ok(VERIFY_WRITE, oldval, 0) ||
	    !access_ok(VERIFY_READ, newval, 0))
		return -EFAULT;
	int ret;
	{
		kernel_uaccess_scope lifted;
		lock_kernel();
		ret = do_sysctl((int *)name, a.nlen, oldval, a.oldval ? &oldlen : nullptr, newval, a.newlen);
		unlock_kernel();
	}
	// The length is stored even if do_sysctl failed, since it can tell the program how much room
	// is needed.
	if (a.oldval && put_user((u32)oldlen, (u32 *)compat_ptr(a.oldlenp)))
		return -EFAULT;
	return ret;
}

long sys32_sched_rr_get_interval(int pid, compat_timespec *interval)
{
	timespec t;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_sched_rr_get_interval((s32)pid, &t);
	}
	if (!ret && put_compat_timespec(&t, interval))
		return -EFAULT;
	return ret;
}

// The 32-bit clone order: parent tid pointer in edx, TLS in esi, child
// tid pointer in edi.
long sys32_clone(unsigned int clone_flags, unsigned int newsp, regs_frame *regs)
{
	// A stack of 0 means the child continues on the caller's current stack pointer, as with fork.
	unsigned long sp = newsp ? newsp : (u32)regs->sp;
	return do_fork(clone_flags, sp, regs, 0, (int *)compat_ptr((u32)regs->dx),
		       (int *)compat_ptr((u32)regs->di));
}

long sys32_execve(const char *name, const compat_uptr_t *argv, const compat_uptr_t *envp, regs_frame *regs)
{
	char *filename = getname(name);
	long error = PTR_ERR(filename);
	if (IS_ERR(filename))
		return error;
	// From here the name is owned by this function and must be released by putname whether or not
	// the exec succeeded.
	error = compat_do_execve(filename, argv, envp, regs);
	putname(filename);
	return error;
}
}
