// The old interfaces: address ioctls on a device and its aliases, and the
// route ioctls, with the requests they refuse.
#include "ipv4_route_env.h"
#include "net/ipv4/fib_lookup.h"
#include "vorix/errno.h"

using namespace ipv4env;

namespace {

// Checks the old address and route ioctls by calling their handlers directly on devices made for
// each test. Requests travel in a fixed 40-byte record of name, family, port and address, which
// the handler reads and, for the get commands, fills in; io() wraps one such call. Most tests set
// addresses first, because masks, broadcasts, source selection and gateway routes are derived from
// them, and then read the outcome back through another ioctl, the address list or the routing
// table. Route requests use rtentry records built by route_entry().
struct ifreq40 {
	char name[16];
	unsigned short family;
	unsigned short port;
	unsigned int addr;
	unsigned char pad[16];
};
// 16 + 2 + 2 + 4 + 16 bytes; the address handler gets this as raw memory and the list test counts
// in steps of 40, so padding would break both.
static_assert(sizeof(ifreq40) == 40);

struct Ioctl : ::testing::Test {
	net_device *eth = nullptr;
	void SetUp() override
	{
		boot();
		eth = add_dev("eth0", IFF_BROADCAST);
		dev_up(eth);
	}
	void TearDown() override { clear_devices(); }
	// Returns the handler's error. The address is copied to out even on failure, when it need not
	// mean anything, so callers check the result first. A null addr sends address zero.
	int io(unsigned cmd, const char *name, const char *addr, unsigned *out = nullptr, unsigned short family = 2)
	{
		ifreq40 r{};
		// At most 15 characters go into a zeroed field of 16, so the name is always terminated.
		strncpy(r.name, name, 15);
		r.family = family;
		if (addr)
			r.addr = ip(addr);
		int err = devinet_ioctl(&init_net, cmd, &r);
		if (out)
			*out = r.addr;
		return err;
	}
};

TEST_F(Ioctl, SetAddressTakesTheClassMaskAndBroadcast)
{
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0", "10.1.2.3"), 0);
	unsigned v = 0;
	ASSERT_EQ(io(IFREQ_GET_NETMASK, "eth0", nullptr, &v), 0);
	EXPECT_EQ(v, ip("255.0.0.0"));
	ASSERT_EQ(io(IFREQ_GET_BROADCAST, "eth0", nullptr, &v), 0);
	EXPECT_EQ(v, ip("10.255.255.255"));
	ASSERT_EQ(io(IFREQ_SET_NETMASK, "eth0", "255.255.255.0"), 0);
	ASSERT_EQ(io(IFREQ_GET_BROADCAST, "eth0", nullptr, &v), 0);
	EXPECT_EQ(v, ip("10.1.2.255")); // it followed the mask
	EXPECT_EQ(io(IFREQ_SET_NETMASK, "eth0", "255.0.255.0"), -EINVAL);
	EXPECT_EQ(io(IFREQ_SET_ADDR, "eth0", "224.0.0.1"), -EINVAL);
	EXPECT_EQ(io(IFREQ_SET_ADDR, "eth0", "10.1.2.3", nullptr, 1), -EINVAL);
	// The device exists but has no address under this label, which is a different error from a
	// missing device.
	EXPECT_EQ(io(IFREQ_GET_ADDR, "eth0:x", nullptr), -EADDRNOTAVAIL);
	EXPECT_EQ(io(IFREQ_GET_ADDR, "nosuch", nullptr), -ENODEV);
	EXPECT_EQ(io(0x89ff, "eth0", nullptr), -EINVAL);
	// The connected route has the length of the new mask, 24, and not the 8 it began with.
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "10.1.2.77"), "1/24 eth0");
}

TEST_F(Ioctl, AliasesAndFlush)
{
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0", "192.168.5.1"), 0);
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0:1", "192.168.5.2"), 0);
	unsigned v = 0;
	ASSERT_EQ(io(IFREQ_GET_ADDR, "eth0:1", nullptr, &v), 0);
	EXPECT_EQ(v, ip("192.168.5.2"));
	EXPECT_EQ(addr_list(eth), "192.168.5.1/24 192.168.5.2/24*");
	// Flushing by the plain device name removes the alias address too; a second flush finds
	// nothing and says so.
	EXPECT_EQ(io(IFREQ_FLUSH_ADDRS, "eth0", nullptr), 0);
	EXPECT_EQ(addr_list(eth), "");
	EXPECT_EQ(io(IFREQ_FLUSH_ADDRS, "eth0", nullptr), -EADDRNOTAVAIL);
}

// A get with an address picks the address of that peer under the label,
// else the label's first.
TEST_F(Ioctl, GetMatchesThePeerAddress)
{
	net_device *ppp = add_dev("ppp0", IFF_POINTOPOINT);
	dev_up(ppp);
	const char *pairs[][2] = {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.3", "10.0.0.4"}};
	for (auto &p : pairs) {
		// Added by message and not by ioctl, because setting an address by ioctl replaces the one
		// under that label and this test needs two under "ppp0".
		req r = addr_req(RTM_NEWADDR, ppp, p[0], 32, NLM_F_CREATE | NLM_F_EXCL);
		r.u32a(IFA_ADDRESS, ip(p[1]));
		ASSERT_EQ(call(r), 0) << p[0];
	}
	struct {
		const char *given;
		unsigned short family;
		const char *local;
	} cases[] = {
		{"10.0.0.4", 2, "10.0.0.3"}, {"10.0.0.2", 2, "10.0.0.1"},
		{"10.0.0.3", 2, "10.0.0.1"}, // a local address is no peer
		{"10.0.0.4", 0, "10.0.0.1"}, // matching only for family 2
	};
	for (const auto &c : cases) {
		unsigned v = 0;
		ASSERT_EQ(io(IFREQ_GET_ADDR, "ppp0", c.given, &v, c.family), 0) << c.given;
		EXPECT_EQ(ipstr(v), c.local) << c.given << " family " << c.family;
	}
}

// A point-to-point address is a host of its own with a peer set apart;
// broadcast follows a write; an alias label marked down takes its address.
TEST_F(Ioctl, PeerBroadcastAndAliasDown)
{
	net_device *ppp = add_dev("ppp1", IFF_POINTOPOINT);
	dev_up(ppp);
	unsigned v = 0;
	ASSERT_EQ(io(IFREQ_SET_ADDR, "ppp1", "10.9.0.1"), 0);
	ASSERT_EQ(io(IFREQ_GET_NETMASK, "ppp1", nullptr, &v), 0);
	EXPECT_EQ(ipstr(v), "255.255.255.255");
	ASSERT_EQ(io(IFREQ_GET_BROADCAST, "ppp1", nullptr, &v), 0);
	EXPECT_EQ(v, 0u);
	ASSERT_EQ(io(IFREQ_SET_PEER, "ppp1", "10.9.0.2"), 0);
	ASSERT_EQ(io(IFREQ_GET_PEER, "ppp1", nullptr, &v), 0);
	EXPECT_EQ(ipstr(v), "10.9.0.2");
	EXPECT_EQ(io(IFREQ_SET_PEER, "ppp1", "240.0.0.1"), -EINVAL);
	// Setting the peer must leave the local address as it was.
	ASSERT_EQ(io(IFREQ_GET_ADDR, "ppp1", nullptr, &v), 0);
	EXPECT_EQ(ipstr(v), "10.9.0.1");

	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0", "192.168.5.1"), 0);
	ASSERT_EQ(io(IFREQ_SET_BROADCAST, "eth0", "192.168.5.7"), 0);
	ASSERT_EQ(io(IFREQ_GET_BROADCAST, "eth0", nullptr, &v), 0);
	EXPECT_EQ(ipstr(v), "192.168.5.7");
	// A new mask leaves a broadcast that was not the old mask's.
	ASSERT_EQ(io(IFREQ_SET_NETMASK, "eth0", "255.255.0.0"), 0);
	ASSERT_EQ(io(IFREQ_GET_BROADCAST, "eth0", nullptr, &v), 0);
	EXPECT_EQ(ipstr(v), "192.168.5.7");
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0:1", "192.168.5.2"), 0);
	ifreq40 down{};
	strcpy(down.name, "eth0:1");
	down.family = IFF_BROADCAST; // the flags word: up is clear
	// Clearing "up" on an alias label deletes that label's address and leaves the device's own in
	// place.
	EXPECT_EQ(devinet_ioctl(&init_net, IFREQ_SET_FLAGS, &down), 0);
	EXPECT_EQ(addr_list(eth), "192.168.5.1/16");
	strcpy(down.name, "eth0:2");
	EXPECT_EQ(devinet_ioctl(&init_net, IFREQ_SET_FLAGS, &down), -EADDRNOTAVAIL);
	EXPECT_EQ(io(IFREQ_SET_PEER, "eth0:2", "192.168.5.9"), -EADDRNOTAVAIL);
}

// An address set by ioctl makes every setting of the device its own, so
// "default" no longer reaches it; a loopback address is host-scoped.
TEST_F(Ioctl, SetAddressOwnsTheSettingsAndScopesLoopback)
{
	in_device *in_dev = __in_dev_get_rtnl(eth);
	ASSERT_TRUE(in_dev);
	// Settings are numbered from 1 and the bits from 0, hence the minus one; the loop below walks
	// the bits directly.
	EXPECT_FALSE(test_bit(IPV4_DEVCONF_RP_FILTER - 1, in_dev->cnf.state));
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0", "127.0.0.5"), 0);
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
		EXPECT_TRUE(test_bit(i, in_dev->cnf.state)) << i;
	ASSERT_TRUE(in_dev->ifa_list);
	EXPECT_EQ(in_dev->ifa_list->ifa_scope, RT_SCOPE_HOST);
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0", "10.7.0.1"), 0);
	// The second address replaced the first, and its scope was worked out afresh instead of
	// staying at host.
	EXPECT_EQ(in_dev->ifa_list->ifa_scope, RT_SCOPE_UNIVERSE);
}

// The source for a device: a primary whose subnet holds the destination,
// else its first fit for the scope, else another device's non-link one.
TEST_F(Ioctl, SelectAddressByDestinationAndScope)
{
	net_device *eth1 = add_dev("eth1", IFF_BROADCAST);
	dev_up(eth1);
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0", "10.1.0.1"), 0);
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0:1", "172.16.0.1"), 0);
	req own_link = addr_req(RTM_NEWADDR, eth, "169.254.1.1", 16, NLM_F_CREATE, RT_SCOPE_LINK);
	ASSERT_EQ(call(own_link), 0);
	req link = addr_req(RTM_NEWADDR, eth1, "192.168.7.1", 24, NLM_F_CREATE, RT_SCOPE_LINK);
	req wide = addr_req(RTM_NEWADDR, eth1, "192.168.8.1", 24, NLM_F_CREATE);
	ASSERT_EQ(call(link), 0);
	ASSERT_EQ(call(wide), 0);
	net_device *eth2 = add_dev("eth2", IFF_BROADCAST);
	dev_up(eth2);
	struct {
		net_device *dev;
		const char *dst;
		int scope;
		const char *want;
	} cases[] = {
		{eth, "172.16.9.9", RT_SCOPE_UNIVERSE, "172.16.0.1"},
		{eth, "8.8.8.8", RT_SCOPE_UNIVERSE, "10.1.0.1"},
		{eth, "0.0.0.0", RT_SCOPE_UNIVERSE, "10.1.0.1"},
		{eth, "0.0.0.0", RT_SCOPE_LINK, "169.254.1.1"},
		{eth1, "192.168.7.5", RT_SCOPE_UNIVERSE, "192.168.8.1"}, // the link address is too narrow
		{eth1, "192.168.7.5", RT_SCOPE_LINK, "192.168.7.1"},
		{eth2, "8.8.8.8", RT_SCOPE_LINK, "10.1.0.1"}, // another device, no link scope
	};
	for (const auto &c : cases)
		EXPECT_EQ(ipstr(inet_select_addr(c.dev, ip(c.dst), c.scope)), c.want) << c.dev->name << " " << c.dst;
}

// The interface list: a 40-byte record per address in list order, the
// label and the local address; a count without a buffer; no part record.
TEST_F(Ioctl, ListRecordsEveryAddressWhole)
{
	ASSERT_TRUE(gifconf);
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0", "10.1.2.3"), 0);
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0:1", "10.1.2.4"), 0);
	// Without a buffer the answer is the space needed: two addresses of 40 bytes each.
	EXPECT_EQ(gifconf(eth, nullptr, 0), 80);
	ifreq40 recs[3];
	// A known fill pattern shows whether the third record was touched.
	memset(recs, 0x55, sizeof(recs));
	ASSERT_EQ(gifconf(eth, (char *)recs, sizeof(recs)), 80);
	const char *names[] = {"eth0", "eth0:1"}, *addrs[] = {"10.1.2.3", "10.1.2.4"};
	for (int i = 0; i < 2; i++) {
		EXPECT_STREQ(recs[i].name, names[i]);
		EXPECT_EQ(recs[i].family, 2);
		EXPECT_EQ(ipstr(recs[i].addr), addrs[i]);
	}
	EXPECT_EQ(recs[2].family, 0x5555); // nothing past the last
	// 79 bytes hold one whole record; the 39 left over stay unused.
	EXPECT_EQ(gifconf(eth, (char *)recs, 79), 40);
	// The local address, not the peer.
	net_device *ppp = add_dev("ppp3", IFF_POINTOPOINT);
	dev_up(ppp);
	ASSERT_EQ(io(IFREQ_SET_ADDR, "ppp3", "10.9.0.1"), 0);
	ASSERT_EQ(io(IFREQ_SET_PEER, "ppp3", "10.9.0.2"), 0);
	ASSERT_EQ(gifconf(ppp, (char *)recs, sizeof(recs)), 40);
	EXPECT_EQ(ipstr(recs[0].addr), "10.9.0.1");
}

// The address sits two bytes into the data, after the port. With gw null the gateway's family
// stays 0, which is how a request without a gateway looks. The dev pointer is stored, not the
// text, so the caller's array must live until the ioctl is done.
rtentry route_entry(const char *dst, const char *mask, const char *gw, unsigned short flags, char *dev)
{
	rtentry rt{};
	rt.rt_dst.family = 2;
	u32 a = ip(dst);
	memcpy(rt.rt_dst.data + 2, &a, 4);
	rt.rt_genmask.family = 2;
	a = ip(mask);
	memcpy(rt.rt_genmask.data + 2, &a, 4);
	if (gw) {
		rt.rt_gateway.family = 2;
		a = ip(gw);
		memcpy(rt.rt_gateway.data + 2, &a, 4);
	}
	rt.rt_flags = flags;
	rt.rt_dev = dev;
	return rt;
}

TEST_F(Ioctl, RouteIoctlsAddAndDeleteInTheMainTable)
{
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0", "10.30.0.1"), 0);
	char dev[16] = "eth0";
	rtentry rt = route_entry("40.0.0.0", "255.0.0.0", "10.30.0.254", ROUTE_FLAG_UP | ROUTE_FLAG_GATEWAY, dev);
	rt.rt_metric = 1;
	ASSERT_EQ(ip_rt_ioctl(&init_net, RTREQ_ADD_ROUTE, &rt), 0);
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "40.1.1.1"), "1/8 eth0 via 10.30.0.254");
	// The flag promises a gateway that the record does not carry.
	rtentry nogw = route_entry("41.0.0.0", "255.0.0.0", nullptr, ROUTE_FLAG_UP | ROUTE_FLAG_GATEWAY, dev);
	EXPECT_EQ(ip_rt_ioctl(&init_net, RTREQ_ADD_ROUTE, &nogw), -EINVAL);
	rtentry hostbits = route_entry("42.1.0.0", "255.0.0.0", nullptr, ROUTE_FLAG_UP, dev);
	EXPECT_EQ(ip_rt_ioctl(&init_net, RTREQ_ADD_ROUTE, &hostbits), -EINVAL);
	rtentry fam = rt;
	fam.rt_dst.family = 1;
	EXPECT_EQ(ip_rt_ioctl(&init_net, RTREQ_ADD_ROUTE, &fam), -EAFNOSUPPORT);
	char nodev[16] = "nosuch";
	rtentry bad = route_entry("43.0.0.0", "255.0.0.0", nullptr, ROUTE_FLAG_UP, nodev);
	EXPECT_EQ(ip_rt_ioctl(&init_net, RTREQ_ADD_ROUTE, &bad), -ENODEV);
	EXPECT_EQ(ip_rt_ioctl(&init_net, 0x8999, &rt), -EINVAL);
	ASSERT_EQ(ip_rt_ioctl(&init_net, RTREQ_DEL_ROUTE, &rt), 0);
	// Without a matching route the answer names neither a prefix nor a device.
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "40.1.1.1"), "1");
	EXPECT_EQ(ip_rt_ioctl(&init_net, RTREQ_DEL_ROUTE, &rt), -ESRCH);
}

// What a route record becomes: prefix, type, scope, priority, protocol,
// preferred source and the metrics of the old flags.
TEST_F(Ioctl, RouteRecordBecomesTheRoute)
{
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0", "10.30.0.1"), 0);
	ASSERT_EQ(io(IFREQ_SET_ADDR, "eth0:1", "10.30.0.7"), 0);
	char dev[16] = "eth0", label[16] = "eth0:1", nolabel[16] = "eth0:9";
	// Scope is 253 for a directly attached route, 0 behind a gateway and 254 for a reject. The
	// priority is the metric less one, so 5 becomes 4, while 0 stays 0. An MTU of 1400 is stored
	// as an advertised segment size of 1400 - 40 = 1360, and an rtt of 30 as 30 * 8 = 240.
	struct {
		const char *name;
		rtentry rt;
		short metric;
		unsigned long mtu, window;
		unsigned short irtt;
		std::string want; // "prefix/len type scope priority protocol prefsrc advmss window rtt"
	} cases[] = {
		{"device route", route_entry("44.0.0.0", "255.0.0.0", nullptr, ROUTE_FLAG_UP, dev), 0, 0, 0, 0,
		 "44.0.0.0/8 1 253 0 3 0.0.0.0 0 0 0"},
		{"gateway, metric 5", route_entry("45.0.0.0", "255.0.0.0", "10.30.0.254", ROUTE_FLAG_UP | ROUTE_FLAG_GATEWAY, dev),
		 5, 0, 0, 0, "45.0.0.0/8 1 0 4 3 0.0.0.0 0 0 0"},
		{"reject", route_entry("46.0.0.0", "255.0.0.0", nullptr, ROUTE_FLAG_UP | ROUTE_FLAG_REJECT, nullptr), 0, 0, 0, 0,
		 "46.0.0.0/8 7 254 0 3 0.0.0.0 0 0 0"},
		{"host flag, mask ignored", route_entry("47.1.2.3", "255.0.0.0", nullptr, ROUTE_FLAG_UP | ROUTE_FLAG_HOST, dev),
		 0, 0, 0, 0, "47.1.2.3/32 1 253 0 3 0.0.0.0 0 0 0"},
		{"label names the source", route_entry("48.0.0.0", "255.0.0.0", nullptr, ROUTE_FLAG_UP, label), 0, 0, 0, 0,
		 "48.0.0.0/8 1 253 0 3 10.30.0.7 0 0 0"},
		{"mtu, window and rtt",
		 route_entry("49.0.0.0", "255.0.0.0", nullptr,
			     ROUTE_FLAG_UP | ROUTE_FLAG_MTU | ROUTE_FLAG_WINDOW | ROUTE_FLAG_IRTT, dev),
		 0, 1400, 8000, 30, "49.0.0.0/8 1 253 0 3 0.0.0.0 1360 8000 240"},
		{"unknown label", route_entry("50.0.0.0", "255.0.0.0", nullptr, ROUTE_FLAG_UP, nolabel), 0, 0, 0, 0,
		 "-19"},
	};
	fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	ASSERT_NE(tb, nullptr);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		c.rt.rt_metric = c.metric;
		c.rt.rt_mtu = c.mtu;
		c.rt.rt_window = c.window;
		c.rt.rt_irtt = c.irtt;
		int err = ip_rt_ioctl(&init_net, RTREQ_ADD_ROUTE, &c.rt);
		// A refused record is compared by its error number, and there is no route to look up or
		// delete.
		if (err) {
			EXPECT_EQ(std::to_string(err), c.want);
			continue;
		}
		// Carries the wanted prefix into the walk and the description out, since the callback is a
		// plain function pointer and cannot capture. "none" remains if no entry matches.
		struct found {
			u32 dst;
			std::string s;
		} f{0, "none"};
		memcpy(&f.dst, c.rt.rt_dst.data + 2, 4);
		fib_hash_walk(
			tb,
			[](void *arg, u32 prefix, u32 mask, fib_alias *fa) {
				auto *f = (found *)arg;
				// 0 lets the walk go on to the next entry; the 1 at the end stops it at the first
				// match.
				if (prefix != f->dst)
					return 0;
				fib_info *fi = fa->fa_info;
				f->s = ipstr(prefix) + "/" + std::to_string(inet_mask_len(mask)) + " " + std::to_string(fa->fa_type) +
				       " " + std::to_string(fa->fa_scope) + " " + std::to_string(fi->fib_priority) + " " +
				       std::to_string(fi->fib_protocol) + " " + ipstr(fi->fib_prefsrc) + " " +
				       std::to_string(fi->fib_advmss) + " " + std::to_string(fi->fib_window) + " " +
				       std::to_string(fi->fib_rtt);
				return 1;
			},
			&f);
		EXPECT_EQ(f.s, c.want);
		// The same record must also find its route for deletion, and the table is left as the next
		// row expects it.
		EXPECT_EQ(ip_rt_ioctl(&init_net, RTREQ_DEL_ROUTE, &c.rt), 0);
	}
}

} // namespace
