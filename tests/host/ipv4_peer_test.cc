// The peer store's periodic expiry: fresh unused records stay, stale
// ones go, and the next run is timed by how full the store is, also once
// the tick counter has grown past 32 bits.
#include <gtest/gtest.h>
#include <vector>
#include "net/inetpeer.h"
#include "net/route.h"
#include "vorix/byteorder.h"
#include "vorix/jiffies.h"
#include "vorix/timer.h"

namespace {
timer_list *expiry_timer;
} // namespace

extern "C" {
unsigned long totalram_pages = 1 << 20;
u32 secure_ip_id(u32 daddr) { return daddr * 2654435761u; }
void init_timer_key(timer_list *t, const char *, void *) { t->entry.next = nullptr; }
void add_timer(timer_list *t) { expiry_timer = t; }
}

namespace {

// Runs the expiry timer at now.
void expire_at(unsigned long now)
{
	jiffies = now;
	ASSERT_TRUE(expiry_timer);
	timer_list *t = expiry_timer;
	expiry_timer = nullptr;
	t->function(t->data);
}

bool present(u32 daddr)
{
	inet_peer *p = inet_getpeer(daddr, 0);
	if (p)
		inet_putpeer(p);
	return p != nullptr;
}

TEST(PeerExpiry, FreshRecordsStayAndStaleOnesGoPastThirtyTwoBits)
{
	jiffies = 0x100000000UL + 5000;
	inet_initpeers();
	ASSERT_TRUE(expiry_timer);
	const struct {
		const char *name;
		unsigned long start;
	} clocks[] = {
		{"below 2^32", 0xfffb6c20UL + 1000},
		{"past 2^32", 0x100000000UL + 5000},
	};
	u32 addr = 0x0a000001;
	for (const auto &c : clocks) {
		jiffies = c.start;
		inet_peer *p = inet_getpeer(htonl(addr), 1);
		ASSERT_TRUE(p) << c.name;
		inet_putpeer(p);
		expire_at(c.start + 1 * HZ);
		EXPECT_TRUE(present(htonl(addr))) << c.name;
		// A store this empty waits the longest interval before it looks again.
		EXPECT_EQ(expiry_timer->expires, c.start + 1 * HZ + (unsigned long)inet_peer_gc_maxtime) << c.name;
		expire_at(c.start + 1 * HZ + (unsigned long)inet_peer_maxttl + HZ);
		EXPECT_FALSE(present(htonl(addr))) << c.name;
		addr++;
	}
}

// The fuller the store, the shorter an unused record lives and the sooner
// the next run comes, in whole seconds; at the threshold both are the least.
TEST(PeerExpiry, TimeToLiveAndIntervalShrinkAsTheStoreFills)
{
	if (!expiry_timer)
		inet_initpeers();
	const int saved_threshold = inet_peer_threshold;
	inet_peer_threshold = 7;
	const struct {
		int held; // records in use besides the probe
		unsigned long ttl, next;
	} cases[] = {
		{0, 532 * HZ, 105 * HZ}, // 600 - 480 / 7, 120 - 110 / 7 in whole seconds
		{2, 395 * HZ, 73 * HZ},
		{6, 120 * HZ, 10 * HZ},
	};
	unsigned long now = 0x200000000UL;
	u32 addr = 0x0b000001;
	for (const auto &c : cases) {
		std::vector<inet_peer *> held;
		for (int i = 0; i < c.held; i++)
			held.push_back(inet_getpeer(htonl(addr++), 1));
		jiffies = now;
		const u32 probe = htonl(addr++);
		inet_peer *p = inet_getpeer(probe, 1);
		ASSERT_TRUE(p);
		inet_putpeer(p);
		ASSERT_EQ(peer_total, c.held + 1);
		expire_at(now + c.ttl - 1);
		EXPECT_TRUE(present(probe)) << c.held;
		EXPECT_EQ(expiry_timer->expires, now + c.ttl - 1 + c.next) << c.held;
		// Looking it up made it unused again as of now + ttl - 1.
		expire_at(now + c.ttl - 1 + c.ttl);
		EXPECT_FALSE(present(probe)) << c.held;
		for (inet_peer *h : held)
			inet_putpeer(h);
		now += 10000UL * HZ;
		expire_at(now);
		EXPECT_EQ(peer_total, 0) << c.held;
	}
	inet_peer_threshold = saved_threshold;
}

// Records leave the tree from every position (leaves, inner nodes with and
// without a left subtree) and the tree stays whole: every record not yet
// reclaimed is still found, every reclaimed one is gone.
TEST(PeerTree, ReclaimingKeepsTheRestFindable)
{
	if (!expiry_timer)
		inet_initpeers();
	const int saved_threshold = inet_peer_threshold;
	inet_peer_threshold = 1 << 20;
	unsigned long now = 0x300000000UL;
	std::vector<u32> addrs;
	for (u32 i = 0; i < 400; i++)
		addrs.push_back(htonl(0x0c000000u + (i * 2654435761u) % 100000u));
	const int base = peer_total;
	std::vector<inet_peer *> held;
	for (u32 a : addrs)
		held.push_back(inet_getpeer(a, 1));
	ASSERT_EQ(peer_total, base + 400);
	// Every third record is let go long before the rest.
	for (size_t round = 0; round < 3; round++) {
		jiffies = now + round * 1000 * HZ;
		for (size_t i = round; i < held.size(); i += 3)
			inet_putpeer(held[i]);
	}
	// The last round is younger than the store's ttl (near the longest),
	// the others older.
	expire_at(now + 2100 * HZ);
	int gone = 0;
	for (size_t i = 0; i < addrs.size(); i++) {
		const bool want = i % 3 == 2;
		EXPECT_EQ(present(addrs[i]), want) << i;
		gone += !want;
	}
	EXPECT_EQ(peer_total, base + 400 - gone);
	expire_at(now + 100000UL * HZ);
	EXPECT_EQ(peer_total, base);
	for (u32 a : addrs)
		EXPECT_FALSE(present(a));
	inet_peer_threshold = saved_threshold;
}

} // namespace
