// TCP's offloads over IPv4: the segment checksum, software segmentation
// (sequence numbers, flags, checksums of every segment) and its
// refusals, and receive aggregation's merge rules over a held flow.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "net/checksum.h"
#include "net/tcp.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ip.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/skbuff.h"

namespace {
// Pages for buffers whose data lies in fragments.
struct fake_page {
	page pg;
	unsigned char data[4096];
};
int live_pages;
} // namespace

extern "C" {
void *page_address(const page *p) { return ((fake_page *)p)->data; }
page *virt_to_page(const void *) { return nullptr; }
void put_page(page *p)
{
	if (atomic_dec_and_test(&p->_count)) {
		delete (fake_page *)p;
		live_pages--;
	}
}
}

namespace {

constexpr int SKB_GSO_TCPV4 = 1;
const u32 SADDR = 0x0100000a, DADDR = 0x0200000a;
const unsigned MSS = 100;

// The Internet checksum computed plainly, as a check on the kernel's.
u16 plain_sum(const std::vector<u8> &bytes, u32 start)
{
	u32 s = start;
	for (size_t i = 0; i + 1 < bytes.size(); i += 2)
		s += (u32)bytes[i] << 8 | bytes[i + 1];
	if (bytes.size() & 1)
		s += (u32)bytes.back() << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}
u32 pseudo_plain(u32 len)
{
	u32 s = 0;
	for (u32 a : {SADDR, DADDR}) {
		u32 h = __builtin_bswap32(a);
		s += (h >> 16) + (h & 0xffff);
	}
	return s + 6 + len;
}
// A TCP segment (header and data) verifies when all of it and the
// pseudo-header sum to 0xffff.
bool verifies(const u8 *tcp, size_t len)
{
	return plain_sum(std::vector<u8>(tcp, tcp + len), pseudo_plain((u32)len)) == 0xffff;
}

tcphdr *th_of(const sk_buff *skb) { return (tcphdr *)skb_transport_header(skb); }

// An IPv4 TCP packet: data at the IP header, the transport header after it.
sk_buff *packet(u32 seq, unsigned payload, u8 flags, unsigned thlen = 20, u32 ack = 777, u16 window = 512,
		u16 sport = 1000, u32 tsval = 5)
{
	sk_buff *skb = alloc_skb(64 + 20 + thlen + payload, GFP_ATOMIC);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, 20 + thlen + payload);
	std::memset(p, 0, 20 + thlen);
	auto *iph = (iphdr *)p;
	iph->ihl = 5;
	iph->version = 4;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = SADDR;
	iph->daddr = DADDR;
	auto *th = (tcphdr *)(p + 20);
	th->source = __builtin_bswap16(sport);
	th->dest = __builtin_bswap16(80);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(ack);
	th->doff = thlen / 4;
	((u8 *)th)[13] = flags;
	th->window = __builtin_bswap16(window);
	if (thlen >= 32) {
		u8 *o = (u8 *)th + 20;
		o[0] = 1, o[1] = 1, o[2] = 8, o[3] = 10;
		u32 v = __builtin_bswap32(tsval);
		std::memcpy(o + 4, &v, 4);
	}
	for (unsigned i = 0; i < payload; i++)
		p[20 + thlen + i] = (u8)(seq + i);
	skb_reset_mac_header(skb);
	skb->mac_len = 0;
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 20);
	return skb;
}

// The buffer as the IPv4 layer hands it to segmentation: IP header pulled.
// The segmentation path prepares its checksum first.
sk_buff *offloaded(u32 seq, unsigned payload, u8 flags, int gso_type)
{
	sk_buff *skb = packet(seq, payload, flags);
	__skb_pull(skb, 20);
	skb_shinfo(skb)->gso_size = MSS;
	skb_shinfo(skb)->gso_type = (u16)gso_type;
	EXPECT_EQ(tcp_v4_gso_send_check(skb), 0);
	EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
	EXPECT_EQ(__builtin_bswap16(th_of(skb)->check), plain_sum({}, pseudo_plain(skb->len)));
	return skb;
}

void free_list(sk_buff *segs)
{
	while (segs) {
		sk_buff *n = segs->next;
		segs->next = nullptr;
		kfree_skb(segs);
		segs = n;
	}
}

TEST(TcpCsum, SendCheck)
{
	auto *tp = (tcp_sock *)std::calloc(1, sizeof(tcp_sock));
	auto *sk = (sock *)tp;
	inet_sk(sk)->saddr = SADDR;
	inet_sk(sk)->daddr = DADDR;
	for (bool partial : {false, true}) {
		sk_buff *skb = packet(42, 333, TCPHDR_ACK | TCPHDR_PSH);
		__skb_pull(skb, 20);
		th_of(skb)->check = 0x1234; // whatever was there
		skb->csum = 0xdeadbeef;	   // not a sum of this data
		skb->ip_summed = partial ? CHECKSUM_PARTIAL : CHECKSUM_NONE;
		tcp_v4_send_check(sk, (int)skb->len, skb);
		if (partial) {
			EXPECT_EQ(__builtin_bswap16(th_of(skb)->check), plain_sum({}, pseudo_plain(skb->len)));
			EXPECT_EQ(skb->csum_start, skb_transport_header(skb) - skb->head);
			EXPECT_EQ(skb->csum_offset, 16);
		} else {
			EXPECT_TRUE(verifies(skb->data, skb->len));
		}
		kfree_skb(skb);
	}
	std::free(tp);
}

TEST(TcpTso, SoftwareSegmentation)
{
	const u32 s = 0xfffffff0; // the sequence wraps inside the buffer
	const u8 flags = TCPHDR_ACK | TCPHDR_FIN | TCPHDR_PSH | TCPHDR_CWR;
	for (bool partial : {false, true}) {
		SCOPED_TRACE(partial ? "device finishes the checksum" : "checksum in software");
		sk_buff *skb = offloaded(s, 3 * MSS, flags, SKB_GSO_TCPV4);
		int features = partial ? (NETIF_F_SG | NETIF_F_HW_CSUM) : 0;
		sk_buff *segs = tcp_tso_segment(skb, features);
		ASSERT_FALSE(IS_ERR_OR_NULL(segs));
		int n = 0;
		for (sk_buff *g = segs; g; g = g->next, n++) {
			const tcphdr *th = th_of(g);
			EXPECT_EQ(__builtin_bswap32(th->seq), s + n * MSS) << n;
			const u8 f = ((const u8 *)th)[13];
			EXPECT_EQ((f & (TCPHDR_FIN | TCPHDR_PSH)) != 0, n == 2) << n;
			EXPECT_EQ((f & TCPHDR_CWR) != 0, n == 0) << n;
			EXPECT_TRUE(f & TCPHDR_ACK);
			unsigned seglen = g->len - (unsigned)(skb_transport_header(g) - g->data);
			EXPECT_EQ(seglen, 20 + MSS);
			std::vector<u8> bytes(skb_transport_header(g), skb_transport_header(g) + seglen);
			if (partial) {
				// The device's half: the pseudo-header of this segment's length.
				EXPECT_EQ(g->ip_summed, CHECKSUM_PARTIAL);
				EXPECT_EQ(__builtin_bswap16(th->check), plain_sum({}, pseudo_plain(seglen)));
			} else {
				EXPECT_TRUE(verifies(bytes.data(), bytes.size())) << n;
			}
			for (unsigned i = 0; i < MSS; i++)
				ASSERT_EQ(bytes[20 + i], (u8)(s + n * MSS + i));
		}
		EXPECT_EQ(n, 3);
		free_list(segs);
		kfree_skb(skb);
	}
}

// The payload in a page fragment, the headers linear: segments share the
// page, and the last one's length counts its paged bytes.
TEST(TcpTso, PagedPayload)
{
	const u32 s = 77;
	sk_buff *skb = packet(s, 0, TCPHDR_ACK | TCPHDR_FIN);
	auto *fp = new fake_page();
	live_pages++;
	atomic_set(&fp->pg._count, 1);
	const unsigned payload = 2 * MSS + MSS / 2;
	for (unsigned i = 0; i < payload; i++)
		fp->data[10 + i] = (u8)(s + i);
	skb_fill_page_desc(skb, 0, &fp->pg, 10, (int)payload);
	skb->len += payload;
	skb->data_len += payload;
	__skb_pull(skb, 20);
	skb_shinfo(skb)->gso_size = MSS;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	ASSERT_EQ(tcp_v4_gso_send_check(skb), 0);
	sk_buff *segs = tcp_tso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	unsigned n = 0;
	for (sk_buff *g = segs; g; g = g->next, n++) {
		unsigned seglen = g->len - (unsigned)(skb_transport_header(g) - g->data);
		EXPECT_EQ(seglen, 20 + (g->next ? MSS : MSS / 2)) << n;
		EXPECT_EQ(__builtin_bswap16(th_of(g)->check), plain_sum({}, pseudo_plain(seglen))) << n;
		EXPECT_EQ(__builtin_bswap32(th_of(g)->seq), s + n * MSS);
		EXPECT_EQ(th_of(g)->fin, g->next ? 0 : 1);
	}
	EXPECT_EQ(n, 3u);
	free_list(segs);
	kfree_skb(skb);
	EXPECT_EQ(live_pages, 0);
}

TEST(TcpTso, TheDeviceSegmentsWhatItCan)
{
	const int tso = SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT, udp = 2 << NETIF_F_GSO_SHIFT;
	struct {
		int type, features;
		bool refused;
	} cases[] = {
		{SKB_GSO_TCPV4, tso, false},
		{SKB_GSO_TCPV4 | 4, tso, false},	 // dodgy, checked and left to the device
		{SKB_GSO_TCPV4 | 8, tso | (8 << 16), false}, // with ECN
		{2 | 4, tso | udp, true},		 // dodgy with the UDP bit
		{SKB_GSO_TCPV4 | 2 | 4, tso | udp, true}, // even beside the TCP one
		{4, tso, true},				 // dodgy and no TCP type
	};
	for (auto &c : cases) {
		sk_buff *skb = offloaded(1, 250, TCPHDR_ACK, c.type);
		sk_buff *segs = tcp_tso_segment(skb, c.features);
		if (c.refused) {
			EXPECT_EQ(PTR_ERR(segs), -EINVAL) << c.type;
		} else {
			EXPECT_EQ(segs, nullptr) << c.type;
			EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3) << c.type;
		}
		kfree_skb(skb);
	}
}

// A buffer with a fragment list goes to the device only if it takes such
// lists; else it is segmented here.
TEST(TcpTso, FragmentListNeedsTheFeature)
{
	const int tso = SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT;
	for (bool fraglist : {true, false}) {
		SCOPED_TRACE(fraglist ? "device takes lists" : "device takes none");
		sk_buff *skb = offloaded(1, MSS, TCPHDR_ACK, SKB_GSO_TCPV4);
		sk_buff *tail = alloc_skb(MSS, GFP_ATOMIC);
		std::memset(skb_put(tail, MSS), 0x5a, MSS);
		skb_shinfo(skb)->frag_list = tail;
		skb->len += MSS;
		skb->data_len += MSS;
		ASSERT_EQ(tcp_v4_gso_send_check(skb), 0);
		sk_buff *segs = tcp_tso_segment(skb, tso | (fraglist ? NETIF_F_FRAGLIST : 0));
		if (fraglist) {
			EXPECT_EQ(segs, nullptr);
			EXPECT_EQ(skb_shinfo(skb)->gso_segs, 2);
		} else {
			EXPECT_NE(segs, nullptr);
			if (!IS_ERR_OR_NULL(segs))
				free_list(segs);
		}
		kfree_skb(skb);
	}
}

TEST(TcpTso, MalformedRefused)
{
	// Payload no larger than the segment size.
	sk_buff *skb = offloaded(1, MSS, TCPHDR_ACK, SKB_GSO_TCPV4);
	EXPECT_EQ(PTR_ERR(tcp_tso_segment(skb, 0)), -EINVAL);
	kfree_skb(skb);
	// A data offset below five words, and one past the buffer.
	for (unsigned doff : {4u, 15u}) {
		skb = packet(1, 10, TCPHDR_ACK);
		__skb_pull(skb, 20);
		skb_shinfo(skb)->gso_size = 4;
		th_of(skb)->doff = doff;
		EXPECT_EQ(PTR_ERR(tcp_tso_segment(skb, 0)), -EINVAL) << doff;
		kfree_skb(skb);
	}
	// Too short for a header at all.
	skb = alloc_skb(64, GFP_ATOMIC);
	skb_put(skb, 10);
	skb_reset_transport_header(skb);
	EXPECT_EQ(PTR_ERR(tcp_tso_segment(skb, 0)), -EINVAL);
	EXPECT_EQ(tcp_v4_gso_send_check(skb), -EINVAL);
	kfree_skb(skb);
}

// A received packet as the IPv4 aggregation layer hands it on: its IP
// header parsed, the checksum known good.
sk_buff *rx(u32 seq, unsigned payload, u8 flags = TCPHDR_ACK, unsigned thlen = 32, u32 ack = 777, u16 window = 512,
	    u16 sport = 1000, u32 tsval = 5)
{
	sk_buff *skb = packet(seq, payload, flags, thlen, ack, window, sport, tsval);
	NAPI_GRO_CB(skb)->data_offset = 20;
	NAPI_GRO_CB(skb)->frag0 = nullptr;
	NAPI_GRO_CB(skb)->frag0_len = 0;
	NAPI_GRO_CB(skb)->same_flow = 0;
	NAPI_GRO_CB(skb)->flush = 0;
	NAPI_GRO_CB(skb)->free = 0;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	return skb;
}

// What the device layer does with a buffer that starts a flow.
void hold(sk_buff **list, sk_buff *skb)
{
	NAPI_GRO_CB(skb)->count = 1;
	NAPI_GRO_CB(skb)->same_flow = 1;
	skb_shinfo(skb)->gso_size = (u16)skb_gro_len(skb);
	skb->next = *list;
	*list = skb;
}

void free_held(sk_buff *list)
{
	while (list) {
		sk_buff *n = list->next;
		list->next = nullptr;
		kfree_skb(list);
		list = n;
	}
}

TEST(TcpGro, MergeRules)
{
	const u32 s = 1000;
	struct {
		const char *what;
		sk_buff *(*make)(u32 next);
		bool merged, passed_up;
	} cases[] = {
		{"continues the flow", [](u32 n) { return rx(n, MSS); }, true, false},
		{"with PSH: merged, then up", [](u32 n) { return rx(n, MSS, TCPHDR_ACK | TCPHDR_PSH); }, true, true},
		{"shorter: merged and ends it", [](u32 n) { return rx(n, MSS / 2); }, true, true},
		{"pure ACK", [](u32 n) { return rx(n, 0); }, false, true},
		{"longer than the flow's", [](u32 n) { return rx(n, MSS + 1); }, false, true},
		{"other window", [](u32 n) { return rx(n, MSS, TCPHDR_ACK, 32, 777, 1024); }, false, true},
		{"other ACK", [](u32 n) { return rx(n, MSS, TCPHDR_ACK, 32, 778); }, false, true},
		{"other timestamp", [](u32 n) { return rx(n, MSS, TCPHDR_ACK, 32, 777, 512, 1000, 6); }, false, true},
		{"other header length", [](u32 n) { return rx(n, MSS, TCPHDR_ACK, 20); }, false, true},
		{"SYN", [](u32 n) { return rx(n, MSS, TCPHDR_ACK | TCPHDR_SYN); }, false, true},
		{"RST", [](u32 n) { return rx(n, MSS, TCPHDR_ACK | TCPHDR_RST); }, false, true},
		{"CWR", [](u32 n) { return rx(n, MSS, TCPHDR_ACK | TCPHDR_CWR); }, false, true},
		{"a gap", [](u32 n) { return rx(n + 1, MSS); }, false, true},
		{"another flow", [](u32 n) { return rx(n, MSS, TCPHDR_ACK, 32, 777, 512, 1001); }, false, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sk_buff *list = nullptr;
		sk_buff *first = rx(s, MSS);
		ASSERT_EQ(tcp4_gro_receive(&list, first), nullptr);
		ASSERT_FALSE(NAPI_GRO_CB(first)->flush);
		hold(&list, first);
		sk_buff *skb = c.make(s + MSS);
		sk_buff **pp = tcp4_gro_receive(&list, skb);
		EXPECT_EQ(NAPI_GRO_CB(skb)->same_flow != 0, c.merged);
		EXPECT_EQ(pp != nullptr, c.passed_up);
		// A merge may put a new head in front of the held buffer.
		if (pp) {
			EXPECT_EQ(*pp, list);
		}
		EXPECT_EQ(NAPI_GRO_CB(list)->count, c.merged ? 2 : 1);
		EXPECT_EQ(list->len, 20 + 32 + MSS + (c.merged ? skb->len : 0));
		if (c.merged) {
			// The aggregate takes on the last segment's PSH.
			const u8 f = ((const u8 *)th_of(list))[13];
			EXPECT_EQ((f & TCPHDR_PSH) != 0, ((const u8 *)th_of(skb))[13] == (TCPHDR_ACK | TCPHDR_PSH));
		} else {
			// Only a held buffer of another flow stops being a candidate.
			EXPECT_EQ(NAPI_GRO_CB(list)->same_flow != 0, c.passed_up);
			kfree_skb(skb);
		}
		free_held(list);
	}
}

TEST(TcpGro, ChecksumStateDecides)
{
	// Unknown checksum: never aggregated.
	sk_buff *list = nullptr;
	sk_buff *skb = rx(1, MSS);
	skb->ip_summed = CHECKSUM_NONE;
	EXPECT_EQ(tcp4_gro_receive(&list, skb), nullptr);
	EXPECT_TRUE(NAPI_GRO_CB(skb)->flush);
	kfree_skb(skb);

	// A device's full sum: good becomes known good; bad is flushed.
	for (bool good : {true, false}) {
		skb = rx(1, MSS);
		tcphdr *th = th_of(skb);
		unsigned len = 32 + MSS;
		std::vector<u8> bytes((u8 *)th, (u8 *)th + len);
		th->check = __builtin_bswap16((u16)~plain_sum(bytes, pseudo_plain(len)));
		if (!good)
			th->window ^= 1;
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum = csum_partial(th, (int)len, 0);
		EXPECT_EQ(tcp4_gro_receive(&list, skb), nullptr);
		EXPECT_EQ(skb->ip_summed, good ? CHECKSUM_UNNECESSARY : CHECKSUM_COMPLETE);
		EXPECT_EQ(NAPI_GRO_CB(skb)->flush != 0, !good);
		kfree_skb(skb);
	}
	// A header shorter than five words is never aggregated.
	skb = rx(1, MSS);
	th_of(skb)->doff = 4;
	EXPECT_EQ(tcp4_gro_receive(&list, skb), nullptr);
	EXPECT_TRUE(NAPI_GRO_CB(skb)->flush);
	kfree_skb(skb);
}

TEST(TcpGro, CompleteMakesAnOffloadedBuffer)
{
	sk_buff *list = nullptr;
	sk_buff *first = rx(1, MSS);
	ASSERT_EQ(tcp4_gro_receive(&list, first), nullptr);
	hold(&list, first);
	for (int i = 1; i < 3; i++) {
		sk_buff *skb = rx(1 + i * MSS, MSS);
		EXPECT_EQ(tcp4_gro_receive(&list, skb), nullptr);
		EXPECT_TRUE(NAPI_GRO_CB(skb)->same_flow);
	}
	sk_buff *agg = list;
	EXPECT_EQ(NAPI_GRO_CB(agg)->count, 3);
	EXPECT_EQ(agg->len, 20 + 32 + 3 * MSS);
	th_of(agg)->cwr = 1;
	EXPECT_EQ(tcp4_gro_complete(agg), 0);
	EXPECT_EQ(agg->ip_summed, CHECKSUM_PARTIAL);
	EXPECT_EQ(skb_shinfo(agg)->gso_segs, 3);
	EXPECT_EQ(skb_shinfo(agg)->gso_type, SKB_GSO_TCPV4 | 8);
	EXPECT_EQ(agg->csum_start, skb_transport_header(agg) - agg->head);
	EXPECT_EQ(agg->csum_offset, 16);
	EXPECT_EQ(__builtin_bswap16(th_of(agg)->check), plain_sum({}, pseudo_plain(32 + 3 * MSS)));
	free_held(list);
}

} // namespace

// The IPv4 layer's callbacks over TCP's (and a stand-in datagram
// protocol's), as the device layer calls them.
#include "net/inet_offload.h"
#include "net/ip.h"
#include "net/protocol.h"

const net_protocol *inet_protos[MAX_INET_PROTOS];

namespace {

const net_protocol tcp_offloads = {
	.gso_send_check = tcp_v4_gso_send_check,
	.gso_segment = tcp_tso_segment,
	.gro_receive = tcp4_gro_receive,
	.gro_complete = tcp4_gro_complete,
};
sk_buff *whole_segments(sk_buff *skb, int features) { return skb_segment(skb, features); }
const net_protocol udp_offloads = {.gso_segment = whole_segments};

struct ip_fields {
	u16 id = 7;
	u8 ttl = 64;
	u16 frag = IP_DF;
	u32 saddr = SADDR;
	bool bad_csum = false;
};

// Fills the IPv4 header of a packet whose data starts at it.
void finish_ip(sk_buff *skb, const ip_fields &f = {})
{
	auto *iph = (iphdr *)skb_network_header(skb);
	iph->tot_len = __builtin_bswap16((u16)skb->len);
	iph->id = __builtin_bswap16(f.id);
	iph->ttl = f.ttl;
	iph->frag_off = __builtin_bswap16(f.frag);
	iph->saddr = f.saddr;
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
	if (f.bad_csum)
		iph->check ^= 1;
}

struct InetOffload : ::testing::Test {
	void SetUp() override
	{
		inet_protos[IPPROTO_TCP] = &tcp_offloads;
		inet_protos[IPPROTO_UDP] = &udp_offloads;
	}
	void TearDown() override
	{
		inet_protos[IPPROTO_TCP] = nullptr;
		inet_protos[IPPROTO_UDP] = nullptr;
	}
};

TEST_F(InetOffload, TcpSegmentsGetConsecutiveIds)
{
	sk_buff *skb = packet(5000, 3 * MSS, TCPHDR_ACK | TCPHDR_PSH);
	finish_ip(skb, {.id = 0xfffe});
	skb_shinfo(skb)->gso_size = MSS;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	ASSERT_EQ(inet_gso_send_check(skb), 0);
	__skb_push(skb, 20);
	sk_buff *segs = inet_gso_segment(skb, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	int n = 0;
	for (sk_buff *g = segs; g; g = g->next, n++) {
		const iphdr *iph = (const iphdr *)skb_network_header(g);
		EXPECT_EQ(__builtin_bswap16(iph->id), (u16)(0xfffe + n));
		EXPECT_EQ(__builtin_bswap16(iph->tot_len), 20 + 20 + MSS);
		EXPECT_EQ(ip_fast_csum(iph, 5), 0);
		EXPECT_TRUE(verifies(skb_transport_header(g), 20 + MSS));
	}
	EXPECT_EQ(n, 3);
	free_list(segs);
	kfree_skb(skb);
}

TEST_F(InetOffload, DatagramFragmentsShareTheId)
{
	sk_buff *skb = packet(0, 3 * 96, 0);
	((iphdr *)skb->data)->protocol = IPPROTO_UDP;
	finish_ip(skb, {.id = 99, .frag = 0});
	skb_shinfo(skb)->gso_size = 96;
	skb_shinfo(skb)->gso_type = 2;
	// The stand-in cuts everything after the IP header into pieces.
	skb_shinfo(skb)->gso_size = (u16)((20 + 3 * 96) / 3 + 4);
	sk_buff *segs = inet_gso_segment(skb, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	unsigned off = 0, n = 0;
	for (sk_buff *g = segs; g; g = g->next, n++) {
		const iphdr *iph = (const iphdr *)skb_network_header(g);
		EXPECT_EQ(__builtin_bswap16(iph->id), 99);
		u16 frag = __builtin_bswap16(iph->frag_off);
		EXPECT_EQ(frag & IP_OFFSET, off / 8) << n;
		EXPECT_EQ((frag & IP_MF) != 0, g->next != nullptr) << n;
		EXPECT_EQ(ip_fast_csum(iph, 5), 0);
		off += g->len - 20;
	}
	EXPECT_EQ(n, 3u);
	free_list(segs);
	kfree_skb(skb);
}

TEST_F(InetOffload, SegmentationRefusals)
{
	struct {
		const char *what;
		int gso_type;
		u8 ihl, proto;
		long want;
	} cases[] = {
		{"TCP over IPv6 type", SKB_GSO_TCPV4 | 0x10, 5, IPPROTO_TCP, -EINVAL},
		{"header length below 20", SKB_GSO_TCPV4, 4, IPPROTO_TCP, -EINVAL},
		{"header length past the buffer", SKB_GSO_TCPV4, 15, IPPROTO_TCP, -EINVAL},
		{"no callback for the protocol", SKB_GSO_TCPV4, 5, 47, -EPROTONOSUPPORT},
	};
	for (auto &c : cases) {
		sk_buff *skb = packet(1, 10, TCPHDR_ACK);
		finish_ip(skb);
		((iphdr *)skb->data)->ihl = c.ihl;
		((iphdr *)skb->data)->protocol = c.proto;
		skb_shinfo(skb)->gso_size = 4;
		skb_shinfo(skb)->gso_type = (u16)c.gso_type;
		EXPECT_EQ(PTR_ERR(inet_gso_segment(skb, 0)), c.want) << c.what;
		kfree_skb(skb);
	}
	sk_buff *skb = packet(1, 10, TCPHDR_ACK);
	finish_ip(skb);
	((iphdr *)skb->data)->protocol = 47;
	EXPECT_EQ(inet_gso_send_check(skb), -EPROTONOSUPPORT);
	kfree_skb(skb);
}

// A received packet at the IPv4 layer's turn: nothing parsed yet.
sk_buff *ip_rx(u32 seq, unsigned payload, const ip_fields &f = {})
{
	sk_buff *skb = rx(seq, payload);
	finish_ip(skb, f);
	NAPI_GRO_CB(skb)->data_offset = 0;
	return skb;
}

TEST_F(InetOffload, AggregationRules)
{
	// A mismatch of TTL or identification ends the held flow; one that
	// makes the new packet unmergeable (no DF, a fragment, options, a bad
	// checksum) also sends it up alone.
	struct {
		const char *what;
		ip_fields f;
		bool options;
		bool merged, passed_up, alone;
	} cases[] = {
		{"next datagram", {.id = 8}, false, true, false, false},
		{"not the next id", {.id = 9}, false, false, true, false},
		{"other TTL", {.id = 8, .ttl = 63}, false, false, true, false},
		{"no DF", {.id = 8, .frag = 0}, false, false, true, true},
		{"a fragment", {.id = 8, .frag = IP_DF | IP_MF}, false, false, true, true},
		{"bad header checksum", {.id = 8, .bad_csum = true}, false, false, false, true},
		{"other source", {.id = 8, .saddr = SADDR + 0x1000000}, false, false, false, false},
		{"IP options", {.id = 8}, true, false, false, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sk_buff *list = nullptr;
		sk_buff *first = ip_rx(1, MSS);
		ASSERT_EQ(inet_gro_receive(&list, first), nullptr);
		ASSERT_FALSE(NAPI_GRO_CB(first)->flush);
		hold(&list, first);
		sk_buff *skb = ip_rx(1 + MSS, MSS, c.f);
		if (c.options) {
			// A longer header, checksummed so that only its length tells.
			auto *iph = (iphdr *)skb->data;
			iph->ihl = 6;
			iph->check = 0;
			iph->check = ip_fast_csum(iph, 5);
		}
		sk_buff **pp = inet_gro_receive(&list, skb);
		EXPECT_EQ(NAPI_GRO_CB(skb)->same_flow != 0, c.merged);
		EXPECT_EQ(pp != nullptr, c.passed_up);
		EXPECT_EQ(NAPI_GRO_CB(skb)->flush != 0, c.alone);
		if (!c.merged)
			kfree_skb(skb);
		free_held(list);
	}
}

TEST_F(InetOffload, CompleteMendsTheHeader)
{
	sk_buff *list = nullptr;
	sk_buff *first = ip_rx(1, MSS);
	ASSERT_EQ(inet_gro_receive(&list, first), nullptr);
	hold(&list, first);
	sk_buff *second = ip_rx(1 + MSS, MSS, {.id = 8});
	ASSERT_EQ(inet_gro_receive(&list, second), nullptr);
	ASSERT_TRUE(NAPI_GRO_CB(second)->same_flow);
	sk_buff *agg = list;
	ASSERT_EQ(inet_gro_complete(agg), 0);
	const iphdr *iph = (const iphdr *)skb_network_header(agg);
	EXPECT_EQ(__builtin_bswap16(iph->tot_len), 20 + 32 + 2 * MSS);
	EXPECT_EQ(ip_fast_csum(iph, 5), 0);
	EXPECT_EQ(skb_shinfo(agg)->gso_type, SKB_GSO_TCPV4);
	EXPECT_EQ(skb_shinfo(agg)->gso_segs, 2);
	free_held(list);
}

} // namespace
