#pragma once
// Reclaim as the page allocator reaches it (the background daemon, direct
// reclaim and the swap and buffer counts of the memory reports), the LRU
// lists and page references (mm/swap.cc) and page reclaim (mm/vmscan.cc).
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/mmzone.h"
#include "vorix/page-flags.h"

struct page;
struct zone;
struct zonelist;
struct nodemask;
struct sysinfo;
struct sys_device;
struct pagevec;
struct address_space;
struct vm_area_struct;
struct work_item;

// Filled by slab freeing during direct reclaim with the pages it returned.
struct reclaim_state {
	unsigned long reclaimed_slab;
};

// A cache that reclaim asks to free objects.
struct shrinker {
	int (*shrink)(int nr_to_scan, gfp_t gfp_mask);
	int seeks;
	list_head list;
	long nr;
};
#define DEFAULT_SEEKS 2

#define SWAP_CLUSTER_MAX 32
#define DEF_PRIORITY 12
#define LRU_BASE 0
#define LRU_ACTIVE 1
#define LRU_FILE 2

// Isolation modes.
#define ISOLATE_INACTIVE 0
#define ISOLATE_ACTIVE 1
#define ISOLATE_BOTH 2

static inline bool is_active_lru(enum lru_list l) { return l == LRU_ACTIVE_ANON || l == LRU_ACTIVE_FILE; }
static inline bool is_file_lru(enum lru_list l) { return l == LRU_INACTIVE_FILE || l == LRU_ACTIVE_FILE; }
static inline bool is_unevictable_lru(enum lru_list l) { return l == LRU_UNEVICTABLE; }

__BEGIN_C
// Wakes the node's reclaim daemon when the zone fails its low watermark
// for the order.
void wakeup_kswapd(struct zone *zone, int order);
// Direct reclaim for the caller; the number of pages reclaimed (0: the
// zones are exhausted).
unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp_mask, nodemask *mask);
// The swap fields of the system summary, and the swap-cache report.
void si_swapinfo(struct sysinfo *val);
void show_swap_cache_info(void);
// Page-cache pages of block devices (the "buffers" of the summary).
long nr_blockdev_pages(void);

extern int vm_swappiness;
extern long total_swap_pages;
extern long nr_swap_pages;
extern int page_cluster;
extern unsigned long scan_unevictable_pages;
// After a write of vm.scan_unevictable_pages: rescan, then read 0 again.
int scan_unevictable_handler(int write);
// A memory node's "scan_unevictable_pages" attribute: reads "0\n"; a
// non-zero decimal write rescans the node's zones. The node device's id
// is the node id.
ssize_t read_scan_unevictable_node(char *buf);
ssize_t write_scan_unevictable_node(int nid, const char *buf, size_t count);
[[nodiscard]] int scan_unevictable_register_node(struct sys_device *node);
void scan_unevictable_unregister_node(struct sys_device *node);

// Page references and the LRU lists (mm/swap.cc).
void put_page(struct page *page);
void put_compound_page(struct page *page);
void release_pages(struct page **pages, int nr, int cold);
void put_pages_list(list_head *pages);
void __lru_cache_add(struct page *page, enum lru_list lru);
void lru_cache_add_lru(struct page *page, enum lru_list lru);
void ____pagevec_lru_add(pagevec *pvec, enum lru_list lru);
void lru_add_drain(void);
void lru_add_drain_per_cpu(work_item *dummy);
[[nodiscard]] int lru_add_drain_all(void);
void rotate_reclaimable_page(struct page *page);
void mark_page_accessed(struct page *page);
void activate_page(struct page *page);
void add_page_to_unevictable_list(struct page *page);
void __pagevec_release(pagevec *pvec);
void pagevec_strip(pagevec *pvec);
void swap_setup(void);
void lru_cache_add_active_or_unevictable(struct page *page, vm_area_struct *vma);
// The LRU unlink and link of a page, lru_lock held.
void add_page_to_lru_list(struct zone *zone, struct page *page, enum lru_list l) __requires(zone->lru_lock);
void del_page_from_lru_list(struct zone *zone, struct page *page, enum lru_list l) __requires(zone->lru_lock);
enum lru_list page_lru(struct page *page);
// Swap-less releases of mapped pages.
void free_page_and_swap_cache(struct page *page);
void free_pages_and_swap_cache(struct page **pages, int nr);

// Page reclaim (mm/vmscan.cc).
void register_shrinker(shrinker *s);
void unregister_shrinker(shrinker *s);
unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages);
[[nodiscard]] int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);
int remove_mapping(address_space *mapping, struct page *page);
int __remove_mapping(address_space *mapping, struct page *page);
[[nodiscard]] int __isolate_lru_page(struct page *page, int mode, int file);
int page_evictable(struct page *page, vm_area_struct *vma);
unsigned long zone_reclaimable_pages(struct zone *zone);
unsigned long global_reclaimable_pages(void);
int kswapd_run(int nid);
int kswapd_init(void);
void scan_mapping_unevictable_pages(address_space *mapping);
__END_C

// The page's inactive list: anonymous for swap-backed pages, else file.
static inline int page_lru_base_type(struct page *page)
{
	return PageSwapBacked(page) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
}
// 1 for a file page, 0 for an anonymous or shared-memory one.
static inline int page_is_file_cache(struct page *page) { return !PageSwapBacked(page); }

// Pure arithmetic of reclaim, shared with the host tests.
namespace reclaim_calc {

// Percent of scanning for anonymous (pct[0]) and file (pct[1]) lists from
// the recent scan history; the counts are those after any halving.
static inline void scan_fractions(int swappiness, unsigned long rs_anon, unsigned long rr_anon,
				  unsigned long rs_file, unsigned long rr_file, unsigned long pct[2])
{
	unsigned long ap = (unsigned long)(swappiness + 1) * (rs_anon + 1) / (rr_anon + 1);
	unsigned long fp = (unsigned long)(200 - swappiness + 1) * (rs_file + 1) / (rr_file + 1);
	pct[0] = 100 * ap / (ap + fp + 1);
	pct[1] = 100 - pct[0];
}

// Pages to scan of a list of size n at priority p with the kind's percent.
static inline unsigned long scan_count(unsigned long n, int priority, unsigned long pct, bool noswap)
{
	if (priority > 0 || noswap)
		return (n >> priority) * pct / 100;
	return n;
}

// Adds a scan to a list's saved count; the quota released (batches of 32).
static inline unsigned long take_quota(unsigned long *saved, unsigned long scan)
{
	*saved += scan;
	if (*saved >= SWAP_CLUSTER_MAX) {
		unsigned long q = *saved;
		*saved = 0;
		return q;
	}
	return 0;
}

}  // namespace reclaim_calc

#ifdef __cplusplus
#include "vorix/ref_owner.h"
using page_ref = ref_owner<struct page, put_page>;
#endif
