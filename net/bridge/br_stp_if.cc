// Spanning tree seen from management: enabling and disabling bridges and
// ports, identifiers and priorities, and the switch between the kernel's
// protocol and a user-space one.
#include "net/bridge/br_private.h"
#include "vorix/kmod.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/string.h"

namespace {

// Packs and unpacks no frames but changes the spanning-tree state that management controls:
// identifiers, priorities, costs, port enabling and the choice of protocol. The changes follow one
// pattern: note whether the bridge is root, alter the stored ids, then run br_configuration_update
// and br_port_state_selection so that roles and port states follow. These functions expect
// br->lock to be held, except those that enable or disable a whole bridge, which take it
// themselves, and br_stp_set_enabled, which runs under RTNL.
inline u16 br_make_port_id(u8 priority, u16 port_no)
{
	// The priority fills the high bits, so it outweighs the port number when ids are compared.
	// Were BR_PORT_BITS 10, priority 32 and port 5 would give 0x8005.
	return (u16)(((u16)priority << BR_PORT_BITS) | (port_no & ((1 << BR_PORT_BITS) - 1)));
}

// wasroot must be read before the change that may alter the root; only the step from non-root to
// root triggers the call.
void become_root_if_new(bridge *br, bool wasroot) __requires(&br->lock)
{
	if (br_is_root_bridge(br) && !wasroot)
		br_become_root_bridge(br);
}

// Sleeps until the helper exits, so no spinlock may be held. Zero means that it ran and succeeded.
int run_bridge_stp(bridge *br, const char *verb)
{
	char path[] = "/sbin/bridge-stp";
	// Holds at most seven characters and the terminator; "start" and "stop" fit.
	char verbbuf[8];
	strcpy(verbbuf, verb);
	char *argv[] = {path, br->dev->name, verbbuf, nullptr};
	char *envp[] = {nullptr};
	subprocess_info *info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, UMH_WAIT_PROC);
}

} // namespace

extern "C" {

void br_init_port(bridge_port *p)
{
	p->port_id = br_make_port_id(p->priority, p->port_no);
	br_become_designated_port(p);
	p->state = BR_STATE_BLOCKING;
	p->change_ack = 0;
	p->config_pending = 0;
}

void br_stp_enable_bridge(bridge *br)
{
	spin_lock_bh(&br->lock);
	mod_timer(&br->hello_timer, jiffies + br->hello_time);
	mod_timer(&br->gc_timer, jiffies + HZ / 10);
	br_config_bpdu_generation(br);
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list) {
		br_port_lock_held(br, p);
		// Ports that are down or without carrier are passed over and keep their present state.
		if ((netdev_flags_hint(p->dev) & IFF_UP) && netif_carrier_ok(p->dev))
			br_stp_enable_port(p);
	}
	spin_unlock_bh(&br->lock);
}

void br_stp_disable_bridge(bridge *br)
{
	spin_lock_bh(&br->lock);
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list) {
		br_port_lock_held(br, p);
		if (p->state != BR_STATE_DISABLED)
			br_stp_disable_port(p);
	}
	br->topology_change = 0;
	br->topology_change_detected = 0;
	spin_unlock_bh(&br->lock);
	// The handlers take br->lock and del_timer_sync waits for a running handler, so calling it
	// before the unlock could deadlock.
	del_timer_sync(&br->hello_timer);
	del_timer_sync(&br->topology_change_timer);
	del_timer_sync(&br->tcn_timer);
	del_timer_sync(&br->gc_timer);
}

void br_stp_enable_port(bridge_port *p)
{
	br_init_port(p);
	br_port_state_selection(p->br);
}

void br_stp_disable_port(bridge_port *p)
{
	bridge *br = p->br;
	br_lock_held_via(p, br);
	printk(KERN_INFO "%s: port %i(%s) entering %s state\n", br->dev->name, p->port_no, p->dev->name,
	       "disabled");
	// Read before the port gives up its recorded neighbour, since losing the root port can make
	// this bridge the root.
	bool wasroot = br_is_root_bridge(br);
	br_become_designated_port(p);
	p->state = BR_STATE_DISABLED;
	p->change_ack = 0;
	p->config_pending = 0;
	// del_timer does not wait, as the lock is held here. A handler already spinning on the lock
	// then finds the port disabled and config_pending clear, and changes nothing.
	del_timer(&p->message_age_timer);
	del_timer(&p->forward_delay_timer);
	del_timer(&p->hold_timer);
	br_fdb_delete_by_port(br, p, 0);
	br_configuration_update(br);
	br_port_state_selection(br);
	become_root_if_new(br, wasroot);
}

// Tries the user-space helper first and falls back to the kernel's protocol when it fails.
// Enabling twice is a no-op. On disabling, the helper's result is only logged and the mode becomes
// BR_NO_STP regardless.
void br_stp_set_enabled(bridge *br, unsigned long val)
{
	ASSERT_RTNL();
	if (val) {
		if (br->stp_mode == BR_NO_STP) {
			int r = run_bridge_stp(br, "start");
			if (r == 0) {
				br->stp_mode = BR_USER_STP;
				printk(KERN_INFO "%s: userspace STP started\n", br->dev->name);
			} else {
				br->stp_mode = BR_KERNEL_STP;
				printk(KERN_INFO "%s: starting userspace STP failed, starting kernel STP\n",
				       br->dev->name);
				spin_lock_bh(&br->lock);
				br_port_state_selection(br);
				spin_unlock_bh(&br->lock);
			}
		}
	} else if (br->stp_mode != BR_NO_STP) {
		if (br->stp_mode == BR_USER_STP) {
			int r = run_bridge_stp(br, "stop");
			printk(KERN_INFO "%s: userspace STP stopped, return code %d\n", br->dev->name, r);
		}
		br->stp_mode = BR_NO_STP;
	}
}

void br_stp_change_bridge_id(bridge *br, const u8 *addr)
{
	u8 oldaddr[6];
	// Kept because the port records below must be matched against the address that is about to be
	// overwritten.
	memcpy(oldaddr, br->bridge_id.addr, 6);
	bool wasroot = br_is_root_bridge(br);
	memcpy(br->bridge_id.addr, addr, 6);
	memcpy(br->dev->dev_addr, addr, 6);
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list) {
		br_port_lock_held(br, p);
		if (!memcmp(p->designated_bridge.addr, oldaddr, 6))
			memcpy(p->designated_bridge.addr, addr, 6);
		if (!memcmp(p->designated_root.addr, oldaddr, 6))
			memcpy(p->designated_root.addr, addr, 6);
	}
	br_configuration_update(br);
	br_port_state_selection(br);
	become_root_if_new(br, wasroot);
}

// Picks the lowest port address as the bridge's own: of ports ending in :05 and :03, otherwise
// equal, the second wins. Without ports the address becomes all zero. An address pinned by
// BR_SET_MAC_ADDR stays; true is returned only on a change.
bool br_stp_recalculate_bridge_id(bridge *br)
{
	static const u8 zero[6] = {};
	if (br->flags & BR_SET_MAC_ADDR)
		return false;
	const u8 *addr = zero;
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list)
		if (addr == zero || memcmp(p->dev->dev_addr, addr, 6) < 0)
			addr = p->dev->dev_addr;
	if (!memcmp(br->bridge_id.addr, addr, 6))
		return false;
	br_stp_change_bridge_id(br, addr);
	return true;
}

void br_stp_set_bridge_priority(bridge *br, u16 newprio)
{
	bool wasroot = br_is_root_bridge(br);
	bridge_port *p;
	// The ports go first: the test compares them with the bridge id as it was, so changing
	// bridge_id earlier would make it miss them.
	list_for_each_entry(p, &br->ports, list) {
		br_port_lock_held(br, p);
		if (p->state != BR_STATE_DISABLED && !memcmp(&p->designated_bridge, &br->bridge_id, 8) &&
		    p->designated_port == p->port_id) {
			p->designated_bridge.prio[0] = (u8)(newprio >> 8);
			p->designated_bridge.prio[1] = (u8)newprio;
		}
	}
	br->bridge_id.prio[0] = (u8)(newprio >> 8);
	br->bridge_id.prio[1] = (u8)newprio;
	br_configuration_update(br);
	br_port_state_selection(br);
	become_root_if_new(br, wasroot);
}

void br_stp_set_port_priority(bridge_port *p, u8 newprio)
{
	u16 new_port_id = br_make_port_id(newprio, p->port_no);
	// Must be worked out before port_id changes, or a port that is its segment's designated port
	// would no longer be recognised.
	bool designated =
		!memcmp(&p->designated_bridge, &p->br->bridge_id, 8) && p->designated_port == p->port_id;
	if (designated)
		p->designated_port = new_port_id;
	p->port_id = new_port_id;
	p->priority = newprio;
	// Another port of this bridge may be designated on the same segment. If it is 0x8002 and this
	// port drops from 0x8003 to 0x7c03, this port takes over.
	if (!memcmp(&p->br->bridge_id, &p->designated_bridge, 8) && p->port_id < p->designated_port) {
		br_become_designated_port(p);
		br_port_state_selection(p->br);
	}
}

void br_stp_set_path_cost(bridge_port *p, u32 path_cost)
{
	p->path_cost = path_cost;
	br_configuration_update(p->br);
	br_port_state_selection(p->br);
}

} // extern "C"
