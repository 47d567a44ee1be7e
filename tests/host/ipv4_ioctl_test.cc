// The old interfaces: address ioctls on a device and its aliases, and the
// route ioctls, with the requests they refuse.
#include "ipv4_route_env.h"
#include "vorix/errno.h"

using namespace ipv4env;

namespace {

struct ifreq40 {
	char name[16];
	unsigned short family;
	unsigned short port;
	unsigned int addr;
	unsigned char pad[16];
};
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
	int io(unsigned cmd, const char *name, const char *addr, unsigned *out = nullptr, unsigned short family = 2)
	{
		ifreq40 r{};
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
	EXPECT_EQ(io(IFREQ_GET_ADDR, "eth0:x", nullptr), -EADDRNOTAVAIL);
	EXPECT_EQ(io(IFREQ_GET_ADDR, "nosuch", nullptr), -ENODEV);
	EXPECT_EQ(io(0x89ff, "eth0", nullptr), -EINVAL);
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
	EXPECT_EQ(lookup(RT_TABLE_MAIN, "40.1.1.1"), "1");
	EXPECT_EQ(ip_rt_ioctl(&init_net, RTREQ_DEL_ROUTE, &rt), -ESRCH);
}

} // namespace
