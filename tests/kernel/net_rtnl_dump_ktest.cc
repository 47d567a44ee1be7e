// A routing-netlink link dump too long for one message, read through a
// netlink socket as a program would: it resumes where the last message
// stopped, so every link of the namespace is listed exactly once.
#include "ktest_net.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

constexpr int KT_DEVS = 40;
constexpr int KT_MAX_INDEX = 512;

} // namespace

KTEST(rtnl_link_dump_lists_every_link_once)
{
	static net_device *devs[KT_DEVS];
	int made = 0;
	for (; made < KT_DEVS; made++) {
		devs[made] = alloc_netdev(0, "ktd%d", ktest_ether_drop_setup);
		if (!devs[made])
			break;
		if (register_netdev(devs[made])) {
			free_netdev(devs[made]);
			break;
		}
	}
	KEXPECT(made == KT_DEVS);

	static unsigned char seen[KT_MAX_INDEX];
	memset(seen, 0, sizeof(seen));
	int links = 0, messages = 0, done = 0, bad = 0;
	struct socket *s = nullptr;
	char *buf = (char *)kmalloc(8192, GFP_KERNEL);
	KEXPECT(buf != nullptr);
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (s && buf) {
		struct {
			nlmsghdr h;
			ifinfomsg i;
		} req = {};
		req.h = {sizeof(req), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 5, 0};
		sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
		msghdr msg = {};
		msg.msg_name = &k;
		msg.msg_namelen = sizeof(k);
		kvec v = {&req, sizeof(req)};
		KEXPECT(kernel_sendmsg(s, &msg, &v, 1, sizeof(req)) == (int)sizeof(req));
		// Each receive frees room for the next part of the dump.
		for (int tries = 0; tries < 100 && !done; tries++) {
			msghdr rmsg = {};
			kvec rv = {buf, 8192};
			int n = kernel_recvmsg(s, &rmsg, &rv, 1, 8192, MSG_DONTWAIT);
			if (n <= 0)
				break;
			messages++;
			int rem = n;
			for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, rem); h = NLMSG_NEXT(h, rem)) {
				if (h->nlmsg_type == NLMSG_DONE) {
					done = 1;
					break;
				}
				if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_seq != 5) {
					bad++;
					continue;
				}
				int index = ((ifinfomsg *)NLMSG_DATA(h))->ifi_index;
				links++;
				if (index > 0 && index < KT_MAX_INDEX)
					seen[index]++;
				else
					bad++;
			}
		}
	}
	KEXPECT(done == 1 && bad == 0);
	// The dump did not fit one message, or this proves nothing.
	KEXPECT(messages >= 3);
	int in_ns = 0, once = 0;
	net_device *dev;
	read_lock(&dev_base_lock);
	for_each_netdev(&init_net, dev) {
		in_ns++;
		once += dev->ifindex < KT_MAX_INDEX && seen[dev->ifindex] == 1;
	}
	read_unlock(&dev_base_lock);
	KEXPECT(in_ns >= KT_DEVS + 1 && once == in_ns && links == in_ns);
	if (links != in_ns || once != in_ns)
		printk(KERN_INFO "ktest: dump listed %d links for %d devices (%d once) in %d messages\n", links, in_ns, once,
		       messages);
	if (s)
		sock_release(s);
	kfree(buf);
	for (int i = 0; i < made; i++) {
		unregister_netdev(devs[i]);
		free_netdev(devs[i]);
	}
}
