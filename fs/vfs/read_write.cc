// Byte-stream calls on open files: read, write, their positional and
// vectored forms, seeking and sendfile.
#include "asm/thread_info.h"
#include "vorix/fsnotify.h"
#include "vorix/aio.h"
#include "vorix/bitops.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/file_lock.h"
#include "vorix/fs.h"
#include "vorix/mutex.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/uaccess.h"
#include "vorix/uio.h"
#include "fs/vfs/read_write.h"

namespace {

// Moves bytes between user buffers and open files. The descriptor calls look the file up, take a
// position from f_pos or from the caller, and pass it by pointer to the vfs functions. Those check
// open mode, operations and user range, let rw_verify_area judge position, locks and permission,
// then run the file's method; an aio method is driven to its end by do_sync_readv_writev. sendfile
// verifies both files and leaves the copying to do_splice_direct. A lookup's flag must go back to
// fput_light.
constexpr long MAX_RW_COUNT = 0x7ffff000L;

inline inode *file_inode_of(file *f) { return f->f_path.dentry->d_inode; }

// access_ok's test, inline: every read and write runs it.
inline bool range_ok(const void *buf, size_t count)
{
	// The end is one past the last byte, so a buffer finishing exactly at the limit passes. A sum
	// that wraps would come out small and look valid, hence the overflow builtin.
	unsigned long end;
	if (__builtin_add_overflow((unsigned long)buf, count, &end))
		return false;
	return end <= current_thread_info()->addr_limit.seg;
}

// A method that asked to be run again is run once it was kicked; a kick
// that came before the sleep is used up instead.
void wait_on_retry_sync_kiocb(kiocb *iocb)
{
	// The state is set before the flag is tested: a wake-up landing between the test and schedule
	// then makes the task runnable again, where the other order could sleep through it.
	set_current_state(TASK_UNINTERRUPTIBLE);
	if (!test_bit(KIF_KICKED, &iocb->ki_flags))
		schedule();
	else
		clear_bit(KIF_KICKED, &iocb->ki_flags);
	__set_current_state(TASK_RUNNING);
}

// Inline in its few callers: a plain read goes through it every time.
__always_inline ssize_t do_sync_readv_writev(file *filp, const iovec *iov, unsigned long nr_segs, size_t len,
					     loff_t *ppos,
					     ssize_t (*fn)(kiocb *, const iovec *, unsigned long, loff_t))
{
	// The kiocb lives on this stack, so the function must not return while a queued request may
	// still use it; that is why -EIOCBQUEUED is waited out below.
	kiocb kiocb;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = *ppos;
	kiocb.ki_left = len;
	kiocb.ki_nbytes = len;
	ssize_t ret;
	for (;;) {
		// ki_pos is read afresh for each attempt, so a method that advanced it before asking for a
		// retry resumes from there.
		ret = fn(&kiocb, iov, nr_segs, kiocb.ki_pos);
		if (ret != -EIOCBRETRY)
			break;
		wait_on_retry_sync_kiocb(&kiocb);
	}
	if (ret == -EIOCBQUEUED)
		ret = wait_on_sync_kiocb(&kiocb);
	*ppos = kiocb.ki_pos;
	return ret;
}

// Serves files with a plain read but no aio_read, one call per segment, with ppos running on from
// one to the next. For two segments of 100 bytes, results of 100 and 30 give 130, while 100
// followed by an error gives 100: an error is returned only if no bytes came before it.
ssize_t do_loop_readv_writev(file *filp, iovec *iov, unsigned long nr_segs, loff_t *ppos,
			     ssize_t (*fn)(file *, char *, size_t, loff_t *))
{
	ssize_t ret = 0;
	for (unsigned long i = 0; i < nr_segs; i++) {
		char *base = (char *)iov[i].iov_base;
		size_t len = iov[i].iov_len;
		ssize_t nr = fn(filp, base, len, ppos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		// A short segment ends the walk, since filling the next one would leave a gap in the
		// caller's data. An empty segment that yields 0 is not short, and the walk goes on.
		if ((size_t)nr != len)
			break;
	}
	return ret;
}

// Common body of vfs_readv and vfs_writev. A file with an aio method gets the whole vector in one
// call and the plain method is the fallback, the reverse of the choice vfs_read and vfs_write
// make.
ssize_t do_readv_writev(int type, file *filp, const iovec *uvector, unsigned long nr_segs, loff_t *pos)
{
	iovec iovstack[UIO_FASTIOV];
	iovec *iov = iovstack;
	ssize_t ret;
	if (!filp->f_op)
		return -EINVAL;
	ret = rw_copy_check_uvector(type, uvector, nr_segs, UIO_FASTIOV, iovstack, &iov);
	// Zero means no segments, or segments without bytes: the file's method is not called and 0 is
	// returned.
	if (ret <= 0)
		goto out;
	{
		// The inner block lets the goto above pass over this initialisation, which C++ would
		// reject in the same scope.
		size_t tot_len = (size_t)ret;
		ret = rw_verify_area(type, filp, pos, tot_len);
		if (ret < 0)
			goto out;
		if (type == READ) {
			if (filp->f_op->aio_read)
				ret = do_sync_readv_writev(filp, iov, nr_segs, tot_len, pos, filp->f_op->aio_read);
			else
				ret = do_loop_readv_writev(filp, iov, nr_segs, pos, filp->f_op->read);
		} else {
			if (filp->f_op->aio_write) {
				ret = do_sync_readv_writev(filp, iov, nr_segs, tot_len, pos, filp->f_op->aio_write);
			} else {
				// The loop takes the read form; writes go through the same walk.
				ssize_t total = 0;
				for (unsigned long i = 0; i < nr_segs; i++) {
					ssize_t nr = filp->f_op->write(filp, (const char *)iov[i].iov_base,
								       iov[i].iov_len, pos);
					if (nr < 0) {
						if (!total)
							total = nr;
						break;
					}
					total += nr;
					if ((size_t)nr != iov[i].iov_len)
						break;
				}
				ret = total;
			}
		}
	}
out:
	// rw_copy_check_uvector sets iov on its failure paths too, so this one test covers them and
	// the finished transfer. The stack array must not reach kfree.
	if (iov != iovstack)
		kfree(iov);
	return ret;
}

// The body of rw_verify_area, inline in the plain read's path.
__always_inline int rw_verify_area_inline(int read_write, file *f, loff_t *ppos, size_t count)
{
	inode *ino = file_inode_of(f);
	loff_t pos = *ppos;
	if ((ssize_t)count < 0)
		return -EINVAL;
	if (pos < 0)
		return -EINVAL;
	// The sum is unsigned, where wrapping is defined, and the cast exposes it: position
	// 0x7fffffffffffffff with count 1 turns negative and is refused. The full count is tested,
	// before the cut to MAX_RW_COUNT.
	if ((loff_t)(pos + count) < 0)
		return -EINVAL;
	// Set-group-ID without group execute marks a file for mandatory locking: mode 02644 qualifies,
	// 02755 does not. The cheap hint comes first, so a file without locks skips the rest.
	if (inode_has_locks_hint(ino) && IS_MANDLOCK(ino) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID) {
		int r = locks_mandatory_area(read_write == READ ? 1 : 2, ino, f, pos, count);
		if (r < 0)
			return r;
	}
	int r = security_file_permission(f, read_write == READ ? MAY_READ : MAY_WRITE);
	if (r)
		return r;
	// The result doubles as the permitted length, and vfs_read, vfs_write and do_sendfile go on
	// with it in place of their count. A request for 0x80000000 bytes yields 0x7ffff000, which
	// fits an int; zero is a valid answer, not a failure.
	return (int)(count > (size_t)MAX_RW_COUNT ? (size_t)MAX_RW_COUNT : count);
}

// vfs_read, inline in read and pread: one call layer less per read.
__always_inline ssize_t vfs_read_inline(file *f, char *buf, size_t count, loff_t *pos)
{
	// The order of the tests settles which error wins: without FMODE_READ the result is -EBADF
	// even if the buffer is bad too.
	if (!(file_mode_hint(f) & FMODE_READ))
		return -EBADF;
	if (!f->f_op || (!f->f_op->read && !f->f_op->aio_read))
		return -EINVAL;
	// Covers the count as asked, before the verification below may shorten it.
	if (!range_ok(buf, count))
		return -EFAULT;
	ssize_t ret = rw_verify_area_inline(READ, f, pos, count);
	if (ret >= 0) {
		count = (size_t)ret;
		if (f->f_op->read)
			ret = f->f_op->read(f, buf, count, pos);
		else {
			iovec iov = {buf, count};
			ret = do_sync_readv_writev(f, &iov, 1, count, pos, f->f_op->aio_read);
		}
		if (ret > 0)
			fsnotify_access(f);
	}
	return ret;
}

// fget_light's single-threaded test inline: no reference is taken when
// the table is not shared.
__always_inline file *fget_light_inline(unsigned int fd, int *fput_needed)
{
	files_struct *files = current_files();
	// A count of 1 means the current task is the table's sole user, so no other task can close the
	// descriptor through it during the call. The zero flag tells fput_light that there is no
	// reference to drop.
	if (atomic_read(&files->count) == 1) {
		*fput_needed = 0;
		return fcheck_files(files, fd);
	}
	return fget_light(fd, fput_needed);
}

} // namespace

extern "C" {

int rw_verify_area(int read_write, file *f, loff_t *ppos, size_t count)
{
	return rw_verify_area_inline(read_write, f, ppos, count);
}

// Makes a kernel copy of the user's vector and returns its byte total. Up to fast_segs entries
// land in the caller's array, more in a kmalloc block. *ret_pointer is set on failure as well, and
// the caller has to free it when it differs from fast_pointer.
ssize_t rw_copy_check_uvector(int type, const iovec *uvector, unsigned long nr_segs, unsigned long fast_segs,
			      iovec *fast_pointer, iovec **ret_pointer)
{
	iovec *iov = fast_pointer;
	ssize_t ret = 0;
	if (nr_segs == 0)
		goto out;
	// The cap comes before the multiplication below, which bounds the size passed to kmalloc.
	if (nr_segs > UIO_MAXIOV) {
		ret = -EINVAL;
		goto out;
	}
	if (nr_segs > fast_segs) {
		iov = (iovec *)kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL);
		if (!iov) {
			ret = -ENOMEM;
			goto out;
		}
	}
	if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
		ret = -EFAULT;
		goto out;
	}
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		void *buf = iov[seg].iov_base;
		// Read as signed, a length beyond the ssize_t range turns negative and is refused. The
		// checks run on the kernel's copy, so the values tested are the ones used later.
		ssize_t len = (ssize_t)iov[seg].iov_len;
		// A total that no longer fits is refused before the range.
		if (len < 0 || (ssize_t)((size_t)ret + (size_t)len) < ret) {
			ret = -EINVAL;
			goto out;
		}
		if (!range_ok(buf, (size_t)len)) {
			ret = -EFAULT;
			goto out;
		}
		ret += len;
	}
out:
	*ret_pointer = iov;
	return ret;
}

// Gives a file's aio_read the shape of a plain read by wrapping the buffer in a one-segment
// vector. aio_read is called without a test, so the file must have one.
ssize_t do_sync_read(file *filp, char *buf, size_t len, loff_t *ppos)
{
	iovec iov = {buf, len};
	return do_sync_readv_writev(filp, &iov, 1, len, ppos, filp->f_op->aio_read);
}

ssize_t do_sync_write(file *filp, const char *buf, size_t len, loff_t *ppos)
{
	// The cast drops const because iovec has one pointer type for both directions.
	iovec iov = {(void *)buf, len};
	return do_sync_readv_writev(filp, &iov, 1, len, ppos, filp->f_op->aio_write);
}

ssize_t vfs_read(file *f, char *buf, size_t count, loff_t *pos)
{
	return vfs_read_inline(f, buf, count, pos);
}

ssize_t vfs_write(file *f, const char *buf, size_t count, loff_t *pos)
{
	if (!(file_mode_hint(f) & FMODE_WRITE))
		return -EBADF;
	if (!f->f_op || (!f->f_op->write && !f->f_op->aio_write))
		return -EINVAL;
	if (!range_ok(buf, count))
		return -EFAULT;
	ssize_t ret = rw_verify_area(WRITE, f, pos, count);
	if (ret >= 0) {
		count = (size_t)ret;
		if (f->f_op->write)
			ret = f->f_op->write(f, buf, count, pos);
		else
			ret = do_sync_write(f, buf, count, pos);
		// A failed write or one of zero bytes is not reported as a modification.
		if (ret > 0)
			fsnotify_modify(f);
	}
	return ret;
}

int iov_file_check(int type, const file *f)
{
	if (!(file_mode_hint(f) & (type == READ ? FMODE_READ : FMODE_WRITE)))
		return -EBADF;
	const file_operations *op = f->f_op;
	// Either method is enough, because do_readv_writev falls back from the aio form to a loop over
	// the segments.
	if (!op || (type == READ ? !op->aio_read && !op->read : !op->aio_write && !op->write))
		return -EINVAL;
	return 0;
}

ssize_t vfs_readv(file *f, const iovec *vec, unsigned long vlen, loff_t *pos)
{
	if (int err = iov_file_check(READ, f))
		return err;
	ssize_t ret = do_readv_writev(READ, f, vec, vlen, pos);
	// Unlike a plain read, a vectored read of nothing is still an access.
	if (ret >= 0)
		fsnotify_access(f);
	return ret;
}

ssize_t vfs_writev(file *f, const iovec *vec, unsigned long vlen, loff_t *pos)
{
	if (int err = iov_file_check(WRITE, f))
		return err;
	ssize_t ret = do_readv_writev(WRITE, f, vec, vlen, pos);
	if (ret > 0)
		fsnotify_modify(f);
	return ret;
}

loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }

// Seeks under the kernel lock and sets no upper bound; a negative result gives -EINVAL and leaves
// f_pos alone. With a size of 100, SEEK_END and -10 land on 90. SEEK_SET needs no case, as its
// offset is already absolute.
loff_t default_llseek(file *f, loff_t offset, int origin)
{
	lock_kernel();
	loff_t retval;
	switch (origin) {
	case SEEK_END:
		offset += i_size_read(file_inode_of(f));
		break;
	case SEEK_CUR:
		// Asking for the current position is answered at once, without the range test or a store.
		if (offset == 0) {
			retval = f->f_pos;
			goto out;
		}
		offset += f->f_pos;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0) {
		// f_version is cleared on a real move, so state kept against it no longer matches; landing
		// on the same spot keeps it.
		if (offset != f->f_pos) {
			f->f_pos = offset;
			f->f_version = 0;
		}
		retval = offset;
	}
out:
	unlock_kernel();
	return retval;
}

// Takes no lock: generic_file_llseek wraps it in i_mutex, and a direct caller has to arrange its
// own exclusion. Unlike default_llseek it refuses offsets beyond s_maxbytes; one equal to the
// limit passes.
loff_t generic_file_llseek_unlocked(file *f, loff_t offset, int origin)
{
	inode *ino = f->f_mapping->host;
	switch (origin) {
	case SEEK_END:
		offset += i_size_read(ino);
		break;
	case SEEK_CUR:
		if (offset == 0)
			return f->f_pos;
		offset += f->f_pos;
		break;
	}
	if (offset < 0 || offset > ino->i_sb->s_maxbytes)
		return -EINVAL;
	if (offset != f->f_pos) {
		f->f_pos = offset;
		f->f_version = 0;
	}
	return offset;
}

loff_t generic_file_llseek(file *f, loff_t offset, int origin)
{
	inode *ino = f->f_mapping->host;
	mutex_lock(&ino->i_mutex);
	loff_t r = generic_file_llseek_unlocked(f, offset, origin);
	mutex_unlock(&ino->i_mutex);
	return r;
}

loff_t vfs_llseek(file *f, loff_t offset, int origin)
{
	// Without FMODE_LSEEK the file's own llseek is not consulted and the answer is -ESPIPE; with
	// it, default_llseek fills in for a missing method.
	loff_t (*fn)(file *, loff_t, int) = no_llseek;
	if (file_mode_hint(f) & FMODE_LSEEK) {
		fn = default_llseek;
		if (f->f_op && f->f_op->llseek)
			fn = f->f_op->llseek;
	}
	return fn(f, offset, origin);
}

long sys_lseek(unsigned int fd, long offset, unsigned int origin)
{
	int fput_needed;
	file *f = fget_light(fd, &fput_needed);
	if (!f)
		return -EBADF;
	long retval = -EINVAL;
	// origin is unsigned, so a caller's -1 arrives as a huge number and fails this one comparison.
	if (origin <= SEEK_END)
		retval = vfs_llseek(f, offset, (int)origin);
	fput_light(f, fput_needed);
	return retval;
}

long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
		unsigned int origin)
{
	int fput_needed;
	file *f = fget_light(fd, &fput_needed);
	if (!f)
		return -EBADF;
	long retval = -EINVAL;
	if (origin <= SEEK_END) {
		// The cast to u32 keeps stray upper bits of the low half out of the high half: high 1 and
		// low 0 make 4294967296.
		loff_t offset = vfs_llseek(f, (loff_t)((offset_high << 32) | (u32)offset_low), (int)origin);
		retval = (long)offset;
		if (offset >= 0) {
			// The file has already moved, so a failing copy reports -EFAULT without undoing the
			// seek.
			retval = -EFAULT;
			if (!copy_to_user(result, &offset, sizeof(offset)))
				retval = 0;
		}
	}
	fput_light(f, fput_needed);
	return retval;
}

long sys_read(unsigned int fd, char *buf, size_t count)
{
	int fput_needed;
	file *f = fget_light_inline(fd, &fput_needed);
	if (!f)
		return -EBADF;
	// The transfer advances a local copy, and f_pos is stored once afterwards. When a check
	// refuses the read the copy is unchanged, and the store writes back the value loaded here.
	loff_t pos = f->f_pos;
	long ret = vfs_read_inline(f, buf, count, &pos);
	f->f_pos = pos;
	fput_light(f, fput_needed);
	return ret;
}

long sys_write(unsigned int fd, const char *buf, size_t count)
{
	int fput_needed;
	file *f = fget_light(fd, &fput_needed);
	if (!f)
		return -EBADF;
	loff_t pos = f->f_pos;
	long ret = vfs_write(f, buf, count, &pos);
	f->f_pos = pos;
	fput_light(f, fput_needed);
	return ret;
}

long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos)
{
	// Tested before the lookup, so a negative position gives -EINVAL even with a bad descriptor.
	if (pos < 0)
		return -EINVAL;
	int fput_needed;
	file *f = fget_light_inline(fd, &fput_needed);
	if (!f)
		return -EBADF;
	long ret = -ESPIPE;
	// pos is this call's own parameter, so the advance made by the read is dropped and f_pos stays
	// put.
	if (file_mode_hint(f) & FMODE_PREAD)
		ret = vfs_read_inline(f, buf, count, &pos);
	fput_light(f, fput_needed);
	return ret;
}

long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos)
{
	if (pos < 0)
		return -EINVAL;
	int fput_needed;
	file *f = fget_light(fd, &fput_needed);
	if (!f)
		return -EBADF;
	long ret = -ESPIPE;
	if (file_mode_hint(f) & FMODE_PWRITE)
		ret = vfs_write(f, buf, count, &pos);
	fput_light(f, fput_needed);
	return ret;
}

long iov_transfer(int type, file *f, const iovec *vec, unsigned long vlen, loff_t *pos)
{
	auto xfer = type == READ ? vfs_readv : vfs_writev;
	if (pos)
		return xfer(f, vec, vlen, pos);
	loff_t own = f->f_pos;
	long ret = xfer(f, vec, vlen, &own);
	f->f_pos = own;
	return ret;
}

static long do_iov(int type, unsigned long fd, const iovec *vec, unsigned long vlen)
{
	int fput_needed;
	file *f = fget_light((unsigned)fd, &fput_needed);
	if (!f)
		return -EBADF;
	long ret = iov_transfer(type, f, vec, vlen, nullptr);
	fput_light(f, fput_needed);
	return ret;
}

long sys_readv(unsigned long fd, const iovec *vec, unsigned long vlen) { return do_iov(READ, fd, vec, vlen); }

long sys_writev(unsigned long fd, const iovec *vec, unsigned long vlen) { return do_iov(WRITE, fd, vec, vlen); }

// Both positioned vector calls leave f_pos alone; they differ only in the
// mode bit that allows positioning and the transfer they run.
static long do_positioned_iov(unsigned long fd, const iovec *vec, unsigned long vlen,
			      unsigned long pos_l, unsigned int need_mode,
			      ssize_t (*xfer)(file *, const iovec *, unsigned long, loff_t *))
{
	// A value with the top bit set becomes negative here and is refused before the file is looked
	// up.
	loff_t pos = (loff_t)pos_l;
	if (pos < 0)
		return -EINVAL;
	int fput_needed;
	file *f = fget_light((unsigned)fd, &fput_needed);
	if (!f)
		return -EBADF;
	long ret = -ESPIPE;
	if (file_mode_hint(f) & need_mode)
		ret = xfer(f, vec, vlen, &pos);
	fput_light(f, fput_needed);
	return ret;
}

// pos_l alone carries the position; the last argument is accepted and ignored.
long sys_preadv(unsigned long fd, const iovec *vec, unsigned long vlen, unsigned long pos_l, unsigned long)
{
	return do_positioned_iov(fd, vec, vlen, pos_l, FMODE_PREAD, vfs_readv);
}

long sys_pwritev(unsigned long fd, const iovec *vec, unsigned long vlen, unsigned long pos_l, unsigned long)
{
	return do_positioned_iov(fd, vec, vlen, pos_l, FMODE_PWRITE, vfs_writev);
}

// Trims a vector in place to at most `to` bytes and returns how many segments remain in use. For
// lengths 100, 50, 50 and a limit of 120, the second becomes 20 and the result is 2. A vector
// shorter than the limit is left as it is.
size_t iov_shorten(iovec *iov, unsigned long nr_segs, size_t to)
{
	unsigned long seg = 0;
	size_t len = 0;
	while (seg < nr_segs) {
		seg++;
		if (len + iov->iov_len >= to) {
			iov->iov_len = to - len;
			break;
		}
		len += iov->iov_len;
		iov++;
	}
	return seg;
}

static long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	int fput_needed_in, fput_needed_out;
	long retval = -EBADF;
	file *in = fget_light((unsigned)in_fd, &fput_needed_in);
	if (!in)
		return retval;
	// Declared ahead of the gotos, which may not jump over an initialisation in C++.
	file *out = nullptr;
	loff_t pos;
	if (!(file_mode_hint(in) & FMODE_READ))
		goto fput_in;
	retval = -ESPIPE;
	// With no offset given, ppos points straight at the input's f_pos, so the transfer moves the
	// file's own position. A given offset needs FMODE_PREAD instead.
	if (!ppos)
		ppos = &in->f_pos;
	else if (!(file_mode_hint(in) & FMODE_PREAD))
		goto fput_in;
	retval = rw_verify_area(READ, in, ppos, count);
	if (retval < 0)
		goto fput_in;
	count = (size_t)retval;

	retval = -EBADF;
	out = fget_light((unsigned)out_fd, &fput_needed_out);
	if (!out)
		goto fput_in;
	if (!(file_mode_hint(out) & FMODE_WRITE))
		goto fput_out;
	// Works on the count the first check already trimmed, so the final length suits both files.
	retval = rw_verify_area(WRITE, out, &out->f_pos, count);
	if (retval < 0)
		goto fput_out;
	count = (size_t)retval;

	// A zero max stands for the smaller s_maxbytes of the two filesystems.
	if (!max) {
		loff_t a = file_inode_of(in)->i_sb->s_maxbytes;
		loff_t b = file_inode_of(out)->i_sb->s_maxbytes;
		max = a < b ? a : b;
	}
	pos = *ppos;
	// A range crossing max is cut, not refused: position 90, count 20 and max 100 leave 10 bytes.
	// Starting at or past max gives -EOVERFLOW.
	if ((loff_t)(pos + count) > max) {
		retval = -EOVERFLOW;
		if (pos >= max)
			goto fput_out;
		count = (size_t)(max - pos);
	}
	retval = do_splice_direct(in, ppos, out, count, 0);
	if (*ppos > max)
		retval = -EOVERFLOW;
// Released in reverse order of lookup; the paths that have no output file enter at the second
// label.
fput_out:
	fput_light(out, fput_needed_out);
fput_in:
	fput_light(in, fput_needed_in);
	return retval;
}

long sys_sendfile(int out_fd, int in_fd, long *offset, size_t count)
{
	if (offset) {
		long off;
		if (get_user(off, offset))
			return -EFAULT;
		loff_t pos = off;
		// The explicit max replaces the s_maxbytes lookup, so position 0x7ffffffe with count 10 is
		// cut to 1 byte.
		long ret = do_sendfile(out_fd, in_fd, &pos, count, 0x7fffffff);
		if (put_user((long)pos, offset))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count)
{
	if (offset) {
		loff_t pos;
		if (copy_from_user(&pos, offset, sizeof(loff_t)))
			return -EFAULT;
		long ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		// An offset that cannot be written back fails the call, moved
		// bytes or not, as the 32-bit call does.
		if (copy_to_user(offset, &pos, sizeof(loff_t)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

} // extern "C"
