// Protection and cache-type changes of kernel mappings, page by page:
// large direct-mapping pages are split only where a change needs it, the
// direct mapping and the kernel-image mapping of a frame are kept alike,
// and a few protections are never given up.
#include "asm/cacheflush.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/pat.h"
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "asm/sections.h"
#include "asm/setup.h"
#include "asm/tlbflush.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/vmalloc.h"

// Changes attribute bits in kernel page tables and flushes what becomes stale. The exported calls
// reduce to change_page_attr_set_clr, which fills one cpa_request and loops over it. Each step
// handles one 4 KB entry or the part of a large page that can stay whole, reports its frame and
// page count in the request, and may repeat the change on the frame's other mappings. cpa_lock
// covers the entry change of a step, with pgd_lock nested inside for large pages. Calls that
// reserve memory types do so before going uncached and free them only after write-back is
// restored.
#define PA_FILE "arch/x86/mm/pageattr.cc"
#define CPA_FLUSHTLB 0x1
#define CPA_ARRAY 0x2
#define CPA_PAGES_ARRAY 0x4
#define CPA_ANY_ARRAY (CPA_ARRAY | CPA_PAGES_ARRAY)

// Carries state between steps. numpages goes in as the pages wanted and comes out as the pages
// handled; pfn comes out as the first frame handled, for the alias step. vaddr points to a running
// address that is advanced in place, or with CPA_ARRAY to the array that curpage indexes; with
// CPA_PAGES_ARRAY the address comes from pages instead.
struct cpa_request {
	unsigned long *vaddr;
	pgprot_t mask_set;
	pgprot_t mask_clr;
	int numpages;
	int flags;
	unsigned long pfn;
	unsigned force_split : 1;
	int curpage;
	page **pages;
};

// Serialises entry changes. split_large_page drops it to allocate, so entries looked up before
// that must be checked again.
static DEFINE_SPINLOCK(cpa_lock);

#define _PAGE_CACHE_MASK (_PAGE_PCD | _PAGE_PWT)

static inline bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}

static unsigned long highmap_start_pfn(void) { return __pa_symbol(_text) >> PAGE_SHIFT; }

static unsigned long highmap_end_pfn(void)
{
	// Rounding up to 2 MB counts the rest of the last large page as image: an end at physical
	// 0x1a34000 gives frame 0x1c00.
	return ((__pa_symbol(_brk_end) + PMD_SIZE - 1) & PMD_MASK) >> PAGE_SHIFT;
}

// In the direct mapping below the end of what is mapped there.
static bool in_direct_map(unsigned long addr)
{
	return within(addr, PAGE_OFFSET, PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT));
}

extern "C" void clflush_cache_range(void *vaddr, unsigned int size)
{
	unsigned line = boot_cpu_data.clflush_size ? boot_cpu_data.clflush_size : 64;
	char *p = (char *)vaddr, *end = p + size - 1;

	// The fences keep the flushes after earlier stores and before later ones.
	__asm__ __volatile__("mfence" ::: "memory");
	for (; p < end; p += line)
		__asm__ __volatile__("clflush %0" : "+m"(*(volatile char *)p));
	// Stepping from an unaligned start can miss the last line. With 64-byte lines, 0x40 bytes at
	// 0x1030 end at 0x106f: the loop flushes only the line at 0x1000, this the one at 0x1040.
	__asm__ __volatile__("clflush %0" : "+m"(*(volatile char *)end));
	__asm__ __volatile__("mfence" ::: "memory");
}

static void __cpa_flush_all(void *arg)
{
	unsigned long cache = (unsigned long)arg;
	__flush_tlb_all();
	// Processors before family 4 have no wbinvd instruction.
	if (cache && boot_cpu_data.family >= 4)
		native_wbinvd();
}

// Every processor drops its translations. With interrupts off only a
// lone processor can be flushed (there is no one else to ask).
static void cpa_flush_all(unsigned long cache)
{
	if (irqs_disabled()) {
		BUG_ON(num_online_cpus() > 1);
		__cpa_flush_all((void *)cache);
		return;
	}
	(void)on_each_cpu(__cpa_flush_all, (void *)cache, 1);
}

static void __cpa_flush_range(void *) { __flush_tlb_all(); }

static void cpa_flush_range(unsigned long start, int numpages, int cache)
{
	WARN_ON_AT(start & ~PAGE_MASK, PA_FILE, __LINE__);
	if (irqs_disabled()) {
		BUG_ON(num_online_cpus() > 1);
		__cpa_flush_range(nullptr);
	} else {
		(void)on_each_cpu(__cpa_flush_range, nullptr, 1);
	}
	if (!cache)
		return;
	for (int i = 0; i < numpages; i++) {
		unsigned long addr = start + (unsigned long)i * PAGE_SIZE;
		int level;
		pte_t *pte = lookup_address(addr, &level);
		// A clflush through an address without a present entry would fault, so holes are skipped.
		// One processor is enough here, as clflush reaches the caches of the others too.
		if (pte && (pte_val(*pte) & _PAGE_PRESENT))
			clflush_cache_range((void *)addr, PAGE_SIZE);
	}
}

// The address of element i of an address or page array.
static unsigned long array_address(unsigned long *addrs, page **pages, int i)
{
	return pages ? (unsigned long)page_address(pages[i]) : addrs[i];
}

static void cpa_flush_array(unsigned long *start, page **pages, int numpages, int cache)
{
	// From 1024 pages (4 MB) on, one write-back of the whole cache replaces some 65536 single
	// flushes at 64 bytes a line.
	bool wbinvd = cache && numpages >= 1024;
	if (irqs_disabled()) {
		BUG_ON(num_online_cpus() > 1);
		__cpa_flush_all((void *)(unsigned long)wbinvd);
	} else {
		(void)on_each_cpu(__cpa_flush_all, (void *)(unsigned long)wbinvd, 1);
	}
	if (!cache || wbinvd)
		return;
	for (int i = 0; i < numpages; i++) {
		int level;
		unsigned long a = array_address(start, pages, i);
		pte_t *pte = lookup_address(a, &level);
		if (pte && (pte_val(*pte) & _PAGE_PRESENT))
			clflush_cache_range((void *)a, PAGE_SIZE);
	}
}

// Bits that may never be granted to this address and frame.
static pgprotval_t static_protections(pgprotval_t prot, unsigned long address, unsigned long pfn)
{
	pgprotval_t forbidden = 0;
	// Frames 160 to 255 are physical 640 KB to 1 MB, the legacy BIOS area, which stays executable.
	if (within(pfn, 160, 256))
		forbidden |= _PAGE_NX;
	if (within(address, (unsigned long)_text, (unsigned long)_etext))
		forbidden |= _PAGE_NX;
	// Tested by frame rather than by address, so read-only data cannot be made writable through
	// the direct mapping either.
	if (within(pfn, __pa_symbol(__start_rodata) >> PAGE_SHIFT,
		   __pa_symbol(__end_rodata) >> PAGE_SHIFT))
		forbidden |= _PAGE_RW;
	// Forbidden bits are dropped without an error: set_memory_rw on read-only data returns 0 and
	// the entry stays read-only.
	return prot & ~forbidden;
}

// Walks the kernel tables and returns the entry where the walk ends, cast to pte_t whatever its
// size; level tells which size it is and means something only when the result is not null. The
// entry may be non-present, and a 4 KB one may be empty, so callers test its value.
extern "C" pte_t *lookup_address(unsigned long address, int *level)
{
	pgd_t *pgd = pgd_offset_k(address);
	*level = PG_LEVEL_NONE;
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud))
		return nullptr;
	*level = PG_LEVEL_1G;
	if (pud_large(*pud) || !pud_present(*pud))
		return (pte_t *)pud;
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return nullptr;
	*level = PG_LEVEL_2M;
	if (pmd_large(*pmd) || !pmd_present(*pmd))
		return (pte_t *)pmd;
	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, address);
}

// Tries to serve the request without splitting. Returns 0 when the pages counted in cpa->numpages
// are done, 1 when the caller must split, and a negative error otherwise.
static int try_preserve_large_page(pte_t *kpte, unsigned long address, cpa_request *cpa)
{
	if (cpa->force_split)
		return 1;

	int level;
	spin_guard_irqsave g(&pgd_lock);
	pte_t *tmp = lookup_address(address, &level);
	// The caller's lookup ran without pgd_lock. If the entry was replaced since, 1 leads to
	// split_large_page, which finds the same mismatch and has the caller look again.
	if (tmp != kpte)
		return 1;

	unsigned long psize, pmask;
	if (level == PG_LEVEL_2M) {
		psize = PMD_SIZE;
		pmask = PMD_MASK;
	} else if (level == PG_LEVEL_1G) {
		psize = PUD_SIZE;
		pmask = PUD_MASK;
	} else {
		return -EINVAL;
	}

	// Trims the request to this large page: from 0x405000 in a 2 MB page the next page is at
	// 0x600000, so 507 pages remain. A request for 600 does 507 now and 93 in the next step.
	unsigned long nextpage_addr = (address + psize) & pmask;
	unsigned long numpages = (nextpage_addr - address) >> PAGE_SHIFT;
	if (numpages < (unsigned long)cpa->numpages)
		cpa->numpages = (int)numpages;

	pgprotval_t old_prot = pte_val(*kpte) & PTE_FLAGS_MASK;
	pgprotval_t req = (old_prot & ~pgprot_val(cpa->mask_clr)) | pgprot_val(cpa->mask_set);
	// The entry holds the large page's first frame; the offset inside the page leads to the frame
	// of address.
	unsigned long pfn = pte_pfn(*kpte) + ((address & (psize - 1)) >> PAGE_SHIFT);
	cpa->pfn = pfn;
	pgprotval_t new_prot = static_protections(req, address, pfn);

	// A page further on with other fixed protections needs its own entry.
	unsigned long addr = address + PAGE_SIZE;
	pfn++;
	for (int i = 1; i < cpa->numpages; i++, addr += PAGE_SIZE, pfn++)
		if (static_protections(req, addr, pfn) != new_prot)
			return 1;

	// The bits are already as wanted, so the pages count as done with no split and no flush.
	if (new_prot == old_prot)
		return 0;
	// Only a request covering the whole large page, from its first address on, may rewrite the
	// entry in place.
	if (address != (address & pmask) || (unsigned long)cpa->numpages != psize >> PAGE_SHIFT)
		return 1;
	pteval_t v = (pte_val(*kpte) & PTE_PFN_MASK) | (new_prot & __supported_pte_mask);
	set_pte(kpte, __pte(v));
	cpa->flags |= CPA_FLUSHTLB;
	return 0;
}

// cpa_lock held; dropped around the allocation.
static int split_large_page(pte_t *kpte, unsigned long address) __requires(cpa_lock)
{
	// A GFP_KERNEL allocation may sleep, which is not allowed under a spinlock.
	spin_unlock(&cpa_lock);
	page *base = alloc_pages(GFP_KERNEL, 0);
	spin_lock(&cpa_lock);
	if (!base)
		return -ENOMEM;

	unsigned long flags;
	int level;
	spin_lock_irqsave(&pgd_lock, flags);
	pte_t *tmp = lookup_address(address, &level);
	// Another processor changed the entry while the lock was dropped. The spare page goes back,
	// and 0 makes the caller look up the address again.
	if (tmp != kpte) {
		spin_unlock_irqrestore(&pgd_lock, flags);
		__free_pages(base, 0);
		return 0;
	}

	pte_t *pbase = (pte_t *)page_address(base);
	// In a 4 KB entry the PSE bit position selects the PAT type instead, so it must not be carried
	// over.
	pgprotval_t ref_prot = pte_val(*kpte) & PTE_FLAGS_MASK & ~_PAGE_PSE;
	unsigned long pfn = pte_pfn(*kpte), pfninc = 1;
	// A 1 GB page becomes 512 entries of 2 MB, still marked large and 512 frames apart; a 2 MB
	// page becomes 512 entries of 4 KB, one frame apart.
	if (level == PG_LEVEL_1G) {
		pfninc = PMD_SIZE >> PAGE_SHIFT;
		ref_prot |= _PAGE_PSE;
	}
	for (int i = 0; i < PTRS_PER_PTE; i++, pfn += pfninc)
		pbase[i] = __pte((pfn << PAGE_SHIFT) | ref_prot);

	// The table is filled before it is linked in, so a processor walking it at any moment finds
	// the same frames. The upper entry is permissive because the processor combines the rights of
	// all levels, and the new entries carry the limits.
	set_pte(kpte, __pte(__pa(pbase) | (_KERNPG_TABLE & __supported_pte_mask)));
	// Flushes this processor only; __change_page_attr flushes the others after the split.
	__flush_tlb_all();
	spin_unlock_irqrestore(&pgd_lock, flags);

	// The counters take pgd_lock themselves.
	if (within(address, PAGE_OFFSET, PAGE_OFFSET + (max_low_pfn_mapped << PAGE_SHIFT)) ||
	    within(address, (unsigned long)__va(1UL << 32), PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT))) {
		// One page of the old size goes and 512 of the next smaller size come. Splits outside the
		// direct mapping are not counted.
		update_page_count(level, -1UL);
		update_page_count(level - 1, PTRS_PER_PTE);
	}
	return 0;
}

static unsigned long cpa_address(const cpa_request *cpa)
{
	if (cpa->flags & CPA_PAGES_ARRAY)
		return (unsigned long)page_address(cpa->pages[cpa->curpage]);
	if (cpa->flags & CPA_ARRAY)
		return cpa->vaddr[cpa->curpage];
	return *cpa->vaddr;
}

static int __cpa_process_fault(cpa_request *cpa, unsigned long vaddr, bool primary)
{
	// A missing alias is no error. numpages stays as it was, so the rest of the alias counts as
	// done.
	if (!primary)
		return 0;
	// Holes of the direct mapping count as done.
	if (in_direct_map(vaddr)) {
		cpa->numpages = 1;
		// The frame is worked out from the address, as there is no entry to read, so that the
		// alias step can still reach an image mapping of it.
		cpa->pfn = __pa(vaddr) >> PAGE_SHIFT;
		return 0;
	}
	WARN_AT(1, PA_FILE, __LINE__, KERN_WARNING "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr,
	     *cpa->vaddr);
	return -EFAULT;
}

// Performs one step at the current address, looping until a 4 KB entry is changed, a large page
// can be kept, or an error occurs.
static int __change_page_attr(cpa_request *cpa, bool primary) __requires(cpa_lock)
{
	unsigned long address = cpa_address(cpa);
	for (;;) {
		int level;
		pte_t *kpte = lookup_address(address, &level);
		// Only an all-zero entry counts as missing. One made non-present by set_memory_np normally
		// still holds its frame and can be changed further.
		if (!kpte || !pte_val(*kpte))
			return __cpa_process_fault(cpa, address, primary);

		if (level == PG_LEVEL_4K) {
			pte_t old = *kpte;
			unsigned long pfn = pte_pfn(old);
			pgprotval_t prot = pte_val(old) & PTE_FLAGS_MASK;
			// Clearing comes before setting, so a bit in both masks ends up set. _set_memory_wc
			// relies on this: it clears PCD and PWT and sets PWT in a single write.
			prot = (prot & ~pgprot_val(cpa->mask_clr)) | pgprot_val(cpa->mask_set);
			prot = static_protections(prot, address, pfn) & __supported_pte_mask;
			pte_t next = __pte((pfn << PAGE_SHIFT) | prot);
			cpa->pfn = pfn;
			// An unchanged entry asks for no flush, so repeating a request is cheap.
			if (pte_val(next) != pte_val(old)) {
				set_pte(kpte, next);
				cpa->flags |= CPA_FLUSHTLB;
			}
			cpa->numpages = 1;
			return 0;
		}

		int r = try_preserve_large_page(kpte, address, cpa);
		if (r <= 0)
			return r;
		// After a split the loop looks up the next smaller size. Changing one page inside a 1 GB
		// page can take two rounds, to 2 MB and then to 4 KB.
		TRY(split_large_page(kpte, address));
		// Other processors may still hold the large translation, so all drop it before the smaller
		// entries are changed.
		cpa_flush_all(0);
	}
}

static int __change_page_attr_set_clr(cpa_request *cpa, bool checkalias);

// Repeats the step just done on the frame's other mappings. It relies on cpa->pfn and
// cpa->numpages from that step, and on the address not having been advanced yet.
static int cpa_process_alias(cpa_request *cpa)
{
	unsigned long pfn = cpa->pfn;
	if (pfn >= max_pfn_mapped)
		return 0;
	// Frames between the end of the low mapping and 4 GB are a gap in the direct mapping, so there
	// is nothing to keep alike.
	if (within(pfn, max_low_pfn_mapped, 1UL << (32 - PAGE_SHIFT)))
		return 0;

	unsigned long vaddr = cpa_address(cpa);
	if (!in_direct_map(vaddr)) {
		unsigned long laddr = (unsigned long)__va(pfn << PAGE_SHIFT);
		cpa_request alias = *cpa;
		alias.vaddr = &laddr;
		// The copy is a plain range starting at laddr, whatever form the original had, with as
		// many pages as the step covered.
		alias.flags &= ~CPA_ANY_ARRAY;
		// Passing false keeps an alias from looking for aliases of its own, which would recurse
		// without end.
		int r = __change_page_attr_set_clr(&alias, false);
		// The caller flushes for the alias too, even if its own
		// mapping had the bits already.
		cpa->flags |= alias.flags & CPA_FLUSHTLB;
		if (r)
			return r;
	}

	// The image mapping of a frame of the kernel image; it may hold a
	// hole, so its result does not count.
	if (!within(vaddr, (unsigned long)_text, _brk_end) &&
	    within(pfn, highmap_start_pfn(), highmap_end_pfn())) {
		// Converts the frame to its image address; with phys_base 0, frame 0x1000 lies 0x1000000
		// above __START_KERNEL_map.
		unsigned long temp = (pfn << PAGE_SHIFT) + __START_KERNEL_map - phys_base;
		cpa_request alias = *cpa;
		alias.vaddr = &temp;
		alias.flags &= ~CPA_ANY_ARRAY;
		(void)__change_page_attr_set_clr(&alias, false);
		cpa->flags |= alias.flags & CPA_FLUSHTLB;
	}
	return 0;
}

static int __change_page_attr_set_clr(cpa_request *cpa, bool checkalias)
{
	int numpages = cpa->numpages;
	while (numpages) {
		// Array elements need not be adjacent, so they go one at a time; a range offers all that
		// is left, and the step cuts it down.
		cpa->numpages = (cpa->flags & CPA_ANY_ARRAY) ? 1 : numpages;
		spin_lock(&cpa_lock);
		int r = __change_page_attr(cpa, checkalias);
		spin_unlock(&cpa_lock);
		if (r)
			return r;
		if (checkalias) {
			TRY(cpa_process_alias(cpa));
		}
		// The loop ends only at exactly zero, so a step claiming more pages than remain would
		// carry it past the end.
		BUG_ON(cpa->numpages > numpages);
		numpages -= cpa->numpages;
		if (cpa->flags & CPA_ANY_ARRAY)
			cpa->curpage++;
		else
			*cpa->vaddr += (unsigned long)cpa->numpages * PAGE_SIZE;
	}
	return 0;
}

// array: 0 a range from *addr, CPA_ARRAY the addresses at addr,
// CPA_PAGES_ARRAY the pages' direct-mapping addresses.
static int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
				    pgprot_t mask_clr, int force_split, int array, page **pages = nullptr)
{
	pgprotval_t set = pgprot_val(mask_set) & __supported_pte_mask;
	pgprotval_t clr = pgprot_val(mask_clr) & __supported_pte_mask;
	// Bits the processor lacks were masked out above, so set_memory_nx without NX support ends
	// here with 0. A forced split goes on with empty masks.
	if (!set && !clr && !force_split)
		return 0;
	if (numpages <= 0)
		return 0;

	bool unaligned = false;
	unsigned long no_addr = 0;
	if (array == CPA_PAGES_ARRAY) {
		// Gives the later reads of *addr something valid to read, since callers pass a null addr
		// in this mode.
		addr = &no_addr;	/* pages are aligned */
	} else if (array) {
		for (int i = 0; i < numpages; i++) {
			unaligned |= (addr[i] & ~PAGE_MASK) != 0;
			// Rounds the caller's own array, which therefore holds page-aligned addresses
			// afterwards.
			addr[i] &= PAGE_MASK;
		}
	} else {
		unaligned = (*addr & ~PAGE_MASK) != 0;
		*addr &= PAGE_MASK;
	}
	WARN_ON_ONCE_AT(unaligned, PA_FILE, __LINE__);

	vm_unmap_aliases();

	cpa_request cpa = {};
	cpa.vaddr = addr;
	cpa.numpages = numpages;
	cpa.mask_set = __pgprot(set);
	cpa.mask_clr = __pgprot(clr);
	cpa.flags = array;
	cpa.curpage = 0;
	cpa.pages = array == CPA_PAGES_ARRAY ? pages : nullptr;
	cpa.force_split = force_split ? 1 : 0;

	// A no-execute change alone concerns only the mapping named.
	bool checkalias = (set | clr) != _PAGE_NX;
	// For a range the loop advances *addr, so the start is saved for the flush.
	unsigned long start = *addr;
	int ret = __change_page_attr_set_clr(&cpa, checkalias);

	if (!(cpa.flags & CPA_FLUSHTLB))
		return ret;

	// Cached lines matter only when a page leaves write-back; on the way back the TLB flush is
	// enough.
	int cache = (set & _PAGE_CACHE_MASK) != 0;
	if (!ret && boot_cpu_has(X86_FEATURE_CLFLSH)) {
		if (array)
			cpa_flush_array(addr, cpa.pages, numpages, cache);
		else
			cpa_flush_range(start, numpages, cache);
	} else {
		// Reached after an error, when only part of the range may have changed, or when clflush
		// does not exist.
		cpa_flush_all(cache);
	}
	return ret;
}

static int change_page_attr_set(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
	return change_page_attr_set_clr(addr, numpages, mask, __pgprot(0), 0, array);
}

static int change_page_attr_clear(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
	return change_page_attr_set_clr(addr, numpages, __pgprot(0), mask, 0, array);
}

extern "C" {
int _set_memory_uc(unsigned long addr, int numpages)
{
	// PCD without PWT selects uncached-minus, the type the public callers reserve.
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_PCD), 0);
}

int _set_memory_wc(unsigned long addr, int numpages)
{
	// Works on a copy because the first pass advances the address it is given. The second pass
	// starts only when every page is already uncached.
	unsigned long a = addr;
	int ret = change_page_attr_set(&a, numpages, __pgprot(_PAGE_PCD), 0);
	if (!ret)
		ret = change_page_attr_set_clr(&addr, numpages, __pgprot(_PAGE_PWT),
					       __pgprot(_PAGE_CACHE_MASK), 0, 0);
	return ret;
}

int _set_memory_wb(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_CACHE_MASK), 0);
}

// The public forms reserve the physical range's memory type first, so an
// uncached page cannot meet a write-back mapping of the same memory.
int set_memory_uc(unsigned long addr, int numpages)
{
	// __pa holds only for direct-mapping and kernel-image addresses, so other addresses must not
	// be passed here.
	u64 start = __pa(addr), end = start + (u64)numpages * PAGE_SIZE;
	if (reserve_memtype(start, end, _PAGE_CACHE_UC_MINUS, nullptr))
		return -EINVAL;
	int ret = _set_memory_uc(addr, numpages);
	if (ret)
		free_memtype(start, end);
	return ret;
}

// Without PAT no write-combining type exists: uncached-minus stands in.
int set_memory_wc(unsigned long addr, int numpages) { return set_memory_uc(addr, numpages); }

int set_memory_wb(unsigned long addr, int numpages)
{
	// The entries change first: while any may still be uncached, the reservation has to stay, so a
	// failure keeps it.
	int ret = _set_memory_wb(addr, numpages);
	if (ret)
		return ret;
	free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
	return 0;
}

int set_memory_array_uc(unsigned long *addr, int addrinarray)
{
	for (int i = 0; i < addrinarray; i++) {
		if (reserve_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE, _PAGE_CACHE_UC_MINUS, nullptr)) {
			// Element i got no reservation, so the count drops first: a failure at 3 frees 2, 1
			// and 0.
			while (--i >= 0)
				free_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE);
			return -EINVAL;
		}
	}
	return change_page_attr_set(addr, addrinarray, __pgprot(_PAGE_PCD), CPA_ARRAY);
}

int set_memory_array_wb(unsigned long *addr, int addrinarray)
{
	int ret = change_page_attr_clear(addr, addrinarray, __pgprot(_PAGE_CACHE_MASK), CPA_ARRAY);
	if (ret)
		return ret;
	for (int i = 0; i < addrinarray; i++)
		free_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE);
	return 0;
}

// Each page's type is reserved before any entry changes; a failure gives
// back every reservation.
int set_pages_array_uc(page **pages, int addrinarray)
{
	// Declared outside the loop because undo needs it: it is the failing index after a refused
	// reservation, or the full count after a failed change, which releases everything.
	int i = 0;
	for (; i < addrinarray; i++) {
		u64 start = page_to_pfn(pages[i]) << PAGE_SHIFT;
		if (reserve_memtype(start, start + PAGE_SIZE, _PAGE_CACHE_UC_MINUS, nullptr))
			goto undo;
	}
	if (!change_page_attr_set_clr(nullptr, addrinarray, __pgprot(_PAGE_PCD), __pgprot(0), 0, CPA_PAGES_ARRAY,
				      pages))
		return 0;
undo:
	while (--i >= 0) {
		u64 start = page_to_pfn(pages[i]) << PAGE_SHIFT;
		free_memtype(start, start + PAGE_SIZE);
	}
	return -EINVAL;
}

int set_pages_array_wb(page **pages, int addrinarray)
{
	int ret = change_page_attr_set_clr(nullptr, addrinarray, __pgprot(0), __pgprot(_PAGE_CACHE_MASK), 0,
					   CPA_PAGES_ARRAY, pages);
	// Some entries may still be uncached after a failure, so all the reservations are kept.
	if (ret)
		return ret;
	for (int i = 0; i < addrinarray; i++) {
		u64 start = page_to_pfn(pages[i]) << PAGE_SHIFT;
		free_memtype(start, start + PAGE_SIZE);
	}
	return 0;
}

int set_memory_x(unsigned long addr, int numpages)
{
	// addr is this function's own copy, so advancing it in the loop does not reach the caller. The
	// other range calls work the same way.
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

int set_memory_nx(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

int set_memory_ro(unsigned long addr, int numpages)
{
	// Clearing RW also reaches the frame's other kernel mappings, since only a change of NX alone
	// skips the alias step.
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

int set_memory_np(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_PRESENT), 0);
}

int set_memory_4k(unsigned long addr, int numpages)
{
	// Changes no bits. force_split gets past the early return and makes try_preserve_large_page
	// refuse, so each page ends up with its own 4 KB entry, and the splits do their own flushing.
	return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(0), 1, 0);
}

// The page forms go through the direct-mapping address, so the pages must be contiguous and have
// one.
int set_pages_uc(page *page, int numpages) { return set_memory_uc((unsigned long)page_address(page), numpages); }

int set_pages_wb(page *page, int numpages) { return set_memory_wb((unsigned long)page_address(page), numpages); }

int set_pages_x(page *page, int numpages)
{
	return set_memory_x((unsigned long)page_address(page), numpages);
}

int set_pages_nx(page *page, int numpages)
{
	return set_memory_nx((unsigned long)page_address(page), numpages);
}

int set_pages_ro(page *page, int numpages)
{
	return set_memory_ro((unsigned long)page_address(page), numpages);
}

int set_pages_rw(page *page, int numpages)
{
	return set_memory_rw((unsigned long)page_address(page), numpages);
}
}
