// Zone and node set-up at boot: the active ranges the architecture
// reports, the zone boundaries (with an optional Movable zone), the zone
// sizes, descriptors, wait tables and per-CPU sets; and the start-up
// allocator of large hash tables.
#include "mm/page_alloc_internal.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/cmdline.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/memory_model.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/sort.h"
#include "vorix/string.h"

// Turns the memory ranges registered at boot into initialised nodes, zones and page descriptors,
// and allocates large hash tables. Ranges gather in early_node_map through add_active_range and
// are trimmed by remove_active_range. free_area_init_nodes then sorts them, fixes the limits of
// the zones, places the optional Movable zone and initialises the online nodes, so the ranges must
// be registered before it runs. The tables are shared by these functions without a lock.
// Descriptors come out reserved until __free_pages_bootmem hands their pages to the page
// allocator. The page totals summed on the way give hash tables their default size.
#define MAX_ACTIVE_REGIONS 256
#define PAGES_PER_WAITQUEUE 256
#define MAX_DMA_PHYS (16UL << 20)
#define DEF_PRIORITY 12

namespace {
// A half-open range of page frames on one node: end_pfn is the first frame after it. An end_pfn of
// 0 marks an entry that remove_active_range has cleared and is about to drop.
struct node_active_region {
	unsigned long start_pfn;
	unsigned long end_pfn;
	int nid;
};
}

extern "C" {
pglist_data contig_page_data;
// Both totals grow by the same amount in free_area_init_core: the pages of a zone less its holes,
// its descriptors and, for zone 0, dma_reserve.
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
// Inclusive: the last frame given to memmap_init_zone so far, not one past it.
unsigned long highest_memmap_pfn;
int mminit_loglevel;
// Boot options and their results; reset by remove_all_active_ranges in tests.
unsigned long required_kernelcore;
unsigned long required_movablecore;
// First frame of the Movable zone on each node; 0 means that the node has none.
unsigned long zone_movable_pfn[MAX_NUMNODES];
// Index of the zone whose upper part becomes the Movable zone, set by
// find_usable_zone_for_movable.
int movable_zone;
// In pages, taken off the present pages of zone 0 only.
unsigned long dma_reserve;
}

// Entries 0 to nr_nodemap_entries - 1 are in use. They stand in order of registration until
// free_area_init_nodes sorts them by start_pfn.
static node_active_region early_node_map[MAX_ACTIVE_REGIONS];
static int nr_nodemap_entries;
// Limits of each zone before the Movable zone is carved out, low inclusive and high exclusive. The
// ZONE_MOVABLE slots stay 0, which makes its range empty unless adjust_zone_range_for_zone_movable
// fills it in.
static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];

// Prints only messages whose level is below mminit_loglevel, so a higher setting shows more. The
// severity goes out by itself first, and the KERN_CONT text continues that line.
static __printf(3, 4) void mminit_dprintk(enum mminit_level level, const char *prefix, const char *fmt, ...)
{
	va_list args;

	if ((int)level >= mminit_loglevel)
		return;
	printk(level < MMINIT_TRACE ? KERN_WARNING : KERN_DEBUG);
	printk(KERN_CONT "mminit::%s ", prefix);
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

static int __init set_mminit_loglevel(char *str)
{
	int level;
	if (!str || !get_option(&str, &level))
		return -EINVAL;
	mminit_loglevel = level;
	return 0;
}
early_param("mminit_loglevel", set_mminit_loglevel);

// Turns a size in bytes, with an optional suffix, into whole pages, dropping any part of a page.
// With 4 kB pages, 512M is stored as 131072.
static int __init cmdline_parse_core(char *p, unsigned long *core)
{
	if (!p)
		return -EINVAL;
	*core = (unsigned long)(memparse(p, &p) >> PAGE_SHIFT);
	return 0;
}
static int __init cmdline_parse_kernelcore(char *p) { return cmdline_parse_core(p, &required_kernelcore); }
static int __init cmdline_parse_movablecore(char *p) { return cmdline_parse_core(p, &required_movablecore); }
early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);

// ---------------------------------------------------------------------
// Active ranges. Node id MAX_NUMNODES (1) in a lookup means all nodes.

static int next_region(int i, int nid)
{
	// Starts after i, so passing -1 finds the first match. The count is read afresh on each call,
	// so a walk also visits entries appended while it runs, as remove_active_range may do.
	for (i++; i < nr_nodemap_entries; i++)
		if (nid == MAX_NUMNODES || early_node_map[i].nid == nid)
			return i;
	return -1;
}
#define for_each_active_range_index_in_nid(i, nid) \
	for (i = next_region(-1, nid); i != -1; i = next_region(i, nid))

// Clamps a range in place to the frames the memory model can describe. One that starts above the
// limit is not refused but collapses to an empty range at the limit.
extern "C" void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
	if (*start_pfn > MAX_PHYSMEM_PFN) {
		mminit_dprintk(MMINIT_WARNING, "pfnvalidation",
			       "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn,
			       *end_pfn, MAX_PHYSMEM_PFN);
		WARN_ON_ONCE_AT(1, "mm/sparse", __LINE__);
		*start_pfn = MAX_PHYSMEM_PFN;
		*end_pfn = MAX_PHYSMEM_PFN;
	} else if (*end_pfn > MAX_PHYSMEM_PFN) {
		mminit_dprintk(MMINIT_WARNING, "pfnvalidation",
			       "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn,
			       *end_pfn, MAX_PHYSMEM_PFN);
		WARN_ON_ONCE_AT(1, "mm/sparse", __LINE__);
		*end_pfn = MAX_PHYSMEM_PFN;
	}
}

// Records a range, growing an entry of the same node that it overlaps or touches rather than
// adding another. With 100-200 present, 150-300 makes it 100-300 and 50-100 makes it 50-200, while
// 250-300 gets an entry of its own. Ranges of different nodes are not merged.
extern "C" void add_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	int i;

	mminit_dprintk(MMINIT_TRACE, "memory_register",
		       "Entering add_active_range(%d, %#lx, %#lx) %d entries of %d used\n", nid,
		       start_pfn, end_pfn, nr_nodemap_entries, MAX_ACTIVE_REGIONS);
	mminit_validate_memmodel_limits(&start_pfn, &end_pfn);

	for (i = 0; i < nr_nodemap_entries; i++) {
		node_active_region *r = &early_node_map[i];
		if (r->nid != (int)nid)
			continue;
		if (start_pfn >= r->start_pfn && end_pfn <= r->end_pfn)
			return;
		// Extending at the end may also extend at the start: the
		// union is kept, so that no usable page is dropped.
		if (start_pfn <= r->end_pfn && end_pfn > r->end_pfn) {
			r->end_pfn = end_pfn;
			if (start_pfn < r->start_pfn)
				r->start_pfn = start_pfn;
			return;
		}
		if (start_pfn < r->start_pfn && end_pfn >= r->start_pfn) {
			r->start_pfn = start_pfn;
			return;
		}
	}
	// Reached only when no entry could absorb the range. With the table full the range is dropped
	// with a message, and its pages stay unknown to the zone set-up.
	if (i >= MAX_ACTIVE_REGIONS) {
		printk(KERN_CRIT "More than %d memory regions, truncating\n", MAX_ACTIVE_REGIONS);
		return;
	}
	early_node_map[i].nid = (int)nid;
	early_node_map[i].start_pfn = start_pfn;
	early_node_map[i].end_pfn = end_pfn;
	nr_nodemap_entries = i + 1;
}

// Cuts a range out of the entries of one node. An entry can be swallowed whole, lose its tail,
// lose its head, or be split in two.
extern "C" void remove_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	bool removed = false;
	int i;

	printk(KERN_DEBUG "remove_active_range (%d, %lu, %lu)\n", nid, start_pfn, end_pfn);
	for_each_active_range_index_in_nid(i, (int)nid) {
		node_active_region *r = &early_node_map[i];
		if (r->start_pfn >= start_pfn && r->end_pfn <= end_pfn) {
			// Only cleared here, not deleted, since shifting the array now would make the running
			// walk skip an entry.
			r->start_pfn = 0;
			r->end_pfn = 0;
			removed = true;
			continue;
		}
		if (r->start_pfn < start_pfn && r->end_pfn > start_pfn) {
			// The old end is saved before the entry is cut, as the part above the hole is still to
			// be registered. Removing 150-180 from 100-200 leaves 100-150 here and adds 180-200 as
			// a further entry. The walk may meet that entry later, but it starts at end_pfn and so
			// matches none of the cases.
			unsigned long temp_end_pfn = r->end_pfn;
			r->end_pfn = start_pfn;
			if (temp_end_pfn > end_pfn)
				add_active_range(nid, end_pfn, temp_end_pfn);
			continue;
		}
		if (r->start_pfn >= start_pfn && r->end_pfn > end_pfn && r->start_pfn < end_pfn) {
			r->start_pfn = end_pfn;
			continue;
		}
	}
	if (!removed)
		return;

	// Drop the cleared entries, the first one included: an empty entry
	// left in front would later read as the lowest pfn of memory.
	for (i = nr_nodemap_entries - 1; i >= 0; i--) {
		// Going from the last entry down keeps the indices still to be visited valid while later
		// entries move down by one. Entries of other nodes are left alone.
		if (early_node_map[i].nid != (int)nid || early_node_map[i].end_pfn)
			continue;
		for (int j = i; j < nr_nodemap_entries - 1; j++)
			early_node_map[j] = early_node_map[j + 1];
		nr_nodemap_entries--;
		memset(&early_node_map[nr_nodemap_entries], 0, sizeof(early_node_map[0]));
	}
}

extern "C" void remove_all_active_ranges(void)
{
	memset(early_node_map, 0, sizeof(early_node_map));
	nr_nodemap_entries = 0;
}

// Calls work_fn with the start and end frame of each range of the node, and stops at the first
// call that returns nonzero.
extern "C" void work_with_active_regions(int nid, work_fn_t *work_fn, void *data)
{
	int i;
	for_each_active_range_index_in_nid(i, nid) {
		if (work_fn(early_node_map[i].start_pfn, early_node_map[i].end_pfn, data))
			break;
	}
}

extern "C" void sparse_memory_present_with_active_regions(int nid)
{
	int i;
	for_each_active_range_index_in_nid(i, nid)
		memory_present(early_node_map[i].nid, early_node_map[i].start_pfn,
			       early_node_map[i].end_pfn);
}

extern "C" void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn)
{
	int i;
	for_each_active_range_index_in_nid(i, nid) {
		unsigned long end_pfn = min(early_node_map[i].end_pfn, max_low_pfn);
		// Ranges wholly above the limit must be skipped: end_pfn has been clipped to max_low_pfn,
		// and the unsigned subtraction below would wrap.
		if (early_node_map[i].start_pfn >= max_low_pfn)
			continue;
		free_bootmem(PFN_PHYS(early_node_map[i].start_pfn),
			     (end_pfn - early_node_map[i].start_pfn) << PAGE_SHIFT);
	}
}

// Linear search for the range that holds pfn. A frame in a hole, or beyond all ranges, is reported
// as node 0, so the result does not prove that the frame exists.
extern "C" int early_pfn_to_nid(unsigned long pfn)
{
	for (int i = 0; i < nr_nodemap_entries; i++)
		if (early_node_map[i].start_pfn <= pfn && pfn < early_node_map[i].end_pfn)
			return early_node_map[i].nid;
	return 0;
}

// Counts the frames of the given range that no active range covers: the gap before the first
// entry, the gaps between entries and the gap after the last. It compares each start with the end
// of the entry before, so the map must be sorted. With entries 0-159 and 256-4096, asking for
// 0-4096 gives 97, and asking for 200-300 gives 56. A node without entries yields 0, not the whole
// range.
static unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
					     unsigned long range_end_pfn)
{
	int i = next_region(-1, nid);
	unsigned long prev_end_pfn, hole_pages = 0;

	if (i == -1 || range_end_pfn <= range_start_pfn)
		return 0;
	prev_end_pfn = min(early_node_map[i].start_pfn, range_end_pfn);
	if (prev_end_pfn > range_start_pfn)
		hole_pages = prev_end_pfn - range_start_pfn;
	for (; i != -1; i = next_region(i, nid)) {
		if (prev_end_pfn >= range_end_pfn)
			break;
		unsigned long start_pfn = min(early_node_map[i].start_pfn, range_end_pfn);
		if (start_pfn > range_start_pfn) {
			// An earlier entry may end below the range asked for; only the part of the gap from
			// range_start_pfn on counts.
			prev_end_pfn = max(prev_end_pfn, range_start_pfn);
			if (start_pfn > prev_end_pfn)
				hole_pages += start_pfn - prev_end_pfn;
		}
		prev_end_pfn = early_node_map[i].end_pfn;
	}
	if (range_end_pfn > prev_end_pfn)
		hole_pages += range_end_pfn - max(range_start_pfn, prev_end_pfn);
	return hole_pages;
}

extern "C" unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

// Scans all matching entries, so it works before the sort as well. A node without ranges gets a
// warning and 0.
static unsigned long find_min_pfn_for_node(int nid)
{
	unsigned long min_pfn = ULONG_MAX;
	int i;

	for_each_active_range_index_in_nid(i, nid)
		min_pfn = min(min_pfn, early_node_map[i].start_pfn);
	if (min_pfn == ULONG_MAX) {
		printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
		return 0;
	}
	return min_pfn;
}

extern "C" unsigned long find_min_pfn_with_active_regions(void)
{
	return find_min_pfn_for_node(MAX_NUMNODES);
}

// Lowest start and highest end over the ranges of the node, holes included. A node without ranges
// yields 0 and 0, which makes its zones span nothing.
static void get_pfn_range_for_nid(int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	int i;

	*start_pfn = ULONG_MAX;
	*end_pfn = 0;
	for_each_active_range_index_in_nid(i, nid) {
		*start_pfn = min(*start_pfn, early_node_map[i].start_pfn);
		*end_pfn = max(*end_pfn, early_node_map[i].end_pfn);
	}
	if (*start_pfn == ULONG_MAX)
		*start_pfn = 0;
}

extern "C" void set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }

// Compares instead of subtracting, because the difference of two unsigned long values need not fit
// the int result.
static int cmp_node_active_region(const node_active_region *a, const node_active_region *b)
{
	if (a->start_pfn > b->start_pfn)
		return 1;
	if (a->start_pfn < b->start_pfn)
		return -1;
	return 0;
}

// ---------------------------------------------------------------------
// Zone boundaries and sizes.

static void find_usable_zone_for_movable(void)
{
	int zone_index;
	for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] >
		    arch_zone_lowest_possible_pfn[zone_index])
			break;
	}
	movable_zone = zone_index < 0 ? 0 : zone_index;
}

// Where the Movable zone starts: after the kernel's share of memory
// ("kernelcore", or all but "movablecore"), counting memory below the
// zone it is taken from first.
static void find_zone_movable_pfns_for_nodes(unsigned long *movable_pfn)
{
	unsigned long totalpages = 0;
	int i, nid = 0;

	for (i = 0; i < nr_nodemap_entries; i++)
		totalpages += early_node_map[i].end_pfn - early_node_map[i].start_pfn;

	if (required_movablecore) {
		// Rounded up, so that the Movable zone can begin on a MAX_ORDER_NR_PAGES boundary without
		// falling short of the request.
		required_movablecore = ALIGN(required_movablecore, MAX_ORDER_NR_PAGES);
		// More movable memory than there is leaves the kernel nothing:
		// then there is no Movable zone.
		unsigned long corepages =
			totalpages > required_movablecore ? totalpages - required_movablecore : 0;
		// If both options are given, the larger kernel share wins. Out of 1000 pages, movablecore
		// of 300 asks for 700 kernel pages, and a kernelcore of 800 would override that.
		required_kernelcore = max(required_kernelcore, corepages);
	}
	if (!required_kernelcore)
		return;

	find_usable_zone_for_movable();
	// Movable memory comes only from this zone, so whatever lies below it counts towards the
	// kernel share first. With a share of 1500, the zone starting at 1000 and one range 0-3000,
	// the lower 1000 pages leave 500 to find, and Movable starts at 1500 before rounding. With a
	// share of 600 nothing is left to find, and it starts at 1000.
	unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
	unsigned long kernelcore_remaining = required_kernelcore;

	for_each_active_range_index_in_nid(i, nid) {
		unsigned long start_pfn = max(early_node_map[i].start_pfn, movable_pfn[nid]);
		unsigned long end_pfn = early_node_map[i].end_pfn;
		if (start_pfn >= end_pfn)
			continue;

		if (start_pfn < usable_startpfn) {
			unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
			kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
			// The global is counted down along with the local copy, so after the walk it no longer
			// holds the amount that was asked for.
			required_kernelcore -= min(kernel_pages, required_kernelcore);
			if (end_pfn <= usable_startpfn) {
				movable_pfn[nid] = end_pfn;
				continue;
			}
			start_pfn = usable_startpfn;
		}
		unsigned long size_pages = min(end_pfn - start_pfn, kernelcore_remaining);
		movable_pfn[nid] = start_pfn + size_pages;
		required_kernelcore -= min(required_kernelcore, size_pages);
		kernelcore_remaining -= size_pages;
		if (!kernelcore_remaining)
			break;
	}
	// Rounding up gives the kernel a little more than its share, never less. If memory ran out
	// first, the result lies at or past the end of the node and the Movable zone comes out empty.
	movable_pfn[nid] = ALIGN(movable_pfn[nid], MAX_ORDER_NR_PAGES);
}

static void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
					       unsigned long node_end_pfn,
					       unsigned long *zone_start_pfn,
					       unsigned long *zone_end_pfn)
{
	// Without a Movable zone the limits stay as they are. Otherwise ZONE_MOVABLE runs from the
	// movable start to the end of the zone it is taken from, a zone that straddles the start is
	// cut there, and a zone at or above it becomes empty. A zone that ends at or below it keeps
	// its limits.
	if (!zone_movable_pfn[nid])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn[nid];
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (*zone_start_pfn < zone_movable_pfn[nid] && *zone_end_pfn > zone_movable_pfn[nid]) {
		*zone_end_pfn = zone_movable_pfn[nid];
	} else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

// Size of the part of the zone that lies inside the node, holes included; 0 if they do not
// overlap.
static unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type)
{
	unsigned long node_start_pfn, node_end_pfn;
	unsigned long zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];

	get_pfn_range_for_nid(nid, &node_start_pfn, &node_end_pfn);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn,
					   &zone_end_pfn);
	if (zone_end_pfn < node_start_pfn || zone_start_pfn > node_end_pfn)
		return 0;
	zone_end_pfn = min(zone_end_pfn, node_end_pfn);
	zone_start_pfn = max(zone_start_pfn, node_start_pfn);
	return zone_end_pfn > zone_start_pfn ? zone_end_pfn - zone_start_pfn : 0;
}

// Holes inside the same range that zone_spanned_pages_in_node measures. The two must agree on that
// range: callers subtract this result from the span, and an excess would wrap the unsigned value.
static unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type)
{
	unsigned long node_start_pfn, node_end_pfn;

	get_pfn_range_for_nid(nid, &node_start_pfn, &node_end_pfn);
	unsigned long zone_start_pfn = max(arch_zone_lowest_possible_pfn[zone_type], node_start_pfn);
	unsigned long zone_end_pfn = min(arch_zone_highest_possible_pfn[zone_type], node_end_pfn);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn,
					   &zone_end_pfn);
	return __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);
}

// The present count here is the span less the holes. The cost of descriptors and dma_reserve is
// not taken off, so it can exceed the sum of present_pages over the zones.
static void calculate_node_totalpages(pglist_data *pgdat)
{
	unsigned long totalpages = 0, realtotalpages;

	for (int i = 0; i < MAX_NR_ZONES; i++)
		totalpages += zone_spanned_pages_in_node(pgdat->node_id, (unsigned long)i);
	pgdat->node_spanned_pages = totalpages;
	realtotalpages = totalpages;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		realtotalpages -= zone_absent_pages_in_node(pgdat->node_id, (unsigned long)i);
	pgdat->node_present_pages = realtotalpages;
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

// ---------------------------------------------------------------------
// Zone and descriptor initialisation.

static unsigned long wait_table_hash_nr_entries(unsigned long pages)
{
	unsigned long size = 1;

	// One queue per 256 pages, rounded up to a power of two and kept within 4 to 4096. A zone of
	// 300000 pages gives 1171, hence 2048 queues.
	pages /= PAGES_PER_WAITQUEUE;
	while (size < pages)
		size <<= 1;
	size = min(size, 4096UL);
	return max(size, 4UL);
}

static int zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages)
{
	zone->wait_table_hash_nr_entries = wait_table_hash_nr_entries(zone_size_pages);
	// The table size is a power of two, so its highest set bit is its exact logarithm: 2048
	// entries give 11 bits.
	zone->wait_table_bits = __fls(zone->wait_table_hash_nr_entries);
	size_t alloc_size = zone->wait_table_hash_nr_entries * sizeof(wait_queue_head_t);

	// After boot a zone could only come from hot-added memory, which this
	// system does not have.
	if (slab_is_available())
		return -ENOMEM;
	zone->wait_table =
		(wait_queue_head_t *)__alloc_bootmem_nopanic(alloc_size, SMP_CACHE_BYTES, MAX_DMA_PHYS);
	if (!zone->wait_table)
		return -ENOMEM;
	for (unsigned long i = 0; i < zone->wait_table_hash_nr_entries; i++)
		init_waitqueue_head(zone->wait_table + i);
	return 0;
}

// The zone is not yet reachable: its free lists need no lock.
static void zone_init_free_lists(struct zone *zone) __no_lock_analysis
{
	for (int order = 0; order < MAX_ORDER; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
}

// Nor its LRU lists.
static inline void zone_init_lru_lists(struct zone *zone) __no_lock_analysis
{
	for (int l = 0; l < NR_LRU_LISTS; l++) {
		INIT_LIST_HEAD(&zone->lru[l].list);
		zone->lru[l].nr_saved_scan = 0;
	}
}

static int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
				     unsigned long size)
{
	pglist_data *pgdat = zone->zone_pgdat;
	int ret = zone_wait_table_init(zone, size);
	if (ret)
		return ret;
	// Zones are set up in ascending order and empty ones never get here, so the final value is one
	// more than the index of the highest zone with any span.
	pgdat->nr_zones = (int)zone_idx(zone) + 1;
	// Must be set before memmap_init_zone runs, which compares frames with the limits of the zone
	// when it marks pageblocks.
	zone->zone_start_pfn = zone_start_pfn;
	mminit_dprintk(MMINIT_TRACE, "memmap_init",
		       "Initialising map node %d zone %lu pfns %lu -> %lu\n", pgdat->node_id,
		       (unsigned long)zone_idx(zone), zone_start_pfn, zone_start_pfn + size);
	zone_init_free_lists(zone);
	return 0;
}

static void zone_pcp_init(struct zone *zone)
{
	int batch = zone_batchsize(zone);

	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		setup_pageset(&zone->pageset[cpu], (unsigned long)batch);
	if (zone->present_pages)
		printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%lu\n", zone->name,
		       zone->present_pages, (unsigned long)batch);
}

// Initialises the descriptor of each frame in the range. The size must be at least 1, since
// end_pfn - 1 is recorded as the highest frame; free_area_init_core skips empty zones before
// calling.
extern "C" void memmap_init_zone(unsigned long size, int nid, unsigned long zone,
				 unsigned long start_pfn, int context)
{
	struct zone *z = &NODE_DATA(nid)->node_zones[zone];
	unsigned long end_pfn = start_pfn + size;

	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		// At boot the range may contain holes without descriptors, and those frames must not be
		// touched.
		if (context == MEMMAP_EARLY && !pfn_valid(pfn))
			continue;
		page *page = pfn_to_page(pfn);
		set_page_links(page, (enum zone_type)zone, (unsigned long)nid, pfn);
		// Reads the links back to prove that zone, node and frame number survived being stored in
		// the descriptor.
		BUG_ON(page_zonenum(page) != zone);
		BUG_ON(page_to_nid(page) != nid);
		BUG_ON(page_to_pfn(page) != pfn);
		init_page_count(page);
		reset_page_mapcount(page);
		// Every page starts out reserved with a count of one; __free_pages_bootmem undoes this for
		// pages that are released.
		SetPageReserved(page);
		// The migrate type belongs to a whole pageblock, so it is set only at the first frame of a
		// block, and only for frames inside the zone.
		if (z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z) &&
		    !(pfn & (pageblock_nr_pages - 1)))
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		INIT_LIST_HEAD(&page->lru);
	}
}

static void free_area_init_core(pglist_data *pgdat)
{
	int nid = pgdat->node_id;
	unsigned long zone_start_pfn = pgdat->node_start_pfn;

	pgdat->nr_zones = 0;
	init_waitqueue_head(&pgdat->kswapd_wait);
	pgdat->kswapd_max_order = 0;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone_spanned_pages_in_node(nid, (unsigned long)j);
		unsigned long realsize = size - zone_absent_pages_in_node(nid, (unsigned long)j);
		// Descriptors are charged for the whole span, holes included. If one took 64 bytes and a
		// page 4 kB, a span of 262144 pages would cost 4096 pages.
		unsigned long memmap_pages = ALIGN(size * sizeof(page), PAGE_SIZE) >> PAGE_SHIFT;

		if (realsize >= memmap_pages) {
			realsize -= memmap_pages;
			if (memmap_pages)
				printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j],
				       memmap_pages);
		} else {
			// The descriptors would use up more than the zone has, so the deduction is skipped
			// rather than letting realsize wrap below zero.
			printk(KERN_WARNING "  %s zone: %lu pages exceeds realsize %lu\n", zone_names[j],
			       memmap_pages, realsize);
		}
		if (j == 0 && realsize > dma_reserve) {
			realsize -= dma_reserve;
			printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}
		nr_kernel_pages += realsize;
		nr_all_pages += realsize;

		zone->spanned_pages = size;
		zone->present_pages = realsize;
		zone->name = zone_names[j];
		spin_lock_init(&zone->lock);
		spin_lock_init(&zone->lru_lock);
		zone->zone_pgdat = pgdat;
		zone->prev_priority = DEF_PRIORITY;
		zone_pcp_init(zone);
		zone_init_lru_lists(zone);
		memset(&zone->reclaim_stat, 0, sizeof(zone->reclaim_stat));
		zone->flags = 0;
		for (int item = 0; item < NR_VM_ZONE_STAT_ITEMS; item++)
			atomic64_set(&zone->vm_stat[item], 0);
		// An empty zone still gets its locks, lists, counters and per-CPU sets above, but no wait
		// table, free lists or descriptors, and it does not move zone_start_pfn on.
		if (!size)
			continue;

		int ret = init_currently_empty_zone(zone, zone_start_pfn, size);
		BUG_ON(ret);
		memmap_init_zone(size, nid, (unsigned long)j, zone_start_pfn, MEMMAP_EARLY);
		// Zones lie back to back from the start of the node, so the next one starts where this
		// span ends.
		zone_start_pfn += size;
	}
}

// The descriptors come with the sparse memory model.
extern "C" void alloc_node_mem_map(pglist_data *) {}

static void free_area_init_node(int nid, unsigned long node_start_pfn)
{
	pglist_data *pgdat = NODE_DATA(nid);

	// The id and start frame must come first: the page totals look up ranges by node_id, and
	// free_area_init_core lays the zones out from node_start_pfn.
	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	calculate_node_totalpages(pgdat);
	alloc_node_mem_map(pgdat);
	free_area_init_core(pgdat);
}

// The page-flags layout: state bits 0 to 22, the zone index in 62-63.
static void mminit_verify_pageflags_layout(void)
{
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_widths", "Section %d Node %d Zone %d Flags %d\n",
		       0, 0, ZONES_SHIFT, (int)__NR_PAGEFLAGS);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_shifts", "Section %d Node %d Zone %d\n", 19, 0,
		       ZONES_SHIFT);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_offsets", "Section %lu Node %lu Zone %lu\n",
		       0UL, 0UL, (unsigned long)ZONES_PGSHIFT);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_zoneid", "Zone ID: %lu -> %lu\n",
		       (unsigned long)ZONES_PGSHIFT, 64UL);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_usage",
		       "location: %d -> %d unused %d -> %d flags %d -> %d\n", 64, ZONES_PGSHIFT,
		       ZONES_PGSHIFT, (int)__NR_PAGEFLAGS, (int)__NR_PAGEFLAGS, 0);
}

// Takes the end frame of each zone and builds everything else from the registered ranges. The
// steps depend on each other: the hole counts need the sorted map, the Movable start needs the
// zone limits, and the node set-up needs both.
extern "C" void free_area_init_nodes(unsigned long *max_zone_pfn)
{
	int i, nid;

	sort_array(early_node_map, (size_t)nr_nodemap_entries, cmp_node_active_region);

	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	arch_zone_lowest_possible_pfn[0] = find_min_pfn_with_active_regions();
	arch_zone_highest_possible_pfn[0] = max_zone_pfn[0];
	for (i = 1; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		// Each zone starts where the one below ends. A maximum lower than that start is raised to
		// it, which leaves the zone empty: maxima of 4096 and 1024 make zone 1 run from 4096 to
		// 4096.
		arch_zone_lowest_possible_pfn[i] = arch_zone_highest_possible_pfn[i - 1];
		arch_zone_highest_possible_pfn[i] =
			max(max_zone_pfn[i], arch_zone_lowest_possible_pfn[i]);
	}

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes(zone_movable_pfn);

	printk("Zone PFN ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		printk("  %-8s %0#10lx -> %0#10lx\n", zone_names[i], arch_zone_lowest_possible_pfn[i],
		       arch_zone_highest_possible_pfn[i]);
	}
	printk("Movable zone start PFN for each node\n");
	for (i = 0; i < MAX_NUMNODES; i++)
		if (zone_movable_pfn[i])
			printk("  Node %d: %lu\n", i, zone_movable_pfn[i]);
	printk("early_node_map[%d] active PFN ranges\n", nr_nodemap_entries);
	for (i = 0; i < nr_nodemap_entries; i++)
		printk("  %3d: %0#10lx -> %0#10lx\n", early_node_map[i].nid,
		       early_node_map[i].start_pfn, early_node_map[i].end_pfn);

	mminit_verify_pageflags_layout();
	for_each_online_node(nid)
		free_area_init_node(nid, find_min_pfn_for_node(nid));
}

// Releases a block of 2^order boot pages. The reserved mark and count are cleared on all of them,
// then the first page alone gets a count of one, which __free_pages drops to free the block as a
// whole.
extern "C" void __free_pages_bootmem(page *page, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		__ClearPageReserved(page + i);
		set_page_count(page + i, 0);
	}
	init_page_count(page);
	__free_pages(page, order);
}

extern "C" void mminit_verify_zonelist(void)
{
	int nid;

	// Prints, for each populated zone, the zones an allocation may fall back to, in order. It only
	// reports and changes nothing.
	if (mminit_loglevel < MMINIT_VERIFY)
		return;
	for_each_online_node(nid) {
		pglist_data *pgdat = NODE_DATA(nid);
		for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
			struct zone *zone = &pgdat->node_zones[zoneid];
			if (!populated_zone(zone))
				continue;
			printk(KERN_DEBUG "mminit::zonelist %s %d:%s = ", "general", nid, zone->name);
			zoneref *z;
			struct zone *lz;
			for_each_zone_zonelist(lz, z, &pgdat->node_zonelists[0], (enum zone_type)zoneid)
				printk(KERN_CONT "0:%s ", lz->name);
			printk(KERN_CONT "\n");
		}
	}
}

// ---------------------------------------------------------------------
// Large hash tables.

extern "C" void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
					 unsigned long numentries, int scale, int flags,
					 unsigned int *hash_shift, unsigned int *hash_mask,
					 unsigned long limit)
{
	unsigned long long max = limit;
	unsigned long log2qty, size;
	void *table = nullptr;

	// By default one bucket per 2^scale bytes of kernel memory.
	if (!numentries) {
		// Rounded up to whole megabytes first. With 4 kB pages, 262000 kernel pages become 262144,
		// and a scale of 14 then gives 65536 buckets.
		numentries = ALIGN(nr_kernel_pages, 1UL << (20 - PAGE_SHIFT));
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		// With HASH_SMALL, *hash_shift is also an input, the smallest shift allowed, so the
		// pointer must be valid and its value set. Other tables get at least one page of buckets.
		if (unlikely(flags & HASH_SMALL)) {
			WARN_ON_AT(!(flags & HASH_EARLY), "mm/page_alloc", __LINE__);
			if (!(numentries >> *hash_shift))
				numentries = 1UL << *hash_shift;
		} else if (unlikely(numentries * bucketsize < PAGE_SIZE)) {
			numentries = PAGE_SIZE / bucketsize;
		}
	}
	if (!numentries)
		numentries = 1;
	// Rounds up to a power of two: 5 becomes 8, while 8 stays 8.
	numentries = 1UL << (__fls(numentries) + ((numentries & (numentries - 1)) ? 1 : 0));

	// A limit of 0 means no limit from the caller; the table may then take up to a sixteenth of
	// all counted memory.
	if (max == 0)
		max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) / 16 / bucketsize;
	if (numentries > max)
		numentries = (unsigned long)max;
	// The cap need not be a power of two, so this rounds down to stay under it: a cap of 1000
	// gives 512 buckets.
	log2qty = numentries ? __fls(numentries) : 0;

	// Each failure halves the table and tries again, down to about one page. A size beyond
	// MAX_ORDER_NR_PAGES is not even tried outside HASH_EARLY and simply counts as a failure. On
	// success, size and log2qty describe the table actually obtained, which may be smaller than
	// requested.
	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY)
			table = __alloc_bootmem_nopanic(size, SMP_CACHE_BYTES, MAX_DMA_PHYS);
		else if (ALIGN(size, PAGE_SIZE) >> PAGE_SHIFT <= MAX_ORDER_NR_PAGES)
			table = alloc_pages_exact(size, GFP_ATOMIC);
	} while (!table && size > PAGE_SIZE && --log2qty);

	// Callers never see a null table: if even the smallest attempt fails, the system stops here.
	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);
	printk(KERN_INFO "%s hash table entries: %d (order: %d, %lu bytes)\n", tablename,
	       1 << log2qty, (int)__fls(size) - PAGE_SHIFT, size);
	if (hash_shift)
		*hash_shift = (unsigned int)log2qty;
	// With a power-of-two bucket count, masking a hash gives its bucket: 512 buckets give the mask
	// 511.
	if (hash_mask)
		*hash_mask = (1U << log2qty) - 1;
	return table;
}
