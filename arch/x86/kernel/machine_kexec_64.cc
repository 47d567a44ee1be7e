// The x86-64 half of kexec: an identity page table of all memory built
// from the image's control pages, a mapping that keeps the relocation
// routine running across the page-table switch, and the jump.
#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/pgtable_types.h"
#include "asm/setup.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/kexec_image.h"
#include "vorix/mm.h"
#include "vorix/string.h"

// Both the limit checked in machine_kexec_prepare and the fixed number of bytes machine_kexec
// copies.
#define KEXEC_CONTROL_CODE_MAX_SIZE 2048
#define PTE_TABLE 0x63UL		/* present, writable, accessed, dirty */
#define PTE_LARGE_IDENT 0x1e3UL		/* 2 MiB, global */
// PTE_TABLE plus the global bit, 0x100; no-execute stays clear because code runs through it.
#define PTE_KERNEL_EXEC 0x163UL
// A 4096-byte table of 8-byte entries, so each level resolves 9 address bits.
#define ENTRIES 512

extern "C" {
extern char relocate_kernel[], relocate_kernel_end[];
unsigned long relocate_kernel_call(unsigned long head, unsigned long page_list, unsigned long start,
				   unsigned long preserve) __asm__("relocate_kernel");
}
static u64 phys_of(void *p) { return (u64)__pa(p); }

static u64 *new_table(kimage *image)
{
	page *pg = kimage_alloc_control_pages(image, 0);
	if (!pg)
		return nullptr;
	u64 *t = (u64 *)page_address(pg);
	// Zero entries are not present, which the walks below rely on when they test bit 0.
	memset(t, 0, PAGE_SIZE);
	return t;
}

static int init_level2_page(u64 *level2p, u64 addr)
{
	// Fills the whole table, 512 times 2 MiB or 1 GiB, even if memory ends inside it.
	for (int i = 0; i < ENTRIES; i++, addr += 1UL << 21)
		level2p[i] = addr | PTE_LARGE_IDENT;
	return 0;
}

// Each entry covers 1 GiB. For 5 GiB of memory from address 0, five level-2 tables are made and
// the other entries stay empty.
static int init_level3_page(kimage *image, u64 *level3p, u64 addr, u64 last_addr)
{
	for (int i = 0; i < ENTRIES; i++, addr += 1UL << 30) {
		if (addr >= last_addr)
			break;
		u64 *level2p = new_table(image);
		if (!level2p)
			return -ENOMEM;
		init_level2_page(level2p, addr);
		level3p[i] = phys_of(level2p) | PTE_TABLE;
	}
	return 0;
}

static int init_level4_page(kimage *image, u64 *level4p, u64 last_addr)
{
	u64 addr = 0;
	// Each entry covers 512 GiB, so smaller machines need a single level-3 table.
	for (int i = 0; i < ENTRIES; i++, addr += 1UL << 39) {
		if (addr >= last_addr)
			break;
		u64 *level3p = new_table(image);
		if (!level3p)
			return -ENOMEM;
		int r = init_level3_page(image, level3p, addr, last_addr);
		if (r)
			return r;
		level4p[i] = phys_of(level3p) | PTE_TABLE;
	}
	return 0;
}

// The 2 MiB page of the start address, even above the end of memory.
static int ident_map_start(kimage *image, u64 *level4p)
{
	// A start of 0x1000000 uses index 0 at the two upper levels and index 8 in the level-2 table.
	u64 a = image->start;
	u64 *t = level4p;
	for (int shift = 39; shift >= 30; shift -= 9) {
		u64 *e = &t[(a >> shift) & 511];
		if (!(*e & 1)) {
			u64 *n = new_table(image);
			if (!n)
				return -ENOMEM;
			*e = phys_of(n) | PTE_TABLE;
		}
		// Strips the flag bits, low and high, leaving the physical address of the next table.
		t = (u64 *)__va(*e & PAGE_MASK & ((1UL << 52) - 1));
	}
	u64 *pmd = &t[(a >> 21) & 511];
	// An entry made by the identity map is already right and is kept.
	if (!(*pmd & 1))
		*pmd = (a & ~((1UL << 21) - 1)) | PTE_LARGE_IDENT;
	return 0;
}

static void free_transition_pgtable(kimage *image)
{
	free_page((unsigned long)image->pud);
	free_page((unsigned long)image->pmd);
	free_page((unsigned long)image->pte);
	// Cleared so that a cleanup after a failed prepare does not free the pages twice.
	image->pud = image->pmd = image->pte = nullptr;
}

// slot records only a page allocated here. A table that already existed belongs to the identity
// map and must not be freed through the slot.
static u64 *table_below(u64 *e, void **slot)
{
	if (!(*e & 1)) {
		void *n = (void *)get_zeroed_page(GFP_KERNEL);
		if (!n)
			return nullptr;
		*slot = n;
		*e = phys_of(n) | PTE_TABLE;
	}
	return (u64 *)__va(*e & PAGE_MASK & ((1UL << 52) - 1));
}

// Maps the virtual address of relocate_kernel to its copy in the second control page. The
// instruction after the page-table switch is then fetched at the same address, from the copy.
static int init_transition_pgtable(kimage *image, u64 *pgd)
{
	u64 vaddr = (u64)relocate_kernel;
	u64 paddr = page_to_pfn(image->control_code_page) * PAGE_SIZE + PAGE_SIZE;
	u64 *pud = table_below(&pgd[(vaddr >> 39) & 511], &image->pud);
	u64 *pmd = pud ? table_below(&pud[(vaddr >> 30) & 511], &image->pmd) : nullptr;
	u64 *pte = pmd ? table_below(&pmd[(vaddr >> 21) & 511], &image->pte) : nullptr;
	if (!pte) {
		free_transition_pgtable(image);
		return -ENOMEM;
	}
	// Drops flag bits this processor does not support.
	pte[(vaddr >> 12) & 511] = paddr | (PTE_KERNEL_EXEC & __supported_pte_mask);
	return 0;
}

extern "C" {
int machine_kexec_prepare(kimage *image)
{
	if (relocate_kernel_end - relocate_kernel > KEXEC_CONTROL_CODE_MAX_SIZE)
		return -ENOMEM;
	// The first control page is the top-level table; the code copy goes into the page after it.
	u64 *level4p = (u64 *)page_address(image->control_code_page);
	memset(level4p, 0, PAGE_SIZE);
	int r = init_level4_page(image, level4p, (u64)max_pfn << PAGE_SHIFT);
	if (!r)
		r = ident_map_start(image, level4p);
	// Runs last because it hooks into the table the identity map has filled; the other order would
	// overwrite shared entries.
	if (!r)
		r = init_transition_pgtable(image, level4p);
	return r;
}

void machine_kexec_cleanup(kimage *image) { free_transition_pgtable(image); }

void machine_kexec(kimage *image)
{
	unsigned long page_list[4] = {};
	local_irq_disable();

	char *control_page = (char *)page_address(image->control_code_page) + PAGE_SIZE;
	// Copied only now, so prepare must have succeeded: it checked that the routine fits this size.
	memcpy(control_page, relocate_kernel, KEXEC_CONTROL_CODE_MAX_SIZE);
	// The routine takes its addresses by position: code copy physical, code copy virtual,
	// top-level table physical, swap page physical. The last stays 0 for other image types.
	page_list[0] = phys_of(control_page);
	page_list[1] = (unsigned long)control_page;
	page_list[2] = page_to_pfn(image->control_code_page) * PAGE_SIZE;
	if (image->type == KEXEC_TYPE_DEFAULT)
		page_list[3] = page_to_pfn(image->swap_page) * PAGE_SIZE;

	// The descriptor tables go invalid; the segment caches keep working.
	__asm__ __volatile__("movl %0, %%ds\n\tmovl %0, %%es\n\tmovl %0, %%ss\n\tmovl %0, %%fs\n\tmovl %0, %%gs"
			     : : "r"(0x18) : "memory");
	// Packed because lgdt and lidt read a 2-byte limit directly followed by the 8-byte base.
	struct __attribute__((packed)) {
		u16 limit;
		u64 base;
	} zero_desc = {0, (u64)__va(0)};
	// With a zero limit, any later segment load or interrupt would fault, so the selectors are
	// loaded first and interrupts are already off.
	__asm__ __volatile__("lgdt %0\n\tlidt %0" : : "m"(zero_desc) : "memory");

	image->start = relocate_kernel_call(image->head, (unsigned long)page_list, image->start, 0);
}
}
