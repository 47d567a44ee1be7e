// Which nodes an allocation may use before any cpuset is walked: the
// hard-wall test and the soft-wall verdict over a table of contexts.
#include <gtest/gtest.h>

#include "kernel/cgroup/cpuset_internal.h"

namespace {

using V = cpuset_node_verdict;

struct node_case {
	const char *name;
	cpuset_node_ask ask;
	bool hardwall;
	V softwall;
};

constexpr gfp_t kernel = GFP_KERNEL, user = GFP_USER, atomic = GFP_ATOMIC;

const node_case cases[] = {
	{"own node", {.in_mask = true, .gfp_mask = user}, true, V::allow},
	{"interrupt, foreign node", {.in_interrupt = true, .gfp_mask = atomic}, true, V::allow},
	{"one-node request", {.gfp_mask = kernel | __GFP_THISNODE}, true, V::allow},
	{"OOM victim", {.memdie = true, .gfp_mask = user}, true, V::allow},
	{"hard wall refuses a foreign node", {.gfp_mask = user}, false, V::deny},
	// The hard wall holds even for a task on its way out.
	{"exiting under a hard wall", {.exiting = true, .gfp_mask = user}, false, V::deny},
	{"exiting, soft wall", {.exiting = true, .gfp_mask = kernel}, false, V::allow},
	{"soft wall asks the ancestors", {.gfp_mask = kernel}, false, V::ask_ancestor},
};

TEST(CpusetNodes, VerdictTable)
{
	for (const node_case &c : cases) {
		EXPECT_EQ(cpuset_hardwall_allows(c.ask), c.hardwall) << c.name;
		EXPECT_EQ(cpuset_softwall_verdict(c.ask), c.softwall) << c.name;
	}
}

// A soft-wall answer never allows more than the hard wall when the request
// itself is hard-walled.
TEST(CpusetNodes, HardwallRequestMatchesHardwallTest)
{
	for (int bits = 0; bits < 16; bits++) {
		cpuset_node_ask a = {.in_interrupt = (bits & 1) != 0,
				     .in_mask = (bits & 2) != 0,
				     .memdie = (bits & 4) != 0,
				     .exiting = (bits & 8) != 0,
				     .gfp_mask = user};
		EXPECT_EQ(cpuset_softwall_verdict(a) == V::allow, cpuset_hardwall_allows(a)) << bits;
	}
}

} // namespace
