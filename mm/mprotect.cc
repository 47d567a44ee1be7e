// Changing the protection of a range: splitting and merging regions and
// rewriting the present entries with the new protection.
#include "asm/pgtable_user.h"
#include "vorix/hugetlb.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/perf_event.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/spinlock.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

// Keeps the frame, cache control, special, accessed and dirty bits.
#define PROT_KEEP_MASK (_PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | _PAGE_ACCESSED | _PAGE_DIRTY)

// Rewrites the entries of one page table under its lock. addr and end must be page-aligned, with
// addr below end and both within the table's span, because the loop stops only when addr equals
// end exactly.
static void change_pte_range(mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end,
			     pgprot_t newprot, bool dirty_accountable)
{
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	spin_lock(ptl);
	pte_t *pte = pte_offset_map(pmd, addr);
	do {
		pte_t old = *pte;
		if (pte_mapped(old)) {
			// The entry is cleared while it is recomputed, so accessed or dirty bits set by the
			// processor in the meantime are not overwritten by a stale copy.
			pte_t ptent = ptep_get_and_clear(pte);
			ptent = pte_modify(ptent, newprot);
			// A dirty entry of a dirty-accounted region needs no
			// write fault to be counted.
			if (dirty_accountable && pte_dirty(ptent))
				ptent = pte_mkwrite(ptent);
			set_pte(pte, ptent);
		}
	} while (pte++, addr += PAGE_SIZE, addr != end);
	spin_unlock(ptl);
}

static void change_protection(vm_area_struct *vma, unsigned long addr, unsigned long end,
			      pgprot_t newprot, bool dirty_accountable)
{
	mm_struct *mm = vma->vm_mm;
	pgd_t *pgd = pgd_offset(mm, addr);
	unsigned long next;
	// A continue in these do-while loops jumps to the condition, which still advances pointer and
	// address, so an empty entry skips its whole span.
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		pud_t *pud = pud_offset(pgd, addr);
		unsigned long pa = addr, pnext;
		do {
			pnext = pud_addr_end(pa, next);
			if (pud_none_or_clear_bad(pud))
				continue;
			pmd_t *pmd = pmd_offset(pud, pa);
			unsigned long ma = pa, mnext;
			do {
				mnext = pmd_addr_end(ma, pnext);
				if (pmd_none_or_clear_bad(pmd))
					continue;
				change_pte_range(mm, pmd, ma, mnext, newprot, dirty_accountable);
			} while (pmd++, ma = mnext, ma != pnext);
		} while (pud++, pa = pnext, pa != next);
	} while (pgd++, addr = next, addr != end);
	flush_tlb_mm(mm);
}

extern "C" int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
			      unsigned long end, unsigned long newflags) __requires(vma->vm_mm->mmap_sem)
{
	mm_struct *mm = vma->vm_mm;
	mm_sem_held_as(vma->vm_mm, mm);
	unsigned long oldflags = vma->vm_flags;
	long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;
	int error;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	// A private region becoming writable is charged now; taking write
	// away later keeps the charge.
	if (newflags & VM_WRITE) {
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
			charged = (unsigned long)nrpages;
			if (security_vm_enough_memory((long)charged))
				return -ENOMEM;
			newflags |= VM_ACCOUNT;
		}
	}

	// May hand back a different region through vma, one that can reach beyond start and end after
	// a merge. That is why oldflags and nrpages were worked out beforehand.
	error = vma_merge_or_split(mm, pprev, &vma, start, end, newflags);
	if (error)
		goto fail;
	*pprev = vma;
	vma->vm_flags = newflags;
	{
		pgprotval_t keep = pgprot_val(vma->vm_page_prot) & PROT_KEEP_MASK;
		vma->vm_page_prot = __pgprot(pgprot_val(vm_get_page_prot(newflags)) | keep);
		bool dirty_accountable = false;
		if (vma_wants_writenotify(vma)) {
			// Without VM_SHARED the protection comes out write-protected, so the first write to a
			// clean page faults and can be noted.
			vma->vm_page_prot = __pgprot(pgprot_val(vm_get_page_prot(newflags & ~VM_SHARED)) | keep);
			dirty_accountable = true;
		}
		mmu_notifier_invalidate_range_start(mm, start, end);
		if (vma->vm_flags & VM_HUGETLB)
			hugetlb_change_protection(vma, start, end, vma->vm_page_prot);
		else
			change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable);
		mmu_notifier_invalidate_range_end(mm, start, end);
	}
	vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
	vm_stat_account(mm, newflags, vma->vm_file, nrpages);
	perf_event_mmap(vma);
	return 0;

fail:
	vm_unacct_memory((long)charged);
	return error;
}

extern "C" long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
	const int grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);

	prot &= ~(unsigned long)(PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	// Equality matters as well as wrap-around: a len within a page of the top of the type rounds
	// up to 0 in PAGE_ALIGN, which gives end == start.
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;

	unsigned long reqprot = prot;
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	unsigned long vm_flags = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);

	mm_struct *mm = current_mm();
	rwsem_write_guard g(&mm->mmap_sem);
	vm_area_struct *prev;
	vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (!vma)
		return -ENOMEM;
	if (unlikely(grows & PROT_GROWSDOWN)) {
		if (vma->vm_start >= end)
			return -ENOMEM;
		start = vma->vm_start;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			return -EINVAL;
	} else {
		if (vma->vm_start > start)
			return -ENOMEM;
		if (unlikely(grows & PROT_GROWSUP))
			return -EINVAL;
	}
	// The range begins inside vma, so once it is split the front part of vma is what precedes the
	// range.
	if (start > vma->vm_start)
		prev = vma;

	for (unsigned long nstart = start;;) {
		// The shift by 4 brings each MAY bit down onto its right. With newflags 0x53 the shifted
		// value has low bits 5, so bit 2 is left over and the call fails with EACCES.
		unsigned long newflags = vm_flags | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
		// A right may only be added where its MAY bit allows it.
		if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC))
			return -EACCES;
		TRY(security_file_mprotect(vma, reqprot, prot));
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		mm_sem_held_as(mm, vma->vm_mm);
		TRY(mprotect_fixup(vma, &prev, nstart, tmp, newflags));
		nstart = tmp;
		// prev now holds the range just changed and may have swallowed its successor. If pages 1-3
		// merge with an already matching region at pages 4-6, work resumes at page 7. Regions
		// changed before a later failure keep their new protection.
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			return 0;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart)
			return -ENOMEM;
	}
}
