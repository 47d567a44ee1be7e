// Stand-ins for the IP layer, ARP and group-membership entry points the
// routing side calls. Each is weak: the real one, where it exists, takes
// its place at link time. Until then they refuse the work loudly.
#include "net/arp.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/ipv4/route_internal.h"
#include "vorix/errno.h"
#include "vorix/inetdevice.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"

#define STANDIN __attribute__((weak))

static void standin_note(const char *what) { printk("<3>IPv4: %s is not available\n", what); }

STANDIN int ip_local_deliver(sk_buff *skb)
{
	standin_note("local delivery");
	kfree_skb(skb);
	return -ENOSYS;
}
STANDIN int ip_forward(sk_buff *skb)
{
	standin_note("forwarding");
	kfree_skb(skb);
	return -ENOSYS;
}
STANDIN int ip_output(sk_buff *skb)
{
	standin_note("output");
	kfree_skb(skb);
	return -ENOSYS;
}
STANDIN int ip_mc_output(sk_buff *skb)
{
	standin_note("multicast output");
	kfree_skb(skb);
	return -ENOSYS;
}
STANDIN int __ip_local_out(sk_buff *skb)
{
	standin_note("local output");
	kfree_skb(skb);
	return -ENOSYS;
}
STANDIN void icmp_send(sk_buff *, int, int, __be32) { standin_note("ICMP sending"); }
// Without a neighbour layer a route cannot carry packets: refuse it.
STANDIN int arp_bind_neighbour(dst_entry *) { return -ENOSYS; }
STANDIN void arp_ifdown(net_device *) {}
STANDIN void arp_send(int, int, __be32, net_device *, __be32, const unsigned char *, const unsigned char *,
		      const unsigned char *)
{
	standin_note("ARP sending");
}
// No group-membership layer: this host listens to no group.
STANDIN int ip_check_mc(in_device *, u32, u32, u16) { return 0; }
// No peer store: routes never bind a peer, so nothing is released.
STANDIN void inet_putpeer(inet_peer *) {}
STANDIN int sysctl_ip_default_ttl = 64;
STANDIN netns_ipv4_core *ipv4_core(const struct net *)
{
	static netns_ipv4_core standin_core;
	return &standin_core;
}
// An empty IPv4 neighbour table until ARP registers the real one: devices
// still get their parameter records.
STANDIN neigh_table arp_tbl;
STANDIN int sysctl_ip_no_pmtu_disc;
STANDIN inet_peer *inet_getpeer(u32, int) { return nullptr; }
