// Link kinds over routing netlink, sent through a netlink socket as a
// program would: creating devices of a registered kind (named by the
// kind's template or by the request, with the kind's data validated and
// shown back), the refusals of the create path, deleting through the
// kind, and the kind's devices going with it when it is unregistered.
// Link changes: moves into a VRF's namespace, operational-state requests,
// and a change that fails half-way. The dispatcher's families, and a
// family-0 dump walking the families over several reads. Also the
// attribute helpers other families use.
#include "ktest_log.h"
#include "ktest_net.h"
#include "net/dst.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/netlink_abi.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"

namespace {

struct kt_priv {
	u32 value;
	int newlinked;
};

enum { KT_VALUE = 1, KT_MAX = KT_VALUE };
constexpr u32 KT_REFUSED = 13;
const nla_rule kt_policy[KT_MAX + 1] = {{}, {PT_U32, 0}};

void kt_setup(net_device *dev)
{
	ktest_ether_drop_setup(dev);
	dev->destructor = free_netdev;
}

int kt_validate(nla_header *[], nla_header *data[])
{
	if (data && data[KT_VALUE] && nla_get_u32(data[KT_VALUE]) == KT_REFUSED)
		return -ERANGE;
	return 0;
}

int kt_newlink(struct net *, net_device *dev, nla_header *[], nla_header *data[])
{
	auto *p = (kt_priv *)netdev_priv(dev);
	p->value = data && data[KT_VALUE] ? nla_get_u32(data[KT_VALUE]) : 7;
	p->newlinked = 1;
	return register_netdevice(dev);
}

size_t kt_get_size(const net_device *) { return (size_t)nla_total_size(4); }
int kt_fill_info(sk_buff *skb, const net_device *dev)
{
	return nla_put_u32(skb, KT_VALUE, ((kt_priv *)netdev_priv(dev))->value);
}

rtnl_link_ops kt_kind = {
	.list = {},
	.kind = "ktkind",
	.priv_size = sizeof(kt_priv),
	.setup = kt_setup,
	.maxtype = KT_MAX,
	.policy = kt_policy,
	.validate = kt_validate,
	.newlink = kt_newlink,
	.get_size = kt_get_size,
	.fill_info = kt_fill_info,
};

// Without newlink and dellink: registered and unregistered the plain way.
rtnl_link_ops kt_plain = {.list = {}, .kind = "ktplain", .priv_size = 0, .setup = kt_setup};

struct kt_msg {
	union {
		char buf[512];
		nlmsghdr h;
	};
	int nest[4];
	int depth;

	kt_msg(int type, int flags, const char *name)
	{
		memset(buf, 0, sizeof(buf));
		h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
		h.nlmsg_type = (unsigned short)type;
		h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags);
		h.nlmsg_seq = 1;
		depth = 0;
		if (name)
			put(IFLA_IFNAME, name, (int)strlen(name) + 1);
	}
	void put(int type, const void *data, int len)
	{
		auto *a = (nla_header *)(buf + NLMSG_ALIGN(h.nlmsg_len));
		a->type = (u16)type;
		a->len = (u16)(NLA_HDRLEN + len);
		memcpy(nla_data(a), data, (size_t)len);
		h.nlmsg_len = NLMSG_ALIGN(h.nlmsg_len) + a->len;
	}
	void put_u32(int type, u32 v) { put(type, &v, 4); }
	void open(int type)
	{
		nest[depth++] = (int)NLMSG_ALIGN(h.nlmsg_len);
		put(type, nullptr, 0);
	}
	void close()
	{
		auto *a = (nla_header *)(buf + nest[--depth]);
		a->len = (u16)(h.nlmsg_len - (unsigned)nest[depth]);
	}
	void kind(const char *k, const u32 *value)
	{
		open(IFLA_LINKINFO);
		put(IFLA_INFO_KIND, k, (int)strlen(k) + 1);
		if (value) {
			open(IFLA_INFO_DATA);
			put_u32(KT_VALUE, *value);
			close();
		}
		close();
	}
	ifinfomsg *ifi() { return (ifinfomsg *)NLMSG_DATA(&h); }
};

// Sends the request and returns the error of its acknowledgement; a reply
// before it is copied to reply.
int kt_request(struct socket *s, kt_msg &m, char *reply, int reply_len)
{
	return ktest_netlink_request(s, m.buf, m.h.nlmsg_len, reply, reply_len);
}

net_device *kt_find(const char *name)
{
	rtnl_lock();
	net_device *dev = __dev_get_by_name(&init_net, name);
	rtnl_unlock();
	return dev;
}

// The kind name and value of a link message's IFLA_LINKINFO, or false.
bool kt_linkinfo(nlmsghdr *h, char *kind, u32 *value)
{
	*value = 0;
	kind[0] = 0;
	int rem = (int)h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg));
	nla_header *a, *b, *c;
	int r2, r3;
	nla_for_each_attr(a, (char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(ifinfomsg)), rem, rem) {
		if (nla_type(a) != IFLA_LINKINFO)
			continue;
		nla_for_each_attr(b, nla_data(a), nla_len(a), r2) {
			if (nla_type(b) == IFLA_INFO_KIND)
				strlcpy(kind, (const char *)nla_data(b), 16);
			if (nla_type(b) == IFLA_INFO_DATA)
				nla_for_each_attr(c, nla_data(b), nla_len(b), r3)
					if (nla_type(c) == KT_VALUE)
						*value = nla_get_u32(c);
		}
		return true;
	}
	return false;
}

} // namespace

KTEST(rtnl_link_kinds_create_and_delete)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (!s)
		return;
	KEXPECT(rtnl_link_register(&kt_kind) == 0);
	KEXPECT(rtnl_link_register(&kt_plain) == 0);
	KEXPECT(kt_plain.dellink == unregister_netdevice_queue);

	const u32 five = 5, refused = KT_REFUSED;
	struct Case {
		const char *what;
		int type, flags;
		const char *name;
		const char *kind;
		const u32 *value;
		int want;
		const char *made; // a device that must exist afterwards
		u32 made_value;
	} cases[] = {
		{"kind template names the first", RTM_NEWLINK, NLM_F_CREATE, nullptr, "ktkind", nullptr, 0, "ktkind0", 7},
		{"and the next", RTM_NEWLINK, NLM_F_CREATE, nullptr, "ktkind", nullptr, 0, "ktkind1", 7},
		{"named, with kind data", RTM_NEWLINK, NLM_F_CREATE, "ktk-a", "ktkind", &five, 0, "ktk-a", 5},
		{"kind refuses its data", RTM_NEWLINK, NLM_F_CREATE, "ktk-b", "ktkind", &refused, -ERANGE, nullptr, 0},
		{"unknown kind", RTM_NEWLINK, NLM_F_CREATE, "ktk-c", "nosuchkind", nullptr, -EOPNOTSUPP, nullptr, 0},
		{"no kind at all", RTM_NEWLINK, NLM_F_CREATE, "ktk-d", nullptr, nullptr, -EOPNOTSUPP, nullptr, 0},
		{"without create", RTM_NEWLINK, 0, "ktk-e", "ktkind", nullptr, -ENODEV, nullptr, 0},
		{"without create or kind", RTM_NEWLINK, 0, "ktk-e", nullptr, nullptr, -ENODEV, nullptr, 0},
		{"exclusive on an existing one", RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, "ktk-a", "ktkind", nullptr, -EEXIST,
		 "ktk-a", 5},
		{"replace on an existing one", RTM_NEWLINK, NLM_F_REPLACE, "ktk-a", "ktkind", nullptr, -EOPNOTSUPP, "ktk-a",
		 5},
		{"kind data without changelink", RTM_NEWLINK, 0, "ktk-a", "ktkind", &five, -EOPNOTSUPP, "ktk-a", 5},
		{"plain kind", RTM_NEWLINK, NLM_F_CREATE, "ktp0", "ktplain", nullptr, 0, "ktp0", 0},
		{"delete plain", RTM_DELLINK, 0, "ktp0", nullptr, nullptr, 0, nullptr, 0},
		{"delete a device of no kind", RTM_DELLINK, 0, "lo", nullptr, nullptr, -EOPNOTSUPP, "lo", 0},
		{"delete a missing one", RTM_DELLINK, 0, "ktp0", nullptr, nullptr, -ENODEV, nullptr, 0},
	};
	for (const Case &c : cases) {
		kt_msg m(c.type, c.flags, c.name);
		if (c.kind)
			m.kind(c.kind, c.value);
		int got = kt_request(s, m, nullptr, 0);
		net_device *dev = c.made ? kt_find(c.made) : (c.name ? kt_find(c.name) : nullptr);
		bool ok = got == c.want && (c.made ? dev != nullptr : dev == nullptr);
		if (ok && c.made && dev->rtnl_link_ops == &kt_kind) {
			auto *p = (kt_priv *)netdev_priv(dev);
			ok = p->value == c.made_value && p->newlinked;
		}
		if (!ok)
			ktest_fail(__t, __FILE__, __LINE__, c.what);
	}

	// A destination namespace by process: a missing process creates
	// nothing; the first one's namespace is the initial one. Attribute 23
	// leaves the process out, in a creation and in a change.
	{
		kt_msg gone(RTM_NEWLINK, NLM_F_CREATE, "ktk-p");
		gone.put_u32(IFLA_NET_NS_PID, 0x7ffffff0);
		gone.kind("ktkind", nullptr);
		KEXPECT(kt_request(s, gone, nullptr, 0) == -ESRCH && !kt_find("ktk-p"));
		kt_msg here(RTM_NEWLINK, NLM_F_CREATE, "ktk-q");
		here.put_u32(IFLA_NET_NS_PID, 0x7ffffff0);
		here.put_u32(IFLA_VF_UNUSED, 0);
		here.kind("ktkind", nullptr);
		KEXPECT(kt_request(s, here, nullptr, 0) == 0);
		net_device *q = kt_find("ktk-q");
		KEXPECT(q && dev_net(q) == &init_net);
		kt_msg stay(RTM_SETLINK, 0, "ktk-q");
		stay.put_u32(IFLA_NET_NS_PID, 0x7ffffff0);
		stay.put_u32(IFLA_VF_UNUSED, 0);
		KEXPECT(kt_request(s, stay, nullptr, 0) == 0 && kt_find("ktk-q") == q);
		kt_msg first(RTM_NEWLINK, NLM_F_CREATE, "ktk-p");
		first.put_u32(IFLA_NET_NS_PID, 1);
		first.kind("ktkind", nullptr);
		KEXPECT(kt_request(s, first, nullptr, 0) == 0);
		net_device *p = kt_find("ktk-p");
		KEXPECT(p && dev_net(p) == &init_net);
	}

	// The link message names the kind and carries its data.
	{
		static char reply[1024];
		kt_msg m(RTM_GETLINK, 0, "ktk-a");
		KEXPECT(kt_request(s, m, reply, sizeof(reply)) == 0);
		char kind[16];
		u32 value;
		KEXPECT(kt_linkinfo((nlmsghdr *)reply, kind, &value));
		KEXPECT(!strcmp(kind, "ktkind") && value == 5);
		kt_msg lo(RTM_GETLINK, 0, "lo");
		KEXPECT(kt_request(s, lo, reply, sizeof(reply)) == 0);
		KEXPECT(!kt_linkinfo((nlmsghdr *)reply, kind, &value));
	}

	// Unregistering the kind takes its devices with it, and it can no
	// longer be created.
	net_device *lo = kt_find("lo");
	rtnl_link_unregister(&kt_kind);
	KEXPECT(!kt_find("ktkind0") && !kt_find("ktkind1") && !kt_find("ktk-a") && !kt_find("ktk-p") && !kt_find("ktk-q"));
	KEXPECT(kt_find("lo") == lo);
	kt_msg again(RTM_NEWLINK, NLM_F_CREATE, "ktk-f");
	again.kind("ktkind", nullptr);
	KEXPECT(kt_request(s, again, nullptr, 0) == -EOPNOTSUPP);
	KEXPECT(!kt_find("ktk-f"));

	// rtnl_kill_links reaches the devices of the one namespace.
	kt_msg p1(RTM_NEWLINK, NLM_F_CREATE, "ktp1");
	p1.kind("ktplain", nullptr);
	KEXPECT(kt_request(s, p1, nullptr, 0) == 0);
	KEXPECT(kt_find("ktp1") != nullptr);
	rtnl_kill_links(&init_net, &kt_plain);
	KEXPECT(!kt_find("ktp1"));
	rtnl_link_unregister(&kt_plain);
	sock_release(s);
}

KTEST(rtnl_attribute_helpers)
{
	sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KEXPECT(skb != nullptr);
	if (!skb)
		return;

	// Attributes padded with zeros to the next multiple of four.
	memset(skb->data, 0xee, 16);
	__rta_fill(skb, 3, 5, "abcde");
	KEXPECT(skb->len == 12);
	auto *a = (nla_header *)skb->data;
	KEXPECT(a->type == 3 && a->len == 9 && !memcmp(nla_data(a), "abcde", 5));
	KEXPECT(skb->data[9] == 0 && skb->data[10] == 0 && skb->data[11] == 0);

	// Metrics: only the non-zero ones, by number; none leaves nothing.
	u32 none[RTAX_MAX] = {};
	unsigned int before = skb->len;
	KEXPECT(rtnetlink_put_metrics(skb, none) == 0 && skb->len == before);
	u32 metrics[RTAX_MAX] = {};
	metrics[1] = 1500;
	metrics[12] = 7;
	KEXPECT(rtnetlink_put_metrics(skb, metrics) > 0);
	auto *mx = (nla_header *)(skb->data + before);
	KEXPECT(mx->type == RTA_METRICS && mx->len == NLA_HDRLEN + 2 * nla_total_size(4));
	auto *m1 = (nla_header *)nla_data(mx);
	auto *m2 = (nla_header *)((char *)m1 + nla_total_size(4));
	KEXPECT(m1->type == 2 && nla_get_u32(m1) == 1500 && m2->type == 13 && nla_get_u32(m2) == 7);

	// A buffer that fills on the way keeps nothing of the nest; one
	// without room for the nest's header takes nothing either.
	sk_buff *small = alloc_skb(64, GFP_KERNEL);
	KEXPECT(small != nullptr);
	if (small) {
		skb_put(small, skb_tailroom(small) - 8);
		unsigned int len0 = small->len;
		KEXPECT(rtnetlink_put_metrics(small, metrics) == -EMSGSIZE && small->len == len0);
		skb_put(small, 6);
		KEXPECT(rtnetlink_put_metrics(small, metrics) == -ENOBUFS && small->len == len0 + 6);
		kfree_skb(small);
	}

	// Cache information of a route entry.
	dst_entry dst = {};
	atomic_set(&dst.__refcnt, 3);
	dst.__use = 9;
	dst.lastuse = jiffies;
	before = skb->len;
	KEXPECT(rtnl_put_cacheinfo(skb, &dst, 21, 22, 23, 5 * HZ, 0xfffffff5) == 0);
	auto *ca = (nla_header *)(skb->data + before);
	KEXPECT(ca->type == RTA_CACHEINFO && nla_len(ca) == (int)sizeof(rta_cacheinfo));
	auto *ci = (rta_cacheinfo *)nla_data(ca);
	KEXPECT(ci->rta_clntref == 3 && ci->rta_used == 9 && ci->rta_id == 21 && ci->rta_ts == 22 && ci->rta_tsage == 23);
	KEXPECT(ci->rta_expires == (int)jiffies_to_clock_t(5 * HZ) && ci->rta_expires > 0 && ci->rta_error == 0xfffffff5);
	KEXPECT(ci->rta_lastuse <= (unsigned)jiffies_to_clock_t(jiffies - dst.lastuse));
	before = skb->len;
	KEXPECT(rtnl_put_cacheinfo(skb, &dst, 0, 0, 0, 0, 0) == 0);
	KEXPECT(((rta_cacheinfo *)nla_data((nla_header *)(skb->data + before)))->rta_expires == 0);
	// An entry expired 3 s ago but still cached: minus 3 s, not a wrapped count.
	before = skb->len;
	KEXPECT(rtnl_put_cacheinfo(skb, &dst, 0, 0, 0, -3 * HZ, 0) == 0);
	KEXPECT(((rta_cacheinfo *)nla_data((nla_header *)(skb->data + before)))->rta_expires ==
		-(int)jiffies_to_clock_t(3 * HZ));
	kfree_skb(skb);
}

namespace {

ifmap km_seen;
int km_calls;

int km_set_config(net_device *, ifmap *map)
{
	km_calls++;
	km_seen = *map;
	return map->irq == 99 ? -EBUSY : 0;
}
const net_device_ops km_ops = {.ndo_start_xmit = ktest_drop_xmit, .ndo_set_config = km_set_config};

void km_setup(net_device *dev)
{
	kt_setup(dev);
	dev->netdev_ops = &km_ops;
}

} // namespace

// A link change with a device map reaches the driver's set_config, whose
// refusal is the answer; settings for virtual functions, which no device
// operation takes, are refused instead of passing unseen.
KTEST(rtnl_setlink_map_and_vf_settings)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (!s)
		return;
	net_device *dev = alloc_netdev(0, "ktmap%d", km_setup);
	KEXPECT(dev && register_netdev(dev) == 0);
	if (!dev) {
		sock_release(s);
		return;
	}
	enum { NONE, MAP, VF } ;
	static const struct {
		const char *what, *dev;
		int kind;
		u16 irq;
		int outer, inner; // of the virtual-function list
		int want, calls;
	} cases[] = {
		{"map set", "ktmap0", MAP, 5, 0, 0, 0, 1},
		{"map refused by the driver", "ktmap0", MAP, 99, 0, 0, -EBUSY, 1},
		{"map without set_config", "lo", MAP, 5, 0, 0, -EOPNOTSUPP, 0},
		{"vf address", "ktmap0", VF, 0, IFLA_VF_INFO, IFLA_VF_MAC, -EOPNOTSUPP, 0},
		{"vf vlan", "ktmap0", VF, 0, IFLA_VF_INFO, IFLA_VF_VLAN, -EOPNOTSUPP, 0},
		{"vf rate", "ktmap0", VF, 0, IFLA_VF_INFO, IFLA_VF_TX_RATE, -EOPNOTSUPP, 0},
		{"vf unknown setting", "ktmap0", VF, 0, IFLA_VF_INFO, 9, -EINVAL, 0},
		{"not a vf entry ends the list", "ktmap0", VF, 0, 2, IFLA_VF_MAC, 0, 0},
	};
	for (const auto &c : cases) {
		km_calls = 0;
		memset(&km_seen, 0, sizeof(km_seen));
		kt_msg m(RTM_SETLINK, 0, c.dev);
		if (c.kind == MAP) {
			rtnl_link_ifmap map = {0x1000, 0x1fff, 0x300, c.irq, 3, 2};
			m.put(IFLA_MAP, &map, sizeof(map));
		} else {
			m.open(IFLA_VFINFO_LIST);
			m.open(c.outer);
			const u32 setting[10] = {0};
			m.put(c.inner, setting, sizeof(setting));
			m.close();
			m.close();
		}
		int got = kt_request(s, m, nullptr, 0);
		bool ok = got == c.want && km_calls == c.calls;
		if (ok && c.calls)
			ok = km_seen.mem_start == 0x1000 && km_seen.mem_end == 0x1fff && km_seen.base_addr == 0x300 &&
			     km_seen.irq == c.irq && km_seen.dma == 3 && km_seen.port == 2;
		if (!ok)
			ktest_fail(__t, __FILE__, __LINE__, c.what);
	}
	unregister_netdev(dev);
	sock_release(s);
}

namespace {

// Reports room for one word of kind data but fills far more.
size_t kb_get_size(const net_device *) { return (size_t)nla_total_size(4); }
int kb_fill_info(sk_buff *skb, const net_device *)
{
	static const char big[2048] = {};
	return nla_put(skb, KT_VALUE, sizeof(big), big);
}
rtnl_link_ops kt_big = {
	.list = {}, .kind = "ktbig", .setup = kt_setup, .get_size = kb_get_size, .fill_info = kb_fill_info};

} // namespace

// A link message that outgrows the size the kind reported: the kernel
// warns of the sizing fault (its own machine case expects both warnings), the
// request is answered -EMSGSIZE and the link group's listeners get that
// error for the announcement they missed.
KTEST_CASE_(rtnl_link_message_outgrows_its_size, KTEST_NEEDS_NAMED)
{
	struct socket *s = nullptr, *l = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &l) == 0);
	if (!s || !l) {
		if (s)
			sock_release(s);
		if (l)
			sock_release(l);
		return;
	}
	sockaddr_nl grp = {AF_NETLINK, 0, 0, 1u << (RTNLGRP_LINK - 1)};
	KEXPECT(kernel_bind(l, (sockaddr *)&grp, sizeof(grp)) == 0);
	KEXPECT(rtnl_link_register(&kt_big) == 0);

	kt_msg m(RTM_NEWLINK, NLM_F_CREATE, "ktbig0");
	m.kind("ktbig", nullptr);
	KEXPECT(kt_request(s, m, nullptr, 0) == 0);
	KEXPECT(kt_find("ktbig0") != nullptr);
	char buf[64];
	msghdr rmsg = {};
	kvec rv = {buf, sizeof(buf)};
	KEXPECT(kernel_recvmsg(l, &rmsg, &rv, 1, sizeof(buf), MSG_DONTWAIT) == -EMSGSIZE);

	kt_msg g(RTM_GETLINK, 0, "ktbig0");
	KEXPECT(kt_request(s, g, nullptr, 0) == -EMSGSIZE);

	rtnl_link_unregister(&kt_big);
	KEXPECT(!kt_find("ktbig0"));
	sock_release(l);
	sock_release(s);
}

namespace {

int ka_set_mac(net_device *dev, void *addr) { return eth_mac_addr(dev, addr); }
const net_device_ops ka_ops = {.ndo_start_xmit = ktest_drop_xmit, .ndo_set_mac_address = ka_set_mac};
void ka_setup(net_device *dev)
{
	kt_setup(dev);
	dev->netdev_ops = &ka_ops;
}

net_device *ka_watched;
int ka_changeaddr;
int ka_event(notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_CHANGEADDR && ptr == ka_watched)
		ka_changeaddr++;
	return NOTIFY_DONE;
}
notifier_block ka_notifier = {.notifier_call = ka_event, .next = nullptr, .priority = 0};

net_device *ka_new(const char *name)
{
	net_device *dev = alloc_netdev(0, name, ka_setup);
	if (dev && register_netdev(dev)) {
		free_netdev(dev);
		dev = nullptr;
	}
	return dev;
}

// A route netlink socket and a new test device; on failure neither is left.
bool ka_open(ktest_state *__t, struct socket **s, net_device **dev, const char *name)
{
	*s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, s) == 0);
	*dev = ka_new(name);
	KEXPECT(*dev != nullptr);
	if (*s && *dev)
		return true;
	if (*s)
		sock_release(*s);
	if (*dev)
		unregister_netdev(*dev);
	return false;
}

} // namespace

// A VRF identifier moves the device into the first namespace that has it;
// one that no namespace has is passed over and the rest of the request
// still applies.
KTEST(rtnl_setlink_moves_into_a_vrf)
{
	struct socket *s;
	net_device *dev;
	if (!ka_open(__t, &s, &dev, "ktvrf%d"))
		return;
	kt_msg none(RTM_SETLINK, 0, nullptr);
	none.ifi()->ifi_index = dev->ifindex;
	none.put_u32(IFLA_NET_NS_VRFID, 3);
	none.put_u32(IFLA_MTU, 1400);
	KEXPECT(kt_request(s, none, nullptr, 0) == 0);
	KEXPECT(dev_net(dev) == &init_net && dev->mtu == 1400);

	kt_msg to8(RTM_SETLINK, 0, nullptr);
	to8.ifi()->ifi_index = dev->ifindex;
	to8.put_u32(IFLA_NET_NS_VRFID, 8);
	const int index = dev->ifindex;
	KEXPECT(kt_request(s, to8, nullptr, 0) == 0);
	KEXPECT(dev_net(dev) != &init_net && dev_net(dev)->vrfid == 8 && dev->ifindex == index);
	unregister_netdev(dev);
	sock_release(s);
}

// An operational state asked for by a link change: up only from unknown
// or dormant and not while the device is held dormant; dormant only from
// unknown or up; any other state asked for changes nothing.
KTEST(rtnl_setlink_operational_state)
{
	struct socket *s;
	net_device *dev;
	if (!ka_open(__t, &s, &dev, "ktop%d"))
		return;
	static const struct {
		const char *what;
		u8 from;
		bool held_dormant;
		u8 asked, want;
	} cases[] = {
		{"unknown to up", IF_OPER_UNKNOWN, false, IF_OPER_UP, IF_OPER_UP},
		{"dormant to up", IF_OPER_DORMANT, false, IF_OPER_UP, IF_OPER_UP},
		{"held dormant stays", IF_OPER_DORMANT, true, IF_OPER_UP, IF_OPER_DORMANT},
		{"held unknown stays", IF_OPER_UNKNOWN, true, IF_OPER_UP, IF_OPER_UNKNOWN},
		{"down is not brought up", IF_OPER_DOWN, false, IF_OPER_UP, IF_OPER_DOWN},
		{"up to dormant", IF_OPER_UP, false, IF_OPER_DORMANT, IF_OPER_DORMANT},
		{"unknown to dormant", IF_OPER_UNKNOWN, false, IF_OPER_DORMANT, IF_OPER_DORMANT},
		{"down is not made dormant", IF_OPER_DOWN, false, IF_OPER_DORMANT, IF_OPER_DOWN},
		{"down asked for", IF_OPER_UP, false, IF_OPER_DOWN, IF_OPER_UP},
		{"unknown asked for", IF_OPER_UP, false, IF_OPER_UNKNOWN, IF_OPER_UP},
	};
	for (const auto &c : cases) {
		rtnl_lock();
		write_lock_bh(&dev_base_lock);
		dev->operstate = c.from;
		write_unlock_bh(&dev_base_lock);
		if (c.held_dormant)
			set_bit(__LINK_STATE_DORMANT, &dev->state);
		else
			clear_bit(__LINK_STATE_DORMANT, &dev->state);
		rtnl_unlock();
		kt_msg m(RTM_SETLINK, 0, dev->name);
		m.put(IFLA_OPERSTATE, &c.asked, 1);
		if (kt_request(s, m, nullptr, 0) != 0 || netdev_operstate(dev) != c.want)
			ktest_fail(__t, __FILE__, __LINE__, c.what);
	}
	clear_bit(__LINK_STATE_DORMANT, &dev->state);
	unregister_netdev(dev);
	sock_release(s);
}

// A link change that fails after an earlier step took effect keeps that
// step, warns that the device may be left inconsistent and still tells of
// the new address; one that fails before changing anything does not warn.
// Named only: the warning shares the network's rate limit, which a whole
// run may have spent.
KTEST_CASE_(rtnl_setlink_fails_half_way, KTEST_NEEDS_NAMED)
{
	struct socket *s;
	net_device *dev;
	if (!ka_open(__t, &s, &dev, "kthalf%d"))
		return;
	ka_watched = dev;
	ka_changeaddr = 0;
	KEXPECT(register_netdevice_notifier(&ka_notifier) == 0);
	const unsigned mtu = dev->mtu;
	static const u8 addr[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	static const u8 brd[ETH_ALEN] = {0x02, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
	char warning[96];
	snprintf(warning, sizeof(warning), "Interface %s may have been left with an inconsistent configuration",
		 dev->name);
	const char *head = "A link change request failed with some changes comitted already.";

	// The address is taken, the MTU (negative) refused.
	unsigned from = log_end;
	kt_msg half(RTM_SETLINK, 0, dev->name);
	half.put(IFLA_ADDRESS, addr, ETH_ALEN);
	half.put_u32(IFLA_MTU, 0xffffffffu);
	KEXPECT(kt_request(s, half, nullptr, 0) == -EINVAL);
	KEXPECT(!memcmp(dev->dev_addr, addr, ETH_ALEN) && dev->mtu == mtu);
	KEXPECT(ka_changeaddr == 1);
	KEXPECT(logged_since(from, head) && times_logged_since(from, warning) == 1);

	// Refused at the first step: nothing to warn of, no address news.
	from = log_end;
	kt_msg first(RTM_SETLINK, 0, dev->name);
	first.put_u32(IFLA_MTU, 0xffffffffu);
	KEXPECT(kt_request(s, first, nullptr, 0) == -EINVAL);
	KEXPECT(ka_changeaddr == 1 && !logged_since(from, warning));

	// A broadcast address alone is news too.
	kt_msg b(RTM_SETLINK, 0, dev->name);
	b.put(IFLA_BROADCAST, brd, ETH_ALEN);
	KEXPECT(kt_request(s, b, nullptr, 0) == 0);
	KEXPECT(!memcmp(dev->broadcast, brd, ETH_ALEN) && ka_changeaddr == 2);

	KEXPECT(unregister_netdevice_notifier(&ka_notifier) == 0);
	ka_watched = nullptr;
	unregister_netdev(dev);
	sock_release(s);
}

namespace {

// Address dumps of three more families, each listing three entries one a
// call, so that a family-0 dump of addresses needs a read for each; they
// note the dump state each first saw.
constexpr int KD_TYPE = 80; // no family sends it: only these entries carry it
constexpr int KD_ENTRIES = 3;
const int kd_families[] = {5, 17, 30};
long kd_seen_args[37][2];
int kd_calls[37];

int kd_dump(sk_buff *skb, netlink_callback *cb, int family)
{
	if (!kd_calls[family]++) {
		kd_seen_args[family][0] = cb->args[0];
		kd_seen_args[family][1] = cb->args[1];
	}
	if (cb->args[0] >= KD_ENTRIES)
		return 0;
	nlmsghdr *h = nlmsg_put(skb, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, KD_TYPE, 8, NLM_F_MULTI);
	if (!h)
		return (int)skb->len;
	auto *p = (u32 *)nlmsg_data(h);
	p[0] = (u32)family;
	p[1] = (u32)cb->args[0]++;
	cb->args[1] = 0x5eed;
	nlmsg_end(skb, h);
	return (int)skb->len;
}
int kd_dump5(sk_buff *skb, netlink_callback *cb) { return kd_dump(skb, cb, 5); }
int kd_dump17(sk_buff *skb, netlink_callback *cb) { return kd_dump(skb, cb, 17); }
int kd_dump30(sk_buff *skb, netlink_callback *cb) { return kd_dump(skb, cb, 30); }

} // namespace

// The family byte picks the handlers: a family without one for the type
// (with handlers for others, or none at all) uses family 0's, one past
// the last is refused. A family-0 address dump runs
// each family's own dump in turn over as many reads as it takes, each
// family from a fresh state, and leaves out the packet family.
KTEST(rtnl_dispatch_families_and_the_family_0_dump)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (!s)
		return;
	static const struct {
		int family, want;
	} fams[] = {{2, 0}, {36, 0}, {37, -EAFNOSUPPORT}, {255, -EAFNOSUPPORT}};
	for (const auto &f : fams) {
		kt_msg m(RTM_GETLINK, 0, "lo");
		m.ifi()->ifi_family = (unsigned char)f.family;
		if (kt_request(s, m, nullptr, 0) != f.want)
			ktest_fail(__t, __FILE__, __LINE__, "family of a link request");
	}

	KEXPECT(__rtnl_register(5, RTM_GETADDR, nullptr, kd_dump5) == 0);
	KEXPECT(__rtnl_register(17, RTM_GETADDR, nullptr, kd_dump17) == 0);
	KEXPECT(__rtnl_register(30, RTM_GETADDR, nullptr, kd_dump30) == 0);
	memset(kd_calls, 0, sizeof(kd_calls));
	memset(kd_seen_args, 0xff, sizeof(kd_seen_args));
	struct {
		nlmsghdr h;
		rtgenmsg g;
	} req = {};
	req.h = {NLMSG_LENGTH(sizeof(rtgenmsg)), RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 9, 0};
	sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
	msghdr msg = {};
	msg.msg_name = &k;
	msg.msg_namelen = sizeof(k);
	kvec v = {&req, req.h.nlmsg_len};
	KEXPECT(kernel_sendmsg(s, &msg, &v, 1, req.h.nlmsg_len) == (int)req.h.nlmsg_len);
	static char buf[4096];
	u32 order[16];
	int got = 0, reads = 0, done = 0, bad = 0;
	for (int tries = 0; tries < 40 && !done; tries++) {
		msghdr rmsg = {};
		kvec rv = {buf, sizeof(buf)};
		int n = kernel_recvmsg(s, &rmsg, &rv, 1, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0)
			break;
		reads++;
		for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_type == NLMSG_DONE)
				done = *(int *)NLMSG_DATA(h) == 0 ? 1 : -1;
			else if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_seq != 9)
				bad++;
			else if (h->nlmsg_type == KD_TYPE && got < 16) {
				auto *p = (u32 *)NLMSG_DATA(h);
				order[got++] = p[0] << 8 | p[1];
			}
		}
	}
	static const u32 want[] = {5 << 8, 5 << 8 | 1, 5 << 8 | 2, 30 << 8, 30 << 8 | 1, 30 << 8 | 2};
	KEXPECT(done == 1 && bad == 0);
	KEXPECT(got == 6 && !memcmp(order, want, sizeof(want)));
	KEXPECT(reads >= 6);
	KEXPECT(kd_calls[17] == 0);
	KEXPECT(kd_seen_args[5][0] == 0 && kd_seen_args[5][1] == 0);
	KEXPECT(kd_seen_args[30][0] == 0 && kd_seen_args[30][1] == 0);

	rtnl_lock();
	for (int f : kd_families)
		rtnl_unregister_all(f);
	rtnl_unlock();
	sock_release(s);
}

// Device events as the link group hears them: going up and down is told
// with the up and running flags as the change, other news with no flags,
// unregistering as a deletion of everything; an event that another
// message already covers (a state change) or that has nothing to show
// (going down, set-up) is not told again.
KTEST(rtnl_device_events_tell_the_link_group)
{
	struct socket *l;
	net_device *dev;
	if (!ka_open(__t, &l, &dev, "ktev%d"))
		return;
	sockaddr_nl grp = {AF_NETLINK, 0, 0, 1u << (RTNLGRP_LINK - 1)};
	KEXPECT(kernel_bind(l, (sockaddr *)&grp, sizeof(grp)) == 0);
	const int index = dev->ifindex;
	rtnl_lock();
	KEXPECT(dev_open(dev) == 0);		    // set-up check, then up
	netdev_state_change(dev);		    // announces itself
	(void)call_netdevice_notifiers(NETDEV_POST_INIT, dev);
	(void)call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
	KEXPECT(dev_close(dev) == 0);		    // going down, then down
	rtnl_unlock();
	unregister_netdev(dev);

	static const struct {
		int type;
		u32 change;
	} want[] = {
		{RTM_NEWLINK, 0},	      {RTM_NEWLINK, IFF_UP | IFF_RUNNING}, {RTM_NEWLINK, 0},
		{RTM_NEWLINK, 0},	      {RTM_NEWLINK, IFF_UP | IFF_RUNNING}, {RTM_DELLINK, ~0U},
	};
	constexpr int N = sizeof(want) / sizeof(want[0]);
	int got = 0, wrong = 0;
	static char buf[2048];
	for (int tries = 0; tries < 32; tries++) {
		msghdr rmsg = {};
		kvec rv = {buf, sizeof(buf)};
		int n = kernel_recvmsg(l, &rmsg, &rv, 1, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0)
			break;
		for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			auto *ifi = (ifinfomsg *)NLMSG_DATA(h);
			if (ifi->ifi_index != index)
				continue;
			if (got >= N || h->nlmsg_type != want[got].type || ifi->ifi_change != want[got].change)
				wrong++;
			got++;
		}
	}
	KEXPECT(got == N && wrong == 0);
	if (got != N || wrong)
		printk(KERN_INFO "ktest: %d link messages for the device, %d not as expected\n", got, wrong);
	sock_release(l);
}

namespace {

int kq_refuse;
int kq_get_tx_queues(struct net *, nla_header *[], unsigned int *num, unsigned int *real)
{
	if (kq_refuse)
		return -E2BIG;
	*num = 3;
	*real = 2;
	return 0;
}
rtnl_link_ops kq_kind = {.list = {}, .kind = "ktq", .setup = kt_setup, .get_tx_queues = kq_get_tx_queues};

} // namespace

// A new link takes the kind's queue counts and the request's MTU,
// addresses, queue length, operational state and link mode; the kind's
// refusal of its queues, or a name template that cannot be completed,
// creates nothing.
KTEST(rtnl_newlink_sets_up_the_new_device)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (!s)
		return;
	KEXPECT(rtnl_link_register(&kq_kind) == 0);
	static const u8 addr[ETH_ALEN] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
	static const u8 brd[ETH_ALEN] = {0x02, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb};
	const u8 dormant = IF_OPER_DORMANT, mode = IF_LINK_MODE_DORMANT;
	kt_msg m(RTM_NEWLINK, NLM_F_CREATE, "ktq-a");
	m.put_u32(IFLA_MTU, 1234);
	m.put(IFLA_ADDRESS, addr, ETH_ALEN);
	m.put(IFLA_BROADCAST, brd, ETH_ALEN);
	m.put_u32(IFLA_TXQLEN, 42);
	m.put(IFLA_OPERSTATE, &dormant, 1);
	m.put(IFLA_LINKMODE, &mode, 1);
	m.kind("ktq", nullptr);
	KEXPECT(kt_request(s, m, nullptr, 0) == 0);
	net_device *dev = kt_find("ktq-a");
	KEXPECT(dev != nullptr);
	if (dev) {
		KEXPECT(dev->num_tx_queues == 3 && dev->real_num_tx_queues == 2);
		KEXPECT(dev->mtu == 1234 && netdev_tx_queue_len_hint(dev) == 42);
		KEXPECT(!memcmp(dev->dev_addr, addr, ETH_ALEN) && !memcmp(dev->broadcast, brd, ETH_ALEN));
		KEXPECT(netdev_operstate(dev) == IF_OPER_DORMANT && netdev_link_mode(dev) == IF_LINK_MODE_DORMANT);
	}

	kq_refuse = 1;
	kt_msg refused(RTM_NEWLINK, NLM_F_CREATE, "ktq-b");
	refused.kind("ktq", nullptr);
	KEXPECT(kt_request(s, refused, nullptr, 0) == -E2BIG && !kt_find("ktq-b"));
	kq_refuse = 0;
	kt_msg bad(RTM_NEWLINK, NLM_F_CREATE, "ktq%d%d");
	bad.kind("ktq", nullptr);
	KEXPECT(kt_request(s, bad, nullptr, 0) == -EINVAL && !kt_find("ktq0") && !kt_find("ktq%d%d"));

	rtnl_link_unregister(&kq_kind);
	KEXPECT(!kt_find("ktq-a"));
	sock_release(s);
}

namespace {

int kc_changelink(net_device *dev, nla_header *[], nla_header *data[])
{
	if (!data || !data[KT_VALUE])
		return 0;
	u32 v = nla_get_u32(data[KT_VALUE]);
	if (v == KT_REFUSED)
		return -EDOM;
	((kt_priv *)netdev_priv(dev))->value = v;
	return 0;
}
// Two kinds that take the same data.
constexpr rtnl_link_ops kc_ops(const char *kind)
{
	return {.list = {}, .kind = kind, .priv_size = sizeof(kt_priv), .setup = kt_setup, .maxtype = KT_MAX,
		.policy = kt_policy, .changelink = kc_changelink};
}
rtnl_link_ops kc_kind = kc_ops("ktchg");
rtnl_link_ops kc_other = kc_ops("ktchg2");

} // namespace

// Kind data for an existing device goes to its kind's changelink, whose
// refusal is the answer and stops the rest of the change; the data of
// another kind than the device's is refused.
KTEST(rtnl_newlink_changes_a_device_of_its_kind)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (!s)
		return;
	KEXPECT(rtnl_link_register(&kc_kind) == 0);
	kt_msg make(RTM_NEWLINK, NLM_F_CREATE, "ktc-a");
	make.kind("ktchg", nullptr);
	KEXPECT(kt_request(s, make, nullptr, 0) == 0);
	net_device *dev = kt_find("ktc-a");
	KEXPECT(dev != nullptr);
	if (dev) {
		const u32 five = 5, six = 6, refused = KT_REFUSED;
		static const struct {
			const char *what;
			const char *kind;
			const u32 *value;
			unsigned mtu;
			int want;
			u32 value_after;
			unsigned mtu_after;
		} cases[] = {
			{"its kind's data", "ktchg", &five, 1300, 0, 5, 1300},
			{"refused by the kind", "ktchg", &refused, 1400, -EDOM, 5, 1300},
			{"another kind's data", "ktchg2", &six, 1400, -EOPNOTSUPP, 5, 1300},
		};
		KEXPECT(rtnl_link_register(&kc_other) == 0);
		for (const auto &c : cases) {
			kt_msg m(RTM_NEWLINK, 0, "ktc-a");
			m.put_u32(IFLA_MTU, c.mtu);
			m.kind(c.kind, c.value);
			int got = kt_request(s, m, nullptr, 0);
			if (got != c.want || ((kt_priv *)netdev_priv(dev))->value != c.value_after || dev->mtu != c.mtu_after)
				ktest_fail(__t, __FILE__, __LINE__, c.what);
		}
		rtnl_link_unregister(&kc_other);
	}
	rtnl_link_unregister(&kc_kind);
	KEXPECT(!kt_find("ktc-a"));
	sock_release(s);
}
