// The bridge's sysfs files: the "bridge" attribute group, the
// "brforward" table dump and the "brif" directory of port links.
#include "net/bridge/br_private.h"
#include "vorix/capability.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/time.h"

namespace {

// Exposes a bridge's settings and state as sysfs files and lets administrators change them. Most
// writes go through store_bridge_parm, which checks the capability, parses one number and calls a
// setter under br->lock; most reads copy the value under that lock and format it after release.
// The STP switch differs, since it needs RTNL and may sleep. Macros generate the plain show
// functions and the attribute objects, which br_sysfs_addbr registers through one group.
inline net_device *to_net_dev(device *d) { return container_of(d, net_device, dev); }
inline bridge *to_bridge(device *d) { return br_of(to_net_dev(d)); }

// An unsigned number with base detection; text without a digit is -EINVAL.
[[nodiscard]] int parse_ulong(const char *buf, unsigned long *val)
{
	// Only the start is checked: "0x10" gives 16, "010" gives 8, and "12\n" gives 12 with the
	// newline from a shell's echo ignored.
	char *endp;
	*val = simple_strtoul(buf, &endp, 0);
	return endp == buf ? -EINVAL : 0;
}

// Priority, a dot, then the address without separators: priority 0x8000 and address
// 02:00:00:00:00:01 read 8000.020000000001.
ssize_t show_id(char *buf, const br_id *id)
{
	return sprintf(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], id->addr[0], id->addr[1],
		       id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}

// set runs with a spinlock held and bottom halves off, so it must not sleep. It returns 0 or a
// negative errno; on 0 the full length is reported, so the writer does not send the rest again.
ssize_t store_bridge_parm(device *d, const char *buf, size_t len, int (*set)(bridge *, unsigned long))
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	bridge *br = to_bridge(d);
	// set runs under the lock: each callback carries the contract.
	spin_lock_bh(&br->lock);
	int err = set(br, val);
	spin_unlock_bh(&br->lock);
	return err ? err : (ssize_t)len;
}

// Times are stored in jiffies and shown in user ticks; with 100 ticks a second, 15 s reads 1500.
#define BR_SHOW_TICKS(name, field)                                    \
	ssize_t name##_show(device *d, device_attribute *, char *buf) \
	{                                                             \
		bridge *br = to_bridge(d);                            \
		spin_lock_bh(&br->lock);                              \
		unsigned long v = br->field;                          \
		spin_unlock_bh(&br->lock);                            \
		return sprintf(buf, "%lu\n", br_jiffies_to_ticks(v));  \
	}
// expr is evaluated inside the generated function with the lock held, and it may use the local br.
#define BR_SHOW_INT(name, expr)                                       \
	ssize_t name##_show(device *d, device_attribute *, char *buf) \
	{                                                             \
		bridge *br = to_bridge(d);                            \
		spin_lock_bh(&br->lock);                              \
		int v = (int)(expr);                                  \
		spin_unlock_bh(&br->lock);                            \
		return sprintf(buf, "%d\n", v);                       \
	}
// name is both the file's name and the bridge's timer field. Reads 0 while the timer is idle.
#define BR_SHOW_TIMER(name)                                                              \
	ssize_t name##_show(device *d, device_attribute *, char *buf)                    \
	{                                                                                \
		return sprintf(buf, "%ld\n", (long)br_timer_value(&to_bridge(d)->name));  \
	}

// Each line defines a function called name_show, which the RW and RO macros below find by pasting
// the same name.
BR_SHOW_TICKS(forward_delay, forward_delay)
BR_SHOW_TICKS(hello_time, hello_time)
BR_SHOW_TICKS(max_age, max_age)
BR_SHOW_TICKS(ageing_time, ageing_time)
BR_SHOW_INT(stp_state, br->stp_mode)
BR_SHOW_INT(priority, (br->bridge_id.prio[0] << 8) | br->bridge_id.prio[1])
BR_SHOW_INT(root_path_cost, br->root_path_cost)
BR_SHOW_INT(root_port, br->root_port)
BR_SHOW_INT(topology_change, br->topology_change)
BR_SHOW_INT(topology_change_detected, br->topology_change_detected)
BR_SHOW_TIMER(hello_timer)
BR_SHOW_TIMER(tcn_timer)
BR_SHOW_TIMER(topology_change_timer)
BR_SHOW_TIMER(gc_timer)

int set_forward_delay(bridge *br, unsigned long val) __requires(&br->lock)
{
	unsigned long delay = br_ticks_to_jiffies(val);
	br->forward_delay = delay;
	// The cfg_ copy follows only while this bridge is root; the setters for hello time and maximum
	// age do the same.
	if (br_is_root_bridge(br))
		br->cfg_forward_delay = delay;
	return 0;
}

int set_hello_time(bridge *br, unsigned long val) __requires(&br->lock)
{
	unsigned long t = br_ticks_to_jiffies(val);
	// At least one second, tested before anything is stored so that a refused write changes
	// nothing. The hello timer rearms itself with this value, and the limit keeps it from firing
	// in quick succession.
	if (t < HZ)
		return -EINVAL;
	br->hello_time = t;
	if (br_is_root_bridge(br))
		br->cfg_hello_time = t;
	return 0;
}

int set_max_age(bridge *br, unsigned long val) __requires(&br->lock)
{
	unsigned long t = br_ticks_to_jiffies(val);
	br->max_age = t;
	if (br_is_root_bridge(br))
		br->cfg_max_age = t;
	return 0;
}

int set_ageing_time(bridge *br, unsigned long val) __requires(&br->lock)
{
	br->ageing_time = br_ticks_to_jiffies(val);
	return 0;
}

int set_priority(bridge *br, unsigned long val) __requires(&br->lock)
{
	// Has the signature store_bridge_parm wants and runs under the lock that
	// br_stp_set_bridge_priority relies on.
	br_stp_set_bridge_priority(br, (u16)val);
	return 0;
}

ssize_t forward_delay_store(device *d, device_attribute *, const char *buf, size_t len)
{
	return store_bridge_parm(d, buf, len, set_forward_delay);
}
ssize_t hello_time_store(device *d, device_attribute *, const char *buf, size_t len)
{
	return store_bridge_parm(d, buf, len, set_hello_time);
}
ssize_t max_age_store(device *d, device_attribute *, const char *buf, size_t len)
{
	return store_bridge_parm(d, buf, len, set_max_age);
}
ssize_t ageing_time_store(device *d, device_attribute *, const char *buf, size_t len)
{
	return store_bridge_parm(d, buf, len, set_ageing_time);
}
ssize_t priority_store(device *d, device_attribute *, const char *buf, size_t len)
{
	return store_bridge_parm(d, buf, len, set_priority);
}

// Cannot use store_bridge_parm: br_stp_set_enabled asserts RTNL, may wait for a user-space helper
// and takes br->lock itself.
ssize_t stp_state_store(device *d, device_attribute *, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	// Unregistration removes these files with RTNL held.
	if (!rtnl_trylock()) {
		// Waiting for RTNL here could deadlock, because its holder may be removing this very file
		// and waiting for its users to leave. The pending signal flag sends the task through the
		// signal path on its way out, where -ERESTARTNOINTR makes the write start again.
		set_tsk_thread_flag(current, THR_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	br_stp_set_enabled(to_bridge(d), val);
	rtnl_unlock();
	return (ssize_t)len;
}

ssize_t bridge_id_show(device *d, device_attribute *, char *buf)
{
	bridge *br = to_bridge(d);
	spin_lock_bh(&br->lock);
	// Copied whole under the lock, so a reader never sees the old priority beside a new address.
	br_id id = br->bridge_id;
	spin_unlock_bh(&br->lock);
	return show_id(buf, &id);
}
ssize_t root_id_show(device *d, device_attribute *, char *buf)
{
	bridge *br = to_bridge(d);
	spin_lock_bh(&br->lock);
	br_id id = br->designated_root;
	spin_unlock_bh(&br->lock);
	return show_id(buf, &id);
}

ssize_t group_addr_show(device *d, device_attribute *, char *buf)
{
	bridge *br = to_bridge(d);
	u8 a[6];
	spin_lock_bh(&br->lock);
	memcpy(a, br->group_addr, sizeof(a));
	spin_unlock_bh(&br->lock);
	// No zero padding, so the bytes 01 80 c2 00 00 00 read 1:80:c2:0:0:0. The store function
	// accepts this form back.
	return sprintf(buf, "%x:%x:%x:%x:%x:%x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
}

ssize_t group_addr_store(device *d, device_attribute *, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	unsigned int v[6];
	if (sscanf(buf, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
		return -EINVAL;
	// The first five bytes are fixed and the last is at most 0x0f. With the next test that leaves
	// 0 and 4 to 0x0f, and every value fits the u8 it is cast to.
	if (v[0] != 0x01 || v[1] != 0x80 || v[2] != 0xc2 || v[3] != 0 || v[4] != 0 || v[5] > 0x0f)
		return -EINVAL;
	if (v[5] == 1 || v[5] == 2 || v[5] == 3)
		return -EINVAL;
	bridge *br = to_bridge(d);
	// br_stp_rcv compares frames with this address under the same lock, so it sees the old address
	// or the new one and no mixture. Sent BPDUs use it as their destination too.
	spin_lock_bh(&br->lock);
	for (int i = 0; i < 6; i++)
		br->group_addr[i] = (u8)v[i];
	spin_unlock_bh(&br->lock);
	return (ssize_t)len;
}

// The text written is not looked at; any write empties the table.
ssize_t flush_store(device *d, device_attribute *, const char *, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	br_fdb_flush(to_bridge(d));
	return (ssize_t)len;
}

// The name is pasted three ways, into the file's name, the object and its functions, so a new
// attribute needs name_show and, for RW, name_store.
#define RW(n) device_attribute dev_attr_##n = {{#n, nullptr, 0644}, n##_show, n##_store}
#define RO(n) device_attribute dev_attr_##n = {{#n, nullptr, 0444}, n##_show, nullptr}
RW(forward_delay);
RW(hello_time);
RW(max_age);
RW(ageing_time);
RW(stp_state);
RW(priority);
RO(bridge_id);
RO(root_id);
RO(root_path_cost);
RO(root_port);
RO(topology_change);
RO(topology_change_detected);
RO(hello_timer);
RO(tcn_timer);
RO(topology_change_timer);
RO(gc_timer);
RW(group_addr);
// Written out by hand because it has no show function and is write-only.
device_attribute dev_attr_flush = {{"flush", nullptr, 0200}, nullptr, flush_store};

// The null entry ends the list for sysfs_create_group. An attribute left out of it gets no file.
attribute *bridge_attrs[] = {
	&dev_attr_forward_delay.attr, &dev_attr_hello_time.attr, &dev_attr_max_age.attr,
	&dev_attr_ageing_time.attr, &dev_attr_stp_state.attr, &dev_attr_priority.attr,
	&dev_attr_bridge_id.attr, &dev_attr_root_id.attr, &dev_attr_root_path_cost.attr,
	&dev_attr_root_port.attr, &dev_attr_topology_change.attr, &dev_attr_topology_change_detected.attr,
	&dev_attr_hello_timer.attr, &dev_attr_tcn_timer.attr, &dev_attr_topology_change_timer.attr,
	&dev_attr_gc_timer.attr, &dev_attr_group_addr.attr, &dev_attr_flush.attr, nullptr,
};

const attribute_group bridge_group = {.name = "bridge", .is_visible = nullptr, .attrs = bridge_attrs};

ssize_t brforward_read(kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
	device *d = container_of(kobj, device, kobj);
	bridge *br = to_bridge(d);
	// Offsets count bytes but the table is read in whole entries. Were an entry 16 bytes, offset
	// 32 and count 100 would skip two entries and return up to six.
	if (off % sizeof(__fdb_entry) != 0)
		return -EINVAL;
	int n = br_fdb_fillbuf(br, buf, count / sizeof(__fdb_entry), (unsigned long)off / sizeof(__fdb_entry));
	// Entries become bytes; zero, the end of the table, and negative errors pass through
	// unchanged.
	return n > 0 ? (ssize_t)(n * sizeof(__fdb_entry)) : n;
}

// A size of 0 tells sysfs not to limit reads, as the table's length varies.
bin_attribute bridge_forward = {
	.attr = {.name = "brforward", .owner = nullptr, .mode = 0444},
	.size = 0,
	.private_ = nullptr,
	.read = brforward_read,
	.write = nullptr,
	.mmap = nullptr,
};

} // namespace

extern "C" {

// Creates the group, the table file and the "brif" directory in that order. On failure the labels
// below undo in reverse just what was already made. br_sysfs_addif links ports into port_kobj, so
// this has to succeed before a port is added.
int br_sysfs_addbr(net_device *dev)
{
	kobject *brobj = &dev->dev.kobj;
	bridge *br = br_of(dev);
	int err = sysfs_create_group(brobj, &bridge_group);
	if (err) {
		printk(KERN_INFO "%s: can't create group %s/%s\n", "br_sysfs_addbr", dev->name, bridge_group.name);
		return err;
	}
	err = sysfs_create_bin_file(brobj, &bridge_forward);
	if (err) {
		printk(KERN_INFO "%s: can't create attribute file %s/%s\n", "br_sysfs_addbr", dev->name,
		       bridge_forward.attr.name);
		goto out1;
	}
	br->port_kobj = kobject_create_and_add("brif", brobj);
	if (!br->port_kobj) {
		printk(KERN_INFO "%s: can't add kobject (directory) %s/%s\n", "br_sysfs_addbr", dev->name, "brif");
		// kobject_create_and_add reports failure only as null, so the error code is chosen here.
		err = -ENOMEM;
		goto out2;
	}
	return 0;
out2:
	sysfs_remove_bin_file(brobj, &bridge_forward);
out1:
	sysfs_remove_group(brobj, &bridge_group);
	return err;
}

void br_sysfs_delbr(net_device *dev)
{
	kobject *kobj = &dev->dev.kobj;
	bridge *br = br_of(dev);
	// Goes in the reverse order of creation; dropping the reference takes the "brif" directory
	// away.
	kobject_put(br->port_kobj);
	br->port_kobj = nullptr;
	sysfs_remove_bin_file(kobj, &bridge_forward);
	sysfs_remove_group(kobj, &bridge_group);
}

} // extern "C"
