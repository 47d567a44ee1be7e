// The link watch: carrier changes reported from any context become, later
// and under RTNL, a new operational state, active or inactive queueing
// disciplines and a state-change announcement. Events are batched to one
// run a second unless a carrier comes up on a running device whose
// disciplines are not active yet.
#include "vorix/netdevice.h"
#include "vorix/jiffies.h"
#include "vorix/pkt_sched.h"
#include "vorix/rtnetlink.h"
#include "vorix/spinlock.h"
#include "vorix/workqueue.h"

namespace {

enum { LW_URGENT = 0 };

unsigned long linkwatch_flags;
unsigned long linkwatch_nextevent;
LIST_HEAD(lweventlist);
DEFINE_SPINLOCK(lweventlist_lock);

void linkwatch_event(work_item *);
DECLARE_DELAYED_WORK(linkwatch_work, linkwatch_event);
// An urgent run may not wait behind a pending delayed one, and the delayed
// work cannot be cancelled from atomic context: urgent runs have their own
// work item.
DECLARE_WORK(linkwatch_urgent_work, linkwatch_event);

unsigned char default_operstate(const net_device *dev)
{
	if (!netif_carrier_ok(dev))
		return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	if (netif_dormant(dev))
		return IF_OPER_DORMANT;
	return IF_OPER_UP;
}

void rfc2863_policy(net_device *dev)
{
	unsigned char operstate = default_operstate(dev);
	if (operstate == netdev_operstate(dev))
		return;
	write_lock_bh(&dev_base_lock);
	if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP)
		operstate = IF_OPER_DORMANT;
	dev->operstate = operstate;
	write_unlock_bh(&dev_base_lock);
}

bool linkwatch_urgent_event(const net_device *dev)
{
	if (!netif_running(dev) || !netif_carrier_ok(dev))
		return false;
	for (unsigned i = 0; i < dev->num_tx_queues; i++) {
		const netdev_queue *txq = netdev_get_tx_queue(dev, i);
		if (txq->qdisc != txq->qdisc_sleeping)
			return true;
	}
	return false;
}

void linkwatch_add_event(net_device *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&lweventlist_lock, flags);
	if (list_empty(&dev->link_watch_list)) {
		list_add_tail(&dev->link_watch_list, &lweventlist);
		dev_hold(dev);
	}
	spin_unlock_irqrestore(&lweventlist_lock, flags);
}

void linkwatch_schedule_work(int urgent)
{
	unsigned long delay = linkwatch_nextevent - jiffies;
	if (test_bit(LW_URGENT, &linkwatch_flags))
		return;
	if (urgent) {
		if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
			return;
		(void)schedule_work(&linkwatch_urgent_work);
		return;
	}
	// A wrapped difference, or a run overdue, starts at once.
	if (delay > HZ)
		delay = 0;
	(void)schedule_delayed_work(&linkwatch_work, delay);
}

void linkwatch_do_dev(net_device *dev) __requires(rtnl_mutex)
{
	__asm__ __volatile__("" ::: "memory");
	clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
	rfc2863_policy(dev);
	if (dev->flags & IFF_UP) {
		if (netif_carrier_ok(dev))
			dev_activate(dev);
		else
			dev_deactivate(dev);
		netdev_state_change(dev);
	}
	dev_put(dev);
}

void __linkwatch_run_queue(int urgent_only) __requires(rtnl_mutex)
{
	LIST_HEAD(wrk);
	if (!urgent_only)
		linkwatch_nextevent = jiffies + HZ;
	else if (time_after(linkwatch_nextevent, jiffies + HZ))
		linkwatch_nextevent = jiffies;
	clear_bit(LW_URGENT, &linkwatch_flags);
	spin_lock_irq(&lweventlist_lock);
	list_splice_init(&lweventlist, &wrk);
	while (!list_empty(&wrk)) {
		net_device *dev = list_first_entry(&wrk, net_device, link_watch_list);
		list_del_init(&dev->link_watch_list);
		if (urgent_only && !linkwatch_urgent_event(dev)) {
			list_add_tail(&dev->link_watch_list, &lweventlist);
			continue;
		}
		spin_unlock_irq(&lweventlist_lock);
		linkwatch_do_dev(dev);
		spin_lock_irq(&lweventlist_lock);
	}
	bool more = !list_empty(&lweventlist);
	spin_unlock_irq(&lweventlist_lock);
	if (more)
		linkwatch_schedule_work(0);
}

void linkwatch_event(work_item *)
{
	rtnl_lock();
	__linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
	rtnl_unlock();
}

} // namespace

extern "C" {

void linkwatch_fire_event(net_device *dev)
{
	bool urgent = linkwatch_urgent_event(dev);
	if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
		linkwatch_add_event(dev);
	} else if (!urgent) {
		return;
	}
	linkwatch_schedule_work(urgent);
}

void linkwatch_run_queue(void) { __linkwatch_run_queue(0); }

void linkwatch_forget_dev(net_device *dev)
{
	bool clean = false;
	unsigned long flags;
	spin_lock_irqsave(&lweventlist_lock, flags);
	if (!list_empty(&dev->link_watch_list)) {
		list_del_init(&dev->link_watch_list);
		clean = true;
	}
	spin_unlock_irqrestore(&lweventlist_lock, flags);
	if (clean)
		linkwatch_do_dev(dev);
}

void netif_carrier_on(net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (netdev_reg_state_hint(dev) == NETREG_UNINITIALIZED)
			return;
		linkwatch_fire_event(dev);
		if (netif_running(dev))
			__netdev_watchdog_up(dev);
	}
}

void netif_carrier_off(net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (netdev_reg_state_hint(dev) == NETREG_UNINITIALIZED)
			return;
		linkwatch_fire_event(dev);
	}
}

// The device moved (a failover, a migrated guest): its users re-announce
// their addresses (gratuitous ARP). Takes RTNL; may sleep.
void netif_notify_peers(net_device *dev)
{
	rtnl_lock();
	call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
	rtnl_unlock();
}

} // extern "C"
