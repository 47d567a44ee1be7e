#pragma once
// The sparse memory model: page frames are grouped into 128 MB sections, and only
// sections that hold memory get page descriptors. The descriptors of all
// sections form one virtually contiguous array (the virtual memory map) at
// a fixed address, so pfn, descriptor and direct-mapped kernel address
// convert into each other by arithmetic.
#include "asm/page.h"
#include "asm/pgtable_64_types.h"
#include "asm/pgtable_types.h"
#include "vorix/compiler.h"
#include "vorix/mm_types.h"

#ifndef PAGE_ALIGN
#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)
#endif
#ifndef PFN_ALIGN
#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
#endif

#define SECTION_SIZE_BITS 27	/* 128 MB */
#define MAX_PHYSMEM_BITS 46
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
#define SECTIONS_SHIFT (MAX_PHYSMEM_BITS - SECTION_SIZE_BITS)
#define NR_MEM_SECTIONS (1UL << SECTIONS_SHIFT)
#define MAX_PHYSMEM_PFN (1UL << (MAX_PHYSMEM_BITS - PAGE_SHIFT))

struct page_cgroup;

// 128 of these fill one 4 KB block of the section table.
struct mem_section {
	// Bit 0: present; bit 1: has a descriptor map. Before the map exists
	// the bits above hold the node id; afterwards the descriptor array
	// address minus the section's first pfn, so that adding a pfn gives
	// its descriptor.
	unsigned long section_mem_map;
	unsigned long *pageblock_flags;	/* 3 bits per pageblock */
	struct page_cgroup *page_cgroup;
	unsigned long pad;
};
static_assert(sizeof(mem_section) == 32);

#define SECTIONS_PER_ROOT (PAGE_SIZE / sizeof(struct mem_section))
#define SECTION_NR_TO_ROOT(sec) ((sec) / SECTIONS_PER_ROOT)
#define NR_SECTION_ROOTS (NR_MEM_SECTIONS / SECTIONS_PER_ROOT)
#define SECTION_ROOT_MASK (SECTIONS_PER_ROOT - 1)
static_assert(SECTIONS_PER_ROOT == 128 && NR_SECTION_ROOTS == 4096);

#define SECTION_MARKED_PRESENT (1UL << 0)
#define SECTION_HAS_MEM_MAP (1UL << 1)
#define SECTION_MAP_LAST_BIT (1UL << 2)
#define SECTION_MAP_MASK (~(SECTION_MAP_LAST_BIT - 1))
#define SECTION_NID_SHIFT 2

__BEGIN_C
// Top level of the section table; each block is allocated on demand.
extern struct mem_section *mem_section[NR_SECTION_ROOTS];
__END_C

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }

// The record of section nr (below NR_MEM_SECTIONS), or null when its block
// was never allocated.
static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	struct mem_section *root = mem_section[SECTION_NR_TO_ROOT(nr)];
	return root ? &root[nr & SECTION_ROOT_MASK] : nullptr;
}
static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}
static inline bool present_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_MARKED_PRESENT);
}
static inline bool valid_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_HAS_MEM_MAP);
}
static inline bool present_section_nr(unsigned long nr) { return present_section(__nr_to_section(nr)); }
static inline bool valid_section_nr(unsigned long nr) { return valid_section(__nr_to_section(nr)); }

// A frame lies in a section that holds memory. (pfn_valid, pfn_to_page and
// the other conversions are vorix/mm.h's, defined in mm/sparse.cc.)
static inline bool pfn_present(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return false;
	return present_section(__nr_to_section(pfn_to_section_nr(pfn)));
}

// The virtual memory map: the descriptor of pfn n.
#define vmemmap ((struct page *)VMEMMAP_START)

__BEGIN_C
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init(void);
unsigned long __section_nr(struct mem_section *ms);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
unsigned long usemap_size(void);
unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn);

// The virtual memory map (mm/sparse-vmemmap.cc and the architecture's
// vmemmap_populate).
struct page *sparse_mem_map_populate(unsigned long pnum, int nid);
void *vmemmap_alloc_block(unsigned long size, int node);
void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end);
pgd_t *vmemmap_pgd_populate(unsigned long addr, int node);
pud_t *vmemmap_pud_populate(pgd_t *pgd, unsigned long addr, int node);
pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node);
pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node);
[[nodiscard]] int vmemmap_populate_basepages(struct page *start_page, unsigned long pages, int node);
[[nodiscard]] int vmemmap_populate(struct page *start_page, unsigned long pages, int node);
void vmemmap_populate_print_last(void);
__END_C
