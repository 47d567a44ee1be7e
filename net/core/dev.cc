// Network devices: allocation, registration and unregistration, the
// per-namespace name and index hashes with their lookups, the device
// notifier chain, the protocol handlers, opening, closing and flag
// changes, the transmit and receive entries and /proc/net/dev.
#include "vorix/netdevice.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cmdline.h"
#include "vorix/ctype.h"
#include "vorix/dmaengine.h"
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/mm.h"
#include "vorix/notifier.h"
#include "vorix/pkt_sched.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/rcupdate.h"
#include "vorix/rculist.h"
#include "asm/stacktrace.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/socket_abi.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"

extern "C" {
DEFINE_RWLOCK(dev_base_lock);
// Protocol handlers by the low bits of their protocol, and the taps.
list_head ptype_base[16];
list_head ptype_all;
}

namespace {

RAW_NOTIFIER_HEAD(netdev_chain);
list_head net_todo_list __guarded_by(rtnl_mutex) = LIST_HEAD_INIT(net_todo_list);
DEFINE_SPINLOCK(ptype_lock);
int dev_boot_phase = 1;
int ifindex_counter;

constexpr unsigned NETDEV_ALIGN = 32;

unsigned int full_name_hash(const char *name, size_t len)
{
	unsigned long h = 0;
	for (size_t i = 0; i < len; i++) {
		unsigned long c = (unsigned char)name[i];
		h = (h + (c << 4) + (c >> 4)) * 11;
	}
	return (unsigned int)h;
}

hlist_head *dev_name_hash(struct net *net, const char *name)
{
	unsigned int hash = full_name_hash(name, strnlen(name, IFNAMSIZ));
	return &net->dev_name_head[(u32)(hash * 0x9e370001U) >> (32 - NETDEV_HASHBITS)];
}

hlist_head *dev_index_hash(struct net *net, int ifindex)
{
	return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

net_device *name_lookup(struct net *net, const char *name)
{
	for (hlist_node *n = dev_name_hash(net, name)->first; n; n = n->next) {
		net_device *dev = container_of(n, net_device, name_hlist);
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	}
	return nullptr;
}

net_device *index_lookup(struct net *net, int ifindex)
{
	for (hlist_node *n = dev_index_hash(net, ifindex)->first; n; n = n->next) {
		net_device *dev = container_of(n, net_device, index_hlist);
		if (dev->ifindex == ifindex)
			return dev;
	}
	return nullptr;
}

// Namespaces with a VRF identifier share one name and index space.
template <typename F> net_device *vrf_scope_lookup(struct net *net, F lookup)
{
	if (net->vrfid == VRFID_NONE)
		return lookup(net);
	struct net *n;
	list_for_each_entry(n, &net_namespace_list, list) {
		if (n->vrfid == VRFID_NONE || !n->dev_name_head)
			continue;
		if (net_device *dev = lookup(n))
			return dev;
	}
	return nullptr;
}

void list_netdevice(net_device *dev) __requires(rtnl_mutex)
{
	struct net *net = dev_net(dev);
	write_lock_bh(&dev_base_lock);
	list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
	hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
	write_unlock_bh(&dev_base_lock);
}

void unlist_netdevice(net_device *dev) __requires(rtnl_mutex)
{
	write_lock_bh(&dev_base_lock);
	list_del_rcu(&dev->dev_list);
	hlist_del_init(&dev->name_hlist);
	hlist_del_init(&dev->index_hlist);
	write_unlock_bh(&dev_base_lock);
}

// The name of a listed device changes only here, in one hold of the lock
// its list readers take.
void netdev_set_listed_name(net_device *dev, const char *name) __requires(dev_base_lock)
{
	strlcpy(dev->name, name, IFNAMSIZ);
}

int dev_new_index(struct net *net)
{
	for (;;) {
		// The count wraps to 1 in unsigned arithmetic: a signed overflow
		// would let the compiler drop the wrap from the retry loop.
		ifindex_counter = (int)((unsigned)ifindex_counter + 1);
		if (ifindex_counter <= 0)
			ifindex_counter = 1;
		if (!__dev_get_by_index(net, ifindex_counter))
			return ifindex_counter;
	}
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The pattern was checked to hold one %d and no other conversion.
int __dev_alloc_name(struct net *net, const char *name, char *buf)
{
	const char *p = strnchr(name, IFNAMSIZ - 1, '%');
	int i = 0;
	if (p) {
		if (p[1] != 'd' || strchr(p + 2, '%'))
			return -EINVAL;
		auto *inuse = (unsigned long *)__get_free_page(GFP_ATOMIC | __GFP_ZERO);
		if (!inuse)
			return -ENOMEM;
		const int max_netdevices = 8 * (int)PAGE_SIZE;
		net_device *d;
		for_each_netdev(net, d) {
			if (sscanf(d->name, name, &i) != 1)
				continue;
			if (i < 0 || i >= max_netdevices)
				continue;
			char tmp[IFNAMSIZ];
			snprintf(tmp, IFNAMSIZ, name, i);
			if (!strncmp(tmp, d->name, IFNAMSIZ))
				__set_bit(i, inuse);
		}
		for (i = 0; i < max_netdevices && test_bit(i, inuse); i++)
			;
		free_page((unsigned long)inuse);
		// Every unit is taken: a number past them is no unit at all.
		if (i == max_netdevices)
			return -ENFILE;
	}
	if (buf != name)
		snprintf(buf, IFNAMSIZ, name, i);
	if (!__dev_get_by_name(net, buf))
		return i;
	return -ENFILE;
}
#pragma GCC diagnostic pop

int dev_get_valid_name(struct net *net, const char *name, char *buf, bool fmt)
{
	if (!dev_valid_name(name))
		return -EINVAL;
	if (fmt && strchr(name, '%'))
		return __dev_alloc_name(net, name, buf);
	if (__dev_get_by_name(net, name))
		return -EEXIST;
	if (buf != name)
		strlcpy(buf, name, IFNAMSIZ);
	return 0;
}

void rollback_registered_many(list_head *head)
{
	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();
	net_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, head, unreg_list) {
		if (dev->reg_state == NETREG_UNINITIALIZED) {
			printk(KERN_DEBUG "unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
			list_del(&dev->unreg_list);
			continue;
		}
		BUG_ON(dev->reg_state != NETREG_REGISTERED);
		(void)dev_close(dev);
		unlist_netdevice(dev);
		dev->reg_state = NETREG_UNREGISTERING;
	}
	synchronize_net();
	list_for_each_entry(dev, head, unreg_list) {
		dev_shutdown(dev);
		// Packets still waiting in a backlog would outlive the device.
		(void)on_each_cpu([](void *d) { flush_backlog((net_device *)d); }, dev, 1);
		linkwatch_forget_dev(dev);
		// Listeners drop their own addresses and sysfs entries first:
		// what is left on the lists after them is leftover.
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
		dev_unicast_flush(dev);
		dev_addr_discard(dev);
		if (dev->netdev_ops->ndo_uninit)
			dev->netdev_ops->ndo_uninit(dev);
		(void)WARN_ON_AT(dev->master, "net/core/dev.cc", __LINE__);
		netdev_unregister_kobject(dev);
	}
	dev = list_first_entry(head, net_device, unreg_list);
	if (!list_empty(head))
		call_netdevice_notifiers(NETDEV_UNREGISTER_BATCH, dev);
	synchronize_net();
	list_for_each_entry(dev, head, unreg_list)
		dev_put(dev);
}

void rollback_registered(net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->unreg_list, &single);
	rollback_registered_many(&single);
}

void netdev_wait_allrefs(net_device *dev)
{
	unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
	while (atomic_read(&dev->refcnt) != 0) {
		if (time_after(jiffies, rebroadcast_time + HZ)) {
			rtnl_lock();
			call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
			// An event queued after the device was forgotten holds a
			// reference, and its work may wait behind this very caller
			// on the shared queue.
			if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
				linkwatch_run_queue();
			__rtnl_unlock();
			rebroadcast_time = jiffies;
		}
		msleep(250);
		if (time_after(jiffies, warning_time + 10 * HZ)) {
			printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
			       dev->name, atomic_read(&dev->refcnt));
			warning_time = jiffies;
		}
	}
}

} // namespace

extern "C" {

char *netdev_drivername(const net_device *dev, char *buffer, int len)
{
	if (len <= 0)
		return buffer;
	buffer[0] = 0;
	const device *parent = dev->dev.parent;
	if (!parent || !parent->driver || !parent->driver->name)
		return buffer;
	strlcpy(buffer, parent->driver->name, (size_t)len);
	return buffer;
}

int dev_valid_name(const char *name)
{
	if (*name == '\0' || strlen(name) >= IFNAMSIZ)
		return 0;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return 0;
	for (; *name; name++)
		if (*name == '/' || isspace((unsigned char)*name))
			return 0;
	return 1;
}

int dev_alloc_name(net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	int ret = __dev_alloc_name(dev_net(dev), name, buf);
	if (ret >= 0)
		strlcpy(dev->name, buf, IFNAMSIZ);
	return ret;
}

net_device *__dev_get_by_name(struct net *net, const char *name)
{
	return vrf_scope_lookup(net, [name](struct net *n) { return name_lookup(n, name); });
}

// The hash chains change under RTNL with dev_base_lock held for writing;
// a reader in an RCU section gets no reference, so the device lasts only
// as long as that section.
net_device *dev_get_by_name_rcu(struct net *net, const char *name) { return __dev_get_by_name(net, name); }

net_device *dev_get_by_name(struct net *net, const char *name)
{
	read_lock(&dev_base_lock);
	net_device *dev = __dev_get_by_name(net, name);
	if (dev)
		dev_hold(dev);
	read_unlock(&dev_base_lock);
	return dev;
}

net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	return vrf_scope_lookup(net, [ifindex](struct net *n) { return index_lookup(n, ifindex); });
}

net_device *dev_get_by_index_rcu(struct net *net, int ifindex) { return __dev_get_by_index(net, ifindex); }

net_device *dev_get_by_index(struct net *net, int ifindex)
{
	read_lock(&dev_base_lock);
	net_device *dev = __dev_get_by_index(net, ifindex);
	if (dev)
		dev_hold(dev);
	read_unlock(&dev_base_lock);
	return dev;
}

// The platform's opaque index, unique across the namespaces that share a
// VRF space. No reference: the caller holds whatever keeps the device.
net_device *dev_get_by_opqindex(int index)
{
	net_device *found = nullptr;
	read_lock(&dev_base_lock);
	struct net *net;
	list_for_each_entry(net, &net_namespace_list, list) {
		if (net->vrfid == VRFID_NONE || !net->dev_name_head)
			continue;
		net_device *dev;
		for_each_netdev(net, dev) {
			if (netdev_opqindex_hint(dev) == index) {
				found = dev;
				goto out;
			}
		}
	}
out:
	read_unlock(&dev_base_lock);
	return found;
}
EXPORT_SYMBOL(dev_get_by_opqindex);

// RTNL held.
net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	ASSERT_RTNL();
	net_device *dev;
	for_each_netdev(net, dev)
		if (dev->type == type)
			return dev;
	return nullptr;
}

net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	rtnl_lock();
	net_device *dev = __dev_getfirstbyhwtype(net, type);
	if (dev)
		dev_hold(dev);
	rtnl_unlock();
	return dev;
}

// Caller in an RCU read section (or holding RTNL); the device comes back
// held.
net_device *dev_get_by_flags(struct net *net, unsigned short if_flags, unsigned short mask)
{
	net_device *dev;
	for_each_netdev(net, dev) {
		if (((netdev_flags_hint(dev) ^ if_flags) & mask) == 0) {
			dev_hold(dev);
			return dev;
		}
	}
	return nullptr;
}

// A device that only anchors NAPI contexts for a driver without a real
// network interface; it is never registered and never freed by the core.
void init_dummy_netdev(net_device *dev)
{
	memset(dev, 0, sizeof(*dev));
	netdev_reg_state_unlisted(dev) = NETREG_DUMMY;
	atomic_set(&dev->refcnt, 1);
	INIT_LIST_HEAD(&dev->napi_list);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	set_bit(__LINK_STATE_START, &dev->state);
}

int call_netdevice_notifiers(unsigned long val, net_device *dev)
{
	ASSERT_RTNL();
	return raw_notifier_call_chain(&netdev_chain, val, dev);
}

void netdev_state_change(net_device *dev)
{
	if (dev->flags & IFF_UP) {
		call_netdevice_notifiers(NETDEV_CHANGE, dev);
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0);
	}
}

// A bonding master tells its listeners about a change of its slaves; the
// event goes out as given. RTNL held.
void netdev_bonding_change(net_device *dev, unsigned long event) { call_netdevice_notifiers(event, dev); }

int register_netdevice_notifier(notifier_block *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_register(&netdev_chain, nb);
	if (err || dev_boot_phase) {
		rtnl_unlock();
		return err;
	}
	struct net *net;
	net_device *dev, *last = nullptr;
	list_for_each_entry(net, &net_namespace_list, list) {
		if (!net->dev_name_head)
			continue;
		for_each_netdev(net, dev) {
			err = notifier_to_errno(nb->notifier_call(nb, NETDEV_REGISTER, dev));
			if (err) {
				last = dev;
				goto rollback;
			}
			if (dev->flags & IFF_UP)
				nb->notifier_call(nb, NETDEV_UP, dev);
		}
	}
	rtnl_unlock();
	return 0;
rollback:
	list_for_each_entry(net, &net_namespace_list, list) {
		if (!net->dev_name_head)
			continue;
		for_each_netdev(net, dev) {
			if (dev == last)
				goto out;
			if (dev->flags & IFF_UP) {
				nb->notifier_call(nb, NETDEV_GOING_DOWN, dev);
				nb->notifier_call(nb, NETDEV_DOWN, dev);
			}
			nb->notifier_call(nb, NETDEV_UNREGISTER, dev);
			nb->notifier_call(nb, NETDEV_UNREGISTER_BATCH, dev);
		}
	}
out:
	(void)raw_notifier_chain_unregister(&netdev_chain, nb);
	rtnl_unlock();
	return err;
}

int unregister_netdevice_notifier(notifier_block *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_unregister(&netdev_chain, nb);
	rtnl_unlock();
	return err;
}

void dev_add_pack(packet_type *pt)
{
	spin_lock_bh(&ptype_lock);
	if (pt->type == __builtin_bswap16(ETH_P_ALL))
		list_add_rcu(&pt->list, &ptype_all);
	else
		list_add_rcu(&pt->list, &ptype_base[__builtin_bswap16(pt->type) & 15]);
	spin_unlock_bh(&ptype_lock);
}

void __dev_remove_pack(packet_type *pt)
{
	list_head *head = pt->type == __builtin_bswap16(ETH_P_ALL) ? &ptype_all
								   : &ptype_base[__builtin_bswap16(pt->type) & 15];
	spin_lock_bh(&ptype_lock);
	packet_type *pt1;
	list_for_each_entry(pt1, head, list) {
		if (pt == pt1) {
			list_del_rcu(&pt->list);
			spin_unlock_bh(&ptype_lock);
			return;
		}
	}
	spin_unlock_bh(&ptype_lock);
	printk(KERN_WARNING "dev_remove_pack: %p not found.\n", pt);
}

void dev_remove_pack(packet_type *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}

void synchronize_net(void)
{
	might_sleep();
	synchronize_sched();
}

// The segmentation limit of a device being allocated, which only its
// caller reaches.
static unsigned int &gso_max_size_unpublished(net_device *dev) __no_lock_analysis { return dev->gso_max_size; }

net_device *alloc_netdev_mq(int sizeof_priv, const char *name, void (*setup)(net_device *), unsigned int queue_count)
{
	BUG_ON(strlen(name) >= IFNAMSIZ);
	size_t alloc_size = sizeof(net_device);
	if (sizeof_priv)
		alloc_size = ((alloc_size + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1)) + (size_t)sizeof_priv;
	alloc_size += NETDEV_ALIGN - 1;
	void *p = kzalloc(alloc_size, GFP_KERNEL);
	if (!p) {
		printk(KERN_ERR "alloc_netdev: Unable to allocate device.\n");
		return nullptr;
	}
	auto *tx = (netdev_queue *)kzalloc(sizeof(netdev_queue) * queue_count, GFP_KERNEL);
	if (!tx) {
		printk(KERN_ERR "alloc_netdev: Unable to allocate tx qdiscs.\n");
		kfree(p);
		return nullptr;
	}
	auto *dev = (net_device *)(((unsigned long)p + NETDEV_ALIGN - 1) & ~(unsigned long)(NETDEV_ALIGN - 1));
	dev->padded = (unsigned short)((char *)dev - (char *)p);
	dev->dev_addr = dev->perm_addr;
	if (dev_addr_init(dev)) {
		kfree(tx);
		kfree(p);
		return nullptr;
	}
	dev_net_unpublished(dev) = &init_net;
	dev->_tx = tx;
	dev->num_tx_queues = queue_count;
	dev->real_num_tx_queues = queue_count;
	for (unsigned int i = 0; i < queue_count; i++)
		tx[i].dev = dev;
	dev->rx_queue.dev = dev;
	gso_max_size_unpublished(dev) = 65536;
	dev->gso_max_segs = 65535;
	INIT_LIST_HEAD(&dev->napi_list);
	INIT_LIST_HEAD(&dev->unreg_list);
	INIT_LIST_HEAD(&dev->todo_list);
	INIT_LIST_HEAD(&dev->dev_list);
	INIT_LIST_HEAD(&dev->link_watch_list);
	INIT_HLIST_NODE(&dev->name_hlist);
	INIT_HLIST_NODE(&dev->index_hlist);
	dev->priv_flags = IFF_XMIT_DST_RELEASE;
	setup(dev);
	strcpy(dev->name, name);
	return dev;
}

void free_netdev(net_device *dev)
{
	kfree(dev->_tx);
	dev->_tx = nullptr;
	// The driver's contexts are linked to the device and may still hold
	// packets being merged.
	napi_struct *napi, *n;
	list_for_each_entry_safe(napi, n, &dev->napi_list, dev_list)
		netif_napi_del(napi);
	if (netdev_reg_state_unlisted(dev) == NETREG_UNINITIALIZED) {
		dev_addr_flush(dev);
		kfree(netdev_ifalias_unlisted(dev));
		kfree((char *)dev - dev->padded);
		return;
	}
	BUG_ON(netdev_reg_state_unlisted(dev) != NETREG_UNREGISTERED);
	netdev_reg_state_unlisted(dev) = NETREG_RELEASED;
	// The sysfs object may outlive the device's listing: its release
	// frees the memory.
	put_device(&dev->dev);
}

// Device features changed (by a driver or a settings request).
void netdev_features_change(net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

// A queue of a device not yet registered: nothing transmits on it.
static void netdev_queue_init_unseen(netdev_queue *txq) __no_lock_analysis
{
	spin_lock_init(&txq->_xmit_lock);
	txq->xmit_lock_owner = -1;
}

int register_netdevice(net_device *dev)
{
	struct net *net = dev_net(dev);
	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();
	might_sleep();
	BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
	BUG_ON(!net);

	spin_lock_init(&dev->tx_global_lock);
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netdev_queue_init_unseen(&dev->_tx[i]);
	netdev_queue_init_unseen(&dev->rx_queue);
	dev->iflink = -1;

	int ret = 0;
	if (dev->netdev_ops->ndo_init) {
		ret = dev->netdev_ops->ndo_init(dev);
		if (ret) {
			if (ret > 0)
				ret = -EIO;
			return ret;
		}
	}
	ret = dev_get_valid_name(net, dev->name, dev->name, false);
	if (ret)
		goto err_uninit;
	dev->ifindex = dev_new_index(net);
	if (dev->iflink == -1)
		dev->iflink = dev->ifindex;

	if ((dev->features & NETIF_F_HW_CSUM) && (dev->features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		printk(KERN_NOTICE "%s: mixed HW and IP checksum settings.\n", dev->name);
		dev->features &= ~(unsigned long)(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	if ((dev->features & NETIF_F_NO_CSUM) && (dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		printk(KERN_NOTICE "%s: mixed no checksumming and other settings.\n", dev->name);
		dev->features &= ~(unsigned long)(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM);
	}
	dev->features = netdev_fix_features(dev->features, dev->name);
	if (dev->features & NETIF_F_SG)
		dev->features |= NETIF_F_GSO;

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
	if (ret)
		goto err_uninit;
	ret = netdev_register_kobject(dev);
	if (ret)
		goto err_uninit;

	dev->reg_state = NETREG_REGISTERED;
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	dev_init_scheduler(dev);
	dev_hold(dev);
	list_netdevice(dev);

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
	if (ret) {
		rollback_registered(dev);
		// Listeners that took a reference at REGISTER drop it from RCU
		// callbacks, and the caller frees the device next.
		rcu_barrier();
		dev->reg_state = NETREG_UNREGISTERED;
	}
	rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U);
	return ret;

err_uninit:
	if (dev->netdev_ops->ndo_uninit)
		dev->netdev_ops->ndo_uninit(dev);
	return ret;
}

int register_netdev(net_device *dev)
{
	rtnl_lock();
	int err = 0;
	if (strchr(dev->name, '%'))
		err = dev_alloc_name(dev, dev->name);
	if (err >= 0)
		err = register_netdevice(dev);
	rtnl_unlock();
	return err < 0 ? err : 0;
}

void unregister_netdevice_queue(net_device *dev, list_head *head)
{
	ASSERT_RTNL();
	if (head) {
		list_move_tail(&dev->unreg_list, head);
	} else {
		rollback_registered(dev);
		list_add_tail(&dev->todo_list, &net_todo_list);
	}
}

void unregister_netdevice_many(list_head *head)
{
	if (list_empty(head))
		return;
	rollback_registered_many(head);
	net_device *dev;
	list_for_each_entry(dev, head, unreg_list)
		list_add_tail(&dev->todo_list, &net_todo_list);
}

void unregister_netdev(net_device *dev)
{
	rtnl_lock();
	unregister_netdevice_queue(dev, nullptr);
	rtnl_unlock();
}

void netdev_run_todo(void)
{
	LIST_HEAD(list);
	list_splice_init(&net_todo_list, &list);
	__rtnl_unlock();
	while (!list_empty(&list)) {
		net_device *dev = list_first_entry(&list, net_device, todo_list);
		list_del(&dev->todo_list);
		int &reg_state = netdev_reg_state_unlisted(dev);
		if (unlikely(reg_state != NETREG_UNREGISTERING)) {
			printk(KERN_ERR "network todo '%s' but state %d\n", dev->name, reg_state);
			dump_stack();
			continue;
		}
		reg_state = NETREG_UNREGISTERED;
		netdev_wait_allrefs(dev);
		// A protocol that kept its per-device data would free it after
		// the device.
		(void)WARN_ON_AT(dev->ip_ptr, "net/core/dev.cc", __LINE__);
		if (dev->destructor)
			dev->destructor(dev);
	}
}

unsigned int dev_get_flags(const net_device *dev)
{
	unsigned int flags = (netdev_flags_hint(dev) & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
			     (netdev_gflags_snapshot(dev) & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}

int dev_open(net_device *dev)
{
	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		return 0;
	if (!netif_device_present(dev))
		return -ENODEV;
	int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
	if (ret)
		return ret;
	set_bit(__LINK_STATE_START, &dev->state);
	const net_device_ops *ops = dev->netdev_ops;
	if (ops->ndo_validate_addr)
		ret = ops->ndo_validate_addr(dev);
	if (!ret && ops->ndo_open)
		ret = ops->ndo_open(dev);
	if (ret) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return ret;
	}
	dev->flags |= IFF_UP;
	// While a device is up, receive copies may go to the DMA engine.
	dmaengine_get();
	// Also a driver with only a multicast-list hook gets its filters.
	dev_set_rx_mode(dev);
	dev_activate(dev);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return 0;
}

int dev_close(net_device *dev)
{
	ASSERT_RTNL();
	might_sleep();
	if (!(dev->flags & IFF_UP))
		return 0;
	call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
	clear_bit(__LINK_STATE_START, &dev->state);
	dev_deactivate(dev);
	if (dev->netdev_ops->ndo_stop)
		dev->netdev_ops->ndo_stop(dev);
	dev->flags &= ~IFF_UP;
	call_netdevice_notifiers(NETDEV_DOWN, dev);
	dmaengine_put();
	return 0;
}

int dev_change_flags(net_device *dev, unsigned int flags)
{
	ASSERT_RTNL();
	unsigned int old_flags = dev->flags;
	dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
			       IFF_AUTOMEDIA)) |
		     (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
	if ((old_flags ^ flags) & IFF_MULTICAST)
		dev_change_rx_flags(dev, IFF_MULTICAST);
	dev_set_rx_mode(dev);
	int ret = 0;
	if ((old_flags ^ flags) & IFF_UP) {
		ret = (old_flags & IFF_UP) ? dev_close(dev) : dev_open(dev);
		if (!ret)
			dev_set_rx_mode(dev);
	}
	// Listeners hear of the change before the promiscuous and
	// all-multicast requests are applied.
	if (dev->flags & IFF_UP && ((old_flags ^ dev->flags) & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE)))
		call_netdevice_notifiers(NETDEV_CHANGE, dev);
	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		dev->gflags ^= IFF_PROMISC;
		(void)dev_set_promiscuity(dev, inc);
	}
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
		dev->gflags ^= IFF_ALLMULTI;
		(void)dev_set_allmulti(dev, inc);
	}
	// Going up or down, and the running state an open brings, were told
	// by the up and down events already.
	unsigned int changes = (old_flags ^ dev->flags) & ~(IFF_UP | IFF_RUNNING);
	if (changes)
		rtmsg_ifinfo(RTM_NEWLINK, dev, changes);
	return ret;
}

int dev_set_mtu(net_device *dev, int new_mtu)
{
	if ((unsigned)new_mtu == dev->mtu)
		return 0;
	if (new_mtu < 0)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = 0;
	if (dev->netdev_ops->ndo_change_mtu)
		err = dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
	else
		dev->mtu = (unsigned)new_mtu;
	if (!err && dev->flags & IFF_UP)
		call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
	return err;
}

// Moves the device to its name's hash chain. A reader walking the old
// chain must be done with it before the device is linked into the new one.
static void netdev_rehash_name(net_device *dev)
{
	write_lock_bh(&dev_base_lock);
	hlist_del_init_rcu(&dev->name_hlist);
	write_unlock_bh(&dev_base_lock);
	synchronize_net();
	write_lock_bh(&dev_base_lock);
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(dev_net(dev), dev->name));
	write_unlock_bh(&dev_base_lock);
}

int dev_change_name(net_device *dev, const char *newname)
{
	ASSERT_RTNL();
	BUG_ON(!dev_net(dev));
	if (dev->flags & IFF_UP)
		return -EBUSY;
	if (!strncmp(newname, dev->name, IFNAMSIZ))
		return 0;
	char oldname[IFNAMSIZ];
	memcpy(oldname, dev->name, IFNAMSIZ);
	char buf[IFNAMSIZ];
	// A pattern's unit number is the result.
	int ret = dev_get_valid_name(dev_net(dev), newname, buf, true);
	if (ret < 0)
		return ret;
	write_lock_bh(&dev_base_lock);
	netdev_set_listed_name(dev, buf);
	write_unlock_bh(&dev_base_lock);
rollback: {
	int err = device_rename(&dev->dev, dev->name);
	if (err) {
		write_lock_bh(&dev_base_lock);
		netdev_set_listed_name(dev, oldname);
		write_unlock_bh(&dev_base_lock);
		// Rolling back, the device sits in the refused name's chain:
		// it must be found under the name it keeps.
		if (ret < 0)
			netdev_rehash_name(dev);
		return err;
	}
	netdev_rehash_name(dev);
	err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
	if (err) {
		if (ret >= 0) {
			// A listener refused: the old name comes back.
			ret = err;
			write_lock_bh(&dev_base_lock);
			netdev_set_listed_name(dev, oldname);
			write_unlock_bh(&dev_base_lock);
			goto rollback;
		}
		printk(KERN_ERR "%s: name change rollback failed: %d.\n", dev->name, err);
	}
}
	return ret;
}

int dev_set_alias(net_device *dev, const char *alias, size_t len)
{
	ASSERT_RTNL();
	if (len >= IFALIASZ)
		return -EINVAL;
	if (!len) {
		kfree(dev->ifalias);
		dev->ifalias = nullptr;
		return 0;
	}
	auto *a = (char *)krealloc(dev->ifalias, len + 1, GFP_KERNEL);
	if (!a)
		return -ENOMEM;
	dev->ifalias = a;
	memcpy(a, alias, len);
	a[len] = 0;
	return (int)len;
}

int dev_change_net_namespace(net_device *dev, struct net *net, const char *pat)
{
	ASSERT_RTNL();
	if (dev->features & NETIF_F_NETNS_LOCAL)
		return -EINVAL;
	if (dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	if (net_eq(dev_net(dev), net))
		return 0;
	// Namespaces of the VRF space share their names, so the device may
	// find itself there.
	if (__dev_get_by_name(net, dev->name)) {
		if (!pat)
			return -EEXIST;
		// The new name must be free where the device goes, not where it is.
		char buf[IFNAMSIZ];
		if (dev_get_valid_name(net, pat, buf, true) < 0)
			return -EEXIST;
		// Still listed: a reader under dev_base_lock must not see the
		// name half copied.
		write_lock_bh(&dev_base_lock);
		netdev_set_listed_name(dev, buf);
		write_unlock_bh(&dev_base_lock);
	}
	(void)dev_close(dev);
	unlist_netdevice(dev);
	synchronize_net();
	dev_shutdown(dev);
	// The old namespace's link listeners hear of the departure from the
	// routing netlink listener, once; routes cached through the device go
	// with the old namespace.
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	call_netdevice_notifiers(NETDEV_UNREGISTER_BATCH, dev);
	netdev_unregister_kobject(dev);
	dev_unicast_flush(dev);
	dev_addr_discard(dev);
	dev->nd_net = net;
	if (__dev_get_by_index(net, dev->ifindex)) {
		// A device that was its own link stays so under the new index.
		bool own_link = dev->iflink == dev->ifindex;
		dev->ifindex = dev_new_index(net);
		if (own_link)
			dev->iflink = dev->ifindex;
	}
	if (netdev_register_kobject(dev))
		printk(KERN_WARNING "%s: not shown in sysfs after the namespace move\n", dev->name);
	list_netdevice(dev);
	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U);
	synchronize_net();
	return 0;
}

// The VRF move: the device keeps its name, index and sysfs entries, and
// no link message is sent.
int dev_change_net_namespace_nosysfs(net_device *dev, struct net *net)
{
	ASSERT_RTNL();
	if (dev->features & NETIF_F_NETNS_LOCAL)
		return -EINVAL;
	if (dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	if (net_eq(dev_net(dev), net))
		return 0;
	(void)dev_close(dev);
	unlist_netdevice(dev);
	synchronize_net();
	dev_shutdown(dev);
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	dev_addr_discard(dev);
	dev->nd_net = net;
	list_netdevice(dev);
	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	synchronize_net();
	return 0;
}

int dev_set_mac_address(net_device *dev, struct sockaddr *sa)
{
	const net_device_ops *ops = dev->netdev_ops;
	if (!ops->ndo_set_mac_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = ops->ndo_set_mac_address(dev, sa);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}

int netdev_set_master(net_device *slave, net_device *master)
{
	ASSERT_RTNL();
	net_device *old = slave->master;
	if (master) {
		if (old)
			return -EBUSY;
		dev_hold(master);
	}
	WRITE_ONCE(slave->master, master);
	// Receivers may still see the old master until they are done.
	synchronize_net();
	if (old)
		dev_put(old);
	if (master)
		slave->flags |= IFF_SLAVE;
	else
		slave->flags &= ~IFF_SLAVE;
	rtmsg_ifinfo(RTM_NEWLINK, slave, IFF_SLAVE);
	return 0;
}

// Forwarding and bridging pass frames on unchanged: merged receives
// would be sent out larger than they came.
void dev_disable_lro(net_device *dev)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (ops && ops->get_flags && ops->set_flags) {
		u32 flags = ops->get_flags(dev);
		if (flags & ETH_FLAG_LRO)
			(void)ops->set_flags(dev, flags & ~(u32)ETH_FLAG_LRO);
	}
	(void)WARN_ON_AT(dev->features & NETIF_F_LRO, "net/core/dev", __LINE__);
}

void dev_promisc_mf(net_device *dev, signed char value)
{
	spin_guard_bh g(&dev->addr_list_lock);
	dev->uc_promisc = value;
}
EXPORT_SYMBOL(dev_promisc_mf);

void dev_load(struct net *net, const char *name)
{
	rcu_read_lock();
	net_device *dev = __dev_get_by_name(net, name);
	rcu_read_unlock();
	if (dev)
		return;
	int no_module = -ENOENT;
	if (capable(CAP_NET_ADMIN))
		no_module = request_module("netdev-%s", name);
	if (no_module && capable(CAP_SYS_MODULE)) {
		if (!request_module("%s", name))
			printk(KERN_ERR "Loading kernel module for a network device with CAP_SYS_MODULE (deprecated).  "
					"Use CAP_NET_ADMIN and alias netdev-%s instead\n",
			       name);
	}
}

// Queue counters folded into the device's: left alone while every queue
// is still at zero, so that a driver counting in stats itself keeps its
// figures.
void dev_txq_stats_fold(const net_device *dev, net_device_stats *stats)
{
	unsigned long tx_bytes = 0, tx_packets = 0, tx_dropped = 0;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		tx_bytes += dev->_tx[i].tx_bytes;
		tx_packets += dev->_tx[i].tx_packets;
		tx_dropped += dev->_tx[i].tx_dropped;
	}
	if (tx_bytes || tx_packets || tx_dropped) {
		stats->tx_bytes = tx_bytes;
		stats->tx_packets = tx_packets;
		stats->tx_dropped = tx_dropped;
	}
}

const net_device_stats *dev_get_stats(net_device *dev)
{
	if (dev->netdev_ops->ndo_get_stats)
		return dev->netdev_ops->ndo_get_stats(dev);
	dev_txq_stats_fold(dev, &dev->stats);
	return &dev->stats;
}

// "netdev=irq,base,mem_start,mem_end,name": resources for a device that
// cannot probe them, picked up by name when its driver sets it up.
namespace {
constexpr int NETDEV_BOOT_SETUP_MAX = 8;
struct netdev_boot_setup_slot {
	char name[IFNAMSIZ];
	unsigned long mem_start, mem_end, base_addr;
	unsigned int irq;
};
netdev_boot_setup_slot dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

static bool boot_slot_free(const netdev_boot_setup_slot &s) { return s.name[0] == '\0' || s.name[0] == ' '; }
} // namespace

static int netdev_boot_setup_add(const char *name, unsigned int irq, unsigned long base, unsigned long mem_start,
			  unsigned long mem_end)
{
	for (auto &s : dev_boot_setup) {
		if (!boot_slot_free(s))
			continue;
		memset(s.name, 0, sizeof(s.name));
		strlcpy(s.name, name, IFNAMSIZ);
		s.irq = irq;
		s.base_addr = base;
		s.mem_start = mem_start;
		s.mem_end = mem_end;
		return 1;
	}
	return 0;
}

int netdev_boot_setup(char *str)
{
	int ints[5];
	str = get_options(str, 5, ints);
	if (!str || !*str)
		return 0;
	// Missing numbers are 0.
	unsigned long v[4] = {};
	for (int i = 0; i < 4 && i < ints[0]; i++)
		v[i] = (unsigned long)(unsigned int)ints[i + 1];
	return netdev_boot_setup_add(str, (unsigned int)v[0], v[1], v[2], v[3]);
}

int netdev_boot_setup_check(net_device *dev)
{
	for (const auto &s : dev_boot_setup) {
		if (!boot_slot_free(s) && !strncmp(dev->name, s.name, IFNAMSIZ)) {
			dev->irq = s.irq;
			dev->base_addr = s.base_addr;
			dev->mem_start = s.mem_start;
			dev->mem_end = s.mem_end;
			return 1;
		}
	}
	return 0;
}

// For probe loops over numbered names: 1 when the name is already a
// device, else the base address given for it at boot, else 0.
unsigned long netdev_boot_base(const char *prefix, int unit)
{
	char name[IFNAMSIZ];
	snprintf(name, sizeof(name), "%s%d", prefix, unit);
	if (__dev_get_by_name(&init_net, name))
		return 1;
	for (const auto &s : dev_boot_setup)
		if (!boot_slot_free(s) && !strncmp(name, s.name, IFNAMSIZ))
			return s.base_addr;
	return 0;
}

// One page for a driver's receive fragments (skb_add_rx_frag).
page *__netdev_alloc_page(net_device *, gfp_t gfp_mask) { return alloc_pages(gfp_mask, 0); }

} // extern "C"

__setup("netdev=", netdev_boot_setup);

namespace {

void *dev_seq_start(seq_file *seq, loff_t *pos) __acquires_shared(dev_base_lock)
{
	auto *net = ((seq_net_private *)seq->private_)->net;
	read_lock(&dev_base_lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	loff_t off = 1;
	net_device *dev;
	for_each_netdev(net, dev)
		if (off++ == *pos)
			return dev;
	return nullptr;
}

void *dev_seq_next(seq_file *seq, void *v, loff_t *pos)
{
	auto *net = ((seq_net_private *)seq->private_)->net;
	++*pos;
	list_head *next = v == SEQ_START_TOKEN ? net->dev_base_head.next : ((net_device *)v)->dev_list.next;
	return next == &net->dev_base_head ? nullptr : list_entry(next, net_device, dev_list);
}

void dev_seq_stop(seq_file *, void *) __releases_shared(dev_base_lock) { read_unlock(&dev_base_lock); }

int dev_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
			      "fifo colls carrier compressed\n");
		return 0;
	}
	auto *dev = (net_device *)v;
	const net_device_stats *s = dev_get_stats(dev);
	seq_printf(seq,
		   "%6s:%8llu %7llu %4lu %4lu %4lu %5lu %10lu %9lu %8llu %7llu %4lu %4lu %4lu %5lu %7lu %10lu %3u %8u %8u %8u\n",
		   dev->name, (unsigned long long)s->rx_bytes, (unsigned long long)s->rx_packets, s->rx_errors,
		   s->rx_dropped + s->rx_missed_errors, s->rx_fifo_errors,
		   s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors, s->rx_compressed,
		   s->multicast, (unsigned long long)s->tx_bytes, (unsigned long long)s->tx_packets, s->tx_errors,
		   s->tx_dropped, s->tx_fifo_errors, s->collisions,
		   s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors,
		   s->tx_compressed, (unsigned)dev_net(dev)->vrfid, netdev_platform_attr1_hint(dev),
		   netdev_platform_attr2_hint(dev), (unsigned)dev->needed_headroom);
	return 0;
}

const seq_operations dev_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_seq_show,
};

int dev_seq_open(inode *inode, file *file) { return seq_open_net(inode, file, &dev_seq_ops, sizeof(seq_net_private)); }

constexpr file_operations dev_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_seq_open,
	.release = seq_release_net,
};

int netdev_init(struct net *net)
{
	INIT_LIST_HEAD(&net->dev_base_head);
	net->dev_name_head = (hlist_head *)kzalloc(sizeof(hlist_head) * NETDEV_HASHENTRIES, GFP_KERNEL);
	net->dev_index_head = (hlist_head *)kzalloc(sizeof(hlist_head) * NETDEV_HASHENTRIES, GFP_KERNEL);
	if (!net->dev_name_head || !net->dev_index_head) {
		kfree(net->dev_name_head);
		kfree(net->dev_index_head);
		net->dev_name_head = net->dev_index_head = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void netdev_exit(struct net *net)
{
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
	net->dev_name_head = net->dev_index_head = nullptr;
}

pernet_operations netdev_net_ops = {
	.list = {},
	.init = netdev_init,
	.exit = netdev_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// /proc/net/softnet_stat: one line per online processor.
void *softnet_seq_start(seq_file *, loff_t *pos)
{
	while (*pos < NR_CPUS && !cpu_online((unsigned)*pos))
		++*pos;
	return *pos < NR_CPUS ? netdev_rx_stat_of((int)*pos) : nullptr;
}

void *softnet_seq_next(seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return softnet_seq_start(seq, pos);
}

void softnet_seq_stop(seq_file *, void *) {}

int softnet_seq_show(seq_file *seq, void *v)
{
	const netif_rx_stats *s = (const netif_rx_stats *)v;
	seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x\n", s->total, s->dropped, s->time_squeeze, 0, 0, 0,
		   0, 0, s->cpu_collision);
	return 0;
}

constexpr seq_operations softnet_seq_ops = {
	.start = softnet_seq_start,
	.stop = softnet_seq_stop,
	.next = softnet_seq_next,
	.show = softnet_seq_show,
};

int softnet_seq_open(inode *, file *file) { return seq_open(file, &softnet_seq_ops); }

constexpr file_operations softnet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = softnet_seq_open,
	.release = seq_release,
};

// /proc/net/ptype: the taps, then the protocol handlers, of this namespace.
void ptype_show_one(seq_file *seq, struct net *net, const packet_type *pt)
{
	if (pt->dev && !net_eq(dev_net(pt->dev), net))
		return;
	if (pt->type == __builtin_bswap16(ETH_P_ALL))
		seq_puts(seq, "ALL ");
	else
		seq_printf(seq, "%04x", __builtin_bswap16(pt->type));
	seq_printf(seq, " %-8s %pF\n", pt->dev ? pt->dev->name : "", (void *)pt->func);
}

int ptype_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_; // single_open_net passes the namespace
	seq_puts(seq, "Type Device      Function\n");
	const packet_type *pt;
	rcu_read_lock();
	list_for_each_entry(pt, &ptype_all, list)
		ptype_show_one(seq, net, pt);
	for (const auto &l : ptype_base)
		list_for_each_entry(pt, &l, list)
			ptype_show_one(seq, net, pt);
	rcu_read_unlock();
	return 0;
}

int ptype_seq_open(inode *inode, file *file) { return single_open_net(inode, file, ptype_seq_show); }

constexpr file_operations ptype_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ptype_seq_open,
	.release = single_release_net,
};

int dev_proc_net_init(struct net *net)
{
	if (!proc_net_fops_create(net, "dev", 0444, &dev_seq_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(net, "softnet_stat", 0444, &softnet_seq_fops)) {
		proc_net_remove(net, "dev");
		return -ENOMEM;
	}
	if (!proc_net_fops_create(net, "ptype", 0444, &ptype_seq_fops)) {
		proc_net_remove(net, "softnet_stat");
		proc_net_remove(net, "dev");
		return -ENOMEM;
	}
	return 0;
}

void dev_proc_net_exit(struct net *net)
{
	proc_net_remove(net, "ptype");
	proc_net_remove(net, "softnet_stat");
	proc_net_remove(net, "dev");
}

pernet_operations dev_proc_ops = {
	.list = {},
	.init = dev_proc_net_init,
	.exit = dev_proc_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" {

// A dying namespace's movable devices go back to the initial namespace;
// the batch hook below removes the rest.
void default_device_exit(struct net *net)
{
	rtnl_lock();
	net_device *dev, *aux;
	list_for_each_entry_safe(dev, aux, &net->dev_base_head, dev_list) {
		if (dev->features & NETIF_F_NETNS_LOCAL || dev->rtnl_link_ops)
			continue;
		char fb_name[IFNAMSIZ];
		snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
		int err = dev_change_net_namespace(dev, &init_net, fb_name);
		if (err) {
			printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", "default_device_exit", dev->name,
			       err);
			BUG();
		}
	}
	rtnl_unlock();
}

// Unregistered in reverse order of registration, across all the dying
// namespaces at once.
void default_device_exit_batch(list_head *net_list)
{
	LIST_HEAD(kill);
	struct net *net;
	net_device *dev;
	rtnl_lock();
	list_for_each_entry(net, net_list, exit_list) {
		list_for_each_entry_reverse(dev, &net->dev_base_head, dev_list) {
			if (dev->rtnl_link_ops)
				dev->rtnl_link_ops->dellink(dev, &kill);
			else
				unregister_netdevice_queue(dev, &kill);
		}
	}
	unregister_netdevice_many(&kill);
	rtnl_unlock();
}

} // extern "C"

namespace {

pernet_operations default_device_ops = {
	.list = {},
	.init = nullptr,
	.exit = default_device_exit,
	.exit_batch = default_device_exit_batch,
	.id = nullptr,
	.size = 0,
};

int __init net_dev_init()
{
	BUG_ON(!dev_boot_phase);
	if (netdev_kobject_init())
		return -ENOMEM;
	if (register_pernet_subsys(&dev_proc_ops))
		return -ENOMEM;
	INIT_LIST_HEAD(&ptype_all);
	for (auto &l : ptype_base)
		INIT_LIST_HEAD(&l);
	if (register_pernet_subsys(&netdev_net_ops))
		return -ENOMEM;
	dev_boot_phase = 0;
	if (register_pernet_device(&loopback_net_ops))
		return -ENOMEM;
	if (register_pernet_device(&default_device_ops))
		return -ENOMEM;
	return 0;
}

} // namespace

subsys_initcall(net_dev_init);
