#pragma once
// IPv4 routing-cache entries and the route lookups.
#include "net/dst.h"
#include "net/flow.h"
#include "vorix/compiler.h"
#include "vorix/rcupdate.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/types.h"

struct in_device;
struct inet_peer;
struct net;
struct net_device;
struct sk_buff;
struct sock;
struct fib_result;
struct iphdr;

#define RTCF_NOTIFY 0x00010000
#define RTCF_DIRECTDST 0x00020000
#define RTCF_REDIRECTED 0x00040000
#define RTCF_TPROXY 0x00080000
#define RTCF_FAST 0x00200000
#define RTCF_MASQ 0x00400000
#define RTCF_SNAT 0x00800000
#define RTCF_DOREDIRECT 0x01000000
#define RTCF_DIRECTSRC 0x04000000
#define RTCF_DNAT 0x08000000
#define RTCF_BROADCAST 0x10000000
#define RTCF_MULTICAST 0x20000000
#define RTCF_REJECT 0x40000000
#define RTCF_LOCAL 0x80000000

// dst.flags bits of IPv4 entries.
#define DST_HOST 0x1
#define DST_NOXFRM 0x2
#define DST_NOPOLICY 0x4

// Input keys keep these TOS bits; output keys keep RTO_ONLINK as well.
#include "vorix/ip_abi.h" // IPTOS_RT_MASK
#define RTO_ONLINK 0x01

struct rtable {
	dst_entry dst; // first: an entry is used wherever a dst is expected
	flowi fl;
	in_device *idev;
	int rt_genid;
	unsigned rt_flags;
	u16 rt_type;
	u32 rt_dst; // path destination
	u32 rt_src; // path source
	int rt_iif;
	u32 rt_gateway;
	u32 rt_spec_dst;
	inet_peer *peer;
	struct rcu_head rcu; // freeing after the chain walkers are done
};
// The same entry under the name the route-cache side uses.
typedef struct rtable rt_cache_entry;

static inline rtable *skb_rtable(const sk_buff *skb) { return (rtable *)skb_dst(skb); }
static inline rtable *rt_next(const rtable *rt) { return (rtable *)rt->dst.next; }
static inline bool rt_is_input_route(const rtable *rt) { return rt->fl.iif != 0; }
static inline bool rt_is_output_route(const rtable *rt) { return rt->fl.iif == 0; }

struct rt_cache_stat {
	unsigned int in_hit;
	unsigned int in_slow_tot;
	unsigned int in_slow_mc;
	unsigned int in_no_route;
	unsigned int in_brd;
	unsigned int in_martian_dst;
	unsigned int in_martian_src;
	unsigned int out_hit;
	unsigned int out_slow_tot;
	unsigned int out_slow_mc;
	unsigned int gc_total;
	unsigned int gc_ignored;
	unsigned int gc_goal_miss;
	unsigned int gc_dst_overflow;
	unsigned int in_hlist_search;
	unsigned int out_hlist_search;
};

// Route hooks of a loadable module: indexes narrowed to 16 bits.
typedef int (*route_hook_add_t)(int iif, int oif, u32 dst, u32 src, u8 tos, rtable *rt);
typedef int (*route_hook_del_t)(int iif, int oif, u32 dst, u32 src, u8 tos);
typedef rtable *(*route_hook_lookup_t)(int iif, int oif, u32 dst, u32 src, u8 tos);

__BEGIN_C
extern dst_ops ipv4_dst_ops;
extern int ip_rt_max_size;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_gc_min_interval;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_silence;
extern int ip_rt_redirect_load;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_elasticity;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_pmtu;
extern int ip_rt_min_advmss;
extern int ip_rt_secret_interval;
extern int rt_chain_length_max;

// Boot: the cache, the address and FIB subsystems (called by ip_init).
int ip_rt_init(void);

// Input route for a received packet; bottom halves disabled. 0 with a
// route attached to skb, or -EINVAL / -EHOSTUNREACH / -ENOBUFS.
[[nodiscard]] int ip_route_input(sk_buff *skb, u32 dst, u32 src, u8 tos, net_device *dev);
// Output routes: 0 with a referenced entry in *rp, or -EINVAL / -ENODEV /
// -ENETUNREACH / -ENOBUFS.
[[nodiscard]] int __ip_route_output_key(struct net *net, rtable **rp, const flowi *flp);
// Fills an unset destination or source of flp from a first route, so that
// source rules see the address a socket will really send from.
[[nodiscard]] int ip_route_fill_unset(struct net *net, flowi *flp);
[[nodiscard]] int ip_route_output_flow(struct net *net, rtable **rp, flowi *flp, sock *sk, int flags);
[[nodiscard]] int ip_route_output_key(struct net *net, rtable **rp, flowi *flp);

void rt_cache_flush(struct net *net, int how);
void rt_cache_flush_batch(void);
void rt_cache_invalidate(struct net *net);
void ip_rt_multicast_event(in_device *in_dev);
void ip_rt_redirect(u32 old_gw, u32 dst, u32 new_gw, u32 src, net_device *dev);
void ip_rt_send_redirect(sk_buff *skb);
unsigned short ip_rt_frag_needed(struct net *net, const iphdr *iph, unsigned short new_mtu, net_device *dev);
void ip_rt_get_source(u8 *addr, rtable *rt);
void rt_bind_peer(rtable *rt, int create);
int ip_error(sk_buff *skb);
int ip_rt_bug(sk_buff *skb);
void route_hook_register(route_hook_add_t add, route_hook_del_t del, route_hook_lookup_t lookup);
void route_hook_unregister(void);

// Address type of addr in net (RTN_*), by the local table.
unsigned inet_addr_type(struct net *net, u32 addr);
unsigned inet_dev_addr_type(struct net *net, const net_device *dev, u32 addr);
// The device that owns a local address, held; or none.
net_device *ip_dev_find(struct net *net, u32 addr);
// SIOCADDRT / SIOCDELRT (user memory at arg).
[[nodiscard]] int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg);

// The peer store: the long-lived per-destination records.
inet_peer *inet_getpeer(u32 daddr, int create);
void inet_putpeer(inet_peer *p);
__END_C

static inline void ip_rt_put(rtable *rt)
{
	if (rt)
		dst_release(&rt->dst);
}
