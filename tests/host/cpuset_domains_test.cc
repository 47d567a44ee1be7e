// The scheduling-domain partition of a cpuset tree without a machine: one
// domain under a balancing top cpuset, separate domains for disjoint
// balancing cpusets, overlapping ones joined (also through a chain), the
// relax level as the highest asked for in each part, and the default
// domain when memory runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "kernel/cgroup/cpuset_internal.h"
#include "kernel/sched/internal.h"
#include "vorix/bitmap.h"
#include "vorix/slab.h"

cpuset top_cpuset;
extern "C" {
int number_of_cpusets;
cpumask_t cpu_isolated_map;

// Fails the allocation numbered fail_at (from 0), when set.
static int alloc_count, fail_at = -1;
void *__kmalloc(size_t size, gfp_t flags)
{
	if (alloc_count++ == fail_at)
		return nullptr;
	void *p = malloc(size ? size : 1);
	if (flags & __GFP_ZERO)
		memset(p, 0, size);
	return p;
}
void kfree(const void *p) { free(const_cast<void *>(p)); }
}

namespace {

struct node_row {
	int parent;	// index into the case's nodes; -1 is the top cpuset
	const char *cpus;
	bool balance;
	int relax;
};

struct tree_case {
	const char *what;
	bool top_balance;
	int top_relax;
	std::vector<node_row> nodes;
	std::vector<std::pair<std::string, int>> want;	// processor list, relax level
};

struct tree {
	cgroup top_cg{};
	std::deque<std::pair<cgroup, cpuset>> nodes;

	static void link(cgroup *cg, cpuset *cs, cpuset *parent)
	{
		INIT_LIST_HEAD(&cg->children);
		INIT_LIST_HEAD(&cg->sibling);
		cg->subsys[cpuset_subsys_id] = &cs->css;
		cs->css.cgroup = cg;
		cs->parent = parent;
		INIT_LIST_HEAD(&cs->stack_list);
		if (parent)
			list_add(&cg->sibling, &parent->css.cgroup->children);	// newest first
	}

	static void set(cpuset *cs, const char *cpus, bool balance, int relax)
	{
		cpumask_clear(&cs->cpus_allowed);
		if (*cpus) {
			EXPECT_EQ(bitmap_parselist(cpus, cpumask_bits(&cs->cpus_allowed), NR_CPUS), 0) << cpus;
		}
		cs->flags = balance ? 1UL << CS_SCHED_LOAD_BALANCE : 0;
		cs->relax_domain_level = relax;
	}

	explicit tree(const tree_case &c)
	{
		top_cpuset = {};
		link(&top_cg, &top_cpuset, nullptr);
		set(&top_cpuset, "0-7", c.top_balance, c.top_relax);
		for (const node_row &n : c.nodes) {
			nodes.emplace_back();
			cpuset *parent = n.parent < 0 ? &top_cpuset : &nodes[(size_t)n.parent].second;
			auto &[cg, cs] = nodes.back();
			cs = {};
			link(&cg, &cs, parent);
			set(&cs, n.cpus, n.balance, n.relax);
		}
		number_of_cpusets = (int)nodes.size() + 1;
	}
};

std::string list_of(const cpumask_t *m)
{
	char buf[64];
	bitmap_scnlistprintf(buf, sizeof(buf), cpumask_bits(m), NR_CPUS);
	return buf;
}

std::vector<std::pair<std::string, int>> partition(int *ndoms_out = nullptr, bool *no_masks = nullptr)
{
	cpumask_t *doms;
	sched_domain_attr *attr;
	int n = generate_sched_domains(&doms, &attr);
	if (ndoms_out)
		*ndoms_out = n;
	if (no_masks)
		*no_masks = !doms;
	std::vector<std::pair<std::string, int>> got;
	for (int i = 0; doms && i < n; i++)
		got.emplace_back(list_of(&doms[i]), attr ? attr[i].relax_domain_level : -100);
	std::sort(got.begin(), got.end());
	kfree(doms);
	kfree(attr);
	return got;
}

const std::vector<tree_case> cases = {
	{"a balancing top is one domain; its level is the highest of balancing cpusets with processors",
	 true, -1,
	 {{-1, "0-3", true, 2}, {-1, "4-7", false, 5}, {-1, "", true, 4}},
	 {{"0-7", 2}}},
	{"disjoint balancing children are separate domains", false, -1,
	 {{-1, "0-1", true, -1}, {-1, "2-3", true, -1}},
	 {{"0-1", -1}, {"2-3", -1}}},
	{"children sharing a processor are joined", false, -1,
	 {{-1, "0-1", true, -1}, {-1, "1-2", true, -1}},
	 {{"0-2", -1}}},
	{"a chain of overlaps joins the ends too", false, -1,
	 {{-1, "0-1", true, -1}, {-1, "4-5", true, -1}, {-1, "1-2", true, -1}, {-1, "2-4", true, -1},
	  {-1, "6-7", true, -1}},
	 {{"0-5", -1}, {"6-7", -1}}},
	// Walked newest first: 0-1 takes 1-2, 2-3 takes 3-4, then the two
	// joined parts meet at 1-2 and 2-3.
	{"two joined parts are joined whole", false, -1,
	 {{-1, "6-7", true, -1}, {-1, "1-2", true, -1}, {-1, "3-4", true, -1}, {-1, "2-3", true, -1},
	  {-1, "0-1", true, -1}},
	 {{"0-4", -1}, {"6-7", -1}}},
	{"a non-balancing cpuset is looked through; a balancing one covers its subtree", false, -1,
	 {{-1, "0-3", false, -1}, {0, "0", true, -1}, {0, "1-3", true, -1}, {2, "2", true, -1}, {-1, "4-7", true, -1},
	  {4, "4-5", true, -1}},
	 {{"0", -1}, {"1-3", -1}, {"4-7", -1}}},
	{"nothing balancing: no domain at all", false, -1,
	 {{-1, "0-3", false, -1}, {0, "0-1", false, -1}},
	 {}},
	{"cpusets without processors are skipped", false, -1,
	 {{-1, "", true, 3}, {-1, "5", true, -1}},
	 {{"5", -1}}},
	{"each part takes the highest level asked for in its subtrees", false, -1,
	 {{-1, "0-1", true, 1}, {0, "0", true, 3}, {-1, "1-2", true, 2}, {-1, "4", true, 5}, {-1, "6", true, -1}},
	 {{"0-2", 3}, {"4", 5}, {"6", -1}}},
};

class CpusetDomainsTest : public ::testing::TestWithParam<tree_case> {
protected:
	void SetUp() override
	{
		alloc_count = 0;
		fail_at = -1;
	}
};

TEST_P(CpusetDomainsTest, Partition)
{
	const tree_case &c = GetParam();
	tree t(c);
	int n = -1;
	EXPECT_EQ(partition(&n), c.want) << c.what;
	EXPECT_EQ(n, (int)c.want.size()) << c.what;
	// The partition numbers are scratch: a second run gives the same.
	EXPECT_EQ(partition(), c.want) << c.what << " (again)";
}

INSTANTIATE_TEST_SUITE_P(Trees, CpusetDomainsTest, ::testing::ValuesIn(cases));

// Isolated processors stay out of the one domain of a balancing top, as
// they do at boot; cpusets that name them explicitly still get them.
TEST(CpusetDomainsIsolated, TopLeavesThemOut)
{
	cpumask_clear(&cpu_isolated_map);
	ASSERT_EQ(bitmap_parselist("6-7", cpumask_bits(&cpu_isolated_map), NR_CPUS), 0);
	{
		tree t(cases[0]);
		EXPECT_EQ(partition(), (std::vector<std::pair<std::string, int>>{{"0-5", 2}}));
	}
	{
		tree t(tree_case{"", false, -1, {{-1, "4-7", true, -1}}, {}});
		EXPECT_EQ(partition(), (std::vector<std::pair<std::string, int>>{{"4-7", -1}}));
	}
	cpumask_clear(&cpu_isolated_map);
}

// Out of memory at any step: the masks or only the levels go, never the
// partition's soundness.
TEST(CpusetDomainsMemory, FailedAllocations)
{
	const tree_case &top = cases[0], &two = cases[1];
	struct {
		const tree_case *c;
		int fail;
		bool no_masks;
		std::vector<std::pair<std::string, int>> want;
	} table[] = {
		{&top, 0, true, {}},			// the top's mask: default domain
		{&top, 1, false, {{"0-7", -100}}},	// its level: mask without attributes
		{&two, 0, true, {}},			// the cpuset array
		{&two, 1, true, {}},			// the masks
		{&two, 2, false, {{"0-1", -100}, {"2-3", -100}}},
	};
	for (auto &row : table) {
		tree t(*row.c);
		alloc_count = 0;
		fail_at = row.fail;
		int n = -1;
		bool no_masks = false;
		auto got = partition(&n, &no_masks);
		fail_at = -1;
		EXPECT_EQ(no_masks, row.no_masks) << row.c->what << " failing " << row.fail;
		EXPECT_EQ(got, row.want) << row.c->what << " failing " << row.fail;
		EXPECT_EQ(n, row.no_masks ? 1 : (int)row.want.size()) << row.c->what << " failing " << row.fail;
	}
}

}  // namespace
