// Interface addresses through their netlink requests: primaries and
// secondaries, promotion, the kernel routes that follow an address, the
// loopback address and the requests that must be refused.
#include "ipv4_route_env.h"
#include <map>
#include <set>
#include "net/netlink.h"
#include "vorix/errno.h"

using namespace ipv4env;

namespace {

// Each test starts with eth0 up, and notices is emptied after the bring-up, so counts in a test
// begin with its own requests.
struct Addr : ::testing::Test {
	net_device *eth = nullptr;
	void SetUp() override
	{
		boot();
		eth = add_dev("eth0", IFF_BROADCAST | IFF_MULTICAST);
		dev_up(eth);
		notices.clear();
	}
	void TearDown() override
	{
		// The setting belongs to init_net and not to a device, so removing the devices would not
		// undo it; a test that turns promotion on would otherwise pass it on to the next.
		IPV4_DEVCONF_ALL(&init_net, PROMOTE_SECONDARIES) = 0;
		clear_devices();
	}
	// Sends one RTM_NEWADDR for eth and returns the request's result, 0 or a negative errno. Scope
	// 0 is RT_SCOPE_UNIVERSE, the widest.
	int add(const char *a, int plen, int scope = 0)
	{
		req r = addr_req(RTM_NEWADDR, eth, a, plen, 0, scope);
		return call(r);
	}
	int del(const char *a, int plen)
	{
		req r = addr_req(RTM_DELADDR, eth, a, plen);
		return call(r);
	}
	// Adds up comparisons, 1 for a matching type and 0 otherwise, over what has gathered since
	// notices was last cleared.
	int count(int type)
	{
		int n = 0;
		for (auto &x : notices)
			n += x.type == type;
		return n;
	}
};

TEST_F(Addr, SameSubnetIsSecondaryDuplicatesAndScopeClashesAreRefused)
{
	EXPECT_EQ(add("10.0.0.1", 24), 0);
	EXPECT_EQ(add("10.0.0.2", 24), 0);
	EXPECT_EQ(add("10.0.0.1", 24), -EEXIST);
	EXPECT_EQ(add("10.0.0.3", 24, RT_SCOPE_LINK), -EINVAL);
	EXPECT_EQ(add("10.9.0.1", 16), 0);
	EXPECT_EQ(addr_list(eth), "10.0.0.1/24 10.9.0.1/16 10.0.0.2/24*");
	// Three requests succeeded; the two refused ones must not be announced.
	EXPECT_EQ(count(RTM_NEWADDR), 3);
	for (auto &n : notices) {
		if (n.type == RTM_NEWADDR) {
			EXPECT_EQ(n.group, RTNLGRP_IPV4_IFADDR);
		}
	}
}

TEST_F(Addr, NarrowerScopesComeFirstAmongPrimaries)
{
	EXPECT_EQ(add("10.0.0.1", 24), 0);
	EXPECT_EQ(add("169.254.1.1", 16, RT_SCOPE_LINK), 0);
	EXPECT_EQ(add("10.7.0.1", 16), 0);
	EXPECT_EQ(addr_list(eth), "169.254.1.1/16 10.0.0.1/24 10.7.0.1/16");
	EXPECT_EQ(inet_select_addr(eth, 0, RT_SCOPE_UNIVERSE), ip("10.0.0.1"));
	EXPECT_EQ(inet_select_addr(eth, ip("10.7.3.3"), RT_SCOPE_UNIVERSE), ip("10.7.0.1"));
	EXPECT_EQ(inet_select_addr(eth, 0, RT_SCOPE_LINK), ip("169.254.1.1"));
}

TEST_F(Addr, RemovingThePrimaryTakesSecondariesWithoutPromotion)
{
	ASSERT_EQ(add("10.0.0.1", 24), 0);
	ASSERT_EQ(add("10.0.0.2", 24), 0);
	ASSERT_EQ(add("10.0.0.3", 24), 0);
	notices.clear();
	EXPECT_EQ(del("10.0.0.1", 24), 0);
	EXPECT_EQ(addr_list(eth), "");
	// One message for the primary and one for each of the two secondaries that go with it.
	EXPECT_EQ(count(RTM_DELADDR), 3);
	// A bare "1" is the lookup's result for no matching route. A found route reads as type/prefix
	// length and device.
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "10.0.0.2"), "1");
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "10.0.0.9"), "1");
}

TEST_F(Addr, PromotionMakesTheFirstSecondaryPrimaryAndKeepsTheRoutes)
{
	IPV4_DEVCONF_ALL(&init_net, PROMOTE_SECONDARIES) = 1;
	ASSERT_EQ(add("10.0.0.1", 24), 0);
	ASSERT_EQ(add("10.0.0.2", 24), 0);
	ASSERT_EQ(add("10.0.0.3", 24), 0);
	notices.clear();
	EXPECT_EQ(del("10.0.0.1", 24), 0);
	EXPECT_EQ(addr_list(eth), "10.0.0.2/24 10.0.0.3/24*");
	// Guards the access to notices[0] below; at least the removal and the promotion must have been
	// announced.
	ASSERT_GE(notices.size(), 2u);
	EXPECT_EQ(notices[0].type, RTM_DELADDR);
	EXPECT_EQ(count(RTM_NEWADDR), 1);
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "10.0.0.2"), "2/32 eth0");
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "10.0.0.3"), "2/32 eth0");
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "10.0.0.1"), "1");
	// The /24 route came with the removed primary, so it has to exist again for the promoted one,
	// or the rest of the subnet would be cut off.
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "10.0.0.77"), "1/24 eth0");
}

TEST_F(Addr, PromotedAddressHeadsTheListWhenTheRemovedPrimaryDid)
{
	IPV4_DEVCONF_ALL(&init_net, PROMOTE_SECONDARIES) = 1;
	// A wider-or-equal primary after the removed one is the insertion point.
	ASSERT_EQ(add("10.0.0.1", 24), 0);
	ASSERT_EQ(add("10.5.0.1", 16), 0);
	ASSERT_EQ(add("10.0.0.2", 24), 0);
	EXPECT_EQ(addr_list(eth), "10.0.0.1/24 10.5.0.1/16 10.0.0.2/24*");
	EXPECT_EQ(del("10.0.0.1", 24), 0);
	EXPECT_EQ(addr_list(eth), "10.5.0.1/16 10.0.0.2/24");
	// Both removals empty the list, so the second half starts without leftovers that could serve
	// as an insertion point.
	EXPECT_EQ(del("10.5.0.1", 16), 0);
	EXPECT_EQ(del("10.0.0.2", 24), 0);
	// Without one, the promoted address takes the head of the list.
	ASSERT_EQ(add("169.254.1.1", 16, RT_SCOPE_LINK), 0);
	ASSERT_EQ(add("10.5.0.1", 16), 0);
	ASSERT_EQ(add("169.254.1.2", 16, RT_SCOPE_LINK), 0);
	EXPECT_EQ(addr_list(eth), "169.254.1.1/16 10.5.0.1/16 169.254.1.2/16*");
	EXPECT_EQ(del("169.254.1.1", 16), 0);
	EXPECT_EQ(addr_list(eth), "169.254.1.2/16 10.5.0.1/16");
}

// One address and the lookups expected while it is set. The destinations in local are looked up
// again after the removal and must then miss, so they may not be covered by another route of the
// local table.
struct kernel_route_case {
	const char *addr;
	int plen;
	std::vector<std::pair<const char *, const char *>> local; // destination -> expected
	std::vector<std::pair<const char *, const char *>> main_;
};

TEST_F(Addr, KernelRoutesFollowTheAddress)
{
	const kernel_route_case cases[] = {
		{"192.168.1.10", 24,
		 {{"192.168.1.10", "2/32 eth0"}, {"192.168.1.255", "3/32 eth0"}, {"192.168.1.0", "3/32 eth0"}},
		 {{"192.168.1.77", "1/24 eth0"}}},
		{"172.16.0.4", 31, {{"172.16.0.4", "2/32 eth0"}, {"172.16.0.5", "1"}}, {{"172.16.0.5", "1/31 eth0"}}},
		{"172.17.0.4", 32, {{"172.17.0.4", "2/32 eth0"}}, {{"172.17.0.4", "1"}}},
		{"0.1.2.3", 8, {{"0.1.2.3", "2/32 eth0"}}, {{"0.1.2.9", "1"}}},
	};
	for (auto &c : cases) {
		ASSERT_EQ(add(c.addr, c.plen), 0) << c.addr;
		for (auto &[d, want] : c.local)
			EXPECT_EQ(lookup(RT_TABLE_LOCAL, d), want) << c.addr << " local " << d;
		for (auto &[d, want] : c.main_)
			EXPECT_EQ(lookup(RT_TABLE_MAIN, d), want) << c.addr << " main " << d;
		ASSERT_EQ(del(c.addr, c.plen), 0);
		for (auto &[d, want] : c.local)
			EXPECT_EQ(lookup(RT_TABLE_LOCAL, d), "1") << "after removal " << d;
	}
}

// Of two subnets on one device, removing one takes its own routes and the
// routes preferring its address, and leaves the other's.
TEST_F(Addr, RemovingOneSubnetTakesOnlyItsRoutes)
{
	ASSERT_EQ(add("192.168.1.10", 24), 0);
	req r = addr_req(RTM_NEWADDR, eth, "10.9.0.1", 16);
	// An explicit broadcast replaces the one derived from the prefix. The two subnet broadcasts
	// checked below must come from the prefix itself, not from this attribute.
	r.u32a(IFA_BROADCAST, ip("255.255.255.255"));
	ASSERT_EQ(call(r), 0);
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "255.255.255.255"), "1") << "the limited broadcast gets no route";
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "10.9.0.0"), "3/32 eth0");
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "10.9.255.255"), "3/32 eth0");
	req rt = route_req(RTM_NEWROUTE, "60.0.0.0", 8);
	rt.u32a(RTA_OIF, (u32)eth->ifindex);
	rt.u32a(RTA_PREFSRC, ip("10.9.0.1"));
	ASSERT_EQ(call(rt), 0);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "60.1.1.1"), "1/8 eth0");
	// Cleared after the setup so that what is collected below stems from the removal alone.
	notices.clear();
	ASSERT_EQ(del("10.9.0.1", 16), 0);
	// Each of the address's own routes is deleted, and announced so.
	std::multiset<std::string> gone;
	for (auto &n : notices) {
		if (n.type != RTM_DELROUTE)
			continue;
		auto *h = (nlmsghdr *)n.msg.data();
		auto *rtm = (rtmsg *)nlmsg_data(h);
		// RTA_DST may be absent, as for a default route; such a destination then counts as
		// 0.0.0.0.
		nla_header *d = nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), RTA_DST);
		gone.insert(std::to_string(rtm->rtm_table) + " " + std::to_string(rtm->rtm_type) + " " +
			    ipstr(d ? nla_get_u32(d) : 0) + "/" + std::to_string(rtm->rtm_dst_len));
	}
	EXPECT_EQ(gone, (std::multiset<std::string>{"254 1 10.9.0.0/16", "255 3 10.9.255.255/32", "255 3 10.9.0.0/32",
						      "255 2 10.9.0.1/32"}));
	for (const char *d : {"10.9.0.1", "10.9.0.0", "10.9.255.255"})
		EXPECT_EQ(lookup(RT_TABLE_LOCAL, d), "1") << d;
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "10.9.1.1"), "1");
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "60.1.1.1"), "1") << "its preferred source is gone";
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "192.168.1.10"), "2/32 eth0");
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "192.168.1.0"), "3/32 eth0");
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "192.168.1.255"), "3/32 eth0");
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "192.168.1.77"), "1/24 eth0");
}

TEST_F(Addr, DownDeviceKeepsOnlyTheLocalRouteUntilItComesUp)
{
	// eth1 is not brought up yet. Its address is local at once, while the subnet route has to wait
	// until packets can leave through the device.
	net_device *eth1 = add_dev("eth1", IFF_BROADCAST);
	req r = addr_req(RTM_NEWADDR, eth1, "10.20.0.1", 24);
	ASSERT_EQ(call(r), 0);
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "10.20.0.1"), "2/32 eth1");
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "10.20.0.9"), "1");
	dev_up(eth1);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "10.20.0.9"), "1/24 eth1");
	dev_down(eth1);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "10.20.0.9"), "1");
}

TEST_F(Addr, LoopbackComesUpWith127001HostScope)
{
	net_device *lo = init_net.loopback_dev;
	// Brings loopback up only when it is still down, so the test does not depend on the state
	// boot() leaves.
	if (!(lo->flags & IFF_UP))
		dev_up(lo);
	in_device *in_dev = __in_dev_get_rtnl(lo);
	ASSERT_TRUE(in_dev && in_dev->ifa_list);
	EXPECT_EQ(addr_list(lo), "127.0.0.1/24");
	EXPECT_EQ(in_dev->ifa_list->ifa_scope, RT_SCOPE_HOST);
	EXPECT_STREQ(in_dev->ifa_list->ifa_label, "lo");
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "127.0.0.1"), "2/32 lo");
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "127.0.0.200"), "2/24 lo");
}

TEST_F(Addr, BadRequestsAreRefusedAndLeaveNothing)
{
	{
		req r = addr_req(RTM_NEWADDR, eth, "10.0.0.1", 33);
		EXPECT_EQ(call(r), -EINVAL);
	}
	{
		req r = addr_req(RTM_NEWADDR, eth, nullptr, 24);
		EXPECT_EQ(call(r), -EINVAL);
	}
	{
		// Built by hand, since addr_req takes a device and this request has to name an index that
		// no device has. Family 2 is AF_INET.
		ifaddrmsg ifm{2, 24, 0, 0, 999};
		req r(RTM_NEWADDR, 0, &ifm, sizeof(ifm));
		r.u32a(IFA_LOCAL, ip("10.0.0.1"));
		EXPECT_EQ(call(r), -ENODEV);
	}
	{
		req r = addr_req(RTM_NEWADDR, eth, "10.0.0.1", 24);
		r.raw(IFA_LOCAL, "ab", 2); // a second, too short local address
		// Just the sign is checked: the request must fail, whichever error the attribute parsing
		// chooses.
		EXPECT_LT(call(r), 0);
	}
	{
		// One byte of payload, the family, is less than an ifaddrmsg; the header must not be read
		// beyond it.
		req r(RTM_NEWADDR, 0, "\2", 1);
		EXPECT_EQ(call(r), -EINVAL);
	}
	{
		req r = addr_req(RTM_DELADDR, eth, "10.99.0.1", 24);
		EXPECT_EQ(call(r), -EADDRNOTAVAIL);
	}
	// Checked once for the whole series: had a refused request left an address or a route behind,
	// it would show here.
	EXPECT_EQ(addr_list(eth), "");
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "10.0.0.1"), "1");
}

TEST_F(Addr, MissingPeerAddressIsTheLocalOneAndLabelsAreKept)
{
	req r = addr_req(RTM_NEWADDR, eth, "10.3.0.1", 24);
	r.str(IFA_LABEL, "eth0:web");
	ASSERT_EQ(call(r), 0);
	in_ifaddr *ifa = __in_dev_get_rtnl(eth)->ifa_list;
	ASSERT_TRUE(ifa);
	// ifa_address is the peer's side. On an ordinary subnet it has to equal the local address, as
	// the subnet is computed from it.
	EXPECT_EQ(ifa->ifa_address, ip("10.3.0.1"));
	EXPECT_STREQ(ifa->ifa_label, "eth0:web");
	// These deletions pass no address, so the label has to tell the entries apart. The wrong label
	// must leave the address in place, which the success of the second request proves.
	req d = addr_req(RTM_DELADDR, eth, nullptr, 24);
	d.str(IFA_LABEL, "eth0:other");
	EXPECT_EQ(call(d), -EADDRNOTAVAIL);
	req d2 = addr_req(RTM_DELADDR, eth, nullptr, 24);
	d2.str(IFA_LABEL, "eth0:web");
	EXPECT_EQ(call(d2), 0);
}

TEST_F(Addr, RenameRelabelsEveryAddressAndAnnouncesIt)
{
	// The three addresses lie in different /24s, so they are all primaries and keep the order in
	// which they were added; the expected strings rely on that.
	auto add_labelled = [&](const char *a, const char *label) {
		req r = addr_req(RTM_NEWADDR, eth, a, 24);
		r.str(IFA_LABEL, label);
		return call(r);
	};
	ASSERT_EQ(add_labelled("10.0.0.1", "eth0"), 0);
	ASSERT_EQ(add_labelled("10.1.0.1", "eth0:1"), 0);
	ASSERT_EQ(add_labelled("10.2.0.1", "eth0"), 0);
	auto labels = [&] {
		std::string s;
		for (in_ifaddr *ifa = __in_dev_get_rtnl(eth)->ifa_list; ifa; ifa = ifa->ifa_next)
			s += std::string(s.empty() ? "" : " ") + ifa->ifa_label;
		return s;
	};
	struct {
		const char *name, *want;
	} rows[] = {
		// The third label had no colon: it takes its position.
		{"wan0", "wan0 wan0:1 wan0:3"},
		// A suffix that does not fit overwrites the end of the name.
		{"abcdefghijklmno", "abcdefghijklmno abcdefghijklm:1 abcdefghijklm:3"},
	};
	// The rows build on each other: the first pass turns the third label into "wan0:3", and the
	// second keeps that ":3" as a suffix. The long name has 15 characters, the most IFNAMSIZ
	// allows beside the final null, so ":1" replaces its last two, "no".
	for (auto &row : rows) {
		notices.clear();
		// The name is written straight into the device, so the notifier has to be called by hand
		// for the labels to follow.
		strncpy(eth->name, row.name, IFNAMSIZ - 1);
		call_netdevice_notifiers(NETDEV_CHANGENAME, eth);
		EXPECT_EQ(labels(), row.want) << row.name;
		EXPECT_EQ(count(RTM_NEWADDR), 3) << row.name;
	}
	strncpy(eth->name, "eth0", IFNAMSIZ);
}

TEST_F(Addr, MtuBelow68SwitchesIpOffUntilItIsRaised)
{
	ASSERT_EQ(add("10.0.0.1", 24), 0);
	// 68 is the smallest MTU IPv4 allows, so 67 and 68 test both sides of the limit. Below it the
	// device loses its in_device and with it the addresses and routes.
	eth->mtu = 67;
	call_netdevice_notifiers(NETDEV_CHANGEMTU, eth);
	EXPECT_EQ(__in_dev_get_rtnl(eth), nullptr);
	EXPECT_EQ(lookup(RT_TABLE_LOCAL, "10.0.0.1"), "1");
	eth->mtu = 68;
	call_netdevice_notifiers(NETDEV_CHANGEMTU, eth);
	ASSERT_NE(__in_dev_get_rtnl(eth), nullptr);
	// The in_device is a new one: raising the MTU does not bring the old addresses back.
	EXPECT_EQ(addr_list(eth), "");
	eth->mtu = 1500;
}

TEST_F(Addr, DumpShowsEveryAddressWithPermanentFlag)
{
	ASSERT_EQ(add("10.0.0.1", 24), 0);
	ASSERT_EQ(add("10.0.0.2", 24), 0);
	ifaddrmsg ifm{2, 0, 0, 0, 0};
	auto msgs = dump(RTM_GETADDR, &ifm, sizeof(ifm));
	int ours = 0;
	for (auto &m : msgs) {
		auto *h = (nlmsghdr *)m.data();
		auto *am = (ifaddrmsg *)nlmsg_data(h);
		EXPECT_EQ(h->nlmsg_type, RTM_NEWADDR);
		EXPECT_TRUE(h->nlmsg_flags & NLM_F_MULTI);
		// The dump covers other devices too, such as loopback; they are not counted.
		if ((int)am->ifa_index != eth->ifindex)
			continue;
		ours++;
		EXPECT_TRUE(am->ifa_flags & IFA_F_PERMANENT);
		// The primary comes before the secondary in the list, so the flag belongs to the second of
		// our messages and not to the first.
		EXPECT_EQ(!!(am->ifa_flags & IFA_F_SECONDARY), ours == 2);
	}
	EXPECT_EQ(ours, 2);
}

// A dump too long for one buffer goes on where it stopped, inside a
// device and across devices, giving every address once.
TEST_F(Addr, DumpOverManyBuffersGivesEachAddressOnce)
{
	net_device *eth1 = add_dev("eth1", IFF_BROADCAST);
	dev_up(eth1);
	// Keyed by device and address with a count of 1. The dump below counts up in the same form, so
	// an address left out, repeated or reported under the wrong device makes the maps differ.
	std::map<std::pair<int, std::string>, int> want;
	for (int i = 1; i <= 9; i++) {
		std::string a = "10.0.0." + std::to_string(i), b = "10.1.0." + std::to_string(i);
		ASSERT_EQ(add(a.c_str(), 24), 0);
		req r = addr_req(RTM_NEWADDR, eth1, b.c_str(), 24);
		ASSERT_EQ(call(r), 0);
		want[{eth->ifindex, a}] = 1;
		want[{eth1->ifindex, b}] = 1;
	}
	ifaddrmsg ifm{2, 0, 0, 0, 0};
	auto msgs = dump(RTM_GETADDR, &ifm, sizeof(ifm));
	std::map<std::pair<int, std::string>, int> got;
	for (auto &m : msgs) {
		auto *h = (nlmsghdr *)m.data();
		auto *am = (ifaddrmsg *)nlmsg_data(h);
		if ((int)am->ifa_index != eth->ifindex && (int)am->ifa_index != eth1->ifindex)
			continue;
		auto *nla = (nla_header *)((char *)am + NLMSG_ALIGN(sizeof(ifaddrmsg)));
		int left = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(ifaddrmsg));
		// The step is the aligned length, as attributes are padded to four bytes. The check of
		// nla->len against the header size also stops a zero length from looping forever.
		for (; left >= (int)sizeof(nla_header) && nla->len >= sizeof(nla_header);
		     left -= NLA_ALIGN(nla->len), nla = (nla_header *)((char *)nla + NLA_ALIGN(nla->len)))
			if (nla->type == IFA_LOCAL)
				got[{(int)am->ifa_index, ipstr(*(u32 *)((char *)nla + NLA_HDRLEN))}]++;
	}
	EXPECT_EQ(got, want);
}

TEST_F(Addr, DefaultSettingsReachOnlyDevicesThatNeverWroteThem)
{
	net_device *a = add_dev("eth7", IFF_BROADCAST);
	net_device *b = add_dev("eth8", IFF_BROADCAST);
	in_device *ia = __in_dev_get_rtnl(a), *ib = __in_dev_get_rtnl(b);
	ASSERT_TRUE(ia && ib);
	EXPECT_EQ(IPV4_DEVCONF(ia->cnf, ACCEPT_SOURCE_ROUTE), 1);
	EXPECT_EQ(IPV4_DEVCONF(ia->cnf, ACCEPT_REDIRECTS), 1);
	// A route-netlink address marks every setting of the device as its own.
	req r = addr_req(RTM_NEWADDR, b, "10.8.0.1", 24);
	ASSERT_EQ(call(r), 0);
	// eth8 got an address by netlink, eth7 did not; that is the one difference between them when
	// the state bits are compared.
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
		EXPECT_TRUE(test_bit(i, ib->cnf.state)) << i;
	// Setting numbers start at 1 and the bits of state at 0, hence the minus one.
	EXPECT_FALSE(test_bit(IPV4_DEVCONF_RP_FILTER - 1, ia->cnf.state));
}

} // namespace
