/*
 * Declares the ARP side of IPv4: the neighbour table, the receive and ioctl entry points, the
 * packet senders, and the calls that tie routes and devices to neighbours.
 */
#pragma once
// ARP: the IPv4 neighbour table, ARP packets and the ARP ioctls.
#include "net/neighbour.h"
#include "vorix/if_arp_abi.h"
#include "vorix/in.h"

struct net;
struct net_device;
struct dst_entry;
struct in_device;

__BEGIN_C
extern neigh_table arp_tbl;
void arp_init(void);
int arp_rcv(sk_buff *skb, net_device *dev, struct packet_type *pt, net_device *orig_dev);
int arp_process(sk_buff *skb);
[[nodiscard]] int arp_find(unsigned char *haddr, sk_buff *skb);
[[nodiscard]] int arp_ioctl(struct net *net, unsigned int cmd, void *arg);
// Takes the same arguments as arp_create but returns nothing; a caller that needs the packet
// itself uses arp_create and then arp_xmit.
void arp_send(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
	      const unsigned char *src_hw, const unsigned char *th);
sk_buff *arp_create(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip,
		    const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
void arp_xmit(sk_buff *skb);
[[nodiscard]] int arp_mc_map(__be32 addr, u8 *haddr, net_device *dev, int dir);
void arp_ifdown(net_device *dev);
// Attaches the route's next-hop neighbour: 0 or the creation error.
[[nodiscard]] int arp_bind_neighbour(dst_entry *dst);
int arp_ignore(in_device *in_dev, __be32 sip, __be32 tip);
__END_C
