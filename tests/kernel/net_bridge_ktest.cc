// Bridges and namespaces: a namespace that ends deletes its bridges as
// bridges, and a bridge with ports stays bound to its namespace.
#include "ktest_net.h"
#include "net/bridge/br_private.h"
#include "net/net_namespace.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/kobject.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched_abi.h"
#include "vorix/string.h"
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
