// A packet socket bound to a device whose unregistration was announced
// between the bind's device lookup and the bind itself: no later event
// would undo the binding, so the bind must leave the socket as one whose
// device went away.
#include "net/sock.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/if_packet_abi.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/string.h"
#include "ktest_threads.h"

namespace {

int pb_xmit(sk_buff *skb, net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

const net_device_ops pb_ops = {.ndo_start_xmit = pb_xmit};

void pb_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &pb_ops;
}

struct pb_bind {
	socket *sock;
	int ifindex;
	int result;
};

void pb_bind_thread(void *arg)
{
	auto *b = (pb_bind *)arg;
	sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(0x88b5);
	sll.sll_ifindex = b->ifindex;
	b->result = kernel_bind(b->sock, (sockaddr *)&sll, sizeof(sll));
}

int pb_unregistered;

void pb_unregister_thread(void *arg)
{
	unregister_netdev((net_device *)arg);
	WRITE_ONCE(pb_unregistered, 1);
}

} // namespace

KTEST_THREADED(packet_bind_races_device_unregistration)
{
	net_device *dev = alloc_netdev_mq(0, "kpb0", pb_setup, 1);
	KEXPECT(dev && register_netdev(dev) == 0);
	if (!dev)
		return;
	rtnl_lock();
	KEXPECT(dev_open(dev) == 0);
	rtnl_unlock();
	socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_PACKET, SOCK_RAW, 0, &s) == 0);
	if (!s)
		return;

	// The bind finds the device, then waits for the socket we own.
	lock_sock(s->sk);
	static pb_bind b;
	b = {s, dev->ifindex, 1};
	ktest_thread *binder = ktest_thread_start(pb_bind_thread, &b);
	KEXPECT(binder && ktest_wait_asleep(binder));
	// The device is announced gone while the bind still holds it.
	pb_unregistered = 0;
	ktest_thread *remover = ktest_thread_start(pb_unregister_thread, dev);
	KEXPECT(remover);
	for (int i = 0; i < 500 && netdev_reg_state_hint(dev) != NETREG_UNREGISTERED; i++)
		msleep(10);
	KEXPECT(netdev_reg_state_hint(dev) == NETREG_UNREGISTERED);
	release_sock(s->sk);
	KEXPECT(binder && ktest_thread_join(binder));
	// The unregistration sleeps until the bind has let the device go.
	for (int i = 0; i < 500 && !READ_ONCE(pb_unregistered); i++)
		msleep(10);
	KEXPECT(READ_ONCE(pb_unregistered) && remover && ktest_thread_join(remover));
	KEXPECT(b.result == 0);

	sockaddr_ll name = {};
	int len = sizeof(name);
	KEXPECT(kernel_getsockname(s, (sockaddr *)&name, &len) == 0);
	KEXPECT(name.sll_ifindex == -1);
	KEXPECT(name.sll_protocol == htons(0x88b5));
	KEXPECT(sock_error(s->sk) == -ENETDOWN);
	sock_release(s);
	free_netdev(dev);
}
