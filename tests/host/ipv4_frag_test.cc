// IPv4 reassembly: datagrams glued from fragments in any order, overlaps
// cut, corrupt fragments refused, queues timed out and evicted under the
// memory limits.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>
#include "net/checksum.h"
#include "net/icmp.h"
#include "net/inet_frag.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "vorix/netdevice.h"
#include "vorix/skbuff.h"
#include "vorix/timer.h"

unsigned long __per_cpu_offset[NR_CPUS];

namespace {
netns_ipv4_core core;
}
netns_ipv4_core *ipv4_core(const struct net *) { return &core; }

namespace {
struct net fake_net;
net_device fake_dev;
std::vector<std::pair<int, int>> icmp_sent; // type, code
std::vector<timer_list *> timers;
u64 ip_mib[2][IPSTATS_MIB_MAX];
std::map<u32, inet_peer> peers; // by source address
int peer_lookups;

unsigned long mib(int field) { return (unsigned long)(ip_mib[0][field] + ip_mib[1][field]); }
} // namespace

extern "C" {
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
unsigned long totalram_pages = 1;
int net_msg_warn = 1;
void icmp_send(sk_buff *skb, int type, int code, __be32) { icmp_sent.emplace_back(type, code); }
net_device *dev_get_by_index(struct net *, int ifindex)
{
	if (ifindex != fake_dev.ifindex)
		return nullptr;
	atomic_inc(&fake_dev.refcnt);
	return &fake_dev;
}
inet_peer *inet_getpeer(u32 daddr, int)
{
	inet_peer &p = peers[daddr];
	peer_lookups++;
	atomic_inc(&p.refcnt);
	return &p;
}
void inet_putpeer(inet_peer *p) { atomic_dec(&p->refcnt); }
void init_timer_key(timer_list *t, const char *, void *) { t->entry.next = nullptr; }
int mod_timer(timer_list *t, unsigned long expires)
{
	int was = timer_pending(t);
	t->expires = expires;
	if (!was) {
		t->entry.next = &t->entry;
		timers.push_back(t);
	}
	return was;
}
void add_timer(timer_list *t) { (void)mod_timer(t, t->expires); }
int del_timer(timer_list *t)
{
	if (!timer_pending(t))
		return 0;
	t->entry.next = nullptr;
	timers.erase(std::remove(timers.begin(), timers.end(), t), timers.end());
	return 1;
}
}

namespace {
// Runs every queue timer that is due (not the reseed timer).
void run_timers(unsigned long now, timer_list *except)
{
	std::vector<timer_list *> due;
	for (timer_list *t : timers)
		if (t != except && (long)(now - t->expires) >= 0)
			due.push_back(t);
	for (timer_list *t : due) {
		del_timer(t);
		t->function(t->data);
	}
}

struct FragFixture : ::testing::Test {
	timer_list *secret_timer = nullptr;
	void SetUp() override
	{
		static bool initialised;
		memset(ip_mib, 0, sizeof(ip_mib));
		core.ip_statistics.mibs[0] = ip_mib[0];
		core.ip_statistics.mibs[1] = ip_mib[1];
		core.net = &fake_net;
		fake_dev.nd_net = &fake_net;
		fake_dev.ifindex = 3;
		icmp_sent.clear();
		if (!initialised) {
			ipfrag_init();
			initialised = true;
		}
		secret_timer = timers.empty() ? nullptr : timers.front();
		ipfrag_init_net(&core.frags);
	}
	void TearDown() override
	{
		ipfrag_exit_net(&core.frags);
		EXPECT_EQ(atomic_read(&core.frags.mem), 0);
		EXPECT_EQ(core.frags.nqueues, 0);
		for (auto &[addr, peer] : peers)
			EXPECT_EQ(atomic_read(&peer.refcnt), 0) << "peer " << addr << " still held";
		sysctl_ipfrag_max_dist = 64;
		run_timers(~0UL >> 1, secret_timer);
	}

	// A fragment of datagram id carrying payload[off, off+len).
	sk_buff *frag(u16 id, const std::vector<u8> &payload, int off, int len, bool more, u32 saddr = 0x0100000a)
	{
		sk_buff *skb = alloc_skb((unsigned)(len + 20 + 32), GFP_ATOMIC);
		skb_reserve(skb, 32);
		skb_reset_network_header(skb);
		auto *iph = (iphdr *)skb_put(skb, 20);
		memset(iph, 0, 20);
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = htons((u16)(20 + len));
		iph->id = htons(id);
		iph->frag_off = htons((u16)((off >> 3) | (more ? IP_MF : 0)));
		iph->ttl = 64;
		iph->protocol = 17;
		iph->saddr = saddr;
		iph->daddr = 0x0200000a;
		memcpy(skb_put(skb, (unsigned)len), payload.data() + off, (size_t)len);
		skb->dev = &fake_dev;
		return skb;
	}

	static std::vector<u8> pattern(size_t n)
	{
		std::vector<u8> v(n);
		for (size_t i = 0; i < n; i++)
			v[i] = (u8)(i * 7 + 3);
		return v;
	}

	// The datagram's payload bytes, header skipped, across its pieces.
	static std::vector<u8> payload_of(sk_buff *skb)
	{
		std::vector<u8> out(skb->len);
		EXPECT_EQ(skb_copy_bits(skb, 0, out.data(), (int)skb->len), 0);
		return std::vector<u8>(out.begin() + 20, out.end());
	}
};

struct Piece {
	int off, len;
	bool more;
};

TEST_F(FragFixture, AnyArrivalOrderGluesTheSameDatagram)
{
	const std::vector<u8> data = pattern(4000);
	const std::vector<Piece> pieces = {{0, 1480, true}, {1480, 1480, true}, {2960, 1040, false}};
	const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
	u16 id = 100;
	for (const auto &order : orders) {
		sk_buff *whole = nullptr;
		for (size_t k = 0; k < order.size(); k++) {
			const Piece &p = pieces[(size_t)order[k]];
			sk_buff *skb = frag(id, data, p.off, p.len, p.more);
			int rc = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
			if (k + 1 < order.size()) {
				EXPECT_EQ(rc, -EINPROGRESS);
			} else {
				ASSERT_EQ(rc, 0);
				whole = skb;
			}
		}
		const iphdr *iph = ip_hdr(whole);
		EXPECT_EQ(ntohs(iph->tot_len), 4020);
		EXPECT_EQ(iph->frag_off, 0);
		EXPECT_EQ(whole->len, 4020u);
		EXPECT_EQ(payload_of(whole), data) << "order starting " << order[0];
		EXPECT_EQ(whole->dev, &fake_dev);
		kfree_skb(whole);
		id++;
	}
	EXPECT_EQ(mib(IPSTATS_MIB_REASMOKS), orders.size());
	EXPECT_EQ(mib(IPSTATS_MIB_REASMREQDS), 3 * orders.size());
	EXPECT_EQ(atomic_read(&core.frags.mem), 0);
}

TEST_F(FragFixture, OverlapsAndDuplicatesKeepEachByteOnce)
{
	const std::vector<u8> data = pattern(2400);
	struct {
		const char *name;
		std::vector<Piece> pieces;
	} cases[] = {
		{"partial overlap trimmed from the later fragment's front",
		 {{0, 1000, true}, {800, 1000, true}, {1800, 600, false}}},
		{"overlap into the next fragment trims the next",
		 {{1000, 800, true}, {0, 1200, true}, {1800, 600, false}}},
		{"duplicate covering a queued fragment replaces it",
		 {{0, 800, true}, {800, 800, true}, {800, 800, true}, {1600, 800, false}}},
		{"a larger fragment swallows two queued ones",
		 {{800, 400, true}, {1200, 400, true}, {1600, 800, false}, {0, 1600, true}}},
	};
	u16 id = 200;
	for (const auto &c : cases) {
		int rc = -1;
		sk_buff *skb = nullptr;
		for (const Piece &p : c.pieces) {
			skb = frag(id, data, p.off, p.len, p.more);
			rc = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
		}
		ASSERT_EQ(rc, 0) << c.name;
		EXPECT_EQ(payload_of(skb), data) << c.name;
		kfree_skb(skb);
		id++;
	}
}

TEST_F(FragFixture, DuplicatesDoNotGrowTheQueue)
{
	const std::vector<u8> data = pattern(1600);
	ASSERT_EQ(ip_defrag(frag(250, data, 0, 800, true), 0), -EINPROGRESS);
	int once = atomic_read(&core.frags.mem);
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(ip_defrag(frag(250, data, 0, 800, true), 0), -EINPROGRESS);
	EXPECT_EQ(atomic_read(&core.frags.mem), once);
	sk_buff *skb = frag(250, data, 800, 800, false);
	ASSERT_EQ(ip_defrag(skb, 0), 0);
	EXPECT_EQ(payload_of(skb), data);
	kfree_skb(skb);
}

TEST_F(FragFixture, CorruptFragmentsAreRefusedAndTheQueueKept)
{
	const std::vector<u8> data = pattern(3000);
	ASSERT_EQ(ip_defrag(frag(300, data, 0, 1000, true), 0), -EINPROGRESS);
	ASSERT_EQ(ip_defrag(frag(300, data, 2000, 1000, false), 0), -EINPROGRESS);
	// A second last fragment ending elsewhere, and data past the known end.
	EXPECT_EQ(ip_defrag(frag(300, data, 1000, 1000, false), 0), -EINVAL);
	EXPECT_EQ(ip_defrag(frag(300, data, 2800, 200, true), 0), -EINVAL);
	// An empty fragment.
	EXPECT_EQ(ip_defrag(frag(300, data, 1000, 0, true), 0), -EINVAL);
	EXPECT_EQ(core.frags.nqueues, 1);
	sk_buff *skb = frag(300, data, 1000, 1000, true);
	ASSERT_EQ(ip_defrag(skb, 0), 0);
	EXPECT_EQ(payload_of(skb), data);
	kfree_skb(skb);
}

TEST_F(FragFixture, UsersAndSourcesKeepSeparateQueues)
{
	const std::vector<u8> data = pattern(1600);
	ASSERT_EQ(ip_defrag(frag(400, data, 0, 800, true), IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	ASSERT_EQ(ip_defrag(frag(400, data, 800, 800, false), IP_DEFRAG_CALL_RA_CHAIN), -EINPROGRESS);
	ASSERT_EQ(ip_defrag(frag(400, data, 800, 800, false, 0x0300000a), IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	EXPECT_EQ(core.frags.nqueues, 3);
	sk_buff *skb = frag(400, data, 800, 800, false);
	ASSERT_EQ(ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER), 0);
	kfree_skb(skb);
}

// A device's sum over each received fragment survives the header strip
// (a valid header sums to zero) and adds up into the datagram's; only a
// fragment cut shorter loses it, and with it the datagram.
TEST_F(FragFixture, ReceivedSumsAddUpUnlessAFragmentIsCut)
{
	const std::vector<u8> data = pattern(2000);
	struct {
		const char *name;
		int mid_len; // of the fragment at 800; not a multiple of 8 is cut
		int summed;
	} cases[] = {
		{"every fragment whole", 800, CHECKSUM_COMPLETE},
		{"middle fragment cut to an 8-byte end", 805, CHECKSUM_NONE},
	};
	u16 id = 450;
	for (const auto &c : cases) {
		const __wsum sums[] = {0x11111111, 0x02220222, 0x00330033};
		sk_buff *pieces[] = {frag(id, data, 0, 800, true), frag(id, data, 800, c.mid_len, true),
				     frag(id, data, 1600, 400, false)};
		for (int i = 0; i < 3; i++) {
			pieces[i]->ip_summed = CHECKSUM_COMPLETE;
			pieces[i]->csum = sums[i];
		}
		ASSERT_EQ(ip_defrag(pieces[0], 0), -EINPROGRESS) << c.name;
		ASSERT_EQ(ip_defrag(pieces[1], 0), -EINPROGRESS) << c.name;
		ASSERT_EQ(ip_defrag(pieces[2], 0), 0) << c.name;
		sk_buff *whole = pieces[2];
		EXPECT_EQ(payload_of(whole), data) << c.name;
		EXPECT_EQ(whole->ip_summed, c.summed) << c.name;
		if (c.summed == CHECKSUM_COMPLETE) {
			EXPECT_EQ(whole->csum, csum_add(csum_add(sums[0], sums[1]), sums[2])) << c.name;
		}
		kfree_skb(whole);
		id++;
	}
}

TEST_F(FragFixture, OversizedDatagramFails)
{
	const std::vector<u8> data = pattern(65536);
	ASSERT_EQ(ip_defrag(frag(500, data, 0, 1480, true), 0), -EINPROGRESS);
	sk_buff *last = frag(500, data, 65520 - 8, 8 + 16, false);
	// 65520 + 16 = 65536 payload bytes: 65556 with the header.
	for (int off = 1480; off < 65512; off += 1480) {
		int len = std::min(1480, 65512 - off);
		ASSERT_EQ(ip_defrag(frag(500, data, off, len, true), 0), -EINPROGRESS);
	}
	EXPECT_EQ(ip_defrag(last, 0), -E2BIG);
	EXPECT_EQ(mib(IPSTATS_MIB_REASMFAILS), 1u);
}

TEST_F(FragFixture, TimeoutFreesTheQueueAndAnswersOnlyWithTheFirstFragment)
{
	const std::vector<u8> data = pattern(2000);
	jiffies = 1000;
	ASSERT_EQ(ip_defrag(frag(600, data, 0, 1000, true), 0), -EINPROGRESS);
	ASSERT_EQ(ip_defrag(frag(601, data, 1000, 1000, false), 0), -EINPROGRESS);
	run_timers(1000 + 30 * HZ - 1, secret_timer);
	EXPECT_EQ(core.frags.nqueues, 2);
	run_timers(1000 + 30 * HZ, secret_timer);
	EXPECT_EQ(core.frags.nqueues, 0);
	EXPECT_EQ(atomic_read(&core.frags.mem), 0);
	ASSERT_EQ(icmp_sent.size(), 1u);
	EXPECT_EQ(icmp_sent[0], std::make_pair(ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME));
	EXPECT_EQ(mib(IPSTATS_MIB_REASMTIMEOUT), 2u);
	EXPECT_EQ(atomic_read(&fake_dev.refcnt), 0);
}

TEST_F(FragFixture, MemoryAboveTheHighMarkEvictsOldestQueuesToTheLowMark)
{
	const std::vector<u8> data = pattern(1480);
	for (u16 id = 0; atomic_read(&core.frags.mem) <= core.frags.high_thresh; id++)
		ASSERT_EQ(ip_defrag(frag(id, data, 0, 1480, true), 0), -EINPROGRESS);
	int queues = core.frags.nqueues;
	// The next fragment finds memory above the high mark.
	ASSERT_EQ(ip_defrag(frag(60000, data, 0, 1480, true), 0), -EINPROGRESS);
	EXPECT_LE(atomic_read(&core.frags.mem), core.frags.low_thresh + 4096);
	EXPECT_LT(core.frags.nqueues, queues);
	EXPECT_GT(mib(IPSTATS_MIB_REASMFAILS), 0u);
}

TEST_F(FragFixture, OverlappingStormOfOneDatagramStaysBounded)
{
	const std::vector<u8> data = pattern(2000);
	int peak = 0;
	for (int i = 0; i < 2000; i++) {
		int off = (i * 8) % 1600;
		ASSERT_EQ(ip_defrag(frag(700, data, off, 400, true), 0), -EINPROGRESS);
		peak = std::max(peak, atomic_read(&core.frags.mem));
	}
	EXPECT_EQ(core.frags.nqueues, 1);
	// Covered pieces are freed as they are replaced.
	EXPECT_LT(peak, 64 * 1024);
}
// A queue whose source sent ipfrag_max_dist or more other fragments since its
// previous one starts again: its old pieces are dropped, not glued to a
// later datagram of the same identification. At 0 there is no such check.
TEST_F(FragFixture, QueueFallenTooFarBehindItsSourceStartsAgain)
{
	const std::vector<u8> data = pattern(2000);
	const struct {
		int max_dist, others;
		bool restarts;
	} cases[] = {{64, 63, false}, {64, 64, true}, {0, 200, false}, {3, 3, true}};
	u16 id = 800;
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "max_dist " << c.max_dist << ", " << c.others << " others");
		sysctl_ipfrag_max_dist = c.max_dist;
		const unsigned long fails = mib(IPSTATS_MIB_REASMFAILS);
		const int lookups = peer_lookups;
		const u16 ours = id++;
		ASSERT_EQ(ip_defrag(frag(ours, data, 0, 1000, true), 0), -EINPROGRESS);
		for (int i = 0; i < c.others; i++)
			ASSERT_EQ(ip_defrag(frag(id++, data, 0, 8, true), 0), -EINPROGRESS);
		sk_buff *last = frag(ours, data, 1000, 1000, false);
		if (!c.restarts) {
			ASSERT_EQ(ip_defrag(last, 0), 0);
			EXPECT_EQ(payload_of(last), data);
			kfree_skb(last);
			EXPECT_EQ(mib(IPSTATS_MIB_REASMFAILS), fails);
		} else {
			ASSERT_EQ(ip_defrag(last, 0), -EINPROGRESS);
			EXPECT_EQ(mib(IPSTATS_MIB_REASMFAILS), fails + 1);
			sk_buff *first = frag(ours, data, 0, 1000, true);
			ASSERT_EQ(ip_defrag(first, 0), 0);
			EXPECT_EQ(payload_of(first), data);
			kfree_skb(first);
		}
		if (c.max_dist == 0) {
			EXPECT_EQ(peer_lookups, lookups) << "no peer is looked up without a reorder distance";
		}
		ipfrag_exit_net(&core.frags);
		ipfrag_init_net(&core.frags);
	}
	EXPECT_EQ(atomic_read(&core.frags.mem), 0);
}
} // namespace

// The periodic reseed moves every queue to its new chain, so datagrams in
// progress still complete, and it re-arms after the interval the tunable
// holds now.
TEST_F(FragFixture, ReseedKeepsQueuesFoundAndFollowsTheInterval)
{
	ASSERT_NE(secret_timer, nullptr);
	const std::vector<u8> data = pattern(2000);
	for (u16 id = 800; id < 832; id++)
		ASSERT_EQ(ip_defrag(frag(id, data, 0, 1000, true), 0), -EINPROGRESS);
	const int saved = sysctl_ipfrag_secret_interval;
	sysctl_ipfrag_secret_interval = 5 * HZ;
	jiffies = 2000;
	del_timer(secret_timer);
	secret_timer->function(secret_timer->data);
	sysctl_ipfrag_secret_interval = saved;
	EXPECT_EQ(secret_timer->expires, 2000 + 5 * HZ);
	for (u16 id = 800; id < 832; id++) {
		sk_buff *skb = frag(id, data, 1000, 1000, false);
		ASSERT_EQ(ip_defrag(skb, 0), 0) << "datagram " << id;
		EXPECT_EQ(payload_of(skb), data);
		kfree_skb(skb);
	}
	EXPECT_EQ(core.frags.nqueues, 0);
}
