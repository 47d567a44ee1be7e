// The neighbour cache: entries with their reachability state machine,
// lookup and creation with forced and periodic collection, the output
// functions, cached link-layer headers, parameter sets and proxy entries.
#include "net/neighbour.h"
#include "net/dst.h"
#include "net/net_namespace.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/bug.h"
#include "vorix/panic.h"
#include "asm/stacktrace.h"

namespace {

// Between gc_thresh2 and gc_thresh3 a new allocation forces a collection only if the last one is
// more than five seconds old, so a half-full table is not walked on each allocation.
constexpr unsigned long NEIGH_FORCED_GC_AGE = 5 * HZ;

// A new entry, dead until its table lists it; no other path reaches it
// before then, so its lock is not taken.
void neigh_state_init_unseen(neighbour *n) __no_lock_analysis
{
	// Reads the used stamp, so the caller sets that first, as neigh_alloc does.
	n->updated = n->used;
	n->nud_state = NUD_NONE;
	// neigh_destroy frees only dead entries; starting dead lets an entry whose creation fails
	// before listing be dropped with a plain release.
	n->dead = 1;
}
// An entry entering its table's hash: no path finds it before the table's
// lock is let go.
void neigh_listed_unseen(neighbour *n) __no_lock_analysis { n->dead = 0; }

// A cached header is rewritten under its sequence lock, bottom halves off.
void hh_write_lock(hh_cache *hh) __acquires(&hh->hh_lock.lock)
{
	// A reader in a bottom half on this CPU would spin forever on a half-done write, so bottom
	// halves go off before the sequence turns odd and come back only after the write ends.
	local_bh_disable();
	write_seqlock(&hh->hh_lock);
}

void hh_write_unlock(hh_cache *hh) __releases(&hh->hh_lock.lock)
{
	write_sequnlock(&hh->hh_lock);
	local_bh_enable();
}

int neigh_blackhole(sk_buff *skb)
{
	// Takes ownership of the packet as the other output functions do, so the caller must not touch
	// it after the error.
	kfree_skb(skb);
	return -ENETDOWN;
}

// Drops the table's reference to an entry already unlinked and marked dead. The hook and the
// notification come first because the release may free the entry; for the same reason the callers
// let go of the entry's lock before calling.
void neigh_cleanup_and_release(neighbour *neigh)
{
	if (neigh->parms->neigh_cleanup)
		neigh->parms->neigh_cleanup(neigh);
	neigh_delete_notify(neigh);
	neigh_release(neigh);
}

// An armed timer owns one reference to its entry, taken here and given back either by
// neigh_del_timer or at the end of neigh_timer_handler. A timer found already pending would mean
// two references for one timer, so it is reported with a stack dump.
void neigh_add_timer(neighbour *n, unsigned long when) __requires(n->lock)
{
	neigh_hold(n);
	if (mod_timer(&n->timer, when)) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
		dump_stack();
	}
}

// Call this before changing nud_state, since the old state tells whether a timer can be armed. The
// reference is dropped only if a pending timer was really removed; a handler already running drops
// its own and this returns 0.
int neigh_del_timer(neighbour *n) __requires(n->lock)
{
	if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
		neigh_release(n);
		return 1;
	}
	return 0;
}

// Unlinks what nobody but the table holds and returns 1 if at least one entry went, which
// neigh_alloc takes as leave to go on even above the upper limit.
int neigh_forced_gc(neigh_table *tbl)
{
	int shrunk = 0;
	NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
	write_lock_bh(&tbl->lock);
	for (unsigned int i = 0; i <= tbl->hash_mask; i++) {
		neighbour *n, **np = &tbl->hash_buckets[i];
		// np points at the link that leads to n, so heads and inner entries are unlinked alike.
		// After a removal np stays put, as it already leads to the successor.
		while ((n = *np) != nullptr) {
			// Only the table holds it, and it is not permanent.
			write_lock(&n->lock);
			// With the table's lock held for writing no lookup can add a reference, so a count of
			// 1 stays true. An armed timer holds a reference too, which keeps entries in the
			// middle of resolution out of reach here.
			if (atomic_read(&n->refcnt) == 1 && !(n->nud_state & NUD_PERMANENT)) {
				*np = n->next;
				n->dead = 1;
				shrunk = 1;
				// The lock lives inside the entry, which the next call may free.
				write_unlock(&n->lock);
				neigh_cleanup_and_release(n);
				continue;
			}
			write_unlock(&n->lock);
			np = &n->next;
		}
	}
	// Stamped even when nothing was freed, so a fruitless walk also starts the five-second pause.
	tbl->last_flush = jiffies;
	write_unlock_bh(&tbl->lock);
	return shrunk;
}

// A null dev matches all entries, which is how neigh_table_clear empties the table through
// neigh_ifdown.
void neigh_flush_dev(neigh_table *tbl, net_device *dev) __requires(tbl->lock)
{
	for (unsigned int i = 0; i <= tbl->hash_mask; i++) {
		neighbour *n, **np = &tbl->hash_buckets[i];
		while ((n = *np) != nullptr) {
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			write_lock(&n->lock);
			// Stopping the timer first gives back its reference, so the count tested below shows
			// other holders, and the old nud_state is still there for the check in
			// neigh_del_timer.
			neigh_del_timer(n);
			n->dead = 1;
			if (atomic_read(&n->refcnt) != 1) {
				// Others still hold it: it must no longer send.
				skb_queue_purge(&n->arp_queue);
				neigh_output_set_unseen(n, neigh_blackhole);
				// Neither state belongs to NUD_IN_TIMER: a handler already waiting for this lock
				// sees that, does nothing and drops its reference.
				n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
			}
			write_unlock(&n->lock);
			neigh_cleanup_and_release(n);
		}
	}
}

// Atomic allocation, because neigh_hash_grow calls this under the table's lock. Zeroed memory
// makes all chains empty. With 4096-byte pages and 8-byte pointers, 512 entries fill one page and
// come from kzalloc, while 1024 need 8192 bytes and come from the page allocator.
neighbour **neigh_hash_alloc(unsigned int entries)
{
	unsigned long size = entries * sizeof(neighbour *);
	if (size <= PAGE_SIZE)
		return (neighbour **)kzalloc(size, GFP_ATOMIC);
	return (neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size));
}

// The size decides which allocator gets the memory back, so entries must be the number given to
// neigh_hash_alloc.
void neigh_hash_free(neighbour **hash, unsigned int entries)
{
	unsigned long size = entries * sizeof(neighbour *);
	if (size <= PAGE_SIZE)
		kfree(hash);
	else
		free_pages((unsigned long)hash, get_order(size));
}

// If the allocation fails the old hash stays in use, with longer chains but nothing lost. The size
// must be a power of two because buckets are picked with a mask.
void neigh_hash_grow(neigh_table *tbl, unsigned long new_entries) __requires(tbl->lock)
{
	NEIGH_CACHE_STAT_INC(tbl, hash_grows);
	BUG_ON(!new_entries || (new_entries & (new_entries - 1)));
	neighbour **new_hash = neigh_hash_alloc((unsigned)new_entries);
	if (!new_hash)
		return;
	unsigned int old_entries = tbl->hash_mask + 1;
	unsigned int new_hash_mask = (unsigned)new_entries - 1;
	neighbour **old_hash = tbl->hash_buckets;
	// The new random value changes the hash of all keys, so the entries are hashed afresh below,
	// and a hash value computed before this call is useless after it.
	get_random_bytes(&tbl->hash_rnd, sizeof(tbl->hash_rnd));
	for (unsigned int i = 0; i < old_entries; i++) {
		neighbour *n, *next;
		for (n = old_hash[i]; n; n = next) {
			unsigned int hash_val = tbl->hash(n->primary_key, n->dev, tbl->hash_rnd) & new_hash_mask;
			// Saved before the link is overwritten to join the new chain.
			next = n->next;
			n->next = new_hash[hash_val];
			new_hash[hash_val] = n;
		}
	}
	tbl->hash_buckets = new_hash;
	tbl->hash_mask = new_hash_mask;
	// Freed at once: walkers of the chains take the table's lock, which is held for writing here.
	neigh_hash_free(old_hash, old_entries);
}

// The collection limits and the last flush without the table's lock: a
// limit set or a flush made just now only moves one allocation's choice.
static int neigh_gc_thresh3_hint(const neigh_table *tbl) __no_lock_analysis { return READ_ONCE(tbl->gc_thresh3); }
// With limits of 512 and 1024, for example, 600 entries ask for a collection if the last was six
// seconds ago but not if it was two; 1024 entries ask for one regardless of its age.
static bool neigh_gc_wanted_hint(const neigh_table *tbl, int entries) __no_lock_analysis
{
	return entries >= READ_ONCE(tbl->gc_thresh3) ||
	       (entries >= READ_ONCE(tbl->gc_thresh2) &&
		time_after(jiffies, READ_ONCE(tbl->last_flush) + NEIGH_FORCED_GC_AGE));
}

neighbour *neigh_alloc(neigh_table *tbl)
{
	// The entry is counted before it exists, so allocations running at once see each other;
	// entries is the number before this one. The failure path takes the count back.
	int entries = atomic_inc_return(&tbl->entries) - 1;
	if (neigh_gc_wanted_hint(tbl, entries)) {
		// A collection that frees nothing is fatal only at gc_thresh3 or above; between the two
		// lower limits the allocation goes ahead.
		if (!neigh_forced_gc(tbl) && entries >= neigh_gc_thresh3_hint(tbl))
			goto out_entries;
	}
	{
		auto *n = (neighbour *)kmem_cache_zalloc(tbl->kmem_cachep, GFP_ATOMIC);
		if (!n)
			goto out_entries;
		skb_queue_head_init(&n->arp_queue);
		rwlock_init(&n->lock);
		n->used = jiffies;
		neigh_state_init_unseen(n);
		neigh_output_set_unseen(n, neigh_blackhole);
		n->parms = &tbl->parms;
		// The entry's own reference to its parameter set, given back in neigh_destroy.
		atomic_inc(&n->parms->refcnt);
		setup_timer(&n->timer, nullptr, (unsigned long)n);
		NEIGH_CACHE_STAT_INC(tbl, allocs);
		n->tbl = tbl;
		// This first reference is the creator's until neigh_create lists the entry; from then on
		// it counts as the table's.
		atomic_set(&n->refcnt, 1);
		return n;
	}
out_entries:
	atomic_dec(&tbl->entries);
	return nullptr;
}

void neigh_rcu_free_parms(rcu_head *head)
{
	neigh_parms_put(container_of(head, neigh_parms, rcu_head));
}

// Moves every cached header of the entry to the given send function.
void neigh_hh_retarget(neighbour *neigh, int (*output)(sk_buff *)) __requires(&neigh->lock)
{
	for (hh_cache *hh = neigh->hh; hh; hh = hh->hh_next)
		hh->hh_output = output;
}

// Entry and cached headers both go to the ops' output function, so a packet with a ready-made
// header takes the same path as one without.
void neigh_suspect(neighbour *neigh) __requires(&neigh->lock)
{
	neigh->output = neigh->ops->output;
	neigh_hh_retarget(neigh, neigh->ops->output);
}

// Here the two differ: packets through the entry use connected_output, those with a cached header
// use hh_output.
void neigh_connect(neighbour *neigh) __requires(&neigh->lock)
{
	neigh->output = neigh->ops->connected_output;
	neigh_hh_retarget(neigh, neigh->ops->hh_output);
}

// The caller sets NUD_FAILED first, or the reporting loop does not run and the waiting packets are
// only purged. The state is tested again for each packet because it may change while the lock is
// dropped.
void neigh_invalidate(neighbour *neigh) __requires(&neigh->lock)
{
	NEIGH_CACHE_STAT_INC(neigh->tbl, res_failed);
	neigh->updated = jiffies;
	skb_queue_covered(&neigh->arp_queue, &neigh->lock);
	sk_buff *skb;
	// The report may come back into the cache: the lock is dropped around it.
	while (neigh->nud_state == NUD_FAILED && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
		// Only the lock is dropped here; bottom halves stay as the caller left them.
		write_unlock(&neigh->lock);
		neigh->ops->error_report(neigh, skb);
		write_lock(&neigh->lock);
	}
	skb_queue_purge(&neigh->arp_queue);
}

// Runs on the reference taken when the timer was armed and drops it at the end; arming again takes
// a new one. A state that left NUD_IN_TIMER before the lock was taken ends the run without action.
void neigh_timer_handler(unsigned long arg)
{
	auto *neigh = (neighbour *)arg;
	unsigned long now = jiffies, next = now + HZ;
	int notify = 0;
	write_lock(&neigh->lock);
	unsigned int state = neigh->nud_state;
	if (!(state & NUD_IN_TIMER))
		goto out;
	if (state & NUD_REACHABLE) {
		// A new confirmation moves only the confirmed stamp, not the timer, so the deadline is
		// checked again here. Say the entry was confirmed at 0 s, with a reachable_time of 30 s
		// and a delay_probe_time of 5 s. A run at 31 s turns it to NUD_DELAY if it was last used
		// at 28 s, and to NUD_STALE, with no timer, if at 20 s.
		if (time_before_eq(now, neigh->confirmed + neigh->parms->reachable_time)) {
			next = neigh->confirmed + neigh->parms->reachable_time;
		} else if (time_before_eq(now, neigh->used + neigh->parms->delay_probe_time)) {
			neigh->nud_state = NUD_DELAY;
			neigh->updated = jiffies;
			neigh_suspect(neigh);
			next = now + neigh->parms->delay_probe_time;
		} else {
			neigh->nud_state = NUD_STALE;
			neigh->updated = jiffies;
			neigh_suspect(neigh);
			notify = 1;
		}
	} else if (state & NUD_DELAY) {
		// A confirmation that came in during the delay makes the entry reachable again without
		// sending a probe; otherwise unicast probing starts from zero.
		if (time_before_eq(now, neigh->confirmed + neigh->parms->delay_probe_time)) {
			neigh->nud_state = NUD_REACHABLE;
			neigh->updated = jiffies;
			neigh_connect(neigh);
			notify = 1;
			next = neigh->confirmed + neigh->parms->reachable_time;
		} else {
			neigh->nud_state = NUD_PROBE;
			neigh->updated = jiffies;
			atomic_set(&neigh->probes, 0);
			next = now + neigh->parms->retrans_time;
		}
	} else {
		next = now + neigh->parms->retrans_time;
	}
	// With ucast_probes 3, app_probes 0 and mcast_probes 3, an incomplete entry starts at 3, as
	// __neigh_event_send sets it, and fails at 6; a probing entry starts at 0 and fails at 3. Both
	// get three tries.
	if ((neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) &&
	    atomic_read(&neigh->probes) >=
		    ((neigh->nud_state & NUD_PROBE) ? neigh->parms->ucast_probes
						    : neigh->parms->ucast_probes + neigh->parms->app_probes +
							      neigh->parms->mcast_probes)) {
		neigh->nud_state = NUD_FAILED;
		notify = 1;
		neigh_invalidate(neigh);
	}
	// Reads the state afresh, not the copy from the top: neigh_invalidate may have dropped the
	// lock and the entry may be resolving again.
	if (neigh->nud_state & NUD_IN_TIMER) {
		// Waits at least half a second, so a short or already passed deadline cannot make the
		// timer fire back to back.
		if (time_before(next, jiffies + HZ / 2))
			next = jiffies + HZ / 2;
		// Zero means the timer was not pending and needs a reference of its own; a pending one
		// already has it.
		if (!mod_timer(&neigh->timer, next))
			neigh_hold(neigh);
	}
	if (neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
		skb_queue_covered(&neigh->arp_queue, &neigh->lock);
		sk_buff *skb = skb_peek(&neigh->arp_queue);
		// A copy, because once the lock is dropped the queued packet may be sent or freed. solicit
		// gets null if the queue is empty or the copy fails.
		if (skb)
			skb = skb_copy(skb, GFP_ATOMIC);
		write_unlock(&neigh->lock);
		neigh->ops->solicit(neigh, skb);
		// Counted after the call, so solicit sees the number of earlier probes.
		atomic_inc(&neigh->probes);
		kfree_skb(skb);
	} else {
	out:
		write_unlock(&neigh->lock);
	}
	if (notify)
		neigh_update_notify(neigh);
	neigh_release(neigh);
}

void neigh_periodic_work(work_item *work)
{
	auto *tbl = container_of(work, neigh_table, gc_work.work);
	NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
	write_lock_bh(&tbl->lock);
	// Draws a new reachable_time for the table's default set and the sets linked behind it once
	// more than 300 seconds have passed.
	if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
		tbl->last_rand = jiffies;
		for (neigh_parms *p = &tbl->parms; p; p = p->next)
			p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
	}
	// The lock is let go after each bucket, so the mask and the bucket array are read again every
	// time. An entry that a growth moves to a bucket already passed waits for the next run.
	for (unsigned int i = 0; i <= tbl->hash_mask; i++) {
		neighbour *n, **np = &tbl->hash_buckets[i];
		while ((n = *np) != nullptr) {
			write_lock(&n->lock);
			unsigned int state = n->nud_state;
			if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
				write_unlock(&n->lock);
				goto next_elt;
			}
			// A confirmation counts as use, so the stale time below runs from the later of the two
			// stamps.
			if (time_before(n->used, n->confirmed))
				n->used = n->confirmed;
			// A failed entry goes as soon as only the table holds it; others must also have been
			// idle for longer than gc_staletime.
			if (atomic_read(&n->refcnt) == 1 &&
			    (state == NUD_FAILED || time_after(jiffies, n->used + n->parms->gc_staletime))) {
				*np = n->next;
				n->dead = 1;
				write_unlock(&n->lock);
				neigh_cleanup_and_release(n);
				continue;
			}
			write_unlock(&n->lock);
		next_elt:
			np = &n->next;
		}
		// The chains may grow meanwhile; the walk goes on by index.
		write_unlock_bh(&tbl->lock);
		cond_resched();
		write_lock_bh(&tbl->lock);
	}
	// The next run starts after half the base time: 15 seconds for a base of 30.
	schedule_delayed_work(&tbl->gc_work, (unsigned long)(tbl->parms.base_reachable_time >> 1));
	write_unlock_bh(&tbl->lock);
}

u32 pneigh_hash(const void *pkey, int key_len)
{
	u32 hash_val;
	memcpy(&hash_val, (const u8 *)pkey + key_len - 4, 4);
	hash_val ^= (hash_val >> 16);
	hash_val ^= hash_val >> 8;
	hash_val ^= hash_val >> 4;
	return hash_val & PNEIGH_HASHMASK;
}

// An entry with a null device answers for any device in its namespace, and the first match in the
// chain wins. No reference is taken on the result.
pneigh_entry *__pneigh_lookup_1(pneigh_entry *n, struct net *net, const void *pkey, int key_len, net_device *dev)
{
	for (; n; n = n->next)
		if (!memcmp(n->key, pkey, (size_t)key_len) && n->net == net && (n->dev == dev || !n->dev))
			return n;
	return nullptr;
}

int pneigh_ifdown(neigh_table *tbl, net_device *dev) __requires(tbl->lock)
{
	for (unsigned int h = 0; h <= PNEIGH_HASHMASK; h++) {
		pneigh_entry *n, **np = &tbl->phash_buckets[h];
		while ((n = *np) != nullptr) {
			if (!dev || n->dev == dev) {
				*np = n->next;
				// Runs under the table's lock here, while pneigh_delete calls it after unlocking,
				// so a pdestructor must neither sleep nor take that lock.
				if (tbl->pdestructor)
					tbl->pdestructor(n);
				if (n->dev)
					dev_put(n->dev);
				kfree(n);
				continue;
			}
			np = &n->next;
		}
	}
	return -ENOENT;
}

// Each held request pins its device until it is answered or dropped.
void pneigh_queue_purge(sk_buff_head *list)
{
	sk_buff *skb;
	while ((skb = skb_dequeue(list)) != nullptr) {
		// The device is read from the packet, so it is put before the packet is freed.
		dev_put(skb->dev);
		kfree_skb(skb);
	}
}

// Handles the packets that are due and arms the timer for the nearest of the rest. With offsets of
// -2, 5 and 3 ticks the first is handled and the timer is set 3 ticks ahead. An offset of zero
// counts as due, so zero in sched_next can mean that nothing is left.
void neigh_proxy_process(unsigned long arg)
{
	auto *tbl = (neigh_table *)arg;
	long sched_next = 0;
	unsigned long now = jiffies;
	spin_lock(&tbl->proxy_queue.lock);
	sk_buff *skb = tbl->proxy_queue.next;
	while (skb != (sk_buff *)&tbl->proxy_queue) {
		sk_buff *back = skb;
		// The signed difference stays right when jiffies wraps.
		long tdif = (long)(NEIGH_CB(back)->sched_next - now);
		skb = skb->next;
		if (tdif <= 0) {
			// Kept aside, since the packet may be gone after proxy_redo; the reference put below
			// was taken in pneigh_enqueue. proxy_redo runs with the queue's lock held, which
			// pneigh_enqueue also takes.
			net_device *dev = back->dev;
			__skb_unlink(back, &tbl->proxy_queue);
			if (tbl->proxy_redo && netif_running(dev))
				tbl->proxy_redo(back);
			else
				kfree_skb(back);
			dev_put(dev);
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
	}
	del_timer(&tbl->proxy_timer);
	if (sched_next)
		mod_timer(&tbl->proxy_timer, jiffies + (unsigned long)sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}

// Finds or makes the cached header of one protocol for an entry.
void neigh_hh_init(neighbour *n, dst_entry *dst, u16 protocol) __requires(n->lock)
{
	hh_cache *hh;
	net_device *dev = dst->dev;
	for (hh = n->hh; hh; hh = hh->hh_next)
		if (hh->hh_type == protocol)
			break;
	if (!hh) {
		hh = (hh_cache *)kzalloc(sizeof(*hh), GFP_ATOMIC);
		if (!hh)
			return;
		spin_lock_init(&hh->hh_lock.lock);
		hh->hh_type = protocol;
		atomic_set(&hh->hh_refcnt, 0);
		hh->hh_next = nullptr;
		// Nonzero means no header could be cached: dst->hh is left alone and packets go on having
		// their header built each time.
		if (dev->header_ops->cache(n, hh)) {
			kfree(hh);
			return;
		}
		// This reference belongs to the entry's list and is dropped in neigh_destroy; the one
		// taken below belongs to the dst.
		atomic_inc(&hh->hh_refcnt);
		hh->hh_next = n->hh;
		n->hh = hh;
		// Picks the function that fits the present state; later changes arrive through
		// neigh_hh_retarget.
		hh->hh_output = (n->nud_state & NUD_CONNECTED) ? n->ops->hh_output : n->ops->output;
	}
	atomic_inc(&hh->hh_refcnt);
	dst->hh = hh;
}

int dev_hard_header(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
		    unsigned len)
{
	// A device without a header builder gives 0, which the output functions take as success.
	if (!dev->header_ops || !dev->header_ops->create)
		return 0;
	return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

// Puts the start of data exactly at the network header, so the link header is built right before
// it. With the network header at offset 64, data at 50 is pulled by 14 and data at 70 is pushed
// back by 6.
void __skb_pull_to_network(sk_buff *skb)
{
	unsigned char *nh = skb->head + skb->network_header;
	if (nh > skb->data)
		__skb_pull(skb, (unsigned)(nh - skb->data));
	else if (nh < skb->data)
		skb_push(skb, (unsigned)(skb->data - nh));
}

} // namespace

extern "C" {

neigh_table *neigh_tables;
DEFINE_RWLOCK(neigh_tbl_lock);

// Spreads the value from half the base to just under one and a half times it: 30000 gives 15000 to
// 44999. A base of 0 gives 0 and avoids the division.
unsigned long neigh_rand_reach_time(unsigned long base) { return base ? (random32() % base) + (base >> 1) : 0; }

void hh_cache_put(hh_cache *hh)
{
	if (atomic_dec_and_test(&hh->hh_refcnt))
		kfree(hh);
}

// The result carries a reference that the caller must release, or is null. It is taken under the
// table's lock, so a collector cannot find a count of 1 in between.
neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev)
{
	int key_len = tbl->key_len;
	NEIGH_CACHE_STAT_INC(tbl, lookups);
	read_lock_bh(&tbl->lock);
	// Computed under the lock, because neigh_hash_grow replaces both the random value and the
	// mask.
	u32 hash_val = tbl->hash(pkey, dev, tbl->hash_rnd);
	neighbour *n;
	for (n = tbl->hash_buckets[hash_val & tbl->hash_mask]; n; n = n->next) {
		if (dev == n->dev && !memcmp(n->primary_key, pkey, (size_t)key_len)) {
			neigh_hold(n);
			NEIGH_CACHE_STAT_INC(tbl, hits);
			break;
		}
	}
	read_unlock_bh(&tbl->lock);
	return n;
}

// Hashes with a null device, so an entry is found only if the table's hash function picks the same
// bucket with and without a device.
neighbour *neigh_lookup_nodev(neigh_table *tbl, struct net *net, const void *pkey)
{
	int key_len = tbl->key_len;
	NEIGH_CACHE_STAT_INC(tbl, lookups);
	read_lock_bh(&tbl->lock);
	u32 hash_val = tbl->hash(pkey, nullptr, tbl->hash_rnd);
	neighbour *n;
	for (n = tbl->hash_buckets[hash_val & tbl->hash_mask]; n; n = n->next) {
		if (!memcmp(n->primary_key, pkey, (size_t)key_len) && dev_net(n->dev) == net) {
			neigh_hold(n);
			NEIGH_CACHE_STAT_INC(tbl, hits);
			break;
		}
	}
	read_unlock_bh(&tbl->lock);
	return n;
}

// Returns a referenced entry or an error pointer, never null. If another CPU lists the same key
// first, its entry is returned and the new one dropped.
neighbour *neigh_create(neigh_table *tbl, const void *pkey, net_device *dev)
{
	int key_len = tbl->key_len;
	int error;
	neighbour *n1, *rc, *n = neigh_alloc(tbl);
	if (!n)
		return ERR_PTR(-ENOBUFS);
	memcpy(n->primary_key, pkey, (size_t)key_len);
	n->dev = dev;
	dev_hold(dev);
	n->timer.function = neigh_timer_handler;
	if (tbl->constructor && (error = tbl->constructor(n)) < 0) {
		rc = ERR_PTR(error);
		goto out_neigh_release;
	}
	if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0) {
		rc = ERR_PTR(error);
		goto out_neigh_release;
	}
	// Puts the last confirmation two base times back. reachable_time is drawn below one and a half
	// base times, so a new entry does not look recently confirmed.
	n->confirmed = jiffies - ((unsigned long)n->parms->base_reachable_time << 1);
	write_lock_bh(&tbl->lock);
	// Doubles the hash once there are more entries than buckets: with 2 buckets, the third entry
	// makes it 4. The bucket is worked out only afterwards, as growth changes the hash.
	if ((unsigned)atomic_read(&tbl->entries) > tbl->hash_mask + 1)
		neigh_hash_grow(tbl, (tbl->hash_mask + 1) << 1);
	{
		u32 hash_val = tbl->hash(pkey, dev, tbl->hash_rnd) & tbl->hash_mask;
		// neigh_parms_release sets this flag under the same lock, so no entry is listed with a set
		// already released.
		if (n->parms->dead) {
			rc = ERR_PTR(-EINVAL);
			goto out_tbl_unlock;
		}
		// The key is searched again because the lock was not held while the entry was being built.
		for (n1 = tbl->hash_buckets[hash_val]; n1; n1 = n1->next) {
			if (dev == n1->dev && !memcmp(n1->primary_key, pkey, (size_t)key_len)) {
				neigh_hold(n1);
				rc = n1;
				goto out_tbl_unlock;
			}
		}
		n->next = tbl->hash_buckets[hash_val];
		tbl->hash_buckets[hash_val] = n;
		neigh_listed_unseen(n);
		// A second reference, for the caller; the one from neigh_alloc stays with the table.
		neigh_hold(n);
		write_unlock_bh(&tbl->lock);
		return n;
	}
out_tbl_unlock:
	write_unlock_bh(&tbl->lock);
out_neigh_release:
	neigh_release(n);
	return rc;
}

// Outside the analysis: with the last reference gone nothing else reaches
// the entry, so its fields are read and its timer stopped without its lock.
void neigh_destroy(neighbour *neigh) __no_lock_analysis
{
	NEIGH_CACHE_STAT_INC(neigh->tbl, destroys);
	// An entry still marked alive may be linked in its table, so it is reported and left in
	// memory.
	if (!neigh->dead) {
		printk(KERN_WARNING "Destroying alive neighbour %p\n", (void *)neigh);
		dump_stack();
		return;
	}
	if (neigh_del_timer(neigh))
		printk(KERN_WARNING "Impossible event.\n");
	hh_cache *hh;
	while ((hh = neigh->hh) != nullptr) {
		neigh->hh = hh->hh_next;
		hh->hh_next = nullptr;
		hh_write_lock(hh);
		// A dst may still hold this header after the entry is gone, so its packets are turned to
		// the blackhole before the list's reference is dropped.
		hh->hh_output = neigh_blackhole;
		hh_write_unlock(hh);
		hh_cache_put(hh);
	}
	skb_queue_purge(&neigh->arp_queue);
	if (neigh->dev)
		dev_put(neigh->dev);
	neigh_parms_put(neigh->parms);
	atomic_dec(&neigh->tbl->entries);
	kmem_cache_free(neigh->tbl->kmem_cachep, neigh);
}

// Returns 0 if the caller may send the packet now, and 1 if the packet was queued or freed and
// must not be touched again.
int __neigh_event_send(neighbour *neigh, sk_buff *skb)
{
	int rc = 0;
	unsigned long now;
	write_lock_bh(&neigh->lock);
	if (neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		goto out_unlock_bh;
	now = jiffies;
	if (!(neigh->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (neigh->parms->mcast_probes + neigh->parms->app_probes) {
			// Starting at ucast_probes leaves only the application and multicast tries before the
			// limit in neigh_timer_handler.
			atomic_set(&neigh->probes, neigh->parms->ucast_probes);
			neigh->nud_state = NUD_INCOMPLETE;
			neigh->updated = jiffies;
			// The first request goes out from the timer one tick later, not from here.
			neigh_add_timer(neigh, now + 1);
		} else {
			neigh->nud_state = NUD_FAILED;
			neigh->updated = jiffies;
			write_unlock_bh(&neigh->lock);
			kfree_skb(skb);
			return 1;
		}
	} else if (neigh->nud_state & NUD_STALE) {
		// The packet still goes out with the old address; the delay leaves time for a confirmation
		// before probing starts.
		neigh->nud_state = NUD_DELAY;
		neigh->updated = jiffies;
		neigh_add_timer(neigh, jiffies + (unsigned long)neigh->parms->delay_probe_time);
	}
	if (neigh->nud_state == NUD_INCOMPLETE) {
		if (skb) {
			skb_queue_covered(&neigh->arp_queue, &neigh->lock);
			// When the queue is full the oldest packet makes room: with a queue_len of 3, the
			// fourth packet pushes out the first.
			if (skb_queue_len(&neigh->arp_queue) >= (u32)neigh->parms->queue_len) {
				sk_buff *buff = __skb_dequeue(&neigh->arp_queue);
				kfree_skb(buff);
				NEIGH_CACHE_STAT_INC(neigh->tbl, unres_discards);
			}
			__skb_queue_tail(&neigh->arp_queue, skb);
		}
		rc = 1;
	}
out_unlock_bh:
	write_unlock_bh(&neigh->lock);
	return rc;
}

// Applies a new state and, if given, a new link-layer address under the entry's lock. A null
// lladdr keeps the present address, which must then be valid. Returns 0, -EPERM for a fixed entry
// without the admin flag, or -EINVAL when no address is known.
int neigh_update(neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags)
{
	u8 old;
	int err;
	int notify = 0;
	net_device *dev;
	int update_isrouter = 0;

	write_lock_bh(&neigh->lock);
	dev = neigh->dev;
	old = neigh->nud_state;
	err = -EPERM;
	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;

	if (!(new_state & NUD_VALID)) {
		neigh_del_timer(neigh);
		if (old & NUD_CONNECTED)
			neigh_suspect(neigh);
		neigh->nud_state = new_state;
		err = 0;
		notify = old & NUD_VALID;
		// A resolution that was under way has failed, so the packets waiting for it are reported
		// before they are dropped.
		if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
			neigh_invalidate(neigh);
			notify = 1;
		}
		goto out;
	}

	// From here on, lladdr pointing at neigh->ha means that the address does not change. An equal
	// address is therefore replaced by that pointer, and later tests compare pointers only.
	if (!dev->addr_len) {
		lladdr = neigh->ha;
	} else if (lladdr) {
		if ((old & NUD_VALID) && !memcmp(lladdr, neigh->ha, dev->addr_len))
			lladdr = neigh->ha;
	} else {
		err = -EINVAL;
		if (!(old & NUD_VALID))
			goto out;
		lladdr = neigh->ha;
	}

	if (new_state & NUD_CONNECTED)
		neigh->confirmed = jiffies;
	neigh->updated = jiffies;

	err = 0;
	update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	if (old & NUD_VALID) {
		if (lladdr != neigh->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
			update_isrouter = 0;
			// A weak override does not take the new address but makes a connected entry stale, so
			// its next use leads to a check of the old one.
			if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
				lladdr = neigh->ha;
				new_state = NUD_STALE;
			} else {
				goto out;
			}
		} else {
			// Hearing the same address again is no reason to demote a connected entry to stale.
			if (lladdr == neigh->ha && new_state == NUD_STALE &&
			    ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED)))
				new_state = old;
		}
	}

	if (new_state != old) {
		// The old timer goes while nud_state still holds the old state. A reachable entry gets its
		// full time; other timed states fire at once.
		neigh_del_timer(neigh);
		if (new_state & NUD_IN_TIMER)
			neigh_add_timer(neigh, (new_state & NUD_REACHABLE)
						       ? jiffies + (unsigned long)neigh->parms->reachable_time
						       : jiffies);
		neigh->nud_state = new_state;
	}

	if (lladdr != neigh->ha) {
		memcpy(&neigh->ha, lladdr, dev->addr_len);
		for (hh_cache *hh = neigh->hh; hh; hh = hh->hh_next) {
			if (dev->header_ops && dev->header_ops->cache_update) {
				hh_write_lock(hh);
				dev->header_ops->cache_update(hh, dev, neigh->ha);
				hh_write_unlock(hh);
			}
		}
		// The new address is not confirmed, so the stamp goes two base times back and the timer
		// cannot take an old confirmation for it.
		if (!(new_state & NUD_CONNECTED))
			neigh->confirmed = jiffies - ((unsigned long)neigh->parms->base_reachable_time << 1);
		notify = 1;
	}
	if (new_state == old)
		goto out;
	if (new_state & NUD_CONNECTED)
		neigh_connect(neigh);
	else
		neigh_suspect(neigh);
	if (!(old & NUD_VALID)) {
		sk_buff *skb;
		skb_queue_covered(&neigh->arp_queue, &neigh->lock);
		// Waiting packets go now; sending may come back into the cache.
		while ((neigh->nud_state & NUD_VALID) && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
			neighbour *n1 = neigh;
			write_unlock_bh(&neigh->lock);
			dst_entry *dst = skb_dst(skb);
			// The packet's dst may by now point to another entry, whose output function is then
			// the right one.
			if (dst && dst->neighbour)
				n1 = dst->neighbour;
			neigh_output_snapshot(n1)(skb);
			write_lock_bh(&neigh->lock);
		}
		skb_queue_purge(&neigh->arp_queue);
	}
out:
	if (update_isrouter)
		neigh->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (u8)(neigh->flags | NTF_ROUTER)
								 : (u8)(neigh->flags & ~NTF_ROUTER);
	write_unlock_bh(&neigh->lock);
	if (notify)
		neigh_update_notify(neigh);
	return err;
}

// Records the sender of a request as stale: its address was heard, but not proved reachable. An
// entry is created only if an address came along or the device needs none, as a new entry without
// one could not be updated. Returns a referenced entry or null.
neighbour *neigh_event_ns(neigh_table *tbl, const u8 *lladdr, void *saddr, net_device *dev)
{
	neighbour *neigh = neigh_lookup(tbl, saddr, dev);
	if (!neigh && (lladdr || !dev->addr_len)) {
		neigh = neigh_create(tbl, saddr, dev);
		if (IS_ERR(neigh))
			neigh = nullptr;
	}
	if (neigh)
		(void)neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
	return neigh;
}

void neigh_changeaddr(neigh_table *tbl, net_device *dev)
{
	write_lock_bh(&tbl->lock);
	neigh_flush_dev(tbl, dev);
	write_unlock_bh(&tbl->lock);
}

int neigh_ifdown(neigh_table *tbl, net_device *dev)
{
	write_lock_bh(&tbl->lock);
	neigh_flush_dev(tbl, dev);
	(void)pneigh_ifdown(tbl, dev);
	write_unlock_bh(&tbl->lock);
	// Waits for a running handler, so nothing re-arms from it while the queue is purged. The purge
	// drops the waiting requests of the whole table, not just those of dev.
	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	return 0;
}

int neigh_resolve_output(sk_buff *skb)
{
	dst_entry *dst = skb_dst(skb);
	neighbour *neigh;
	int rc = 0;
	if (!dst || !(neigh = dst->neighbour)) {
		printk("neigh_resolve_output: dst=%p neigh=%p\n", (void *)dst,
		       dst ? (void *)dst->neighbour : nullptr);
		kfree_skb(skb);
		return -EINVAL;
	}
	__skb_pull_to_network(skb);
	// Nonzero means the entry has queued or freed the packet, and 0 is returned to the caller.
	if (!neigh_event_send(neigh, skb)) {
		int err;
		net_device *dev = neigh->dev;
		if (dev->header_ops && dev->header_ops->cache && !dst->hh) {
			write_lock_bh(&neigh->lock);
			// Tested again under the write lock, since another CPU may have set the cached header
			// after the first test. The other branch only needs the address to hold still, so a
			// read lock is enough there.
			if (!dst->hh)
				neigh_hh_init(neigh, dst, dst->ops->protocol);
			err = dev_hard_header(skb, dev, __builtin_bswap16(skb->protocol), neigh->ha, nullptr, skb->len);
			write_unlock_bh(&neigh->lock);
		} else {
			read_lock_bh(&neigh->lock);
			err = dev_hard_header(skb, dev, __builtin_bswap16(skb->protocol), neigh->ha, nullptr, skb->len);
			read_unlock_bh(&neigh->lock);
		}
		if (err >= 0) {
			rc = neigh->ops->queue_xmit(skb);
		} else {
			kfree_skb(skb);
			rc = -EINVAL;
		}
	}
	return rc;
}

// For entries known to be reachable: the state is not checked and no header is cached, only the
// address is read under the lock.
int neigh_connected_output(sk_buff *skb)
{
	dst_entry *dst = skb_dst(skb);
	neighbour *neigh = dst->neighbour;
	net_device *dev = neigh->dev;
	__skb_pull_to_network(skb);
	read_lock_bh(&neigh->lock);
	int err = dev_hard_header(skb, dev, __builtin_bswap16(skb->protocol), neigh->ha, nullptr, skb->len);
	read_unlock_bh(&neigh->lock);
	if (err >= 0)
		return neigh->ops->queue_xmit(skb);
	kfree_skb(skb);
	return -EINVAL;
}

int neigh_compat_output(sk_buff *skb)
{
	net_device *dev = skb->dev;
	__skb_pull_to_network(skb);
	// There is no neighbour here, so the header is built without an address. If that fails and
	// rebuild returns nonzero, the packet is not sent from here and counts as handled.
	if (dev_hard_header(skb, dev, __builtin_bswap16(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
	    dev->header_ops && dev->header_ops->rebuild && dev->header_ops->rebuild(skb))
		return 0;
	return dev_queue_xmit(skb);
}

neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl)
{
	neigh_parms *ref = &tbl->parms;
	auto *p = (neigh_parms *)kmalloc(sizeof(neigh_parms), GFP_KERNEL);
	if (!p)
		return nullptr;
	*p = *ref;
	p->tbl = tbl;
	atomic_set(&p->refcnt, 1);
	p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
	// The driver may refuse the set. This comes before the device is held and the set is linked,
	// so freeing it is enough.
	if (dev && dev->netdev_ops && dev->netdev_ops->ndo_neigh_setup && dev->netdev_ops->ndo_neigh_setup(dev, p)) {
		kfree(p);
		return nullptr;
	}
	p->dev = dev;
	if (dev) {
		dev_hold(dev);
		p->net = dev_net(dev);
	}
	p->sysctl_table = nullptr;
	p->dead = 0;
	write_lock_bh(&tbl->lock);
	// Linked behind the table's own set, which stays the head that neigh_periodic_work starts
	// from.
	p->next = tbl->parms.next;
	tbl->parms.next = p;
	write_unlock_bh(&tbl->lock);
	return p;
}

void neigh_parms_release(neigh_table *tbl, neigh_parms *parms)
{
	// The table's default set is part of the table itself and is not released here.
	if (!parms || parms == &tbl->parms)
		return;
	write_lock_bh(&tbl->lock);
	for (neigh_parms **p = &tbl->parms.next; *p; p = &(*p)->next) {
		if (*p == parms) {
			*p = parms->next;
			parms->dead = 1;
			write_unlock_bh(&tbl->lock);
			if (parms->dev)
				dev_put(parms->dev);
			parms->dev = nullptr;
			// A reader that found the set under RCU (a constructor taking
			// its reference) may still be at it: the list's reference
			// goes after a grace period; entries still holding the set
			// keep it after that.
			call_rcu(&parms->rcu_head, neigh_rcu_free_parms);
			return;
		}
	}
	write_unlock_bh(&tbl->lock);
	printk("neigh_parms_release: not found\n");
}

// The hashes of a table not yet listed, or no longer listed and with its
// timers stopped: nothing else reaches them, so no lock is taken.
static bool neigh_hashes_alloc_unseen(neigh_table *tbl) __no_lock_analysis
{
	// Starts with two buckets; neigh_create doubles them as entries arrive. The proxy hash keeps
	// its fixed size.
	tbl->hash_mask = 1;
	tbl->hash_buckets = neigh_hash_alloc(tbl->hash_mask + 1);
	tbl->phash_buckets = (pneigh_entry **)kzalloc((PNEIGH_HASHMASK + 1) * sizeof(pneigh_entry *), GFP_KERNEL);
	return tbl->hash_buckets && tbl->phash_buckets;
}

// Freed alike, with nothing left to reach them.
static void neigh_hashes_free_unseen(neigh_table *tbl) __no_lock_analysis
{
	neigh_hash_free(tbl->hash_buckets, tbl->hash_mask + 1);
	tbl->hash_buckets = nullptr;
	kfree(tbl->phash_buckets);
	tbl->phash_buckets = nullptr;
}

// The collector's stamps of a table before its collector is scheduled or
// the table listed: no other path reads them yet.
static void neigh_gc_stamps_init_unseen(neigh_table *tbl) __no_lock_analysis
{
	tbl->last_flush = jiffies;
	// Lies in the future, so the first new draw comes late: with a reachable_time of 30 seconds,
	// after 600 plus the usual 300.
	tbl->last_rand = jiffies + (unsigned long)tbl->parms.reachable_time * 20;
}

void neigh_table_init_no_netlink(neigh_table *tbl)
{
	tbl->parms.net = &init_net;
	atomic_set(&tbl->parms.refcnt, 1);
	tbl->parms.reachable_time = (int)neigh_rand_reach_time((unsigned long)tbl->parms.base_reachable_time);
	if (!tbl->kmem_cachep)
		tbl->kmem_cachep = kmem_cache_create(tbl->id, (size_t)tbl->entry_size, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
						     nullptr);
	tbl->stats = (neigh_statistics *)kcalloc(NR_CPUS, sizeof(neigh_statistics), GFP_KERNEL);
	if (!tbl->stats)
		panic("cannot create neighbour cache statistics");
	if (!neigh_hashes_alloc_unseen(tbl))
		panic("cannot allocate neighbour cache hashes");
	neigh_stat_create(tbl);
	get_random_bytes(&tbl->hash_rnd, sizeof(tbl->hash_rnd));
	rwlock_init(&tbl->lock);
	neigh_gc_stamps_init_unseen(tbl);
	INIT_DELAYED_WORK_DEFERRABLE(&tbl->gc_work, neigh_periodic_work);
	// Scheduled only once the hashes, the lock and the stamps are ready, since the collector uses
	// all three.
	schedule_delayed_work(&tbl->gc_work, (unsigned long)tbl->parms.reachable_time);
	setup_timer(&tbl->proxy_timer, neigh_proxy_process, (unsigned long)tbl);
	skb_queue_head_init(&tbl->proxy_queue);
}

void neigh_table_init(neigh_table *tbl)
{
	neigh_table_init_no_netlink(tbl);
	write_lock(&neigh_tbl_lock);
	neigh_table *tmp;
	for (tmp = neigh_tables; tmp; tmp = tmp->next)
		if (tmp->family == tbl->family)
			break;
	// A second table of the same family is listed all the same; the message comes after the lock
	// is dropped.
	tbl->next = neigh_tables;
	neigh_tables = tbl;
	write_unlock(&neigh_tbl_lock);
	if (tmp) {
		printk(KERN_ERR "NEIGH: Registering multiple tables for family %d\n", tbl->family);
		dump_stack();
	}
}

int neigh_table_clear(neigh_table *tbl)
{
	// The collector goes first: it schedules itself again and walks the hashes that are freed
	// below.
	cancel_delayed_work_sync(&tbl->gc_work);
	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	(void)neigh_ifdown(tbl, nullptr);
	if (atomic_read(&tbl->entries))
		printk(KERN_CRIT "neighbour leakage\n");
	write_lock(&neigh_tbl_lock);
	for (neigh_table **tp = &neigh_tables; *tp; tp = &(*tp)->next) {
		if (*tp == tbl) {
			*tp = tbl->next;
			break;
		}
	}
	write_unlock(&neigh_tbl_lock);
	neigh_hashes_free_unseen(tbl);
	neigh_stat_remove(tbl);
	kfree(tbl->stats);
	tbl->stats = nullptr;
	kmem_cache_destroy(tbl->kmem_cachep);
	tbl->kmem_cachep = nullptr;
	return 0;
}

// Takes no lock itself, so the caller must keep the chain from changing.
pneigh_entry *__pneigh_lookup(neigh_table *tbl, struct net *net, const void *pkey, net_device *dev)
{
	int key_len = tbl->key_len;
	return __pneigh_lookup_1(tbl->phash_buckets[pneigh_hash(pkey, key_len)], net, pkey, key_len, dev);
}

pneigh_entry *pneigh_lookup(neigh_table *tbl, struct net *net, const void *pkey, net_device *dev, int creat)
{
	int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);
	read_lock_bh(&tbl->lock);
	pneigh_entry *n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
	read_unlock_bh(&tbl->lock);
	if (n || !creat)
		return n;
	// Creators are serialized by RTNL, so none can add the same key between the search above and
	// the insertion below. The allocation may sleep, which is why the table's lock is not held
	// across it.
	ASSERT_RTNL();
	n = (pneigh_entry *)kmalloc(sizeof(*n) + (size_t)key_len, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->net = net;
	memcpy(n->key, pkey, (size_t)key_len);
	n->dev = dev;
	n->flags = 0;
	if (dev)
		dev_hold(dev);
	if (tbl->pconstructor && tbl->pconstructor(n)) {
		if (dev)
			dev_put(dev);
		kfree(n);
		return nullptr;
	}
	write_lock_bh(&tbl->lock);
	n->next = tbl->phash_buckets[hash_val];
	tbl->phash_buckets[hash_val] = n;
	write_unlock_bh(&tbl->lock);
	return n;
}

int pneigh_delete(neigh_table *tbl, struct net *net, const void *pkey, net_device *dev)
{
	int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);
	write_lock_bh(&tbl->lock);
	for (pneigh_entry *n, **np = &tbl->phash_buckets[hash_val]; (n = *np) != nullptr; np = &n->next) {
		// Unlike the lookup, the device must match exactly, so deleting for one device leaves a
		// null-device entry in place.
		if (!memcmp(n->key, pkey, (size_t)key_len) && n->dev == dev && n->net == net) {
			*np = n->next;
			write_unlock_bh(&tbl->lock);
			if (tbl->pdestructor)
				tbl->pdestructor(n);
			if (n->dev)
				dev_put(n->dev);
			kfree(n);
			return 0;
		}
	}
	write_unlock_bh(&tbl->lock);
	return -ENOENT;
}

void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, sk_buff *skb)
{
	unsigned long now = jiffies;
	// A random delay below proxy_delay spreads the answers; zero means no delay and avoids the
	// division.
	unsigned long sched_next = now + (p->proxy_delay ? random32() % (u32)p->proxy_delay : 0);
	if (skb_queue_len(&tbl->proxy_queue) > (u32)p->proxy_qlen) {
		kfree_skb(skb);
		return;
	}
	NEIGH_CB(skb)->sched_next = sched_next;
	NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
	spin_lock(&tbl->proxy_queue.lock);
	// The timer is stopped and set again to the earlier deadline: pending for tick 100 with a new
	// packet due at 120, it is armed for 100.
	if (del_timer(&tbl->proxy_timer)) {
		if (time_before(tbl->proxy_timer.expires, sched_next))
			sched_next = tbl->proxy_timer.expires;
	}
	skb_dst_drop(skb);
	// Pins the device while the packet waits; neigh_proxy_process or pneigh_queue_purge puts it.
	dev_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_queue, skb);
	mod_timer(&tbl->proxy_timer, sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}

// The callback runs under the table's read lock with bottom halves off, so it must not sleep or
// create entries in this table.
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie)
{
	read_lock_bh(&tbl->lock);
	for (unsigned int chain = 0; chain <= tbl->hash_mask; chain++)
		for (neighbour *n = tbl->hash_buckets[chain]; n; n = n->next)
			cb(n, cookie);
	read_unlock_bh(&tbl->lock);
}

// The caller must hold the table's lock for writing, because entries are unlinked here. The
// callback runs with the entry's lock held, and a nonzero result removes the entry, which is
// released only after that lock is let go.
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *))
{
	for (unsigned int chain = 0; chain <= tbl->hash_mask; chain++) {
		neighbour *n, **np = &tbl->hash_buckets[chain];
		while ((n = *np) != nullptr) {
			write_lock(&n->lock);
			int release = cb(n);
			if (release) {
				*np = n->next;
				n->dead = 1;
			} else {
				np = &n->next;
			}
			write_unlock(&n->lock);
			if (release)
				neigh_cleanup_and_release(n);
		}
	}
}

} // extern "C"
