// The OHCI interrupt tree over a simulated HCCA table: branch choice by
// load and interval, the budget per branch, and the shared tails.
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "drivers/usb/host/ohci.h"
#include "vorix/errno.h"

namespace {
struct sim_tree {
	u32 table[NUM_INTS] = {};
	ohci_tree t{};
	std::vector<std::unique_ptr<ohci_ed>> eds;
	sim_tree() { t.int_table = table; }
	ohci_ed *ed(unsigned int interval, unsigned int load)
	{
		eds.push_back(std::make_unique<ohci_ed>());
		ohci_ed *e = eds.back().get();
		*e = ohci_ed{};
		e->dma = 0x2000 + 0x40 * eds.size();
		e->interval = (u16)interval;
		e->load = (u16)load;
		return e;
	}
	int add(ohci_ed *e)
	{
		int b = ohci_balance(&t, e->interval, e->load);
		if (b >= 0) {
			e->branch = (u8)b;
			ohci_periodic_link(&t, e);
		}
		return b;
	}
	std::vector<ohci_ed *> branch(unsigned int i) const
	{
		std::vector<ohci_ed *> v;
		for (ohci_ed *e = t.periodic[i]; e; e = e->ed_next)
			v.push_back(e);
		return v;
	}
};

TEST(OhciTree, BranchesByLoadAndBudget)
{
	sim_tree s;
	struct {
		unsigned int interval, load;
		int want;	/* branch, or -ENOSPC */
	} cases[] = {
		{8, 500, 0},
		{8, 500, 1},		/* branch 0 is loaded: the next free one */
		{1, 500, -ENOSPC},	/* every branch, and 0 and 1 are at 500 */
		{1, 400, 0},		/* 900 on branches 0 and 1: the budget exactly */
		{1, 1, -ENOSPC},
		{32, 900, -ENOSPC},	/* every branch now carries at least 400 */
		{32, 500, 2},
		{0, 10, -ENOSPC},	/* interval 0 counts as every frame */
		{64, 100, 3},		/* slower than 32 frames: polled every 32; 2 is full */
	};
	for (auto &c : cases)
		EXPECT_EQ(s.add(s.ed(c.interval, c.load)), c.want) << c.interval << "/" << c.load;
	EXPECT_EQ(s.t.load[0], 900);
	EXPECT_EQ(s.t.load[8], 900);
	EXPECT_EQ(s.t.load[2], 900);	/* 400 + 500 */
	EXPECT_EQ(s.t.load[3], 500);	/* 400 + 100 */
	EXPECT_EQ(s.t.load[3 + 8], 400);
}

TEST(OhciTree, SlowerFirstFasterSharedTails)
{
	sim_tree s;
	ohci_ed *fast = s.ed(1, 10), *mid = s.ed(4, 10), *slow = s.ed(16, 10);
	ASSERT_EQ(s.add(fast), 0);
	ASSERT_GE(s.add(slow), 0);
	ASSERT_GE(s.add(mid), 0);
	for (unsigned int i = 0; i < NUM_INTS; i++) {
		std::vector<ohci_ed *> want;
		for (ohci_ed *e : {slow, mid, fast})
			if (i % e->interval == e->branch)
				want.push_back(e);
		EXPECT_EQ(s.branch(i), want) << i;
		u32 link = s.table[i];
		for (ohci_ed *e : want) {
			EXPECT_EQ(link, (u32)e->dma) << i;
			link = e->hwNextED;
		}
		EXPECT_EQ(link, 0u) << i;
		int load = 0;
		for (ohci_ed *e : want)
			load += e->load;
		EXPECT_EQ(s.t.load[i], load) << i;
	}
	ohci_periodic_unlink(&s.t, mid);
	for (unsigned int i = 0; i < NUM_INTS; i++)
		for (ohci_ed *e : s.branch(i))
			EXPECT_NE(e, mid);
	ohci_periodic_unlink(&s.t, fast);
	ohci_periodic_unlink(&s.t, slow);
	for (unsigned int i = 0; i < NUM_INTS; i++) {
		EXPECT_EQ(s.table[i], 0u);
		EXPECT_EQ(s.t.load[i], 0);
	}
}
}  // namespace

namespace {
TEST(OhciRootHub, Descriptor)
{
	struct {
		u32 a, b;
		unsigned int ports;
		std::vector<u8> want;
	} cases[] = {
		// No power switching, 4 ports, POTPGT 1 (2 ms).
		{0x01000204, 0, 4, {9, 0x29, 4, 0x02, 0, 1, 0, 0x00, 0xff}},
		// Per-port power, over-current per port, removable bits 0x02.
		{0x0a000903, 0xfffe0002, 3, {9, 0x29, 3, 0x09, 0, 10, 0, 0x02, 0xff}},
		// No over-current protection wins over per-port reporting.
		{0x00001902, 0, 2, {9, 0x29, 2, 0x11, 0, 0, 0, 0x00, 0xff}},
		// Nine ports: both removable bytes, then the mask byte.
		{0x00000209, 0x0302, 9, {11, 0x29, 9, 0x02, 0, 0, 0, 0x02, 0x03, 0xff}},
	};
	for (auto &c : cases) {
		u8 d[16];
		memset(d, 0xaa, sizeof(d));
		ohci_hub_descriptor(c.a, c.b, c.ports, d);
		EXPECT_EQ(std::vector<u8>(d, d + c.want.size()), c.want) << c.ports;
	}
}
}  // namespace
