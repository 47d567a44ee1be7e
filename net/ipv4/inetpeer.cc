// The peer store: one record per remote address in a balanced tree,
// unused records aged out by a periodic timer.
#include "net/inetpeer.h"
#include "net/route.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/random.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"

// Keeps one reference-counted record per IPv4 address in an AVL tree and frees those that stay
// unused. inet_getpeer finds or creates a record and takes a reference; inet_putpeer gives it back
// and, at zero, puts the record at the tail of unused_peers with a time stamp. The periodic timer,
// or an insertion at the threshold, has cleanup_once take the oldest entry and unlink_from_pool
// remove it from the tree. peer_pool_lock guards the tree, inet_peer_unused_lock the list and
// inet_peer_idlock the identification counters.
static kmem_cache *peer_cachep;

// A path holds one link per level and, after a miss, the empty link below. An AVL tree needs at
// least 267,914,295 nodes to reach height 40, so smaller trees fit.
#define PEER_MAXDEPTH 40
// Marks an empty subtree in place of a null pointer. It is shared by all leaves and must not be
// changed.
static inet_peer peer_fake_node = {&peer_fake_node, &peer_fake_node, 0, 0, 0, {}, 0, {}, {}, 0, 0};
#define peer_avl_empty (&peer_fake_node)
static inet_peer *peer_root = peer_avl_empty;
static DEFINE_RWLOCK(peer_pool_lock);
static DEFINE_SPINLOCK(inet_peer_unused_lock);
static DEFINE_SPINLOCK(inet_peer_idlock);
static list_head unused_peers = LIST_HEAD_INIT(unused_peers);

int peer_total;
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
int inet_peer_gc_mintime = 10 * HZ;
int inet_peer_gc_maxtime = 120 * HZ;

static timer_list peer_periodic_timer;

static int node_height(const inet_peer *x) { return x == peer_avl_empty ? 0 : x->avl_height; }

static void fix_height(inet_peer *n)
{
	int l = node_height(n->avl_left), r = node_height(n->avl_right);
	n->avl_height = (u16)((l > r ? l : r) + 1);
}

// Walks the recorded links from the deepest up to the root, restoring heights and rotating where
// the two sides differ by more than one. The stack holds links, not nodes, so a rotation can store
// the new subtree root in place.
static void peer_avl_rebalance(inet_peer **stack[], inet_peer ***stackend)
{
	while (stackend > stack) {
		inet_peer **nodep = *--stackend;
		inet_peer *node = *nodep;
		inet_peer *l = node->avl_left, *r = node->avl_right;
		int lh = node_height(l), rh = node_height(r);
		if (lh > rh + 1) {
			inet_peer *ll = l->avl_left, *lr = l->avl_right;
			if (node_height(ll) >= node_height(lr)) {
				node->avl_left = lr;
				fix_height(node);
				l->avl_right = node;
				fix_height(l);
				*nodep = l;
			} else {
				// The inner grandchild is the taller one, so a single rotation would only move the
				// imbalance across. lr rises above both l and node, and its two subtrees are
				// shared between them.
				l->avl_right = lr->avl_left;
				node->avl_left = lr->avl_right;
				fix_height(l);
				fix_height(node);
				lr->avl_left = l;
				lr->avl_right = node;
				fix_height(lr);
				*nodep = lr;
			}
		} else if (rh > lh + 1) {
			inet_peer *rr = r->avl_right, *rl = r->avl_left;
			if (node_height(rr) >= node_height(rl)) {
				node->avl_right = rl;
				fix_height(node);
				r->avl_left = node;
				fix_height(r);
				*nodep = r;
			} else {
				r->avl_left = rl->avl_right;
				node->avl_right = rl->avl_left;
				fix_height(r);
				fix_height(node);
				rl->avl_right = r;
				rl->avl_left = node;
				fix_height(rl);
				*nodep = rl;
			}
		} else {
			fix_height(node);
		}
	}
}

// Finds daddr, filling the path; called with the pool lock held.
static inet_peer *lookup(u32 daddr, inet_peer **stack[], inet_peer ****stackendp)
{
	inet_peer ***stackptr = stack;
	inet_peer **v = &peer_root;
	*stackptr++ = v;
	while (*v != peer_avl_empty) {
		if (daddr == (*v)->v4daddr) {
			*stackendp = stackptr;
			return *v;
		}
		// Addresses are kept in network order and swapped for the comparison, which gives numeric
		// order on a little-endian machine. Any fixed order would do, but insertion and search
		// must agree on it.
		v = __builtin_bswap32(daddr) < __builtin_bswap32((*v)->v4daddr) ? &(*v)->avl_left : &(*v)->avl_right;
		*stackptr++ = v;
	}
	*stackendp = stackptr;
	return nullptr;
}

static void unlink_from_unused(inet_peer *p)
{
	spin_lock_bh(&inet_peer_unused_lock);
	list_del_init(&p->unused);
	spin_unlock_bh(&inet_peer_unused_lock);
}

static void unlink_from_pool(inet_peer *p)
{
	write_lock_bh(&peer_pool_lock);
	// The one reference left is that of cleanup_once. A higher count means inet_getpeer found the
	// record in the meantime; it then stays in the tree and the extra reference is put back below.
	if (atomic_read(&p->refcnt) == 1) {
		inet_peer **stack[PEER_MAXDEPTH];
		inet_peer ***stackptr;
		inet_peer *found = lookup(p->v4daddr, stack, &stackptr);
		BUG_ON(found != p);
		inet_peer **delp = stackptr[-1];
		if (p->avl_left == peer_avl_empty) {
			*delp = p->avl_right;
			// The link now leads to p's former right subtree, which is balanced already or is the
			// shared empty node, so rebalancing starts above it.
			--stackptr;
		} else {
			// Replace p by the rightmost node of its left subtree.
			inet_peer **v = &p->avl_left;
			*stackptr++ = v;
			while ((*v)->avl_right != peer_avl_empty) {
				v = &(*v)->avl_right;
				*stackptr++ = v;
			}
			// t's own left child is lifted into its place before t inherits p's links. If t is p's
			// direct left child, the reverse order would make t its own child.
			inet_peer *t = *v;
			*v = t->avl_left;
			--stackptr;
			t->avl_left = p->avl_left;
			t->avl_right = p->avl_right;
			t->avl_height = p->avl_height;
			*delp = t;
			// The path slot that pointed at p's left link now belongs to t.
			for (inet_peer ***s = stack; s < stackptr; s++)
				if (*s == &p->avl_left)
					*s = &t->avl_left;
		}
		peer_avl_rebalance(stack, stackptr);
		peer_total--;
		write_unlock_bh(&peer_pool_lock);
		kmem_cache_free(peer_cachep, p);
		return;
	}
	write_unlock_bh(&peer_pool_lock);
	inet_putpeer(p);
}

// Frees one unused record older than ttl: 0, or -1 when there is none.
static int cleanup_once(unsigned long ttl)
{
	spin_lock_bh(&inet_peer_unused_lock);
	inet_peer *p = nullptr;
	if (!list_empty(&unused_peers)) {
		p = list_first_entry(&unused_peers, inet_peer, unused);
		// dtime keeps the low 32 bits of the tick: age it in 32 bits too.
		if ((u32)jiffies - p->dtime < ttl) {
			spin_unlock_bh(&inet_peer_unused_lock);
			return -1;
		}
		list_del_init(&p->unused);
		// The reference keeps the record from being freed or listed again between the two locks.
		atomic_inc(&p->refcnt);
	}
	spin_unlock_bh(&inet_peer_unused_lock);
	if (!p)
		return -1;
	unlink_from_pool(p);
	return 0;
}

inet_peer *inet_getpeer(u32 daddr, int create)
{
	inet_peer **stack[PEER_MAXDEPTH], ***stackptr;

	read_lock_bh(&peer_pool_lock);
	inet_peer *p = lookup(daddr, stack, &stackptr);
	if (p)
		atomic_inc(&p->refcnt);
	read_unlock_bh(&peer_pool_lock);
	if (p) {
		// The record may still be on the unused list from its last release. Taking it off is
		// harmless if it was not there.
		unlink_from_unused(p);
		return p;
	}
	if (!create)
		return nullptr;

	inet_peer *n = (inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC);
	if (!n)
		return nullptr;
	n->v4daddr = daddr;
	atomic_set(&n->refcnt, 1);
	atomic_set(&n->rid, 0);
	n->ip_id_count = (u16)secure_ip_id(daddr);
	n->tcp_ts_stamp = 0;
	n->tcp_ts = 0;
	n->dtime = 0;
	INIT_LIST_HEAD(&n->unused);

	write_lock_bh(&peer_pool_lock);
	// The tree was unlocked during the allocation, so another caller may have added the same
	// address. The search also renews the path, which may be stale.
	p = lookup(daddr, stack, &stackptr);
	if (p) {
		atomic_inc(&p->refcnt);
		write_unlock_bh(&peer_pool_lock);
		kmem_cache_free(peer_cachep, n);
		unlink_from_unused(p);
		return p;
	}
	n->avl_left = n->avl_right = peer_avl_empty;
	n->avl_height = 1;
	**--stackptr = n;
	peer_avl_rebalance(stack, stackptr);
	peer_total++;
	write_unlock_bh(&peer_pool_lock);

	// The new record is not at risk here: its count is 1 and it is not on the unused list.
	if (peer_total >= inet_peer_threshold)
		cleanup_once(0);
	return n;
}
EXPORT_SYMBOL(inet_getpeer);

void inet_putpeer(inet_peer *p)
{
	spin_lock_bh(&inet_peer_unused_lock);
	if (atomic_dec_and_test(&p->refcnt)) {
		list_add_tail(&p->unused, &unused_peers);
		p->dtime = (u32)jiffies;
	}
	spin_unlock_bh(&inet_peer_unused_lock);
}
EXPORT_SYMBOL(inet_putpeer);

u16 inet_peer_next_id(inet_peer *p, int more)
{
	spin_lock_bh(&inet_peer_idlock);
	u16 id = p->ip_id_count;
	// Reserves 1 + more identifiers: from 100 with more = 2 the caller gets 100 and the next one
	// 103. The counter wraps at 16 bits.
	p->ip_id_count = (u16)(p->ip_id_count + 1 + more);
	spin_unlock_bh(&inet_peer_idlock);
	return id;
}

static void peer_check_expire(unsigned long)
{
	unsigned long now = jiffies;
	int ttl;
	// The lifetime shrinks in proportion as the store fills. With the default threshold of 65664
	// and 32832 records it is 600 - 480 / 2 = 360 seconds. Dividing by HZ first keeps the product
	// within an int.
	if (peer_total >= inet_peer_threshold)
		ttl = inet_peer_minttl;
	else
		ttl = inet_peer_maxttl - (inet_peer_maxttl - inet_peer_minttl) / HZ * peer_total / inet_peer_threshold * HZ;
	// Stops at the first record that is too young, or as soon as the tick changes, so one run
	// stays short.
	while (!cleanup_once((unsigned long)ttl)) {
		if (jiffies != now)
			break;
	}
	if (peer_total >= inet_peer_threshold)
		peer_periodic_timer.expires = jiffies + inet_peer_gc_mintime;
	else
		peer_periodic_timer.expires = jiffies + inet_peer_gc_maxtime -
					      (inet_peer_gc_maxtime - inet_peer_gc_mintime) / HZ * peer_total /
						      inet_peer_threshold * HZ;
	add_timer(&peer_periodic_timer);
}

void inet_initpeers(void)
{
	unsigned long si = totalram_pages;
	if (si <= 2048)
		inet_peer_threshold >>= 4;
	else if (si <= 4096)
		inet_peer_threshold >>= 2;
	else if (si <= 8192)
		inet_peer_threshold >>= 1;

	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					nullptr);
	setup_timer(&peer_periodic_timer, peer_check_expire, 0);
	u32 r;
	get_random_bytes(&r, sizeof(r));
	// The first run comes at a random point between one and two times the longest interval.
	peer_periodic_timer.expires = jiffies + r % (unsigned)inet_peer_gc_maxtime + (unsigned)inet_peer_gc_maxtime;
	add_timer(&peer_periodic_timer);
}
