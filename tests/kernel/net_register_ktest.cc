// Device registration from inside: unit numbers picked from a pattern,
// the offload features a driver may not combine, listeners refusing a
// device before and after it is listed, a late listener refusing the
// replay, what an unregistering device still holds when its listeners
// hear of it, renames, and the wait for a held device's references.
#include "net/net_namespace.h"
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/timer.h"
#include "vorix/vmalloc.h"

namespace {

int rk_xmit(sk_buff *skb, net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

int rk_init_result, rk_uninits;
int rk_init(net_device *) { return rk_init_result; }
void rk_uninit(net_device *) { rk_uninits++; }
const net_device_ops rk_ops = {.ndo_init = rk_init, .ndo_uninit = rk_uninit, .ndo_start_xmit = rk_xmit};

unsigned long rk_features;
void rk_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &rk_ops;
	dev->features = rk_features;
}

net_device *rk_new(const char *name, unsigned long features = 0)
{
	rk_features = features;
	return alloc_netdev_mq(0, name, rk_setup, 1);
}

bool rk_listed(const char *name)
{
	rtnl_lock();
	bool found = __dev_get_by_name(&init_net, name) != nullptr;
	rtnl_unlock();
	return found;
}

void rk_drop(net_device *dev)
{
	unregister_netdev(dev);
	free_netdev(dev);
}

// Refuses one event for the device of one name; records what an
// unregistering device still has.
const char *rk_veto_name;
unsigned char rk_group[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42};
unsigned long rk_veto_event;
int rk_registers, rk_unregisters, rk_batches, rk_victim_undone;
int rk_mc_at_unregister = -1, rk_sysfs_at_unregister = -1;
int rk_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (net_device *)ptr;
	bool ours = rk_veto_name && !strcmp(dev->name, rk_veto_name);
	if (event == NETDEV_REGISTER)
		rk_registers++;
	if (event == NETDEV_UNREGISTER) {
		rk_unregisters++;
		if (ours) {
			rk_victim_undone++;
			rk_mc_at_unregister = dev->mc_count;
			rk_sysfs_at_unregister = dev->dev.kobj.state_in_sysfs;
			// As a protocol leaves the groups it joined.
			if (rk_mc_at_unregister > 0)
				(void)dev_mc_delete(dev, rk_group, ETH_ALEN, 0);
		}
	}
	if (event == NETDEV_UNREGISTER_BATCH)
		rk_batches++;
	if (ours && event == rk_veto_event)
		return notifier_from_errno(-EPERM);
	return NOTIFY_DONE;
}
notifier_block rk_nb = {rk_event, nullptr, 0};

} // namespace

KTEST_THREADED(netdev_register_unit_numbers)
{
	net_device *d[3] = {};
	for (auto &dev : d) {
		dev = rk_new("nkr%d");
		KEXPECT(dev && register_netdev(dev) == 0);
	}
	if (!d[0] || !d[1] || !d[2])
		return;
	KEXPECT(!strcmp(d[0]->name, "nkr0") && !strcmp(d[1]->name, "nkr1") && !strcmp(d[2]->name, "nkr2"));
	// The lowest free number is taken, not the next after the highest.
	rk_drop(d[1]);
	net_device *gap = rk_new("nkr%d");
	KEXPECT(gap && register_netdev(gap) == 0);
	KEXPECT(gap && !strcmp(gap->name, "nkr1"));

	net_device *probe = rk_new("nkx0");
	KEXPECT(probe != nullptr);
	if (probe) {
		struct {
			const char *pattern;
			int result;
		} cases[] = {
			{"nkr%d", 3}, {"nkr%x", -EINVAL}, {"nkr%d%d", -EINVAL}, {"nk%dr%d", -EINVAL},
			{"nkr1", -ENFILE}, {"nkz", 0},
		};
		rtnl_lock();
		for (const auto &c : cases)
			KEXPECT(dev_alloc_name(probe, c.pattern) == c.result);
		rtnl_unlock();
		free_netdev(probe);
	}
	rk_drop(d[0]);
	rk_drop(d[2]);
	if (gap)
		rk_drop(gap);
}

// A namespace whose devices hold every unit number of a pattern has none
// to give: the next number past them is refused, not handed out. The
// devices are stand-ins that carry only a name and a list link, which is
// all the unit count reads.
KTEST_THREADED(netdev_alloc_name_runs_out_of_units)
{
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	constexpr int units = 8 * (int)PAGE_SIZE;
	constexpr size_t stub = offsetof(net_device, dev_list) + sizeof(list_head);
	auto *stubs = (char *)vzalloc((unsigned long)units * stub);
	net_device *probe = rk_new("nke0");
	KEXPECT(stubs && probe);
	if (stubs && probe) {
		probe->nd_net = ns;
		rtnl_lock();
		write_lock_bh(&dev_base_lock);
		for (int i = 0; i < units; i++) {
			auto *d = (net_device *)(stubs + (size_t)i * stub);
			snprintf(d->name, IFNAMSIZ, "nke%d", i);
			list_add_tail(&d->dev_list, &ns->dev_base_head);
		}
		write_unlock_bh(&dev_base_lock);
		const int full = dev_alloc_name(probe, "nke%d");
		write_lock_bh(&dev_base_lock);
		list_del(&((net_device *)(stubs + (size_t)(units - 1) * stub))->dev_list);
		write_unlock_bh(&dev_base_lock);
		const int last_free = dev_alloc_name(probe, "nke%d");
		// The namespace's loopback device stays listed.
		write_lock_bh(&dev_base_lock);
		for (int i = 0; i < units - 1; i++)
			list_del(&((net_device *)(stubs + (size_t)i * stub))->dev_list);
		write_unlock_bh(&dev_base_lock);
		rtnl_unlock();
		if (full != -ENFILE || last_free != units - 1)
			printk(KERN_ERR "ktest: all units taken gave %d, all but the last %d\n", full, last_free);
		KEXPECT(full == -ENFILE && last_free == units - 1);
	}
	if (probe)
		free_netdev(probe);
	vfree(stubs);
	put_net(ns);
}

KTEST_THREADED(netdev_register_feature_sanity)
{
	struct {
		unsigned long given, kept;
	} cases[] = {
		// Hardware checksumming covers IP: the narrower bits go.
		{NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_SG,
		 NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_GSO},
		// No checksum needed at all: no other checksum bit stays.
		{NETIF_F_NO_CSUM | NETIF_F_HW_CSUM | NETIF_F_IP_CSUM, NETIF_F_NO_CSUM},
		// Gather without any checksum, and segmentation without gather.
		{NETIF_F_SG | NETIF_F_TSO, 0},
		{NETIF_F_IP_CSUM | NETIF_F_TSO, NETIF_F_IP_CSUM},
		{NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_UFO, NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_GSO},
	};
	for (const auto &c : cases) {
		net_device *dev = rk_new("nkf%d", c.given);
		KEXPECT(dev && register_netdev(dev) == 0);
		if (!dev)
			continue;
		KEXPECT(dev->features == c.kept);
		rk_drop(dev);
	}
}

KTEST_THREADED(netdev_register_refusals)
{
	// The driver's init refusing: a positive answer is an I/O error, and
	// its uninit is not called.
	rk_uninits = 0;
	rk_init_result = 1;
	net_device *dev = rk_new("nkv0");
	KEXPECT(dev && register_netdev(dev) == -EIO);
	KEXPECT(rk_uninits == 0);
	rk_init_result = 0;
	if (dev)
		free_netdev(dev);

	KEXPECT(register_netdevice_notifier(&rk_nb) == 0);
	rk_veto_name = "nkv0";

	// Refused before listing: the driver's uninit runs, nothing is left.
	rk_veto_event = NETDEV_POST_INIT;
	dev = rk_new("nkv0");
	KEXPECT(dev && register_netdev(dev) == -EPERM);
	KEXPECT(rk_uninits == 1);
	if (dev) {
		KEXPECT(dev->reg_state == NETREG_UNINITIALIZED && !rk_listed("nkv0"));
		free_netdev(dev);
	}

	// Refused once listed: rolled back and left unregistered.
	rk_veto_event = NETDEV_REGISTER;
	rk_victim_undone = 0;
	dev = rk_new("nkv0");
	KEXPECT(dev && register_netdev(dev) == -EPERM);
	if (dev) {
		KEXPECT(dev->reg_state == NETREG_UNREGISTERED && !rk_listed("nkv0"));
		KEXPECT(rk_victim_undone == 1);
		KEXPECT(rk_uninits == 2);
		// The listeners that took a reference have dropped it: the caller
		// frees the device at once.
		KEXPECT(atomic_read(&dev->refcnt) == 0);
		free_netdev(dev);
	}
	KEXPECT(unregister_netdevice_notifier(&rk_nb) == 0);

	// A late listener refusing the replay: the devices before the refused
	// one are undone, the refused one is not, and the listener is gone.
	rk_veto_name = nullptr;
	dev = rk_new("nkv0");
	KEXPECT(dev && register_netdev(dev) == 0);
	if (!dev)
		return;
	rk_veto_name = "nkv0";
	rk_registers = rk_unregisters = rk_batches = rk_victim_undone = 0;
	KEXPECT(register_netdevice_notifier(&rk_nb) == -EPERM);
	KEXPECT(rk_registers >= 2 && rk_unregisters == rk_registers - 1 && rk_batches == rk_unregisters);
	KEXPECT(rk_victim_undone == 0);
	rk_veto_name = nullptr;
	rk_registers = rk_unregisters = 0;
	rk_drop(dev);
	dev = rk_new("nkv1");
	KEXPECT(dev && register_netdev(dev) == 0);
	if (dev)
		rk_drop(dev);
	KEXPECT(rk_registers == 0 && rk_unregisters == 0);
}

// The listeners hear of an unregistering device while its addresses and
// sysfs directory are still there to take down.
KTEST_THREADED(netdev_unregister_listeners_see_the_device_whole)
{
	KEXPECT(register_netdevice_notifier(&rk_nb) == 0);
	rk_veto_name = "nku0";
	rk_veto_event = 0;
	rk_mc_at_unregister = rk_sysfs_at_unregister = -1;
	net_device *dev = rk_new("nku0");
	KEXPECT(dev && register_netdev(dev) == 0);
	if (dev) {
		KEXPECT(dev_mc_add(dev, rk_group, ETH_ALEN, 0) == 0);
		rk_drop(dev);
	}
	KEXPECT(rk_mc_at_unregister == 1 && rk_sysfs_at_unregister == 1);
	rk_veto_name = nullptr;
	KEXPECT(unregister_netdevice_notifier(&rk_nb) == 0);
}

namespace {

// Refuses the new name once; the old name's return is let through.
const char *rk_refused_name;
// When set, the refusal also takes the old name in the device's sysfs
// directory, so the rename back fails too.
const char *rk_blocked_return;
int rk_block_err;
int rk_rename_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (net_device *)ptr;
	if (event != NETDEV_CHANGENAME || !rk_refused_name || strcmp(dev->name, rk_refused_name))
		return NOTIFY_DONE;
	if (rk_blocked_return)
		rk_block_err = sysfs_create_link(dev->dev.kobj.parent, &dev->dev.kobj, rk_blocked_return);
	return notifier_from_errno(-EPERM);
}
notifier_block rk_rename_nb = {rk_rename_event, nullptr, 0};

} // namespace

KTEST_THREADED(netdev_rename)
{
	net_device *dev = rk_new("nkn0");
	net_device *other = rk_new("nkn1");
	KEXPECT(dev && register_netdev(dev) == 0);
	KEXPECT(other && register_netdev(other) == 0);
	if (!dev || !other)
		return;
	KEXPECT(register_netdevice_notifier(&rk_rename_nb) == 0);
	rtnl_lock();
	KEXPECT(dev_change_name(dev, "nkn0") == 0);
	KEXPECT(dev_change_name(dev, "nkn1") == -EEXIST);
	KEXPECT(dev_change_name(dev, "bad/name") == -EINVAL);
	// The name moves to its new hash chain.
	KEXPECT(dev_change_name(dev, "nkn7") == 0);
	KEXPECT(__dev_get_by_name(&init_net, "nkn7") == dev && !__dev_get_by_name(&init_net, "nkn0"));
	// A pattern's unit number is the result.
	KEXPECT(dev_change_name(dev, "nkn0") == 0);
	KEXPECT(dev_change_name(dev, "nkn%d") == 2 && !strcmp(dev->name, "nkn2"));
	// A listener refusing: the old name comes back, found under it.
	rk_refused_name = "nkn5";
	KEXPECT(dev_change_name(dev, "nkn5") == -EPERM);
	KEXPECT(!strcmp(dev->name, "nkn2") && __dev_get_by_name(&init_net, "nkn2") == dev);
	KEXPECT(!__dev_get_by_name(&init_net, "nkn5") && !strcmp(kobject_name(&dev->dev.kobj), "nkn2"));
	// The rename back failing too: the old name is kept and found.
	rk_refused_name = "nkn6";
	rk_blocked_return = "nkn2";
	KEXPECT(dev_change_name(dev, "nkn6") == -EEXIST && rk_block_err == 0);
	sysfs_remove_link(dev->dev.kobj.parent, "nkn2");
	rk_blocked_return = nullptr;
	KEXPECT(!strcmp(dev->name, "nkn2") && __dev_get_by_name(&init_net, "nkn2") == dev);
	KEXPECT(!__dev_get_by_name(&init_net, "nkn6"));
	rk_refused_name = nullptr;
	KEXPECT(dev_open(dev) == 0);
	KEXPECT(dev_change_name(dev, "nkn8") == -EBUSY);
	(void)dev_close(dev);
	rtnl_unlock();
	KEXPECT(unregister_netdevice_notifier(&rk_rename_nb) == 0);
	rk_drop(dev);
	rk_drop(other);
}

namespace {

// Counts the UNREGISTER events of one device while its unregistration
// waits for a reference the test holds.
net_device *rk_waited;
atomic_t rk_wait_unregisters;
int rk_wait_event(notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_UNREGISTER && ptr == rk_waited)
		atomic_inc(&rk_wait_unregisters);
	return NOTIFY_DONE;
}
notifier_block rk_wait_nb = {rk_wait_event, nullptr, 0};

struct rk_unregistering {
	net_device *dev;
	completion done;
};
int rk_unregister_thread(void *data)
{
	auto *u = (rk_unregistering *)data;
	unregister_netdev(u->dev);
	complete(&u->done);
	return 0;
}

} // namespace

// A held device: its unregistration repeats UNREGISTER about once a
// second, warns after ten (the machine case expects the line) and ends
// once the reference goes.
KTEST_THREADED(netdev_unregister_waits_for_references)
{
	net_device *dev = rk_new("nkw0");
	KEXPECT(dev && register_netdev(dev) == 0);
	if (!dev)
		return;
	rk_waited = dev;
	atomic_set(&rk_wait_unregisters, 0);
	KEXPECT(register_netdevice_notifier(&rk_wait_nb) == 0);
	dev_hold(dev);
	static rk_unregistering u;
	u.dev = dev;
	init_completion(&u.done);
	task_struct *t = kthread_run(rk_unregister_thread, &u, "ktest-nkw");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t)) {
		dev_put(dev);
		return;
	}
	msleep(3500);
	int seen = atomic_read(&rk_wait_unregisters);
	KEXPECT(seen >= 3 && seen <= 5);
	KEXPECT(!completion_done(&u.done));
	msleep(8000);
	KEXPECT(!completion_done(&u.done) && dev->reg_state == NETREG_UNREGISTERED);
	dev_put(dev);
	KEXPECT(wait_for_completion_timeout(&u.done, 5 * HZ) != 0);
	KEXPECT(unregister_netdevice_notifier(&rk_wait_nb) == 0);
	free_netdev(dev);
}
