// Zone watermarks, the lowmem reserves that keep lower zones from being
// used up by requests that could have gone higher, and their tunables.
#include "mm/page_alloc_internal.h"
#include "vorix/init.h"
#include "vorix/int_sqrt.h"

extern "C" {
int min_free_kbytes = 1024;
// Per lower zone (DMA, DMA32, Normal): the share of the higher zones'
// pages kept back from requests that prefer a higher zone.
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {256, 256, 32};
}

static void calculate_totalreserve_pages(void);

// Each zone's share of min_free_kbytes, in proportion to its size; the
// low and high marks are a quarter and a half above it.
extern "C" void setup_per_zone_wmarks(void)
{
	unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;

	for_each_zone(zone)
		lowmem_pages += zone->present_pages;

	for_each_zone(zone) {
		unsigned long flags;
		u64 tmp = lowmem_pages ? (u64)pages_min * zone->present_pages / lowmem_pages : 0;

		spin_lock_irqsave(&zone->lock, flags);
		zone->watermark[WMARK_MIN] = tmp;
		zone->watermark[WMARK_LOW] = tmp + (tmp >> 2);
		zone->watermark[WMARK_HIGH] = tmp + (tmp >> 1);
		setup_zone_migrate_reserve(zone);
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	calculate_totalreserve_pages();
}

static void calculate_totalreserve_pages(void)
{
	unsigned long reserve_pages = 0;
	pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *zone = pgdat->node_zones + i;
			unsigned long max = 0;

			for (int j = i; j < MAX_NR_ZONES; j++)
				if (zone->lowmem_reserve[j] > max)
					max = zone->lowmem_reserve[j];
			max += high_wmark_pages(zone);
			if (max > zone->present_pages)
				max = zone->present_pages;
			reserve_pages += max;
		}
	}
	totalreserve_pages = reserve_pages;
}

static void setup_per_zone_lowmem_reserve(void)
{
	pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = pgdat->node_zones + j;
			unsigned long present_pages = zone->present_pages;
			int idx = j;

			zone->lowmem_reserve[j] = 0;
			while (idx) {
				idx--;
				if (sysctl_lowmem_reserve_ratio[idx] < 1)
					sysctl_lowmem_reserve_ratio[idx] = 1;
				struct zone *lower_zone = pgdat->node_zones + idx;
				lower_zone->lowmem_reserve[j] =
					present_pages / (unsigned long)sysctl_lowmem_reserve_ratio[idx];
				present_pages += lower_zone->present_pages;
			}
		}
	}
	calculate_totalreserve_pages();
}

// How many inactive pages reclaim keeps per active one: more for larger
// zones.
extern "C" void calculate_zone_inactive_ratio(struct zone *zone)
{
	unsigned long gb = zone->present_pages >> (30 - PAGE_SHIFT);
	zone->inactive_ratio = gb ? (unsigned int)int_sqrt(10 * gb) : 1;
}

static void setup_per_zone_inactive_ratio(void)
{
	struct zone *zone;
	for_each_zone(zone)
		calculate_zone_inactive_ratio(zone);
}

// The boot default of min_free_kbytes grows with the square root of low
// memory: 16 MB of it gives 512 kB, 1 GB about 4 MB.
extern "C" int init_per_zone_wmark_min(void)
{
	unsigned long lowmem_kbytes = (unsigned long)nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	unsigned long v = int_sqrt((u64)lowmem_kbytes * 16);

	if (v < 128)
		v = 128;
	if (v > 65536)
		v = 65536;
	min_free_kbytes = (int)v;
	setup_per_zone_wmarks();
	setup_per_zone_lowmem_reserve();
	setup_per_zone_inactive_ratio();
	return 0;
}
module_init(init_per_zone_wmark_min);

extern "C" int min_free_kbytes_sysctl_handler(int write)
{
	if (write)
		setup_per_zone_wmarks();
	return 0;
}

extern "C" int lowmem_reserve_ratio_sysctl_handler(int)
{
	setup_per_zone_lowmem_reserve();
	return 0;
}
