// The FIB front end: the per-namespace table registry, address types,
// source validation, the route messages and ioctls, the routes that
// follow interface addresses and the reactions to device events.
#include "net/ip_fib.h"
#include "net/arp.h"
#include "net/ipv4/fib_lookup.h"
#include "net/ipv4/route_internal.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "vorix/bottom_half.h"
#include "vorix/capability.h"
#include "vorix/fs.h"
#include "vorix/proc_fs.h"
#include "vorix/rculist.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/gfp.h"
#include "vorix/inetdevice.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Keeps a hash array of routing tables in the network namespace and turns outside requests into
// calls on them. Netlink route messages, the old route ioctls and interface addresses are brought
// into a fib_config, which goes to a table's tb_insert or tb_delete. Lookups for address types,
// source checks and the lookup socket use a flowi and a fib_result, whose reference is dropped
// with fib_res_put after a hit. Device and address events add or withdraw routes, then flush the
// route cache. fib_net_init must have allocated the array before a table can be added.
static inline u32 ntohl_(u32 x) { return __builtin_bswap32(x); }
static inline u32 htonl_(u32 x) { return __builtin_bswap32(x); }
// Addresses stay in network byte order, so the mask is swapped instead of the address: 0xff000000
// becomes 0x000000ff, which selects the first octet. Every 0.x.x.x address passes, not just
// 0.0.0.0.
static inline bool zeronet(u32 a) { return (a & htonl_(0xff000000)) == 0; }
static inline bool lbcast(u32 a) { return a == 0xffffffffu; }
static inline bool multicast(u32 a) { return (a & htonl_(0xf0000000)) == htonl_(0xe0000000); }

// Finds or creates. An existing table is returned unchanged, so callers may ask for the same id
// repeatedly; null means the allocation failed. The search and the insertion are not locked
// together here; the ioctl and event paths hold RTNL around the call.
fib_table *fib_new_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	fib_table *tb = fib_get_table(net, id);
	if (tb)
		return tb;
	tb = fib_hash_table(id);
	if (!tb)
		return nullptr;
	// The mask picks a bucket correctly only while FIB_TABLE_HASHSZ is a power of two.
	// fib_get_table has to use the same expression or it would search the wrong chain.
	hlist_add_head_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
	return tb;
}

// Id 0 is an alias for the main table, as in fib_new_table. No reference is taken on the result;
// in this code tables are freed only when their namespace goes away.
fib_table *fib_get_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	if (!net->ipv4.fib_table_hash)
		return nullptr;
	hlist_head *head = &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
	for (hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
		fib_table *tb = container_of(n, fib_table, tb_hlist);
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}

void fib_select_default(struct net *net, const flowi *flp, fib_result *res)
{
	fib_table *tb = nullptr;
	// A choice between default routes makes sense only if a rule sent the lookup to a table and
	// the chosen next hop is a gateway on the link. The rule also supplies the table id, since the
	// result is refined in the table that produced it.
	if (res->r && res->r->action == FR_ACT_TO_TBL && FIB_RES_GW(*res) && FIB_RES_NH(*res).nh_scope == RT_SCOPE_LINK)
		tb = fib_get_table(net, res->r->table);
	if (tb)
		tb->tb_select_default(tb, flp, res);
}

void fib_flush(struct net *net)
{
	int flushed = 0;
	for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++) {
		hlist_head *head = &net->ipv4.fib_table_hash[h];
		for (hlist_node *n = head->first; n; n = n->next) {
			fib_table *tb = container_of(n, fib_table, tb_hlist);
			// tb_flush removes the routes whose fib_info is marked dead and returns how many went,
			// so the route cache is flushed only if something really changed.
			flushed += tb->tb_flush(tb);
		}
	}
	if (flushed)
		rt_cache_flush(net, -1);
}

static unsigned __inet_dev_addr_type(struct net *net, const net_device *dev, u32 addr)
{
	if (zeronet(addr) || lbcast(addr))
		return RTN_BROADCAST;
	if (multicast(addr))
		return RTN_MULTICAST;
	fib_table *local_table = fib_get_table(net, RT_TABLE_LOCAL);
	if (!local_table)
		return RTN_BROADCAST;
	flowi fl = {};
	fl.fl4_dst = addr;
	fib_result res = {};
	unsigned ret = RTN_UNICAST;
	// tb_lookup returns 0 on a hit, and only then does res hold a reference that must be put. The
	// type is read before the put.
	if (!local_table->tb_lookup(local_table, &fl, &res)) {
		if (!dev || dev == res.fi->fib_dev)
			ret = res.type;
		fib_res_put(&res);
	}
	return ret;
}

unsigned inet_addr_type(struct net *net, u32 addr) { return __inet_dev_addr_type(net, nullptr, addr); }
unsigned inet_dev_addr_type(struct net *net, const net_device *dev, u32 addr)
{
	return __inet_dev_addr_type(net, dev, addr);
}

// Returns the device that owns a local address, with a reference the caller must drop. Broadcast
// entries also live in the local table, so the type is checked and a hit on one of them gives
// null.
net_device *ip_dev_find(struct net *net, u32 addr)
{
	fib_table *local_table = fib_get_table(net, RT_TABLE_LOCAL);
	if (!local_table)
		return nullptr;
	flowi fl = {};
	fl.fl4_dst = addr;
	fib_result res = {};
	net_device *dev = nullptr;
	if (local_table->tb_lookup(local_table, &fl, &res))
		return nullptr;
	if (res.type == RTN_LOCAL) {
		dev = FIB_RES_DEV(res);
		// The device is held before fib_res_put, while the result still keeps the route it was
		// read from.
		if (dev)
			dev_hold(dev);
	}
	fib_res_put(&res);
	return dev;
}

// Looks up the way back to the sender to judge a received packet. A negative result refuses it.
// Otherwise the return is 1 if the next hop's scope is host or narrower and 0 if it is wider:
// scope 254 (host) gives 1, scope 253 (link) gives 0. On acceptance spec_dst is the source address
// to use in replies.
int fib_validate_source(u32 src, u32 dst, u8 tos, int oif, net_device *dev, u32 *spec_dst, u32 *itag, u32 mark)
{
	flowi fl = {};
	fl.oif = 0;
	fl.iif = oif;
	fl.mark = mark;
	// Source and destination are swapped on purpose, because the question is which route leads
	// back to src.
	fl.fl4_dst = src;
	fl.fl4_src = dst;
	fl.fl4_tos = tos;
	fib_result res = {};
	int no_addr, rpf, accept_mark;
	int ret;
	struct net *net;

	rcu_read_lock();
	in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	// The settings are copied inside the RCU section because in_dev may not be touched after
	// rcu_read_unlock.
	no_addr = in_dev->ifa_list == nullptr;
	rpf = IN_DEV_RPFILTER(in_dev);
	accept_mark = IN_DEV_SRC_VMARK(in_dev);
	// Without the per-device setting the mark takes no part in the reverse lookup, so rules that
	// match on marks cannot influence it.
	if (!accept_mark)
		fl.mark = 0;
	rcu_read_unlock();

	net = dev_net(dev);
	if (fib_lookup(net, &fl, &res))
		goto last_resort;
	if (res.type != RTN_UNICAST)
		goto e_inval_res;
	*spec_dst = fib_res_prefsrc(&res);
	*itag = 0;
	// A route with several next hops is accepted whichever device the lookup picked, since the
	// packet may have come in over another of its paths.
	if (FIB_RES_DEV(res) == dev || res.fi->fib_nhs > 1) {
		ret = FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
		fib_res_put(&res);
		return ret;
	}
	fib_res_put(&res);
	// From here on the way back uses another device. A device without addresses falls to the last
	// resort; with rpf 1 the packet is refused; with other values it is enough that some unicast
	// route exists.
	if (no_addr)
		goto last_resort;
	if (rpf == 1)
		goto e_inval;
	// Asks again with the device fixed, to find a better spec_dst. If this lookup fails, the
	// address from the first one stays and the packet is still accepted with 0.
	fl.oif = dev->ifindex;
	ret = 0;
	if (fib_lookup(net, &fl, &res) == 0) {
		if (res.type == RTN_UNICAST) {
			*spec_dst = fib_res_prefsrc(&res);
			ret = FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
		}
		fib_res_put(&res);
	}
	return ret;

last_resort:
	// Reached with no route back, or with a foreign route on a device without addresses. Any
	// reverse path filtering refuses this; otherwise an address is selected for the device.
	if (rpf)
		goto e_inval;
	*spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
	*itag = 0;
	return 0;

e_inval_res:
	fib_res_put(&res);
e_inval:
	return -EINVAL;
}

// By attribute number: 1-7 and 11 are 32-bit, 8 nested, 9 at least 8 bytes.
static const nla_rule rtm_ipv4_policy[RTA_ROUTE_MAX + 1] = {
	{},		  {PT_U32, 0},	  {PT_U32, 0},	  {PT_U32, 0}, {PT_U32, 0}, {PT_U32, 0}, {PT_U32, 0},
	{PT_U32, 0},	  {PT_NESTED, 0}, {PT_UNSPEC, 8}, {},	       {PT_U32, 0},
};
// Gives the static array above a name with external linkage.
const nla_rule *rtm_ipv4_policy_table = rtm_ipv4_policy;

// Fills cfg from the message header first and the attributes second, so an attribute can override
// a header field. fc_mx, fc_mp and nlh point into the message and own nothing, which means cfg
// must not outlive it.
static int rtm_to_fib_config(struct net *net, sk_buff *skb, nlmsghdr *nlh, fib_config *cfg)
{
	nla_header *tb[RTA_ROUTE_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_ROUTE_MAX, rtm_ipv4_policy);
	if (err < 0)
		return err;
	// Fields without an attribute must read as zero, because later code takes zero as not given,
	// for example fc_type and fc_protocol in fn_hash_delete.
	memset(cfg, 0, sizeof(*cfg));
	auto *rtm = (rtmsg *)nlmsg_data(nlh);
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_tos = rtm->rtm_tos;
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_scope = rtm->rtm_scope;
	cfg->fc_type = rtm->rtm_type;
	cfg->fc_flags = rtm->rtm_flags;
	cfg->fc_nlflags = nlh->nlmsg_flags;
	cfg->pid = NETLINK_CB(skb).pid;
	cfg->nlh = nlh;
	cfg->nl_net = net;
	if (cfg->fc_type > RTN_MAX)
		return -EINVAL;
	for (int t = 1; t <= RTA_ROUTE_MAX; t++) {
		nla_header *attr = tb[t];
		if (!attr)
			continue;
		switch (t) {
		case RTA_DST:
			cfg->fc_dst = nla_get_u32(attr);
			break;
		case RTA_OIF:
			cfg->fc_oif = (int)nla_get_u32(attr);
			break;
		case RTA_GATEWAY:
			cfg->fc_gw = nla_get_u32(attr);
			break;
		case RTA_PRIORITY:
			cfg->fc_priority = nla_get_u32(attr);
			break;
		case RTA_PREFSRC:
			cfg->fc_prefsrc = nla_get_u32(attr);
			break;
		case RTA_METRICS:
			cfg->fc_mx = (nla_header *)nla_data(attr);
			cfg->fc_mx_len = nla_len(attr);
			break;
		case RTA_MULTIPATH:
			cfg->fc_mp = (nla_header *)nla_data(attr);
			cfg->fc_mp_len = nla_len(attr);
			break;
		case RTA_FLOW:
			cfg->fc_flow = nla_get_u32(attr);
			break;
		case RTA_TABLE:
			// This attribute's number lies beyond those the policy gives a length, so the four
			// bytes nla_get_u32 reads are checked here. It replaces the 8-bit rtm_table, which
			// cannot hold an id such as 1000.
			if (nla_len(attr) < 4)
				return -EINVAL;
			cfg->fc_table = nla_get_u32(attr);
			break;
		}
	}
	return 0;
}

static int inet_rtm_delroute(sk_buff *skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(skb->sk);
	fib_config cfg;
	int err = rtm_to_fib_config(net, skb, nlh, &cfg);
	if (err < 0)
		return err;
	// A deletion does not create the table it names: an unknown id ends in -ESRCH, whereas
	// inet_rtm_newroute makes the table on demand.
	fib_table *tb = fib_get_table(net, cfg.fc_table);
	if (!tb)
		return -ESRCH;
	return tb->tb_delete(tb, &cfg);
}

static int inet_rtm_newroute(sk_buff *skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(skb->sk);
	fib_config cfg;
	int err = rtm_to_fib_config(net, skb, nlh, &cfg);
	if (err < 0)
		return err;
	fib_table *tb = fib_new_table(net, cfg.fc_table);
	if (!tb)
		return -ENOBUFS;
	return tb->tb_insert(tb, &cfg);
}


static int inet_dump_fib(sk_buff *skb, netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	// A request for cloned routes concerns the route cache and is handed over whole. The length
	// test comes first because a shorter request has no rtmsg to read flags from.
	if (nlmsg_len(cb->nlh) >= (int)sizeof(rtmsg) && (((rtmsg *)nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
		return ip_rt_dump(skb, cb);
	// The position between calls is args[0] for the hash bucket and args[1] for the table within
	// it; the remaining args belong to the table's own tb_dump.
	unsigned s_h = (unsigned)cb->args[0];
	int s_e = (int)cb->args[1];
	for (unsigned h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
		int e = 0;
		hlist_head *head = &net->ipv4.fib_table_hash[h];
		for (hlist_node *n = head->first; n; n = n->next, e++) {
			fib_table *tb = container_of(n, fib_table, tb_hlist);
			if (e < s_e)
				continue;
			// Only the table the last call stopped in resumes; any other
			// starts from its first route, in this list or the next.
			if (h != s_h || e != s_e)
				memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
			// A negative result means the buffer is full. The same table is entered again on the
			// next call, with the args its dump left behind.
			if (tb->tb_dump(tb, skb, cb) < 0) {
				cb->args[1] = e;
				cb->args[0] = h;
				return (int)skb->len;
			}
		}
	}
	cb->args[1] = 0x7fffffff;
	// Moves the position past the last bucket, so a further call skips the loop and adds nothing,
	// which ends the dump.
	cb->args[0] = FIB_TABLE_HASHSZ;
	return (int)skb->len;
}

// Kernel routes for an address: table main for unicast, local otherwise.
static void fib_magic(int cmd, int type, u32 dst, int dst_len, in_ifaddr *ifa)
{
	struct net *net = dev_net(ifa->ifa_dev->dev);
	fib_config cfg = {};
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_type = (u8)type;
	cfg.fc_dst = dst;
	cfg.fc_dst_len = (u8)dst_len;
	// The interface's own address becomes the preferred source. For a secondary address the
	// callers pass the primary entry, so the primary's address is used.
	cfg.fc_prefsrc = ifa->ifa_local;
	cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
	// NLM_F_APPEND lets several addresses share a prefix: the later route is placed behind the
	// existing ones of equal tos and priority instead of in front.
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.nl_net = net;
	fib_table *tb;
	if (type == RTN_UNICAST)
		tb = fib_new_table(net, RT_TABLE_MAIN);
	else
		tb = fib_new_table(net, RT_TABLE_LOCAL);
	if (!tb)
		return;
	cfg.fc_table = tb->tb_id;
	// A local address is valid only inside this host; network and broadcast routes reach as far as
	// the link.
	cfg.fc_scope = type != RTN_LOCAL ? RT_SCOPE_LINK : RT_SCOPE_HOST;
	if (cmd == RTM_NEWROUTE)
		(void)tb->tb_insert(tb, &cfg);
	else
		(void)tb->tb_delete(tb, &cfg);
}

void fib_add_ifaddr(in_ifaddr *ifa)
{
	in_device *in_dev = ifa->ifa_dev;
	net_device *dev = in_dev->dev;
	in_ifaddr *prim = ifa;
	u32 mask = ifa->ifa_mask;
	u32 addr = ifa->ifa_local;
	u32 prefix = ifa->ifa_address & mask;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, prefix, mask);
		if (!prim) {
			printk("<4>fib_add_ifaddr: bug: prim == NULL\n");
			return;
		}
	}
	fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
	// The local route exists even while the device is down. The rest waits for NETDEV_UP, whose
	// handler calls this function again for the addresses on the device.
	if (!(dev->flags & IFF_UP))
		return;
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xFFFFFFFFu)
		fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (!zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix != addr || ifa->ifa_prefixlen < 32)) {
		fib_magic(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
			  prim);
		// In a /31 or /32 no address is left over for broadcast, so prefixes of 31 and 32 get no
		// such routes.
		if (ifa->ifa_prefixlen < 31) {
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
		}
	}
}

static void fib_disable_ip(net_device *dev, int force);

// Undoes fib_add_ifaddr for an entry already taken off the device's list; the loop below relies on
// that, or the entry would find itself and keep its own routes.
static void fib_del_ifaddr(in_ifaddr *ifa) __requires(rtnl_mutex)
{
	in_device *in_dev = ifa->ifa_dev;
	net_device *dev = in_dev->dev;
	in_ifaddr *prim = ifa;
	u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	u32 any = ifa->ifa_address & ifa->ifa_mask;
	enum { LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8 };
	unsigned ok = 0;

	// Only a primary address installed a network route, so only a primary removes one.
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen,
			  prim);
	} else {
		prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
		// Without a primary the deletions are skipped, but the check for an empty address list
		// still runs.
		if (!prim) {
			printk("<4>fib_del_ifaddr: bug: prim == NULL\n");
			goto check_empty;
		}
	}

	// An address still held by another entry of the device keeps its route.
	for (in_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa->ifa_local == ifa1->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == ifa1->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == ifa1->ifa_broadcast)
			ok |= BRD0_OK;
	}
	if (!(ok & BRD_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (!(ok & BRD1_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
	if (!(ok & BRD0_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
	if (!(ok & LOCAL_OK)) {
		fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
		// Another device may hold the same address. Only when it is local nowhere in the namespace
		// are routes that depend on it brought down, and a flush follows if fib_sync_down_addr
		// reports any.
		if (inet_addr_type(dev_net(dev), ifa->ifa_local) != RTN_LOCAL) {
			if (fib_sync_down_addr(dev_net(dev), ifa->ifa_local))
				fib_flush(dev_net(dev));
		}
	}
check_empty:
	// With the last address gone, IP is shut off on the device; otherwise flushing cached routes
	// is enough.
	if (!in_dev->ifa_list)
		fib_disable_ip(dev, 1);
	else
		rt_cache_flush(dev_net(dev), -1);
}


// Takes down the routes through dev. The callers pass force 0 when the device goes down, 1 when
// its last address is removed and 2 when it is unregistered. The tables must be flushed before the
// cache, or the cache could be refilled from dead routes.
static void fib_disable_ip(net_device *dev, int force)
{
	if (fib_sync_down_dev(dev, force))
		fib_flush(dev_net(dev));
	rt_cache_flush(dev_net(dev), 0);
	arp_ifdown(dev);
}

static int fib_inetaddr_event(notifier_block *, unsigned long event, void *ptr)
{
	// The address chain is called under RTNL.
	ASSERT_RTNL();
	auto *ifa = (in_ifaddr *)ptr;
	net_device *dev = ifa->ifa_dev->dev;
	switch (event) {
	case NETDEV_ADDR_UP:
		// Routes go in first and the cache is flushed last, so cached results from before the
		// change do not survive it.
		fib_add_ifaddr(ifa);
		fib_sync_up(dev);
		rt_cache_flush(dev_net(dev), -1);
		break;
	case NETDEV_ADDR_DOWN:
		// The address is already unlinked; its routes go now.
		fib_del_ifaddr(ifa);
		break;
	}
	return NOTIFY_DONE;
}

static int fib_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
	// The device chain is called under RTNL.
	ASSERT_RTNL();
	auto *dev = (net_device *)ptr;
	in_device *in_dev = __in_dev_get_rtnl(dev);
	// Handled before the in_dev test, because routes through a device must go even if it has no
	// IPv4 state left.
	if (event == NETDEV_UNREGISTER) {
		fib_disable_ip(dev, 2);
		return NOTIFY_DONE;
	}
	if (!in_dev)
		return NOTIFY_DONE;
	switch (event) {
	case NETDEV_UP:
		// fib_add_ifaddr stopped after the local route while the device was down, so it is run
		// again over the address list to supply the rest.
		for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
			fib_add_ifaddr(ifa);
		fib_sync_up(dev);
		rt_cache_flush(dev_net(dev), -1);
		break;
	case NETDEV_DOWN:
		fib_disable_ip(dev, 0);
		break;
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGE:
		// The tables stay as they are; only cached routes may carry outdated device properties.
		rt_cache_flush(dev_net(dev), 0);
		break;
	case NETDEV_UNREGISTER_BATCH:
		rt_cache_flush_batch();
		break;
	}
	return NOTIFY_DONE;
}

static notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event};
static notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event};

// Route ioctls: the old record converted to a route configuration.
static int rtentry_to_fib_config(struct net *net, int cmd, rtentry *rt, fib_config *cfg)
{
	memset(cfg, 0, sizeof(*cfg));
	cfg->nl_net = net;
	// Family 2 is AF_INET. The address is copied from data + 2, behind the port field of an IPv4
	// socket address.
	if (rt->rt_dst.family != 2)
		return -EAFNOSUPPORT;
	u32 addr;
	memcpy(&addr, rt->rt_dst.data + 2, 4);
	int plen = 32;
	if (!(rt->rt_flags & ROUTE_FLAG_HOST)) {
		u32 mask;
		memcpy(&mask, rt->rt_genmask.data + 2, 4);
		// A mask with family 0 is tolerated only if it is zero, as left by callers that never
		// filled it in.
		if (rt->rt_genmask.family != 2) {
			if (mask || rt->rt_genmask.family)
				return -EAFNOSUPPORT;
		}
		if (bad_mask(mask, addr))
			return -EINVAL;
		plen = inet_mask_len(mask);
	}
	cfg->fc_dst_len = (u8)plen;
	cfg->fc_dst = addr;
	// A deletion leaves the protocol at 0, which fn_hash_delete reads as any protocol.
	if (cmd != RTREQ_DEL_ROUTE) {
		cfg->fc_nlflags = NLM_F_CREATE;
		cfg->fc_protocol = RTPROT_BOOT;
	}
	// The old record stores the priority plus one, so 0 can mean not given: metric 1 is priority
	// 0.
	if (rt->rt_metric)
		cfg->fc_priority = (u32)(rt->rt_metric - 1);
	if (rt->rt_flags & ROUTE_FLAG_REJECT) {
		cfg->fc_scope = RT_SCOPE_HOST;
		cfg->fc_type = RTN_UNREACHABLE;
		return 0;
	}
	// Stands for a scope not yet known. A deletion may keep it, and fn_hash_delete then matches
	// any scope; an addition replaces it below.
	cfg->fc_scope = RT_SCOPE_NOWHERE;
	cfg->fc_type = RTN_UNICAST;
	if (rt->rt_dev) {
		char devname[IFNAMSIZ];
		if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		// For a name like eth0:1 the device is looked up as eth0. The colon is then put back to
		// find the address with that label, which becomes the preferred source. RTNL, held by
		// ip_rt_ioctl, protects the list.
		char *colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		net_device *dev = __dev_get_by_name(net, devname);
		if (!dev)
			return -ENODEV;
		cfg->fc_oif = dev->ifindex;
		if (colon) {
			in_device *in_dev = __in_dev_get_rtnl(dev);
			if (!in_dev)
				return -ENODEV;
			*colon = ':';
			in_ifaddr *ifa;
			for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
				if (strcmp(ifa->ifa_label, devname) == 0)
					break;
			if (!ifa)
				return -ENODEV;
			cfg->fc_prefsrc = ifa->ifa_local;
		}
	}
	memcpy(&addr, rt->rt_gateway.data + 2, 4);
	if (rt->rt_gateway.family == 2 && addr) {
		cfg->fc_gw = addr;
		// The gateway must be an ordinary remote address for the route to get universe scope; one
		// of this host's own addresses leaves the scope undecided, and an addition then makes it
		// link.
		if ((rt->rt_flags & ROUTE_FLAG_GATEWAY) && inet_addr_type(net, addr) == RTN_UNICAST)
			cfg->fc_scope = RT_SCOPE_UNIVERSE;
	}
	if (cmd == RTREQ_DEL_ROUTE)
		return 0;
	if ((rt->rt_flags & ROUTE_FLAG_GATEWAY) && !cfg->fc_gw)
		return -EINVAL;
	if (cfg->fc_scope == RT_SCOPE_NOWHERE)
		cfg->fc_scope = RT_SCOPE_LINK;
	if (rt->rt_flags & (ROUTE_FLAG_MTU | ROUTE_FLAG_WINDOW | ROUTE_FLAG_IRTT)) {
		// Space for the at most three attributes written below. This is the last step that can
		// fail, so an error return never leaves a buffer behind.
		auto *mx = (nla_header *)kzalloc(3 * (size_t)nla_total_size(4), GFP_KERNEL);
		if (!mx)
			return -ENOMEM;
		int len = 0;
		auto put = [&](int type, u32 v) {
			auto *a = (nla_header *)((char *)mx + len);
			a->type = (u16)type;
			// The length field excludes the padding, while len advances by the padded size so that
			// the next attribute starts aligned.
			a->len = (u16)nla_attr_size(4);
			memcpy(nla_data(a), &v, 4);
			len += nla_total_size(4);
		};
		// The MTU less 40 bytes of IP and TCP headers becomes the segment size, 1500 giving 1460;
		// fib_route_line adds the 40 back.
		if (rt->rt_flags & ROUTE_FLAG_MTU)
			put(RTAX_ADVMSS, (u32)(rt->rt_mtu - 40));
		if (rt->rt_flags & ROUTE_FLAG_WINDOW)
			put(RTAX_WINDOW, (u32)rt->rt_window);
		// The round trip time is stored in eighths, so 100 becomes 800; the route file shifts it
		// back.
		if (rt->rt_flags & ROUTE_FLAG_IRTT)
			put(RTAX_RTT, (u32)rt->rt_irtt << 3);
		cfg->fc_mx = mx;
		cfg->fc_mx_len = len;
	}
	return 0;
}

int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	if (cmd != RTREQ_ADD_ROUTE && cmd != RTREQ_DEL_ROUTE)
		return -EINVAL;
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	rtentry rt;
	if (copy_from_user(&rt, arg, sizeof(rt)))
		return -EFAULT;
	// Held across conversion and table change, because the device and address found by name must
	// still be there when the route is inserted.
	rtnl_lock();
	fib_config cfg;
	int err = rtentry_to_fib_config(net, (int)cmd, &rt, &cfg);
	if (err == 0) {
		if (cmd == RTREQ_DEL_ROUTE) {
			fib_table *tb = fib_get_table(net, RT_TABLE_MAIN);
			err = tb ? tb->tb_delete(tb, &cfg) : -ESRCH;
		} else {
			fib_table *tb = fib_new_table(net, RT_TABLE_MAIN);
			err = tb ? tb->tb_insert(tb, &cfg) : -ENOBUFS;
		}
		// The metrics buffer belongs to this function after a successful conversion. It is null if
		// no metric flag was set.
		kfree(cfg.fc_mx);
	}
	rtnl_unlock();
	return err;
}

// The lookup service of netlink protocol 10: the answer is written into a
// copy of the request and sent back to the sender.
static void nl_fib_lookup(fib_result_nl *frn, fib_table *tb)
{
	flowi fl = {};
	fl.mark = frn->fl_mark;
	fl.fl4_dst = frn->fl_addr;
	fl.fl4_tos = frn->fl_tos;
	fl.fl4_scope = frn->fl_scope;
	fib_result res = {};
	// The answer when the table does not exist; a real lookup overwrites it.
	frn->err = -ENOENT;
	if (tb) {
		local_bh_disable();
		frn->tb_id = (unsigned char)tb->tb_id;
		frn->err = tb->tb_lookup(tb, &fl, &res);
		// Only a hit fills the result fields and holds a reference to put.
		if (!frn->err) {
			frn->prefixlen = res.prefixlen;
			frn->nh_sel = res.nh_sel;
			frn->type = res.type;
			frn->scope = res.scope;
			fib_res_put(&res);
		}
		local_bh_enable();
	}
}

void nl_fib_input(sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);
	auto *nlh = (nlmsghdr *)skb->data;
	// The order matters: the buffer must contain a header before nlmsg_len is read, and that
	// length must cover a whole fib_result_nl before its fields are used.
	if (skb->len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len || nlh->nlmsg_len < (unsigned)NLMSG_LENGTH(sizeof(fib_result_nl)))
		return;
	sk_buff *reply = skb_clone(skb, GFP_KERNEL);
	if (!reply)
		return;
	nlh = (nlmsghdr *)reply->data;
	auto *frn = (fib_result_nl *)nlmsg_data(nlh);
	fib_table *tb = fib_get_table(net, frn->tb_id_in);
	nl_fib_lookup(frn, tb);
	if (!tb)
		frn->err = -ENOENT;
	// The sender's id is saved as the destination before the control block is reset to pid 0, the
	// kernel's own.
	u32 pid = NETLINK_CB(reply).pid;
	NETLINK_CB(reply).pid = 0;
	NETLINK_CB(reply).dst_group = 0;
	(void)netlink_unicast(net->ipv4.fibnl, reply, pid, MSG_DONTWAIT);
}

// The "route" file: the main table in the old text format.
static unsigned fib_flag_trans(int type, u32 mask, const fib_info *fi)
{
	unsigned flags = 0;
	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags = ROUTE_FLAG_REJECT;
	if (fi && fi->fib_nh->nh_gw)
		flags |= ROUTE_FLAG_GATEWAY;
	// A full mask marks a host route; the up flag is set for every line.
	if (mask == 0xFFFFFFFFu)
		flags |= ROUTE_FLAG_HOST;
	flags |= ROUTE_FLAG_UP;
	return flags;
}

static void fib_route_line(seq_file *seq, u32 prefix, u32 mask, const fib_alias *fa)
{
	const fib_info *fi = fa->fa_info;
	unsigned flags = fib_flag_trans(fa->fa_type, mask, fi);
	int len;
	if (fi)
		seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u%n",
			   fi->fib_dev ? fi->fib_dev->name : "*", prefix, fi->fib_nh->nh_gw, flags, 0, 0,
			   fi->fib_priority, mask, fi->fib_advmss ? fi->fib_advmss + 40 : 0, fi->fib_window,
			   fi->fib_rtt >> 3, &len);
	else
		seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u%n", prefix, 0, flags, 0, 0, 0, mask,
			   0, 0, 0, &len);
	// The %n above stored the characters written, and the padding fills up to 127. With the
	// newline a line takes 128 bytes, like the heading.
	seq_printf(seq, "%*s\n", 127 - len, "");
}

// The table's lock is held from start to stop; a later read goes on from
// the alias it stopped at unless the tables changed meanwhile.
static void *fib_seq_start(seq_file *seq, loff_t *pos) __acquires_shared(fib_hash_lock)
{
	auto *iter = (fib_iter_state *)seq->private_;
	// Taken before any return, since fib_seq_stop unlocks even when this function returned null.
	read_lock(&fib_hash_lock);
	iter->table = fib_get_table(iter->p.net, RT_TABLE_MAIN);
	if (!*pos)
		return SEQ_START_TOKEN;
	// Position 0 is the heading line, so file position 1 is alias 0.
	return fib_get_idx(iter, *pos - 1);
}

static void *fib_seq_next(seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = (fib_iter_state *)seq->private_;
	++*pos;
	return v == SEQ_START_TOKEN ? fib_get_first(iter) : fib_get_next(iter);
}

static void fib_seq_stop(seq_file *, void *) __releases_shared(fib_hash_lock) { read_unlock(&fib_hash_lock); }

static int fib_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
		return 0;
	}
	auto *iter = (fib_iter_state *)seq->private_;
	fib_route_line(seq, iter->prefix, iter->mask, (const fib_alias *)v);
	return 0;
}

static const seq_operations fib_seq_ops = {
	.start = fib_seq_start,
	.stop = fib_seq_stop,
	.next = fib_seq_next,
	.show = fib_seq_show,
};

static int fib_seq_open(inode *inode, file *file)
{
	return seq_open_net(inode, file, &fib_seq_ops, sizeof(fib_iter_state));
}

static const file_operations fib_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_seq_open,
	.release = seq_release_net,
};

static int fib_proc_init(struct net *net)
{
	return proc_net_fops_create(net, "route", 0444, &fib_seq_fops) ? 0 : -ENOMEM;
}

static void fib_proc_exit(struct net *net) { proc_net_remove(net, "route"); }

static int fib_net_init(struct net *net)
{
	// Comes first, because fib_get_table answers null and fib_new_table has nowhere to link a
	// table until the array exists.
	net->ipv4.fib_table_hash = (hlist_head *)kzalloc(sizeof(hlist_head) * FIB_TABLE_HASHSZ, GFP_KERNEL);
	if (!net->ipv4.fib_table_hash)
		return -ENOMEM;
	int err = fib4_rules_init(net);
	if (err < 0)
		goto fail_tables;
	net->ipv4.fibnl = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, 0, nl_fib_input, nullptr, nullptr);
	if (!net->ipv4.fibnl) {
		err = -EAFNOSUPPORT;
		goto fail_rules;
	}
	err = fib_proc_init(net);
	if (err)
		goto fail_sock;
	return 0;
// The labels undo the steps in reverse order, each falling through to the earlier ones.
fail_sock:
	netlink_kernel_release(net->ipv4.fibnl);
	net->ipv4.fibnl = nullptr;
fail_rules:
	fib4_rules_exit(net);
fail_tables:
	kfree(net->ipv4.fib_table_hash);
	net->ipv4.fib_table_hash = nullptr;
	return err;
}

static void ip_fib_net_exit(struct net *net)
{
	// The rules go before the tables they may refer to.
	fib4_rules_exit(net);
	for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++) {
		hlist_head *head = &net->ipv4.fib_table_hash[h];
		hlist_node *n = head->first;
		while (n) {
			// Read now, because fib_hash_free releases the memory that holds n.
			hlist_node *next = n->next;
			fib_table *tb = container_of(n, fib_table, tb_hlist);
			hlist_del(n);
			fib_hash_free(tb);
			n = next;
		}
	}
	kfree(net->ipv4.fib_table_hash);
	net->ipv4.fib_table_hash = nullptr;
}

static void fib_net_exit(struct net *net)
{
	// The file and the lookup socket are closed first, so no new request comes in through them
	// while the tables are being freed.
	fib_proc_exit(net);
	if (net->ipv4.fibnl)
		netlink_kernel_release(net->ipv4.fibnl);
	net->ipv4.fibnl = nullptr;
	rtnl_lock();
	ip_fib_net_exit(net);
	rtnl_unlock();
}

static pernet_operations fib_net_ops = {
	.init = fib_net_init,
	.exit = fib_net_exit,
};

void ip_fib_init(void)
{
	// The slab caches must exist before a route can be inserted, so this precedes the handlers and
	// the namespace set-up.
	fib_hash_init();
	rtnl_register(2, RTM_NEWROUTE, inet_rtm_newroute, nullptr);
	rtnl_register(2, RTM_DELROUTE, inet_rtm_delroute, nullptr);
	rtnl_register(2, RTM_GETROUTE, nullptr, inet_dump_fib);
	if (register_pernet_subsys(&fib_net_ops))
		printk("<3>IPv4 FIB: namespace set-up failed\n");
	register_inetaddr_notifier(&fib_inetaddr_notifier);
	register_netdevice_notifier(&fib_netdev_notifier);
}
