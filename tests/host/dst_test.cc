// Destination entries: the family limit that calls its collector, the
// collector's pacing as it finds entries still held, and what a device
// going down or away does to the entries it carried.
#include <gtest/gtest.h>
#include <vector>
#include "net/dst.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/slab.h"
#include "vorix/workqueue.h"

namespace {
std::vector<unsigned long> queued;
delayed_work *gc_work;
notifier_block *dev_notifier;
int gc_calls, gc_answer;
}

extern "C" {
// Where statically defined timers start (kernel/timer.cc); never used here.
struct tvec_base {
	int unused;
};
tvec_base boot_tvec_bases;
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
int schedule_delayed_work(delayed_work *w, unsigned long delay)
{
	gc_work = w;
	queued.push_back(delay);
	return 1;
}
int del_timer(timer_list *) { return 0; }
int register_netdevice_notifier(notifier_block *nb)
{
	dev_notifier = nb;
	return 0;
}
void hh_cache_put(hh_cache *) {}
void neigh_destroy(neighbour *) {}
}

namespace {
// The collector is the work item's function; run it as the queue would.
void dst_gc_run_for_test() { gc_work->work.func(&gc_work->work); }

int fake_gc(dst_ops *)
{
	gc_calls++;
	return gc_answer;
}

int fake_out(sk_buff *) { return 0; }

struct DstFixture : ::testing::Test {
	dst_ops ops{};
	void SetUp() override
	{
		ops.family = 99;
		ops.gc_thresh = 4;
		ops.gc = fake_gc;
		ops.kmem_cachep = kmem_cache_create("fake_dst", sizeof(dst_entry), 0, 0, nullptr);
		gc_calls = gc_answer = 0;
		queued.clear();
	}
	void TearDown() override { kmem_cache_destroy(ops.kmem_cachep); }
};

using Dst = DstFixture;

TEST_F(Dst, TheFamilyCollectsOnlyAboveItsThreshold)
{
	std::vector<dst_entry *> live;
	for (int i = 0; i < 5; i++)
		live.push_back((dst_entry *)dst_alloc(&ops));
	EXPECT_EQ(gc_calls, 0);  // four live is not above four
	gc_answer = 1;
	EXPECT_EQ(dst_alloc(&ops), nullptr);
	EXPECT_EQ(gc_calls, 1);
	EXPECT_EQ(atomic_read(&ops.entries), 5);
	dst_entry *d = live[0];
	EXPECT_EQ(d->path, d);
	EXPECT_EQ(d->output, dst_discard);
	EXPECT_EQ(atomic_read(&d->__refcnt), 0);
	dst_release(nullptr);
	for (dst_entry *e : live)
		EXPECT_EQ(dst_destroy(e), nullptr);
	EXPECT_EQ(atomic_read(&ops.entries), 0);
}

TEST_F(Dst, TheCollectorBacksOffWhileEntriesStayHeldAndStopsWhenNoneAreLeft)
{
	dst_entry *d = (dst_entry *)dst_alloc(&ops);
	dst_hold(d);
	__dst_free(d);
	EXPECT_EQ(d->obsolete, 2);
	ASSERT_EQ(queued.size(), 1u);
	EXPECT_EQ(queued[0], 100u);
	// Each run finds the entry held and frees nothing: the interval grows
	// by half a second more each time.
	std::vector<unsigned long> want = {600, 1600, 3100, 5100, 7600};
	for (unsigned long w : want) {
		queued.clear();
		dst_gc_run_for_test();
		ASSERT_EQ(queued.size(), 1u);
		EXPECT_EQ(queued[0], w);
	}
	dst_release(d);
	queued.clear();
	dst_gc_run_for_test();
	EXPECT_TRUE(queued.empty());
	unsigned long inc, exp;
	dst_gc_pacing(&inc, &exp);
	EXPECT_EQ(inc, 120000u);
	EXPECT_EQ(atomic_read(&ops.entries), 0);
}

TEST_F(Dst, DeviceEventsRetargetHeldEntries)
{
	struct net ns{};
	net_device dev{}, lo{};
	dev.nd_net = lo.nd_net = &ns;
	ns.loopback_dev = &lo;
	dev.flags = IFF_UP;
	ASSERT_EQ(dst_init(), 0);
	dst_entry *d = (dst_entry *)dst_alloc(&ops);
	d->dev = &dev;
	dev_hold(&dev);
	d->output = d->input = fake_out;
	dst_hold(d);
	__dst_free(d);
	EXPECT_EQ(d->output, fake_out);  // its device is up
	dev_notifier->notifier_call(dev_notifier, NETDEV_CHANGE, &dev);
	EXPECT_EQ(d->output, fake_out);
	dev_notifier->notifier_call(dev_notifier, NETDEV_DOWN, &dev);
	EXPECT_EQ(d->output, dst_discard);
	EXPECT_EQ(d->dev, &dev);
	dev_notifier->notifier_call(dev_notifier, NETDEV_UNREGISTER, &dev);
	EXPECT_EQ(d->dev, &lo);
	EXPECT_EQ(atomic_read(&dev.refcnt), 0);
	EXPECT_EQ(atomic_read(&lo.refcnt), 1);
	dst_release(d);
	dst_gc_run_for_test();
	EXPECT_EQ(atomic_read(&lo.refcnt), 0);
}

} // namespace
