// Payload rewriting of translated connections and the sequence
// correction that follows it, over host packets whose checksums are
// checked from scratch.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "net/netfilter/nf_nat.h"
#include "net/route.h"
#include "vorix/netdevice.h"
#include "asm/checksum.h"
#include "vorix/byteorder.h"
#include "vorix/ip.h"
#include "vorix/tcp_abi.h"
#include "vorix/udp_abi.h"

namespace {
nf_conn_nat test_nat;
bool has_nat = true;
} // namespace

extern "C" {
nf_conn_nat *nfct_nat(const nf_conn *) { return has_nat ? &test_nat : nullptr; }
int skb_make_writable(sk_buff *skb, unsigned int len) { return len <= skb->len; }
void ip_send_check(iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_compute_csum(iph, iph->ihl * 4);
}
void inet_proto_csum_replace4(u16 *sum, sk_buff *, u32 from, u32 to, int)
{
	u32 diff[] = {~from, to};
	*sum = csum_fold(csum_partial(diff, sizeof(diff), ~(u32)*sum));
}
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
}

namespace {

constexpr u32 SADDR = 0x0100000a, DADDR = 0x0205a8c0;

u16 l4_sum(const sk_buff *skb, u8 proto)
{
	const auto *iph = (const iphdr *)skb->data;
	unsigned len = skb->len - iph->ihl * 4u;
	u32 pseudo[3] = {iph->saddr, iph->daddr, htonl((u32)proto << 16 | len)};
	return csum_fold(csum_partial(skb->data + iph->ihl * 4, (int)len, csum_partial(pseudo, 12, 0)));
}

sk_buff *make(u8 proto, const std::string &payload, u32 seq = 1000, unsigned tail = 64)
{
	unsigned l4 = proto == 6 ? 20 : 8;
	unsigned len = 20 + l4 + (unsigned)payload.size();
	sk_buff *skb = alloc_skb(len + tail, GFP_KERNEL);
	unsigned char *p = skb_put(skb, len);
	memset(p, 0, len);
	auto *iph = (iphdr *)p;
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)len);
	iph->protocol = proto;
	iph->saddr = SADDR;
	iph->daddr = DADDR;
	ip_send_check(iph);
	memcpy(p + 20 + l4, payload.data(), payload.size());
	if (proto == 6) {
		auto *th = (tcphdr *)(p + 20);
		th->doff = 5;
		th->seq = htonl(seq);
		th->ack = 1;
		th->check = 0;
		th->check = l4_sum(skb, 6);
	} else {
		auto *uh = (udphdr *)(p + 20);
		uh->len = htons((u16)(8 + payload.size()));
	}
	return skb;
}

std::string payload_of(const sk_buff *skb, unsigned l4)
{
	return std::string((const char *)skb->data + 20 + l4, skb->len - 20 - l4);
}

struct helper : ::testing::Test {
	nf_conn ct{};
	void SetUp() override
	{
		memset(&test_nat, 0, sizeof(test_nat));
		memset(&ct, 0, sizeof(ct));
		has_nat = true;
	}
};

// Replacements of every length difference: the packet, its lengths and
// both checksums come out as a fresh packet would.
TEST_F(helper, tcp_replacement_keeps_the_packet_sound)
{
	struct {
		const char *match;
		const char *rep;
		const char *want;
	} cases[] = {
		{"10.0.1.2", "192.168.5.1", "PORT 192.168.5.1,4,1\r\n"},
		{"10.0.1.2", "1.2.3.4", "PORT 1.2.3.4,4,1\r\n"},
		{"10.0.1.2", "10.0.1.9", "PORT 10.0.1.9,4,1\r\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.rep);
		SetUp();
		sk_buff *skb = make(6, "PORT 10.0.1.2,4,1\r\n");
		ASSERT_EQ(nf_nat_mangle_tcp_packet(skb, &ct, CT_ESTABLISHED, 5, (unsigned)strlen(c.match), c.rep,
						   (unsigned)strlen(c.rep)),
			  1);
		EXPECT_EQ(payload_of(skb, 20), c.want);
		const auto *iph = (const iphdr *)skb->data;
		EXPECT_EQ(ntohs(iph->tot_len), skb->len);
		EXPECT_EQ(ip_compute_csum(iph, 20), 0);
		EXPECT_EQ(l4_sum(skb, 6), 0);
		int diff = (int)strlen(c.rep) - (int)strlen(c.match);
		EXPECT_EQ(test_nat.seq[0].offset_after, diff);
		EXPECT_EQ((ct.status & CTS_SEQ_ADJUST) != 0, diff != 0);
		kfree_skb(skb);
	}
}

// One change per window: a retransmission of the changed segment leaves
// the record alone; a later change moves it.
TEST_F(helper, sequence_record_and_correction)
{
	sk_buff *skb = make(6, "0123456789", 1000);
	ASSERT_EQ(nf_nat_mangle_tcp_packet(skb, &ct, CT_ESTABLISHED, 0, 10, "abcdefghij12", 12), 1);
	kfree_skb(skb);
	EXPECT_EQ(test_nat.seq[0].correction_pos, 1000u);
	EXPECT_EQ(test_nat.seq[0].offset_before, 0);
	EXPECT_EQ(test_nat.seq[0].offset_after, 2);
	skb = make(6, "0123456789", 1000);
	ASSERT_EQ(nf_nat_mangle_tcp_packet(skb, &ct, CT_ESTABLISHED, 0, 10, "abcdefghij12", 12), 1);
	kfree_skb(skb);
	EXPECT_EQ(test_nat.seq[0].offset_after, 2);
	EXPECT_EQ(test_nat.seq[0].correction_pos, 1000u);
	// The offsets as the TCP tracker asks for them.
	EXPECT_EQ(nf_nat_get_offset(&ct, 0, 1000), 0);
	EXPECT_EQ(nf_nat_get_offset(&ct, 0, 1001), 2);
	EXPECT_EQ(nf_nat_get_offset(&ct, 1, 1001), 0);
	// A later segment goes up by 2; the peer's acknowledgement beyond the
	// change comes down by 2, one before it stays.
	struct {
		unsigned ctinfo;
		u32 seq, ack, want_seq, want_ack;
	} segs[] = {
		{CT_ESTABLISHED, 1010, 0, 1012, 0},
		{CT_ESTABLISHED, 1000, 0, 1000, 0},
		{CT_ESTABLISHED + CT_IS_REPLY, 5000, 1012, 5000, 1010},
		{CT_ESTABLISHED + CT_IS_REPLY, 5000, 1000, 5000, 1000},
	};
	for (auto &g : segs) {
		SCOPED_TRACE(g.ack);
		skb = make(6, "", g.seq);
		((tcphdr *)(skb->data + 20))->ack_seq = htonl(g.ack);
		auto *th = (tcphdr *)(skb->data + 20);
		th->check = 0;
		th->check = l4_sum(skb, 6);
		ASSERT_EQ(nf_nat_seq_adjust(skb, &ct, g.ctinfo), 1);
		th = (tcphdr *)(skb->data + 20);
		EXPECT_EQ(ntohl(th->seq), g.want_seq);
		EXPECT_EQ(ntohl(th->ack_seq), g.want_ack);
		EXPECT_EQ(l4_sum(skb, 6), 0);
		kfree_skb(skb);
	}
}

TEST_F(helper, udp_replacement_and_zero_checksum)
{
	sk_buff *skb = make(17, "addr=10.0.1.2;");
	ASSERT_EQ(nf_nat_mangle_udp_packet(skb, &ct, CT_ESTABLISHED, 5, 8, "192.168.5.1", 11), 1);
	EXPECT_EQ(payload_of(skb, 8), "addr=192.168.5.1;");
	auto *uh = (udphdr *)(skb->data + 20);
	EXPECT_EQ(ntohs(uh->len), skb->len - 20);
	EXPECT_EQ(uh->check, 0);
	EXPECT_EQ(ip_compute_csum(skb->data, 20), 0);
	kfree_skb(skb);
	// With a checksum: recomputed, valid.
	skb = make(17, "addr=10.0.1.2;");
	uh = (udphdr *)(skb->data + 20);
	uh->check = l4_sum(skb, 17);
	ASSERT_EQ(nf_nat_mangle_udp_packet(skb, &ct, CT_ESTABLISHED, 5, 8, "1.2.3.4", 7), 1);
	EXPECT_NE(((udphdr *)(skb->data + 20))->check, 0);
	EXPECT_EQ(l4_sum(skb, 17), 0);
	kfree_skb(skb);
	// A match beyond the datagram is the helper's mistake.
	skb = make(17, "short");
	EXPECT_EQ(nf_nat_mangle_udp_packet(skb, &ct, CT_ESTABLISHED, 3, 8, "x", 1), 0);
	EXPECT_EQ(payload_of(skb, 8), "short");
	kfree_skb(skb);
}

// A rewritten packet routed out through a device that checksums IPv4
// leaves that device the sum over its new payload; one delivered locally
// or sent through a device without the feature gets the full sum.
TEST_F(helper, checksum_left_to_a_checksumming_output_device)
{
	const struct {
		unsigned long features;
		unsigned rt_flags;
		bool partial;
	} cases[] = {
		{NETIF_F_NO_CSUM, 0, true},
		{NETIF_F_IP_CSUM, 0, true},
		{NETIF_F_HW_CSUM, 0, true},
		{NETIF_F_NO_CSUM, RTCF_LOCAL, false},
		{0, 0, false},
	};
	for (const auto &c : cases) {
		for (u8 proto : {(u8)6, (u8)17}) {
			SCOPED_TRACE(testing::Message() << "features " << c.features << " flags " << c.rt_flags << " proto "
							<< (int)proto);
			SetUp();
			net_device dev{};
			netdev_features_unpublished(&dev) = c.features;
			rtable rt{};
			rt.dst.dev = &dev;
			rt.rt_flags = c.rt_flags;
			const unsigned l4 = proto == 6 ? 20 : 8, check_off = proto == 6 ? 16 : 6;
			sk_buff *skb = make(proto, "PORT 10.0.1.2,4,1\r\n");
			if (proto == 17)
				((udphdr *)(skb->data + 20))->check = l4_sum(skb, 17);
			skb->dst = &rt.dst;
			int r = proto == 6 ? nf_nat_mangle_tcp_packet(skb, &ct, CT_ESTABLISHED, 5, 8, "192.168.5.1", 11)
					   : nf_nat_mangle_udp_packet(skb, &ct, CT_ESTABLISHED, 5, 8, "192.168.5.1", 11);
			skb->dst = nullptr;
			ASSERT_EQ(r, 1);
			EXPECT_EQ(payload_of(skb, l4), "PORT 192.168.5.1,4,1\r\n");
			ASSERT_EQ(skb->ip_summed == CHECKSUM_PARTIAL, c.partial);
			if (c.partial) {
				EXPECT_EQ(skb->csum_start, skb_headroom(skb) + 20);
				EXPECT_EQ(skb->csum_offset, check_off);
				// What the device does: the sum from csum_start, folded,
				// into the field.
				unsigned len = skb->len - 20;
				u16 folded = csum_fold(csum_partial(skb->data + 20, (int)len, 0));
				memcpy(skb->data + 20 + check_off, &folded, 2);
			}
			EXPECT_EQ(l4_sum(skb, proto), 0);
			kfree_skb(skb);
		}
	}
}

TEST_F(helper, no_room_past_the_largest_datagram)
{
	sk_buff *skb = make(17, "x");
	skb->len = 65500;
	EXPECT_EQ(enlarge_skb(skb, 100), 0);
	skb->len = 29;
	EXPECT_EQ(enlarge_skb(skb, 100), 1);
	EXPECT_GE(skb_tailroom(skb), 100);
	kfree_skb(skb);
	// A growth bigger than the tail room makes room first.
	skb = make(6, "0123456789", 1000, 0);
	std::string big(300, 'y');
	ASSERT_EQ(nf_nat_mangle_tcp_packet(skb, &ct, CT_ESTABLISHED, 0, 10, big.data(), 300), 1);
	EXPECT_EQ(payload_of(skb, 20), big);
	EXPECT_EQ(l4_sum(skb, 6), 0);
	kfree_skb(skb);
}

} // namespace
