#pragma once
// What page reclaim (mm/vmscan.cc) shares with the kswapd thread
// (mm/kswapd.cc): the scan's parameters and the per-zone steps.
#include "vorix/gfp.h"
#include "vorix/mmzone.h"

struct mem_cgroup;

struct scan_control {
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
	gfp_t gfp_mask;
	int may_writepage;
	int may_unmap;
	int may_swap;
	int swap_cluster_max;
	int swappiness;
	int all_unreclaimable;
	int order;
	// Reclaim for this group's limit: only its pages, on its lists.
	struct mem_cgroup *mem_cgroup;
};

void shrink_zone(int priority, struct zone *zone, scan_control *sc);
void shrink_active_list(unsigned long nr_pages, struct zone *zone, scan_control *sc, int priority, int file);
bool inactive_anon_is_low(struct zone *zone, scan_control *sc);
// Beyond help: scanned six times over what it could give (see vmscan.cc).
bool zone_unreclaimable(struct zone *zone);
