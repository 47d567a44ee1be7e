// 802.1Q frames: where software tagging puts the tag and what it holds
// (identifier, priority from the egress map), the reorder-header flag on
// both directions, what receive makes of the tag (device, priority from
// the ingress map, protocol, packet type), and short or shared frames;
// what the vlan link kind checks and shows in a link dump.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "vorix/cpumask.h"
#include "vorix/etherdevice.h"
#include "vorix/if_vlan.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "net/rtnetlink.h"
#include "vorix/rtnetlink_abi.h"

namespace {
// Byte copies of the frames handed to dev_queue_xmit. Copies are needed because the buffer is
// released there, so a test can inspect the bytes but no longer the sk_buff.
std::vector<std::vector<u8>> sent;
// The delivered buffers themselves, each holding a reference. Whoever empties this list has to
// free its entries first; TearDown frees what a test leaves behind.
std::vector<sk_buff *> received;
} // namespace

extern "C" {
// The MTU setters assert RTNL, which these cases stand in for.
int rtnl_is_locked(void) { return 1; }
void __rtnl_assert(const char *, int) {}
// Zero for each CPU, so a per-CPU pointer resolves to the plain address. That is what lets the
// fixture use an ordinary vlan_rx_stats member as the per-CPU statistics.
unsigned long __per_cpu_offset[NR_CPUS];
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
// Consumes the caller's reference as the real function does, so the bytes have to be copied before
// kfree_skb. A test that wants to look at the sk_buff afterwards must hold a reference of its own.
int dev_queue_xmit(sk_buff *skb)
{
	sent.emplace_back(skb->data, skb->data + skb->len);
	kfree_skb(skb);
	return NET_XMIT_SUCCESS;
}
// Keeps the buffer instead of freeing it, so that a test can check device, priority and header
// pointers after delivery. The other receive entry points below that take an skb end here too, so
// it does not matter which one the code under test picks.
int netif_rx(sk_buff *skb)
{
	received.push_back(skb);
	return NET_RX_SUCCESS;
}
int netif_receive_skb(sk_buff *skb) { return netif_rx(skb); }
int napi_gro_receive(napi_struct *, sk_buff *skb) { return netif_rx(skb); }
int napi_gro_frags(napi_struct *) { return 0; }
void skb_set_dev(sk_buff *skb, net_device *dev) { skb->dev = dev; }
// What the device operations reach of the network core; not used here.
const char vlan_fullname[] = "802.1Q VLAN Support";
const char vlan_version[] = "1.8";
int dev_unicast_add(net_device *, void *) { return 0; }
int dev_unicast_delete(net_device *, void *) { return 0; }
int dev_unicast_sync(net_device *, net_device *) { return 0; }
void dev_unicast_unsync(net_device *, net_device *) {}
int dev_mc_sync(net_device *, net_device *) { return 0; }
void dev_mc_unsync(net_device *, net_device *) {}
int dev_set_allmulti(net_device *, int) { return 0; }
int dev_set_promiscuity(net_device *, int) { return 0; }
void netif_carrier_on(net_device *) {}
void netif_carrier_off(net_device *) {}
void *__alloc_percpu(size_t size, size_t) { return calloc(1, size); }
void free_percpu(void *p) { free(p); }
u32 ethtool_op_get_link(net_device *) { return 1; }
void free_netdev(net_device *) {}
page *virt_to_page(const void *) { return nullptr; }
net_device *alloc_netdev_mq(int, const char *, void (*)(net_device *), unsigned int) { return nullptr; }
// The link kind's creation path, not reached by these cases.
int rtnl_link_register(rtnl_link_ops *) { return 0; }
void rtnl_link_unregister(rtnl_link_ops *) {}
net_device *__dev_get_by_index(struct net *, int) { return nullptr; }
int vlan_check_real_dev(net_device *, u16) { return 0; }
int register_vlan_dev(net_device *) { return 0; }
void unregister_vlan_dev(net_device *, list_head *) {}
unsigned int nr_cpu_ids = 1;
// Only bit 0 is set, in agreement with nr_cpu_ids = 1: loops over the possible CPUs visit CPU 0
// alone and see the single statistics block.
static cpumask one_cpu = {{1}};
const struct cpumask *const cpu_possible_mask = &one_cpu;
}

namespace {

// The lowest bit of the first byte marks a group address: 0x02 is unicast, the 0x01 of mcast is
// multicast. The three unicast addresses differ in the last byte only, so that a mixed-up source,
// destination or device address shows.
const u8 real_addr[6] = {0x02, 0, 0, 0, 0, 0x01};
const u8 vlan_addr[6] = {0x02, 0, 0, 0, 0, 0x05};
const u8 peer_addr[6] = {0x02, 0, 0, 0, 0, 0x09};
const u8 mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

// One real device (index 3) with one VLAN device (index 9, identifier 5) on top, wired by hand
// instead of through registration. Each test starts with header reordering on, empty priority maps
// and zeroed counters.
struct Fixture : ::testing::Test {
	net_device real{};
	net_device *vdev = nullptr;
	vlan_device_state *vlan = nullptr;
	vlan_dev_group grp{};
	// The first part of the group's device table, and the only one installed. Identifiers 0 and 7,
	// used by the receive cases, fall in it as well and find an empty slot.
	net_device *array[VLAN_GROUP_ARRAY_PART_LEN] = {};
	vlan_rx_stats stats{};
	netdev_queue txq{};

	void SetUp() override
	{
		sent.clear();
		received.clear();
		// dev_addr is a pointer and needs storage behind it before the memcpy below can write the
		// address through it.
		real.dev_addr = real.perm_addr;
		ether_setup(&real);
		memcpy(real.dev_addr, real_addr, 6);
		real.ifindex = 3;
		// The VLAN state lies in the same allocation, behind the net_device, and vlan_dev_info
		// hands out that part. Zeroed memory matters: the tests count on empty priority maps and
		// mapping counts of 0.
		vdev = (net_device *)calloc(1, sizeof(net_device) + sizeof(vlan_device_state));
		vdev->dev_addr = vdev->perm_addr;
		ether_setup(vdev);
		memcpy(vdev->dev_addr, vlan_addr, 6);
		vdev->ifindex = 9;
		vdev->_tx = &txq;
		vdev->num_tx_queues = 1;
		// 14 + 4 = 18 bytes, so the device asks for room for the tag as well as the Ethernet
		// header.
		vdev->hard_header_len = ETH_HLEN + VLAN_HLEN;
		vlan = vlan_dev_info(vdev);
		vlan->vlan_id = 5;
		vlan->real_dev = &real;
		vlan->flags = VLAN_FLAG_REORDER_HDR;
		vlan->rx_stats = &stats;
		grp.real_dev = &real;
		grp.vlan_devices_arrays[0] = array;
		array[5] = vdev;
		// The 3 hashed here is real.ifindex. The two have to change together, or a lookup by the
		// real device searches another bucket and finds no group.
		hlist_add_head(&grp.hlist, &vlan_group_hash[vlan_grp_hashfn(3)]);
	}
	void TearDown() override
	{
		// The hash table outlives the fixture while grp is a member of it; a group left linked
		// would be a dangling entry for the next test.
		hlist_del(&grp.hlist);
		for (sk_buff *skb : received)
			kfree_skb(skb);
		// The egress entries are allocated separately and reached only through vdev, so they have
		// to go before vdev does.
		vlan_dev_free_egress_map(vdev);
		free(vdev);
	}

	// An Ethernet frame of len bytes (at least the header when len >= 14)
	// with headroom bytes before it.
	static sk_buff *frame(int len, int headroom, u16 type, const u8 *dest = peer_addr)
	{
		// The 16 spare bytes at the end also take the writes of tagged() for a frame cut short:
		// with a payload of -2 the frame has 16 bytes, and offsets 16 and 17 lie just past its
		// end.
		sk_buff *skb = alloc_skb((unsigned)(len + headroom + 16), GFP_KERNEL);
		skb_reserve(skb, headroom);
		u8 *p = skb_put(skb, (unsigned)len);
		// Each byte tells its own offset (offset 14 holds 0x4e), so data moved by the wrong
		// distance fails a comparison.
		for (int i = 0; i < len; i++)
			p[i] = (u8)(0x40 + i);
		if (len >= 14) {
			memcpy(p, dest, 6);
			memcpy(p + 6, vlan_addr, 6);
			p[12] = (u8)(type >> 8);
			p[13] = (u8)type;
		}
		skb_reset_mac_header(skb);
		return skb;
	}
	// A tagged frame as a receive handler gets it: the Ethernet header
	// pulled, data at the tag control information.
	sk_buff *tagged(u16 tci, u16 inner, int payload, int headroom = 32, const u8 *dest = peer_addr)
	{
		// 18 is the Ethernet header plus the 4-byte tag; a payload of 46 gives a 64-byte frame.
		sk_buff *skb = frame(18 + payload, headroom, ETH_P_8021Q, dest);
		skb->data[14] = (u8)(tci >> 8);
		skb->data[15] = (u8)tci;
		skb->data[16] = (u8)(inner >> 8);
		skb->data[17] = (u8)inner;
		// This pulls 14 bytes, so the offsets 14 to 17 above hold only before it. Afterwards the
		// tag control information is at data[0], the inner type at data[2] and the payload at
		// data[4]. It also sets the packet type by comparing the destination with the address of
		// real, not of vdev.
		skb->protocol = eth_type_trans(skb, &real);
		return skb;
	}
};

u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

TEST_F(Fixture, TransmitInsertsTheTagAfterTheAddresses)
{
	ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 20, 4), 0);
	// 20 and 36 both leave 4 modulo 16 and share a list, so finding the right priority takes a
	// comparison with each entry. The values become the top three bits of the tag: 4 << 13 =
	// 0x8000 and 7 << 13 = 0xe000.
	ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 36, 7), 0); // same list as 20 and 4
	struct Case {
		const char *what;
		int len, headroom;
		u16 type;
		u32 priority;
		bool reorder;
		int out_len; // 0: dropped
		u16 tci;      // at offset 14
		// Expected growth of cnt_inc_headroom_on_tx: 1 where the frame has no room in front for
		// the 4 tag bytes.
		int headroom_inc;
	} cases[] = {
		{"plain frame", 60, 32, 0x88b5, 0, true, 64, 0x0005, 0},
		{"mapped priority", 60, 32, 0x88b5, 20, true, 64, 0x8005, 0},
		{"other entry of the same list", 60, 32, 0x88b5, 36, true, 64, 0xe005, 0},
		{"list match without priority match", 60, 32, 0x88b5, 4, true, 64, 0x0005, 0},
		{"bare header", 14, 32, 0x0800, 0, true, 18, 0x0005, 0},
		{"no head room", 60, 0, 0x88b5, 20, true, 64, 0x8005, 1},
		{"already tagged, reorder off", 60, 32, 0x8100, 0, false, 60, 0, 0},
		{"already tagged, reorder on", 60, 32, 0x8100, 0, true, 64, 0x0005, 0},
		{"shorter than the addresses", 10, 32, 0, 0, true, 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sent.clear();
		vlan->flags = c.reorder ? VLAN_FLAG_REORDER_HDR : 0;
		// The counters run on through all cases, so each case compares against the values just
		// before its own transmit.
		unsigned long encap = vlan->cnt_encap_on_xmit, inc = vlan->cnt_inc_headroom_on_tx;
		unsigned long dropped = txq.tx_dropped, packets = txq.tx_packets, bytes = txq.tx_bytes;
		sk_buff *skb = frame(c.len, c.headroom, c.type);
		skb->priority = c.priority;
		// The transmit consumes the buffer, so the input has to be copied first.
		std::vector<u8> in(skb->data, skb->data + skb->len);
		// A dropped frame also returns NETDEV_TX_OK, because it has been consumed; any other
		// answer would ask the caller to send it again. The drop shows only in tx_dropped.
		EXPECT_EQ(vlan_dev_hard_start_xmit(skb, vdev), NETDEV_TX_OK);
		if (!c.out_len) {
			EXPECT_TRUE(sent.empty());
			EXPECT_EQ(txq.tx_dropped, dropped + 1);
			continue;
		}
		ASSERT_EQ(sent.size(), 1u);
		const std::vector<u8> &out = sent[0];
		ASSERT_EQ((int)out.size(), c.out_len);
		EXPECT_EQ(txq.tx_packets, packets + 1);
		EXPECT_EQ(txq.tx_bytes, bytes + (unsigned long)c.out_len);
		// Equal lengths mean that no tag was inserted. With reordering off, a frame that already
		// carries 0x8100 at offset 12 passes untouched; with it on, the same frame gets a second
		// tag in front of its own.
		if (c.out_len == c.len) {
			EXPECT_EQ(out, in); // left as it was
			EXPECT_EQ(vlan->cnt_encap_on_xmit, encap);
			continue;
		}
		EXPECT_EQ(0, memcmp(out.data(), in.data(), 12)) << "addresses first";
		EXPECT_EQ(be16(&out[12]), ETH_P_8021Q);
		EXPECT_EQ(be16(&out[14]), c.tci);
		// For a 60-byte frame these are 48 bytes, moved from offset 12 to 16. For the bare header
		// just the two type bytes remain.
		EXPECT_EQ(0, memcmp(&out[16], &in[12], in.size() - 12)) << "the rest moved up by the tag";
		EXPECT_EQ(vlan->cnt_encap_on_xmit, encap + 1);
		EXPECT_EQ(vlan->cnt_inc_headroom_on_tx, inc + (unsigned long)c.headroom_inc);
	}
}

TEST_F(Fixture, TransmitOfASharedFrameLeavesTheOtherCopyAlone)
{
	sk_buff *skb = frame(60, 32, 0x88b5);
	// The clone has its own sk_buff but shares the data bytes. Inserting the tag in place would
	// move the addresses under it, so the transmit path has to work on a private copy.
	sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	std::vector<u8> before(clone->data, clone->data + clone->len);
	EXPECT_EQ(vlan_dev_hard_start_xmit(skb, vdev), NETDEV_TX_OK);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(be16(&sent[0][12]), ETH_P_8021Q);
	EXPECT_EQ(std::vector<u8>(clone->data, clone->data + clone->len), before);
	kfree_skb(clone);
}

TEST_F(Fixture, HardwareTransmitStoresTheTag)
{
	ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 20, 4), 0);
	sk_buff *skb = frame(60, 32, 0x88b5);
	skb->priority = 20;
	std::vector<u8> in(skb->data, skb->data + skb->len);
	u16 stored = 0;
	// The driver sees the stored tag; the frame itself is not changed.
	sent.clear();
	skb->destructor = nullptr;
	// The extra reference goes to the transmit path and is dropped in dev_queue_xmit; the test's
	// own keeps skb readable for the checks below.
	EXPECT_EQ(vlan_dev_hwaccel_hard_start_xmit(skb_get(skb), vdev), NET_XMIT_SUCCESS);
	stored = skb->vlan_tci;
	// Priority 4 and identifier 5 make 0x8005, and bit 12 is set on top: 0x9005 in all.
	EXPECT_EQ(stored, 0x1000 | 0x8005);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0], in);
	EXPECT_EQ(skb->dev, &real);
	kfree_skb(skb);
}

TEST_F(Fixture, ReceiveFindsTheDeviceAndStripsTheTag)
{
	// A tag priority of 5 is to give skb->priority 77. 0xa005 >> 13 is 5 and matches; 0x6005 >> 13
	// is 3, has no mapping and gives 0. Bit 12 belongs to neither field, so 0x1005 still means
	// identifier 5.
	vlan_dev_set_ingress_priority(vdev, 77, 5);
	struct Case {
		const char *what;
		u16 tci, inner;
		int payload, headroom;
		bool reorder;
		const u8 *dest;
		bool delivered;
		u32 priority;
		u16 protocol;
		int pkt_type;
	} cases[] = {
		{"reorder on", 0x0005, 0x88b5, 46, 32, true, peer_addr, true, 0, 0x88b5, PACKET_OTHERHOST},
		{"reorder off", 0x0005, 0x88b5, 46, 32, false, peer_addr, true, 0, 0x88b5, PACKET_OTHERHOST},
		{"mapped tag priority", 0xa005, 0x88b5, 46, 32, true, peer_addr, true, 77, 0x88b5, PACKET_OTHERHOST},
		{"unmapped tag priority", 0x6005, 0x88b5, 46, 32, true, peer_addr, true, 0, 0x88b5, PACKET_OTHERHOST},
		{"bit 12 set", 0x1005, 0x88b5, 46, 32, true, peer_addr, true, 0, 0x88b5, PACKET_OTHERHOST},
		{"for the VLAN device's own address", 0x0005, 0x88b5, 46, 32, true, vlan_addr, true, 0, 0x88b5, PACKET_HOST},
		{"multicast", 0x0005, 0x88b5, 46, 32, true, mcast, true, 0, 0x88b5, PACKET_MULTICAST},
		{"little head room", 0x0005, 0x88b5, 46, 0, true, peer_addr, true, 0, 0x88b5, PACKET_OTHERHOST},
		{"no device for the identifier", 0x0007, 0x88b5, 46, 32, true, peer_addr, false, 0, 0, 0},
		{"identifier 0", 0x0000, 0x88b5, 46, 32, true, peer_addr, false, 0, 0, 0},
		{"tag cut short", 0x0005, 0x88b5, -2, 32, true, peer_addr, false, 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (sk_buff *skb : received)
			kfree_skb(skb);
		received.clear();
		vlan->flags = c.reorder ? VLAN_FLAG_REORDER_HDR : 0;
		unsigned long packets = stats.rx_packets, multicast = stats.multicast;
		sk_buff *skb = tagged(c.tci, c.inner, c.payload, c.headroom, c.dest);
		// Starts at the MAC header, so the 14 bytes already pulled are included and offsets count
		// from the start of the frame. It has to be taken before the receive call, which may
		// rewrite the header and consumes the buffer.
		std::vector<u8> wire(skb_mac_header(skb), skb->data + skb->len);
		int ret = vlan_skb_recv(skb, &real, nullptr, &real);
		if (!c.delivered) {
			EXPECT_EQ(ret, NET_RX_DROP);
			EXPECT_TRUE(received.empty());
			EXPECT_EQ(stats.rx_packets, packets);
			continue;
		}
		EXPECT_EQ(ret, NET_RX_SUCCESS);
		ASSERT_EQ(received.size(), 1u);
		sk_buff *got = received[0];
		EXPECT_EQ(got->dev, vdev);
		EXPECT_EQ(got->iif, vdev->ifindex);
		EXPECT_EQ(got->priority, c.priority);
		EXPECT_EQ(got->protocol, htons(c.protocol));
		// Frames to vlan_addr arrive here as PACKET_OTHERHOST, since eth_type_trans compared them
		// with the real device's address. Receive has to compare again with the VLAN device's
		// address to make them PACKET_HOST.
		EXPECT_EQ(got->pkt_type, c.pkt_type);
		EXPECT_EQ(stats.rx_packets, packets + 1);
		EXPECT_EQ(stats.multicast, multicast + (c.pkt_type == PACKET_MULTICAST ? 1 : 0));
		// The payload starts the data either way.
		ASSERT_EQ(got->len, (unsigned)c.payload);
		EXPECT_EQ(0, memcmp(got->data, &wire[18], (size_t)c.payload));
		const u8 *mac = skb_mac_header(got);
		// With reordering the two addresses move up 4 bytes over the tag and the MAC header moves
		// with them, leaving 14 bytes before the payload. Without it the header stays in place,
		// tag included, at 18 bytes.
		if (c.reorder) {
			// A plain Ethernet header right before the payload.
			EXPECT_EQ(mac + ETH_HLEN, got->data);
			EXPECT_EQ(0, memcmp(mac, wire.data(), 12));
			EXPECT_EQ(be16(mac + 12), c.inner);
		} else {
			EXPECT_EQ(mac + VLAN_ETH_HLEN, got->data);
			EXPECT_EQ(0, memcmp(mac, wire.data(), 18));
		}
	}
}

// An inner value of 46 is below 1536 and so is a length, not a protocol. The first two payload
// bytes then decide: 0xffff means raw 802.3, anything else 802.2.
TEST_F(Fixture, ReceiveTellsLengthFramesApart)
{
	struct Case {
		const char *what;
		u8 first, second;
		u16 protocol;
	} cases[] = {
		{"raw 802.3", 0xff, 0xff, ETH_P_802_3},
		{"802.2", 0xaa, 0xaa, ETH_P_802_2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sk_buff *skb = tagged(0x0005, 46, 46);
		// data is already past the Ethernet header, so 4 is the first payload byte after the tag
		// control information and the length.
		skb->data[4] = c.first;
		skb->data[5] = c.second;
		ASSERT_EQ(vlan_skb_recv(skb, &real, nullptr, &real), NET_RX_SUCCESS);
		ASSERT_FALSE(received.empty());
		// Buffers pile up over the cases; the last one belongs to this case.
		EXPECT_EQ(received.back()->protocol, htons(c.protocol));
	}
}

TEST_F(Fixture, ReceiveOfASharedFrameWorksOnAClone)
{
	sk_buff *skb = tagged(0x0005, 0x88b5, 46);
	// Two references to one sk_buff make it shared, so receive may not change its fields and has
	// to go on with a clone.
	sk_buff *held = skb_get(skb);
	std::vector<u8> before(skb_mac_header(held), held->data + held->len);
	ASSERT_EQ(vlan_skb_recv(skb, &real, nullptr, &real), NET_RX_SUCCESS);
	ASSERT_EQ(received.size(), 1u);
	EXPECT_NE(received[0], held);
	EXPECT_EQ(held->dev, &real);
	// Reordering is on from SetUp, so the addresses get moved. A clone alone still shares the
	// bytes with held; this checks that the move was made on a separate copy.
	EXPECT_EQ(std::vector<u8>(skb_mac_header(held), held->data + held->len), before);
	kfree_skb(held);
}

TEST_F(Fixture, HeaderOperationPutsTheTagUnlessReordering)
{
	// 6 << 13 = 0xc000, which with identifier 5 gives the 0xc005 expected below.
	ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 3, 6), 0);
	for (bool reorder : {false, true}) {
		SCOPED_TRACE(reorder ? "reorder" : "no reorder");
		vlan->flags = reorder ? VLAN_FLAG_REORDER_HDR : 0;
		sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		// The header is pushed in front of the payload and takes up to 18 bytes of this room.
		skb_reserve(skb, 64);
		memset(skb_put(skb, 20), 0x33, 20);
		skb->priority = 3;
		int hlen = vlan_dev_hard_header(skb, vdev, 0x88b5, peer_addr, nullptr, 20);
		// With reordering on, the header operation writes a plain 14-byte header and leaves the
		// tag to the transmit function.
		if (reorder) {
			EXPECT_EQ(hlen, ETH_HLEN);
			EXPECT_EQ(be16(skb->data + 12), 0x88b5);
		} else {
			EXPECT_EQ(hlen, VLAN_ETH_HLEN);
			EXPECT_EQ(be16(skb->data + 12), ETH_P_8021Q);
			EXPECT_EQ(be16(skb->data + 14), 0xc005);
			EXPECT_EQ(be16(skb->data + 16), 0x88b5);
			EXPECT_EQ(skb->protocol, htons(ETH_P_8021Q));
		}
		EXPECT_EQ(0, memcmp(skb->data, peer_addr, 6));
		EXPECT_EQ(0, memcmp(skb->data + 6, vlan_addr, 6)) << "source defaults to the VLAN device's";
		kfree_skb(skb);
	}
	// Raw 802.3: the length goes where the type would.
	vlan->flags = 0;
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 64);
	skb_put(skb, 20);
	EXPECT_EQ(vlan_dev_hard_header(skb, vdev, ETH_P_802_3, peer_addr, nullptr, 20), VLAN_ETH_HLEN);
	// Offset 16 follows the addresses (12 bytes), the 0x8100 type (2) and the tag control
	// information (2).
	EXPECT_EQ(be16(skb->data + 16), 20);
	kfree_skb(skb);
}

TEST_F(Fixture, PriorityMapsCountTheirMappings)
{
	vlan_dev_set_ingress_priority(vdev, 9, 5);
	// Only the low three bits select the slot, so this writes slot 5 again and the count stays at
	// 1.
	vlan_dev_set_ingress_priority(vdev, 9, 13); // 13 & 7 = 5
	EXPECT_EQ(vlan->nr_ingress_mappings, 1u);
	EXPECT_EQ(vlan->ingress_priority_map[5], 9u);
	// Priority 0 counts as no mapping, so going from 9 to 0 takes the count back down.
	vlan_dev_set_ingress_priority(vdev, 0, 5);
	EXPECT_EQ(vlan->nr_ingress_mappings, 0u);

	ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 20, 4), 0);
	// Same bits as before, and the existing entry for 20 is reused: the count stays at 1 and next
	// stays null. vlan_qos holds the bits already shifted into their place in the tag.
	ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 20, 12), 0); // (12 << 13) & 0xe000 = 0x8000
	EXPECT_EQ(vlan->nr_egress_mappings, 1u);
	EXPECT_EQ(vlan->egress_priority_map[4]->vlan_qos, 0x8000u);
	EXPECT_EQ(vlan->egress_priority_map[4]->next, nullptr);
	ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 20, 0), 0);
	EXPECT_EQ(vlan->nr_egress_mappings, 0u);
	ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 5, 0), 0); // a new entry without bits counts nothing
	EXPECT_EQ(vlan->nr_egress_mappings, 0u);
	// The entry exists although it is not counted, so the count tells the mappings with bits, not
	// the length of the lists.
	EXPECT_NE(vlan->egress_priority_map[5], nullptr);
}

// An attribute of type and payload appended to buf.
void put_attr(std::vector<u8> &buf, u16 type, const void *data, u16 len)
{
	size_t at = buf.size();
	// The attribute takes a multiple of 4 bytes, with zeros as padding, while the length in its
	// header leaves the padding out. Two bytes of payload give a length of 6 and take up 8.
	buf.resize(at + ((4u + len + 3u) & ~3u));
	nla_header h = {(u16)(4 + len), type};
	memcpy(&buf[at], &h, 4);
	memcpy(&buf[at + 4], data, len);
}

TEST_F(Fixture, LinkKindRefusesBadAttributes)
{
	struct Case {
		const char *what;
		int addr_len;
		u8 addr0;
		bool data;
		u16 id;
		ifla_vlan_flags flags;
		int err;
	};
	// Flags are judged only where the mask selects them: flags 8 with mask 8 is refused, flags 8
	// with mask 1 passes because 8 & 1 is 0. Identifiers end at 4094.
	const Case cases[] = {
		{"plain", 0, 0, true, 5, {0, 0}, 0},
		{"address", 6, 0x02, true, 5, {0, 0}, 0},
		{"short address", 5, 0x02, true, 5, {0, 0}, -EINVAL},
		{"multicast address", 6, 0x01, true, 5, {0, 0}, -EADDRNOTAVAIL},
		{"zero address", 6, 0x00, true, 5, {0, 0}, -EADDRNOTAVAIL},
		{"no kind data", 0, 0, false, 5, {0, 0}, -EINVAL},
		{"id 4094", 0, 0, true, 4094, {0, 0}, 0},
		{"id 4095", 0, 0, true, 4095, {0, 0}, -ERANGE},
		{"all known flags", 0, 0, true, 5, {7, 0xffffffff}, 0},
		{"unknown flag", 0, 0, true, 5, {8, 8}, -EINVAL},
		{"unknown flag outside the mask", 0, 0, true, 5, {8, 1}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// tb and data point into these buffers, so they have to live until validate returns, and a
		// pointer is taken only once its attribute has been appended, as resize may move the
		// bytes.
		std::vector<u8> abuf, ibuf, fbuf;
		u8 addr[6] = {c.addr0, 0, 0, 0, 0, 0};
		nla_header *tb[IFLA_MAX + 1] = {};
		nla_header *data[IFLA_VLAN_MAX + 1] = {};
		if (c.addr_len) {
			put_attr(abuf, IFLA_ADDRESS, addr, (u16)c.addr_len);
			tb[IFLA_ADDRESS] = (nla_header *)abuf.data();
		}
		put_attr(ibuf, IFLA_VLAN_ID, &c.id, 2);
		data[IFLA_VLAN_ID] = (nla_header *)ibuf.data();
		// A mask of 0 stands for a request without the flags attribute.
		if (c.flags.mask) {
			put_attr(fbuf, IFLA_VLAN_FLAGS, &c.flags, sizeof(c.flags));
			data[IFLA_VLAN_FLAGS] = (nla_header *)fbuf.data();
		}
		EXPECT_EQ(vlan_link_ops.validate(tb, c.data ? data : nullptr), c.err);
	}
	// A mapping in either map carries both its numbers.
	for (u16 map : {(u16)IFLA_VLAN_INGRESS_QOS, (u16)IFLA_VLAN_EGRESS_QOS}) {
		SCOPED_TRACE(map);
		std::vector<u8> inner, whole, good;
		// half makes a mapping of 4 payload bytes, one number short of the 8 that a from/to pair
		// takes.
		const u32 half = 3, full[2] = {3, 4};
		put_attr(inner, IFLA_VLAN_QOS_MAPPING, &half, 4);
		put_attr(whole, map, inner.data(), (u16)inner.size());
		nla_header *tb[IFLA_MAX + 1] = {};
		nla_header *data[IFLA_VLAN_MAX + 1] = {};
		data[map] = (nla_header *)whole.data();
		EXPECT_EQ(vlan_link_ops.validate(tb, data), -ERANGE);
		inner.clear();
		put_attr(inner, IFLA_VLAN_QOS_MAPPING, full, 8);
		put_attr(good, map, inner.data(), (u16)inner.size());
		data[map] = (nla_header *)good.data();
		// No identifier is given here either, so validate accepts kind data without one.
		EXPECT_EQ(vlan_link_ops.validate(tb, data), 0);
	}
}

// The dump holds the identifier, the flags with a full mask, and a nest
// only for a map that has mappings, in exactly the room the size asks for.
TEST_F(Fixture, LinkDumpFitsItsSizeAndShowsWhatIsSet)
{
	// Runs fill_info on a buffer with exactly room bytes left and returns just what it wrote. The
	// allocator may round the size up, so the surplus is measured and used up front with skb_put;
	// otherwise a dump larger than its promised size could still fit.
	auto dump = [&](unsigned int room, int *err) {
		sk_buff *skb = alloc_skb(room + 64, GFP_KERNEL);
		unsigned int spare = (unsigned)skb_tailroom(skb) - room;
		skb_put(skb, spare);
		*err = vlan_link_ops.fill_info(skb, vdev);
		std::vector<u8> out(skb->data + spare, skb->data + skb->len);
		kfree_skb(skb);
		return out;
	};
	int err;
	size_t size = vlan_link_ops.get_size(vdev);
	std::vector<u8> out = dump((unsigned)size, &err);
	ASSERT_EQ(err, 0);
	// The identifier attribute has length 6 and two bytes of padding; the flags attribute has
	// length 12 and holds the flags (1, reorder header) and the full mask. Together 20 bytes,
	// numbers in little-endian order.
	const u8 plain[] = {6, 0, IFLA_VLAN_ID, 0, 5, 0, 0, 0, 12, 0, IFLA_VLAN_FLAGS, 0,
			    1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(out, std::vector<u8>(plain, plain + sizeof(plain)));
	EXPECT_GE(size, out.size());

	// Every map full: 8 ingress entries, 16 egress mappings with bits and
	// one without (not shown).
	for (u16 i = 0; i < 8; i++)
		vlan_dev_set_ingress_priority(vdev, 100u + i, i);
	// p % 7 + 1 runs from 1 to 7 and is never 0, so each of the 16 mappings counts. The priorities
	// 0 to 15 each have their own list.
	for (u32 p = 0; p < 16; p++)
		ASSERT_EQ(vlan_dev_set_egress_priority(vdev, p, (u16)(p % 7 + 1)), 0);
	ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 16, 0), 0);
	size = vlan_link_ops.get_size(vdev);
	out = dump((unsigned)size, &err);
	ASSERT_EQ(err, 0);
	EXPECT_GE(size, out.size());
	size_t at = sizeof(plain);
	// A mapping takes 12 bytes: a 4-byte header and two 32-bit numbers. The nests are therefore 4
	// + 96 = 100 and 4 + 192 = 196 bytes.
	ASSERT_GE(out.size(), at + 4 + 8 * 12 + 4 + 16 * 12);
	u16 len, type;
	memcpy(&len, &out[at], 2);
	memcpy(&type, &out[at + 2], 2);
	EXPECT_EQ(type, IFLA_VLAN_INGRESS_QOS);
	EXPECT_EQ(len, 4 + 8 * 12);
	for (u32 i = 0; i < 8; i++) {
		u32 m[2];
		// Skips the nest's header and the mapping's own, 4 bytes each.
		memcpy(m, &out[at + 4 + i * 12 + 4], 8);
		EXPECT_EQ(m[0], i);
		EXPECT_EQ(m[1], 100u + i);
	}
	at += len;
	memcpy(&len, &out[at], 2);
	memcpy(&type, &out[at + 2], 2);
	EXPECT_EQ(type, IFLA_VLAN_EGRESS_QOS);
	EXPECT_EQ(len, 4 + 16 * 12);
	for (u32 p = 0; p < 16; p++) {
		u32 m[2];
		memcpy(m, &out[at + 4 + p * 12 + 4], 8);
		EXPECT_EQ(m[0], p);
		// The dump gives back the priority as 1 to 7, not the shifted bits that the entry stores.
		EXPECT_EQ(m[1], p % 7 + 1);
	}
	// 20 + 100 + 196 = 316 bytes and nothing after them, so the entry for priority 16, which has
	// no bits, was left out.
	EXPECT_EQ(out.size(), at + len);

	// Based on the bytes really written, not on get_size, which may be larger; 4 bytes less than
	// that cannot hold the last mapping.
	dump((unsigned)out.size() - 4, &err);
	EXPECT_EQ(err, -EMSGSIZE);
}

} // namespace
