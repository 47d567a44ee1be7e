// The simulated machine behind the page-allocator tests.
#include "mm_sim.h"

#include <sys/mman.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include "vorix/cpuset.h"
#include "vorix/jiffies.h"
#include "vorix/notifier.h"
#include "vorix/oom.h"
#include "vorix/swap.h"

extern "C" {
// Variables of the page allocator that the simulation writes directly, to give each boot the same
// starting point.
extern unsigned long required_kernelcore, required_movablecore, dma_reserve;
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
int init_per_zone_wmark_min(void);
}

namespace sim {
// cpu is the processor the code under test believes it runs on. Tests switch it by assignment, and
// on_each_cpu changes it for a while.
int cpu, nr_cpus = 2;
int memalloc, memdie, rt;
services svc;
notifier_block *cpu_notifier;
std::vector<unsigned> taints;

// Indexed by page frame number, so converting between a page and its number is plain pointer
// arithmetic.
static page *descriptors;
static char *arena;
// One 192-bit pageblock map per 128 MB section.
static unsigned long usemaps[(max_pfns >> 15) + 1][3];
// Boot memory has no free of its own here; the blocks live until the next reset.
static std::vector<void *> boot_allocations;

static void map_machine()
{
	// The mappings are made once per process and reused by each boot. With MAP_NORESERVE only the
	// pages really touched cost host memory, so the whole range can be mapped at once.
	if (descriptors)
		return;
	size_t dsize = max_pfns * sizeof(page);
	size_t msize = max_pfns * PAGE_SIZE;
	int prot = PROT_READ | PROT_WRITE, fl = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
	descriptors = (page *)mmap(nullptr, dsize, prot, fl, -1, 0);
	arena = (char *)mmap(nullptr, msize, prot, fl, -1, 0);
	if (descriptors == MAP_FAILED || arena == MAP_FAILED)
		std::abort();
}

layout default_layout()
{
	layout l;
	// Range ends are exclusive. The gaps 0x9f to 0x100 and 0xe000 to 0x10000 are holes without
	// memory.
	l.ranges = {{0x1, 0x9f}, {0x100, 0xe000}, {0x10000, 0x18000}};
	l.max_zone_pfn[0] = 0x1000;
	l.max_zone_pfn[1] = 0x10000;
	l.max_zone_pfn[2] = 0x18000;
	l.max_zone_pfn[3] = 0;
	// Pages 0x1000 to 0x1400 are present but not released, so 1024 pages of the second zone stay
	// out of the free lists, as memory taken during boot would.
	l.release = {{0x1, 0x9f}, {0x100, 0x1000}, {0x1400, 0xe000}, {0x10000, 0x18000}};
	return l;
}

static void reset()
{
	map_machine();
	unsigned long highest = highest_memmap_pfn ? highest_memmap_pfn + 1 : max_pfns;
	(void)highest;
	// Dropping private anonymous pages makes them read as zero again, which clears the descriptors
	// without writing to the whole array. The arena is not cleared, so page contents survive a
	// reset.
	madvise(descriptors, max_pfns * sizeof(page), MADV_DONTNEED);
	memset(usemaps, 0, sizeof(usemaps));
	for (void *p : boot_allocations)
		free(p);
	boot_allocations.clear();
	// Zones, free lists and per-CPU lists all live in this structure, so clearing it forgets the
	// previous machine, including its pointers to the boot allocations freed above.
	memset(&contig_page_data, 0, sizeof(contig_page_data));
	memset(vm_stat, 0, sizeof(vm_stat));
	memset(vm_event_states, 0, sizeof(vm_event_states));
	remove_all_active_ranges();
	required_kernelcore = required_movablecore = dma_reserve = 0;
	nr_kernel_pages = nr_all_pages = highest_memmap_pfn = 0;
	totalram_pages = totalreserve_pages = 0;
	page_group_by_mobility_disabled = 0;
	min_free_kbytes = 1024;
	percpu_pagelist_fraction = 0;
	sysctl_lowmem_reserve_ratio[0] = 256;
	sysctl_lowmem_reserve_ratio[1] = 256;
	sysctl_lowmem_reserve_ratio[2] = 32;
	gfp_allowed_mask = __GFP_BITS_MASK;
	cpu = 0;
	memalloc = memdie = rt = 0;
	// Clears the call counters and removes the hooks. taints and cpu_notifier are not touched and
	// carry over to the next boot.
	svc = services();
	oom_killer_disabled = 0;
	host_eflags = 0x200;
}

void boot_zones_only(const layout &l)
{
	reset();
	nr_cpus = l.cpus;
	for (auto &r : l.ranges)
		add_active_range(0, r.first, r.second);
	// The ranges and these sizes must be in place before free_area_init_nodes, which lays out the
	// zones from them.
	required_kernelcore = l.kernelcore;
	required_movablecore = l.movablecore;
	set_dma_reserve(l.dma_reserve);
	unsigned long max[MAX_NR_ZONES];
	// free_area_init_nodes takes a writable array, so the constant layout is copied.
	memcpy(max, l.max_zone_pfn, sizeof(max));
	free_area_init_nodes(max);
	build_all_zonelists();
	page_alloc_init();
}

void boot(const layout &l)
{
	boot_zones_only(l);
	// Without a release list all present memory is handed over.
	auto release = l.release.empty() ? l.ranges : l.release;
	for (auto &r : release) {
		unsigned long pfn = r.first;
		while (pfn < r.second) {
			// Aligned runs of 64 pages go in as one order-6 block, the rest page by page. For 0x1
			// to 0x9f that is pages 1 to 63 singly, one block at 64, then 128 to 158 singly, since
			// 128 + 64 would pass the end.
			if (!(pfn & 63) && pfn + 64 <= r.second) {
				__free_pages_bootmem(pfn_to_page(pfn), 6);
				pfn += 64;
			} else {
				__free_pages_bootmem(pfn_to_page(pfn), 0);
				pfn++;
			}
			totalram_pages++;
		}
	}
	// Single pages may still sit on per-CPU lists. Draining them lets them merge with their
	// buddies, so tests start from settled free lists.
	drain_all();
	init_per_zone_wmark_min();
	setup_vmstat();
	// Boot messages are dropped, so a test sees only what it caused.
	host_log_take();
}

void boot() { boot(default_layout()); }

struct zone *zone_of(int idx) { return &contig_page_data.node_zones[idx]; }

unsigned long free_block_pages(struct zone *z)
{
	// nr_free counts blocks, not pages: 5 free blocks of order 3 add 5 << 3 = 40.
	unsigned long n = 0;
	for (int o = 0; o < MAX_ORDER; o++)
		n += z->free_area[o].nr_free << o;
	return n;
}

unsigned long pcp_pages(struct zone *z)
{
	// Goes through all possible processors, not just the online ones, so pages stranded on an
	// offline processor are counted too.
	unsigned long n = 0;
	for (int c = 0; c < NR_CPUS; c++)
		n += (unsigned long)z->pageset[c].pcp.count;
	return n;
}

std::vector<std::vector<unsigned long>> free_counts()
{
	// Indexed by zone, then order. Two snapshots can be compared with == to show that a sequence
	// of calls gave everything back.
	std::vector<std::vector<unsigned long>> v;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		std::vector<unsigned long> orders;
		for (int o = 0; o < MAX_ORDER; o++)
			orders.push_back(zone_of(z)->free_area[o].nr_free);
		v.push_back(orders);
	}
	return v;
}

void set_watermarks(unsigned long value)
{
	for (int z = 0; z < MAX_NR_ZONES; z++)
		for (int w = 0; w < NR_WMARK; w++)
			zone_of(z)->watermark[w] = value;
}

void drain_all() { drain_all_pages(); }

::testing::AssertionResult check_zone(struct zone *z)
{
	// An empty zone has no lists worth checking.
	if (!z->present_pages && !z->spanned_pages)
		return ::testing::AssertionSuccess();
	unsigned long start = z->zone_start_pfn, end = start + z->spanned_pages;
	std::set<unsigned long> heads;
	// One flag per page of the zone, shared by the buddy pass and the per-CPU pass, so a page
	// found twice anywhere is caught.
	std::vector<bool> covered(z->spanned_pages);
	unsigned long free_pages = 0;

	for (int o = 0; o < MAX_ORDER; o++) {
		unsigned long blocks = 0;
		for (int t = 0; t < MIGRATE_TYPES; t++) {
			page *p;
			list_for_each_entry(p, &z->free_area[o].free_list[t], lru) {
				unsigned long pfn = page_to_pfn(p);
				blocks++;
				// The head page of a free block carries the buddy mark and keeps the block's order
				// in its private field.
				if (!PageBuddy(p) || page_private(p) != (unsigned long)o)
					return ::testing::AssertionFailure()
					       << z->name << ": pfn " << pfn << " on order " << o
					       << " list without its buddy mark";
				// A block must lie wholly inside the zone and start at a multiple of its size, so
				// order 3 needs a page number divisible by 8. The bounds are checked first because
				// the loop below indexes covered with them.
				if (page_zone(p) != z || pfn < start || pfn + (1UL << o) > end ||
				    (pfn & ((1UL << o) - 1)))
					return ::testing::AssertionFailure()
					       << z->name << ": block " << pfn << "/" << o << " misplaced";
				for (unsigned long i = 0; i < (1UL << o); i++) {
					if (covered[pfn - start + i])
						return ::testing::AssertionFailure()
						       << z->name << ": pfn " << pfn + i << " free twice";
					covered[pfn - start + i] = true;
					if (page_count(p + i) != 0)
						return ::testing::AssertionFailure()
						       << z->name << ": free pfn " << pfn + i << " has references";
				}
				heads.insert(pfn);
				free_pages += 1UL << o;
			}
		}
		// nr_free covers the lists of all migrate types of this order together.
		if (blocks != z->free_area[o].nr_free)
			return ::testing::AssertionFailure() << z->name << ": nr_free[" << o << "] is "
							     << z->free_area[o].nr_free << ", lists hold "
							     << blocks;
	}
	// Buddies are merged whenever both are free.
	for (unsigned long pfn : heads) {
		unsigned long o = page_private(pfn_to_page(pfn));
		// Blocks of the highest order have nothing larger to merge into.
		if (o == MAX_ORDER - 1)
			continue;
		// Flipping the order bit gives the partner: for page 24 at order 3 it is 16, and for 16 it
		// is 24.
		unsigned long buddy = pfn ^ (1UL << o);
		// Isolated pageblocks may stay unmerged. Below pageblock_order both buddies lie in the
		// same pageblock, so the type cannot differ between them.
		bool isolated = o >= pageblock_order &&
				(get_pageblock_migratetype(pfn_to_page(pfn)) == MIGRATE_ISOLATE ||
				 get_pageblock_migratetype(pfn_to_page(buddy)) == MIGRATE_ISOLATE);
		// Only a buddy that heads a free block of the same order counts; one split into smaller
		// blocks cannot merge yet.
		if (!isolated && buddy >= start && buddy < end && heads.count(buddy) &&
		    page_private(pfn_to_page(buddy)) == o)
			return ::testing::AssertionFailure()
			       << z->name << ": buddies " << pfn << " and " << buddy << " of order " << o
			       << " both free";
	}
	// No stray buddy marks; per-CPU pages are free pages off the lists.
	for (unsigned long pfn = start; pfn < end; pfn++) {
		if (PageBuddy(pfn_to_page(pfn)) && !heads.count(pfn))
			return ::testing::AssertionFailure() << z->name << ": pfn " << pfn
							     << " marked buddy but on no list";
	}
	for (int c = 0; c < NR_CPUS; c++) {
		per_cpu_pages *pcp = &z->pageset[c].pcp;
		long n = 0;
		for (int t = 0; t < MIGRATE_PCPTYPES; t++) {
			page *p;
			list_for_each_entry(p, &pcp->lists[t], lru) {
				unsigned long pfn = page_to_pfn(p);
				// A page here must have no buddy mark and no references, and must not have been
				// seen on another list.
				if (PageBuddy(p) || page_count(p) != 0 || page_zone(p) != z ||
				    covered[pfn - start])
					return ::testing::AssertionFailure()
					       << z->name << ": bad page " << pfn << " on cpu " << c << " list";
				covered[pfn - start] = true;
				n++;
			}
		}
		if (n != pcp->count)
			return ::testing::AssertionFailure() << z->name << ": cpu " << c << " count "
							     << pcp->count << ", lists hold " << n;
	}
	// The free-page counter, with outstanding deltas, counts the buddy lists.
	long counted = atomic64_read(&z->vm_stat[NR_FREE_PAGES]);
	for (int c = 0; c < NR_CPUS; c++)
		counted += z->pageset[c].vm_stat_diff[NR_FREE_PAGES];
	if (counted != (long)free_pages)
		return ::testing::AssertionFailure() << z->name << ": free counter " << counted
						     << ", lists hold " << free_pages;
	return ::testing::AssertionSuccess();
}

::testing::AssertionResult check_all()
{
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		// Stops at the first broken zone, so the message names that one.
		auto r = check_zone(zone_of(z));
		if (!r)
			return r;
	}
	return ::testing::AssertionSuccess();
}

}  // namespace sim

// The machine and the services, as the kernel code under test sees them.
extern "C" {
// No memory group: the lists' group accounting has nothing to count.
int mem_cgroup_ready;
void __memcg_add_lru_list(page *, enum lru_list) {}
void __memcg_del_lru_list(page *, enum lru_list) {}
void __memcg_del_lru(page *) {}
void __memcg_rotate_lru_list(page *, enum lru_list) {}
void __memcg_note_reclaim_stat(page *, int, int) {}
void __memcg_lru_add_noted(page *, enum lru_list, int, int) {}
page *pfn_to_page(unsigned long pfn) { return sim::descriptors + pfn; }
unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - sim::descriptors); }
// Holes count as valid, because each number below max_pfns has a descriptor.
int pfn_valid(unsigned long pfn) { return pfn < sim::max_pfns; }
unsigned long *pfn_to_pageblock_bitmap(unsigned long pfn) { return sim::usemaps[pfn >> 15]; }
void *page_address(const page *p) { return sim::arena + page_to_pfn(p) * PAGE_SIZE; }
page *virt_to_page(const void *addr)
{
	// The division drops the offset, so any address inside a page leads to its descriptor.
	return pfn_to_page((unsigned long)((const char *)addr - sim::arena) / PAGE_SIZE);
}
void memory_present(int, unsigned long, unsigned long) {}
void __init_waitqueue_head(wait_queue_head_t *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}
void free_bootmem(unsigned long, unsigned long) {}
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long)
{
	void *p = nullptr;
	// posix_memalign needs an alignment of at least the pointer size, and a size of 0 is raised to
	// 1 to get a real pointer. The preferred address is ignored.
	if (posix_memalign(&p, align < 16 ? 16 : align, size ? size : 1))
		return nullptr;
	memset(p, 0, size);
	sim::boot_allocations.push_back(p);
	return p;
}
bool slab_is_available(void) { return false; }
void *__kmalloc(size_t size, unsigned flags)
{
	// Lets a test make these allocations fail while the page allocator itself goes on working.
	if (sim::svc.kmalloc_fails)
		return nullptr;
	return (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}
void kfree(const void *p) { free(const_cast<void *>(p)); }

// With real threads as processors (host_mt.h) those come from there.
#ifndef VORIX_HOST_MT
int raw_smp_processor_id(void) { return sim::cpu; }
bool cpu_online(unsigned c) { return (int)c < sim::nr_cpus; }
unsigned num_online_cpus(void) { return (unsigned)sim::nr_cpus; }
int on_each_cpu(void (*func)(void *), void *info, int)
{
	// The calls run one after another, with cpu set so that per-CPU code finds the right data. All
	// are done on return, so the wait argument makes no difference.
	int saved = sim::cpu;
	for (int c = 0; c < sim::nr_cpus; c++) {
		sim::cpu = c;
		func(info);
	}
	sim::cpu = saved;
	return 0;
}
// Nothing else runs in the single-threaded machine, so a direct call is already exclusive.
int stop_machine(int (*fn)(void *), void *data, const cpumask *) { return fn(data); }
int register_cpu_notifier(notifier_block *nb)
{
	// The page allocator's callback is registered first.
	if (!sim::cpu_notifier)
		sim::cpu_notifier = nb;
	return 0;
}
void get_online_cpus(void) {}
void put_online_cpus(void) {}
#endif

int current_is_memalloc(void) { return sim::memalloc; }
void current_set_memalloc(int on) { sim::memalloc = on; }
int current_is_memdie(void) { return sim::memdie; }
int current_is_rt(void) { return sim::rt; }
void current_set_reclaim_state(reclaim_state *) {}

int oom_killer_disabled;
void wakeup_kswapd(struct zone *, int) {}
unsigned long try_to_free_pages(zonelist *, int, gfp_t, nodemask *)
{
	// Counted before the hook runs, so the first hook call receives 1. The task's memalloc flag is
	// recorded for tests to check, and the progress is read after the hook, which may therefore
	// change it.
	int call = ++sim::svc.reclaim_calls;
	sim::svc.memalloc_during_reclaim = sim::memalloc;
	if (sim::svc.on_reclaim)
		sim::svc.on_reclaim(call);
	return sim::svc.reclaim_progress;
}
// Returns 0 at once; the comma only adds the count.
long congestion_wait(int, long) { return ++sim::svc.congestion_waits, 0; }
// The test decides through oom_claim whether the caller gets to run the out-of-memory step.
int try_set_zone_oom(zonelist *, gfp_t) { return sim::svc.oom_claim; }
void clear_zonelist_oom(zonelist *, gfp_t) { sim::svc.oom_clears++; }
void out_of_memory(zonelist *, gfp_t, int)
{
	// Nothing is killed here. A hook may free pages or set flags, and without one the caller finds
	// memory as short as before.
	int call = ++sim::svc.oom_calls;
	if (sim::svc.on_oom)
		sim::svc.on_oom(call);
}
#ifndef VORIX_HOST_MT
long schedule_timeout_uninterruptible(long)
{
	// No time passes; the hook does what another task would have done during the sleep.
	int call = ++sim::svc.sleeps;
	if (sim::svc.on_sleep)
		sim::svc.on_sleep(call);
	return 0;
}
#endif
void show_mem(void) { sim::svc.show_mem_calls++; }
void add_taint(unsigned flag) { sim::taints.push_back(flag); }
// Never limits, so repeated messages all reach the log.
int printk_ratelimit(void) { return 1; }
}
