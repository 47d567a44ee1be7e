// The write system calls on a file's data: the allocation extended once
// for the whole write, then a page at a time grabbed from the page cache,
// its buffers made ready, the user's bytes copied in and committed to the
// attribute (the resident value in its record, or the sizes of clusters
// on disk).
#include "fs/ntfs/vfs.h"
#include "vorix/aio.h"
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/writeback.h"

namespace {

// Where the copy stands in the user's segments.
struct seg_pos {
	const iovec *iov;
	size_t ofs;
};

void seg_advance(seg_pos *sp, size_t bytes)
{
	while (bytes) {
		size_t left = sp->iov->iov_len - sp->ofs;
		size_t n = left < bytes ? left : bytes;
		sp->ofs += n;
		bytes -= n;
		if (sp->ofs == sp->iov->iov_len) {
			sp->iov++;
			sp->ofs = 0;
		}
	}
}

// Each user page of the next bytes touched once, so that it is present
// before a page-cache page is locked; the first unreadable one ends it
// quietly and the copy comes up short there.
void fault_in_source(seg_pos sp, size_t bytes)
{
	while (bytes) {
		const char *p = (const char *)sp.iov->iov_base + sp.ofs;
		size_t left = sp.iov->iov_len - sp.ofs;
		size_t n = left < bytes ? left : bytes;
		unsigned long v;
		for (const char *q = p; q < p + n; q = (const char *)(((unsigned long)q & PAGE_MASK) + PAGE_SIZE))
			if (__get_user_1(q, &v))
				return;
		if (n && __get_user_1(p + n - 1, &v))
			return;
		bytes -= n;
		sp.iov++;
		sp.ofs = 0;
	}
}

// Bytes of a buffer that was neither read nor wholly written by a short
// copy are not kept: the copy ends where such a buffer starts, and what
// the page holds past it is zeroed rather than left stale.
size_t trim_short_copy(page *pg, u32 ofs, size_t copied, size_t bytes)
{
	u8 *kaddr = (u8 *)page_address(pg);
	if (!page_has_buffers(pg)) {
		memset(kaddr + ofs + copied, 0, bytes - copied);
		return copied;
	}
	u32 cut = ofs + copied;
	buffer_head *head = page_buffers(pg), *bh = head;
	u32 b = 0;
	do {
		u32 be = b + bh->b_size;
		if (!buffer_uptodate(bh) && be > cut && b < ofs + bytes) {
			if (b < cut)
				cut = b > ofs ? b : ofs;
			u32 from = b > cut ? b : cut;
			u32 to = be < ofs + bytes ? be : ofs + bytes;
			memset(kaddr + from, 0, to - from);
		}
		b = be;
		bh = bh->b_next_in_page;
	} while (bh != head);
	return cut - ofs;
}

// A page of a resident value comes from the value, zeros after it.
void fill_resident_page(ntfs_inode *ni, page *pg)
{
	if (PageUptodate(pg))
		return;
	u8 *k = (u8 *)page_address(pg);
	u32 n = pg->index ? 0 : ni->data_size;
	if (n)
		memcpy(k, ni->resident, n);
	memset(k + n, 0, PAGE_CACHE_SIZE - n);
	SetPageUptodate(pg);
}

} // namespace

extern "C" {

size_t __ntfs_copy_from_user_iovec_inatomic(char *vaddr, const iovec *iov, size_t iov_ofs, size_t bytes)
{
	size_t total = 0;
	while (bytes) {
		size_t len = iov->iov_len - iov_ofs;
		if (len > bytes)
			len = bytes;
		size_t left = __copy_from_user_inatomic(vaddr, (const char *)iov->iov_base + iov_ofs, len);
		total += len - left;
		if (left)
			break;
		bytes -= len;
		vaddr += len;
		iov++;
		iov_ofs = 0;
	}
	return total;
}

ssize_t ntfs_file_buffered_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos, loff_t *ppos,
				 size_t count)
{
	file *filp = iocb->ki_filp;
	address_space *mapping = filp->f_mapping;
	struct inode *vi = mapping->host;
	ntfs_inode *ni = NTFS_I(vi);
	ntfs_volume *vol = ni->vol;
	(void)nr_segs;
	if (!count)
		return 0;
	if (NInoTest(ni, NI_MstProtected))
		return -EINVAL;
	if (ni->type != AT_INDEX_ALLOCATION) {
		if (NInoTest(ni, NI_Encrypted))
			return -EACCES;
		if (NInoTest(ni, NI_Compressed)) {
			ntfs_error(vol->sb, "Writing to compressed files is not implemented yet.  Sorry.");
			return -EOPNOTSUPP;
		}
	}
	int err = ntfs_write_truncate_check(ni, vi);
	if (err)
		return err;
	s64 end = pos + count;
	if (end > ni->allocated_size) {
		s64 ll = ntfs_attr_extend_allocation(ni, end, -1, pos);
		if (ll >= 0) {
			if (end > ll) {
				end = ll;
				count = ll - pos;
			}
		} else if (pos < ni->allocated_size) {
			// What fits in the allocation is written.
			end = ni->allocated_size;
			count = end - pos;
		} else {
			ntfs_error(vol->sb, "Cannot perform write to inode 0x%lx, attribute type 0x%x, because extending "
					    "the allocation failed (error code %i).", vi->i_ino, ni->type, (int)ll);
			return ll;
		}
	}
	// A gap before the write reads as zeros: in the page for a resident
	// value, on disk for clusters.
	if (NInoTest(ni, NI_NonResident) && pos > ni->initialized_size) {
		int err = ntfs_attr_extend_initialized(ni, pos);
		if (err) {
			ntfs_error(vol->sb, "Cannot perform write to inode 0x%lx, attribute type 0x%x, because extending "
					    "the initialized size failed (error code %i).", vi->i_ino, ni->type, err);
			return err;
		}
	}
	seg_pos sp = {iov, 0};
	ssize_t written = 0, status = 0;
	while (count) {
		unsigned long index = pos >> PAGE_CACHE_SHIFT;
		u32 ofs = pos & ~PAGE_CACHE_MASK;
		size_t bytes = PAGE_CACHE_SIZE - ofs;
		if (bytes > count)
			bytes = count;
		fault_in_source(sp, bytes);
		page *pg = grab_cache_page_write_begin(mapping, index, 0);
		if (!pg) {
			status = -ENOMEM;
			break;
		}
		bool nonres = NInoTest(ni, NI_NonResident);
		if (nonres) {
			status = ntfs_prepare_pages_for_non_resident_write(&pg, 1, pos, bytes);
			if (status) {
				unlock_page(pg);
				page_cache_release(pg);
				// Pages the preparation added past the end go again.
				if (pos + (s64)bytes > i_size_read(vi))
					truncate_inode_pages(mapping, i_size_read(vi));
				break;
			}
		} else {
			fill_resident_page(ni, pg);
		}
		u8 *kaddr = (u8 *)page_address(pg);
		size_t copied = __ntfs_copy_from_user_iovec_inatomic((char *)kaddr + ofs, sp.iov, sp.ofs, bytes);
		if (copied < bytes)
			copied = nonres ? trim_short_copy(pg, ofs, copied, bytes) : copied;
		int err = 0;
		if (copied && nonres) {
			err = ntfs_commit_pages_after_non_resident_write(&pg, 1, pos, copied);
		} else if (copied) {
			// The gap between the old end and pos is zeros in the page.
			s64 start = pos < ni->data_size ? pos : ni->data_size;
			err = ntfs_commit_pages_after_write(&pg, 1, start, pos + copied - start);
		}
		unlock_page(pg);
		mark_page_accessed(pg);
		page_cache_release(pg);
		if (err) {
			status = err;
			break;
		}
		pos += copied;
		written += copied;
		count -= copied;
		seg_advance(&sp, copied);
		if (copied < bytes) {
			status = -EFAULT;
			break;
		}
		balance_dirty_pages_ratelimited_nr(mapping, 1);
		cond_resched();
	}
	*ppos = pos;
	return written ? written : status;
}

// Writers and truncate are serialised by the inode's mutex; a write that
// placed bytes is synced afterwards as O_SYNC or the mount asks.
ssize_t ntfs_file_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos)
{
	file *filp = iocb->ki_filp;
	struct inode *vi = filp->f_mapping->host;
	size_t count = 0;
	int err = generic_segment_checks(iov, &nr_segs, &count, VERIFY_READ);
	if (err)
		return err;
	mutex_lock(&vi->i_mutex);
	while (sb_frozen_hint(vi->i_sb) >= 1) {
		mutex_unlock(&vi->i_mutex);
		DEFINE_WAIT(wait);
		prepare_to_wait(&vi->i_sb->s_wait_unfrozen, &wait, TASK_UNINTERRUPTIBLE);
		if (sb_frozen_hint(vi->i_sb) >= 1)
			schedule();
		finish_wait(&vi->i_sb->s_wait_unfrozen, &wait);
		mutex_lock(&vi->i_mutex);
	}
	current->backing_dev_info = filp->f_mapping->backing_dev_info;
	ssize_t written = 0;
	err = generic_write_checks(filp, &pos, &count, S_ISBLK(vi->i_mode));
	if (!err && count) {
		err = file_remove_suid(filp);
		if (!err) {
			file_update_time(filp);
			written = ntfs_file_buffered_write(iocb, iov, nr_segs, pos, &iocb->ki_pos, count);
		}
	}
	current->backing_dev_info = nullptr;
	mutex_unlock(&vi->i_mutex);
	if (written > 0) {
		int e = generic_write_sync(filp, pos, written);
		if (e < 0)
			return e;
	}
	return written ? written : err;
}

} // extern "C"
