// A port's "brport" directory: its spanning-tree values, the flush and
// hairpin switches, and the link back to its bridge.
#include "net/bridge/br_private.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"

namespace {

// Presents each bridge port as a sysfs directory and routes reads and writes to small
// per-attribute callbacks. The generic entry points recover the port and the attribute from their
// embedded members, take br->lock and call the callback; a write first needs the capability, a
// number and RTNL, in that order. The port's memory is tied to its kobject and is freed by the
// release function. br_sysfs_addif creates the files and both links, and sysfs_name records the
// name under which the bridge's directory lists the port.
struct brport_attribute {
	// to_brport_attr steps from this member back to the whole structure, so objects handed to
	// sysfs must be of this type.
	attribute attr;
	// Null for a write-only file.
	ssize_t (*show)(bridge_port *, char *);
	// Null for a read-only file. Returns 0 or a negative errno; brport_store turns the 0 into the
	// byte count.
	int (*store)(bridge_port *, unsigned long);
};

ssize_t show_id(char *buf, const br_id *id)
{
	return sprintf(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], id->addr[0], id->addr[1],
		       id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}

// The callbacks run under the bridge lock (brport_show, brport_store).
ssize_t show_path_cost(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return sprintf(buf, "%d\n", (int)p->path_cost);
}
int store_path_cost(bridge_port *p, unsigned long v) __requires(&p->br->lock)
{
	// Recomputes roles and port states at once, under the lock the caller already holds.
	br_stp_set_path_cost(p, (u32)v);
	return 0;
}
ssize_t show_priority(bridge_port *p, char *buf) __requires(&p->br->lock) { return sprintf(buf, "%d\n", p->priority); }
int store_priority(bridge_port *p, unsigned long v) __requires(&p->br->lock)
{
	// The priority must fit the port id bits above the port number. Were BR_PORT_BITS 10, 0 to 63
	// would pass and 64 would be refused.
	if (v >= (1 << (16 - BR_PORT_BITS)))
		return -ERANGE;
	br_stp_set_port_priority(p, (u8)v);
	return 0;
}
ssize_t show_port_id(bridge_port *p, char *buf) __requires(&p->br->lock) { return sprintf(buf, "0x%x\n", p->port_id); }
ssize_t show_port_no(bridge_port *p, char *buf) { return sprintf(buf, "0x%x\n", p->port_no); }
ssize_t show_designated_root(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return show_id(buf, &p->designated_root);
}
ssize_t show_designated_bridge(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return show_id(buf, &p->designated_bridge);
}
ssize_t show_designated_port(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	// Decimal, whereas port_id is printed in hex: the same id reads 32769 here and 0x8001 there.
	return sprintf(buf, "%d\n", p->designated_port);
}
ssize_t show_designated_cost(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return sprintf(buf, "%d\n", (int)p->designated_cost);
}
ssize_t show_state(bridge_port *p, char *buf) __requires(&p->br->lock) { return sprintf(buf, "%d\n", p->state); }
ssize_t show_change_ack(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return sprintf(buf, "%d\n", p->change_ack);
}
ssize_t show_config_pending(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return sprintf(buf, "%d\n", p->config_pending);
}
// The timers are set and stopped under the bridge lock, so a value read
// under it is of one setting.
ssize_t show_message_age_timer(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return sprintf(buf, "%ld\n", (long)br_timer_value(&p->message_age_timer));
}
ssize_t show_forward_delay_timer(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return sprintf(buf, "%ld\n", (long)br_timer_value(&p->forward_delay_timer));
}
ssize_t show_hold_timer(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return sprintf(buf, "%ld\n", (long)br_timer_value(&p->hold_timer));
}
// The number is ignored, but brport_store still insists on one, so writing text without a digit
// flushes nothing.
int store_flush(bridge_port *p, unsigned long)
{
	br_fdb_delete_by_port(p->br, p, 0);
	return 0;
}
ssize_t show_hairpin_mode(bridge_port *p, char *buf) __requires(&p->br->lock)
{
	return sprintf(buf, "%d\n", (p->flags & BR_HAIRPIN_MODE) ? 1 : 0);
}
// Changing one bit reads and rewrites the whole flags word; the lock keeps a simultaneous change
// to another bit from being lost.
int store_hairpin_mode(bridge_port *p, unsigned long v) __requires(&p->br->lock)
{
	if (v)
		p->flags |= BR_HAIRPIN_MODE;
	else
		p->flags &= ~BR_HAIRPIN_MODE;
	return 0;
}

// show and store are given in full, with nullptr for a direction the file lacks, which the mode
// should match.
#define BRPORT_ATTR(n, mode, show, store) brport_attribute brport_attr_##n = {{#n, nullptr, mode}, show, store}
BRPORT_ATTR(path_cost, 0644, show_path_cost, store_path_cost);
BRPORT_ATTR(priority, 0644, show_priority, store_priority);
BRPORT_ATTR(port_id, 0444, show_port_id, nullptr);
BRPORT_ATTR(port_no, 0444, show_port_no, nullptr);
BRPORT_ATTR(designated_root, 0444, show_designated_root, nullptr);
BRPORT_ATTR(designated_bridge, 0444, show_designated_bridge, nullptr);
BRPORT_ATTR(designated_port, 0444, show_designated_port, nullptr);
BRPORT_ATTR(designated_cost, 0444, show_designated_cost, nullptr);
BRPORT_ATTR(state, 0444, show_state, nullptr);
BRPORT_ATTR(change_ack, 0444, show_change_ack, nullptr);
BRPORT_ATTR(config_pending, 0444, show_config_pending, nullptr);
BRPORT_ATTR(message_age_timer, 0444, show_message_age_timer, nullptr);
BRPORT_ATTR(forward_delay_timer, 0444, show_forward_delay_timer, nullptr);
BRPORT_ATTR(hold_timer, 0444, show_hold_timer, nullptr);
BRPORT_ATTR(flush, 0200, nullptr, store_flush);
BRPORT_ATTR(hairpin_mode, 0644, show_hairpin_mode, store_hairpin_mode);

// br_sysfs_addif walks this list up to the null and makes a file for each entry.
brport_attribute *const brport_attrs[] = {
	&brport_attr_path_cost, &brport_attr_priority, &brport_attr_port_id,
	&brport_attr_port_no, &brport_attr_designated_root, &brport_attr_designated_bridge,
	&brport_attr_designated_port, &brport_attr_designated_cost, &brport_attr_state,
	&brport_attr_change_ack, &brport_attr_config_pending, &brport_attr_message_age_timer,
	&brport_attr_forward_delay_timer, &brport_attr_hold_timer, &brport_attr_flush,
	&brport_attr_hairpin_mode, nullptr,
};

// Valid only for a kobject embedded in a bridge_port, which holds for those of type brport_ktype.
inline bridge_port *to_brport(kobject *k) { return container_of(k, bridge_port, kobj); }
inline brport_attribute *to_brport_attr(attribute *a) { return container_of(a, brport_attribute, attr); }

ssize_t brport_show(kobject *kobj, attribute *attr, char *buf)
{
	brport_attribute *ba = to_brport_attr(attr);
	if (!ba->show)
		return -EINVAL;
	// The port is live while its files are: sysfs removes them before
	// the port is freed.
	bridge_port *p = to_brport(kobj);
	// Held across the callback, formatting included, so the value printed is consistent. A show
	// callback must therefore not sleep.
	spin_lock_bh(&p->br->lock);
	ssize_t ret = ba->show(p, buf);
	spin_unlock_bh(&p->br->lock);
	return ret;
}

// Lock order is RTNL first, then br->lock. The callback runs under both and must neither sleep nor
// take them again.
ssize_t brport_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	brport_attribute *ba = to_brport_attr(attr);
	bridge_port *p = to_brport(kobj);
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	char *endp;
	unsigned long val = simple_strtoul(buf, &endp, 0);
	if (endp == buf)
		return -EINVAL;
	// Tries instead of waiting, since RTNL's holder may be removing this file; the write is
	// restarted through the signal path.
	if (!rtnl_trylock()) {
		set_tsk_thread_flag(current, THR_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	// Stays the answer when the port has lost its device or bridge, or when the attribute has no
	// store callback.
	ssize_t ret = -EINVAL;
	if (p->dev && p->br && ba->store) {
		spin_lock_bh(&p->br->lock);
		ret = ba->store(p, val);
		spin_unlock_bh(&p->br->lock);
		// A return of 0 would tell the writer that nothing was taken, so success becomes the full
		// count.
		if (ret == 0)
			ret = (ssize_t)count;
	}
	rtnl_unlock();
	return ret;
}

const sysfs_ops brport_sysfs_ops = {.show = brport_show, .store = brport_store};

// Runs when the last reference to the kobject is dropped. As the kobject lies inside the port, the
// port must be freed here and not while references remain.
void release_nbp(kobject *kobj) { kfree(to_brport(kobj)); }

} // namespace

extern "C" {

// No default attributes: the files come from br_sysfs_addif, after the kobject is in place.
kobj_type brport_ktype = {
	.release = release_nbp,
	.sysfs_ops = &brport_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// Stops at the first error and leaves the links and files made so far; they are not undone here,
// so the caller has to handle a partly filled directory.
int br_sysfs_addif(bridge_port *p)
{
	bridge *br = p->br;
	int err = sysfs_create_link(&p->kobj, &br->dev->dev.kobj, "bridge");
	if (err)
		return err;
	for (brport_attribute *const *a = brport_attrs; *a; ++a) {
		err = sysfs_create_file(&p->kobj, &(*a)->attr);
		if (err)
			return err;
	}
	// The name is copied because the interface can be renamed later, while the link must still be
	// found under the name it was created with.
	strlcpy(p->sysfs_name, p->dev->name, IFNAMSIZ);
	return sysfs_create_link(br->port_kobj, &p->kobj, p->sysfs_name);
}

// Called under RTNL after the port's interface took a new name. On a
// failure the link keeps the old name, under which del_nbp still finds it.
int br_sysfs_renameif(bridge_port *p)
{
	// After a rename from eth0 to lan0, dev->name is already lan0 and sysfs_name still eth0, which
	// gives the new and the old link name. sysfs_name is updated only once the link has moved.
	int err = sysfs_rename_link(p->br->port_kobj, &p->kobj, p->sysfs_name, p->dev->name);
	if (err)
		return err;
	strlcpy(p->sysfs_name, p->dev->name, IFNAMSIZ);
	return 0;
}

} // extern "C"
