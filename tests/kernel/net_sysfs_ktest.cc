// The class "net" attributes of a device with wireless handlers and a
// group of its driver's own, read through sysfs with kernel buffers: the
// "wireless" group prints the driver's record (the quality bytes unsigned)
// and refuses when the driver has none; a device without handlers has no
// such group; the driver's group sits beside "statistics". The link
// attributes follow the device's state, the counters their own places, and
// the files needing RTNL ask for the call again while it is held. A sysfs mount
// made in a namespace stops naming it when the namespace dies, and from
// then on lists no namespace's devices.
#include "ktest_files.h"
#include "ktest_net.h"
#include "asm/thread_info.h"
#include "fs/sysfs/sysfs.h"
#include "net/net_namespace.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/path.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/wireless.h"
#include "vorix/uaccess_scope.h"

namespace {

iw_statistics kt_iw;
bool kt_iw_none;
iw_statistics *kt_get_wireless_stats(net_device *) { return kt_iw_none ? nullptr : &kt_iw; }
const iw_handler_def kt_wireless_handlers = {.get_wireless_stats = kt_get_wireless_stats};

// A driver's own attribute group, which goes beside the core's.
ssize_t kt_show_knob(device *, device_attribute *, char *buf) { return sprintf(buf, "7\n"); }
device_attribute kt_knob = __ATTR(knob, 0444, kt_show_knob, nullptr);
attribute *kt_driver_attrs[] = {&kt_knob.attr, nullptr};
const attribute_group kt_driver_group = {.name = "ktdrv", .is_visible = nullptr, .attrs = kt_driver_attrs};

void kt_wireless_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &ktest_drop_ops;
	dev->wireless_handlers = &kt_wireless_handlers;
	dev->sysfs_groups[0] = &kt_driver_group;
}

} // namespace

KTEST(net_wireless_group)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	net_device *dev = alloc_netdev(0, "ktw%d", kt_wireless_setup);
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	KEXPECT(register_netdev(dev) == 0);
	(void)sys_mkdir("/ktest-net", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-net", (char *)"sysfs", 0, nullptr) == 0);
	kt_iw.status = 0x12;
	kt_iw.qual = {.qual = 70, .level = 0xc8, .noise = 0xa1, .updated = 0};
	kt_iw.discard = {.nwid = 1, .code = 2, .fragment = 3, .retries = 4, .misc = 5};
	kt_iw.miss.beacon = 6;
	static const struct {
		const char *attr, *want;
	} rows[] = {
		{"status", "0x12\n"}, {"link", "70\n"},   {"level", "200\n"},   {"noise", "161\n"}, {"nwid", "1\n"},
		{"crypt", "2\n"},     {"fragment", "3\n"}, {"retries", "4\n"}, {"misc", "5\n"},    {"beacon", "6\n"},
	};
	char path[96], buf[32];
	for (const auto &r : rows) {
		snprintf(path, sizeof(path), "/ktest-net/class/net/%s/wireless/%s", dev->name, r.attr);
		KEXPECT(read_text(path, buf, sizeof(buf)) > 0 && strcmp(buf, r.want) == 0);
	}
	kt_iw_none = true;
	snprintf(path, sizeof(path), "/ktest-net/class/net/%s/wireless/level", dev->name);
	KEXPECT(read_text(path, buf, sizeof(buf)) == -EINVAL);
	kt_iw_none = false;
	snprintf(path, sizeof(path), "/ktest-net/class/net/%s/ktdrv/knob", dev->name);
	KEXPECT(read_text(path, buf, sizeof(buf)) > 0 && strcmp(buf, "7\n") == 0);
	snprintf(path, sizeof(path), "/ktest-net/class/net/%s/statistics/rx_bytes", dev->name);
	KEXPECT(read_text(path, buf, sizeof(buf)) > 0 && strcmp(buf, "0\n") == 0);
	kstat st;
	KEXPECT(vfs_stat("/ktest-net/class/net/lo/statistics", &st) == 0);
	KEXPECT(vfs_stat("/ktest-net/class/net/lo/wireless", &st) == -ENOENT);
	(void)sys_umount((char *)"/ktest-net", 0);
	(void)sys_rmdir("/ktest-net");
	unregister_netdev(dev);
	free_netdev(dev);
}

namespace {

net_device_stats kt_stats;
net_device_stats *kt_get_stats(net_device *) { return &kt_stats; }
const net_device_ops kt_stats_ops = {.ndo_start_xmit = ktest_drop_xmit, .ndo_get_stats = kt_get_stats};

bool kt_half_duplex;
int kt_get_settings(net_device *, ethtool_cmd *cmd)
{
	cmd->speed = 0x86a0;
	cmd->speed_hi = 1;
	cmd->duplex = kt_half_duplex ? 0 : 1;
	return 0;
}
const ethtool_ops kt_ethtool = {.get_settings = kt_get_settings};

void kt_attr_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &kt_stats_ops;
	dev->ethtool_ops = &kt_ethtool;
}

// Lets the link watch handle the carrier's change now.
void kt_carrier(net_device *dev, bool on)
{
	if (on)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	rtnl_lock();
	linkwatch_run_queue();
	rtnl_unlock();
}

} // namespace

// The link attributes of a device down and up, the operational state by
// carrier, lower device and dormant mode, every counter from its own place
// in the record, and the files that need RTNL asking for the call again
// while someone else holds it.
KTEST(net_class_link_attributes)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	net_device *dev = alloc_netdev(0, "kta%d", kt_attr_setup);
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	KEXPECT(register_netdev(dev) == 0);
	(void)sys_mkdir("/ktest-neta", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-neta", (char *)"sysfs", 0, nullptr) == 0);
	char path[96], buf[64];
	auto attr = [&](const char *name) {
		snprintf(path, sizeof(path), "/ktest-neta/class/net/%s/%s", dev->name, name);
		return read_text(path, buf, sizeof(buf));
	};
	auto shows = [&](const char *name, const char *want) {
		bool ok = attr(name) > 0 && strcmp(buf, want) == 0;
		if (!ok)
			printk("net class %s: '%s', want '%s'\n", name, buf, want);
		return ok;
	};

	static const char *const need_running[] = {"carrier", "dormant", "speed", "duplex"};
	for (const char *name : need_running)
		KEXPECT(attr(name) == -EINVAL);
	KEXPECT(shows("operstate", "down\n"));
	rtnl_lock();
	KEXPECT(dev_open(dev) == 0);
	rtnl_unlock();
	KEXPECT(shows("speed", "100000\n"));
	KEXPECT(shows("duplex", "full\n"));
	kt_half_duplex = true;
	KEXPECT(shows("duplex", "half\n"));
	KEXPECT(shows("carrier", "1\n"));
	KEXPECT(shows("dormant", "0\n"));

	kt_carrier(dev, false);
	KEXPECT(shows("carrier", "0\n"));
	KEXPECT(shows("operstate", "down\n"));
	int own_iflink = dev->iflink;
	dev->iflink = dev->ifindex + 1000;
	kt_carrier(dev, true);
	kt_carrier(dev, false);
	KEXPECT(shows("operstate", "lowerlayerdown\n"));
	dev->iflink = own_iflink;
	write_lock_bh(&dev_base_lock);
	dev->link_mode = IF_LINK_MODE_DORMANT;
	write_unlock_bh(&dev_base_lock);
	kt_carrier(dev, true);
	KEXPECT(shows("operstate", "dormant\n"));
	KEXPECT(shows("link_mode", "1\n"));
	set_bit(__LINK_STATE_DORMANT, &dev->state);
	KEXPECT(shows("dormant", "1\n"));
	clear_bit(__LINK_STATE_DORMANT, &dev->state);
	write_lock_bh(&dev_base_lock);
	dev->link_mode = IF_LINK_MODE_DEFAULT;
	write_unlock_bh(&dev_base_lock);

	static const char *const counters[] = {
		"rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors", "rx_dropped", "tx_dropped",
		"multicast", "collisions", "rx_length_errors", "rx_over_errors", "rx_crc_errors", "rx_frame_errors",
		"rx_fifo_errors", "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors", "tx_fifo_errors",
		"tx_heartbeat_errors", "tx_window_errors", "rx_compressed", "tx_compressed",
	};
	static_assert(sizeof(counters) / sizeof(counters[0]) * sizeof(unsigned long) == sizeof(net_device_stats));
	auto *value = (unsigned long *)&kt_stats;
	for (unsigned i = 0; i < 23; i++)
		value[i] = 0x100000000ul + 1000 + i;
	for (unsigned i = 0; i < 23; i++) {
		char name[48], want[32];
		snprintf(name, sizeof(name), "statistics/%s", counters[i]);
		snprintf(want, sizeof(want), "%lu\n", value[i]);
		KEXPECT(shows(name, want));
	}

	rtnl_lock();
	snprintf(path, sizeof(path), "/ktest-neta/class/net/%s/mtu", dev->name);
	KEXPECT(write_text(path, "1400") == -ERESTARTNOINTR && test_tsk_thread_flag(current, THR_SIGPENDING));
	clear_tsk_thread_flag(current, THR_SIGPENDING);
	snprintf(path, sizeof(path), "/ktest-neta/class/net/%s/ifalias", dev->name);
	KEXPECT(write_text(path, "uplink\n") == -ERESTARTNOINTR && test_tsk_thread_flag(current, THR_SIGPENDING));
	clear_tsk_thread_flag(current, THR_SIGPENDING);
	static const char *const need_rtnl[] = {"ifalias", "speed", "duplex"};
	for (const char *name : need_rtnl) {
		KEXPECT(attr(name) == -ERESTARTNOINTR && test_tsk_thread_flag(current, THR_SIGPENDING));
		clear_tsk_thread_flag(current, THR_SIGPENDING);
	}
	rtnl_unlock();
	KEXPECT(shows("mtu", "1500\n"));
	KEXPECT(attr("ifalias") == 0);

	(void)sys_umount((char *)"/ktest-neta", 0);
	(void)sys_rmdir("/ktest-neta");
	unregister_netdev(dev);
	free_netdev(dev);
}

namespace {

struct kt_ns_child {
	completion mounted;
	long err;
};

// In a namespace of its own: mounts sysfs (tagged with that namespace) and
// leaves, taking the namespace's last task with it.
int kt_mount_in_own_ns(void *arg)
{
	auto *c = (kt_ns_child *)arg;
	kernel_uaccess_scope ds;
	c->err = sys_mount((char *)"sysfs", (char *)"/ktest-ns", (char *)"sysfs", 0, nullptr);
	complete(&c->mounted);
	return 0;
}

} // namespace

// A namespace's sysfs mount stops naming it once the namespace is gone.
KTEST_THREADED(net_sysfs_mount_forgets_dead_namespace)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	(void)sys_mkdir("/ktest-ns", 0755);
	static kt_ns_child c;
	init_completion(&c.mounted);
	c.err = -1;
	long pid = kernel_thread(kt_mount_in_own_ns, &c, CLONE_FS | CLONE_FILES | CLONE_NEWNET);
	KEXPECT(pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&c.mounted);
	KEXPECT(c.err == 0);
	if (c.err)
		return;
	path p;
	KEXPECT(kern_path("/ktest-ns", LOOKUP_FOLLOW, &p) == 0);
	const void *const *tag = &sysfs_info(p.mnt->mnt_sb)->ns[KOBJ_NS_TYPE_NET];
	KEXPECT(*tag != nullptr && *tag != &init_net);
	// The namespace is cleaned up by a work item once the child is gone.
	for (int i = 0; i < 50 && READ_ONCE(*tag); i++) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(HZ / 10);
	}
	KEXPECT(READ_ONCE(*tag) == nullptr);
	// Listings there show untagged entries only, while a name still finds
	// the entry of any namespace.
	KEXPECT(dir_lists("/ktest-ns/class", "net"));
	KEXPECT(!dir_lists("/ktest-ns/class/net", "lo"));
	kstat st;
	KEXPECT(vfs_stat("/ktest-ns/class/net/lo", &st) == 0);
	path_put(&p);
	(void)sys_umount((char *)"/ktest-ns", 0);
	(void)sys_rmdir("/ktest-ns");
}
