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
	std::vector<ehci_shadow> shadow;
	std::vector<std::unique_ptr<ehci_qh>> qhs;
	ehci_periodic p{};
	explicit sim_schedule(unsigned int size) : frames(size, EHCI_LIST_END), shadow(size, ehci_shadow{})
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
		for (ehci_qh *q = shadow[frame].qh; q; q = q->p_next.qh)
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
		int iv = ehci_intr_qh_init(&q, c.hs, false, c.in, c.wmax, c.interval, 1024, 666);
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
	(void)ehci_intr_qh_init(&q, true, false, true, 8, 8, 1024, 666);
	EXPECT_EQ(q.usecs, 1);
	EXPECT_EQ(q.c_usecs, 0);
	(void)ehci_intr_qh_init(&q, true, false, true, (u16)(1024 | (2 << 11)), 8, 1024, 666);
	EXPECT_GE(q.usecs, 55);
	EXPECT_LE(q.usecs, 62);
	// Full speed behind a translator: the split halves and the TT time.
	(void)ehci_intr_qh_init(&q, false, false, true, 64, 8, 1024, 666);
	EXPECT_EQ(q.usecs, 1);
	EXPECT_GT(q.c_usecs, 1);
	EXPECT_GT(q.tt_usecs, 40);	/* 64 bytes at 12 Mbit/s */
	EXPECT_LT(q.tt_usecs, 70);
	(void)ehci_intr_qh_init(&q, false, false, false, 64, 8, 1024, 666);
	EXPECT_EQ(q.c_usecs, 1);
	EXPECT_GT(q.usecs, 1);
	ehci_qh ls{};
	(void)ehci_intr_qh_init(&ls, false, true, true, 8, 10, 1024, 666);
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

// ---- Isochronous streams ----
namespace {
struct iso_fixture {
	sim_schedule s;
	std::vector<std::unique_ptr<ehci_itd>> itds;
	std::vector<std::unique_ptr<ehci_sitd>> sitds;
	explicit iso_fixture(unsigned int size) : s(size) {}
	static ehci_iso_stream stream()
	{
		ehci_iso_stream st{};
		INIT_LIST_HEAD(&st.tds);
		INIT_LIST_HEAD(&st.free_tds);
		st.next_slot = -1;
		st.refcount = 1;
		return st;
	}
	std::unique_ptr<ehci_iso_sched, void (*)(void *)> sched(unsigned int packets)
	{
		auto *p = (ehci_iso_sched *)calloc(1, sizeof(ehci_iso_sched) + packets * sizeof(ehci_iso_packet));
		INIT_LIST_HEAD(&p->tds);
		return {p, free};
	}
	void reserve_itds(ehci_iso_sched *sc, unsigned int n)
	{
		for (unsigned int i = 0; i < n; i++) {
			itds.push_back(std::make_unique<ehci_itd>());
			ehci_itd *t = itds.back().get();
			t->dma = 0x200000 + 0x100 * itds.size();
			list_add_tail(&t->list, &sc->tds);
		}
	}
	void reserve_sitds(ehci_iso_sched *sc, unsigned int n)
	{
		for (unsigned int i = 0; i < n; i++) {
			sitds.push_back(std::make_unique<ehci_sitd>());
			ehci_sitd *t = sitds.back().get();
			t->dma = 0x300000 + 0x40 * sitds.size();
			list_add_tail(&t->list, &sc->tds);
		}
	}
	// The frame's nodes by type, in hardware order, checked against the shadow.
	std::vector<std::pair<u32, void *>> nodes(unsigned int frame) const
	{
		std::vector<std::pair<u32, void *>> v;
		ehci_shadow here = s.shadow[frame];
		u32 link = s.frames[frame];
		while (here.ptr) {
			u32 type = Q_NEXT_TYPE(link);
			v.push_back({type, here.ptr});
			link = *periodic_next_link(here, type);
			here = *periodic_next_shadow(here, type);
		}
		EXPECT_EQ(link, EHCI_LIST_END) << frame;
		return v;
	}
	unsigned int list_len(list_head *h) const
	{
		unsigned int n = 0;
		for (list_head *e = h->next; e != h; e = e->next)
			n++;
		return n;
	}
};

TEST(EhciIso, StreamWordsFromTheEndpoint)
{
	// High speed: three 1024-byte transactions per micro-frame, endpoint 1 IN of device 5.
	ehci_iso_stream hs = iso_fixture::stream();
	iso_stream_init(&hs, true, true, 5, 1, (u16)(1024 | (2 << 11)), 1, 0, 0, 0);
	EXPECT_EQ(hs.high_speed, 1);
	EXPECT_EQ(hs.bEndpointAddress, 0x81);
	EXPECT_EQ(hs.max_bytes, 3072);
	EXPECT_EQ(hs.itd_word0, (1u << 8) | 5);
	EXPECT_EQ(hs.itd_word1, 0x800u | 1024);
	EXPECT_EQ(hs.itd_word2, 3u);
	EXPECT_EQ(hs.usecs, ehci_hs_iso_usecs(3072));
	EXPECT_EQ(hs.bandwidth, hs.usecs * 8u);
	// The formula's integer steps for n bytes.
	for (unsigned int n : {0u, 1u, 188u, 1023u, 3072u})
		EXPECT_EQ(ehci_hs_iso_usecs(n), ((633232 + 2083 * (3 + 56 * n / 6)) / 1000 + 505) / 1000) << n;
	ehci_iso_stream out = iso_fixture::stream();
	iso_stream_init(&out, true, false, 5, 2, 512, 8, 0, 0, 0);
	EXPECT_EQ(out.itd_word1, 512u);
	EXPECT_EQ(out.bandwidth, out.usecs * 8u / 8);

	// Full speed behind hub 3's translator, port 2.
	struct {
		bool in;
		u16 wmax;
		u16 base_masks;
	} cases[] = {
		{false, 188, 0x01}, {false, 189, 0x03}, {false, 400, 0x07}, {false, 1023, 0x3f},
		{true, 188, 0x1c01},		/* one start-split, complete-splits from +2 */
		{true, 400, 0x7c01},
	};
	for (auto &c : cases) {
		ehci_iso_stream fs = iso_fixture::stream();
		iso_stream_init(&fs, false, c.in, 7, 3, c.wmax, 1, 2, 3, 666);
		EXPECT_EQ(fs.high_speed, 0);
		EXPECT_EQ(fs.base_masks, c.base_masks) << c.wmax;
		EXPECT_EQ(fs.max_bytes, c.wmax);
		EXPECT_EQ(fs.sitd_endpoint, (c.in ? SITD_ENDPOINT_IN : 0) | 2u << 24 | 3u << 16 | 3u << 8 | 7) << c.wmax;
		unsigned int hs_time = ehci_hs_iso_usecs(c.wmax);
		EXPECT_EQ(fs.usecs, c.in ? 1u : hs_time) << c.wmax;
		EXPECT_EQ(fs.csplit_usecs, c.in ? hs_time : 0u) << c.wmax;
		EXPECT_EQ(fs.tt_usecs, (666 + ehci_fsls_bus_ns(false, c.in, true, c.wmax) + 500) / 1000) << c.wmax;
		EXPECT_GT(fs.tt_usecs, c.wmax * 8 / 12) << c.wmax;	/* at least the bits at 12 Mbit/s */
	}
}

TEST(EhciIso, PacketsAndDescriptorCounts)
{
	ehci_iso_stream st = iso_fixture::stream();
	st.interval = 1;
	EXPECT_EQ(itd_count(&st, 32), 5u);
	EXPECT_EQ(itd_count(&st, 1), 2u);	/* the start may fall anywhere in a frame */
	st.interval = 4;
	EXPECT_EQ(itd_count(&st, 4), 3u);
	st.interval = 8;
	EXPECT_EQ(itd_count(&st, 32), 32u);
	st.interval = 64;
	EXPECT_EQ(itd_count(&st, 3), 3u);

	ehci_iso_packet p{};
	itd_packet_init(&p, 0x12345f00, 0x100, false);
	EXPECT_EQ(p.transaction, ITD_ACTIVE | 0xf00u | 0x100u << 16);
	EXPECT_FALSE(p.cross);	/* ends on the page's last byte */
	itd_packet_init(&p, 0x12345f00, 0x101, true);
	EXPECT_TRUE(p.cross);
	EXPECT_EQ(p.transaction & ITD_IOC, ITD_IOC);

	// A 400-byte full-speed OUT packet: three pieces, position begin.
	sitd_packet_init(&p, 0x4000f00, 400, false, true);
	EXPECT_EQ(p.transaction, SITD_STS_ACTIVE | 400u << 16);
	EXPECT_EQ(p.page1 & 0x1f, 0x0bu);
	EXPECT_EQ(p.page1 & ~0xfffu, 0x4001000u);
	EXPECT_TRUE(p.cross);
	sitd_packet_init(&p, 0x4000100, 100, true, true);
	EXPECT_EQ(p.page1, 0x4000000u | 1);	/* one piece: position "all" */
	EXPECT_FALSE(p.cross);
	EXPECT_EQ(p.transaction & SITD_IOC, SITD_IOC);
	sitd_packet_init(&p, 0x4000100, 1023, false, false);
	EXPECT_EQ(p.page1 & 0xfff, 0u);		/* IN: no piece count */
	EXPECT_EQ(SITD_LENGTH(p.transaction), 1023u);
}

TEST(EhciIso, CompletionStatusOfAPacket)
{
	struct {
		u32 word;
		bool in;
		int status;
		unsigned int actual;
		bool error;
	} itd_cases[] = {
		{100u << 16, true, 0, 100, false},
		{ITD_ACTIVE | 100u << 16, true, -EXDEV, 0, false},	/* never served */
		{ITD_BUF_ERR | 60u << 16, true, -ENOSR, 60, true},
		{ITD_BUF_ERR | 60u << 16, false, -ECOMM, 60, true},
		{ITD_BABBLE | 60u << 16, true, -EOVERFLOW, 0, true},
		{ITD_XACT_ERR | 8u << 16, true, -EPROTO, 8, true},
	};
	for (auto &c : itd_cases) {
		int status = 1;
		unsigned int actual = 99;
		EXPECT_EQ(itd_packet_status(c.word, c.in, &status, &actual), c.error) << std::hex << c.word;
		EXPECT_EQ(status, c.status) << std::hex << c.word;
		EXPECT_EQ(actual, c.actual) << std::hex << c.word;
	}
	struct {
		u32 word;
		bool in;
		unsigned int requested;
		int status;
		unsigned int actual;
		bool error;
	} sitd_cases[] = {
		{0u << 16, true, 188, 0, 188, false},
		{88u << 16, true, 188, 0, 100, false},		/* a short packet */
		{SITD_STS_ACTIVE | 188u << 16, true, 188, -EXDEV, 0, false},
		{SITD_STS_DBE, true, 188, -ENOSR, 0, true},
		{SITD_STS_DBE, false, 188, -ECOMM, 0, true},
		{SITD_STS_BABBLE, true, 188, -EOVERFLOW, 0, true},
		{SITD_STS_XACT, true, 188, -EPROTO, 0, true},
		{SITD_STS_MMF, true, 188, -EPROTO, 0, true},
	};
	for (auto &c : sitd_cases) {
		int status = 1;
		unsigned int actual = 99;
		EXPECT_EQ(sitd_packet_status(c.word, c.in, c.requested, &status, &actual), c.error) << std::hex << c.word;
		EXPECT_EQ(status, c.status) << std::hex << c.word;
		EXPECT_EQ(actual, c.actual) << std::hex << c.word;
	}
}

TEST(EhciIso, WindowRefusesWhatTheRingCannotHold)
{
	iso_fixture f(32);	/* 256 micro-frames */
	ehci_iso_stream st = iso_fixture::stream();
	iso_stream_init(&st, true, true, 2, 1, 512, 1, 0, 0, 0);
	EXPECT_EQ(iso_stream_window(&f.s.p, &st, 256 - 80 + 1, 0, nullptr), -EFBIG);
	st.depth = 100;
	EXPECT_EQ(iso_stream_window(&f.s.p, &st, 157, 0, nullptr), -EFBIG);	/* 100 + 157 > 256 */
	st.depth = 0;
	ASSERT_EQ(iso_stream_window(&f.s.p, &st, 176, 13, nullptr), 0);
	EXPECT_EQ(st.next_slot, 8 + 80);	/* a frame boundary, 10 frames ahead */
	ASSERT_EQ(iso_stream_window(&f.s.p, &st, 8, 250, nullptr), 0);
	EXPECT_EQ(st.next_slot, (248 + 80) % 256);	/* wraps round the ring */
}

TEST(EhciIso, QueuedStreamContinuesOrSkipsWholePeriods)
{
	iso_fixture f(128);	/* 1024 micro-frames */
	ehci_iso_stream st = iso_fixture::stream();
	iso_stream_init(&st, true, true, 2, 1, 512, 8, 0, 0, 0);
	list_head busy;
	list_add(&busy, &st.tds);	/* descriptors queued */
	struct {
		int next_slot;
		unsigned int now, span;
		int rc, want;
	} cases[] = {
		{101, 100, 8, 0, 101},		/* close to now, but still ahead */
		{600, 100, 8, 0, 600},
		{90, 100, 8, 0, 106},		/* 10 behind: two periods on */
		{100 - 159 + 1024, 100, 8, 0, 101},	/* 159 behind: 20 periods on */
		{100 - 161 + 1024, 100, 8, 0, 100 - 161 + 1024},	/* farther back counts as far ahead */
		{5, 1020, 8, 0, 5},		/* after the ring's wrap */
		{600, 100, 600, -EFBIG, 0},	/* would run past a whole ring from now */
	};
	for (auto &c : cases) {
		st.next_slot = c.next_slot;
		int rc = iso_stream_window(&f.s.p, &st, c.span, c.now, nullptr);
		EXPECT_EQ(rc, c.rc) << c.next_slot << " now " << c.now;
		if (!rc) {
			EXPECT_EQ(st.next_slot, c.want) << c.next_slot;
		}
	}
}

TEST(EhciIso, NewStreamsAvoidFullMicroframes)
{
	iso_fixture f(8);	/* 64 micro-frames: the first candidate is 80 % 64 = 16 */
	// 100 µs QHs in micro-frames 0 to 5 of every frame.
	for (unsigned int u = 0; u < 6; u++) {
		ehci_qh *q = f.s.qh(1, 100);
		q->start = 0;
		q->hw_info2 = 1u << u;
		periodic_link_qh(&f.s.p, q);
	}
	ehci_iso_stream hs = iso_fixture::stream();
	iso_stream_init(&hs, true, true, 2, 1, 64, 8, 0, 0, 0);
	ASSERT_EQ(iso_stream_window(&f.s.p, &hs, 8, 0, nullptr), 0);
	EXPECT_EQ(hs.next_slot % 8, 6);
	// A full-speed stream cannot start in micro-frame 6 or 7, even one
	// small enough for the translator's last 30 µs.
	static int tt;
	ehci_iso_stream fs = iso_fixture::stream();
	iso_stream_init(&fs, false, false, 3, 1, 8, 1, 1, 0, 0);
	ASSERT_LT(fs.tt_usecs, 30);
	fs.tt = &tt;
	EXPECT_EQ(iso_stream_window(&f.s.p, &fs, 8, 0, nullptr), -ENOSPC);
	// A high-speed interval-1 stream needs every micro-frame.
	ehci_iso_stream every = iso_fixture::stream();
	iso_stream_init(&every, true, true, 2, 2, 64, 1, 0, 0, 0);
	EXPECT_EQ(iso_stream_window(&f.s.p, &every, 8, 0, nullptr), -ENOSPC);
}

TEST(EhciIso, FullSpeedSlotsAndSplitMasks)
{
	static int tt, other_tt;
	iso_fixture f(8);
	// An IN stream: start-split then complete-splits two to four micro-frames later.
	ehci_iso_stream in = iso_fixture::stream();
	iso_stream_init(&in, false, true, 3, 1, 188, 1, 1, 0, 0);
	in.tt = &tt;
	ASSERT_EQ(iso_stream_window(&f.s.p, &in, 8 * 8, 0, nullptr), 0);
	EXPECT_EQ(in.next_slot, 16);
	EXPECT_EQ(in.split_masks, 0x1c01u);
	// Micro-frame 0's budget full in frame 2: the next start is micro-frame 1.
	ehci_qh *q = f.s.qh(8, 100);
	q->start = 2;
	q->hw_info2 = 1;
	periodic_link_qh(&f.s.p, q);
	ehci_iso_stream in2 = iso_fixture::stream();
	iso_stream_init(&in2, false, true, 3, 2, 188, 1, 1, 0, 0);
	in2.tt = &other_tt;
	ASSERT_EQ(iso_stream_window(&f.s.p, &in2, 8 * 8, 0, nullptr), 0);
	EXPECT_EQ(in2.next_slot, 17);
	EXPECT_EQ(in2.split_masks, 0x1c01u << 1);
	// A complete-split micro-frame full: from micro-frame 2 on the
	// complete-splits move clear of micro-frame 3.
	ehci_qh *c = f.s.qh(1, 100);
	c->start = 0;
	c->hw_info2 = 1u << 3;
	periodic_link_qh(&f.s.p, c);
	ehci_iso_stream in3 = iso_fixture::stream();
	iso_stream_init(&in3, false, true, 3, 3, 188, 1, 1, 0, 0);
	in3.tt = &other_tt;
	ASSERT_EQ(iso_stream_window(&f.s.p, &in3, 8 * 8, 0, nullptr), 0);
	EXPECT_EQ(in3.next_slot, 16 + 2);
	// A 1023-byte OUT stream needs six start-split micro-frames: only 0 fits.
	ehci_iso_stream out = iso_fixture::stream();
	iso_stream_init(&out, false, false, 3, 4, 1023, 1, 1, 0, 0);
	out.tt = &other_tt;
	EXPECT_EQ(iso_stream_window(&f.s.p, &out, 8 * 8, 0, nullptr), -ENOSPC);	/* 0 and 3 are full */
}

TEST(EhciIso, ItdsCarryEightMicroframesEach)
{
	iso_fixture f(32);
	ehci_qh *q = f.s.qh(1, 10);	/* every frame: a QH for the iTDs to go before */
	q->start = 0;
	q->hw_info2 = 1u << 3;
	periodic_link_qh(&f.s.p, q);
	ehci_iso_stream st = iso_fixture::stream();
	iso_stream_init(&st, true, true, 2, 1, 1024, 1, 0, 0, 0);
	st.next_slot = 84;		/* frame 10, micro-frame 4 */
	auto sc = f.sched(32);
	for (unsigned int i = 0; i < 32; i++)
		itd_packet_init(&sc->packet[i], 0x1000000ull + 1024 * i, 1024, i == 31);
	f.reserve_itds(sc.get(), itd_count(&st, 32));
	int fake_urb;
	itd_link_urb(&f.s.p, &st, sc.get(), 32, (urb *)&fake_urb);
	EXPECT_EQ(st.next_slot, 84 + 32);
	EXPECT_EQ(st.depth, 32);
	EXPECT_EQ(st.refcount, 1 + 5);
	EXPECT_EQ(f.list_len(&st.tds), 5u);
	EXPECT_EQ(f.list_len(&sc->tds), 0u);
	unsigned int packet = 0;
	for (unsigned int frame = 10; frame <= 14; frame++) {
		auto n = f.nodes(frame);
		ASSERT_EQ(n.size(), 2u) << frame;
		EXPECT_EQ(n[0].first, Q_TYPE_ITD);
		EXPECT_EQ(n[1].first, Q_TYPE_QH);
		auto *itd = (ehci_itd *)n[0].second;
		EXPECT_EQ(itd->frame, frame);
		EXPECT_EQ(itd->page[0] & 0xfff, st.itd_word0);
		EXPECT_EQ(itd->page[1] & 0xfff, st.itd_word1);
		EXPECT_EQ(itd->page[2] & 0xfff, st.itd_word2);
		for (unsigned int u = 0; u < 8; u++) {
			bool used = (frame > 10 || u >= 4) && (frame < 14 || u < 4);
			if (!used) {
				EXPECT_EQ(itd->packet_index[u], -1) << frame << "/" << u;
				EXPECT_EQ(itd->transaction[u], 0u) << frame << "/" << u;
				continue;
			}
			EXPECT_EQ(itd->packet_index[u], (int)packet) << frame << "/" << u;
			u32 t = itd->transaction[u];
			u64 addr = 0x1000000ull + 1024 * packet;
			unsigned int pg = (t >> 12) & 7;
			EXPECT_EQ((u64)(itd->page[pg] & ~0xfffu) | (t & 0xfff), addr) << frame << "/" << u;
			EXPECT_EQ(ITD_LENGTH(t), 1024u);
			EXPECT_EQ((t & ITD_IOC) != 0, packet == 31);
			packet++;
		}
	}
	EXPECT_EQ(packet, 32u);
	for (unsigned int frame : {9u, 15u})
		EXPECT_EQ(f.nodes(frame).size(), 1u) << frame;
	EXPECT_EQ(periodic_usecs(&f.s.p, 11, 3), st.usecs + 10u);
}

TEST(EhciIso, ItdPagesFollowABufferAcrossPages)
{
	iso_fixture f(8);
	ehci_iso_stream st = iso_fixture::stream();
	iso_stream_init(&st, true, false, 2, 1, 1024, 2, 0, 0, 0);
	st.next_slot = 16;
	auto sc = f.sched(4);
	u64 base = 0x1'2345'6c00ull;	/* above 4 GiB, 1 KiB short of a page end */
	for (unsigned int i = 0; i < 4; i++)
		itd_packet_init(&sc->packet[i], base + 1500 * i, 1500, false);
	f.reserve_itds(sc.get(), itd_count(&st, 4));
	itd_link_urb(&f.s.p, &st, sc.get(), 4, nullptr);
	auto n = f.nodes(2);
	ASSERT_EQ(n.size(), 1u);
	auto *itd = (ehci_itd *)n[0].second;
	for (unsigned int i = 0; i < 4; i++) {
		u32 t = itd->transaction[2 * i];
		unsigned int pg = (t >> 12) & 7;
		u64 addr = base + 1500 * i;
		u64 page = (u64)itd->page_hi[pg] << 32 | (itd->page[pg] & ~0xfffu);
		EXPECT_EQ(page | (t & 0xfff), addr) << i;
		// A packet that crosses finds its second page in the next slot.
		u64 end = addr + 1499;
		if ((end >> 12) != (addr >> 12)) {
			u64 next_page = (u64)itd->page_hi[pg + 1] << 32 | (itd->page[pg + 1] & ~0xfffu);
			EXPECT_EQ(next_page, end & ~0xfffull) << i;
		}
	}
	EXPECT_EQ(itd->page[1] & 0xfff, st.itd_word1);
}

TEST(EhciIso, SitdsLeadTheirFrames)
{
	static int tt;
	iso_fixture f(16);
	ehci_qh *q = f.s.qh(1, 10);
	q->start = 0;
	q->hw_info2 = 1u << 3;
	periodic_link_qh(&f.s.p, q);
	ehci_iso_stream st = iso_fixture::stream();
	iso_stream_init(&st, false, false, 3, 1, 400, 2, 1, 0, 0);
	st.tt = &tt;
	ASSERT_EQ(iso_stream_window(&f.s.p, &st, 3 * 2 * 8, 0, nullptr), 0);
	EXPECT_EQ(st.next_slot, 80);
	EXPECT_EQ(st.split_masks, 0x07u);
	auto sc = f.sched(3);
	for (unsigned int i = 0; i < 3; i++)
		sitd_packet_init(&sc->packet[i], 0x2000f00ull + 400 * i, 400, i == 2, true);
	f.reserve_sitds(sc.get(), 3);
	sitd_link_urb(&f.s.p, &st, sc.get(), 3, nullptr);
	EXPECT_EQ(st.next_slot, (80 + 3 * 16) % 128);
	EXPECT_EQ(st.depth, 48);
	for (unsigned int i = 0; i < 3; i++) {
		unsigned int frame = 10 + 2 * i;
		auto n = f.nodes(frame);
		ASSERT_EQ(n.size(), 2u) << frame;
		EXPECT_EQ(n[0].first, Q_TYPE_SITD);
		EXPECT_EQ(n[1].first, Q_TYPE_QH);
		auto *sitd = (ehci_sitd *)n[0].second;
		EXPECT_EQ(sitd->packet_index, i);
		EXPECT_EQ(sitd->endpoint, st.sitd_endpoint);
		EXPECT_EQ(sitd->split_masks, 0x07u);
		EXPECT_EQ(sitd->back_link, EHCI_LIST_END);
		EXPECT_EQ(sitd->page[0], (u32)(0x2000f00 + 400 * i));
		EXPECT_EQ(sitd->page[1] & 0x1f, 0x0bu);
		EXPECT_EQ((sitd->status & SITD_IOC) != 0, i == 2);
		EXPECT_EQ(f.nodes(frame + 1).size(), 1u);
	}
	// Its start-splits count 4 µs each on the bus.
	EXPECT_EQ(periodic_usecs(&f.s.p, 10, 2), 4u);
	EXPECT_EQ(periodic_usecs(&f.s.p, 10, 3), 10u);
	EXPECT_EQ(periodic_usecs(&f.s.p, 11, 2), 0u);
	// Its 400 bytes take the translator's micro-frames 0 and 1 and part of 2.
	ASSERT_GT(st.tt_usecs, 250);
	ASSERT_LT(st.tt_usecs, 375);
	static int other_tt;
	struct {
		const void *tt;
		unsigned int period, frame, uframe, usecs;
		bool fits;
	} cases[] = {
		{&tt, 2, 10, 0, 1, false},		/* micro-frame 0 full */
		{&tt, 2, 10, 2, 375u - st.tt_usecs, true},	/* fills 2 exactly */
		{&tt, 2, 10, 3, 300, true},		/* 3 and 4 empty, ends in 5 */
		{&tt, 2, 10, 3, 600, false},		/* spills into micro-frame 7 */
		{&other_tt, 2, 10, 0, 1, true},
		{&tt, 2, 11, 0, 1, true},		/* frames 11, 13, 15 are free */
		{&tt, 2, 9, 0, 1, true},
		{&tt, 1, 9, 0, 1, false},		/* frame 10 is among 9, 10, ... */
	};
	for (auto &c : cases)
		EXPECT_EQ(tt_available(&f.s.p, c.period, c.tt, 0, false, c.frame, c.uframe, c.usecs), c.fits)
			<< c.frame << "/" << c.uframe << " p" << c.period << " " << c.usecs;
}
TEST(EhciIso, SitdsTakeTheStreamsStartMicroframe)
{
	static int tt;
	iso_fixture f(8);
	// Micro-frame 0 full everywhere: the OUT stream's three start-splits go to 1-3.
	ehci_qh *q = f.s.qh(1, 100);
	q->start = 0;
	q->hw_info2 = 1;
	periodic_link_qh(&f.s.p, q);
	ehci_iso_stream st = iso_fixture::stream();
	iso_stream_init(&st, false, false, 3, 1, 400, 1, 1, 0, 0);
	st.tt = &tt;
	ASSERT_EQ(iso_stream_window(&f.s.p, &st, 2 * 8, 0, nullptr), 0);
	EXPECT_EQ(st.next_slot, 17);
	EXPECT_EQ(st.split_masks, 0x0eu);
	auto sc = f.sched(2);
	for (unsigned int i = 0; i < 2; i++)
		sitd_packet_init(&sc->packet[i], 0x3000000ull + 400 * i, 400, false, true);
	f.reserve_sitds(sc.get(), 2);
	sitd_link_urb(&f.s.p, &st, sc.get(), 2, nullptr);
	for (unsigned int frame : {2u, 3u}) {
		auto n = f.nodes(frame);
		ASSERT_EQ(n.size(), 2u) << frame;
		EXPECT_EQ(((ehci_sitd *)n[0].second)->split_masks, 0x0eu) << frame;
		EXPECT_EQ(periodic_usecs(&f.s.p, frame, 0), 100u);
		EXPECT_EQ(periodic_usecs(&f.s.p, frame, 1), 4u);
		EXPECT_EQ(periodic_usecs(&f.s.p, frame, 4), 0u);
	}
}
TEST(EhciIso, QhsGoAfterTheIsochronousNodes)
{
	iso_fixture f(8);
	ehci_iso_stream st = iso_fixture::stream();
	iso_stream_init(&st, true, true, 2, 1, 64, 8, 0, 0, 0);
	st.next_slot = 0;
	auto sc = f.sched(8);
	for (unsigned int i = 0; i < 8; i++)
		itd_packet_init(&sc->packet[i], 0x5000000ull + 64 * i, 64, false);
	f.reserve_itds(sc.get(), itd_count(&st, 8));
	itd_link_urb(&f.s.p, &st, sc.get(), 8, nullptr);
	// Linked after the iTDs, a QH still comes behind them in every frame.
	ehci_qh *q = f.s.qh(2, 10);
	ASSERT_EQ(f.s.add(q), 0);
	for (unsigned int frame = q->start; frame < 8; frame += 2) {
		auto n = f.nodes(frame);
		ASSERT_EQ(n.size(), 2u) << frame;
		EXPECT_EQ(n[0].first, Q_TYPE_ITD) << frame;
		EXPECT_EQ(n[1].first, Q_TYPE_QH) << frame;
	}
	periodic_unlink_qh(&f.s.p, q);
	for (unsigned int frame = 0; frame < 8; frame++) {
		auto n = f.nodes(frame);
		ASSERT_EQ(n.size(), 1u) << frame;
		EXPECT_EQ(n[0].first, Q_TYPE_ITD);
	}
}
}  // namespace
