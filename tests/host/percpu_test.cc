// The per-CPU allocator over fake page tables: a chunk's units are one host
// buffer, "mapping" a page only records it, so the tests see what the
// allocator mapped, zeroed, unmapped and freed.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "host_support.h"
#include "asm/page.h"
#include "vx_libc.h"
#include "mm/percpu_internal.h"
#include "vorix/gfp.h"
#include "vorix/mm_types.h"
#include "vorix/percpu.h"
#include "vorix/vmalloc.h"
#include "vorix/workqueue.h"

namespace {
constexpr int NCPUS = 4;
constexpr size_t UNIT = 64 << 10;
constexpr size_t STATIC = 8 << 10, RESERVED = 8 << 10, DYN = 16 << 10;

std::set<void *> live;	/* host allocations the kernel code holds */
void *track(void *p)
{
	if (p)
		live.insert(p);
	return p;
}
void untrack_free(const void *p)
{
	if (!p)
		return;
	live.erase(const_cast<void *>(p));
	std::free(const_cast<void *>(p));
}

std::map<unsigned long, page *> mapped;	/* page address -> page */
int pages_live, map_calls, fail_map_call = -1, vm_area_sets;
bool fail_vm_areas;
int works_scheduled;
char *first_chunk_mem;
// Pages freed while an unmapping was not yet followed by a TLB flush:
// another processor could still reach them.
bool unflushed;
int stale_frees;
} // namespace

extern "C" {
char __per_cpu_start[1];
unsigned int nr_cpu_ids = NCPUS;
pteval_t __supported_pte_mask = ~0UL;
bool cpu_possible(unsigned cpu) { return cpu < NCPUS; }

void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = std::malloc(size ? size : 1);
	if (p && (flags & __GFP_ZERO))
		std::memset(p, 0, size);
	return track(p);
}
void kfree(const void *p) { untrack_free(p); }
void *vmalloc(unsigned long size) { return track(std::malloc(size)); }
void vfree(const void *p) { untrack_free(p); }
void *__alloc_bootmem(unsigned long size, unsigned long, unsigned long)
{
	return track(std::calloc(1, size));
}

zonelist *node_zonelist(int, gfp_t) { return nullptr; }
page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, zonelist *, nodemask *)
{
	EXPECT_EQ(gfp, 0x1d2u);
	pages_live++;
	return (page *)track(std::calloc(1, sizeof(page)));
}
void __free_pages(page *p, unsigned int)
{
	stale_frees += unflushed;
	pages_live--;
	untrack_free(p);
}
unsigned long page_to_pfn(const page *) { return 0; }

// One buffer holds all groups, at their offsets from a common base.
vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr, size_t,
			      gfp_t)
{
	if (fail_vm_areas)
		return nullptr;
	size_t end = 0;
	for (int i = 0; i < nr; i++)
		end = std::max(end, offsets[i] + sizes[i]);
	char *buf = (char *)track(std::aligned_alloc(PAGE_SIZE, end));
	std::memset(buf, 0xaa, end);
	vm_struct **vms = (vm_struct **)track(std::calloc(nr, sizeof(vm_struct *)));
	for (int i = 0; i < nr; i++) {
		vms[i] = (vm_struct *)track(std::calloc(1, sizeof(vm_struct)));
		vms[i]->addr = buf + offsets[i];
		vms[i]->size = sizes[i];
	}
	vm_area_sets++;
	return vms;
}
void pcpu_free_vm_areas(vm_struct **vms, int nr)
{
	untrack_free(vms[0]->addr);
	for (int i = 0; i < nr; i++)
		untrack_free(vms[i]);
	untrack_free(vms);
	vm_area_sets--;
}

int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t, page **pages)
{
	if (map_calls++ == fail_map_call)
		return -ENOMEM;
	unsigned long nr = size >> PAGE_SHIFT;
	for (unsigned long i = 0; i < nr; i++) {
		EXPECT_EQ(mapped.count(start + (i << PAGE_SHIFT)), 0u);
		mapped[start + (i << PAGE_SHIFT)] = pages[i];
	}
	return (int)nr;
}
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	for (unsigned long a = addr; a < addr + size; a += PAGE_SIZE)
		mapped.erase(a);
	unflushed = true;
}
page *vmalloc_to_page(const void *addr)
{
	auto it = mapped.find((unsigned long)addr & PAGE_MASK);
	return it == mapped.end() ? nullptr : it->second;
}
void flush_tlb_all(void) { unflushed = false; }
int schedule_work(work_item *) { return ++works_scheduled, 1; }
void pcpu_dump_alloc_info(const char *, const pcpu_alloc_info *) {}
}

namespace {

struct PercpuTest : ::testing::Test {
	pcpu_alloc_info *ai = nullptr;

	void SetUp() override
	{
		pcpu_warn_limit = 10;
		setup(RESERVED, DYN);
	}
	void TearDown() override
	{
		for (void *p : live)
			std::free(p);
		live.clear();
		mapped.clear();
		std::free(ai);
		ai = nullptr;
		std::free(first_chunk_mem);
		first_chunk_mem = nullptr;
		pages_live = map_calls = vm_area_sets = works_scheduled = stale_frees = 0;
		unflushed = false;
		fail_map_call = -1;
		fail_vm_areas = false;
		host_log_take();
	}

	void setup(size_t reserved, size_t dyn)
	{
		for (void *p : live)
			std::free(p);
		live.clear();
		std::free(ai);
		std::free(first_chunk_mem);
		size_t sz = sizeof(pcpu_alloc_info) + sizeof(pcpu_group_info);
		ai = (pcpu_alloc_info *)std::calloc(1, sz + NCPUS * sizeof(unsigned));
		ai->static_size = STATIC;
		ai->reserved_size = reserved;
		ai->dyn_size = dyn;
		ai->unit_size = UNIT;
		ai->atom_size = PAGE_SIZE;
		ai->alloc_size = UNIT;
		ai->nr_groups = 1;
		ai->groups[0].nr_units = NCPUS;
		ai->groups[0].cpu_map = (unsigned *)((char *)ai + sz);
		for (unsigned i = 0; i < NCPUS; i++)
			ai->groups[0].cpu_map[i] = NCPUS - 1 - i;	/* units in reverse order */
		first_chunk_mem = (char *)std::malloc(NCPUS * UNIT);
		ASSERT_EQ(pcpu_setup_first_chunk(ai, first_chunk_mem), 0);
	}

	// The address of a per-CPU pointer's copy for one processor.
	static char *unit_addr(void *ptr, unsigned cpu)
	{
		return (char *)ptr + (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start +
		       pcpu_unit_offsets[cpu];
	}
	static std::vector<int> map_of(const pcpu_chunk *c) { return {c->map, c->map + c->map_used}; }
	static bool on_slot(const pcpu_chunk *c, int slot)
	{
		for (list_head *p = pcpu_slot[slot].next; p != &pcpu_slot[slot]; p = p->next)
			if (p == &c->list)
				return true;
		return false;
	}
	static pcpu_chunk *chunk_of(void *ptr)
	{
		page *pg = vmalloc_to_page(unit_addr(ptr, 0));
		return pg ? (pcpu_chunk *)pg->index : nullptr;
	}
};

TEST_F(PercpuTest, FirstChunkLayout)
{
	// Units run in reverse processor order; the reserved area has a chunk
	// of its own on no slot, the dynamic area is the first chunk.
	for (unsigned cpu = 0; cpu < NCPUS; cpu++)
		EXPECT_EQ(pcpu_unit_offsets[cpu], (NCPUS - 1 - cpu) * UNIT);
	EXPECT_EQ(pcpu_unit_pages, 16);
	EXPECT_EQ(pcpu_nr_slots, 16);	/* fls(65536) - 3 + 2 */
	EXPECT_EQ(map_of(pcpu_reserved_chunk), (std::vector<int>{-(int)STATIC, (int)RESERVED}));
	EXPECT_EQ(pcpu_reserved_chunk_limit, (int)(STATIC + RESERVED));
	EXPECT_EQ(map_of(pcpu_first_chunk), (std::vector<int>{-(int)(STATIC + RESERVED), (int)DYN}));
	EXPECT_TRUE(on_slot(pcpu_first_chunk, pcpu_chunk_slot(pcpu_first_chunk)));
	EXPECT_TRUE(list_empty(&pcpu_reserved_chunk->list));

	// Without a reserved area the static chunk serves dynamic requests.
	setup(0, DYN);
	EXPECT_EQ(pcpu_reserved_chunk, nullptr);
	EXPECT_EQ(map_of(pcpu_first_chunk), (std::vector<int>{-(int)STATIC, (int)DYN}));
}

struct map_case {
	const char *what;
	std::vector<int> before;
	int size, align;
	int want_off;
	std::vector<int> after;
	int free_delta;	/* free bytes lost */
};

TEST_F(PercpuTest, AreaMapAllocation)
{
	const map_case cases[] = {
		{"2-byte head goes to the allocated predecessor", {-10, 100}, 2, 4, 12, {-12, -2, 96}, 4},
		{"4-byte head next to a used block becomes free", {-8, 100}, 8, 16, 16, {-8, 8, -8, 84}, 8},
		{"head next to a free block joins it", {-8, 4, 100}, 8, 32, 32, {-8, 24, -8, 72}, 8},
		{"16-byte head stays free", {-8, 4, -4, 100}, 8, 32, 32, {-8, 4, -4, 16, -8, 76}, 8},
		{"4-byte tail is split off", {-8, 12}, 8, 4, 8, {-8, -8, 4}, 8},
		{"3-byte tail stays inside", {-8, 11}, 8, 4, 8, {-8, -11}, 11},
		{"too small blocks are skipped", {-8, 4, -4, 64}, 8, 8, 16, {-8, 4, -4, -8, 56}, 8},
		{"no fit", {-8, 4, -4, 6}, 8, 4, -1, {-8, 4, -4, 6}, 0},
	};
	for (const map_case &c : cases) {
		SCOPED_TRACE(c.what);
		int map[16];
		pcpu_chunk chunk{};
		INIT_LIST_HEAD(&chunk.list);
		std::copy(c.before.begin(), c.before.end(), map);
		chunk.map = map;
		chunk.map_used = (int)c.before.size();
		chunk.map_alloc = 16;
		for (int v : c.before)
			if (v > 0)
				chunk.free_size += v, chunk.contig_hint = std::max(chunk.contig_hint, v);
		int free_before = chunk.free_size;

		EXPECT_EQ(pcpu_alloc_area(&chunk, c.size, c.align), c.want_off);
		EXPECT_EQ(map_of(&chunk), c.after);
		EXPECT_EQ(free_before - chunk.free_size, c.free_delta);
		list_del(&chunk.list);
	}
}

TEST_F(PercpuTest, AreaFreeMergesNeighbours)
{
	int map[16] = {-8, 16, -8, 32, -64};
	pcpu_chunk chunk{};
	INIT_LIST_HEAD(&chunk.list);
	chunk.map = map;
	chunk.map_used = 5;
	chunk.map_alloc = 16;
	chunk.free_size = 48;
	chunk.contig_hint = 32;

	pcpu_free_area(&chunk, 24);	/* between two free blocks */
	EXPECT_EQ(map_of(&chunk), (std::vector<int>{-8, 56, -64}));
	EXPECT_EQ(chunk.free_size, 56);
	EXPECT_EQ(chunk.contig_hint, 56);
	pcpu_free_area(&chunk, 64);	/* at the end, after a free block */
	EXPECT_EQ(map_of(&chunk), (std::vector<int>{-8, 120}));
	pcpu_free_area(&chunk, 0);
	EXPECT_EQ(map_of(&chunk), (std::vector<int>{128}));
	EXPECT_EQ(chunk.free_size, 128);
	list_del(&chunk.list);

	EXPECT_DEATH(pcpu_free_area(pcpu_first_chunk, 12), "");	/* no area starts there */
}

TEST_F(PercpuTest, IllegalRequestsWarn)
{
	for (auto [size, align] : {std::pair<size_t, size_t>{0, 4}, {65537, 4}, {8, 8192}}) {
		EXPECT_EQ(__alloc_percpu(size, align), nullptr);
		EXPECT_NE(host_log_take().find("illegal size (" + std::to_string(size) + ") or align (" +
					       std::to_string(align) + ") for percpu allocation"),
			  std::string::npos);
	}
}

TEST_F(PercpuTest, FirstChunkAllocationsAreZeroedInEveryUnit)
{
	void *a = __alloc_percpu(24, 8);
	ASSERT_NE(a, nullptr);
	for (unsigned cpu = 0; cpu < NCPUS; cpu++)
		std::memset(unit_addr(a, cpu), 0x5a, 24);
	free_percpu(a);
	EXPECT_EQ(map_of(pcpu_first_chunk), (std::vector<int>{-(int)(STATIC + RESERVED), (int)DYN}));

	void *b = __alloc_percpu(24, 8);
	EXPECT_EQ(b, a);
	for (unsigned cpu = 0; cpu < NCPUS; cpu++)
		for (int i = 0; i < 24; i++)
			ASSERT_EQ(unit_addr(b, cpu)[i], 0) << "cpu " << cpu;
	EXPECT_EQ(map_calls, 0);	/* the first chunk is mapped already */
}

TEST_F(PercpuTest, ReservedChunkAndMapExtension)
{
	// Many small areas outgrow the reserved chunk's two-entry static map;
	// the static map must not be handed to the allocator's free.
	std::vector<void *> areas;
	for (int i = 0; i < 40; i++) {
		void *p = __alloc_reserved_percpu(16, 16);
		ASSERT_NE(p, nullptr);
		EXPECT_LT((char *)unit_addr(p, 0) - first_chunk_mem - pcpu_unit_offsets[0],
			  (long)(STATIC + RESERVED));
		areas.push_back(p);
	}
	EXPECT_GE(pcpu_reserved_chunk->map_alloc, 42);
	EXPECT_EQ(__alloc_reserved_percpu(RESERVED, 4), nullptr);
	EXPECT_NE(host_log_take().find("PERCPU: allocation failed, size=8192 align=4, alloc from "
				       "reserved chunk failed"),
		  std::string::npos);
	for (void *p : areas)
		free_percpu(p);
	EXPECT_EQ(map_of(pcpu_reserved_chunk), (std::vector<int>{-(int)STATIC, (int)RESERVED}));
}

TEST_F(PercpuTest, NewChunkIsPopulatedOnDemand)
{
	// With the first chunk full, requests go to a dynamic chunk.
	void *x = __alloc_percpu(DYN, 4);
	ASSERT_NE(x, nullptr);
	void *a = __alloc_percpu(5000, 8);
	ASSERT_NE(a, nullptr);
	pcpu_chunk *c = chunk_of(a);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, pcpu_first_chunk);
	EXPECT_EQ(c->populated[0], 0x3UL);	/* pages 0 and 1 */
	EXPECT_EQ(pages_live, 2 * NCPUS);
	EXPECT_EQ(mapped.size(), 2u * NCPUS);
	EXPECT_TRUE(on_slot(c, pcpu_chunk_slot(c)));
	EXPECT_EQ(pcpu_chunk_slot(c), 13);	/* fls(65536 - 5000) - 3 */

	for (unsigned cpu = 0; cpu < NCPUS; cpu++) {
		for (int i = 0; i < 5000; i++)
			ASSERT_EQ(unit_addr(a, cpu)[i], 0);
		std::memset(unit_addr(a, cpu), (int)cpu + 1, 5000);
	}
	for (unsigned cpu = 0; cpu < NCPUS; cpu++)
		EXPECT_EQ(unit_addr(a, cpu)[4999], (char)(cpu + 1));

	// Within the mapped pages nothing more is mapped; the next page is.
	int calls = map_calls;
	void *b = __alloc_percpu(100, 4);
	EXPECT_EQ(chunk_of(b), c);
	EXPECT_EQ(map_calls, calls);
	void *d = __alloc_percpu(4096, 4096);
	EXPECT_EQ(chunk_of(d), c);
	EXPECT_EQ((unit_addr(d, 0) - unit_addr(a, 0)), 8192);
	EXPECT_EQ(c->populated[0], 0x7UL);
	EXPECT_EQ(map_calls, calls + NCPUS);

	free_percpu(a);
	free_percpu(b);
	free_percpu(d);
	EXPECT_EQ(map_of(c), (std::vector<int>{(int)UNIT}));
	EXPECT_TRUE(on_slot(c, pcpu_nr_slots - 1));
	EXPECT_EQ(works_scheduled, 0);	/* the only free chunk stays */
	EXPECT_EQ(pages_live, 3 * NCPUS);	/* pages stay until reclaim */
	free_percpu(x);
}

TEST_F(PercpuTest, PopulateFailureUndoesEverything)
{
	fail_map_call = 2;	/* the third unit's mapping fails */
	EXPECT_EQ(__alloc_percpu(20000, 8), nullptr);
	EXPECT_NE(host_log_take().find("PERCPU: allocation failed, size=20000 align=8, failed to populate"),
		  std::string::npos);
	EXPECT_EQ(pages_live, 0);
	EXPECT_TRUE(mapped.empty());
	EXPECT_EQ(stale_frees, 0) << "pages freed before the TLB flush";
	pcpu_chunk *c = list_first_entry(&pcpu_slot[pcpu_nr_slots - 1], pcpu_chunk, list);
	EXPECT_EQ(map_of(c), (std::vector<int>{(int)UNIT}));
	EXPECT_EQ(c->populated[0], 0UL);

	// The chunk is usable afterwards.
	fail_map_call = -1;
	void *a = __alloc_percpu(20000, 8);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(chunk_of(a), c);
}

TEST_F(PercpuTest, ReclaimKeepsOneFreeChunk)
{
	void *a = __alloc_percpu(40000, 8);
	void *b = __alloc_percpu(40000, 8);	/* does not fit beside a */
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	ASSERT_NE(chunk_of(a), chunk_of(b));
	EXPECT_EQ(vm_area_sets, 2);

	free_percpu(a);
	EXPECT_EQ(works_scheduled, 0);
	free_percpu(b);
	EXPECT_EQ(works_scheduled, 1);	/* a second free chunk */

	pcpu_reclaim_now();
	EXPECT_EQ(vm_area_sets, 1);
	int n = 0;
	for (list_head *p = pcpu_slot[pcpu_nr_slots - 1].next; p != &pcpu_slot[pcpu_nr_slots - 1];
	     p = p->next)
		n++;
	EXPECT_EQ(n, 1);
	EXPECT_EQ(pages_live, 10 * NCPUS);	/* one chunk's 10 pages */
	EXPECT_EQ(mapped.size(), 10u * NCPUS);
	EXPECT_EQ(stale_frees, 0) << "pages freed before the TLB flush";
}

TEST_F(PercpuTest, FailedSearchMovingAChunkDownKeepsTheWalk)
{
	// A first chunk of 64 dynamic bytes, filled with 1-byte areas behind
	// one 8-byte area, then every other 1-byte area freed.
	setup(RESERVED, 64);
	void *a = __alloc_percpu(8, 1);
	std::vector<void *> ones;
	while (pcpu_first_chunk->free_size)
		ones.push_back(__alloc_percpu(1, 1));
	ASSERT_GT(ones.size(), 40u);
	for (size_t i = 1; i + 1 < ones.size(); i += 2)
		free_percpu(ones[i]);
	free_percpu(a);

	// Taking the 8-byte block from the middle of the map leaves the
	// contiguity hint at 8, though only 1-byte blocks are free.
	EXPECT_EQ(__alloc_percpu(8, 1), a);
	EXPECT_EQ(pcpu_first_chunk->contig_hint, 8);
	std::vector<int> before = map_of(pcpu_first_chunk);

	// The search fails there, which moves the chunk to slot 0 in the
	// middle of the walk; the walk must go on to a new chunk.
	void *b = __alloc_percpu(4, 1);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(chunk_of(b), nullptr);
	EXPECT_EQ(pcpu_chunk_slot(pcpu_first_chunk), 0);
	EXPECT_TRUE(on_slot(pcpu_first_chunk, 0));
	EXPECT_EQ(map_of(pcpu_first_chunk), before);
}

TEST_F(PercpuTest, FailureMessagesAreRateLimited)
{
	fail_vm_areas = true;
	std::string log;
	for (int i = 0; i < 12; i++) {
		EXPECT_EQ(__alloc_percpu(40000, 8), nullptr);
		log += host_log_take();
	}
	size_t n = 0;
	for (size_t pos = 0; (pos = log.find("failed to allocate new chunk", pos)) != std::string::npos; pos++)
		n++;
	EXPECT_EQ(n, 10u);
	EXPECT_NE(log.find("failed to allocate new chunk\n<dump_stack>\n<6>PERCPU: limit reached, "
			   "disable warning\n"),
		  std::string::npos);
	EXPECT_EQ(log.rfind("limit reached"), log.size() - strlen("limit reached, disable warning\n"));
}

} // namespace
