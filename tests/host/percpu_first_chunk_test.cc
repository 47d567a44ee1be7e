// The first per-CPU chunk: layouts for 1 to 8 processors with and without
// distance groups, the layout dump, the embed builder over a fake boot
// allocator, and the "percpu_alloc" option.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "host_support.h"
#include "vx_libc.h"
#include "mm/percpu_internal.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/vmalloc.h"

constexpr size_t STATIC_SIZE = 75672;

extern "C" {
// The image's per-CPU section: its load copy and its link-time bounds.
char __per_cpu_load[STATIC_SIZE];
char __per_cpu_start[STATIC_SIZE];
}
asm(".globl __per_cpu_end\n.set __per_cpu_end, __per_cpu_start + 75672\n");

namespace {
unsigned possible_mask;
std::vector<std::pair<char *, size_t>> fc_allocs, fc_frees;
int fail_alloc_call = -1;	/* which alloc_fn call fails, -1 for none */
int alloc_calls;

struct setup_record {
	bool called;
	void *base;
	size_t unit_size;
	std::vector<unsigned long> offsets;
} setup_seen;
} // namespace

extern "C" {
int pcpu_chosen_fc;
vm_struct *vmlist;
bool cpu_possible(unsigned cpu) { return cpu < NR_CPUS && ((possible_mask >> cpu) & 1); }

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return std::calloc(1, size);
}
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	return std::calloc(1, size);
}
void free_bootmem(unsigned long addr, unsigned long size) { std::free((void *)addr); }

int pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base)
{
	setup_seen.called = true;
	setup_seen.base = base;
	setup_seen.unit_size = ai->unit_size;
	for (int g = 0; g < ai->nr_groups; g++)
		for (int i = 0; i < ai->groups[g].nr_units; i++)
			setup_seen.offsets.push_back(ai->groups[g].base_offset + i * ai->unit_size);
	return 0;
}
void pcpu_free_alloc_info(pcpu_alloc_info *ai) { std::free(ai); }

int map_kernel_range_noflush(unsigned long, unsigned long, pgprot_t, page **) { return -ENOMEM; }
void *page_address(const page *p) { return (void *)p; }
page *virt_to_page(const void *addr) { return (page *)addr; }
}

namespace {

void *fc_alloc(unsigned int cpu, size_t size, size_t align)
{
	if (alloc_calls++ == fail_alloc_call)
		return nullptr;
	char *p = (char *)std::aligned_alloc(align, size);
	std::memset(p, 0xee, size);
	fc_allocs.emplace_back(p, size);
	return p;
}
void fc_free(void *ptr, size_t size) { fc_frees.emplace_back((char *)ptr, size); }

// Processors 0-3 and 4-7 are far from each other.
int two_sockets(unsigned int from, unsigned int to) { return (from / 4 == to / 4) ? 10 : 20; }

class FirstChunk : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_page_offset = 0;	/* physical = host address */
		fc_allocs.clear();
		fc_frees.clear();
		fail_alloc_call = -1;
		alloc_calls = 0;
		setup_seen = {};
		host_log_take();
		for (size_t i = 0; i < STATIC_SIZE; i++)
			__per_cpu_load[i] = (char)(i * 7);
	}
	void TearDown() override
	{
		for (auto &a : fc_allocs)
			std::free(a.first);
	}
	static void possible(unsigned n) { possible_mask = (1u << n) - 1; }
};

struct layout_case {
	const char *what;
	unsigned mask;
	pcpu_fc_cpu_distance_fn_t distance;
	size_t unit_size;
	std::vector<std::vector<unsigned>> groups;	/* cpu_map per group, 8 = empty */
	std::vector<unsigned long> base_offsets;
};

TEST_F(FirstChunk, Layouts)
{
	const layout_case cases[] = {
		{"1 processor", 0x1, nullptr, 2 << 20, {{0}}, {0}},
		{"2 processors", 0x3, nullptr, 1 << 20, {{0, 1}}, {0}},
		{"4 processors", 0xf, nullptr, 512 << 10, {{0, 1, 2, 3}}, {0}},
		{"8 processors", 0xff, nullptr, 256 << 10, {{0, 1, 2, 3, 4, 5, 6, 7}}, {0}},
		{"8 processors, two groups", 0xff, two_sockets, 512 << 10,
		 {{0, 1, 2, 3}, {4, 5, 6, 7}}, {0, 2 << 20}},
		{"4 processors, two groups of two", 0x33, two_sockets, 1 << 20, {{0, 1}, {4, 5}}, {0, 2 << 20}},
		{"gaps in the possible set leave an empty unit", 0x25, nullptr, 512 << 10, {{0, 2, 5, 8}}, {0}},
	};
	for (const auto &c : cases) {
		possible_mask = c.mask;
		pcpu_alloc_info *ai = pcpu_layout_first_chunk(STATIC_SIZE, 8192, 20480, 2 << 20, c.distance);
		ASSERT_FALSE(IS_ERR(ai)) << c.what;
		EXPECT_EQ(ai->static_size, STATIC_SIZE) << c.what;
		EXPECT_EQ(ai->reserved_size, 8192u) << c.what;
		EXPECT_EQ(ai->dyn_size, 22632u) << c.what;	/* the slack of 26 pages */
		EXPECT_EQ(ai->atom_size, 2u << 20) << c.what;
		EXPECT_EQ(ai->alloc_size, 2u << 20) << c.what;
		EXPECT_EQ(ai->unit_size, c.unit_size) << c.what;
		ASSERT_EQ((size_t)ai->nr_groups, c.groups.size()) << c.what;
		for (int g = 0; g < ai->nr_groups; g++) {
			std::vector<unsigned> map(ai->groups[g].cpu_map,
						  ai->groups[g].cpu_map + ai->groups[g].nr_units);
			EXPECT_EQ(map, c.groups[g]) << c.what << " group " << g;
			EXPECT_EQ(ai->groups[g].base_offset, c.base_offsets[g]) << c.what << " group " << g;
		}
		std::free(ai);
	}
}

TEST_F(FirstChunk, PageSizedAtomGivesOneUnitPerAllocation)
{
	possible(4);
	pcpu_alloc_info *ai = pcpu_layout_first_chunk(STATIC_SIZE, 8192, -1, PAGE_SIZE, nullptr);
	EXPECT_EQ(ai->dyn_size, 86016u - STATIC_SIZE - 8192);	/* only the rounding */
	EXPECT_EQ(ai->unit_size, 86016u);
	EXPECT_EQ(ai->alloc_size, 86016u);
	EXPECT_EQ(ai->nr_groups, 1);
	EXPECT_EQ(ai->groups[0].nr_units, 4);
	std::free(ai);

	// A small image still gets the minimum unit of 64 KB.
	ai = pcpu_layout_first_chunk(4096, 0, 0, PAGE_SIZE, nullptr);
	EXPECT_EQ(ai->dyn_size, 0u);
	EXPECT_EQ(ai->unit_size, 64u << 10);
	std::free(ai);
}

TEST_F(FirstChunk, Dump)
{
	possible(8);
	pcpu_alloc_info *ai = pcpu_layout_first_chunk(STATIC_SIZE, 8192, 20480, 2 << 20, nullptr);
	pcpu_dump_alloc_info(KERN_INFO, ai);
	EXPECT_EQ(host_log_take(), "<6>pcpu-alloc: s75672 r8192 d22632 u262144 alloc=1*2097152\n"
				   "<6>pcpu-alloc: [0] 0 1 2 3 4 5 6 7 \n");
	std::free(ai);

	possible_mask = 0x25;
	ai = pcpu_layout_first_chunk(STATIC_SIZE, 8192, 20480, 2 << 20, nullptr);
	pcpu_dump_alloc_info(KERN_INFO, ai);
	EXPECT_EQ(host_log_take(), "<6>pcpu-alloc: s75672 r8192 d22632 u524288 alloc=1*2097152\n"
				   "<6>pcpu-alloc: [0] 0 2 5 - \n");
	std::free(ai);

	// Page-sized units: one allocation per unit, eight to a line.
	possible(8);
	ai = pcpu_layout_first_chunk(STATIC_SIZE, 8192, -1, PAGE_SIZE, nullptr);
	pcpu_dump_alloc_info(KERN_INFO, ai);
	EXPECT_EQ(host_log_take(), "<6>pcpu-alloc: s75672 r8192 d2152 u86016 alloc=21*4096\n"
				   "<6>pcpu-alloc: [0] 0 [0] 1 [0] 2 [0] 3 [0] 4 [0] 5 [0] 6 [0] 7 \n");
	std::free(ai);
}

// The frees of one builder run, as sorted, non-overlapping ranges.
std::vector<std::pair<char *, size_t>> sorted_frees()
{
	auto f = fc_frees;
	std::sort(f.begin(), f.end());
	for (size_t i = 1; i < f.size(); i++)
		EXPECT_LE(f[i - 1].first + f[i - 1].second, f[i].first) << "overlapping frees";
	return f;
}

TEST_F(FirstChunk, EmbedCopiesStaticDataAndGivesBackTails)
{
	possible(8);
	ASSERT_EQ(pcpu_embed_first_chunk(8192, 20480, 2 << 20, nullptr, fc_alloc, fc_free), 0);
	ASSERT_EQ(fc_allocs.size(), 1u);
	char *area = fc_allocs[0].first;
	EXPECT_EQ(fc_allocs[0].second, 2u << 20);

	ASSERT_TRUE(setup_seen.called);
	EXPECT_EQ(setup_seen.base, area);
	const size_t unit = 256 << 10, kept = 106496;
	auto frees = sorted_frees();
	ASSERT_EQ(frees.size(), 8u);
	for (int cpu = 0; cpu < 8; cpu++) {
		EXPECT_EQ(setup_seen.offsets[cpu], cpu * unit);
		EXPECT_EQ(std::memcmp(area + cpu * unit, __per_cpu_load, STATIC_SIZE), 0) << cpu;
		EXPECT_EQ(frees[cpu].first, area + cpu * unit + kept);
		EXPECT_EQ(frees[cpu].second, unit - kept);
	}

	std::string log = host_log_take();
	char want[128];
	vx_snprintf(want, sizeof(want), "<6>PERCPU: Embedded 26 pages/cpu @%p s75672 r8192 d22632 u262144\n",
		 (void *)area);
	EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST_F(FirstChunk, EmbedGroupsAndEmptyUnits)
{
	possible(8);
	ASSERT_EQ(pcpu_embed_first_chunk(8192, 20480, 2 << 20, two_sockets, fc_alloc, fc_free), 0);
	ASSERT_EQ(fc_allocs.size(), 2u);
	char *base = std::min(fc_allocs[0].first, fc_allocs[1].first);
	EXPECT_EQ(setup_seen.base, base);
	// Each processor's unit sits in its own group's area.
	EXPECT_EQ(setup_seen.offsets[0], (unsigned long)(fc_allocs[0].first - base));
	EXPECT_EQ(setup_seen.offsets[4], (unsigned long)(fc_allocs[1].first - base));
	EXPECT_EQ(setup_seen.offsets[5], (unsigned long)(fc_allocs[1].first - base) + (512 << 10));

	TearDown();
	SetUp();
	possible_mask = 0x25;
	ASSERT_EQ(pcpu_embed_first_chunk(8192, 20480, 2 << 20, nullptr, fc_alloc, fc_free), 0);
	auto frees = sorted_frees();
	ASSERT_EQ(frees.size(), 4u);
	// Three tails and the whole empty unit at the end.
	EXPECT_EQ(frees[3].first, fc_allocs[0].first + 3 * (512 << 10));
	EXPECT_EQ(frees[3].second, 512u << 10);
}

TEST_F(FirstChunk, EmbedFailureGivesEverythingBack)
{
	possible(8);
	fail_alloc_call = 1;	/* the second group */
	EXPECT_EQ(pcpu_embed_first_chunk(8192, 20480, 2 << 20, two_sockets, fc_alloc, fc_free), -ENOMEM);
	EXPECT_FALSE(setup_seen.called);
	ASSERT_EQ(fc_allocs.size(), 1u);
	// The first group's area comes back exactly once, in pieces.
	auto frees = sorted_frees();
	size_t total = 0;
	for (auto &f : frees) {
		EXPECT_GE(f.first, fc_allocs[0].first);
		EXPECT_LE(f.first + f.second, fc_allocs[0].first + fc_allocs[0].second);
		total += f.second;
	}
	EXPECT_EQ(total, fc_allocs[0].second);
}

// A page that cannot be had for the third unit gives back every page
// already obtained, once each, and sets up nothing.
TEST_F(FirstChunk, PageBuilderFailureGivesEveryPageBack)
{
	possible_mask = 0xb;	/* processors 0, 1 and 3 */
	fail_alloc_call = 2 * 21 + 5;	/* units of 21 pages: cpu3's sixth page */
	EXPECT_EQ(pcpu_page_first_chunk(8192, fc_alloc, fc_free, nullptr), -ENOMEM);
	EXPECT_EQ(host_log_take(), "<4>PERCPU: failed to allocate 4K page for cpu3\n");
	EXPECT_FALSE(setup_seen.called);
	ASSERT_EQ(fc_allocs.size(), 47u);
	auto frees = sorted_frees();
	std::vector<std::pair<char *, size_t>> allocs = fc_allocs;
	std::sort(allocs.begin(), allocs.end());
	// Not EXPECT_EQ: its failure message would print the pages as strings.
	EXPECT_EQ(frees.size(), allocs.size());
	EXPECT_TRUE(frees == allocs);
}

TEST_F(FirstChunk, AllocatorOption)
{
	const setup_option *opt = host_setup_option("percpu_alloc");
	ASSERT_NE(opt, nullptr);
	EXPECT_TRUE(opt->early);

	struct {
		const char *value;
		int fc;
		const char *log;
	} cases[] = {
		{"embed", 1, ""},
		{"page", 2, ""},
		{"lpage", 0, "<4>PERCPU: unknown allocator lpage specified\n"},
	};
	for (const auto &c : cases) {
		pcpu_chosen_fc = 0;
		char buf[16];
		strcpy(buf, c.value);
		EXPECT_EQ(opt->setup_func(buf), 0);
		EXPECT_EQ(pcpu_chosen_fc, c.fc) << c.value;
		EXPECT_EQ(host_log_take(), c.log);
	}
	EXPECT_EQ(opt->setup_func(nullptr), -EINVAL);
}

} // namespace
