// Early remapping: four windows of 64 fixmap pages each, usable from the
// start of architecture set-up, before the page allocator and vmalloc exist.
// The windows share one statically allocated page table (bm_pte).
#include "asm/fixmap.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include "vorix/bug.h"
#include "vorix/init.h"
#include "vorix/printk.h"

// Lends out temporary mappings of physical ranges during boot. early_ioremap_init works out the
// window addresses and links bm_pte into the kernel tables, so it must run before the first
// mapping. __early_ioremap then takes the first slot whose prev_map is null, and early_iounmap
// finds the slot again by the address handed out. After early_ioremap_reset, entries are written
// through the general fixmap functions instead of directly into bm_pte. A late check reports slots
// still held, and the closing functions set fixmap entries at large.
#define IOREMAP_FILE "arch/x86/mm/ioremap_early.cc"

extern "C" void dump_stack(void);

static int early_ioremap_debug __initdata;
static int after_paging_init __initdata;
static pte_t bm_pte[PTRS_PER_PTE] __aligned(PAGE_SIZE) __section(".bss..page_aligned");

// The address handed out for each slot, or null while it is free; nothing else marks a slot as
// taken. prev_size keeps the size as requested, unrounded, because early_iounmap compares it with
// its own argument.
static void *prev_map[FIX_BTMAPS_SLOTS] __initdata;
static unsigned long prev_size[FIX_BTMAPS_SLOTS] __initdata;
static unsigned long slot_virt[FIX_BTMAPS_SLOTS] __initdata;

extern "C" {
int fixmaps_set;
}

static int __init early_ioremap_debug_setup(char *str)
{
	early_ioremap_debug = 1;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

static pmd_t *__init early_ioremap_pmd(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	pud_t *pud = pud_offset(pgd, addr);
	return pmd_offset(pud, addr);
}

// Indexes bm_pte without walking the tables, so the result is meaningful only for addresses in the
// 2 MB that this table spans.
static pte_t *__init early_ioremap_pte(unsigned long addr) { return &bm_pte[pte_index(addr)]; }

extern "C" bool is_early_ioremap_ptep(pte_t *ptep)
{
	return ptep >= &bm_pte[0] && ptep < &bm_pte[PTRS_PER_PTE];
}

extern "C" void __init early_ioremap_init(void)
{
	if (early_ioremap_debug)
		printk(KERN_INFO "early_ioremap_init()\n");

	// Fixmap addresses rise as the index falls, so taking off 64 per slot puts each window 256 KB
	// above the one before.
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);

	pmd_t *pmd = early_ioremap_pmd(fix_to_virt(FIX_BTMAP_BEGIN));
	for (pte_t &e : bm_pte)
		pte_clear(&e);
	pmd_populate_kernel(pmd, bm_pte);

	// The windows must all lie in the range of this one table.
	if (pmd != early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END))) {
		WARN_ON_AT(1, IOREMAP_FILE, __LINE__);
		printk(KERN_WARNING "pmd %p != %p\n", pmd, early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END)));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", fix_to_virt(FIX_BTMAP_BEGIN));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n", fix_to_virt(FIX_BTMAP_END));
		printk(KERN_WARNING "FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		printk(KERN_WARNING "FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

extern "C" void __init early_ioremap_reset(void) { after_paging_init = 1; }

static void __init __early_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t flags)
{
	BUG_ON(idx >= __end_of_fixed_addresses);
	unsigned long addr = __fix_to_virt(idx);
	pte_t *pte = early_ioremap_pte(addr);
	// Empty protection bits mean "clear", which early_clear_fixmap relies on. The flush is needed
	// in both cases because later mappings reuse the same addresses.
	if (pgprot_val(flags))
		set_pte(pte, pfn_pte(phys >> PAGE_SHIFT, flags));
	else
		pte_clear(pte);
	__flush_tlb_one(addr);
}

static void __init early_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t prot)
{
	if (after_paging_init)
		__set_fixmap((enum fixed_addresses)idx, phys, prot);
	else
		__early_set_fixmap(idx, phys, prot);
}

static void __init early_clear_fixmap(unsigned idx)
{
	if (after_paging_init)
		clear_fixmap((enum fixed_addresses)idx);
	else
		__early_set_fixmap(idx, 0, __pgprot(0));
}

extern "C" void *__init __early_ioremap(phys_addr_t phys_addr, unsigned long size, pgprot_t prot)
{
	// Start-up goes on after the scheduler starts: the windows serve until
	// the init sections go.
	WARN_ON_AT(system_state != SYSTEM_BOOTING && system_state != SYSTEM_SCHEDULING, IOREMAP_FILE, __LINE__);

	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = i;
			break;
		}
	}
	if (slot < 0) {
		printk(KERN_INFO "early_iomap(%08llx, %08lx) not found slot\n",
		       (unsigned long long)phys_addr, size);
		WARN_ON_AT(1, IOREMAP_FILE, __LINE__);
		return nullptr;
	}

	if (early_ioremap_debug) {
		printk(KERN_INFO "early_ioremap(%08llx, %08lx) [%d] => ", (unsigned long long)phys_addr,
		       size, slot);
		dump_stack();
	}

	// The last byte is inclusive, so a range that wraps shows up as last_addr below phys_addr.
	// Size 0 needs its own test: at address 0 it would give the highest address and pass the
	// comparison.
	phys_addr_t last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr) {
		WARN_ON_AT(1, IOREMAP_FILE, __LINE__);
		return nullptr;
	}

	prev_size[slot] = size;
	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	// Counts every page touched. For phys_addr 0x1ffc and size 8 the last byte is 0x2003, so the
	// span is 0x3000 - 0x1000, two pages.
	unsigned long span = ALIGN(last_addr + 1, (phys_addr_t)PAGE_SIZE) - phys_addr;
	unsigned long nrpages = span >> PAGE_SHIFT;
	if (nrpages > NR_FIX_BTMAPS) {
		WARN_ON_AT(1, IOREMAP_FILE, __LINE__);
		return nullptr;
	}

	unsigned idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	for (; nrpages > 0; nrpages--, idx--, phys_addr += PAGE_SIZE)
		early_set_fixmap(idx, phys_addr, prot);

	if (early_ioremap_debug)
		printk(KERN_CONT "%08lx + %08lx\n", offset, slot_virt[slot]);

	// Set last, so the failure returns above leave the slot free.
	prev_map[slot] = (void *)(offset + slot_virt[slot]);
	return prev_map[slot];
}

extern "C" void *__init early_ioremap(phys_addr_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, PAGE_KERNEL_IO);
}

extern "C" void *__init early_memremap(phys_addr_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, PAGE_KERNEL);
}

extern "C" void __init early_iounmap(void *addr, unsigned long size)
{
	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		// The address must be exactly the one returned, page offset included. An unknown address
		// or a different size only warns and leaves the mapping in place.
		if (prev_map[i] == addr) {
			slot = i;
			break;
		}
	}
	if (slot < 0) {
		printk(KERN_INFO "early_iounmap(%p, %08lx) not found slot\n", addr, size);
		WARN_ON_AT(1, IOREMAP_FILE, __LINE__);
		return;
	}
	if (prev_size[slot] != size) {
		printk(KERN_INFO "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n", addr, size,
		       slot, prev_size[slot]);
		WARN_ON_AT(1, IOREMAP_FILE, __LINE__);
		return;
	}

	if (early_ioremap_debug) {
		printk(KERN_INFO "early_iounmap(%p, %08lx) [%d]\n", addr, size, slot);
		dump_stack();
	}

	unsigned long virt_addr = (unsigned long)addr;
	if (virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)) {
		WARN_ON_AT(1, IOREMAP_FILE, __LINE__);
		return;
	}
	// Every page the mapping touched, including a last page reached only
	// by its final byte.
	unsigned long offset = virt_addr & ~PAGE_MASK;
	// Must reach the same count as the mapping side: offset 0xffc with size 8 rounds 0x1004 up to
	// 0x2000, two pages.
	unsigned long nrpages = ALIGN(offset + size, PAGE_SIZE) >> PAGE_SHIFT;

	unsigned idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	for (; nrpages > 0; nrpages--, idx--)
		early_clear_fixmap(idx);
	prev_map[slot] = nullptr;
}

// Counts the slots never given back and returns 1 if there are any. Running as a late initcall
// gives start-up code time to release its windows.
extern "C" int __init check_early_ioremap_leak(void)
{
	int count = 0;
	for (void *m : prev_map)
		if (m)
			count++;
	if (!count)
		return 0;
	WARN_AT(1, IOREMAP_FILE, __LINE__, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n",
		count);
	printk(KERN_WARNING "please boot with early_ioremap_debug and report the dmesg.\n");
	return 1;
}
late_initcall(check_early_ioremap_leak);

extern "C" void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
	// The cast turns a negative index into a huge one, so this single comparison catches both
	// ends.
	BUG_ON((unsigned)idx >= __end_of_fixed_addresses);
	set_pte_vaddr(__fix_to_virt(idx), pte);
	// Counts calls, not live entries: rewriting the same index adds one each time.
	fixmaps_set++;
}

extern "C" void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	__native_set_fixmap(idx, pfn_pte(phys >> PAGE_SHIFT, flags));
}
