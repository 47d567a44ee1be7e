// Page attributes on the real direct mapping: one read-only page inside a
// large page splits it, its neighbours keep what they had, the counters
// follow the split, and the page becomes writable again; a text page
// never gets no-execute; an alias-only change is flushed.
#include "asm/cacheflush.h"
#include "asm/page.h"
#include "asm/pat.h"
#include "asm/pgtable.h"
#include "asm/sections.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/errno.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

static pteval_t entry_of(unsigned long addr, int *level)
{
	pte_t *pte = lookup_address(addr, level);
	return pte ? pte_val(*pte) : 0;
}

KTEST(pageattr_ro_page_splits_its_large_page)
{
	// A whole 2 MiB block: a single page may come from memory split
	// before (the freed start-up code lies in 4 KiB pages).
	page *pg = alloc_pages(GFP_KERNEL, 9);
	KEXPECT(pg);
	if (!pg)
		return;
	unsigned long addr = (unsigned long)page_address(pg);
	int level;
	pteval_t large = entry_of(addr, &level);
	if (level < PG_LEVEL_2M) {
		__free_pages(pg, 9);
		KTEST_SKIP("the page is mapped with 4 KiB pages already");
	}
	unsigned long n4k = direct_map_pages(PG_LEVEL_4K), n2m = direct_map_pages(PG_LEVEL_2M);
	// The 4 KiB entries a split of the 2 MiB page around addr must produce.
	unsigned long base = addr & PMD_MASK;
	unsigned long base_pfn = (__pa(base)) >> PAGE_SHIFT;
	pteval_t flags = (large & PTE_FLAGS_MASK) & ~_PAGE_PSE;

	KEXPECT(set_memory_ro(addr, 1) == 0);
	int l;
	pteval_t mine = entry_of(addr, &l);
	KEXPECT(l == PG_LEVEL_4K);
	KEXPECT(mine == ((__pa(addr) & PTE_PFN_MASK) | (flags & ~_PAGE_RW)));
	int same = 0;
	for (unsigned long i = 0; i < PTRS_PER_PTE; i++) {
		unsigned long a = base + i * PAGE_SIZE;
		if (a == addr)
			continue;
		pteval_t e = entry_of(a, &l);
		if (l == PG_LEVEL_4K && e == (((base_pfn + i) << PAGE_SHIFT) | flags))
			same++;
	}
	KEXPECT(same == PTRS_PER_PTE - 1);
	if (level == PG_LEVEL_2M) {
		KEXPECT(direct_map_pages(PG_LEVEL_2M) == n2m - 1);
		KEXPECT(direct_map_pages(PG_LEVEL_4K) == n4k + PTRS_PER_PTE);
	}
	// The processor refuses the write now.
	unsigned long v = 0x5a;
	KEXPECT(probe_kernel_write((void *)addr, &v, sizeof(v)) == -EFAULT);

	// Forcing 4 KiB pages where they are already changes nothing.
	KEXPECT(set_memory_4k(addr, 1) == 0);
	KEXPECT(entry_of(addr, &l) == mine);

	KEXPECT(set_memory_rw(addr, 1) == 0);
	KEXPECT(entry_of(addr, &l) == ((__pa(addr) & PTE_PFN_MASK) | flags));
	KEXPECT(probe_kernel_write((void *)addr, &v, sizeof(v)) == 0);
	__free_pages(pg, 9);
}

// A change over a whole 2 MiB page keeps it large; read-only data never
// becomes writable through its direct-mapping alias.
KTEST(pageattr_whole_large_page_kept_rodata_alias_kept)
{
	page *pg = alloc_pages(GFP_KERNEL, 9);
	KEXPECT(pg);
	if (!pg)
		return;
	unsigned long addr = (unsigned long)page_address(pg);
	int level, l;
	pteval_t large = entry_of(addr, &level);
	if (level != PG_LEVEL_2M || (addr & ~PMD_MASK)) {
		__free_pages(pg, 9);
		KTEST_SKIP("the block is not one 2 MiB page");
	}
	unsigned long n4k = direct_map_pages(PG_LEVEL_4K), n2m = direct_map_pages(PG_LEVEL_2M);
	KEXPECT(set_memory_ro(addr, PTRS_PER_PTE) == 0);
	KEXPECT(entry_of(addr, &l) == (large & ~(pteval_t)_PAGE_RW) && l == PG_LEVEL_2M);
	KEXPECT(direct_map_pages(PG_LEVEL_2M) == n2m && direct_map_pages(PG_LEVEL_4K) == n4k);
	KEXPECT(set_memory_rw(addr, PTRS_PER_PTE) == 0);
	KEXPECT(entry_of(addr, &l) == large && l == PG_LEVEL_2M);
	__free_pages(pg, 9);

	unsigned long ro = (unsigned long)__va(__pa_symbol(__start_rodata));
	// Any change there drops the write permission (the tests run before
	// the image is write-protected, when the alias may still be writable).
	KEXPECT(set_memory_rw(ro, 1) == 0);
	pteval_t after = entry_of(ro, &level);
	KEXPECT((after & _PAGE_PRESENT) && !(after & _PAGE_RW));
}

KTEST(pageattr_kernel_text_stays_executable)
{
	unsigned long text = (unsigned long)_text + PAGE_SIZE;
	int level;
	pteval_t before = entry_of(text, &level);
	KEXPECT(!(before & _PAGE_NX));
	KEXPECT(set_memory_nx(text, 1) == 0);
	KEXPECT(entry_of(text, &level) == before);
}

// The cache types: uncached sets PCD on the page alone, write-back clears
// both cache bits again; the address and page array forms change each
// listed page and none between them.
KTEST(pageattr_cache_types_single_and_array)
{
	page *pg = alloc_pages(GFP_KERNEL, 2);
	KEXPECT(pg);
	if (!pg)
		return;
	unsigned long base = (unsigned long)page_address(pg);
	int l;
	auto cache = [&](unsigned long a) { return entry_of(a, &l) & _PAGE_CACHE_MASK; };
	KEXPECT(set_memory_uc(base, 1) == 0);
	KEXPECT(cache(base) == _PAGE_PCD);
	KEXPECT(cache(base + PAGE_SIZE) == 0);
	KEXPECT(set_memory_wb(base, 1) == 0);
	KEXPECT(cache(base) == 0);
	KEXPECT(set_pages_uc(pg + 1, 1) == 0);
	KEXPECT(cache(base + PAGE_SIZE) == _PAGE_PCD);
	KEXPECT(set_pages_wb(pg + 1, 1) == 0);
	KEXPECT(cache(base + PAGE_SIZE) == 0);

	unsigned long pages[] = {base + 3 * PAGE_SIZE, base};
	KEXPECT(set_memory_array_uc(pages, 2) == 0);
	KEXPECT(cache(base) == _PAGE_PCD);
	KEXPECT(cache(base + PAGE_SIZE) == 0);
	KEXPECT(cache(base + 2 * PAGE_SIZE) == 0);
	KEXPECT(cache(base + 3 * PAGE_SIZE) == _PAGE_PCD);
	KEXPECT(set_memory_array_wb(pages, 2) == 0);
	KEXPECT(cache(base) == 0);
	KEXPECT(cache(base + 3 * PAGE_SIZE) == 0);

	page *descs[] = {pg + 2, pg};
	KEXPECT(set_pages_array_uc(descs, 2) == 0);
	KEXPECT(cache(base) == _PAGE_PCD);
	KEXPECT(cache(base + PAGE_SIZE) == 0);
	KEXPECT(cache(base + 2 * PAGE_SIZE) == _PAGE_PCD);
	KEXPECT(cache(base + 3 * PAGE_SIZE) == 0);
	KEXPECT(set_pages_array_wb(descs, 2) == 0);
	KEXPECT(cache(base) == 0);
	KEXPECT(cache(base + 2 * PAGE_SIZE) == 0);

	// A page of an untouched large page needs no change and must not
	// swallow the next element of the array.
	page *big = alloc_pages(GFP_KERNEL, 9);
	KEXPECT(big);
	if (big) {
		unsigned long big_addr = (unsigned long)page_address(big);
		int level;
		pteval_t large = entry_of(big_addr, &level);
		if (level >= PG_LEVEL_2M) {
			page *mixed[] = {big, pg};
			KEXPECT(set_pages_uc(pg, 1) == 0);
			KEXPECT(set_pages_array_wb(mixed, 2) == 0);
			KEXPECT(cache(base) == 0);
			KEXPECT(entry_of(big_addr, &level) == large);
		}
		__free_pages(big, 9);
	}
	__free_pages(pg, 2);
}

// /dev/mem's frame rule: the first megabyte and one page are open, RAM
// above it is not, other frames are.
KTEST(devmem_is_allowed_low_memory_not_ram)
{
	KEXPECT(devmem_is_allowed(0) == 1);
	KEXPECT(devmem_is_allowed(256) == 1);
	KEXPECT(devmem_is_allowed(0xfffff) == 1);	/* the firmware's flash below 4 GiB */
	page *pg = alloc_pages(GFP_KERNEL, 0);
	KEXPECT(pg);
	if (!pg)
		return;
	unsigned long pfn = page_to_pfn(pg);
	KEXPECT(pfn <= 256 || devmem_is_allowed(pfn) == 0);
	__free_pages(pg, 0);
}

// The checked translation of kernel addresses: image addresses inside the
// image window and direct-mapping addresses of memory are valid; user,
// vmalloc and module addresses, and direct-mapping addresses past memory,
// are not.
KTEST(virt_addr_valid_image_and_direct_mapping_only)
{
	static unsigned long image_word;
	void *direct = (void *)__get_free_page(GFP_KERNEL);
	void *vm = vmalloc(PAGE_SIZE);
	KEXPECT(direct && vm);
	if (!direct || !vm) {
		free_page((unsigned long)direct);
		vfree(vm);
		return;
	}
	const struct {
		unsigned long addr;
		bool valid;
	} cases[] = {
		{(unsigned long)&image_word, true},
		{(unsigned long)direct, true},
		{(unsigned long)direct + PAGE_SIZE - 1, true},
		{0x400000, false},
		{PAGE_OFFSET - PAGE_SIZE, false},
		{(unsigned long)vm, false},
		{__START_KERNEL_map + KERNEL_IMAGE_SIZE, false},
		{(unsigned long)__va(64UL << 30), false},
	};
	for (const auto &c : cases)
		KEXPECT(__virt_addr_valid(c.addr) == c.valid);
	free_page((unsigned long)direct);
	vfree(vm);
}

// A change its own mapping already has still reaches the page's
// direct-mapping alias, and the alias's old entry is flushed: a write
// through it faults at once, not only after some later flush.
KTEST(pageattr_alias_only_change_is_flushed)
{
	page *pg = alloc_page(GFP_KERNEL);
	KEXPECT(pg);
	if (!pg)
		return;
	unsigned long direct = (unsigned long)page_address(pg);
	// Split first: a split flushes everything itself.
	KEXPECT(set_memory_4k(direct, 1) == 0);
	void *v = vmap(&pg, 1, VM_MAP, PAGE_KERNEL_RO);
	KEXPECT(v);
	if (v) {
		vm_unmap_aliases();
		char c = 1;
		// Loads the writable entry into the TLB.
		KEXPECT(probe_kernel_write((void *)direct, &c, 1) == 0);
		KEXPECT(set_memory_ro((unsigned long)v, 1) == 0);
		int level;
		KEXPECT(!(entry_of(direct, &level) & _PAGE_RW));
		KEXPECT(probe_kernel_write((void *)direct, &c, 1) == -EFAULT);
		KEXPECT(set_memory_rw((unsigned long)v, 1) == 0);
		KEXPECT(probe_kernel_write((void *)direct, &c, 1) == 0);
		vunmap(v);
	}
	__free_page(pg);
}
