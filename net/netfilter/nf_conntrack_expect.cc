// The expectation table of a namespace: insertion with its clash, class
// and table limits, the consuming lookup done when a connection is made,
// timeouts, and removal with the master.
#define MODULE_PARAM_PREFIX "nf_conntrack."
#include "net/netfilter/nf_conntrack_expect.h"
#include "net/netfilter/nf_conntrack_helper.h"
#include "net/net_namespace.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/jhash.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/netdevice.h"
#include "vorix/percpu.h"
#include "vorix/sched.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rculist.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "net/sock.h"

extern "C" {

// Keeps the connections that helpers foresee in a per-namespace hash table and on a list of their
// master. An expectation is allocated and filled in first, then inserted under nf_conntrack_lock,
// where the table and the timer each get a use of their own. Whoever removes one early must first
// win del_timer(); on a loss the timeout handler, already under way, does the unlinking, so it
// happens once. Lock-free readers may still be walking a bucket at that time, which is why memory
// goes back to the cache only after an RCU grace period.
unsigned int nf_ct_expect_hsize;
EXPORT_SYMBOL(nf_ct_expect_hsize);
module_param_named(expect_hashsize, nf_ct_expect_hsize, uint, 0400);
// Compared with the count of each namespace separately, not with a sum over all of them.
unsigned int nf_ct_expect_max;
EXPORT_SYMBOL(nf_ct_expect_max);

// Drawn once, at the first hash. A later change would send lookups to other buckets than the ones
// entries were put in.
static unsigned int nf_ct_expect_hash_rnd;
static bool nf_ct_expect_hash_rnd_initted;
static kmem_cache *nf_ct_expect_cachep;

// The bucket array is allocated and freed as nf_ct_nulls_head but used as hlist_head, so both must
// have the same size.
static_assert(sizeof(hlist_head) == sizeof(nf_ct_nulls_head));

// Only the destination, family and protocol are hashed. The source may be masked out in an
// expectation, so hashing it would send a real packet to a different bucket than the expectation
// it should match.
unsigned int nf_ct_expect_dst_hash(const nf_ct_tuple *tuple)
{
	if (__builtin_expect(!nf_ct_expect_hash_rnd_initted, 0)) {
		get_random_bytes(&nf_ct_expect_hash_rnd, sizeof(nf_ct_expect_hash_rnd));
		nf_ct_expect_hash_rnd_initted = true;
	}
	u16 v;
	__builtin_memcpy(&v, &tuple->dst.u.all, sizeof(v));
	u32 init = ((((u32)tuple->dst.protonum ^ tuple->src.l3num) << 16) | v) ^ nf_ct_expect_hash_rnd;
	u32 h = jhash2(tuple->dst.u3.all, 4, init);
	// Scales the 32-bit hash to 0..hsize-1 without a division, for any table size: with h =
	// 0x80000000 and 512 buckets the result is 256.
	return (unsigned int)(((u64)h * nf_ct_expect_hsize) >> 32);
}
EXPORT_SYMBOL(nf_ct_expect_dst_hash);

// XOR leaves the bits that differ and the mask keeps those that count. With a port mask of 0 any
// two source ports are equal, with 0xFFFF they must be identical. The family is compared whatever
// the mask says.
static bool masked_src_equal(const nf_ct_tuple *a, const nf_ct_tuple *b, const nf_ct_expect_mask *m)
{
	for (int i = 0; i < 4; i++)
		if ((a->src.u3.all[i] ^ b->src.u3.all[i]) & m->src_u3.all[i])
			return false;
	return ((a->src.u.all ^ b->src.u.all) & m->src_u_all) == 0 && a->src.l3num == b->src.l3num;
}

// The destination part, family and protocol always count exactly.
bool nf_ct_exp_tuple_match(const nf_ct_tuple *t, const nf_conntrack_expect *exp)
{
	return masked_src_equal(t, &exp->tuple, &exp->mask) && __nf_ct_tuple_dst_equal(t, &exp->tuple);
}
EXPORT_SYMBOL(nf_ct_exp_tuple_match);

// Two expectations clash when one packet could match both, so only source bits that both masks
// check can tell them apart. If one wants source port 20 and the other takes any port, the joint
// port mask is 0 and the ports do not separate them.
static bool expect_clash(const nf_conntrack_expect *a, const nf_conntrack_expect *b)
{
	nf_ct_expect_mask m;
	for (int i = 0; i < 4; i++)
		m.src_u3.all[i] = a->mask.src_u3.all[i] & b->mask.src_u3.all[i];
	m.src_u_all = a->mask.src_u_all & b->mask.src_u_all;
	return masked_src_equal(&a->tuple, &b->tuple, &m) && __nf_ct_tuple_dst_equal(&a->tuple, &b->tuple);
}

// Stricter than a clash: same master, class, tuple and mask. The memcmp() covers every byte of the
// mask, which nf_ct_expect_init() clears as a whole before filling it in.
static bool expect_matches(const nf_conntrack_expect *a, const nf_conntrack_expect *b)
{
	return a->master == b->master && a->class_ == b->class_ && nf_ct_tuple_equal(&a->tuple, &b->tuple) &&
	       memcmp(&a->mask, &b->mask, sizeof(a->mask)) == 0;
}

static hlist_head *expect_bucket(netns_ct *ns, unsigned int h) { return &ns->expect_hash[h]; }

// Takes the entry off the hash and the master's list and lowers both counts. Call it with
// nf_conntrack_lock held and the timer already stopped or fired. It drops one of the two uses
// taken at insertion; the other is left for the caller to drop or pass on.
void nf_ct_unlink_expect(nf_conntrack_expect *exp)
{
	nf_ct_help_ext *master_help = nfct_help(exp->master);
	netns_ct *ns = nf_ct_pernet(nf_ct_net(exp->master));
	BUG_ON(!master_help);
	BUG_ON(timer_pending(&exp->timeout));
	// The RCU variant keeps the node's next pointer usable for readers standing on it; the
	// master's list has no such readers here and uses the plain one.
	hlist_del_rcu(&exp->hnode);
	ns->expect_count--;
	hlist_del(&exp->lnode);
	master_help->expecting[exp->class_]--;
	nf_ct_expect_put(exp);
	NF_CT_STAT_INC(ns, expect_delete);
}
EXPORT_SYMBOL(nf_ct_unlink_expect);

// Runs when the timer fires. Unlinking drops one use and the final put drops the one held for the
// timer.
void nf_ct_expectation_timed_out(unsigned long ul_expect)
{
	auto *exp = (nf_conntrack_expect *)ul_expect;
	spin_lock_bh(&nf_conntrack_lock);
	nf_ct_unlink_expect(exp);
	spin_unlock_bh(&nf_conntrack_lock);
	nf_ct_expect_put(exp);
}
EXPORT_SYMBOL(nf_ct_expectation_timed_out);

// Call it inside an RCU read section; no use is taken, so the result is good only within that
// section. Inactive entries are returned too, unlike in nf_ct_find_expectation().
nf_conntrack_expect *__nf_ct_expect_find(net *net, const nf_ct_tuple *tuple)
{
	netns_ct *ns = nf_ct_pernet(net);
	if (!ns->expect_count)
		return nullptr;
	unsigned int h = nf_ct_expect_dst_hash(tuple);
	for (hlist_node *n = rcu_dereference(expect_bucket(ns, h)->first); n; n = rcu_dereference(n->next)) {
		auto *i = hlist_entry(n, nf_conntrack_expect, hnode);
		if (nf_ct_exp_tuple_match(tuple, i))
			return i;
	}
	return nullptr;
}
EXPORT_SYMBOL(__nf_ct_expect_find);

nf_conntrack_expect *nf_ct_expect_find_get(net *net, const nf_ct_tuple *tuple)
{
	rcu_read_lock();
	nf_conntrack_expect *i = __nf_ct_expect_find(net, tuple);
	// The last use may drop while the bucket is being walked. The memory is still valid then, but
	// a count of zero must not be raised again, so such an entry is treated as not found.
	if (i && !atomic_inc_not_zero(&i->use))
		i = nullptr;
	rcu_read_unlock();
	return i;
}
EXPORT_SYMBOL(nf_ct_expect_find_get);

// Caller holds nf_conntrack_lock. A non-permanent expectation found is
// unlinked and the table's use passes to the caller.
nf_conntrack_expect *nf_ct_find_expectation(net *net, const nf_ct_tuple *tuple)
{
	netns_ct *ns = nf_ct_pernet(net);
	if (!ns->expect_count)
		return nullptr;
	unsigned int h = nf_ct_expect_dst_hash(tuple);
	nf_conntrack_expect *exp = nullptr;
	for (hlist_node *n = expect_bucket(ns, h)->first; n; n = n->next) {
		auto *i = hlist_entry(n, nf_conntrack_expect, hnode);
		// Inactive entries are passed over, and the search goes on to a later one in the bucket
		// that also matches.
		if (!(i->flags & NF_CT_EXPECT_INACTIVE) && nf_ct_exp_tuple_match(tuple, i)) {
			exp = i;
			break;
		}
	}
	if (!exp)
		return nullptr;
	// The far end cannot know of a master that is not confirmed yet.
	if (!nf_ct_is_confirmed(exp->master))
		return nullptr;
	// A permanent expectation stays in the table for further connections, so the caller gets an
	// additional use instead of an existing one.
	if (exp->flags & NF_CT_EXPECT_PERMANENT) {
		atomic_inc(&exp->use);
		return exp;
	}
	// Unlinking drops one of the two uses from insertion and the caller receives the other. If the
	// timer has already fired, its handler owns the removal and the packet counts as unexpected.
	if (del_timer(&exp->timeout)) {
		nf_ct_unlink_expect(exp);
		return exp;
	}
	return nullptr;
}
EXPORT_SYMBOL(nf_ct_find_expectation);

// Takes no lock itself, so nf_conntrack_lock must already be held. Entries whose timer has fired
// are left to the handler waiting for that lock.
void nf_ct_remove_expectations(nf_conn *ct)
{
	nf_ct_help_ext *help = nfct_help(ct);
	if (!help)
		return;
	hlist_node *next;
	for (hlist_node *n = help->expectations.first; n; n = next) {
		// Read ahead of the removal, which unlinks this node and may drop its last use.
		next = n->next;
		auto *exp = hlist_entry(n, nf_conntrack_expect, lnode);
		if (del_timer(&exp->timeout)) {
			nf_ct_unlink_expect(exp);
			nf_ct_expect_put(exp);
		}
	}
}
EXPORT_SYMBOL(nf_ct_remove_expectations);

// Withdraws an expectation before it is met. Nothing happens if its timer is no longer pending, so
// the caller should hold a use of its own across the call.
void nf_ct_unexpect_related(nf_conntrack_expect *exp)
{
	spin_lock_bh(&nf_conntrack_lock);
	if (del_timer(&exp->timeout)) {
		nf_ct_unlink_expect(exp);
		nf_ct_expect_put(exp);
	}
	spin_unlock_bh(&nf_conntrack_lock);
}
EXPORT_SYMBOL(nf_ct_unexpect_related);

// The caller owns the initial use and must put it even after a successful insertion, which takes
// its own. GFP_ATOMIC lets this run where sleeping is not allowed. No use is taken on the master.
nf_conntrack_expect *nf_ct_expect_alloc(nf_conn *me)
{
	auto *n = (nf_conntrack_expect *)kmem_cache_alloc(nf_ct_expect_cachep, GFP_ATOMIC);
	if (!n)
		return nullptr;
	memset(n, 0, sizeof(*n));
	n->master = me;
	atomic_set(&n->use, 1);
	return n;
}
EXPORT_SYMBOL(nf_ct_expect_alloc);

// A null saddr or src leaves its mask at zero, meaning any source address or port; daddr and dst
// are read unconditionally. Clearing the tuple first matters because hashing and comparing cover
// all 16 address bytes, also for IPv4.
void nf_ct_expect_init(nf_conntrack_expect *exp, unsigned int class_, u8 family, const nf_inet_addr *saddr,
		       const nf_inet_addr *daddr, u8 proto, const __be16 *src, const __be16 *dst)
{
	// IPv4 uses 4 bytes of each 16-byte area; anything else all of it.
	unsigned int len = family == NFPROTO_IPV4 ? 4 : 16;
	exp->flags = 0;
	exp->class_ = class_;
	exp->expectfn = nullptr;
	exp->helper = nullptr;
	memset(&exp->tuple, 0, sizeof(exp->tuple));
	memset(&exp->mask, 0, sizeof(exp->mask));
	exp->tuple.src.l3num = family;
	exp->tuple.dst.protonum = proto;
	if (saddr) {
		memcpy(&exp->tuple.src.u3, saddr, len);
		memset(&exp->mask.src_u3, 0xFF, len);
	}
	if (src) {
		exp->tuple.src.u.all = *src;
		exp->mask.src_u_all = 0xFFFF;
	}
	memcpy(&exp->tuple.dst.u3, daddr, len);
	exp->tuple.dst.u.all = *dst;
}
EXPORT_SYMBOL(nf_ct_expect_init);

static void nf_ct_expect_free_rcu(rcu_head *head)
{
	auto *exp = container_of(head, nf_conntrack_expect, rcu);
	kmem_cache_free(nf_ct_expect_cachep, exp);
}

// Dropping the last use only queues the free, so readers inside an RCU section can finish with the
// entry.
void nf_ct_expect_put(nf_conntrack_expect *exp)
{
	if (atomic_dec_and_test(&exp->use))
		call_rcu(&exp->rcu, nf_ct_expect_free_rcu);
}
EXPORT_SYMBOL(nf_ct_expect_put);

// The policy holds seconds, the timer wants jiffies: a timeout of 300 gives 300 * HZ. The helper
// pointer must not be null.
static unsigned long policy_timeout(const nf_ct_help_ext *help, unsigned int class_)
{
	return (unsigned long)help->helper->expect_policy[class_].timeout * HZ;
}

// Caller holds nf_conntrack_lock.
static void nf_ct_expect_insert(nf_conntrack_expect *exp)
{
	nf_ct_help_ext *master_help = nfct_help(exp->master);
	netns_ct *ns = nf_ct_pernet(nf_ct_net(exp->master));
	unsigned int h = nf_ct_expect_dst_hash(&exp->tuple);
	// This use belongs to the table, the one taken after add_timer() to the timer. The timer
	// cannot finish in between, since its handler needs the lock held here.
	atomic_inc(&exp->use);
	hlist_add_head(&exp->lnode, &master_help->expectations);
	master_help->expecting[exp->class_]++;
	hlist_add_head_rcu(&exp->hnode, expect_bucket(ns, h));
	ns->expect_count++;
	setup_timer(&exp->timeout, nf_ct_expectation_timed_out, (unsigned long)exp);
	exp->timeout.expires = jiffies + policy_timeout(master_help, exp->class_);
	add_timer(&exp->timeout);
	atomic_inc(&exp->use);
	NF_CT_STAT_INC(ns, expect_create);
}

// The oldest of a class sits last in the master's list.
static void evict_oldest_expect(nf_conn *master, unsigned int class_)
{
	nf_ct_help_ext *help = nfct_help(master);
	nf_conntrack_expect *last = nullptr;
	// Insertion adds at the head, so the last hit of the class was inserted first. A refresh does
	// not move an entry, so age means time of insertion.
	for (hlist_node *n = help->expectations.first; n; n = n->next) {
		auto *exp = hlist_entry(n, nf_conntrack_expect, lnode);
		if (exp->class_ == class_)
			last = exp;
	}
	if (last && del_timer(&last->timeout)) {
		nf_ct_unlink_expect(last);
		nf_ct_expect_put(last);
	}
}

// False means the timer has already fired and the entry is about to go, so it cannot be kept
// alive.
static bool refresh_timer(nf_conntrack_expect *i)
{
	nf_ct_help_ext *master_help = nfct_help(i->master);
	if (!del_timer(&i->timeout))
		return false;
	i->timeout.expires = jiffies + policy_timeout(master_help, i->class_);
	add_timer(&i->timeout);
	return true;
}

// Inserts an expectation, or extends an identical one and returns 0 without inserting the new one.
// Walking the bucket, checking limits and inserting share one lock hold, so no rival can slip in
// between.
int nf_ct_expect_related_report(nf_conntrack_expect *expect, u32, int)
{
	nf_conn *master = expect->master;
	nf_ct_help_ext *master_help = nfct_help(master);
	netns_ct *ns = nf_ct_pernet(nf_ct_net(master));
	int ret = 0;
	spin_lock_bh(&nf_conntrack_lock);
	// Checked under the lock because unregistering a helper clears this pointer under the same
	// lock. The policy reads below depend on it.
	if (!master_help || !master_help->helper) {
		ret = -ESHUTDOWN;
		goto out;
	}
	{
		unsigned int h = nf_ct_expect_dst_hash(&expect->tuple);
		hlist_node *next;
		for (hlist_node *n = expect_bucket(ns, h)->first; n; n = next) {
			next = n->next;
			auto *i = hlist_entry(n, nf_conntrack_expect, hnode);
			if (expect_matches(i, expect)) {
				// The same one again only lives longer.
				if (refresh_timer(i))
					goto out;
			} else if (expect_clash(i, expect)) {
				ret = -EBUSY;
				goto out;
			}
		}
	}
	{
		const nf_conntrack_expect_policy *p = &master_help->helper->expect_policy[expect->class_];
		// A max_expected of 0 means no limit for the class. Otherwise the oldest makes room, and
		// the count is checked again because eviction fails when that entry's timer has already
		// fired.
		if (p->max_expected && master_help->expecting[expect->class_] >= p->max_expected) {
			evict_oldest_expect(master, expect->class_);
			if (master_help->expecting[expect->class_] >= p->max_expected) {
				ret = -EMFILE;
				goto out;
			}
		}
	}
	if (ns->expect_count >= nf_ct_expect_max) {
		if (net_ratelimit())
			printk("<4>nf_conntrack: expectation table full\n");
		ret = -EMFILE;
		goto out;
	}
	nf_ct_expect_insert(expect);
out:
	spin_unlock_bh(&nf_conntrack_lock);
	return ret;
}
EXPORT_SYMBOL(nf_ct_expect_related_report);

int nf_conntrack_expect_init(net *net)
{
	netns_ct *ns = nf_ct_pernet(net);
	if (net == &init_net) {
		if (!nf_ct_expect_hsize) {
			// With 16384 connection buckets this gives 64 expectation buckets and a limit of 256;
			// below 256 connection buckets the result would be 0, so it is raised to 1.
			nf_ct_expect_hsize = nf_conntrack_htable_size / 256;
			if (!nf_ct_expect_hsize)
				nf_ct_expect_hsize = 1;
		}
		nf_ct_expect_max = nf_ct_expect_hsize * 4;
	}
	ns->expect_count = 0;
	unsigned int size = nf_ct_expect_hsize;
	ns->expect_hash = (hlist_head *)nf_ct_alloc_hashtable(&size, &ns->expect_vmalloc, false);
	if (!ns->expect_hash)
		return -ENOMEM;
	if (net == &init_net) {
		// Buckets come in whole pages; the limit stays as computed.
		nf_ct_expect_hsize = size;
		// One cache serves every namespace, so it is created only along with init_net.
		nf_ct_expect_cachep =
			kmem_cache_create("nf_conntrack_expect", sizeof(nf_conntrack_expect), 0, 0, nullptr);
		if (!nf_ct_expect_cachep) {
			nf_ct_free_hashtable((nf_ct_nulls_head *)ns->expect_hash, ns->expect_vmalloc, size);
			ns->expect_hash = nullptr;
			return -ENOMEM;
		}
	}
	return 0;
}

void nf_conntrack_expect_fini(net *net)
{
	netns_ct *ns = nf_ct_pernet(net);
	if (net == &init_net) {
		// Queued nf_ct_expect_free_rcu() callbacks still return objects to the cache; they must
		// have run before it is destroyed.
		rcu_barrier();
		kmem_cache_destroy(nf_ct_expect_cachep);
		nf_ct_expect_cachep = nullptr;
	}
	nf_ct_free_hashtable((nf_ct_nulls_head *)ns->expect_hash, ns->expect_vmalloc, nf_ct_expect_hsize);
	ns->expect_hash = nullptr;
}

} // extern "C"
