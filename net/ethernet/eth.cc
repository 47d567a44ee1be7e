// Ethernet framing: building and parsing the header, deciding on receive
// which protocol a frame carries and whom it is for, the cached headers of
// the neighbour cache, and the defaults drivers give Ethernet devices.
#include "vorix/etherdevice.h"
#include "net/neighbour.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/socket_abi.h"
#include "vorix/string.h"

// ARP resolves IPv4 destinations once it is linked in.
extern "C" int arp_find(unsigned char *haddr, sk_buff *skb) __attribute__((weak));

namespace {

constexpr int ETH_MIN_MTU = 68;

inline bool is_multicast_ether_addr(const unsigned char *a) { return a[0] & 1; }
inline bool is_zero_ether_addr(const unsigned char *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
inline bool is_valid_ether_addr(const unsigned char *a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }

// Both addresses lie in packet data or device fields, with two readable
// bytes after them: one 8-byte load each.
inline bool compare_ether_addr_64bits(const unsigned char *a, const unsigned char *b)
{
	unsigned long x, y;
	memcpy(&x, a, sizeof(x));
	memcpy(&y, b, sizeof(y));
	return ((x ^ y) << 16) != 0;
}

} // namespace

extern "C" {

int eth_header(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr, unsigned len)
{
	auto *eth = (ethhdr *)skb_push(skb, ETH_HLEN);
	// Raw 802.3 frames carry their length where others carry the type.
	eth->h_proto = type != ETH_P_802_3 ? htons(type) : htons((u16)len);
	memcpy(eth->h_source, saddr ? saddr : netdev_dev_addr_hint(dev), ETH_ALEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	if (netdev_flags_hint(dev) & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}

int eth_rebuild_header(sk_buff *skb)
{
	auto *eth = (ethhdr *)skb->data;
	net_device *dev = skb->dev;
	if (eth->h_proto == htons(ETH_P_IP) && arp_find)
		return arp_find(eth->h_dest, skb);
	printk(KERN_DEBUG "%s: unable to resolve type %X addresses.\n", dev->name, (unsigned)eth->h_proto);
	memcpy(eth->h_source, netdev_dev_addr_hint(dev), ETH_ALEN);
	return 0;
}

int eth_header_parse(const sk_buff *skb, unsigned char *haddr)
{
	const auto *eth = (const ethhdr *)(skb->head + skb->mac_header);
	memcpy(haddr, eth->h_source, ETH_ALEN);
	return ETH_ALEN;
}

int eth_header_cache(const void *neigh, void *hh_)
{
	const auto *n = (const neighbour *)neigh;
	auto *hh = (hh_cache *)hh_;
	u16 type = hh->hh_type;
	if (type == htons(ETH_P_802_3))
		return -1;
	auto *eth = (ethhdr *)(hh->hh_data + HH_DATA_OFF(sizeof(ethhdr)));
	eth->h_proto = type;
	memcpy(eth->h_source, netdev_dev_addr_hint(n->dev), ETH_ALEN);
	memcpy(eth->h_dest, n->ha, ETH_ALEN);
	hh->hh_len = ETH_HLEN;
	return 0;
}

void eth_header_cache_update(void *hh_, const net_device *, const unsigned char *haddr)
{
	auto *hh = (hh_cache *)hh_;
	memcpy(hh->hh_data + HH_DATA_OFF(sizeof(ethhdr)), haddr, ETH_ALEN);
}

u16 eth_type_trans(sk_buff *skb, net_device *dev)
{
	skb->dev = dev;
	skb->mac_header = (u32)(skb->data - skb->head);
	skb_pull(skb, ETH_HLEN);
	const auto *eth = (const ethhdr *)(skb->head + skb->mac_header);
	if (is_multicast_ether_addr(eth->h_dest)) {
		skb->pkt_type = compare_ether_addr_64bits(eth->h_dest, netdev_broadcast_hint(dev)) ? PACKET_MULTICAST : PACKET_BROADCAST;
	} else if (compare_ether_addr_64bits(eth->h_dest, netdev_dev_addr_hint(dev))) {
		skb->pkt_type = PACKET_OTHERHOST;
	}
	if (ntohs(eth->h_proto) >= 1536)
		return eth->h_proto;
	// Raw 802.3 frames of old IPX stacks start with 0xFFFF; the rest is 802.2.
	// The payload may begin in a fragment once the header has been pulled.
	unsigned short first;
	const void *p = skb_header_pointer(skb, 0, sizeof(first), &first);
	if (p && *(const unsigned short *)p == 0xFFFF)
		return htons(ETH_P_802_3);
	return htons(ETH_P_802_2);
}

const header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.rebuild = eth_rebuild_header,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
};

void ether_setup(net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	netdev_type_unpublished(dev) = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	netdev_mtu_unpublished(dev) = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	netdev_tx_queue_len_unpublished(dev) = 1000;
	netdev_flags_unpublished(dev) = IFF_BROADCAST | IFF_MULTICAST;
	memset(netdev_broadcast_unpublished(dev), 0xFF, ETH_ALEN);
}

net_device *alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count)
{
	return alloc_netdev_mq(sizeof_priv, "eth%d", ether_setup, queue_count);
}

int eth_change_mtu(net_device *dev, int new_mtu)
{
	// Reached through ndo_change_mtu from dev_set_mtu, which holds RTNL.
	ASSERT_RTNL();
	if (new_mtu < ETH_MIN_MTU || new_mtu > ETH_DATA_LEN)
		return -EINVAL;
	dev->mtu = (unsigned)new_mtu;
	return 0;
}

int eth_validate_addr(net_device *dev)
{
	if (!is_valid_ether_addr(dev->dev_addr))
		return -EADDRNOTAVAIL;
	return 0;
}

int eth_mac_addr(net_device *dev, void *p)
{
	// Reached through ndo_set_mac_address from dev_set_mac_address, under RTNL.
	ASSERT_RTNL();
	const auto *addr = (const sockaddr *)p;
	if (netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr((const unsigned char *)addr->sa_data))
		return -EADDRNOTAVAIL;
	memcpy(dev->dev_addr, addr->sa_data, ETH_ALEN);
	return 0;
}

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
	int l = 0;
	for (int i = 0; i < len; i++)
		l += scnprintf(buf + l, PAGE_SIZE - (size_t)l, i ? ":%02x" : "%02x", addr[i]);
	l += scnprintf(buf + l, PAGE_SIZE - (size_t)l, "\n");
	return l;
}

} // extern "C"
