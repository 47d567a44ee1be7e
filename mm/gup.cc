// Reaching user pages from the kernel: page lookup and pinning with
// faulting, remote access to another process, pre-faulting, and the
// driver operations that place raw frames or kernel pages in a region.
#include "asm/pat.h"
#include "asm/pgtable_user.h"
#include "vorix/hugetlb.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/rmap.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

// A huge entry's base page, checked like a small one, under the lock that
// guards huge entries (a fault or unmap may change it meanwhile). The
// reference is taken when asked: a caller that pins and releases each page
// would otherwise drop one it never had. Huge pages are on no reclaim
// list, so there is nothing to touch.
static page *follow_huge_entry(mm_struct *mm, unsigned long address, unsigned int flags, pud_t *pud,
			       pmd_t *pmd)
{
	page *pg = nullptr;
	spin_lock(&mm->page_table_lock);
	if (pud && pud_huge(*pud)) {
		if (!(flags & FOLL_WRITE) || (pud_val(*pud) & _PAGE_RW))
			pg = follow_huge_pud(mm, address, pud, flags & FOLL_WRITE);
	} else if (pmd && pmd_huge(*pmd)) {
		if (!(flags & FOLL_WRITE) || (pmd_val(*pmd) & _PAGE_RW))
			pg = follow_huge_pmd(mm, address, pmd, flags & FOLL_WRITE);
	}
	if (pg && (flags & FOLL_GET))
		get_page(pg);
	spin_unlock(&mm->page_table_lock);
	return pg;
}

// A forced write into a region that may not write leaves the private copy
// it made read-only, and only that copy's entry is dirty. Writing through
// any other read-only entry (the file's own page, after the copy was
// zapped meanwhile) would write to the file itself.
static bool can_follow_cow(pte_t pte, unsigned int flags)
{
	return (flags & (FOLL_FORCE | FOLL_COW)) == (FOLL_FORCE | FOLL_COW) && pte_dirty(pte);
}

extern "C" page *follow_page(vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	page *pg;

	if (is_vm_hugetlb_page(vma)) {
		pg = follow_huge_addr(mm, address, flags & FOLL_WRITE);
		if (!IS_ERR(pg)) {
			BUG_ON(flags & FOLL_GET);
			return pg;
		}
	}

	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		goto no_page_table;
	{
		pud_t *pud = pud_offset(pgd, address);
		if (pud_none(*pud))
			goto no_page_table;
		if (pud_huge(*pud))
			return follow_huge_entry(mm, address, flags, pud, nullptr);
		if (pud_bad(*pud))
			goto no_page_table;
		pmd_t *pmd = pmd_offset(pud, address);
		if (pmd_none(*pmd))
			goto no_page_table;
		if (pmd_huge(*pmd))
			return follow_huge_entry(mm, address, flags, nullptr, pmd);
		if (pmd_bad(*pmd))
			goto no_page_table;

		ptl = pte_lockptr(mm, pmd);
		spin_lock(ptl);
		pte_t *ptep = pte_offset_map(pmd, address);
		pte_t pte = *ptep;
		// A protnone entry still maps its page: munlock must reach it,
		// and a forced read would otherwise fault for ever.
		if (!pte_mapped(pte)) {
			spin_unlock(ptl);
			if (!pte_none(pte))
				return nullptr;
			goto no_page_table;
		}
		if ((flags & FOLL_WRITE) && !pte_write(pte) && !can_follow_cow(pte, flags)) {
			spin_unlock(ptl);
			return nullptr;
		}
		pg = vm_normal_page(vma, address, pte);
		if (unlikely(!pg)) {
			if ((flags & FOLL_DUMP) || pte_pfn(pte) != zero_pfn) {
				spin_unlock(ptl);
				return ERR_PTR(-EFAULT);
			}
			pg = pfn_to_page(zero_pfn);
		}
		if (flags & FOLL_GET)
			get_page(pg);
		if (flags & FOLL_TOUCH) {
			if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(pg))
				set_page_dirty(pg);
			mark_page_accessed(pg);
		}
		spin_unlock(ptl);
		return pg;
	}

no_page_table:
	// A core dump leaves untouched anonymous memory as a hole.
	if ((flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
		return ERR_PTR(-EFAULT);
	return nullptr;
}

// The vsyscall gate page: looked up in the tables, never faulted.
static int gate_page(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned int gup_flags,
		     page **pages, vm_area_struct **vmas, int i)
{
	vm_area_struct *gate = get_gate_vma(tsk);
	if (!gate || (gup_flags & FOLL_WRITE))
		return i ? i : -EFAULT;
	pgd_t *pgd = start > TASK_SIZE_64 ? pgd_offset_k(start) : pgd_offset(mm, start);
	BUG_ON(pgd_none(*pgd));
	pud_t *pud = pud_offset(pgd, start);
	BUG_ON(pud_none(*pud));
	pmd_t *pmd = pmd_offset(pud, start);
	if (pmd_none(*pmd))
		return i ? i : -EFAULT;
	pte_t pte = *pte_offset_map(pmd, start);
	if (pte_none(pte))
		return i ? i : -EFAULT;
	if (pages) {
		page *pg = vm_normal_page(gate, start, pte);
		if (!pg) {
			if (!(gup_flags & FOLL_DUMP) && pte_pfn(pte) == zero_pfn)
				pg = pfn_to_page(zero_pfn);
			else
				return i ? i : -EFAULT;
		}
		pages[i] = pg;
		get_page(pg);
	}
	if (vmas)
		vmas[i] = gate;
	return i + 1;
}

extern "C" int __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, int nr_pages,
				unsigned int gup_flags, page **pages, vm_area_struct **vmas) __requires_shared(mm->mmap_sem)
{
	if (nr_pages <= 0)
		return 0;

	unsigned long vm_flags = (gup_flags & FOLL_WRITE) ? (VM_WRITE | VM_MAYWRITE) : (VM_READ | VM_MAYREAD);
	vm_flags &= (gup_flags & FOLL_FORCE) ? (VM_MAYREAD | VM_MAYWRITE) : (VM_READ | VM_WRITE);

	int i = 0;
	do {
		vm_area_struct *vma = find_extend_vma(mm, start);
		if (!vma && in_gate_area && in_gate_area(tsk, start)) {
			int r = gate_page(tsk, mm, start, gup_flags, pages, vmas, i);
			if (r <= i)
				return r;
			i = r;
			start += PAGE_SIZE;
			nr_pages--;
			continue;
		}
		if (!vma || (vma->vm_flags & (VM_IO | VM_PFNMAP)) || !(vm_flags & vma->vm_flags))
			return i ? i : -EFAULT;
		if (vma->vm_flags & VM_HUGETLB) {
			i = follow_hugetlb_page(mm, vma, pages, vmas, &start, &nr_pages, i, gup_flags);
			continue;
		}

		unsigned int foll_flags = gup_flags;
		do {
			if (unlikely(fatal_signal_pending(current)))
				return i ? i : -ERESTARTSYS;
			cond_resched();

			page *pg;
			while (!(pg = follow_page(vma, start, foll_flags))) {
				int ret = handle_mm_fault(mm, vma, start,
							  (foll_flags & FOLL_WRITE) ? FAULT_FLAG_WRITE : 0);
				if (ret & VM_FAULT_ERROR) {
					if (ret & VM_FAULT_OOM)
						return i ? i : -ENOMEM;
					if (ret & (VM_FAULT_HWPOISON | VM_FAULT_SIGBUS))
						return i ? i : -EFAULT;
					BUG();
				}
				if (ret & VM_FAULT_MAJOR)
					tsk->maj_flt++;
				else
					tsk->min_flt++;
				// A forced write broke copy-on-write into a page the
				// region may not write: the next look takes the private
				// copy as it is, but still only that copy (a zap may
				// drop it before the look, and a read fault would then
				// hand back the file's page).
				if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
					foll_flags |= FOLL_COW;
				cond_resched();
			}
			if (IS_ERR(pg))
				return i ? i : (int)PTR_ERR(pg);
			if (pages)
				pages[i] = pg;
			if (vmas)
				vmas[i] = vma;
			i++;
			start += PAGE_SIZE;
			nr_pages--;
		} while (nr_pages && start < vma->vm_end);
	} while (nr_pages);
	return i;
}

extern "C" int get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, int nr_pages,
			      int write, int force, page **pages, vm_area_struct **vmas) __requires_shared(mm->mmap_sem)
{
	unsigned int flags = FOLL_TOUCH;
	if (pages)
		flags |= FOLL_GET;
	if (write)
		flags |= FOLL_WRITE;
	if (force)
		flags |= FOLL_FORCE;
	return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas);
}

extern "C" page *get_dump_page(unsigned long addr)
{
	vm_area_struct *vma;
	page *pg;
	mm_dump_frozen(current_mm());	/* the dumping task's own */
	if (__get_user_pages(current, current_mm(), addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &pg,
			     &vma) < 1)
		return nullptr;
	return pg;
}

// Every caller holds current's mmap_sem, faulting in its own regions
// (mmap, mlock, mremap) through helpers that name the lock by the
// region only. No code.
static inline void own_regions_held(void) __asserts_shared_held(current_mm()->mmap_sem) {}

extern "C" int make_pages_present(unsigned long addr, unsigned long end)
{
	own_regions_held();
	vm_area_struct *vma = find_vma(current_mm(), addr);
	if (!vma)
		return -ENOMEM;
	int write = (vma->vm_flags & VM_WRITE) != 0;
	BUG_ON(addr >= end);
	BUG_ON(end > vma->vm_end);
	int len = (int)(((end + PAGE_SIZE - 1) >> PAGE_SHIFT) - (addr >> PAGE_SHIFT));
	int ret = TRY(get_user_pages(current, current_mm(), addr, len, write, 0, nullptr, nullptr));
	return ret == len ? 0 : -EFAULT;
}

extern "C" int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
	mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	char *p = (char *)buf;
	int done = 0;

	down_read(&mm->mmap_sem);
	while (len) {
		page *pg = nullptr;
		vm_area_struct *vma;
		int bytes;
		int ret = get_user_pages(tsk, mm, addr, 1, write, 1, &pg, &vma);
		if (ret <= 0) {
			vma = find_vma(mm, addr);
			if (!vma || vma->vm_start > addr || !vma->vm_ops || !vma->vm_ops->access)
				break;
			bytes = vma->vm_ops->access(vma, addr, p, len, write);
			if (bytes <= 0)
				break;
		} else {
			unsigned long offset = addr & (PAGE_SIZE - 1);
			bytes = len;
			if ((unsigned long)bytes > PAGE_SIZE - offset)
				bytes = (int)(PAGE_SIZE - offset);
			char *maddr = (char *)page_address(pg);
			if (write) {
				memcpy(maddr + offset, p, (size_t)bytes);
				// Under the page lock: a file page may be truncated meanwhile.
				set_page_dirty_lock(pg);
			} else {
				memcpy(p, maddr + offset, (size_t)bytes);
			}
			put_page(pg);
		}
		len -= bytes;
		p += bytes;
		addr += (unsigned long)bytes;
		done += bytes;
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	return done;
}

// ---- driver insertions ----


pte_t *get_locked_pte(mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pmd_t *pmd = vm_pmd_alloc_at(mm, addr);
	if (!pmd)
		return nullptr;
	return vm_pte_alloc_map_lock(mm, pmd, addr, ptl);
}

extern "C" int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (!page_count(pg))
		return -EINVAL;
	vma->vm_flags |= VM_INSERTPAGE;
	if (PageAnon(pg))
		return -EINVAL;
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(vma->vm_mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int ret = -EBUSY;
	if (pte_none(*pte)) {
		get_page(pg);
		atomic64_add(1, &vma->vm_mm->file_rss);
		page_add_file_rmap(pg);
		set_pte(pte, mk_pte(pg, vma->vm_page_prot));
		ret = 0;
	}
	spin_unlock(ptl);
	return ret;
}

extern "C" int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				   void *data)
{
	unsigned long end = addr + size;
	BUG_ON(addr >= end);
	for (unsigned long a = addr; a < end; a += PAGE_SIZE) {
		pmd_t *pmd = vm_pmd_alloc_at(mm, a);
		if (!pmd)
			return -ENOMEM;
		BUG_ON(!pmd_none(*pmd) && pmd_large(*pmd));
		int err;
		// The kernel's own tables are not locked.
		if (mm == &init_mm) {
			if (pmd_none(*pmd) && __pte_alloc_kernel(pmd, a))
				return -ENOMEM;
			err = fn(pte_offset_kernel(pmd, a), pmd_page(*pmd), a, data);
		} else {
			spinlock_t *ptl;
			pte_t *pte = vm_pte_alloc_map_lock(mm, pmd, a, &ptl);
			if (!pte)
				return -ENOMEM;
			err = fn(pte, pmd_page(*pmd), a, data);
			spin_unlock(ptl);
		}
		if (err)
			return err;
	}
	return 0;
}

extern "C" int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			       unsigned long size, pgprot_t prot)
{
	mm_struct *mm = vma->vm_mm;
	unsigned long end = addr + PAGE_ALIGN(size);

	if (addr == vma->vm_start && end == vma->vm_end) {
		vma->vm_pgoff = pfn;
		vma->vm_flags |= VM_PFN_AT_MMAP;
	} else if (is_cow_mapping(vma->vm_flags)) {
		return -EINVAL;
	}
	vma->vm_flags |= VM_IO | VM_RESERVED | VM_PFNMAP;
	// The frames' memory type is registered first and may change prot.
	if (track_pfn_vma_new(vma, &prot, pfn, PAGE_ALIGN(size))) {
		vma->vm_flags &= ~(VM_IO | VM_RESERVED | VM_PFNMAP | VM_PFN_AT_MMAP);
		return -EINVAL;
	}

	BUG_ON(addr >= end);
	unsigned long first = pfn;
	pfn -= addr >> PAGE_SHIFT;
	for (unsigned long a = addr; a < end; a += PAGE_SIZE) {
		spinlock_t *ptl;
		pte_t *pte = get_locked_pte(mm, a, &ptl);
		if (!pte) {
			untrack_pfn_vma(vma, first, PAGE_ALIGN(size));
			return -ENOMEM;
		}
		BUG_ON(!pte_none(*pte));
		set_pte(pte, pte_mkspecial(pfn_pte(pfn + (a >> PAGE_SHIFT), prot)));
		spin_unlock(ptl);
	}
	return 0;
}
