#pragma once
// Free-page counts for in-kernel tests that compare before and after.
#include "vorix/atomic.h"
#include "vorix/cpumask.h"
#include "vorix/mmzone.h"
#include "vorix/vmstat.h"

// The folding workers move per-processor deltas into the counters at any
// sleep, so only counter plus deltas is exact. Zones, not the global
// total: a worker paused between its zone and global updates leaves the
// zones consistent.
static inline long ktest_exact_free_pages(void)
{
	long x = 0;
	struct zone *zone;
	for_each_populated_zone(zone) {
		x += atomic64_read(&zone->vm_stat[NR_FREE_PAGES]);
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpu_online(cpu))
				x += zone->pageset[cpu].vm_stat_diff[NR_FREE_PAGES];
	}
	return x;
}
