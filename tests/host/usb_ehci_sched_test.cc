// EHCI periodic schedule arithmetic over a simulated frame list: QH
// periods from endpoint intervals, micro-frame budgets, translator
// carry-over, slot choice with split masks, and the tree of frame chains.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "drivers/usb/host/ehci.h"
#include "vorix/errno.h"

namespace {
struct sim_schedule {
	std::vector<u32> frames;
	std::vector<ehci_qh *> shadow;
	std::vector<std::unique_ptr<ehci_qh>> qhs;
	ehci_periodic p{};
	explicit sim_schedule(unsigned int size) : frames(size, EHCI_LIST_END), shadow(size, nullptr)
	{
		p.frames = frames.data();
		p.shadow = shadow.data();
		p.size = size;
	}
	ehci_qh *qh(unsigned int period, unsigned int usecs, unsigned int c_usecs = 0)
	{
		qhs.push_back(std::make_unique<ehci_qh>());
		ehci_qh *q = qhs.back().get();
		*q = ehci_qh{};
		q->qh_dma = 0x10000 + 0x100 * qhs.size();
		q->hw_next = EHCI_LIST_END;
		q->period = (u16)period;
		q->usecs = (u8)usecs;
		q->c_usecs = (u8)c_usecs;
		q->start = QH_NO_START;
		return q;
	}
	// Places and links, as the driver does.
	int add(ehci_qh *q)
	{
		int rc = qh_place(&p, q);
		if (!rc)
			periodic_link_qh(&p, q);
		return rc;
	}
	std::vector<ehci_qh *> chain(unsigned int frame) const
	{
		std::vector<ehci_qh *> v;
		for (ehci_qh *q = shadow[frame]; q; q = q->p_next)
			v.push_back(q);
		return v;
	}
};

TEST(EhciSchedule, IntervalsBecomePeriods)
{
	struct {
		bool hs, in;
		u16 wmax;
		int interval, want_interval;
		unsigned int want_period;
	} cases[] = {
		{true, true, 8, 1, 1, 0},	/* every micro-frame */
		{true, true, 8, 2, 1, 0},	/* faster than a frame: every micro-frame */
		{true, true, 8, 4, 1, 0},
		{true, true, 8, 8, 8, 1},
		{true, true, 8, 64, 64, 8},
		{true, true, 8, 1 << 15, 1024 * 8, 1024},	/* capped at the frame list */
		{false, true, 8, 10, 10, 10},
		{false, false, 8, 2000, 1024, 1024},
	};
	for (auto &c : cases) {
		ehci_qh q{};
		int iv = ehci_intr_qh_init(&q, c.hs, false, c.in, c.wmax, c.interval, 1024);
		EXPECT_EQ(iv, c.want_interval) << c.interval;
		EXPECT_EQ(q.period, c.want_period) << c.interval;
		EXPECT_EQ(q.start, QH_NO_START);
	}
}

TEST(EhciSchedule, BusTimesAndSplitBudgets)
{
	// A high-speed 8-byte interrupt transaction takes about 1 µs; a
	// 1024-byte triple-transaction one about 55 µs.
	ehci_qh q{};
	(void)ehci_intr_qh_init(&q, true, false, true, 8, 8, 1024);
	EXPECT_EQ(q.usecs, 1);
	EXPECT_EQ(q.c_usecs, 0);
	(void)ehci_intr_qh_init(&q, true, false, true, (u16)(1024 | (2 << 11)), 8, 1024);
	EXPECT_GE(q.usecs, 55);
	EXPECT_LE(q.usecs, 62);
	// Full speed behind a translator: the split halves and the TT time.
	(void)ehci_intr_qh_init(&q, false, false, true, 64, 8, 1024);
	EXPECT_EQ(q.usecs, 1);
	EXPECT_GT(q.c_usecs, 1);
	EXPECT_GT(q.tt_usecs, 40);	/* 64 bytes at 12 Mbit/s */
	EXPECT_LT(q.tt_usecs, 70);
	(void)ehci_intr_qh_init(&q, false, false, false, 64, 8, 1024);
	EXPECT_EQ(q.c_usecs, 1);
	EXPECT_GT(q.usecs, 1);
	ehci_qh ls{};
	(void)ehci_intr_qh_init(&ls, false, true, true, 8, 10, 1024);
	EXPECT_GT(ls.tt_usecs, q.tt_usecs / 2);	/* low speed is eight times slower per byte */
	EXPECT_EQ(ehci_hs_bus_ns(true, 0) < ehci_hs_bus_ns(false, 0), true);
}

TEST(EhciSchedule, MicroframeBudgetAndPeriodCheck)
{
	sim_schedule s(32);
	ehci_qh *a = s.qh(4, 60);
	ASSERT_EQ(s.add(a), 0);
	unsigned int f = a->start, u = (unsigned int)__builtin_ctz(a->hw_info2 & QH_SMASK);
	EXPECT_EQ(periodic_usecs(&s.p, f, u), 60u);
	EXPECT_EQ(periodic_usecs(&s.p, f, (u + 1) % 8), 0u);
	EXPECT_EQ(periodic_usecs(&s.p, (f + 1) % 32, u), 0u);
	struct {
		unsigned int frame, uframe, period, usecs;
		bool fits;
	} cases[] = {
		{f, u, 4, 40, true},		/* 60 + 40 = 100: the budget exactly */
		{f, u, 4, 41, false},
		{f, u, 8, 41, false},		/* a slower QH still meets this one */
		{(f + 1) % 4, u, 4, 100, true},
		{f, (u + 1) % 8, 4, 100, true},
		{f, 8, 4, 1, false},		/* no micro-frame 8 */
		{0, 0, 0, 41, u == 7},		/* every micro-frame but the last checked */
	};
	for (auto &c : cases)
		EXPECT_EQ(check_period(&s.p, c.frame, c.uframe, c.period, c.usecs), c.fits)
			<< c.frame << "/" << c.uframe << " p" << c.period << " " << c.usecs;
}

TEST(EhciSchedule, HighSpeedPlacementFillsMicroframesThenFrames)
{
	sim_schedule s(8);
	// Period-1 QHs of 60 µs: one per micro-frame, eight in all.
	std::vector<ehci_qh *> placed;
	for (int i = 0; i < 8; i++) {
		ehci_qh *q = s.qh(1, 60);
		ASSERT_EQ(s.add(q), 0) << i;
		EXPECT_EQ(q->start, 0);
		EXPECT_EQ(q->hw_info2 & QH_CMASK, 0u);
		placed.push_back(q);
	}
	unsigned int masks = 0;
	for (auto *q : placed)
		masks |= q->hw_info2 & QH_SMASK;
	EXPECT_EQ(masks, 0xffu);
	EXPECT_EQ(s.add(s.qh(1, 60)), -ENOSPC);
	EXPECT_EQ(s.add(s.qh(2, 60)), -ENOSPC);
	// Still 40 µs left everywhere.
	EXPECT_EQ(s.add(s.qh(2, 40)), 0);
}

TEST(EhciSchedule, EveryMicroframeQhTakesAllFrames)
{
	sim_schedule s(16);
	ehci_qh *q = s.qh(0, 10);
	ASSERT_EQ(s.add(q), 0);
	EXPECT_EQ(q->hw_info2 & QH_SMASK, 0xffu);
	for (unsigned int f = 0; f < 16; f++) {
		ASSERT_EQ(s.chain(f).size(), 1u) << f;
		EXPECT_EQ(s.frames[f], (u32)q->qh_dma | Q_TYPE_QH);
	}
}

TEST(EhciSchedule, FramesShareFasterTailsSlowestFirst)
{
	sim_schedule s(16);
	ehci_qh *fast = s.qh(2, 5), *mid = s.qh(4, 5), *slow = s.qh(8, 5);
	ASSERT_EQ(s.add(fast), 0);
	ASSERT_EQ(s.add(slow), 0);
	ASSERT_EQ(s.add(mid), 0);
	for (unsigned int f = 0; f < 16; f++) {
		auto c = s.chain(f);
		std::vector<ehci_qh *> want;
		for (ehci_qh *q : {slow, mid, fast})
			if (f % q->period == q->start)
				want.push_back(q);
		EXPECT_EQ(c, want) << "frame " << f;
		// The hardware chain follows the shadow.
		u32 link = s.frames[f];
		for (ehci_qh *q : c) {
			EXPECT_EQ(link, (u32)q->qh_dma | Q_TYPE_QH) << f;
			link = q->hw_next;
		}
		EXPECT_EQ(link, EHCI_LIST_END) << f;
	}
	// Out again: every frame loses it, the others stay linked.
	periodic_unlink_qh(&s.p, mid);
	for (unsigned int f = 0; f < 16; f++)
		for (ehci_qh *q : s.chain(f))
			EXPECT_NE(q, mid);
	periodic_unlink_qh(&s.p, fast);
	periodic_unlink_qh(&s.p, slow);
	for (unsigned int f = 0; f < 16; f++) {
		EXPECT_TRUE(s.chain(f).empty());
		EXPECT_EQ(s.frames[f], EHCI_LIST_END);
	}
}

TEST(EhciSchedule, RotorSpreadsQhsOfOnePeriod)
{
	sim_schedule s(16);
	std::vector<unsigned int> starts;
	for (int i = 0; i < 4; i++) {
		ehci_qh *q = s.qh(4, 5);
		ASSERT_EQ(s.add(q), 0);
		starts.push_back(q->start);
	}
	std::sort(starts.begin(), starts.end());
	EXPECT_EQ(starts, (std::vector<unsigned int>{0, 1, 2, 3}));
}

TEST(EhciSchedule, ReplacedQhTriesItsOldSlotFirst)
{
	sim_schedule s(16);
	ehci_qh *q = s.qh(4, 5);
	ASSERT_EQ(s.add(q), 0);
	u16 start = q->start;
	u32 masks = q->hw_info2;
	periodic_unlink_qh(&s.p, q);
	ASSERT_EQ(s.add(q), 0);
	EXPECT_EQ(q->start, start);
	EXPECT_EQ(q->hw_info2, masks);
}

ehci_qh *split_qh(sim_schedule &s, const void *tt, unsigned int period, unsigned int tt_usecs)
{
	ehci_qh *q = s.qh(period, 1, 10);
	q->tt = tt;
	q->tt_usecs = (u16)tt_usecs;
	return q;
}

TEST(EhciSchedule, SplitTransactionsGetCompleteSplitMasks)
{
	static int tt;
	sim_schedule s(8);
	struct {
		unsigned int uframe;
		int rc;
		u32 c_mask;
	} cases[] = {
		{0, 0, 0x0e00},
		{3, 0, 0x7000},
		{4, 0, 0xe000},
		{5, 0, 0xc000},		/* never beyond micro-frame 7 */
		{6, -ENOSPC, 0},	/* no start-split in micro-frame 6 or 7 */
		{7, -ENOSPC, 0},
	};
	for (auto &c : cases) {
		ehci_qh *q = split_qh(s, &tt, 1, 20);
		u32 mask = 0xdead;
		EXPECT_EQ(check_intr_schedule(&s.p, 0, c.uframe, q, &mask), c.rc) << c.uframe;
		if (!c.rc) {
			EXPECT_EQ(mask, c.c_mask) << c.uframe;
		}
	}
	ehci_qh *q = split_qh(s, &tt, 2, 20);
	ASSERT_EQ(s.add(q), 0);
	EXPECT_EQ(q->hw_info2 & QH_SMASK, 0x01u);
	EXPECT_EQ(q->hw_info2 & QH_CMASK, 0x0e00u);
	EXPECT_EQ(periodic_usecs(&s.p, q->start, 1), 10u);	/* a complete-split */
}

TEST(EhciSchedule, TranslatorTimeCarriesOver)
{
	static int tt, other_tt;
	sim_schedule s(8);
	auto put = [&](const void *t, unsigned int uframe, unsigned int usecs) {
		ehci_qh *q = split_qh(s, t, 1, usecs);
		q->start = 0;
		q->hw_info2 = 1u << uframe;
		periodic_link_qh(&s.p, q);
		return q;
	};
	ehci_qh *probe = split_qh(s, &tt, 1, 0);
	put(&tt, 0, 100);
	struct {
		unsigned int uframe, usecs;
		bool fits;
	} cases[] = {
		{0, 100, true},		/* 200 µs: 75 spill into micro-frame 1 */
		{1, 600, true},		/* spans 1 to 4, ends in 5 */
		{1, 700, false},	/* spills through 6 into micro-frame 7 */
		{1, 200, true},		/* more than a micro-frame; 1 and 2 are empty */
		{0, 260, false},	/* spans 0 and 1, but 0 is busy */
		{6, 10, true},
		{6, 31, false},		/* micro-frame 6 holds only 30 */
		{7, 1, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(tt_available(&s.p, 1, probe, 0, c.uframe, c.usecs), c.fits) << c.uframe << " " << c.usecs;
	// Another translator's time does not count; a full micro-frame blocks.
	put(&other_tt, 2, 125);
	EXPECT_TRUE(tt_available(&s.p, 1, probe, 0, 2, 100));
	put(&tt, 3, 125);
	EXPECT_FALSE(tt_available(&s.p, 1, probe, 0, 3, 1));
	EXPECT_FALSE(tt_available(&s.p, 0, probe, 0, 0, 1));	/* period 0 never has a TT */
}
}  // namespace
