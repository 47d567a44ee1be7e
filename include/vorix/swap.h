#pragma once
// Reclaim as the page allocator reaches it: the background daemon, direct
// reclaim and the swap and buffer counts of the memory reports.
#include "vorix/compiler.h"
#include "vorix/gfp.h"

struct zone;
struct zonelist;
struct nodemask;
struct sysinfo;

// Filled by slab freeing during direct reclaim with the pages it returned.
struct reclaim_state {
	unsigned long reclaimed_slab;
};

__BEGIN_C
// Wakes the node's reclaim daemon when the zone fails its low watermark
// for the order.
void wakeup_kswapd(struct zone *zone, int order);
// Direct reclaim for the caller; the number of pages reclaimed.
unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp_mask, nodemask *mask);
// The swap fields of the system summary, and the swap-cache report.
void si_swapinfo(struct sysinfo *val);
void show_swap_cache_info(void);
// Page-cache pages of block devices (the "buffers" of the summary).
long nr_blockdev_pages(void);
__END_C
