/*
 * Carries a route from request to use. A fib_config describes one route to a table's tb_insert or
 * tb_delete; a successful lookup answers with a fib_result, which points at a fib_info and picks
 * one of its next hops by index. The gateway, device and interface are read through that index, so
 * a result is usable only until fib_res_put gives its reference back. Callers reach a table
 * through its own function pointers and need not know how it stores routes.
 */
#pragma once
// The IPv4 forwarding information base: tables selected by policy rules,
// shared route records and their next hops.
#include "net/flow.h"
#include "net/fib_rules.h"
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/list.h"
#include "vorix/rtnetlink.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/types.h"

struct net;
struct net_device;
struct nlmsghdr;
struct nla_header;
struct sk_buff;
struct netlink_callback;
struct in_ifaddr;

struct fib_config {
	u8 fc_dst_len;
	u8 fc_tos;
	u8 fc_protocol;
	u8 fc_scope;
	u8 fc_type;
	u32 fc_table;
	u32 fc_dst;
	u32 fc_gw;
	int fc_oif;
	u32 fc_flags;
	u32 fc_priority;
	u32 fc_prefsrc;
	nla_header *fc_mx;
	nla_header *fc_mp;
	int fc_mx_len;
	int fc_mp_len;
	u32 fc_flow;
	u32 fc_nlflags;
	// Netlink origin.
	struct net *nl_net;
	nlmsghdr *nlh;
	u32 pid;
};

struct fib_info;

struct fib_nh {
	net_device *nh_dev;
	hlist_node nh_hash;
	fib_info *nh_parent;
	unsigned nh_flags;
	unsigned char nh_scope;
	int nh_weight;
	int nh_power;
	int nh_oif;
	u32 nh_gw;
};

// The next hops lie directly behind the record, so fib_nh must stay the last member and an
// allocation must add their size: three next hops need sizeof(fib_info) + 3 * sizeof(struct
// fib_nh) bytes.
struct fib_info {
	hlist_node fib_hash;
	hlist_node fib_lhash;
	struct net *fib_net;
	int fib_treeref;
	atomic_t fib_clntref;
	int fib_dead;
	unsigned fib_flags;
	int fib_protocol;
	u32 fib_prefsrc;
	u32 fib_priority;
	u32 fib_metrics[RTAX_MAX];
	int fib_nhs;
	int fib_power;
	struct fib_nh fib_nh[0];
};
// Metric n sits in slot n - 1, so RTAX_MAX slots hold metrics 1 to RTAX_MAX; a metric number of 0
// would index before the array.
#define fib_mtu fib_metrics[RTAX_MTU - 1]
#define fib_window fib_metrics[RTAX_WINDOW - 1]
#define fib_rtt fib_metrics[RTAX_RTT - 1]
#define fib_advmss fib_metrics[RTAX_ADVMSS - 1]
#define fib_dev fib_nh[0].nh_dev

struct fib_result {
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	fib_info *fi;
	fib_rule *r;
};

// Takes the result itself, not a pointer, and evaluates it twice, so the argument must have no
// side effects. With nh_sel 1, FIB_RES_GW(res) reads res.fi->fib_nh[1].nh_gw.
#define FIB_RES_NH(res) ((res).fi->fib_nh[(res).nh_sel])
#define FIB_RES_GW(res) (FIB_RES_NH(res).nh_gw)
#define FIB_RES_DEV(res) (FIB_RES_NH(res).nh_dev)
#define FIB_RES_OIF(res) (FIB_RES_NH(res).nh_oif)

struct fib_table {
	hlist_node tb_hlist;
	u32 tb_id;
	int tb_default;
	int (*tb_lookup)(fib_table *tb, const flowi *flp, fib_result *res);
	int (*tb_insert)(fib_table *, fib_config *);
	int (*tb_delete)(fib_table *, fib_config *);
	int (*tb_dump)(fib_table *table, sk_buff *skb, netlink_callback *cb);
	int (*tb_flush)(fib_table *table);
	void (*tb_select_default)(fib_table *table, const flowi *flp, fib_result *res);
	unsigned char tb_data[0];
};

#define FIB_TABLE_HASHSZ 2

// The error and minimum scope of each route type.
struct fib_prop {
	int error;
	u8 scope;
};

__BEGIN_C
extern const fib_prop fib_props[RTN_MAX + 1];

fib_table *fib_new_table(struct net *net, u32 id);
fib_table *fib_get_table(struct net *net, u32 id);
fib_table *fib_hash_table(u32 id);
// Policy-rule lookup; any context. 0 with res filled (res->fi holds a
// client reference: release with fib_res_put), or a negative error.
[[nodiscard]] int fib_lookup(struct net *net, const flowi *flp, fib_result *res);
void fib_res_put(fib_result *res);
void fib_info_put(fib_info *fi);
[[nodiscard]] int fib_validate_source(u32 src, u32 dst, u8 tos, int oif, net_device *dev, u32 *spec_dst,
				      u32 *itag, u32 mark);
void fib_select_multipath(const flowi *flp, fib_result *res);
void fib_select_default(struct net *net, const flowi *flp, fib_result *res);
u32 __fib_res_prefsrc(fib_result *res);
int ip_fib_check_default(u32 gw, net_device *dev);
int fib_sync_down_dev(net_device *dev, int force);
int fib_sync_down_addr(struct net *net, u32 local);
int fib_sync_up(net_device *dev) __requires(rtnl_mutex);
void fib_add_ifaddr(in_ifaddr *ifa) __requires(rtnl_mutex);
void fib_flush(struct net *net);
void ip_fib_init(void);
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
__END_C

static inline u32 fib_res_prefsrc(fib_result *res)
{
	// A zero fib_prefsrc means the route names no source address, and __fib_res_prefsrc supplies
	// one instead; res->fi must be set, as it is read first.
	return res->fi->fib_prefsrc ? res->fi->fib_prefsrc : __fib_res_prefsrc(res);
}
