#pragma once
// Page descriptors and the physical page allocator's interface: the
// memory model's conversions, descriptor helpers, compound blocks, the
// boot-time zone set-up and the allocator's tunables.
#include "asm/page.h"
#include "vorix/gfp.h"
#include "vorix/mm_types.h"
#include "vorix/mmzone.h"
#include "vorix/page-flags.h"

__BEGIN_C
// The memory model (sparse sections and the descriptor array at a fixed
// base, the direct mapping). Out of line so that host tests can lay out
// a simulated memory map of their own.
page *pfn_to_page(unsigned long pfn);
unsigned long page_to_pfn(const page *page);
// The frame has a descriptor.
int pfn_valid(unsigned long pfn);
// The pageblock bitmap of the section holding pfn (3 bits per pageblock).
unsigned long *pfn_to_pageblock_bitmap(unsigned long pfn);
// Direct-mapped kernel address of a page, and back.
void *page_address(const page *page);
page *virt_to_page(const void *addr);
__END_C

#define PAGE_MAPPING_ANON 1UL

static inline enum zone_type page_zonenum(const page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline struct zone *page_zone(const page *page)
{
	return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline int page_to_nid(const page *) { return 0; }
static inline void set_page_zone(page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}
static inline void set_page_links(page *page, enum zone_type zone, unsigned long nid, unsigned long pfn)
{
	set_page_zone(page, zone);
}

static inline unsigned long page_private(const page *page) { return page->priv; }
static inline void set_page_private(page *page, unsigned long v) { page->priv = v; }

// Compound blocks: the head carries PG_head, every further page PG_tail
// and a pointer to the head; the second page keeps destructor and order.
static inline page *compound_head(page *page)
{
	return PageTail(page) ? page->first_page : page;
}
static inline void set_compound_page_dtor(page *page, compound_page_dtor *dtor)
{
	page[1].lru.next = (list_head *)(void *)dtor;
}
static inline compound_page_dtor *get_compound_page_dtor(page *page)
{
	return (compound_page_dtor *)(void *)page[1].lru.next;
}
static inline unsigned int compound_order(page *page)
{
	return PageHead(page) ? (unsigned int)(unsigned long)page[1].lru.prev : 0;
}
static inline void set_compound_order(page *page, unsigned long order)
{
	page[1].lru.prev = (list_head *)order;
}

static inline int page_count(page *page) { return atomic_read(&compound_head(page)->_count); }
static inline void set_page_count(page *page, int v) { atomic_set(&page->_count, v); }
static inline void init_page_count(page *page) { atomic_set(&page->_count, 1); }
static inline void get_page(page *page) { atomic_inc(&compound_head(page)->_count); }
// Drops one reference; true when it was the last.
static inline bool put_page_testzero(page *page) { return atomic_dec_and_test(&page->_count); }
static inline int page_mapcount(page *page) { return atomic_read(&page->_mapcount) + 1; }
static inline void reset_page_mapcount(page *page) { atomic_set(&page->_mapcount, -1); }

#define page_to_virt(page) page_address(page)
#define virt_to_pfn(addr) page_to_pfn(virt_to_page(addr))

// Hash table flags of alloc_large_system_hash.
#define HASH_EARLY 0x00000001	/* from the boot-time allocator */
#define HASH_SMALL 0x00000002	/* may be smaller than a page */

// Message levels of the memory set-up's self-checks and traces.
enum mminit_level {
	MMINIT_WARNING,
	MMINIT_VERIFY,
	MMINIT_TRACE,
};

__BEGIN_C
extern unsigned long totalram_pages;
extern unsigned long totalreserve_pages;
// Pages above the high watermarks of the page-cache zones (build_all_zonelists).
extern unsigned long vm_total_pages;
extern int min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
extern unsigned long highest_memmap_pfn;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int mminit_loglevel;

// Allocation core (mm/page_alloc.cc).
void build_all_zonelists(void);
unsigned int nr_free_pagecache_pages(void);
unsigned int nr_free_buffer_pages(void);
void prep_compound_page(page *page, unsigned long order);
void split_page(page *page, unsigned int order);
void bad_page(page *page);
int zone_watermark_ok(struct zone *z, int order, unsigned long mark, int classzone_idx,
		      int alloc_flags);
void setup_per_zone_wmarks(void);
void calculate_totalreserve_pages(void);
// Module-level initcall: the boot default of min_free_kbytes, then the
// watermarks, reserves and inactive ratios.
int init_per_zone_wmark_min(void);
void calculate_zone_inactive_ratio(struct zone *zone);
// The post-write effects of the "min_free_kbytes" and "lowmem_reserve_ratio"
// sysctls; the sysctl layer stores the value first.
[[nodiscard]] int min_free_kbytes_sysctl_handler(int write);
[[nodiscard]] int lowmem_reserve_ratio_sysctl_handler(int write);

// Freeing (mm/page_free.cc).
void __free_pages_ok(page *page, unsigned int order);
void free_compound_page(page *page);
void drain_local_pages(void *unused);
void drain_all_pages(void);
void zone_pcp_update(struct zone *zone);
void page_alloc_init(void);
int zone_batchsize(struct zone *zone);
void setup_pageset(per_cpu_pageset *p, unsigned long batch);
// Sets "percpu_pagelist_fraction" and re-sizes every per-CPU set; -EINVAL
// below 8, with nothing changed.
[[nodiscard]] int percpu_pagelist_fraction_set(int fraction);

// Zone and node set-up at boot (mm/zone_init.cc).
void add_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn);
void remove_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn);
void remove_all_active_ranges(void);
typedef int work_fn_t(unsigned long start_pfn, unsigned long end_pfn, void *data);
void work_with_active_regions(int nid, work_fn_t *work_fn, void *data);
void sparse_memory_present_with_active_regions(int nid);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
int early_pfn_to_nid(unsigned long pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long find_min_pfn_with_active_regions(void);
void set_dma_reserve(unsigned long new_dma_reserve);
void free_area_init_nodes(unsigned long *max_zone_pfn);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      int context);
void alloc_node_mem_map(pglist_data *pgdat);
void __free_pages_bootmem(page *page, unsigned int order);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *hash_shift, unsigned int *hash_mask,
			      unsigned long limit);
void mminit_verify_zonelist(void);
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn);
void mminit_dprintk(enum mminit_level level, const char *prefix, const char *fmt, ...)
	__printf(3, 4);

// The memory report: the free areas and the frame counts.
void show_mem(void);
__END_C

// memmap_init_zone contexts.
enum memmap_context {
	MEMMAP_EARLY,
	MEMMAP_HOTPLUG,
};
