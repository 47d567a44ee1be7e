#pragma once
// Network namespaces: each carries a VRF identifier and the per-namespace
// settings of the socket families.
#include "vorix/atomic.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct proc_dir_entry;
struct ctl_table_header;

#define VRFID_NONE 255

struct netns_unix {
	int sysctl_max_dgram_qlen;
	ctl_table_header *ctl;
};

struct net {
	atomic_t count;
	list_head list;
	u8 vrfid;
	proc_dir_entry *proc_net;
	int sysctl_somaxconn;
	netns_unix unx;
};

__BEGIN_C
extern net init_net;
void __put_net(struct net *net);
__END_C

static inline struct net *get_net(struct net *net)
{
	atomic_inc(&net->count);
	return net;
}
static inline void put_net(struct net *net)
{
	if (atomic_dec_and_test(&net->count))
		__put_net(net);
}
static inline bool net_eq(const struct net *a, const struct net *b) { return a == b; }
