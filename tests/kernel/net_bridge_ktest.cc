// Bridges and their ports in the kernel: a namespace that ends deletes its
// bridges as bridges, a bridge with ports stays bound to its namespace, a
// port's default path cost follows its speed or its name, and sysfs writes
// that need RTNL are restarted while it is busy.
#include "fs/sysfs/sysfs.h"
#include "ktest_net.h"
#include "net/bridge/br_private.h"
#include "net/net_namespace.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/kobject.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/sched_abi.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/timer.h"

// A namespace that ends with a bridge in it: the bridge is deleted as a
// bridge, its "brif" directory let go with it, not only unregistered as a
// plain device.
KTEST_THREADED(bridge_deleted_with_its_namespace)
{
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	KEXPECT(br_add_bridge(ns, "kbn0") == 0);
	rtnl_lock();
	net_device *dev = __dev_get_by_name(ns, "kbn0");
	kobject *brif = dev ? kobject_get(br_of(dev)->port_kobj) : nullptr;
	rtnl_unlock();
	KEXPECT(brif != nullptr);
	put_net(ns);
	if (!brif)
		return;
	// The namespace ends on its own work queue; only this test's hold on
	// the directory is left once the bridge was deleted.
	for (int i = 0; i < 500 && atomic_read(&brif->kref.refcount) > 1; i++)
		msleep(20);
	KEXPECT(atomic_read(&brif->kref.refcount) == 1);
	kobject_put(brif);
}

// Folding in a port's offloads leaves the bridge what it is: bound to its
// namespace, so that it cannot be moved away from its ports.
KTEST_THREADED(bridge_with_a_port_stays_in_its_namespace)
{
	net_device *port = alloc_netdev(0, "kbp%d", ktest_ether_drop_setup);
	KEXPECT(port != nullptr);
	if (!port)
		return;
	port->destructor = free_netdev;
	const unsigned char addr[6] = {0x02, 0x00, 0x00, 0x00, 0x4b, 0x01};
	memcpy(port->dev_addr, addr, 6);
	if (register_netdev(port)) {
		KEXPECT(false);
		free_netdev(port);
		return;
	}
	KEXPECT(br_add_bridge(&init_net, "kbl0") == 0);
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	rtnl_lock();
	net_device *brdev = __dev_get_by_name(&init_net, "kbl0");
	KEXPECT(brdev && br_add_if(br_of(brdev), port) == 0);
	if (brdev) {
		KEXPECT(brdev->features & NETIF_F_NETNS_LOCAL);
		if (!IS_ERR(ns))
			KEXPECT(dev_change_net_namespace(brdev, ns, "kbl%d") == -EINVAL);
		KEXPECT(dev_net(brdev) == &init_net);
	}
	rtnl_unlock();
	if (!IS_ERR(ns))
		put_net(ns);
	unregister_netdev(port);
	KEXPECT(br_del_bridge(&init_net, "kbl0") == 0);
}

namespace {

// What the link-settings query of the next port reports: a speed, or a
// failure when negative.
int kb_speed;

int kb_get_settings(net_device *, ethtool_cmd *cmd)
{
	if (kb_speed < 0)
		return -EOPNOTSUPP;
	cmd->speed = (u16)kb_speed;
	return 0;
}

const ethtool_ops kb_ethtool_ops = {.get_settings = kb_get_settings};

} // namespace

// A port's default path cost: from the speed its link-settings query
// reports, else from its name.
KTEST_THREADED(bridge_port_cost_from_speed_or_name)
{
	static const struct {
		const char *name;
		int speed; // -2: no query at all
		u32 cost;
	} rows[] = {
		{"kbc%d", 10, 100},   {"kbc%d", 100, 19},   {"kbc%d", 1000, 4},  {"kbc%d", 10000, 2},
		{"kbc%d", 2500, 100}, {"lec%d", 2500, 7},   {"kbc%d", -1, 100},  {"plip%d", -1, 2500},
		{"plip%d", -2, 2500}, {"lec%d", -2, 7},     {"plip%d", 1000, 4},
	};
	KEXPECT(br_add_bridge(&init_net, "kbc") == 0);
	for (const auto &row : rows) {
		net_device *port = alloc_netdev(0, row.name, ktest_ether_drop_setup);
		KEXPECT(port != nullptr);
		if (!port)
			break;
		port->destructor = free_netdev;
		if (row.speed != -2)
			port->ethtool_ops = &kb_ethtool_ops;
		const unsigned char addr[6] = {0x02, 0x00, 0x00, 0x00, 0x4b, 0x02};
		memcpy(port->dev_addr, addr, 6);
		if (register_netdev(port)) {
			KEXPECT(false);
			free_netdev(port);
			break;
		}
		kb_speed = row.speed;
		rtnl_lock();
		net_device *brdev = __dev_get_by_name(&init_net, "kbc");
		int err = brdev ? br_add_if(br_of(brdev), port) : -ENODEV;
		KEXPECT(err == 0);
		if (!err) {
			bridge_port *p = port->br_port;
			spin_lock_bh(&p->br->lock);
			u32 cost = p->path_cost;
			spin_unlock_bh(&p->br->lock);
			if (cost != row.cost)
				printk(KERN_ERR "ktest: %s at %d: cost %u, want %u\n", port->name, row.speed, cost,
				       row.cost);
			KEXPECT(cost == row.cost);
		}
		rtnl_unlock();
		unregister_netdev(port);
	}
	KEXPECT(br_del_bridge(&init_net, "kbc") == 0);
}

namespace {

// Holds RTNL from its own thread until told to let go (or a few seconds
// passed): what an interface removal does while it takes sysfs files away.
struct rtnl_holder {
	atomic_t held, release;
};

int hold_rtnl(void *data)
{
	auto *h = (rtnl_holder *)data;
	rtnl_lock();
	atomic_set(&h->held, 1);
	for (int i = 0; i < 300 && !atomic_read(&h->release); i++)
		msleep(10);
	rtnl_unlock();
	atomic_set(&h->held, 2);
	ktest_sleep_until_stopped();
	return 0;
}

// The store of a sysfs file under dir (a subdirectory of kobj's when
// named), called as a write of text would call it.
ssize_t sysfs_store(kobject *kobj, const char *dir, const char *file, const char *text)
{
	sysfs_dirent *parent = dir ? sysfs_get_dirent(kobj->sd, nullptr, (const unsigned char *)dir) : nullptr;
	sysfs_dirent *sd = sysfs_get_dirent(dir ? parent : kobj->sd, nullptr, (const unsigned char *)file);
	ssize_t ret = -ENOENT;
	if (sd) {
		ret = kobj->ktype->sysfs_ops->store(kobj, sd->attr.attr, text, strlen(text));
		sysfs_put(sd);
	}
	if (parent)
		sysfs_put(parent);
	return ret;
}

} // namespace

// Writes of the spanning-tree switch and of port values do not wait for
// RTNL, which an interface removal holds while it waits for those very
// writes to leave its files: busy, the write is restarted instead, and
// goes through once RTNL is free.
KTEST_THREADED(bridge_writes_restart_while_rtnl_is_busy)
{
	net_device *port = alloc_netdev(0, "kbr%d", ktest_ether_drop_setup);
	KEXPECT(port != nullptr);
	if (!port)
		return;
	port->destructor = free_netdev;
	const unsigned char addr[6] = {0x02, 0x00, 0x00, 0x00, 0x4b, 0x03};
	memcpy(port->dev_addr, addr, 6);
	if (register_netdev(port)) {
		KEXPECT(false);
		free_netdev(port);
		return;
	}
	KEXPECT(br_add_bridge(&init_net, "kbr") == 0);
	rtnl_lock();
	net_device *brdev = __dev_get_by_name(&init_net, "kbr");
	KEXPECT(brdev && br_add_if(br_of(brdev), port) == 0);
	rtnl_unlock();
	bridge_port *p = port->br_port;
	if (brdev && p) {
		const struct {
			kobject *kobj;
			const char *dir, *file, *text;
		} writes[] = {
			{&brdev->dev.kobj, "bridge", "stp_state", "0"},
			{&p->kobj, nullptr, "priority", "5"},
			{&p->kobj, nullptr, "hairpin_mode", "1"},
		};
		for (const auto &w : writes) {
			rtnl_holder h = {ATOMIC_INIT(0), ATOMIC_INIT(0)};
			task_struct *t = kthread_run(hold_rtnl, &h, "kt-rtnl");
			KEXPECT(!IS_ERR(t));
			if (IS_ERR(t))
				break;
			while (!atomic_read(&h.held))
				msleep(1);
			ssize_t busy = sysfs_store(w.kobj, w.dir, w.file, w.text);
			const bool restart = test_tsk_thread_flag(current, THR_SIGPENDING);
			clear_tsk_thread_flag(current, THR_SIGPENDING);
			const bool still_held = atomic_read(&h.held) == 1;
			atomic_set(&h.release, 1);
			while (atomic_read(&h.held) != 2)
				msleep(1);
			(void)kthread_stop(t);
			if (busy != -ERESTARTNOINTR || !restart || !still_held)
				printk(KERN_ERR "ktest: %s with RTNL busy: %ld, restart %d, held throughout %d\n", w.file,
				       (long)busy, restart, still_held);
			KEXPECT(busy == -ERESTARTNOINTR && restart && still_held);
			KEXPECT(sysfs_store(w.kobj, w.dir, w.file, w.text) == 1);
		}
		spin_lock_bh(&p->br->lock);
		KEXPECT(p->priority == 5 && (p->flags & BR_HAIRPIN_MODE));
		spin_unlock_bh(&p->br->lock);
	}
	unregister_netdev(port);
	KEXPECT(br_del_bridge(&init_net, "kbr") == 0);
}
