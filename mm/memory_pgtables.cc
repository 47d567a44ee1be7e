// Page tables of whole ranges: the copy at fork, the tear-down of a range
// of regions with the page-freeing gather, the freeing of page-table
// pages no region needs, and the unmapping of a file range (truncation).
#include "asm/pat.h"
#include "asm/pgalloc.h"
#include "asm/pgtable_user.h"
#include "asm/tlb.h"
#include "asm/tlbflush.h"
#include "vorix/hugetlb.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/rwsem.h"
#include "vorix/rmap.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

// Copies a parent's page tables into a child, empties the entries of a range, frees tables that no
// region needs, and unmaps part of a file from the regions that map it. Tear-down passes an
// mmu_gather down the levels: it is started, filled by unmap_vmas and the table-freeing functions,
// and finished, which flushes stale translations and lets the gathered pages go. The zap functions
// share one work budget and return the address they reached, so a caller can stop and resume. A
// file pass runs under the spinlock i_mmap_lock, so it notes its progress in each region's
// vm_truncate_count before it drops the lock.
#define ZAP_BLOCK_SIZE (1024 * PAGE_SIZE)

// Spinlocks do not report waiters here; a truncating pass breaks only
// when a reschedule is due.
static bool vm_spin_is_contended(spinlock_t *lock) { return false; }

// ---- the gather ----

extern "C" void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm, unsigned int full_mm_flush)
{
	tlb->mm = mm;
	tlb->need_flush = 0;
	tlb->fullmm = full_mm_flush;
	tlb->pages = tlb->local;
	tlb->max = MMU_GATHER_BUNDLE;
	// With one processor nothing else can hold a stale translation.
	if (num_online_cpus() == 1) {
		// This early return comes before the page allocation below, so pages stays at local and
		// tlb_finish_mmu has no array to free in this mode.
		tlb->nr = MMU_GATHER_FAST;
		return;
	}
	tlb->nr = 0;
	// The extra page only makes batches larger. The allocation may not wait, and when it fails the
	// small local array set above stays in use, so a gather can start without an error path.
	unsigned long addr = __get_free_page(GFP_NOWAIT | __GFP_NOWARN);
	if (addr) {
		tlb->pages = (page **)addr;
		tlb->max = PAGE_SIZE / sizeof(page *);
	}
}

// Must be paired with tlb_gather_mmu: it does the flush still due and returns the array page. The
// value of nr chosen at the start decides the path, even if a processor came online since.
extern "C" void tlb_finish_mmu(mmu_gather *tlb, unsigned long start, unsigned long end)
{
	if (tlb->nr == MMU_GATHER_FAST) {
		if (tlb->need_flush)
			flush_tlb_mm(tlb->mm);
		tlb->need_flush = 0;
	} else {
		tlb_flush_mmu(tlb);
	}
	if (tlb->pages != tlb->local)
		free_page((unsigned long)tlb->pages);
}

// ---- copy at fork ----

static void add_mm_rss(mm_struct *mm, long file_rss, long anon_rss)
{
	if (file_rss)
		atomic64_add(file_rss, &mm->file_rss);
	if (anon_rss)
		atomic64_add(anon_rss, &mm->anon_rss);
}


// Called with both page-table locks held and a source entry that is not empty. The rss argument
// holds two counters, file pages at index 0 and anonymous pages at index 1, which copy_pte_range
// adds to the child later.
static void copy_one_pte(mm_struct *dst_mm, mm_struct *src_mm, pte_t *dst_pte, pte_t *src_pte,
			 vm_area_struct *vma, unsigned long addr, long *rss)
{
	unsigned long vm_flags = vma->vm_flags;
	pte_t pte = *src_pte;

	if (unlikely(!pte_mapped(pte))) {
		// File entries are copied as they are; a swap entry takes one
		// more reference to its slot (a failed duplicate is not copied),
		// and the child joins the list swap-off walks.
		if (!pte_file(pte)) {
			if (swap_duplicate(pte_to_swp_entry(pte)) < 0)
				return;
			// The first test runs without the lock to keep the common case cheap. It is repeated
			// under mmlist_lock because the list may have changed in between, and adding a linked
			// node twice would corrupt the list.
			if (unlikely(list_empty(&dst_mm->mmlist))) {
				spin_lock(&mmlist_lock);
				if (list_empty(&dst_mm->mmlist))
					list_add(&dst_mm->mmlist, &src_mm->mmlist);
				spin_unlock(&mmlist_lock);
			}
		}
		set_pte(dst_pte, pte);
		return;
	}
	// Parent and child will share this page, so both entries lose write permission: the parent's
	// in place, the child's in the local copy. The next write by either side then faults and can
	// get its own copy.
	if (is_cow_mapping(vm_flags) && pte_write(pte)) {
		ptep_set_wrprotect(src_pte);
		pte = pte_wrprotect(pte);
	}
	// The child has written nothing through this entry yet, and the parent's entry keeps its own
	// dirty bit, so no modification is forgotten.
	if (vm_flags & VM_SHARED)
		pte = pte_mkclean(pte);
	pte = pte_mkold(pte);

	page *pg = vm_normal_page(vma, addr, pte);
	if (pg) {
		get_page(pg);
		atomic_inc(&pg->_mapcount);
		// PageAnon is used as the index here, so it must yield exactly 0 or 1.
		rss[PageAnon(pg)]++;
	}
	set_pte(dst_pte, pte);
}

// Copies one table's worth of entries in rounds. A round that breaks off drops both locks,
// reschedules and starts again at addr, which still names the first entry not yet handled. Both
// table pointers are worked out anew each time.
static int copy_pte_range(mm_struct *dst_mm, mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
			  vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	spinlock_t *dst_ptl;
	long rss[2];

again:
	// The counters restart with each round because the previous round's counts have already been
	// added to the child.
	rss[1] = rss[0] = 0;
	pte_t *dst_pte = vm_pte_alloc_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
	if (!dst_pte)
		return -ENOMEM;
	pte_t *src_pte = pte_offset_map(src_pmd, addr);
	spinlock_t *src_ptl = pte_lockptr(src_mm, src_pmd);
	spin_lock(src_ptl);	/* always after dst_ptl: fork holds mmap_sem */

	int progress = 0;
	// A copied entry counts 8 and an empty one 1, so need_resched is asked after four copies or 32
	// empty entries. The continue for empty entries still runs the loop condition, which moves
	// both pointers and addr forward.
	do {
		// Break now and then to let others run.
		if (progress >= 32) {
			progress = 0;
			if (need_resched())
				break;
		}
		if (pte_none(*src_pte)) {
			progress++;
			continue;
		}
		copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, rss);
		progress += 8;
	} while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);

	spin_unlock(src_ptl);
	add_mm_rss(dst_mm, rss[0], rss[1]);
	spin_unlock(dst_ptl);
	cond_resched();
	if (addr != end)
		goto again;
	return 0;
}

// A failure returns at once and leaves the entries copied so far in the child, already counted in
// its rss. Nothing is undone at this level or in the callers here.
static int copy_pmd_range(mm_struct *dst_mm, mm_struct *src_mm, pud_t *dst_pud, pud_t *src_pud,
			  vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	pmd_t *dst_pmd = vm_pmd_alloc(dst_mm, dst_pud, addr);
	if (!dst_pmd)
		return -ENOMEM;
	pmd_t *src_pmd = pmd_offset(src_pud, addr);
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none_or_clear_bad(src_pmd))
			continue;
		if (copy_pte_range(dst_mm, src_mm, dst_pmd, src_pmd, vma, addr, next))
			return -ENOMEM;
	} while (dst_pmd++, src_pmd++, addr = pmd_addr_end(addr, end), addr != end);
	return 0;
}

static int copy_pud_range(mm_struct *dst_mm, mm_struct *src_mm, pgd_t *dst_pgd, pgd_t *src_pgd,
			  vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	pud_t *dst_pud = vm_pud_alloc(dst_mm, dst_pgd, addr);
	if (!dst_pud)
		return -ENOMEM;
	pud_t *src_pud = pud_offset(src_pgd, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(src_pud))
			continue;
		if (copy_pmd_range(dst_mm, src_mm, dst_pud, src_pud, vma, addr, next))
			return -ENOMEM;
	} while (dst_pud++, src_pud++, addr = pud_addr_end(addr, end), addr != end);
	return 0;
}

extern "C" int copy_page_range(mm_struct *dst_mm, mm_struct *src_mm, vm_area_struct *vma)
{
	unsigned long addr = vma->vm_start;
	unsigned long end = vma->vm_end;

	// File pages come back by faulting; only anonymous, non-linear, raw
	// and driver-inserted contents must be copied.
	if (!(vma->vm_flags & (VM_HUGETLB | VM_NONLINEAR | VM_PFNMAP | VM_INSERTPAGE)) &&
	    !vma->anon_vma)
		return 0;
	if (vma->vm_flags & VM_HUGETLB)
		return copy_hugetlb_page_range(dst_mm, src_mm, vma);
	if (unlikely(vma->vm_flags & VM_PFNMAP)) {
		// The child's copy registers the same frames' memory type.
		int ret = track_pfn_vma_copy(vma);
		if (ret)
			return ret;
	}

	// Only copy-on-write regions have their parent entries changed, by the write protection in
	// copy_one_pte, so only they need the notifier pair around the walk.
	if (is_cow_mapping(vma->vm_flags))
		mmu_notifier_invalidate_range_start(src_mm, addr, end);

	int ret = 0;
	pgd_t *dst_pgd = pgd_offset(dst_mm, addr);
	pgd_t *src_pgd = pgd_offset(src_mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(src_pgd))
			continue;
		if (unlikely(copy_pud_range(dst_mm, src_mm, dst_pgd, src_pgd, vma, addr, next))) {
			ret = -ENOMEM;
			break;
		}
	} while (dst_pgd++, src_pgd++, addr = pgd_addr_end(addr, end), addr != end);

	// By now addr has moved on to end, so the start is read from the region again. A failed copy
	// leaves the loop by break and also gets here, which keeps the notifier calls paired.
	if (is_cow_mapping(vma->vm_flags))
		mmu_notifier_invalidate_range_end(src_mm, vma->vm_start, end);
	return ret;
}

// ---- tear-down ----

static unsigned long zap_pte_range(mmu_gather *tlb, vm_area_struct *vma, pmd_t *pmd,
				   unsigned long addr, unsigned long end, long *zap_work,
				   zap_details *details)
{
	mm_struct *mm = tlb->mm;
	long file_rss = 0, anon_rss = 0;
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	spin_lock(ptl);
	pte_t *pte = pte_offset_map(pmd, addr);

	do {
		pte_t ptent = *pte;
		// An empty entry costs 1 unit and any other costs PAGE_SIZE, so a budget of ZAP_BLOCK_SIZE
		// covers 1024 used entries, while long empty stretches pass almost for nothing.
		if (pte_none(ptent)) {
			(*zap_work)--;
			continue;
		}
		(*zap_work) -= PAGE_SIZE;

		if (pte_mapped(ptent)) {
			page *pg = vm_normal_page(vma, addr, ptent);
			// A page that fails a filter keeps its entry. With check_mapping set, private copies
			// survive, since their mapping is not the file's; in a non-linear region the page's
			// own index decides, as its address says nothing about its place in the file.
			if (unlikely(details) && pg) {
				if (details->check_mapping && details->check_mapping != pg->mapping)
					continue;
				if (details->nonlinear_vma &&
				    (pg->index < details->first_index || pg->index > details->last_index))
					continue;
			}
			if (vma->vm_ops && vma->vm_ops->unmap_pte)
				ptent = vma->vm_ops->unmap_pte(vma, addr, pte, (int)tlb->fullmm);
			else if (tlb->fullmm)
				ptent = __pte(__atomic_exchange_n(&pte->pte, 0UL, __ATOMIC_RELAXED));
			else
				ptent = ptep_get_and_clear(pte);
			// Set before the test for a page: raw frames have none to release, but their cleared
			// translation may still be cached and needs the flush too.
			tlb->need_flush = 1;
			if (unlikely(!pg))
				continue;
			// In a non-linear region the address does not tell which file page belongs here. The
			// entry therefore keeps the page's index, so that a later fault can find the same
			// page.
			if (unlikely(details) && details->nonlinear_vma &&
			    linear_page_index(vma, addr) != pg->index)
				set_pte(pte, pgoff_to_pte(pg->index));
			if (PageAnon(pg)) {
				anon_rss--;
			} else {
				// The hardware's dirty bit was in the entry just cleared. It has to reach the page
				// now or the modification would be lost.
				if (pte_dirty(ptent))
					set_page_dirty(pg);
				if (pte_young(ptent) && likely(!(vma->vm_flags & VM_SEQ_READ)))
					mark_page_accessed(pg);
				file_rss--;
			}
			// The mapping count is dropped before the page goes to the gather, which may release
			// it at once; pg must not be touched after that.
			page_remove_rmap(pg);
			if (unlikely(page_mapcount(pg) < 0))
				print_bad_pte(vma, addr, ptent, pg);
			tlb_remove_page(tlb, pg);
			continue;
		}
		// Non-present entries stay when truncating.
		if (unlikely(details))
			continue;
		// File entries belong only in non-linear regions. One found elsewhere is reported, and it
		// is cleared below all the same, like a swap entry whose slot could not be freed.
		if (pte_file(ptent)) {
			if (unlikely(!(vma->vm_flags & VM_NONLINEAR)))
				print_bad_pte(vma, addr, ptent, nullptr);
		} else {
			if (!free_swap_and_cache(pte_to_swp_entry(ptent)))
				print_bad_pte(vma, addr, ptent, nullptr);
		}
		pte_clear(pte);
	} while (pte++, addr += PAGE_SIZE, (addr != end && *zap_work > 0));

	// Both counts are zero or negative here, so the addition lowers the totals.
	add_mm_rss(mm, file_rss, anon_rss);
	spin_unlock(ptl);
	return addr;
}

static unsigned long zap_pmd_range(mmu_gather *tlb, vm_area_struct *vma, pud_t *pud,
				   unsigned long addr, unsigned long end, long *zap_work,
				   zap_details *details)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none_or_clear_bad(pmd)) {
			(*zap_work)--;
			continue;
		}
		// The lower level may stop short of the table's end, but only once the budget is used up.
		// The loop condition then ends this walk as well, so the advanced pmd is not used with the
		// earlier address.
		next = zap_pte_range(tlb, vma, pmd, addr, next, zap_work, details);
	} while (pmd++, addr = next, (addr != end && *zap_work > 0));
	return addr;
}

static unsigned long zap_pud_range(mmu_gather *tlb, vm_area_struct *vma, pgd_t *pgd,
				   unsigned long addr, unsigned long end, long *zap_work,
				   zap_details *details)
{
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud)) {
			(*zap_work)--;
			continue;
		}
		next = zap_pmd_range(tlb, vma, pud, addr, next, zap_work, details);
	} while (pud++, addr = next, (addr != end && *zap_work > 0));
	return addr;
}

static unsigned long unmap_page_range(mmu_gather *tlb, vm_area_struct *vma, unsigned long addr,
				      unsigned long end, long *zap_work, zap_details *details)
{
	// Without a filter the details carry no restriction. Dropping them makes zap_pte_range clear
	// swap and file entries too, which it otherwise leaves in place.
	if (details && !details->check_mapping && !details->nonlinear_vma)
		details = nullptr;
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd)) {
			(*zap_work)--;
			continue;
		}
		next = zap_pud_range(tlb, vma, pgd, addr, next, zap_work, details);
	} while (pgd++, addr = next, (addr != end && *zap_work > 0));
	return addr;
}

// Returns the address reached. That can lie before end_addr when details carry an i_mmap_lock: the
// caller holds that spinlock, so this function may not sleep and leaves early when a reschedule is
// due. Without the lock it finishes the gather, reschedules and carries on by itself.
extern "C" unsigned long unmap_vmas(mmu_gather *tlb, vm_area_struct *vma, unsigned long start_addr,
				    unsigned long end_addr, unsigned long *nr_accounted,
				    zap_details *details)
{
	long zap_work = ZAP_BLOCK_SIZE;
	spinlock_t *i_mmap_lock = details ? details->i_mmap_lock : nullptr;
	// Kept apart because vma may be null once the loop has run off the list, and the closing
	// notifier call still needs the address space.
	mm_struct *mm = vma->vm_mm;
	unsigned long start = start_addr;

	mmu_notifier_invalidate_range_start(mm, start_addr, end_addr);
	for (; vma && vma->vm_start < end_addr; vma = vma->vm_next) {
		start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
		unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
		if (end <= vma->vm_start)
			continue;
		if (vma->vm_flags & VM_ACCOUNT)
			*nr_accounted += (end - start) >> PAGE_SHIFT;
		if (unlikely(vma->vm_flags & VM_PFNMAP))
			untrack_pfn_vma(vma, 0, 0);
		if (vma->vm_flags & VM_HUGETLB) {
			// Truncation walks hold the file's i_mmap_lock already; a
			// region whose mmap failed has lost its file and maps nothing.
			if (!vma->vm_file)
				;
			else if (i_mmap_lock)
				__unmap_hugepage_range(vma, start, end, nullptr);
			else
				unmap_hugepage_range(vma, start, end, nullptr);
			start = end;
			continue;
		}

		while (start != end) {
			start = unmap_page_range(tlb, vma, start, end, &zap_work, details);
			if (zap_work > 0) {
				// Budget left over means that no level stopped early, so the whole piece must have
				// been covered.
				BUG_ON(start != end);
				break;
			}
			if (need_resched() || (i_mmap_lock && vm_spin_is_contended(i_mmap_lock))) {
				if (i_mmap_lock)
					goto out;
				// Another thread of this space may run here in the break,
				// on translations of pages the gather let go (at once, on
				// one processor), and a processor may come online: flush,
				// free and gather anew, as after a whole tear-down.
				unsigned int fullmm = tlb->fullmm;
				tlb_finish_mmu(tlb, start_addr, start);
				cond_resched();
				tlb_gather_mmu(tlb, mm, fullmm);
			}
			// Refilled whether or not there was a break; with the budget at zero or below, the
			// next walk would stop after a single step.
			zap_work = ZAP_BLOCK_SIZE;
		}
	}
out:
	mmu_notifier_invalidate_range_end(mm, start_addr, end_addr);
	return start;
}

// Runs one complete gather around unmap_vmas. The result is the address reached, and
// unmap_mapping_range_vma relies on it to tell a finished range from an interrupted one.
extern "C" unsigned long zap_page_range(vm_area_struct *vma, unsigned long address,
					unsigned long size, zap_details *details)
{
	mm_struct *mm = vma->vm_mm;
	mmu_gather tlb;
	unsigned long end = address + size;
	unsigned long nr_accounted = 0;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, 0);
	// The peak has to be recorded before the zap lowers the counters.
	update_hiwater_rss(mm);
	end = unmap_vmas(&tlb, vma, address, end, &nr_accounted, details);
	tlb_finish_mmu(&tlb, address, end);
	return end;
}

// Accepts only a range wholly inside one raw-frame region; otherwise it returns -1 with nothing
// unmapped.
extern "C" int zap_vma_ptes(vm_area_struct *vma, unsigned long address, unsigned long size)
{
	if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP))
		return -1;
	zap_page_range(vma, address, size, nullptr);
	return 0;
}

// ---- freeing page tables ----

static void free_pte_range(mmu_gather *tlb, pmd_t *pmd)
{
	// The table's page must be read from the entry before the entry is cleared. It is then
	// released through the gather rather than freed directly, because a processor may still be
	// walking it.
	page *token = pmd_page(*pmd);
	pmd_clear(pmd);
	___pte_free_tlb(tlb, token);
	mm_nr_ptes_excl(tlb->mm)--;
}

// Frees the entry tables below pud, then the middle table itself if its whole span lies between
// floor and ceiling. With a span of 1 GiB, start 0x40200000 rounds down to 0x40000000; a floor of
// 0x40100000 is above that, so the middle table stays for the neighbour below.
static void free_pmd_range(mmu_gather *tlb, pud_t *pud, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr;
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none_or_clear_bad(pmd))
			continue;
		free_pte_range(tlb, pmd);
	} while (pmd++, addr = next, addr != end);

	start &= PUD_MASK;
	if (start < floor)
		return;
	// A ceiling of 0 stands for the top of the address space: ceiling - 1 then wraps to the
	// largest address and the test below passes any end. A ceiling that only becomes 0 by rounding
	// lies in the very first span, so the table is shared and must stay.
	if (ceiling) {
		ceiling &= PUD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		return;
	pmd = pmd_offset(pud, start);
	set_pud(pud, __pud(0));
	___pmd_free_tlb(tlb, pmd);
}

static void free_pud_range(mmu_gather *tlb, pgd_t *pgd, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr;
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud))
			continue;
		free_pmd_range(tlb, pud, addr, next, floor, ceiling);
	} while (pud++, addr = next, addr != end);

	start &= PGDIR_MASK;
	if (start < floor)
		return;
	if (ceiling) {
		ceiling &= PGDIR_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		return;
	pud = pud_offset(pgd, start);
	set_pgd(pgd, __pgd(0));
	___pud_free_tlb(tlb, pud);
}

extern "C" void free_pgd_range(mmu_gather *tlb, unsigned long addr, unsigned long end,
			       unsigned long floor, unsigned long ceiling)
{
	// Only tables wholly inside [floor, ceiling) may go: a neighbour
	// outside the range may still use a table that straddles it.
	addr &= PMD_MASK;
	// With 2 MiB tables, addr 0x203000 rounds to 0x200000; if floor is 0x201000, the walk begins
	// at 0x400000 instead. A result of 0 means the step ran past the top of the address space.
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	// With the same tables, end 0x605000 and ceiling 0x607000, rounded to 0x600000, give a new end
	// of 0x405000. The table at 0x400000 is still freed and the shared one at 0x600000 is kept.
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;

	pgd_t *pgd = pgd_offset(tlb->mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		free_pud_range(tlb, pgd, addr, next, floor, ceiling);
	} while (pgd++, addr = next, addr != end);
}

extern "C" void free_pgtables(mmu_gather *tlb, vm_area_struct *vma, unsigned long floor,
			      unsigned long ceiling)
{
	while (vma) {
		vm_area_struct *next = vma->vm_next;
		unsigned long addr = vma->vm_start;

		// The region leaves the reverse-mapping structures before its tables go, so that a walk
		// from a page or a file no longer arrives at tables being freed.
		anon_vma_unlink(vma);
		unlink_file_vma(vma);
		// Neighbours within one middle-directory span share the walk.
		while (next && next->vm_start <= vma->vm_end + PMD_SIZE && !(next->vm_flags & VM_HUGETLB)) {
			vma = next;
			next = vma->vm_next;
			anon_vma_unlink(vma);
			unlink_file_vma(vma);
		}
		// The floor stays the same for each group while the ceiling is the next region's start. An
		// upper table shared by two groups is thus spared by the first walk and freed by the later
		// one, when nothing uses it.
		free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	}
}

// ---- unmapping a file range ----

extern "C" void reset_vma_truncate_counts(address_space *mapping)
{
	vm_area_struct *vma;
	prio_tree_iter iter;
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, 0, ULONG_MAX)
		vma->vm_truncate_count = 0;
	list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.vm_set.list)
		vma->vm_truncate_count = 0;
}

// The caller's i_mmap_lock is dropped and retaken when others wait for it.
static int unmap_mapping_range_vma(address_space *mapping, vm_area_struct *vma, unsigned long start_addr,
				   unsigned long end_addr, zap_details *details) __requires(mapping->i_mmap_lock)
{
	unsigned long restart_addr;
	bool need_break;

again:
	// The field has two meanings: a page-aligned value is a restart address, and one with low bits
	// set is the number of the pass that finished the region. Zero also looks aligned, but no
	// start address is below it.
	restart_addr = vma->vm_truncate_count;
	if (!(restart_addr & (PAGE_SIZE - 1)) && start_addr < restart_addr) {
		// A restart address from an interrupted pass. One below the
		// range is stale (the region was split or moved since) and must
		// not widen this zap.
		start_addr = restart_addr;
		if (start_addr >= end_addr) {
			vma->vm_truncate_count = details->truncate_count;
			return 0;
		}
	}

	restart_addr = zap_page_range(vma, start_addr, end_addr - start_addr, details);
	need_break = need_resched() || vm_spin_is_contended(&mapping->i_mmap_lock);

	// The region is marked finished even if the lock is about to be dropped, so the caller's
	// restart skips it.
	if (restart_addr >= end_addr) {
		vma->vm_truncate_count = details->truncate_count;
		if (!need_break)
			return 0;
	} else {
		vma->vm_truncate_count = restart_addr;
		if (!need_break)
			goto again;
	}
	// Other threads may change the region tree or list while the lock is free. The -EINTR
	// therefore means that the caller must restart its iteration, not that the zap failed.
	spin_unlock(&mapping->i_mmap_lock);
	cond_resched();
	spin_lock(&mapping->i_mmap_lock);
	return -EINTR;
}

static void unmap_mapping_range_tree(address_space *mapping, zap_details *details)
	__requires(mapping->i_mmap_lock)
{
	vm_area_struct *vma;
	prio_tree_iter iter;
restart:
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, details->first_index, details->last_index)
	{
		// After a restart this passes over regions already finished, so each restart gets further
		// than the last.
		if (vma->vm_truncate_count == details->truncate_count)
			continue;
		// For a region of 5 pages at file page 10, vba is 10 and vea 14. A hole of pages 12 to 20
		// gives zba 12 and zea 14, so the zap runs from vm_start plus 2 pages to vm_start plus 5
		// pages.
		unsigned long vba = vma->vm_pgoff;
		unsigned long vea = vba + vma_pages(vma) - 1;
		unsigned long zba = details->first_index < vba ? vba : details->first_index;
		unsigned long zea = details->last_index > vea ? vea : details->last_index;
		if (unmap_mapping_range_vma(mapping, vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
					    ((zea - vba + 1) << PAGE_SHIFT) + vma->vm_start, details) < 0)
			goto restart;
	}
}

static void unmap_mapping_range_list(address_space *mapping, zap_details *details)
	__requires(mapping->i_mmap_lock)
{
	vm_area_struct *vma;
restart:
	list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.vm_set.list) {
		if (vma->vm_truncate_count == details->truncate_count)
			continue;
		// Pages of the hole may sit anywhere in such a region, so the whole of it is walked, and
		// this field switches on the index filter in zap_pte_range.
		details->nonlinear_vma = vma;
		if (unmap_mapping_range_vma(mapping, vma, vma->vm_start, vma->vm_end, details) < 0)
			goto restart;
	}
}

extern "C" void unmap_mapping_range(address_space *mapping, loff_t const holebegin,
				    loff_t const holelen, int even_cows)
{
	zap_details details;
	// The start rounds down and the length rounds up to whole pages. With 4 KiB pages, begin
	// 0x2000 and length 0x1001 give hba 2 and hlen 2, so pages 2 and 3. A length of 0 makes
	// last_index fall below first_index, and it becomes ULONG_MAX: everything up to the end of the
	// file.
	unsigned long hba = (unsigned long)holebegin >> PAGE_SHIFT;
	unsigned long hlen = ((unsigned long)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;

	if (sizeof(holelen) > sizeof(hlen)) {
		long long holeend = (holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (holeend & ~(long long)ULONG_MAX)
			hlen = ULONG_MAX - hba + 1;
	}

	details.check_mapping = even_cows ? nullptr : mapping;
	details.nonlinear_vma = nullptr;
	details.first_index = hba;
	details.last_index = hba + hlen - 1;
	if (details.last_index < details.first_index)
		details.last_index = ULONG_MAX;
	details.i_mmap_lock = &mapping->i_mmap_lock;

	// The mutex is held for the whole pass because the spinlock is dropped in the middle. A second
	// pass in that gap would change truncate_count and the marks this one depends on. It may
	// sleep, so it is taken before the spinlock.
	mutex_lock(&mapping->unmap_mutex);
	spin_lock(&mapping->i_mmap_lock);

	// Low 12 bits zero could read as a restart address: skip it.
	mapping->truncate_count++;
	// With 4 KiB pages, a count of 0xfff steps to 0x1000 and then on to 0x1001. If the counter has
	// wrapped to 0, the regions' old marks are cleared first, since they could equal the number of
	// a coming pass.
	if (unlikely(!(mapping->truncate_count & (PAGE_SIZE - 1)))) {
		if (mapping->truncate_count == 0)
			reset_vma_truncate_counts(mapping);
		mapping->truncate_count++;
	}
	details.truncate_count = mapping->truncate_count;

	// The tree goes first, while nonlinear_vma is still null; the list walk leaves it set, which
	// would apply the wrong filter to linear regions.
	if (unlikely(!prio_tree_empty(&mapping->i_mmap)))
		unmap_mapping_range_tree(mapping, &details);
	if (unlikely(!list_empty(&mapping->i_mmap_nonlinear)))
		unmap_mapping_range_list(mapping, &details);
	spin_unlock(&mapping->i_mmap_lock);
	mutex_unlock(&mapping->unmap_mutex);
}

// Here end is the last byte of the range, not the one after it: offset 0x1000 and end 0x2fff give
// a length of 0x2000. Without a truncate_range operation it returns -ENOSYS before taking any
// lock.
extern "C" int vmtruncate_range(inode *ino, loff_t offset, loff_t end)
{
	address_space *mapping = ino->i_mapping;
	if (!ino->i_op || !ino->i_op->truncate_range)
		return -ENOSYS;

	mutex_lock(&ino->i_mutex);
	down_write(&ino->i_alloc_sem);
	unmap_mapping_range(mapping, offset, end - offset + 1, 1);
	truncate_inode_pages_range(mapping, offset, end);
	// A fault may have mapped pages again between the first unmapping and their removal from the
	// cache, so the range is unmapped once more before the file system releases its storage.
	unmap_mapping_range(mapping, offset, end - offset + 1, 1);
	ino->i_op->truncate_range(ino, offset, end);
	up_write(&ino->i_alloc_sem);
	mutex_unlock(&ino->i_mutex);
	return 0;
}
