// Routing netlink: the configuration lock, the per-family handler table
// and its dispatcher, the link messages and the notifications of device
// events.
#include "vorix/rtnetlink.h"
#include "net/dst.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "asm/stacktrace.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kmod.h"
#include "vorix/mutex.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/pkt_sched.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"

extern "C" {
// Serialises network configuration behind one mutex and carries netlink requests to the code that
// serves them. A received buffer is processed with the mutex held: each message's type selects a
// handler from a per-protocol table, with table 0 as the fallback, and dumps are handed to the
// netlink core. The link handlers find or create a device, apply the attributes through do_setlink
// or the kind's own operations, and describe devices with rtnl_fill_ifinfo, which also builds the
// messages sent on device events. The attribute buffer and the list of link kinds rely on the same
// mutex.
DEFINE_MUTEX(rtnl_mutex);
}

namespace {

// One slot of a protocol's table: doit answers a single request, dumpit produces a multi-part
// listing. Either may be null, and the lookups then fall back to table 0 for that callback alone.
struct rtnl_link {
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
};

// Valid protocol numbers run from 0 to 36. A table is allocated when its protocol first registers
// a handler, so an entry may be null.
constexpr int NPROTO_RT = 37;
rtnl_link *rtnl_msg_handlers[NPROTO_RT];

// Per group of four message types: the fixed header's minimum length and
// the highest attribute the dispatcher accepts.
const int rtm_min[RTM_NR_FAMILIES] = {
	NLMSG_LENGTH(16), NLMSG_LENGTH(8), NLMSG_LENGTH(12), 0, NLMSG_LENGTH(12), NLMSG_LENGTH(20),
	NLMSG_LENGTH(20), NLMSG_LENGTH(20), NLMSG_LENGTH(4), 0, NLMSG_LENGTH(1), NLMSG_LENGTH(1),
};
const int rta_max[RTM_NR_FAMILIES] = {IFLA_MAX, 8, 18, 0, 18, 8, 8, 8, 1, 0, 0, 0};
// Attribute types start at 1 and are stored at type - 1, so IFLA_MAX slots suffice. No entry of
// rta_max may exceed this number, or the dispatcher would write past the buffer.
constexpr int RTA_BUF_SLOTS = IFLA_MAX;
// Shared by all requests and refilled for each one under RTNL. The pointers lead into the message
// being handled, so they mean nothing after its handler returns, and a handler that drops the lock
// may find them replaced.
nla_header **rta_buf;

// Registered link kinds, under RTNL.
LIST_HEAD(link_ops);
// The most kind-data attributes any kind may declare: their table lives
// on the stack of a link request.
constexpr int RTNL_KIND_MAX_ATTR = 32;

// Takes no reference: the result stays valid only while RTNL keeps the kind registered. An unknown
// kind gives null, which rtnl_newlink takes as the cue to try a module.
const rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
	const rtnl_link_ops *ops;
	list_for_each_entry(ops, &link_ops, list)
		if (!strcmp(ops->kind, kind))
			return ops;
	return nullptr;
}

// Message types start at RTM_BASE, which is 16, so RTM_GETLINK, 18, lands in slot 2.
inline int rtm_msgindex(int msgtype) { return msgtype - RTM_BASE; }

// A protocol with a table but no doit for this message still gets the one from table 0. Null means
// that neither has one.
rtnl_doit_func rtnl_get_doit(int protocol, int msgindex)
{
	if (protocol < NPROTO_RT && rtnl_msg_handlers[protocol] && rtnl_msg_handlers[protocol][msgindex].doit)
		return rtnl_msg_handlers[protocol][msgindex].doit;
	return rtnl_msg_handlers[0] ? rtnl_msg_handlers[0][msgindex].doit : nullptr;
}

// Same fallback as rtnl_get_doit, decided separately: one message may take its doit from the
// protocol and its dumpit from table 0.
rtnl_dumpit_func rtnl_get_dumpit(int protocol, int msgindex)
{
	if (protocol < NPROTO_RT && rtnl_msg_handlers[protocol] && rtnl_msg_handlers[protocol][msgindex].dumpit)
		return rtnl_msg_handlers[protocol][msgindex].dumpit;
	return rtnl_msg_handlers[0] ? rtnl_msg_handlers[0][msgindex].dumpit : nullptr;
}

} // namespace

// Also parses the peer attributes of link kinds that carry a second device.
extern const nla_rule ifla_policy[IFLA_MAX + 1] = {
	[IFLA_UNSPEC] = {},
	[IFLA_ADDRESS] = {PT_BINARY, MAX_ADDR_LEN},
	[IFLA_BROADCAST] = {PT_BINARY, MAX_ADDR_LEN},
	[IFLA_IFNAME] = {PT_STRING, IFNAMSIZ - 1},
	[IFLA_MTU] = {PT_U32, 0},
	[IFLA_LINK] = {PT_U32, 0},
	[IFLA_QDISC] = {},
	[IFLA_STATS] = {},
	[IFLA_COST] = {},
	[IFLA_PRIORITY] = {},
	[IFLA_MASTER] = {PT_U32, 0},
	[IFLA_WIRELESS] = {},
	[IFLA_PROTINFO] = {PT_NESTED, 0},
	[IFLA_TXQLEN] = {PT_U32, 0},
	[IFLA_MAP] = {PT_UNSPEC, sizeof(rtnl_link_ifmap)},
	[IFLA_WEIGHT] = {PT_U32, 0},
	[IFLA_OPERSTATE] = {PT_U8, 0},
	[IFLA_LINKMODE] = {PT_U8, 0},
	[IFLA_LINKINFO] = {PT_NESTED, 0},
	[IFLA_NET_NS_PID] = {PT_U32, 0},
	[IFLA_NET_NS_VRFID] = {PT_U32, 0},
	[IFLA_IFALIAS] = {PT_STRING, IFALIASZ - 1},
	[IFLA_NUM_VF] = {},
	[IFLA_VF_UNUSED] = {},
	[IFLA_NUM_VFINFO] = {},
	[IFLA_VFINFO_LIST] = {PT_NESTED, 0},
};

namespace {

// An upper bound that counts optional attributes as present. IFNAMSIZ appears twice, for the
// device name and the queueing discipline's id, and MAX_ADDR_LEN twice, for address and broadcast.
// An attribute added to rtnl_fill_ifinfo needs its room here too, or replies fail with -EMSGSIZE.
size_t if_nlmsg_size()
{
	return NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(IFALIASZ) +
	       nla_total_size(IFNAMSIZ) + nla_total_size(sizeof(rtnl_link_ifmap)) +
	       nla_total_size(sizeof(rtnl_link_stats)) + nla_total_size(MAX_ADDR_LEN) * 2 + nla_total_size(4) * 5 +
	       nla_total_size(1) * 2;
}

// The kind's data is checked here only as a nest. rtnl_newlink parses its contents later against
// the policy of the kind itself, once that is known.
const nla_rule ifla_info_policy[IFLA_INFO_MAX + 1] = {
	[IFLA_INFO_UNSPEC] = {},
	[IFLA_INFO_KIND] = {PT_STRING, 0},
	[IFLA_INFO_DATA] = {PT_NESTED, 0},
	[IFLA_INFO_XSTATS] = {},
};

// The room for what rtnl_link_fill writes; the two must change together. For a kind named "vlan"
// without size callbacks, the nest takes 8 bytes and the name 12 (4 of header, 5 of string with
// its terminator, padded), 20 in all.
size_t rtnl_link_get_size(const net_device *dev)
{
	const rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops)
		return 0;
	size_t size = nla_total_size(sizeof(nla_header)) + nla_total_size((int)strlen(ops->kind) + 1);
	if (ops->get_size)
		size += nla_total_size(sizeof(nla_header)) + ops->get_size(dev);
	// Added without a header of its own, so the callback's figure has to include the attribute
	// headers.
	if (ops->get_xstats_size)
		size += ops->get_xstats_size(dev);
	return size;
}

// The device must have link operations, as they are used unchecked; the caller tests for that. On
// failure the whole nest is cancelled, so no half-written link info stays in the buffer.
int rtnl_link_fill(sk_buff *skb, const net_device *dev)
{
	const rtnl_link_ops *ops = dev->rtnl_link_ops;
	nla_header *linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
	if (!linkinfo)
		return -EMSGSIZE;
	int err = -EMSGSIZE;
	if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
		goto err_cancel;
	if (ops->fill_xstats) {
		err = ops->fill_xstats(skb, dev);
		if (err < 0)
			goto err_cancel;
	}
	if (ops->fill_info) {
		nla_header *data = nla_nest_start(skb, IFLA_INFO_DATA);
		if (!data) {
			err = -EMSGSIZE;
			goto err_cancel;
		}
		err = ops->fill_info(skb, dev);
		if (err < 0)
			goto err_cancel;
		nla_nest_end(skb, data);
	}
	nla_nest_end(skb, linkinfo);
	return 0;
err_cancel:
	nla_nest_cancel(skb, linkinfo);
	return err;
}

// Appends one link message and returns the positive result of nlmsg_end, or -EMSGSIZE after
// removing the partial message. That removal lets a dump send the devices that did fit. A failure
// in a kind's callback is also reported as -EMSGSIZE.
int rtnl_fill_ifinfo(sk_buff *skb, net_device *dev, int type, u32 pid, u32 seq, u32 change, unsigned int flags) __requires(rtnl_mutex)
{
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
	ifm->ifi_family = 0;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = change;

	rtnl_link_ifmap map = {dev->mem_start, dev->mem_end, dev->base_addr, (unsigned short)dev->irq, dev->dma,
			       dev->if_port};
	const net_device_stats *s = dev_get_stats(dev);
	rtnl_link_stats st;
	auto *dst = (unsigned int *)&st;
	auto *src = (const unsigned long *)s;
	// Copies the counters by position, so both structures must keep the same order of fields.
	// Where unsigned long has 64 bits the upper half is lost: 0x100000005 is reported as 5.
	for (int i = 0; i < 23; i++)
		dst[i] = (unsigned int)src[i];

	if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, (u32)dev->tx_queue_len) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? netdev_operstate(dev) : (u8)IF_OPER_DOWN) ||
	    nla_put_u8(skb, IFLA_LINKMODE, netdev_link_mode(dev)) || nla_put_u32(skb, IFLA_MTU, dev->mtu))
		goto nla_put_failure;
	// Sent only for a device that sits on another one; a device whose iflink is its own index has
	// nothing to name.
	if (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, (u32)dev->iflink))
		goto nla_put_failure;
	if (dev->master && nla_put_u32(skb, IFLA_MASTER, (u32)dev->master->ifindex))
		goto nla_put_failure;
	if (dev->qdisc && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id))
		goto nla_put_failure;
	if (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias))
		goto nla_put_failure;
	if (nla_put(skb, IFLA_MAP, sizeof(map), &map))
		goto nla_put_failure;
	if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
			      nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
		goto nla_put_failure;
	if (nla_put(skb, IFLA_STATS, sizeof(st), &st))
		goto nla_put_failure;
	if (dev->rtnl_link_ops && rtnl_link_fill(skb, dev) < 0)
		goto nla_put_failure;
	return nlmsg_end(skb, nlh);

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Walks the namespace's devices and resumes from args[0], the count already sent. If devices 0 to
// 9 fit and the tenth index does not, idx stays at 10 and the next call skips ten devices.
int rtnl_dump_ifinfo(sk_buff *skb, netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	int idx = 0, s_idx = (int)cb->args[0];
	net_device *dev;
	read_lock(&dev_base_lock);
	for_each_netdev(net, dev) {
		if (idx < s_idx)
			goto cont;
		if (rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, 0,
				     NLM_F_MULTI) <= 0)
			break;
cont:
		idx++;
	}
	read_unlock(&dev_base_lock);
	// After a full walk this equals the number of devices, so the next call adds nothing and the
	// empty length ends the dump.
	cb->args[0] = idx;
	return (int)skb->len;
}

// Looks a device up by index if one is given, otherwise by name. With neither, err is -EINVAL;
// with no match, -ENODEV. On success err still holds -EINVAL, so the caller must overwrite it. No
// reference is taken: RTNL keeps the device in place.
net_device *rtnl_find_dev(struct net *net, ifinfomsg *ifm, nla_header **tb, int *err)
{
	net_device *dev = nullptr;
	*err = -EINVAL;
	if (ifm->ifi_index > 0) {
		dev = __dev_get_by_index(net, ifm->ifi_index);
	} else if (tb[IFLA_IFNAME]) {
		char ifname[IFNAMSIZ];
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
		dev = __dev_get_by_name(net, ifname);
	} else {
		return nullptr;
	}
	if (!dev)
		*err = -ENODEV;
	return dev;
}

// Applies a requested operational state only where the transition is allowed. A device in
// IF_OPER_DOWN that is asked for IF_OPER_UP stays as it is, without an error or an announcement;
// other requested values are ignored in the same way.
int set_operstate(net_device *dev, unsigned char transition) __requires(rtnl_mutex)
{
	unsigned char operstate = netdev_operstate(dev);
	switch (transition) {
	case IF_OPER_UP:
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_DORMANT:
		if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
			operstate = IF_OPER_DORMANT;
		break;
	}
	if (netdev_operstate(dev) != operstate) {
		write_lock_bh(&dev_base_lock);
		dev->operstate = operstate;
		write_unlock_bh(&dev_base_lock);
		// Announced after dev_base_lock is released, because the listeners should not run under a
		// spinlock with softirqs disabled.
		netdev_state_change(dev);
	}
	return 0;
}

// No device operation sets a virtual function's address, VLAN or rate:
// each such setting is refused rather than dropped unseen.
int do_setvfinfo(const nla_header *list)
{
	const nla_header *vf, *attr;
	int rem, rem2;
	// Both arms of the switch return, so the first attribute inside an entry decides the error.
	// Zero is returned only if no attribute is reached: an empty list, empty entries, or a foreign
	// attribute type ending the walk first.
	nla_for_each_attr(vf, nla_data(list), nla_len(list), rem) {
		if (nla_type(vf) != IFLA_VF_INFO)
			break;
		nla_for_each_attr(attr, nla_data(vf), nla_len(vf), rem2) {
			switch (nla_type(attr)) {
			case IFLA_VF_MAC:
			case IFLA_VF_VLAN:
			case IFLA_VF_TX_RATE:
				return -EOPNOTSUPP;
			default:
				return -EINVAL;
			}
		}
	}
	return 0;
}

// Applies the attributes one after another with no rollback: a failure leaves the earlier changes
// in place. The caller must have checked the address lengths with rtnl_validate_addrs. An empty
// ifname means that no name was given, and modified is nonzero if the caller has already changed
// the device.
int do_setlink(net_device *dev, ifinfomsg *ifm, nla_header **tb, char *ifname, int modified) __requires(rtnl_mutex)
{
	int err;
	int send_addr_notify = 0;

	if (tb[IFLA_NET_NS_PID] && !tb[IFLA_VF_UNUSED]) {
		struct net *net = rtnl_link_get_net(dev_net(dev), tb);
		if (IS_ERR(net)) {
			err = (int)PTR_ERR(net);
			goto errout;
		}
		err = dev_change_net_namespace(dev, net, ifname);
		// Drops the reference that rtnl_link_get_net took, whether or not the move succeeded.
		put_net(net);
		if (err)
			goto errout;
		modified = 1;
	}
	if (tb[IFLA_NET_NS_VRFID]) {
		int vrfid = (int)nla_get_u32(tb[IFLA_NET_NS_VRFID]);
		struct net *n, *found = nullptr;
		list_for_each_entry(n, &net_namespace_list, list) {
			if (n->vrfid == vrfid) {
				// Yields null for a namespace whose last reference is already gone, which then
				// counts as not found.
				found = maybe_get_net(n);
				break;
			}
		}
		if (found) {
			err = dev_change_net_namespace_nosysfs(dev, found);
			put_net(found);
			if (err)
				goto errout;
			modified = 1;
		}
	}
	if (tb[IFLA_MAP]) {
		// The error is set before each test, so that a bare jump to errout returns the right code.
		err = -EOPNOTSUPP;
		if (!dev->netdev_ops->ndo_set_config)
			goto errout;
		err = -ENODEV;
		if (!netif_device_present(dev))
			goto errout;
		const auto *u = (const rtnl_link_ifmap *)nla_data(tb[IFLA_MAP]);
		ifmap k_map = {};
		k_map.mem_start = (unsigned long)u->mem_start;
		k_map.mem_end = (unsigned long)u->mem_end;
		k_map.base_addr = (unsigned short)u->base_addr;
		k_map.irq = (unsigned char)u->irq;
		k_map.dma = u->dma;
		k_map.port = u->port;
		err = dev->netdev_ops->ndo_set_config(dev, &k_map);
		if (err < 0)
			goto errout;
		modified = 1;
	}
	if (tb[IFLA_ADDRESS]) {
		err = -EOPNOTSUPP;
		if (!dev->netdev_ops->ndo_set_mac_address)
			goto errout;
		err = -ENODEV;
		if (!netif_device_present(dev))
			goto errout;
		// A socket address with room for MAX_ADDR_LEN bytes, for drivers with long hardware
		// addresses. Only addr_len bytes are filled in.
		struct {
			unsigned short sa_family;
			unsigned char sa_data[MAX_ADDR_LEN];
		} sa;
		sa.sa_family = dev->type;
		memcpy(sa.sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		err = dev->netdev_ops->ndo_set_mac_address(dev, &sa);
		if (err)
			goto errout;
		send_addr_notify = 1;
		modified = 1;
	}
	if (tb[IFLA_MTU]) {
		err = dev_set_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]));
		if (err < 0)
			goto errout;
		modified = 1;
	}
	// A name is a new name only if the index chose the device. Without an index the name was the
	// lookup key, and there is nothing to rename.
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_change_name(dev, ifname);
		if (err < 0)
			goto errout;
		modified = 1;
	}
	if (tb[IFLA_IFALIAS]) {
		// The attribute may or may not carry a terminator, so the length stops at the first zero
		// byte or at the end of the attribute.
		err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]), strnlen((const char *)nla_data(tb[IFLA_IFALIAS]), (size_t)nla_len(tb[IFLA_IFALIAS])));
		if (err < 0)
			goto errout;
		modified = 1;
	}
	if (tb[IFLA_BROADCAST]) {
		nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
		send_addr_notify = 1;
	}
	if (ifm->ifi_flags || ifm->ifi_change) {
		unsigned int flags = ifm->ifi_flags;
		// ifi_change selects the bits to alter. With device flags 0x1002, flags 0x1 and change
		// 0x1, the result is 0x1003. A zero mask with nonzero flags replaces the whole set.
		if (ifm->ifi_change)
			flags = (flags & ifm->ifi_change) | (dev->flags & ~ifm->ifi_change);
		err = dev_change_flags(dev, flags);
		if (err < 0)
			goto errout;
		modified = 1;
	}
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		(void)set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE]) {
		write_lock_bh(&dev_base_lock);
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
		write_unlock_bh(&dev_base_lock);
	}
	if (tb[IFLA_VFINFO_LIST]) {
		err = do_setvfinfo(tb[IFLA_VFINFO_LIST]);
		if (err < 0)
			goto errout;
	}
	err = 0;
errout:
	// Tells the administrator that the request was applied in part, since the error code alone
	// cannot show it. The rate limit keeps repeated bad requests from flooding the log.
	if (err < 0 && modified && net_ratelimit())
		printk(KERN_WARNING "A link change request failed with some changes comitted already. Interface %s "
				    "may have been left with an inconsistent configuration, please check.\n",
		       dev->name);
	// Sent even when a later step failed, because the address has changed by then and listeners
	// must learn of it.
	if (send_addr_notify)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}

// Answers one request with one message to the sender's port, carrying the request's sequence
// number so that the sender can match them.
int rtnl_getlink(sk_buff *skb, nlmsghdr *nlh, void *)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	nla_header *tb[IFLA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
	net_device *dev = rtnl_find_dev(net, ifm, tb, &err);
	if (!dev)
		return err;
	sk_buff *nskb = nlmsg_new(if_nlmsg_size() + rtnl_link_get_size(dev), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).pid, nlh->nlmsg_seq, 0, 0);
	if (err < 0) {
		// The reply was sized for everything the device shows: a kind
		// that reports too little for its attributes.
		(void)WARN_ON_AT(err == -EMSGSIZE, "net/core/rtnetlink.cc", __LINE__);
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, net, NETLINK_CB(skb).pid);
}

// Rejects addresses shorter than the device's own, since do_setlink copies addr_len bytes from the
// attribute. For a 6-byte address, 4 bytes give -EINVAL; 8 bytes pass and the first 6 are used.
int rtnl_validate_addrs(net_device *dev, nla_header **tb)
{
	if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
		return -EINVAL;
	if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
		return -EINVAL;
	return 0;
}

int rtnl_setlink(sk_buff *skb, nlmsghdr *nlh, void *)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	nla_header *tb[IFLA_MAX + 1];
	char ifname[IFNAMSIZ] = "";
	int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	// Otherwise ifname keeps its empty initial value, which do_setlink reads as no rename.
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
	net_device *dev = rtnl_find_dev(net, ifm, tb, &err);
	if (!dev)
		return err;
	err = rtnl_validate_addrs(dev, tb);
	if (err)
		return err;
	return do_setlink(dev, ifm, tb, ifname, 0);
}

// Removes devices that were created by a link kind; one without link operations is refused with
// -EOPNOTSUPP.
int rtnl_dellink(sk_buff *skb, nlmsghdr *nlh, void *)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	nla_header *tb[IFLA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
	net_device *dev = rtnl_find_dev(net, ifm, tb, &err);
	if (!dev)
		return err;
	const rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops)
		return -EOPNOTSUPP;
	// The kind's dellink is set at registration if it was missing, so it needs no test. The null
	// list asks for removal now rather than for queueing in a batch.
	ops->dellink(dev, nullptr);
	return 0;
}

// Drops RTNL while it loads a link kind's module: the contract says it
// is held again on return, the assertion checks the table's caller.
int rtnl_newlink(sk_buff *skb, nlmsghdr *nlh, void *) __requires(rtnl_mutex)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	const rtnl_link_ops *ops;
	char kind[MODULE_NAME_LEN];
	char ifname[IFNAMSIZ];
	nla_header *tb[IFLA_MAX + 1];
	nla_header *linkinfo[IFLA_INFO_MAX + 1];
	int err;

// Everything below is derived afresh from the message. Devices and link operations found before
// the lock was dropped may be gone.
replay:
	err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		ifname[0] = '\0';
	auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
	net_device *dev = nullptr;
	if (ifm->ifi_index > 0)
		dev = __dev_get_by_index(net, ifm->ifi_index);
	else if (ifname[0])
		dev = __dev_get_by_name(net, ifname);
	if (dev) {
		err = rtnl_validate_addrs(dev, tb);
		if (err)
			return err;
	}

	if (tb[IFLA_LINKINFO]) {
		err = nla_parse(linkinfo, IFLA_INFO_MAX, (nla_header *)nla_data(tb[IFLA_LINKINFO]),
				nla_len(tb[IFLA_LINKINFO]), ifla_info_policy);
		if (err < 0)
			return err;
	} else {
		memset(linkinfo, 0, sizeof(linkinfo));
	}
	if (linkinfo[IFLA_INFO_KIND]) {
		nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
		ops = rtnl_link_ops_get(kind);
	} else {
		kind[0] = '\0';
		ops = nullptr;
	}

	// Large enough because __rtnl_link_register refuses kinds whose maxtype exceeds
	// RTNL_KIND_MAX_ATTR.
	nla_header *attr[RTNL_KIND_MAX_ATTR + 1];
	// Stays null when the kind takes no attributes or none were sent, so the callbacks must accept
	// a null table.
	nla_header **data = nullptr;
	if (ops) {
		if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
			err = nla_parse(attr, ops->maxtype, (nla_header *)nla_data(linkinfo[IFLA_INFO_DATA]),
					nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy);
			if (err < 0)
				return err;
			data = attr;
		}
		if (ops->validate) {
			err = ops->validate(tb, data);
			if (err < 0)
				return err;
		}
	}

	// The device exists, so this is a change request: NLM_F_EXCL makes that an error, and
	// replacing a device is not supported.
	if (dev) {
		int modified = 0;
		if (nlh->nlmsg_flags & NLM_F_EXCL)
			return -EEXIST;
		if (nlh->nlmsg_flags & NLM_F_REPLACE)
			return -EOPNOTSUPP;
		if (linkinfo[IFLA_INFO_DATA]) {
			// Kind data can be applied only by the kind that owns the device; the data of another
			// kind would be read under the wrong policy.
			if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
				return -EOPNOTSUPP;
			err = ops->changelink(dev, tb, data);
			if (err < 0)
				return err;
			modified = 1;
		}
		return do_setlink(dev, ifm, tb, ifname, modified);
	}

	if (!(nlh->nlmsg_flags & NLM_F_CREATE))
		return -ENODEV;
	// A new device gets its index from the system and its flags by a later request, so a request
	// that sets them is refused.
	if (ifm->ifi_index || ifm->ifi_flags || ifm->ifi_change)
		return -EOPNOTSUPP;
	if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
		return -EOPNOTSUPP;

	if (!ops) {
		if (kind[0]) {
			// The kind may live in a module: load it without holding
			// the lock, then start over, as the request may now read
			// differently.
			__rtnl_unlock();
			(void)request_module("rtnl-link-%s", kind);
			rtnl_lock();
			// Starts over only if the kind is now registered. Without this test a name that no
			// module provides would loop forever.
			if (rtnl_link_ops_get(kind))
				goto replay;
		}
		return -EOPNOTSUPP;
	}

	// The doubled percent sign leaves a template: kind "vlan" gives "vlan%d", and rtnl_create_link
	// has the number filled in.
	if (!ifname[0])
		snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);

	// Attribute 23 asks for no namespace lookup: the device stays with
	// the requester, never without a namespace.
	struct net *dest_net = tb[IFLA_VF_UNUSED] ? get_net(net) : rtnl_link_get_net(net, tb);
	if (IS_ERR(dest_net))
		return (int)PTR_ERR(dest_net);
	dev = rtnl_create_link(net, dest_net, ifname, ops, tb);
	if (IS_ERR(dev)) {
		err = (int)PTR_ERR(dev);
	} else {
		// A kind with its own newlink must register the device itself. If it fails it must leave
		// the device allocated, as it is freed just below.
		if (ops->newlink)
			err = ops->newlink(net, dev, tb, data);
		else
			err = register_netdevice(dev);
		if (err < 0)
			free_netdev(dev);
	}
	put_net(dest_net);
	return err;
}

// Asks each protocol from 1 up in turn. It is registered in table 0 and never calls that table, so
// it cannot call itself.
int rtnl_dump_all(sk_buff *skb, netlink_callback *cb)
{
	int s_idx = cb->family;
	if (s_idx == 0)
		s_idx = 1;
	int type = cb->nlh->nlmsg_type - RTM_BASE;
	int idx;
	for (idx = 1; idx < NPROTO_RT; idx++) {
		if (idx < s_idx || idx == 17)
			continue;
		if (!rtnl_msg_handlers[idx] || !rtnl_msg_handlers[idx][type].dumpit)
			continue;
		// Each dumpit keeps its position in args, so a protocol reached for the first time must
		// start from zeroes. The one being resumed keeps its values.
		if (idx > s_idx)
			memset(&cb->args[0], 0, sizeof(cb->args));
		if (rtnl_msg_handlers[idx][type].dumpit(skb, cb))
			break;
	}
	// The family that filled the buffer resumes the next part.
	cb->family = idx;
	// When every protocol is finished, family is left at 37. The next call then skips them all,
	// and the empty buffer ends the dump.
	return (int)skb->len;
}

// Drops RTNL while a dump starts (the dump takes it as its callback
// lock): held again on return.
int rtnetlink_rcv_msg(sk_buff *skb, nlmsghdr *nlh) __requires(rtnl_mutex)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	int type = nlh->nlmsg_type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	type -= RTM_BASE;
	// A message without a family byte is ignored.
	if (nlh->nlmsg_len < (unsigned)NLMSG_LENGTH(sizeof(rtgenmsg)))
		return 0;
	int family = ((rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
	if (family >= NPROTO_RT)
		return -EAFNOSUPPORT;
	// Types come in groups of four: new, delete, get, set. RTM_GETROUTE, 26, becomes 10 after the
	// base is taken off, which gives group 2 and operation 2, a get.
	int sz_idx = type >> 2;
	int kind = type & 3;
	// Reading is open to all; the other operations need CAP_NET_ADMIN.
	if (kind != 2 && security_netlink_recv(skb, CAP_NET_ADMIN))
		return -EPERM;

	if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type);
		if (!dumpit)
			return -EOPNOTSUPP;
		// The mutex is not recursive, and rtnetlink_net_init gave this same one to the socket as
		// its callback lock, so holding it here would deadlock. Because the dump takes it again,
		// rtnl_dump_ifinfo can assert it.
		__rtnl_unlock();
		int err = netlink_dump_start(net->rtnl, skb, nlh, dumpit, nullptr);
		rtnl_lock();
		return err;
	}

	// Clears what the previous message left, so that a missing attribute reads as null.
	memset(rta_buf, 0, sizeof(nla_header *) * RTA_BUF_SLOTS);
	int min_len = sz_idx < RTM_NR_FAMILIES ? rtm_min[sz_idx] : 0;
	if (nlh->nlmsg_len < (unsigned)min_len)
		return -EINVAL;
	if (nlh->nlmsg_len > (unsigned)min_len) {
		// Signed, because it can fall below zero: a minimum of 17 aligns to 20, so a message of 18
		// bytes gives -2 and not a huge count.
		int attrlen = (int)nlh->nlmsg_len - (int)NLMSG_ALIGN(min_len);
		auto *attr = (nla_header *)((char *)nlh + NLMSG_ALIGN(min_len));
		int maxattr = sz_idx < RTM_NR_FAMILIES ? rta_max[sz_idx] : 0;
		while (nla_ok(attr, attrlen)) {
			int flavor = attr->type & NLA_TYPE_MASK;
			if (flavor > maxattr) {
				// Readers may name newer attributes (filters, masks)
				// that this system does not know: a get ignores them.
				if (kind != 2)
					return -EINVAL;
			} else if (flavor) {
				// A repeated attribute overwrites the earlier pointer, so the last one counts.
				rta_buf[flavor - 1] = attr;
			}
			attr = nla_next(attr, &attrlen);
		}
	}
	rtnl_doit_func doit = rtnl_get_doit(family, type);
	if (!doit)
		return -EOPNOTSUPP;
	return doit(skb, nlh, rta_buf);
}

// One hold of the lock covers all messages in the buffer, apart from the places where a handler or
// a dump drops it.
void rtnetlink_rcv(sk_buff *skb)
{
	rtnl_lock();
	(void)netlink_rcv_skb(skb, rtnetlink_rcv_msg);
	rtnl_unlock();
}

// Turns device events into link messages. The third argument becomes ifi_change: all bits for a
// removal, the up and running bits for up and down, none for other changes.
int rtnetlink_event(notifier_block *, unsigned long event, void *ptr)
{
	ASSERT_RTNL();
	auto *dev = (net_device *)ptr;
	switch (event) {
	case NETDEV_UNREGISTER:
		rtmsg_ifinfo(RTM_DELLINK, dev, ~0U);
		break;
	case NETDEV_UP:
	case NETDEV_DOWN:
		rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING);
		break;
	// These events send nothing from here; an event not listed falls to the default and is
	// announced.
	case NETDEV_CHANGE:
	case NETDEV_REGISTER:
	case NETDEV_GOING_DOWN:
	case NETDEV_POST_INIT:
	case NETDEV_UNREGISTER_BATCH:
		break;
	default:
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0);
		break;
	}
	return NOTIFY_DONE;
}

notifier_block rtnetlink_dev_notifier = {
	.notifier_call = rtnetlink_event,
	.next = nullptr,
	.priority = 0,
};

// Passing rtnl_mutex as the callback lock makes dumps run under RTNL, as the dump functions
// expect.
int rtnetlink_net_init(struct net *net)
{
	struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, RTNLGRP_MAX, rtnetlink_rcv, &rtnl_mutex, nullptr);
	if (!sk)
		return -ENOMEM;
	net->rtnl = sk;
	return 0;
}

void rtnetlink_net_exit(struct net *net)
{
	netlink_kernel_release(net->rtnl);
	// rtmsg_ifinfo tests this pointer, so events arriving after the socket is gone are dropped
	// quietly.
	net->rtnl = nullptr;
}

pernet_operations rtnetlink_net_ops = {
	.list = {},
	.init = rtnetlink_net_init,
	.exit = rtnetlink_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init rtnetlink_init()
{
	// Allocated before the sockets exist, because the dispatcher uses it for the first message
	// that arrives.
	rta_buf = (nla_header **)kmalloc(sizeof(nla_header *) * RTA_BUF_SLOTS, GFP_KERNEL);
	if (!rta_buf)
		panic("rtnetlink_init: cannot allocate rta_buf\n");
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	// Lets unprivileged processes join the multicast groups and listen; changes are still checked
	// in rtnetlink_rcv_msg.
	netlink_set_nonroot(NETLINK_ROUTE, NL_NONROOT_RECV);
	(void)register_netdevice_notifier(&rtnetlink_dev_notifier);
	// AF_UNSPEC is table 0, so these handlers also serve any protocol that registers none of its
	// own.
	rtnl_register(AF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo);
	rtnl_register(AF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr);
	rtnl_register(AF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr);
	rtnl_register(AF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all);
	rtnl_register(AF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all);
	return 0;
}

} // namespace

extern "C" {

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }
void __rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }
// Releases the mutex by way of netdev_run_todo, which also completes pending device removals. Code
// that must only drop the lock for a moment uses __rtnl_unlock.
void rtnl_unlock(void) { netdev_run_todo(); }
// Returns nonzero if the lock was taken, and does not wait.
int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

// Reports the caller's position and a stack trace, then returns: the code that failed the
// assertion carries on.
void __rtnl_assert(const char *file, int line)
{
	printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
	dump_stack();
}

// Creates the protocol's table on first use, zeroed so that unset slots read as null. A null
// argument leaves the present callback alone, so doit and dumpit can be registered by separate
// calls. Numbers out of range are a programming error and stop the system.
int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit)
{
	BUG_ON(protocol < 0 || protocol >= NPROTO_RT);
	BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
	int msgindex = rtm_msgindex(msgtype);
	rtnl_link *tab = rtnl_msg_handlers[protocol];
	if (!tab) {
		tab = (rtnl_link *)kzalloc(sizeof(rtnl_link) * RTM_NR_MSGTYPES, GFP_KERNEL);
		if (!tab)
			return -ENOBUFS;
		rtnl_msg_handlers[protocol] = tab;
	}
	if (doit)
		tab[msgindex].doit = doit;
	if (dumpit)
		tab[msgindex].dumpit = dumpit;
	return 0;
}

// For callers that cannot work without the handler: running out of memory here is fatal.
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit)
{
	if (__rtnl_register(protocol, msgtype, doit, dumpit) < 0)
		panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol,
		      msgtype);
}

// Clears both callbacks but keeps the table for the protocol's other messages. Requests for this
// message then reach table 0.
int rtnl_unregister(int protocol, int msgtype)
{
	BUG_ON(protocol < 0 || protocol >= NPROTO_RT);
	int msgindex = rtm_msgindex(msgtype);
	if (!rtnl_msg_handlers[protocol])
		return -ENOENT;
	rtnl_msg_handlers[protocol][msgindex].doit = nullptr;
	rtnl_msg_handlers[protocol][msgindex].dumpit = nullptr;
	return 0;
}

void rtnl_unregister_all(int protocol)
{
	BUG_ON(protocol < 0 || protocol >= NPROTO_RT);
	kfree(rtnl_msg_handlers[protocol]);
	rtnl_msg_handlers[protocol] = nullptr;
}

int rtnl_unicast(sk_buff *skb, struct net *net, u32 pid) { return nlmsg_unicast(net->rtnl, skb, pid); }

// Without a request header there is nobody to echo to, so report is 0. With one, the sender gets a
// copy only if it set NLM_F_ECHO.
void rtnl_notify(sk_buff *skb, struct net *net, u32 pid, u32 group, nlmsghdr *nlh, gfp_t flags)
{
	int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
	(void)nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}

void rtnl_set_sk_err(struct net *net, u32 group, int error) { netlink_set_err(net->rtnl, 0, group, error); }

// Builds a link message and multicasts it to RTNLGRP_LINK. It may sleep, as it allocates with
// GFP_KERNEL. The buffer passes to rtnl_notify on success and is freed here on failure.
void rtmsg_ifinfo(int type, net_device *dev, unsigned change)
{
	struct net *net = dev_net(dev);
	if (!net->rtnl)
		return;
	int err = -ENOBUFS;
	sk_buff *skb = nlmsg_new(if_nlmsg_size() + rtnl_link_get_size(dev), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0);
	if (err < 0) {
		(void)WARN_ON_AT(err == -EMSGSIZE, "net/core/rtnetlink.cc", __LINE__);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
	return;
errout:
	// Listeners cannot see a message that was never built. The error on their sockets tells them
	// to read the state again.
	rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

// Links the caller's structure into the list without copying it, so it must stay in memory until
// it is unregistered.
int __rtnl_link_register(rtnl_link_ops *ops)
{
	ASSERT_RTNL();
	if (ops->maxtype > RTNL_KIND_MAX_ATTR)
		return -EINVAL;
	if (!ops->dellink)
		ops->dellink = unregister_netdevice_queue;
	list_add_tail(&ops->list, &link_ops);
	return 0;
}

int rtnl_link_register(rtnl_link_ops *ops)
{
	rtnl_lock();
	int err = __rtnl_link_register(ops);
	rtnl_unlock();
	return err;
}

// Collects the kind's devices on one list and unregisters them together, which is cheaper than one
// at a time. dellink must queue the device on the list it is given.
void __rtnl_kill_links(struct net *net, rtnl_link_ops *ops)
{
	ASSERT_RTNL();
	LIST_HEAD(list_kill);
	net_device *dev;
	for_each_netdev(net, dev) {
		if (dev->rtnl_link_ops == ops)
			ops->dellink(dev, &list_kill);
	}
	unregister_netdevice_many(&list_kill);
}

void rtnl_kill_links(struct net *net, rtnl_link_ops *ops)
{
	rtnl_lock();
	__rtnl_kill_links(net, ops);
	rtnl_unlock();
}

// Removes the kind's devices from all namespaces before the kind itself, so that no device is left
// pointing at operations about to go away. RTNL, held throughout, keeps new ones from being
// created in between.
void __rtnl_link_unregister(rtnl_link_ops *ops)
{
	ASSERT_RTNL();
	struct net *net;
	// The namespace list changes only under RTNL.
	list_for_each_entry(net, &net_namespace_list, list)
		__rtnl_kill_links(net, ops);
	list_del(&ops->list);
}

void rtnl_link_unregister(rtnl_link_ops *ops)
{
	rtnl_lock();
	__rtnl_link_unregister(ops);
	rtnl_unlock();
}

// Returns a namespace with a reference that the caller must drop with put_net, or an error pointer
// if the process lookup fails. Without a process id it is the source namespace.
struct net *rtnl_link_get_net(struct net *src_net, nla_header *tb[])
{
	if (tb[IFLA_NET_NS_PID])
		return get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
	return get_net(src_net);
}

// Allocates and fills in a device but does not register it; the caller does that and frees it on
// failure. Errors come back as error pointers, never as null.
net_device *rtnl_create_link(struct net *src_net, struct net *net, char *ifname, const rtnl_link_ops *ops,
			     nla_header *tb[])
{
	unsigned int num_queues = 1, real_num_queues = 1;
	if (ops->get_tx_queues) {
		int err = ops->get_tx_queues(src_net, tb, &num_queues, &real_num_queues);
		if (err)
			return (net_device *)ERR_PTR(err);
	}
	net_device *dev = alloc_netdev_mq((int)ops->priv_size, ifname, ops->setup, num_queues);
	if (!dev)
		return (net_device *)ERR_PTR(-ENOMEM);
	dev->nd_net = net;
	dev->rtnl_link_ops = ops;
	dev->real_num_tx_queues = real_num_queues;
	// A name holding a percent sign is a template: "vlan%d" becomes the first free name, such as
	// vlan0.
	if (strchr(dev->name, '%')) {
		int err = dev_alloc_name(dev, dev->name);
		if (err < 0) {
			free_netdev(dev);
			return (net_device *)ERR_PTR(err);
		}
	}
	if (tb[IFLA_MTU])
		dev->mtu = nla_get_u32(tb[IFLA_MTU]);
	// Copies the attribute's full length, not addr_len, so the MAX_ADDR_LEN limit in ifla_policy
	// is what bounds it. The table must have been parsed with that policy.
	if (tb[IFLA_ADDRESS])
		memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), (size_t)nla_len(tb[IFLA_ADDRESS]));
	if (tb[IFLA_BROADCAST])
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), (size_t)nla_len(tb[IFLA_BROADCAST]));
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		(void)set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE]) {
		write_lock_bh(&dev_base_lock);
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
		write_unlock_bh(&dev_base_lock);
	}
	return dev;
}

// The caller must have made sure of the room, as skb_put does not return an error. For 5 bytes of
// data the length is 9 and the space 12.
void __rta_fill(sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	int size = nla_attr_size(attrlen);
	auto *rta = (nla_header *)skb_put(skb, NLA_ALIGN(size));
	rta->type = (u16)attrtype;
	rta->len = (u16)size;
	memcpy(nla_data(rta), data, (size_t)attrlen);
	// Zeroes the padding, 3 bytes in that example, so that old buffer contents do not reach user
	// space.
	memset((char *)rta + size, 0, (size_t)(NLA_ALIGN(size) - size));
}

// Metric i is sent as attribute i + 1, so a value of 1500 in metrics[1] goes out as type 2. Zero
// means unset and is left out; if all are zero the nest is removed and 0 returned.
int rtnetlink_put_metrics(sk_buff *skb, u32 *metrics)
{
	nla_header *mx = nla_nest_start(skb, RTA_METRICS);
	if (!mx)
		return -ENOBUFS;
	int valid = 0;
	for (int i = 0; i < RTAX_MAX; i++) {
		if (!metrics[i])
			continue;
		valid++;
		if (nla_put_u32(skb, i + 1, metrics[i]) < 0) {
			nla_nest_cancel(skb, mx);
			return -EMSGSIZE;
		}
	}
	if (!valid) {
		nla_nest_cancel(skb, mx);
		return 0;
	}
	return nla_nest_end(skb, mx);
}

int rtnl_put_cacheinfo(sk_buff *skb, dst_entry *dst, u32 id, u32 ts, u32 tsage, long expires, u32 error)
{
	// An entry past its expiry but not yet collected shows how long ago,
	// as a negative count: the conversion takes no sign.
	int expires_clk = expires >= 0 ? (int)jiffies_to_clock_t((unsigned long)expires)
				       : -(int)jiffies_to_clock_t((unsigned long)-expires);
	// The last use is sent as an age, the ticks since then converted to clock ticks, because user
	// space cannot interpret a raw jiffies value.
	rta_cacheinfo ci = {
		.rta_clntref = (unsigned int)atomic_read(&dst->__refcnt),
		.rta_lastuse = (unsigned int)jiffies_to_clock_t(jiffies - dst->lastuse),
		.rta_expires = expires_clk,
		.rta_error = error,
		.rta_used = (unsigned int)dst->__use,
		.rta_id = id,
		.rta_ts = ts,
		.rta_tsage = tsage,
	};
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

} // extern "C"

core_initcall(rtnetlink_init);
