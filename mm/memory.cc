// Demand paging: the page-table level allocators, the fault paths (zero
// page, anonymous, file, copy-on-write), and the entry checks. Faults run
// with mmap_sem held for reading and settle every entry under the lock of
// its table page, after re-checking the value read before any sleep.
#include "asm/pgalloc.h"
#include "asm/stacktrace.h"
#include "asm/pgtable_user.h"
#include "asm/tlbflush.h"
#include "vorix/hugetlb.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/dcache.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kallsyms.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/rmap.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/swap_token.h"
#include "vorix/uaccess.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

// Control enters at handle_mm_fault, which fills in the missing table levels and hands the entry
// to handle_pte_fault. That reads the entry once without the lock and picks a path by its form:
// empty, file offset, swap slot, or mapped. The chosen path does its sleeping work first
// (allocating, charging, reading), then takes the table lock and compares the entry with the
// earlier value; a mismatch means another thread got there, so the work is dropped and the access
// simply faults again if it must. Swap-in of a page that cannot be reused for writing continues
// into do_wp_page with the lock still held.
extern "C" char empty_zero_page[];

extern "C" {
unsigned long zero_pfn;
int randomize_va_space = 2;
}

// Records the frame number of the shared zero page; is_zero_pfn and the read side of
// do_anonymous_page depend on it, so it has to be set before the first user fault.
extern "C" int init_zero_pfn(void)
{
	zero_pfn = page_to_pfn(virt_to_page(empty_zero_page));
	return 0;
}
core_initcall(init_zero_pfn);

boot_flag("norandmaps", randomize_va_space, 0);

static bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }

// An anonymous page is reusable when this entry is its only user,
// counting the references its swap slot still holds.
static bool vm_reuse_swap_page(page *pg) { return reuse_swap_page(pg); }

// ---- bad entries ----

extern "C" void pgd_clear_bad(pgd_t *pgd)
{
	printk("%s:%d: bad pgd %p(%016lx).\n", "mm/memory", 138, (void *)pgd, pgd_val(*pgd));
	set_pgd(pgd, __pgd(0));
}
extern "C" void pud_clear_bad(pud_t *pud)
{
	printk("%s:%d: bad pud %p(%016lx).\n", "mm/memory", 144, (void *)pud, pud_val(*pud));
	set_pud(pud, __pud(0));
}
extern "C" void pmd_clear_bad(pmd_t *pmd)
{
	printk("%s:%d: bad pmd %p(%016lx).\n", "mm/memory", 150, (void *)pmd, pmd_val(*pmd));
	pmd_clear(pmd);
}

// Walks without allocating, so it can be used while reporting damage. Null means an upper level is
// absent; the pmd entry returned may itself still be empty.
static pmd_t *addr_pmd(mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud))
		return nullptr;
	return pmd_offset(pud, addr);
}

extern "C" void print_bad_pte(vm_area_struct *vma, unsigned long addr, pte_t pte, page *pg)
{
	static unsigned long resume, nr_shown, nr_unshown;

	// A burst of 60, then quiet for the rest of the minute.
	if (nr_shown == 60) {
		// The minute runs from the first report of a burst. If 60 reports take longer than that,
		// resume has already passed and the 61st opens a new burst at once; otherwise it is only
		// counted and the count is printed when the next burst starts.
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			return;
		}
		if (nr_unshown) {
			printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	pmd_t *pmd = addr_pmd(vma->vm_mm, addr);
	address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	// File page offset that belongs at this address. With 4 KiB pages, vm_start 0x400000, addr
	// 0x403000 and vm_pgoff 2 give 3 + 2 = 5.
	unsigned long index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;

	printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
	       (unsigned long long)pte_val(pte), (unsigned long long)(pmd ? pmd_val(*pmd) : 0));
	if (pg)
		printk(KERN_ALERT "page:%p flags:%p count:%d mapcount:%d mapping:%p index:%lx\n",
		       (void *)pg, (void *)pg->flags, page_count(pg), page_mapcount(pg),
		       (void *)pg->mapping, pg->index);
	printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void *)addr,
	       vma->vm_flags, (void *)vma->anon_vma, (void *)mapping, index);
	if (vma->vm_ops && vma->vm_ops->fault)
		printk(KERN_ALERT "vma->vm_ops->fault: %pS\n", (void *)vma->vm_ops->fault);
	if (vma->vm_file && vma->vm_file->f_op && vma->vm_file->f_op->mmap)
		printk(KERN_ALERT "vma->vm_file->f_op->mmap: %pS\n", (void *)vma->vm_file->f_op->mmap);
	dump_stack();
	add_taint(TAINT_BAD_PAGE);
}

// Null means there is no page record to count, reference or unmap, which callers must handle as a
// normal result. The page is returned without a new reference, so a caller that drops the table
// lock has to take one first.
extern "C" page *vm_normal_page(vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (pte_special(pte)) {
		// Special entries are expected in raw-frame regions, and elsewhere only for the zero page;
		// any other special entry is reported, yet still yields null.
		if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
			return nullptr;
		if (!is_zero_pfn(pfn))
			print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	// A frame above the last one with a record would turn into a pointer past the page array, so
	// it is refused before pfn_to_page.
	if (unlikely(pfn > highest_memmap_pfn)) {
		print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}

// ---- level allocators ----

extern "C" int __pte_alloc(mm_struct *mm, pmd_t *pmd, unsigned long address)
{
	// Allocated before the spinlock because the allocation may sleep. Two threads can both get
	// here for one empty entry; the test under the lock lets one install its table, and the other
	// frees its own. Both return 0, since a table is present either way.
	page *nw = pte_alloc_one(mm, address);
	if (!nw)
		return -ENOMEM;
	spin_lock(&mm->page_table_lock);
	if (!pmd_present(*pmd)) {
		mm->nr_ptes++;
		// Shifting the frame number gives the physical address with its low bits clear, leaving
		// room for the flags: frame 0x1234 becomes 0x1234000 with 4 KiB pages.
		set_pmd(pmd, __pmd(page_to_pfn(nw) << PAGE_SHIFT | _PAGE_USERTABLE));
		nw = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	if (nw)
		pte_free(mm, nw);
	return 0;
}

// Same race rule as __pte_alloc, but under the one lock for kernel tables and without counting the
// table in nr_ptes.
extern "C" int __pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
	pte_t *nw = pte_alloc_one_kernel(&init_mm, address);
	if (!nw)
		return -ENOMEM;
	spin_lock(&init_mm_page_table_lock);
	if (!pmd_present(*pmd)) {
		pmd_populate_kernel(pmd, nw);
		nw = nullptr;
	}
	spin_unlock(&init_mm_page_table_lock);
	if (nw)
		free_page((unsigned long)nw);
	return 0;
}

// Follows the allocate, lock, re-test pattern of __pte_alloc. The page must arrive zeroed, because
// stale contents would read as present entries once the table is linked in.
extern "C" int __pmd_alloc(mm_struct *mm, pud_t *pud, unsigned long address)
{
	unsigned long nw = get_zeroed_page(PGALLOC_GFP);
	if (!nw)
		return -ENOMEM;
	spin_lock(&mm->page_table_lock);
	if (!pud_present(*pud)) {
		set_pud(pud, __pud(__pa(nw) | _PAGE_USERTABLE));
		nw = 0;
	}
	spin_unlock(&mm->page_table_lock);
	if (nw)
		free_page(nw);
	return 0;
}

extern "C" int __pud_alloc(mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	unsigned long nw = get_zeroed_page(PGALLOC_GFP);
	if (!nw)
		return -ENOMEM;
	spin_lock(&mm->page_table_lock);
	if (!pgd_present(*pgd)) {
		set_pgd(pgd, __pgd(__pa(nw) | _PAGE_USERTABLE));
		nw = 0;
	}
	spin_unlock(&mm->page_table_lock);
	if (nw)
		free_page(nw);
	return 0;
}

// The offset is taken from the entry after the allocation, so a thread that lost the race
// continues in the winner's table and not in the one it freed.
pud_t *vm_pud_alloc(mm_struct *mm, pgd_t *pgd, unsigned long a)
{
	if (pgd_none(*pgd) && __pud_alloc(mm, pgd, a))
		return nullptr;
	return pud_offset(pgd, a);
}
pmd_t *vm_pmd_alloc(mm_struct *mm, pud_t *pud, unsigned long a)
{
	if (pud_none(*pud) && __pmd_alloc(mm, pud, a))
		return nullptr;
	return pmd_offset(pud, a);
}
pmd_t *vm_pmd_alloc_at(mm_struct *mm, unsigned long a)
{
	pud_t *pud = vm_pud_alloc(mm, pgd_offset(mm, a), a);
	return pud ? vm_pmd_alloc(mm, pud, a) : nullptr;
}
// On success the table lock is held and its address is in ptlp, for the caller to release. On null
// no lock is held and ptlp has not been written.
pte_t *vm_pte_alloc_map_lock(mm_struct *mm, pmd_t *pmd, unsigned long a, spinlock_t **ptlp)
{
	if (pmd_none(*pmd) && __pte_alloc(mm, pmd, a))
		return nullptr;
	*ptlp = pte_lockptr(mm, pmd);
	spin_lock(*ptlp);
	return pte_offset_map(pmd, a);
}

// ---- the fault paths ----

void print_bad_pte(vm_area_struct *vma, unsigned long addr, pte_t pte, page *pg);

// Atomic because faults in different table pages of one mm hold different locks and can change the
// same counter together.
static void add_mm_counter(atomic_long_t *c, long v) { atomic64_add(v, c); }

static page *alloc_user_page(vm_area_struct *, unsigned long, bool zero)
{
	// Zeroing is requested when the page goes to the user as it is; callers about to overwrite the
	// whole page skip that cost.
	return alloc_page(GFP_HIGHUSER_MOVABLE | (zero ? __GFP_ZERO : 0));
}

static void copy_user_highpage(page *to, page *from) { memcpy(page_address(to), page_address(from), PAGE_SIZE); }

// Copy-on-write source without a page record: read from the user
// address itself; a read that faults leaves zeros.
static void cow_user_page(page *dst, page *src, unsigned long va)
{
	if (src) {
		copy_user_highpage(dst, src);
		return;
	}
	void *kaddr = page_address(dst);
	if (__copy_from_user_inatomic(kaddr, (const void *)(va & PAGE_MASK), PAGE_SIZE))
		memset(kaddr, 0, PAGE_SIZE);
}

// A copy is replacing the page in a locked region: the page leaves the
// mlocked state with its count and list, or another task's unlocked
// mapping would keep it pinned.
static void drop_page_mlock(page *pg)
{
	if (TestClearPageMlocked(pg))
		__clear_page_mlock(pg);
}

static void set_pte_at(mm_struct *, unsigned long, pte_t *ptep, pte_t pte) { set_pte(ptep, pte); }

// Leaves the entry read-only when the region lacks VM_WRITE, so a forced write can get its private
// copy without the region becoming writable to the task.
static pte_t maybe_mkwrite(pte_t pte, vm_area_struct *vma)
{
	if (likely(vma->vm_flags & VM_WRITE))
		pte = pte_mkwrite(pte);
	return pte;
}

static void update_mmu_cache(vm_area_struct *, unsigned long, pte_t) {}

// Shared by the anonymous fault: the first page of a stack keeps the page
// below it as a gap the stack claims before any access reaches it.
static int check_stack_guard_page(vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	if ((vma->vm_flags & VM_GROWSDOWN) && address == vma->vm_start) {
		// A region ending exactly here leaves no room for a gap. Another downward-growing region
		// is accepted, as happens when one stack is split in two; anything else makes the caller
		// return SIGBUS.
		vm_area_struct *prev = vma->vm_prev;
		if (prev && prev->vm_end == address)
			return (prev->vm_flags & VM_GROWSDOWN) ? 0 : -ENOMEM;
		(void)expand_stack(vma, address - PAGE_SIZE);
	}
	return 0;
}

static int do_anonymous_page(mm_struct *mm, vm_area_struct *vma, unsigned long address,
			     pte_t *page_table, pmd_t *pmd, spinlock_t *ptl, unsigned int flags)
{
	// Entered without the page-table lock: the entry is read again under
	// it before anything is stored.
	if (check_stack_guard_page(vma, address) < 0)
		return VM_FAULT_SIGBUS;

	pte_t entry;
	page *pg = nullptr;
	if (!(flags & FAULT_FLAG_WRITE)) {
		// A read of an untouched page maps the shared zero page. Marked special, it makes
		// vm_normal_page return null, so no reference, counter or reverse mapping is kept for it;
		// the first write gets a real page through do_wp_page.
		entry = pte_mkspecial(pfn_pte(zero_pfn, vma->vm_page_prot));
		spin_lock(ptl);
		if (pte_none(*page_table))
			set_pte_at(mm, address, page_table, entry);
		spin_unlock(ptl);
		return 0;
	}

	// Done ahead of the lock because it may allocate and sleep. The reverse mapping added below
	// needs the region's anon_vma in place.
	if (unlikely(anon_vma_prepare(vma)))
		return VM_FAULT_OOM;
	pg = alloc_user_page(vma, address, true);
	if (!pg)
		return VM_FAULT_OOM;
	if (mem_cgroup_newpage_charge(pg, mm, GFP_KERNEL)) {
		put_page(pg);
		return VM_FAULT_OOM;
	}
	SetPageUptodate(pg);
	entry = mk_pte(pg, vma->vm_page_prot);
	if (vma->vm_flags & VM_WRITE)
		entry = pte_mkwrite(pte_mkdirty(entry));

	spin_lock(ptl);
	if (!pte_none(*page_table)) {
		spin_unlock(ptl);
		mem_cgroup_uncharge_page(pg);
		put_page(pg);	/* another thread won */
		return 0;
	}
	// The counter and reverse mapping are set up before the entry is stored, all under the lock.
	// The reference from allocation now belongs to the entry, so there is no put_page on this
	// path.
	add_mm_counter(&mm->anon_rss, 1);
	page_add_new_anon_rmap(pg, vma, address);
	set_pte_at(mm, address, page_table, entry);
	update_mmu_cache(vma, address, entry);
	spin_unlock(ptl);
	return 0;
}

static int __do_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, pmd_t *pmd,
		      unsigned long pgoff, unsigned int flags, pte_t orig_pte)
{
	vm_fault vmf = {
		.flags = flags,
		.pgoff = pgoff,
		.virtual_address = (void *)(address & PAGE_MASK),
		.page = nullptr,
	};
	page *pg, *dirty_page = nullptr;
	bool anon = false, raced = false;
	int page_mkwrite = 0;

	// On success the handler hands over a reference on vmf.page, possibly with the page locked;
	// with an error or NOPAGE there is no page to unlock or drop. From here on the page is kept
	// locked, so truncation cannot take it away in mid-fault.
	int ret = vma->vm_ops->fault(vma, &vmf);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))
		return ret;
	if (unlikely(!(ret & VM_FAULT_LOCKED)))
		lock_page(vmf.page);

	pg = vmf.page;
	if (flags & FAULT_FLAG_WRITE) {
		if (!(vma->vm_flags & VM_SHARED)) {
			// Set before anything can fail: the code at out uses it to drop the reference on the
			// file page, which is not going to be mapped, on the failure paths as well as after a
			// successful copy.
			anon = true;
			if (unlikely(anon_vma_prepare(vma))) {
				ret = VM_FAULT_OOM;
				goto out;
			}
			pg = alloc_user_page(vma, address, false);
			if (!pg) {
				ret = VM_FAULT_OOM;
				goto out;
			}
			if (mem_cgroup_newpage_charge(pg, mm, GFP_KERNEL)) {
				ret = VM_FAULT_OOM;
				put_page(pg);
				goto out;
			}
			if (vma->vm_flags & VM_LOCKED)
				drop_page_mlock(vmf.page);
			copy_user_highpage(pg, vmf.page);
			SetPageUptodate(pg);
		} else if (vma->vm_ops->page_mkwrite) {
			// Only a page that had a mapping can lose it to truncation;
			// a driver's page never had one.
			bool had_mapping = pg->mapping != nullptr;
			// The callback may need the page lock itself, so it is called without it. The
			// reference from the fault keeps the page alive, but its mapping can vanish meanwhile,
			// hence the test after relocking.
			unlock_page(pg);
			vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
			int tmp = vma->vm_ops->page_mkwrite(vma, &vmf);
			if (unlikely(tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
				ret = tmp;
				goto unwritable_page;
			}
			if (unlikely(!(tmp & VM_FAULT_LOCKED))) {
				lock_page(pg);
				if (had_mapping && !pg->mapping) {
					ret = 0;	/* truncated: retry */
					unlock_page(pg);
					goto unwritable_page;
				}
			}
			page_mkwrite = 1;
		}
	}

	{
		spinlock_t *ptl = pte_lockptr(mm, pmd);
		spin_lock(ptl);
		pte_t *page_table = pte_offset_map(pmd, address);
		// Compared with the value first read, not with an empty entry, because a nonlinear fault
		// starts from an entry that holds a file offset.
		if (likely(pte_val(*page_table) == pte_val(orig_pte))) {
			pte_t entry = mk_pte(pg, vma->vm_page_prot);
			if (flags & FAULT_FLAG_WRITE)
				entry = maybe_mkwrite(pte_mkdirty(entry), vma);
			if (anon) {
				add_mm_counter(&mm->anon_rss, 1);
				page_add_new_anon_rmap(pg, vma, address);
			} else {
				add_mm_counter(&mm->file_rss, 1);
				page_add_file_rmap(pg);
				if (flags & FAULT_FLAG_WRITE) {
					dirty_page = pg;
					// The fault's own reference passes to the entry, and once the table lock is
					// dropped another thread may unmap the page. This extra one covers the
					// dirtying below.
					get_page(dirty_page);
				}
			}
			set_pte_at(mm, address, page_table, entry);
			update_mmu_cache(vma, address, entry);
		} else if (anon) {
			mem_cgroup_uncharge_page(pg);
			put_page(pg);	/* the entry changed: the copy is unused */
		} else {
			// Another fault mapped it first: the fault's reference is ours.
			raced = true;
		}
		spin_unlock(ptl);
	}

out:
	if (dirty_page) {
		// Read while the page is still locked, since truncation may clear it afterwards. Balancing
		// can sleep for a long time, so it waits until the lock and the reference are gone.
		address_space *mapping = pg->mapping;
		bool dirtied = set_page_dirty(dirty_page);
		unlock_page(dirty_page);
		put_page(dirty_page);
		if ((dirtied || page_mkwrite) && mapping)
			balance_dirty_pages_ratelimited_nr(mapping, 1);
		if (vma->vm_file)
			file_update_time(vma->vm_file);
	} else {
		unlock_page(vmf.page);
		if (anon || raced)
			put_page(vmf.page);
	}
	return ret;

// Both jumps arrive with the page unlocked and unmapped, so only the fault's reference is left to
// drop.
unwritable_page:
	put_page(pg);
	return ret;
}

// Entered with the table lock held and returns with it released on every path. orig_pte must be
// the value seen under that lock. The result is either the same page made writable or a private
// copy put in its place.
static int do_wp_page(mm_struct *mm, vm_area_struct *vma, unsigned long address,
		      pte_t *page_table, pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte) __releases(ptl)
{
	page *old_page, *new_page = nullptr, *dirty_page = nullptr;
	pte_t entry;
	int ret = 0;
	int page_mkwrite = 0;
	bool reuse = false;

	old_page = vm_normal_page(vma, address, orig_pte);
	if (!old_page) {
		// A raw frame: a shared writable region writes it in place.
		if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
			reuse = true;
		goto gotten_or_reuse;
	}

	if (PageAnon(old_page)) {
		// Waiting for the page lock can sleep, which is not allowed under the table lock. If the
		// quick try fails, a reference pins the page while the locks are retaken in the right
		// order, and the entry is checked again because it may have changed in between.
		if (!trylock_page(old_page)) {
			get_page(old_page);
			spin_unlock(ptl);
			lock_page(old_page);
			spin_lock(ptl);
			if (pte_val(*page_table) != pte_val(orig_pte)) {
				unlock_page(old_page);
				put_page(old_page);
				spin_unlock(ptl);
				return 0;
			}
			put_page(old_page);
		}
		reuse = vm_reuse_swap_page(old_page);
		unlock_page(old_page);
	} else if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
		if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
			vm_fault vmf = {
				.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE,
				.pgoff = old_page->index,
				.virtual_address = (void *)(address & PAGE_MASK),
				.page = old_page,
			};
			// Only a page that had a mapping can lose it to truncation.
			bool had_mapping = old_page->mapping != nullptr;
			// Taken before the table lock goes, as the entry's own reference may disappear with an
			// unmap during the callback.
			get_page(old_page);
			spin_unlock(ptl);
			int tmp = vma->vm_ops->page_mkwrite(vma, &vmf);
			if (unlikely(tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
				put_page(old_page);
				return tmp;
			}
			if (unlikely(!(tmp & VM_FAULT_LOCKED))) {
				lock_page(old_page);
				if (had_mapping && !old_page->mapping) {
					unlock_page(old_page);
					put_page(old_page);
					return 0;
				}
			}
			spin_lock(ptl);
			if (pte_val(*page_table) != pte_val(orig_pte)) {
				spin_unlock(ptl);
				unlock_page(old_page);
				put_page(old_page);
				return 0;
			}
			page_mkwrite = 1;
		} else {
			// No callback to wait for, so the table lock stays held; the reference lets out_dirty
			// use the page after the lock is released.
			get_page(old_page);
		}
		dirty_page = old_page;
		reuse = true;
	}

gotten_or_reuse:
	if (reuse) {
		entry = pte_mkyoung(orig_pte);
		entry = maybe_mkwrite(pte_mkdirty(entry), vma);
		if (ptep_set_access_flags(vma, address, page_table, entry, 1))
			update_mmu_cache(vma, address, entry);
		// Tells the caller that write handling is finished, even where maybe_mkwrite left the
		// entry read-only.
		ret |= VM_FAULT_WRITE;
		spin_unlock(ptl);
		goto out_dirty;
	}

	// Copy.
	if (old_page)
		get_page(old_page);
	spin_unlock(ptl);

	if (unlikely(anon_vma_prepare(vma)))
		goto oom;
	// The zero page has no record to copy from, and a page allocated zeroed already has the right
	// contents.
	if (is_zero_pfn(pte_pfn(orig_pte))) {
		new_page = alloc_user_page(vma, address, true);
		if (!new_page)
			goto oom;
	} else {
		new_page = alloc_user_page(vma, address, false);
		if (!new_page)
			goto oom;
		cow_user_page(new_page, old_page, address);
	}
	if (mem_cgroup_newpage_charge(new_page, mm, GFP_KERNEL)) {
		put_page(new_page);
		goto oom;
	}
	SetPageUptodate(new_page);
	if ((vma->vm_flags & VM_LOCKED) && old_page) {
		lock_page(old_page);
		drop_page_mlock(old_page);
		unlock_page(old_page);
	}

	spin_lock(ptl);
	if (likely(pte_val(*page_table) == pte_val(orig_pte))) {
		// Replacing a file page moves one page from file_rss to anon_rss, and replacing an
		// anonymous page changes neither. With no old page, such as the zero page, nothing was
		// counted before, so anon_rss just grows by one.
		if (old_page) {
			if (!PageAnon(old_page)) {
				add_mm_counter(&mm->file_rss, -1);
				add_mm_counter(&mm->anon_rss, 1);
			}
		} else {
			add_mm_counter(&mm->anon_rss, 1);
		}
		entry = mk_pte(new_page, vma->vm_page_prot);
		entry = maybe_mkwrite(pte_mkdirty(entry), vma);
		// Clear the old entry before the new one is visible, so no
		// processor writes through a stale translation.
		ptep_get_and_clear(page_table);
		flush_tlb_page(vma, address);
		page_add_new_anon_rmap(new_page, vma, address);
		set_pte_at(mm, address, page_table, entry);
		mmu_notifier_change_pte(mm, address, entry);
		update_mmu_cache(vma, address, entry);
		// Only now may another space see the old page as unshared.
		if (old_page)
			page_remove_rmap(old_page);
		// The entry's reference on the old page goes with it below.
		new_page = old_page;
		ret |= VM_FAULT_WRITE;
	} else {
		// new_page still names the unused copy here, so the put_page below frees it; after a
		// successful swap the same call drops the entry's reference on the old page.
		mem_cgroup_uncharge_page(new_page);
	}
	spin_unlock(ptl);
	if (new_page)
		put_page(new_page);
	// Drops the reference taken before the copy. An old page mapped only here goes from 1 to 2 for
	// the copy, then to 1 with the entry's reference and to 0 here.
	if (old_page)
		put_page(old_page);
	return ret;

out_dirty:
	if (dirty_page) {
		if (!page_mkwrite) {
			// Sleeps: the holder (truncate, write-back) may need this processor.
			wait_on_page_locked(dirty_page);
			set_page_dirty_balance(dirty_page, 0);
			put_page(dirty_page);
		} else {
			// After page_mkwrite the page is still locked, so the mapping is saved before
			// unlocking and waiting on the lock, as the other branch does, would never end.
			address_space *mapping = dirty_page->mapping;
			set_page_dirty(dirty_page);
			unlock_page(dirty_page);
			put_page(dirty_page);
			if (mapping)
				balance_dirty_pages_ratelimited_nr(mapping, 1);
		}
		if (vma->vm_file)
			file_update_time(vma->vm_file);
	}
	return ret;

oom:
	if (old_page)
		put_page(old_page);
	return VM_FAULT_OOM;
}

// Brings a swapped page back: from the swap cache when another user of
// the slot already did, else read with the slots around it.
static int vm_do_swap_page(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *page_table,
			   pmd_t *pmd, unsigned int flags, pte_t orig_pte)
{
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	int ret = 0;
	swp_entry_t entry = pte_to_swp_entry(orig_pte);

	page *pg = lookup_swap_cache(entry);
	if (!pg) {
		grab_swap_token(mm);
		pg = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vma, address);
		if (!pg) {
			// A failed read matters only if the entry still names the slot. If it changed, another
			// thread has dealt with the fault, and 0 lets the access be tried again.
			spin_guard g(ptl);
			if (likely(pte_val(*page_table) == pte_val(orig_pte)))
				ret = VM_FAULT_OOM;
			return ret;
		}
		ret = VM_FAULT_MAJOR;
		count_vm_event(PGMAJFAULT);
	}

	lock_page(pg);
	mem_cgroup *ptr;
	// Reserves the charge while sleeping is still possible. Each path past this point must either
	// commit it once the page is mapped or cancel it at out_nomap.
	if (mem_cgroup_try_charge_swapin(mm, pg, GFP_KERNEL, &ptr)) {
		ret = VM_FAULT_OOM;
		unlock_page(pg);
		put_page(pg);
		return ret;
	}
	spin_lock(ptl);
	if (unlikely(pte_val(*page_table) != pte_val(orig_pte)))
		goto out_nomap;
	// The page was read in but holds no valid data, as after a failed swap read, so the task gets
	// SIGBUS and not the contents.
	if (unlikely(!PageUptodate(pg))) {
		ret = VM_FAULT_SIGBUS;
		goto out_nomap;
	}

	{
		add_mm_counter(&mm->anon_rss, 1);
		pte_t pte = mk_pte(pg, vma->vm_page_prot);
		// With no other user of the page or its slot, the write is settled here, and clearing the
		// flag skips do_wp_page. Otherwise the page is mapped read-only first and copied below.
		if ((flags & FAULT_FLAG_WRITE) && reuse_swap_page(pg)) {
			pte = pte_mkdirty(pte);
			if (vma->vm_flags & VM_WRITE)
				pte = pte_mkwrite(pte);
			flags &= ~FAULT_FLAG_WRITE;
		}
		set_pte_at(mm, address, page_table, pte);
		page_add_anon_rmap(pg, vma, address);
		mem_cgroup_commit_charge_swapin(pg, ptr);
		// Gives up the slot reference that the old entry held, now that the entry maps the page.
		// The cache may still keep the slot; it is released next if swap is short or the page is
		// locked in memory.
		swap_free(entry);
		if (vm_swap_full() || (vma->vm_flags & VM_LOCKED) || PageMlocked(pg))
			try_to_free_swap(pg);
		unlock_page(pg);

		if (flags & FAULT_FLAG_WRITE) {
			// The table lock is still held, as do_wp_page requires, and pte is the value just
			// stored, so its comparison holds unless another thread steps in.
			ret |= do_wp_page(mm, vma, address, page_table, pmd, ptl, pte);
			// On an error only the error bits are kept, so a major-fault flag from the read is not
			// reported along with it.
			if (ret & VM_FAULT_ERROR)
				ret &= VM_FAULT_ERROR;
			return ret;
		}
		update_mmu_cache(vma, address, pte);
		spin_unlock(ptl);
		return ret;
	}

out_nomap:
	mem_cgroup_cancel_charge_swapin(ptr);
	spin_unlock(ptl);
	unlock_page(pg);
	put_page(pg);
	return ret;
}

static int handle_pte_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *pte,
			    pmd_t *pmd, unsigned int flags)
{
	// Read without the lock, so this is only a snapshot for choosing the path. It is passed on as
	// the value to compare against under the lock.
	pte_t entry = *pte;
	spinlock_t *ptl = pte_lockptr(mm, pmd);

	if (!pte_mapped(entry)) {
		if (pte_none(entry)) {
			if (vma->vm_ops && vma->vm_ops->fault) {
				// The address is rounded down first. With 4 KiB pages, vm_start 0x10000, address
				// 0x12345 and vm_pgoff 4 give 2 + 4 = 6.
				unsigned long pgoff = (((address & PAGE_MASK) - vma->vm_start) >> PAGE_SHIFT) +
						      vma->vm_pgoff;
				return __do_fault(mm, vma, address, pmd, pgoff, flags, entry);
			}
			return do_anonymous_page(mm, vma, address, pte, pmd, ptl, flags);
		}
		if (pte_file(entry)) {
			if (unlikely(!(vma->vm_flags & VM_NONLINEAR))) {
				print_bad_pte(vma, address, entry, nullptr);
				return VM_FAULT_SIGBUS;
			}
			// The offset comes from the entry itself, because in a nonlinear region the address
			// does not determine which file page belongs there.
			return __do_fault(mm, vma, address, pmd, pte_to_pgoff(entry),
					  flags | FAULT_FLAG_NONLINEAR, entry);
		}
		return vm_do_swap_page(mm, vma, address, pte, pmd, flags, entry);
	}

	spin_lock(ptl);
	if (unlikely(pte_val(*pte) != pte_val(entry))) {
		spin_unlock(ptl);
		return 0;
	}
	if (flags & FAULT_FLAG_WRITE) {
		// do_wp_page takes over the held lock and releases it, so there is no unlock on this
		// return.
		if (!pte_write(entry))
			return do_wp_page(mm, vma, address, pte, pmd, ptl, entry);
		entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	if (ptep_set_access_flags(vma, address, pte, entry, flags & FAULT_FLAG_WRITE)) {
		update_mmu_cache(vma, address, entry);
	} else if (flags & FAULT_FLAG_WRITE) {
		// A stale read-only translation; the entry was already right.
		flush_tlb_page(vma, address);
	}
	spin_unlock(ptl);
	return 0;
}

extern "C" int handle_mm_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address,
			       unsigned int flags)
{
	__set_current_state(TASK_RUNNING);
	count_vm_event(PGFAULT);

	// Huge page regions have their own table layout, so they leave before any ordinary levels are
	// allocated.
	if (unlikely(vma->vm_flags & VM_HUGETLB))
		return hugetlb_fault(mm, vma, address, flags);

	pmd_t *pmd = vm_pmd_alloc_at(mm, address);
	if (!pmd)
		return VM_FAULT_OOM;
	if (pmd_none(*pmd) && __pte_alloc(mm, pmd, address))
		return VM_FAULT_OOM;
	pte_t *pte = pte_offset_map(pmd, address);
	return handle_pte_fault(mm, vma, address, pte, pmd, flags);
}

extern "C" void print_vma_addr(const char *prefix, unsigned long ip)
{
	mm_struct *mm = current_mm();

	// Not from atomic context: the region lookup needs mmap_sem.
	if (!mm || (preempt_count() & ~PREEMPT_ACTIVE))
		return;
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, ip);
	// find_vma gives the first region that ends above ip, which may begin above it too; the start
	// test rejects an address lying in a hole.
	if (vma && vma->vm_file && vma->vm_start <= ip) {
		// The path as d_path forms it, so a deleted file shows so.
		char *buf = (char *)__get_free_page(GFP_KERNEL);
		if (buf) {
			const char *p = d_path(&vma->vm_file->f_path, buf, PAGE_SIZE);
			if (IS_ERR(p))
				p = "?";
			// Keeps the part after the last slash: /usr/lib/libfoo.so prints as libfoo.so,
			// followed by the region's start and length in hex.
			if (const char *s = strrchr(p, '/'))
				p = s + 1;
			printk("%s%s[%lx+%lx]", prefix, p, vma->vm_start, vma->vm_end - vma->vm_start);
			free_page((unsigned long)buf);
		}
	}
	up_read(&mm->mmap_sem);
}
