// A simulated machine for the page allocator: a descriptor array and a
// memory arena standing for the frames, simulated processors, and
// scriptable reclaim and out-of-memory services.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "mm/page_alloc_internal.h"
#include "host_support.h"

struct notifier_block;

namespace sim {

// Frames the simulation has descriptors and memory for (4.25 GB).
constexpr unsigned long max_pfns = 0x110000;

struct layout {
	std::vector<std::pair<unsigned long, unsigned long>> ranges;	// active [start, end)
	unsigned long max_zone_pfn[MAX_NR_ZONES];
	// Ranges handed to the allocator at boot; empty means every active pfn.
	std::vector<std::pair<unsigned long, unsigned long>> release;
	unsigned long kernelcore = 0, movablecore = 0, dma_reserve = 0;
	int cpus = 2;
};

// DMA [1, 0x1000) with a hole at [0x9f, 0x100); DMA32 up to 0x10000 with
// a hole at [0xe000, 0x10000); Normal [0x10000, 0x18000); the pages of
// [0x1000, 0x1400) stay reserved.
layout default_layout();

// Builds node 0 from the layout, releases its memory, drains the per-CPU
// sets and computes the boot watermarks and thresholds.
void boot(const layout &l);
void boot();
// Releases nothing: the node as free_area_init_nodes leaves it.
void boot_zones_only(const layout &l);

extern int cpu;		// the running processor
extern int nr_cpus;	// processors 0 .. nr_cpus-1 are online

// The current task, as the allocator sees it.
extern int memalloc, memdie, rt;

// Scripts for the services of the slow path.
struct services {
	unsigned long reclaim_progress = 0;
	std::function<void(int call)> on_reclaim;
	std::function<void(int call)> on_oom;
	std::function<void(int call)> on_sleep;
	int oom_claim = 1;		// what try_set_zone_oom answers
	int reclaim_calls = 0, congestion_waits = 0, oom_calls = 0, oom_clears = 0, sleeps = 0;
	int show_mem_calls = 0;
	bool memalloc_during_reclaim = false;
	bool kmalloc_fails = false;
};
extern services svc;
extern notifier_block *cpu_notifier;
extern std::vector<unsigned> taints;

struct zone *zone_of(int idx);
unsigned long free_block_pages(struct zone *z);	// pages in the buddy lists
unsigned long pcp_pages(struct zone *z);
// Every zone's per-order counts of free blocks.
std::vector<std::vector<unsigned long>> free_counts();
// Frees the zone's pages to all watermarks' satisfaction (0) or none.
void set_watermarks(unsigned long value);
void drain_all();

// The invariants of the buddy lists and per-CPU sets.
::testing::AssertionResult check_zone(struct zone *z);
::testing::AssertionResult check_all();


}  // namespace sim
