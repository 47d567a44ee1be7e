// The IPv4 offload road through the device layer with the kernel's own
// registrations: TCP segments of one flow received on a device that
// aggregates are handed up as one packet with a mended IPv4 header; a
// segmentation-offloaded TCP packet sent on a device that cannot segment
// reaches the driver cut into segments with their own identifications and
// checksums, and an offloaded UDP datagram as IPv4 fragments of one
// identification. The TCP cases wait for TCP's protocol record to carry
// its offload callbacks.
#include "asm/checksum.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "vorix/bottom_half.h"
#include "vorix/etherdevice.h"
#include "vorix/ip.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "net/protocol.h"
#include "vorix/rtnetlink.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/tcp_abi.h"

namespace {

constexpr u32 SADDR = 0x0100000a, DADDR = 0x090200c0; // 10.0.0.1 to 192.0.2.9
constexpr unsigned MSS = 100;
constexpr u16 GSO_TCPV4 = 1, GSO_UDP = 2;

struct seen_packet {
	unsigned len, ip_len, gso_size, seq;
	u16 id, frag;
	bool ip_csum_ok, tcp_csum_ok;
};

struct ko_state {
	seen_packet got[8];
	int n;
	u32 payload_sum; // of everything after the IPv4 headers seen
};
ko_state ko;

u32 pseudo_sum(unsigned tcp_len)
{
	u8 ph[12];
	memcpy(ph, &SADDR, 4);
	memcpy(ph + 4, &DADDR, 4);
	ph[8] = 0;
	ph[9] = IPPROTO_TCP;
	ph[10] = (u8)(tcp_len >> 8);
	ph[11] = (u8)tcp_len;
	return csum_partial(ph, 12, 0);
}

// What a packet whose data starts at its IPv4 header carries.
void record(const u8 *ip, unsigned len, unsigned gso_size, bool whole = true)
{
	if (ko.n >= 8)
		return;
	const auto *iph = (const iphdr *)ip;
	const auto *th = (const tcphdr *)(ip + 20);
	unsigned ip_len = __builtin_bswap16(iph->tot_len);
	seen_packet &p = ko.got[ko.n++];
	p.len = len;
	p.ip_len = ip_len;
	p.gso_size = gso_size;
	p.seq = __builtin_bswap32(th->seq);
	p.id = __builtin_bswap16(iph->id);
	p.frag = __builtin_bswap16(iph->frag_off);
	if (whole && ip_len == len)
		ko.payload_sum = csum_add(ko.payload_sum, csum_partial(ip + 20, (int)len - 20, 0));
	p.ip_csum_ok = ip_fast_csum(iph, 5) == 0;
	p.tcp_csum_ok = whole && ip_len == len && csum_fold(csum_partial(th, (int)len - 20, pseudo_sum(len - 20))) == 0;
}

int ko_xmit(sk_buff *skb, net_device *)
{
	if (skb_is_nonlinear(skb) && skb_linearize(skb) != 0) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	record(skb->data + ETH_HLEN, skb->len - ETH_HLEN, skb_shinfo(skb)->gso_size);
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

int ko_tap(sk_buff *skb, net_device *, packet_type *, net_device *)
{
	// Shared with the IPv4 layer: read, not changed. The headers are in
	// the first buffer of an aggregate.
	if (skb_headlen(skb) >= 40)
		record(skb->data, skb->len, skb_shinfo(skb)->gso_size, !skb_is_nonlinear(skb) && !skb_has_frags(skb));
	kfree_skb(skb);
	return 0;
}

const net_device_ops ko_ops = {.ndo_start_xmit = ko_xmit};

void ko_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &ko_ops;
	dev->destructor = free_netdev;
	// No queueing discipline: the driver runs in the sender's call.
	dev->tx_queue_len = 0;
}

net_device *ko_device(unsigned long features)
{
	net_device *dev = alloc_netdev(0, "kofl%d", ko_setup);
	if (!dev)
		return nullptr;
	dev->features = features;
	const unsigned char addr[6] = {0x02, 0, 0, 0, 0x4f, 0x01};
	memcpy(dev->dev_addr, addr, 6);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	rtnl_lock();
	int err = dev_open(dev);
	rtnl_unlock();
	if (err) {
		unregister_netdev(dev);
		return nullptr;
	}
	return dev;
}

// An Ethernet frame with a TCP segment: ACK, payload bytes from seq.
sk_buff *ko_frame(net_device *dev, u16 sport, u32 seq, unsigned payload, u16 id)
{
	sk_buff *skb = alloc_skb(64 + ETH_HLEN + 40 + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, ETH_HLEN + 40 + payload);
	memset(p, 0, ETH_HLEN + 40);
	// To another host: the IPv4 layer drops what the tap saw.
	const u8 eth[14] = {0x02, 0, 0, 0, 0x4f, 0x99, 0x02, 0, 0, 0, 0x4f, 0x02, 0x08, 0x00};
	memcpy(p, eth, 14);
	auto *iph = (iphdr *)(p + ETH_HLEN);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = SADDR;
	iph->daddr = DADDR;
	iph->tot_len = __builtin_bswap16((u16)(40 + payload));
	iph->id = __builtin_bswap16(id);
	iph->frag_off = __builtin_bswap16(IP_DF);
	iph->check = ip_fast_csum(iph, 5);
	auto *th = (tcphdr *)(p + ETH_HLEN + 20);
	th->source = __builtin_bswap16(sport);
	th->dest = __builtin_bswap16(80);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(1);
	th->doff = 5;
	((u8 *)th)[13] = TCPHDR_ACK;
	th->window = __builtin_bswap16(1000);
	for (unsigned i = 0; i < payload; i++)
		p[ETH_HLEN + 40 + i] = (u8)(seq + i);
	th->check = csum_fold(csum_partial(th, (int)(20 + payload), pseudo_sum(20 + payload)));
	skb->dev = dev;
	return skb;
}

int ko_poll(napi_struct *, int) { return 0; }

} // namespace

KTEST(ipv4_offload_aggregates_a_tcp_flow_on_receive)
{
	if (!inet_protos[IPPROTO_TCP] || !inet_protos[IPPROTO_TCP]->gro_receive)
		KTEST_SKIP("TCP's protocol record has no aggregation callbacks");
	memset(&ko, 0, sizeof(ko));
	net_device *dev = ko_device(NETIF_F_GRO);
	KEXPECT(dev);
	if (!dev)
		return;
	packet_type tap = {};
	tap.type = __builtin_bswap16(ETH_P_ALL);
	tap.dev = dev;
	tap.func = ko_tap;
	dev_add_pack(&tap);
	napi_struct napi = {};
	netif_napi_add(dev, &napi, ko_poll, 64);
	local_bh_disable();
	// Three segments of one flow, then one of another.
	const struct {
		u16 sport;
		u32 seq;
		u16 id;
	} frames[] = {{4000, 1000, 7}, {4000, 1100, 8}, {4000, 1200, 9}, {4001, 5000, 30}};
	for (const auto &f : frames) {
		sk_buff *skb = ko_frame(dev, f.sport, f.seq, MSS, f.id);
		if (!skb)
			continue;
		skb->protocol = eth_type_trans(skb, dev);
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		(void)napi_gro_receive(&napi, skb);
	}
	KEXPECT(ko.n == 0);
	napi_gro_flush(&napi);
	local_bh_enable();
	KEXPECT(ko.n == 2);
	int merged = ko.got[0].seq == 1000 ? 0 : 1;
	const seen_packet &m = ko.got[merged], &o = ko.got[1 - merged];
	KEXPECT(m.seq == 1000 && m.len == 40 + 3 * MSS && m.ip_len == m.len && m.gso_size == MSS);
	KEXPECT(m.ip_csum_ok && m.id == 7);
	KEXPECT(o.seq == 5000 && o.len == 40 + MSS && o.ip_len == o.len && o.gso_size == 0 && o.ip_csum_ok);
	netif_napi_del(&napi);
	dev_remove_pack(&tap);
	unregister_netdev(dev);
}

KTEST(ipv4_offload_segments_tcp_for_a_device_that_cannot)
{
	if (!inet_protos[IPPROTO_TCP] || !inet_protos[IPPROTO_TCP]->gso_segment)
		KTEST_SKIP("TCP's protocol record has no segmentation callbacks");
	memset(&ko, 0, sizeof(ko));
	net_device *dev = ko_device(0);
	KEXPECT(dev);
	if (!dev)
		return;
	sk_buff *skb = ko_frame(dev, 4000, 2000, 3 * MSS, 0xfffe);
	KEXPECT(skb);
	if (skb) {
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, ETH_HLEN);
		skb_set_transport_header(skb, ETH_HLEN + 20);
		skb->protocol = __builtin_bswap16(ETH_P_IP);
		auto *th = (tcphdr *)skb_transport_header(skb);
		// As TCP hands it over: the checksum left to whoever segments.
		th->check = (u16)~csum_fold(pseudo_sum(20 + 3 * MSS));
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = 16;
		skb_shinfo(skb)->gso_size = MSS;
		skb_shinfo(skb)->gso_type = GSO_TCPV4;
		skb_shinfo(skb)->gso_segs = 3;
		KEXPECT(dev_queue_xmit(skb) == NETDEV_TX_OK);
	}
	KEXPECT(ko.n == 3);
	for (int i = 0; i < ko.n && i < 3; i++) {
		const seen_packet &s = ko.got[i];
		KEXPECT(s.len == 40 + MSS && s.ip_len == s.len && s.gso_size == 0);
		KEXPECT(s.seq == 2000 + (u32)i * MSS);
		KEXPECT(s.id == (u16)(0xfffe + i));
		KEXPECT(s.ip_csum_ok && s.tcp_csum_ok);
	}
	unregister_netdev(dev);
}

KTEST(ipv4_offload_fragments_udp_for_a_device_that_cannot)
{
	memset(&ko, 0, sizeof(ko));
	net_device *dev = ko_device(0);
	KEXPECT(dev);
	if (!dev)
		return;
	// 8 header bytes and 304 of payload: three fragments of 104.
	const unsigned piece = 104, udp_len = 3 * piece;
	sk_buff *skb = ko_frame(dev, 4000, 0, udp_len - 20, 99);
	KEXPECT(skb);
	if (skb) {
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, ETH_HLEN);
		skb_set_transport_header(skb, ETH_HLEN + 20);
		skb->protocol = __builtin_bswap16(ETH_P_IP);
		auto *iph = ip_hdr(skb);
		iph->protocol = IPPROTO_UDP;
		iph->frag_off = 0;
		iph->check = 0;
		iph->check = ip_fast_csum(iph, 5);
		u8 *uh = skb_transport_header(skb);
		memset(uh, 0, 8);
		uh[1] = 53;
		uh[3] = 53;
		uh[4] = (u8)(udp_len >> 8);
		uh[5] = (u8)udp_len;
		u8 ph[12];
		memcpy(ph, &SADDR, 4);
		memcpy(ph + 4, &DADDR, 4);
		ph[8] = 0;
		ph[9] = IPPROTO_UDP;
		ph[10] = (u8)(udp_len >> 8);
		ph[11] = (u8)udp_len;
		const u32 pseudo = csum_partial(ph, 12, 0);
		u16 partial = (u16)~csum_fold(pseudo);
		memcpy(uh + 6, &partial, 2);
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(uh - skb->head);
		skb->csum_offset = 6;
		skb_shinfo(skb)->gso_size = (u16)piece;
		skb_shinfo(skb)->gso_type = GSO_UDP;
		KEXPECT(dev_queue_xmit(skb) == NETDEV_TX_OK);
		KEXPECT(ko.n == 3);
		for (int i = 0; i < ko.n && i < 3; i++) {
			const seen_packet &s = ko.got[i];
			KEXPECT(s.len == 20 + piece && s.ip_len == s.len && s.ip_csum_ok);
			KEXPECT(s.id == 99);
			KEXPECT((s.frag & IP_OFFSET) == i * piece / 8);
			KEXPECT(((s.frag & IP_MF) != 0) == (i < 2));
		}
		// The datagram's checksum, put together again, holds.
		KEXPECT(csum_fold(csum_add(ko.payload_sum, pseudo)) == 0);
	}
	unregister_netdev(dev);
}
