// The transmit path: preparing a packet for what its device can do,
// choosing a transmit queue, the queueing discipline or the direct call
// to a queue-less device, copies to the taps, software segmentation, and
// the NET_TX softirq that frees released packets and runs waiting
// disciplines.
#include "vorix/netdevice.h"
#include "asm/irqflags.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/jhash.h"
#include "vorix/jiffies.h"
#include "vorix/pkt_sched.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"

#define ETH_P_FCOE 0x8906
#define ETH_P_8021Q 0x8100

namespace {

softnet_data *this_softnet() { return softnet_data_of(smp_processor_id()); }

// Lives in skb->cb while a packet heads a chain of segments, and keeps the packet's own destructor
// until the chain is gone.
struct dev_gso_cb {
	void (*destructor)(sk_buff *skb);
};
#define DEV_GSO_CB(skb) ((dev_gso_cb *)(skb)->cb)

bool can_checksum_protocol(unsigned long features, u16 protocol)
{
	return (features & NETIF_F_NO_CSUM) || ((features & NETIF_F_V4_CSUM) && protocol == __builtin_bswap16(ETH_P_IP)) ||
	       ((features & NETIF_F_V6_CSUM) && protocol == __builtin_bswap16(ETH_P_IPV6)) ||
	       ((features & NETIF_F_FCOE_CRC) && protocol == __builtin_bswap16(ETH_P_FCOE));
}

bool dev_can_checksum(const net_device *dev, const sk_buff *skb)
{
	const unsigned long features = netdev_features_hint(dev);
	if (can_checksum_protocol(features, skb->protocol))
		return true;
	// The tag adds 4 bytes to the link header and the inner protocol is its last 2, at offset 16,
	// so 18 linear bytes are needed. The device must offer the checksum both in general and for
	// VLAN traffic.
	if (skb->protocol == __builtin_bswap16(ETH_P_8021Q) && skb_headlen(skb) >= ETH_HLEN + 4) {
		// The encapsulated protocol follows the tag.
		u16 inner;
		memcpy(&inner, skb->data + ETH_HLEN + 2, 2);
		return can_checksum_protocol(features & dev->vlan_features, inner);
	}
	return false;
}

bool skb_gso_ok(const sk_buff *skb, unsigned long features)
{
	// Shifted, each GSO type bit lines up with its feature bit, and the device needs all of those
	// the packet carries.
	unsigned long feature = (unsigned long)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;
	return (features & feature) == feature && (!skb_has_frags(skb) || (features & NETIF_F_FRAGLIST));
}

bool needs_gso(unsigned long features, const sk_buff *skb)
{
	// Even a capable device gets software segmentation if the checksum isn't left for it to fill
	// in, since each segment needs its own.
	return skb_is_gso(skb) && (!skb_gso_ok(skb, features) || skb->ip_summed != CHECKSUM_PARTIAL);
}

// Who holds a transmit lock. Not the pid: every processor's idle task has
// pid 0, so a packet sent from a softirq on one idle processor would take
// another's hold for its own recursion and be dropped. The holder runs
// with preemption off, so its processor names it alone.
int my_task_id() { return smp_processor_id(); }

// Copies of the packet for every tap but the one that sent it.
void dev_queue_xmit_nit(sk_buff *skb, net_device *dev)
{
	net_timestamp(skb);
	packet_type *ptype;
	rcu_read_lock();
	list_for_each_entry(ptype, &ptype_all, list) {
		if ((ptype->dev != dev && ptype->dev) || (ptype->af_packet_priv && (sock *)ptype->af_packet_priv == skb->sk))
			continue;
		// Each tap gets a clone, whose header offsets can be changed without disturbing the packet
		// being sent. If memory runs out, the remaining taps miss it but the sending goes on.
		sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
		if (!skb2)
			break;
		skb_reset_mac_header(skb2);
		// A network header outside the packet's linear data would mislead the tap, so it is reset
		// to the start of data.
		if (skb2->network_header < skb2->mac_header || skb2->network_header > skb2->tail) {
			if (net_ratelimit())
				printk(KERN_CRIT "protocol %04x is buggy, dev %s\n", skb2->protocol, dev->name);
			skb_reset_network_header(skb2);
		}
		skb2->transport_header = skb2->network_header;
		skb2->pkt_type = PACKET_OUTGOING;
		ptype->func(skb2, skb->dev, ptype, skb->dev);
	}
	rcu_read_unlock();
}

int dev_gso_segment(sk_buff *skb)
{
	net_device *dev = skb->dev;
	sk_buff *segs = skb_gso_segment(skb, (int)netdev_features_hint(dev));
	// Null means that no segmentation is needed after all, and the packet goes out whole.
	if (!segs)
		return 0;
	if (IS_ERR(segs))
		return (int)PTR_ERR(segs);
	// The original packet becomes the head of the chain. Its destructor is swapped so that freeing
	// the head also frees segments not yet sent.
	skb->next = segs;
	DEV_GSO_CB(skb)->destructor = skb->destructor;
	skb->destructor = dev_gso_skb_destructor;
	return 0;
}

int sch_direct_xmit(sk_buff *skb, Qdisc *q, net_device *dev, netdev_queue *txq) __requires(qdisc_lock(q));

// One packet (or the requeued one) from the discipline to the driver:
// non-zero while more may follow.
int qdisc_restart(Qdisc *q) __requires(qdisc_lock(q))
{
	skb_queue_covered(&q->q, qdisc_lock(q));
	sk_buff *skb = q->gso_skb;
	net_device *dev = qdisc_dev(q);
	// The requeued packet goes first, which keeps the order. If its queue is still stopped it
	// stays in gso_skb.
	if (skb) {
		netdev_queue *txq = netdev_get_tx_queue(dev, skb->queue_mapping);
		if (netif_tx_queue_stopped(txq) || netif_tx_queue_frozen(txq))
			return 0;
		q->gso_skb = nullptr;
		// Undoes the count that sch_direct_xmit added when it requeued the packet.
		q->q.qlen--;
	} else {
		skb = q->dequeue(q);
		if (!skb)
			return 0;
	}
	netdev_queue *txq = netdev_get_tx_queue(dev, skb->queue_mapping);
	return sch_direct_xmit(skb, q, dev, txq);
}

// The caller must have won qdisc_run_begin; the running bit is cleared here, still under the lock.
// When a tick passes or another task wants the processor, the rest is left to the softirq.
void __qdisc_run(Qdisc *q) __requires(qdisc_lock(q))
{
	unsigned long start = jiffies;
	while (qdisc_restart(q)) {
		if (need_resched() || jiffies != start) {
			__netif_schedule(q);
			break;
		}
	}
	clear_bit(__QDISC_STATE_RUNNING, &q->state);
}

// One processor at a time runs a discipline. A loser can simply leave after enqueueing, since the
// winner looks at the queue again under the lock before it clears the bit.
bool qdisc_run_begin(Qdisc *q) { return !test_and_set_bit(__QDISC_STATE_RUNNING, &q->state); }

// The discipline path passes true for frozen_stops, and the direct path to a queue-less device
// passes false.
static int xmit_unless_stopped(sk_buff *skb, net_device *dev, netdev_queue *txq, bool frozen_stops)
{
	if (netif_tx_queue_stopped(txq) || (frozen_stops && netif_tx_queue_frozen(txq)))
		return NETDEV_TX_BUSY;
	return dev_hard_start_xmit(skb, dev, txq);
}

// The owner is how a driver that recurses into the queue is caught.
static int xmit_under_txq_lock(sk_buff *skb, net_device *dev, netdev_queue *txq, bool frozen_stops)
{
	spin_guard g(&txq->_xmit_lock);
	txq->xmit_lock_owner = my_task_id();
	int ret = xmit_unless_stopped(skb, dev, txq, frozen_stops);
	txq->xmit_lock_owner = -1;
	return ret;
}

// A lock-less driver does its own locking.
static int xmit_to_queue(sk_buff *skb, net_device *dev, netdev_queue *txq, bool frozen_stops)
{
	// The owner stays unset on this path, so dev_hard_start_xmit skips the queue's transmit time
	// stamp.
	if (netdev_features_hint(dev) & NETIF_F_LLTX)
		return xmit_unless_stopped(skb, dev, txq, frozen_stops);
	return xmit_under_txq_lock(skb, dev, txq, frozen_stops);
}

int sch_direct_xmit(sk_buff *skb, Qdisc *q, net_device *dev, netdev_queue *txq)
{
	// The discipline's lock is dropped during the driver call, so other processors can enqueue.
	// The running bit keeps them from sending out of turn.
	spin_unlock(qdisc_lock(q));
	int ret = xmit_to_queue(skb, dev, txq, true);
	spin_lock(qdisc_lock(q));
	skb_queue_covered(&q->q, qdisc_lock(q));
	bool requeue = false;
	// The packet is gone, whether sent or freed, and negative errors fall here too. The queue
	// length then tells the caller whether to go on.
	if (ret < NET_XMIT_MASK) {
		ret = (int)q->q.qlen;
	} else if (ret == NETDEV_TX_LOCKED) {
		// This processor already holds the transmit lock, so retrying could never succeed and the
		// packet is dropped. If another processor holds it, the packet is requeued.
		if (txq_xmit_owner(txq) == my_task_id()) {
			kfree_skb(skb);
			if (net_ratelimit())
				printk(KERN_WARNING "Dead loop on netdevice %s, fix it urgently!\n", dev->name);
			ret = (int)q->q.qlen;
		} else {
			netdev_rx_stat_of(smp_processor_id())->cpu_collision++;
			requeue = true;
		}
	} else {
		if (ret != NETDEV_TX_BUSY && net_ratelimit())
			printk(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
		requeue = true;
	}
	if (requeue) {
		// gso_skb holds a single packet, which qdisc_restart takes before asking the discipline
		// for another.
		q->gso_skb = skb;
		q->qstats.requeues++;
		q->q.qlen++;
		__netif_schedule(q);
		ret = 0;
	}
	// The last packet filled the queue. Stopping now avoids dequeueing one that would only have to
	// be requeued.
	if (ret && (netif_tx_queue_stopped(txq) || netif_tx_queue_frozen(txq)))
		ret = 0;
	return ret;
}

} // namespace

extern "C" {

u32 skb_tx_hashrnd;

void dev_gso_skb_destructor(sk_buff *skb)
{
	// Each segment is unlinked before it is freed, and the packet's own destructor runs last.
	while (sk_buff *nskb = skb->next) {
		skb->next = nskb->next;
		nskb->next = nullptr;
		kfree_skb(nskb);
	}
	if (DEV_GSO_CB(skb)->destructor)
		DEV_GSO_CB(skb)->destructor(skb);
}

int skb_checksum_help(sk_buff *skb)
{
	// A GSO packet is only marked here, since its checksums are made per segment.
	if (skb->ip_summed == CHECKSUM_COMPLETE || skb_is_gso(skb))
		goto out_set_summed;
	{
		// csum_start counts from the start of the buffer. With a headroom of 64 and a csum_start
		// of 98, summing begins at data + 34; a csum_offset of 16 puts the result at data + 50.
		int offset = skb->csum_start - skb_headroom(skb);
		BUG_ON(offset < 0 || offset >= (int)skb_headlen(skb));
		u32 csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
		offset += skb->csum_offset;
		BUG_ON(offset + 2 > (int)skb_headlen(skb));
		// A clone shares the data, so a private copy is made before the checksum is written. The
		// sum already computed still holds, as the bytes are the same.
		if (skb_cloned(skb)) {
			int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (err)
				return err;
		}
		__sum16 folded = csum_fold(csum);
		memcpy(skb->data + offset, &folded, 2);
	}
out_set_summed:
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

// Returns the list of segments, null if the device can take the packet whole, or an error pointer.
// Data ends up back at the link header.
sk_buff *skb_gso_segment(sk_buff *skb, int features)
{
	skb_reset_mac_header(skb);
	skb->mac_len = (u16)(skb->network_header - skb->mac_header);
	__skb_pull(skb, skb->mac_len);
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		// The driver is named: it is the one that handed over such a packet.
		net_device *dev = skb->dev;
		ethtool_drvinfo info = {};
		if (dev && dev->ethtool_ops && dev->ethtool_ops->get_drvinfo)
			dev->ethtool_ops->get_drvinfo(dev, &info);
		info.driver[sizeof(info.driver) - 1] = 0;
		WARN_AT(true, "net/core/dev", 0, "%s: caps=(0x%lx, 0x%lx) len=%d data_len=%d ip_summed=%d\n", info.driver,
			dev ? netdev_features_hint(dev) : 0ul, skb->sk ? (unsigned long)skb->sk->sk_route_caps : 0ul,
			skb->len, skb->data_len, skb->ip_summed);
		if (skb_cloned(skb)) {
			int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (err)
				return ERR_PTR(err);
		}
	}
	sk_buff *segs = ERR_PTR(-EPROTONOSUPPORT);
	packet_type *ptype;
	rcu_read_lock();
	list_for_each_entry(ptype, &ptype_base[__builtin_bswap16(skb->protocol) & 15], list) {
		if (ptype->type != skb->protocol || ptype->dev || !ptype->gso_segment)
			continue;
		if (skb->ip_summed != CHECKSUM_PARTIAL && ptype->gso_send_check) {
			int err = ptype->gso_send_check(skb);
			segs = ERR_PTR(err);
			// With err at 0, segs is a null pointer here, which tells the caller to send the
			// packet unsegmented.
			if (err || skb_gso_ok(skb, (unsigned long)features))
				break;
			__skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
		}
		segs = ptype->gso_segment(skb, features);
		break;
	}
	rcu_read_unlock();
	__skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
	return segs;
}

u16 skb_tx_hash(const net_device *dev, const sk_buff *skb)
{
	// The mapping is stored plus one, with zero meaning none. With 4 queues, a mapping of 7 gives
	// 6 and then 2.
	if (skb->queue_mapping) {
		u32 h = skb->queue_mapping - 1u;
		while (h >= dev->real_num_tx_queues)
			h -= dev->real_num_tx_queues;
		return (u16)h;
	}
	// A socket's flows stay on one queue.
	u32 hash = skb->sk && skb->sk->sk_hash ? skb->sk->sk_hash : skb->protocol;
	hash = jhash2(&hash, 1, skb_tx_hashrnd);
	// Scales the hash to the queue count without a division: 0x80000000 with 4 queues gives 2, and
	// the result stays below the count.
	return (u16)(((u64)hash * dev->real_num_tx_queues) >> 32);
}

netdev_queue *dev_pick_tx(net_device *dev, sk_buff *skb)
{
	u16 queue_index = 0;
	if (dev->netdev_ops->ndo_select_queue)
		queue_index = dev->netdev_ops->ndo_select_queue(dev, skb);
	else if (dev->real_num_tx_queues > 1)
		queue_index = skb_tx_hash(dev, skb);
	// Stored in the packet because qdisc_restart later finds the transmit queue from it.
	skb->queue_mapping = queue_index;
	return netdev_get_tx_queue(dev, queue_index);
}

int dev_hard_start_xmit(sk_buff *skb, net_device *dev, netdev_queue *txq)
{
	const net_device_ops *ops = dev->netdev_ops;
	int rc;
	// A packet that already has a chain was segmented on an earlier attempt and requeued. It goes
	// straight to its remaining segments, so the taps don't see it twice.
	if (!skb->next) {
		if (!list_empty(&ptype_all))
			dev_queue_xmit_nit(skb, dev);
		// Done before needs_gso, which reads the device's features afresh.
		if (skb_shinfo(skb)->gso_segs > dev->gso_max_segs)
			netdev_features_drop_gso(dev);
		if (needs_gso(netdev_features_hint(dev), skb)) {
			rc = dev_gso_segment(skb);
			if (rc) {
				kfree_skb(skb);
				return rc;
			}
			if (skb->next)
				goto gso;
		}
		// Released before the driver call, since a packet the driver has accepted must not be
		// touched again.
		if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
			skb_dst_drop(skb);
		rc = ops->ndo_start_xmit(skb, dev);
		if (rc == NETDEV_TX_OK && txq_xmit_owner(txq) != -1)
			txq_trans_stamp(txq, jiffies);
		return rc;
	}
gso:
	do {
		sk_buff *nskb = skb->next;
		skb->next = nskb->next;
		nskb->next = nullptr;
		if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
			skb_dst_drop(nskb);
		rc = ops->ndo_start_xmit(nskb, dev);
		if (rc != NETDEV_TX_OK) {
			// Such a code means that the driver has disposed of the segment, so it isn't put back
			// and the rest of the chain is freed.
			if (rc & ~NETDEV_TX_MASK)
				goto out_kfree_gso_skb;
			// The refused segment returns to the front of the chain, so a retry resumes with it.
			nskb->next = skb->next;
			skb->next = nskb;
			return rc;
		}
		if (txq_xmit_owner(txq) != -1)
			txq_trans_stamp(txq, jiffies);
		// The head goes back to the caller with the unsent segments still chained, ready for the
		// requeue.
		if (netif_tx_queue_stopped(txq) && skb->next)
			return NETDEV_TX_BUSY;
	} while (skb->next);
out_kfree_gso_skb:
	// When all segments are out, the packet's own destructor is restored. Otherwise the swapped
	// one stays, to free what is left.
	if (!skb->next)
		skb->destructor = DEV_GSO_CB(skb)->destructor;
	kfree_skb(skb);
	return rc;
}

// Consumes the packet on every path, including the error ones.
int dev_queue_xmit(sk_buff *skb)
{
	net_device *dev = skb->dev;
	int rc = -ENOMEM;
	netdev_queue *txq;
	Qdisc *q;
	const unsigned long features = netdev_features_hint(dev);
	// A packet to be segmented in software skips this preparation, as dev_hard_start_xmit splits
	// it later.
	if (!needs_gso(features, skb)) {
		if ((skb_has_frags(skb) && !(features & NETIF_F_FRAGLIST)) ||
		    (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG))) {
			if (skb_linearize(skb))
				goto out_kfree_skb;
		}
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			skb->transport_header = skb->csum_start;
			if (!dev_can_checksum(dev, skb) && skb_checksum_help(skb))
				goto out_kfree_skb;
		}
	}
	rcu_read_lock();
	// Also keeps the task on one processor, which the owner test against my_task_id relies on.
	local_bh_disable();
	txq = dev_pick_tx(dev, skb);
	q = txq->qdisc;
	if (q->enqueue) {
		spin_lock(qdisc_lock(q));
		skb_queue_covered(&q->q, qdisc_lock(q));
		if (test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
			kfree_skb(skb);
			rc = NET_XMIT_DROP;
		} else if ((q->flags & TCQ_F_CAN_BYPASS) && !q->q.qlen && !q->gso_skb && qdisc_run_begin(q)) {
			// An empty default discipline: straight to the driver.
			q->bstats.bytes += skb->len;
			q->bstats.packets++;
			// Non-zero means that packets were queued while the lock was dropped. __qdisc_run
			// sends those and clears the running bit, which otherwise has to be cleared here.
			if (sch_direct_xmit(skb, q, dev, txq))
				__qdisc_run(q);
			else
				clear_bit(__QDISC_STATE_RUNNING, &q->state);
			rc = NET_XMIT_SUCCESS;
		} else {
			rc = qdisc_enqueue_root(skb, q);
			if (qdisc_run_begin(q))
				__qdisc_run(q);
		}
		spin_unlock(qdisc_lock(q));
		goto out;
	}
	if (netdev_flags_hint(dev) & IFF_UP) {
		// If this processor already holds the queue's lock, the device has sent back into itself,
		// and taking the lock again would spin forever.
		if (txq_xmit_owner(txq) != my_task_id()) {
			int ret = xmit_to_queue(skb, dev, txq, false);
			if (ret < NET_XMIT_MASK) {
				rc = ret;
				goto out;
			}
			if (net_ratelimit())
				printk(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
		} else if (net_ratelimit()) {
			printk(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
		}
	}
	rc = -ENETDOWN;
	// The locks are released before the label, since the jumps to it come from before they were
	// taken.
	local_bh_enable();
	rcu_read_unlock();
out_kfree_skb:
	kfree_skb(skb);
	return rc;
out:
	local_bh_enable();
	rcu_read_unlock();
	return rc;
}

void __netif_schedule(Qdisc *q)
{
	// next_sched has room for one list, so the bit lets a discipline onto an output queue just
	// once at a time.
	if (!test_and_set_bit(__QDISC_STATE_SCHED, &q->state)) {
		unsigned long flags;
		local_irq_save(flags);
		softnet_data *sd = this_softnet();
		q->next_sched = sd->output_queue;
		sd->output_queue = q;
		raise_softirq_irqoff(NET_TX_SOFTIRQ);
		local_irq_restore(flags);
	}
}

void net_tx_action(softirq_action *)
{
	softnet_data *sd = this_softnet();
	if (sd->completion_queue) {
		local_irq_disable();
		// The whole list is taken in one step, so interrupts are off only briefly and can start a
		// new list meanwhile.
		sk_buff *clist = sd->completion_queue;
		sd->completion_queue = nullptr;
		local_irq_enable();
		while (clist) {
			sk_buff *skb = clist;
			clist = clist->next;
			// Packets reach this list with their last reference already dropped, so they are freed
			// without another count down.
			WARN_ON_AT(atomic_read(&skb->users), "net/core/dev", 0);
			__kfree_skb(skb);
			// A long list must not keep a waiting task off the processor.
			if (clist)
				(void)cond_resched_softirq_context();
		}
	}
	if (sd->output_queue) {
		local_irq_disable();
		Qdisc *head = sd->output_queue;
		sd->output_queue = nullptr;
		local_irq_enable();
		while (head) {
			Qdisc *q = head;
			// Read before the scheduled bit is cleared, because after that another processor may
			// queue the discipline again and overwrite next_sched.
			head = head->next_sched;
			spin_guard g(qdisc_lock(q));
			clear_bit(__QDISC_STATE_SCHED, &q->state);
			if (qdisc_run_begin(q))
				__qdisc_run(q);
		}
	}
}

void netif_device_detach(net_device *dev)
{
	// The atomic test makes a second detach do nothing.
	if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
		for (unsigned i = 0; i < dev->num_tx_queues; i++)
			netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
	}
}

void netif_device_attach(net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
		for (unsigned i = 0; i < dev->num_tx_queues; i++) {
			netdev_queue *txq = netdev_get_tx_queue(dev, i);
			// Packets may have piled up while the queue was stopped, so its discipline is
			// scheduled to send them.
			if (test_and_clear_bit(__QUEUE_STATE_XOFF, &txq->state))
				__netif_schedule(txq->qdisc);
		}
		__netdev_watchdog_up(dev);
	}
}

void skb_set_dev(sk_buff *skb, net_device *dev)
{
	skb_dst_drop(skb);
	// Marks, priority and filter state mean something only within one network namespace, so they
	// are cleared when the packet crosses into another.
	if (skb->dev && !net_eq(dev_net(skb->dev), dev_net(dev))) {
		nf_reset(skb);
		skb->secmark = 0;
		skb->mark = 0;
		skb->priority = 0;
		skb->nf_trace = 0;
		skb->ipvs_property = 0;
		skb->tc_index = 0;
	}
	skb->dev = dev;
}

// Turns a packet being sent into one received on dev. It is consumed either way.
int dev_forward_skb(net_device *dev, sk_buff *skb)
{
	skb_orphan(skb);
	// The length includes the link header: with an MTU of 1500 and a 14-byte header, up to 1514
	// bytes pass.
	if (!(netdev_flags_hint(dev) & IFF_UP) || skb->len > netdev_mtu_hint(dev) + dev->hard_header_len) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb_set_dev(skb, dev);
	skb->tstamp = 0;
	// Set before eth_type_trans, which changes the type only for frames not addressed to the
	// device.
	skb->pkt_type = PACKET_HOST;
	skb->protocol = eth_type_trans(skb, dev);
	return netif_rx(skb);
}

} // extern "C"

namespace {
int __init net_tx_init()
{
	// Until this runs the seed is zero, and queue selection works all the same.
	get_random_bytes(&skb_tx_hashrnd, sizeof(skb_tx_hashrnd));
	return 0;
}
} // namespace

late_initcall(net_tx_init);
