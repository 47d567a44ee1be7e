// The life of destination entries: allocation against the family's limit,
// the collector that frees unhashed entries once nobody holds them, and
// the retargeting of entries whose device goes down or away.
#include "net/dst.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mutex.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

namespace {

// Retires unhashed destination entries in two stages. __dst_free pushes a dead entry on
// dst_garbage.list under a spinlock, and a delayed work item sweeps that list, moving entries
// still referenced to dst_busy_list, which dst_gc_mutex guards. Dropping a reference frees nothing
// by itself; the sweep polls the counts and calls dst_destroy. Sweeps grow rarer while little gets
// freed, and a new arrival speeds them up again. Device events take the mutex too and redirect the
// entries on both lists.
constexpr unsigned long DST_GC_MIN = HZ / 10;
constexpr unsigned long DST_GC_INC = HZ / 2;
constexpr unsigned long DST_GC_MAX = 120 * HZ;

struct {
	spinlock_t lock;
	dst_entry *list;
	// DST_GC_MAX is stored when the busy list empties and no work is queued; a value above
	// DST_GC_INC makes the next __dst_free restart the work.
	unsigned long timer_inc;
	unsigned long timer_expires;
} dst_garbage = {__SPIN_LOCK_UNLOCKED(dst_garbage.lock), nullptr, DST_GC_MAX, 0};

dst_entry *dst_busy_list;
DEFINE_MUTEX(dst_gc_mutex);

void dst_gc_task(work_item *work);
DECLARE_DELAYED_WORK(dst_gc_work, dst_gc_task);

void dst_gc_queue(unsigned long expires)
{
	if (expires > 4 * HZ)
		expires = round_jiffies_relative(expires);
	schedule_delayed_work(&dst_gc_work, expires);
}

// An entry that must no longer carry traffic.
void dst_mark_dead(dst_entry *dst)
{
	// On a device that is up the handlers stay, and only obsolete marks the entry as stale.
	if (!dst->dev || !(netdev_flags_hint(dst->dev) & IFF_UP))
		dst->input = dst->output = dst_discard;
	dst->obsolete = 2;
}

void dst_gc_task(work_item *)
{
	int delayed = 0, work_performed = 0;
	dst_entry *next, *dst, *last, head;
	mutex_lock(&dst_gc_mutex);
	next = dst_busy_list;
	// head is a sentinel on the stack: survivors are linked behind it, and last carries over when
	// the loop runs again for new garbage.
	last = &head;
loop:
	while ((dst = next) != nullptr) {
		next = dst->next;
		cond_resched();
		if (atomic_read(&dst->__refcnt)) {
			last->next = dst;
			last = dst;
			delayed++;
			continue;
		}
		work_performed++;
		dst = dst_destroy(dst);
		if (dst) {
			// A child still held: it goes round again, unless already dead.
			if (dst->obsolete > 1)
				continue;
			dst_mark_dead(dst);
			dst->next = next;
			next = dst;
		}
	}
	// The check for new garbage, the pacing and the requeue share one hold of the lock, so an
	// entry freed meanwhile is either seen here or finds the updated timer_inc.
	spin_lock_bh(&dst_garbage.lock);
	next = dst_garbage.list;
	if (next) {
		dst_garbage.list = nullptr;
		spin_unlock_bh(&dst_garbage.lock);
		goto loop;
	}
	last->next = nullptr;
	dst_busy_list = head.next;
	if (!dst_busy_list) {
		dst_garbage.timer_inc = DST_GC_MAX;
	} else {
		// With 25 held entries the limit is 2: freeing 2 lengthens the wait, freeing 3 resets it
		// to DST_GC_MIN. After a reset, fruitless sweeps wait 0.6 s, 1.6 s, 3.1 s and so on, up to
		// 120 s.
		if (work_performed <= delayed / 10) {
			dst_garbage.timer_expires += dst_garbage.timer_inc;
			if (dst_garbage.timer_expires > DST_GC_MAX)
				dst_garbage.timer_expires = DST_GC_MAX;
			dst_garbage.timer_inc += DST_GC_INC;
		} else {
			dst_garbage.timer_inc = DST_GC_INC;
			dst_garbage.timer_expires = DST_GC_MIN;
		}
		dst_gc_queue(dst_garbage.timer_expires);
	}
	spin_unlock_bh(&dst_garbage.lock);
	mutex_unlock(&dst_gc_mutex);
}

void dst_ifdown(dst_entry *dst, net_device *dev, bool unregister)
{
	if (dst->ops->ifdown)
		dst->ops->ifdown(dst, dev, unregister);
	if (dev != dst->dev)
		return;
	if (!unregister) {
		dst->input = dst->output = dst_discard;
		return;
	}
	net_device *lo = dev_net(dev)->loopback_dev;
	// The device reference moves with the pointer; otherwise a held entry would pin the device
	// being unregistered. The neighbour has a reference of its own to move.
	dst->dev = lo;
	dev_hold(lo);
	dev_put(dev);
	if (dst->neighbour && dst->neighbour->dev == dev) {
		dst->neighbour->dev = lo;
		dev_hold(lo);
		dev_put(dev);
	}
}

int dst_dev_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (net_device *)ptr;
	if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;
	bool unregister = event == NETDEV_UNREGISTER;
	dst_entry *dst, *last = nullptr;
	mutex_lock(&dst_gc_mutex);
	for (dst = dst_busy_list; dst; dst = dst->next) {
		last = dst;
		dst_ifdown(dst, dev, unregister);
	}
	spin_lock_bh(&dst_garbage.lock);
	// Splicing the garbage behind the last busy entry lets it be walked without the spinlock,
	// while the mutex keeps the sweep from freeing it.
	dst = dst_garbage.list;
	dst_garbage.list = nullptr;
	spin_unlock_bh(&dst_garbage.lock);
	if (last)
		last->next = dst;
	else
		dst_busy_list = dst;
	for (; dst; dst = dst->next)
		dst_ifdown(dst, dev, unregister);
	mutex_unlock(&dst_gc_mutex);
	return NOTIFY_DONE;
}

notifier_block dst_dev_notifier = {
	.notifier_call = dst_dev_event,
	.next = nullptr,
	.priority = 0,
};

} // namespace

extern "C" {

int dst_discard(sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

void *dst_alloc(dst_ops *ops)
{
	if (ops->gc && (unsigned)atomic_read(&ops->entries) > ops->gc_thresh) {
		if (ops->gc(ops))
			return nullptr;
	}
	auto *dst = (dst_entry *)kmem_cache_zalloc(ops->kmem_cachep, GFP_ATOMIC);
	if (!dst)
		return nullptr;
	// The count starts at zero, so a caller that keeps the entry takes its own reference.
	atomic_set(&dst->__refcnt, 0);
	dst->ops = ops;
	dst->lastuse = jiffies;
	dst->path = dst;
	dst->input = dst->output = dst_discard;
	atomic_inc(&ops->entries);
	return dst;
}

void dst_release(dst_entry *dst)
{
	if (!dst)
		return;
	int newrefcnt = atomic_dec_return(&dst->__refcnt);
	if (newrefcnt < 0)
		printk(KERN_WARNING "dst_release: dst:%p refcnt:%d\n", (void *)dst, newrefcnt);
}

void __dst_free(dst_entry *dst)
{
	spin_lock_bh(&dst_garbage.lock);
	dst_mark_dead(dst);
	dst->next = dst_garbage.list;
	dst_garbage.list = dst;
	if (dst_garbage.timer_inc > DST_GC_INC) {
		dst_garbage.timer_inc = DST_GC_INC;
		dst_garbage.timer_expires = DST_GC_MIN;
		// schedule_delayed_work does nothing while the pending bit is set, so the bit is cleared
		// once the timer is removed.
		if (del_timer(&dst_gc_work.timer))
			work_clear_pending(&dst_gc_work.work);
		schedule_delayed_work(&dst_gc_work, dst_garbage.timer_expires);
	}
	spin_unlock_bh(&dst_garbage.lock);
}

// Returns a DST_NOHASH child that others still hold, for the caller to dispose of, otherwise null.
// An unhashed child held only by its parent is freed in the same call.
dst_entry *dst_destroy(dst_entry *dst)
{
again:
	dst_entry *child = dst->child;
	if (hh_cache *hh = dst->hh) {
		dst->hh = nullptr;
		hh_cache_put(hh);
	}
	if (neighbour *neigh = dst->neighbour) {
		dst->neighbour = nullptr;
		neigh_release(neigh);
	}
	atomic_dec(&dst->ops->entries);
	if (dst->ops->destroy)
		dst->ops->destroy(dst);
	if (dst->dev)
		dev_put(dst->dev);
	kmem_cache_free(dst->ops->kmem_cachep, dst);
	dst = child;
	if (dst) {
		// Read before the reference is dropped, since another holder may let the child be freed
		// afterwards.
		int nohash = dst->flags & DST_NOHASH;
		if (atomic_dec_and_test(&dst->__refcnt)) {
			if (nohash)
				goto again;
		} else if (nohash) {
			return dst;
		}
	}
	return nullptr;
}

void dst_gc_pacing(unsigned long *inc, unsigned long *expires)
{
	*inc = dst_garbage.timer_inc;
	*expires = dst_garbage.timer_expires;
}

int __init dst_init(void) { return register_netdevice_notifier(&dst_dev_notifier); }

} // extern "C"

subsys_initcall(dst_init);
