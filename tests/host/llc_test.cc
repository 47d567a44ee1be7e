// 802.2 frames from the wire to their clients: the namespaces LLC serves,
// the length trim, SNAP clients and the diverter behind the discovery
// identifier, spanning-tree and GARP records, and sending UI frames.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "net/checksum.h"
#include "net/dualstack.h"
#include "net/llc.h"
#include "net/net_namespace.h"
#include "vorix/etherdevice.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink_abi.h"

namespace {
// Hand-built 802.3 frames go through llc_rcv, and recording callbacks note what reached them.
// SetUpTestSuite runs llc_init and snap_init once, and the dev_add_pack stub keeps the packet
// types they register, the first of which rcv() passes back in. Outgoing frames end in the
// dev_queue_xmit stub, which copies them to sent. The handler chain, SNAP clients and SAPs outlive
// a single test, so each test takes down what it registered, while SetUp resets the recorders.
std::vector<packet_type *> packs;
std::vector<std::vector<u8>> sent;
}

extern "C" {
struct net init_net;
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
page *virt_to_page(const void *) { return nullptr; }
// Order matters here: rcv() uses packs[0], so the LLC packet type has to be the first one added.
void dev_add_pack(packet_type *pt) { packs.push_back(pt); }
void synchronize_net(void) {}
void synchronize_rcu(void) {}
// The stub takes ownership of the frame, so the bytes are copied out before the free.
int dev_queue_xmit(sk_buff *skb)
{
	sent.emplace_back(skb->data, skb->data + skb->len);
	kfree_skb(skb);
	return 0;
}
}

namespace {

const u8 zqd[5] = {0x02, 0x7A, 0x4E, 0x51, 0x09};

// Both handlers write calls as the old count plus one, so calls accumulates while the other fields
// describe the last frame. Assigning {} starts a new count.
struct seen_t {
	int calls;
	int proto;
	unsigned len;
	u8 vrf;
} seen_a, seen_b;
int b_answer;
__wsum b_csum;
u8 b_summed;

// Returning 1 declines the frame, so the chain goes on to the next handler. Neither handler frees
// the frame.
int handler_a(int proto, sk_buff *skb)
{
	seen_a = {seen_a.calls + 1, proto, skb->len, skb->vrf};
	return 1;
}
int handler_b(int proto, sk_buff *skb)
{
	seen_b = {seen_b.calls + 1, proto, skb->len, skb->vrf};
	b_csum = skb->csum;
	b_summed = skb->ip_summed;
	// Set by the test: 1 declines as handler_a does, 0 claims the frame and ends the walk.
	return b_answer;
}

// An 802.3 frame as the device hands it up: the Ethernet header already
// taken off, the LLC header at the data.
sk_buff *frame(net_device *dev, const u8 *dst, std::vector<u8> llc_and_payload, int length_field = -1)
{
	sk_buff *skb = alloc_skb(256, GFP_ATOMIC);
	auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN);
	memcpy(eth->h_dest, dst, 6);
	memset(eth->h_source, 0x22, 6);
	// With the default of -1 the length field is the true size, so snap_frame(20) gives 28.
	// Passing a value lets a test make the field disagree with the bytes present.
	eth->h_proto = htons((u16)(length_field >= 0 ? length_field : (int)llc_and_payload.size()));
	memcpy(skb_put(skb, (unsigned)llc_and_payload.size()), llc_and_payload.data(), llc_and_payload.size());
	// Header positions are offsets from the start of the buffer: nothing was reserved, so the
	// Ethernet header is at 0 and the LLC header at ETH_HLEN, where the pull leaves data.
	skb->mac_header = 0;
	__skb_pull(skb, ETH_HLEN);
	skb->network_header = ETH_HLEN;
	skb->protocol = htons(ETH_P_802_2);
	skb->dev = dev;
	skb->pkt_type = PACKET_MULTICAST;
	return skb;
}

// Eight header bytes come first, three of LLC and five of identifier, then the payload. A client
// that sees the headers removed gets exactly payload bytes.
std::vector<u8> snap_frame(unsigned payload)
{
	std::vector<u8> v = {0xAA, 0xAA, 0x03, zqd[0], zqd[1], zqd[2], zqd[3], zqd[4]};
	v.resize(v.size() + payload, 0x5a);
	return v;
}

// The low bit of the first byte marks a group address, in keeping with the PACKET_MULTICAST that
// frame() sets.
const u8 zqd_multi[6] = {0x03, 0x7A, 0x4E, 0xD5, 0xD5, 0xD5};

struct LlcFixture : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_EQ(llc_init(), 0);
		ASSERT_EQ(snap_init(), 0);
	}
	net_device dev{};
	struct net other{};
	void SetUp() override
	{
		dev.nd_net = &init_net;
		dev.type = ARPHRD_ETHER;
		seen_a = seen_b = {};
		b_answer = 1;
		sent.clear();
	}
	void rcv(sk_buff *skb) { (void)llc_rcv(skb, skb->dev, packs[0], skb->dev); }
};

using Llc = LlcFixture;

TEST_F(Llc, DiscoveryFramesReachTheDiverterOnlyInTheServedNamespaces)
{
	ds_dv_hndler a{handler_a, nullptr}, b{handler_b, nullptr};
	ASSERT_EQ(register_dualstack_diverter(&a), 0);
	ASSERT_EQ(register_dualstack_diverter(&b), 0);
	// It shares handler_a with a registered record, so the -ENOENT shows that removal looks for
	// the record and not for the function.
	ds_dv_hndler stranger{handler_a, nullptr};
	EXPECT_EQ(deregister_dualstack_diverter(&stranger), -ENOENT);

	struct {
		int vrfid;
		bool initial;
		bool reaches;
		u8 vrf;
	} cases[] = {{0, true, true, 0}, {2, false, true, 2}, {1, false, false, 0}, {4, false, false, 0}};
	for (auto &c : cases) {
		seen_a = seen_b = {};
		// Unused in the first case, where the device sits in init_net. Of the others only number 2
		// is served, and the handler then finds 2 in the frame's vrf; 1 and 4 reach nobody.
		other.vrfid = c.vrfid;
		dev.nd_net = c.initial ? &init_net : &other;
		rcv(frame(&dev, zqd_multi, snap_frame(20)));
		// Newest first; both decline, so both were asked.
		EXPECT_EQ(seen_b.calls, c.reaches ? 1 : 0) << c.vrfid;
		EXPECT_EQ(seen_a.calls, c.reaches ? 1 : 0) << c.vrfid;
		if (c.reaches) {
			EXPECT_EQ(seen_b.proto, DS_DV_PROTO_OTHER);
			EXPECT_EQ(seen_b.len, 20u);  // LLC and SNAP headers gone
			EXPECT_EQ(seen_b.vrf, c.vrf);
		}
	}
	dev.nd_net = &init_net;
	b_answer = 0;
	seen_a = seen_b = {};
	rcv(frame(&dev, zqd_multi, snap_frame(4)));
	EXPECT_EQ(seen_b.calls, 1);
	EXPECT_EQ(seen_a.calls, 0);  // claimed by the newer handler

	// A frame without a device comes back as declined, with no handler called and the frame still
	// the caller's to free.
	sk_buff *nodev = alloc_skb(16, GFP_ATOMIC);
	EXPECT_EQ(inet_dualstack_handler(17, nodev), 1);
	EXPECT_EQ(seen_b.calls, 1);
	kfree_skb(nodev);

	// The order of removal is free, but the identifier's client goes away only once both are out.
	EXPECT_EQ(deregister_dualstack_diverter(&b), 0);
	EXPECT_EQ(deregister_dualstack_diverter(&a), 0);
	// With the chain empty the discovery identifier has no client.
	EXPECT_EQ(find_snap_client(zqd), nullptr);
	rcv(frame(&dev, zqd_multi, snap_frame(4)));
	EXPECT_EQ(seen_b.calls, 1);
}

TEST_F(Llc, TheLengthFieldTrimsFillAndAShortOneDrops)
{
	ds_dv_hndler b{handler_b, nullptr};
	ASSERT_EQ(register_dualstack_diverter(&b), 0);
	// 8 header bytes and 10 of payload make 18, and the fill brings it to 24. A length field of 18
	// cuts the last 6, and the handler sees 18 - 8 = 10.
	std::vector<u8> f = snap_frame(10);
	f.resize(f.size() + 6, 0);  // fill to the minimum frame
	rcv(frame(&dev, zqd_multi, f, 8 + 10));
	EXPECT_EQ(seen_b.len, 10u);
	// A device checksum that summed the fill no longer fits what is kept;
	// an untrimmed frame keeps its own.
	for (bool fill : {true, false}) {
		seen_b = {};
		// The second pass gives the full 24 as the length, so nothing is cut and CHECKSUM_COMPLETE
		// survives.
		sk_buff *skb = frame(&dev, zqd_multi, f, fill ? 8 + 10 : (int)f.size());
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum = 0x1234;
		rcv(skb);
		ASSERT_EQ(seen_b.calls, 1);
		EXPECT_EQ(b_summed, fill ? CHECKSUM_NONE : CHECKSUM_COMPLETE) << fill;
	}
	seen_b = {};
	rcv(frame(&dev, zqd_multi, snap_frame(10), 2));  // shorter than the LLC header
	EXPECT_EQ(seen_b.calls, 0);
	rcv(frame(&dev, zqd_multi, snap_frame(10), 100));  // longer than the frame
	EXPECT_EQ(seen_b.calls, 0);
	EXPECT_EQ(deregister_dualstack_diverter(&b), 0);
}

TEST_F(Llc, TheSnapIdentifierLeavesTheReceiveChecksum)
{
	ds_dv_hndler b{handler_b, nullptr};
	ASSERT_EQ(register_dualstack_diverter(&b), 0);
	sk_buff *skb = frame(&dev, zqd_multi, snap_frame(6));
	skb->ip_summed = CHECKSUM_COMPLETE;
	// The frame has no fill, so the length trim leaves the sum alone and only the identifier is
	// taken out of it. The comparison is on folded sums, since equal checksums can differ as
	// 32-bit partial sums.
	const __wsum before = 0x12345678;
	skb->csum = before;
	rcv(skb);
	ASSERT_EQ(seen_b.calls, 1);
	// The client's copy no longer counts the five identifier bytes.
	EXPECT_EQ(csum_fold(b_csum), csum_fold(csum_sub(before, csum_partial(zqd, 5, 0))));
	EXPECT_EQ(deregister_dualstack_diverter(&b), 0);
}

TEST_F(Llc, SnapIdentifiersHaveOneClientEach)
{
	auto f = [](sk_buff *skb, net_device *, packet_type *, net_device *) {
		kfree_skb(skb);
		return 0;
	};
	const u8 id[5] = {1, 2, 3, 4, 5};
	datalink_proto *p = register_snap_client(id, f);
	ASSERT_NE(p, nullptr);
	// A taken identifier is refused with null, and the first client stays in place, as the lookup
	// after it shows.
	EXPECT_EQ(register_snap_client(id, f), nullptr);
	EXPECT_EQ(find_snap_client(id), p);
	unregister_snap_client(p);
	EXPECT_EQ(find_snap_client(id), nullptr);
}

// All records share stp_rcv, so the record pointer is what tells which of them the frame was
// matched to.
struct stp_seen {
	const stp_proto *who;
	int calls;
} stp_got;

void stp_rcv(const stp_proto *p, sk_buff *skb, net_device *)
{
	stp_got = {p, stp_got.calls + 1};
	kfree_skb(skb);
}

TEST_F(Llc, BridgeFramesGoToTheRecordOfTheirGroupAddress)
{
	// The all-zero address registers the plain spanning-tree record, which gets the frames sent to
	// the group address ending in 0x00.
	stp_proto plain = {{0, 0, 0, 0, 0, 0}, stp_rcv, nullptr};
	stp_proto garp = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, stp_rcv, nullptr};
	stp_proto bad = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x42}, stp_rcv, nullptr};
	// Refused, so it has no matching unregister at the end.
	EXPECT_EQ(stp_proto_register(&bad), -EINVAL);
	ASSERT_EQ(stp_proto_register(&plain), 0);
	ASSERT_EQ(stp_proto_register(&garp), 0);
	std::vector<u8> bpdu = {0x42, 0x42, 0x03, 0, 0, 0, 0};
	struct {
		u8 dst[6];
		std::vector<u8> llc;
		const stp_proto *want;
	} cases[] = {
		{{0x01, 0x80, 0xc2, 0, 0, 0x00}, bpdu, &plain},
		{{0x01, 0x80, 0xc2, 0, 0, 0x21}, bpdu, &garp},
		{{0x01, 0x80, 0xc3, 0, 0, 0x21}, bpdu, nullptr},  // right slot, wrong address
		{{0x01, 0x80, 0xc2, 0, 0, 0x22}, bpdu, nullptr},  // empty slot
		{{0x01, 0x80, 0xc2, 0, 0, 0x00}, {0x42, 0x43, 0x03, 0, 0}, nullptr},  // not from SAP 0x42
	};
	for (auto &c : cases) {
		// Cleared for each case, so a null who means that no callback ran.
		stp_got = {};
		rcv(frame(&dev, c.dst, c.llc));
		EXPECT_EQ(stp_got.who, c.want) << (int)c.dst[5];
	}
	stp_proto_unregister(&garp);
	// Removing the last record also closes the SAP that both shared, so the lookup finds nothing.
	stp_proto_unregister(&plain);
	EXPECT_EQ(llc_sap_find(LLC_SAP_BSPAN), nullptr);
}

TEST_F(Llc, UiFramesGoOutOnEthernetAndLoopbackOnly)
{
	datalink_proto *p = register_8022_client(0x60, nullptr);
	ASSERT_NE(p, nullptr);
	u8 mine[6] = {2, 0, 0, 0, 0, 7};
	dev.dev_addr = mine;
	const u8 to[6] = {2, 0, 0, 0, 0, 8};
	struct {
		unsigned short type;
		size_t frames;
	} cases[] = {{ARPHRD_ETHER, 1}, {ARPHRD_LOOPBACK, 1}, {ARPHRD_NONE, 0}};
	for (auto &c : cases) {
		sent.clear();
		dev.type = c.type;
		sk_buff *skb = alloc_skb(64, GFP_ATOMIC);
		// Headroom for what is pushed in front of the data: 14 bytes of Ethernet header and 3 of
		// LLC, 17 of the 32.
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, 4), "data", 4);
		skb->dev = &dev;
		// The result is 0 for the unsupported type too; only the empty sent list tells that the
		// frame was dropped.
		EXPECT_EQ(p->request(p, skb, to), 0);
		ASSERT_EQ(sent.size(), c.frames) << c.type;
		if (c.frames) {
			// Destination, source, a length of 7 for 3 LLC bytes and 4 of data, then the SAP 0x60
			// as both destination and source, and the UI control byte 0x03.
			std::vector<u8> want = {2, 0, 0, 0, 0, 8, 2, 0, 0, 0, 0, 7, 0, 7, 0x60, 0x60, 0x03, 'd', 'a', 't', 'a'};
			EXPECT_EQ(sent[0], want);
		}
	}
	unregister_8022_client(p);
}

} // namespace

namespace {
int sap_rcv_calls;
int count_sap_rcv(sk_buff *skb, net_device *, packet_type *, net_device *)
{
	sap_rcv_calls++;
	kfree_skb(skb);
	return 0;
}
} // namespace

TEST_F(Llc, ASapBeingClosedIsNotFoundAgain)
{
	llc_sap *sap = llc_sap_open(0x7E, count_sap_rcv);
	ASSERT_NE(sap, nullptr);
	EXPECT_EQ(llc_sap_open(0x7E, count_sap_rcv), nullptr);
	llc_sap *found = llc_sap_find(0x7E);
	EXPECT_EQ(found, sap);
	// One reference from the open and one from the find; the put below returns the second.
	EXPECT_EQ(atomic_read(&sap->refcnt), 2);
	llc_sap_put(found);

	// The last put has dropped the count and not yet unlinked the record:
	// a receiver must not revive it.
	atomic_set(&sap->refcnt, 0);
	EXPECT_EQ(llc_sap_find(0x7E), nullptr);
	EXPECT_EQ(atomic_read(&sap->refcnt), 0);
	sap_rcv_calls = 0;
	rcv(frame(&dev, zqd_multi, {0x7E, 0x7E, 0x03, 1, 2, 3}));
	EXPECT_EQ(sap_rcv_calls, 0);
	EXPECT_EQ(atomic_read(&sap->refcnt), 0);

	// Bringing the count back to 1 makes the same frame arrive, so it was the zero count that held
	// it back. The receive path must return its own reference, or the put below would not be the
	// last and the SAP would stay findable.
	atomic_set(&sap->refcnt, 1);
	rcv(frame(&dev, zqd_multi, {0x7E, 0x7E, 0x03, 1, 2, 3}));
	EXPECT_EQ(sap_rcv_calls, 1);
	llc_sap_put(sap);
	EXPECT_EQ(llc_sap_find(0x7E), nullptr);
}
