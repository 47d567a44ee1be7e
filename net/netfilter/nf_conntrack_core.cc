// The connection table: lookup without locks, creation of unconfirmed
// entries, confirmation into the hash at the last hook, timeouts, early
// drop when full, cleanup and resizing.
#include "net/netfilter/nf_conntrack.h"
#include "net/netfilter/nf_conntrack_expect.h"
#include "net/netfilter/nf_conntrack_extend.h"
#include "net/netfilter/nf_conntrack_helper.h"
#include "net/net_namespace.h"
#include "vorix/bottom_half.h"
#include "vorix/err.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/nsproxy.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"
#include "net/sock.h"

extern "C" {

// Takes a packet from nf_conntrack_in through resolve_normal_ct to an existing entry, or to a new
// one from init_conntrack, and leaves a reference in the skb. A new entry waits on the unconfirmed
// list until __nf_conntrack_confirm links both its directions into the hash and starts its timer.
// The timer, or whoever stops it first, unlinks the entry and drops the table's reference; the
// last put leads to destroy_conntrack. Writers rely on nf_conntrack_lock, while lookups rely on
// RCU and recheck what they find. nf_conntrack_init comes before all this and nf_conntrack_cleanup
// ends it.
DEFINE_SPINLOCK(nf_conntrack_lock);
EXPORT_SYMBOL(nf_conntrack_lock);
unsigned int nf_conntrack_htable_size;
EXPORT_SYMBOL(nf_conntrack_htable_size);
unsigned int nf_conntrack_max;
EXPORT_SYMBOL(nf_conntrack_max);
unsigned int nf_conntrack_hash_rnd;
static bool nf_conntrack_hash_rnd_initted;
// A single static entry, not from the slab. nf_conntrack_init_init_net gives it a reference of its
// own and the confirmed bit, and destroy_conntrack treats its release as a bug.
constinit nf_conn nf_conntrack_untracked;
EXPORT_SYMBOL(nf_conntrack_untracked);

static unsigned long hash_conntrack(const nf_ct_tuple *t, unsigned int size)
{
	return __hash_conntrack(t, size, nf_conntrack_hash_rnd);
}

// Buckets come in whole pages of chain heads, so the count is rounded up
// to a multiple of 512; empty chains end in their own bucket's marker.
nf_ct_nulls_head *nf_ct_alloc_hashtable(unsigned int *sizep, int *vmalloced, bool nulls)
{
	// A request for 1000 buckets becomes (1000 + 511) / 512 * 512 = 1024. The result goes back
	// through sizep, and the caller must hash and free with that number, not the one it asked for.
	unsigned int nr = (*sizep + 511) / 512 * 512;
	*sizep = nr;
	*vmalloced = 0;
	size_t bytes = (size_t)nr * sizeof(nf_ct_nulls_head);
	unsigned int order = 0;
	// With 4096-byte pages and 8-byte heads, 1024 buckets take 8192 bytes, hence order 1.
	while (((size_t)PAGE_SIZE << order) < bytes)
		order++;
	// A large contiguous block may not be available, so the allocator's own warning is silenced
	// and vmalloc is tried next.
	auto *hash = (nf_ct_nulls_head *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, order);
	if (!hash) {
		printk("<4>nf_conntrack: falling back to vmalloc.\n");
		*vmalloced = 1;
		hash = (nf_ct_nulls_head *)vmalloc(bytes);
		if (hash)
			memset(hash, 0, bytes);
	}
	if (hash && nulls)
		for (unsigned int i = 0; i < nr; i++)
			hash[i].first = nf_ct_nulls_marker(i);
	return hash;
}

// Needs the rounded count and the flag that nf_ct_alloc_hashtable returned: the page order is
// worked out again from the size, and another order would free the wrong number of pages.
void nf_ct_free_hashtable(nf_ct_nulls_head *hash, int vmalloced, unsigned int size)
{
	if (vmalloced) {
		vfree(hash);
		return;
	}
	size_t bytes = (size_t)size * sizeof(nf_ct_nulls_head);
	unsigned int order = 0;
	while (((size_t)PAGE_SIZE << order) < bytes)
		order++;
	free_pages((unsigned long)hash, order);
}

bool nf_ct_get_tuple(const sk_buff *skb, unsigned int nhoff, unsigned int dataoff, u16 l3num, u8 protonum,
		     nf_ct_tuple *tuple, const nf_ct_l3proto_ops *l3proto, const nf_ct_l4proto_ops *l4proto)
{
	// Whatever the protocol handlers don't set must be zero, or two tuples of the same flow could
	// hash to different buckets.
	memset(tuple, 0, sizeof(*tuple));
	tuple->src.l3num = l3num;
	if (!l3proto->pkt_to_tuple(skb, nhoff, tuple))
		return false;
	tuple->dst.protonum = protonum;
	tuple->dst.dir = IP_CT_DIR_ORIGINAL;
	return l4proto->pkt_to_tuple(skb, dataoff, tuple);
}
EXPORT_SYMBOL(nf_ct_get_tuple);

// Finds the protocol and its offset itself, for callers that know only where the network header
// is. The RCU read lock covers both handler lookups until the tuple is built.
bool nf_ct_get_tuplepr(const sk_buff *skb, unsigned int nhoff, u16 l3num, nf_ct_tuple *tuple)
{
	unsigned int protoff;
	u8 protonum;
	rcu_read_lock();
	const nf_ct_l3proto_ops *l3proto = __nf_ct_l3proto_find(l3num);
	bool ret = false;
	if (l3proto->get_l4proto(skb, nhoff, &protoff, &protonum) == NF_ACCEPT) {
		const nf_ct_l4proto_ops *l4proto = __nf_ct_l4proto_find(l3num, protonum);
		ret = nf_ct_get_tuple(skb, nhoff, protoff, l3num, protonum, tuple, l3proto, l4proto);
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(nf_ct_get_tuplepr);

bool nf_ct_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *orig, const nf_ct_l3proto_ops *l3proto,
			const nf_ct_l4proto_ops *l4proto)
{
	memset(inverse, 0, sizeof(*inverse));
	inverse->src.l3num = orig->src.l3num;
	if (!l3proto->invert_tuple(inverse, orig))
		return false;
	// The inverse belongs to the other direction: original (0) becomes reply (1), and the other
	// way round.
	inverse->dst.dir = (u8)!orig->dst.dir;
	inverse->dst.protonum = orig->dst.protonum;
	return l4proto->invert_tuple(inverse, orig);
}
EXPORT_SYMBOL(nf_ct_invert_tuple);

bool nf_ct_invert_tuplepr(nf_ct_tuple *inverse, const nf_ct_tuple *orig)
{
	rcu_read_lock();
	bool ret = nf_ct_invert_tuple(inverse, orig, __nf_ct_l3proto_find(orig->src.l3num),
				      __nf_ct_l4proto_find(orig->src.l3num, orig->dst.protonum));
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(nf_ct_invert_tuplepr);

// Caller holds nf_conntrack_lock.
static void clean_from_lists(nf_conn *ct)
{
	nf_ct_nulls_del(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode);
	nf_ct_nulls_del(&ct->tuplehash[IP_CT_DIR_REPLY].hnnode);
}

// Installed as nf_ct_destroy and run when the last reference goes. A confirmed entry has left the
// hash by then, because the table holds a reference of its own until the entry is unlinked.
static void destroy_conntrack(void *nfct)
{
	nf_conn *ct = (nf_conn *)nfct;
	BUG_ON(atomic_read(&ct->use) != 0);
	BUG_ON(ct == &nf_conntrack_untracked);
	netns_ct *ns = nf_ct_pernet(nf_ct_net(ct));
	rcu_read_lock();
	const nf_ct_l4proto_ops *l4proto = __nf_ct_l4proto_find(nf_ct_l3num(ct), nf_ct_protonum(ct));
	if (l4proto && l4proto->destroy)
		l4proto->destroy(ct);
	rcu_read_unlock();
	spin_lock_bh(&nf_conntrack_lock);
	// A helper may have expected something before the entry was hashed.
	nf_ct_remove_expectations(ct);
	// An entry that never reached the hash is still on the unconfirmed list.
	if (!nf_ct_is_confirmed(ct))
		nf_ct_nulls_del(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode);
	NF_CT_STAT_INC(ns, delete_);
	spin_unlock_bh(&nf_conntrack_lock);
	// This put must wait until the lock is released: if it drops the master's last reference, this
	// same function runs for the master and takes nf_conntrack_lock again.
	if (ct->master)
		nf_ct_put(ct->master);
	nf_conntrack_free(ct);
}

static void nf_ct_delete_from_lists(nf_conn *ct)
{
	netns_ct *ns = nf_ct_pernet(nf_ct_net(ct));
	nf_ct_helper_destroy(ct);
	spin_lock_bh(&nf_conntrack_lock);
	NF_CT_STAT_INC(ns, delete_list);
	clean_from_lists(ct);
	nf_ct_remove_expectations(ct);
	spin_unlock_bh(&nf_conntrack_lock);
}

// Ends a confirmed entry, either as its timer function or called directly after a successful
// del_timer. That success lets only one party get here, and the put at the end gives back the
// reference that __nf_conntrack_confirm took.
static void death_by_timeout(unsigned long ul_conntrack)
{
	nf_conn *ct = (nf_conn *)ul_conntrack;
	// Set before the unlinking, so that nf_conntrack_find_get turns the entry down while it can
	// still be met in its chain.
	nf_ct_set_bit(ct, CTS_DYING_BIT);
	nf_ct_delete_from_lists(ct);
	nf_ct_put(ct);
}

// Timer function for an entry on the dying list. Such an entry is linked by its original node
// alone, so clean_from_lists, which unlinks both nodes, doesn't fit here.
static void death_by_event(unsigned long ul_conntrack)
{
	nf_conn *ct = (nf_conn *)ul_conntrack;
	nf_ct_set_bit(ct, CTS_DYING_BIT);
	spin_lock_bh(&nf_conntrack_lock);
	nf_ct_nulls_del(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode);
	spin_unlock_bh(&nf_conntrack_lock);
	nf_ct_put(ct);
}

// The entry must already be out of the hash, since its original node is used again for the dying
// list, and its old timer must no longer be pending. The new timer starts last because
// death_by_event expects to find the entry on that list.
void nf_ct_insert_dying_list(nf_conn *ct)
{
	netns_ct *ns = nf_ct_pernet(nf_ct_net(ct));
	spin_lock_bh(&nf_conntrack_lock);
	nf_ct_nulls_add_head(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode, &ns->dying);
	spin_unlock_bh(&nf_conntrack_lock);
	// Zero would make the remainder below divide by zero, so one second is used instead. With the
	// default of 15 * HZ the expiry lands 0 to 15 * HZ - 1 ticks from now, which spreads the
	// retries out.
	unsigned int retry = ns->sysctl_events_retry_timeout ? ns->sysctl_events_retry_timeout : HZ;
	ct->timeout.function = death_by_event;
	ct->timeout.expires = jiffies + (random32() % retry);
	add_timer(&ct->timeout);
}
EXPORT_SYMBOL(nf_ct_insert_dying_list);

// The entry comes back without a reference. The caller must hold the RCU read lock and, after
// taking a reference, compare the tuple again, as nf_conntrack_find_get does.
nf_ct_tuple_hash *__nf_conntrack_find(net *net, const nf_ct_tuple *tuple)
{
	netns_ct *ns = nf_ct_pernet(net);
	local_bh_disable();
// A restart reads table and size afresh, since a resize may have replaced them. A walk that began
// in bucket 5 and ends at the marker for 9 has left its chain and proves nothing about bucket 5,
// so it starts over.
begin:
	unsigned int size;
	nf_ct_nulls_head *hash = nf_ct_hash_table(ns, &size);
	unsigned long bucket = hash_conntrack(tuple, size);
	nf_ct_nulls_node *n = __atomic_load_n(&hash[bucket].first, __ATOMIC_ACQUIRE);
	for (; !nf_ct_is_a_nulls(n); n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		auto *h = (nf_ct_tuple_hash *)n;
		if (nf_ct_tuple_equal(tuple, &h->tuple)) {
			NF_CT_STAT_INC(ns, found);
			local_bh_enable();
			return h;
		}
		NF_CT_STAT_INC(ns, searched);
	}
	// The walk strayed into another chain with a reused entry.
	if (nf_ct_nulls_value(n) != bucket)
		goto begin;
	local_bh_enable();
	return nullptr;
}
EXPORT_SYMBOL(__nf_conntrack_find);

nf_ct_tuple_hash *nf_conntrack_find_get(net *net, const nf_ct_tuple *tuple)
{
	rcu_read_lock();
	for (;;) {
		nf_ct_tuple_hash *h = __nf_conntrack_find(net, tuple);
		if (!h)
			break;
		nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
		// A count of 0 means the entry is being freed and must not be revived. Both that case and
		// a dying entry are reported as not found, so resolve_normal_ct goes on to create a new
		// entry.
		if (nf_ct_is_dying(ct) || !atomic_inc_not_zero(&ct->use)) {
			h = nullptr;
		} else if (!nf_ct_tuple_equal(tuple, &h->tuple)) {
			// Reused for another flow between the find and the reference.
			nf_ct_put(ct);
			continue;
		}
		rcu_read_unlock();
		return h;
	}
	rcu_read_unlock();
	return nullptr;
}
EXPORT_SYMBOL(nf_conntrack_find_get);

static void __nf_conntrack_hash_insert(nf_conn *ct, unsigned int hash, unsigned int repl_hash)
{
	netns_ct *ns = nf_ct_pernet(nf_ct_net(ct));
	nf_ct_nulls_add_head(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode, &ns->hash[hash]);
	nf_ct_nulls_add_head(&ct->tuplehash[IP_CT_DIR_REPLY].hnnode, &ns->hash[repl_hash]);
}

// Only links the two nodes. It takes no lock and looks for no duplicates, and the timer, the
// table's reference and the confirmed bit are left to the caller.
void nf_conntrack_hash_insert(nf_conn *ct)
{
	netns_ct *ns = nf_ct_pernet(nf_ct_net(ct));
	unsigned int hash = (unsigned int)hash_conntrack(&ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple, ns->htable_size);
	unsigned int repl = (unsigned int)hash_conntrack(&ct->tuplehash[IP_CT_DIR_REPLY].tuple, ns->htable_size);
	__nf_conntrack_hash_insert(ct, hash, repl);
}
EXPORT_SYMBOL(nf_conntrack_hash_insert);

static bool chain_has_tuple(nf_ct_nulls_head *head, const nf_ct_tuple *t)
{
	for (nf_ct_nulls_node *n = head->first; !nf_ct_is_a_nulls(n); n = n->next)
		if (nf_ct_tuple_equal(t, &((nf_ct_tuple_hash *)n)->tuple))
			return true;
	return false;
}

int __nf_conntrack_confirm(sk_buff *skb)
{
	unsigned int ctinfo;
	nf_conn *ct = nf_ct_get(skb, &ctinfo);
	// A reply-direction packet (one attached to an error, say) never confirms.
	if (CTINFO2DIR(ctinfo) != IP_CT_DIR_ORIGINAL)
		return NF_ACCEPT;
	netns_ct *ns = nf_ct_pernet(nf_ct_net(ct));
	spin_lock_bh(&nf_conntrack_lock);
	// Hashed under the lock because nf_conntrack_set_hashsize swaps the table while holding it; a
	// bucket computed earlier could belong to the old size.
	unsigned int hash = (unsigned int)hash_conntrack(&ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple, ns->htable_size);
	unsigned int repl = (unsigned int)hash_conntrack(&ct->tuplehash[IP_CT_DIR_REPLY].tuple, ns->htable_size);
	BUG_ON(nf_ct_is_confirmed(ct));
	// Two packets of one new flow can each create an entry on different CPUs. The first to confirm
	// wins, and the other packet is dropped. The reply tuple is checked as well, since two
	// different originals may expect the same reply.
	if (chain_has_tuple(&ns->hash[hash], &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple) ||
	    chain_has_tuple(&ns->hash[repl], &ct->tuplehash[IP_CT_DIR_REPLY].tuple)) {
		NF_CT_STAT_INC(ns, insert_failed);
		spin_unlock_bh(&nf_conntrack_lock);
		return NF_DROP;
	}
	// The same node is about to join a hash chain, so it has to leave the unconfirmed list first.
	nf_ct_nulls_del(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode);
	// Until now expires held a plain duration, as __nf_ct_refresh_acct stores it for unconfirmed
	// entries: 30 * HZ becomes jiffies + 30 * HZ.
	ct->timeout.expires += jiffies;
	add_timer(&ct->timeout);
	// This reference belongs to the table and the timer together; death_by_timeout drops it.
	atomic_inc(&ct->use);
	nf_ct_set_bit(ct, CTS_CONFIRMED_BIT);
	// Lockless readers may find the entry as soon as it is linked.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__nf_conntrack_hash_insert(ct, hash, repl);
	NF_CT_STAT_INC(ns, insert);
	spin_unlock_bh(&nf_conntrack_lock);
	return NF_ACCEPT;
}
EXPORT_SYMBOL(__nf_conntrack_confirm);

// Tells whether another entry already uses the tuple; ignored is skipped so that a connection
// doesn't clash with itself. No table lock is held, so the answer may be outdated on return, and
// the check in __nf_conntrack_confirm is the one that decides.
int nf_conntrack_tuple_taken(const nf_ct_tuple *tuple, const nf_conn *ignored)
{
	netns_ct *ns = nf_ct_pernet(nf_ct_net(ignored));
	local_bh_disable();
	rcu_read_lock();
	unsigned int size;
	nf_ct_nulls_head *table = nf_ct_hash_table(ns, &size);
	unsigned long bucket = hash_conntrack(tuple, size);
	int ret = 0;
	for (nf_ct_nulls_node *n = __atomic_load_n(&table[bucket].first, __ATOMIC_ACQUIRE); !nf_ct_is_a_nulls(n);
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		auto *h = (nf_ct_tuple_hash *)n;
		if (nf_ct_tuplehash_to_ctrack(h) != ignored && nf_ct_tuple_equal(tuple, &h->tuple)) {
			NF_CT_STAT_INC(ns, found);
			ret = 1;
			break;
		}
		NF_CT_STAT_INC(ns, searched);
	}
	rcu_read_unlock();
	local_bh_enable();
	return ret;
}
EXPORT_SYMBOL(nf_conntrack_tuple_taken);

// Evicts the last unassured entry near the bucket, looking at no more
// than 8 entries.
static bool early_drop(net *net, const nf_ct_tuple *orig)
{
	netns_ct *ns = nf_ct_pernet(net);
	nf_conn *ct = nullptr;
	unsigned int cnt = 0;
	rcu_read_lock();
	unsigned int size;
	nf_ct_nulls_head *table = nf_ct_hash_table(ns, &size);
	unsigned int hash = (unsigned int)hash_conntrack(orig, size);
	for (unsigned int i = 0; i < size; i++) {
		// New entries are linked at the head, so the last match in a chain is usually its oldest.
		for (nf_ct_nulls_node *n = __atomic_load_n(&table[hash].first, __ATOMIC_ACQUIRE);
		     !nf_ct_is_a_nulls(n); n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
			nf_conn *tmp = nf_ct_tuplehash_to_ctrack((nf_ct_tuple_hash *)n);
			if (!(tmp->status & CTS_ASSURED))
				ct = tmp;
			cnt++;
		}
		// The candidate needs a reference before the RCU section ends. One that is dying or
		// already at count 0 is given up, and the search may go on to the next bucket.
		if (ct && (nf_ct_is_dying(ct) || !atomic_inc_not_zero(&ct->use)))
			ct = nullptr;
		// The limit is tested between chains, not inside them: with three nodes per chain and no
		// candidate, the search stops after the third chain, at 9.
		if (ct || cnt >= 8)
			break;
		hash = (hash + 1) % size;
	}
	rcu_read_unlock();
	if (!ct)
		return false;
	bool dropped = false;
	// If the timer can't be stopped, someone else is already ending the entry, so this call claims
	// no eviction and the caller gets no room from it.
	if (del_timer(&ct->timeout)) {
		death_by_timeout((unsigned long)ct);
		dropped = true;
		local_bh_disable();
		NF_CT_STAT_INC(ns, early_drop);
		local_bh_enable();
	}
	nf_ct_put(ct);
	return dropped;
}

nf_conn *nf_conntrack_alloc(net *net, const nf_ct_tuple *orig, const nf_ct_tuple *repl, gfp_t gfp)
{
	netns_ct *ns = nf_ct_pernet(net);
	// The seed is drawn on the first allocation and must then stay fixed: with another value,
	// entries already linked would no longer be found in their buckets.
	if (__builtin_expect(!nf_conntrack_hash_rnd_initted, 0)) {
		get_random_bytes(&nf_conntrack_hash_rnd, sizeof(nf_conntrack_hash_rnd));
		nf_conntrack_hash_rnd_initted = true;
	}
	// Counted before the test, so that creators running at the same time see each other. With a
	// limit of 4 and 4 entries present, the count reads 5 and one entry must go. A limit of 0
	// turns the test off.
	atomic_inc(&ns->count);
	if (nf_conntrack_max && (unsigned int)atomic_read(&ns->count) > nf_conntrack_max) {
		if (!early_drop(net, orig)) {
			atomic_dec(&ns->count);
			if (net_ratelimit())
				printk("<4>nf_conntrack: table full, dropping packet.\n");
			return (nf_conn *)ERR_PTR(-ENOMEM);
		}
	}
	auto *ct = (nf_conn *)kmem_cache_alloc(ns->nf_conntrack_cachep, gfp);
	if (!ct) {
		atomic_dec(&ns->count);
		return (nf_conn *)ERR_PTR(-ENOMEM);
	}
	// The forward links stay: a lockless reader may still follow them.
	memset(&ct->status, 0, sizeof(*ct) - __builtin_offsetof(nf_conn, status));
	spin_lock_init(&ct->lock);
	ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple = *orig;
	ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode.pprev = nullptr;
	ct->tuplehash[IP_CT_DIR_REPLY].tuple = *repl;
	ct->tuplehash[IP_CT_DIR_REPLY].hnnode.pprev = nullptr;
	// The timer is only prepared here and starts at confirmation, so an unconfirmed entry can't
	// expire.
	setup_timer(&ct->timeout, death_by_timeout, (unsigned long)ct);
	ct->ct_net = net;
	// Readers test the count before trusting the keys.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	atomic_set(&ct->use, 1);
	return ct;
}
EXPORT_SYMBOL(nf_conntrack_alloc);

// Frees at once, without looking at the use count or at any list, so the entry must already be
// unlinked and out of everyone's reach.
void nf_conntrack_free(nf_conn *ct)
{
	netns_ct *ns = nf_ct_pernet(nf_ct_net(ct));
	nf_ct_ext_destroy(ct);
	atomic_dec(&ns->count);
	nf_ct_ext_free(ct);
	kmem_cache_free(ns->nf_conntrack_cachep, ct);
}
EXPORT_SYMBOL(nf_conntrack_free);

// A new entry on the unconfirmed list, or an error pointer, or null when
// the tracker refuses the flow.
static nf_ct_tuple_hash *init_conntrack(net *net, const nf_ct_tuple *tuple, const nf_ct_l3proto_ops *l3proto,
					const nf_ct_l4proto_ops *l4proto, sk_buff *skb, unsigned int dataoff)
{
	netns_ct *ns = nf_ct_pernet(net);
	nf_ct_tuple repl_tuple;
	if (!nf_ct_invert_tuple(&repl_tuple, tuple, l3proto, l4proto))
		return nullptr;
	// GFP_ATOMIC because this runs while a packet is being handled, under the RCU read lock, where
	// sleeping isn't allowed.
	nf_conn *ct = nf_conntrack_alloc(net, tuple, &repl_tuple, GFP_ATOMIC);
	if (IS_ERR(ct))
		return (nf_ct_tuple_hash *)ct;
	if (!l4proto->new_conn(ct, skb, dataoff)) {
		// Freed directly instead of put: the entry is on no list yet, and destroy_conntrack would
		// try to take it off the unconfirmed list.
		nf_conntrack_free(ct);
		return nullptr;
	}
	// A null result, with accounting off or memory short, is ignored: the flow is tracked without
	// counters.
	nf_ct_acct_ext_add(ct, GFP_ATOMIC);
	spin_lock_bh(&nf_conntrack_lock);
	nf_conntrack_expect *exp = nf_ct_find_expectation(net, tuple);
	if (exp) {
		nf_ct_set_bit(ct, CTS_EXPECTED_BIT);
		ct->master = exp->master;
		if (exp->helper) {
			nf_ct_help_ext *help = nf_ct_helper_ext_add(ct, GFP_ATOMIC);
			if (help)
				rcu_assign_pointer(help->helper, exp->helper);
		}
		ct->mark = exp->master->mark;
		// Taken while the lock is still held. nf_ct_delete_from_lists removes a dying master's
		// expectations under the same lock before it drops the table's reference.
		// destroy_conntrack releases this one.
		nf_conntrack_get(ct->master);
		NF_CT_STAT_INC(ns, expect_new);
	} else {
		// Without the helper's data the flow is still tracked, unhelped.
		(void)__nf_ct_try_assign_helper(ct, GFP_ATOMIC);
		NF_CT_STAT_INC(ns, new_);
	}
	nf_ct_nulls_add_head(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode, &ns->unconfirmed);
	spin_unlock_bh(&nf_conntrack_lock);
	// The callback runs after the lock is released, so it may take nf_conntrack_lock itself; the
	// expectation is put only once the callback has returned.
	if (exp) {
		if (exp->expectfn)
			exp->expectfn(ct, exp);
		nf_ct_expect_put(exp);
	}
	return &ct->tuplehash[IP_CT_DIR_ORIGINAL];
}

static nf_conn *resolve_normal_ct(net *net, sk_buff *skb, unsigned int dataoff, u16 l3num, u8 protonum,
				  const nf_ct_l3proto_ops *l3proto, const nf_ct_l4proto_ops *l4proto, int *set_reply,
				  unsigned int *ctinfo)
{
	nf_ct_tuple tuple;
	if (!nf_ct_get_tuple(skb, skb_network_offset(skb), dataoff, l3num, protonum, &tuple, l3proto, l4proto))
		return nullptr;
	nf_ct_tuple_hash *h = nf_conntrack_find_get(net, &tuple);
	if (!h) {
		h = init_conntrack(net, &tuple, l3proto, l4proto, skb, dataoff);
		if (!h)
			return nullptr;
		if (IS_ERR(h))
			return (nf_conn *)h;
	}
	nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
	if (h->tuple.dst.dir == IP_CT_DIR_REPLY) {
		*ctinfo = CT_ESTABLISHED + CT_IS_REPLY;
		*set_reply = 1;
	} else {
		// A reply seen outranks being expected: an expected connection counts as related only
		// until its first reply has been accepted.
		if (ct->status & CTS_SEEN_REPLY)
			*ctinfo = CT_ESTABLISHED;
		else if (ct->status & CTS_EXPECTED)
			*ctinfo = CT_RELATED;
		else
			*ctinfo = CT_NEW;
		*set_reply = 0;
	}
	// The skb takes over the reference from nf_conntrack_find_get, or the initial one of a new
	// entry, which is why nothing is put here.
	skb->nfct = ct;
	skb->nfctinfo = *ctinfo & 7;
	return ct;
}

unsigned int nf_conntrack_in(net *net, u8 pf, unsigned int hooknum, sk_buff *skb)
{
	netns_ct *ns = nf_ct_pernet(net);
	if (skb->nfct) {
		NF_CT_STAT_INC(ns, ignore);
		return NF_ACCEPT;
	}
	rcu_read_lock();
	const nf_ct_l3proto_ops *l3proto = __nf_ct_l3proto_find(pf);
	unsigned int dataoff;
	u8 protonum;
	int ret = l3proto->get_l4proto(skb, skb_network_offset(skb), &dataoff, &protonum);
	// Handlers end tracking with a negated verdict: -NF_ACCEPT (-1) lets the packet pass without a
	// connection, and -NF_DROP (0) drops it.
	if (ret <= 0) {
		NF_CT_STAT_INC(ns, error);
		NF_CT_STAT_INC(ns, invalid);
		rcu_read_unlock();
		return (unsigned int)-ret;
	}
	const nf_ct_l4proto_ops *l4proto = __nf_ct_l4proto_find(pf, protonum);
	unsigned int ctinfo = 0;
	if (l4proto->error) {
		ret = l4proto->error(net, skb, dataoff, &ctinfo, pf, hooknum);
		if (ret <= 0) {
			NF_CT_STAT_INC(ns, error);
			NF_CT_STAT_INC(ns, invalid);
			rcu_read_unlock();
			return (unsigned int)-ret;
		}
	}
	int set_reply = 0;
	nf_conn *ct = resolve_normal_ct(net, skb, dataoff, pf, protonum, l3proto, l4proto, &set_reply, &ctinfo);
	// Null means no entry could be made from this packet, which still passes. An error pointer
	// means the allocation failed or the table is full, and then the packet is dropped.
	if (!ct) {
		NF_CT_STAT_INC(ns, invalid);
		rcu_read_unlock();
		return NF_ACCEPT;
	}
	if (IS_ERR(ct)) {
		NF_CT_STAT_INC(ns, drop);
		rcu_read_unlock();
		return NF_DROP;
	}
	ret = l4proto->packet(ct, skb, dataoff, ctinfo, pf, hooknum);
	if (ret <= 0) {
		// For a new entry this is the only reference, so the put destroys it, and ct must not be
		// touched afterwards.
		nf_conntrack_put(skb->nfct);
		skb->nfct = nullptr;
		NF_CT_STAT_INC(ns, invalid);
		if (ret == -NF_DROP)
			NF_CT_STAT_INC(ns, drop);
		rcu_read_unlock();
		return (unsigned int)-ret;
	}
	// Set only after the tracker has accepted the packet, so packet() still sees the status from
	// before the first reply.
	if (set_reply)
		nf_ct_set_bit(ct, CTS_SEEN_REPLY_BIT);
	rcu_read_unlock();
	return (unsigned int)ret;
}
EXPORT_SYMBOL(nf_conntrack_in);

void nf_conntrack_alter_reply(nf_conn *ct, const nf_ct_tuple *newreply)
{
	// Once confirmed, the entry sits in the chain chosen by its old reply tuple, and changing the
	// tuple would make it impossible to find there.
	BUG_ON(nf_ct_is_confirmed(ct));
	ct->tuplehash[IP_CT_DIR_REPLY].tuple = *newreply;
	ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.dir = IP_CT_DIR_REPLY;
	// The server side may have changed: another helper may serve it now.
	nf_ct_help_ext *help = nfct_help(ct);
	// An expected connection keeps the helper it was given, and a helper with expectations
	// outstanding must not be exchanged under them.
	if (ct->master || (help && !hlist_empty(&help->expectations)))
		return;
	rcu_read_lock();
	(void)__nf_ct_try_assign_helper(ct, GFP_ATOMIC);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_conntrack_alter_reply);

static void ct_account(nf_conn *ct, unsigned int ctinfo, const sk_buff *skb)
{
	nf_conn_counter *acct = nf_conn_acct_find(ct);
	if (!acct || !skb)
		return;
	// Packets of one flow can be handled on several CPUs at once, and the two counters have to
	// move together.
	spin_lock_bh(&ct->lock);
	unsigned int dir = CTINFO2DIR(ctinfo);
	acct[dir].packets++;
	// Counts from the network header on, leaving out any link header in front: a length of 74 with
	// offset 14 adds 60.
	acct[dir].bytes += skb->len - (unsigned int)skb_network_offset(skb);
	spin_unlock_bh(&ct->lock);
}

void __nf_ct_refresh_acct(nf_conn *ct, unsigned int ctinfo, const sk_buff *skb, unsigned long extra_jiffies,
			  int do_acct)
{
	if (!(ct->status & CTS_FIXED_TIMEOUT)) {
		if (!nf_ct_is_confirmed(ct)) {
			ct->timeout.expires = extra_jiffies;
		} else {
			// The difference below is unsigned. Moving the expiry 3 seconds later passes the test
			// and half a second later doesn't, while an earlier expiry wraps to a huge number and
			// passes, so a timeout can be shortened at once.
			unsigned long newtime = jiffies + extra_jiffies;
			// A later expiry moves the timer at most once a second.
			if (newtime - ct->timeout.expires >= HZ)
				mod_timer_pending(&ct->timeout, newtime);
		}
	}
	if (do_acct)
		ct_account(ct, ctinfo, skb);
}
EXPORT_SYMBOL(__nf_ct_refresh_acct);

// Ends the entry early by running its own timer function, death_by_timeout or death_by_event,
// whichever is set. True means this call stopped the timer; false means it wasn't pending, so the
// entry either is being ended elsewhere or was never confirmed.
bool __nf_ct_kill_acct(nf_conn *ct, unsigned int ctinfo, const sk_buff *skb, int do_acct)
{
	if (do_acct)
		ct_account(ct, ctinfo, skb);
	if (del_timer(&ct->timeout)) {
		ct->timeout.function((unsigned long)ct);
		return true;
	}
	return false;
}
EXPORT_SYMBOL(__nf_ct_kill_acct);

// Gives a packet made in answer to another (an ICMP error, a reset) the
// other's connection, as related.
void nf_conntrack_attach(sk_buff *nskb, sk_buff *skb)
{
	unsigned int ctinfo;
	nf_conn *ct = nf_ct_get(skb, &ctinfo);
	// The answer travels against the packet that caused it, so the direction is turned round: an
	// error about an original packet is related in the reply direction.
	if (CTINFO2DIR(ctinfo) == IP_CT_DIR_ORIGINAL)
		ctinfo = CT_RELATED + CT_IS_REPLY;
	else
		ctinfo = CT_RELATED;
	nskb->nfct = ct;
	nskb->nfctinfo = ctinfo & 7;
	nf_conntrack_get(ct);
}

unsigned long nf_ct_expires_in(const nf_conn *ct)
{
	if (!timer_pending(&ct->timeout))
		return 0;
	// The signed difference stays right when jiffies wraps. Seconds are rounded down, so 2.5
	// seconds left gives 2 and anything under one second gives 0.
	long left = (long)(ct->timeout.expires - jiffies);
	return left > 0 ? (unsigned long)left / HZ : 0;
}

// The first entry from the cursor on that the predicate picks, with a
// reference; unconfirmed ones it picks are only marked dying.
static nf_conn *get_next_corpse(net *net, int (*iter)(nf_conn *, void *), void *data, unsigned int *bucket)
{
	netns_ct *ns = nf_ct_pernet(net);
	spin_lock_bh(&nf_conntrack_lock);
	// The cursor stays on the bucket of the entry returned, so the next call scans that chain
	// again from its head. The lock was dropped in between, and the old position may be gone. The
	// predicate can therefore see the same entry more than once.
	for (; *bucket < ns->htable_size; (*bucket)++) {
		for (nf_ct_nulls_node *n = ns->hash[*bucket].first; !nf_ct_is_a_nulls(n); n = n->next) {
			nf_conn *ct = nf_ct_tuplehash_to_ctrack((nf_ct_tuple_hash *)n);
			if (iter(ct, data)) {
				atomic_inc(&ct->use);
				spin_unlock_bh(&nf_conntrack_lock);
				return ct;
			}
		}
	}
	// Unconfirmed entries have no running timer to stop and belong to packets still on their way,
	// so they aren't returned.
	for (nf_ct_nulls_node *n = ns->unconfirmed.first; !nf_ct_is_a_nulls(n); n = n->next) {
		nf_conn *ct = nf_ct_tuplehash_to_ctrack((nf_ct_tuple_hash *)n);
		if (iter(ct, data))
			nf_ct_set_bit(ct, CTS_DYING_BIT);
	}
	spin_unlock_bh(&nf_conntrack_lock);
	return nullptr;
}

void nf_ct_iterate_cleanup(net *net, int (*iter)(nf_conn *ct, void *data), void *data)
{
	unsigned int bucket = 0;
	nf_conn *ct;
	while ((ct = get_next_corpse(net, iter, data, &bucket)) != nullptr) {
		// If the timer has already fired, its handler does the unlinking and only the reference
		// taken for this loop is dropped. The entry may be picked again until that handler is
		// done.
		if (del_timer(&ct->timeout))
			death_by_timeout((unsigned long)ct);
		nf_ct_put(ct);
	}
}
EXPORT_SYMBOL(nf_ct_iterate_cleanup);

// Picks every entry it is shown. Marking it dying at once makes nf_conntrack_find_get refuse it
// even before its timer is stopped.
int kill_report(nf_conn *ct, void *)
{
	nf_ct_set_bit(ct, CTS_DYING_BIT);
	return 1;
}

int kill_l3proto(nf_conn *ct, void *data)
{
	return nf_ct_l3num(ct) == ((const nf_ct_l3proto_ops *)data)->l3proto;
}

// Both numbers must match, because the same transport protocol can be registered for more than one
// network protocol.
int kill_l4proto(nf_conn *ct, void *data)
{
	auto *l4 = (const nf_ct_l4proto_ops *)data;
	return nf_ct_protonum(ct) == l4->l4proto && nf_ct_l3num(ct) == l4->l3proto;
}

void nf_conntrack_flush_report(net *net, u32, int) { nf_ct_iterate_cleanup(net, kill_report, nullptr); }
EXPORT_SYMBOL(nf_conntrack_flush_report);

// The kill runs the entry's timer function, which takes the table lock
// and unlinks the entry, so each one is picked under the lock and killed
// after it. Entries whose timer already fired are on their way out.
static void nf_ct_release_dying_list(net *net)
{
	netns_ct *ns = nf_ct_pernet(net);
	for (;;) {
		nf_conn *ct = nullptr;
		spin_lock_bh(&nf_conntrack_lock);
		for (nf_ct_nulls_node *n = ns->dying.first; !nf_ct_is_a_nulls(n); n = n->next) {
			nf_conn *tmp = nf_ct_tuplehash_to_ctrack((nf_ct_tuple_hash *)n);
			if (timer_pending(&tmp->timeout) && atomic_inc_not_zero(&tmp->use)) {
				ct = tmp;
				break;
			}
		}
		spin_unlock_bh(&nf_conntrack_lock);
		// The loop ends when no entry with a pending timer is left; the list itself may not be
		// empty yet.
		if (!ct)
			return;
		nf_ct_kill(ct);
		nf_ct_put(ct);
	}
}

int nf_conntrack_set_hashsize(const char *val, void *)
{
	if (current && current->nsproxy && current->nsproxy->net_ns != &init_net)
		return -EOPNOTSUPP;
	// Before the first table exists the number is only stored, and nf_conntrack_init_init_net
	// later takes it as given by the user.
	if (!nf_conntrack_htable_size) {
		unsigned long v = simple_strtoul(val, nullptr, 0);
		nf_conntrack_htable_size = (unsigned int)v;
		return 0;
	}
	unsigned int hashsize = (unsigned int)simple_strtoul(val, nullptr, 0);
	if (!hashsize)
		return -EINVAL;
	int vmalloced;
	nf_ct_nulls_head *hash = nf_ct_alloc_hashtable(&hashsize, &vmalloced, true);
	if (!hash)
		return -ENOMEM;
	netns_ct *ns = nf_ct_pernet(&init_net);
	spin_lock_bh(&nf_conntrack_lock);
	// Entries are moved, not copied: each chain is emptied from its head and every node rehashed
	// with the new size and the same seed. The two nodes of an entry are moved separately, each by
	// its own tuple.
	for (unsigned int i = 0; i < ns->htable_size; i++) {
		while (!nf_ct_is_a_nulls(ns->hash[i].first)) {
			auto *h = (nf_ct_tuple_hash *)ns->hash[i].first;
			nf_ct_nulls_del(&h->hnnode);
			unsigned long b = __hash_conntrack(&h->tuple, hashsize, nf_conntrack_hash_rnd);
			nf_ct_nulls_add_head(&h->hnnode, &hash[b]);
		}
	}
	// Saved before the swap because freeing the old array needs its own size and flag.
	unsigned int old_size = ns->htable_size;
	int old_vmalloced = ns->hash_vmalloc;
	nf_ct_nulls_head *old_hash = ns->hash;
	// Table pointer and size must change as a pair: a bucket computed with the larger size could
	// lie beyond the end of the smaller array.
	write_seqlock(&ns->hash_seq);
	ns->htable_size = nf_conntrack_htable_size = hashsize;
	ns->hash_vmalloc = vmalloced;
	ns->hash = hash;
	write_sequnlock(&ns->hash_seq);
	spin_unlock_bh(&nf_conntrack_lock);
	// Lockless readers may still be walking the old array, so it is freed only after a grace
	// period.
	synchronize_rcu();
	nf_ct_free_hashtable(old_hash, old_vmalloced, old_size);
	return 0;
}
EXPORT_SYMBOL(nf_conntrack_set_hashsize);

static int nf_conntrack_init_init_net(void)
{
	bool given = nf_conntrack_htable_size != 0;
	if (!given) {
		// One bucket for every 32 pages: 131072 pages give 4096 buckets. Above 262144 pages the
		// number is fixed at 16384, and it never falls below 32.
		nf_conntrack_htable_size = (unsigned int)(totalram_pages >> 5);
		if (totalram_pages > 262144)
			nf_conntrack_htable_size = 16384;
		if (nf_conntrack_htable_size < 32)
			nf_conntrack_htable_size = 32;
	}
	// 16384 default buckets allow 65536 entries. Each entry links two nodes, so a full table
	// averages 8 nodes per chain, or 16 when the user gave the size.
	nf_conntrack_max = (given ? 8 : 4) * nf_conntrack_htable_size;
	printk("nf_conntrack version %s (%u buckets, %d max)\n", "0.5.0", nf_conntrack_htable_size,
	       (int)nf_conntrack_max);
	int ret = nf_conntrack_proto_init();
	if (ret < 0)
		return ret;
	ret = nf_conntrack_helper_init();
	if (ret < 0) {
		nf_conntrack_proto_fini();
		return ret;
	}
	// This first reference is never given up, so nf_conntrack_cleanup_init_net can wait for the
	// count to fall back to 1.
	atomic_set(&nf_conntrack_untracked.use, 1);
	nf_conntrack_untracked.ct_net = &init_net;
	nf_ct_set_bit(&nf_conntrack_untracked, CTS_CONFIRMED_BIT);
	return 0;
}

static int nf_conntrack_init_net(net *net)
{
	netns_ct *ns = nf_ct_pernet(net);
	ns->net = net;
	atomic_set(&ns->count, 0);
	// These markers lie far above the default bucket numbers, so a lockless walk that strays onto
	// either list ends on a value that isn't its own bucket and starts again.
	ns->unconfirmed.first = nf_ct_nulls_marker(1u << 30);
	ns->dying.first = nf_ct_nulls_marker((1u << 30) + 1);
	ns->sysctl_events_retry_timeout = 15 * HZ;
	ns->stat = alloc_percpu(ip_conntrack_stat);
	if (!ns->stat)
		return -ENOMEM;
	// The namespace's address makes the cache name unique. The string is kept until the cache has
	// been destroyed.
	ns->slabname = kasprintf(GFP_KERNEL, "nf_conntrack_%p", (void *)net);
	if (!ns->slabname)
		goto err_slabname;
	// With this flag a freed entry can be reused at once, but its memory remains an nf_conn until
	// a grace period has passed. Lookups may therefore read a stale entry, and have to compare the
	// tuple again once they hold a reference.
	ns->nf_conntrack_cachep = kmem_cache_create(ns->slabname, sizeof(nf_conn), 0, SLAB_DESTROY_BY_RCU, nullptr);
	if (!ns->nf_conntrack_cachep) {
		printk("<3>Unable to create nf_conn slab cache\n");
		goto err_cache;
	}
	ns->hash_seq = __SEQLOCK_UNLOCKED(ns->hash_seq);
	ns->htable_size = nf_conntrack_htable_size;
	// Rounds this namespace's size up, so the smallest default of 32 becomes 512 here while
	// nf_conntrack_htable_size keeps 32.
	ns->hash = nf_ct_alloc_hashtable(&ns->htable_size, &ns->hash_vmalloc, true);
	if (!ns->hash) {
		printk("<3>Unable to create nf_conntrack_hash\n");
		goto err_hash;
	}
	if (nf_conntrack_expect_init(net) < 0)
		goto err_expect;
	if (nf_conntrack_acct_init(net) < 0)
		goto err_acct;
	return 0;
// Each label undoes the steps that had succeeded before the failure, in reverse order; a new step
// needs its label in the matching place.
err_acct:
	nf_conntrack_expect_fini(net);
err_expect:
	nf_ct_free_hashtable(ns->hash, ns->hash_vmalloc, ns->htable_size);
err_hash:
	kmem_cache_destroy(ns->nf_conntrack_cachep);
err_cache:
	kfree(ns->slabname);
err_slabname:
	free_percpu(ns->stat);
	return -ENOMEM;
}

int nf_conntrack_init(net *net)
{
	if (net == &init_net) {
		int ret = nf_conntrack_init_init_net();
		if (ret < 0)
			return ret;
	}
	int ret = nf_conntrack_init_net(net);
	if (ret < 0) {
		if (net == &init_net) {
			nf_conntrack_helper_fini();
			nf_conntrack_proto_fini();
		}
		return ret;
	}
	if (net == &init_net) {
		// Published last, when the tables and protocol handlers are ready, because other code can
		// call through these pointers as soon as they are set.
		__atomic_store_n(&ip_ct_attach, &nf_conntrack_attach, __ATOMIC_RELEASE);
		__atomic_store_n(&nf_ct_destroy, &destroy_conntrack, __ATOMIC_RELEASE);
		__atomic_store_n(&nf_ct_nat_offset, nullptr, __ATOMIC_RELEASE);
	}
	return 0;
}

void nf_conntrack_cleanup_init_net(void)
{
	// Packets may still hold the static entry, and each one has to give up its reference before
	// the helper and protocol code goes.
	while (atomic_read(&nf_conntrack_untracked.use) > 1)
		schedule();
	nf_conntrack_helper_fini();
	nf_conntrack_proto_fini();
}

void nf_conntrack_cleanup(net *net)
{
	netns_ct *ns = nf_ct_pernet(net);
	if (net == &init_net)
		__atomic_store_n(&ip_ct_attach, nullptr, __ATOMIC_RELEASE);
	// Waits for packets already in progress, which may have read ip_ct_attach before it was
	// cleared.
	synchronize_net();
	// One pass may not be enough: packets in flight hold references and unconfirmed entries are
	// only marked. The passes repeat, yielding the CPU in between, until the namespace's count is
	// 0.
	for (;;) {
		nf_ct_iterate_cleanup(net, kill_report, nullptr);
		nf_ct_release_dying_list(net);
		if (atomic_read(&ns->count) == 0)
			break;
		schedule();
	}
	nf_ct_free_hashtable(ns->hash, ns->hash_vmalloc, ns->htable_size);
	nf_conntrack_acct_fini(net);
	nf_conntrack_expect_fini(net);
	// Callbacks already queued with call_rcu have to finish before the slab cache is destroyed.
	rcu_barrier();
	kmem_cache_destroy(ns->nf_conntrack_cachep);
	kfree(ns->slabname);
	free_percpu(ns->stat);
	if (net == &init_net) {
		// Cleared only now, because the entries released in the loop above were destroyed through
		// this pointer.
		__atomic_store_n(&nf_ct_destroy, nullptr, __ATOMIC_RELEASE);
		nf_conntrack_cleanup_init_net();
	}
}

} // extern "C"
