// Faults, copy on write, fork copies, unmapping, protection changes and
// pinning over huge-page regions. Their entries are large page
// directory entries guarded by the address space's page_table_lock.
#include "asm/pgtable_user.h"
#include "asm/tlbflush.h"
#include "mm/vm_internal.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/hugetlb.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

// From mm/hugetlb.cc.
bool is_vma_resv_set(vm_area_struct *vma, unsigned long flag);
void hugetlb_mark_unmapped(vm_area_struct *vma);
long vma_needs_reservation(hstate *h, vm_area_struct *vma, unsigned long addr);
page *alloc_huge_page(vm_area_struct *vma, unsigned long addr, bool avoid_reserve);

extern "C" {
constinit DEFINE_MUTEX(hugetlb_instantiation_mutex);
}

static page *huge_pte_page(pte_t e) { return pfn_to_page(pte_pfn(e)); }

static pte_t make_huge_pte(vm_area_struct *vma, page *page, bool writable)
{
	pte_t entry = mk_pte(page, vma->vm_page_prot);
	entry = writable ? pte_mkwrite(pte_mkdirty(entry)) : pte_wrprotect(entry);
	return pte_set_flags(pte_mkyoung(entry), _PAGE_PSE);
}

static long vma_hugecache_offset(hstate *h, vm_area_struct *vma, unsigned long address)
{
	return (long)(((address - vma->vm_start) >> huge_page_shift(h)) +
		      (vma->vm_pgoff >> huge_page_order(h)));
}

static void clear_huge_page(page *page, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		cond_resched();
		clear_page(page_address(page + i));
	}
}

static void copy_huge_page(page *dst, page *src, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		cond_resched();
		memcpy(page_address(dst + i), page_address(src + i), PAGE_SIZE);
	}
}

// The entry of a private page this task may now write: writable when the
// region is, else (a tracer's forced write) dirty but still read-only, so
// that the task itself cannot write a region it mapped read-only; the
// dirty bit tells the pinning walk the copy is done.
static pte_t private_written_pte(vm_area_struct *vma, pte_t entry)
{
	entry = pte_mkdirty(entry);
	return (vma->vm_flags & VM_WRITE) ? pte_mkwrite(entry) : entry;
}

// Takes the page away from every other private mapping of the same file
// page that holds no reservation of its own, so that the owner can copy.
static int unmap_ref_private(mm_struct *, vm_area_struct *vma, page *page, unsigned long address)
{
	hstate *h = hstate_vma(vma);
	address = address & huge_page_mask(h);
	unsigned long pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	address_space *mapping = vma->vm_file->f_path.dentry->d_inode->i_mapping;
	vm_area_struct *iter_vma;
	prio_tree_iter iter;

	spin_lock(&mapping->i_mmap_lock);
	vma_prio_tree_foreach(iter_vma, &iter, &mapping->i_mmap, pgoff, pgoff) {
		if (iter_vma == vma)
			continue;
		if (iter_vma->vm_flags & VM_MAYSHARE)
			continue;
		if (is_vma_resv_set(iter_vma, HUGE_RESV_OWNER))
			continue;
		unsigned long a = iter_vma->vm_start + ((pgoff - iter_vma->vm_pgoff) << PAGE_SHIFT);
		__unmap_hugepage_range(iter_vma, a, a + huge_page_size(h), page);
	}
	spin_unlock(&mapping->i_mmap_lock);
	return 1;
}

// Called and returns with page_table_lock held; the caller holds
// extra_refs references of its own on the mapped page.
static int hugetlb_cow(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
		       pte_t pte, page *pagecache_page, int extra_refs) __requires(&mm->page_table_lock)
{
	hstate *h = hstate_vma(vma);
	page *old_page = huge_pte_page(pte);
	bool outside_reserve = false;

retry_avoidcopy:
	if (page_count(old_page) == 1 + extra_refs) {
		set_pte(ptep, private_written_pte(vma, *ptep));
		flush_tlb_page(vma, address);
		return VM_FAULT_WRITE;
	}

	// The owner's reservation was consumed by the page it copies from,
	// unless that is the file's own page.
	if (is_vma_resv_set(vma, HUGE_RESV_OWNER) && old_page != pagecache_page)
		outside_reserve = true;

	get_page(old_page);
	spin_unlock(&mm->page_table_lock);
	page *new_page = alloc_huge_page(vma, address, outside_reserve);
	if (IS_ERR(new_page)) {
		put_page(old_page);
		if (outside_reserve) {
			unmap_ref_private(mm, vma, old_page, address);
			spin_lock(&mm->page_table_lock);
			// A page still held elsewhere (pinned) cannot be taken.
			if (page_count(old_page) != 1 + extra_refs)
				return VM_FAULT_SIGBUS;
			goto retry_avoidcopy;
		}
		spin_lock(&mm->page_table_lock);
		return (int)-PTR_ERR(new_page);
	}

	copy_huge_page(new_page, old_page, pages_per_huge_page(h));
	__SetPageUptodate(new_page);

	int ret = 0;
	spin_lock(&mm->page_table_lock);
	ptep = huge_pte_offset(mm, address & huge_page_mask(h));
	if (likely(ptep && pte_val(*ptep) == pte_val(pte))) {
		pte_clear(ptep);
		flush_tlb_page(vma, address);
		set_pte(ptep, private_written_pte(vma, make_huge_pte(vma, new_page, false)));
		new_page = old_page;	/* the loser is released below */
		ret = VM_FAULT_WRITE;
	}
	spin_unlock(&mm->page_table_lock);
	put_page(new_page);
	put_page(old_page);
	spin_lock(&mm->page_table_lock);
	return ret;
}

static page *hugetlbfs_pagecache_page(hstate *h, vm_area_struct *vma, unsigned long address)
{
	return find_lock_page(vma->vm_file->f_mapping, (unsigned long)vma_hugecache_offset(h, vma, address));
}

static int hugetlb_no_page(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
			   unsigned int flags)
{
	hstate *h = hstate_vma(vma);
	int ret = VM_FAULT_SIGBUS;
	address_space *mapping = vma->vm_file->f_mapping;
	inode *ino = mapping->host;
	unsigned long idx, size;
	page *page;

	if (is_vma_resv_set(vma, HUGE_RESV_UNMAPPED)) {
		printk(KERN_WARNING "PID %d killed due to inadequate hugepage pool\n", current->pid);
		return ret;
	}
	idx = (unsigned long)vma_hugecache_offset(h, vma, address);
retry:
	page = find_lock_page(mapping, idx);
	if (!page) {
		size = (unsigned long)(i_size_read(ino) >> huge_page_shift(h));
		if (idx >= size)
			return ret;
		page = alloc_huge_page(vma, address, false);
		if (IS_ERR(page))
			return (int)-PTR_ERR(page);
		clear_huge_page(page, pages_per_huge_page(h));
		__SetPageUptodate(page);
		if (vma->vm_flags & VM_MAYSHARE) {
			__SetPageLocked(page);
			int err = add_to_page_cache_locked(page, mapping, idx, GFP_KERNEL);
			if (err) {
				__ClearPageLocked(page);
				put_page(page);
				if (err == -EEXIST)
					goto retry;
				return ret;
			}
			spin_lock(&ino->i_lock);
			ino->i_blocks += (u64)(huge_page_size(h) / 512);
			spin_unlock(&ino->i_lock);
		} else {
			lock_page(page);
		}
	}

	if ((flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED) &&
	    vma_needs_reservation(h, vma, address) < 0) {
		ret = VM_FAULT_OOM;
		goto backout_unlocked;
	}

	spin_lock(&mm->page_table_lock);
	size = (unsigned long)(i_size_read(ino) >> huge_page_shift(h));
	if (idx >= size)
		goto backout;
	ret = 0;
	if (!pte_none(*ptep))
		goto backout;
	{
		pte_t new_pte = make_huge_pte(vma, page, (vma->vm_flags & VM_WRITE) && (vma->vm_flags & VM_SHARED));
		set_pte(ptep, new_pte);
		if ((flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED))
			ret = hugetlb_cow(mm, vma, address, ptep, new_pte, page, 0);
	}
	spin_unlock(&mm->page_table_lock);
	unlock_page(page);
	return ret;

backout:
	spin_unlock(&mm->page_table_lock);
backout_unlocked:
	unlock_page(page);
	put_page(page);
	return ret;
}

extern "C" int hugetlb_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address,
			     unsigned int flags)
{
	hstate *h = hstate_vma(vma);
	page *pagecache_page = nullptr;
	int ret;

	// Only a forced write (a tracer's) reaches a shared region that may
	// not be written. Its page is the file's: a copy in its place would be
	// a second page for an index whose reservation is used up, and the
	// write would never reach the file.
	if ((flags & FAULT_FLAG_WRITE) && (vma->vm_flags & VM_MAYSHARE) && !(vma->vm_flags & VM_WRITE))
		return VM_FAULT_SIGBUS;

	address &= huge_page_mask(h);
	pte_t *ptep = huge_pte_alloc(mm, address, huge_page_size(h));
	if (!ptep)
		return VM_FAULT_OOM;

	// Serialised so that two tasks never race to instantiate one page.
	mutex_guard g(&hugetlb_instantiation_mutex);
	pte_t entry = *ptep;
	if (pte_none(entry))
		return hugetlb_no_page(mm, vma, address, ptep, flags);

	ret = 0;
	if ((flags & FAULT_FLAG_WRITE) && !pte_write(entry)) {
		if (vma_needs_reservation(h, vma, address) < 0)
			return VM_FAULT_OOM;
		if (!(vma->vm_flags & VM_MAYSHARE))
			pagecache_page = hugetlbfs_pagecache_page(h, vma, address);
	}

	{
		page *page = huge_pte_page(entry);
		get_page(page);
		if (page != pagecache_page)
			lock_page(page);

		spin_lock(&mm->page_table_lock);
		if (pte_val(entry) == pte_val(*ptep)) {
			if ((flags & FAULT_FLAG_WRITE) && !pte_write(entry)) {
				ret = hugetlb_cow(mm, vma, address, ptep, entry, pagecache_page, 1);
			} else {
				pte_t e = pte_mkyoung(entry);
				if (flags & FAULT_FLAG_WRITE)
					e = pte_mkdirty(e);
				if (pte_val(e) != pte_val(entry)) {
					set_pte(ptep, e);
					flush_tlb_page(vma, address);
				}
			}
		}
		spin_unlock(&mm->page_table_lock);

		if (pagecache_page) {
			unlock_page(pagecache_page);
			put_page(pagecache_page);
		}
		if (page != pagecache_page)
			unlock_page(page);
		put_page(page);
	}
	return ret;
}

extern "C" int copy_hugetlb_page_range(mm_struct *dst, mm_struct *src, vm_area_struct *vma)
{
	hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h);
	bool cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;

	for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += sz) {
		pte_t *src_pte = huge_pte_offset(src, addr);
		if (!src_pte)
			continue;
		pte_t *dst_pte = huge_pte_alloc(dst, addr, sz);
		if (!dst_pte)
			return -ENOMEM;
		if (dst_pte == src_pte)
			continue;
		spin_lock(&dst->page_table_lock);
		spin_lock(&src->page_table_lock);
		if (!pte_none(*src_pte)) {
			if (cow)
				ptep_set_wrprotect(src_pte);
			pte_t entry = *src_pte;
			get_page(huge_pte_page(entry));
			set_pte(dst_pte, entry);
		}
		spin_unlock(&src->page_table_lock);
		spin_unlock(&dst->page_table_lock);
	}
	return 0;
}

// Pages are dropped in batches outside the lock; a page's own list link
// may be in use by another address space unmapping it at the same time.
#define UNMAP_BATCH 16

extern "C" void __unmap_hugepage_range(vm_area_struct *vma, unsigned long start, unsigned long end,
				       page *ref_page)
{
	mm_struct *mm = vma->vm_mm;
	hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h);
	page *batch[UNMAP_BATCH];
	int n = 0;

	WARN_ON_AT(!is_vm_hugetlb_page(vma), "mm/hugetlb", __LINE__);
	BUG_ON(start & ~huge_page_mask(h));
	BUG_ON(end & ~huge_page_mask(h));

	mmu_notifier_invalidate_range_start(mm, start, end);
	spin_lock(&mm->page_table_lock);
	for (unsigned long address = start; address < end; address += sz) {
		pte_t *ptep = huge_pte_offset(mm, address);
		if (!ptep)
			continue;
		if (huge_pmd_unshare(mm, &address, ptep))
			continue;
		if (ref_page) {
			if (pte_none(*ptep) || huge_pte_page(*ptep) != ref_page)
				continue;
			hugetlb_mark_unmapped(vma);
		}
		pte_t pte = ptep_get_and_clear(ptep);
		if (pte_none(pte))
			continue;
		page *page = huge_pte_page(pte);
		if (pte_dirty(pte))
			SetPageDirty(page);
		batch[n++] = page;
		if (n == UNMAP_BATCH) {
			spin_unlock(&mm->page_table_lock);
			flush_tlb_mm(mm);
			while (n)
				put_page(batch[--n]);
			spin_lock(&mm->page_table_lock);
		}
	}
	spin_unlock(&mm->page_table_lock);
	flush_tlb_mm(mm);
	mmu_notifier_invalidate_range_end(mm, start, end);
	while (n)
		put_page(batch[--n]);
}

extern "C" void unmap_hugepage_range(vm_area_struct *vma, unsigned long start, unsigned long end,
				     page *ref_page)
{
	address_space *mapping = vma->vm_file->f_mapping;
	spin_lock(&mapping->i_mmap_lock);
	__unmap_hugepage_range(vma, start, end, ref_page);
	spin_unlock(&mapping->i_mmap_lock);
}

extern "C" void hugetlb_change_protection(vm_area_struct *vma, unsigned long address,
					  unsigned long end, pgprot_t newprot)
{
	mm_struct *mm = vma->vm_mm;
	hstate *h = hstate_vma(vma);
	BUG_ON(address >= end);

	spin_lock(&vma->vm_file->f_mapping->i_mmap_lock);
	spin_lock(&mm->page_table_lock);
	for (; address < end; address += huge_page_size(h)) {
		pte_t *ptep = huge_pte_offset(mm, address);
		if (!ptep)
			continue;
		if (huge_pmd_unshare(mm, &address, ptep))
			continue;
		if (!pte_none(*ptep)) {
			pte_t pte = ptep_get_and_clear(ptep);
			set_pte(ptep, pte_set_flags(pte_modify(pte, newprot), _PAGE_PSE));
		}
	}
	spin_unlock(&mm->page_table_lock);
	spin_unlock(&vma->vm_file->f_mapping->i_mmap_lock);
	flush_tlb_mm(mm);
}

// Whether the file has the page behind address, without taking it.
static bool hugetlbfs_pagecache_present(hstate *h, vm_area_struct *vma, unsigned long address)
{
	page *page = find_get_page(vma->vm_file->f_mapping, (unsigned long)vma_hugecache_offset(h, vma, address));
	if (page)
		put_page(page);
	return page != nullptr;
}

extern "C" int follow_hugetlb_page(mm_struct *mm, vm_area_struct *vma, page **pages,
				   vm_area_struct **vmas, unsigned long *position, int *length, int i,
				   unsigned int flags)
{
	hstate *h = hstate_vma(vma);
	unsigned long vaddr = *position;
	int remainder = *length;
	bool write = flags & FOLL_WRITE;

	// Set once a write fault copied the page for a forced write into a
	// region mapped read-only: its dirty read-only entry is then the
	// task's own copy and may be written through the pin.
	bool cowed = false;
	spin_lock(&mm->page_table_lock);
	while (vaddr < vma->vm_end && remainder) {
		pte_t *pte = huge_pte_offset(mm, vaddr & huge_page_mask(h));
		bool absent = !pte || pte_none(*pte);
		// A core dump reads holes as holes: faulting them in would
		// allocate pages the file never had.
		if (absent && (flags & FOLL_DUMP) && !hugetlbfs_pagecache_present(h, vma, vaddr)) {
			remainder = 0;
			break;
		}
		if (absent || (write && !pte_write(*pte) && !(cowed && pte_dirty(*pte)))) {
			spin_unlock(&mm->page_table_lock);
			int ret = hugetlb_fault(mm, vma, vaddr, write ? FAULT_FLAG_WRITE : 0);
			spin_lock(&mm->page_table_lock);
			if (!(ret & VM_FAULT_ERROR)) {
				cowed = (ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE);
				continue;
			}
			remainder = 0;
			break;
		}
		unsigned long pfn_offset = (vaddr & ~huge_page_mask(h)) >> PAGE_SHIFT;
		page *page = huge_pte_page(*pte);
		// Every base page of the huge page, without another walk.
		do {
			if (pages) {
				pages[i] = page + pfn_offset;
				get_page(pages[i]);
			}
			if (vmas)
				vmas[i] = vma;
			vaddr += PAGE_SIZE;
			++pfn_offset;
			--remainder;
			++i;
		} while (vaddr < vma->vm_end && remainder && pfn_offset < pages_per_huge_page(h));
		cowed = false;
	}
	spin_unlock(&mm->page_table_lock);
	*length = remainder;
	*position = vaddr;
	return i ? i : -EFAULT;
}
