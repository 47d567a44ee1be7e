// The class "net": every registered device under /sys/class/net/<name>
// with its configuration attributes and counters, visible only inside its
// own network namespace.
#include "vorix/netdevice.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/kobject.h"
#include "vorix/nsproxy.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/wireless.h"

namespace {

// Shows network devices in sysfs: reads and writes of a device's files arrive at small show and
// store functions, which find the net_device around the embedded device and pass through a few
// shared helpers. Plain fields and counters are read under dev_base_lock, while stores, link
// settings, the alias and wireless statistics need RTNL and restart the system call if it is busy.
// Macros generate most of the show functions together with their attributes. The class object ties
// attributes, uevents, namespace tagging and the final release together, and registering a device
// attaches its attribute groups before adding it.
net_device *to_net_dev(device *d) { return container_of(d, net_device, dev); }
// The registration states are ordered, so the comparison accepts a device up to and including the
// registered state and refuses one whose unregistration has begun.
bool dev_isalive(const net_device *dev) { return netdev_reg_state_hint(dev) <= NETREG_REGISTERED; }

// RTNL is taken only if free; otherwise the system call is repeated, as
// unregistration removes these files with RTNL held.
int rtnl_or_restart() __try_acquires(0, rtnl_mutex)
{
	// Waiting here could deadlock: the unregistering task holds RTNL while it waits for the
	// running file operations to end, and this operation would be waiting for RTNL.
	if (rtnl_trylock())
		return 0;
	// The restart code is acted on only on the signal path out of the system call, so the pending
	// flag is raised to send the task that way although no signal is queued. User space doesn't
	// see the error; the call simply runs again.
	set_tsk_thread_flag(current, THR_SIGPENDING);
	return -ERESTARTNOINTR;
}

// Prints one value with the device held in place by dev_base_lock. The state is tested after the
// lock is taken, so format runs only on a device that is still alive; otherwise the read fails
// with -EINVAL. As format runs under a spinning lock, it must not sleep.
template <typename F> ssize_t netdev_show(device *d, char *buf, F format)
{
	net_device *dev = to_net_dev(d);
	ssize_t ret = -EINVAL;
	read_lock(&dev_base_lock);
	if (dev_isalive(dev))
		ret = format(dev, buf);
	read_unlock(&dev_base_lock);
	return ret;
}

// Common path of the numeric stores: privilege, parsing, RTNL, liveness, then the setter. The
// setter returns 0 or a negative error, and it runs with RTNL held, so it must not take it again.
ssize_t netdev_store(device *d, const char *buf, size_t len, int (*set)(net_device *, unsigned long))
{
	net_device *dev = to_net_dev(d);
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	char *endp;
	// Base 0 lets the prefix choose the base: "1500", "0x5dc" and "02734" all give 1500. Parsing
	// stops at the first character that is no digit, which is how the newline from echo is passed
	// over.
	unsigned long new_ = simple_strtoul(buf, &endp, 0);
	// No digit was consumed, as with an empty or purely textual write; without this test such
	// input would count as 0.
	if (endp == buf)
		return -EINVAL;
	if (int err = rtnl_or_restart())
		return err;
	ssize_t ret = -EINVAL;
	if (dev_isalive(dev)) {
		int err = set(dev, new_);
		// Success reports the whole length, including whatever followed the number, so that the
		// writer doesn't send the remainder as a second write.
		ret = err ? err : (ssize_t)len;
	}
	rtnl_unlock();
	return ret;
}

// Generates show_<field> for a member read directly. The lambda captures nothing, and fmt must
// match the member's type, since sprintf converts nothing.
#define NETDEVICE_SHOW(field, fmt)                                                                  \
	ssize_t show_##field(device *d, device_attribute *, char *buf)                             \
	{                                                                                           \
		return netdev_show(d, buf, [](net_device *dev, char *b) {                           \
			return (ssize_t)sprintf(b, fmt, dev->field);                                \
		});                                                                                 \
	}

// A field changed under RTNL, which these readers do not hold: a report
// next to a change may show either side of it.
#define NETDEVICE_SHOW_HINT(field, fmt)                                                             \
	ssize_t show_##field(device *d, device_attribute *, char *buf)                             \
	{                                                                                           \
		return netdev_show(d, buf, [](net_device *dev, char *b) {                           \
			return (ssize_t)sprintf(b, fmt, netdev_##field##_hint(dev));                \
		});                                                                                 \
	}

NETDEVICE_SHOW(addr_len, "%d\n")
NETDEVICE_SHOW(iflink, "%d\n")
NETDEVICE_SHOW(ifindex, "%d\n")
NETDEVICE_SHOW_HINT(features, "%#lx\n")
NETDEVICE_SHOW_HINT(type, "%d\n")
NETDEVICE_SHOW_HINT(mtu, "%d\n")
NETDEVICE_SHOW_HINT(flags, "%#x\n")
NETDEVICE_SHOW_HINT(tx_queue_len, "%lu\n")

ssize_t show_dev_id(device *d, device_attribute *, char *buf)
{
	return netdev_show(d, buf, [](net_device *dev, char *b) { return (ssize_t)sprintf(b, "%#x\n", (unsigned)dev->dev_id); });
}
ssize_t show_link_mode(device *d, device_attribute *, char *buf)
{
	return netdev_show(d, buf, [](net_device *dev, char *b) { return (ssize_t)sprintf(b, "%d\n", (int)netdev_link_mode(dev)); });
}

// The address length comes from the device, so hardware with addresses longer or shorter than
// Ethernet's six bytes is printed in full.
ssize_t show_address(device *d, device_attribute *, char *buf)
{
	return netdev_show(d, buf, [](net_device *dev, char *b) { return sysfs_format_mac(b, netdev_dev_addr_hint(dev), dev->addr_len); });
}
ssize_t show_broadcast(device *d, device_attribute *, char *buf)
{
	return netdev_show(d, buf, [](net_device *dev, char *b) { return sysfs_format_mac(b, netdev_broadcast_hint(dev), dev->addr_len); });
}

// Carrier is reported only for a running interface; on one that is down the read fails with
// -EINVAL instead of showing 0, so a reader must tell "no link" from "not up".
ssize_t show_carrier(device *d, device_attribute *, char *buf)
{
	net_device *dev = to_net_dev(d);
	if (netif_running(dev))
		return sprintf(buf, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
	return -EINVAL;
}

ssize_t show_dormant(device *d, device_attribute *, char *buf)
{
	net_device *dev = to_net_dev(d);
	if (netif_running(dev))
		return sprintf(buf, "%d\n", netif_dormant(dev) ? 1 : 0);
	return -EINVAL;
}

// Asks the driver for its link settings and prints one of them. The driver is called with RTNL
// held, and the read gives -EINVAL if the interface is down, the driver has no get_settings, or
// the call returns nonzero.
ssize_t settings_show(device *d, char *buf, bool speed)
{
	net_device *dev = to_net_dev(d);
	if (int err = rtnl_or_restart())
		return err;
	ssize_t ret = -EINVAL;
	if (netif_running(dev) && dev->ethtool_ops && dev->ethtool_ops->get_settings) {
		ethtool_cmd cmd = {.cmd = ETHTOOL_GSET};
		if (!dev->ethtool_ops->get_settings(dev, &cmd)) {
			// The speed is split into two 16-bit halves: speed_hi 1 and speed 34464 give 65536 +
			// 34464 = 100000. Both halves at 0xffff print -1 because of the cast to int.
			if (speed)
				ret = sprintf(buf, "%d\n", (int)(((u32)cmd.speed_hi << 16) | cmd.speed));
			else
				ret = sprintf(buf, "%s\n", cmd.duplex ? "full" : "half");
		}
	}
	rtnl_unlock();
	return ret;
}
ssize_t show_speed(device *d, device_attribute *, char *buf) { return settings_show(d, buf, true); }
ssize_t show_duplex(device *d, device_attribute *, char *buf) { return settings_show(d, buf, false); }

// Indexed by the device's operstate, so the order must follow the IF_OPER_ values; a new state
// needs its name at the matching place.
const char *const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

ssize_t show_operstate(device *d, device_attribute *, char *buf)
{
	net_device *dev = to_net_dev(d);
	read_lock(&dev_base_lock);
	unsigned char operstate = dev->operstate;
	// The stored state may lag behind an interface that has been taken down, so being down
	// overrides it. Both are looked at under the lock, and the printing uses the local copy.
	if (!netif_running(dev))
		operstate = IF_OPER_DOWN;
	read_unlock(&dev_base_lock);
	// Seven names exist, so 6 prints "up" and 7 or more is refused before it can index past the
	// array.
	if (operstate >= sizeof(operstates) / sizeof(operstates[0]))
		return -EINVAL;
	return sprintf(buf, "%s\n", operstates[operstate]);
}

ssize_t show_ifalias(device *d, device_attribute *, char *buf)
{
	net_device *dev = to_net_dev(d);
	if (int err = rtnl_or_restart())
		return err;
	// A device without an alias yields an empty read, not an error.
	ssize_t ret = 0;
	if (dev->ifalias)
		ret = sprintf(buf, "%s\n", dev->ifalias);
	rtnl_unlock();
	return ret;
}

ssize_t store_ifalias(device *d, device_attribute *, const char *buf, size_t len)
{
	net_device *dev = to_net_dev(d);
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	// Only one trailing newline is dropped, and len is kept apart for the return value: writing
	// "uplink\n" stores 6 characters and reports 7. Returning 6 would make the writer send the
	// lone newline again as a new alias.
	size_t count = len;
	if (count > 0 && buf[count - 1] == '\n')
		--count;
	if (int err = rtnl_or_restart())
		return err;
	int ret = dev_set_alias(dev, buf, count);
	rtnl_unlock();
	return ret < 0 ? ret : (ssize_t)len;
}

// Setters netdev_store calls, holding RTNL.
// A value the field cannot hold is refused: cut down, it would set some
// other value and report success.
int change_mtu(net_device *dev, unsigned long new_mtu)
{
	ASSERT_RTNL();
	// With a 64-bit long, 4294968796 would be cut to 1500 by the cast below; the test refuses it
	// first.
	if (new_mtu > INT_MAX)
		return -EINVAL;
	return dev_set_mtu(dev, (int)new_mtu);
}
int change_flags(net_device *dev, unsigned long flags)
{
	ASSERT_RTNL();
	// The limit is UINT_MAX here, not INT_MAX, because the flags are an unsigned word and its top
	// bit is a legitimate value.
	if (flags > UINT_MAX)
		return -EINVAL;
	return dev_change_flags(dev, (unsigned)flags);
}
int change_tx_queue_len(net_device *dev, unsigned long len)
{
	// The length is stored without a range test, and 0 is accepted too.
	ASSERT_RTNL();
	dev->tx_queue_len = len;
	return 0;
}
ssize_t store_mtu(device *d, device_attribute *, const char *buf, size_t len) { return netdev_store(d, buf, len, change_mtu); }
ssize_t store_flags(device *d, device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_flags);
}
ssize_t store_tx_queue_len(device *d, device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_tx_queue_len);
}

// The default files of each device in the class. Mode 0644 also lets root without CAP_NET_ADMIN
// open a file for writing, which is why the store functions test the capability themselves. The
// null entry ends the array.
device_attribute net_class_attributes[] = {
	__ATTR(addr_len, 0444, show_addr_len, nullptr),
	__ATTR(dev_id, 0444, show_dev_id, nullptr),
	__ATTR(ifalias, 0644, show_ifalias, store_ifalias),
	__ATTR(iflink, 0444, show_iflink, nullptr),
	__ATTR(ifindex, 0444, show_ifindex, nullptr),
	__ATTR(features, 0444, show_features, nullptr),
	__ATTR(type, 0444, show_type, nullptr),
	__ATTR(link_mode, 0444, show_link_mode, nullptr),
	__ATTR(address, 0444, show_address, nullptr),
	__ATTR(broadcast, 0444, show_broadcast, nullptr),
	__ATTR(carrier, 0444, show_carrier, nullptr),
	__ATTR(speed, 0444, show_speed, nullptr),
	__ATTR(duplex, 0444, show_duplex, nullptr),
	__ATTR(dormant, 0444, show_dormant, nullptr),
	__ATTR(operstate, 0444, show_operstate, nullptr),
	__ATTR(mtu, 0644, show_mtu, store_mtu),
	__ATTR(flags, 0644, show_flags, store_flags),
	__ATTR(tx_queue_len, 0644, show_tx_queue_len, store_tx_queue_len),
	__ATTR_NULL,
};

// The counters, by their place in net_device_stats.
ssize_t netstat_show(const device *d, char *buf, unsigned long offset)
{
	net_device *dev = to_net_dev((device *)d);
	// The limit is the last offset at which a whole unsigned long still fits, and the remainder
	// test keeps the read aligned: with 8-byte longs, 16 passes and 12 does not. A bad offset
	// warns and falls back to the first counter.
	if (offset > sizeof(net_device_stats) - sizeof(unsigned long) || offset % sizeof(unsigned long) != 0) {
		WARN_ON_AT(true, "net/core/net-sysfs", 0);
		offset = 0;
	}
	ssize_t ret = -EINVAL;
	read_lock(&dev_base_lock);
	if (dev_isalive(dev)) {
		// The statistics are fetched and printed within the lock, so the pointer is not used after
		// the device may have gone.
		const net_device_stats *stats = dev_get_stats(dev);
		ret = sprintf(buf, "%lu\n", *(const unsigned long *)((const char *)stats + offset));
	}
	read_unlock(&dev_base_lock);
	return ret;
}

// Generates a counter's show function and its attribute. The name must be a member of
// net_device_stats with the size of an unsigned long, and the attribute must also be listed in
// netstat_attrs, or no file appears.
#define NETSTAT_ENTRY(name)                                                                        \
	ssize_t show_##name(device *d, device_attribute *, char *buf)                              \
	{                                                                                          \
		return netstat_show(d, buf, __builtin_offsetof(net_device_stats, name));           \
	}                                                                                          \
	device_attribute dev_attr_##name = __ATTR(name, 0444, show_##name, nullptr);

NETSTAT_ENTRY(rx_packets)
NETSTAT_ENTRY(tx_packets)
NETSTAT_ENTRY(rx_bytes)
NETSTAT_ENTRY(tx_bytes)
NETSTAT_ENTRY(rx_errors)
NETSTAT_ENTRY(tx_errors)
NETSTAT_ENTRY(rx_dropped)
NETSTAT_ENTRY(tx_dropped)
NETSTAT_ENTRY(multicast)
NETSTAT_ENTRY(collisions)
NETSTAT_ENTRY(rx_length_errors)
NETSTAT_ENTRY(rx_over_errors)
NETSTAT_ENTRY(rx_crc_errors)
NETSTAT_ENTRY(rx_frame_errors)
NETSTAT_ENTRY(rx_fifo_errors)
NETSTAT_ENTRY(rx_missed_errors)
NETSTAT_ENTRY(tx_aborted_errors)
NETSTAT_ENTRY(tx_carrier_errors)
NETSTAT_ENTRY(tx_fifo_errors)
NETSTAT_ENTRY(tx_heartbeat_errors)
NETSTAT_ENTRY(tx_window_errors)
NETSTAT_ENTRY(rx_compressed)
NETSTAT_ENTRY(tx_compressed)

attribute *netstat_attrs[] = {
	&dev_attr_rx_packets.attr, &dev_attr_tx_packets.attr, &dev_attr_rx_bytes.attr,
	&dev_attr_tx_bytes.attr, &dev_attr_rx_errors.attr, &dev_attr_tx_errors.attr,
	&dev_attr_rx_dropped.attr, &dev_attr_tx_dropped.attr, &dev_attr_multicast.attr,
	&dev_attr_collisions.attr, &dev_attr_rx_length_errors.attr, &dev_attr_rx_over_errors.attr,
	&dev_attr_rx_crc_errors.attr, &dev_attr_rx_frame_errors.attr, &dev_attr_rx_fifo_errors.attr,
	&dev_attr_rx_missed_errors.attr, &dev_attr_tx_aborted_errors.attr, &dev_attr_tx_carrier_errors.attr,
	&dev_attr_tx_fifo_errors.attr, &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
	&dev_attr_rx_compressed.attr, &dev_attr_tx_compressed.attr, nullptr,
};

// The group's name becomes a subdirectory, so the counters appear under statistics/ in the
// device's directory.
const attribute_group netstat_group = {.name = "statistics", .attrs = netstat_attrs};

// The driver's wireless statistics, printed by format; -EINVAL when the
// device is going or keeps none.
template <typename F> ssize_t wireless_show(device *d, char *buf, F format)
{
	net_device *dev = to_net_dev(d);
	if (int err = rtnl_or_restart())
		return err;
	// This stays the result both for a device on its way out and for a null statistics pointer.
	// The statistics are formatted before RTNL is dropped.
	ssize_t ret = -EINVAL;
	if (dev_isalive(dev))
		if (const iw_statistics *iw = get_wireless_stats(dev))
			ret = format(iw, buf);
	rtnl_unlock();
	return ret;
}

// The field argument is an expression over iw, the parameter of the generated formatter, so it has
// to use exactly that name. The file itself is called name, without the iw_ prefix of the C++
// identifiers.
#define WIRELESS_ENTRY(name, fmt, field)                                                                 \
	ssize_t format_iw_##name(const iw_statistics *iw, char *buf) { return sprintf(buf, fmt, field); } \
	ssize_t show_iw_##name(device *d, device_attribute *, char *buf)                                 \
	{                                                                                                \
		return wireless_show(d, buf, format_iw_##name);                                          \
	}                                                                                                \
	device_attribute dev_attr_iw_##name = __ATTR(name, 0444, show_iw_##name, nullptr);

// The quality bytes are unsigned: a level of 0xc8 reads 200.
WIRELESS_ENTRY(status, "%#x\n", (unsigned)iw->status)
WIRELESS_ENTRY(link, "%d\n", (int)iw->qual.qual)
WIRELESS_ENTRY(level, "%d\n", (int)iw->qual.level)
WIRELESS_ENTRY(noise, "%d\n", (int)iw->qual.noise)
WIRELESS_ENTRY(nwid, "%d\n", (int)iw->discard.nwid)
WIRELESS_ENTRY(crypt, "%d\n", (int)iw->discard.code)
WIRELESS_ENTRY(fragment, "%d\n", (int)iw->discard.fragment)
WIRELESS_ENTRY(retries, "%d\n", (int)iw->discard.retries)
WIRELESS_ENTRY(misc, "%d\n", (int)iw->discard.misc)
WIRELESS_ENTRY(beacon, "%d\n", (int)iw->miss.beacon)

attribute *wireless_attrs[] = {
	&dev_attr_iw_status.attr, &dev_attr_iw_link.attr,  &dev_attr_iw_level.attr,    &dev_attr_iw_noise.attr,
	&dev_attr_iw_nwid.attr,   &dev_attr_iw_crypt.attr, &dev_attr_iw_fragment.attr, &dev_attr_iw_retries.attr,
	&dev_attr_iw_misc.attr,   &dev_attr_iw_beacon.attr, nullptr,
};

const attribute_group wireless_group = {.name = "wireless", .attrs = wireless_attrs};

// Adds the name and index to each event of the device, for example INTERFACE=eth0 and IFINDEX=2.
// If the first variable fails, its error is returned and the second is not tried.
int netdev_uevent(device *d, kobj_uevent_env *env)
{
	net_device *dev = to_net_dev(d);
	int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
	if (retval)
		return retval;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// A nonzero result tells the sender to skip this socket, so the comparison is "differs", not
// "matches".
int netdev_netlink_filter(sock *sk, void *, device *d)
{
	// Uevents of a device reach only its own namespace's listeners.
	return sock_net(sk) != dev_net(to_net_dev(d));
}

// Runs when the last reference to the embedded device is dropped, which may be long after it left
// sysfs. It frees the net_device itself, so nothing may touch the device afterwards.
void netdev_release(device *d)
{
	net_device *dev = to_net_dev(d);
	// Freeing a device in an earlier state would pull memory from under code still using it, so
	// the kernel stops here instead.
	BUG_ON(netdev_reg_state_unlisted(dev) != NETREG_RELEASED);
	dev_addr_flush(dev);
	kfree(netdev_ifalias_unlisted(dev));
	// The structure may start some bytes into its allocation for alignment; padded holds that
	// distance. With padded at 16, the address to free lies 16 bytes before dev.
	kfree((char *)dev - dev->padded);
}

const void *net_current_ns() { return current->nsproxy->net_ns; }
const void *net_initial_ns() { return &init_net; }
const void *net_netlink_ns(sock *sk) { return sock_net(sk); }
const void *net_namespace(device *d) { return dev_net(to_net_dev(d)); }

// Tells sysfs which namespace a reader, a socket or the boot state belongs to. Entries tagged
// through net_namespace below are matched against these pointers, so both sides must yield the
// same struct net address.
const kobj_ns_type_operations net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.current_ns = net_current_ns,
	.netlink_ns = net_netlink_ns,
	.initial_ns = net_initial_ns,
};

// A sysfs mount made in a namespace outlives it: it must stop naming it.
void net_kobj_ns_exit(struct net *net) { kobj_ns_exit(KOBJ_NS_TYPE_NET, net); }

pernet_operations kobj_net_ops = {
	.list = {},
	.init = nullptr,
	.exit = net_kobj_ns_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// A device gets its files, events and release function from here once netdev_register_kobject has
// set its class.
class_ net_class = {
	.name = "net",
	.dev_attrs = net_class_attributes,
	.dev_uevent = netdev_uevent,
	.netlink_filter = netdev_netlink_filter,
	.dev_release = netdev_release,
	.ns_type = &net_ns_type_operations,
	.namespace_ = net_namespace,
};

} // namespace

extern "C" {

// Fills the group slots in the order driver, statistics, wireless, null, then adds the device.
// With a driver group and wireless support four slots are used, so the array must have room for
// them and the closing null.
int netdev_register_kobject(net_device *net)
{
	device *dev = &net->dev;
	// A device coming back after a namespace move is already initialised; doing it again would
	// reset a live reference count.
	if (!dev->kobj.state_initialized)
		device_initialize(dev);
	dev->class_ = &net_class;
	dev->platform_data = net;
	// A driver's own group comes first; a device registered again (moved
	// to another namespace) still has ours from the last time.
	const attribute_group **groups = net->sysfs_groups;
	// On a second registration without a driver group the first slot already holds netstat_group;
	// stepping over it would list the statistics twice.
	if (*groups && *groups != &netstat_group)
		groups++;
	*groups++ = &netstat_group;
	if (net->wireless_handlers || net->ieee80211_ptr)
		*groups++ = &wireless_group;
	*groups = nullptr;
	dev->groups = net->sysfs_groups;
	// The name is passed as an argument, not as the format, so a percent sign in it is harmless.
	// The name must be set before device_add, which creates the directory.
	if (int err = dev_set_name(dev, "%s", net->name))
		return err;
	return device_add(dev);
}

// Takes the device out of sysfs but doesn't free it; that is left to netdev_release.
void netdev_unregister_kobject(net_device *net) { device_del(&net->dev); }

// Files of /sys/class/net itself, beside the device directories (the
// bonding driver's master list is one).
int netdev_class_create_file(const class_attribute *class_attr) { return class_create_file(&net_class, class_attr); }
void netdev_class_remove_file(const class_attribute *class_attr) { class_remove_file(&net_class, class_attr); }

// The namespace type is registered before the class that refers to it, and the class comes last,
// as devices can be added once it exists.
int netdev_kobject_init(void)
{
	if (int err = kobj_ns_type_register(&net_ns_type_operations))
		return err;
	if (int err = register_pernet_subsys(&kobj_net_ops))
		return err;
	return class_register(&net_class);
}

} // extern "C"
