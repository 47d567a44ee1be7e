// Stand-ins (weak) for the routing-cache services the IP layer calls that
// the routing side does not provide yet; the real ones replace them.
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/route.h"
#include "vorix/printk.h"

#define STANDIN __attribute__((weak))

// Without path-MTU state a fragmentation-needed report carries no usable
// MTU: the message is dropped.
STANDIN unsigned short ip_rt_frag_needed(struct net *, const iphdr *, unsigned short, net_device *) { return 0; }
STANDIN void ip_rt_redirect(u32, u32, u32, u32, net_device *)
{
	printk("<3>IPv4: redirects are not available\n");
}
STANDIN void ip_rt_send_redirect(sk_buff *) {}

// Binds the destination's peer once; a concurrent binder's peer wins.
STANDIN void rt_bind_peer(rtable *rt, int create)
{
	inet_peer *peer = inet_getpeer(rt->rt_dst, create);
	if (peer && __sync_val_compare_and_swap(&rt->peer, (inet_peer *)nullptr, peer) != nullptr)
		inet_putpeer(peer);
}
