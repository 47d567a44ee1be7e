// The IPv4 routing cache: one hash of ready routing decisions shared by
// all namespaces, the input and output lookups that fill it from the FIB,
// its invalidation by generation, insertion with chain control, and the
// route hooks of a loadable module.
#include "net/ip.h"
#include "net/route.h"
#include "net/arp.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/netevent.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "vorix/bottom_half.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/in.h"
#include "vorix/inetdevice.h"
#include "vorix/jhash.h"
#include "vorix/jiffies.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/panic.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rcupdate.h"
#include "vorix/rtnetlink.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"
#include "net/ipv4/route_internal.h"

// Stays zero until ip_rt_init_hash sizes the table, then allows sixteen entries per bucket: 1024
// buckets give 16384. When collection cannot get below it, rt_garbage_collect reports a full
// cache.
int ip_rt_max_size;
// Idle time after which an unreferenced entry may be dropped. It is also the period over which
// rt_check_expire spreads one walk of the whole table.
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
// Equals ip_rt_redirect_load shifted left by ip_rt_redirect_number + 1 at their defaults. With HZ
// at 100 this is 2 << 10 = 2048 jiffies, about 20 seconds. It is a separate variable, so changing
// the other two does not move it.
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
// Price in jiffies of one ICMP error in ip_error. With a burst limit of 5 * HZ, an idle route may
// send five errors at once and then one per second.
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
// Chain length per bucket that is tolerated without pressure. rt_intern_hash evicts above it, and
// rt_garbage_collect multiplies it by the bucket count to decide when the cache is overfull.
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
// Works out to 552 bytes. A smaller reported path MTU is raised to this value and locked by
// ip_rt_update_pmtu.
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;
int ip_rt_secret_interval = 10 * 60 * HZ;
// Starting value only: rt_check_expire replaces it after a pass, and never with less than
// ip_rt_gc_elasticity.
int rt_chain_length_max = 20;

// Start of the last periodic pass in jiffies. The share of buckets visited next follows from the
// time elapsed since, so a delayed pass catches up by itself.
static unsigned long expires_ljiffies;
static delayed_work expires_work;

// Chains are changed under the bucket's lock but read by the lookups under RCU alone. Links must
// therefore be published with their target complete, and unlinked entries freed only through
// rt_free.
rt_hash_bucket *rt_hash_table;
unsigned int rt_hash_mask;
int rt_hash_log;
static spinlock_t *rt_hash_locks;
#define RT_HASH_LOCK_SZ 1024
// Buckets share 1024 locks by their low bits, so slots 5 and 1029 use the same one. A thread
// holding one bucket's lock must not take another's, because it may be the lock it already holds.
static inline spinlock_t *rt_hash_lock_addr(unsigned slot) { return &rt_hash_locks[slot & (RT_HASH_LOCK_SZ - 1)]; }

rt_cache_stat rt_cache_stats[NR_CPUS];
#define RT_CACHE_STAT_INC(field) (rt_cache_stats[raw_smp_processor_id()].field++)

static int ipv4_gc(dst_ops *ops);
static dst_entry *ipv4_dst_check(dst_entry *dst, u32 cookie);
static void ipv4_dst_destroy(dst_entry *dst);
static void ipv4_dst_ifdown(dst_entry *dst, net_device *dev, int how);
static dst_entry *ipv4_negative_advice(dst_entry *dst);
static void ipv4_link_failure(sk_buff *skb);
static void ip_rt_update_pmtu(dst_entry *dst, u32 mtu);

// The threshold and the slab cache are filled in at boot by ip_rt_init_hash and ip_rt_init, which
// must both have run before the first rt_dst_alloc.
dst_ops ipv4_dst_ops = {
	.family = 2,
	.protocol = 0x0008, // ETH_P_IP in network order
	.gc_thresh = 0,
	.gc = ipv4_gc,
	.check = ipv4_dst_check,
	.destroy = ipv4_dst_destroy,
	.ifdown = ipv4_dst_ifdown,
	.negative_advice = ipv4_negative_advice,
	.link_failure = ipv4_link_failure,
	.update_pmtu = ip_rt_update_pmtu,
	.local_out = __ip_local_out,
	.entries = ATOMIC_INIT(0),
	.kmem_cachep = nullptr,
};

// Route hooks: plain pointers, set before traffic depends on them.
static rtable *route_hook_lookup_dummy(int, int, u32, u32, u8) { return nullptr; }
static route_hook_add_t route_hook_add;
static route_hook_del_t route_hook_del;
// Never null, unlike the add and del hooks: ip_route_input calls it without a test, and the
// dummy's null answer simply sends the lookup on to the hash table.
static route_hook_lookup_t route_hook_lookup = route_hook_lookup_dummy;

void route_hook_register(route_hook_add_t add, route_hook_del_t del, route_hook_lookup_t lookup)
{
	route_hook_add = add;
	route_hook_del = del;
	// A module may watch the cache without answering lookups itself.
	route_hook_lookup = lookup ? lookup : route_hook_lookup_dummy;
}
EXPORT_SYMBOL(route_hook_register);

void route_hook_unregister(void)
{
	// The pointers are cleared before the wait. In the opposite order a new lookup could still
	// pick up a hook after the wait had ended.
	route_hook_add = nullptr;
	route_hook_del = nullptr;
	route_hook_lookup = route_hook_lookup_dummy;
	// Lookups run with bottom halves off: once they have all passed, no
	// call into the module's hooks is left in flight and it may go.
	synchronize_net();
}
EXPORT_SYMBOL(route_hook_unregister);

void _route_hook_add(rtable *rt)
{
	// Read once into a local, so that an unregister running at the same time cannot turn the
	// pointer null between the test and the call.
	route_hook_add_t add = route_hook_add;
	if (!add)
		return;
	// The entry's own key goes to the hook, with its pointer as the value. A negative answer is
	// logged at debug level and otherwise ignored, so the cache does not depend on the hook
	// accepting it.
	int ret = add((short)rt->fl.iif, (short)rt->fl.oif, rt->fl.fl4_dst, rt->fl.fl4_src, rt->fl.fl4_tos, rt);
	if (ret < 0)
		printk("<7>%s: add fail: %d %d %u %u %u\n", "_route_hook_add", rt->fl.iif, rt->fl.oif, rt->fl.fl4_dst,
		       rt->fl.fl4_src, rt->fl.fl4_tos);
}

static void _route_hook_del(const rtable *rt)
{
	route_hook_del_t del = route_hook_del;
	if (del)
		del((short)rt->fl.iif, (short)rt->fl.oif, rt->fl.fl4_dst, rt->fl.fl4_src, rt->fl.fl4_tos);
}

static inline int rt_genid(struct net *net) { return atomic_read(&net->ipv4.rt_genid); }

// Caching stays on while the number of emergency rebuilds is within the limit. With a limit of 4,
// the fifth rebuild turns it off for this namespace, and the lookups then go straight to their
// slow paths.
static inline bool rt_caching(const struct net *net)
{
	return net->ipv4.current_rt_cache_rebuild_count <= ipv4_core(net)->sysctl_rt_cache_rebuild_count;
}

// lookup2 over (daddr, saddr, idx) with the generation as seed.
unsigned rt_hash(u32 daddr, u32 saddr, int idx, int genid)
{
	u32 a = daddr + JHASH_GOLDEN_RATIO;
	u32 b = saddr + JHASH_GOLDEN_RATIO;
	u32 c = (u32)genid;
	c += (u32)idx;
	__jhash_mix(a, b, c);
	// Masking instead of a division requires the number of buckets to be a power of two.
	return c & rt_hash_mask;
}

// Compares the generation stamped at creation with the namespace's present one. One atomic add
// thus retires all the entries of a namespace without touching a chain, and later walkers remove
// them.
static inline bool rt_is_expired(const rtable *rth) { return rth->rt_genid != rt_genid(dev_net(rth->dst.dev)); }

static inline bool compare_keys(const flowi *fl1, const flowi *fl2)
{
	// Differences are collected with XOR and OR, so the result is zero only if all fields agree,
	// with no branch per field. Two bytes are read at fl4_tos, which brings the byte after the TOS
	// into the comparison.
	return ((fl1->fl4_dst ^ fl2->fl4_dst) | (fl1->fl4_src ^ fl2->fl4_src) | (fl1->mark ^ fl2->mark) |
		(*(const u16 *)&fl1->fl4_tos ^ *(const u16 *)&fl2->fl4_tos) | ((u32)fl1->oif ^ (u32)fl2->oif) |
		((u32)fl1->iif ^ (u32)fl2->iif)) == 0;
}

// The table is shared by all namespaces, so equal keys are not enough: two namespaces may use the
// same addresses and interface indexes for unrelated routes.
static inline bool compare_netns(const rtable *rt1, const rtable *rt2)
{
	return net_eq(dev_net(rt1->dst.dev), dev_net(rt2->dst.dev));
}

// Frees at once when nobody holds the entry, else through the collector.
static void dst_free(dst_entry *dst)
{
	if (dst->obsolete > 1)
		return;
	if (!atomic_read(&dst->__refcnt)) {
		// dst_destroy may hand back an entry that still has to be released. That one goes to the
		// collector instead of the entry passed in; null means nothing is left to do.
		dst = dst_destroy(dst);
		if (!dst)
			return;
	}
	__dst_free(dst);
}

static void dst_rcu_free(rcu_head *head) { dst_free(&container_of(head, rtable, rcu)->dst); }

// Lookups walk chains without the bucket lock, so an entry just unlinked may still be under a
// reader. The actual release waits for a grace period. Callers unlink first, or never link the
// entry.
static inline void rt_free(rtable *rt) { call_rcu_bh(&rt->rcu, dst_rcu_free); }

// Consumes the caller's reference along with the entry. The put comes first, so that the deferred
// dst_free can find the count at zero and destroy the entry at once.
void rt_drop(rtable *rt)
{
	ip_rt_put(rt);
	rt_free(rt);
}

static inline bool rt_fast_clean(const rtable *rth)
{
	// Received broadcast and multicast routes are cheap to lose, but only when another entry
	// follows them in the chain; the last one keeps its normal timeout.
	return (rth->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && rth->fl.iif && rth->dst.next;
}

static inline bool rt_valuable(const rtable *rth)
{
	// Redirected entries, those marked for notification and those with an expiry carry state that
	// a fresh FIB lookup would not give back, so collection prefers other entries.
	return (rth->rt_flags & (RTCF_REDIRECTED | RTCF_NOTIFY)) || rth->dst.expires;
}

// An entry in use is never expirable, and an expiry that has passed always makes it so. Otherwise
// idle time decides: tmo1 protects ordinary entries, and tmo2, the longer limit, protects valuable
// ones. With tmo1 at 75 s and tmo2 at 300 s, an entry idle for 100 s goes unless it is valuable.
static bool rt_may_expire(const rtable *rth, unsigned long tmo1, unsigned long tmo2)
{
	if (atomic_read(&rth->dst.__refcnt))
		return false;
	if (rth->dst.expires && time_after_eq(jiffies, rth->dst.expires))
		return true;
	unsigned long age = jiffies - rth->dst.lastuse;
	if ((age <= tmo1 && !rt_fast_clean(rth)) || (age <= tmo2 && rt_valuable(rth)))
		return false;
	return true;
}

static inline u32 rt_score(const rtable *rt)
{
	// The age is inverted, so that long idle entries score low, and the top two bits are cleared
	// for the class bits below. An age of 1 gives 0x3FFFFFFE, an age of 100 gives 0x3FFFFF9B, and
	// the lowest score is evicted.
	u32 score = (u32)(jiffies - rt->dst.lastuse);
	score = ~score & ~(3u << 30);
	// Bit 31 outranks any age and bit 30 comes next. A valuable entry idle for an hour therefore
	// still outlives an ordinary one used just now.
	if (rt_valuable(rt))
		score |= (1u << 31);
	if (!rt->fl.iif || !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)))
		score |= (1u << 30);
	return score;
}

void rt_cache_invalidate(struct net *net)
{
	unsigned char shuffle;
	get_random_bytes(&shuffle, sizeof(shuffle));
	// The step lies between 1 and 256. The added one matters: a random byte of zero would
	// otherwise leave the generation unchanged and all entries valid. The random size keeps future
	// hash placement hard to predict.
	atomic_add(shuffle + 1, &net->ipv4.rt_genid);
}

// Unlinks the out-of-date entries of every bucket.
static void rt_do_flush(int process_context)
{
	for (unsigned i = 0; i <= rt_hash_mask; i++) {
		if (process_context && need_resched())
			cond_resched();
		// Unlocked peek to skip empty buckets cheaply. The chain head is read again under the lock
		// before anything is changed.
		rtable *rth = rt_hash_table[i].chain;
		if (!rth)
			continue;
		spin_lock_bh(rt_hash_lock_addr(i));
		rtable *list = nullptr, **pprev = &rt_hash_table[i].chain;
		// The leading run of stale entries leaves the chain at once.
		rth = rt_hash_table[i].chain;
		while (rth && rt_is_expired(rth))
			rth = rt_next(rth);
		if (rth != rt_hash_table[i].chain) {
			// The detached run belongs to this function alone, so its hook calls and frees can
			// wait until the lock is dropped. That shortens the time with bottom halves off when a
			// flush has made long chains stale.
			list = rt_hash_table[i].chain;
			// Terminate the detached run just before rth.
			rtable *p = list;
			while (rt_next(p) != rth)
				p = rt_next(p);
			p->dst.next = nullptr;
			rt_hash_table[i].chain = rth;
		}
		pprev = &rt_hash_table[i].chain;
		// Stale entries behind the first live one are removed singly. pprev moves only past
		// entries that stay, so it always points at the link to rewrite.
		for (rtable *p = *pprev; p; p = *pprev) {
			if (rt_is_expired(p)) {
				*pprev = rt_next(p);
				_route_hook_del(p);
				rt_free(p);
			} else {
				pprev = (rtable **)&p->dst.next;
			}
		}
		spin_unlock_bh(rt_hash_lock_addr(i));
		while (list) {
			// The successor is read before rt_free gives the entry up.
			rtable *next = rt_next(list);
			_route_hook_del(list);
			rt_free(list);
			list = next;
		}
	}
}

// A negative delay only bumps the generation and leaves the stale entries to later walkers. Zero
// or more also sweeps the table before returning; the size of the delay makes no difference.
void rt_cache_flush(struct net *net, int delay)
{
	rt_cache_invalidate(net);
	if (delay >= 0)
		rt_do_flush(!in_softirq());
}

void rt_cache_flush_batch(void) { rt_do_flush(!in_softirq()); }

void ip_rt_multicast_event(in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev), 0); }

// The periodic pass: visits the share of the buckets that falls due since
// the last pass and recomputes the longest acceptable chain.
void rt_check_expire(void)
{
	static unsigned int rover;
	unsigned int i = rover, goal;
	unsigned long samples = 0;
	unsigned long sum = 0, sum2 = 0;
	unsigned long delta = jiffies - expires_ljiffies;
	expires_ljiffies = jiffies;
	// Buckets due = elapsed time * table size / gc timeout. With 1024 buckets, a 300 s timeout and
	// 60 s since the last pass this gives 204, so about five passes cover the table. The 64-bit
	// type holds the shifted product.
	unsigned long long mult = ((unsigned long long)delta) << rt_hash_log;
	if (ip_rt_gc_timeout > 1)
		mult /= (unsigned)ip_rt_gc_timeout;
	goal = (unsigned)mult;
	// After a long gap the share can exceed the table; the limit makes sure that no bucket is
	// visited twice in one pass.
	if (goal > rt_hash_mask)
		goal = rt_hash_mask + 1;
	for (; goal > 0; goal--) {
		unsigned long tmo = (unsigned long)ip_rt_gc_timeout;
		unsigned long length = 0;
		i = (i + 1) & rt_hash_mask;
		rtable **rthp = &rt_hash_table[i].chain;
		if (need_resched())
			cond_resched();
		// Counted before the test for an empty bucket, so empty buckets take part in the average
		// as chains of length zero.
		samples++;
		if (!*rthp)
			continue;
		spin_lock_bh(rt_hash_lock_addr(i));
		rtable *rth;
		while ((rth = *rthp) != nullptr) {
			if (rt_is_expired(rth)) {
				*rthp = rt_next(rth);
				_route_hook_del(rth);
				rt_free(rth);
				continue;
			}
			// An entry with its own expiry lives exactly until then, whatever its idle time; one
			// without is judged by rt_may_expire.
			if (rth->dst.expires) {
				if (time_before_eq(jiffies, rth->dst.expires)) {
				nofree:
					// Each entry kept halves the idle time granted to those behind it: 300 s, then
					// 150 s, then 75 s. Long chains are therefore thinned harder than short ones.
					tmo >>= 1;
					rthp = (rtable **)&rth->dst.next;
					// Entries with equal hash inputs count once.
					bool seen = false;
					// Entries differing only in TOS, mark or output interface share a bucket by
					// design. Counting them separately would make a sound hash look uneven and
					// raise the limit without need.
					for (rtable *aux = rt_hash_table[i].chain; aux != rth; aux = rt_next(aux))
						if (aux->fl.fl4_dst == rth->fl.fl4_dst && aux->fl.fl4_src == rth->fl.fl4_src &&
						    aux->fl.iif == rth->fl.iif) {
							seen = true;
							break;
						}
					// Lengths are kept in eighths, one entry counting as 8, so that integer
					// averages and deviations keep some fraction.
					if (!seen)
						length += 1UL << 3;
					continue;
				}
			} else if (!rt_may_expire(rth, tmo, (unsigned long)ip_rt_gc_timeout)) {
				goto nofree;
			}
			*rthp = rt_next(rth);
			_route_hook_del(rth);
			rt_free(rth);
		}
		spin_unlock_bh(rt_hash_lock_addr(i));
		sum += length;
		sum2 += length * length;
	}
	if (samples) {
		// The limit is the mean plus four standard deviations, turned back into whole entries. For
		// lengths 8, 8, 0 and 16 the mean is 8, the variance 96 - 64 = 32 and sd 5, so m = (8 +
		// 20) >> 3 = 3, and the elasticity of 8 wins.
		unsigned long avg = sum / samples;
		unsigned long var = sum2 / samples - avg * avg;
		unsigned long sd = 0;
		while ((sd + 1) * (sd + 1) <= var)
			sd++;
		long m = (long)((avg + 4 * sd) >> 3);
		rt_chain_length_max = m > ip_rt_gc_elasticity ? (int)m : ip_rt_gc_elasticity;
	}
	// The next pass starts behind this bucket, so that successive partial passes work their way
	// round the table.
	rover = i;
}

static void rt_worker_func(work_struct *)
{
	rt_check_expire();
	// Queues itself again only after the pass is done, so passes do not overlap and the interval
	// runs from the end of one to the start of the next.
	schedule_delayed_work(&expires_work, (unsigned long)ip_rt_gc_interval);
}

static void rt_secret_rebuild(unsigned long data)
{
	auto *net = (struct net *)data;
	// Only the generation changes here; this runs from a timer and leaves the unlinking to lookups
	// that insert, to collection and to the periodic pass.
	rt_cache_invalidate(net);
	mod_timer(&net->ipv4.rt_secret_timer, jiffies + (unsigned long)ip_rt_secret_interval);
}

static void rt_secret_rebuild_oneshot(struct net *net)
{
	// The timer is stopped first, so that a regular rebuild cannot run alongside this one and
	// rearm the timer in between.
	del_timer_sync(&net->ipv4.rt_secret_timer);
	rt_cache_invalidate(net);
	// Counted from the planned change, so that overflows coming one after
	// another cannot push the regular change away for ever.
	if (ip_rt_secret_interval)
		mod_timer(&net->ipv4.rt_secret_timer,
			  net->ipv4.rt_secret_timer.expires + (unsigned long)ip_rt_secret_interval);
}

static void rt_emergency_hash_rebuild(struct net *net, const char *devname)
{
	// Counted before the test, so the rebuild that exceeds the limit is the one that reports
	// caching as disabled.
	net->ipv4.current_rt_cache_rebuild_count++;
	if (!rt_caching(net))
		printk("<4>%s: %d rebuilds is over limit, route caching disabled\n", devname,
		       net->ipv4.current_rt_cache_rebuild_count);
	if (net_ratelimit())
		printk("<4>Route hash chain too long!\n");
	if (net_ratelimit())
		printk("<4>Adjust your secret_interval!\n");
	// The new generation is wanted even if caching has just been turned off, because it makes the
	// overlong chains stale and thus removable.
	rt_secret_rebuild_oneshot(net);
}

// Emergency collection; 1 tells dst_alloc that the cache is full.
int rt_garbage_collect(dst_ops *ops)
{
	// These statics carry the state from one call to the next: expire is the idle time currently
	// demanded, rover the bucket reached last, and equilibrium the cache size the collector is
	// trying to hold.
	static unsigned long expire = 300 * HZ;
	static unsigned long last_gc;
	static int rover;
	static int equilibrium;
	unsigned long now = jiffies;
	int goal;

	RT_CACHE_STAT_INC(gc_total);
	// Collecting again so soon would find little new, so the call returns at once, unless the
	// cache is at its maximum and space is needed now.
	if (now - last_gc < (unsigned long)ip_rt_gc_min_interval && atomic_read(&ipv4_dst_ops.entries) < ip_rt_max_size) {
		RT_CACHE_STAT_INC(gc_ignored);
		goto out;
	}
	// Positive when chains average more than the elasticity. With 1024 buckets and elasticity 8
	// the line is 8192 entries, so 10000 entries give a goal of 1808.
	goal = atomic_read(&ipv4_dst_ops.entries) - (ip_rt_gc_elasticity << rt_hash_log);
	if (goal <= 0) {
		if (equilibrium < (int)ipv4_dst_ops.gc_thresh)
			equilibrium = (int)ipv4_dst_ops.gc_thresh;
		goal = atomic_read(&ipv4_dst_ops.entries) - equilibrium;
		if (goal > 0) {
			// Below that line the target size rises slowly, by half the excess but at most one
			// entry per bucket. With 5000 entries, 1024 buckets and equilibrium 1024, the excess
			// is 3976, the target becomes 2048 and the goal 2952.
			int g = goal / 2 < (int)(rt_hash_mask + 1) ? goal / 2 : (int)(rt_hash_mask + 1);
			equilibrium += g;
			goal = atomic_read(&ipv4_dst_ops.entries) - equilibrium;
		}
	} else {
		// Overfull case: half the excess, but at least one entry per bucket. The goal of 1808
		// becomes the larger of 904 and 1024, so 1024 entries are to go and 8976 is the new
		// equilibrium.
		goal = goal / 2 > (int)(rt_hash_mask + 1) ? goal / 2 : (int)(rt_hash_mask + 1);
		equilibrium = atomic_read(&ipv4_dst_ops.entries) - goal;
	}
	if (now - last_gc >= (unsigned long)ip_rt_gc_min_interval)
		last_gc = now;
	if (goal <= 0) {
		// goal is zero or negative here, so this lowers the equilibrium to the present number of
		// entries.
		equilibrium += goal;
		goto work_done;
	}
	do {
		int i, k;
		// At most one round of the table per turn, starting behind the rover, so that the same
		// buckets do not pay for each collection.
		for (i = (int)rt_hash_mask, k = rover; i >= 0; i--) {
			unsigned long tmo = expire;
			k = (k + 1) & (int)rt_hash_mask;
			rtable **rthp = &rt_hash_table[k].chain;
			spin_lock_bh(rt_hash_lock_addr((unsigned)k));
			rtable *rth;
			while ((rth = *rthp) != nullptr) {
				if (!rt_is_expired(rth) && !rt_may_expire(rth, tmo, expire)) {
					// As in the periodic pass, every survivor halves the time allowed to the
					// entries behind it, but only ordinary ones feel this: valuable entries are
					// measured against the full expire.
					tmo >>= 1;
					rthp = (rtable **)&rth->dst.next;
					continue;
				}
				*rthp = rt_next(rth);
				_route_hook_del(rth);
				rt_free(rth);
				goal--;
			}
			spin_unlock_bh(rt_hash_lock_addr((unsigned)k));
			if (goal <= 0)
				break;
		}
		rover = k;
		if (goal <= 0)
			goto work_done;
		RT_CACHE_STAT_INC(gc_goal_miss);
		if (expire == 0)
			break;
		// A whole round missed the goal, so the idle time demanded is halved for the next round,
		// and for later calls as well, since expire is static.
		expire >>= 1;
		if (atomic_read(&ipv4_dst_ops.entries) < ip_rt_max_size)
			goto out;
	} while (!in_softirq() && time_before_eq(jiffies, now));

	if (atomic_read(&ipv4_dst_ops.entries) < ip_rt_max_size)
		goto out;
	if (net_ratelimit())
		printk("<4>dst cache overflow\n");
	RT_CACHE_STAT_INC(gc_dst_overflow);
	return 1;

work_done:
	// Success relaxes the demand again in small steps, and in one step to the full timeout once
	// the cache is below gc_thresh.
	expire += (unsigned long)ip_rt_gc_min_interval;
	if (expire > (unsigned long)ip_rt_gc_timeout || atomic_read(&ipv4_dst_ops.entries) < (int)ipv4_dst_ops.gc_thresh)
		expire = (unsigned long)ip_rt_gc_timeout;
out:
	return 0;
}

static int ipv4_gc(dst_ops *ops) { return rt_garbage_collect(ops); }

// Takes over rt together with its one reference. On success *rp, or skb when rp is null, receives
// either rt or an equal entry already cached, with rt then dropped; on failure rt is gone as well.
// The caller must not touch rt afterwards. hash must have been computed with the current
// generation.
int rt_intern_hash(unsigned hash, rtable *rt, rtable **rp, sk_buff *skb)
{
	rtable *rth, **rthp;
	unsigned long now;
	rtable *cand, **candp;
	u32 min_score;
	int chain_length;
	// One retry after a forced collection in process context, none in softirq.
	int attempts = !in_softirq();

restart:
	chain_length = 0;
	min_score = ~0u;
	cand = nullptr;
	candp = nullptr;
	now = jiffies;

	if (!rt_caching(dev_net(rt->dst.dev))) {
		// Handed out unlinked: freed when its only user lets it go.
		if (rt->rt_type == RTN_UNICAST || rt->fl.iif == 0) {
			// Bound only for forwarded unicast and locally generated traffic, the routes that need
			// a next hop's link address. Packets delivered locally or rejected do without.
			int err = arp_bind_neighbour(&rt->dst);
			if (err) {
				if (net_ratelimit())
					printk("<4>Neighbour table failure & not caching routes.\n");
				rt_drop(rt);
				return err;
			}
		}
		_route_hook_del(rt);
		rt_free(rt);
		goto skip_hashing;
	}

	rthp = &rt_hash_table[hash].chain;
	spin_lock_bh(rt_hash_lock_addr(hash));
	while ((rth = *rthp) != nullptr) {
		// Insertion cleans up as it goes: stale entries leave while the lock is held anyway, and
		// they count neither as twins nor towards the chain length.
		if (rt_is_expired(rth)) {
			*rthp = rt_next(rth);
			_route_hook_del(rth);
			rt_free(rth);
			continue;
		}
		if (compare_keys(&rth->fl, &rt->fl) && compare_netns(rth, rt)) {
			// Move to the front and hand out the cached twin.
			*rthp = rt_next(rth);
			rth->dst.next = &rt_hash_table[hash].chain->dst;
			rcu_assign_pointer(rt_hash_table[hash].chain, rth);
			// The reference for the caller is taken before the lock is released; without it the
			// twin could be collected before it is handed out.
			dst_use(&rth->dst, now);
			spin_unlock_bh(rt_hash_lock_addr(hash));
			rt_drop(rt);
			if (rp)
				*rp = rth;
			else
				skb_dst_set(skb, &rth->dst);
			return 0;
		}
		if (!atomic_read(&rth->dst.__refcnt)) {
			u32 score = rt_score(rth);
			// Only unreferenced entries are candidates. On equal scores the later one wins, which
			// is the one nearer the tail; fresh entries and reused twins sit at the front.
			if (score <= min_score) {
				cand = rth;
				candp = rthp;
				min_score = score;
			}
		}
		chain_length++;
		rthp = (rtable **)&rth->dst.next;
	}

	if (cand) {
		// The eviction makes room for the entry about to be added. With elasticity 8, a chain of 9
		// loses one and gains one, while a chain of 8 may still grow.
		if (chain_length > ip_rt_gc_elasticity) {
			*candp = rt_next(cand);
			_route_hook_del(cand);
			rt_free(cand);
		}
	} else if (chain_length > rt_chain_length_max) {
		// All entries in the chain are in use and it is longer than the statistics allow, which
		// points to a bad spread of keys. A new generation reseeds the hash. The lock is dropped
		// first because the rebuild may wait for the timer.
		struct net *net = dev_net(rt->dst.dev);
		spin_unlock_bh(rt_hash_lock_addr(hash));
		rt_emergency_hash_rebuild(net, rt->dst.dev->name);
		// The generation changed: the entry belongs to another bucket now.
		rt->rt_genid = rt_genid(net);
		// Repeats the choice made by the callers: iif for input routes, where it is not zero, and
		// oif for output routes.
		hash = rt_hash(rt->fl.fl4_dst, rt->fl.fl4_src, rt->fl.iif ? rt->fl.iif : rt->fl.oif, rt->rt_genid);
		spin_lock_bh(rt_hash_lock_addr(hash));
	}

	if (rt->rt_type == RTN_UNICAST || rt->fl.iif == 0) {
		int err = arp_bind_neighbour(&rt->dst);
		if (err) {
			spin_unlock_bh(rt_hash_lock_addr(hash));
			// Only a full neighbour table is worth a retry; other errors are returned as they are.
			// The lock is already released, as collection takes bucket locks itself.
			if (err != -ENOBUFS) {
				rt_drop(rt);
				return err;
			}
			if (attempts-- > 0) {
				int saved_elasticity = ip_rt_gc_elasticity;
				int saved_int = ip_rt_gc_min_interval;
				// With elasticity 1 and no minimum interval the collector does not skip the call
				// and aims at about one entry per bucket. Dropped routes let go of their
				// neighbours, which can make room in that table.
				ip_rt_gc_elasticity = 1;
				ip_rt_gc_min_interval = 0;
				rt_garbage_collect(&ipv4_dst_ops);
				ip_rt_gc_min_interval = saved_int;
				ip_rt_gc_elasticity = saved_elasticity;
				// The search starts again from the top, because the chain was unlocked meanwhile
				// and may have gained a twin or lost the chosen candidate.
				goto restart;
			}
			if (net_ratelimit())
				printk("<4>Neighbour table overflow.\n");
			rt_drop(rt);
			return -ENOBUFS;
		}
	}

	{
		rtable *first = rt_hash_table[hash].chain;
		rt->dst.next = first ? &first->dst : nullptr;
	}
	// Published only after dst.next is set, so that a reader arriving at the new head finds the
	// rest of the chain behind it.
	rcu_assign_pointer(rt_hash_table[hash].chain, rt);
	spin_unlock_bh(rt_hash_lock_addr(hash));

skip_hashing:
	if (rp)
		*rp = rt;
	else
		skb_dst_set(skb, &rt->dst);
	_route_hook_add(rt);
	return 0;
}

// Gives up the caller's reference and unlinks the entry, so rt must not be used after the call.
// Stale entries met in the same chain are removed too.
void rt_del(unsigned hash, rtable *rt)
{
	spin_lock_bh(rt_hash_lock_addr(hash));
	ip_rt_put(rt);
	rtable **rthp = &rt_hash_table[hash].chain;
	rtable *aux;
	while ((aux = *rthp) != nullptr) {
		if (aux == rt || rt_is_expired(aux)) {
			*rthp = rt_next(aux);
			_route_hook_del(aux);
			rt_free(aux);
			continue;
		}
		rthp = (rtable **)&aux->dst.next;
	}
	spin_unlock_bh(rt_hash_lock_addr(hash));
}

// Always null: no entry is declared valid again in place, so whoever asks has to look the route up
// anew.
static dst_entry *ipv4_dst_check(dst_entry *, u32) { return nullptr; }

static void ipv4_dst_destroy(dst_entry *dst)
{
	auto *rt = (rtable *)dst;
	inet_peer *peer = rt->peer;
	in_device *idev = rt->idev;
	if (peer) {
		rt->peer = nullptr;
		inet_putpeer(peer);
	}
	if (idev) {
		rt->idev = nullptr;
		in_dev_put(idev);
	}
}

static void ipv4_dst_ifdown(dst_entry *dst, net_device *dev, int)
{
	auto *rt = (rtable *)dst;
	in_device *idev = rt->idev;
	net_device *loopback_dev = dev_net(dev)->loopback_dev;
	// Moves the entry's hold from the vanishing device to the loopback device. The new reference
	// is taken before the old one is put, and if loopback has no in_device the entry keeps what it
	// has.
	if (dev != loopback_dev && idev && idev->dev == dev) {
		in_device *loopback_idev = in_dev_get(loopback_dev);
		if (loopback_idev) {
			rt->idev = loopback_idev;
			in_dev_put(idev);
		}
	}
}

// Returns null when the caller should look up again, and its reference is then already gone; when
// dst comes back, the reference is still the caller's. Entries changed by a redirect or bearing an
// expiry are removed, so the next lookup starts from the FIB.
static dst_entry *ipv4_negative_advice(dst_entry *dst)
{
	auto *rt = (rtable *)dst;
	if (!rt)
		return nullptr;
	if (dst->obsolete > 0) {
		ip_rt_put(rt);
		return nullptr;
	}
	if ((rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires) {
		unsigned hash = rt_hash(rt->fl.fl4_dst, rt->fl.fl4_src, rt->fl.oif, rt_genid(dev_net(dst->dev)));
		rt_del(hash, rt);
		return nullptr;
	}
	return dst;
}

static void ipv4_link_failure(sk_buff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	rtable *rt = skb_rtable(skb);
	if (rt) {
		// Zero in expires means no expiry, so a jiffies value of zero is stored as 1. The expiry
		// is only ever brought forward, never put off.
		unsigned long t = jiffies ? jiffies : 1;
		if (!rt->dst.expires || time_after(rt->dst.expires, t))
			rt->dst.expires = t;
	}
}

static void ip_rt_update_pmtu(dst_entry *dst, u32 mtu)
{
	// Only a reduction is accepted, not below 68 bytes, the least IPv4 allows, and not on a locked
	// metric. A report of 400 is stored as 552 with the lock bit set, so later reports no longer
	// change it.
	if (dst_mtu(dst) > mtu && mtu >= 68 && !(dst_metric_locked(dst, RTAX_MTU))) {
		if (mtu < (u32)ip_rt_min_pmtu) {
			mtu = (u32)ip_rt_min_pmtu;
			dst->metrics[RTAX_LOCK - 1] |= (1 << RTAX_MTU);
		}
		dst->metrics[RTAX_MTU - 1] = mtu;
		unsigned long expires = jiffies + (unsigned long)ip_rt_mtu_expires;
		if (!expires)
			expires = 1;
		// An earlier expiry already set is kept; the learned MTU disappears with the entry, after
		// which a new lookup starts again from the configured value.
		if (!dst->expires || time_before(expires, dst->expires))
			dst->expires = expires;
		call_netevent_notifiers(NETEVENT_PMTU_UPDATE, dst);
	}
}

// Output handler given to routes for received packets, which have no business being sent through
// them. It logs the addresses, frees the packet and reports success.
int ip_rt_bug(sk_buff *skb)
{
	const iphdr *iph = ip_hdr(skb);
	printk("<7>ip_rt_bug: %pI4 -> %pI4, %s\n", &iph->saddr, &iph->daddr, skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	return 0;
}

// Input handler for routes cached as unreachable. Consumes the packet in every case and returns 0;
// an unlisted error only drops it without a message.
int ip_error(sk_buff *skb)
{
	rtable *rt = skb_rtable(skb);
	int code;
	switch (rt->dst.error) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case ENETUNREACH:
		code = ICMP_NET_UNREACH;
		IP_INC_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INNOROUTES);
		break;
	case EACCES:
		code = ICMP_PKT_FILTERED;
		break;
	default:
		goto out;
	}
	{
		unsigned long now = jiffies;
		// Summed at full width: the time since the last message (since 0
		// for a fresh entry) does not fit the 32-bit token count.
		unsigned long tokens = rt->dst.rate_tokens + (now - rt->dst.rate_last);
		if (tokens > (unsigned long)ip_rt_error_burst)
			tokens = (unsigned long)ip_rt_error_burst;
		rt->dst.rate_tokens = (u32)tokens;
		rt->dst.rate_last = now;
		if (rt->dst.rate_tokens >= (u32)ip_rt_error_cost) {
			rt->dst.rate_tokens -= (u32)ip_rt_error_cost;
			icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
		}
	}
out:
	kfree_skb(skb);
	return 0;
}

// Needs dst.dev, rt_dst and rt_gateway set beforehand, since it reads the device MTU and compares
// the gateway with the destination. res->fi may be null, as for an on-link guess; then only the
// defaults are filled in.
static void rt_set_nexthop(rtable *rt, fib_result *res, u32)
{
	fib_info *fi = res->fi;
	unsigned int dev_mtu = netdev_mtu_hint(rt->dst.dev);
	if (fi) {
		if (FIB_RES_GW(*res) && FIB_RES_NH(*res).nh_scope == RT_SCOPE_LINK)
			rt->rt_gateway = FIB_RES_GW(*res);
		// Replaces the whole metrics array, so the corrections below have to come after it. The
		// MTU lock tested next is also one of the values just copied.
		memcpy(rt->dst.metrics, fi->fib_metrics, sizeof(rt->dst.metrics));
		if (fi->fib_mtu == 0) {
			rt->dst.metrics[RTAX_MTU - 1] = dev_mtu;
			// With the MTU locked, path MTU discovery cannot correct it, so a route through a
			// gateway falls back to 576 bytes when the device would allow more.
			if (dst_metric_locked(&rt->dst, RTAX_MTU) && rt->rt_gateway != rt->rt_dst && dev_mtu > 576)
				rt->dst.metrics[RTAX_MTU - 1] = 576;
		}
	} else {
		rt->dst.metrics[RTAX_MTU - 1] = dev_mtu;
	}
	if (dst_metric(&rt->dst, RTAX_HOPLIMIT) == 0)
		rt->dst.metrics[RTAX_HOPLIMIT - 1] = (u32)sysctl_ip_default_ttl;
	// Caps the MTU at 65520, to stay within the 16-bit length field of an IP packet.
	if (dst_mtu(&rt->dst) > 0xFFFF - 15)
		rt->dst.metrics[RTAX_MTU - 1] = 0xFFFF - 15;
	if (dst_metric(&rt->dst, RTAX_ADVMSS) == 0) {
		// Leaves 20 bytes each for the IP and TCP headers: an MTU of 1500 gives 1460. Small
		// results are raised to ip_rt_min_advmss, so an MTU of 280 gives 256 and not 240.
		u32 mss = dev_mtu - 40;
		rt->dst.metrics[RTAX_ADVMSS - 1] = mss > (u32)ip_rt_min_advmss ? mss : (u32)ip_rt_min_advmss;
	}
	if (dst_metric(&rt->dst, RTAX_ADVMSS) > 65535 - 40)
		rt->dst.metrics[RTAX_ADVMSS - 1] = 65535 - 40;
	rt->rt_type = res->type;
}

static rtable *rt_dst_alloc(void)
{
	auto *rth = (rtable *)dst_alloc(&ipv4_dst_ops);
	return rth;
}

static void ip_handle_martian_source(net_device *dev, in_device *in_dev, sk_buff *skb, u32 daddr, u32 saddr)
{
	RT_CACHE_STAT_INC(in_martian_src);
	if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
		printk("<4>martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
		// A mac_header of all ones means that none was recorded, in which case there are no header
		// bytes to print.
		if (dev->hard_header_len && skb->mac_header != ~0u) {
			const unsigned char *p = skb_mac_header(skb);
			printk("<4>ll header: ");
			for (int i = 0; i < dev->hard_header_len; i++, p++)
				printk("%02x%s", *p, i + 1 < dev->hard_header_len ? ":" : "");
			printk("\n");
		}
	}
}

// Builds the route for a received multicast packet the host is a member for. It works without a
// FIB lookup for the destination and lets rt_intern_hash attach the route to skb.
static int ip_route_input_mc(sk_buff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev, int our)
{
	u32 spec_dst;
	in_device *in_dev = in_dev_get(dev);
	u32 itag = 0;
	if (!in_dev)
		return -EINVAL;
	int err = -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr) || skb->protocol != htons(0x0800))
		goto e_inval;
	if (ipv4_is_zeronet(saddr)) {
		if (!ipv4_is_local_multicast(daddr))
			goto e_inval;
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else if (fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst, &itag, skb->mark) < 0) {
		goto e_inval;
	}
	{
		rtable *rth = rt_dst_alloc();
		if (!rth) {
			in_dev_put(in_dev);
			return -ENOBUFS;
		}
		rth->dst.output = ip_rt_bug;
		atomic_set(&rth->dst.__refcnt, 1);
		rth->dst.flags = DST_HOST;
		if (IN_DEV_CONF_GET(in_dev, NOPOLICY))
			rth->dst.flags |= DST_NOPOLICY;
		rth->fl.fl4_dst = daddr;
		rth->rt_dst = daddr;
		rth->fl.fl4_tos = tos;
		rth->fl.mark = skb->mark;
		rth->fl.fl4_src = saddr;
		rth->rt_src = saddr;
		rth->rt_iif = rth->fl.iif = dev->ifindex;
		// The entry hangs on the loopback device because delivery is local; the real input device
		// survives in fl.iif and rt_iif, which is also what the hash uses.
		rth->dst.dev = dev_net(dev)->loopback_dev;
		dev_hold(rth->dst.dev);
		rth->idev = in_dev_get(rth->dst.dev);
		rth->fl.oif = 0;
		rth->rt_gateway = daddr;
		rth->rt_spec_dst = spec_dst;
		rth->rt_genid = rt_genid(dev_net(dev));
		rth->rt_flags = RTCF_MULTICAST;
		rth->rt_type = RTN_MULTICAST;
		if (our) {
			rth->dst.input = ip_local_deliver;
			rth->rt_flags |= RTCF_LOCAL;
		}
		RT_CACHE_STAT_INC(in_slow_mc);
		in_dev_put(in_dev);
		unsigned hash = rt_hash(daddr, saddr, dev->ifindex, rt_genid(dev_net(dev)));
		return rt_intern_hash(hash, rth, nullptr, skb);
	}
e_inval:
	in_dev_put(in_dev);
	return err;
}

// Resolves a received packet through the FIB and caches the answer. Outcomes are a forwarding
// route, a local or broadcast route, a cached rejection, or a plain error with nothing cached.
// References to in_dev, out_dev and the FIB result are released together at done.
static int ip_route_input_slow(sk_buff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev)
{
	fib_result res = {};
	in_device *in_dev = in_dev_get(dev);
	flowi fl = {};
	unsigned flags = 0;
	u32 itag = 0;
	rtable *rth;
	unsigned hash;
	u32 spec_dst;
	int err = -EINVAL;
	int free_res = 0;
	struct net *net = dev_net(dev);
	in_device *out_dev = nullptr;

	if (!in_dev)
		goto out;
	fl.fl4_dst = daddr;
	fl.fl4_src = saddr;
	fl.fl4_tos = tos;
	fl.fl4_scope = RT_SCOPE_UNIVERSE;
	fl.mark = skb->mark;
	fl.iif = dev->ifindex;

	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr))
		goto martian_source;
	if (daddr == htonl(0xFFFFFFFF) || (saddr == 0 && daddr == 0))
		goto brd_input;
	if (ipv4_is_zeronet(saddr))
		goto martian_source;
	if (ipv4_is_zeronet(daddr) || ipv4_is_loopback(daddr))
		goto martian_destination;

	if ((err = fib_lookup(net, &fl, &res)) != 0) {
		// A rule that answered with an error holds a reference all the same.
		if (res.r) {
			fib_rule_put(res.r);
			res.r = nullptr;
		}
		// A host that does not forward refuses at once without an entry. A router caches the
		// failure, so that repeated packets are answered by ip_error without a new FIB search.
		if (!IN_DEV_FORWARD(in_dev))
			goto e_hostunreach;
		goto no_route;
	}
	// From here on res holds references that done has to give back; on the failure path above they
	// were dropped already.
	free_res = 1;
	RT_CACHE_STAT_INC(in_slow_tot);

	if (res.type == RTN_BROADCAST)
		goto brd_input;
	if (res.type == RTN_LOCAL) {
		// A negative result means the source should not arrive on this device. A positive one
		// marks the sender as directly reachable, which the redirect decision for forwarded
		// packets depends on.
		int result = fib_validate_source(saddr, daddr, tos, net->loopback_dev->ifindex, dev, &spec_dst, &itag,
						 skb->mark);
		if (result < 0)
			goto martian_source;
		if (result)
			flags |= RTCF_DIRECTSRC;
		spec_dst = daddr;
		goto local_input;
	}
	if (!IN_DEV_FORWARD(in_dev))
		goto e_hostunreach;
	if (res.type != RTN_UNICAST)
		goto martian_destination;

	if (res.fi->fib_nhs > 1 && fl.oif == 0)
		fib_select_multipath(&fl, &res);
	out_dev = in_dev_get(FIB_RES_DEV(res));
	if (!out_dev) {
		if (net_ratelimit())
			printk("<2>Bug in ip_route_input_slow(). Please, report\n");
		err = -EINVAL;
		goto done;
	}
	{
		int result = fib_validate_source(saddr, daddr, tos, FIB_RES_OIF(res), dev, &spec_dst, &itag, skb->mark);
		if (result < 0) {
			ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
			err = -EINVAL;
			goto done;
		}
		if (result)
			flags |= RTCF_DIRECTSRC;
	}
	// The packet would leave by the device it came in on, and the sender could reach the gateway
	// itself, so ip_forward is told to consider a redirect.
	if (out_dev == in_dev && (flags & RTCF_DIRECTSRC) &&
	    (IN_DEV_SHARED_MEDIA(out_dev) || inet_addr_onlink(out_dev, saddr, FIB_RES_GW(res))))
		flags |= RTCF_DOREDIRECT;
	if (skb->protocol != htons(0x0800)) {
		// Not IP (ARP): no entry when it would go back out the same way.
		if (out_dev == in_dev) {
			err = -EINVAL;
			goto done;
		}
	}
	rth = rt_dst_alloc();
	if (!rth) {
		err = -ENOBUFS;
		goto done;
	}
	// The single reference belongs to the packet and is passed on through rt_intern_hash.
	atomic_set(&rth->dst.__refcnt, 1);
	rth->dst.flags = DST_HOST;
	if (IN_DEV_CONF_GET(in_dev, NOPOLICY))
		rth->dst.flags |= DST_NOPOLICY;
	if (IN_DEV_CONF_GET(out_dev, NOXFRM))
		rth->dst.flags |= DST_NOXFRM;
	rth->fl.fl4_dst = daddr;
	rth->rt_dst = daddr;
	rth->fl.fl4_tos = tos;
	rth->fl.mark = skb->mark;
	rth->fl.fl4_src = saddr;
	rth->rt_src = saddr;
	rth->rt_gateway = daddr;
	rth->rt_iif = rth->fl.iif = dev->ifindex;
	rth->dst.dev = out_dev->dev;
	dev_hold(rth->dst.dev);
	rth->idev = in_dev_get(rth->dst.dev);
	rth->fl.oif = 0;
	rth->rt_spec_dst = spec_dst;
	rth->dst.input = ip_forward;
	rth->dst.output = ip_output;
	rth->rt_genid = rt_genid(dev_net(rth->dst.dev));
	// rt_gateway was preset to the destination above; this call replaces it when the route has an
	// on-link gateway, and also sets rt_type.
	rt_set_nexthop(rth, &res, itag);
	rth->rt_flags = flags;
	hash = rt_hash(daddr, saddr, fl.iif, rt_genid(net));
	err = rt_intern_hash(hash, rth, nullptr, skb);
	goto done;

brd_input:
	if (skb->protocol != htons(0x0800))
		goto e_inval;
	if (ipv4_is_zeronet(saddr)) {
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else {
		int result = fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst, &itag, skb->mark);
		if (result < 0)
			goto martian_source;
		if (result)
			flags |= RTCF_DIRECTSRC;
	}
	flags |= RTCF_BROADCAST;
	res.type = RTN_BROADCAST;
	RT_CACHE_STAT_INC(in_brd);

local_input:
	rth = rt_dst_alloc();
	if (!rth)
		goto e_nobufs;
	// Shared by local, broadcast and unreachable results, which differ in flags and type. None of
	// them may be used for sending.
	rth->dst.output = ip_rt_bug;
	rth->rt_genid = rt_genid(net);
	atomic_set(&rth->dst.__refcnt, 1);
	rth->dst.flags = DST_HOST;
	if (IN_DEV_CONF_GET(in_dev, NOPOLICY))
		rth->dst.flags |= DST_NOPOLICY;
	rth->fl.fl4_dst = daddr;
	rth->rt_dst = daddr;
	rth->fl.fl4_tos = tos;
	rth->fl.mark = skb->mark;
	rth->fl.fl4_src = saddr;
	rth->rt_src = saddr;
	rth->rt_iif = rth->fl.iif = dev->ifindex;
	rth->dst.dev = net->loopback_dev;
	dev_hold(rth->dst.dev);
	rth->idev = in_dev_get(rth->dst.dev);
	rth->rt_gateway = daddr;
	rth->rt_spec_dst = spec_dst;
	rth->dst.input = ip_local_deliver;
	rth->rt_flags = flags | RTCF_LOCAL;
	// Only no_route leads here with this type, so err still holds the lookup's negative error; it
	// is stored as a positive number, the form ip_error switches on. The lookup itself then
	// succeeds, and the packet is rejected when the route is applied.
	if (res.type == RTN_UNREACHABLE) {
		rth->dst.input = ip_error;
		rth->dst.error = (short)-err;
		rth->rt_flags &= ~RTCF_LOCAL;
	}
	rth->rt_type = res.type;
	hash = rt_hash(daddr, saddr, fl.iif, rt_genid(net));
	err = rt_intern_hash(hash, rth, nullptr, skb);
	goto done;

no_route:
	RT_CACHE_STAT_INC(in_no_route);
	spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
	res.type = RTN_UNREACHABLE;
	// ESRCH is the FIB's internal word for no match; ip_error knows ENETUNREACH instead and turns
	// it into a network unreachable message.
	if (err == -ESRCH)
		err = -ENETUNREACH;
	goto local_input;

martian_destination:
	RT_CACHE_STAT_INC(in_martian_dst);
	if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
		printk("<4>martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
e_hostunreach:
	err = -EHOSTUNREACH;
	goto done;
e_inval:
	err = -EINVAL;
	goto done;
e_nobufs:
	err = -ENOBUFS;
	goto done;
martian_source:
	ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
	goto e_inval;

done:
	if (out_dev)
		in_dev_put(out_dev);
	in_dev_put(in_dev);
	if (free_res)
		fib_res_put(&res);
out:
	return err;
}

// Entry point for received packets. Tries the hook, then the cache, then the slow path. On 0 the
// route is attached to skb with a reference; on an error skb has no new route and still belongs to
// the caller.
int ip_route_input(sk_buff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev)
{
	int iif = dev->ifindex;
	struct net *net = dev_net(dev);
	// Entries are stored with the masked TOS, so the mask has to be applied before comparing.
	tos &= IPTOS_RT_MASK;
	if (!rt_caching(net))
		goto skip_cache;
	{
		rtable *rth = route_hook_lookup((short)iif, 0, daddr, saddr, tos);
		if (rth) {
			dst_use(&rth->dst, jiffies);
			RT_CACHE_STAT_INC(in_hit);
			skb_dst_set(skb, &rth->dst);
			return 0;
		}
	}
	{
		unsigned hash = rt_hash(daddr, saddr, iif, rt_genid(net));
		rcu_read_lock();
		for (rtable *rth = rcu_dereference(rt_hash_table[hash].chain); rth; rth = rcu_dereference(rth->dst.next) ? (rtable *)rth->dst.next : nullptr) {
			// Input entries carry an oif of zero, so OR-ing it in rejects output routes that
			// happen to share the bucket.
			if (((rth->fl.fl4_dst ^ daddr) | (rth->fl.fl4_src ^ saddr) | ((u32)rth->fl.iif ^ (u32)iif) |
			     (u32)rth->fl.oif | (u32)(rth->fl.fl4_tos ^ tos)) == 0 &&
			    rth->fl.mark == skb->mark && net_eq(dev_net(rth->dst.dev), net) && !rt_is_expired(rth)) {
				// The reference is taken inside the read section; after the unlock the entry could
				// be freed under the caller.
				dst_use(&rth->dst, jiffies);
				RT_CACHE_STAT_INC(in_hit);
				rcu_read_unlock();
				skb_dst_set(skb, &rth->dst);
				_route_hook_add(rth);
				return 0;
			}
			RT_CACHE_STAT_INC(in_hlist_search);
			_route_hook_add(rth);
		}
		rcu_read_unlock();
	}
skip_cache:
	if (ipv4_is_multicast(daddr)) {
		in_device *in_dev;
		rcu_read_lock();
		if ((in_dev = __in_dev_get_rcu(dev)) != nullptr) {
			// Multicast has to be for a group this device has joined, otherwise the packet is
			// refused without a cache entry.
			int our = ip_check_mc(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
			if (our) {
				rcu_read_unlock();
				return ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
			}
		}
		rcu_read_unlock();
		return -EINVAL;
	}
	return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

// Resolves a locally generated flow. oldflp stays as the caller gave it and becomes the cache key,
// while fl collects the addresses and device chosen on the way. dev_out holds one reference of its
// own, which cleanup gives back.
static int ip_route_output_slow(struct net *net, rtable **rp, const flowi *oldflp)
{
	u32 tos = oldflp->fl4_tos & (IPTOS_RT_MASK | RTO_ONLINK);
	flowi fl = {};
	fl.fl4_dst = oldflp->fl4_dst;
	fl.fl4_src = oldflp->fl4_src;
	fl.fl4_tos = (u8)(tos & IPTOS_RT_MASK);
	// The on-link bit of the TOS limits the search to directly connected destinations.
	fl.fl4_scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl.mark = oldflp->mark;
	fl.iif = net->loopback_dev->ifindex;
	fl.oif = oldflp->oif;
	fib_result res = {};
	unsigned flags = 0;
	net_device *dev_out = nullptr;
	int free_res = 0;
	int err;
	in_device *in_dev = nullptr;
	rtable *rth;
	unsigned type;

	if (oldflp->fl4_src) {
		err = -EINVAL;
		if (ipv4_is_multicast(oldflp->fl4_src) || ipv4_is_lbcast(oldflp->fl4_src) ||
		    ipv4_is_zeronet(oldflp->fl4_src))
			goto out;
		// For multicast or broadcast with a given source and no interface, the source address
		// selects the device, since the destination says nothing about where to send.
		if (oldflp->oif == 0 && (ipv4_is_multicast(oldflp->fl4_dst) || oldflp->fl4_dst == htonl(0xFFFFFFFF))) {
			dev_out = ip_dev_find(net, oldflp->fl4_src);
			if (!dev_out)
				goto out;
			fl.oif = dev_out->ifindex;
			goto make_route;
		}
		// The lookup only proves that the source is an address of this host, so the device is
		// released at once. Callers that set the ANYSRC flag skip the proof.
		if (!(oldflp->flags & FLOWI_FLAG_ANYSRC)) {
			dev_out = ip_dev_find(net, oldflp->fl4_src);
			if (!dev_out)
				goto out;
			dev_put(dev_out);
			dev_out = nullptr;
		}
	}
	if (oldflp->oif) {
		dev_out = dev_get_by_index(net, oldflp->oif);
		err = -ENODEV;
		if (!dev_out)
			goto out;
		if (!__in_dev_get_rtnl(dev_out)) {
			dev_put(dev_out);
			goto out;
		}
		if (ipv4_is_local_multicast(oldflp->fl4_dst) || oldflp->fl4_dst == htonl(0xFFFFFFFF)) {
			if (!fl.fl4_src)
				fl.fl4_src = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl.fl4_src) {
			if (ipv4_is_multicast(oldflp->fl4_dst))
				fl.fl4_src = inet_select_addr(dev_out, 0, fl.fl4_scope);
			else if (!oldflp->fl4_dst)
				fl.fl4_src = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}
	if (!fl.fl4_dst) {
		fl.fl4_dst = fl.fl4_src;
		if (!fl.fl4_dst)
			fl.fl4_dst = fl.fl4_src = htonl(INADDR_LOOPBACK);
		if (dev_out)
			dev_put(dev_out);
		dev_out = net->loopback_dev;
		dev_hold(dev_out);
		fl.oif = net->loopback_dev->ifindex;
		res.type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	if (fib_lookup(net, &fl, &res)) {
		res.fi = nullptr;
		if (res.r) {
			fib_rule_put(res.r);
			res.r = nullptr;
		}
		if (oldflp->oif) {
			// Bound to an interface: the destination is taken to be on link.
			if (fl.fl4_src == 0)
				fl.fl4_src = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res.type = RTN_UNICAST;
			goto make_route;
		}
		if (dev_out)
			dev_put(dev_out);
		err = -ENETUNREACH;
		goto out;
	}
	free_res = 1;
	if (res.type == RTN_LOCAL) {
		if (!fl.fl4_src)
			fl.fl4_src = fl.fl4_dst;
		// Traffic to a local address runs over loopback even if the caller named another
		// interface, so the device found so far is exchanged, each change paired with its
		// reference.
		if (dev_out)
			dev_put(dev_out);
		dev_out = net->loopback_dev;
		dev_hold(dev_out);
		fl.oif = dev_out->ifindex;
		fib_res_put(&res);
		// Cleared with the early release, so that cleanup does not put the result a second time.
		free_res = 0;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	if (res.fi->fib_nhs > 1 && fl.oif == 0)
		fib_select_multipath(&fl, &res);
	else if (!res.prefixlen && res.type == RTN_UNICAST && !fl.oif)
		fib_select_default(net, &fl, &res);
	if (!fl.fl4_src)
		fl.fl4_src = fib_res_prefsrc(&res);
	if (dev_out)
		dev_put(dev_out);
	dev_out = FIB_RES_DEV(res);
	dev_hold(dev_out);
	fl.oif = dev_out->ifindex;

make_route:
	err = -EINVAL;
	// A loopback source may leave only through a loopback device; elsewhere it would be
	// meaningless to the receiver.
	if (ipv4_is_loopback(fl.fl4_src) && !(netdev_flags_hint(dev_out) & IFF_LOOPBACK))
		goto cleanup;
	if (fl.fl4_dst == htonl(0xFFFFFFFF))
		res.type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl.fl4_dst))
		res.type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(fl.fl4_dst))
		goto cleanup;
	if (netdev_flags_hint(dev_out) & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;
	in_dev = in_dev_get(dev_out);
	if (!in_dev)
		goto cleanup;
	type = res.type;
	if (type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
		if (free_res) {
			fib_res_put(&res);
			free_res = 0;
		}
	} else if (type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST | RTCF_LOCAL;
		if (!ip_check_mc(in_dev, oldflp->fl4_dst, oldflp->fl4_src, oldflp->proto))
			flags &= ~RTCF_LOCAL;
		if (free_res && res.prefixlen < 4) {
			fib_res_put(&res);
			free_res = 0;
		}
	}
	rth = rt_dst_alloc();
	err = -ENOBUFS;
	if (!rth)
		goto cleanup;
	atomic_set(&rth->dst.__refcnt, 1);
	rth->dst.flags = DST_HOST;
	if (IN_DEV_CONF_GET(in_dev, NOXFRM))
		rth->dst.flags |= DST_NOXFRM;
	if (IN_DEV_CONF_GET(in_dev, NOPOLICY))
		rth->dst.flags |= DST_NOPOLICY;
	// The key keeps the flow as asked, zeros included, and rt_dst and rt_src hold what was chosen.
	// A later call with source 0 thus matches this entry; storing the resolved source in the key
	// would make it miss each time.
	rth->fl.fl4_dst = oldflp->fl4_dst;
	rth->fl.fl4_tos = (u8)tos;
	rth->fl.fl4_src = oldflp->fl4_src;
	rth->fl.oif = oldflp->oif;
	rth->fl.mark = oldflp->mark;
	rth->rt_dst = fl.fl4_dst;
	rth->rt_src = fl.fl4_src;
	rth->rt_iif = oldflp->oif ? oldflp->oif : dev_out->ifindex;
	rth->dst.dev = dev_out;
	// A second reference, owned by the entry; the function's own is still put at cleanup.
	dev_hold(dev_out);
	rth->idev = in_dev_get(dev_out);
	rth->rt_gateway = fl.fl4_dst;
	rth->rt_spec_dst = fl.fl4_src;
	rth->dst.output = ip_output;
	rth->rt_genid = rt_genid(dev_net(dev_out));
	RT_CACHE_STAT_INC(out_slow_tot);
	if (flags & RTCF_LOCAL) {
		rth->dst.input = ip_local_deliver;
		rth->rt_spec_dst = fl.fl4_dst;
	}
	if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		rth->rt_spec_dst = fl.fl4_src;
		// The host is a receiver as well, so a looped copy may be needed, which ip_mc_output takes
		// care of. On a loopback device the packet comes back anyway.
		if ((flags & RTCF_LOCAL) && !(netdev_flags_hint(dev_out) & IFF_LOOPBACK)) {
			rth->dst.output = ip_mc_output;
			RT_CACHE_STAT_INC(out_slow_mc);
		}
	}
	rt_set_nexthop(rth, &res, 0);
	rth->rt_flags = flags;
	{
		unsigned hash = rt_hash(oldflp->fl4_dst, oldflp->fl4_src, oldflp->oif, rt_genid(dev_net(dev_out)));
		err = rt_intern_hash(hash, rth, rp, nullptr);
	}
cleanup:
	if (in_dev)
		in_dev_put(in_dev);
	if (dev_out)
		dev_put(dev_out);
	if (free_res)
		fib_res_put(&res);
out:
	return err;
}

// On success *rp holds a reference the caller must release with ip_rt_put; on error *rp may be
// left unset.
int __ip_route_output_key(struct net *net, rtable **rp, const flowi *flp)
{
	if (!rt_caching(net))
		goto slow_output;
	{
		unsigned hash = rt_hash(flp->fl4_dst, flp->fl4_src, flp->oif, rt_genid(net));
		rcu_read_lock_bh();
		for (rtable *rth = rcu_dereference(rt_hash_table[hash].chain); rth; rth = (rtable *)rcu_dereference(rth->dst.next)) {
			// An iif of zero marks locally generated routes. The on-link bit takes part in the TOS
			// comparison, because it changes the scope of the search and so the result.
			if (rth->fl.fl4_dst == flp->fl4_dst && rth->fl.fl4_src == flp->fl4_src && rth->fl.iif == 0 &&
			    rth->fl.oif == flp->oif && rth->fl.mark == flp->mark &&
			    !((rth->fl.fl4_tos ^ flp->fl4_tos) & (IPTOS_RT_MASK | RTO_ONLINK)) &&
			    net_eq(dev_net(rth->dst.dev), net) && !rt_is_expired(rth)) {
				dst_use(&rth->dst, jiffies);
				RT_CACHE_STAT_INC(out_hit);
				rcu_read_unlock_bh();
				*rp = rth;
				return 0;
			}
			RT_CACHE_STAT_INC(out_hlist_search);
		}
		rcu_read_unlock_bh();
	}
slow_output:
	return ip_route_output_slow(net, rp, flp);
}

int ip_route_fill_unset(struct net *net, flowi *flp)
{
	if (flp->fl4_dst && flp->fl4_src)
		return 0;
	rtable *rt;
	int err = __ip_route_output_key(net, &rt, flp);
	if (err)
		return err;
	// The addresses are copied out before the put, after which rt may vanish. A field the caller
	// had set keeps its value unless the lookup chose another.
	flp->fl4_dst = rt->rt_dst;
	flp->fl4_src = rt->rt_src;
	ip_rt_put(rt);
	return 0;
}

int ip_route_output_flow(struct net *net, rtable **rp, flowi *flp, sock *, int)
{
	int err = __ip_route_output_key(net, rp, flp);
	if (err)
		return err;
	// Unset addresses are filled in only for flows that name a protocol; others must read the
	// choice from the route.
	if (flp->proto) {
		if (!flp->fl4_src)
			flp->fl4_src = (*rp)->rt_src;
		if (!flp->fl4_dst)
			flp->fl4_dst = (*rp)->rt_dst;
	}
	return 0;
}

int ip_route_output_key(struct net *net, rtable **rp, flowi *flp) { return ip_route_output_flow(net, rp, flp, nullptr, 0); }

void ip_rt_get_source(u8 *addr, rtable *rt)
{
	u32 src;
	// Output routes already know their source. For a received packet rt_src is the remote sender,
	// so the address this host would use towards the destination is looked up instead.
	if (rt->fl.iif == 0) {
		src = rt->rt_src;
	} else {
		fib_result res = {};
		if (fib_lookup(dev_net(rt->dst.dev), &rt->fl, &res) == 0) {
			src = fib_res_prefsrc(&res);
			fib_res_put(&res);
		} else {
			src = inet_select_addr(rt->dst.dev, rt->rt_gateway, RT_SCOPE_UNIVERSE);
		}
	}
	memcpy(addr, &src, 4);
}

static void route_net_init_genid(struct net *net)
{
	unsigned long pages = totalram_pages;
	// Mixes memory size and boot time, so that generations differ between starts. Later steps are
	// random.
	atomic_set(&net->ipv4.rt_genid, (int)((pages ^ (pages >> 8)) ^ (jiffies ^ (jiffies >> 7))));
}

static int rt_secret_timer_init(struct net *net)
{
	route_net_init_genid(net);
	setup_timer(&net->ipv4.rt_secret_timer, rt_secret_rebuild, (unsigned long)net);
	if (ip_rt_secret_interval) {
		// The first rebuild falls between one and two intervals from now, 10 to 20 minutes by
		// default, so that namespaces created together do not rebuild together.
		net->ipv4.rt_secret_timer.expires =
			jiffies + random32() % (unsigned)ip_rt_secret_interval + (unsigned long)ip_rt_secret_interval;
		add_timer(&net->ipv4.rt_secret_timer);
	}
	return 0;
}

static void rt_secret_timer_exit(struct net *net) { del_timer_sync(&net->ipv4.rt_secret_timer); }

static pernet_operations rt_secret_timer_ops = {
	.init = rt_secret_timer_init,
	.exit = rt_secret_timer_exit,
};

// Applies a changed interval to the timers already running; old is the previous value. The lock
// keeps the namespace list steady during the walk.
void rt_secret_reschedule(int old)
{
	int new_ = ip_rt_secret_interval;
	int diff = new_ - old;
	if (!diff)
		return;
	rtnl_lock();
	struct net *net;
	list_for_each_entry(net, &net_namespace_list, list)
	{
		int deleted = del_timer_sync(&net->ipv4.rt_secret_timer);
		if (!new_)
			continue;
		long time;
		if (deleted) {
			// A pending timer is shifted by the difference. Going from 600 s to 300 s, one with
			// 400 s left fires in 100 s, and one with 200 s left fires at once. A timer that was
			// not pending gets the full new interval.
			time = (long)(net->ipv4.rt_secret_timer.expires - jiffies);
			if (time <= 0 || (time += diff) <= 0)
				time = 0;
		} else {
			time = new_;
		}
		mod_timer(&net->ipv4.rt_secret_timer, jiffies + (unsigned long)time);
	}
	rtnl_unlock();
}

static unsigned long rhash_entries;

static void ip_rt_init_hash(unsigned long entries)
{
	unsigned int shift = 0, mask = 0;
	// Without a boot parameter the table grows with memory, one bucket per 32 KB on larger
	// machines and per 128 KB on others, up to 512K buckets. A given count lifts that limit.
	rt_hash_table = (rt_hash_bucket *)alloc_large_system_hash(
		"IP route cache", sizeof(rt_hash_bucket), entries, totalram_pages >= 128 * 1024 ? 15 : 17, 0, &shift,
		&mask, entries ? 0 : 512 * 1024);
	rt_hash_log = (int)shift;
	rt_hash_mask = mask;
	memset(rt_hash_table, 0, (rt_hash_mask + 1) * sizeof(rt_hash_bucket));
	rt_hash_locks = (spinlock_t *)kzalloc(sizeof(spinlock_t) * RT_HASH_LOCK_SZ, GFP_KERNEL);
	if (!rt_hash_locks)
		panic("IP: failed to allocate rt_hash_locks\n");
	for (int i = 0; i < RT_HASH_LOCK_SZ; i++)
		spin_lock_init(&rt_hash_locks[i]);
	// Both limits follow the real table size, which may differ from the one requested. With 1024
	// buckets, collection counts from 1024 entries on and the hard limit is 16384.
	ipv4_dst_ops.gc_thresh = rt_hash_mask + 1;
	ip_rt_max_size = (int)(rt_hash_mask + 1) * 16;
}

int ip_rt_init(void)
{
	static bool started;
	// Later calls return at once, so running it from more than one place does not build the table
	// twice.
	if (started)
		return 0;
	started = true;
	// Creation panics on failure, hence no test of the pointer.
	ipv4_dst_ops.kmem_cachep = kmem_cache_create("ip_dst_cache", sizeof(rtable), 0,
						     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	ip_rt_init_hash(rhash_entries);
	// The global tables first: a namespace's entries join directories
	// that exist already.
	ip_rt_sysctl_init();
	devinet_init();
	ip_fib_init();
	// Deferrable: an idle processor is not woken just to age routes. The first pass comes one to
	// two intervals after boot.
	INIT_DELAYED_WORK_DEFERRABLE(&expires_work, rt_worker_func);
	expires_ljiffies = jiffies;
	schedule_delayed_work(&expires_work,
			      random32() % (unsigned)ip_rt_gc_interval + (unsigned long)ip_rt_gc_interval);
	// Registration also runs the init function for namespaces that exist already, which gives each
	// its generation and timer. A failure is logged and start-up goes on.
	if (register_pernet_subsys(&rt_secret_timer_ops))
		printk("<3>Unable to setup rt_secret_timer\n");
	if (ip_rt_proc_init())
		printk("<3>Unable to create route proc files\n");
	rtnl_register(2, RTM_GETROUTE, inet_rtm_getroute, nullptr);
	return 0;
}

static int set_rhash_entries(char *str)
{
	if (!str)
		return 0;
	// Base 0 accepts decimal, octal and hexadecimal values. Zero, the default, leaves the sizing
	// to ip_rt_init_hash, and returning 1 marks the option as handled.
	rhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("rhash_entries=", set_rhash_entries);
