// The route cache: output and input lookups with their errors, hits and
// sharing, invalidation by generation, insertion with eviction, the route
// hooks, the error input's rate limit and the route query.
#include "ipv4_route_env.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>
#include "net/fib_rules.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/ipv4/route_internal.h"
#include "vorix/errno.h"
#include "vorix/fib_rules_abi.h"
#include "vorix/jiffies.h"
#include "vorix/seq_file.h"

using namespace ipv4env;
std::string host_log_take();

// Timers that remember whether they are pending (they never fire here).
std::set<timer_list *> pending_timers;
int mod_timer(timer_list *t, unsigned long expires)
{
	t->expires = expires;
	return !pending_timers.insert(t).second;
}
void add_timer(timer_list *t) { pending_timers.insert(t); }
int del_timer_sync(timer_list *t) { return (int)pending_timers.erase(t); }

// Groups some local socket joined, on any device.
std::set<u32> joined_groups;
int ip_check_mc(in_device *, u32 group, u32, u16) { return (int)joined_groups.count(group); }

namespace {

std::vector<std::string> hook_log;
rtable *hook_answer;

int hook_add(int iif, int oif, u32 dst, u32, u8, rtable *)
{
	hook_log.push_back("add " + std::to_string(iif) + " " + std::to_string(oif) + " " + ipstr(dst));
	return 0;
}
int hook_del(int iif, int oif, u32 dst, u32, u8)
{
	hook_log.push_back("del " + std::to_string(iif) + " " + std::to_string(oif) + " " + ipstr(dst));
	return 0;
}
rtable *hook_lookup(int, int, u32, u32, u8) { return hook_answer; }

// Whether an entry is in some chain of the cache.
bool linked(const rtable *rt)
{
	for (unsigned h = 0; h <= rt_hash_mask; h++)
		for (rtable *r = rt_hash_table[h].chain; r; r = rt_next(r))
			if (r == rt)
				return true;
	return false;
}

struct Cache : ::testing::Test {
	net_device *eth = nullptr, *eth2 = nullptr;
	void SetUp() override
	{
		boot();
		net_device *lo = init_net.loopback_dev;
		if (!(lo->flags & IFF_UP))
			dev_up(lo);
		eth = add_dev("eth0", IFF_BROADCAST);
		eth2 = add_dev("eth1", IFF_BROADCAST);
		dev_up(eth);
		dev_up(eth2);
		req r = addr_req(RTM_NEWADDR, eth, "10.0.0.1", 24);
		ASSERT_EQ(call(r), 0);
		req r2 = addr_req(RTM_NEWADDR, eth2, "10.2.0.1", 24);
		ASSERT_EQ(call(r2), 0);
		hook_log.clear();
		hook_answer = nullptr;
		joined_groups.clear();
		memset(rt_cache_stats, 0, sizeof(rt_cache_stat));
	}
	void TearDown() override
	{
		route_hook_unregister();
		IN_DEV_CONF_GET(__in_dev_get_rtnl(eth), FORWARDING) = 0;
		clear_devices();
	}
	int out(rtable **rt, const char *dst, const char *src = "0.0.0.0", int oif = 0, u8 tos = 0, u8 flags = 0)
	{
		flowi fl{};
		fl.fl4_dst = ip(dst);
		fl.fl4_src = ip(src);
		fl.oif = oif;
		fl.fl4_tos = tos;
		fl.flags = flags;
		return ip_route_output_key(&init_net, rt, &fl);
	}
	// An input lookup for a received packet; the route is returned held.
	int in(rtable **rt, const char *dst, const char *src, net_device *dev, u16 proto = 0x0800)
	{
		sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reset_network_header(skb);
		skb_put(skb, sizeof(iphdr));
		memset(skb->data, 0, sizeof(iphdr));
		skb->protocol = htons(proto);
		skb->dev = dev;
		int err = ip_route_input(skb, ip(dst), ip(src), 0, dev);
		*rt = skb_rtable(skb);
		if (*rt)
			dst_hold(&(*rt)->dst);
		kfree_skb_dst(skb);
		return err;
	}
	static void kfree_skb_dst(sk_buff *skb)
	{
		skb_dst_drop(skb);
		kfree_skb(skb);
	}
};

TEST_F(Cache, OutputToALocalAddressGoesOverLoopback)
{
	rtable *rt = nullptr;
	ASSERT_EQ(out(&rt, "10.0.0.1"), 0);
	EXPECT_EQ(rt->dst.dev, init_net.loopback_dev);
	EXPECT_EQ(rt->rt_src, ip("10.0.0.1"));
	EXPECT_TRUE(rt->rt_flags & RTCF_LOCAL);
	EXPECT_EQ(rt->rt_type, RTN_LOCAL);
	rtable *again = nullptr;
	ASSERT_EQ(out(&again, "10.0.0.1"), 0);
	EXPECT_EQ(again, rt);
	EXPECT_EQ(rt_cache_stats[0].out_hit, 1u);
	EXPECT_EQ(rt_cache_stats[0].out_slow_tot, 1u);
	ip_rt_put(rt);
	ip_rt_put(again);
}

TEST_F(Cache, EmptyKeyIsLoopbackToItself)
{
	rtable *rt = nullptr;
	ASSERT_EQ(out(&rt, "0.0.0.0"), 0);
	EXPECT_EQ(rt->rt_dst, ip("127.0.0.1"));
	EXPECT_EQ(rt->rt_src, ip("127.0.0.1"));
	EXPECT_EQ(rt->dst.dev, init_net.loopback_dev);
	// No table entry gave it metrics: the path MTU is the device's.
	EXPECT_EQ(dst_mtu(&rt->dst), 16436u);
	ip_rt_put(rt);
}

TEST_F(Cache, OutputChoosesDeviceSourceAndGateway)
{
	req r = route_req(RTM_NEWROUTE, "0.0.0.0", 0);
	r.u32a(RTA_GATEWAY, ip("10.2.0.254"));
	ASSERT_EQ(call(r), 0);
	rtable *rt = nullptr;
	ASSERT_EQ(out(&rt, "8.8.8.8"), 0);
	EXPECT_EQ(rt->dst.dev, eth2);
	EXPECT_EQ(rt->rt_src, ip("10.2.0.1"));
	EXPECT_EQ(rt->rt_gateway, ip("10.2.0.254"));
	EXPECT_FALSE(rt->rt_flags & RTCF_LOCAL);
	EXPECT_EQ(dst_mtu(&rt->dst), 1500u);
	EXPECT_EQ(dst_metric(&rt->dst, RTAX_ADVMSS), 1460u);
	EXPECT_EQ(dst_metric(&rt->dst, RTAX_HOPLIMIT), 64u);
	rtable *onlink = nullptr;
	ASSERT_EQ(out(&onlink, "10.0.0.77"), 0);
	EXPECT_EQ(onlink->dst.dev, eth);
	EXPECT_EQ(onlink->rt_gateway, ip("10.0.0.77"));
	ip_rt_put(rt);
	ip_rt_put(onlink);
}

TEST_F(Cache, OutputErrors)
{
	rtable *rt = nullptr;
	EXPECT_EQ(out(&rt, "99.1.1.1"), -ENETUNREACH);
	EXPECT_EQ(out(&rt, "10.0.0.9", "10.77.0.1"), -EINVAL); // not our address
	EXPECT_EQ(out(&rt, "10.0.0.9", "224.0.0.1"), -EINVAL);
	EXPECT_EQ(out(&rt, "10.0.0.9", "0.0.0.0", 999), -ENODEV);
	ASSERT_EQ(out(&rt, "10.0.0.9", "10.77.0.1", 0, 0, FLOWI_FLAG_ANYSRC), 0);
	ip_rt_put(rt);
	// Bound to an interface, an unknown destination is taken to be on link.
	ASSERT_EQ(out(&rt, "99.1.1.1", "0.0.0.0", eth->ifindex), 0);
	EXPECT_EQ(rt->dst.dev, eth);
	EXPECT_EQ(rt->rt_src, ip("10.0.0.1"));
	EXPECT_EQ(rt->rt_type, RTN_UNICAST);
	ip_rt_put(rt);
}

TEST_F(Cache, TosBitsOutsideTheRoutingMaskShareAnEntry)
{
	rtable *a = nullptr, *b = nullptr, *c = nullptr;
	ASSERT_EQ(out(&a, "10.0.0.5", "0.0.0.0", 0, 0x10), 0);
	ASSERT_EQ(out(&b, "10.0.0.5", "0.0.0.0", 0, 0x12), 0);
	ASSERT_EQ(out(&c, "10.0.0.5", "0.0.0.0", 0, 0x08), 0);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	ip_rt_put(a);
	ip_rt_put(b);
	ip_rt_put(c);
}

TEST_F(Cache, FlushChangesTheGenerationAndHidesOldEntries)
{
	rtable *a = nullptr, *b = nullptr;
	ASSERT_EQ(out(&a, "10.0.0.6"), 0);
	int gen = atomic_read(&init_net.ipv4.rt_genid);
	rt_cache_flush(&init_net, -1);
	EXPECT_NE(atomic_read(&init_net.ipv4.rt_genid), gen);
	EXPECT_TRUE(linked(a)); // stale, but only a sweep unlinks it
	ASSERT_EQ(out(&b, "10.0.0.6"), 0);
	EXPECT_NE(a, b);
	EXPECT_EQ(rt_cache_stats[0].out_slow_tot, 2u);
	rt_cache_flush(&init_net, 0);
	EXPECT_FALSE(linked(a));
	EXPECT_FALSE(linked(b));
	ip_rt_put(a);
	ip_rt_put(b);
}

// The "rt_cache" listing's walk: each entry of the generation noted at the
// start once, bucket by bucket from the highest; a flush leaves a new
// reading nothing to show.
TEST_F(Cache, ListingWalksItsGenerationFromTheHighestBucket)
{
	rt_cache_flush(&init_net, -1);
	std::vector<rtable *> held;
	std::set<u32> want;
	char d[32];
	for (int i = 0; i < 40; i++) {
		rtable *rt = nullptr;
		snprintf(d, sizeof(d), "10.0.0.%d", 10 + i);
		ASSERT_EQ(out(&rt, d), 0);
		held.push_back(rt);
		want.insert(ip(d));
	}
	auto walk = [](std::vector<int> *buckets) {
		seq_file seq{};
		rt_cache_iter_state st{};
		st.p.net = &init_net;
		st.genid = atomic_read(&init_net.ipv4.rt_genid);
		seq.private_ = &st;
		std::multiset<u32> seen;
		for (rtable *r = rt_cache_get_first(&seq); r; r = rt_cache_get_next(&seq, r)) {
			seen.insert(r->rt_dst);
			if (buckets)
				buckets->push_back(st.bucket);
		}
		return seen;
	};
	std::vector<int> buckets;
	std::multiset<u32> seen = walk(&buckets);
	EXPECT_EQ(std::set<u32>(seen.begin(), seen.end()), want);
	EXPECT_EQ(seen.size(), want.size());
	EXPECT_TRUE(std::is_sorted(buckets.rbegin(), buckets.rend()));
	EXPECT_GT(buckets.front(), buckets.back());
	rt_cache_flush(&init_net, -1);
	EXPECT_TRUE(walk(nullptr).empty());
	for (rtable *rt : held)
		ip_rt_put(rt);
}

TEST_F(Cache, HooksSeeInsertionsHitsAndRemovals)
{
	route_hook_register(hook_add, hook_del, hook_lookup);
	rtable *rt = nullptr;
	ASSERT_EQ(out(&rt, "10.0.0.7"), 0);
	ASSERT_EQ(hook_log.size(), 1u); // an output insertion is reported once
	EXPECT_EQ(hook_log[0], "add 0 0 10.0.0.7");
	hook_log.clear();
	rtable *hit = nullptr;
	ASSERT_EQ(out(&hit, "10.0.0.7"), 0);
	EXPECT_TRUE(hook_log.empty()); // an output hit reports nothing
	ip_rt_put(hit);

	rtable *irt = nullptr;
	ASSERT_EQ(in(&irt, "10.0.0.1", "10.0.0.50", eth), 0);
	// Once, after the output entry should it share the bucket.
	const std::string in_add = "add " + std::to_string(eth->ifindex) + " 0 10.0.0.1";
	ASSERT_FALSE(hook_log.empty());
	EXPECT_EQ(hook_log.back(), in_add);
	EXPECT_EQ(std::count(hook_log.begin(), hook_log.end(), in_add), 1);
	hook_log.clear();
	rtable *ihit = nullptr;
	ASSERT_EQ(in(&ihit, "10.0.0.1", "10.0.0.50", eth), 0);
	EXPECT_EQ(ihit, irt);
	ASSERT_FALSE(hook_log.empty()); // the hit entry (and any passed over)
	EXPECT_EQ(hook_log.back(), "add " + std::to_string(eth->ifindex) + " 0 10.0.0.1");
	ip_rt_put(ihit);

	hook_log.clear();
	ip_rt_put(rt);
	ip_rt_put(irt);
	rt_cache_flush(&init_net, 0);
	int dels = 0;
	for (auto &s : hook_log)
		dels += s.rfind("del ", 0) == 0;
	EXPECT_GE(dels, 2);

	// An answer of the lookup hook is used as it is.
	rtable *mine = nullptr;
	ASSERT_EQ(out(&mine, "10.0.0.1"), 0);
	hook_answer = mine;
	hook_log.clear();
	rtable *got = nullptr;
	ASSERT_EQ(in(&got, "10.0.0.1", "10.9.9.9", eth2), 0);
	EXPECT_EQ(got, mine);
	EXPECT_TRUE(hook_log.empty());
	ip_rt_put(got);
	hook_answer = nullptr;

	// A module that watches the cache without a lookup of its own leaves
	// the input lookup to the cache.
	route_hook_register(hook_add, hook_del, nullptr);
	hook_log.clear();
	ASSERT_EQ(in(&got, "10.0.0.1", "10.0.0.51", eth), 0);
	ASSERT_FALSE(hook_log.empty()); // the new entry, after any passed over
	EXPECT_EQ(hook_log.back(), "add " + std::to_string(eth->ifindex) + " 0 10.0.0.1");
	ip_rt_put(got);

	route_hook_unregister();
	hook_log.clear();
	ASSERT_EQ(out(&got, "10.0.0.8"), 0);
	EXPECT_TRUE(hook_log.empty());
	ip_rt_put(got);
	ip_rt_put(mine);
}

// Past its rebuild limit a namespace caches nothing: lookups skip the lookup
// hook and the chains, and each new entry is reported removed, then added,
// without ever being linked.
TEST_F(Cache, CacheSwitchedOffHandsOutUnlinkedEntries)
{
	route_hook_register(hook_add, hook_del, hook_lookup);
	rtable *cached = nullptr;
	ASSERT_EQ(out(&cached, "10.0.0.1"), 0);
	hook_answer = cached;
	const int saved = init_net.ipv4.current_rt_cache_rebuild_count;
	init_net.ipv4.current_rt_cache_rebuild_count = ipv4_core(&init_net)->sysctl_rt_cache_rebuild_count + 1;
	const std::string iif = std::to_string(eth->ifindex);
	rtable *a = nullptr, *b = nullptr;
	hook_log.clear();
	ASSERT_EQ(in(&a, "10.0.0.1", "10.0.0.50", eth), 0);
	ASSERT_EQ(in(&b, "10.0.0.1", "10.0.0.50", eth), 0);
	EXPECT_NE(a, cached);
	EXPECT_NE(a, b);
	EXPECT_FALSE(linked(a));
	EXPECT_FALSE(linked(b));
	const std::vector<std::string> want = {"del " + iif + " 0 10.0.0.1", "add " + iif + " 0 10.0.0.1",
					       "del " + iif + " 0 10.0.0.1", "add " + iif + " 0 10.0.0.1"};
	EXPECT_EQ(hook_log, want);
	rtable *o1 = nullptr, *o2 = nullptr;
	ASSERT_EQ(out(&o1, "10.0.0.1"), 0);
	ASSERT_EQ(out(&o2, "10.0.0.1"), 0);
	EXPECT_NE(o1, cached);
	EXPECT_NE(o1, o2);
	EXPECT_FALSE(linked(o1));
	init_net.ipv4.current_rt_cache_rebuild_count = saved;
	hook_answer = nullptr;
	for (rtable *rt : {a, b, o1, o2, cached})
		ip_rt_put(rt);
}

// An input hit reports each entry it passed over in the chain, then the one
// it found.
TEST_F(Cache, InputHitReportsThePassedOverEntriesFirst)
{
	IN_DEV_CONF_GET(__in_dev_get_rtnl(eth), FORWARDING) = 1;
	rt_cache_flush(&init_net, 0);
	const int gen = atomic_read(&init_net.ipv4.rt_genid);
	// Two destinations whose input keys share a bucket.
	std::string first, second;
	std::map<unsigned, std::string> seen;
	for (int i = 1; i < 255 && second.empty(); i++) {
		std::string d = "10.2.0." + std::to_string(i);
		unsigned h = rt_hash(ip(d.c_str()), ip("10.0.0.9"), eth->ifindex, gen);
		if (seen.count(h)) {
			first = seen[h];
			second = d;
		}
		seen[h] = d;
	}
	ASSERT_FALSE(second.empty());
	rtable *a = nullptr, *b = nullptr, *hit = nullptr;
	ASSERT_EQ(in(&a, first.c_str(), "10.0.0.9", eth), 0);
	ASSERT_EQ(in(&b, second.c_str(), "10.0.0.9", eth), 0); // now at the head
	route_hook_register(hook_add, hook_del, hook_lookup);
	hook_log.clear();
	rt_cache_stats[0].in_hlist_search = 0;
	ASSERT_EQ(in(&hit, first.c_str(), "10.0.0.9", eth), 0);
	EXPECT_EQ(hit, a);
	const std::string iif = std::to_string(eth->ifindex);
	EXPECT_EQ(hook_log, (std::vector<std::string>{"add " + iif + " 0 " + second, "add " + iif + " 0 " + first}));
	EXPECT_EQ(rt_cache_stats[0].in_hlist_search, 1u);
	for (rtable *rt : {a, b, hit})
		ip_rt_put(rt);
}

TEST_F(Cache, InputMartiansAndForwarding)
{
	rtable *rt = nullptr;
	EXPECT_EQ(in(&rt, "10.0.0.1", "127.0.0.1", eth), -EINVAL);
	EXPECT_EQ(in(&rt, "10.0.0.1", "224.1.1.1", eth), -EINVAL);
	EXPECT_EQ(in(&rt, "127.0.0.1", "10.0.0.9", eth), -EHOSTUNREACH);
	EXPECT_EQ(in(&rt, "10.2.0.9", "10.0.0.9", eth), -EHOSTUNREACH); // forwarding off
	EXPECT_EQ(in(&rt, "224.5.5.5", "10.0.0.9", eth), -EINVAL);	  // no member
	EXPECT_EQ(rt_cache_stats[0].in_martian_src, 2u);
	EXPECT_EQ(rt_cache_stats[0].in_martian_dst, 1u);

	IN_DEV_CONF_GET(__in_dev_get_rtnl(eth), FORWARDING) = 1;
	ASSERT_EQ(in(&rt, "10.2.0.9", "10.0.0.9", eth), 0);
	EXPECT_EQ(rt->dst.dev, eth2);
	EXPECT_EQ(rt->dst.input, ip_forward);
	ip_rt_put(rt);
	ASSERT_EQ(in(&rt, "99.9.9.9", "10.0.0.9", eth), 0); // no route: an error entry
	EXPECT_EQ(rt->dst.input, ip_error);
	EXPECT_EQ(rt->dst.error, ENETUNREACH);
	ip_rt_put(rt);
}

// A policy rule that answers "unreachable" is held by the lookup only
// while it runs: neither the refused input lookup (forwarding off), nor the
// error entry (forwarding on), nor an output lookup keeps a reference.
// Multicast input is for joined groups only; a source of 0.0.0.0 is taken
// for link-local groups alone and answered from the link address.
TEST_F(Cache, MulticastInputNeedsAJoinedGroupAndASaneSource)
{
	joined_groups = {ip("224.0.0.1"), ip("224.1.2.3")};
	struct {
		const char *dst, *src;
		u16 proto;
		int err;
		const char *spec_dst;
	} cases[] = {
		{"224.0.0.1", "0.0.0.0", 0x0800, 0, "10.0.0.1"},     {"224.1.2.3", "10.0.0.9", 0x0800, 0, "10.0.0.1"},
		{"224.1.2.3", "0.0.0.0", 0x0800, -EINVAL, nullptr},  {"224.9.9.9", "10.0.0.9", 0x0800, -EINVAL, nullptr},
		{"224.0.0.1", "10.0.0.9", 0x0806, -EINVAL, nullptr}, {"224.0.0.1", "127.0.0.1", 0x0800, -EINVAL, nullptr},
	};
	for (auto &c : cases) {
		rtable *rt = nullptr;
		EXPECT_EQ(in(&rt, c.dst, c.src, eth, c.proto), c.err) << c.dst << " from " << c.src;
		if (!rt)
			continue;
		EXPECT_EQ(rt->rt_spec_dst, ip(c.spec_dst)) << c.dst << " from " << c.src;
		EXPECT_EQ(rt->rt_flags, RTCF_MULTICAST | RTCF_LOCAL);
		EXPECT_EQ(rt->rt_type, RTN_MULTICAST);
		EXPECT_EQ(rt->dst.input, ip_local_deliver);
		EXPECT_EQ(rt->dst.output, ip_rt_bug);
		ip_rt_put(rt);
	}
	EXPECT_EQ(rt_cache_stats[0].in_slow_mc, 2u);
}

// A forwarded packet that leaves by the interface it came in on towards an
// on-link source asks for a redirect; such a non-IP packet gets no route.
TEST_F(Cache, ForwardingBackOutTheInputInterface)
{
	IN_DEV_CONF_GET(__in_dev_get_rtnl(eth), FORWARDING) = 1;
	struct {
		const char *dst;
		u16 proto;
		int err;
		bool redirect;
	} cases[] = {{"10.0.0.60", 0x0800, 0, true}, {"10.2.0.9", 0x0800, 0, false}, {"10.0.0.61", 0x0806, -EINVAL, false},
		     {"10.2.0.10", 0x0806, 0, false}};
	for (auto &c : cases) {
		rtable *rt = nullptr;
		EXPECT_EQ(in(&rt, c.dst, "10.0.0.9", eth, c.proto), c.err) << c.dst;
		if (!rt)
			continue;
		EXPECT_EQ(rt->dst.input, ip_forward) << c.dst;
		EXPECT_EQ(!!(rt->rt_flags & RTCF_DOREDIRECT), c.redirect) << c.dst;
		ip_rt_put(rt);
	}
}

// Multicast output: from a source address alone the route leaves by its
// device; it is also delivered here only for a joined group; a loopback
// source never leaves by a real device.
TEST_F(Cache, MulticastOutputFollowsTheSourceAndTheMembership)
{
	joined_groups = {ip("224.1.1.1")};
	rtable *rt = nullptr;
	ASSERT_EQ(out(&rt, "224.1.1.1", "10.2.0.1"), 0);
	EXPECT_EQ(rt->dst.dev, eth2);
	EXPECT_EQ(rt->rt_flags & (RTCF_MULTICAST | RTCF_LOCAL), RTCF_MULTICAST | RTCF_LOCAL);
	EXPECT_EQ(rt->dst.output, ip_mc_output);
	ip_rt_put(rt);
	ASSERT_EQ(out(&rt, "224.7.7.7", "10.2.0.1"), 0);
	EXPECT_EQ(rt->dst.dev, eth2);
	EXPECT_EQ(rt->rt_flags & (RTCF_MULTICAST | RTCF_LOCAL), RTCF_MULTICAST);
	EXPECT_EQ(rt->dst.output, ip_output);
	ip_rt_put(rt);
	EXPECT_EQ(out(&rt, "10.0.0.9", "127.0.0.1", eth->ifindex, 0, FLOWI_FLAG_ANYSRC), -EINVAL);
}

TEST_F(Cache, UnreachableRuleLeavesNoReferenceBehind)
{
	fib_rule_hdr frh{};
	frh.family = 2;
	frh.src_len = 25;
	frh.action = FR_ACT_UNREACHABLE;
	req add(RTM_NEWRULE, NLM_F_CREATE, &frh, sizeof(frh));
	add.u32a(FRA_SRC, ip("10.0.0.128"));
	ASSERT_EQ(call(add), 0);
	fib_rule *rule = nullptr, *r;
	list_for_each_entry(r, &init_net.ipv4.rules_ops->rules_list, list) if (r->action == FR_ACT_UNREACHABLE) rule = r;
	ASSERT_TRUE(rule);
	const int held = atomic_read(&rule->refcnt);
	struct {
		int forwarding;
		bool output;
		int want;
	} cases[] = {{0, false, -EHOSTUNREACH}, {1, false, 0}, {0, true, -ENETUNREACH}};
	for (auto &c : cases) {
		IN_DEV_CONF_GET(__in_dev_get_rtnl(eth), FORWARDING) = c.forwarding;
		rt_cache_flush(&init_net, 0);
		rtable *rt = nullptr;
		int err = c.output ? out(&rt, "10.2.0.9", "10.0.0.200", 0, 0, FLOWI_FLAG_ANYSRC)
				   : in(&rt, "10.2.0.9", "10.0.0.200", eth);
		EXPECT_EQ(err, c.want) << c.forwarding << c.output;
		if (rt) {
			EXPECT_EQ(rt->dst.error, ENETUNREACH);
			ip_rt_put(rt);
		}
		EXPECT_EQ(atomic_read(&rule->refcnt), held) << c.forwarding << c.output;
	}
	req del(RTM_DELRULE, 0, &frh, sizeof(frh));
	del.u32a(FRA_SRC, ip("10.0.0.128"));
	ASSERT_EQ(call(del), 0);
}

TEST_F(Cache, BroadcastFromNowhereAnswersFromTheLinkAddress)
{
	rtable *rt = nullptr;
	// Not IP (ARP) gets no broadcast entry; the key has no protocol, so ask first.
	EXPECT_EQ(in(&rt, "255.255.255.255", "0.0.0.0", eth, 0x0806), -EINVAL);
	ASSERT_EQ(in(&rt, "255.255.255.255", "0.0.0.0", eth), 0);
	EXPECT_TRUE(rt->rt_flags & RTCF_BROADCAST);
	EXPECT_TRUE(rt->rt_flags & RTCF_LOCAL);
	EXPECT_EQ(rt->rt_spec_dst, ip("10.0.0.1"));
	ip_rt_put(rt);
}

// A fresh error entry draws the whole burst, also once jiffies have passed
// 2^32 (five minutes after boot), then one message per cost.
TEST_F(Cache, ErrorInputSendsABurstThenOnePerCost)
{
	IN_DEV_CONF_GET(__in_dev_get_rtnl(eth), FORWARDING) = 1;
	const unsigned long saved = jiffies;
	for (unsigned long start : {100000ul, (1ul << 32) + 100}) {
		rt_cache_flush(&init_net, 0);
		jiffies = start;
		rtable *rt = nullptr;
		ASSERT_EQ(in(&rt, "98.0.0.1", "10.0.0.9", eth), 0);
		auto error = [&] {
			sk_buff *skb = alloc_skb(64, GFP_KERNEL);
			dst_hold(&rt->dst);
			skb_dst_set(skb, &rt->dst);
			ip_error(skb);
		};
		hook_calls.clear();
		for (int i = 0; i < 8; i++)
			error();
		EXPECT_EQ(hook_calls.size(), 5u) << start;
		jiffies = jiffies + (unsigned long)ip_rt_error_cost;
		error();
		EXPECT_EQ(hook_calls.size(), 6u) << start;
		EXPECT_EQ(hook_calls.empty() ? "" : hook_calls.back(), "icmp 3/0");
		ip_rt_put(rt);
	}
	jiffies = saved;
}

// Entries made by hand for one bucket, each with its own key.
rtable *fake_entry(net_device *dev, u32 n)
{
	auto *rt = (rtable *)dst_alloc(&ipv4_dst_ops);
	rt->dst.dev = dev;
	dev_hold(dev);
	rt->fl.fl4_dst = n;
	rt->fl.iif = dev->ifindex;
	rt->rt_type = RTN_LOCAL;
	rt->rt_flags = RTCF_LOCAL;
	rt->rt_genid = atomic_read(&init_net.ipv4.rt_genid);
	atomic_set(&rt->dst.__refcnt, 1);
	rt->dst.lastuse = jiffies;
	return rt;
}

TEST_F(Cache, LongChainEvictsTheOldestUnusedEntry)
{
	route_hook_register(hook_add, hook_del, hook_lookup);
	unsigned hash = 7;
	jiffies = 500000;
	std::vector<rtable *> kept;
	for (u32 i = 1; i <= 9; i++) {
		rtable *rt = fake_entry(eth, i), *got = nullptr;
		ASSERT_EQ(rt_intern_hash(hash, rt, &got, nullptr), 0);
		EXPECT_EQ(got, rt);
		got->dst.lastuse = jiffies - 100 + i; // entry 1 is the oldest
		ip_rt_put(got);
	}
	hook_log.clear();
	rtable *rt = fake_entry(eth, 50), *got = nullptr;
	ASSERT_EQ(rt_intern_hash(hash, rt, &got, nullptr), 0);
	// The evicted entry leaves, then the new one is reported once.
	ASSERT_EQ(hook_log.size(), 2u);
	EXPECT_EQ(hook_log[0], "del " + std::to_string(eth->ifindex) + " 0 1.0.0.0");
	EXPECT_EQ(hook_log[1], "add " + std::to_string(eth->ifindex) + " 0 50.0.0.0");
	int len = 0;
	for (rtable *r = rt_hash_table[hash].chain; r; r = rt_next(r))
		len++;
	EXPECT_EQ(len, 9);
	EXPECT_EQ(rt_hash_table[hash].chain, got);
	// An equal key is answered by the cached entry, which moves to the head.
	rtable *twin = fake_entry(eth, 5), *found = nullptr;
	hook_log.clear();
	ASSERT_EQ(rt_intern_hash(hash, twin, &found, nullptr), 0);
	EXPECT_NE(found, twin);
	EXPECT_EQ(found->fl.fl4_dst, 5u);
	EXPECT_EQ(rt_hash_table[hash].chain, found);
	EXPECT_TRUE(hook_log.empty());
	ip_rt_put(found);
	ip_rt_put(got);
	rt_cache_flush(&init_net, 0);
	EXPECT_EQ(rt_hash_table[hash].chain, nullptr);
}

// Binding the neighbour of a new entry: a full neighbour table earns one
// emergency collection and a second try; a second refusal, any other error,
// or a refusal while caching is off drops the entry with the error.
TEST_F(Cache, NeighbourBindingFailuresDropTheEntry)
{
	const int limit = ipv4_core(&init_net)->sysctl_rt_cache_rebuild_count;
	const int saved = init_net.ipv4.current_rt_cache_rebuild_count;
	struct {
		const char *name;
		std::vector<int> errs;
		int ret;
		unsigned gc_runs;
		const char *log;
		bool caching;
	} cases[] = {
		{"full once", {-ENOBUFS}, 0, 1, "", true},
		{"full twice", {-ENOBUFS, -ENOBUFS}, -ENOBUFS, 1, "<4>Neighbour table overflow.\n", true},
		{"other error", {-EINVAL}, -EINVAL, 0, "", true},
		{"not caching", {-ENOBUFS}, -ENOBUFS, 0, "<4>Neighbour table failure & not caching routes.\n", false},
	};
	const unsigned hash = 11;
	const int elasticity = ip_rt_gc_elasticity, min_interval = ip_rt_gc_min_interval;
	for (const auto &c : cases) {
		jiffies = 2000000;
		if (!c.caching)
			init_net.ipv4.current_rt_cache_rebuild_count = limit + 1;
		rtable *rt = fake_entry(eth, 60), *got = nullptr;
		rt->rt_type = RTN_UNICAST;
		const int entries = atomic_read(&ipv4_dst_ops.entries);
		const unsigned gc_before = rt_cache_stats[0].gc_total;
		host_log_take();
		bind_errors = c.errs;
		EXPECT_EQ(rt_intern_hash(hash, rt, &got, nullptr), c.ret) << c.name;
		EXPECT_TRUE(bind_errors.empty()) << c.name;
		EXPECT_EQ(rt_cache_stats[0].gc_total - gc_before, c.gc_runs) << c.name;
		EXPECT_EQ(host_log_take(), c.log) << c.name;
		// The collector's settings are its own again.
		EXPECT_EQ(ip_rt_gc_elasticity, elasticity) << c.name;
		EXPECT_EQ(ip_rt_gc_min_interval, min_interval) << c.name;
		if (c.ret == 0) {
			EXPECT_EQ(got, rt) << c.name;
			EXPECT_TRUE(linked(rt)) << c.name;
			ip_rt_put(got);
		} else {
			EXPECT_EQ(atomic_read(&ipv4_dst_ops.entries), entries - 1) << c.name;
		}
		init_net.ipv4.current_rt_cache_rebuild_count = saved;
		rt_cache_flush(&init_net, 0);
	}
	bind_errors.clear();
}

// The emergency collector: a run frees the unreferenced entries too old to
// keep and keeps fresh and held ones; a run sooner than the minimum interval
// does nothing while the cache is below its hard limit; at the limit with
// nothing left to free it reports the overflow.
TEST_F(Cache, GarbageCollectorFreesOldUnusedEntriesAndReportsOverflow)
{
	route_hook_register(hook_add, hook_del, hook_lookup);
	const int elasticity = ip_rt_gc_elasticity, max_size = ip_rt_max_size;
	jiffies = 60000000;
	auto entry = [&](unsigned hash, u32 n, unsigned long age, bool held) {
		rtable *rt = fake_entry(eth, n), *got = nullptr;
		EXPECT_EQ(rt_intern_hash(hash, rt, &got, nullptr), 0);
		got->dst.lastuse = jiffies - age;
		if (!held)
			ip_rt_put(got);
		return got;
	};
	rtable *old_ = entry(20, 1, 400000, false);
	rtable *fresh = entry(21, 2, 0, false);
	rtable *held = entry(22, 3, 400000, true);
	// A goal above the cache size: every entry that may go, goes.
	ip_rt_gc_elasticity = 0;
	const rt_cache_stat before = rt_cache_stats[0];
	hook_log.clear();
	EXPECT_EQ(rt_garbage_collect(&ipv4_dst_ops), 0);
	EXPECT_FALSE(linked(old_));
	EXPECT_TRUE(linked(fresh));
	EXPECT_TRUE(linked(held));
	EXPECT_EQ(hook_log, std::vector<std::string>{"del " + std::to_string(eth->ifindex) + " 0 1.0.0.0"});
	EXPECT_EQ(rt_cache_stats[0].gc_total, before.gc_total + 1);
	EXPECT_EQ(rt_cache_stats[0].gc_goal_miss, before.gc_goal_miss + 1);
	EXPECT_EQ(rt_cache_stats[0].gc_ignored, before.gc_ignored);

	rtable *late = entry(23, 4, 400000, false);
	EXPECT_EQ(rt_garbage_collect(&ipv4_dst_ops), 0);
	EXPECT_EQ(rt_cache_stats[0].gc_ignored, before.gc_ignored + 1);
	EXPECT_TRUE(linked(late));

	// At the hard limit the interval does not hold it back.
	ip_rt_max_size = atomic_read(&ipv4_dst_ops.entries);
	EXPECT_EQ(rt_garbage_collect(&ipv4_dst_ops), 0);
	EXPECT_FALSE(linked(late));
	host_log_take();
	ip_rt_max_size = atomic_read(&ipv4_dst_ops.entries);
	EXPECT_EQ(rt_garbage_collect(&ipv4_dst_ops), 1);
	EXPECT_EQ(host_log_take(), "<4>dst cache overflow\n");
	EXPECT_EQ(rt_cache_stats[0].gc_dst_overflow, before.gc_dst_overflow + 1);
	EXPECT_TRUE(linked(fresh));
	EXPECT_TRUE(linked(held));

	ip_rt_max_size = max_size;
	ip_rt_gc_elasticity = elasticity;
	ip_rt_put(held);
	rt_cache_flush(&init_net, 0);
	// A quiet run puts the collector's age threshold back at its ceiling.
	jiffies = jiffies + (unsigned long)ip_rt_gc_min_interval;
	EXPECT_EQ(rt_garbage_collect(&ipv4_dst_ops), 0);
}

// A chain too long with nothing to evict changes the generation at once
// and moves the next regular change one interval past the planned one.
TEST_F(Cache, OverlongChainChangesTheGenerationAndDefersTheSecretTimer)
{
	unsigned hash = 9;
	jiffies = 700000;
	timer_list &t = init_net.ipv4.rt_secret_timer;
	t.expires = 650000;
	std::vector<rtable *> held;
	for (u32 i = 1; i <= (u32)rt_chain_length_max + 1; i++) {
		rtable *rt = fake_entry(eth, 100 + i), *got = nullptr;
		ASSERT_EQ(rt_intern_hash(hash, rt, &got, nullptr), 0);
		held.push_back(got); // referenced: never a candidate for eviction
	}
	int genid = atomic_read(&init_net.ipv4.rt_genid);
	int rebuilds = init_net.ipv4.current_rt_cache_rebuild_count;
	rtable *rt = fake_entry(eth, 99), *got = nullptr;
	ASSERT_EQ(rt_intern_hash(hash, rt, &got, nullptr), 0);
	EXPECT_NE(atomic_read(&init_net.ipv4.rt_genid), genid);
	EXPECT_EQ(init_net.ipv4.current_rt_cache_rebuild_count, rebuilds + 1);
	EXPECT_EQ(t.expires, 650000ul + (unsigned long)ip_rt_secret_interval);
	EXPECT_EQ(got->rt_genid, atomic_read(&init_net.ipv4.rt_genid));
	held.push_back(got);
	for (rtable *h : held)
		ip_rt_put(h);
	rt_cache_flush(&init_net, 0);
	init_net.ipv4.current_rt_cache_rebuild_count = rebuilds; // caching stays on for later tests
}

// A new secret interval moves a pending generation change by the difference
// (at once when none is left), stops it at 0 and starts a stopped one after
// the full new interval.
TEST_F(Cache, SecretIntervalReschedulesTheGenerationTimer)
{
	timer_list &t = init_net.ipv4.rt_secret_timer;
	const int saved = ip_rt_secret_interval;
	jiffies = 900000;
	struct {
		bool pending;
		unsigned long left; // before the change, when pending
		int old_, new_;
		bool want_pending;
		unsigned long want_left;
	} cases[] = {
		{true, 1000, 600000, 601000, true, 2000}, {true, 1000, 600000, 595000, true, 0},
		{true, 1000, 600000, 0, false, 0},	  {false, 0, 0, 600000, true, 600000},
		{true, 1000, 600000, 600000, true, 1000},
	};
	for (auto &c : cases) {
		del_timer_sync(&t);
		t.expires = jiffies + c.left;
		if (c.pending)
			add_timer(&t);
		ip_rt_secret_interval = c.new_;
		rt_secret_reschedule(c.old_);
		EXPECT_EQ(pending_timers.count(&t), c.want_pending ? 1u : 0u) << c.old_ << "->" << c.new_;
		if (c.want_pending) {
			EXPECT_EQ(t.expires - jiffies, c.want_left) << c.old_ << "->" << c.new_;
		}
	}
	ip_rt_secret_interval = saved;
	del_timer_sync(&t);
}

// A socket's bad news about its route: an obsolete one is let go, one made by
// a redirect or bound to expire leaves the cache, any other is kept.
TEST_F(Cache, NegativeAdviceDropsOnlyObsoleteRedirectedOrExpiringRoutes)
{
	struct {
		short obsolete;
		unsigned flags;
		unsigned long expires;
		bool kept;
	} cases[] = {{0, 0, 0, true}, {1, 0, 0, false}, {0, RTCF_REDIRECTED, 0, false}, {0, 0, 1, false}};
	for (auto &c : cases) {
		rt_cache_flush(&init_net, 0);
		rtable *rt = nullptr;
		ASSERT_EQ(out(&rt, "10.0.0.70"), 0);
		dst_hold(&rt->dst); // the test's own, to look at the entry afterwards
		rt->dst.obsolete = c.obsolete;
		rt->rt_flags |= c.flags;
		rt->dst.expires = c.expires ? jiffies + 1000 : 0;
		dst_entry *got = ipv4_dst_ops.negative_advice(&rt->dst);
		EXPECT_EQ(got, c.kept ? &rt->dst : nullptr) << c.obsolete << c.flags << c.expires;
		EXPECT_EQ(atomic_read(&rt->dst.__refcnt), c.kept ? 2 : 1) << c.obsolete << c.flags << c.expires;
		EXPECT_EQ(linked(rt), c.kept || c.obsolete) << c.obsolete << c.flags << c.expires;
		if (c.obsolete)
			rt->dst.obsolete = 0;
		if (got)
			ip_rt_put(rt);
		ip_rt_put(rt);
	}
}

// A failed link answers host unreachable and makes the route expire now,
// unless it expires sooner already.
TEST_F(Cache, LinkFailureExpiresTheRouteNow)
{
	jiffies = 800000;
	for (unsigned long before : {0ul, 900000ul, 700000ul}) {
		rtable *rt = nullptr;
		ASSERT_EQ(out(&rt, "10.0.0.71"), 0);
		rt->dst.expires = before;
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		skb_dst_set(skb, &rt->dst);
		hook_calls.clear();
		ipv4_dst_ops.link_failure(skb);
		EXPECT_EQ(hook_calls, std::vector<std::string>{"icmp 3/1"});
		EXPECT_EQ(rt->dst.expires, before && before < jiffies ? before : jiffies) << before;
		rt->dst.expires = 0;
		skb_dst_drop(skb);
		kfree_skb(skb);
	}
}

// A lower path MTU is taken from 68 up, raised to the minimum and locked
// below it; a value not below the current MTU changes nothing.
TEST_F(Cache, PathMtuUpdatesOnlyLowerTheMtu)
{
	struct {
		u32 mtu, want;
		bool locked, expires;
	} cases[] = {{67, 1500, false, false}, {1500, 1500, false, false}, {1600, 1500, false, false},
		     {68, 552, true, true},	   {300, 552, true, true},	     {1400, 1400, false, true}};
	for (auto &c : cases) {
		rt_cache_flush(&init_net, 0);
		rtable *rt = nullptr;
		ASSERT_EQ(out(&rt, "10.0.0.72"), 0);
		ASSERT_EQ(dst_mtu(&rt->dst), 1500u);
		ipv4_dst_ops.update_pmtu(&rt->dst, c.mtu);
		EXPECT_EQ(dst_mtu(&rt->dst), c.want) << c.mtu;
		EXPECT_EQ(dst_metric_locked(&rt->dst, RTAX_MTU), c.locked) << c.mtu;
		EXPECT_EQ(rt->dst.expires != 0, c.expires) << c.mtu;
		ip_rt_put(rt);
	}
}

// A route message shows what the destination's peer record holds.
TEST_F(Cache, RouteMessageCarriesThePeerRecord)
{
	rtable *rt = nullptr;
	ASSERT_EQ(out(&rt, "10.0.0.7"), 0);
	static inet_peer peer;
	peer.ip_id_count = 4242;
	peer.tcp_ts = 777;
	peer.tcp_ts_stamp = seconds_now - 5;
	rt->peer = &peer;
	rtmsg rtm{};
	rtm.rtm_family = 2;
	req r(RTM_GETROUTE, 0, &rtm, sizeof(rtm));
	r.u32a(RTA_DST, ip("10.0.0.7"));
	last_cacheinfo = {};
	ASSERT_EQ(call(r), 0);
	EXPECT_EQ(last_cacheinfo.id, 4242u);
	EXPECT_EQ(last_cacheinfo.ts, 777u);
	EXPECT_EQ(last_cacheinfo.tsage, 5u);
	rt->peer = nullptr;
	ip_rt_put(rt);
}

TEST_F(Cache, RouteQueryAnswersOrRefuses)
{
	rtmsg rtm{};
	rtm.rtm_family = 2;
	{
		req r(RTM_GETROUTE, 0, &rtm, sizeof(rtm));
		r.u32a(RTA_DST, ip("10.0.0.1"));
		notices.clear();
		ASSERT_EQ(call(r), 0);
		ASSERT_EQ(notices.size(), 1u);
		auto *h = (nlmsghdr *)notices[0].msg.data();
		EXPECT_EQ(h->nlmsg_type, RTM_NEWROUTE);
		auto *m = (rtmsg *)nlmsg_data(h);
		EXPECT_EQ(m->rtm_dst_len, 32);
		EXPECT_EQ(m->rtm_type, RTN_LOCAL);
		EXPECT_TRUE(m->rtm_flags & RTM_F_CLONED);
		nla_header *oif = nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), RTA_OIF);
		ASSERT_TRUE(oif);
		EXPECT_EQ((int)nla_get_u32(oif), init_net.loopback_dev->ifindex);
	}
	{
		req r(RTM_GETROUTE, 0, &rtm, sizeof(rtm));
		r.u32a(RTA_DST, ip("99.0.0.1"));
		EXPECT_EQ(call(r), -ENETUNREACH);
	}
	{
		req r(RTM_GETROUTE, 0, &rtm, sizeof(rtm));
		r.u32a(RTA_DST, ip("10.0.0.1")).u32a(RTA_IIF, 999);
		EXPECT_EQ(call(r), -ENODEV);
	}
	{
		req r(RTM_GETROUTE, 0, &rtm, 4);
		EXPECT_EQ(call(r), -EINVAL);
	}
	{
		// As received: the error entry of an unroutable packet refuses.
		IN_DEV_CONF_GET(__in_dev_get_rtnl(eth), FORWARDING) = 1;
		req r(RTM_GETROUTE, 0, &rtm, sizeof(rtm));
		r.u32a(RTA_DST, ip("99.0.0.1")).u32a(RTA_SRC, ip("10.0.0.9")).u32a(RTA_IIF, (u32)eth->ifindex);
		EXPECT_EQ(call(r), -ENETUNREACH);
	}
	{
		// A query that asks to be notified makes its entry valuable.
		rtmsg notify = rtm;
		notify.rtm_flags = RTM_F_NOTIFY;
		req r(RTM_GETROUTE, 0, &notify, sizeof(notify));
		r.u32a(RTA_DST, ip("10.0.0.3"));
		ASSERT_EQ(call(r), 0);
		rtable *rt = nullptr;
		ASSERT_EQ(out(&rt, "10.0.0.3"), 0);
		EXPECT_TRUE(rt->rt_flags & RTCF_NOTIFY);
		ip_rt_put(rt);
	}
}

// The namespace's "flush": the binary call takes exactly an int, a negative
// delay only changes the generation, 0 also sweeps; the text file cannot be
// read.
TEST_F(Cache, FlushSysctlInvalidatesAndSweeps)
{
	sysctl_table *t = init_net.ipv4.route_hdr->registered_table;
	ASSERT_STREQ(t->name, "flush");
	rtable *rt = nullptr;
	ASSERT_EQ(out(&rt, "10.0.0.80"), 0);
	int gen = atomic_read(&init_net.ipv4.rt_genid), delay = -1;
	EXPECT_EQ(t->strategy(t, nullptr, nullptr, &delay, 2), -EINVAL);
	EXPECT_EQ(atomic_read(&init_net.ipv4.rt_genid), gen);
	EXPECT_EQ(t->strategy(t, nullptr, nullptr, &delay, sizeof(delay)), 0);
	EXPECT_NE(atomic_read(&init_net.ipv4.rt_genid), gen);
	EXPECT_TRUE(linked(rt));
	delay = 0;
	EXPECT_EQ(t->strategy(t, nullptr, nullptr, &delay, sizeof(delay)), 0);
	EXPECT_FALSE(linked(rt));
	ip_rt_put(rt);

	char buf[4] = "0";
	size_t len = 1;
	loff_t pos = 0;
	gen = atomic_read(&init_net.ipv4.rt_genid);
	EXPECT_EQ(t->handler(t, 0, buf, &len, &pos), -EINVAL);
	EXPECT_EQ(atomic_read(&init_net.ipv4.rt_genid), gen);
	EXPECT_EQ(t->handler(t, 1, buf, &len, &pos), 0);
	EXPECT_NE(atomic_read(&init_net.ipv4.rt_genid), gen);
}

// A device going away hands its routes' address records to the loopback
// device; the loopback device's own routes keep theirs.
TEST_F(Cache, DeviceDownMovesTheAddressRecordToLoopback)
{
	rtable *rt = nullptr, *local = nullptr;
	ASSERT_EQ(out(&rt, "10.0.0.90"), 0);
	ASSERT_EQ(out(&local, "10.0.0.1"), 0);
	ASSERT_EQ(rt->idev, __in_dev_get_rtnl(eth));
	in_device *lo_idev = __in_dev_get_rtnl(init_net.loopback_dev);
	ASSERT_EQ(local->idev, lo_idev);
	ipv4_dst_ops.ifdown(&rt->dst, eth2, 0);
	EXPECT_EQ(rt->idev, __in_dev_get_rtnl(eth));
	ipv4_dst_ops.ifdown(&rt->dst, eth, 0);
	EXPECT_EQ(rt->idev, lo_idev);
	ipv4_dst_ops.ifdown(&local->dst, init_net.loopback_dev, 0);
	EXPECT_EQ(local->idev, lo_idev);
	ip_rt_put(rt);
	ip_rt_put(local);
}

TEST_F(Cache, ExpiryPassFreesAgedUnusedEntries)
{
	rtable *rt = nullptr;
	ASSERT_EQ(out(&rt, "10.0.0.40"), 0);
	ip_rt_put(rt);
	int before = atomic_read(&ipv4_dst_ops.entries);
	rt_check_expire(); // the next pass counts from here
	jiffies = jiffies + (unsigned long)ip_rt_gc_timeout * 3;
	rt_check_expire();
	EXPECT_LT(atomic_read(&ipv4_dst_ops.entries), before);
	EXPECT_GE(rt_chain_length_max, ip_rt_gc_elasticity);
}

// Behind a kept entry the pass allows half the timeout; an unused entry aged
// past that goes unless it is valuable, and one with an expiry time stays
// exactly until then.
TEST_F(Cache, ExpiryPassKeepsValuableEntriesLonger)
{
	const unsigned long t = (unsigned long)ip_rt_gc_timeout;
	struct {
		unsigned flags;
		long expires_in; // from the pass, 0 for none
		bool kept;
	} cases[] = {{0, 0, false}, {RTCF_NOTIFY, 0, true}, {RTCF_REDIRECTED, 0, true}, {0, 10, true}, {0, -1, false}};
	for (auto &c : cases) {
		rt_cache_flush(&init_net, 0);
		rt_check_expire(); // the next pass counts from here
		jiffies = jiffies + t; // so it visits every bucket
		rtable *victim = fake_entry(eth, 1), *got = nullptr, *holder = nullptr;
		victim->rt_flags |= c.flags;
		victim->dst.expires = c.expires_in ? jiffies + (unsigned long)c.expires_in : 0;
		ASSERT_EQ(rt_intern_hash(11, victim, &got, nullptr), 0);
		victim->dst.lastuse = jiffies - t * 3 / 4;
		ip_rt_put(got);
		ASSERT_EQ(rt_intern_hash(11, fake_entry(eth, 2), &holder, nullptr), 0);
		ASSERT_EQ(rt_hash_table[11].chain, holder);
		rt_check_expire();
		EXPECT_EQ(linked(victim), c.kept) << c.flags << " " << c.expires_in;
		EXPECT_TRUE(linked(holder));
		ip_rt_put(holder);
	}
	rt_cache_flush(&init_net, 0);
}

// Entries that differ only outside (destination, source, input interface)
// count once towards the chain length the pass derives its limit from.
TEST_F(Cache, ExpiryPassCountsEqualHashInputsOnce)
{
	rt_cache_flush(&init_net, 0);
	rt_check_expire();
	std::vector<rtable *> held;
	for (unsigned h = 0; h <= rt_hash_mask; h++)
		for (u8 tos : {0, 4, 8}) {
			rtable *rt = fake_entry(eth, h + 1), *got = nullptr;
			rt->fl.fl4_tos = tos;
			ASSERT_EQ(rt_intern_hash(h, rt, &got, nullptr), 0);
			held.push_back(got);
		}
	const int elasticity = ip_rt_gc_elasticity, limit = rt_chain_length_max;
	ip_rt_gc_elasticity = 0;
	jiffies = jiffies + (unsigned long)ip_rt_gc_timeout;
	rt_check_expire();
	EXPECT_EQ(rt_chain_length_max, 1); // every chain one entry long, no spread
	ip_rt_gc_elasticity = elasticity;
	rt_chain_length_max = limit;
	for (rtable *rt : held)
		ip_rt_put(rt);
	rt_cache_flush(&init_net, 0);
}

} // namespace

namespace {

TEST_F(Cache, FragmentationNeededLowersThePathMtu)
{
	struct {
		unsigned short new_mtu;
		unsigned expect;
		bool locked;
		unsigned short tot_len = 1500;
	} cases[] = {{0, 576, false}, {1400, 1400, false}, {300, 552, true}, {1600, 1492, false}, {1600, 576, false, 1492}};
	for (auto &c : cases) {
		rt_cache_flush(&init_net, 0);
		rtable *rt = nullptr;
		ASSERT_EQ(out(&rt, "10.0.0.50"), 0);
		ASSERT_EQ(dst_mtu(&rt->dst), 1500u);
		iphdr iph{};
		iph.ihl = 5;
		iph.tot_len = htons(c.tot_len);
		iph.saddr = ip("10.0.0.1");
		iph.daddr = ip("10.0.0.50");
		unsigned short est = ip_rt_frag_needed(&init_net, &iph, c.new_mtu, eth);
		EXPECT_EQ(dst_mtu(&rt->dst), c.expect) << c.new_mtu;
		EXPECT_EQ(est, c.expect) << c.new_mtu;
		EXPECT_EQ(dst_metric_locked(&rt->dst, RTAX_MTU), c.locked) << c.new_mtu;
		EXPECT_NE(rt->dst.expires, 0ul);
		ip_rt_put(rt);
	}
}

TEST_F(Cache, RedirectsAreRateLimitedPerRoute)
{
	IN_DEV_CONF_GET(__in_dev_get_rtnl(eth), FORWARDING) = 1;
	rtable *rt = nullptr;
	ASSERT_EQ(in(&rt, "10.0.0.60", "10.0.0.9", eth), 0);
	hook_calls.clear();
	jiffies = 1000000;
	auto send = [&] {
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		dst_hold(&rt->dst);
		skb_dst_set(skb, &rt->dst);
		ip_rt_send_redirect(skb);
		skb_dst_drop(skb);
		kfree_skb(skb);
	};
	for (int k = 0; k < 10; k++) {
		jiffies = jiffies + ((unsigned long)ip_rt_redirect_load << k) + 1;
		send();
	}
	EXPECT_EQ(hook_calls.size(), 9u);
	jiffies = jiffies + (unsigned long)ip_rt_redirect_silence + 1;
	send();
	EXPECT_EQ(hook_calls.size(), 10u);
	EXPECT_EQ(hook_calls.back(), "icmp 5/1");
	ip_rt_put(rt);
}

// A redirect moves an output route to the new gateway only once that
// gateway's neighbour is known; a copy it cannot use is freed, and the old
// route stays in use.
TEST_F(Cache, RedirectReplacesTheRouteOnlyForAReachableGateway)
{
	req r = route_req(RTM_NEWROUTE, "10.5.0.0", 16);
	r.u32a(RTA_GATEWAY, ip("10.0.0.254")).u32a(RTA_OIF, (u32)eth->ifindex);
	ASSERT_EQ(call(r), 0);
	rtable *rt = nullptr;
	ASSERT_EQ(out(&rt, "10.5.0.9"), 0);
	ASSERT_EQ(rt->rt_gateway, ip("10.0.0.254"));
	int entries = atomic_read(&ipv4_dst_ops.entries);
	auto redirect = [&] { ip_rt_redirect(ip("10.0.0.254"), ip("10.5.0.9"), ip("10.0.0.253"), ip("10.0.0.1"), eth); };

	redirect();
	EXPECT_EQ(atomic_read(&ipv4_dst_ops.entries), entries);
	rtable *same = nullptr;
	ASSERT_EQ(out(&same, "10.5.0.9"), 0);
	EXPECT_EQ(same, rt);
	ip_rt_put(same);

	// The new route keeps the destination's peer record, with a reference.
	static inet_peer peer;
	atomic_set(&peer.refcnt, 1);
	rt->peer = &peer;
	static neighbour gw_neigh;
	gw_neigh.nud_state = NUD_REACHABLE;
	bind_neighbour = &gw_neigh;
	redirect();
	rtable *moved = nullptr;
	ASSERT_EQ(out(&moved, "10.5.0.9"), 0);
	EXPECT_NE(moved, rt);
	EXPECT_EQ(moved->rt_gateway, ip("10.0.0.253"));
	EXPECT_TRUE(moved->rt_flags & RTCF_REDIRECTED);
	EXPECT_EQ(moved->peer, &peer);
	EXPECT_EQ(atomic_read(&peer.refcnt), 2);
	bind_neighbour = nullptr;
	moved->peer = rt->peer = nullptr;
	ip_rt_put(moved);
	ip_rt_put(rt);
}

} // namespace

namespace {

// A redirect that names no usable gateway, or arrives where redirects are
// not accepted, changes nothing; with log_martians on it is logged with the
// advised path.
TEST_F(Cache, RefusedRedirectsLeaveTheRouteAndAreLoggedWithMartians)
{
	req r = route_req(RTM_NEWROUTE, "10.5.0.0", 16);
	r.u32a(RTA_GATEWAY, ip("10.0.0.254")).u32a(RTA_OIF, (u32)eth->ifindex);
	ASSERT_EQ(call(r), 0);
	in_device *in_dev = __in_dev_get_rtnl(eth);
	static neighbour gw_neigh;
	gw_neigh.nud_state = NUD_REACHABLE;
	bind_neighbour = &gw_neigh;
	// Off-link gateways count only on a medium not shared with other subnets.
	const int dev_shared = IN_DEV_CONF_GET(in_dev, SHARED_MEDIA);
	const int all_shared = IPV4_DEVCONF_ALL(&init_net, SHARED_MEDIA);
	IN_DEV_CONF_GET(in_dev, SHARED_MEDIA) = IPV4_DEVCONF_ALL(&init_net, SHARED_MEDIA) = 0;
	const struct {
		const char *new_gw;
		bool accept;
	} cases[] = {
		{"10.0.0.254", true}, {"255.255.255.255", true}, {"224.0.0.9", true},
		{"0.1.2.3", true},    {"10.9.9.9", true},	 {"10.0.0.253", false},
	};
	for (int martians = 0; martians <= 1; martians++) {
		IN_DEV_CONF_GET(in_dev, LOG_MARTIANS) = martians;
		for (const auto &c : cases) {
			const int dev_accept = IN_DEV_CONF_GET(in_dev, ACCEPT_REDIRECTS);
			const int all_accept = IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS);
			if (!c.accept)
				IN_DEV_CONF_GET(in_dev, ACCEPT_REDIRECTS) = IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS) = 0;
			rtable *rt = nullptr, *after = nullptr;
			ASSERT_EQ(out(&rt, "10.5.0.9"), 0);
			host_log_take();
			ip_rt_redirect(ip("10.0.0.254"), ip("10.5.0.9"), ip(c.new_gw), ip("10.0.0.1"), eth);
			const std::string want = martians ? std::string("<6>Redirect from 10.0.0.254 on eth0 about ") + c.new_gw +
								    " ignored.\n  Advised path = 10.0.0.1 -> 10.5.0.9\n"
							  : "";
			EXPECT_EQ(host_log_take(), want) << c.new_gw;
			ASSERT_EQ(out(&after, "10.5.0.9"), 0);
			EXPECT_EQ(after, rt) << c.new_gw;
			EXPECT_EQ(after->rt_gateway, ip("10.0.0.254")) << c.new_gw;
			ip_rt_put(after);
			ip_rt_put(rt);
			IN_DEV_CONF_GET(in_dev, ACCEPT_REDIRECTS) = dev_accept;
			IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS) = all_accept;
		}
	}
	// The same setup takes an on-link gateway where redirects are accepted.
	ip_rt_redirect(ip("10.0.0.254"), ip("10.5.0.9"), ip("10.0.0.253"), ip("10.0.0.1"), eth);
	EXPECT_EQ(host_log_take(), "");
	rtable *moved = nullptr;
	ASSERT_EQ(out(&moved, "10.5.0.9"), 0);
	EXPECT_EQ(moved->rt_gateway, ip("10.0.0.253"));
	ip_rt_put(moved);
	IN_DEV_CONF_GET(in_dev, LOG_MARTIANS) = 0;
	IN_DEV_CONF_GET(in_dev, SHARED_MEDIA) = dev_shared;
	IPV4_DEVCONF_ALL(&init_net, SHARED_MEDIA) = all_shared;
	bind_neighbour = nullptr;
	rt_cache_flush(&init_net, 0);
}

} // namespace

namespace {

// An impossible source is counted always and, with log_martians on, logged
// with the link-layer header when the packet has one.
TEST_F(Cache, MartianSourceIsLoggedWithTheLinkHeader)
{
	in_device *in_dev = __in_dev_get_rtnl(eth);
	const unsigned short hard_header_len = eth->hard_header_len;
	eth->hard_header_len = 4;
	const std::string line = "<4>martian source 10.0.0.1 from 127.0.0.1, on dev eth0\n";
	const struct {
		int martians;
		bool mac;
		std::string want;
	} cases[] = {
		{0, true, ""},
		{1, false, line},
		{1, true, line + "<4>ll header: 0a:1b:2c:3d\n"},
	};
	for (const auto &c : cases) {
		IN_DEV_CONF_GET(in_dev, LOG_MARTIANS) = c.martians;
		sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 16);
		if (c.mac) {
			memcpy(skb_put(skb, 4), "\x0a\x1b\x2c\x3d", 4);
			skb_reset_mac_header(skb);
			skb_pull(skb, 4);
		}
		skb_reset_network_header(skb);
		memset(skb_put(skb, sizeof(iphdr)), 0, sizeof(iphdr));
		skb->protocol = htons(0x0800);
		skb->dev = eth;
		const unsigned before = rt_cache_stats[0].in_martian_src;
		host_log_take();
		EXPECT_EQ(ip_route_input(skb, ip("10.0.0.1"), ip("127.0.0.1"), 0, eth), -EINVAL);
		EXPECT_EQ(host_log_take(), c.want) << c.martians << c.mac;
		EXPECT_EQ(rt_cache_stats[0].in_martian_src, before + 1);
		kfree_skb_dst(skb);
	}
	IN_DEV_CONF_GET(in_dev, LOG_MARTIANS) = 0;
	eth->hard_header_len = hard_header_len;
}

} // namespace

namespace {

// A dump of the cache spans several replies: every current entry of the
// namespace is sent exactly once wherever a reply cuts a chain, and an
// entry of an old generation is left out.
TEST_F(Cache, CacheDumpResumesWhereItStopped)
{
	rt_cache_flush(&init_net, 0);
	std::vector<rtable *> held;
	std::multiset<u32> want;
	u32 n = 1;
	for (unsigned hash : {30u, 31u, 200u}) {
		for (int i = 0; i < 5; i++, n++) {
			rtable *rt = fake_entry(eth, htonl(0x0a070000u + n)), *got = nullptr;
			ASSERT_EQ(rt_intern_hash(hash, rt, &got, nullptr), 0);
			held.push_back(got);
			want.insert(got->rt_dst = got->fl.fl4_dst);
		}
	}
	rtable *stale = held[7];
	want.erase(want.find(stale->rt_dst));
	stale->rt_genid--;
	rtmsg rtm{};
	rtm.rtm_family = 2;
	rtm.rtm_flags = RTM_F_CLONED;
	std::multiset<u32> got;
	const auto msgs = dump(RTM_GETROUTE, &rtm, sizeof(rtm));
	EXPECT_GT(msgs.size(), 3u);
	for (const auto &m : msgs) {
		auto *h = (nlmsghdr *)m.data();
		ASSERT_EQ(h->nlmsg_type, RTM_NEWROUTE);
		EXPECT_TRUE(h->nlmsg_flags & NLM_F_MULTI);
		nla_header *dst = nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), RTA_DST);
		ASSERT_TRUE(dst);
		got.insert(nla_get_u32(dst));
	}
	EXPECT_EQ(got, want);
	stale->rt_genid++;
	for (rtable *rt : held)
		ip_rt_put(rt);
	rt_cache_flush(&init_net, 0);
}

} // namespace

namespace {

// The redirect that uses up a route's allowance names the host that keeps
// ignoring them, once, and only under log_martians.
TEST_F(Cache, HostIgnoringRedirectsIsNamedOnce)
{
	in_device *in_dev = __in_dev_get_rtnl(eth);
	IN_DEV_CONF_GET(in_dev, FORWARDING) = 1;
	for (int martians = 0; martians <= 1; martians++) {
		IN_DEV_CONF_GET(in_dev, LOG_MARTIANS) = martians;
		rt_cache_flush(&init_net, 0);
		rtable *rt = nullptr;
		ASSERT_EQ(in(&rt, "10.0.0.60", "10.0.0.9", eth), 0);
		jiffies = 3000000;
		host_log_take();
		std::string log;
		for (int k = 0; k < 12; k++) {
			jiffies = jiffies + ((unsigned long)ip_rt_redirect_load << k) + 1;
			sk_buff *skb = alloc_skb(64, GFP_KERNEL);
			dst_hold(&rt->dst);
			skb_dst_set(skb, &rt->dst);
			ip_rt_send_redirect(skb);
			skb_dst_drop(skb);
			kfree_skb(skb);
			log += host_log_take();
		}
		const std::string want = "<4>host 10.0.0.9/if" + std::to_string(eth->ifindex) +
					 " ignores redirects for 10.0.0.60 to 10.0.0.60.\n";
		EXPECT_EQ(log, martians ? want : "");
		ip_rt_put(rt);
	}
	IN_DEV_CONF_GET(in_dev, LOG_MARTIANS) = 0;
	rt_cache_flush(&init_net, 0);
}

} // namespace
