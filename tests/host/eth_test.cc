// Ethernet framing: who a received frame is for and what it carries, the
// header built on transmit, the cached headers of the neighbour cache, and
// the checks and defaults drivers take for their Ethernet devices.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_support.h"
#include "net/neighbour.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/socket_abi.h"

namespace {
// The arguments of the latest alloc_netdev_mq() call, kept for SetupAndAllocation to check.
const char *alloc_name;
unsigned int alloc_queues;
int alloc_priv;
} // namespace

extern "C" {
// The MTU setters assert RTNL, which these cases stand in for.
int rtnl_is_locked(void) { return 1; }
void __rtnl_assert(const char *, int) {}
// A fragment's page here is the plain buffer it points at.
void *page_address(const page *pg) { return (void *)pg; }
// Does nothing, because the fragment "pages" are buffers on a test's stack that freeing an skb
// must not release.
void put_page(page *) {}
}

// The device and its private area come from one zeroed block, so a single free() releases both.
// dev_addr is a pointer and is aimed at perm_addr to give it storage. The name is copied as given,
// so "eth%d" is not expanded to a number.
extern "C" net_device *alloc_netdev_mq(int sizeof_priv, const char *name, void (*setup)(net_device *),
				       unsigned int queue_count)
{
	alloc_name = name;
	alloc_queues = queue_count;
	alloc_priv = sizeof_priv;
	auto *dev = (net_device *)calloc(1, sizeof(net_device) + (size_t)sizeof_priv);
	dev->dev_addr = dev->perm_addr;
	setup(dev);
	strcpy(dev->name, name);
	return dev;
}

namespace {

// The lowest bit of the first byte marks a group address: clear in own and other (0x02), set in
// mcast (0x01) and bcast (0xff).
const u8 own[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const u8 other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

// A device set up as Ethernet with address own. dev_addr points into the object itself, so a copy
// would still refer to the original's address; use it in place.
struct EthDev {
	net_device dev{};
	EthDev()
	{
		dev.dev_addr = dev.perm_addr;
		ether_setup(&dev);
		memcpy(dev.dev_addr, own, 6);
		strcpy(dev.name, "eth0");
	}
};

// Builds a received frame from other, with data at the Ethernet header and proto given in host
// order. A plen of 0 leaves the header as the only linear data. After 16 bytes of headroom and the
// 14-byte header, the 128-byte buffer has room for 98 bytes of payload. The caller frees the skb.
sk_buff *frame(const u8 *dest, u16 proto, const u8 *payload, int plen)
{
	sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
	skb_reserve(skb, 16);
	auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN);
	memcpy(eth->h_dest, dest, 6);
	memcpy(eth->h_source, other, 6);
	eth->h_proto = htons(proto);
	memcpy(skb_put(skb, (unsigned)plen), payload, (size_t)plen);
	return skb;
}

TEST(Eth, ReceiveClassifiesDestinationAndProtocol)
{
	// A length-framed payload starting with two 0xff bytes is taken as raw 802.3; the llc bytes
	// below stand for every other start, which means 802.2.
	const u8 ipx[4] = {0xff, 0xff, 0x00, 0x20};
	const u8 llc[4] = {0x42, 0x42, 0x03, 0x00};
	// The protocol field is a type from 0x0600 (1536) up and a length below that, so 0x0600 comes
	// back unchanged while 0x05ff is classified by its payload.
	struct Case {
		const char *what;
		const u8 *dest;
		u16 proto;
		const u8 *payload;
		u8 want_type;
		u16 want_proto;
	} cases[] = {
		{"broadcast", bcast, ETH_P_IP, llc, PACKET_BROADCAST, ETH_P_IP},
		{"multicast", mcast, ETH_P_IP, llc, PACKET_MULTICAST, ETH_P_IP},
		{"to this host", own, ETH_P_ARP, llc, PACKET_HOST, ETH_P_ARP},
		{"to another host", other, ETH_P_IP, llc, PACKET_OTHERHOST, ETH_P_IP},
		{"lowest type", own, 0x0600, llc, PACKET_HOST, 0x0600},
		{"largest length, LLC", own, 0x05ff, llc, PACKET_HOST, ETH_P_802_2},
		{"length, raw 802.3", own, 0x05ff, ipx, PACKET_HOST, ETH_P_802_3},
		{"short length, LLC", own, 46, llc, PACKET_HOST, ETH_P_802_2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EthDev d;
		sk_buff *skb = frame(c.dest, c.proto, c.payload, 4);
		// Kept because eth_type_trans() moves data past the 14-byte header; the old position must
		// then be where mac_header points.
		unsigned char *start = skb->data;
		u16 got = eth_type_trans(skb, &d.dev);
		EXPECT_EQ(ntohs(got), c.want_proto);
		EXPECT_EQ(skb->pkt_type, c.want_type);
		EXPECT_EQ(skb->dev, &d.dev);
		EXPECT_EQ(skb->head + skb->mac_header, start);
		EXPECT_EQ(skb->data, start + ETH_HLEN);
		kfree_skb(skb);
	}
}

// A frame whose linear part ends with the Ethernet header: the 802.3
// payload is classified from the fragment, not from what lies past the
// linear data.
TEST(Eth, LengthFramedPayloadInAFragment)
{
	struct Case {
		u8 frag[2];
		// Bytes placed just after the linear data that would give the opposite answer: reading
		// 0x42 0x42 instead of the fragment's 0xff 0xff would yield 802.2.
		u8 past_linear[2];
		u16 want;
	} cases[] = {
		{{0xff, 0xff}, {0x42, 0x42}, ETH_P_802_3},
		{{0xaa, 0xaa}, {0xff, 0xff}, ETH_P_802_2},
	};
	for (const Case &c : cases) {
		EthDev d;
		sk_buff *skb = frame(own, 46, c.frag, 0);
		// Written without skb_put(), so the bytes are in the buffer but not part of the frame.
		memcpy(skb_tail_pointer(skb), c.past_linear, 2);
		alignas(8) u8 buf[8] = {};
		memcpy(buf, c.frag, 2);
		skb_add_rx_frag(skb, 0, (page *)buf, 0, 4);
		EXPECT_EQ(ntohs(eth_type_trans(skb, &d.dev)), c.want) << std::hex << c.want;
		// The 14 header bytes are pulled off, leaving the 4 in the fragment.
		EXPECT_EQ(skb->len, 4u);
		kfree_skb(skb);
	}
}

// The group bit alone does not make a broadcast: the device's own
// broadcast address does.
TEST(Eth, BroadcastIsTheDevicesBroadcastAddress)
{
	EthDev d;
	memcpy(d.dev.broadcast, mcast, 6);
	const u8 p[2] = {0, 0};
	sk_buff *skb = frame(mcast, ETH_P_IP, p, 2);
	(void)eth_type_trans(skb, &d.dev);
	EXPECT_EQ(skb->pkt_type, PACKET_BROADCAST);
	kfree_skb(skb);
	// All ones is still a group address but no longer this device's broadcast, so it counts as
	// multicast.
	skb = frame(bcast, ETH_P_IP, p, 2);
	(void)eth_type_trans(skb, &d.dev);
	EXPECT_EQ(skb->pkt_type, PACKET_MULTICAST);
	kfree_skb(skb);
}

TEST(Eth, HeaderOnTransmit)
{
	struct Case {
		const char *what;
		unsigned flags;
		u16 type;
		const u8 *dest;
		const u8 *src;
		// A negative header length says the header was built but the destination still has to be
		// filled in.
		int want_ret;
		u16 want_proto;
		// Null means no destination was given: the field must then be zero if the return is
		// positive, and is not checked if it is negative.
		const u8 *want_dest;
		const u8 *want_src;
	} cases[] = {
		{"type with destination", 0, ETH_P_IP, other, nullptr, ETH_HLEN, ETH_P_IP, other, own},
		{"given source", 0, ETH_P_IP, other, mcast, ETH_HLEN, ETH_P_IP, other, mcast},
		{"raw 802.3 carries the length", 0, ETH_P_802_3, other, nullptr, ETH_HLEN, 100, other, own},
		{"802.2 carries the type", 0, ETH_P_802_2, other, nullptr, ETH_HLEN, ETH_P_802_2, other, own},
		{"no destination: to be resolved", 0, ETH_P_IP, nullptr, nullptr, -ETH_HLEN, ETH_P_IP, nullptr, own},
		{"no destination on loopback", IFF_LOOPBACK, ETH_P_IP, nullptr, nullptr, ETH_HLEN, ETH_P_IP, nullptr, own},
		{"no destination without ARP", IFF_NOARP, ETH_P_IP, nullptr, nullptr, ETH_HLEN, ETH_P_IP, nullptr, own},
		{"destination wins on loopback", IFF_LOOPBACK, ETH_P_IP, other, nullptr, ETH_HLEN, ETH_P_IP, other, own},
	};
	const u8 zero[6] = {};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EthDev d;
		d.dev.flags |= c.flags;
		sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
		// The header is pushed in front of data, so at least 14 bytes of headroom are needed.
		skb_reserve(skb, 32);
		// The length of 100 shows up only in the raw 802.3 case, where it replaces the type.
		EXPECT_EQ(eth_header(skb, &d.dev, c.type, c.dest, c.src, 100), c.want_ret);
		auto *eth = (ethhdr *)skb->data;
		EXPECT_EQ(skb->len, (unsigned)ETH_HLEN);
		EXPECT_EQ(ntohs(eth->h_proto), c.want_proto);
		EXPECT_EQ(memcmp(eth->h_source, c.want_src, 6), 0);
		if (c.want_dest) {
			EXPECT_EQ(memcmp(eth->h_dest, c.want_dest, 6), 0);
		} else if (c.want_ret > 0) {
			EXPECT_EQ(memcmp(eth->h_dest, zero, 6), 0);
		}
		kfree_skb(skb);
	}
}

TEST(Eth, RebuildOfAFrameNoResolverKnows)
{
	EthDev d;
	sk_buff *skb = alloc_skb(64, GFP_ATOMIC);
	auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN);
	memset(eth, 0, ETH_HLEN);
	eth->h_proto = htons(0x86dd);
	// Both the source address and the name in the message come from the skb's device.
	skb->dev = &d.dev;
	(void)host_log_take();
	EXPECT_EQ(eth_rebuild_header(skb), 0);
	EXPECT_EQ(memcmp(eth->h_source, own, 6), 0);
	// The type is printed as it sits in network order, so 0x86dd reads as DD86 on a little-endian
	// host.
	EXPECT_NE(host_log_take().find("eth0: unable to resolve type DD86 addresses."), std::string::npos);
	kfree_skb(skb);
}

TEST(Eth, CachedHeaderEndsOnTheAlignedBoundary)
{
	EthDev d;
	neighbour n{};
	n.dev = &d.dev;
	memcpy(n.ha, other, 6);
	hh_cache hh{};
	hh.hh_type = htons(ETH_P_IP);
	ASSERT_EQ(eth_header_cache(&n, &hh), 0);
	EXPECT_EQ(hh.hh_len, ETH_HLEN);
	// Copying the 16-byte area in front of the network header leaves the
	// 14 header bytes right before it.
	const u8 *h = hh.hh_data + 16 - ETH_HLEN;
	EXPECT_EQ(memcmp(h, other, 6), 0);
	EXPECT_EQ(memcmp(h + 6, own, 6), 0);
	EXPECT_EQ(h[12], 0x08);
	EXPECT_EQ(h[13], 0x00);

	eth_header_cache_update(&hh, &d.dev, mcast);
	EXPECT_EQ(memcmp(h, mcast, 6), 0);
	EXPECT_EQ(memcmp(h + 6, own, 6), 0);

	// A raw 802.3 header holds each frame's own length, so it cannot be cached; the zero hh_len
	// shows that nothing was stored.
	hh_cache raw{};
	raw.hh_type = htons(ETH_P_802_3);
	EXPECT_EQ(eth_header_cache(&n, &raw), -1);
	EXPECT_EQ(raw.hh_len, 0);
}

TEST(Eth, MtuLimits)
{
	struct Case {
		int mtu;
		int want;
	} cases[] = {{67, -EINVAL}, {68, 0}, {1500, 0}, {1501, -EINVAL}, {-1, -EINVAL}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.mtu);
		EthDev d;
		// A starting value that none of the cases asks for, so a refused change can be told from
		// an accepted one.
		d.dev.mtu = 1000;
		EXPECT_EQ(eth_change_mtu(&d.dev, c.mtu), c.want);
		EXPECT_EQ(d.dev.mtu, c.want ? 1000u : (unsigned)c.mtu);
	}
}

TEST(Eth, AddressChecksAndChanges)
{
	const u8 zero[6] = {};
	struct Case {
		const char *what;
		const u8 *addr;
		bool running;
		// Validation looks at the address alone and passes on a running device; only the change is
		// refused with -EBUSY.
		int want_validate;
		int want_set;
	} cases[] = {
		{"unicast", other, false, 0, 0},
		{"group address", mcast, false, -EADDRNOTAVAIL, -EADDRNOTAVAIL},
		{"broadcast", bcast, false, -EADDRNOTAVAIL, -EADDRNOTAVAIL},
		{"all zero", zero, false, -EADDRNOTAVAIL, -EADDRNOTAVAIL},
		{"while running", other, true, 0, -EBUSY},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EthDev d;
		// eth_validate_addr() checks the device's current address, so the candidate is put there
		// first and own is restored before the change is tried.
		memcpy(d.dev.dev_addr, c.addr, 6);
		EXPECT_EQ(eth_validate_addr(&d.dev), c.want_validate);
		memcpy(d.dev.dev_addr, own, 6);
		if (c.running)
			set_bit(__LINK_STATE_START, &d.dev.state);
		sockaddr sa{};
		sa.sa_family = ARPHRD_ETHER;
		memcpy(sa.sa_data, c.addr, 6);
		EXPECT_EQ(eth_mac_addr(&d.dev, &sa), c.want_set);
		// A refused change must leave the old address in place.
		EXPECT_EQ(memcmp(d.dev.dev_addr, c.want_set ? own : c.addr, 6), 0);
	}
}

TEST(Eth, SetupAndAllocation)
{
	net_device *dev = alloc_etherdev_mq(24, 4);
	ASSERT_NE(dev, nullptr);
	EXPECT_STREQ(alloc_name, "eth%d");
	EXPECT_EQ(alloc_queues, 4u);
	EXPECT_EQ(alloc_priv, 24);
	EXPECT_EQ(dev->header_ops, &eth_header_ops);
	EXPECT_EQ(dev->type, ARPHRD_ETHER);
	EXPECT_EQ(dev->hard_header_len, ETH_HLEN);
	EXPECT_EQ(dev->mtu, 1500u);
	EXPECT_EQ(dev->addr_len, ETH_ALEN);
	EXPECT_EQ(dev->tx_queue_len, 1000u);
	// IFF_BROADCAST (0x2) and IFF_MULTICAST (0x1000).
	EXPECT_EQ(dev->flags, 0x1002u);
	EXPECT_EQ(memcmp(dev->broadcast, bcast, 6), 0);
	EXPECT_EQ(eth_header_ops.create, eth_header);
	EXPECT_EQ(eth_header_ops.parse, eth_header_parse);
	EXPECT_EQ(eth_header_ops.rebuild, eth_rebuild_header);
	EXPECT_EQ(eth_header_ops.cache, eth_header_cache);
	EXPECT_EQ(eth_header_ops.cache_update, eth_header_cache_update);
	free(dev);
}

TEST(Eth, SysfsAddressFormat)
{
	// The 64 bytes beyond the page are there to show a write past its end.
	static char page[4096 + 64];
	const u8 a[6] = {0x00, 0x1b, 0x21, 0xab, 0xcd, 0xef};
	// Twelve hex digits, five colons and the newline make 18; the terminator is not counted.
	EXPECT_EQ(sysfs_format_mac(page, a, 6), 18);
	EXPECT_STREQ(page, "00:1b:21:ab:cd:ef\n");
	EXPECT_EQ(sysfs_format_mac(page, a, 1), 3);
	EXPECT_STREQ(page, "00\n");
	// A long address stops at one page, the last byte its terminator.
	static u8 big[2000];
	memset(page, 'x', sizeof(page));
	// 2000 bytes would need 6000 characters, so the output has to be cut at 4095 plus the
	// terminator.
	ssize_t n = sysfs_format_mac(page, big, (int)sizeof(big));
	EXPECT_EQ(n, 4095);
	EXPECT_EQ(page[4095], '\0');
	EXPECT_EQ(page[4096], 'x');
}

} // namespace
