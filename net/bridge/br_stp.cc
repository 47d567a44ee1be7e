// The 802.1D decisions: root and designated port selection, port states,
// topology change, and what a received BPDU changes. Callers hold the
// bridge lock.
#include "net/bridge/br_private.h"
#include "vorix/printk.h"
#include "vorix/string.h"

namespace {

// Runs the spanning tree as comparisons over what each port remembers of the best configuration on
// its segment, kept in its designated fields. A received BPDU that beats this record replaces it;
// then the root port is chosen, then the designated ports, and last the port states. That order
// matters, as each step reads the results of the one before. Configuration goes out through
// designated ports, limited by a hold timer on each, while topology changes travel towards the
// root and come back as a flag in the root's configuration.
constexpr int MESSAGE_AGE_INCR = 3; // jiffies

// The bytes compare in memory order, so priority outranks address and the lower id is the better
// one: priority bytes 70 00 beat 80 00 whatever addresses follow.
inline int id_cmp(const br_id &a, const br_id &b) { return memcmp(&a, &b, 8); }

bool br_is_designated_port(const bridge_port *p) __requires(&p->br->lock)
{
	return !id_cmp(p->designated_bridge, p->br->bridge_id) && p->designated_port == p->port_id;
}

// Compares p with the best candidate so far, where root_port 0 means there is none yet. The lower
// value wins at each step: root, total cost, designated bridge, designated port, and finally the
// port's own id, which settles parallel links to the same neighbour port.
bool br_should_become_root_port(const bridge_port *p, u16 root_port) __requires(&p->br->lock)
{
	const bridge *br = p->br;
	br_lock_held_via(p, br);
	if (br_is_designated_port(p))
		return false;
	if (p->state == BR_STATE_DISABLED)
		return false;
	// A port that knows no better root than this bridge itself is no way towards a root. If no
	// port passes this test, the bridge becomes the root.
	if (id_cmp(p->designated_root, br->bridge_id) >= 0)
		return false;
	if (!root_port)
		return true;
	const bridge_port *rp = nullptr, *q;
	list_for_each_entry(q, &br->ports, list)
		if (q->port_no == root_port)
			rp = q;
	br_port_lock_held(br, rp);
	int t = id_cmp(p->designated_root, rp->designated_root);
	if (t < 0)
		return true;
	if (t > 0)
		return false;
	// The neighbour's cost plus that of the link to it: a port with 19 + 19 = 38 beats a direct
	// link with 0 + 100.
	u32 pc = p->designated_cost + p->path_cost, rc = rp->designated_cost + rp->path_cost;
	if (pc < rc)
		return true;
	if (pc > rc)
		return false;
	t = id_cmp(p->designated_bridge, rp->designated_bridge);
	if (t < 0)
		return true;
	if (t > 0)
		return false;
	if (p->designated_port < rp->designated_port)
		return true;
	if (p->designated_port > rp->designated_port)
		return false;
	return p->port_id < rp->port_id;
}

void br_root_selection(bridge *br) __requires(&br->lock)
{
	u16 root_port = 0;
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list) {
		br_port_lock_held(br, p);
		if (br_should_become_root_port(p, root_port))
			root_port = p->port_no;
	}
	br->root_port = root_port;
	if (!root_port) {
		br->designated_root = br->bridge_id;
		br->root_path_cost = 0;
		return;
	}
	p = br_get_port(br, root_port);
	br_port_lock_held(br, p);
	br->designated_root = p->designated_root;
	br->root_path_cost = p->designated_cost + p->path_cost;
}

bool br_should_become_designated_port(const bridge_port *p) __requires(&p->br->lock)
{
	const bridge *br = p->br;
	br_lock_held_via(p, br);
	if (br_is_designated_port(p))
		return true;
	// The port's record names a root other than the one just selected, so this bridge takes the
	// segment over with its own information.
	if (id_cmp(p->designated_root, br->designated_root))
		return true;
	if (br->root_path_cost < p->designated_cost)
		return true;
	if (br->root_path_cost > p->designated_cost)
		return false;
	int t = id_cmp(br->bridge_id, p->designated_bridge);
	if (t < 0)
		return true;
	if (t > 0)
		return false;
	return p->port_id < p->designated_port;
}

void br_designated_port_selection(bridge *br) __requires(&br->lock)
{
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list) {
		br_port_lock_held(br, p);
		if (p->state != BR_STATE_DISABLED && br_should_become_designated_port(p))
			br_become_designated_port(p);
	}
}

bool br_supersedes_port_info(const bridge_port *p, const br_config_bpdu *bpdu) __requires(&p->br->lock)
{
	int t = id_cmp(bpdu->root, p->designated_root);
	if (t < 0)
		return true;
	if (t > 0)
		return false;
	if (bpdu->root_path_cost < p->designated_cost)
		return true;
	if (bpdu->root_path_cost > p->designated_cost)
		return false;
	t = id_cmp(bpdu->bridge_id, p->designated_bridge);
	if (t < 0)
		return true;
	if (t > 0)
		return false;
	// Root, cost and bridge all match the record here. From another bridge the BPDU counts as a
	// repeat and is accepted, which restarts the age timer; one carrying this bridge's own id must
	// also have a port id no higher than the recorded one.
	if (id_cmp(bpdu->bridge_id, p->br->bridge_id))
		return true;
	return bpdu->port_id <= p->designated_port;
}

void br_record_config_information(bridge_port *p, const br_config_bpdu *bpdu) __requires(&p->br->lock)
{
	p->designated_root = bpdu->root;
	p->designated_cost = bpdu->root_path_cost;
	p->designated_bridge = bpdu->bridge_id;
	p->designated_port = bpdu->port_id;
	// The base is set back by the age the information already had. With max_age 2000 and a BPDU
	// aged 100 arriving at jiffy 5000, the base is 4900 and the timer runs out at 6900.
	p->message_age_base = jiffies - (unsigned long)bpdu->message_age;
	mod_timer(&p->message_age_timer, jiffies + (p->br->max_age - (unsigned long)bpdu->message_age));
}

void br_record_config_timeout_values(bridge *br, const br_config_bpdu *bpdu) __requires(&br->lock)
{
	br->max_age = (unsigned long)bpdu->max_age;
	br->hello_time = (unsigned long)bpdu->hello_time;
	br->forward_delay = (unsigned long)bpdu->forward_delay;
	br->topology_change = bpdu->topology_change;
}

void br_topology_change_acknowledged(bridge *br) __requires(&br->lock)
{
	br->topology_change_detected = 0;
	del_timer(&br->tcn_timer);
}

void br_reply(bridge_port *p) __requires(&p->br->lock) { br_transmit_config(p); }

void br_make_blocking(bridge_port *p) __requires(&p->br->lock)
{
	if (p->state != BR_STATE_DISABLED && p->state != BR_STATE_BLOCKING) {
		// A listening port has learned and forwarded nothing yet, so blocking it is no topology
		// change.
		if (p->state == BR_STATE_FORWARDING || p->state == BR_STATE_LEARNING)
			br_topology_change_detection(p->br);
		p->state = BR_STATE_BLOCKING;
		br_log_state(p);
		del_timer(&p->forward_delay_timer);
	}
}

void br_make_forwarding(bridge_port *p) __requires(&p->br->lock)
{
	bridge *br = p->br;
	br_lock_held_via(p, br);
	// Ports already on their way to forwarding are left alone, so repeated selections do not
	// restart their delay.
	if (p->state != BR_STATE_BLOCKING)
		return;
	if (br->forward_delay == 0) {
		p->state = BR_STATE_FORWARDING;
		br_topology_change_detection(br);
		del_timer(&p->forward_delay_timer);
	} else if (br->stp_mode == BR_KERNEL_STP) {
		p->state = BR_STATE_LISTENING;
	} else {
		// Without the kernel's spanning tree there is nothing to listen for, so the port starts at
		// learning.
		p->state = BR_STATE_LEARNING;
	}
	br_log_state(p);
	if (br->forward_delay != 0)
		mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

} // namespace

extern "C" {

const char *const br_port_state_names[5] = {"disabled", "listening", "learning", "forwarding", "blocking"};

void br_log_state(const bridge_port *p)
{
	printk(KERN_INFO "%s: port %d(%s) entering %s state\n", p->br->dev->name, p->port_no, p->dev->name,
	       br_port_state_names[p->state]);
}

bridge_port *br_get_port(bridge *br, u16 port_no)
{
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list)
		if (p->port_no == port_no)
			return p;
	return nullptr;
}

void br_become_designated_port(bridge_port *p)
{
	bridge *br = p->br;
	br_lock_held_via(p, br);
	p->designated_root = br->designated_root;
	p->designated_cost = br->root_path_cost;
	p->designated_bridge = br->bridge_id;
	p->designated_port = p->port_id;
}

void br_transmit_config(bridge_port *p)
{
	// Within the hold time the request is only noted in config_pending, so several requests
	// collapse into one.
	if (timer_pending(&p->hold_timer)) {
		p->config_pending = 1;
		return;
	}
	bridge *br = p->br;
	br_lock_held_via(p, br);
	br_config_bpdu bpdu;
	bpdu.topology_change = br->topology_change;
	bpdu.topology_change_ack = p->change_ack;
	bpdu.root = br->designated_root;
	bpdu.root_path_cost = br->root_path_cost;
	bpdu.bridge_id = br->bridge_id;
	bpdu.port_id = p->port_id;
	if (br_is_root_bridge(br)) {
		bpdu.message_age = 0;
	} else {
		bridge_port *root = br_get_port(br, br->root_port);
		br_port_lock_held(br, root);
		// Age grows by the time spent here plus a fixed step: with a base of 4900, sending at
		// jiffy 5050 gives 150 + 3 = 153. The step makes the age rise at each bridge even when
		// forwarding is immediate.
		bpdu.message_age = (int)(jiffies - root->message_age_base) + MESSAGE_AGE_INCR;
	}
	bpdu.max_age = (int)br->max_age;
	bpdu.hello_time = (int)br->hello_time;
	bpdu.forward_delay = (int)br->forward_delay;
	// Information that has reached max_age is not passed on, and the acknowledgement and pending
	// flags then stay set.
	if ((unsigned long)bpdu.message_age < br->max_age) {
		br_send_config_bpdu(p, &bpdu);
		p->change_ack = 0;
		p->config_pending = 0;
		mod_timer(&p->hold_timer, round_jiffies(jiffies + BR_HOLD_TIME));
	}
}

void br_transmit_tcn(bridge *br)
{
	if (bridge_port *p = br_get_port(br, br->root_port)) {
		br_port_lock_held(br, p);
		br_send_tcn_bpdu(p);
	}
}

void br_config_bpdu_generation(bridge *br)
{
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list) {
		br_port_lock_held(br, p);
		if (p->state != BR_STATE_DISABLED && br_is_designated_port(p))
			br_transmit_config(p);
	}
}

void br_configuration_update(bridge *br)
{
	br_root_selection(br);
	br_designated_port_selection(br);
}

void br_become_root_bridge(bridge *br)
{
	// A root dictates the timing of the whole tree, so the values learned from the former root
	// give way to the configured ones.
	br->max_age = br->cfg_max_age;
	br->hello_time = br->cfg_hello_time;
	br->forward_delay = br->cfg_forward_delay;
	br_topology_change_detection(br);
	del_timer(&br->tcn_timer);
	if (netdev_flags_hint(br->dev) & IFF_UP) {
		br_config_bpdu_generation(br);
		mod_timer(&br->hello_timer, jiffies + br->hello_time);
	}
}

void br_port_state_selection(bridge *br)
{
	// The user-space program sets the states itself in this mode.
	if (br->stp_mode == BR_USER_STP)
		return;
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list) {
		br_port_lock_held(br, p);
		if (p->state == BR_STATE_DISABLED)
			continue;
		if (p->port_no == br->root_port) {
			p->config_pending = 0;
			p->change_ack = 0;
			br_make_forwarding(p);
		} else if (br_is_designated_port(p)) {
			// This bridge supplies the segment's information itself, so there is no neighbour's
			// record left to expire.
			del_timer(&p->message_age_timer);
			br_make_forwarding(p);
		} else {
			p->config_pending = 0;
			p->change_ack = 0;
			br_make_blocking(p);
		}
	}
}

void br_topology_change_detection(bridge *br)
{
	if (br->stp_mode != BR_KERNEL_STP)
		return;
	bool isroot = br_is_root_bridge(br);
	printk(KERN_INFO "%s: topology change detected, %s\n", br->dev->name,
	       isroot ? "propagating" : "sending tcn bpdu");
	// The root announces the change in its own configuration for a limited time. Any other bridge
	// notifies the root through its root port, and while topology_change_detected is set further
	// changes send no second notification.
	if (isroot) {
		br->topology_change = 1;
		mod_timer(&br->topology_change_timer, jiffies + br->cfg_forward_delay + br->cfg_max_age);
	} else if (!br->topology_change_detected) {
		br_transmit_tcn(br);
		mod_timer(&br->tcn_timer, jiffies + br->cfg_hello_time);
	}
	br->topology_change_detected = 1;
}

void br_received_config_bpdu(bridge_port *p, const br_config_bpdu *bpdu)
{
	bridge *br = p->br;
	br_lock_held_via(p, br);
	bool was_root = br_is_root_bridge(br);
	if (br_supersedes_port_info(p, bpdu)) {
		br_record_config_information(p, bpdu);
		br_configuration_update(br);
		br_port_state_selection(br);
		// The bridge has just lost the root role: its periodic hellos stop, and a change it was
		// announcing itself must now be reported to the new root.
		if (!br_is_root_bridge(br) && was_root) {
			del_timer(&br->hello_timer);
			if (br->topology_change_detected) {
				del_timer(&br->topology_change_timer);
				br_transmit_tcn(br);
				mod_timer(&br->tcn_timer, jiffies + br->cfg_hello_time);
			}
		}
		if (p->port_no == br->root_port) {
			// Only the root port's BPDUs carry the timing of the tree. It is recorded before the
			// configuration is generated, so the BPDUs sent on already hold the new values.
			br_record_config_timeout_values(br, bpdu);
			br_config_bpdu_generation(br);
			if (bpdu->topology_change_ack)
				br_topology_change_acknowledged(br);
		}
	} else if (br_is_designated_port(p)) {
		// The sender has worse information than this designated port, and an immediate answer
		// corrects it without waiting for the next hello.
		br_reply(p);
	}
}

void br_received_tcn_bpdu(bridge_port *p)
{
	if (!br_is_designated_port(p))
		return;
	bridge *br = p->br;
	br_lock_held_via(p, br);
	printk(KERN_INFO "%s: received tcn bpdu on port %i(%s)\n", br->dev->name, p->port_no, p->dev->name);
	br_topology_change_detection(br);
	// Set before transmitting so that the BPDU carries the acknowledgement. If the hold timer
	// delays it, the flag waits for the next one sent.
	p->change_ack = 1;
	br_transmit_config(p);
}

// Whether this bridge is the designated bridge of some enabled port.
bool br_is_designated_for_some_port(const bridge *br)
{
	const bridge_port *p;
	list_for_each_entry(p, &br->ports, list) {
		br_port_lock_held(br, p);
		if (p->state != BR_STATE_DISABLED && !id_cmp(p->designated_bridge, br->bridge_id))
			return true;
	}
	return false;
}

} // extern "C"
