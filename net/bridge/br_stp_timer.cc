// The bridge's and its ports' spanning-tree timers.
#include "net/bridge/br_private.h"
#include "vorix/printk.h"
#include "vorix/time.h"

namespace {

// Runs the protocol's clocks: periodic hellos and TCNs, the ageing of a neighbour's information,
// the steps towards forwarding, and the hold on config BPDUs. Each handler gets its bridge or port
// through the timer's argument and works under br->lock. As a handler may have waited for that
// lock while the state changed, most of them check the state again before acting. The init
// functions must run before a timer is armed.
void br_hello_timer_expired(unsigned long arg)
{
	auto *br = (bridge *)arg;
	spin_lock(&br->lock);
	if (netdev_flags_hint(br->dev) & IFF_UP) {
		br_config_bpdu_generation(br);
		mod_timer(&br->hello_timer, round_jiffies(jiffies + br->hello_time));
	}
	spin_unlock(&br->lock);
}

// The designated bridge has gone quiet for too long, so the port claims the segment itself and the
// roles are computed afresh. This may leave the bridge as root, hence was_root is read first.
void br_message_age_timer_expired(unsigned long arg)
{
	auto *p = (bridge_port *)arg;
	bridge *br = p->br;
	spin_lock(&br->lock);
	br_port_lock_held(br, p);
	if (p->state != BR_STATE_DISABLED) {
		const u8 *id = (const u8 *)&p->designated_bridge;
		printk(KERN_INFO "%s: neighbor %.2x%.2x.%.2x:%.2x:%.2x:%.2x:%.2x:%.2x lost on port %d(%s)\n",
		       br->dev->name, id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], p->port_no,
		       p->dev->name);
		bool was_root = br_is_root_bridge(br);
		br_become_designated_port(p);
		br_configuration_update(br);
		br_port_state_selection(br);
		if (br_is_root_bridge(br) && !was_root)
			br_become_root_bridge(br);
	}
	spin_unlock(&br->lock);
}

// One timer serves two stages, listening to learning and learning to forwarding, and is rearmed
// only after the first. With a forward delay of 15 s a port thus forwards after 30 s. In other
// states nothing changes and the state is just logged.
void br_forward_delay_timer_expired(unsigned long arg)
{
	auto *p = (bridge_port *)arg;
	bridge *br = p->br;
	spin_lock(&br->lock);
	br_port_lock_held(br, p);
	if (p->state == BR_STATE_LISTENING) {
		p->state = BR_STATE_LEARNING;
		mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
	} else if (p->state == BR_STATE_LEARNING) {
		p->state = BR_STATE_FORWARDING;
		if (br_is_designated_for_some_port(br))
			br_topology_change_detection(br);
	}
	br_log_state(p);
	spin_unlock(&br->lock);
}

void br_tcn_timer_expired(unsigned long arg)
{
	auto *br = (bridge *)arg;
	spin_lock(&br->lock);
	if (netdev_flags_hint(br->dev) & IFF_UP) {
		br_transmit_tcn(br);
		// Repeats the notice at each expiry for as long as the bridge is up and nobody deletes the
		// timer.
		mod_timer(&br->tcn_timer, jiffies + br->cfg_hello_time);
	}
	spin_unlock(&br->lock);
}

void br_topology_change_timer_expired(unsigned long arg)
{
	auto *br = (bridge *)arg;
	spin_lock(&br->lock);
	br->topology_change_detected = 0;
	br->topology_change = 0;
	spin_unlock(&br->lock);
}

void br_hold_timer_expired(unsigned long arg)
{
	auto *p = (bridge_port *)arg;
	spin_lock(&p->br->lock);
	// config_pending marks a BPDU that was held back; without one the expiry sends nothing.
	if (p->config_pending)
		br_transmit_config(p);
	spin_unlock(&p->br->lock);
}

} // namespace

extern "C" {

void br_stp_timer_init(bridge *br)
{
	// This only ties handlers to timers; none starts until mod_timer.
	setup_timer(&br->hello_timer, br_hello_timer_expired, (unsigned long)br);
	setup_timer(&br->tcn_timer, br_tcn_timer_expired, (unsigned long)br);
	setup_timer(&br->topology_change_timer, br_topology_change_timer_expired, (unsigned long)br);
	setup_timer(&br->gc_timer, br_fdb_cleanup, (unsigned long)br);
}

void br_stp_port_timer_init(bridge_port *p)
{
	setup_timer(&p->message_age_timer, br_message_age_timer_expired, (unsigned long)p);
	setup_timer(&p->forward_delay_timer, br_forward_delay_timer_expired, (unsigned long)p);
	setup_timer(&p->hold_timer, br_hold_timer_expired, (unsigned long)p);
}

unsigned long br_timer_value(const timer_list *timer)
{
	// One reading of jiffies serves both the test and the subtraction. With two, the clock could
	// pass expires in between and the unsigned difference would wrap. Zero stands for an idle
	// timer as well as an expired one.
	unsigned long now = jiffies;
	if (!timer_pending(timer) || !time_after(timer->expires, now))
		return 0;
	return br_jiffies_to_ticks(timer->expires - now);
}

} // extern "C"
