#pragma once
// Ethernet framing: the 14-byte header, the receive-side protocol and
// packet-type decision, and the header operations of Ethernet devices.
#include "vorix/compiler.h"
#include "vorix/netdevice.h"
#include "vorix/types.h"
#include "vorix/byteorder.h"

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86dd
#define ETH_P_ARP 0x0806

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

struct ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	u16 h_proto; // network byte order
} __attribute__((packed));
static_assert(sizeof(ethhdr) == ETH_HLEN);


__BEGIN_C
extern const header_ops eth_header_ops;
int eth_header(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr, unsigned len);
int eth_header_parse(const sk_buff *skb, unsigned char *haddr);
u16 eth_type_trans(sk_buff *skb, net_device *dev);
int eth_rebuild_header(sk_buff *skb);
int eth_header_cache(const void *neigh, void *hh);
void eth_header_cache_update(void *hh, const net_device *dev, const unsigned char *haddr);
void ether_setup(net_device *dev);
net_device *alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count);
[[nodiscard]] int eth_change_mtu(net_device *dev, int new_mtu);
[[nodiscard]] int eth_validate_addr(net_device *dev);
[[nodiscard]] int eth_mac_addr(net_device *dev, void *addr);
// The address as sysfs shows it: hex bytes joined by ':', then a newline.
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
__END_C

#define alloc_etherdev(sizeof_priv) alloc_etherdev_mq(sizeof_priv, 1)
