// The neighbour cache against a fake clock: the reachability state machine
// (resolution, probing, failure, confirmation), the update rules, queueing
// while unresolved, forced collection by thresholds and proxy entries.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>
#include "host_support.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/random.h"
#include "vorix/rcupdate.h"

namespace {
std::map<timer_list *, unsigned long> armed;
int notifies, deletes, solicits, reports, sent_connected, sent_resolving;
}

extern "C" {
struct net init_net;
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
void init_timer_key(timer_list *t, const char *, void *) { t->entry.next = nullptr; }
int mod_timer(timer_list *t, unsigned long expires)
{
	int was = armed.count(t) ? 1 : 0;
	armed[t] = expires;
	t->expires = expires;
	t->entry.next = &t->entry;
	return was;
}
int del_timer(timer_list *t)
{
	t->entry.next = nullptr;
	return armed.erase(t) ? 1 : 0;
}
int del_timer_sync(timer_list *t) { return del_timer(t); }
int schedule_delayed_work(delayed_work *, unsigned long) { return 1; }
int rtnl_is_locked(void) { return 1; }
void __rtnl_assert(const char *, int) {}
unsigned long __get_free_pages(gfp_t, unsigned int) { return 0; }
void free_pages(unsigned long, unsigned int) {}
int dev_queue_xmit(sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
void dst_release(dst_entry *dst)
{
	if (dst)
		atomic_dec(&dst->__refcnt);
}
void neigh_update_notify(neighbour *) { notifies++; }
void neigh_delete_notify(neighbour *) { deletes++; }
void neigh_stat_create(neigh_table *) {}
void neigh_stat_remove(neigh_table *) {}
}

namespace {

// Moves the clock to t, running every timer that falls due on the way.
void advance_to(unsigned long t)
{
	for (;;) {
		timer_list *next = nullptr;
		unsigned long when = 0;
		for (auto &[tm, exp] : armed)
			if (time_before_eq(exp, t) && (!next || time_before(exp, when))) {
				next = tm;
				when = exp;
			}
		if (!next)
			break;
		jiffies = when;
		armed.erase(next);
		next->entry.next = nullptr;
		next->function(next->data);
	}
	jiffies = t;
}

void advance(unsigned long d) { advance_to(jiffies + d); }

void fake_solicit(neighbour *, sk_buff *) { solicits++; }
void fake_error_report(neighbour *, sk_buff *skb)
{
	reports++;
	kfree_skb(skb);
}
int fake_output(sk_buff *skb)
{
	sent_resolving++;
	kfree_skb(skb);
	return 0;
}
int fake_connected(sk_buff *skb)
{
	sent_connected++;
	kfree_skb(skb);
	return 0;
}

constexpr neigh_ops fake_ops = {
	.family = 99,
	.solicit = fake_solicit,
	.error_report = fake_error_report,
	.output = fake_output,
	.connected_output = fake_connected,
	.hh_output = fake_connected,
	.queue_xmit = dev_queue_xmit,
};

u32 fake_hash(const void *pkey, const net_device *, u32 rnd)
{
	u32 k;
	memcpy(&k, pkey, 4);
	return k * 2654435761u ^ rnd;
}

int fake_constructor(neighbour *n)
{
	n->ops = &fake_ops;
	n->output = fake_ops.output;
	return 0;
}

struct fixture : ::testing::Test {
	neigh_table tbl{};
	net_device dev{};
	void SetUp() override
	{
		armed.clear();
		notifies = deletes = solicits = reports = sent_connected = sent_resolving = 0;
		jiffies = 100000;
		dev.addr_len = 6;
		dev.nd_net = &init_net;
		tbl.family = 99;
		tbl.entry_size = sizeof(neighbour) + 4;
		tbl.key_len = 4;
		tbl.hash = fake_hash;
		tbl.constructor = fake_constructor;
		tbl.id = "fake_cache";
		neigh_parms &p = tbl.parms;
		p.base_reachable_time = 30000;
		p.retrans_time = 1000;
		p.gc_staletime = 60000;
		p.delay_probe_time = 5000;
		p.queue_len = 3;
		p.ucast_probes = 3;
		p.app_probes = 0;
		p.mcast_probes = 3;
		p.proxy_qlen = 64;
		tbl.gc_thresh2 = 4;
		tbl.gc_thresh3 = 8;
		neigh_table_init_no_netlink(&tbl);
		tbl.parms.reachable_time = 30000;
	}
	void TearDown() override { (void)neigh_table_clear(&tbl); }
	neighbour *make(u32 key)
	{
		neighbour *n = neigh_create(&tbl, &key, &dev);
		EXPECT_FALSE(IS_ERR(n));
		return n;
	}
	static sk_buff *pkt() { return alloc_skb(64, GFP_ATOMIC); }
};

const u8 mac1[6] = {2, 0, 0, 0, 0, 1}, mac2[6] = {2, 0, 0, 0, 0, 2};

using Neighbour = fixture;

TEST_F(Neighbour, WithoutProbesTheFirstPacketFailsTheEntry)
{
	tbl.parms.mcast_probes = 0;
	neighbour *n = make(1);
	EXPECT_EQ(neigh_event_send(n, pkt()), 1);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	EXPECT_EQ(n->arp_queue.qlen, 0u);
	neigh_release(n);
}

// Destroying an entry its table still lists is a counting error: the
// entry is kept, not freed from under the table.
TEST_F(Neighbour, DestroyKeepsAListedEntry)
{
	neighbour *n = make(7);
	ASSERT_EQ(atomic_read(&tbl.entries), 1);
	neigh_destroy(n);
	EXPECT_EQ(atomic_read(&tbl.entries), 1);
	u32 key = 7;
	neighbour *found = neigh_lookup(&tbl, &key, &dev);
	EXPECT_EQ(found, n);
	if (found)
		neigh_release(found);
	neigh_release(n);
}

TEST_F(Neighbour, UnresolvedQueueKeepsTheNewestAndFailsAfterTheProbes)
{
	neighbour *n = make(1);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(neigh_event_send(n, pkt()), 1);
	EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	EXPECT_EQ(n->arp_queue.qlen, 3u);
	EXPECT_EQ(tbl.stats[0].unres_discards, 1u);
	// Probing starts at once, then every retrans_time; three solicitations
	// (the multicast ones) and the entry fails, reporting each packet.
	advance(1);
	EXPECT_EQ(solicits, 1);
	advance(1000);
	EXPECT_EQ(solicits, 2);
	advance(1000);
	EXPECT_EQ(solicits, 3);
	EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	advance(1000);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	EXPECT_EQ(solicits, 3);
	EXPECT_EQ(reports, 3);
	EXPECT_EQ(notifies, 1);
	EXPECT_EQ(tbl.stats[0].res_failed, 1u);
	EXPECT_TRUE(armed.empty());
	neigh_release(n);
}

TEST_F(Neighbour, AReplySendsWhatWaitedAndTheEntryAgesThroughItsStates)
{
	neighbour *n = make(1);
	for (int i = 0; i < 2; i++)
		(void)neigh_event_send(n, pkt());
	advance(1);
	ASSERT_EQ(neigh_update(n, mac1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	EXPECT_EQ(sent_connected, 2);
	EXPECT_EQ(memcmp(n->ha, mac1, 6), 0);
	EXPECT_EQ(n->output, fake_ops.connected_output);
	solicits = 0;

	// Used recently when the reachable time runs out: DELAY, then PROBE
	// without a confirmation, then FAILED after the unicast probes. The
	// timer due exactly at the end re-arms half a second later.
	unsigned long start = jiffies;
	n->used = start + 29000;
	advance_to(start + 30000);
	EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	advance_to(start + 30500);
	EXPECT_EQ(n->nud_state, NUD_DELAY);
	EXPECT_EQ(n->output, fake_ops.output);
	advance(5000);
	EXPECT_EQ(n->nud_state, NUD_PROBE);
	EXPECT_EQ(solicits, 1);
	advance(1000);
	advance(1000);
	EXPECT_EQ(solicits, 3);
	advance(1000);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	neigh_release(n);
}

TEST_F(Neighbour, ReachableGoesStaleWhenUnusedAndBackWhenConfirmedInDelay)
{
	neighbour *n = make(1);
	ASSERT_EQ(neigh_update(n, mac1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
	int before = notifies;
	advance(30500);
	EXPECT_EQ(n->nud_state, NUD_STALE);
	EXPECT_EQ(notifies, before + 1);
	EXPECT_TRUE(armed.empty());
	// A packet on a stale entry goes at once and starts the delay.
	EXPECT_EQ(neigh_event_send(n, nullptr), 0);
	EXPECT_EQ(n->nud_state, NUD_DELAY);
	advance(2000);
	neigh_confirm(n);
	advance(3000);
	EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	EXPECT_EQ(n->output, fake_ops.connected_output);
	neigh_release(n);
}

TEST_F(Neighbour, TimersNeverRearmSoonerThanHalfASecond)
{
	tbl.parms.retrans_time = 100;
	neighbour *n = make(1);
	(void)neigh_event_send(n, pkt());
	advance(1);
	ASSERT_EQ(armed.size(), 1u);
	EXPECT_EQ(armed.begin()->second, jiffies + 500);
	neigh_release(n);
}

TEST_F(Neighbour, UpdateRules)
{
	neighbour *n = make(1);
	ASSERT_EQ(neigh_update(n, mac1, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN), 0);
	EXPECT_EQ(neigh_update(n, mac2, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), -EPERM);
	EXPECT_EQ(memcmp(n->ha, mac1, 6), 0);
	int before = notifies;
	EXPECT_EQ(neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN), 0);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	EXPECT_EQ(notifies, before + 1);
	// From an invalid state to another one: no notification.
	EXPECT_EQ(neigh_update(n, nullptr, NUD_NONE, NEIGH_UPDATE_F_ADMIN), 0);
	EXPECT_EQ(notifies, before + 1);
	// No address known and none given.
	EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN), -EINVAL);

	struct {
		u32 flags;
		u8 want_state;
		const u8 *want_ha;
	} cases[] = {
		{0, NUD_REACHABLE, mac1},                                  // a different address is refused
		{NEIGH_UPDATE_F_WEAK_OVERRIDE, NUD_STALE, mac1},           // kept, but now suspect
		{NEIGH_UPDATE_F_OVERRIDE, NUD_REACHABLE, mac2},            // replaced
	};
	for (auto &c : cases) {
		ASSERT_EQ(neigh_update(n, mac1, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
		EXPECT_EQ(neigh_update(n, mac2, NUD_REACHABLE, c.flags), 0);
		EXPECT_EQ(n->nud_state, c.want_state) << c.flags;
		EXPECT_EQ(memcmp(n->ha, c.want_ha, 6), 0) << c.flags;
	}
	// The router flag follows ISROUTER only when asked to.
	EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE,
			       NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER | NEIGH_UPDATE_F_OVERRIDE),
		  0);
	EXPECT_TRUE(n->flags & NTF_ROUTER);
	EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	EXPECT_TRUE(n->flags & NTF_ROUTER);
	neigh_release(n);
}

TEST_F(Neighbour, CreationCollectsByThresholdsAndAgeOfTheLastFlush)
{
	std::vector<neighbour *> held;
	for (u32 k = 0; k < 4; k++)
		held.push_back(make(k));
	// Four exist (the second threshold) and the last flush was 4 s ago: no run.
	tbl.last_flush = jiffies - 4000;
	neighbour *n = make(10);
	EXPECT_EQ(tbl.stats[0].forced_gc_runs, 0u);
	neigh_release(n);  // only the table holds it now
	tbl.last_flush = jiffies - 6000;
	n = make(11);
	EXPECT_EQ(tbl.stats[0].forced_gc_runs, 1u);
	EXPECT_EQ(deletes, 1);  // entry 10 went
	u32 gone = 10;
	EXPECT_EQ(neigh_lookup(&tbl, &gone, &dev), nullptr);
	held.push_back(n);
	for (u32 k = 20; held.size() < 8; k++)
		held.push_back(make(k));
	// Eight exist, all held: the ninth fails.
	u32 key = 99;
	EXPECT_EQ(PTR_ERR(neigh_create(&tbl, &key, &dev)), -ENOBUFS);
	EXPECT_EQ(atomic_read(&tbl.entries), 8);
	EXPECT_GT(tbl.hash_mask, 1u);  // the chains grew on the way
	for (neighbour *h : held) {
		EXPECT_EQ(neigh_lookup(&tbl, h->primary_key, &dev), h);
		neigh_release(h);
	}
	for (neighbour *h : held)
		neigh_release(h);
}

TEST_F(Neighbour, PeriodicCollectionTakesOnlyFailedOrLongUnusedUnheldEntries)
{
	struct {
		u8 state;
		long used_ago, confirmed_ago;
		bool held, kept;
	} cases[] = {
		{NUD_FAILED, 0, 0, false, false},
		{NUD_STALE, 61000, 61000, false, false},
		{NUD_STALE, 1000, 61000, false, true},
		{NUD_STALE, 61000, 1000, false, true},  // confirmed since: counts as used
		{NUD_STALE, 61000, 61000, true, true},
		{NUD_PERMANENT, 61000, 61000, false, true},
	};
	std::vector<neighbour *> held;
	u32 key = 1;
	for (auto &c : cases) {
		neighbour *n = make(key++);
		ASSERT_EQ(neigh_update(n, c.state & NUD_VALID ? mac1 : nullptr, c.state, NEIGH_UPDATE_F_ADMIN), 0);
		n->used = jiffies - (unsigned long)c.used_ago;
		n->confirmed = jiffies - (unsigned long)c.confirmed_ago;
		if (c.held)
			held.push_back(n);
		else
			neigh_release(n);
	}
	tbl.gc_work.work.func(&tbl.gc_work.work);
	key = 1;
	int gone = 0;
	for (auto &c : cases) {
		neighbour *n = neigh_lookup(&tbl, &key, &dev);
		EXPECT_EQ(n != nullptr, c.kept) << "entry " << key;
		if (n)
			neigh_release(n);
		gone += !c.kept;
		key++;
	}
	EXPECT_EQ(deletes, gone);
	for (neighbour *n : held)
		neigh_release(n);
}

// Entries still held when their device goes stop sending and hold nothing.
TEST_F(Neighbour, FlushingADeviceSilencesEntriesOthersStillHold)
{
	net_device other{};
	other.addr_len = 6;
	other.nd_net = &init_net;
	neighbour *resolved = make(1), *waiting = make(2);
	u32 key = 3;
	neighbour *elsewhere = neigh_create(&tbl, &key, &other);
	ASSERT_FALSE(IS_ERR(elsewhere));
	ASSERT_EQ(neigh_update(resolved, mac1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	(void)neigh_event_send(waiting, pkt());
	ASSERT_EQ(armed.size(), 2u);
	EXPECT_EQ(neigh_ifdown(&tbl, &dev), 0);
	EXPECT_EQ(resolved->nud_state, NUD_NOARP);
	EXPECT_EQ(waiting->nud_state, NUD_NONE);
	EXPECT_EQ(waiting->arp_queue.qlen, 0u);
	EXPECT_TRUE(armed.empty());
	EXPECT_EQ(deletes, 2);
	for (neighbour *n : {resolved, waiting}) {
		EXPECT_TRUE(n->dead);
		EXPECT_EQ(n->output(pkt()), -ENETDOWN);
		EXPECT_EQ(neigh_lookup(&tbl, n->primary_key, &dev), nullptr);
		neigh_release(n);
	}
	EXPECT_EQ(atomic_read(&dev.refcnt), 0);
	neighbour *found = neigh_lookup(&tbl, &key, &other);
	EXPECT_EQ(found, elsewhere);
	if (found)
		neigh_release(found);
	neigh_release(elsewhere);
	(void)neigh_ifdown(&tbl, &other);
}

int header_caches, header_updates;
int fake_header(sk_buff *, net_device *, unsigned short, const void *, const void *, unsigned) { return 0; }
int fake_cache(const void *, void *)
{
	header_caches++;
	return 0;
}
void fake_cache_update(void *, const net_device *, const unsigned char *) { header_updates++; }
constexpr header_ops fake_header_ops = {
	.create = fake_header, .cache = fake_cache, .cache_update = fake_cache_update};

// A destination's cached header sends the way its entry's state allows,
// is rewritten with the address, and goes dead with the entry.
TEST_F(Neighbour, CachedHeaderFollowsItsEntry)
{
	dev.header_ops = &fake_header_ops;
	dst_ops ops{};
	ops.protocol = 0x0008;
	dst_entry dst{}, other{};
	neighbour *n = make(1);
	for (dst_entry *d : {&dst, &other}) {
		d->dev = &dev;
		d->ops = &ops;
		d->neighbour = n;
	}
	ASSERT_EQ(neigh_update(n, mac1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	// Two sends on one destination and one on another of the same protocol.
	for (dst_entry *d : {&dst, &dst, &other}) {
		sk_buff *skb = pkt();
		skb->dev = &dev;
		skb_dst_set(skb, d);
		EXPECT_EQ(neigh_resolve_output(skb), 0);
	}
	hh_cache *hh = dst.hh;
	ASSERT_NE(hh, nullptr);
	EXPECT_EQ(other.hh, hh);
	EXPECT_EQ(header_caches, 1);
	EXPECT_EQ(hh->hh_type, 0x0008);
	EXPECT_EQ(atomic_read(&hh->hh_refcnt), 3);
	EXPECT_EQ(hh->hh_output, fake_ops.hh_output);
	n->used = jiffies + 30000;
	advance(30500);
	ASSERT_EQ(n->nud_state, NUD_DELAY);
	EXPECT_EQ(hh->hh_output, fake_ops.output);
	ASSERT_EQ(neigh_update(n, mac2, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	EXPECT_EQ(header_updates, 1);
	EXPECT_EQ(hh->hh_output, fake_ops.hh_output);
	EXPECT_EQ(neigh_ifdown(&tbl, &dev), 0);
	neigh_release(n);
	EXPECT_EQ(atomic_read(&hh->hh_refcnt), 2);
	EXPECT_EQ(hh->hh_output(pkt()), -ENETDOWN);
	hh_cache_put(hh);
	hh_cache_put(hh);
}

TEST_F(Neighbour, ProxyEntriesMatchAnyDeviceButDeleteOnlyTheirOwn)
{
	u32 key = 0x0a000001;
	ASSERT_NE(pneigh_lookup(&tbl, &init_net, &key, nullptr, 1), nullptr);
	EXPECT_NE(pneigh_lookup(&tbl, &init_net, &key, &dev, 0), nullptr);
	EXPECT_EQ(pneigh_delete(&tbl, &init_net, &key, &dev), -ENOENT);
	EXPECT_EQ(pneigh_delete(&tbl, &init_net, &key, nullptr), 0);
	EXPECT_EQ(pneigh_lookup(&tbl, &init_net, &key, &dev, 0), nullptr);
}

// Requests held back for a proxy answer queue up to the table's limit
// (one past proxy_qlen); later ones are dropped.
TEST_F(Neighbour, ProxyQueueHoldsUpToItsLimit)
{
	tbl.parms.proxy_qlen = 2;
	for (int i = 0; i < 5; i++) {
		sk_buff *skb = pkt();
		skb->dev = &dev;
		pneigh_enqueue(&tbl, &tbl.parms, skb);
	}
	EXPECT_EQ(skb_queue_len(&tbl.proxy_queue), 3u);
	EXPECT_EQ(atomic_read(&dev.refcnt), 3);
	// Each held request pins its device: taking the device down lets go
	// of them all, or it could never be unregistered.
	EXPECT_EQ(neigh_ifdown(&tbl, &dev), 0);
	EXPECT_EQ(skb_queue_len(&tbl.proxy_queue), 0u);
	EXPECT_EQ(atomic_read(&dev.refcnt), 0);
}

// A constructor finds a device's set under RCU and takes its own
// reference; a release meanwhile must not drop the set before the
// reader is done with it.
TEST_F(Neighbour, ReleasedParameterSetLastsUntilItsReadersAreDone)
{
	neigh_parms *p = neigh_parms_alloc(&dev, &tbl);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(tbl.parms.next, p);
	rcu_read_lock();
	atomic_inc(&p->refcnt);  // the reader's own
	neigh_parms_release(&tbl, p);
	EXPECT_EQ(tbl.parms.next, nullptr);
	EXPECT_TRUE(p->dead);
	EXPECT_EQ(atomic_read(&dev.refcnt), 0);
	// The list's reference stays until the grace period ends.
	EXPECT_EQ(atomic_read(&p->refcnt), 2);
	rcu_read_unlock();
	EXPECT_EQ(atomic_read(&p->refcnt), 1);
	neigh_parms_put(p);
}

// The complaints of a misused interface are written at the default level.
TEST_F(Neighbour, MisuseIsReportedAndRefused)
{
	host_log_take();
	EXPECT_EQ(neigh_resolve_output(pkt()), -EINVAL);
	EXPECT_EQ(host_log_take().rfind("neigh_resolve_output: dst=", 0), 0u);
	neigh_parms stray{};
	neigh_parms_release(&tbl, &stray);
	EXPECT_EQ(host_log_take(), "neigh_parms_release: not found\n");
}

TEST_F(Neighbour, ReachableTimeIsDrawnAroundTheBase)
{
	EXPECT_EQ(neigh_rand_reach_time(0), 0u);
	for (int i = 0; i < 100; i++) {
		unsigned long r = neigh_rand_reach_time(30000);
		EXPECT_GE(r, 15000u);
		EXPECT_LT(r, 45000u);
	}
}


// Growing the chains re-keys the hash: every entry sits in the chain its
// new key names, and each doubling is counted.
TEST_F(Neighbour, GrowingTheChainsReKeysTheHash)
{
	tbl.gc_thresh2 = tbl.gc_thresh3 = 1000;
	u32 rnd = tbl.hash_rnd;
	std::vector<neighbour *> held;
	for (u32 k = 0; k < 20; k++)
		held.push_back(make(k));
	EXPECT_EQ(tbl.hash_mask, 31u);
	EXPECT_EQ(tbl.stats[0].hash_grows, 4u);
	EXPECT_NE(tbl.hash_rnd, rnd);
	unsigned listed = 0;
	for (unsigned i = 0; i <= tbl.hash_mask; i++)
		for (neighbour *n = tbl.hash_buckets[i]; n; n = n->next, listed++)
			EXPECT_EQ(tbl.hash(n->primary_key, n->dev, tbl.hash_rnd) & tbl.hash_mask, i);
	EXPECT_EQ(listed, 20u);
	for (neighbour *h : held)
		neigh_release(h);
}

int failing_constructor(neighbour *) { return -ENOMEM; }

// A second creation of a key hands back the listed entry; a dead parameter
// set or a failing constructor gives its error and leaves no entry behind.
TEST_F(Neighbour, CreationReturnsTheListedEntryOrTheError)
{
	neighbour *n = make(7);
	u32 key = 7;
	EXPECT_EQ(neigh_create(&tbl, &key, &dev), n);
	EXPECT_EQ(atomic_read(&n->refcnt), 3);
	EXPECT_EQ(atomic_read(&tbl.entries), 1);
	neigh_release(n);
	key = 8;
	tbl.parms.dead = 1;
	EXPECT_EQ(PTR_ERR(neigh_create(&tbl, &key, &dev)), -EINVAL);
	tbl.parms.dead = 0;
	tbl.constructor = failing_constructor;
	EXPECT_EQ(PTR_ERR(neigh_create(&tbl, &key, &dev)), -ENOMEM);
	tbl.constructor = fake_constructor;
	EXPECT_EQ(atomic_read(&tbl.entries), 1);
	EXPECT_EQ(atomic_read(&dev.refcnt), 1);
	EXPECT_EQ(neigh_lookup(&tbl, &key, &dev), nullptr);
	neigh_release(n);
}

std::vector<sk_buff *> redone;
void fake_redo(sk_buff *skb)
{
	redone.push_back(skb);
	kfree_skb(skb);
}

// Held proxy requests go at their own due times: the timer always waits
// for the soonest, a request that is due is answered again only while its
// device runs, and each lets go of its device.
TEST_F(Neighbour, ProxyRequestsGoAtTheirDueTimes)
{
	(void)random32_init();
	redone.clear();
	tbl.proxy_redo = fake_redo;
	tbl.parms.proxy_delay = 800;
	set_bit(__LINK_STATE_START, &dev.state);
	std::vector<std::pair<unsigned long, sk_buff *>> due;
	for (int i = 0; i < 6; i++) {
		sk_buff *skb = pkt();
		skb->dev = &dev;
		pneigh_enqueue(&tbl, &tbl.parms, skb);
		due.emplace_back(NEIGH_CB(skb)->sched_next, skb);
		EXPECT_TRUE(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED);
		EXPECT_LT(NEIGH_CB(skb)->sched_next - jiffies, 800u);
	}
	std::sort(due.begin(), due.end());
	ASSERT_LT(due[0].first, due.back().first);
	EXPECT_EQ(armed.at(&tbl.proxy_timer), due[0].first);
	// The first falls due; the timer then waits for the next one.
	jiffies = due[0].first;
	armed.erase(&tbl.proxy_timer);
	tbl.proxy_timer.function(tbl.proxy_timer.data);
	size_t gone = 0;
	while (due[gone].first == due[0].first)
		gone++;
	EXPECT_EQ(redone.size(), gone);
	EXPECT_EQ(skb_queue_len(&tbl.proxy_queue), due.size() - gone);
	EXPECT_EQ(atomic_read(&dev.refcnt), (int)(due.size() - gone));
	EXPECT_EQ(armed.at(&tbl.proxy_timer), due[gone].first);
	// A device taken down meanwhile: the rest are dropped unanswered.
	clear_bit(__LINK_STATE_START, &dev.state);
	advance_to(due.back().first);
	EXPECT_EQ(redone.size(), gone);
	EXPECT_EQ(skb_queue_len(&tbl.proxy_queue), 0u);
	EXPECT_EQ(atomic_read(&dev.refcnt), 0);
	EXPECT_EQ(armed.count(&tbl.proxy_timer), 0u);
}

int refusing_neigh_setup(net_device *, void *) { return -EINVAL; }

// A device that refuses its parameter set gets none and keeps no reference.
TEST_F(Neighbour, ADeviceMayRefuseItsParameterSet)
{
	static const net_device_ops refusing = {.ndo_neigh_setup = refusing_neigh_setup};
	dev.netdev_ops = &refusing;
	EXPECT_EQ(neigh_parms_alloc(&dev, &tbl), nullptr);
	EXPECT_EQ(tbl.parms.next, nullptr);
	EXPECT_EQ(atomic_read(&dev.refcnt), 0);
	dev.netdev_ops = nullptr;
}

} // namespace
