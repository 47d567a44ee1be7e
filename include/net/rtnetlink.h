#pragma once
// Link kinds: the device types that routing netlink creates and deletes
// by name (RTM_NEWLINK with a kind in IFLA_LINKINFO), and the helpers
// families use to put shared attributes into their messages.
#include "net/netlink.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/rtnetlink.h"
#include "vorix/types.h"

struct net;
struct net_device;
struct dst_entry;

struct rtnl_link_ops {
	list_head list; // in the list of kinds, under RTNL
	const char *kind;
	size_t priv_size;
	void (*setup)(net_device *dev);
	int maxtype;
	const nla_rule *policy;
	int (*validate)(nla_header *tb[], nla_header *data[]);
	// Registers the device; the kind may do more around it.
	int (*newlink)(struct net *src_net, net_device *dev, nla_header *tb[], nla_header *data[]);
	int (*changelink)(net_device *dev, nla_header *tb[], nla_header *data[]);
	// Queues the device to head for one batched unregistration, or
	// unregisters it at once when head is null.
	void (*dellink)(net_device *dev, list_head *head);
	size_t (*get_size)(const net_device *dev);
	int (*fill_info)(sk_buff *skb, const net_device *dev);
	size_t (*get_xstats_size)(const net_device *dev);
	int (*fill_xstats)(sk_buff *skb, const net_device *dev);
	int (*get_tx_queues)(struct net *net, nla_header *tb[], unsigned int *num_tx_queues,
			     unsigned int *real_num_tx_queues);
};
static_assert(sizeof(rtnl_link_ops) == 16 * sizeof(void *));

// The network core's policy for the attributes of a link message.
extern const nla_rule ifla_policy[];

__BEGIN_C
[[nodiscard]] int __rtnl_link_register(rtnl_link_ops *ops);
void __rtnl_link_unregister(rtnl_link_ops *ops);
[[nodiscard]] int rtnl_link_register(rtnl_link_ops *ops);
void rtnl_link_unregister(rtnl_link_ops *ops);
void __rtnl_kill_links(struct net *net, rtnl_link_ops *ops);
void rtnl_kill_links(struct net *net, rtnl_link_ops *ops);

struct net *rtnl_link_get_net(struct net *src_net, nla_header *tb[]);
net_device *rtnl_create_link(struct net *src_net, struct net *net, char *ifname, const rtnl_link_ops *ops,
			     nla_header *tb[]) __requires(rtnl_mutex);

void __rta_fill(sk_buff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int rtnetlink_put_metrics(sk_buff *skb, u32 *metrics);
[[nodiscard]] int rtnl_put_cacheinfo(sk_buff *skb, dst_entry *dst, u32 id, u32 ts, u32 tsage, long expires,
				     u32 error);
__END_C
