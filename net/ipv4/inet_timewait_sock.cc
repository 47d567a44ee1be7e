// Time-wait sockets: the exchange for a closing socket in the tables, and
// the death row that removes them when their time is up.
#include "net/inet_timewait_sock.h"
#include "net/tcp.h"
#include "vorix/bottom_half.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/module.h"
#include "vorix/slab.h"
#include "net/net_namespace.h"

// A time-wait record takes over a closing socket's place in the connection tables, waits on one of
// two timing wheels and is then removed. inet_twsk_alloc copies the identity,
// __inet_twsk_hashdance links the record and gives it its first references, and inet_twsk_schedule
// adds one for the wheel. inet_twdr_hangman empties the slow wheel and passes long slots to
// inet_twdr_twkill_work; inet_twdr_twcal_tick empties the fine one. Removal runs through
// __inet_twsk_kill, which drops one reference per link undone, while the wheel's reference is
// dropped by whoever took the record off the wheel. death_lock guards both wheels and tw_count.
static void inet_twsk_free(inet_timewait_sock *tw)
{
	proto *prot = tw->tw_prot;
	if (prot->twsk_destructor)
		prot->twsk_destructor((struct sock *)tw);
	kmem_cache_free(prot->twsk_slab, tw);
	module_put(prot->owner);
}

void inet_twsk_put(inet_timewait_sock *tw)
{
	if (atomic_dec_and_test(&tw->tw_refcnt))
		inet_twsk_free(tw);
}
EXPORT_SYMBOL(inet_twsk_put);

// Returns the number of references the caller now has to drop: 1 if this call took the record off
// its chain, 0 if it was off already.
int inet_twsk_unhash(inet_timewait_sock *tw)
{
	if (hlist_unhashed(&tw->tw_node))
		return 0;
	hlist_del_init(&tw->tw_node);
	return 1;
}

// Caller holds the bind chain lock.
int inet_twsk_bind_unhash(inet_timewait_sock *tw, inet_conn_tables *hashinfo)
{
	bound_port *tb = tw->tw_tb;
	if (!tb)
		return 0;
	__hlist_del(&tw->tw_bind_node);
	INIT_HLIST_NODE(&tw->tw_bind_node);
	// The null pointer marks the record as unbound, so a second call returns 0 and no reference is
	// dropped twice.
	tw->tw_tb = nullptr;
	inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
	return 1;
}

// Off the tables: the time-wait chain and the bound port.
static void __inet_twsk_kill(inet_timewait_sock *tw, inet_conn_tables *hashinfo)
{
	int refcnt;
	spinlock_t *lock = inet_ehash_lockp(hashinfo, tw->tw_hash);
	spin_lock(lock);
	refcnt = inet_twsk_unhash(tw);
	spin_unlock(lock);

	port_bucket_head *bhead = &hashinfo->bhash[inet_bhashfn(tw->tw_net, tw->tw_num, hashinfo->bhash_size)];
	spin_lock(&bhead->lock);
	refcnt += inet_twsk_bind_unhash(tw, hashinfo);
	spin_unlock(&bhead->lock);
	// Two paths may kill the same record, a timer and inet_twsk_deschedule for instance. Each link
	// is undone once, so the two calls together drop two references, and the loser may drop none.
	while (refcnt--)
		inet_twsk_put(tw);
}

void __inet_twsk_hashdance(inet_timewait_sock *tw, struct sock *sk, inet_conn_tables *hashinfo)
{
	const inet_sock *inet = inet_sk(sk);
	const inet_connection_sock *icsk = inet_csk(sk);
	port_bucket_head *bhead = &hashinfo->bhash[inet_bhashfn(sock_net(sk), inet->num, hashinfo->bhash_size)];

	spin_lock(&bhead->lock);
	// The port is tied to the record before the record shows up on the time-wait chain, so a kill
	// that finds it there can also undo the binding.
	tw->tw_tb = icsk->icsk_bind_hash;
	TCP_WARN_ON(!icsk->icsk_bind_hash);
	hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
	spin_unlock(&bhead->lock);

	established_bucket *ehead = inet_ehash_bucket(hashinfo, sk->sk_hash);
	spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
	spin_lock(lock);
	// Readers search the established chain first: the time-wait socket
	// goes in before the full one leaves.
	hlist_add_head(&tw->tw_node, &ehead->twchain);
	if (!sk_unhashed(sk)) {
		hlist_del_init(&sk->sk_node);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
	// Two references belong to the chains and are dropped by __inet_twsk_kill. The third is the
	// caller's, since inet_twsk_schedule takes its own. They are added before the lock opens, so
	// nobody who takes the lock finds the record with a zero count.
	atomic_add(3, &tw->tw_refcnt);
	spin_unlock(lock);
}
EXPORT_SYMBOL(__inet_twsk_hashdance);

inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, int state)
{
	auto *tw = (inet_timewait_sock *)kmem_cache_alloc(sk->sk_prot->twsk_slab, GFP_ATOMIC);
	if (!tw)
		return nullptr;
	const inet_sock *inet = inet_sk(sk);
	__builtin_memset(tw, 0, sk->sk_prot->twsk_obj_size);
	tw->tw_daddr = inet->daddr;
	tw->tw_rcv_saddr = inet->rcv_saddr;
	if (inet->pinet6) {
		tw->tw_v6_daddr = inet->pinet6->daddr;
		tw->tw_v6_rcv_saddr = inet->pinet6->rcv_saddr;
		tw->tw_ipv6only = inet->pinet6->ipv6only;
	}
	tw->tw_bound_dev_if = sk_bound_dev_if_hint(sk);
	tw->tw_num = inet->num;
	tw->tw_state = TCP_TIME_WAIT;
	tw->tw_substate = (unsigned char)state;
	tw->tw_sport = inet->sport;
	tw->tw_dport = inet->dport;
	tw->tw_family = sk->sk_family;
	tw->tw_reuse = sk->sk_reuse;
	tw->tw_hash = sk->sk_hash;
	tw->tw_ipv6only = 0;
	tw->tw_transparent = inet->transparent;
	tw->tw_prot = sk->sk_prot;
	tw->tw_net = sock_net(sk);
	// The count stays zero until __inet_twsk_hashdance raises it; a put before that would go to -1
	// and free nothing.
	atomic_set(&tw->tw_refcnt, 0);
	INIT_HLIST_NODE(&tw->tw_node);
	INIT_HLIST_NODE(&tw->tw_bind_node);
	INIT_HLIST_NODE(&tw->tw_death_node);
	// The record outlives its socket: the protocol's code must stay.
	__module_get(tw->tw_prot->owner);
	return tw;
}
EXPORT_SYMBOL(inet_twsk_alloc);

// Kills up to the quota from one slow slot; true when the quota ran out.
// Entered and left with the row lock held; dropped around each kill.
static bool inet_twdr_do_twkill_work(inet_timewait_death_row *twdr, const int slot) __requires(twdr->death_lock)
{
	unsigned int killed = 0;
	bool ret = false;
	// The head is read again on each round, because the list can change while the lock is open.
	while (twdr->cells[slot].first) {
		auto *tw = hlist_entry(twdr->cells[slot].first, inet_timewait_sock, tw_death_node);
		hlist_del_init(&tw->tw_death_node);
		spin_unlock(&twdr->death_lock);
		__inet_twsk_kill(tw, twdr->hashinfo);
		TCP_NET_INC(tw->tw_net, TCPEXT_MIB_TIMEWAITED);
		// Drops the wheel's reference, which kept tw valid for the counter above even after both
		// chains let go.
		inet_twsk_put(tw);
		killed++;
		spin_lock(&twdr->death_lock);
		// Tested after the kill, so a quota of 100 would stop the run at 101 records. The slot may
		// be empty by then and the answer is still true.
		if (killed > INET_TWDR_TWKILL_QUOTA) {
			ret = true;
			break;
		}
	}
	twdr->tw_count -= (int)killed;
	return ret;
}

void inet_twdr_hangman(unsigned long data)
{
	auto *twdr = (inet_timewait_death_row *)data;
	spin_lock(&twdr->death_lock);
	if (twdr->tw_count == 0)
		goto out;
	// If the quota ran out, the hand stays on this slot and the work item is asked to finish it.
	// The hand moves on only when the slot was emptied.
	if (inet_twdr_do_twkill_work(twdr, twdr->slot)) {
		twdr->thread_slots |= (1U << twdr->slot);
		schedule_work(&twdr->twkill_work);
	} else {
		twdr->slot = (twdr->slot + 1) & (INET_TWDR_TWKILL_SLOTS - 1);
		// With no record left the timer stays off until inet_twsk_schedule raises the count from
		// zero.
		if (twdr->tw_count == 0)
			goto out;
	}
	mod_timer(&twdr->tw_timer, jiffies + twdr->period);
out:
	spin_unlock(&twdr->death_lock);
}

void inet_twdr_twkill_work(work_struct *work)
{
	inet_timewait_death_row *twdr = container_of(work, inet_timewait_death_row, twkill_work);
	// This test runs without the lock and is only a hint; the bits are read again under it. The
	// outer loop picks up slots flagged after the scan passed them.
	while (inet_twdr_thread_slots_hint(twdr)) {
		spin_lock_bh(&twdr->death_lock);
		for (int i = 0; i < INET_TWDR_TWKILL_SLOTS; i++) {
			if (!(twdr->thread_slots & (1U << i)))
				continue;
			while (inet_twdr_do_twkill_work(twdr, i)) {
				if (need_resched()) {
					spin_unlock_bh(&twdr->death_lock);
					schedule();
					spin_lock_bh(&twdr->death_lock);
				}
			}
			// The lock has been held since the slot was seen empty, so no new record is lost by
			// clearing the bit.
			twdr->thread_slots &= ~(1U << i);
		}
		spin_unlock_bh(&twdr->death_lock);
	}
}

void inet_twsk_deschedule(inet_timewait_sock *tw, inet_timewait_death_row *twdr)
{
	spin_lock(&twdr->death_lock);
	// A record that is off the wheels was never scheduled or was taken by a timer, which then
	// drops the wheel's reference itself.
	if (inet_twsk_dead_hashed(tw)) {
		hlist_del_init(&tw->tw_death_node);
		if (--twdr->tw_count == 0)
			del_timer(&twdr->tw_timer);
		spin_unlock(&twdr->death_lock);
		inet_twsk_put(tw); // still referenced by the caller
	} else {
		spin_unlock(&twdr->death_lock);
	}
	__inet_twsk_kill(tw, twdr->hashinfo);
}
EXPORT_SYMBOL(inet_twsk_deschedule);

void inet_twsk_schedule(inet_timewait_sock *tw, inet_timewait_death_row *twdr, const int timeo, const int timewait_len)
{
	// Rounds up to whole fine ticks. If INET_TWDR_RECYCLE_TICK were 3, a timeo of 17 would give
	// (17 + 7) >> 3 = 3 slots, or 24 jiffies.
	int slot = (timeo + (1 << INET_TWDR_RECYCLE_TICK) - 1) >> INET_TWDR_RECYCLE_TICK;
	hlist_head *list;

	spin_lock(&twdr->death_lock);
	// A record that is already waiting is moved and keeps the wheel's reference; only a new one
	// takes another.
	if (inet_twsk_dead_hashed(tw)) {
		hlist_del_init(&tw->tw_death_node);
		twdr->tw_count--;
	} else {
		atomic_inc(&tw->tw_refcnt);
	}
	if (slot >= INET_TWDR_RECYCLE_SLOTS) {
		if (timeo >= timewait_len) {
			slot = INET_TWDR_TWKILL_SLOTS - 1;
		} else {
			// Rounds up as well: a period of 100 and a timeo of 250 give 3 slots. The cap matters
			// because a full turn would wrap round to the current slot.
			slot = (timeo + twdr->period - 1) / twdr->period;
			if (slot >= INET_TWDR_TWKILL_SLOTS)
				slot = INET_TWDR_TWKILL_SLOTS - 1;
		}
		tw->tw_ttd = jiffies + timeo;
		slot = (twdr->slot + slot) & (INET_TWDR_TWKILL_SLOTS - 1);
		list = &twdr->cells[slot];
	} else {
		tw->tw_ttd = jiffies + ((unsigned long)slot << INET_TWDR_RECYCLE_TICK);
		// A negative hand means the fine wheel is idle. It restarts at slot 0 with the present
		// tick as its base, so the slot needs no shift.
		if (twdr->twcal_hand < 0) {
			twdr->twcal_hand = 0;
			twdr->twcal_jiffie = jiffies;
			twdr->twcal_timer.expires = twdr->twcal_jiffie + ((unsigned long)slot << INET_TWDR_RECYCLE_TICK);
			add_timer(&twdr->twcal_timer);
		} else {
			if (time_after(twdr->twcal_timer.expires, jiffies + ((unsigned long)slot << INET_TWDR_RECYCLE_TICK)))
				mod_timer(&twdr->twcal_timer, jiffies + ((unsigned long)slot << INET_TWDR_RECYCLE_TICK));
			slot = (twdr->twcal_hand + slot) & (INET_TWDR_RECYCLE_SLOTS - 1);
		}
		list = &twdr->twcal_row[slot];
	}
	hlist_add_head(&tw->tw_death_node, list);
	// tw_count covers both wheels, so the first record starts the slow timer even if it sits on
	// the fine wheel.
	if (twdr->tw_count++ == 0)
		mod_timer(&twdr->tw_timer, jiffies + twdr->period);
	spin_unlock(&twdr->death_lock);
}
EXPORT_SYMBOL(inet_twsk_schedule);

void inet_twdr_twcal_tick(unsigned long data)
{
	auto *twdr = (inet_timewait_death_row *)data;
	bool adv = false;
	int killed = 0;
	const unsigned long now = jiffies;

	spin_lock(&twdr->death_lock);
	if (twdr->twcal_hand < 0)
		goto out;
	{
		int slot = twdr->twcal_hand;
		unsigned long j = twdr->twcal_jiffie;
		int n;
		for (n = 0; n < INET_TWDR_RECYCLE_SLOTS; n++) {
			if (time_before_eq(j, now)) {
				while (twdr->twcal_row[slot].first) {
					auto *tw = hlist_entry(twdr->twcal_row[slot].first, inet_timewait_sock, tw_death_node);
					hlist_del_init(&tw->tw_death_node);
					// Here the kill runs with death_lock held, so the chain locks nest inside it.
					// Code that holds a chain lock must therefore not take death_lock.
					__inet_twsk_kill(tw, twdr->hashinfo);
					TCP_NET_INC(tw->tw_net, TCPEXT_MIB_TIMEWAITKILLED);
					inet_twsk_put(tw);
					killed++;
				}
			} else {
				// The first slot that is not yet due becomes the new hand and base time. The scan
				// then goes on to the next occupied slot and sets the timer for it.
				if (!adv) {
					adv = true;
					twdr->twcal_jiffie = j;
					twdr->twcal_hand = slot;
				}
				if (twdr->twcal_row[slot].first) {
					mod_timer(&twdr->twcal_timer, j);
					goto out;
				}
			}
			j += 1 << INET_TWDR_RECYCLE_TICK;
			slot = (slot + 1) & (INET_TWDR_RECYCLE_SLOTS - 1);
		}
		twdr->twcal_hand = -1;
	}
out:
	if ((twdr->tw_count -= killed) == 0)
		del_timer(&twdr->tw_timer);
	spin_unlock(&twdr->death_lock);
}

void inet_twsk_purge(inet_conn_tables *hashinfo, inet_timewait_death_row *twdr, int family)
{
	for (u32 h = 0; h <= hashinfo->ehash_mask; h++) {
		spinlock_t *lock = inet_ehash_lockp(hashinfo, h);
	restart:
		spin_lock_bh(lock);
		for (hlist_node *n = hashinfo->ehash[h].twchain.first; n; n = n->next) {
			inet_timewait_sock *tw = hlist_entry(n, inet_timewait_sock, tw_node);
			if (tw->tw_family != family || atomic_read(&tw->tw_net->count))
				continue;
			// The extra reference keeps tw alive while the chain lock is open. It has to be open,
			// because the kill inside inet_twsk_deschedule takes it again.
			atomic_inc(&tw->tw_refcnt);
			spin_unlock_bh(lock);
			local_bh_disable();
			inet_twsk_deschedule(tw, twdr);
			local_bh_enable();
			inet_twsk_put(tw);
			// The record has left the chain, so its next pointer can no longer guide the walk.
			goto restart;
		}
		spin_unlock_bh(lock);
	}
}
EXPORT_SYMBOL(inet_twsk_purge);
