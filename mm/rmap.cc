// Reverse mapping: anon_vma records that list the regions an anonymous
// page may be mapped in, the per-page map counts, and the walks that
// find every entry mapping a page (reference tests, cleaning, unmapping,
// mlock discovery).
#include "asm/pgalloc.h"
#include "asm/pgtable_user.h"
#include "asm/tlbflush.h"
#include "vorix/swap_token.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/rcupdate.h"
#include "vorix/rmap.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/vmstat.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

static kmem_cache *anon_vma_cachep;

static bool rmap_page_mapped(page *pg) { return atomic_read(&pg->_mapcount) >= 0; }

// A space that gets its first swap entry joins the list swap-off walks.
static void vm_mmlist_add(mm_struct *mm)
{
	if (!list_empty(&mm->mmlist))
		return;
	spin_lock(&mmlist_lock);
	if (list_empty(&mm->mmlist))
		list_add(&mm->mmlist, &init_mm.mmlist);
	spin_unlock(&mmlist_lock);
}

static void anon_vma_ctor(void *data)
{
	anon_vma *av = (anon_vma *)data;
	spin_lock_init(&av->lock);
	INIT_LIST_HEAD(&av->head);
}

extern "C" void anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0,
					    SLAB_DESTROY_BY_RCU | SLAB_PANIC, anon_vma_ctor);
}

static anon_vma *anon_vma_alloc(void) { return (anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL); }
static void anon_vma_free(anon_vma *av) { kmem_cache_free(anon_vma_cachep, av); }

extern "C" int anon_vma_prepare(vm_area_struct *vma)
{
	might_sleep();
	if (likely(vma->anon_vma))
		return 0;

	mm_struct *mm = vma->vm_mm;
	anon_vma *allocated = nullptr;
	vma_mm_sem_read(vma);
	anon_vma *av = find_mergeable_anon_vma(vma);
	if (!av) {
		av = anon_vma_alloc();
		if (unlikely(!av))
			return -ENOMEM;
		allocated = av;
	}
	spin_lock(&av->lock);
	spin_lock(&mm->page_table_lock);
	if (likely(!vma->anon_vma)) {
		vma->anon_vma = av;
		list_add_tail(&vma->anon_vma_node, &av->head);
		allocated = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	spin_unlock(&av->lock);
	if (unlikely(allocated))
		anon_vma_free(allocated);
	return 0;
}

extern "C" void __anon_vma_merge(vm_area_struct *vma, vm_area_struct *next)
{
	BUG_ON(vma->anon_vma != next->anon_vma);
	// The walks go through the list under the record's lock alone.
	BUG_ON(!spin_is_locked(&vma->anon_vma->lock));
	list_del(&next->anon_vma_node);
}

extern "C" void __anon_vma_link(vm_area_struct *vma)
{
	if (vma->anon_vma)
		list_add_tail(&vma->anon_vma_node, &vma->anon_vma->head);
}

extern "C" void anon_vma_link(vm_area_struct *vma)
{
	anon_vma *av = vma->anon_vma;
	if (!av)
		return;
	spin_lock(&av->lock);
	list_add_tail(&vma->anon_vma_node, &av->head);
	spin_unlock(&av->lock);
}

extern "C" void anon_vma_unlink(vm_area_struct *vma)
{
	anon_vma *av = vma->anon_vma;
	if (!av)
		return;
	spin_lock(&av->lock);
	list_del(&vma->anon_vma_node);
	bool empty = list_empty(&av->head);
	spin_unlock(&av->lock);
	if (empty)
		anon_vma_free(av);
}

// Returns a lock held that it cannot name before the record is found.
extern "C" anon_vma *page_lock_anon_vma_returned(page *pg) __no_lock_analysis
{
	rcu_read_lock();
	unsigned long am = (unsigned long)READ_ONCE(pg->mapping);
	if ((am & PAGE_MAPPING_ANON) == 0 || !rmap_page_mapped(pg)) {
		rcu_read_unlock();
		return nullptr;
	}
	// The record's memory stays an anon_vma until a grace period passes.
	anon_vma *av = (anon_vma *)(am - PAGE_MAPPING_ANON);
	spin_lock(&av->lock);
	return av;
}

// Drops what page_lock_anon_vma took.
extern "C" void page_unlock_anon_vma(anon_vma *av)
{
	spin_unlock(&av->lock);
	rcu_read_unlock();
}

// ---- map counts ----

extern "C" void __page_set_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address)
{
	anon_vma *av = vma->anon_vma;
	BUG_ON(!av);
	pg->mapping = (address_space *)((unsigned long)av + PAGE_MAPPING_ANON);
	pg->index = linear_page_index(vma, address);
	__inc_zone_page_state(pg, NR_ANON_PAGES);
}

extern "C" void page_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address)
{
	SetPageSwapBacked(pg);
	atomic_set(&pg->_mapcount, 0);
	__page_set_anon_rmap(pg, vma, address);
	lru_cache_add_active_or_unevictable(pg, vma);
}

extern "C" void page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address)
{
	if (atomic_inc_and_test(&pg->_mapcount))
		__page_set_anon_rmap(pg, vma, address);
}

extern "C" void page_add_file_rmap(page *pg)
{
	if (atomic_inc_and_test(&pg->_mapcount)) {
		__inc_zone_page_state(pg, NR_FILE_MAPPED);
		mem_cgroup_update_file_mapped(pg, 1);
	}
}

extern "C" void page_remove_rmap(page *pg)
{
	if (atomic_add_return(-1, &pg->_mapcount) >= 0)
		return;
	// The mapping stays: the allocator clears it when the page is freed.
	if (PageAnon(pg)) {
		mem_cgroup_uncharge_page(pg);
		__dec_zone_page_state(pg, NR_ANON_PAGES);
	} else {
		__dec_zone_page_state(pg, NR_FILE_MAPPED);
		mem_cgroup_update_file_mapped(pg, -1);
	}
}

// ---- lookups ----

static unsigned long vma_address(page *pg, vm_area_struct *vma)
{
	unsigned long address = vma->vm_start + ((pg->index - vma->vm_pgoff) << PAGE_SHIFT);
	if (unlikely(address < vma->vm_start || address >= vma->vm_end))
		return (unsigned long)-EFAULT;
	return address;
}

extern "C" unsigned long page_address_in_vma(page *pg, vm_area_struct *vma)
{
	if (PageAnon(pg)) {
		if ((anon_vma *)((unsigned long)pg->mapping - PAGE_MAPPING_ANON) != vma->anon_vma)
			return (unsigned long)-EFAULT;
	} else if (pg->mapping && !(vma->vm_flags & VM_NONLINEAR)) {
		if (!vma->vm_file || vma->vm_file->f_mapping != pg->mapping)
			return (unsigned long)-EFAULT;
	} else {
		return (unsigned long)-EFAULT;
	}
	return vma_address(pg, vma);
}

// The middle table over address, or null where a level is missing.
static pmd_t *present_pmd(mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, address);
	if (!pud_present(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, address);
	return pmd_present(*pmd) ? pmd : nullptr;
}

extern "C" pte_t *page_check_address(page *pg, mm_struct *mm, unsigned long address,
				     spinlock_t **ptlp, int sync)
{
	pmd_t *pmd = present_pmd(mm, address);
	if (!pmd)
		return nullptr;
	pte_t *pte = pte_offset_map(pmd, address);
	// A protnone entry still maps the page: the walks must see it.
	if (!sync && !pte_mapped(*pte))
		return nullptr;
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	spin_lock(ptl);
	if (pte_mapped(*pte) && page_to_pfn(pg) == pte_pfn(*pte)) {
		*ptlp = ptl;
		return pte;
	}
	spin_unlock(ptl);
	return nullptr;
}

extern "C" int page_mapped_in_vma(page *pg, vm_area_struct *vma)
{
	unsigned long address = vma_address(pg, vma);
	if (address == (unsigned long)-EFAULT)
		return 0;
	spinlock_t *ptl;
	pte_t *pte = page_check_address(pg, vma->vm_mm, address, &ptl, 1);
	if (!pte)
		return 0;
	spin_unlock(ptl);
	return 1;
}

// ---- reference tests ----

static int page_referenced_one(page *pg, vm_area_struct *vma, unsigned int *mapcount,
			       unsigned long *vm_flags)
{
	mm_struct *mm = vma->vm_mm;
	int referenced = 0;
	unsigned long address = vma_address(pg, vma);
	if (address == (unsigned long)-EFAULT)
		return 0;
	spinlock_t *ptl;
	pte_t *pte = page_check_address(pg, mm, address, &ptl, 0);
	if (!pte)
		return 0;
	spin_guard_adopt g(ptl);

	// A locked mapping keeps the page whatever else references it: the
	// walk ends here, leaving the other entries' young bits alone.
	if (vma->vm_flags & VM_LOCKED) {
		*mapcount = 0;
		*vm_flags |= VM_LOCKED;
		return 0;
	}
	if (ptep_clear_flush_young(vma, address, pte) |
	    (mm->mmu_notifier_mm ? __mmu_notifier_clear_flush_young(mm, address) : 0)) {
		if (likely(!(vma->vm_flags & VM_SEQ_READ)))
			referenced++;
	}
	// A space faulting its pages back in from swap holds the token:
	// its pages count as referenced while it is at it.
	if (mm != current_mm() && has_swap_token(mm) && rwsem_is_locked(&mm->mmap_sem))
		referenced++;
	(*mapcount)--;
	if (referenced)
		*vm_flags |= vma->vm_flags;
	return referenced;
}

// A group's reclaim counts only the references of its own spaces.
static bool mm_in_other_group(mm_struct *mm, mem_cgroup *mem_cont)
{
	if (!mem_cont)
		return false;
	rcu_read_lock();
	bool other = !mm_match_cgroup(mm, mem_cont);
	rcu_read_unlock();
	return other;
}

static int page_referenced_anon(page *pg, mem_cgroup *mem_cont, unsigned long *vm_flags)
{
	anon_vma *av;
	if (!page_lock_anon_vma(pg, &av))
		return 0;
	int referenced = 0;
	unsigned int mapcount = (unsigned int)page_mapcount(pg);
	vm_area_struct *vma;
	list_for_each_entry(vma, &av->head, anon_vma_node) {
		if (mm_in_other_group(vma->vm_mm, mem_cont))
			continue;
		referenced += page_referenced_one(pg, vma, &mapcount, vm_flags);
		if (!mapcount)
			break;
	}
	page_unlock_anon_vma(av);
	return referenced;
}

static int page_referenced_file(page *pg, mem_cgroup *mem_cont, unsigned long *vm_flags)
{
	address_space *mapping = pg->mapping;
	unsigned long pgoff = pg->index;
	int referenced = 0;
	BUG_ON(PageAnon(pg));
	BUG_ON(!PageLocked(pg));

	spin_guard g(&mapping->i_mmap_lock);
	unsigned int mapcount = (unsigned int)page_mapcount(pg);
	vm_area_struct *vma;
	prio_tree_iter iter;
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, pgoff, pgoff)
	{
		if (mm_in_other_group(vma->vm_mm, mem_cont))
			continue;
		referenced += page_referenced_one(pg, vma, &mapcount, vm_flags);
		if (!mapcount)
			break;
	}
	return referenced;
}

extern "C" int page_referenced(page *pg, int is_locked, mem_cgroup *mem_cont, unsigned long *vm_flags)
{
	int referenced = 0;
	*vm_flags = 0;
	if (TestClearPageReferenced(pg))
		referenced++;
	if (rmap_page_mapped(pg) && pg->mapping) {
		if (PageAnon(pg)) {
			referenced += page_referenced_anon(pg, mem_cont, vm_flags);
		} else if (is_locked) {
			referenced += page_referenced_file(pg, mem_cont, vm_flags);
		} else if (!trylock_page(pg)) {
			referenced++;
		} else {
			if (pg->mapping)
				referenced += page_referenced_file(pg, mem_cont, vm_flags);
			unlock_page(pg);
		}
	}
	return referenced;
}

// ---- cleaning shared dirty pages ----

static int page_mkclean_one(page *pg, vm_area_struct *vma)
{
	mm_struct *mm = vma->vm_mm;
	unsigned long address = vma_address(pg, vma);
	if (address == (unsigned long)-EFAULT)
		return 0;
	spinlock_t *ptl;
	pte_t *pte = page_check_address(pg, mm, address, &ptl, 1);
	if (!pte)
		return 0;
	int ret = 0;
	if (pte_dirty(*pte) || pte_write(*pte)) {
		pte_t entry = ptep_get_and_clear(pte);
		flush_tlb_page(vma, address);
		mmu_notifier_invalidate_page(mm, address);
		entry = pte_mkclean(pte_wrprotect(entry));
		set_pte(pte, entry);
		ret = 1;
	}
	spin_unlock(ptl);
	return ret;
}

extern "C" int page_mkclean(page *pg)
{
	BUG_ON(!PageLocked(pg));
	if (!rmap_page_mapped(pg))
		return 0;
	address_space *mapping = pg->mapping;
	if (!mapping || PageAnon(pg) || PageSwapCache(pg))
		return 0;
	int ret = 0;
	unsigned long pgoff = pg->index;
	vm_area_struct *vma;
	prio_tree_iter iter;
	spin_guard g(&mapping->i_mmap_lock);
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, pgoff, pgoff)
	{
		if (vma->vm_flags & VM_SHARED)
			ret += page_mkclean_one(pg, vma);
	}
	return ret;
}

// ---- unmapping ----

static int try_to_unmap_one(page *pg, vm_area_struct *vma, unsigned int flags)
{
	mm_struct *mm = vma->vm_mm;
	int ret = SWAP_AGAIN;
	unsigned long address = vma_address(pg, vma);
	if (address == (unsigned long)-EFAULT)
		return ret;
	spinlock_t *ptl;
	pte_t *pte = page_check_address(pg, mm, address, &ptl, 0);
	if (!pte)
		return ret;

	if (!(flags & TTU_IGNORE_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
		ret = SWAP_MLOCK;
		goto out_unmap;
	}
	if (!(flags & TTU_IGNORE_ACCESS)) {
		if (ptep_clear_flush_young(vma, address, pte) |
		    (mm->mmu_notifier_mm ? __mmu_notifier_clear_flush_young(mm, address) : 0)) {
			ret = SWAP_FAIL;
			goto out_unmap;
		}
	}
	if (PageAnon(pg) && !PageSwapCache(pg)) {
		// Reclaim puts every anonymous page in the swap cache first;
		// without a swap entry there is nowhere to leave the page.
		ret = SWAP_FAIL;
		goto out_unmap;
	}

	{
		pte_t pteval = ptep_get_and_clear(pte);
		flush_tlb_page(vma, address);
		mmu_notifier_invalidate_page(mm, address);
		if (pte_dirty(pteval))
			set_page_dirty(pg);
		update_hiwater_rss(mm);
		if (PageAnon(pg)) {
			swp_entry_t entry = {page_private(pg)};
			if (swap_duplicate(entry) < 0) {
				set_pte(pte, pteval);
				ret = SWAP_FAIL;
				goto out_unmap;
			}
			vm_mmlist_add(mm);
			atomic64_add(-1, &mm->anon_rss);
			set_pte(pte, swp_entry_to_pte(entry));
		} else {
			atomic64_add(-1, &mm->file_rss);
		}
		page_remove_rmap(pg);
		put_page(pg);
	}
out_unmap:
	spin_unlock(ptl);
	return ret;
}

// Mlocks a page found in a locked region when its space can be taken.
static int try_to_mlock_page(page *pg, vm_area_struct *vma)
{
	int mlocked = 0;
	if (down_read_trylock(&vma->vm_mm->mmap_sem)) {
		if (vma->vm_flags & VM_LOCKED) {
			mlock_vma_page(pg);
			mlocked++;
		}
		up_read(&vma->vm_mm->mmap_sem);
	}
	return mlocked;
}

static int try_to_unmap_anon(page *pg, unsigned int flags)
{
	bool munlock = (flags & TTU_ACTION_MASK) == TTU_MUNLOCK;
	int ret = munlock ? SWAP_SUCCESS : SWAP_AGAIN;
	unsigned int mlocked = 0;

	anon_vma *av;
	if (!page_lock_anon_vma(pg, &av))
		return ret;
	vm_area_struct *vma;
	list_for_each_entry(vma, &av->head, anon_vma_node) {
		if (munlock) {
			if (!((vma->vm_flags & VM_LOCKED) && page_mapped_in_vma(pg, vma)))
				continue;
			ret = SWAP_MLOCK;
		} else {
			ret = try_to_unmap_one(pg, vma, flags);
			if (ret == SWAP_FAIL || !rmap_page_mapped(pg))
				break;
		}
		if (ret == SWAP_MLOCK) {
			mlocked = try_to_mlock_page(pg, vma);
			if (mlocked)
				break;
		}
	}
	page_unlock_anon_vma(av);
	if (mlocked)
		ret = SWAP_MLOCK;
	else if (ret == SWAP_MLOCK)
		ret = SWAP_AGAIN;
	return ret;
}

#define CLUSTER_SIZE (32 * PAGE_SIZE)
#define CLUSTER_MASK (~(CLUSTER_SIZE - 1))

// One 128 KiB cluster of a non-linear region at cursor: every page there
// that was not used lately is unmapped (a file entry keeps its offset
// where it sits off its linear place); each one spends a unit of *budget.
// SWAP_MLOCK when the region is locked and the page sought was mlocked.
// The space's lock is kept only for a locked region, which the analysis
// cannot follow.
static int try_to_unmap_cluster(unsigned long cursor, long *budget, vm_area_struct *vma, page *check_page)
	__no_lock_analysis
{
	mm_struct *mm = vma->vm_mm;
	int ret = SWAP_AGAIN;
	unsigned long address = (vma->vm_start + cursor) & CLUSTER_MASK;
	unsigned long end = address + CLUSTER_SIZE;
	if (address < vma->vm_start)
		address = vma->vm_start;
	if (end > vma->vm_end)
		end = vma->vm_end;

	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return ret;
	pud_t *pud = pud_offset(pgd, address);
	if (!pud_present(*pud))
		return ret;
	pmd_t *pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd))
		return ret;

	// A locked region is only looked at when its space can be had now.
	bool locked_vma = false;
	if (down_read_trylock(&vma->vm_mm->mmap_sem)) {
		locked_vma = (vma->vm_flags & VM_LOCKED) != 0;
		if (!locked_vma)
			up_read(&vma->vm_mm->mmap_sem);
	}

	spinlock_t *ptl = pte_lockptr(mm, pmd);
	spin_lock(ptl);
	pte_t *pte = pte_offset_map(pmd, address);
	update_hiwater_rss(mm);
	for (; address < end; pte++, address += PAGE_SIZE) {
		if (!pte_mapped(*pte))
			continue;
		page *pg = vm_normal_page(vma, address, *pte);
		BUG_ON(!pg || PageAnon(pg));
		if (locked_vma) {
			// Mlocking takes the page lock, which the caller holds
			// only on the page sought; a busy neighbour is left for
			// a later pass.
			if (pg == check_page) {
				mlock_vma_page(pg);
				ret = SWAP_MLOCK;
			} else if (trylock_page(pg)) {
				mlock_vma_page(pg);
				unlock_page(pg);
			}
			continue;
		}
		// A secondary MMU's use of the page counts as a reference too.
		if (ptep_clear_flush_young(vma, address, pte) |
		    (mm->mmu_notifier_mm ? __mmu_notifier_clear_flush_young(mm, address) : 0))
			continue;

		pte_t pteval = ptep_get_and_clear(pte);
		flush_tlb_page(vma, address);
		mmu_notifier_invalidate_page(mm, address);
		if (pg->index != linear_page_index(vma, address))
			set_pte(pte, pgoff_to_pte(pg->index));
		if (pte_dirty(pteval))
			set_page_dirty(pg);
		page_remove_rmap(pg);
		put_page(pg);
		atomic64_add(-1, &mm->file_rss);
		(*budget)--;
	}
	spin_unlock(ptl);
	if (locked_vma)
		up_read(&vma->vm_mm->mmap_sem);
	return ret;
}

static unsigned long nonlinear_cursor(vm_area_struct *vma) { return (unsigned long)vma->vm_private_data; }
static void set_nonlinear_cursor(vm_area_struct *vma, unsigned long c) { vma->vm_private_data = (void *)c; }

static int try_to_unmap_file(page *pg, unsigned int flags)
{
	address_space *mapping = pg->mapping;
	unsigned long pgoff = pg->index;
	bool munlock = (flags & TTU_ACTION_MASK) == TTU_MUNLOCK;
	int ret = munlock ? SWAP_SUCCESS : SWAP_AGAIN;
	unsigned int mlocked = 0;
	vm_area_struct *vma;
	prio_tree_iter iter;

	spin_lock(&mapping->i_mmap_lock);
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, pgoff, pgoff)
	{
		if (munlock) {
			// A locked private region may map a copy, not this page.
			if (!((vma->vm_flags & VM_LOCKED) && page_mapped_in_vma(pg, vma)))
				continue;
			ret = SWAP_MLOCK;
		} else {
			ret = try_to_unmap_one(pg, vma, flags);
			if (ret == SWAP_FAIL || !rmap_page_mapped(pg))
				goto out;
		}
		if (ret == SWAP_MLOCK) {
			mlocked = try_to_mlock_page(pg, vma);
			if (mlocked)
				goto out;
		}
	}
	if (list_empty(&mapping->i_mmap_nonlinear))
		goto out;

	{
		unsigned long max_nl_cursor = 0, max_nl_size = 0;
		list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.vm_set.list) {
			if (munlock) {
				if (!(vma->vm_flags & VM_LOCKED))
					continue;
				ret = SWAP_MLOCK;
				goto out;
			}
			if (nonlinear_cursor(vma) > max_nl_cursor)
				max_nl_cursor = nonlinear_cursor(vma);
			unsigned long size = vma->vm_end - vma->vm_start;
			if (size > max_nl_size)
				max_nl_size = size;
		}
		if (!max_nl_size) {
			ret = SWAP_FAIL;
			goto out;
		}

		// The page may sit anywhere in these regions: scan them in
		// clusters, for at most as many pages as map it, resuming
		// where the last scan stopped.
		long budget = page_mapcount(pg);
		if (!budget)
			goto out;
		cond_resched_lock(&mapping->i_mmap_lock);
		max_nl_size = (max_nl_size + CLUSTER_SIZE - 1) & CLUSTER_MASK;
		if (!max_nl_cursor)
			max_nl_cursor = CLUSTER_SIZE;

		do {
			list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.vm_set.list) {
				unsigned long cursor = nonlinear_cursor(vma);
				while (cursor < max_nl_cursor && cursor < vma->vm_end - vma->vm_start) {
					if (try_to_unmap_cluster(cursor, &budget, vma, pg) == SWAP_MLOCK)
						mlocked = 1;
					cursor += CLUSTER_SIZE;
					set_nonlinear_cursor(vma, cursor);
					if (budget <= 0)
						goto out;
				}
				set_nonlinear_cursor(vma, max_nl_cursor);
			}
			cond_resched_lock(&mapping->i_mmap_lock);
			max_nl_cursor += CLUSTER_SIZE;
		} while (max_nl_cursor <= max_nl_size);

		// Everything was seen: start over next time, so pages kept by
		// locked regions do not hold the scan at the end.
		list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.vm_set.list)
			set_nonlinear_cursor(vma, 0);
	}
out:
	spin_unlock(&mapping->i_mmap_lock);
	// A locked region only seen left the page unlocked: munlock counts
	// it as let go.
	if (mlocked)
		ret = SWAP_MLOCK;
	else if (ret == SWAP_MLOCK)
		ret = SWAP_AGAIN;
	return ret;
}

extern "C" int try_to_unmap(page *pg, unsigned int flags)
{
	BUG_ON(!PageLocked(pg));
	int ret = PageAnon(pg) ? try_to_unmap_anon(pg, flags) : try_to_unmap_file(pg, flags);
	if (ret != SWAP_MLOCK && !rmap_page_mapped(pg))
		ret = SWAP_SUCCESS;
	return ret;
}

extern "C" int try_to_munlock(page *pg)
{
	BUG_ON(!PageLocked(pg) || PageLRU(pg));
	if (PageAnon(pg))
		return try_to_unmap_anon(pg, TTU_MUNLOCK);
	return try_to_unmap_file(pg, TTU_MUNLOCK);
}
