// The device core's smaller services from inside: the "netdev=" table
// (filled from the command line and directly), lookups by type, flags and
// name, dummy devices, queue statistics, the peer and bonding
// notifications, a discipline's watchdog waking its root, an unregister
// wait that handles a pending link-watch event itself, and the kernel's
// own socket option, name and request calls with transmit stamps.
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ktest.h"
#include "vorix/ktime.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/pkt_sched.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/socket_abi.h"
#include "vorix/string.h"
#include "vorix/termios.h"
#include "vorix/timer.h"
#include "vorix/completion.h"
#include "vorix/workqueue.h"

namespace {

void nk_setup(net_device *) {}

unsigned long nk_seen_event;
net_device *nk_seen_dev;

int nk_notified(notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_NOTIFY_PEERS || event == 0x000C) {
		nk_seen_event = event;
		nk_seen_dev = (net_device *)ptr;
	}
	return NOTIFY_DONE;
}

notifier_block nk_nb = {nk_notified, nullptr, 0};

int nk_poll(napi_struct *, int) { return 0; }

int nk_dequeues;
sk_buff *nk_dequeue(Qdisc *)
{
	nk_dequeues++;
	return nullptr;
}

} // namespace

// The command line of the machine test carries "netdev=5,0x300,nkc0".
KTEST(netdev_boot_setup_table)
{
	if (!strstr(saved_command_line, "netdev=5,0x300,nkc0"))
		KTEST_SKIP("needs its netdev= line: runs only when named");
	KEXPECT(netdev_boot_base("nkc", 0) == 0x300);
	KEXPECT(netdev_boot_base("nkc", 1) == 0);
	// An existing device's name answers 1, whatever the table holds.
	KEXPECT(netdev_boot_base("lo", 0) == 0 || __dev_get_by_name(&init_net, "lo0"));

	char full[] = "9,0x340,0xd0000,0xd4000,nkt0";
	char bare[] = "nkt2";
	char noname[] = "1,2";
	KEXPECT(netdev_boot_setup(full) == 1);
	KEXPECT(netdev_boot_setup(bare) == 1);
	KEXPECT(netdev_boot_setup(noname) == 0);

	net_device *dev = alloc_netdev_mq(0, "nkt0", nk_setup, 1);
	KEXPECT(dev != nullptr);
	if (dev) {
		KEXPECT(netdev_boot_setup_check(dev) == 1);
		KEXPECT(dev->irq == 9 && dev->base_addr == 0x340 && dev->mem_start == 0xd0000 &&
			dev->mem_end == 0xd4000);
		strcpy(dev->name, "nkt2");
		dev->irq = 3;
		KEXPECT(netdev_boot_setup_check(dev) == 1);
		KEXPECT(dev->irq == 0 && dev->base_addr == 0);
		strcpy(dev->name, "nkt1");
		dev->irq = 3;
		KEXPECT(netdev_boot_setup_check(dev) == 0);
		KEXPECT(dev->irq == 3);
		free_netdev(dev);
	}
	KEXPECT(netdev_boot_base("nkt", 0) == 0x340);

	// Eight slots: three are taken, five more fit, the ninth does not.
	for (int i = 0; i < 5; i++) {
		char opt[16];
		snprintf(opt, sizeof(opt), "3,%d,nkf%d", 0x200 + i, i);
		KEXPECT(netdev_boot_setup(opt) == 1);
	}
	char last[] = "7,nkf9";
	KEXPECT(netdev_boot_setup(last) == 0);
	KEXPECT(netdev_boot_base("nkf", 4) == 0x204 && netdev_boot_base("nkf", 9) == 0);
}

KTEST(netdev_lookups_and_dummies)
{
	net_device *lo = init_net.loopback_dev;
	KEXPECT(lo != nullptr);
	if (!lo)
		return;
	rcu_read_lock();
	KEXPECT(dev_get_by_name_rcu(&init_net, "lo") == lo);
	KEXPECT(dev_get_by_name_rcu(&init_net, "nosuch0") == nullptr);
	rcu_read_unlock();

	rtnl_lock();
	KEXPECT(__dev_getfirstbyhwtype(&init_net, lo->type) == lo);
	KEXPECT(__dev_getfirstbyhwtype(&init_net, 0xfffe) == nullptr);
	rtnl_unlock();
	int refs = atomic_read(&lo->refcnt);
	net_device *d = dev_getfirstbyhwtype(&init_net, lo->type);
	KEXPECT(d == lo && atomic_read(&lo->refcnt) == refs + 1);
	if (d)
		dev_put(d);

	rcu_read_lock();
	d = dev_get_by_flags(&init_net, IFF_LOOPBACK, IFF_LOOPBACK);
	KEXPECT(d == lo && atomic_read(&lo->refcnt) == refs + 1);
	if (d)
		dev_put(d);
	d = dev_get_by_flags(&init_net, 0, IFF_LOOPBACK);
	KEXPECT(d != lo);
	if (d)
		dev_put(d);
	rcu_read_unlock();
	KEXPECT(dev_get_by_opqindex(-424242) == nullptr);

	auto *dummy = (net_device *)kmalloc(sizeof(net_device), GFP_KERNEL);
	KEXPECT(dummy != nullptr);
	if (dummy) {
		memset(dummy, 0x5a, sizeof(*dummy));
		init_dummy_netdev(dummy);
		KEXPECT(dummy->reg_state == NETREG_DUMMY && atomic_read(&dummy->refcnt) == 1);
		KEXPECT(list_empty(&dummy->napi_list) && netif_running(dummy) && netif_device_present(dummy));
		KEXPECT(dummy->name[0] == 0 && dummy->flags == 0);
		kfree(dummy);
	}

	// Queue counters fold into the device's only when there are some.
	net_device *q2 = alloc_netdev_mq(0, "nkq0", nk_setup, 2);
	KEXPECT(q2 != nullptr);
	if (q2) {
		net_device_stats st = {};
		st.tx_bytes = 7;
		dev_txq_stats_fold(q2, &st);
		KEXPECT(st.tx_bytes == 7);
		q2->_tx[0].tx_bytes = 100;
		q2->_tx[1].tx_bytes = 50;
		q2->_tx[0].tx_packets = 1;
		q2->_tx[1].tx_packets = 2;
		q2->_tx[1].tx_dropped = 4;
		dev_txq_stats_fold(q2, &st);
		KEXPECT(st.tx_bytes == 150 && st.tx_packets == 3 && st.tx_dropped == 4);
		// A context the driver left on the device goes with it, and so
		// does the packet it was merging.
		napi_struct napi = {};
		netif_napi_add(q2, &napi, nk_poll, 16);
		napi.gro_list = alloc_skb(64, GFP_KERNEL);
		napi.gro_count = 1;
		free_netdev(q2);
		KEXPECT(list_empty(&napi.dev_list) && !napi.gro_list && napi.gro_count == 0);
	}

	// Peer and bonding notifications reach the chain as given.
	KEXPECT(register_netdevice_notifier(&nk_nb) == 0);
	nk_seen_event = 0;
	netif_notify_peers(lo);
	KEXPECT(nk_seen_event == NETDEV_NOTIFY_PEERS && nk_seen_dev == lo);
	rtnl_lock();
	netdev_bonding_change(lo, 0x000C);
	rtnl_unlock();
	KEXPECT(nk_seen_event == 0x000C && nk_seen_dev == lo);
	KEXPECT(unregister_netdevice_notifier(&nk_nb) == 0);
}

KTEST_THREADED(qdisc_watchdog_wakes_root)
{
	static Qdisc root, child;
	static netdev_queue txq;
	static qdisc_watchdog wd;
	memset(&root, 0, sizeof(root));
	memset(&child, 0, sizeof(child));
	spin_lock_init(&root.root_lock);
	spin_lock_init(&child.root_lock);
	root.dequeue = nk_dequeue;
	root.dev_queue = &txq;
	child.dev_queue = &txq;
	txq.qdisc = &root;
	txq.dev = init_net.loopback_dev;

	qdisc_watchdog_init(&wd, &child);
	nk_dequeues = 0;
	qdisc_watchdog_schedule(&wd, PSCHED_NS2TICKS(ktime_get() + 2000000));
	KEXPECT(child.flags & TCQ_F_THROTTLED);
	for (int i = 0; i < 100 && !nk_dequeues; i++) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
	}
	KEXPECT(nk_dequeues > 0);
	KEXPECT(!(child.flags & TCQ_F_THROTTLED));

	// Cancelled before it fires: no wake, no throttle left behind.
	nk_dequeues = 0;
	qdisc_watchdog_schedule(&wd, PSCHED_NS2TICKS(ktime_get() + 20000000));
	KEXPECT(child.flags & TCQ_F_THROTTLED);
	qdisc_watchdog_cancel(&wd);
	KEXPECT(!(child.flags & TCQ_F_THROTTLED));
	for (int i = 0; i < 5; i++) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
	}
	KEXPECT(nk_dequeues == 0);

	// A root being deactivated is not throttled or woken.
	set_bit(__QDISC_STATE_DEACTIVATED, &root.state);
	qdisc_watchdog_schedule(&wd, PSCHED_NS2TICKS(ktime_get() + 1000000));
	KEXPECT(!(child.flags & TCQ_F_THROTTLED) && !hrtimer_active(&wd.timer));
}

namespace {

int nk_xmit(sk_buff *skb, net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const net_device_ops nk_ops = {.ndo_start_xmit = nk_xmit};
void nk_ops_setup(net_device *dev) { dev->netdev_ops = &nk_ops; }

// Unregisters the device from a work item of the shared queue, then loses
// its carrier: the link-watch event's reference has its work queued behind
// this item.
struct nk_unreg_work {
	work_item work;
	net_device *dev;
	completion done;
};
void nk_unregister_from_work(work_item *w)
{
	auto *u = container_of(w, nk_unreg_work, work);
	rtnl_lock();
	unregister_netdevice_queue(u->dev, nullptr);
	netif_carrier_off(u->dev);
	rtnl_unlock();
	complete(&u->done);
}

} // namespace

// The unregister wait runs the link-watch queue itself when the device
// still has an event pending.
KTEST_THREADED(netdev_unregister_runs_pending_link_watch)
{
	net_device *dev = alloc_netdev_mq(0, "nkl%d", nk_ops_setup, 1);
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	KEXPECT(register_netdev(dev) == 0);
	static nk_unreg_work u;
	INIT_WORK(&u.work, nk_unregister_from_work);
	u.dev = dev;
	init_completion(&u.done);
	KEXPECT(schedule_work(&u.work));
	bool done = wait_for_completion_timeout(&u.done, 8 * HZ) != 0;
	KEXPECT(done);
	if (done)
		free_netdev(dev);
}

namespace {

// Counts the state changes the link watch announces for one device.
net_device *lw_dev;
int lw_changes;
unsigned long lw_last_change;
int lw_notified(notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_CHANGE && ptr == lw_dev) {
		WRITE_ONCE(lw_last_change, jiffies);
		WRITE_ONCE(lw_changes, READ_ONCE(lw_changes) + 1);
	}
	return NOTIFY_DONE;
}
notifier_block lw_nb = {lw_notified, nullptr, 0};

void lw_setup(net_device *dev)
{
	dev->netdev_ops = &nk_ops;
	dev->tx_queue_len = 10;
}

bool lw_wait_changes(int n, unsigned long timeout)
{
	unsigned long end = jiffies + timeout;
	while (READ_ONCE(lw_changes) < n) {
		if (time_after(jiffies, end))
			return false;
		msleep(5);
	}
	return true;
}

// Handles what is queued now: the next ordinary run waits a second.
void lw_run_now()
{
	rtnl_lock();
	linkwatch_run_queue();
	rtnl_unlock();
}

net_device *lw_open_device()
{
	net_device *dev = alloc_netdev_mq(0, "lkw%d", lw_setup, 1);
	if (!dev)
		return nullptr;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	rtnl_lock();
	int err = dev_open(dev);
	rtnl_unlock();
	if (err) {
		unregister_netdev(dev);
		free_netdev(dev);
		return nullptr;
	}
	lw_dev = dev;
	(void)register_netdevice_notifier(&lw_nb);
	return dev;
}

void lw_close_device(net_device *dev)
{
	(void)unregister_netdevice_notifier(&lw_nb);
	lw_dev = nullptr;
	unregister_netdev(dev);
	free_netdev(dev);
}

bool lw_queue_active(const net_device *dev)
{
	const netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	return txq->qdisc == txq->qdisc_sleeping && txq->qdisc != &noop_qdisc;
}

} // namespace

// Carrier flaps in quick succession are handled once, a second after the
// last run; a carrier coming back to a device whose disciplines were put
// aside is handled at once.
KTEST_THREADED(link_watch_batches_flaps_and_hurries_a_carrier_up)
{
	net_device *dev = lw_open_device();
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	KEXPECT(lw_queue_active(dev));
	unsigned long start = jiffies;
	lw_run_now();
	WRITE_ONCE(lw_changes, 0);
	for (int i = 0; i < 10; i++) {
		if (i % 2 == 0)
			netif_carrier_off(dev);
		else
			netif_carrier_on(dev);
	}
	KEXPECT(lw_wait_changes(1, 4 * HZ));
	KEXPECT(time_after_eq(READ_ONCE(lw_last_change), start + HZ));
	msleep(1200);
	KEXPECT(READ_ONCE(lw_changes) == 1);
	KEXPECT(netdev_operstate(dev) == IF_OPER_UP && lw_queue_active(dev));

	// Inside a fresh window, so that no run already due could take the
	// carrier's return along. An ordinary run would come a second after
	// the last one; a hurried one at once. A host that stops the machine
	// for most of a second can make a hurried run look late, so a late
	// one is tried again: an ordinary run is late every time.
	bool hurried = false;
	for (int attempt = 0; attempt < 3 && !hurried; attempt++) {
		lw_run_now();
		netif_carrier_off(dev);
		lw_run_now();
		KEXPECT(!lw_queue_active(dev) && netdev_operstate(dev) == IF_OPER_DOWN);
		int seen = READ_ONCE(lw_changes);
		unsigned long off_run = jiffies;
		netif_carrier_on(dev);
		KEXPECT(lw_wait_changes(seen + 1, 4 * HZ));
		hurried = time_before(READ_ONCE(lw_last_change), off_run + HZ * 9 / 10);
		KEXPECT(lw_queue_active(dev) && netdev_operstate(dev) == IF_OPER_UP);
	}
	KEXPECT(hurried);
	lw_close_device(dev);
}

// The operational state follows the carrier, the dormant bit and mode, and
// whether the device sits on a lower one.
KTEST_THREADED(link_watch_operational_state)
{
	net_device *dev = lw_open_device();
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	static const struct {
		const char *name;
		unsigned char link_mode;
		bool lower, dormant, carrier;
		unsigned char want;
	} cases[] = {
		{"carrier", IF_LINK_MODE_DEFAULT, false, false, true, IF_OPER_UP},
		{"no carrier", IF_LINK_MODE_DEFAULT, false, false, false, IF_OPER_DOWN},
		{"no carrier below", IF_LINK_MODE_DEFAULT, true, false, false, IF_OPER_LOWERLAYERDOWN},
		{"carrier below", IF_LINK_MODE_DEFAULT, true, false, true, IF_OPER_UP},
		{"dormant mode", IF_LINK_MODE_DORMANT, false, false, true, IF_OPER_DORMANT},
		{"dormant mode, no carrier below", IF_LINK_MODE_DORMANT, true, false, false, IF_OPER_LOWERLAYERDOWN},
		{"dormant bit", IF_LINK_MODE_DEFAULT, false, true, true, IF_OPER_DORMANT},
	};
	int own_iflink = dev->iflink;
	for (const auto &c : cases) {
		// Away from the wanted carrier first, so that the change is an event.
		if (c.carrier)
			netif_carrier_off(dev);
		else
			netif_carrier_on(dev);
		lw_run_now();
		rtnl_lock();
		write_lock_bh(&dev_base_lock);
		dev->link_mode = c.link_mode;
		write_unlock_bh(&dev_base_lock);
		dev->iflink = c.lower ? dev->ifindex + 1000 : own_iflink;
		if (c.dormant)
			set_bit(__LINK_STATE_DORMANT, &dev->state);
		else
			clear_bit(__LINK_STATE_DORMANT, &dev->state);
		rtnl_unlock();
		if (c.carrier)
			netif_carrier_on(dev);
		else
			netif_carrier_off(dev);
		lw_run_now();
		if (netdev_operstate(dev) != c.want)
			printk("link watch %s: operstate %u, want %u\n", c.name, netdev_operstate(dev), c.want);
		KEXPECT(netdev_operstate(dev) == c.want);
	}
	rtnl_lock();
	write_lock_bh(&dev_base_lock);
	dev->link_mode = IF_LINK_MODE_DEFAULT;
	write_unlock_bh(&dev_base_lock);
	dev->iflink = own_iflink;
	clear_bit(__LINK_STATE_DORMANT, &dev->state);
	rtnl_unlock();
	lw_close_device(dev);
}

KTEST(kernel_socket_calls)
{
	struct socket *s = nullptr;
	KEXPECT(net_sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &s) == 0);
	if (!s)
		return;
	KEXPECT(sock_net(s->sk) == &init_net);

	int val = 3;
	KEXPECT(kernel_setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, (char *)&val, sizeof(val)) == 0);
	u8 flags = SKBTX_IN_PROGRESS;
	KEXPECT(sock_tx_timestamp(nullptr, s->sk, &flags) == 0);
	KEXPECT(flags == (SKBTX_IN_PROGRESS | SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP));
	val = 2;
	KEXPECT(kernel_setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, (char *)&val, sizeof(val)) == 0);
	KEXPECT(sock_tx_timestamp(nullptr, s->sk, &flags) == 0);
	KEXPECT(flags == (SKBTX_IN_PROGRESS | SKBTX_SW_TSTAMP));
	int got = -1, len = sizeof(got);
	KEXPECT(kernel_getsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, (char *)&got, &len) == 0);
	KEXPECT(got == 2 && len == sizeof(got));
	got = -1;
	len = sizeof(got);
	KEXPECT(kernel_getsockopt(s, SOL_SOCKET, SO_TYPE, (char *)&got, &len) == 0 && got == SOCK_DGRAM);

	union {
		sockaddr sa;
		char raw[128];
	} ss = {};
	int alen = sizeof(ss);
	KEXPECT(kernel_getsockname(s, &ss.sa, &alen) == 0 && ss.sa.sa_family == AF_INET);
	alen = sizeof(ss);
	KEXPECT(kernel_getpeername(s, &ss.sa, &alen) == -ENOTCONN);

	int pending = -1;
	KEXPECT(kernel_sock_ioctl(s, FIONREAD, (unsigned long)&pending) == 0 && pending == 0);
	sock_release(s);
}

namespace {
ssize_t nk_class_show(class_ *, char *buf) { return (ssize_t)snprintf(buf, 16, "nk\n"); }
const class_attribute nk_class_attr = {{"nkclassfile", nullptr, 0444}, nk_class_show, nullptr};
} // namespace

// A file of /sys/class/net itself, its name free again on removal.
KTEST(netdev_class_files)
{
	KEXPECT(netdev_class_create_file(&nk_class_attr) == 0);
	netdev_class_remove_file(&nk_class_attr);
	KEXPECT(netdev_class_create_file(&nk_class_attr) == 0);
	netdev_class_remove_file(&nk_class_attr);
}
