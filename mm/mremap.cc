// Resizing and moving mappings: growth in place where the next region
// allows, otherwise a move of the region and its page tables.
#include "asm/pgtable_user.h"
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/resource.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/spinlock.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

// Resizes or moves a mapping while sys_mremap holds mmap_sem for writing. do_mremap shrinks by
// unmapping the tail, grows in place if the following addresses are free, and otherwise picks a
// new address and calls move_vma; a fixed target goes through mremap_to instead. Growth is first
// checked and charged by vma_to_resize, and the caller returns that charge if a later step fails.
// move_vma copies the region, shifts its page table entries across in bounded steps and unmaps the
// old range. Addresses and errors share one return value, told apart by the bits below the page
// size.
#define LATENCY_LIMIT (64 * PAGE_SIZE)

static pmd_t *get_old_pmd(mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgd_none_or_clear_bad(pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none_or_clear_bad(pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none_or_clear_bad(pmd))
		return nullptr;
	return pmd;
}

static pmd_t *alloc_new_pmd(mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = vm_pmd_alloc_at(mm, addr);
	if (!pmd)
		return nullptr;
	if (pmd_none(*pmd) && __pte_alloc(mm, pmd, addr))
		return nullptr;
	return pmd;
}

// The file's lock is taken only for a file region and the second table
// lock only when it differs, which the analysis cannot follow.
static void move_ptes(vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr,
		      unsigned long old_end, vm_area_struct *new_vma, pmd_t *new_pmd,
		      unsigned long new_addr) __no_lock_analysis
{
	mm_struct *mm = vma->vm_mm;
	address_space *mapping = nullptr;
	unsigned long old_start = old_addr;

	mmu_notifier_invalidate_range_start(mm, old_start, old_end);
	if (vma->vm_file) {
		// Truncation must not slip between the two entries.
		mapping = vma->vm_file->f_mapping;
		spin_lock(&mapping->i_mmap_lock);
		if (new_vma->vm_truncate_count && new_vma->vm_truncate_count != vma->vm_truncate_count)
			new_vma->vm_truncate_count = 0;
	}
	spinlock_t *old_ptl = pte_lockptr(mm, old_pmd);
	spinlock_t *new_ptl = pte_lockptr(mm, new_pmd);
	spin_lock(old_ptl);
	// Both tables can be covered by the same lock, and taking it twice would deadlock. The order
	// of two different locks is harmless because mmap_sem, held for writing, keeps out a second
	// move in this address space.
	if (new_ptl != old_ptl)
		spin_lock(new_ptl);
	pte_t *old_pte = pte_offset_map(old_pmd, old_addr);
	pte_t *new_pte = pte_offset_map(new_pmd, new_addr);
	for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
		// Anything that is not empty is carried over, including entries that map no present page.
		if (pte_none(*old_pte))
			continue;
		pte_t pte = ptep_get_and_clear(old_pte);
		// Flushed before the new entry is set, so the page is not reachable through a stale
		// translation at the old address as well as the new one.
		flush_tlb_page(vma, old_addr);
		set_pte(new_pte, pte);
	}
	if (new_ptl != old_ptl)
		spin_unlock(new_ptl);
	spin_unlock(old_ptl);
	if (mapping)
		spin_unlock(&mapping->i_mmap_lock);
	mmu_notifier_invalidate_range_end(mm, old_start, old_end);
}

static unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr,
				      vm_area_struct *new_vma, unsigned long new_addr, unsigned long len)
{
	unsigned long old_end = old_addr + len;
	unsigned long extent, next;

	// Each step stays within one page table on both sides. With 4 KB pages and 2 MB tables, moving
	// 0x3000 bytes from 0x3ff000 to 0x5fe000 takes three one-page steps: the first ends at the old
	// table's edge 0x400000, the second at the new table's edge 0x600000, and the third moves the
	// rest.
	for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
		cond_resched();
		next = (old_addr + PMD_SIZE) & PMD_MASK;
		// Subtracting 1 also catches a next that wrapped to 0 at the top of the address space,
		// since it then becomes the largest value.
		if (next - 1 > old_end)
			next = old_end;
		extent = next - old_addr;
		pmd_t *old_pmd = get_old_pmd(vma->vm_mm, old_addr);
		// Nothing is mapped here, so the span is skipped. extent must be set by now because the
		// loop step adds it.
		if (!old_pmd)
			continue;
		pmd_t *new_pmd = alloc_new_pmd(vma->vm_mm, new_addr);
		if (!new_pmd)
			break;
		next = (new_addr + PMD_SIZE) & PMD_MASK;
		if (extent > next - new_addr)
			extent = next - new_addr;
		if (extent > LATENCY_LIMIT)
			extent = LATENCY_LIMIT;
		move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr);
	}
	// Equals the distance covered from the start, skipped holes included. If a table allocation
	// fails after 3 of 8 pages, old_addr is 5 pages short of old_end and the result is 3 pages.
	return len + old_addr - old_end;	/* how much was moved */
}

static unsigned long move_vma(mm_struct *mm, vm_area_struct *vma, unsigned long old_addr,
			      unsigned long old_len, unsigned long new_len, unsigned long new_addr)
	__requires(mm->mmap_sem)
{
	unsigned long vm_flags = vma->vm_flags;
	unsigned long excess = 0;
	unsigned long hiwater_vm;
	int split = 0;

	// The unmap below may split one region into three.
	if (mm->map_count >= sysctl_max_map_count - 3)
		return (unsigned long)-ENOMEM;

	unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff);
	if (!new_vma)
		return (unsigned long)-ENOMEM;

	unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len);
	if (moved_len < old_len) {
		// Out of memory: put back what moved and drop the new region.
		move_page_tables(new_vma, new_addr, vma, old_addr, moved_len);
		// From here the new region plays the part of the old one, so the common tail below unmaps
		// it and returns the error held in new_addr.
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = (unsigned long)-ENOMEM;
	}

	// The charge moves with the new region. A copy of no length unmaps
	// nothing: the old region keeps its charge and its flags whole.
	if ((vm_flags & VM_ACCOUNT) && old_len) {
		// Keeps do_munmap from returning the charge for the range, which the new region now
		// carries, or which the caller returns on failure.
		vma->vm_flags &= ~VM_ACCOUNT;
		// Pages of the region outside the moved range. Moving 4 pages from the middle of a 10-page
		// region gives 6, left in two pieces, and both need VM_ACCOUNT set again afterwards.
		excess = vma_pages(vma) - (old_len >> PAGE_SHIFT);
		if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
			split = 1;
	}

	// total_vm counts both copies until the unmap, so the recorded peak is restored to keep that
	// brief double count out of it.
	hiwater_vm = mm->hiwater_vm;
	mm->total_vm += new_len >> PAGE_SHIFT;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)(new_len >> PAGE_SHIFT));

	if (old_len && do_munmap(mm, old_addr, old_len) < 0) {
		// The region stays without VM_ACCOUNT after a failed unmap, so the charge for its other
		// pages is returned now.
		vm_unacct_memory((long)excess);
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;

	if (excess) {
		vma->vm_flags |= VM_ACCOUNT;
		if (split)
			vma->vm_next->vm_flags |= VM_ACCOUNT;
	}
	if (vm_flags & VM_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		if (new_len > old_len && !IS_ERR_VALUE(new_addr))
			mlock_vma_pages_range(new_vma, new_addr + old_len, new_addr + new_len);
	}
	return new_addr;
}

// Finds the region and checks that it may grow. Callers have already cut old_len down to at most
// new_len, so the differences below cannot go negative. The charge comes last, so an earlier
// refusal leaves nothing to undo.
static vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
				     unsigned long *p, long *err)
	__requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	vm_area_struct *vma = find_vma(mm, addr);

	*err = -EFAULT;
	if (!vma || vma->vm_start > addr)
		return nullptr;
	*err = -EINVAL;
	if (vma->vm_flags & VM_HUGETLB)
		return nullptr;
	*err = -EFAULT;
	if (old_len > vma->vm_end - addr)
		return nullptr;
	if (new_len > old_len) {
		if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
			return nullptr;
		unsigned long pgoff = (addr - vma->vm_start) >> PAGE_SHIFT;
		pgoff += vma->vm_pgoff;
		*err = -EINVAL;
		if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
			return nullptr;
	}
	if (vma->vm_flags & VM_LOCKED) {
		unsigned long lim = vm_rlimit(RLIMIT_MEMLOCK);
		unsigned long locked = mm->locked_vm + ((new_len - old_len) >> PAGE_SHIFT);
		*err = -EAGAIN;
		if (lim != RLIM_INFINITY && locked > (lim >> PAGE_SHIFT) && !capable(CAP_IPC_LOCK))
			return nullptr;
	}
	*err = -ENOMEM;
	if (!may_expand_vm(mm, (new_len - old_len) >> PAGE_SHIFT))
		return nullptr;
	if (vma->vm_flags & VM_ACCOUNT) {
		unsigned long charged = (new_len - old_len) >> PAGE_SHIFT;
		*err = -EFAULT;
		if (security_vm_enough_memory((long)charged))
			return nullptr;
		*p = charged;
	}
	*err = 0;
	return vma;
}

static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
			       unsigned long new_len)
	__requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	unsigned long charged = 0;
	long err;

	if (new_addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	unsigned long task_size = mm->task_size ? mm->task_size : TASK_SIZE_64;
	// Testing new_len first keeps the subtraction from wrapping.
	if (new_len > task_size || new_addr > task_size - new_len)
		return (unsigned long)-EINVAL;
	// The ranges may not overlap. An empty old range still sits at addr:
	// unmapping a new range over it would take the region to be copied.
	if (new_addr <= addr && new_addr + new_len > addr)
		return (unsigned long)-EINVAL;
	if (addr <= new_addr && addr + old_len > new_addr)
		return (unsigned long)-EINVAL;
	int ret = security_file_mmap(nullptr, 0, 0, 0, new_addr, 1);
	if (ret)
		return (unsigned long)(long)ret;
	// Whatever was at the target is gone after this, even if a later step fails.
	ret = do_munmap(mm, new_addr, new_len);
	if (ret)
		return (unsigned long)(long)ret;
	if (old_len >= new_len) {
		ret = do_munmap(mm, addr + new_len, old_len - new_len);
		// With equal lengths there is no tail to unmap, so the result of that empty request is
		// ignored.
		if (ret && old_len != new_len)
			return (unsigned long)(long)ret;
		old_len = new_len;
	}
	vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged, &err);
	if (!vma)
		return (unsigned long)err;

	unsigned long map_flags = MAP_FIXED;
	if (vma->vm_flags & VM_MAYSHARE)
		map_flags |= MAP_SHARED;
	unsigned long r = get_unmapped_area(vma->vm_file, new_addr, new_len,
					    vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
	// A valid address is page-aligned, while a small negative errno is not: -12 ends in 0xff4 and
	// so has low bits set.
	if (r & ~PAGE_MASK)
		goto out1;
	r = move_vma(mm, vma, addr, old_len, new_len, new_addr);
	if (!(r & ~PAGE_MASK))
		return r;
out1:
	vm_unacct_memory((long)charged);
	return r;
}

static bool vma_expandable(vm_area_struct *vma, unsigned long delta) __requires(current_mm()->mmap_sem)
{
	unsigned long end = vma->vm_end + delta;
	if (end < vma->vm_end)
		return false;
	if (vma->vm_next && vma->vm_next->vm_start < end)
		return false;
	if (get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED) & ~PAGE_MASK)
		return false;
	return true;
}

static unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
			       unsigned long flags, unsigned long new_addr)
	__requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	unsigned long charged = 0;
	unsigned long ret;
	long err;

	if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
		return (unsigned long)-EINVAL;
	if (addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	// Also catches a huge length that PAGE_ALIGN wrapped to 0.
	if (!new_len)
		return (unsigned long)-EINVAL;

	if (flags & MREMAP_FIXED) {
		if (flags & MREMAP_MAYMOVE)
			return mremap_to(addr, old_len, new_addr, new_len);
		return (unsigned long)-EINVAL;
	}

	if (old_len >= new_len) {
		int r = do_munmap(mm, addr + new_len, old_len - new_len);
		if (r && old_len != new_len)
			return (unsigned long)(long)r;
		return addr;
	}

	vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged, &err);
	if (!vma)
		return (unsigned long)err;

	// In-place growth is possible only when the old range ends exactly where the region does.
	if (old_len == vma->vm_end - addr) {
		if (vma_expandable(vma, new_len - old_len)) {
			long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
			vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr);
			mm->total_vm += (unsigned long)pages;
			vm_stat_account(mm, vma->vm_flags, vma->vm_file, pages);
			if (vma->vm_flags & VM_LOCKED) {
				mm->locked_vm += (unsigned long)pages;
				mlock_vma_pages_range(vma, addr + old_len, addr + new_len);
			}
			return addr;
		}
	}

	ret = (unsigned long)-ENOMEM;
	if (flags & MREMAP_MAYMOVE) {
		unsigned long map_flags = 0;
		if (vma->vm_flags & VM_MAYSHARE)
			map_flags |= MAP_SHARED;
		new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
					     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
		if (new_addr & ~PAGE_MASK) {
			ret = new_addr;
			goto out;
		}
		int r = security_file_mmap(nullptr, 0, 0, 0, new_addr, 1);
		if (r) {
			ret = (unsigned long)(long)r;
			goto out;
		}
		ret = move_vma(mm, vma, addr, old_len, new_len, new_addr);
	}
out:
	// Reached by failed and successful moves alike; charged is 0 if the region is not accounted.
	if (ret & ~PAGE_MASK)
		vm_unacct_memory((long)charged);
	return ret;
}

extern "C" unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
				    unsigned long flags, unsigned long new_addr)
{
	mm_struct *mm = current_mm();
	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());
	unsigned long ret = do_mremap(addr, old_len, new_len, flags, new_addr);
	up_write(&mm->mmap_sem);
	return ret;
}
