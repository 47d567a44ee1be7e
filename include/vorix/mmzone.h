#pragma once
// Zones and the memory node. Every frame belongs to one of four zones of
// the single node 0 (contig_page_data, mm/zone_init.cc); each zone keeps
// its free memory in power-of-two blocks on buddy lists, one list per
// order and migrate type.
//
// Lock order of the memory manager (outermost first):
//   mmap_sem -> i_mmap_lock -> anon_vma lock -> page_table_lock -> a page
//   table's own lock (pte_lockptr) -> swap_lock;
//   page lock -> the mapping's tree_lock -> zone->lru_lock;
//   zone->lock, the free lists' lock, is innermost: nothing is taken under
//   it. Both zone locks are taken with interrupts off.
#include "vorix/atomic.h"
#include "vorix/config.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/nodemask.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

#define MAX_ORDER 15			/* block orders 0 to 14 */
#define MAX_ORDER_NR_PAGES (1UL << (MAX_ORDER - 1))
#define pageblock_order 9
#define pageblock_nr_pages (1UL << pageblock_order)
#define PAGE_ALLOC_COSTLY_ORDER 3

enum {
	MIGRATE_UNMOVABLE = 0,
	MIGRATE_RECLAIMABLE = 1,
	MIGRATE_MOVABLE = 2,
	MIGRATE_PCPTYPES = 3,		/* the types with a per-CPU list */
	MIGRATE_RESERVE = MIGRATE_PCPTYPES,
	MIGRATE_ISOLATE = 4,
	MIGRATE_TYPES = 5,
};

enum zone_type {
	ZONE_DMA = 0,
	ZONE_DMA32 = 1,
	ZONE_NORMAL = 2,
	ZONE_MOVABLE = 3,
	MAX_NR_ZONES = 4,
};

// The highest zone an allocation mask may use: two bits per combination
// of the zone modifiers.
static inline enum zone_type gfp_zone(gfp_t flags)
{
	return (enum zone_type)((0x1320122u >> (2 * (flags & GFP_ZONEMASK))) & 3);
}

#define ZONES_SHIFT 2
#define ZONES_PGSHIFT (64 - ZONES_SHIFT)	/* zone index in flags bits 62-63 */
#define ZONES_MASK ((1UL << ZONES_SHIFT) - 1)

// Zone statistics items (vorix/vmstat.h has the counters and their names).
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_INACTIVE_ANON,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_MLOCK,
	NR_ANON_PAGES,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_PAGETABLE,
	NR_KERNEL_STACK,
	NR_UNSTABLE_NFS,
	NR_BOUNCE,
	NR_VMSCAN_WRITE,
	NR_WRITEBACK_TEMP,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	NR_SHMEM,
	NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 23);

enum lru_list {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS,
};

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	NR_WMARK,
};
#define min_wmark_pages(z) ((z)->watermark[WMARK_MIN])
#define low_wmark_pages(z) ((z)->watermark[WMARK_LOW])
#define high_wmark_pages(z) ((z)->watermark[WMARK_HIGH])

// Zone flag bits.
enum zone_flags {
	ZONE_ALL_UNRECLAIMABLE = 0,	/* cleared whenever pages are freed into the zone */
	ZONE_RECLAIM_LOCKED = 1,
	ZONE_OOM_LOCKED = 2,		/* claimed by the out-of-memory killer */
};

// One processor's cache of single pages of a zone.
struct per_cpu_pages {
	int count;		/* pages on the lists */
	int high;		/* a free reaching this returns a batch */
	int batch;		/* pages moved per refill or return */
	list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
	per_cpu_pages pcp;
	s8 stat_threshold;
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
} __aligned(64);

struct free_area {
	list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;	/* blocks of this order, all types */
};

struct zone_reclaim_stat {
	unsigned long recent_rotated[2];
	unsigned long recent_scanned[2];
};

struct pglist_data;

// The marks, the reserves and the drift mark change only when the tunables
// or the processors do; the allocator reads them unlocked, where a mark one
// change old serves as well.
struct zone {
	unsigned long watermark[NR_WMARK];	/* written under lock */
	// Below this free level the free count is recomputed exactly.
	unsigned long percpu_drift_mark;
	// Pages kept back from requests whose preferred zone has this index.
	unsigned long lowmem_reserve[MAX_NR_ZONES];
	// Each processor's set, touched by that processor with interrupts off.
	per_cpu_pageset pageset[NR_CPUS];

	// Guards free_area and the zone's pageblock bits; always taken with
	// interrupts disabled.
	spinlock_t lock;
	struct free_area free_area[MAX_ORDER] __guarded_by(lock);

	spinlock_t lru_lock;
	struct {
		list_head list;
		unsigned long nr_saved_scan;
	} lru[NR_LRU_LISTS] __guarded_by(lru_lock);
	zone_reclaim_stat reclaim_stat __guarded_by(lru_lock);
	// Scanning adds under lru_lock, freeing resets under lock: atomic.
	atomic_long_t pages_scanned;
	unsigned long flags;		/* zone_flags, atomic bit operations */
	atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
	int prev_priority;	/* reclaim's hint, stored unlocked by each reclaimer */
	unsigned int inactive_ratio;	/* set when the marks are */

	// Set up before the zone is used, and fixed after.
	// The hash of page wait queues.
	wait_queue_head_t *wait_table;
	unsigned long wait_table_hash_nr_entries;
	unsigned long wait_table_bits;

	pglist_data *zone_pgdat;
	unsigned long zone_start_pfn;
	unsigned long spanned_pages;	/* pfn range, holes included */
	unsigned long present_pages;	/* usable pages */
	const char *name;
};

static inline unsigned long zone_pages_scanned(const zone *z) { return (unsigned long)atomic64_read(&z->pages_scanned); }

// A free-block count read without the zone lock, for the watermark checks
// that the allocation itself rechecks.
static inline unsigned long zone_free_blocks_snapshot(const struct zone *z, int order) __no_lock_analysis
{
	return z->free_area[order].nr_free;
}

// A zonelist: the zones an allocation may use, in the order it tries
// them, ended by a null zone.
struct zoneref {
	struct zone *zone;
	int zone_idx;
};
struct zonelist {
	void *zlcache_ptr;	/* always null */
	zoneref _zonerefs[MAX_NR_ZONES + 1];
};

struct bootmem_data;
struct task_struct;

typedef struct pglist_data {
	zone node_zones[MAX_NR_ZONES];
	zonelist node_zonelists[1];
	int nr_zones;
	bootmem_data *bdata;	/* the boot-time allocator's node data */
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	wait_queue_head_t kswapd_wait;
	task_struct *kswapd;
	int kswapd_max_order;
} pg_data_t;

__BEGIN_C
extern pglist_data contig_page_data;
extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];
extern int page_group_by_mobility_disabled;

pglist_data *first_online_pgdat(void);
pglist_data *next_online_pgdat(pglist_data *pgdat);
zone *next_zone(zone *zone);
zoneref *next_zones_zonelist(zoneref *z, enum zone_type highest_zoneidx, nodemask_t *nodes,
			     zone **zone);
__END_C

#define NODE_DATA(nid) (&contig_page_data)
#define numa_node_id() 0
#define zone_idx(zone) ((zone) - (zone)->zone_pgdat->node_zones)
#define populated_zone(zone) ((zone)->present_pages != 0)
#define zone_end_pfn(zone) ((zone)->zone_start_pfn + (zone)->spanned_pages)

#define for_each_online_pgdat(pgdat) \
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)                                      \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone)) \
		if (!populated_zone(zone))                                 \
			; /* do nothing */                                  \
		else

static inline zone *zonelist_zone(const zoneref *zoneref) { return zoneref->zone; }
static inline int zonelist_zone_idx(const zoneref *zoneref) { return zoneref->zone_idx; }

// next_zones_zonelist for the allocator's walks, which run on every
// allocation (one node: the mask selects nothing yet).
static inline zoneref *__next_zones_zonelist(zoneref *z, enum zone_type highest_zoneidx, zone **zone)
{
	while (zonelist_zone_idx(z) > highest_zoneidx)
		z++;
	*zone = zonelist_zone(z);
	return z;
}

static inline zoneref *first_zones_zonelist(zonelist *zonelist, enum zone_type highest_zoneidx,
					    nodemask_t *, zone **zone)
{
	return __next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, zone);
}

// Every zone of a zonelist with an index up to highidx, in list order.
#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)              \
	for (z = first_zones_zonelist(zlist, highidx, nodemask, &zone); zone;               \
	     z = __next_zones_zonelist(++z, highidx, &zone))
#define for_each_zone_zonelist(zone, z, zlist, highidx) \
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

static inline bool is_highmem_idx(enum zone_type idx) { return idx == ZONE_MOVABLE; }
