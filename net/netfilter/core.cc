// The hook core: sorted hook lists per family and hook point, the walk
// over them and what each verdict does to the packet.
#include "vorix/netfilter.h"
#include "vorix/bug.h"
#include "vorix/panic.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/skbuff.h"
#include "net/net_namespace.h"

extern "C" {

// Statically empty, so that a packet sent before any set-up runs finds
// every list empty.
#define NF_H(f, h) {&nf_hooks[f][h], &nf_hooks[f][h]}
#define NF_ROW(f) {NF_H(f, 0), NF_H(f, 1), NF_H(f, 2), NF_H(f, 3), NF_H(f, 4), NF_H(f, 5), NF_H(f, 6), NF_H(f, 7)}
constinit list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS] = {
	NF_ROW(0), NF_ROW(1), NF_ROW(2), NF_ROW(3), NF_ROW(4),  NF_ROW(5), NF_ROW(6),
	NF_ROW(7), NF_ROW(8), NF_ROW(9), NF_ROW(10), NF_ROW(11), NF_ROW(12),
};
#undef NF_ROW
#undef NF_H
EXPORT_SYMBOL(nf_hooks);

static DEFINE_MUTEX(nf_hook_mutex);
const struct nf_afinfo *nf_afinfo[NFPROTO_NUMPROTO];
EXPORT_SYMBOL(nf_afinfo);
static DEFINE_MUTEX(afinfo_mutex);

void (*ip_ct_attach)(sk_buff *, sk_buff *);
EXPORT_SYMBOL(ip_ct_attach);
void (*nf_ct_destroy)(void *);
EXPORT_SYMBOL(nf_ct_destroy);

int nf_register_afinfo(const struct nf_afinfo *afinfo)
{
	if (mutex_lock_interruptible(&afinfo_mutex) != 0)
		return -EINTR;
	__atomic_store_n(&nf_afinfo[afinfo->family], afinfo, __ATOMIC_RELEASE);
	mutex_unlock(&afinfo_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(nf_register_afinfo);

void nf_unregister_afinfo(const struct nf_afinfo *afinfo)
{
	mutex_lock(&afinfo_mutex);
	__atomic_store_n(&nf_afinfo[afinfo->family], nullptr, __ATOMIC_RELEASE);
	mutex_unlock(&afinfo_mutex);
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(nf_unregister_afinfo);

int nf_register_hook(nf_hook_ops *reg)
{
	if (reg->pf >= NFPROTO_NUMPROTO || reg->hooknum >= NF_MAX_HOOKS)
		return -EINVAL;
	if (mutex_lock_interruptible(&nf_hook_mutex) != 0)
		return -EINTR;
	list_head *head = &nf_hooks[reg->pf][reg->hooknum];
	list_head *pos = head->next;
	// Equal priorities keep registration order: insert before the first
	// strictly greater one.
	for (; pos != head; pos = pos->next) {
		if (reg->priority < list_entry(pos, nf_hook_ops, list)->priority)
			break;
	}
	list_add_rcu(&reg->list, pos->prev);
	mutex_unlock(&nf_hook_mutex);
	return 0;
}
EXPORT_SYMBOL(nf_register_hook);

void nf_unregister_hook(nf_hook_ops *reg)
{
	mutex_lock(&nf_hook_mutex);
	list_del_rcu(&reg->list);
	mutex_unlock(&nf_hook_mutex);
	synchronize_net();
}
EXPORT_SYMBOL(nf_unregister_hook);

int nf_register_hooks(nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		int err = nf_register_hook(&reg[i]);
		if (err) {
			while (i-- > 0)
				nf_unregister_hook(&reg[i]);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(nf_register_hooks);

void nf_unregister_hooks(nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		nf_unregister_hook(&reg[i]);
}
EXPORT_SYMBOL(nf_unregister_hooks);

unsigned int nf_iterate(list_head *head, sk_buff *skb, unsigned int hook, const net_device *indev,
			const net_device *outdev, list_head **i, nf_okfn_t okfn, int hook_thresh)
{
	for (*i = READ_ONCE((*i)->next); *i != head; *i = READ_ONCE((*i)->next)) {
		nf_hook_ops *elem = list_entry(*i, nf_hook_ops, list);
		if (hook_thresh > elem->priority)
			continue;
	repeat:
		unsigned int verdict = elem->hook(hook, skb, indev, outdev, okfn);
		if (verdict != NF_ACCEPT) {
			if (verdict != NF_REPEAT)
				return verdict;
			goto repeat;
		}
	}
	return NF_ACCEPT;
}

int nf_hook_slow(u8 pf, unsigned int hook, sk_buff *skb, net_device *indev, net_device *outdev, nf_okfn_t okfn,
		 int hook_thresh)
{
	int ret;
	rcu_read_lock();
	list_head *head = &nf_hooks[pf][hook];
	list_head *elem = head;
next_hook:
	unsigned int verdict = nf_iterate(head, skb, hook, indev, outdev, &elem, okfn, hook_thresh);
	if (verdict == NF_ACCEPT || verdict == NF_STOP) {
		ret = 1;
	} else if (verdict == NF_DROP) {
		kfree_skb(skb);
		ret = -EPERM;
	} else if ((verdict & NF_VERDICT_MASK) == NF_QUEUE) {
		// 0 only while the queuing hook's module goes away: the packet is
		// still ours and the walk goes on after that hook.
		if (!nf_queue(skb, elem, pf, hook, indev, outdev, okfn, verdict >> NF_VERDICT_BITS))
			goto next_hook;
		ret = 0;
	} else {
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(nf_hook_slow);

// Whether another buffer than this one sees its header area: the data's
// users less those that gave up the header room (skb_header_release).
static bool skb_header_shared(const sk_buff *skb)
{
	const int dataref = atomic_read(&skb_shinfo(skb)->dataref);
	return (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}

int skb_make_writable(sk_buff *skb, unsigned int writable_len)
{
	if (writable_len > skb->len)
		return 0;
	if (!skb_cloned(skb)) {
		if (writable_len <= skb_headlen(skb))
			return 1;
	} else if (skb->hdr_len && !skb_header_shared(skb) &&
		   (unsigned int)skb_headroom(skb) + writable_len <= skb->hdr_len) {
		// A clone whose header area is its own may be written in place.
		return 1;
	}
	unsigned int pull = writable_len <= skb_headlen(skb) ? 0 : writable_len - skb_headlen(skb);
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return 0;
	return !pull || __pskb_pull_tail(skb, (int)pull) != nullptr;
}
EXPORT_SYMBOL(skb_make_writable);

void nf_ct_attach(sk_buff *nskb, sk_buff *skb)
{
	if (!skb->nfct)
		return;
	void (*attach)(sk_buff *, sk_buff *) = __atomic_load_n(&ip_ct_attach, __ATOMIC_ACQUIRE);
	if (attach)
		attach(nskb, skb);
}
EXPORT_SYMBOL(nf_ct_attach);

void nf_conntrack_destroy(void *ct)
{
	void (*destroy)(void *) = __atomic_load_n(&nf_ct_destroy, __ATOMIC_ACQUIRE);
	BUG_ON(destroy == nullptr);
	destroy(ct);
}
EXPORT_SYMBOL(nf_conntrack_destroy);

proc_dir_entry *proc_net_netfilter;
EXPORT_SYMBOL(proc_net_netfilter);

int netfilter_init(void)
{
	proc_net_netfilter = proc_mkdir("netfilter", init_net.proc_net);
	if (!proc_net_netfilter)
		panic("cannot create netfilter proc entry");
	if (netfilter_queue_init() < 0)
		panic("cannot initialize nf_queue");
	if (netfilter_log_init() < 0)
		panic("cannot initialize nf_log");
	return 0;
}

} // extern "C"

// The socket layer starts before the network's proc directory exists, so
// the hook core's files come with the first of its initcalls.
static int __init netfilter_boot_init(void) { return netfilter_init(); }
device_initcall(netfilter_boot_init);
