// Buffered file I/O over the page cache: the generic read and write entry
// points that page-cache file systems put in their tables, the write
// checks, set-user-ID removal, and the page-fault handler of file
// mappings with its read-around.
#include "asm/thread_info.h"
#include "vorix/aio.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/pagemap.h"
#include "vorix/resource.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/uio.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"
#include "mm/filemap_lookup.h"

__BEGIN_C
int generic_write_sync(file *file, loff_t pos, loff_t count);
__END_C

// A kernel caller's copies cannot fault.
static inline bool uaccess_is_kernel() { return current_thread_info()->addr_limit.seg == ~0UL; }

// access_ok's test, inline: the segment checks and the read actor (once
// per page, its stores and copies then unchecked) run it on every read.
static inline bool user_range_ok(const void *addr, size_t size)
{
	unsigned long end;
	// An address near the top plus a large size would wrap to a small end and pass the limit test,
	// so a sum that overflows is refused first.
	if (__builtin_add_overflow((unsigned long)addr, size, &end))
		return false;
	// The end is one past the last byte, so it may equal the limit. With a limit of ~0UL the test
	// holds for whatever did not wrap.
	return end <= current_thread_info()->addr_limit.seg;
}

// Inline in the buffered read, which runs it on every call.
static __always_inline int segment_checks(const iovec *iov, unsigned long *nr_segs, size_t *count)
{
	// The running total leaves through count only on success. The first bad segment fails the call
	// with -EFAULT, while a bad later one cuts *nr_segs down to the segments before it, and the
	// caller sees a shorter request. With three segments of 100 bytes and the third out of range,
	// *nr_segs becomes 2 and *count 200.
	size_t cnt = 0;
	for (unsigned long seg = 0; seg < *nr_segs; seg++) {
		const iovec *iv = &iov[seg];
		cnt += iv->iov_len;
		// Byte counts are returned as ssize_t, so neither one length nor the sum may reach the
		// sign bit. Or-ing the two tests both at once, and since each total that passed was
		// non-negative, the addition cannot wrap round unnoticed.
		if (unlikely((ssize_t)(cnt | iv->iov_len) < 0))
			return -EINVAL;
		if (user_range_ok(iv->iov_base, iv->iov_len))
			continue;
		if (seg == 0)
			return -EFAULT;
		*nr_segs = seg;
		cnt -= iv->iov_len;
		break;
	}
	*count = cnt;
	return 0;
}

extern "C" int generic_segment_checks(const iovec *iov, unsigned long *nr_segs, size_t *count,
				      int access_flags)
{
	(void)access_flags;	// one limit for both directions
	return segment_checks(iov, nr_segs, count);
}

// ---------------------------------------------------------------------
// The read side.

typedef int (*read_actor_t)(read_descriptor_t *, page *, unsigned long, unsigned long);

// The range is checked; the stores go through the fix-up table, not a call.
static inline int fault_in_pages_writeable(char *uaddr, size_t size)
{
	if (size == 0)
		return 0;
	// Touching the first and the last byte is enough for a range of up to one page, which spans
	// two pages at most. The zeros stored are overwritten by the copy that follows.
	int ret = __put_user_checked_range((char)0, uaddr);
	if (ret == 0) {
		char *end = uaddr + size - 1;
		if (((unsigned long)uaddr & PAGE_MASK) != ((unsigned long)end & PAGE_MASK))
			ret = __put_user_checked_range((char)0, end);
	}
	return ret;
}

// The body, inline in the buffered read's page loop as well.
static __always_inline int read_actor_copy(read_descriptor_t *desc, page *page, unsigned long offset,
					   unsigned long size)
{
	unsigned long left, count = desc->count;
	if (size > count)
		size = count;

	char *buf = desc->arg.buf;
	const char *from = (const char *)page_address(page) + offset;
	if (unlikely(!user_range_ok(buf, size))) {
		// Nothing of it may be touched; a zero-length copy still succeeds.
		left = size;
		goto failed;
	}
	// The quick path faults the target in first and then copies with page faults disabled, so the
	// copy cannot sleep. If a target page has gone again by then, the copy comes up short and the
	// slower one below starts over from the first byte with faults allowed.
	if (!fault_in_pages_writeable(buf, size)) {
		pagefault_disable();
		left = copy_user_generic(buf, from, size);
		pagefault_enable();
		if (left == 0)
			goto success;
	}
	left = copy_user_generic(buf, from, size);
failed:
	// What was left uncopied comes off the size, so the descriptor moves on by the bytes that
	// arrived. If 96 of 4096 bytes are left, 4000 are counted and returned, and the error is
	// recorded beside them.
	if (left) {
		size -= left;
		desc->error = -EFAULT;
	}
success:
	desc->count = count - size;
	desc->written += size;
	desc->arg.buf += size;
	return (int)size;
}

// Its address also serves as a marker: do_generic_file_read compares the actor with this function
// and then uses the inline body instead of an indirect call.
extern "C" int file_read_actor(read_descriptor_t *desc, page *page, unsigned long offset,
			       unsigned long size)
{
	return read_actor_copy(desc, page, offset, size);
}

// mark_page_accessed's own tests, inline: a page read again and again is
// already referenced and active, and the call would change nothing.
static __always_inline bool page_access_changes(page *page)
{
	unsigned long flags = READ_ONCE(page->flags);
	constexpr unsigned long tested = 1UL << PG_active | 1UL << PG_unevictable |
					 1UL << PG_referenced | 1UL << PG_lru;
	// Two cases need the call: a page not yet referenced, and one that is referenced and on the
	// LRU but neither active nor unevictable, which is due for activation. The flags are loaded
	// once, so both tests see the same state.
	return !(flags & 1UL << PG_referenced) ||
	       (flags & tested) == (1UL << PG_referenced | 1UL << PG_lru);
}

// Each failed read cuts the window to a quarter, so a file on a bad medium soon stops dragging in
// neighbours: 32 pages become 8, then 2, then 0.
static void shrink_readahead_size_eio(file *filp, file_ra_state *ra) { ra->ra_pages /= 4; }

// Copies from the page cache into one descriptor, page by page, until the count is used up, the
// file ends or something fails. A page is held by a reference while it is copied, and each way out
// of the loop drops it. Nothing is returned: the result is in desc->written and desc->error, and
// *ppos and the read-ahead state are updated on every exit.
static void do_generic_file_read(file *filp, loff_t *ppos, read_descriptor_t *desc,
				 read_actor_t actor)
{
	address_space *mapping = filp->f_mapping;
	inode *inode = mapping->host;
	file_ra_state *ra = &filp->f_ra;
	unsigned long index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
	unsigned long prev_index = (unsigned long)(ra->prev_pos >> PAGE_CACHE_SHIFT);
	unsigned int prev_offset = (unsigned int)(ra->prev_pos & (PAGE_CACHE_SIZE - 1));
	// Rounded up, so it is the index after the last page wanted. With 4096-byte pages, position
	// 5000 and count 8192 give index 1, offset 904 and last_index 4: pages 1 to 3.
	unsigned long last_index = (unsigned long)((*ppos + desc->count + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	unsigned long offset = (unsigned long)(*ppos & ~PAGE_CACHE_MASK);
	int error = 0;

	for (;;) {
		page *page;
		unsigned long end_index, nr, ret;
		loff_t isize;

		cond_resched();
	find_page:
		page = find_get_page_inline(mapping, index);
		if (!page) {
			page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
			// Read-ahead may have put the page in the cache, so it is looked up again. If it is
			// still absent, a single page is allocated and read below.
			page = find_get_page(mapping, index);
			if (unlikely(page == nullptr))
				goto no_cached_page;
		}
		if (PageReadahead(page))
			page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
		if (!PageUptodate(page)) {
			// A page with several blocks may already hold valid data for the part wanted though
			// the whole is not up to date. That shortcut makes no sense when one block fills the
			// page, and it needs the page lock, which is only tried here. If the lock is taken,
			// the slow path waits for it.
			if (inode->i_blkbits == PAGE_CACHE_SHIFT || !mapping->a_ops->is_partially_uptodate)
				goto page_not_up_to_date;
			if (!trylock_page(page))
				goto page_not_up_to_date;
			if (!page->mapping)
				goto page_not_up_to_date_locked;
			if (!mapping->a_ops->is_partially_uptodate(page, desc, offset))
				goto page_not_up_to_date_locked;
			unlock_page(page);
		}
	page_ok:
		// The size is read after the page is found: a truncation that
		// races with us leaves either the old page or a short size.
		isize = i_size_read(inode);
		end_index = (unsigned long)((isize - 1) >> PAGE_CACHE_SHIFT);
		// The empty file is tested apart because isize - 1 is then negative and end_index would
		// come out huge.
		if (unlikely(!isize || index > end_index)) {
			put_page(page);
			goto out;
		}
		nr = PAGE_CACHE_SIZE;
		if (index == end_index) {
			// Valid bytes in the last page, counted from its start. A size of 5000 gives 904 and a
			// size of 8192 gives the full 4096. An offset at or past that is the end of the file.
			nr = (unsigned long)(((isize - 1) & ~PAGE_CACHE_MASK) + 1);
			if (nr <= offset) {
				put_page(page);
				goto out;
			}
		}
		nr = nr - offset;

		// A reader taking a page in small pieces resumes exactly where the last piece ended. Such
		// a continuation is not counted as a new access, or one sequential pass would make the
		// page look heavily used.
		if ((prev_index != index || offset != prev_offset) && page_access_changes(page))
			mark_page_accessed(page);
		prev_index = index;

		if (actor == file_read_actor)
			ret = (unsigned long)read_actor_copy(desc, page, offset, nr);
		else
			ret = (unsigned long)actor(desc, page, offset, nr);
		// The carry moves to the next page: offset 904 plus 3192 bytes makes 4096, so index goes
		// up by one and offset becomes 0.
		offset += ret;
		index += offset >> PAGE_CACHE_SHIFT;
		offset &= ~PAGE_CACHE_MASK;
		prev_offset = (unsigned int)offset;

		put_page(page);
		// A short copy means the user's buffer faulted, so the loop goes on only after a full one
		// with bytes still wanted.
		if (ret == nr && desc->count)
			continue;
		goto out;

	page_not_up_to_date:
		// A fatal signal ends the wait without the lock, so the error path has just the reference
		// to drop.
		error = lock_page_killable(page);
		if (unlikely(error))
			goto readpage_error;
	page_not_up_to_date_locked:
		// A page without a mapping was removed from the cache while we waited for its lock. Its
		// contents no longer belong to the file, so the look-up starts afresh.
		if (!page->mapping) {
			unlock_page(page);
			put_page(page);
			continue;
		}
		// Whoever held the lock may have finished reading the page in the meantime.
		if (PageUptodate(page)) {
			unlock_page(page);
			goto page_ok;
		}

	readpage:
		// An error flag left by an earlier attempt must not be taken for the outcome of this one.
		ClearPageError(page);
		error = mapping->a_ops->readpage(filp, page);
		if (unlikely(error)) {
			// With this code the file system has already given up the page lock and asks for a new
			// look-up, so just our reference is dropped.
			if (error == AOP_TRUNCATED_PAGE) {
				put_page(page);
				goto find_page;
			}
			goto readpage_error;
		}
		if (!PageUptodate(page)) {
			// The read completes asynchronously and unlocks the page at its end, so taking the
			// lock is how we wait for it. A page still not up to date then was either removed from
			// the cache, which is retried, or hit an I/O error.
			error = lock_page_killable(page);
			if (unlikely(error))
				goto readpage_error;
			if (!PageUptodate(page)) {
				if (page->mapping == nullptr) {
					unlock_page(page);
					put_page(page);
					goto find_page;
				}
				unlock_page(page);
				shrink_readahead_size_eio(filp, ra);
				error = -EIO;
				goto readpage_error;
			}
			unlock_page(page);
		}
		goto page_ok;

	readpage_error:
		desc->error = error;
		put_page(page);
		goto out;

	no_cached_page:
		page = page_cache_alloc_cold(mapping);
		if (!page) {
			desc->error = -ENOMEM;
			goto out;
		}
		// On success the page is in the cache and locked, as readpage expects. -EEXIST means
		// another task added a page at this index first, so ours is dropped and theirs is used.
		error = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL);
		if (error) {
			put_page(page);
			if (error == -EEXIST)
				goto find_page;
			desc->error = error;
			goto out;
		}
		goto readpage;
	}
out:
	// The end of the last copy is kept in the open file, where the next read finds it as
	// prev_index and prev_offset, and where the fault handler's sequential test looks too.
	ra->prev_pos = (loff_t)prev_index;
	ra->prev_pos <<= PAGE_CACHE_SHIFT;
	ra->prev_pos |= prev_offset;
	*ppos = ((loff_t)index << PAGE_CACHE_SHIFT) + (loff_t)offset;
	if (!(file_flags_hint(filp) & O_NOATIME))
		touch_atime(filp->f_path.mnt, filp->f_path.dentry);
}

extern "C" ssize_t generic_file_aio_read(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
					 loff_t pos)
{
	file *filp = iocb->ki_filp;
	ssize_t retval = 0;
	size_t count;
	loff_t *ppos = &iocb->ki_pos;

	count = 0;
	retval = segment_checks(iov, &nr_segs, &count);
	if (retval)
		return retval;

	// Direct I/O is tried first and the page cache takes over if it yields 0. At or past the end
	// of the file it is not tried at all, and the buffered loop then reports the end.
	if (file_flags_hint(filp) & O_DIRECT) {
		address_space *mapping = filp->f_mapping;
		inode *inode = mapping->host;
		if (!count)
			goto out;
		loff_t size = i_size_read(inode);
		if (pos < size && mapping->a_ops->direct_IO) {
			// Dirty cached pages are written out first, or the device would hand back older data
			// than the cache holds. The length is taken from nr_segs as segment_checks may have
			// cut it.
			retval = filemap_write_and_wait_range(mapping, pos,
							      pos + (loff_t)iov_length(iov, nr_segs) - 1);
			if (!retval)
				retval = mapping->a_ops->direct_IO(0, iocb, iov, pos, nr_segs);
			if (retval > 0)
				*ppos = pos + retval;
			if (retval) {
				// Looked at again: touching the time after the transfer
				// needs no agreement with the choice of path.
				if (!(file_flags_hint(filp) & O_NOATIME))
					touch_atime(filp->f_path.mnt, filp->f_path.dentry);
				goto out;
			}
		}
	}

	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		read_descriptor_t desc;
		desc.written = 0;
		desc.arg.buf = (char *)iov[seg].iov_base;
		desc.count = iov[seg].iov_len;
		if (desc.count == 0)
			continue;
		desc.error = 0;
		do_generic_file_read(filp, ppos, &desc, file_read_actor);
		retval += (ssize_t)desc.written;
		if (desc.error) {
			// Bytes already delivered win over the error, so the error is returned only when
			// nothing was read.
			retval = retval ?: desc.error;
			break;
		}
		// An unfilled segment without an error means the file ended, so later segments must not be
		// tried.
		if (desc.count > 0)
			break;
	}
out:
	return retval;
}

// ---------------------------------------------------------------------
// The write side.

static inline void iov_iter_init(iov_iter *i, const iovec *iov, unsigned long nr_segs, size_t count,
				 size_t written)
{
	i->iov = iov;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	// The bytes already written are added because the caller advances the iterator by the same
	// amount right away. With 4096 written and 1000 to go, the count starts at 5096 and is 1000
	// after the advance.
	i->count = count + written;
}

// Gathers bytes from consecutive segments and returns how many arrived before the first fault. The
// base applies to the first segment only: with segments of 100 and 200, base 40 and 150 bytes, it
// copies 60 and then 90. There is no check for the end of the vector, so bytes must not exceed
// what it still holds.
static size_t __iovec_copy_from_user_inatomic(char *vaddr, const iovec *iov, size_t base, size_t bytes)
{
	size_t copied = 0;
	while (bytes) {
		char *buf = (char *)iov->iov_base + base;
		size_t copy = iov->iov_len - base;
		if (copy > bytes)
			copy = bytes;
		base = 0;
		size_t left = __copy_from_user_inatomic(vaddr, buf, copy);
		copied += copy;
		bytes -= copy;
		vaddr += copy;
		iov++;
		if (unlikely(left)) {
			copied -= left;
			break;
		}
	}
	return copied;
}

// With page faults disabled a missing source page gives a short count instead of a sleep, which
// lets the caller use this while holding the page lock. The iterator does not move: the caller
// advances it once it knows how much was accepted.
extern "C" size_t iov_iter_copy_from_user_atomic(page *page, iov_iter *i, unsigned long offset,
						 size_t bytes)
{
	char *kaddr = (char *)page_address(page);
	size_t copied;
	pagefault_disable();
	if (likely(i->nr_segs == 1)) {
		char *buf = (char *)i->iov->iov_base + i->iov_offset;
		size_t left = __copy_from_user_inatomic(kaddr + offset, buf, bytes);
		copied = bytes - left;
	} else {
		copied = __iovec_copy_from_user_inatomic(kaddr + offset, i->iov, i->iov_offset, bytes);
	}
	pagefault_enable();
	return copied;
}

// The same where the copy may fault the user's pages in and sleep.
extern "C" size_t iov_iter_copy_from_user(page *page, iov_iter *i, unsigned long offset, size_t bytes)
{
	char *kaddr = (char *)page_address(page);
	if (likely(i->nr_segs == 1)) {
		char *buf = (char *)i->iov->iov_base + i->iov_offset;
		return bytes - copy_from_user(kaddr + offset, buf, bytes);
	}
	// Page faults have not been disabled here, so the same helper may bring pages in and sleep.
	return __iovec_copy_from_user_inatomic(kaddr + offset, i->iov, i->iov_offset, bytes);
}

extern "C" void iov_iter_advance(iov_iter *i, size_t bytes)
{
	BUG_ON(i->count < bytes);
	if (likely(i->nr_segs == 1)) {
		i->iov_offset += bytes;
		i->count -= bytes;
	} else {
		const iovec *iov = i->iov;
		// With segments of 100, 0 and 50 bytes, an advance of 100 finishes the first and steps
		// over the empty second, landing on the third. The count is tested before iov_len so that
		// nothing past the vector's end is looked at once the iterator is used up. nr_segs keeps
		// its first value throughout.
		size_t base = i->iov_offset;
		// Zero-length segments are skipped even when bytes runs out,
		// while bytes remain in the iterator.
		while (bytes || unlikely(i->count && !iov->iov_len)) {
			size_t copy = iov->iov_len - base;
			if (copy > bytes)
				copy = bytes;
			i->count -= copy;
			bytes -= copy;
			base += copy;
			if (iov->iov_len == base) {
				iov++;
				base = 0;
			}
		}
		i->iov = iov;
		i->iov_offset = base;
	}
}

static int fault_in_pages_readable(const char *uaddr, size_t size)
{
	unsigned long c;
	if (size == 0)
		return 0;
	int ret = __get_user_1(uaddr, &c);
	if (ret == 0) {
		const char *end = uaddr + size - 1;
		if (((unsigned long)uaddr & PAGE_MASK) != ((unsigned long)end & PAGE_MASK))
			ret = __get_user_1(end, &c);
	}
	return ret;
}

// Probes no further than the current segment. A copy that runs into the next segment can therefore
// still fall short, which generic_perform_write handles by retrying within one segment.
extern "C" int iov_iter_fault_in_readable(iov_iter *i, size_t bytes)
{
	char *buf = (char *)i->iov->iov_base + i->iov_offset;
	size_t seg = i->iov->iov_len - i->iov_offset;
	if (bytes > seg)
		bytes = seg;
	return fault_in_pages_readable(buf, bytes);
}

extern "C" size_t iov_iter_single_seg_count(iov_iter *i)
{
	if (i->nr_segs == 1)
		return i->count;
	size_t seg = i->iov->iov_len - i->iov_offset;
	return seg < i->count ? seg : i->count;
}

// Returns the ATTR_KILL bits a write must clear, or 0. Mode 06755 on a regular file gives both
// bits for a writer without CAP_FSETID, and 02644 gives none. The capability is asked about only
// when there is a bit to clear.
extern "C" int should_remove_suid(dentry *dentry)
{
	umode_t mode = dentry->d_inode->i_mode;
	int kill = 0;
	if (unlikely(mode & S_ISUID))
		kill = ATTR_KILL_SUID;
	// A set-group-ID bit without group-execute marks mandatory locking.
	if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
		kill |= ATTR_KILL_SGID;
	if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}

static int __remove_suid(dentry *dentry, int kill)
{
	iattr newattrs = {};
	// ATTR_FORCE lets the change through although the writer need not own the file.
	newattrs.ia_valid = ATTR_FORCE | (unsigned)kill;
	return notify_change(dentry, &newattrs);
}

extern "C" int file_remove_suid(file *file)
{
	dentry *dentry = file->f_path.dentry;
	int killsuid = should_remove_suid(dentry);
	int killpriv = security_inode_need_killpriv(dentry);
	int error = 0;

	// The hook has three answers: negative is an error, zero means nothing to remove, and positive
	// means there are privileges to strip. The mode bits are cleared only if that step succeeded,
	// and an error from either stops the write.
	if (killpriv < 0)
		return killpriv;
	if (killpriv)
		error = security_inode_killpriv(dentry);
	if (!error && killsuid)
		error = __remove_suid(dentry, killsuid);
	return error;
}

// Settles where a write starts and how much may be written: *pos moves to the end for appends, and
// *count is cut to what the limits leave. A write that crosses a limit is shortened, and one that
// starts at it is refused. The size must not change between this and the write, so
// __generic_file_aio_write calls it with the inode's mutex held by its own caller.
extern "C" int generic_write_checks(file *file, loff_t *pos, size_t *count, int isblk)
{
	inode *inode = file->f_mapping->host;
	unsigned long limit = current->signal ? current->signal->rlim[RLIMIT_FSIZE].rlim_cur : RLIM_INFINITY;

	if (unlikely(*pos < 0))
		return -EINVAL;

	if (!isblk) {
		if (file_flags_hint(file) & O_APPEND)
			*pos = i_size_read(inode);
		if (limit != RLIM_INFINITY) {
			// With a limit of 10000, a write of 4096 at 8000 is cut to 2000. One at 10000 raises
			// the signal and fails.
			if ((unsigned long long)*pos >= limit) {
				send_sig(SIGXFSZ, current, 0);
				return -EFBIG;
			}
			if (*count > limit - (unsigned long)*pos)
				*count = limit - (size_t)*pos;
		}
	}

	// Files opened without O_LARGEFILE are held below MAX_NON_LFS in the same way, cut if they
	// cross it and refused if they start there.
	if (unlikely((unsigned long long)*pos + *count > MAX_NON_LFS && !(file_flags_hint(file) & O_LARGEFILE))) {
		if ((unsigned long long)*pos >= MAX_NON_LFS)
			return -EFBIG;
		if (*count > MAX_NON_LFS - (unsigned long)*pos)
			*count = MAX_NON_LFS - (unsigned long)*pos;
	}

	if (likely(!isblk)) {
		loff_t maxbytes = inode->i_sb->s_maxbytes;
		if (unlikely(*pos >= maxbytes)) {
			// An empty write exactly at the maximum is allowed, as it adds nothing.
			if (*count || *pos > maxbytes)
				return -EFBIG;
		}
		if (unlikely((unsigned long long)*pos + *count > (unsigned long long)maxbytes))
			*count = (size_t)(maxbytes - *pos);
	} else {
		// The device inode's size is the device size here; the device,
		// not its inode's file system, says whether it is read-only.
		loff_t isize = i_size_read(inode);
		if (bdev_read_only(I_BDEV(inode)))
			return -EPERM;
		if (*pos >= isize) {
			if (*count || *pos > isize)
				return -ENOSPC;
		}
		if ((unsigned long long)*pos + *count > (unsigned long long)isize)
			*count = (size_t)(isize - *pos);
	}
	return 0;
}

extern "C" int pagecache_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len,
				     unsigned flags, page **pagep, void **fsdata)
{
	return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

extern "C" int pagecache_write_end(file *file, address_space *mapping, loff_t pos, unsigned len,
				   unsigned copied, page *page, void *fsdata)
{
	// Done before write_end, which gives up the page's lock and reference, after which the page
	// may not be touched.
	mark_page_accessed(page);
	return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

// Writes page by page: fault the source in, have the file system prepare and lock the page, copy,
// then let it commit. Returns the bytes written, or the status if there were none.
static ssize_t generic_perform_write(file *file, iov_iter *i, loff_t pos)
{
	address_space *mapping = file->f_mapping;
	const address_space_operations *a_ops = mapping->a_ops;
	long status = 0;
	ssize_t written = 0;
	unsigned int flags = 0;

	if (uaccess_is_kernel())
		flags |= AOP_FLAG_UNINTERRUPTIBLE;

	do {
		page *page;
		void *fsdata;
		unsigned long offset = (unsigned long)(pos & (PAGE_CACHE_SIZE - 1));
		unsigned long bytes = PAGE_CACHE_SIZE - offset;
		size_t copied;

		if (bytes > i->count)
			bytes = i->count;
	again:
		// Fault the source in before the page is locked: a fault on it
		// while the page lock is held could need that very lock.
		if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
			status = -EFAULT;
			break;
		}
		status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, flags, &page, &fsdata);
		if (unlikely(status))
			break;

		copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
		mark_page_accessed(page);

		status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page, fsdata);
		if (unlikely(status < 0))
			break;
		// The file system decides how much it accepts, and may take 0 of a short copy. From here
		// on only that number counts.
		copied = (size_t)status;

		cond_resched();
		// Called even for 0 bytes, since it also steps over empty segments, on which the retry
		// would otherwise make no progress.
		iov_iter_advance(i, copied);
		if (unlikely(copied == 0)) {
			// A short copy must not span a segment boundary again.
			bytes = PAGE_CACHE_SIZE - offset;
			size_t seg = iov_iter_single_seg_count(i);
			if (bytes > seg)
				bytes = seg;
			goto again;
		}
		pos += (loff_t)copied;
		written += (ssize_t)copied;

		// Slows a heavy writer down so that dirty pages cannot pile up faster than they are
		// written back.
		balance_dirty_pages_ratelimited_nr(mapping, 1);
	} while (i->count);

	return written ? written : status;
}

// The written argument is what an earlier direct write already took from the same vector. The
// iterator skips it and the return value includes it, while pos is where this part begins. A
// failure here is reported only if the total is still 0.
extern "C" ssize_t generic_file_buffered_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
					       loff_t pos, loff_t *ppos, size_t count, ssize_t written)
{
	file *file = iocb->ki_filp;
	address_space *mapping = file->f_mapping;
	iov_iter i;

	iov_iter_init(&i, iov, nr_segs, count, (size_t)written);
	iov_iter_advance(&i, (size_t)written);
	ssize_t status = generic_perform_write(file, &i, pos);

	if (likely(status >= 0)) {
		written += status;
		*ppos = pos + status;
	}
	if (written == 0)
		return status;

	if (unlikely(file_flags_hint(file) & O_DIRECT))
		(void)filemap_write_and_wait_range(mapping, pos, pos + written - 1);
	return written;
}

extern "C" ssize_t generic_file_direct_write(kiocb *iocb, const iovec *iov, unsigned long *nr_segs,
					     loff_t pos, loff_t *ppos, size_t count, size_t ocount)
{
	file *file = iocb->ki_filp;
	address_space *mapping = file->f_mapping;
	inode *inode = mapping->host;
	ssize_t written;
	size_t write_len;
	unsigned long end;

	// The checks cut the count (size limits, the end of a device): so
	// must the vector be, its last segment included, or the device
	// write would go past them.
	if (count != ocount)
		*nr_segs = iov_shorten(const_cast<iovec *>(iov), *nr_segs, count);
	write_len = iov_length(iov, *nr_segs);
	end = (unsigned long)((pos + (loff_t)write_len - 1) >> PAGE_CACHE_SHIFT);

	// Returning 0 from this function means nothing went directly, and the caller falls back to
	// buffered writing. Cached pages in the range are flushed first and then dropped, so that no
	// stale copy outlives the transfer. A page too busy to drop (-EBUSY) also leads to the
	// fallback.
	written = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)write_len - 1);
	if (written)
		goto out;

	if (mapping_nrpages(mapping)) {
		written = invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_CACHE_SHIFT), end);
		if (written) {
			if (written == -EBUSY)
				return 0;
			goto out;
		}
	}
	if (!mapping->a_ops->direct_IO)
		return 0;
	written = mapping->a_ops->direct_IO(1, iocb, iov, pos, *nr_segs);
	// Reads or faults during the transfer may have brought old data back into the cache, so the
	// range is dropped once more. The result is ignored because the data has already been sent.
	if (mapping_nrpages(mapping))
		(void)invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_CACHE_SHIFT), end);
	if (written > 0) {
		loff_t end_pos = pos + written;
		if (end_pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
			i_size_write(inode, end_pos);
			mark_inode_dirty(inode);
		}
		*ppos = end_pos;
	}
out:
	return written;
}

static void vfs_check_frozen_write(super_block *sb)
{
	// s_frozen 1 freezes writers; wait for the thaw.
	while (sb_frozen_hint(sb) >= 1) {
		// The task queues itself before testing again. A thaw between the test and schedule() then
		// wakes it, where the opposite order could miss the wake-up. The outer loop covers a new
		// freeze.
		DEFINE_WAIT(wait);
		prepare_to_wait(&sb->s_wait_unfrozen, &wait, TASK_UNINTERRUPTIBLE);
		if (sb_frozen_hint(sb) >= 1)
			schedule();
		finish_wait(&sb->s_wait_unfrozen, &wait);
	}
}

// The caller must hold the inode's mutex, which keeps the size, the mode bits and the position
// stable from the checks to the end of the write.
extern "C" ssize_t __generic_file_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
					    loff_t *ppos)
{
	file *file = iocb->ki_filp;
	address_space *mapping = file->f_mapping;
	size_t ocount = 0, count;
	inode *inode = mapping->host;
	loff_t pos;
	ssize_t written = 0, err;

	err = generic_segment_checks(iov, &nr_segs, &ocount, VERIFY_READ);
	if (err)
		return err;
	count = ocount;
	pos = *ppos;

	vfs_check_frozen_write(inode->i_sb);

	// Tells page reclaim that this task may write to this device even when it is congested. It
	// must be cleared on each way out from here, hence the jumps to out.
	current->backing_dev_info = mapping->backing_dev_info;
	err = generic_write_checks(file, &pos, &count, S_ISBLK(inode->i_mode));
	if (err)
		goto out;
	if (count == 0)
		goto out;

	err = file_remove_suid(file);
	if (err)
		goto out;
	file_update_time(file);

	if (unlikely(file_flags_hint(file) & O_DIRECT)) {
		written = generic_file_direct_write(iocb, iov, &nr_segs, pos, ppos, count, ocount);
		if (written < 0 || (size_t)written == count)
			goto out;
		// The rest goes through the cache. If 8192 of 12288 bytes went directly, pos moves on by
		// 8192, count drops to 4096, and the buffered write returns the total of 12288. That makes
		// endbyte pos + 4095.
		pos += written;
		count -= (size_t)written;
		ssize_t written_buffered =
			generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, written);
		if (written_buffered < 0) {
			err = written_buffered;
			goto out;
		}
		loff_t endbyte = pos + written_buffered - written - 1;
		// An O_DIRECT writer expects its data on the device and not in the cache, so the buffered
		// part is flushed and its pages are dropped. If the flush fails, just the directly written
		// bytes are reported.
		err = filemap_write_and_wait_range(file->f_mapping, pos, endbyte);
		if (err == 0) {
			written = written_buffered;
			(void)invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_CACHE_SHIFT),
						       (unsigned long)(endbyte >> PAGE_CACHE_SHIFT));
		}
	} else {
		written = generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, 0);
	}
out:
	current->backing_dev_info = nullptr;
	return written ? written : err;
}

extern "C" ssize_t generic_file_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
					  loff_t pos)
{
	file *file = iocb->ki_filp;
	inode *inode = file->f_mapping->host;
	BUG_ON(iocb->ki_pos != pos);

	mutex_lock(&inode->i_mutex);
	ssize_t ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
	mutex_unlock(&inode->i_mutex);

	// Syncing happens after the mutex is released, so other writers need not wait for the I/O. A
	// sync error replaces the byte count.
	if (ret > 0 || ret == -529 /* EIOCBQUEUED */) {
		int err = generic_write_sync(file, pos, ret);
		if (err < 0 && ret > 0)
			ret = err;
	}
	return ret;
}

// ---------------------------------------------------------------------
// Faults on file mappings.

#define MMAP_LOTSAMISS 100

// Called on a cache miss. Sequential access gets ordinary read-ahead, and other access gets a
// window around the faulting page until misses outweigh hits too far. Mappings advised as random
// get neither.
static void do_sync_mmap_readahead(vm_area_struct *vma, file_ra_state *ra, file *file,
				   unsigned long offset)
{
	address_space *mapping = file->f_mapping;

	if (vma->vm_flags & VM_RAND_READ)
		return;
	if ((vma->vm_flags & VM_SEQ_READ) ||
	    offset - 1 == (unsigned long)(ra->prev_pos >> PAGE_CACHE_SHIFT)) {
		page_cache_sync_readahead(mapping, ra, file, offset, ra->ra_pages);
		return;
	}
	// Counts misses less the hits taken off in do_async_mmap_readahead. Above MMAP_LOTSAMISS
	// reading around is judged useless and stops, and the cap keeps the counter from overflowing.
	if (ra->mmap_miss < 0x7fffffffU)
		ra->mmap_miss++;
	if (ra->mmap_miss > MMAP_LOTSAMISS)
		return;

	unsigned long ra_pages = max_sane_readahead(ra->ra_pages);
	if (ra_pages) {
		// Centred on the fault: 32 pages around page 100 start at 84 and end at 115. Near the
		// start of the file the window begins at 0.
		ra->start = offset > ra_pages / 2 ? offset - ra_pages / 2 : 0;
		ra->size = (unsigned)ra_pages;
		ra->async_size = 0;
		ra_submit(ra, mapping, file);
	}
}

static void do_async_mmap_readahead(vm_area_struct *vma, file_ra_state *ra, file *file, page *page,
				    unsigned long offset)
{
	if (vma->vm_flags & VM_RAND_READ)
		return;
	if (ra->mmap_miss > 0)
		ra->mmap_miss--;
	if (PageReadahead(page))
		page_cache_async_readahead(file->f_mapping, ra, file, page, offset, ra->ra_pages);
}

// Reads one new page into the cache for a fault; 0, or an errno.
static int page_cache_read(file *file, unsigned long offset)
{
	address_space *mapping = file->f_mapping;
	int ret;
	do {
		page *page = page_cache_alloc_cold(mapping);
		if (!page)
			return -ENOMEM;
		ret = add_to_page_cache_lru(page, mapping, offset, GFP_KERNEL);
		// -EEXIST counts as success, because the caller looks the page up again anyway. The
		// reference dropped below is ours, and a page that was added stays in the cache on the
		// cache's own.
		if (ret == 0)
			ret = mapping->a_ops->readpage(file, page);
		else if (ret == -EEXIST)
			ret = 0;
		put_page(page);
	} while (ret == AOP_TRUNCATED_PAGE);
	return ret;
}

// On success the page is returned through vmf->page, referenced and locked, as VM_FAULT_LOCKED
// tells the caller. After reading a page in, the code goes back to the look-up instead of using it
// directly, as it may have been truncated or reclaimed meanwhile.
extern "C" int filemap_fault(vm_area_struct *vma, vm_fault *vmf)
{
	int error;
	file *file = vma->vm_file;
	address_space *mapping = file->f_mapping;
	file_ra_state *ra = &file->f_ra;
	inode *inode = mapping->host;
	page *page;
	unsigned long size;
	int ret = 0;

	// Size in pages, rounded up: 5000 bytes make 2 pages, so a fault at pgoff 2 gets SIGBUS.
	size = (unsigned long)((i_size_read(inode) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	if (vmf->pgoff >= size)
		return VM_FAULT_SIGBUS;

	page = find_get_page(mapping, vmf->pgoff);
	if (likely(page)) {
		do_async_mmap_readahead(vma, ra, file, page, vmf->pgoff);
		lock_page(page);
		// The page was found without its lock and may have left the mapping before the lock was
		// gained.
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			goto no_cached_page;
		}
	} else {
		do_sync_mmap_readahead(vma, ra, file, vmf->pgoff);
		count_vm_event(PGMAJFAULT);
		ret = VM_FAULT_MAJOR;
	retry_find:
		page = find_lock_page(mapping, vmf->pgoff);
		if (!page)
			goto no_cached_page;
	}

	if (unlikely(!PageUptodate(page)))
		goto page_not_uptodate;

	// Checked again under the page lock, since a truncation may have shortened the file after the
	// first test. Truncation needs the same lock to remove the page, so it cannot go while the
	// lock is held.
	size = (unsigned long)((i_size_read(inode) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	if (unlikely(vmf->pgoff >= size)) {
		unlock_page(page);
		put_page(page);
		return VM_FAULT_SIGBUS;
	}
	ra->prev_pos = (loff_t)vmf->pgoff << PAGE_CACHE_SHIFT;
	vmf->page = page;
	return ret | VM_FAULT_LOCKED;

no_cached_page:
	error = page_cache_read(file, vmf->pgoff);
	if (error >= 0)
		goto retry_find;
	if (error == -ENOMEM)
		return VM_FAULT_OOM;
	return VM_FAULT_SIGBUS;

page_not_uptodate:
	ClearPageError(page);
	error = mapping->a_ops->readpage(file, page);
	if (!error) {
		// The page was handed to readpage locked and is unlocked when the read ends, so only the
		// reference is left to drop.
		wait_on_page_locked(page);
		if (!PageUptodate(page))
			error = -EIO;
	}
	put_page(page);
	if (!error || error == AOP_TRUNCATED_PAGE)
		goto retry_find;
	shrink_readahead_size_eio(file, ra);
	return VM_FAULT_SIGBUS;
}

extern "C" const vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
};

extern "C" int generic_file_mmap(file *file, vm_area_struct *vma)
{
	address_space *mapping = file->f_mapping;
	// filemap_fault has no other way to fill a page, so a file without readpage cannot be mapped.
	if (!mapping->a_ops->readpage)
		return -ENOEXEC;
	if (!(file_flags_hint(file) & O_NOATIME))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
	vma->vm_ops = &generic_file_vm_ops;
	// Allowed because the fault handler works from vmf->pgoff and never derives the file offset
	// from the address.
	vma->vm_flags |= VM_CAN_NONLINEAR;
	return 0;
}

extern "C" int generic_file_readonly_mmap(file *file, vm_area_struct *vma)
{
	// VM_MAYWRITE is tested rather than VM_WRITE, because a shared mapping that is read-only now
	// could be made writable later. Private mappings pass, as their writes go to copies.
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}
