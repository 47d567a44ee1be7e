// The transmit watchdog: a timer per device that looks for a transmit
// queue the driver stopped and never woke, and asks the driver to reset
// it. netif_tx_lock freezes every queue of a device for the check.
#include "vorix/bottom_half.h"
#include "vorix/netdevice.h"
#include "vorix/pkt_sched.h"
#include "vorix/printk.h"
#include "vorix/timer.h"

namespace {

// Whether every transmit queue drops (the device is down or unconfigured).
bool qdisc_tx_is_noop(const net_device *dev)
{
	for (unsigned i = 0; i < dev->num_tx_queues; i++)
		if (netdev_get_tx_queue(dev, i)->qdisc != &noop_qdisc)
			return false;
	return true;
}

} // namespace

extern "C" {

void netif_tx_lock(net_device *dev) __acquires(&dev->tx_global_lock)
{
	spin_lock(&dev->tx_global_lock);
	for (unsigned i = 0; i < dev->num_tx_queues; i++) {
		netdev_queue *txq = netdev_get_tx_queue(dev, i);
		// Taking each queue's lock waits out a transmit in progress.
		spin_lock(&txq->_xmit_lock);
		set_bit(__QUEUE_STATE_FROZEN, &txq->state);
		spin_unlock(&txq->_xmit_lock);
	}
}

void netif_tx_unlock(net_device *dev) __releases(&dev->tx_global_lock)
{
	for (unsigned i = 0; i < dev->num_tx_queues; i++) {
		netdev_queue *txq = netdev_get_tx_queue(dev, i);
		clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
		if (!netif_tx_queue_stopped(txq))
			__netif_schedule(txq->qdisc);
	}
	spin_unlock(&dev->tx_global_lock);
}

void netif_tx_lock_bh(net_device *dev) __acquires(&dev->tx_global_lock)
{
	local_bh_disable();
	netif_tx_lock(dev);
}

void netif_tx_unlock_bh(net_device *dev) __releases(&dev->tx_global_lock)
{
	netif_tx_unlock(dev);
	local_bh_enable();
}

unsigned long dev_trans_start(net_device *dev)
{
	unsigned long res = dev->trans_start;
	for (unsigned i = 0; i < dev->num_tx_queues; i++) {
		unsigned long val = txq_trans_start(netdev_get_tx_queue(dev, i));
		if (val && time_after(val, res))
			res = val;
	}
	dev->trans_start = res;
	return res;
}

void __netdev_watchdog_up(net_device *dev)
{
	if (!dev->netdev_ops || !dev->netdev_ops->ndo_tx_timeout)
		return;
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = 5 * HZ;
	if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo)))
		dev_hold(dev);
}

void dev_watchdog_down(net_device *dev)
{
	netif_tx_lock_bh(dev);
	if (del_timer(&dev->watchdog_timer))
		dev_put(dev);
	netif_tx_unlock_bh(dev);
}

void dev_watchdog(unsigned long arg)
{
	auto *dev = (net_device *)arg;
	static bool warned;
	netif_tx_lock(dev);
	if (!qdisc_tx_is_noop(dev) && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
		for (unsigned i = 0; i < dev->num_tx_queues; i++) {
			netdev_queue *txq = netdev_get_tx_queue(dev, i);
			unsigned long trans_start = txq_trans_start(txq);
			if (!trans_start)
				trans_start = dev->trans_start;
			if (netif_tx_queue_stopped(txq) &&
			    time_after(jiffies, trans_start + (unsigned long)dev->watchdog_timeo)) {
				if (!warned) {
					char drivername[64];
					warned = true;
					printk(KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
					       netdev_drivername(dev, drivername, sizeof(drivername)), i);
				}
				dev->netdev_ops->ndo_tx_timeout(dev);
				break;
			}
		}
		if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo)))
			dev_hold(dev);
	}
	netif_tx_unlock(dev);
	dev_put(dev);
}

} // extern "C"
