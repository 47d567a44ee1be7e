#pragma once
// The boot-time allocator (mm/bootmem.cc): one bitmap per node, one bit
// per page frame (1 = reserved or in use), handing out zeroed, aligned
// byte ranges until free_all_bootmem passes every free page to the page
// allocator.
#include "asm/page.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/nodemask.h"
#include "vorix/types.h"

#define BOOTMEM_DEFAULT 0
#define BOOTMEM_EXCLUSIVE 1	/* fail with -EBUSY instead of accepting a reserved page */
#define SMP_CACHE_BYTES 64

#ifndef MAX_DMA_ADDRESS
#define MAX_DMA_ADDRESS (0xffff880000000000UL + 0x1000000UL)
#endif
// Allocations that need not be low start their search above 16 MB.
#define BOOTMEM_LOW_LIMIT __pa(MAX_DMA_ADDRESS)
// The largest address of "low" allocations.
#define BOOTMEM_LOW_MAX_ADDR 0xffffffffUL

struct pglist_data;

typedef struct bootmem_data {
	unsigned long node_min_pfn;	/* first pfn the bitmap covers */
	unsigned long node_low_pfn;	/* pfn after the last one covered */
	void *node_bootmem_map;		/* bit i: pfn node_min_pfn + i */
	unsigned long last_end_off;	/* byte offset where the last allocation ended */
	unsigned long hint_idx;		/* where the next search starts */
	list_head list;			/* sorted by node_min_pfn */
} bootmem_data_t;

__BEGIN_C
extern bootmem_data_t bootmem_node_data[MAX_NUMNODES];
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;

unsigned long bootmem_bootmap_pages(unsigned long pages);
unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn,
				unsigned long startpfn, unsigned long endpfn);
unsigned long init_bootmem(unsigned long start, unsigned long pages);

unsigned long free_all_bootmem_node(struct pglist_data *pgdat);
unsigned long free_all_bootmem(void);

void free_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size);
void free_bootmem(unsigned long addr, unsigned long size);
void free_bootmem_late(unsigned long addr, unsigned long size);
[[nodiscard]] int reserve_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr,
				       unsigned long size, int flags);
[[nodiscard]] int reserve_bootmem(unsigned long addr, unsigned long size, int flags);

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
			   unsigned long goal);
void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
			       unsigned long goal);
void *__alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size,
				   unsigned long align, unsigned long goal);
void *alloc_bootmem_section(unsigned long size, unsigned long section_nr);

// The architecture's reservation (arch/x86/mm/init_64.cc): 0, -EBUSY for
// an exclusive request that meets a reserved page, -EFAULT outside RAM.
[[nodiscard]] int reserve_bootmem_generic(unsigned long phys, unsigned long len, int flags);
// Records usable page frames [start_pfn, end_pfn) of a node for the zone set-up.
void add_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn);
__END_C

#define alloc_bootmem(x) __alloc_bootmem(x, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT)
#define alloc_bootmem_nopanic(x) __alloc_bootmem_nopanic(x, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT)
#define alloc_bootmem_pages(x) __alloc_bootmem(x, PAGE_SIZE, BOOTMEM_LOW_LIMIT)
#define alloc_bootmem_pages_nopanic(x) __alloc_bootmem_nopanic(x, PAGE_SIZE, BOOTMEM_LOW_LIMIT)
#define alloc_bootmem_node(pgdat, x) __alloc_bootmem_node(pgdat, x, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT)
#define alloc_bootmem_pages_node(pgdat, x) __alloc_bootmem_node(pgdat, x, PAGE_SIZE, BOOTMEM_LOW_LIMIT)
#define alloc_bootmem_low(x) __alloc_bootmem_low(x, SMP_CACHE_BYTES, 0)
#define alloc_bootmem_low_pages(x) __alloc_bootmem_low(x, PAGE_SIZE, 0)
