#pragma once
// Memory statistics: zone counters updated through small per-processor
// deltas that are folded into the shared counters when they pass a
// threshold, and per-processor event counters (mm/vmstat.cc).
#include "asm/current.h"
#include "vorix/mmzone.h"

#define FOR_ALL_ZONES(x) x##_DMA, x##_DMA32, x##_NORMAL, x##_MOVABLE

enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	FOR_ALL_ZONES(PGALLOC),
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGFAULT,
	PGMAJFAULT,
	FOR_ALL_ZONES(PGREFILL),
	FOR_ALL_ZONES(PGSTEAL),
	FOR_ALL_ZONES(PGSCAN_KSWAPD),
	FOR_ALL_ZONES(PGSCAN_DIRECT),
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_STEAL,
	KSWAPD_INODESTEAL,
	PAGEOUTRUN,
	ALLOCSTALL,
	PGROTATED,
	HTLB_BUDDY_PGALLOC,
	HTLB_BUDDY_PGALLOC_FAIL,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	UNEVICTABLE_MLOCKFREED,
	NR_VM_EVENT_ITEMS,
};
static_assert(NR_VM_EVENT_ITEMS == 46);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
} __aligned(64);

#define NR_VMSTAT_ITEMS ((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS)

struct sysinfo;

__BEGIN_C
int raw_smp_processor_id(void);
extern vm_event_state vm_event_states[NR_CPUS];
extern atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
// The 69 names: zone items first, then events.
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];
// Refresh period of the per-processor folding, in ticks.
extern int sysctl_stat_interval;

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta);
void inc_zone_state(struct zone *zone, enum zone_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);

unsigned long zone_nr_free_pages(struct zone *zone);
void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);
void refresh_cpu_vm_stats(int cpu);
void refresh_zone_stat_thresholds(void);
int calculate_zone_stat_threshold(struct zone *zone);
void show_free_areas(void);
void si_meminfo(struct sysinfo *val);
__END_C

static inline void __count_vm_event(enum vm_event_item item)
{
	vm_event_states[raw_smp_processor_id()].event[item]++;
}
static inline void count_vm_event(enum vm_event_item item) { __count_vm_event(item); }
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	vm_event_states[raw_smp_processor_id()].event[item] += delta;
}
static inline void count_vm_events(enum vm_event_item item, long delta) { __count_vm_events(item, delta); }
// The per-zone events of a group: the group's first item plus the zone index.
#define __count_zone_vm_events(item, zone, delta) \
	__count_vm_events((enum vm_event_item)(item##_DMA + zone_idx(zone)), delta)

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic64_add(x, &zone->vm_stat[item]);
	atomic64_add(x, &vm_stat[item]);
}
// Counters may read negative while deltas are outstanding: read as 0.
static inline unsigned long global_page_state(enum zone_stat_item item)
{
	long x = atomic64_read(&vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic64_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}

// The statistics files' texts are written here: a buffer now, a sequence
// file once procfs exists. Output past the end is dropped.
struct stat_text {
	char *buf;
	size_t size;
	size_t len;
};

__BEGIN_C
// "vmstat": 69 lines; -ENOMEM when its value buffer cannot be had.
[[nodiscard]] int vmstat_text_show(stat_text *t);
void zoneinfo_text_show(stat_text *t);
void buddyinfo_text_show(stat_text *t);
void pagetypeinfo_text_show(stat_text *t);
// Initcall: thresholds and the processor hot-plug callback.
int setup_vmstat(void);
__END_C
