// Traffic control through a routing-netlink socket, as a program drives
// it: a multiqueue test device with an "mq" root, a child per queue and an
// ingress discipline, listed by a dump that needs several messages.
#include "ktest_net.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/netlink_abi.h"
#include "vorix/percpu.h"
#include "vorix/pkt_sched.h"
#include "vorix/pkt_sched_abi.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Enough queues that the device's disciplines fill more than one dump
// message.
constexpr unsigned KT_TC_QUEUES = 48;

struct kt_tc_msg {
	nlmsghdr h;
	tcmsg t;
	char attrs[64];
};

// Sends one discipline request of the given kind (with opt_len bytes of
// zero options when not negative) and returns the error of its
// acknowledgement (1-3 when the exchange itself failed).
int kt_tc_request(struct socket *s, int type, int flags, int ifindex, u32 handle, u32 parent, const char *kind,
		  int opt_len = -1)
{
	kt_tc_msg m = {};
	m.h.nlmsg_len = NLMSG_LENGTH(sizeof(tcmsg));
	m.h.nlmsg_type = (u16)type;
	m.h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
	m.h.nlmsg_seq = 7;
	m.t.tcm_ifindex = ifindex;
	m.t.tcm_handle = handle;
	m.t.tcm_parent = parent;
	if (kind) {
		auto *a = (nla_header *)((char *)&m + NLMSG_ALIGN(m.h.nlmsg_len));
		a->type = TCA_KIND;
		a->len = (u16)(sizeof(*a) + strlen(kind) + 1);
		memcpy(a + 1, kind, strlen(kind) + 1);
		m.h.nlmsg_len = NLMSG_ALIGN(m.h.nlmsg_len) + NLMSG_ALIGN(a->len);
	}
	if (opt_len >= 0) {
		auto *a = (nla_header *)((char *)&m + m.h.nlmsg_len);
		a->type = TCA_OPTIONS;
		a->len = (u16)(sizeof(*a) + (unsigned)opt_len);
		memset(a + 1, 0, (unsigned)opt_len);
		m.h.nlmsg_len += NLMSG_ALIGN(a->len);
	}
	return ktest_netlink_request(s, &m, m.h.nlmsg_len);
}

} // namespace

KTEST(tc_qdisc_dump_lists_root_tree_and_ingress_once)
{
	net_device *dev = alloc_netdev_mq(0, "ktq%d", ktest_ether_drop_setup, KT_TC_QUEUES);
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	if (register_netdev(dev)) {
		KEXPECT(!"registered");
		free_netdev(dev);
		return;
	}
	struct socket *s = nullptr;
	char *buf = (char *)kmalloc(8192, GFP_KERNEL);
	KEXPECT(buf != nullptr);
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	bool leaked = false;
	if (s && buf) {
		const int create = NLM_F_CREATE | NLM_F_EXCL;
		KEXPECT(kt_tc_request(s, RTM_NEWQDISC, create, dev->ifindex, 0x10000, TC_H_ROOT, "mq") == 0);
		int grafted = 0;
		for (u32 i = 1; i <= KT_TC_QUEUES; i++)
			grafted += kt_tc_request(s, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev->ifindex,
						 TC_H_MAKE((0x100 + i) << 16, 0), TC_H_MAKE(0x10000, i), "pfifo") == 0;
		KEXPECT(grafted == (int)KT_TC_QUEUES);
		KEXPECT(kt_tc_request(s, RTM_NEWQDISC, create, dev->ifindex, 0, TC_H_INGRESS, "pfifo") == 0);

		// An ingress discipline replaced by another lets go of the device.
		int refs = atomic_read(&dev->refcnt);
		KEXPECT(kt_tc_request(s, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL, dev->ifindex, 0,
				      TC_H_INGRESS, "bfifo") == 0);
		leaked = atomic_read(&dev->refcnt) != refs;
		KEXPECT(!leaked);

		struct {
			nlmsghdr h;
			tcmsg t;
		} req = {};
		req.h = {sizeof(req), RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP, 8, 0};
		sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
		msghdr msg = {};
		msg.msg_name = &k;
		msg.msg_namelen = sizeof(k);
		kvec v = {&req, sizeof(req)};
		KEXPECT(kernel_sendmsg(s, &msg, &v, 1, sizeof(req)) == (int)sizeof(req));
		static unsigned char children[KT_TC_QUEUES + 1];
		memset(children, 0, sizeof(children));
		int roots = 0, ingress = 0, other = 0, messages = 0, done = 0;
		// Each receive frees room for the next part of the dump.
		for (int tries = 0; tries < 100 && !done; tries++) {
			msghdr rmsg = {};
			kvec rv = {buf, 8192};
			int n = kernel_recvmsg(s, &rmsg, &rv, 1, 8192, MSG_DONTWAIT);
			if (n <= 0)
				break;
			messages++;
			for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
				if (h->nlmsg_type == NLMSG_DONE) {
					done = 1;
					break;
				}
				auto *t = (tcmsg *)NLMSG_DATA(h);
				if (h->nlmsg_type != RTM_NEWQDISC || t->tcm_ifindex != dev->ifindex)
					continue;
				u32 major = TC_H_MAJ(t->tcm_handle) >> 16;
				if (t->tcm_handle == 0x10000)
					roots++;
				else if (t->tcm_handle == TC_H_MAJ(TC_H_INGRESS))
					ingress++;
				else if (major > 0x100 && major <= 0x100 + KT_TC_QUEUES)
					children[major - 0x100]++;
				else
					other++;
			}
		}
		int once = 0;
		for (u32 i = 1; i <= KT_TC_QUEUES; i++)
			once += children[i] == 1;
		KEXPECT(done == 1);
		// The dump did not fit one message, or this proves nothing.
		KEXPECT(messages >= 3);
		KEXPECT(roots == 1 && ingress == 1 && other == 0 && once == (int)KT_TC_QUEUES);
		if (roots != 1 || ingress != 1 || once != (int)KT_TC_QUEUES)
			printk(KERN_INFO "ktest: dump listed root %d, ingress %d, %d of %u children once, %d other\n", roots,
			       ingress, once, KT_TC_QUEUES, other);
	}
	if (s)
		sock_release(s);
	kfree(buf);
	// A discipline nobody can reach holds the device for good.
	if (!leaked) {
		unregister_netdev(dev);
		free_netdev(dev);
	}
}

// A discipline made through a request holds its kind's module until it
// is deleted; a kind whose module is going cannot be used.
KTEST(tc_qdisc_holds_the_module_of_its_kind)
{
	static module mod;
	mod.refptr = alloc_percpu(unsigned long);
	KEXPECT(mod.refptr);
	if (!mod.refptr)
		return;
	static Qdisc_ops owned;
	owned = pfifo_qdisc_ops;
	strcpy(owned.id, "kt_owned");
	owned.next = nullptr;
	owned.owner = &mod;
	mod.state = MODULE_STATE_LIVE;
	KEXPECT(register_qdisc(&owned) == 0);
	net_device *dev = alloc_netdev(0, "ktm%d", ktest_ether_drop_setup);
	KEXPECT(dev != nullptr);
	if (dev && register_netdev(dev)) {
		free_netdev(dev);
		dev = nullptr;
	}
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (s && dev) {
		const int create = NLM_F_CREATE | NLM_F_EXCL;
		KEXPECT(kt_tc_request(s, RTM_NEWQDISC, create, dev->ifindex, 0x50000, TC_H_ROOT, "kt_owned") == 0);
		KEXPECT(module_refcount(&mod) == 1);
		KEXPECT(kt_tc_request(s, RTM_NEWQDISC, create, dev->ifindex, 0, TC_H_INGRESS, "kt_owned") == 0);
		KEXPECT(module_refcount(&mod) == 2);
		// Empty options hold no limit: the refused set-up lets go too.
		KEXPECT(kt_tc_request(s, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev->ifindex, 0x60000, TC_H_ROOT,
				      "kt_owned", 0) == -EINVAL);
		KEXPECT(module_refcount(&mod) == 2);
		KEXPECT(kt_tc_request(s, RTM_DELQDISC, 0, dev->ifindex, 0, TC_H_INGRESS, nullptr) == 0);
		KEXPECT(module_refcount(&mod) == 1);
		mod.state = MODULE_STATE_GOING;
		KEXPECT(kt_tc_request(s, RTM_NEWQDISC, create, dev->ifindex, 0, TC_H_INGRESS, "kt_owned") == -ENOENT);
		KEXPECT(module_refcount(&mod) == 1);
		mod.state = MODULE_STATE_LIVE;
		KEXPECT(kt_tc_request(s, RTM_DELQDISC, 0, dev->ifindex, 0, TC_H_ROOT, nullptr) == 0);
		KEXPECT(module_refcount(&mod) == 0);
	}
	if (s)
		sock_release(s);
	if (dev) {
		unregister_netdev(dev);
		free_netdev(dev);
	}
	KEXPECT(unregister_qdisc(&owned) == 0);
	KEXPECT(module_refcount(&mod) == 0);
	free_percpu(mod.refptr);
}
