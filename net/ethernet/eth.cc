// Ethernet framing: building and parsing the header, and deciding on
// receive which protocol a frame carries and whom it is for.
#include "vorix/etherdevice.h"
#include "vorix/string.h"

namespace {

inline bool is_multicast_ether_addr(const unsigned char *a) { return a[0] & 1; }
inline bool is_broadcast_ether_addr(const unsigned char *a)
{
	return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff;
}

} // namespace

extern "C" {

int eth_header(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr, unsigned len)
{
	auto *eth = (ethhdr *)skb_push(skb, ETH_HLEN);
	// Below 0x600 the field is a length (802.3).
	eth->h_proto = (type != ETH_P_802_3 && type != ETH_P_802_2) ? htons(type) : htons((u16)len);
	memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}

int eth_header_parse(const sk_buff *skb, unsigned char *haddr)
{
	const auto *eth = (const ethhdr *)(skb->head + skb->mac_header);
	memcpy(haddr, eth->h_source, ETH_ALEN);
	return ETH_ALEN;
}

u16 eth_type_trans(sk_buff *skb, net_device *dev)
{
	skb->dev = dev;
	skb->mac_header = (u32)(skb->data - skb->head);
	skb_pull(skb, ETH_HLEN);
	const auto *eth = (const ethhdr *)(skb->head + skb->mac_header);
	if (is_multicast_ether_addr(eth->h_dest))
		skb->pkt_type = is_broadcast_ether_addr(eth->h_dest) ? PACKET_BROADCAST : PACKET_MULTICAST;
	else if (memcmp(eth->h_dest, dev->dev_addr, ETH_ALEN))
		skb->pkt_type = PACKET_OTHERHOST;
	if (ntohs(eth->h_proto) >= 1536)
		return eth->h_proto;
	// Raw 802.3 frames of old IPX stacks start with 0xFFFF; the rest is 802.2.
	if (skb->len >= 2 && *(const unsigned short *)skb->data == 0xFFFF)
		return htons(ETH_P_802_3);
	return htons(ETH_P_802_2);
}

const header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.rebuild = nullptr,
	.cache = nullptr,
	.cache_update = nullptr,
};

void ether_setup(net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
}

} // extern "C"
