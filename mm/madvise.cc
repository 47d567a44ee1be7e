// Access advice on ranges (madvise), residency reports (mincore) and the
// write-back of shared file mappings (msync).
#include "asm/pgtable_user.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/hugetlb.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/uaccess.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

// Three system calls walk the caller's regions in address order under mmap_sem. madvise and msync
// step over holes and report -ENOMEM at the end, while mincore stops at the first one. The advice
// handlers tell madvise_range through prev where to resume, and a null prev means the region must
// be looked up again. Work on files that drops the lock, in madvise_remove and sys_msync, holds a
// file reference meanwhile and trusts no region pointer afterwards.
static bool madvise_need_mmap_write(int behavior)
{
	return !(behavior == MADV_WILLNEED || behavior == MADV_DONTNEED || behavior == MADV_REMOVE);
}

// Checked before any lock is taken, so the default case in madvise_range receives only the advice
// that changes flags.
static bool madvise_behavior_valid(int behavior)
{
	switch (behavior) {
	case MADV_NORMAL:
	case MADV_RANDOM:
	case MADV_SEQUENTIAL:
	case MADV_WILLNEED:
	case MADV_DONTNEED:
	case MADV_REMOVE:
	case MADV_DONTFORK:
	case MADV_DOFORK:
		return true;
	default:
		return false;
	}
}

// The behaviours that change a region's flags run with mmap_sem written
// (madvise_need_mmap_write picks the mode), a choice by behaviour the
// analysis cannot follow; vma is in current's mm. No code.
static inline void madvise_flags_written(const vm_area_struct *vma) __requires_shared(current_mm()->mmap_sem)
	__asserts_held(vma->vm_mm->mmap_sem)
{
	(void)vma;
}

// Works out the new flags first, then has the region split or merged to fit the range, and only
// then stores them, so pages outside the range keep their old flags.
static long madvise_behavior(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
			     unsigned long end, int behavior) __requires_shared(current_mm()->mmap_sem)
{
	mm_struct *mm = vma->vm_mm;
	madvise_flags_written(vma);
	mm_sem_held_as(vma->vm_mm, mm);
	unsigned long new_flags = vma->vm_flags;
	int error = 0;

	switch (behavior) {
	case MADV_NORMAL:
		new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
		break;
	case MADV_SEQUENTIAL:
		new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case MADV_RANDOM:
		new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case MADV_DONTFORK:
		new_flags |= VM_DONTCOPY;
		break;
	case MADV_DOFORK:
		// A device mapping must stay out of child processes, so its VM_DONTCOPY is not lifted.
		if (vma->vm_flags & VM_IO) {
			error = -EINVAL;
			goto out;
		}
		new_flags &= ~VM_DONTCOPY;
		break;
	}
	// Nothing changes, so the region is not split needlessly.
	if (new_flags == vma->vm_flags) {
		*prev = vma;
		goto out;
	}
	// vma goes in by address: the lines below use whichever region it names after the call.
	error = vma_merge_or_split(mm, prev, &vma, start, end, new_flags);
	if (error)
		goto out;
	*prev = vma;
	vma->vm_flags = new_flags;
out:
	// To the caller of madvise -ENOMEM means a hole in the range, so a failed allocation is
	// reported as -EAGAIN.
	return error == -ENOMEM ? -EAGAIN : error;
}

static long madvise_willneed(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
			     unsigned long end)
{
	*prev = vma;
	if (!vma->vm_file)
		return -EBADF;
	// Turns addresses into file pages. In a region that starts at file page 10, a range from 2 to
	// 5 pages in gives first 12 and last 15, so three pages are read.
	unsigned long first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	if (end > vma->vm_end)
		end = vma->vm_end;
	unsigned long last = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	(void)force_page_cache_readahead(vma->vm_file->f_mapping, vma->vm_file, first, last - first);
	return 0;
}

static long madvise_dontneed(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
			     unsigned long end)
{
	*prev = vma;
	// Locked pages must stay in memory, and huge or raw frame mappings are not made of ordinary
	// pages that could be dropped here.
	if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
		return -EINVAL;
	// In a nonlinear mapping a page's file offset does not follow from its address, so the details
	// let the zap preserve it in the entry.
	if (unlikely(vma->vm_flags & VM_NONLINEAR)) {
		zap_details details = {};
		details.last_index = ULONG_MAX;
		details.nonlinear_vma = vma;
		zap_page_range(vma, start, end - start, &details);
	} else {
		zap_page_range(vma, start, end - start, nullptr);
	}
	return 0;
}

static long madvise_remove(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
			   unsigned long end) __requires_shared(&current_mm()->mmap_sem)
{
	*prev = nullptr;	/* the lock is dropped: look the region up again */
	if (vma->vm_flags & (VM_LOCKED | VM_NONLINEAR | VM_HUGETLB))
		return -EINVAL;
	if (!vma->vm_file || !vma->vm_file->f_mapping || !vma->vm_file->f_mapping->host)
		return -EINVAL;
	// The hole is made in the file itself, so only a shared mapping with write permission may ask
	// for it.
	if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
		return -EACCES;
	loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	// The end offset is inclusive. With 4096-byte pages and vm_pgoff 2, the region's first page
	// gives 8192 to 12287.
	loff_t endoff = (loff_t)(end - vma->vm_start - 1) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	// Without the space's lock the region may be unmapped and the file
	// closed meanwhile: the file (and so its inode) stays held.
	file *f = vma->vm_file;
	get_file(f);
	up_read(&current_mm()->mmap_sem);
	int error = vmtruncate_range(f->f_mapping->host, offset, endoff);
	fput(f);
	// sys_madvise releases the lock once on return, so it is retaken even if the truncation
	// failed.
	down_read(&current_mm()->mmap_sem);
	return error;
}

// The advice over the range, the space's lock held for writing or reading
// as the advice needs.
static long madvise_range(unsigned long start, size_t len_in, int behavior) __requires_shared(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_read_as(current_mm(), mm);
	long error = -EINVAL;
	int unmapped_error = 0;
	unsigned long end, len;
	vm_area_struct *vma, *prev;

	if (start & ~PAGE_MASK)
		goto out;
	// Rounds up to whole pages: 5000 bytes become 8192. A length close to the maximum wraps to 0,
	// and the next test tells that from a genuine zero, which succeeds below.
	len = (len_in + ~PAGE_MASK) & PAGE_MASK;
	if (len_in && !len)
		goto out;
	end = start + len;
	if (end < start)
		goto out;
	error = 0;
	if (end == start)
		goto out;

	vma = find_vma_prev(mm, start, &prev);
	// When the range starts inside a region, a split leaves the front part of that same region as
	// the predecessor.
	if (vma && start > vma->vm_start)
		prev = vma;
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out;
		// A hole: skip it, but say so at the end.
		if (start < vma->vm_start) {
			unmapped_error = -ENOMEM;
			start = vma->vm_start;
			if (start >= end)
				goto out;
		}
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		switch (behavior) {
		case MADV_WILLNEED:
			error = madvise_willneed(vma, &prev, start, tmp);
			break;
		case MADV_DONTNEED:
			error = madvise_dontneed(vma, &prev, start, tmp);
			break;
		case MADV_REMOVE:
			error = madvise_remove(vma, &prev, start, tmp);
			break;
		default:
			error = madvise_behavior(vma, &prev, start, tmp, behavior);
			break;
		}
		if (error)
			goto out;
		start = tmp;
		// A merge can leave prev reaching past tmp, so the walk goes on from its end.
		if (prev && start < prev->vm_end)
			start = prev->vm_end;
		error = unmapped_error;
		if (start >= end)
			goto out;
		// prev is null after madvise_remove, whose unlocked stretch may have changed the region
		// list.
		if (prev)
			vma = prev->vm_next;
		else
			vma = find_vma(mm, start);
	}
out:
	return error;
}

extern "C" long sys_madvise(unsigned long start, size_t len_in, int behavior)
{
	if (!madvise_behavior_valid(behavior))
		return -EINVAL;
	long error;
	if (madvise_need_mmap_write(behavior)) {
		down_write(&current_mm()->mmap_sem);
		error = madvise_range(start, len_in, behavior);
		up_write(&current_mm()->mmap_sem);
	} else {
		down_read(&current_mm()->mmap_sem);
		error = madvise_range(start, len_in, behavior);
		up_read(&current_mm()->mmap_sem);
	}
	return error;
}

// ---- mincore ----

static unsigned char mincore_page(address_space *mapping, unsigned long pgoff)
{
	unsigned char present = 0;
	page *pg = find_get_page(mapping, pgoff);
	if (pg) {
		// A page still being read in is in the cache but does not count as resident.
		present = PageUptodate(pg);
		put_page(pg);
	}
	return present;
}

// A swap entry is resident when the swap cache holds its page up to date.
static unsigned char mincore_swap(pte_t pte)
{
	return mincore_page(&swapper_space, pte_to_swp_entry(pte).val);
}

// Reports on one region at most, and on one page-table page for ordinary memory. It returns the
// number of bytes filled, and sys_mincore calls again for the rest.
static long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
	__requires_shared(current_mm()->mmap_sem)
{
	vm_area_struct *vma = find_vma(current_mm(), addr);
	if (!vma || addr < vma->vm_start)
		return -ENOMEM;

	unsigned long nr = (vma->vm_end - addr) >> PAGE_SHIFT;
	if (nr > pages)
		nr = pages;

	// A huge entry is no page table: each base page reports the entry.
	if (vma->vm_flags & VM_HUGETLB) {
		hstate *h = hstate_vma(vma);
		for (unsigned long i = 0; i < nr;) {
			pte_t *ptep = huge_pte_offset(vma->vm_mm, addr & huge_page_mask(h));
			unsigned char present = ptep && !pte_none(*ptep);
			do {
				vec[i++] = present;
				addr += PAGE_SIZE;
			} while (i < nr && (addr & ~huge_page_mask(h)));
		}
		return (long)nr;
	}

	// Stay inside one page-table page.
	unsigned long in_table = PTRS_PER_PTE - ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
	// With 512 entries to a table and addr at entry 500, at most 12 pages are reported per call.
	if (nr > in_table)
		nr = in_table;

	mm_struct *mm = vma->vm_mm;
	address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	pgd_t *pgd = pgd_offset(mm, addr);
	pud_t *pud;
	pmd_t *pmd;
	if (pgd_none_or_clear_bad(pgd))
		goto none_mapped;
	pud = pud_offset(pgd, addr);
	if (pud_none_or_clear_bad(pud))
		goto none_mapped;
	pmd = pmd_offset(pud, addr);
	if (pmd_none_or_clear_bad(pmd))
		goto none_mapped;

	{
		spinlock_t *ptl = pte_lockptr(mm, pmd);
		spin_lock(ptl);
		pte_t *ptep = pte_offset_map(pmd, addr);
		// An empty entry is looked up in the page cache by its linear position, a file entry by
		// the offset it stores, and what remains is a swap entry. Without a file, an empty entry
		// is not resident.
		for (unsigned long i = 0; i < nr; i++, ptep++, addr += PAGE_SIZE) {
			pte_t pte = *ptep;
			unsigned char present;
			if (pte_mapped(pte))
				present = 1;
			else if (pte_none(pte))
				present = mapping ? mincore_page(mapping, linear_page_index(vma, addr)) : 0;
			else if (pte_file(pte))
				present = mapping ? mincore_page(mapping, pte_to_pgoff(pte)) : 0;
			else
				present = mincore_swap(pte);
			vec[i] = present;
		}
		spin_unlock(ptl);
		return (long)nr;
	}

// No page table exists here, yet the file's pages may still be cached through other users.
none_mapped:
	for (unsigned long i = 0; i < nr; i++, addr += PAGE_SIZE)
		vec[i] = mapping ? mincore_page(mapping, linear_page_index(vma, addr)) : 0;
	return (long)nr;
}

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char *vec)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	// Comparing len with the space left avoids computing start + len, which could wrap.
	if (start >= TASK_SIZE_64 || len > TASK_SIZE_64 - start)
		return -ENOMEM;
	unsigned long pages = len >> PAGE_SHIFT;
	// A partial last page counts: with 4096-byte pages, 5000 bytes make 2.
	pages += (len & ~PAGE_MASK) != 0;
	if (!access_ok(VERIFY_WRITE, vec, pages))
		return -EFAULT;
	// Results are gathered in a kernel page because copy_to_user may fault, and the fault handler
	// needs mmap_sem; the copy therefore waits until the lock is released.
	unsigned char *tmp = (unsigned char *)__get_free_page(GFP_USER);
	if (!tmp)
		return -EAGAIN;

	long retval = 0;
	while (pages) {
		mm_struct *mm = current_mm();
		down_read(&mm->mmap_sem);
		mm_sem_read_as(mm, current_mm());
		retval = do_mincore(start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
		up_read(&mm->mmap_sem);
		if (retval <= 0)
			break;
		if (copy_to_user(vec, tmp, (unsigned long)retval)) {
			retval = -EFAULT;
			break;
		}
		pages -= (unsigned long)retval;
		vec += retval;
		start += (unsigned long)retval << PAGE_SHIFT;
		retval = 0;
	}
	free_page((unsigned long)tmp);
	return retval;
}

// ---- msync ----

// The whole file to disk (fs/vfs/sync.cc), or its own fsync until that lands.
extern "C" int vfs_fsync(file *f, dentry *d, int datasync) __attribute__((weak));

static int msync_file(file *f)
{
	// The symbol is weak, so its address is null when nothing defines it, and the file's own fsync
	// is used.
	if (vfs_fsync)
		return vfs_fsync(f, f->f_path.dentry, 0);
	if (!f->f_op || !f->f_op->fsync)
		return -EINVAL;
	return f->f_op->fsync(f, f->f_path.dentry, 0);
}

extern "C" long sys_msync(unsigned long start, size_t len, int flags)
{
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	len = (len + ~PAGE_MASK) & PAGE_MASK;
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;

	mm_struct *mm = current_mm();
	int error = -ENOMEM;
	int unmapped_error = 0;
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out_unlock;
		if (start < vma->vm_start) {
			start = vma->vm_start;
			if (start >= end)
				goto out_unlock;
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
			error = -EBUSY;
			goto out_unlock;
		}
		file *f = vma->vm_file;
		// Advanced now, because vma may be gone once the lock is dropped below.
		start = vma->vm_end;
		// Only MS_SYNC on a shared file mapping writes anything; other regions are just checked
		// for holes and locks.
		if ((flags & MS_SYNC) && f && (vma->vm_flags & VM_SHARED)) {
			get_file(f);
			up_read(&mm->mmap_sem);
			error = msync_file(f);
			fput(f);
			// The lock is already released here, so this exit must skip out_unlock.
			if (error || start >= end)
				goto out;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
		} else {
			if (start >= end) {
				error = 0;
				goto out_unlock;
			}
			vma = vma->vm_next;
		}
	}
out_unlock:
	up_read(&mm->mmap_sem);
out:
	// A real error takes precedence over the hole noted on the way.
	return error ? error : unmapped_error;
}
