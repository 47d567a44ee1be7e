// The VLAN facility: groups of VLAN devices per real device, registering
// and removing VLAN devices, following the events of real devices, the
// VLAN ioctl, the per-namespace state and start-up.
#include "vorix/if_vlan.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Creates, tracks and removes VLAN devices on top of real devices. The ioctl goes through
// register_vlan_device, which names and fills a device, to register_vlan_dev, which enters it in
// the real device's group; unregister_vlan_dev undoes that and drops the group with its last
// device. The notifier walks a group to pass the real device's state, address, MTU and features on
// to its VLAN devices. Changes to groups need RTNL, while lookups may run under RCU, so groups are
// freed after a grace period.
extern "C" void vlan_ioctl_set(int (*hook)(struct net *net, void *arg));

const char vlan_fullname[] = "802.1Q VLAN Support";
const char vlan_version[] = "1.8";
// Filled in through vlan_net_ops when that is registered. vlan_pernet finds the namespace's state
// by it, so it has no use before then.
int vlan_net_id;

// Copies carrier and dormant state from the real device to the VLAN device. Each is touched only
// if it differs, so a repeated call raises no further link events.
static void vlan_transfer_operstate(const net_device *dev, net_device *vlandev)
{
	if (netif_carrier_ok(dev)) {
		if (!netif_carrier_ok(vlandev))
			netif_carrier_on(vlandev);
	} else if (netif_carrier_ok(vlandev)) {
		netif_carrier_off(vlandev);
	}
	if (netif_dormant(dev)) {
		if (!test_and_set_bit(__LINK_STATE_DORMANT, &vlandev->state))
			linkwatch_fire_event(vlandev);
	} else if (test_and_clear_bit(__LINK_STATE_DORMANT, &vlandev->state)) {
		linkwatch_fire_event(vlandev);
	}
}

namespace {

const char vlan_credits[] = "Vorix 802.1Q tagging";

packet_type vlan_packet_type = {
	.type = __builtin_bswap16(ETH_P_8021Q),
	.dev = nullptr,
	.func = vlan_skb_recv,
	.tap_owner = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
	.gso_send_check = nullptr,
	.gso_segment = nullptr,
	.gro_receive = nullptr,
	.gro_complete = nullptr,
};

inline vlan_net *vlan_pernet(struct net *net) { return (vlan_net *)net_generic_ptr(net, vlan_net_id); }
inline bool same_ether_addr(const unsigned char *a, const unsigned char *b) { return !memcmp(a, b, ETH_ALEN); }

// Runs after the grace period, when no RCU reader can still hold the group or its arrays. Parts
// that were never allocated are null, which kfree accepts.
void vlan_rcu_free(rcu_head *rcu)
{
	vlan_dev_group *grp = container_of(rcu, vlan_dev_group, rcu);
	for (auto *array : grp->vlan_devices_arrays)
		kfree(array);
	kfree(grp);
}

// The group is visible to lookups as soon as it is hashed, still without devices. A caller that
// fails later must take it back with vlan_group_release.
vlan_dev_group *vlan_group_alloc(net_device *real_dev)
{
	auto *grp = (vlan_dev_group *)kzalloc(sizeof(vlan_dev_group), GFP_KERNEL);
	if (!grp)
		return nullptr;
	grp->real_dev = real_dev;
	hlist_add_head_rcu(&grp->hlist, &vlan_group_hash[vlan_grp_hashfn((unsigned)real_dev->ifindex)]);
	return grp;
}

// Makes sure the part of the table that holds this identifier exists, so that storing the device
// later cannot fail. The part starts zeroed, which reads as no device, and stays until the group
// is freed.
[[nodiscard]] int vlan_group_prealloc_vid(vlan_dev_group *vg, u16 vlan_id)
{
	ASSERT_RTNL();
	net_device **&slot = vg->vlan_devices_arrays[vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
	if (slot)
		return 0;
	auto **array = (net_device **)kzalloc(sizeof(net_device *) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL);
	if (!array)
		return -ENOBUFS;
	rcu_assign_pointer(slot, array);
	return 0;
}

void vlan_group_release(vlan_dev_group *grp)
{
	hlist_del_rcu(&grp->hlist);
	call_rcu(&grp->rcu, vlan_rcu_free);
}

// real_dev_addr holds the real device's address as last seen here, and comparing against it shows
// what changed. Say it was A and becomes B: a VLAN device with address B leaves the unicast list,
// one with address A joins it, and one with address C keeps its entry.
void vlan_sync_address(net_device *dev, net_device *vlandev) __requires(rtnl_mutex)
{
	vlan_device_state *vlan = vlan_dev_info(vlandev);
	if (same_ether_addr(vlan->real_dev_addr, dev->dev_addr))
		return;
	// The VLAN device's own address joins or leaves the real device's
	// unicast list as it stops or starts being the real address.
	if (!same_ether_addr(vlandev->dev_addr, vlan->real_dev_addr) && same_ether_addr(vlandev->dev_addr, dev->dev_addr))
		(void)dev_unicast_delete(dev, vlandev->dev_addr);
	if (same_ether_addr(vlandev->dev_addr, vlan->real_dev_addr) && !same_ether_addr(vlandev->dev_addr, dev->dev_addr))
		(void)dev_unicast_add(dev, vlandev->dev_addr);
	memcpy(vlan->real_dev_addr, dev->dev_addr, ETH_ALEN);
}

void vlan_own_device_event(net_device *dev, unsigned long event)
{
	switch (event) {
	case NETDEV_CHANGENAME:
		// The entry is taken out and made anew for the changed name. If that fails, only a warning
		// is given and the rename stands.
		vlan_proc_rem_dev(dev);
		if (vlan_proc_add_dev(dev) < 0)
			printk(KERN_WARNING "8021q: failed to change proc name for %s\n", dev->name);
		break;
	case NETDEV_REGISTER:
		if (vlan_proc_add_dev(dev) < 0)
			printk(KERN_WARNING "8021q: failed to add proc entry for %s\n", dev->name);
		break;
	case NETDEV_UNREGISTER:
		vlan_proc_rem_dev(dev);
		break;
	}
}

int vlan_device_event(notifier_block *, unsigned long event, void *ptr)
{
	ASSERT_RTNL();
	auto *dev = (net_device *)ptr;
	// A VLAN device can itself carry VLANs, so its own handling does not end the event: the group
	// lookup below still runs for it.
	if (is_vlan_dev(dev))
		vlan_own_device_event(dev, event);
	vlan_dev_group *grp = __vlan_find_group(dev);
	if (!grp)
		return NOTIFY_DONE;
	LIST_HEAD(list);
	for (unsigned int i = 0; i < VLAN_N_VID; i++) {
		net_device *vlandev = vlan_group_get_device(grp, (u16)i);
		if (!vlandev)
			continue;
		vlan_device_state *vlan = vlan_dev_info(vlandev);
		unsigned int flgs = vlandev->flags;
		switch (event) {
		case NETDEV_CHANGE:
			vlan_transfer_operstate(dev, vlandev);
			break;
		case NETDEV_CHANGEADDR:
			// A device that is down is skipped, so its real_dev_addr keeps the older address.
			if (flgs & IFF_UP)
				vlan_sync_address(dev, vlandev);
			break;
		case NETDEV_CHANGEMTU:
			// The MTU is only ever lowered here. With a real MTU of 1400, a VLAN device at 1500
			// drops to 1400, and one at 1300 stays.
			if (vlandev->mtu > dev->mtu)
				vlandev->mtu = dev->mtu;
			break;
		case NETDEV_FEAT_CHANGE: {
			unsigned long old = vlandev->features;
			// Bits within vlan_features follow the real device and the rest are kept. With own
			// features 110, vlan_features 011 and real features 001 in binary, the mask leaves 100
			// and the result is 101.
			vlandev->features &= ~dev->vlan_features;
			vlandev->features |= dev->features & dev->vlan_features;
			vlandev->gso_max_size = dev->gso_max_size;
			if (old != vlandev->features)
				netdev_features_change(vlandev);
			break;
		}
		case NETDEV_DOWN:
			if (!(flgs & IFF_UP))
				break;
			// With loose binding the VLAN device stays up when the real one goes down, but it
			// still takes over the link state below.
			if (!(vlan->flags & VLAN_FLAG_LOOSE_BINDING))
				(void)dev_change_flags(vlandev, flgs & ~(unsigned)IFF_UP);
			vlan_transfer_operstate(dev, vlandev);
			break;
		case NETDEV_UP:
			if (flgs & IFF_UP)
				break;
			if (!(vlan->flags & VLAN_FLAG_LOOSE_BINDING))
				(void)dev_change_flags(vlandev, flgs | IFF_UP);
			vlan_transfer_operstate(dev, vlandev);
			break;
		case NETDEV_UNREGISTER: {
			// Moving to another namespace is no end of the device.
			if (dev->reg_state != NETREG_UNREGISTERING)
				return NOTIFY_DONE;
			// Tells unregister_vlan_dev to skip its wait for each device, as the whole group is
			// going.
			grp->killall = 1;
			// Removing the last one frees the group.
			bool last = grp->nr_vlans == 1;
			unregister_vlan_dev(vlandev, &list);
			// The group must not be touched after its last device, so the loop ends here. With
			// VLANs 5 and 9, device 5 is only queued; at 9 nr_vlans is 1, and both are then
			// unregistered in one batch.
			if (last) {
				unregister_netdevice_many(&list);
				return NOTIFY_DONE;
			}
			break;
		}
		}
	}
	return NOTIFY_DONE;
}

notifier_block vlan_notifier_block = {
	.notifier_call = vlan_device_event,
	.next = nullptr,
	.priority = 0,
};

[[nodiscard]] int register_vlan_device(net_device *real_dev, u16 vlan_id) __requires(rtnl_mutex)
{
	struct net *net = dev_net(real_dev);
	// The highest identifier, 4095, is reserved by 802.1Q, so 4094 is the last one accepted.
	if (vlan_id >= VLAN_VID_MASK)
		return -ERANGE;
	int err = vlan_check_real_dev(real_dev, vlan_id);
	if (err < 0)
		return err;
	char name[IFNAMSIZ];
	// For eth0 and identifier 5 the four cases give, in order, eth0.0005, vlan5, eth0.5 and
	// vlan0005. An unknown type falls back to the last form.
	switch (vlan_pernet(net)->name_type) {
	case VLAN_NAME_TYPE_RAW_PLUS_VID:
		snprintf(name, IFNAMSIZ, "%s.%.4i", real_dev->name, vlan_id);
		break;
	case VLAN_NAME_TYPE_PLUS_VID_NO_PAD:
		snprintf(name, IFNAMSIZ, "vlan%i", vlan_id);
		break;
	case VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD:
		snprintf(name, IFNAMSIZ, "%s.%i", real_dev->name, vlan_id);
		break;
	case VLAN_NAME_TYPE_PLUS_VID:
	default:
		snprintf(name, IFNAMSIZ, "vlan%.4i", vlan_id);
		break;
	}
	net_device *new_dev = alloc_netdev_mq(sizeof(vlan_device_state), name, vlan_setup, real_dev->num_tx_queues);
	if (!new_dev)
		return -ENOBUFS;
	new_dev->real_num_tx_queues = real_dev->real_num_tx_queues;
	new_dev->nd_net = net;
	new_dev->mtu = real_dev->mtu;
	// register_vlan_dev reads the real device and the identifier from here, so both must be set
	// before it is called.
	vlan_device_state *vlan = vlan_dev_info(new_dev);
	vlan->vlan_id = vlan_id;
	vlan->real_dev = real_dev;
	vlan->dent = nullptr;
	vlan->flags = VLAN_FLAG_REORDER_HDR;
	new_dev->rtnl_link_ops = &vlan_link_ops;
	err = register_vlan_dev(new_dev);
	// A failed registration leaves the device with this function, which must free it.
	if (err < 0)
		free_netdev(new_dev);
	return err;
}

int vlan_ioctl_handler(struct net *net, void *arg)
{
	vlan_ioctl_request args;
	if (copy_from_user(&args, arg, sizeof(args)))
		return -EFAULT;
	// The names come from user space and may lack a terminator, so one is forced before they are
	// used as strings.
	args.device1[sizeof(args.device1) - 1] = 0;
	args.u.device2[sizeof(args.u.device2) - 1] = 0;
	rtnl_lock();
	net_device *dev = nullptr;
	int err;
	// Commands that work on a device look it up first, so a missing device gives -ENODEV even to a
	// caller without the capability. ADD_VLAN_CMD names the real device, the others a VLAN device.
	// Setting the name type needs no device and passes through with dev null.
	switch (args.cmd) {
	case SET_VLAN_INGRESS_PRIORITY_CMD:
	case SET_VLAN_EGRESS_PRIORITY_CMD:
	case SET_VLAN_FLAG_CMD:
	case ADD_VLAN_CMD:
	case DEL_VLAN_CMD:
	case GET_VLAN_REALDEV_NAME_CMD:
	case GET_VLAN_VID_CMD:
		err = -ENODEV;
		dev = __dev_get_by_name(net, args.device1);
		if (!dev)
			goto out;
		err = -EINVAL;
		if (args.cmd != ADD_VLAN_CMD && !is_vlan_dev(dev))
			goto out;
	}
	switch (args.cmd) {
	case SET_VLAN_INGRESS_PRIORITY_CMD:
		err = -EPERM;
		if (!capable(CAP_NET_ADMIN))
			break;
		vlan_dev_set_ingress_priority(dev, args.u.skb_priority, (u16)args.vlan_qos);
		err = 0;
		break;
	case SET_VLAN_EGRESS_PRIORITY_CMD:
		err = -EPERM;
		if (!capable(CAP_NET_ADMIN))
			break;
		err = vlan_dev_set_egress_priority(dev, args.u.skb_priority, (u16)args.vlan_qos);
		break;
	case SET_VLAN_FLAG_CMD:
		err = -EPERM;
		if (!capable(CAP_NET_ADMIN))
			break;
		// The flag bits go in as the third argument either way, and vlan_qos decides their value:
		// flag 1 gives the pair 1, 1 when vlan_qos is nonzero and 0, 1 when it is zero.
		err = vlan_dev_change_flags(dev, args.vlan_qos ? args.u.flag : 0, args.u.flag);
		break;
	case SET_VLAN_NAME_TYPE_CMD:
		err = -EPERM;
		if (!capable(CAP_NET_ADMIN))
			break;
		if (args.u.name_type < VLAN_NAME_TYPE_HIGHEST) {
			// Kept per namespace and read only when a device is created, so existing names do not
			// change.
			vlan_pernet(net)->name_type = (u16)args.u.name_type;
			err = 0;
		} else {
			err = -EINVAL;
		}
		break;
	// The range is checked before the cast to u16: 65541 would otherwise turn into 5 and create
	// the wrong VLAN.
	case ADD_VLAN_CMD:
		err = -EPERM;
		if (!capable(CAP_NET_ADMIN))
			break;
		// Identifiers beyond 16 bits are out of range too, not cut.
		err = (unsigned)args.u.VID >= VLAN_VID_MASK ? -ERANGE : register_vlan_device(dev, (u16)args.u.VID);
		break;
	case DEL_VLAN_CMD:
		err = -EPERM;
		if (!capable(CAP_NET_ADMIN))
			break;
		// With no list given, the device is unregistered at once instead of being queued for a
		// batch.
		unregister_vlan_dev(dev, nullptr);
		err = 0;
		break;
	case GET_VLAN_REALDEV_NAME_CMD:
		err = 0;
		vlan_dev_get_realdev_name(dev, args.u.device2);
		if (copy_to_user(arg, &args, sizeof(args)))
			err = -EFAULT;
		break;
	case GET_VLAN_VID_CMD:
		err = 0;
		args.u.VID = vlan_dev_vlan_id(dev);
		if (copy_to_user(arg, &args, sizeof(args)))
			err = -EFAULT;
		break;
	default:
		err = -EOPNOTSUPP;
		break;
	}
out:
	rtnl_unlock();
	return err;
}

int vlan_init_net(struct net *net)
{
	vlan_pernet(net)->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
	return vlan_proc_init(net);
}

void vlan_exit_net(struct net *net) { vlan_proc_cleanup(net); }

pernet_operations vlan_net_ops = {
	.list = {},
	.init = vlan_init_net,
	.exit = vlan_exit_net,
	.exit_batch = nullptr,
	.id = &vlan_net_id,
	.size = sizeof(vlan_net),
};

} // namespace

extern "C" {

int vlan_check_real_dev(net_device *real_dev, u16 vlan_id)
{
	// The VLAN ioctl and link creation call it under RTNL.
	ASSERT_RTNL();
	const net_device_ops *ops = real_dev->netdev_ops;
	if (real_dev->features & NETIF_F_VLAN_CHALLENGED) {
		printk(KERN_INFO "8021q: VLANs not supported on %s\n", real_dev->name);
		return -EOPNOTSUPP;
	}
	// A device that filters by identifier must offer both hooks, since identifiers are added to
	// its filter and later removed again.
	if ((real_dev->features & NETIF_F_HW_VLAN_FILTER) && (!ops->ndo_vlan_rx_add_vid || !ops->ndo_vlan_rx_kill_vid)) {
		printk(KERN_INFO "8021q: Device %s has buggy VLAN hw accel\n", real_dev->name);
		return -EOPNOTSUPP;
	}
	if (__find_vlan_dev(real_dev, vlan_id))
		return -EEXIST;
	return 0;
}

// Expects the VLAN state of dev to be filled in. On failure the caller still owns dev, and a group
// made by this call is released again; a group that already existed is left alone.
int register_vlan_dev(net_device *dev)
{
	ASSERT_RTNL();
	vlan_device_state *vlan = vlan_dev_info(dev);
	net_device *real_dev = vlan->real_dev;
	const net_device_ops *ops = real_dev->netdev_ops;
	u16 vlan_id = vlan->vlan_id;
	vlan_dev_group *grp = __vlan_find_group(real_dev), *ngrp = nullptr;
	if (!grp) {
		ngrp = grp = vlan_group_alloc(real_dev);
		if (!grp)
			return -ENOBUFS;
	}
	int err = vlan_group_prealloc_vid(grp, vlan_id);
	if (err < 0)
		goto out_free_group;
	// The last step that can fail. The reference, the table entry and the count follow it, so the
	// error path has none of them to undo.
	err = register_netdevice(dev);
	if (err < 0)
		goto out_free_group;
	// Keeps the real device alive as long as the VLAN device refers to it; unregister_vlan_dev
	// drops the reference.
	dev_hold(real_dev);
	vlan_transfer_operstate(real_dev, dev);
	linkwatch_fire_event(dev);
	vlan_group_set_device(grp, vlan_id, dev);
	grp->nr_vlans++;
	// The driver is told of the group only when it is new; later VLANs join the group it already
	// has.
	if (ngrp && ops->ndo_vlan_rx_register)
		ops->ndo_vlan_rx_register(real_dev, ngrp);
	if ((real_dev->features & NETIF_F_HW_VLAN_FILTER) && ops->ndo_vlan_rx_add_vid)
		ops->ndo_vlan_rx_add_vid(real_dev, vlan_id);
	return 0;

out_free_group:
	if (ngrp)
		vlan_group_release(ngrp);
	return err;
}

// A non-null head only queues the device, and the caller must finish with
// unregister_netdevice_many. The group may be gone on return, so callers must not use it after
// removing its last device.
void unregister_vlan_dev(net_device *dev, list_head *head)
{
	ASSERT_RTNL();
	vlan_device_state *vlan = vlan_dev_info(dev);
	net_device *real_dev = vlan->real_dev;
	const net_device_ops *ops = real_dev->netdev_ops;
	u16 vlan_id = vlan->vlan_id;
	vlan_dev_group *grp = __vlan_find_group(real_dev);
	BUG_ON(!grp);
	if ((real_dev->features & NETIF_F_HW_VLAN_FILTER) && ops->ndo_vlan_rx_kill_vid)
		ops->ndo_vlan_rx_kill_vid(real_dev, vlan_id);
	// Taken out of the table before unregistering, so that new frames no longer find the device.
	vlan_group_set_device(grp, vlan_id, nullptr);
	grp->nr_vlans--;
	// Frames on other processors may still be on their way to it.
	if (!grp->killall)
		synchronize_net();
	unregister_netdevice_queue(dev, head);
	if (grp->nr_vlans == 0) {
		// The driver lets go of the group before it is released.
		if (ops->ndo_vlan_rx_register)
			ops->ndo_vlan_rx_register(real_dev, nullptr);
		vlan_group_release(grp);
	}
	// Last, because the real device and its ops are used up to this point.
	dev_put(real_dev);
}

int __init vlan_proto_init(void)
{
	printk(KERN_INFO "%s v%s %s\n", vlan_fullname, vlan_version, vlan_credits);
	int err = register_pernet_subsys(&vlan_net_ops);
	if (err < 0)
		return err;
	err = register_netdevice_notifier(&vlan_notifier_block);
	if (err < 0)
		goto err_notifier;
	err = vlan_netlink_init();
	if (err < 0)
		goto err_netlink;
	// Frames and ioctls are let in only once every step that can fail has succeeded, so the error
	// path never has to shut them out. The labels below undo the earlier steps in reverse.
	dev_add_pack(&vlan_packet_type);
	vlan_ioctl_set(vlan_ioctl_handler);
	return 0;

err_netlink:
	(void)unregister_netdevice_notifier(&vlan_notifier_block);
err_notifier:
	unregister_pernet_subsys(&vlan_net_ops);
	return err;
}

void vlan_cleanup_module(void)
{
	vlan_ioctl_set(nullptr);
	vlan_netlink_fini();
	(void)unregister_netdevice_notifier(&vlan_notifier_block);
	dev_remove_pack(&vlan_packet_type);
	// All VLAN devices must be gone by now: a group left in the hash would still be in use.
	for (auto &head : vlan_group_hash)
		BUG_ON(!hlist_empty(&head));
	unregister_pernet_subsys(&vlan_net_ops);
	// Waits for pending vlan_rcu_free callbacks, which would otherwise run after the module's code
	// is gone.
	rcu_barrier();
}

} // extern "C"

module_init(vlan_proto_init);

EXPORT_SYMBOL(register_vlan_dev);
EXPORT_SYMBOL(unregister_vlan_dev);
