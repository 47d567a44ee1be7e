// The receive path: the per-processor backlog fed by netif_rx, polling
// contexts run by the NET_RX softirq within a budget, delivery to the taps
// and protocol handlers, and the merging of one flow's packets (GRO).
#include "vorix/netdevice.h"
#include "asm/irqflags.h"
#include "asm/stacktrace.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/dmaengine.h"
#include "vorix/etherdevice.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/ktime.h"
#include "vorix/mm.h"
#include "vorix/notifier.h"
#include "vorix/pkt_sched.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/swap.h"

namespace {

// Each slot belongs to one processor, which works on its queues with interrupts off instead of a
// lock. The exception is dev_cpu_callback, which empties the slot of a processor that has died.
softnet_data softnet[NR_CPUS];
netif_rx_stats rx_stats[NR_CPUS];

// The pointer is right only while the caller stays on this processor, so netif_rx asks for it
// after turning interrupts off.
softnet_data *this_softnet() { return &softnet[smp_processor_id()]; }
netif_rx_stats *this_rx_stats() { return &rx_stats[smp_processor_id()]; }

// Every tap or handler but the last gets its own reference.
int deliver_skb(sk_buff *skb, packet_type *pt_prev, net_device *orig_dev)
{
	// Counted before the call, because the handler may drop its reference before it returns and
	// the packet must outlive that for the next handler.
	atomic_inc(&skb->users);
	return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

// Poll function of the backlog context. With a quota of 64 and 3 packets queued, the fourth
// dequeue finds nothing, the context completes and 3 is returned. With exactly 64 queued it
// returns 64 still scheduled, and the next poll completes it. A tick of jiffies also ends the
// loop, leaving the context scheduled with packets waiting.
int process_backlog(napi_struct *napi, int quota)
{
	softnet_data *sd = this_softnet();
	napi->weight = weight_p;
	unsigned long start = jiffies;
	int work = 0;
	do {
		unsigned long flags;
		local_irq_save(flags);
		// This processor's backlog, with interrupts off.
		skb_queue_private(&sd->input_pkt_queue);
		sk_buff *skb = __skb_dequeue(&sd->input_pkt_queue);
		if (!skb) {
			// Completed before interrupts come back on. Otherwise a packet queued between the
			// empty dequeue and the completion could find the context still marked scheduled and
			// then be left with nobody to poll for it.
			__napi_complete(napi);
			local_irq_restore(flags);
			break;
		}
		local_irq_restore(flags);
		(void)netif_receive_skb(skb);
	} while (++work < quota && jiffies == start);
	return work;
}

// An inactive slave's frames are not the master's, except those its
// bonding mode still needs to see.
bool bond_should_drop(const net_device *dev, const net_device *master, const sk_buff *skb)
{
	// False means the frame is treated as the master's. True doesn't free it: netif_receive_skb
	// then offers it just to handlers bound to the slave itself.
	if (!(dev->priv_flags & IFF_SLAVE_INACTIVE))
		return false;
	// skb->protocol is in network byte order, so the constant is swapped before the comparison:
	// 0x0806 becomes 0x0608.
	if ((dev->priv_flags & IFF_SLAVE_NEEDARP) && skb->protocol == __builtin_bswap16(0x0806))
		return false;
	if ((master->priv_flags & IFF_MASTER_ALB) && skb->pkt_type != PACKET_BROADCAST &&
	    skb->pkt_type != PACKET_MULTICAST)
		return false;
	if ((master->priv_flags & IFF_MASTER_8023AD) && skb->protocol == __builtin_bswap16(0x8809))
		return false;
	return true;
}

} // namespace

extern "C" {

// A count rather than a flag, so several users can ask for timestamps independently. Each enable
// needs its own disable.
atomic_t netstamp_needed = ATOMIC_INIT(0);

softnet_data *softnet_data_of(int cpu) { return &softnet[cpu]; }
netif_rx_stats *netdev_rx_stat_of(int cpu) { return &rx_stats[cpu]; }

void net_enable_timestamp(void) { atomic_inc(&netstamp_needed); }
void net_disable_timestamp(void) { atomic_dec(&netstamp_needed); }

void net_timestamp(sk_buff *skb)
{
	// Zero means not stamped yet. A packet stamped in netif_rx keeps that time when
	// netif_receive_skb calls this again, so its wait in the backlog doesn't shift the stamp.
	if (!skb->tstamp && atomic_read(&netstamp_needed))
		skb->tstamp = ktime_get_real();
}

// Takes over the caller's reference whatever the result: the packet is either queued or freed, and
// the caller must not touch it afterwards.
int netif_rx(sk_buff *skb)
{
	net_timestamp(skb);
	unsigned long flags;
	local_irq_save(flags);
	softnet_data *sd = this_softnet();
	this_rx_stats()->total++;
	skb_queue_private(&sd->input_pkt_queue); // this processor's, interrupts off
	// The length is tested before the packet is added, so a limit of 1000 lets the queue reach
	// 1001.
	if (skb_queue_len(&sd->input_pkt_queue) <= (u32)netdev_max_backlog) {
		// Only a packet that finds the queue empty schedules the context. Later ones rely on
		// process_backlog, which keeps polling until it sees the queue empty.
		if (!skb_queue_len(&sd->input_pkt_queue))
			napi_schedule(&sd->backlog);
		__skb_queue_tail(&sd->input_pkt_queue, skb);
		local_irq_restore(flags);
		return NET_RX_SUCCESS;
	}
	this_rx_stats()->dropped++;
	local_irq_restore(flags);
	kfree_skb(skb);
	return NET_RX_DROP;
}

int netif_rx_ni(sk_buff *skb)
{
	// Outside interrupt context nothing may run the raised softirq soon, so it is run here.
	// Preemption stays off so that the pending test looks at the processor that queued the packet.
	preempt_disable();
	int err = netif_rx(skb);
	if (local_softirq_pending())
		do_softirq();
	preempt_enable();
	return err;
}

sk_buff *(*br_handle_frame_hook)(bridge_port *p, sk_buff *skb);
EXPORT_SYMBOL(br_handle_frame_hook);

// Consumes the packet. pt_prev trails the search by one match: finding the next match delivers the
// previous one with an extra reference, and the last gets the caller's own. With taps A and B and
// handler C, A and B are counted and C is not. The result is that of the last handler called.
int netif_receive_skb(sk_buff *skb)
{
	net_timestamp(skb);
	net_device *dev = skb->dev;
	// A packet that comes round again after the VLAN step keeps the index of the device it first
	// arrived on.
	if (!skb->iif)
		skb->iif = dev->ifindex;
	// null_or_orig decides whether handlers bound to no device match. While it is null they do;
	// once it is set to the slave, their null dev no longer equals it.
	net_device *orig_dev = dev, *null_or_orig = nullptr;
	if (net_device *master = netdev_master_rcu(orig_dev)) {
		if (master->priv_flags & IFF_MASTER_ARPMON)
			orig_dev->last_rx = jiffies;
		// The destination address is the first 6 bytes of the link header. It is overwritten with
		// the master's, so the bridge sees a frame addressed to its port device.
		if ((master->priv_flags & IFF_MASTER_ALB) && netdev_br_port_rcu(master) && skb->pkt_type == PACKET_HOST)
			memcpy(skb_mac_header(skb), netdev_dev_addr_hint(master), 6);
		if (bond_should_drop(orig_dev, master, skb))
			null_or_orig = orig_dev; // only handlers bound to the slave itself
		else
			skb->dev = master;
	}
	this_rx_stats()->total++;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	// With a 14-byte Ethernet header already pulled, data stands 14 bytes past the link header and
	// mac_len becomes 14.
	skb->mac_len = (u16)(skb->network_header - skb->mac_header);

	packet_type *pt, *pt_prev = nullptr;
	int ret = NET_RX_DROP;
	// Held over both list walks and the handler calls, so a handler unregistered meanwhile stays
	// valid until we are done. Each exit below must unlock.
	rcu_read_lock();
	list_for_each_entry(pt, &ptype_all, list) {
		if (pt->dev == null_or_orig || pt->dev == skb->dev || pt->dev == orig_dev) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = pt;
		}
	}
	// A device's receive filter keeps packets from the handlers; the taps
	// have seen them.
	if (skb->dev->netdev_ops && skb->dev->netdev_ops->ndo_rx_filter &&
	    skb->dev->netdev_ops->ndo_rx_filter(skb->dev, skb)) {
		// The waiting tap gets a counted reference here, since the kfree_skb that follows gives up
		// ours.
		if (pt_prev)
			ret = deliver_skb(skb, pt_prev, orig_dev);
		kfree_skb(skb);
		rcu_read_unlock();
		return ret;
	}
	// Read once: the port tested is the one handed on, and one removed
	// meanwhile is freed only after this reader.
	bridge_port *port = skb->pkt_type != PACKET_LOOPBACK && skb->bypass_mark != 0xfb
				    ? netdev_br_port_rcu(skb->dev)
				    : nullptr;
	if (port) {
		// Read once, so that the pointer tested is the one called even if the hook is cleared in
		// between.
		sk_buff *(*hook)(bridge_port *, sk_buff *) = READ_ONCE(br_handle_frame_hook);
		if (hook) {
			// The waiting tap must see the packet before the bridge takes or changes it. pt_prev
			// is cleared so that it isn't delivered a second time below.
			if (pt_prev) {
				ret = deliver_skb(skb, pt_prev, orig_dev);
				pt_prev = nullptr;
			}
			skb = hook(port, skb);
			// Null means the hook kept the packet along with our reference, so there is nothing to
			// free.
			if (!skb) {
				rcu_read_unlock();
				return ret;
			}
		}
	}
	if (skb->vlan_tci & 0x1000) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		// True sends the packet through the whole receive path again. False with skb set to null
		// means it was consumed, and false with skb kept goes on to the protocol handlers.
		if (vlan_hwaccel_do_receive(&skb)) {
			rcu_read_unlock();
			return netif_receive_skb(skb);
		}
		if (!skb) {
			rcu_read_unlock();
			return ret;
		}
	}
	u16 type = skb->protocol;
	// The bucket is the low four bits of the type in host order. 0x0806 and 0x8906 both land in
	// bucket 6, so the full type is still compared.
	list_for_each_entry(pt, &ptype_base[__builtin_bswap16(type) & 15], list) {
		if (pt->type == type && (pt->dev == null_or_orig || pt->dev == skb->dev || pt->dev == orig_dev)) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = pt;
		}
	}
	// pt_prev may still be a tap from the first walk, in which case a packet without a protocol
	// handler ends there instead of being counted as a drop.
	if (pt_prev) {
		ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	} else {
		kfree_skb(skb);
		ret = NET_RX_DROP;
	}
	rcu_read_unlock();
	return ret;
}

// The context goes to the tail, behind those already waiting. Interrupts are off because an
// interrupt handler on this processor may add to the same list.
void __napi_schedule(napi_struct *n)
{
	unsigned long flags;
	local_irq_save(flags);
	list_add_tail(&n->poll_list, &this_softnet()->poll_list);
	raise_softirq_irqoff(NET_RX_SOFTIRQ);
	local_irq_restore(flags);
}

// Call with interrupts off, the context scheduled and no packets held for merging. A held packet
// would otherwise wait until the context was next polled.
void __napi_complete(napi_struct *n)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
	BUG_ON(n->gro_list);
	list_del(&n->poll_list);
	// Keeps the compiler from clearing the bit before the unlinking. Once the bit is clear,
	// another processor may schedule the context and reuse poll_list.
	__asm__ __volatile__("" ::: "memory");
	clear_bit(NAPI_STATE_SCHED, &n->state);
}

void napi_complete(napi_struct *n)
{
	if (test_bit(NAPI_STATE_NPSVC, &n->state))
		return;
	// Flushed while interrupts are still as the caller left them, because this runs the held
	// packets through the stack.
	napi_gro_flush(n);
	unsigned long flags;
	local_irq_save(flags);
	__napi_complete(n);
	local_irq_restore(flags);
}

void netif_napi_add(net_device *dev, napi_struct *napi, int (*poll)(napi_struct *, int), int weight)
{
	INIT_LIST_HEAD(&napi->poll_list);
	napi->gro_count = 0;
	napi->gro_list = nullptr;
	napi->skb = nullptr;
	napi->poll = poll;
	napi->weight = weight;
	list_add(&napi->dev_list, &dev->napi_list);
	napi->dev = dev;
	// The context starts out marked as scheduled, so it can't be scheduled until something clears
	// the bit.
	set_bit(NAPI_STATE_SCHED, &napi->state);
}

void netif_napi_del(napi_struct *napi)
{
	list_del_init(&napi->dev_list);
	if (napi->skb)
		kfree_skb(napi->skb);
	napi->skb = nullptr;
	// Held packets are freed here, not delivered.
	for (sk_buff *skb = napi->gro_list, *next; skb; skb = next) {
		next = skb->next;
		skb->next = nullptr;
		kfree_skb(skb);
	}
	napi->gro_list = nullptr;
	napi->gro_count = 0;
}

// Polls contexts in turn until none is left, the budget is spent or the time limit passes. The
// budget is checked between polls, so it can be overshot: with 300 and weights of 64, the fifth
// full poll leaves -20 and the sixth never starts.
void net_rx_action(softirq_action *)
{
	softnet_data *sd = this_softnet();
	unsigned long time_limit = jiffies + 2;
	int budget = netdev_budget;
	local_irq_disable();
	while (!list_empty(&sd->poll_list)) {
		if (budget <= 0 || time_after(jiffies, time_limit)) {
			this_rx_stats()->time_squeeze++;
			// Contexts are still waiting, so the softirq is raised again to come back for them.
			__raise_softirq_irqoff(NET_RX_SOFTIRQ);
			break;
		}
		local_irq_enable();
		napi_struct *n = list_first_entry(&sd->poll_list, napi_struct, poll_list);
		int weight = n->weight, work = 0;
		if (test_bit(NAPI_STATE_SCHED, &n->state))
			work = n->poll(n, weight);
		WARN_ON_ONCE_AT(work > weight, "net/core/dev", 0);
		budget -= work;
		local_irq_disable();
		// A poll that used its full weight must not have completed the context, so its list entry
		// is still ours to move. After a smaller count the context may already be completed and
		// rescheduled elsewhere, so it is left alone.
		if (work == weight) {
			// A context being disabled is completed rather than put back in turn, so that whoever
			// disables it sees the scheduled bit clear.
			if (test_bit(NAPI_STATE_DISABLE, &n->state)) {
				local_irq_enable();
				napi_complete(n);
				local_irq_disable();
			} else {
				list_move_tail(&n->poll_list, &sd->poll_list);
			}
		}
	}
	local_irq_enable();
	// Copies the handlers queued to the DMA engine start now.
	dma_issue_pending_all();
}

// Works on the calling processor's backlog alone, so it has to run on each processor whose queue
// may hold packets of the device.
void flush_backlog(net_device *dev)
{
	softnet_data *sd = this_softnet();
	sk_buff *skb, *tmp;
	unsigned long flags;
	local_irq_save(flags);
	skb_queue_private(&sd->input_pkt_queue); // this processor's, interrupts off
	skb_queue_walk_safe(&sd->input_pkt_queue, skb, tmp) {
		if (skb->dev == dev) {
			__skb_unlink(skb, &sd->input_pkt_queue);
			kfree_skb(skb);
		}
	}
	local_irq_restore(flags);
}

void netdev_rx_csum_fault(net_device *dev)
{
	if (net_ratelimit()) {
		printk(KERN_ERR "%s: hw csum failure.\n", dev ? dev->name : "<unknown>");
		dump_stack();
	}
}

} // extern "C"

// Receive offload.
namespace {

void skb_gro_reset_offset(sk_buff *skb)
{
	NAPI_GRO_CB(skb)->data_offset = 0;
	NAPI_GRO_CB(skb)->frag0 = nullptr;
	NAPI_GRO_CB(skb)->frag0_len = 0;
	// Nothing is in the linear part, so the headers are parsed straight from the first fragment.
	if (skb->mac_header == skb->tail && skb_shinfo(skb)->nr_frags) {
		const skb_frag_struct *f = &skb_shinfo(skb)->frags[0];
		NAPI_GRO_CB(skb)->frag0 = (u8 *)page_address(f->page) + f->page_offset;
		NAPI_GRO_CB(skb)->frag0_len = f->size;
	}
}

// The device-less handler of type that has the offload step wanted: a
// packet tap of the same type (a packet socket's) may stand before it.
template <typename Step>
packet_type *offload_handler(u16 type, Step packet_type::*step)
{
	packet_type *pt;
	// The caller must hold the RCU read lock for as long as it uses the result. Passing the step
	// as a member pointer lets one search serve both gro_receive and gro_complete.
	list_for_each_entry(pt, &ptype_base[__builtin_bswap16(type) & 15], list) {
		if (pt->type == type && !pt->dev && pt->*step)
			return pt;
	}
	return nullptr;
}

int napi_gro_complete(sk_buff *skb)
{
	// Nothing was merged into this packet, so the segment size set when it was held is cleared and
	// it goes up as an ordinary packet.
	if (NAPI_GRO_CB(skb)->count == 1) {
		skb_shinfo(skb)->gso_size = 0;
		return netif_receive_skb(skb);
	}
	int err = -ENOENT;
	rcu_read_lock();
	if (packet_type *pt = offload_handler(skb->protocol, &packet_type::gro_complete))
		err = pt->gro_complete(skb);
	rcu_read_unlock();
	if (err) {
		WARN_ON_AT(err == -ENOENT, "net/core/dev", 0);
		kfree_skb(skb);
		return NET_RX_SUCCESS;
	}
	return netif_receive_skb(skb);
}

// Copies the headers the offload parsed out of the first page fragment
// into the linear part, so that the stack sees them there.
void gro_pull_from_frag0(sk_buff *skb)
{
	// With 54 header bytes parsed and an empty linear part, grow is 54, and a 1000-byte fragment
	// keeps 946. skb->len stays the same, because the bytes only move from data_len to the linear
	// part.
	unsigned int grow = skb_gro_offset(skb) - skb_headlen(skb);
	BUG_ON(skb->end - skb->tail < grow);
	skb_frag_struct *f = &skb_shinfo(skb)->frags[0];
	memcpy(skb_tail_pointer(skb), (u8 *)page_address(f->page) + f->page_offset, grow);
	skb->tail += grow;
	skb->data_len -= grow;
	f->page_offset += grow;
	f->size -= grow;
	if (!f->size) {
		// The fragment is used up: its page reference is dropped and the rest move down one place.
		put_page(f->page);
		skb_shared_info *sh = skb_shinfo(skb);
		memmove(sh->frags, sh->frags + 1, --sh->nr_frags * sizeof(skb_frag_struct));
	}
}

gro_result dev_gro_receive(napi_struct *napi, sk_buff *skb)
{
	if (!(netdev_features_hint(skb->dev) & NETIF_F_GRO) || skb_is_gso(skb) || skb_has_frags(skb))
		return GRO_NORMAL;
	rcu_read_lock();
	packet_type *pt = offload_handler(skb->protocol, &packet_type::gro_receive);
	if (!pt) {
		rcu_read_unlock();
		return GRO_NORMAL;
	}
	skb_set_network_header(skb, (int)skb_gro_offset(skb));
	skb->mac_len = (u16)(skb->network_header - skb->mac_header);
	NAPI_GRO_CB(skb)->same_flow = 0;
	NAPI_GRO_CB(skb)->flush = 0;
	NAPI_GRO_CB(skb)->free = 0;
	// A non-null result is the address of the link to a held packet that must go up now, which
	// lets it be unlinked without a second walk.
	sk_buff **pp = pt->gro_receive(&napi->gro_list, skb);
	rcu_read_unlock();
	const bool same_flow = NAPI_GRO_CB(skb)->same_flow;
	gro_result ret;
	if (pp) {
		sk_buff *nskb = *pp;
		*pp = nskb->next;
		nskb->next = nullptr;
		(void)napi_gro_complete(nskb);
		napi->gro_count--;
	}
	// The packet has been merged into a held one. The free mark tells the callers whether the
	// emptied sk_buff is theirs to dispose of.
	if (same_flow)
		return NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
	if (NAPI_GRO_CB(skb)->flush || napi->gro_count >= MAX_GRO_SKBS) {
		ret = GRO_NORMAL;
	} else {
		napi->gro_count++;
		NAPI_GRO_CB(skb)->count = 1;
		// Records the payload size of the first packet, which becomes the segment size if others
		// join it.
		skb_shinfo(skb)->gso_size = (u16)skb_gro_len(skb);
		skb->next = napi->gro_list;
		napi->gro_list = skb;
		ret = GRO_HELD;
	}
	if (skb_headlen(skb) < skb_gro_offset(skb))
		gro_pull_from_frag0(skb);
	return ret;
}

gro_result __napi_gro_receive(napi_struct *napi, sk_buff *skb)
{
	// A paged frame's link header is still in its first fragment.
	const void *mac = NAPI_GRO_CB(skb)->frag0 ? NAPI_GRO_CB(skb)->frag0 : skb_mac_header(skb);
	// Rules out held packets that differ in device, VLAN tag or link header, leaving the
	// protocol's gro_receive to narrow down the rest.
	for (sk_buff *p = napi->gro_list; p; p = p->next) {
		NAPI_GRO_CB(p)->same_flow = p->dev == skb->dev && p->vlan_tci == skb->vlan_tci &&
					    !memcmp(skb_mac_header(p), mac, ETH_HLEN);
		NAPI_GRO_CB(p)->flush = 0;
	}
	return dev_gro_receive(napi, skb);
}

int napi_skb_finish(gro_result ret, sk_buff *skb)
{
	switch (ret) {
	case GRO_NORMAL:
		return netif_receive_skb(skb);
	case GRO_DROP:
		kfree_skb(skb);
		return NET_RX_DROP;
	case GRO_MERGED_FREE:
		kfree_skb(skb);
		return NET_RX_SUCCESS;
	// Held and merged packets belong to the list now and must not be touched here.
	default:
		return NET_RX_SUCCESS;
	}
}

sk_buff *napi_frags_skb(napi_struct *napi)
{
	sk_buff *skb = napi->skb;
	if (!skb)
		return nullptr;
	// The spare is detached before use, so the next napi_get_frags allocates a new one unless this
	// one is given back.
	napi->skb = nullptr;
	skb_reset_mac_header(skb);
	skb_gro_reset_offset(skb);
	const ethhdr *eth;
	if (NAPI_GRO_CB(skb)->frag0_len >= ETH_HLEN) {
		eth = (const ethhdr *)NAPI_GRO_CB(skb)->frag0;
	} else if (pskb_may_pull(skb, ETH_HLEN)) {
		// The pull moved the fragments: frag0 no longer points at them.
		NAPI_GRO_CB(skb)->frag0 = nullptr;
		NAPI_GRO_CB(skb)->frag0_len = 0;
		eth = (const ethhdr *)skb->data;
	} else {
		napi_reuse_skb(napi, skb);
		return nullptr;
	}
	NAPI_GRO_CB(skb)->data_offset = ETH_HLEN;
	skb->protocol = eth->h_proto;
	return skb;
}

int napi_frags_finish(napi_struct *napi, sk_buff *skb, gro_result ret)
{
	switch (ret) {
	case GRO_NORMAL:
	case GRO_HELD:
		if (skb_headlen(skb) < ETH_HLEN) {
			// The link header is still in the first fragment.
			NAPI_GRO_CB(skb)->data_offset = ETH_HLEN;
			if (!pskb_may_pull(skb, ETH_HLEN)) {
				kfree_skb(skb);
				return NET_RX_DROP;
			}
		}
		// This needs the link header in the linear part, hence the pull above, and it moves data
		// past that header.
		skb->protocol = eth_type_trans(skb, skb->dev);
		if (ret == GRO_NORMAL)
			return netif_receive_skb(skb);
		// The offset was counted from the link header, which data has now passed: 54 becomes 40.
		NAPI_GRO_CB(skb)->data_offset -= ETH_HLEN;
		return NET_RX_SUCCESS;
	case GRO_DROP:
		return NET_RX_DROP;
	case GRO_MERGED_FREE:
		napi_reuse_skb(napi, skb);
		return NET_RX_SUCCESS;
	default:
		return NET_RX_SUCCESS;
	}
}

} // namespace

extern "C" {

int napi_gro_receive(napi_struct *napi, sk_buff *skb)
{
	skb_gro_reset_offset(skb);
	return napi_skb_finish(__napi_gro_receive(napi, skb), skb);
}

void napi_gro_flush(napi_struct *napi)
{
	for (sk_buff *skb = napi->gro_list, *next; skb; skb = next) {
		next = skb->next;
		skb->next = nullptr;
		(void)napi_gro_complete(skb);
	}
	napi->gro_count = 0;
	napi->gro_list = nullptr;
}

// Returns the same spare until napi_gro_frags takes it. Null means the allocation failed.
sk_buff *napi_get_frags(napi_struct *napi)
{
	sk_buff *skb = napi->skb;
	if (!skb) {
		skb = alloc_skb(GRO_MAX_HEAD + 2 + NET_SKB_PAD, GFP_ATOMIC);
		if (skb) {
			// The 2 extra bytes and the 14-byte link header make 16, which aligns the network
			// header after it.
			skb_reserve(skb, NET_SKB_PAD + 2);
			skb->dev = napi->dev;
			napi->skb = skb;
		}
	}
	return skb;
}

void napi_reuse_skb(napi_struct *napi, sk_buff *skb)
{
	// Back to an empty spare: linear data dropped, 2-byte reserve kept.
	__skb_pull(skb, skb_headlen(skb));
	skb->data = skb->head + NET_SKB_PAD + 2;
	skb_reset_tail_pointer(skb);
	skb->len = skb->data_len;
	skb->vlan_tci = 0;
	skb->dev = napi->dev;
	skb->iif = 0;
	napi->skb = skb;
}

int napi_gro_frags(napi_struct *napi)
{
	sk_buff *skb = napi_frags_skb(napi);
	if (!skb)
		return NET_RX_DROP;
	return napi_frags_finish(napi, skb, __napi_gro_receive(napi, skb));
}

} // extern "C"

namespace {

// A processor that went away hands its queues to this one.
int dev_cpu_callback(notifier_block *, unsigned long action, void *ocpu)
{
	// Acts once the processor is dead, when it can no longer touch its own queues.
	if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
		return NOTIFY_OK;
	int oldcpu = (int)(unsigned long)ocpu;
	softnet_data *oldsd = &softnet[oldcpu];
	local_irq_disable();
	softnet_data *sd = this_softnet();
	// The dead processor's lists are appended to the end of ours, with interrupts off because our
	// lists may be changed from interrupt handlers.
	sk_buff **list_skb = &sd->completion_queue;
	while (*list_skb)
		list_skb = &(*list_skb)->next;
	*list_skb = oldsd->completion_queue;
	oldsd->completion_queue = nullptr;
	Qdisc **list_net = &sd->output_queue;
	while (*list_net)
		list_net = &(*list_net)->next_sched;
	*list_net = oldsd->output_queue;
	oldsd->output_queue = nullptr;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_enable();
	sk_buff *skb;
	skb_queue_private(&oldsd->input_pkt_queue); // its processor is gone
	// Fed through netif_rx, so these packets fall under this processor's backlog limit and may be
	// dropped.
	while ((skb = __skb_dequeue(&oldsd->input_pkt_queue)))
		(void)netif_rx(skb);
	return NOTIFY_OK;
}

notifier_block dev_cpu_nb = {.notifier_call = dev_cpu_callback};

} // namespace

// Also the set-up of the host tests, which have no initcalls.
extern "C" int __init net_rx_init()
{
	for (int i = 0; i < NR_CPUS; i++) {
		softnet_data *sd = &softnet[i];
		skb_queue_head_init(&sd->input_pkt_queue);
		sd->completion_queue = nullptr;
		INIT_LIST_HEAD(&sd->poll_list);
		sd->output_queue = nullptr;
		// Set up by hand instead of through netif_napi_add, which would leave the context marked
		// as scheduled and keep netif_rx from starting it.
		sd->backlog.poll = process_backlog;
		sd->backlog.weight = weight_p;
		sd->backlog.gro_list = nullptr;
		sd->backlog.gro_count = 0;
		INIT_LIST_HEAD(&sd->backlog.poll_list);
	}
	open_softirq(NET_TX_SOFTIRQ, net_tx_action);
	open_softirq(NET_RX_SOFTIRQ, net_rx_action);
	(void)register_cpu_notifier(&dev_cpu_nb);
	return 0;
}

subsys_initcall(net_rx_init);
