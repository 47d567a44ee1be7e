// ioremap on the real page tables: free RAM and bad ranges are refused,
// the ISA hole comes back as its direct-mapping address, a device page
// maps with the requested cache bits and reads what the device holds, and
// iounmap takes the area off vmlist; a range across two resources of the
// I/O memory tree maps with a notice. The early windows hand out, refuse
// and release their fixmap pages.
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/e820.h"
#include "asm/fixmap.h"
#include "asm/io.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/sections.h"
#include "vorix/gfp.h"
#include "vorix/io.h"
#include "vorix/ioport.h"
#include "vorix/ktest.h"
#include "vorix/memory_model.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"
#include "ktest_log.h"

static pte_t *kernel_pte(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd) || (pmd_val(*pmd) & _PAGE_PSE))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

static bool on_vmlist(void *addr)
{
	for (vm_struct *p = vmlist; p; p = p->next)
		if (p->addr == addr)
			return true;
	return false;
}

extern "C" int page_is_ram(unsigned long pagenr);

// The first page of a RAM range that follows a page which is not RAM,
// when the allocator owns it (it is not reserved); 0 when there is none.
static phys_addr_t ram_page_after_non_ram(void)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		if (e820.map[i].type != E820_RAM)
			continue;
		unsigned long pfn = (unsigned long)((e820.map[i].addr + PAGE_SIZE - 1) >> PAGE_SHIFT);
		unsigned long end = (unsigned long)((e820.map[i].addr + e820.map[i].size) >> PAGE_SHIFT);
		if (pfn == 0 || pfn >= end || page_is_ram(pfn - 1) || !page_is_ram(pfn))
			continue;
		if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn)))
			return (phys_addr_t)pfn << PAGE_SHIFT;
	}
	return 0;
}

KTEST(ioremap_refuses_ram_and_bad_ranges)
{
	page *pg = alloc_page(GFP_KERNEL);
	KEXPECT(pg);
	if (!pg)
		return;
	phys_addr_t phys = (phys_addr_t)page_to_pfn(pg) << PAGE_SHIFT;
	// Whole page, a piece inside it, and a range whose only RAM is its
	// last page.
	KEXPECT(ioremap_nocache(phys, PAGE_SIZE) == nullptr);
	KEXPECT(ioremap_cache(phys + 0x10, 0x20) == nullptr);
	__free_page(pg);
	phys_addr_t after_hole = ram_page_after_non_ram();
	KEXPECT(after_hole != 0);
	if (after_hole)
		KEXPECT(ioremap_nocache(after_hole - 0x10, 0x20) == nullptr);

	KEXPECT(ioremap_nocache(APIC_DEFAULT_PHYS_BASE, 0) == nullptr);
	KEXPECT(ioremap_nocache(~0xfffUL, 0x2000) == nullptr);
	KEXPECT(ioremap_nocache(1UL << boot_cpu_data.phys_bits, PAGE_SIZE) == nullptr);
}

KTEST(ioremap_isa_hole_is_direct_mapped)
{
	void *p = ioremap_nocache(0xa0000, 0x20000);
	KEXPECT(p == __va(0xa0000));
	void *q = ioremap_cache(0xb8010, 0x10);
	KEXPECT(q == __va(0xb8010));
	// Nothing was remapped, so nothing may be freed.
	iounmap(p);
	iounmap(q);
	KEXPECT(!on_vmlist(p) && !on_vmlist(q));
}

KTEST(ioremap_device_page_types_and_unmap)
{
	if (disable_apic || !boot_cpu_has(X86_FEATURE_APIC) || x2apic_mode)
		KTEST_SKIP("no memory-mapped local APIC");
	const struct {
		void *(*map)(phys_addr_t, unsigned long);
		unsigned long cache_bits;
	} cases[] = {
		{ioremap_nocache, _PAGE_PCD},
		{ioremap_wc, _PAGE_PCD},
		{ioremap_cache, 0},
	};
	for (const auto &c : cases) {
		u32 *reg = (u32 *)c.map(mp_lapic_addr + APIC_LVR, 4);
		KEXPECT(reg);
		if (!reg)
			continue;
		unsigned long va = (unsigned long)reg;
		KEXPECT((va & ~PAGE_MASK) == APIC_LVR);
		KEXPECT(readl(reg) == apic_read(APIC_LVR));
		pte_t *pte = kernel_pte(va);
		KEXPECT(pte && (pte_val(*pte) & PTE_PFN_MASK) == (mp_lapic_addr & PAGE_MASK));
		KEXPECT(pte && (pte_val(*pte) & (_PAGE_PCD | _PAGE_PWT)) == c.cache_bits);
		KEXPECT(pte && !(pte_val(*pte) & _PAGE_IOMAP));
		void *base = (void *)(va & PAGE_MASK);
		KEXPECT(on_vmlist(base));
		iounmap(reg);
		KEXPECT(!on_vmlist(base));
		KEXPECT(find_vmap_area(va) == nullptr || !(find_vmap_area(va)->flags & VM_VM_AREA));
	}

	u32 *reg = (u32 *)ioremap_prot(mp_lapic_addr, PAGE_SIZE, _PAGE_PCD | _PAGE_PWT | _PAGE_RW);
	KEXPECT(reg);
	if (reg) {
		pte_t *pte = kernel_pte((unsigned long)reg);
		KEXPECT(pte && (pte_val(*pte) & (_PAGE_PCD | _PAGE_PWT)) == (_PAGE_PCD | _PAGE_PWT));
		KEXPECT(readl(reg + APIC_LVR / 4) == apic_read(APIC_LVR));
		iounmap(reg);
	}
}

KTEST(ioremap_across_two_resources_notes_it)
{
	// Two neighbouring device windows far above RAM, one page of the
	// mapping in each.
	resource_size_t base = (1ULL << boot_cpu_data.phys_bits) - 0x1000000;
	resource a = {}, b = {};
	a.name = "ktest-bar0";
	a.start = base;
	a.end = base + PAGE_SIZE - 1;
	a.flags = IORESOURCE_MEM;
	b.name = "ktest-bar1";
	b.start = base + PAGE_SIZE;
	b.end = base + 2 * PAGE_SIZE - 1;
	b.flags = IORESOURCE_MEM;
	// Under whatever bus window holds them.
	if (insert_resource(&iomem_resource, &a))
		KTEST_SKIP("test window in use");
	if (insert_resource(&iomem_resource, &b)) {
		(void)release_resource(&a);
		KTEST_SKIP("test window in use");
	}

	// Inside one of them: nothing to note.
	unsigned from = log_end;
	void *p = ioremap_nocache(base, PAGE_SIZE);
	KEXPECT(p);
	KEXPECT(!logged_since(from, "mapping multiple BARs"));
	if (p)
		iounmap(p);

	from = log_end;
	p = ioremap_nocache(base, 2 * PAGE_SIZE);
	KEXPECT(p);
	KEXPECT(logged_since(from, "Info: mapping multiple BARs. Your kernel is fine."));
	if (p)
		iounmap(p);

	(void)release_resource(&b);
	(void)release_resource(&a);
}

// The early windows are still there while start-up runs the tests (the
// init sections go after them).
static unsigned char early_src[3 * PAGE_SIZE] __aligned(PAGE_SIZE);

static bool fixmap_present(unsigned idx)
{
	int level;
	pte_t *pte = lookup_address(fix_to_virt(idx), &level);
	return pte && level == PG_LEVEL_4K && (pte_val(*pte) & _PAGE_PRESENT);
}

KTEST(early_ioremap_windows)
{
	// The windows serve, without a warning, until the init sections go.
	if (system_state >= SYSTEM_RUNNING)
		KTEST_SKIP("start-up is over");
	if (check_early_ioremap_leak())
		KTEST_SKIP("an early window is still mapped");
	for (unsigned i = 0; i < sizeof(early_src); i++)
		early_src[i] = (unsigned char)(i * 7 + 1);
	phys_addr_t phys = __pa(early_src);
	const unsigned first = FIX_BTMAP_BEGIN;

	// Offset kept; a mapping whose last byte alone reaches the second
	// page takes two, and unmapping clears both and no more.
	const unsigned long size = PAGE_SIZE - 0xf;
	unsigned from = log_end;
	unsigned char *p = (unsigned char *)early_ioremap(phys + 0x10, size);
	KEXPECT(!logged_since(from, "---[ end trace"));
	KEXPECT(p == (unsigned char *)fix_to_virt(first) + 0x10);
	if (!p)
		return;
	KEXPECT(p[0] == early_src[0x10] && p[size - 1] == early_src[PAGE_SIZE]);
	KEXPECT(fixmap_present(first) && fixmap_present(first - 1) && !fixmap_present(first - 2));
	KEXPECT(check_early_ioremap_leak() == 1);

	// Another size than the one mapped: refused, the window stays.
	from = log_end;
	early_iounmap(p, 0x20);
	KEXPECT(logged_since(from, "size not consistent 00000ff1"));
	KEXPECT(fixmap_present(first) && check_early_ioremap_leak() == 1);
	early_iounmap(p, size);
	KEXPECT(!fixmap_present(first) && !fixmap_present(first - 1));
	KEXPECT(check_early_ioremap_leak() == 0);

	// 64 pages from an unaligned address need 65: refused, no window used.
	KEXPECT(early_ioremap(phys + 0x10, NR_FIX_BTMAPS * PAGE_SIZE) == nullptr);
	KEXPECT(check_early_ioremap_leak() == 0);

	// Four windows, then none left.
	void *w[FIX_BTMAPS_SLOTS];
	for (int s = 0; s < FIX_BTMAPS_SLOTS; s++) {
		w[s] = early_memremap(phys + (phys_addr_t)s * 0x100, 0x100);
		KEXPECT(w[s] == (void *)(fix_to_virt(first - NR_FIX_BTMAPS * s) + s * 0x100));
	}
	from = log_end;
	KEXPECT(early_memremap(phys, 0x100) == nullptr);
	KEXPECT(logged_since(from, "not found slot"));
	for (int s = FIX_BTMAPS_SLOTS - 1; s >= 0; s--)
		if (w[s])
			early_iounmap(w[s], 0x100);
	KEXPECT(check_early_ioremap_leak() == 0);
}

// Reserved RAM (here the kernel's own text) may be remapped; an address
// iounmap never handed out is reported and left alone.
KTEST(ioremap_reserved_ram_and_bad_unmap)
{
	phys_addr_t phys = __pa_symbol(_text);
	KEXPECT(page_is_ram(phys >> PAGE_SHIFT) && PageReserved(pfn_to_page(phys >> PAGE_SHIFT)));
	u32 *p = (u32 *)ioremap_cache(phys + 0x40, 0x40);
	KEXPECT(p);
	if (!p)
		return;
	KEXPECT(p[0] == *(u32 *)(_text + 0x40));
	void *base = (void *)((unsigned long)p & PAGE_MASK);
	KEXPECT(on_vmlist(base));

	unsigned from = log_end;
	iounmap((char *)base + PAGE_SIZE);
	KEXPECT(logged_since(from, "iounmap: bad address"));
	KEXPECT(on_vmlist(base));
	iounmap(p);
	KEXPECT(!on_vmlist(base));
}
