// Queue handlers: a packet given the queue verdict waits in a handler
// (normally a user program's) until nf_reinject hands back its verdict.
#include "vorix/netfilter.h"
#include "vorix/byteorder.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/netdevice.h"
#include "vorix/proc_fs.h"
#include "vorix/rcupdate.h"
#include "vorix/seq_file.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/bottom_half.h"

extern "C" {

// Takes packets out of the hook walk and brings them back. Each family has one handler slot,
// changed under queue_handler_mutex and read under RCU when a packet is queued. nf_queue wraps a
// packet, or each segment of an offloaded one, in an entry that holds the hook's module and both
// devices, and gives it to the handler's outfn. The handler ends the wait with nf_reinject, which
// drops those references, goes on with the remaining hooks and frees the entry.
extern proc_dir_entry *proc_net_netfilter;
static const nf_queue_handler *queue_handler[NFPROTO_NUMPROTO];
static DEFINE_MUTEX(queue_handler_mutex);

int nf_register_queue_handler(u8 pf, const nf_queue_handler *qh)
{
	if (pf >= NFPROTO_NUMPROTO)
		return -EINVAL;
	int ret = 0;
	mutex_lock(&queue_handler_mutex);
	// A filled slot is not replaced: the same handler again gives -EEXIST, another one -EBUSY.
	if (queue_handler[pf] == qh)
		ret = -EEXIST;
	else if (queue_handler[pf])
		ret = -EBUSY;
	else
		__atomic_store_n(&queue_handler[pf], qh, __ATOMIC_RELEASE);
	mutex_unlock(&queue_handler_mutex);
	return ret;
}
EXPORT_SYMBOL(nf_register_queue_handler);

int nf_unregister_queue_handler(u8 pf, const nf_queue_handler *qh)
{
	if (pf >= NFPROTO_NUMPROTO)
		return -EINVAL;
	mutex_lock(&queue_handler_mutex);
	// An empty slot passes, so unregistering twice returns 0.
	if (queue_handler[pf] && queue_handler[pf] != qh) {
		mutex_unlock(&queue_handler_mutex);
		return -EINVAL;
	}
	__atomic_store_n(&queue_handler[pf], nullptr, __ATOMIC_RELEASE);
	mutex_unlock(&queue_handler_mutex);
	// Waits for outfn calls made through the old pointer. Entries the handler already took are not
	// touched here.
	synchronize_rcu();
	return 0;
}
EXPORT_SYMBOL(nf_unregister_queue_handler);

void nf_unregister_queue_handlers(const nf_queue_handler *qh)
{
	mutex_lock(&queue_handler_mutex);
	for (int pf = 0; pf < NFPROTO_NUMPROTO; pf++)
		if (queue_handler[pf] == qh)
			__atomic_store_n(&queue_handler[pf], nullptr, __ATOMIC_RELEASE);
	mutex_unlock(&queue_handler_mutex);
	// One wait serves all families, since the slots were cleared before it.
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(nf_unregister_queue_handlers);

void nf_queue_entry_release_refs(nf_queue_entry *entry)
{
	if (entry->indev)
		dev_put(entry->indev);
	if (entry->outdev)
		dev_put(entry->outdev);
	module_put(entry->elem->owner);
}
EXPORT_SYMBOL_GPL(nf_queue_entry_release_refs);

// 1: the packet is taken (queued or freed); 0: the hook's module is going
// away and the caller keeps the packet.
static int __nf_queue(sk_buff *skb, list_head *elem, u8 pf, unsigned int hook, net_device *indev,
		      net_device *outdev, nf_okfn_t okfn, unsigned int queuenum)
{
	rcu_read_lock();
	const nf_queue_handler *qh = __atomic_load_n(&queue_handler[pf], __ATOMIC_ACQUIRE);
	const struct nf_afinfo *afinfo = __atomic_load_n(&nf_afinfo[pf], __ATOMIC_ACQUIRE);
	if (!qh || !afinfo) {
		rcu_read_unlock();
		kfree_skb(skb);
		return 1;
	}
	// The extra route_key_size bytes lie behind the entry for the family's route data. GFP_ATOMIC
	// is needed because the read section must not sleep.
	nf_queue_entry *entry = (nf_queue_entry *)kmalloc(sizeof(*entry) + (size_t)afinfo->route_key_size, GFP_ATOMIC);
	if (!entry) {
		rcu_read_unlock();
		kfree_skb(skb);
		return 1;
	}
	*entry = (nf_queue_entry){
		.skb = skb,
		.elem = list_entry(elem, nf_hook_ops, list),
		.pf = pf,
		.hook = hook,
		.indev = indev,
		.outdev = outdev,
		.okfn = okfn,
	};
	// The reference keeps the hook's module loaded while the packet waits outside the read
	// section. It is taken before the device references, so a failure only has the entry to free.
	if (!try_module_get(entry->elem->owner)) {
		rcu_read_unlock();
		kfree(entry);
		return 0;
	}
	if (indev)
		dev_hold(indev);
	if (outdev)
		dev_hold(outdev);
	if (afinfo->saveroute)
		afinfo->saveroute(skb, entry);
	// Once outfn accepts, the handler owns entry and skb and may already have reinjected them, so
	// they are touched again only when status is negative.
	int status = qh->outfn(entry, queuenum);
	rcu_read_unlock();
	if (status < 0) {
		nf_queue_entry_release_refs(entry);
		kfree_skb(skb);
		kfree(entry);
	}
	return 1;
}

int nf_queue(sk_buff *skb, list_head *elem, u8 pf, unsigned int hook, net_device *indev, net_device *outdev,
	     nf_okfn_t okfn, unsigned int queuenum)
{
	if (!skb_is_gso(skb))
		return __nf_queue(skb, elem, pf, hook, indev, outdev, okfn, queuenum);
	// A handler judges packets as they go on the wire: an offloaded one is
	// queued as its segments.
	if (pf == NFPROTO_IPV4)
		skb->protocol = htons(ETH_P_IP);
	else if (pf == NFPROTO_IPV6)
		skb->protocol = htons(ETH_P_IPV6);
	sk_buff *segs = skb_gso_segment(skb, 0);
	kfree_skb(skb);
	if (IS_ERR_OR_NULL(segs))
		return 1;
	do {
		// Saved first, because __nf_queue may free the segment or hand it on.
		sk_buff *nskb = segs->next;
		segs->next = nullptr;
		// The original packet is already freed, so the caller cannot keep it: a refused segment is
		// freed and the result is still 1.
		if (!__nf_queue(segs, elem, pf, hook, indev, outdev, okfn, queuenum))
			kfree_skb(segs);
		segs = nskb;
	} while (segs);
	return 1;
}

void nf_reinject(nf_queue_entry *entry, unsigned int verdict)
{
	sk_buff *skb = entry->skb;
	list_head *elem = &entry->elem->list;
	// Entered before the references are dropped, since elem and the devices are still used below.
	rcu_read_lock();
	nf_queue_entry_release_refs(entry);
	// The walk goes on after elem, so stepping back one link runs the queuing hook again.
	if (verdict == NF_REPEAT) {
		elem = elem->prev;
		verdict = NF_ACCEPT;
	}
	if (verdict == NF_ACCEPT) {
		const struct nf_afinfo *afinfo = __atomic_load_n(&nf_afinfo[entry->pf], __ATOMIC_ACQUIRE);
		// An accepted packet is dropped if its family has no afinfo or its reroute fails.
		if (!afinfo || (afinfo->reroute && afinfo->reroute(skb, entry) < 0))
			verdict = NF_DROP;
	}
	if (verdict == NF_ACCEPT) {
	next_hook:
		// elem is passed by address and moves to the hook that gave the verdict, so a jump back to
		// next_hook goes on behind that hook.
		verdict = nf_iterate(&nf_hooks[entry->pf][entry->hook], skb, entry->hook, entry->indev, entry->outdev,
				     &elem, entry->okfn, NF_IP_PRI_FIRST);
	}
	switch (verdict & NF_VERDICT_MASK) {
	case NF_ACCEPT:
	case NF_STOP:
		local_bh_disable();
		entry->okfn(skb);
		local_bh_enable();
		break;
	case NF_QUEUE:
		// The bits above NF_VERDICT_BITS are the queue number. A 0 leaves skb with this function,
		// so the walk can go on.
		if (!__nf_queue(skb, elem, entry->pf, entry->hook, entry->indev, entry->outdev, entry->okfn,
				verdict >> NF_VERDICT_BITS))
			goto next_hook;
		break;
	case NF_STOLEN:
		break;
	default:
		kfree_skb(skb);
	}
	rcu_read_unlock();
	// Freed even after a requeue, which has made an entry of its own.
	kfree(entry);
}
EXPORT_SYMBOL(nf_reinject);

static int nf_queue_show(seq_file *s, void *)
{
	for (int pf = 0; pf < NFPROTO_NUMPROTO; pf++) {
		const nf_queue_handler *qh = __atomic_load_n(&queue_handler[pf], __ATOMIC_ACQUIRE);
		if (qh)
			seq_printf(s, "%2lld %s\n", (long long)pf, qh->name);
		else
			seq_printf(s, "%2lld NONE\n", (long long)pf);
	}
	return 0;
}

static int nf_queue_open(inode *, file *file) { return single_open(file, nf_queue_show, nullptr); }

static constexpr file_operations nfqueue_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nf_queue_open,
	.release = single_release,
};

int netfilter_queue_init(void)
{
	if (!proc_create("nf_queue", 0444, proc_net_netfilter, &nfqueue_file_ops))
		return -1;
	return 0;
}

} // extern "C"
