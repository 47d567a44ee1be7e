// Non-linear file mappings: remap_file_pages places arbitrary pages of a
// shared file mapping's file at the pages of its range. Pages not present
// keep their file offset in a file entry, which the fault path and the
// reverse-map cluster scan read back.
#include "asm/pgtable.h"
#include "asm/pgtable_user.h"
#include "asm/tlbflush.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/mman.h"
#include "vorix/pagemap.h"
#include "vorix/rmap.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/syscalls.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

// Whatever the entry held goes: a mapped page, accessible or not
// (protnone), is unmapped and released (its dirty bit passed on), a swap
// entry freed.
static void zap_pte(mm_struct *mm, vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	pte_t pte = *ptep;
	if (pte_mapped(pte)) {
		pte = ptep_get_and_clear(ptep);
		flush_tlb_page(vma, addr);
		if (page *pg = vm_normal_page(vma, addr, pte)) {
			if (pte_dirty(pte))
				set_page_dirty(pg);
			page_remove_rmap(pg);
			put_page(pg);
			update_hiwater_rss(mm);
			atomic64_add(-1, &mm->file_rss);
		}
	} else {
		if (!pte_file(pte))
			(void)free_swap_and_cache(pte_to_swp_entry(pte));
		pte_clear(ptep);
	}
}

static int install_file_pte(mm_struct *mm, vm_area_struct *vma, unsigned long addr, unsigned long pgoff)
{
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	if (!pte_none(*pte))
		zap_pte(mm, vma, addr, pte);
	set_pte(pte, pgoff_to_pte(pgoff));
	spin_unlock(ptl);
	return 0;
}

static int populate_range(mm_struct *mm, vm_area_struct *vma, unsigned long addr, unsigned long size,
			  unsigned long pgoff)
{
	for (; size; size -= PAGE_SIZE, addr += PAGE_SIZE, pgoff++) {
		TRY(install_file_pte(mm, vma, addr, pgoff));
	}
	return 0;
}

// The space's lock is taken for writing only when the region must change,
// which the analysis cannot follow.
extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
				     unsigned long pgoff, unsigned long flags) __no_lock_analysis
{
	mm_struct *mm = current->mm;
	int err = -EINVAL;
	bool has_write_lock = false;

	if (prot)
		return err;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size <= start)
		return err;
	// A file entry holds PTE_FILE_MAX_BITS of offset: a larger one would
	// come back as the wrong page.
	unsigned long pages = size >> PAGE_SHIFT;
	if (pgoff + pages < pgoff || pgoff + pages > (1UL << PTE_FILE_MAX_BITS))
		return err;

	down_read(&mm->mmap_sem);
retry:
	{
		vm_area_struct *vma = find_vma(mm, start);
		// The scan cursor lives in vm_private_data: no driver data there.
		if (!vma || !(vma->vm_flags & VM_SHARED))
			goto out;
		if (vma->vm_private_data && !(vma->vm_flags & VM_NONLINEAR))
			goto out;
		if (!(vma->vm_flags & VM_CAN_NONLINEAR))
			goto out;
		if (start < vma->vm_start || start + size > vma->vm_end)
			goto out;

		if (!(vma->vm_flags & VM_NONLINEAR)) {
			if (pgoff == linear_page_index(vma, start)) {
				err = 0;
				goto out;
			}
			if (!has_write_lock) {
				up_read(&mm->mmap_sem);
				down_write(&mm->mmap_sem);
				has_write_lock = true;
				goto retry;
			}
			address_space *mapping = vma->vm_file->f_mapping;
			// Dirty accounting follows pages through their linear
			// place: give such files an ordinary mapping instead.
			if (mapping_cap_account_dirty(mapping)) {
				file *f = vma->vm_file;
				get_file(f);
				unsigned long addr = mmap_region(f, start, size, flags & MAP_NONBLOCK, vma->vm_flags, pgoff);
				fput(f);
				if (IS_ERR_VALUE(addr)) {
					err = (int)(long)addr;
				} else {
					BUG_ON(addr != start);
					err = 0;
				}
				goto out;
			}
			spin_lock(&mapping->i_mmap_lock);
			vma->vm_flags |= VM_NONLINEAR;
			vma_prio_tree_remove(vma, &mapping->i_mmap);
			list_add_tail(&vma->shared.vm_set.list, &mapping->i_mmap_nonlinear);
			spin_unlock(&mapping->i_mmap_lock);
		}

		if (vma->vm_flags & VM_LOCKED) {
			// The pages leave their linear places: unlock them, but
			// keep the region locked.
			unsigned long saved_flags = vma->vm_flags;
			munlock_vma_pages_range(vma, start, start + size);
			vma->vm_flags = saved_flags;
		}

		mmu_notifier_invalidate_range_start(mm, start, start + size);
		err = populate_range(mm, vma, start, size, pgoff);
		mmu_notifier_invalidate_range_end(mm, start, start + size);
		if (!err && !(flags & MAP_NONBLOCK)) {
			if (vma->vm_flags & VM_LOCKED) {
				(void)mlock_vma_pages_range(vma, start, start + size);
			} else {
				if (has_write_lock) {
					downgrade_write(&mm->mmap_sem);
					has_write_lock = false;
				}
				(void)make_pages_present(start, start + size);
			}
		}
	}
out:
	if (has_write_lock)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return err;
}
