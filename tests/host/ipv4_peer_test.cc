// The peer store's periodic expiry: fresh unused records stay, stale
// ones go, and the next run is timed by how full the store is, also once
// the tick counter has grown past 32 bits.
#include <gtest/gtest.h>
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

} // namespace
