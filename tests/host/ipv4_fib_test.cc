// The FIB as tables of prefixes: longest match, priorities, TOS, route
// types, several tables chosen by rules, next-hop sharing, zone growth,
// multipath credits, reverse-path checks and the refused requests.
#include "ipv4_route_env.h"

#include <set>
#include <string>
#include <vector>
#include "net/fib_rules.h"
#include "net/ipv4/fib_lookup.h"
#include "net/neighbour.h"
#include "vorix/errno.h"
#include "vorix/fib_rules_abi.h"

using namespace ipv4env;

namespace {

struct Fib : ::testing::Test {
	net_device *a = nullptr, *b = nullptr, *c = nullptr;
	void SetUp() override
	{
		boot();
		a = add_dev("ethA", IFF_BROADCAST);
		b = add_dev("ethB", IFF_BROADCAST);
		c = add_dev("ethC", IFF_BROADCAST);
		for (auto [d, addr] : {std::pair{a, "10.255.1.1"}, {b, "10.255.2.1"}, {c, "10.255.3.1"}}) {
			dev_up(d);
			req r = addr_req(RTM_NEWADDR, d, addr, 24);
			ASSERT_EQ(call(r), 0);
		}
		notices.clear();
	}
	void TearDown() override
	{
		clear_devices();
		flush_static();
	}
	// Static routes live in records not tied to these devices when they
	// have none: remove them explicitly.
	void flush_static()
	{
		// The tables that tests here add static routes to, and the default table. The local table
		// is left out, as its routes come with the addresses.
		for (u32 t : {100u, 300u, (u32)RT_TABLE_MAIN, (u32)RT_TABLE_DEFAULT}) {
			fib_table *tb = fib_get_table(&init_net, t);
			if (!tb)
				continue;
			// Each round takes the first route the walk meets, copies its selectors and deletes it
			// after the walk has ended, so a walk never continues over an entry that was just
			// freed. The next round starts again from the front.
			for (;;) {
				fib_config cfg{};
				bool removed = false;
				fib_hash_walk(
					tb,
					[](void *arg, u32 prefix, u32 mask, fib_alias *fa) {
						auto *cfg = (fib_config *)arg;
						cfg->fc_dst = prefix;
						cfg->fc_dst_len = (u8)inet_mask_len(mask);
						cfg->fc_tos = fa->fa_tos;
						cfg->fc_type = fa->fa_type;
						// RT_SCOPE_NOWHERE stands for any scope in a deletion, so the scope need
						// not be copied.
						cfg->fc_scope = RT_SCOPE_NOWHERE;
						cfg->fc_priority = fa->fa_info->fib_priority;
						return 1;
					},
					&cfg);
				// cfg starts zeroed in each round, so a type still 0 means that the walk found
				// nothing.
				if (cfg.fc_type) {
					cfg.nl_net = &init_net;
					removed = tb->tb_delete(tb, &cfg) == 0;
				}
				// Ends the loop on an empty table and also when a deletion fails; otherwise the
				// same route would be found again without end.
				if (!removed)
					break;
			}
		}
		notices.clear();
	}
	// Sends one route request and returns its result. A null device or gateway or a priority of 0
	// leaves that attribute out, which in a deletion means it is not compared. The TOS has no
	// attribute and is written into the rtmsg in the buffer.
	int route(int type, const char *dst, int plen, net_device *dev, const char *gw = nullptr, u32 prio = 0,
		  u32 table = RT_TABLE_MAIN, unsigned flags = NLM_F_CREATE, int rtype = RTN_UNICAST, u8 tos = 0)
	{
		req r = route_req(type, dst, plen, flags, table, rtype);
		((rtmsg *)(r.buf + NLMSG_HDRLEN))->rtm_tos = tos;
		if (dev)
			r.u32a(RTA_OIF, (u32)dev->ifindex);
		if (gw)
			r.u32a(RTA_GATEWAY, ip(gw));
		if (prio)
			r.u32a(RTA_PRIORITY, prio);
		return call(r);
	}
};

TEST_F(Fib, LongestPrefixWins)
{
	ASSERT_EQ(route(RTM_NEWROUTE, "10.0.0.0", 8, a), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "10.1.0.0", 16, b), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "10.1.2.0", 24, c), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "0.0.0.0", 0, a, "10.255.1.254"), 0);
	const std::pair<const char *, const char *> cases[] = {
		{"10.1.2.3", "1/24 ethC"},	  {"10.1.3.3", "1/16 ethB"},
		{"10.7.7.7", "1/8 ethA"},	  {"11.0.0.1", "1/0 ethA via 10.255.1.254"},
		{"10.1.2.255", "1/24 ethC"}, {"10.255.2.9", "1/24 ethB"},
	};
	for (auto &[d, want] : cases)
		EXPECT_EQ(lookup(RT_TABLE_MAIN, d), want) << d;
	// Given without a device: prefix and table are enough to find the route. The next shorter
	// prefix then takes over.
	ASSERT_EQ(route(RTM_DELROUTE, "10.1.2.0", 24, nullptr), 0);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "10.1.2.3"), "1/16 ethB");
}

TEST_F(Fib, LowerPriorityNumberWinsAndDeletionFallsBack)
{
	// The worse route goes in first, so that the answer below cannot come from the order of
	// insertion.
	ASSERT_EQ(route(RTM_NEWROUTE, "20.0.0.0", 8, b, nullptr, 20), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "20.0.0.0", 8, a, nullptr, 10), 0);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "20.1.1.1"), "1/8 ethA");
	// Names priority 10, so of the two routes with this prefix the preferred one goes and the one
	// with 20 is left.
	req r = route_req(RTM_DELROUTE, "20.0.0.0", 8);
	r.u32a(RTA_PRIORITY, 10);
	ASSERT_EQ(call(r), 0);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "20.1.1.1"), "1/8 ethB");
}

TEST_F(Fib, TosRoutesMatchOnlyTheirTos)
{
	ASSERT_EQ(route(RTM_NEWROUTE, "30.0.0.0", 8, a), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "30.0.0.0", 8, b, nullptr, 0, RT_TABLE_MAIN, NLM_F_CREATE, RTN_UNICAST, 0x10),
		  0);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "30.1.1.1", "0.0.0.0", 0x10), "1/8 ethB");
	// 0x08 has no route of its own, so the route with TOS 0 in the same prefix serves it; 0x10 is
	// not taken for it.
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "30.1.1.1", "0.0.0.0", 0x08), "1/8 ethA");
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "30.1.1.1"), "1/8 ethA");
}

TEST_F(Fib, ErrorTypesAnswerTheirErrors)
{
	// The expected strings are negative errno values: -113 is EHOSTUNREACH, -13 EACCES and -22
	// EINVAL. The route is found, and its type makes the lookup fail, unlike the "1" of a miss.
	const std::tuple<const char *, int, const char *> cases[] = {
		{"40.0.0.0", RTN_UNREACHABLE, "-113"},
		{"41.0.0.0", RTN_PROHIBIT, "-13"},
		{"42.0.0.0", RTN_BLACKHOLE, "-22"},
	};
	for (auto &[d, type, want] : cases) {
		ASSERT_EQ(route(RTM_NEWROUTE, d, 8, nullptr, nullptr, 0, RT_TABLE_MAIN, NLM_F_CREATE, type), 0) << d;
		std::string probe = std::string(d).replace(std::string(d).find(".0.0.0"), 6, ".3.2.1");
		EXPECT_EQ(lookup(RT_TABLE_MAIN, probe.c_str()), want) << d;
	}
	// An error type may not name a next hop.
	EXPECT_EQ(route(RTM_NEWROUTE, "43.0.0.0", 8, a, nullptr, 0, RT_TABLE_MAIN, NLM_F_CREATE, RTN_UNREACHABLE),
		  -EINVAL);
}

TEST_F(Fib, InsertFlagsDecideDuplicates)
{
	ASSERT_EQ(route(RTM_NEWROUTE, "50.0.0.0", 8, a), 0);
	EXPECT_EQ(route(RTM_NEWROUTE, "50.0.0.0", 8, a, nullptr, 0, RT_TABLE_MAIN, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
	// Without NLM_F_EXCL an identical route is still refused; the flag matters for routes that
	// differ, as the one through ethC next.
	EXPECT_EQ(route(RTM_NEWROUTE, "50.0.0.0", 8, a), -EEXIST);
	// Exclusive: any route of that prefix, TOS and priority is in the way.
	EXPECT_EQ(route(RTM_NEWROUTE, "50.0.0.0", 8, c, nullptr, 0, RT_TABLE_MAIN, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
	// Replacing a route with the same data succeeds and changes nothing.
	EXPECT_EQ(route(RTM_NEWROUTE, "50.0.0.0", 8, a, nullptr, 0, RT_TABLE_MAIN, NLM_F_CREATE | NLM_F_REPLACE), 0);
	notices.clear();
	EXPECT_EQ(route(RTM_NEWROUTE, "50.0.0.0", 8, b, nullptr, 0, RT_TABLE_MAIN, NLM_F_CREATE | NLM_F_REPLACE), 0);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "50.1.1.1"), "1/8 ethB");
	// Listeners learn that the route took another's place.
	ASSERT_EQ(notices.size(), 1u);
	EXPECT_EQ(notices[0].type, RTM_NEWROUTE);
	EXPECT_EQ(((const nlmsghdr *)notices[0].msg.data())->nlmsg_flags, NLM_F_REPLACE);
	notices.clear();
	ASSERT_EQ(route(RTM_NEWROUTE, "52.0.0.0", 8, a), 0);
	ASSERT_EQ(notices.size(), 1u);
	EXPECT_EQ(((const nlmsghdr *)notices[0].msg.data())->nlmsg_flags, 0);
	// Without NLM_F_CREATE a request may change an existing route but not add one.
	EXPECT_EQ(route(RTM_NEWROUTE, "51.0.0.0", 8, a, nullptr, 0, RT_TABLE_MAIN, 0), -ENOENT);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "51.1.1.1"), "1");
}

TEST_F(Fib, BadRoutesAreRefused)
{
	EXPECT_EQ(route(RTM_NEWROUTE, "10.1.0.0", 8, a), -EINVAL); // host bits set
	EXPECT_EQ(route(RTM_NEWROUTE, "10.0.0.0", 33, a), -EINVAL);
	EXPECT_EQ(route(RTM_NEWROUTE, "60.0.0.0", 8, nullptr, "99.9.9.9"), -ESRCH); // the gateway's lookup
	{
		req r = route_req(RTM_NEWROUTE, "61.0.0.0", 8);
		r.u32a(RTA_OIF, (u32)a->ifindex);
		unsigned char mx[8] = {8, 0, 14, 0, 1, 0, 0, 0}; // metric type 14
		r.raw(RTA_METRICS, mx, sizeof(mx));
		EXPECT_EQ(call(r), -EINVAL);
	}
	{
		req r = route_req(RTM_NEWROUTE, "62.0.0.0", 8);
		r.u32a(RTA_OIF, 999);
		EXPECT_EQ(call(r), -ENODEV);
	}
	{
		req r = route_req(RTM_NEWROUTE, "63.0.0.0", 8, NLM_F_CREATE, RT_TABLE_MAIN, 12);
		EXPECT_EQ(call(r), -EINVAL);
	}
	{
		// One byte of payload is less than an rtmsg, so the request has to be refused before its
		// fields are read.
		req r(RTM_NEWROUTE, NLM_F_CREATE, "\2", 1);
		EXPECT_EQ(call(r), -EINVAL);
	}
	EXPECT_EQ(route(RTM_DELROUTE, "64.0.0.0", 8, nullptr), -ESRCH);
	// No table 4000 exists, and a deletion answers that as it does a missing route.
	EXPECT_EQ(route(RTM_DELROUTE, "64.0.0.0", 8, nullptr, nullptr, 0, 4000), -ESRCH);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "60.1.1.1"), "1");
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "61.1.1.1"), "1");
}

TEST_F(Fib, OnlinkGatewayNeedsOnlyAnUpInterface)
{
	req r = route_req(RTM_NEWROUTE, "65.0.0.0", 8);
	((rtmsg *)(r.buf + NLMSG_HDRLEN))->rtm_flags = RTNH_F_ONLINK;
	r.u32a(RTA_OIF, (u32)a->ifindex).u32a(RTA_GATEWAY, ip("99.9.9.9"));
	EXPECT_EQ(call(r), 0);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "65.1.1.1"), "1/8 ethA via 99.9.9.9");
}

TEST_F(Fib, EqualNextHopsShareOneRecord)
{
	// The counter is global and already includes the device routes, so the test looks at
	// differences. Both prefixes have the same next hop and add one record between them; it lives
	// until the second route is gone.
	unsigned before = fib_info_cnt;
	ASSERT_EQ(route(RTM_NEWROUTE, "70.0.0.0", 8, a, "10.255.1.7"), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "71.0.0.0", 8, a, "10.255.1.7"), 0);
	EXPECT_EQ(fib_info_cnt, before + 1);
	ASSERT_EQ(route(RTM_DELROUTE, "70.0.0.0", 8, nullptr), 0);
	EXPECT_EQ(fib_info_cnt, before + 1);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "71.1.1.1"), "1/8 ethA via 10.255.1.7");
	ASSERT_EQ(route(RTM_DELROUTE, "71.0.0.0", 8, nullptr), 0);
	EXPECT_EQ(fib_info_cnt, before);
}

TEST_F(Fib, ZoneGrowsPastTwiceItsBuckets)
{
	fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	char d[32];
	int before = 0;
	// The /24 zone already holds the three device subnets.
	for (int i = 0; i < 30; i++) {
		snprintf(d, sizeof(d), "80.0.%d.0", i);
		ASSERT_EQ(route(RTM_NEWROUTE, d, 24, a), 0);
	}
	// The zone is checked before an insert and grows when it holds more than twice its buckets. At
	// the 33rd insert it held 32, which is not more than 2 * 16. At the next it holds 33 and grows
	// to 256.
	before = fib_hash_zone_divisor(tb, 24);
	EXPECT_EQ(before, 16); // 33 nodes: grown only at the next insert
	ASSERT_EQ(route(RTM_NEWROUTE, "80.0.200.0", 24, a), 0);
	EXPECT_EQ(fib_hash_zone_divisor(tb, 24), 256);
	// Growing moves the nodes to other buckets, so the earlier routes have to be found again.
	for (int i = 0; i < 30; i++) {
		snprintf(d, sizeof(d), "80.0.%d.9", i);
		EXPECT_EQ(lookup(RT_TABLE_MAIN, d), "1/24 ethA") << d;
	}
}

// The "route" listing's walk: every alias once, longest prefixes first, and
// a later read positioned by number goes on from where the last stopped
// or, once the tables changed, counts again from the first.
TEST_F(Fib, ListingWalkPositionsByNumber)
{
	char d[32];
	for (int i = 0; i < 300; i++) {
		snprintf(d, sizeof(d), "81.%d.%d.0", i / 200, i % 200);
		ASSERT_EQ(route(RTM_NEWROUTE, d, 24, a), 0);
	}
	ASSERT_EQ(route(RTM_NEWROUTE, "82.0.0.0", 8, b, nullptr, 5), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "82.0.0.0", 8, c, nullptr, 9), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "83.1.1.1", 32, c), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "0.0.0.0", 0, a, "10.255.1.254"), 0);
	fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	auto name = [](u32 prefix, u32 mask, const fib_alias *fa) {
		return ipstr(prefix) + "/" + std::to_string(inet_mask_len(mask)) + " " +
		       (fa->fa_info && fa->fa_info->fib_dev ? fa->fa_info->fib_dev->name : "*");
	};
	// Walks with an iterator of its own from the first entry to the last; its result is the
	// reference for the positioned reads below.
	auto walk = [&] {
		std::vector<std::string> all;
		fib_iter_state it{};
		it.table = tb;
		for (fib_alias *fa = fib_get_first(&it); fa; fa = fib_get_next(&it))
			all.push_back(name(it.prefix, it.mask, fa));
		return all;
	};
	std::vector<std::string> all = walk();
	ASSERT_EQ(all.size(), 300u + 3u + 2u + 1u + 1u);
	EXPECT_EQ(all.front(), "83.1.1.1/32 ethC");
	EXPECT_EQ(all.back(), "0.0.0.0/0 ethA");
	// Just before the default route stand the two aliases of one prefix, priority 5 ahead of
	// priority 9.
	EXPECT_EQ(all[all.size() - 3], "82.0.0.0/8 ethB");
	EXPECT_EQ(all[all.size() - 2], "82.0.0.0/8 ethC");
	EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());

	fib_iter_state it{};
	it.table = tb;
	// Forward by reads of a few entries, one back (the entry that did not
	// fit), then far back.
	for (loff_t pos : {(loff_t)0, (loff_t)7, (loff_t)7, (loff_t)150, (loff_t)149, (loff_t)304, (loff_t)3}) {
		// The one iterator is reused for all positions, so its remembered place has to be right
		// after a step forward, a repeat and a step back. Position 304 is the first /8: the /32 is
		// at 0 and the 303 /24s at 1 to 303.
		fib_alias *fa = fib_get_idx(&it, pos);
		ASSERT_TRUE(fa) << pos;
		EXPECT_EQ(name(it.prefix, it.mask, fa), all[(size_t)pos]) << pos;
	}
	EXPECT_EQ(fib_get_idx(&it, (loff_t)all.size()), nullptr);
	// A route taken away while a read is positioned: the next read counts
	// from the first over what is left.
	ASSERT_TRUE(fib_get_idx(&it, 20));
	ASSERT_EQ(route(RTM_DELROUTE, "83.1.1.1", 32, nullptr), 0);
	std::vector<std::string> left = walk();
	ASSERT_EQ(left.size(), all.size() - 1);
	// The deleted /32 was entry 0, so the later ones moved up by one: 20 is now what used to be
	// 21. An iterator that trusted its old place would return the entry before it.
	fib_alias *fa = fib_get_idx(&it, 20);
	ASSERT_TRUE(fa);
	EXPECT_EQ(name(it.prefix, it.mask, fa), left[20]);
}

TEST_F(Fib, RulesChooseTheTableBySource)
{
	ASSERT_EQ(route(RTM_NEWROUTE, "0.0.0.0", 0, a, "10.255.1.254"), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "0.0.0.0", 0, b, "10.255.2.254", 0, 100), 0);
	fib_rule_hdr frh{};
	frh.family = 2;
	frh.src_len = 16;
	frh.action = FR_ACT_TO_TBL;
	frh.table = 100;
	// The rule carries no priority, so one is chosen for it.
	req r(RTM_NEWRULE, NLM_F_CREATE, &frh, sizeof(frh));
	r.u32a(FRA_SRC, ip("10.1.0.0"));
	ASSERT_EQ(call(r), 0);
	EXPECT_EQ(rule_lookup("8.8.8.8", "10.1.3.4"), "1/0 ethB via 10.255.2.254");
	EXPECT_EQ(rule_lookup("8.8.8.8", "10.2.3.4"), "1/0 ethA via 10.255.1.254");
	// The source matches the new rule, but table 100 has only a default route. The rule for the
	// local table is asked earlier and finds the device's own address.
	EXPECT_EQ(rule_lookup("10.255.1.1", "10.1.3.4"), "2/32 ethA"); // the local table comes first
	fib_rule *rule;
	bool found = false;
	list_for_each_entry(rule, &init_net.ipv4.rules_ops->rules_list, list) if (rule->table == 100)
	{
		// One less than the main table's rule at 32766, so the new rule is asked before main.
		EXPECT_EQ(rule->pref, 32765u);
		found = true;
	}
	EXPECT_TRUE(found);
	req d(RTM_DELRULE, 0, &frh, sizeof(frh));
	d.u32a(FRA_SRC, ip("10.1.0.0"));
	ASSERT_EQ(call(d), 0);
	EXPECT_EQ(rule_lookup("8.8.8.8", "10.1.3.4"), "1/0 ethA via 10.255.1.254");
	// A TOS outside the routing bits is refused.
	fib_rule_hdr bad = frh;
	bad.tos = 0x01;
	req rb(RTM_NEWRULE, NLM_F_CREATE, &bad, sizeof(bad));
	rb.u32a(FRA_SRC, ip("10.1.0.0"));
	EXPECT_EQ(call(rb), -EINVAL);
}

TEST_F(Fib, LargeTableIdsShowAsCompatInTheHeader)
{
	ASSERT_EQ(route(RTM_NEWROUTE, "90.0.0.0", 8, a, nullptr, 0, 300), 0);
	ASSERT_FALSE(notices.empty());
	auto &m = notices.back().msg;
	auto *h = (nlmsghdr *)m.data();
	auto *rtm = (rtmsg *)nlmsg_data(h);
	EXPECT_EQ(h->nlmsg_type, RTM_NEWROUTE);
	EXPECT_EQ(notices.back().group, RTNLGRP_IPV4_ROUTE);
	// rtm_table is a single byte and cannot hold 300. The header gets RT_TABLE_COMPAT and the full
	// number goes into RTA_TABLE, which a reader has to prefer.
	EXPECT_EQ(rtm->rtm_table, RT_TABLE_COMPAT);
	nla_header *t = nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), RTA_TABLE);
	ASSERT_TRUE(t);
	EXPECT_EQ(nla_get_u32(t), 300u);
	EXPECT_EQ(lookup(300, "90.1.1.1"), "1/8 ethA");
}

TEST_F(Fib, MultipathCreditsFollowTheWeights)
{
	req r = route_req(RTM_NEWROUTE, "95.0.0.0", 8);
	unsigned char mp[64] = {};
	int off = 0;
	// rtnh_hops is the weight minus one, so 0, 0 and 1 give weights 1, 1 and 2. The next hops have
	// no attributes of their own, so each is as long as the bare rtnexthop.
	for (auto [dev, hops] : {std::pair{a, 0}, {b, 0}, {c, 1}}) {
		auto *nh = (rtnexthop *)(mp + off);
		nh->rtnh_len = sizeof(rtnexthop);
		nh->rtnh_hops = (unsigned char)hops;
		nh->rtnh_ifindex = dev->ifindex;
		off += sizeof(rtnexthop);
	}
	r.raw(RTA_MULTIPATH, mp, (unsigned)off);
	ASSERT_EQ(call(r), 0);
	std::string seq;
	// The choice depends on jiffies; fixed at 0, it takes the first next hop that has credit left.
	// Credits of 1, 1 and 2 give A, B, C, C, then they are refilled and the round repeats.
	jiffies = 0;
	for (int i = 0; i < 8; i++) {
		fib_result res{};
		flowi fl{};
		fl.fl4_dst = ip("95.1.1.1");
		ASSERT_EQ(fib_lookup(&init_net, &fl, &res), 0);
		fib_select_multipath(&fl, &res);
		// The fourth character of ethA, ethB or ethC tells the devices apart.
		seq += FIB_RES_DEV(res)->name[3];
		// The lookup took a reference on the route's record; it is given back in each round.
		fib_res_put(&res);
	}
	EXPECT_EQ(seq, "ABCCABCC");
}

TEST_F(Fib, ReversePathFilterStrictAndLoose)
{
	ASSERT_EQ(route(RTM_NEWROUTE, "96.0.0.0", 8, b), 0);
	u32 spec = 0, itag = 0;
	in_device *ia = __in_dev_get_rtnl(a);
	IPV4_DEVCONF(ia->cnf, RP_FILTER) = 1;
	EXPECT_EQ(fib_validate_source(ip("96.1.1.1"), ip("10.255.1.1"), 0, 0, a, &spec, &itag, 0), -EINVAL);
	IPV4_DEVCONF(ia->cnf, RP_FILTER) = 2;
	EXPECT_EQ(fib_validate_source(ip("96.1.1.1"), ip("10.255.1.1"), 0, 0, a, &spec, &itag, 0), 0);
	IPV4_DEVCONF(ia->cnf, RP_FILTER) = 1;
	// A directly connected source: its next hop has host scope.
	EXPECT_EQ(fib_validate_source(ip("10.255.1.9"), ip("10.255.1.1"), 0, 0, a, &spec, &itag, 0), 1);
	// The check also fills in the address to answer from, here ethA's own.
	EXPECT_EQ(spec, ip("10.255.1.1"));
	IPV4_DEVCONF(ia->cnf, RP_FILTER) = 0;
}

TEST_F(Fib, AddressTypes)
{
	const std::pair<const char *, unsigned> cases[] = {
		{"0.1.2.3", RTN_BROADCAST},   {"255.255.255.255", RTN_BROADCAST}, {"224.0.0.1", RTN_MULTICAST},
		{"10.255.1.1", RTN_LOCAL},    {"10.255.1.255", RTN_BROADCAST},     {"10.255.1.9", RTN_UNICAST},
	};
	for (auto &[addr, type] : cases)
		EXPECT_EQ(inet_addr_type(&init_net, ip(addr)), type) << addr;
	net_device *dev = ip_dev_find(&init_net, ip("10.255.2.1"));
	EXPECT_EQ(dev, b);
	// ip_dev_find returns the device with a reference held, which has to be dropped or the device
	// could not be released.
	if (dev)
		dev_put(dev);
	EXPECT_EQ(ip_dev_find(&init_net, ip("10.255.2.9")), nullptr);
}

// A dump spans both lists of the table registry and resumes in small
// buffers: each route of every table comes back exactly once.
TEST_F(Fib, RouteDumpShowsEveryTableOnce)
{
	ASSERT_EQ(route(RTM_NEWROUTE, "91.0.0.0", 8, a, nullptr, 0, 100), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "92.1.0.0", 16, b, nullptr, 0, 300), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "93.0.0.0", 8, c), 0);
	// A lambda without captures, kept as a plain function pointer: the callback of fib_hash_walk
	// cannot capture either, so the formatter travels to it inside the walk struct.
	std::string (*key)(u32, int, u32, int) = [](u32 table, int type, u32 dst, int len) {
		return std::to_string(table) + " " + std::to_string(type) + " " + ipstr(dst) + "/" + std::to_string(len);
	};
	std::multiset<std::string> want;
	// The expected set is read straight from the tables, with no netlink in between. A route in a
	// table not listed here would show up as a surplus in the dump.
	for (u32 t : {100u, 300u, (u32)RT_TABLE_MAIN, (u32)RT_TABLE_LOCAL}) {
		fib_table *tb = fib_get_table(&init_net, t);
		ASSERT_TRUE(tb) << t;
		struct walk {
			std::multiset<std::string> *want;
			std::string (*fmt)(u32, int, u32, int);
			u32 table;
		} w{&want, key, t};
		fib_hash_walk(
			tb,
			[](void *arg, u32 prefix, u32 mask, fib_alias *fa) {
				auto *w = (walk *)arg;
				w->want->insert(w->fmt(w->table, fa->fa_type, prefix, inet_mask_len(mask)));
				return 0;
			},
			&w);
	}
	// Makes sure that the walk really saw the local table; two sets both lacking its routes would
	// compare equal.
	ASSERT_GT(want.count(key(RT_TABLE_LOCAL, RTN_LOCAL, ip("10.255.1.1"), 32)), 0u);
	rtmsg rtm{};
	rtm.rtm_family = 2;
	std::multiset<std::string> got;
	for (auto &m : dump(RTM_GETROUTE, &rtm, sizeof(rtm))) {
		auto *h = (nlmsghdr *)m.data();
		auto *r = (rtmsg *)nlmsg_data(h);
		nla_header *attrs = nlmsg_attrdata(h, sizeof(rtmsg));
		int alen = nlmsg_attrlen(h, sizeof(rtmsg));
		nla_header *t = nla_find(attrs, alen, RTA_TABLE);
		nla_header *d = nla_find(attrs, alen, RTA_DST);
		// The table number comes from RTA_TABLE when present, as the header cannot hold 300. A
		// default route may come without RTA_DST and counts as destination 0.
		got.insert(key(t ? nla_get_u32(t) : r->rtm_table, r->rtm_type, d ? nla_get_u32(d) : 0, r->rtm_dst_len));
	}
	EXPECT_EQ(got, want);
}

TEST_F(Fib, DeviceGoingDownKillsItsRoutes)
{
	ASSERT_EQ(route(RTM_NEWROUTE, "97.0.0.0", 8, c, "10.255.3.9"), 0);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "97.1.1.1"), "1/8 ethC via 10.255.3.9");
	dev_down(c);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "97.1.1.1"), "1");
}

} // namespace

// The lookup service of netlink protocol 10 answers in place, to the
// sender; a message too short for its payload gets no answer.
TEST_F(Fib, LookupServiceAnswersInPlace)
{
	void (*input)(sk_buff *) = nl_input[NETLINK_FIB_LOOKUP];
	ASSERT_NE(input, nullptr);
	// A full message is 36 bytes, 16 of header and 20 of payload, so 35 is one byte short. An err
	// of 1 means that the table was found but had no match, and its number is still reported; a
	// missing table leaves tb_id at 0.
	struct {
		const char *name;
		unsigned nlmsg_len;
		u8 table;
		const char *addr;
		int err;
		u8 tb_id, prefixlen, type, scope;
	} cases[] = {
		{"main table", 36, RT_TABLE_MAIN, "10.255.2.9", 0, RT_TABLE_MAIN, 24, RTN_UNICAST, RT_SCOPE_LINK},
		{"table 0 is main", 36, 0, "10.255.3.9", 0, RT_TABLE_MAIN, 24, RTN_UNICAST, RT_SCOPE_LINK},
		{"local table", 36, RT_TABLE_LOCAL, "10.255.1.1", 0, RT_TABLE_LOCAL, 32, RTN_LOCAL, RT_SCOPE_HOST},
		{"no route", 36, RT_TABLE_MAIN, "99.1.1.1", 1, RT_TABLE_MAIN, 0, 0, 0},
		{"no such table", 36, 77, "10.255.2.9", -ENOENT, 0, 0, 0, 0},
		{"35 bytes", 35, RT_TABLE_MAIN, "10.255.2.9", 0, 0, 0, 0, 0},
	};
	static struct sock kernel_sk;
	kernel_sk.sk_net = &init_net;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		nl_replies.clear();
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		skb->sk = &kernel_sk;
		// The reply goes back to this sender, so the number has to appear again in the recorded
		// reply.
		NETLINK_CB(skb).pid = 4242;
		auto *h = (nlmsghdr *)skb_put(skb, c.nlmsg_len);
		memset(h, 0, c.nlmsg_len);
		h->nlmsg_len = c.nlmsg_len;
		auto *frn = (fib_result_nl *)nlmsg_data(h);
		// In the short case the payload would end past the bytes put into the buffer, so it is not
		// written.
		if (c.nlmsg_len >= NLMSG_LENGTH(sizeof(fib_result_nl))) {
			frn->fl_addr = ip(c.addr);
			frn->tb_id_in = c.table;
		}
		input(skb);
		skb->sk = nullptr;
		kfree_skb(skb);
		// Silence is the right outcome for the short message; there is no reply to compare.
		if (c.nlmsg_len < NLMSG_LENGTH(sizeof(fib_result_nl))) {
			EXPECT_TRUE(nl_replies.empty());
			continue;
		}
		ASSERT_EQ(nl_replies.size(), 1u);
		EXPECT_EQ(nl_replies[0].pid, 4242u);
		ASSERT_EQ(nl_replies[0].msg.size(), 36u);
		fib_result_nl got;
		memcpy(&got, nl_replies[0].msg.data() + NLMSG_HDRLEN, sizeof(got));
		EXPECT_EQ(got.err, c.err);
		EXPECT_EQ(got.fl_addr, ip(c.addr));
		EXPECT_EQ(got.tb_id, c.tb_id);
		// The route's fields are compared only when a route was found.
		if (c.err == 0) {
			EXPECT_EQ(got.prefixlen, c.prefixlen);
			EXPECT_EQ(got.type, c.type);
			EXPECT_EQ(got.scope, c.scope);
			EXPECT_EQ(got.nh_sel, 0);
		}
	}
	nl_replies.clear();
}

// Several default routes through gateways: the one to use is chosen from
// their gateways' ARP states and the table's remembered choice.
TEST_F(Fib, DefaultRouteChoiceFollowsTheGateways)
{
	const char *gws[] = {"10.255.1.11", "10.255.1.12", "10.255.1.13"};
	// NLM_F_APPEND puts each route behind the equal ones before it, so positions 0, 1 and 2 in
	// tb_default mean the gateways .11, .12 and .13.
	for (auto *gw : gws)
		ASSERT_EQ(route(RTM_NEWROUTE, "0.0.0.0", 0, a, gw, 0, RT_TABLE_MAIN, NLM_F_CREATE | NLM_F_APPEND), 0);
	// Behind them, with a larger metric: never a candidate.
	ASSERT_EQ(route(RTM_NEWROUTE, "0.0.0.0", 0, a, "10.255.1.14", 9, RT_TABLE_MAIN, NLM_F_CREATE | NLM_F_APPEND), 0);
	fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	ASSERT_NE(tb, nullptr);
	const u8 N = 0, R = NUD_REACHABLE, S = NUD_STALE;
	// st holds the ARP states of the gateways .11 to .14, and dflt_before the position remembered
	// from the last choice, -1 for none. A reachable gateway wins at once, and so does a stale one
	// that is not the remembered one. With both first gateways stale and 0 remembered, the choice
	// moves to 1. The state of .14 stays reachable throughout, so a choice that looked past the
	// metric would show.
	struct {
		const char *name;
		u8 st[4];
		int dflt_before;
		const char *want;
		int dflt_after;
	} cases[] = {
		{"first reachable", {R, R, R, R}, -1, "10.255.1.11", 0},
		{"first unknown, second reachable", {N, R, R, R}, -1, "10.255.1.12", 1},
		{"none known: the first as last resort", {N, N, N, R}, -1, "10.255.1.11", 0},
		{"last one reachable", {N, N, R, R}, 0, "10.255.1.13", 2},
		{"stale ones take turns", {S, S, N, R}, 0, "10.255.1.12", 1},
		{"only the remembered one stale", {S, N, N, R}, 0, "10.255.1.11", 0},
		{"unknown after the remembered one", {N, N, N, R}, 1, "10.255.1.13", 2},
	};
	// The hash function belongs to the global ARP table, so it is kept here and put back at the
	// end. Meanwhile all entries share bucket 0.
	auto keep = arp_tbl.hash;
	arp_tbl.hash = [](const void *, const net_device *, u32) -> u32 { return 0; };
	auto choose = [&](int dflt_before, const char *want, int dflt_after) {
		tb->tb_default = dflt_before;
		flowi fl{};
		fl.fl4_dst = ip("99.1.2.3");
		fib_result res{};
		ASSERT_EQ(fib_lookup(&init_net, &fl, &res), 0);
		ASSERT_EQ(res.prefixlen, 0);
		// The lookup by itself returns the first route whatever the ARP states are, so a different
		// gateway afterwards is the work of fib_select_default.
		EXPECT_EQ(ipstr(FIB_RES_GW(res)), "10.255.1.11") << "the lookup's own answer";
		fib_select_default(&init_net, &fl, &res);
		EXPECT_EQ(ipstr(FIB_RES_GW(res)), want);
		EXPECT_EQ(tb->tb_default, dflt_after);
		fib_res_put(&res);
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (int i = 0; i < 4; i++)
			arp_states[ip(i < 3 ? gws[i] : "10.255.1.14")] = c.st[i];
		choose(c.dflt_before, c.want, c.dflt_after);
	}
	// A single candidate stays, and nothing is remembered.
	ASSERT_EQ(route(RTM_DELROUTE, "0.0.0.0", 0, a, gws[1]), 0);
	ASSERT_EQ(route(RTM_DELROUTE, "0.0.0.0", 0, a, gws[2]), 0);
	for (auto &[gw, st] : arp_states)
		st = 0;
	choose(-1, "10.255.1.11", -1);
	arp_tbl.hash = keep;
	arp_states.clear();
	// The remembered position would otherwise stay in the table.
	tb->tb_default = -1;
}

// The IPv4 selectors of a rule: TOS and destination match, the rule is
// announced with them, a deletion must name them, and a rule with no table
// gets a new empty one.
TEST_F(Fib, RuleSelectorsMatchAnnounceAndDelete)
{
	ASSERT_EQ(route(RTM_NEWROUTE, "0.0.0.0", 0, a, "10.255.1.254"), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "0.0.0.0", 0, b, "10.255.2.254", 0, 100), 0);
	fib_rule_hdr frh{};
	frh.family = 2;
	frh.dst_len = 8;
	frh.src_len = 16;
	frh.tos = 0x10;
	frh.action = FR_ACT_TO_TBL;
	frh.table = 100;
	// The addresses are fixed and are sent only when the header has a length for them, so a
	// changed copy of the header differs from the rule in exactly the field that was changed.
	auto rule_req = [](int type, const fib_rule_hdr &h) {
		req r(type, type == RTM_NEWRULE ? NLM_F_CREATE : 0, &h, sizeof(h));
		if (h.dst_len)
			r.u32a(FRA_DST, ip("8.0.0.0"));
		if (h.src_len)
			r.u32a(FRA_SRC, ip("10.1.0.0"));
		return r;
	};
	// Read before the rule is added. Cached routes were chosen under the old rules, so the number
	// must change with them.
	int genid = atomic_read(&init_net.ipv4.rt_genid);
	req r = rule_req(RTM_NEWRULE, frh);
	ASSERT_EQ(call(r), 0);
	EXPECT_NE(atomic_read(&init_net.ipv4.rt_genid), genid) << "the route cache is invalidated";
	ASSERT_FALSE(notices.empty());
	{
		auto *h = (nlmsghdr *)notices.back().msg.data();
		EXPECT_EQ(h->nlmsg_type, RTM_NEWRULE);
		EXPECT_EQ(notices.back().group, RTNLGRP_IPV4_RULE);
		auto *got = (fib_rule_hdr *)nlmsg_data(h);
		EXPECT_EQ(got->dst_len, 8);
		EXPECT_EQ(got->src_len, 16);
		EXPECT_EQ(got->tos, 0x10);
		nla_header *attrs = nlmsg_attrdata(h, sizeof(fib_rule_hdr));
		int alen = nlmsg_attrlen(h, sizeof(fib_rule_hdr));
		nla_header *d = nla_find(attrs, alen, FRA_DST), *s = nla_find(attrs, alen, FRA_SRC);
		ASSERT_TRUE(d && s);
		EXPECT_EQ(ipstr(nla_get_u32(d)), "8.0.0.0");
		EXPECT_EQ(ipstr(nla_get_u32(s)), "10.1.0.0");
	}
	EXPECT_EQ(rule_lookup("8.8.8.8", "10.1.3.4", 0x10), "1/0 ethB via 10.255.2.254");
	// A rule applies only when its selectors all match. With one of them off, the search goes on
	// to the main table and ethA.
	EXPECT_EQ(rule_lookup("8.8.8.8", "10.1.3.4", 0x08), "1/0 ethA via 10.255.1.254") << "another TOS";
	EXPECT_EQ(rule_lookup("9.8.8.8", "10.1.3.4", 0x10), "1/0 ethA via 10.255.1.254") << "another destination";
	// A deletion naming other selectors finds nothing.
	for (auto change : {+[](fib_rule_hdr &h) { h.tos = 0x08; }, +[](fib_rule_hdr &h) { h.dst_len = 9; },
			    +[](fib_rule_hdr &h) { h.src_len = 24; }}) {
		// Each round changes one selector of a fresh copy, so a deletion that ignored that
		// selector would succeed and be noticed.
		fib_rule_hdr other = frh;
		change(other);
		req d = rule_req(RTM_DELRULE, other);
		EXPECT_EQ(call(d), -ENOENT);
	}
	req d = rule_req(RTM_DELRULE, frh);
	ASSERT_EQ(call(d), 0);
	EXPECT_EQ(rule_lookup("8.8.8.8", "10.1.3.4", 0x10), "1/0 ethA via 10.255.1.254");

	// No table: a new empty one of the lowest free number.
	ASSERT_EQ(fib_get_table(&init_net, 1), nullptr);
	fib_rule_hdr none{};
	none.family = 2;
	none.action = FR_ACT_TO_TBL;
	none.src_len = 16;
	req n = rule_req(RTM_NEWRULE, none);
	ASSERT_EQ(call(n), 0);
	EXPECT_NE(fib_get_table(&init_net, 1), nullptr);
	bool found = false;
	fib_rule *rule;
	list_for_each_entry(rule, &init_net.ipv4.rules_ops->rules_list, list) found |= rule->table == 1;
	EXPECT_TRUE(found);
	// The rule now carries the number it was given, so the deletion names that table.
	none.table = 1;
	req nd = rule_req(RTM_DELRULE, none);
	EXPECT_EQ(call(nd), 0);
	// TOS bits outside the routing ones are refused.
	for (u8 tos : {0x01, 0x20}) {
		fib_rule_hdr bad = frh;
		bad.tos = tos;
		req rb = rule_req(RTM_NEWRULE, bad);
		EXPECT_EQ(call(rb), -EINVAL) << (int)tos;
	}
}

// A deletion names the route by the selectors it gives: type, scope (255:
// any) and protocol (0: any) must each match.
TEST_F(Fib, DeletionMatchesTheGivenSelectors)
{
	auto req_for = [&](int type, u8 rtype, u8 scope, u8 proto) {
		req r = route_req(type, "70.0.0.0", 8, type == RTM_NEWROUTE ? NLM_F_CREATE : 0, RT_TABLE_MAIN, rtype, scope);
		((rtmsg *)(r.buf + NLMSG_HDRLEN))->rtm_protocol = proto;
		r.u32a(RTA_OIF, (u32)a->ifindex);
		return r;
	};
	req add = req_for(RTM_NEWROUTE, RTN_UNICAST, RT_SCOPE_LINK, 4);
	ASSERT_EQ(call(add), 0);
	// The first three cases each have one selector wrong and must leave the route alone; only then
	// can the last one, with everything right, still find it.
	struct {
		const char *name;
		u8 rtype, scope, proto;
		int want;
	} cases[] = {
		{"other type", RTN_UNREACHABLE, RT_SCOPE_NOWHERE, 0, -ESRCH},
		{"other scope", RTN_UNICAST, RT_SCOPE_UNIVERSE, 0, -ESRCH},
		{"other protocol", RTN_UNICAST, RT_SCOPE_NOWHERE, 2, -ESRCH},
		{"all given", RTN_UNICAST, RT_SCOPE_LINK, 4, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		req d = req_for(RTM_DELROUTE, c.rtype, c.scope, c.proto);
		EXPECT_EQ(call(d), c.want);
	}
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "70.1.1.1"), "1");
	// The same request is sent again to restore the route for the deletion that names neither
	// type, scope nor protocol.
	ASSERT_EQ(call(add), 0);
	req any = req_for(RTM_DELROUTE, 0, RT_SCOPE_NOWHERE, 0);
	EXPECT_EQ(call(any), 0) << "none given";
}

// Replacing: the first of the equal routes takes the new data; the same
// data as the first changes nothing, as a later one's is refused. The
// route cache is invalidated only when a changed route had been used.
TEST_F(Fib, ReplaceAndDeleteInvalidateOnlyUsedRoutes)
{
	const unsigned append = NLM_F_CREATE | NLM_F_APPEND, replace = NLM_F_CREATE | NLM_F_REPLACE;
	ASSERT_EQ(route(RTM_NEWROUTE, "71.0.0.0", 8, a, nullptr, 0, RT_TABLE_MAIN, append), 0);
	ASSERT_EQ(route(RTM_NEWROUTE, "71.0.0.0", 8, b, nullptr, 0, RT_TABLE_MAIN, append), 0);
	// The first route goes through ethA. Giving it the data of the second, through ethB, would
	// leave two identical routes.
	EXPECT_EQ(route(RTM_NEWROUTE, "71.0.0.0", 8, b, nullptr, 0, RT_TABLE_MAIN, replace), -EEXIST);
	EXPECT_EQ(route(RTM_NEWROUTE, "71.0.0.0", 8, a, nullptr, 0, RT_TABLE_MAIN, replace), 0);
	// A changed rt_genid makes cached routes outdated, so comparing it before and after a request
	// shows whether the cache was invalidated.
	auto genid = [] { return atomic_read(&init_net.ipv4.rt_genid); };
	int g = genid();
	ASSERT_EQ(route(RTM_NEWROUTE, "71.0.0.0", 8, c, nullptr, 0, RT_TABLE_MAIN, replace), 0);
	EXPECT_EQ(genid(), g) << "replaced before any lookup used it";
	// This lookup also marks the route as used, which the next replacement depends on. Moving it
	// up or down changes what the test proves.
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "71.1.1.1"), "1/8 ethC");
	ASSERT_EQ(route(RTM_NEWROUTE, "71.0.0.0", 8, a, nullptr, 0, RT_TABLE_MAIN, replace), 0);
	EXPECT_NE(genid(), g) << "replaced after a lookup used it";
	g = genid();
	ASSERT_EQ(route(RTM_NEWROUTE, "71.0.0.0", 8, c, nullptr, 0, RT_TABLE_MAIN, replace), 0);
	EXPECT_EQ(genid(), g) << "the replacement starts unused";
	// The second route, never chosen, goes quietly; the used one does not.
	ASSERT_EQ(route(RTM_DELROUTE, "71.0.0.0", 8, b, nullptr, 0, RT_TABLE_MAIN, 0), 0);
	EXPECT_EQ(genid(), g);
	// Marks the ethC route as used once more; without this lookup its deletion would leave
	// rt_genid alone too.
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "71.1.1.1"), "1/8 ethC");
	ASSERT_EQ(route(RTM_DELROUTE, "71.0.0.0", 8, c, nullptr, 0, RT_TABLE_MAIN, 0), 0);
	EXPECT_NE(genid(), g);
}

// A device's link or MTU change empties the route cache; its routes stay.
TEST_F(Fib, LinkChangesFlushTheRouteCache)
{
	for (unsigned long ev : {NETDEV_CHANGE, NETDEV_CHANGEMTU}) {
		// Read anew for each event, so that the second has to change the number by itself.
		int g = atomic_read(&init_net.ipv4.rt_genid);
		call_netdevice_notifiers(ev, a);
		EXPECT_NE(atomic_read(&init_net.ipv4.rt_genid), g) << ev;
		EXPECT_EQ(lookup(RT_TABLE_MAIN, "10.255.1.9"), "1/24 ethA") << ev;
	}
}
