// The kernel's page tables on x86-64: the walkers that build the direct
// mapping, single kernel entries for fixmaps and extra mappings, the
// boot-time hand-over of memory to the boot allocator and then to the page
// allocator, the descriptor map's large pages, and the protection of the
// kernel image.
#include "vorix/seq_file.h"
#include "arch/x86/mm/mm_internal.h"
#include "asm/cacheflush.h"
#include "asm/cpuinfo.h"
#include "asm/e820.h"
#include "asm/fixmap.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/pat.h"
#include "asm/pgtable.h"
#include "asm/sections.h"
#include "asm/setup.h"
#include "asm/tlbflush.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/kcore.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/vmstat.h"

// Builds the kernel's own page tables and passes boot memory on to the page allocator.
// kernel_physical_mapping_init descends through phys_pud_init, phys_pmd_init and phys_pte_init,
// which fill one table level apiece and return how far they mapped; the fill_ helpers complete the
// path to a single entry instead. after_bootmem, set in mem_init, decides where table pages come
// from and whether leftover boot entries are cleared. init_mm_page_table_lock covers the walkers'
// entry writes, pgd_lock the page counters. The remaining code checks addresses, switches image
// protection and backs the descriptor map.
#define READ_IMPLIES_EXEC 0x0400000
// With 4 KB pages this is 0x1000000 >> 12 = 4096 frames, and MAX_DMA32_PFN is 1 << 20 = 1048576
// frames, the 4 GB line. Both are exclusive limits.
#define MAX_DMA_PFN ((16UL * 1024 * 1024) >> PAGE_SHIFT)
#define MAX_DMA32_PFN (1UL << (32 - PAGE_SHIFT))

extern "C" {
// Bit 10 marks I/O mappings for software only; the processor never sees it.
pteval_t __supported_pte_mask = ~_PAGE_IOMAP;
// Zero while table pages must come from boot memory. It has to change together with the hand-over
// in mem_init, because spp_getpage and alloc_low_page pick their allocator by it.
int after_bootmem;
int disable_nx;
int force_personality32;
// Until mark_rodata_ro sets this, set_kernel_text_rw and set_kernel_text_ro return without
// touching a page.
int kernel_set_to_readonly;

void pci_iommu_alloc(void);
}

static kcore_list kcore_vsyscall;

// Indexed by PG_LEVEL_*. Updates go through update_page_count under pgd_lock; the readers here
// take no lock, so a report may mix older and newer values.
static unsigned long direct_pages_count[PG_LEVEL_NUM];
static unsigned long dma_reserve_pages;

// "noexec=on" allows no-execute pages, "noexec=off" forbids them.
static int __init nonx_setup(char *str)
{
	if (!str)
		return -EINVAL;
	// Only the prefix is compared. Any other text leaves mask and flag as they were and still
	// returns 0.
	if (!strncmp(str, "on", 2)) {
		__supported_pte_mask |= _PAGE_NX;
		disable_nx = 0;
	} else if (!strncmp(str, "off", 3)) {
		disable_nx = 1;
		__supported_pte_mask &= ~_PAGE_NX;
	}
	return 0;
}
early_param("noexec", nonx_setup);

// "noexec32=off" makes 32-bit processes' readable mappings executable.
static int __init nonx32_setup(char *str)
{
	if (!str)
		return 1;
	if (!strcmp(str, "on"))
		force_personality32 &= ~READ_IMPLIES_EXEC;
	else if (!strcmp(str, "off"))
		force_personality32 |= READ_IMPLIES_EXEC;
	return 1;
}
__setup("noexec32=", nonx32_setup);

// Drops _PAGE_NX from the mask when the processor has not enabled it or noexec=off was given. With
// the feature off, the no-execute bit is reserved, and an entry carrying it would fault on access;
// noexec=on therefore cannot force it.
extern "C" void check_efer(void)
{
	unsigned long efer;
	rdmsrl(MSR_EFER, efer);
	if (!(efer & EFER_NX) || disable_nx)
		__supported_pte_mask &= ~_PAGE_NX;
}

extern "C" void update_page_count(int level, unsigned long pages)
{
	unsigned long flags;
	spin_lock_irqsave(&pgd_lock, flags);
	direct_pages_count[level] += pages;
	spin_unlock_irqrestore(&pgd_lock, flags);
}

extern "C" unsigned long direct_map_pages(int level) { return direct_pages_count[level]; }

// The direct mapping's pages by size, for /proc/meminfo.
extern "C" void arch_report_meminfo(seq_file *m)
{
	// The shifts turn pages into kB: a 4 KB page is 1 << 2, a 2 MB page 1 << 11, a 1 GB page 1 <<
	// 20. Three 2 MB pages print as 6144.
	seq_printf(m, "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] << 2);
	seq_printf(m, "DirectMap2M:    %8lu kB\n", direct_pages_count[PG_LEVEL_2M] << 11);
	if (direct_gbpages)
		seq_printf(m, "DirectMap1G:    %8lu kB\n", direct_pages_count[PG_LEVEL_1G] << 20);
}

// Single kernel entries: fixmaps and extra mappings.

static void *spp_getpage(void)
{
	void *ptr;
	// Either source gives a zeroed page, so a fresh table reads as all empty. GFP_ATOMIC keeps the
	// call from sleeping, and failure panics, which is why the fill_ helpers do not test for null.
	if (after_bootmem)
		ptr = (void *)get_zeroed_page(GFP_ATOMIC);
	else
		ptr = alloc_bootmem_pages(PAGE_SIZE);
	if (!ptr || ((unsigned long)ptr & ~PAGE_MASK))
		panic("set_pte_phys: cannot allocate page data %s\n", after_bootmem ? "after bootmem" : "");
	return ptr;
}

// Returns the pud entry for vaddr, first hanging a new table under the pgd entry if that is empty;
// an existing table is reused as it is. fill_pmd and fill_pte do the same for the levels below, so
// chaining them yields the whole path.
static pud_t *fill_pud(pgd_t *pgd, unsigned long vaddr)
{
	if (pgd_none(*pgd)) {
		pud_t *pud = (pud_t *)spp_getpage();
		pgd_populate(pgd, pud);
		// Reading the table back through the new entry must give the page just installed. A
		// mismatch is logged and the walk goes on.
		if (pud != pud_offset(pgd, 0))
			printk(KERN_ERR "PAGETABLE BUG #00! %p <-> %p\n", pud, pud_offset(pgd, 0));
	}
	return pud_offset(pgd, vaddr);
}

static pmd_t *fill_pmd(pud_t *pud, unsigned long vaddr)
{
	if (pud_none(*pud)) {
		pmd_t *pmd = (pmd_t *)spp_getpage();
		pud_populate(pud, pmd);
		if (pmd != pmd_offset(pud, 0))
			printk(KERN_ERR "PAGETABLE BUG #01! %p <-> %p\n", pmd, pmd_offset(pud, 0));
	}
	return pmd_offset(pud, vaddr);
}

static pte_t *fill_pte(pmd_t *pmd, unsigned long vaddr)
{
	if (pmd_none(*pmd)) {
		pte_t *pte = (pte_t *)spp_getpage();
		pmd_populate_kernel(pmd, pte);
		if (pte != pte_offset_kernel(pmd, 0))
			printk(KERN_ERR "PAGETABLE BUG #02!\n");
	}
	return pte_offset_kernel(pmd, vaddr);
}

// Writes new_pte for vaddr, creating missing pmd and pte tables on the way. A previous entry is
// replaced without a check, so the flush has to follow the write, or the old translation could
// stay in use.
extern "C" void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte)
{
	pud_t *pud = pud_page + pud_index(vaddr);
	pmd_t *pmd = fill_pmd(pud, vaddr);
	pte_t *pte = fill_pte(pmd, vaddr);
	set_pte(pte, new_pte);
	__flush_tlb_one(vaddr);
}

extern "C" void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	if (pgd_none(*pgd)) {
		printk(KERN_ERR "PGD FIXMAP MISSING, it should be setup in head.S!\n");
		return;
	}
	set_pte_vaddr_pud(pgd_page_vaddr(*pgd), vaddr, pteval);
}

// Ensures that the tables down to the pmd level exist and returns the pmd entry, which may itself
// still be empty. populate_extra_pte goes one level further; neither maps a page.
extern "C" pmd_t *populate_extra_pmd(unsigned long vaddr)
{
	pud_t *pud = fill_pud(pgd_offset_k(vaddr), vaddr);
	return fill_pmd(pud, vaddr);
}

extern "C" pte_t *populate_extra_pte(unsigned long vaddr)
{
	return fill_pte(populate_extra_pmd(vaddr), vaddr);
}

// Maps [phys, phys + size) with 2 MB pages in the kernel image window.
static void __init __init_extra_mapping(unsigned long phys, unsigned long size, pgprot_t prot)
{
	// The loop ends when size reaches exactly zero, so a remainder would wrap the unsigned counter
	// and run on. A size of 0x400000 fills two entries.
	BUG_ON((phys & ~PMD_MASK) || (size & ~PMD_MASK));
	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		unsigned long vaddr = __START_KERNEL_map + phys;
		pgd_t *pgd = pgd_offset_k(vaddr);
		if (pgd_none(*pgd))
			pgd_populate(pgd, (pud_t *)spp_getpage());
		pud_t *pud = pud_offset(pgd, vaddr);
		if (pud_none(*pud))
			pud_populate(pud, (pmd_t *)spp_getpage());
		pmd_t *pmd = pmd_offset(pud, vaddr);
		BUG_ON(!pmd_none(*pmd));
		set_pmd(pmd, __pmd(phys | massage_pgprot(prot)));
	}
}

extern "C" void __init init_extra_mapping_wb(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, PAGE_KERNEL_LARGE);
}

extern "C" void __init init_extra_mapping_uc(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, PAGE_KERNEL_LARGE_NOCACHE);
}

// The boot tables map 512 MB of the kernel window; only the image itself
// with its break area stays.
extern "C" void __init cleanup_highmap(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	// Last byte of the 2 MB block that holds the end of the image, so that block survives. With
	// _end at offset 0x812345 this is 0x9fffff: the entry for 0x800000 stays, the one for 0xa00000
	// goes.
	unsigned long end = ALIGN((unsigned long)_end, PMD_SIZE) - 1;

	for (pmd_t *pmd = level2_kernel_pgt; pmd < level2_kernel_pgt + PTRS_PER_PMD;
	     pmd++, vaddr += PMD_SIZE) {
		if (pmd_none(*pmd))
			continue;
		if (vaddr < (unsigned long)_text || vaddr > end)
			set_pmd(pmd, __pmd(0));
	}
}

// The direct-mapping walkers.

// A page for a new table: from the early pool, reached through an early
// window until the direct mapping covers it, or from the page allocator.
static void *alloc_low_page(unsigned long *phys)
{
	if (after_bootmem) {
		void *adr = (void *)get_zeroed_page(GFP_ATOMIC);
		if (!adr)
			panic("alloc_low_page: ran out of memory");
		*phys = __pa(adr);
		return adr;
	}

	// The early pool is the frame range from e820_table_end up to, but not including,
	// e820_table_top, handed out upwards one frame per call.
	if (e820_table_end >= e820_table_top)
		panic("alloc_low_page: ran out of memory");
	unsigned long pfn = e820_table_end++;
	void *adr = early_memremap(pfn * PAGE_SIZE, PAGE_SIZE);
	// Early frames may hold anything, and leftovers would read as valid entries. The window stays
	// occupied until unmap_low_page; a walk that creates all three lower levels holds three
	// windows at once, so each must be released as soon as its table is filled.
	memset(adr, 0, PAGE_SIZE);
	*phys = pfn * PAGE_SIZE;
	return adr;
}

static void unmap_low_page(void *adr)
{
	if (after_bootmem)
		return;
	early_iounmap(adr, PAGE_SIZE);
}

static void locked_set_pte(pte_t *pte, pte_t v)
{
	spin_lock(&init_mm_page_table_lock);
	set_pte(pte, v);
	spin_unlock(&init_mm_page_table_lock);
}

// Fills one pte table from addr until end or the table's last slot. Returns the address just past
// the last page it wrote, or end if it wrote none, since entries already present do not move the
// result.
static unsigned long phys_pte_init(pte_t *pte_page, unsigned long addr, unsigned long end,
				   pgprot_t prot)
{
	unsigned long pages = 0;
	unsigned long last_map_addr = end;

	for (unsigned long i = pte_index(addr); i < PTRS_PER_PTE; i++, addr += PAGE_SIZE) {
		pte_t *pte = pte_page + i;
		if (addr >= end) {
			// Nothing of the boot tables stays beyond the range.
			if (!after_bootmem)
				for (; i < PTRS_PER_PTE; i++)
					locked_set_pte(pte_page + i, __pte(0));
			break;
		}
		// Whoever set up an entry knew what it needs.
		if (pte_val(*pte)) {
			pages++;
			continue;
		}
		locked_set_pte(pte, pfn_pte(addr >> PAGE_SHIFT, prot));
		last_map_addr = (addr & PAGE_MASK) + PAGE_SIZE;
		pages++;
	}
	update_page_count(PG_LEVEL_4K, pages);
	return last_map_addr;
}

// Fills one pmd table, with 2 MB pages if page_size_mask allows them and pte tables otherwise.
// Tables already present are walked in place rather than replaced.
static unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long address, unsigned long end,
				   unsigned long page_size_mask, pgprot_t prot)
{
	unsigned long pages = 0;
	unsigned long last_map_addr = end;

	for (unsigned long i = pmd_index(address); i < PTRS_PER_PMD; i++, address += PMD_SIZE) {
		pmd_t *pmd = pmd_page + i;
		pgprot_t new_prot = prot;

		if (address >= end) {
			if (!after_bootmem)
				for (; i < PTRS_PER_PMD; i++)
					locked_set_pte((pte_t *)(pmd_page + i), __pte(0));
			break;
		}

		if (pmd_val(*pmd)) {
			if (!pmd_large(*pmd)) {
				last_map_addr = phys_pte_init(pmd_page_vaddr(*pmd), address, end, prot);
				continue;
			}
			// A large page stays when large pages are allowed; otherwise
			// its protection carries over to the table replacing it.
			if (page_size_mask & (1u << PG_LEVEL_2M)) {
				pages++;
				continue;
			}
			// In a 4 KB entry the large-page bit selects a memory type instead, so it must be
			// cleared before these bits can serve as pte protection.
			new_prot = pte_pgprot(pte_clrhuge(__pte(pmd_val(*pmd))));
		}

		if (page_size_mask & (1u << PG_LEVEL_2M)) {
			pages++;
			locked_set_pte((pte_t *)pmd, pfn_pte(address >> PAGE_SHIFT,
							     __pgprot(pgprot_val(prot) | _PAGE_PSE)));
			// Rounded up to the block's end, so the result may pass end: for address 0x600000 it
			// is 0x800000 even if end is 0x700000.
			last_map_addr = (address & PMD_MASK) + PMD_SIZE;
			continue;
		}

		unsigned long pte_phys;
		pte_t *pte = (pte_t *)alloc_low_page(&pte_phys);
		last_map_addr = phys_pte_init(pte, address, end, new_prot);
		unmap_low_page(pte);

		// The table is linked only after it has been filled, so the processor sees either the old
		// entry or the finished table, not a half-filled one. phys_pud_init and
		// kernel_physical_mapping_init keep the same order.
		spin_lock(&init_mm_page_table_lock);
		set_pmd(pmd, __pmd(pte_phys | _PAGE_TABLE));
		spin_unlock(&init_mm_page_table_lock);
	}
	update_page_count(PG_LEVEL_2M, pages);
	return last_map_addr;
}

static unsigned long phys_pud_init(pud_t *pud_page, unsigned long addr, unsigned long end,
				   unsigned long page_size_mask)
{
	unsigned long pages = 0;
	unsigned long last_map_addr = end;
	unsigned long next;

	// addr is physical, yet indexes the table correctly because the direct mapping starts on a
	// top-level boundary, leaving the lower index bits the same.
	for (unsigned long i = pud_index(addr); i < PTRS_PER_PUD; i++, addr = next) {
		pud_t *pud = pud_page + i;
		pgprot_t prot = PAGE_KERNEL;
		// Steps to the next 1 GB boundary instead of adding 1 GB, so an unaligned start covers
		// just the rest of its block: from 0x50000000, next is 0x80000000.
		next = (addr & PUD_MASK) + PUD_SIZE;

		if (addr >= end)
			break;

		// During boot a 1 GB block that the e820 map does not mention at all loses whatever the
		// boot tables had there. Later calls skip this test, so memory that map does not list can
		// still be mapped.
		if (!after_bootmem && !e820_any_mapped(addr & PUD_MASK, next, 0)) {
			spin_lock(&init_mm_page_table_lock);
			set_pud(pud, __pud(0));
			spin_unlock(&init_mm_page_table_lock);
			continue;
		}

		if (pud_val(*pud)) {
			if (!pud_large(*pud)) {
				last_map_addr = phys_pmd_init(pud_page_vaddr(*pud), addr, end,
							      page_size_mask, prot);
				// The table just changed may already be in use, so cached translations are dropped
				// before moving on.
				__flush_tlb_all();
				continue;
			}
			if (page_size_mask & (1u << PG_LEVEL_1G)) {
				pages++;
				continue;
			}
			prot = pte_pgprot(pte_clrhuge(__pte(pud_val(*pud))));
		}

		if (page_size_mask & (1u << PG_LEVEL_1G)) {
			pages++;
			locked_set_pte((pte_t *)pud, pfn_pte(addr >> PAGE_SHIFT, PAGE_KERNEL_LARGE));
			last_map_addr = next;
			continue;
		}

		unsigned long pmd_phys;
		pmd_t *pmd = (pmd_t *)alloc_low_page(&pmd_phys);
		last_map_addr = phys_pmd_init(pmd, addr, end, page_size_mask, prot);
		unmap_low_page(pmd);

		spin_lock(&init_mm_page_table_lock);
		set_pud(pud, __pud(pmd_phys | _PAGE_TABLE));
		spin_unlock(&init_mm_page_table_lock);
	}
	__flush_tlb_all();
	update_page_count(PG_LEVEL_1G, pages);
	return last_map_addr;
}

// Maps physical [start, end) into the direct mapping, one top-level entry per turn. page_size_mask
// has one bit per permitted PG_LEVEL_*; with neither large size set, new mappings end in 4 KB
// pages. The result is a physical address and can exceed end when a large page reaches past it.
extern "C" unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
						      unsigned long page_size_mask)
{
	unsigned long last_map_addr = end;
	unsigned long next;

	start = (unsigned long)__va(start);
	end = (unsigned long)__va(end);

	for (; start < end; start = next) {
		pgd_t *pgd = pgd_offset_k(start);
		next = (start + PGDIR_SIZE) & PGDIR_MASK;
		if (next > end)
			next = end;

		if (pgd_val(*pgd)) {
			// Passing end instead of next is enough here, as phys_pud_init stops at its table's
			// last slot anyway.
			last_map_addr = phys_pud_init(pgd_page_vaddr(*pgd), __pa(start), __pa(end),
						      page_size_mask);
			continue;
		}

		unsigned long pud_phys;
		pud_t *pud = (pud_t *)alloc_low_page(&pud_phys);
		last_map_addr = phys_pud_init(pud, __pa(start), __pa(next), page_size_mask);
		unmap_low_page(pud);

		spin_lock(&init_mm_page_table_lock);
		set_pgd(pgd, __pgd(pud_phys | _PAGE_TABLE));
		spin_unlock(&init_mm_page_table_lock);
	}
	__flush_tlb_all();
	return last_map_addr;
}

// Boot hand-over.

extern "C" void __init initmem_init(unsigned long start_pfn, unsigned long end_pfn)
{
	// The boot allocator keeps one bit per frame: 1048576 frames (4 GB) need 128 KB, or 32 pages.
	unsigned long bootmap_size = bootmem_bootmap_pages(end_pfn) << PAGE_SHIFT;
	u64 bootmap = find_e820_area(0, (u64)end_pfn << PAGE_SHIFT, bootmap_size, PAGE_SIZE);
	if (bootmap == (u64)-1)
		panic("Cannot find bootmem map of size %ld\n", (long)bootmap_size);

	// The order matters. The map starts with every frame reserved, the active regions are then
	// freed, and the early reservations and the map itself are reserved last; done sooner, the
	// freeing step would undo them.
	bootmap_size = init_bootmem_node(NODE_DATA(0), bootmap >> PAGE_SHIFT, 0, end_pfn);
	e820_register_active_regions(0, start_pfn, end_pfn);
	free_bootmem_with_active_regions(0, end_pfn);
	early_res_to_bootmem(0, (u64)end_pfn << PAGE_SHIFT);
	if (reserve_bootmem(bootmap, bootmap_size, BOOTMEM_DEFAULT))
		BUG();
}

extern "C" void __init paging_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
	// Each value is the exclusive upper end of its zone. With less than 4 GB of RAM, max_pfn lies
	// below MAX_DMA32_PFN and the normal zone comes out empty.
	max_zone_pfns[ZONE_DMA] = MAX_DMA_PFN;
	max_zone_pfns[ZONE_DMA32] = MAX_DMA32_PFN;
	max_zone_pfns[ZONE_NORMAL] = max_pfn;

	sparse_memory_present_with_active_regions(MAX_NUMNODES);

	// The initial ramdisk needs descriptors even where it is not RAM.
	if (initrd_start < initrd_end) {
		unsigned long start = __pa(initrd_start) >> PAGE_SHIFT;
		unsigned long end = PFN_UP(__pa(initrd_end));
		printk(KERN_INFO "Record initrd PFNs (%lu - %lu)\n", start, end);
		memory_present(0, start, end);
	}

	// Sections have to be marked present before this call, which sets up descriptors for the
	// marked ones.
	sparse_init();
	free_area_init_nodes(max_zone_pfns);
}

extern "C" void __init mem_init(void)
{
	// Runs while boot memory can still be allocated; free_all_bootmem ends that.
	pci_iommu_alloc();

	totalram_pages = free_all_bootmem();
	unsigned long absent_pages = absent_pages_in_range(0, max_pfn);
	// Frames that are neither free nor holes: with max_pfn 1000, 850 freed and 100 absent, 50 are
	// reserved.
	unsigned long reservedpages = max_pfn - totalram_pages - absent_pages;
	after_bootmem = 1;

	long codesize = (unsigned long)_etext - (unsigned long)_text;
	long datasize = (unsigned long)_edata - (unsigned long)_etext;
	long initsize = (unsigned long)__init_end - (unsigned long)__init_begin;

	kclist_add(&kcore_vsyscall, (void *)VSYSCALL_START, VSYSCALL_END - VSYSCALL_START, KCORE_OTHER);

	printk(KERN_INFO "Memory: %luk/%luk available (%ldk kernel code, %ldk absent, %ldk reserved, "
			 "%ldk data, %ldk init)\n",
	       global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), max_pfn << (PAGE_SHIFT - 10),
	       codesize >> 10, (long)absent_pages << (PAGE_SHIFT - 10),
	       (long)reservedpages << (PAGE_SHIFT - 10), datasize >> 10, initsize >> 10);
}

extern "C" int __init reserve_bootmem_generic(unsigned long phys, unsigned long len, int flags)
{
	unsigned long pfn = phys >> PAGE_SHIFT;
	if (pfn >= max_pfn) {
		// Above RAM: fine when the direct mapping covers it anyway.
		if (pfn < max_pfn_mapped)
			return -EFAULT;
		printk(KERN_ERR "reserve_bootmem: illegal reserve %lx %lu\n", phys, len);
		return -EFAULT;
	}

	int ret = reserve_bootmem(phys, len, flags);
	if (ret)
		return ret;

	// Only a range wholly below 16 MB counts; one crossing the line adds nothing. The length is
	// cut to whole pages, so 0x2800 bytes add 2, and set_dma_reserve receives the running total,
	// not the increment.
	if (phys + len <= MAX_DMA_PFN * PAGE_SIZE) {
		dma_reserve_pages += len >> PAGE_SHIFT;
		set_dma_reserve(dma_reserve_pages);
	}
	return 0;
}

// Protection of the kernel image.

extern "C" void mark_rodata_ro(void)
{
	unsigned long start = PFN_ALIGN(_text);
	unsigned long rodata_start = PFN_ALIGN(__start_rodata);
	unsigned long end = PFN_ALIGN(__end_rodata);

	printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", (end - start) >> 10);
	(void)set_memory_ro(start, (end - start) >> PAGE_SHIFT);
	kernel_set_to_readonly = 1;
	// The read-only data holds no code.
	(void)set_memory_nx(rodata_start, (end - rodata_start) >> PAGE_SHIFT);
}

// Reopens the text alone; the read-only data keeps its protection. set_kernel_text_ro closes the
// same range again.
extern "C" void set_kernel_text_rw(void)
{
	if (!kernel_set_to_readonly)
		return;
	unsigned long start = PFN_ALIGN(_text);
	unsigned long end = PFN_ALIGN(__start_rodata);
	(void)set_memory_rw(start, (end - start) >> PAGE_SHIFT);
}

extern "C" void set_kernel_text_ro(void)
{
	if (!kernel_set_to_readonly)
		return;
	unsigned long start = PFN_ALIGN(_text);
	unsigned long end = PFN_ALIGN(__start_rodata);
	(void)set_memory_ro(start, (end - start) >> PAGE_SHIFT);
}

// The first megabyte (and one page more, where firmware tables may start)
// stays open to /dev/mem; above it only frames that are neither RAM nor a
// driver's exclusive claim.
extern "C" int devmem_is_allowed(unsigned long pagenr)
{
	if (pagenr <= 256)
		return 1;
	if (iomem_is_exclusive((u64)pagenr << PAGE_SHIFT))
		return 0;
	return !page_is_ram(pagenr);
}

// Walks the live tables to see whether addr is mapped to a frame that has a descriptor. Each level
// must be tested before the next is read, and a large entry ends the walk because no table hangs
// below it.
extern "C" int kern_addr_valid(unsigned long addr)
{
	// Bits above 47 must repeat bit 47.
	long above = (long)addr >> 47;
	// The signed shift gives 0 for the lower half and -1 for the upper. 0x0000800000000000 gives 1
	// and is refused.
	if (above != 0 && above != -1)
		return 0;

	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return 0;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return 0;
	// Inside a large page the frame is the base plus the page offset: an address 0x5000 into it
	// adds 5.
	if (pud_large(*pud))
		return pfn_valid(pud_pfn(*pud) + ((addr & ~PUD_MASK) >> PAGE_SHIFT));
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return pfn_valid(pmd_pfn(*pmd) + ((addr & ~PMD_MASK) >> PAGE_SHIFT));
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (pte_none(*pte))
		return 0;
	return pfn_valid(pte_pfn(*pte));
}

// Decides by arithmetic alone, without reading page tables. The image window must be tested first:
// it lies above PAGE_OFFSET and would otherwise be taken for direct mapping.
extern "C" bool __virt_addr_valid(unsigned long vaddr)
{
	unsigned long phys;
	if (vaddr >= __START_KERNEL_map) {
		unsigned long offset = vaddr - __START_KERNEL_map;
		if (offset >= KERNEL_IMAGE_SIZE)
			return false;
		phys = offset + phys_base;
	} else {
		if (vaddr < PAGE_OFFSET)
			return false;
		phys = vaddr - PAGE_OFFSET;
		if (phys >> boot_cpu_data.phys_bits)
			return false;
	}
	return pfn_valid(phys >> PAGE_SHIFT);
}

// The descriptor map with 2 MB pages. Neighbouring blocks that are
// contiguous in memory and on one node are reported as one line.

static unsigned long addr_start, addr_end;
// Backing memory of the run not yet printed; a null p_start means that no run is open.
static char *p_start, *p_end;
static int node_start;

static void vmemmap_report(void)
{
	printk(KERN_DEBUG " [%lx-%lx] PMD -> [%p-%p] on node %d\n", addr_start, addr_end - 1,
	       (void *)p_start, (void *)(p_end - 1), node_start);
}

// Backs the descriptors with whole 2 MB blocks. A block already mapped is just verified, so
// neighbouring calls may share one. On -ENOMEM the blocks mapped so far stay in place.
extern "C" int vmemmap_populate(struct page *start_page, unsigned long pages, int node)
{
	unsigned long addr = (unsigned long)start_page;
	unsigned long end = (unsigned long)(start_page + pages);
	unsigned long next;

	for (; addr < end; addr = next) {
		pgd_t *pgd = vmemmap_pgd_populate(addr, node);
		if (!pgd)
			return -ENOMEM;
		pud_t *pud = vmemmap_pud_populate(pgd, addr, node);
		if (!pud)
			return -ENOMEM;

		next = pmd_addr_end(addr, end);
		pmd_t *pmd = pmd_offset(pud, addr);
		if (!pmd_none(*pmd)) {
			vmemmap_verify((pte_t *)pmd, node, addr, next);
			continue;
		}

		char *p = (char *)vmemmap_alloc_block(PMD_SIZE, node);
		if (!p)
			return -ENOMEM;
		set_pmd(pmd, pfn_pmd(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL_LARGE));

		// A block joins the run if it starts where the last one ended, on the same node. Blocks at
		// 0x1000000 and 0x1200000 share a line; one at 0x1800000 then opens another.
		if (p_end != p || node_start != node) {
			if (p_start)
				vmemmap_report();
			addr_start = addr;
			node_start = node;
			p_start = p;
		}
		addr_end = addr + PMD_SIZE;
		p_end = p + PMD_SIZE;
	}
	return 0;
}

// vmemmap_populate prints a run only when the next one begins, so the final run is printed here.
// Clearing the state makes a second call do nothing.
extern "C" void vmemmap_populate_print_last(void)
{
	if (!p_start)
		return;
	vmemmap_report();
	p_start = nullptr;
	p_end = nullptr;
	node_start = 0;
}
