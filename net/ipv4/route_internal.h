#pragma once
// Inside the routing cache: the buckets and the pieces its interfaces
// (procfs, sysctls, route messages) share with the lookups.
#include "net/net_namespace.h"
#include "net/route.h"
#include "vorix/compiler.h"

struct netlink_callback;
struct nlmsghdr;
struct seq_file;

struct rt_hash_bucket {
	rtable *chain;
};

// The "rt_cache" listing's position: the bucket it is in and the
// generation whose entries it shows.
struct rt_cache_iter_state {
	seq_net_private p;
	int bucket;
	int genid;
};

__BEGIN_C
extern rt_hash_bucket *rt_hash_table;
extern unsigned int rt_hash_mask;
extern int rt_hash_log;
extern rt_cache_stat rt_cache_stats[];

unsigned rt_hash(u32 daddr, u32 saddr, int idx, int genid);
[[nodiscard]] int rt_intern_hash(unsigned hash, rtable *rt, rtable **rp, sk_buff *skb);
void rt_del(unsigned hash, rtable *rt);
// Releases the caller's reference to an entry that is in no chain and frees it.
void rt_drop(rtable *rt);
int rt_garbage_collect(dst_ops *ops);
void rt_check_expire(void);
void _route_hook_add(rtable *rt);
void rt_secret_reschedule(int old);
int ip_rt_proc_init(void);
void ip_rt_sysctl_init(void);
int inet_rtm_getroute(sk_buff *in_skb, nlmsghdr *nlh, void *arg);
int ip_rt_dump(sk_buff *skb, netlink_callback *cb);
// The "rt_cache" listing's walk; a non-null entry leaves bottom halves off.
rtable *rt_cache_get_first(seq_file *seq);
rtable *rt_cache_get_next(seq_file *seq, rtable *r);
// Group membership of a local socket on the device (the IGMP side).
int ip_check_mc(in_device *in_dev, u32 mc_addr, u32 src_addr, u16 proto);
__END_C
