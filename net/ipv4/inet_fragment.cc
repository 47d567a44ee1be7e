// Reassembly queues shared by the families: hash chains with a periodic
// reseed, a memory account per namespace with an LRU list for eviction,
// and a reference count per queue (lookup, hash, timer).
#include "net/inet_frag.h"
#include "vorix/bottom_half.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/random.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"

// Keeps partially received packets in hash chains until they complete, expire or are evicted.
// inet_frag_find returns a referenced queue, and on a miss allocates one and interns it under the
// write lock. Killing a queue unhashes it and drops the hash and timer references, and whoever
// drops the last reference destroys it. f->lock guards the chains, the LRU list and the queue
// count, while each queue's own lock is taken before f->lock.
static void inet_frag_secret_rebuild(unsigned long data)
{
	auto *f = (inet_frags *)data;
	unsigned long now = jiffies;

	write_lock(&f->lock);
	// Changing the seed invalidates every bucket position at once, so the write lock is held until
	// all chains are rehashed.
	get_random_bytes(&f->rnd, sizeof(u32));
	for (int i = 0; i < INETFRAGS_HASHSZ; i++) {
		hlist_node *p = f->hash[i].first;
		while (p) {
			hlist_node *next = p->next;
			auto *q = container_of(p, inet_frag_queue, list);
			unsigned int hval = f->hashfn(q);
			// A queue moved from bucket 3 to bucket 7 is met again at i = 7, where its hash
			// matches and it stays put.
			if (hval != (unsigned)i) {
				hlist_del(&q->list);
				hlist_add_head(&q->list, &f->hash[hval]);
			}
			p = next;
		}
	}
	write_unlock(&f->lock);
	mod_timer(&f->secret_timer, now + (unsigned long)*f->secret_interval);
}

// The table before the family registers it: nothing else reaches it yet.
static void inet_frags_init_unseen(inet_frags *f) __no_lock_analysis
{
	for (int i = 0; i < INETFRAGS_HASHSZ; i++)
		f->hash[i].first = nullptr;
	f->rnd = (u32)((totalram_pages ^ (totalram_pages >> 7)) ^ (jiffies ^ (jiffies >> 6)));
}

void inet_frags_init(inet_frags *f)
{
	rwlock_init(&f->lock);
	inet_frags_init_unseen(f);
	setup_timer(&f->secret_timer, inet_frag_secret_rebuild, (unsigned long)f);
	f->secret_timer.expires = jiffies + (unsigned long)*f->secret_interval;
	add_timer(&f->secret_timer);
}
EXPORT_SYMBOL(inet_frags_init);

void inet_frags_init_net(netns_frags *nf)
{
	nf->nqueues = 0;
	atomic_set(&nf->mem, 0);
	INIT_LIST_HEAD(&nf->lru_list);
}
EXPORT_SYMBOL(inet_frags_init_net);

void inet_frags_fini(inet_frags *f) { del_timer(&f->secret_timer); }
EXPORT_SYMBOL(inet_frags_fini);

void inet_frags_exit_net(netns_frags *nf, inet_frags *f)
{
	// A zero threshold makes the evictor work towards an empty account, so it goes through the
	// namespace's whole LRU list.
	nf->low_thresh = 0;
	local_bh_disable();
	inet_frag_evictor(nf, f);
	local_bh_enable();
}
EXPORT_SYMBOL(inet_frags_exit_net);

static void fq_unlink(inet_frag_queue *fq, inet_frags *f)
{
	write_lock(&f->lock);
	hlist_del(&fq->list);
	list_del(&fq->lru_list);
	fq->net->nqueues--;
	write_unlock(&f->lock);
}

void inet_frag_kill(inet_frag_queue *fq, inet_frags *f) __requires(&fq->lock)
{
	// A pending timer owns a reference, which passes to us when it is cancelled. The caller needs
	// its own reference too, as neither decrement here tests for zero: 3 (caller, timer, hash)
	// drops to 1.
	if (del_timer(&fq->timer))
		atomic_dec(&fq->refcnt);
	// The flag makes a second kill harmless: unlinking and the hash reference's drop happen once.
	if (!(fq->last_in & INET_FRAG_COMPLETE)) {
		fq_unlink(fq, f);
		atomic_dec(&fq->refcnt);
		fq->last_in |= INET_FRAG_COMPLETE;
	}
}
EXPORT_SYMBOL(inet_frag_kill);

static void frag_kfree_skb(netns_frags *nf, inet_frags *f, sk_buff *skb, int *work)
{
	if (work)
		*work -= (int)skb->truesize;
	atomic_sub((int)skb->truesize, &nf->mem);
	if (f->skb_free)
		f->skb_free(skb);
	kfree_skb(skb);
}

// The last reference is gone, so no path reaches q but this one.
void inet_frag_destroy(inet_frag_queue *q, inet_frags *f, int *work) __no_lock_analysis
{
	BUG_ON(!(q->last_in & INET_FRAG_COMPLETE));
	BUG_ON(timer_pending(&q->timer));
	netns_frags *nf = q->net;
	sk_buff *fp = q->fragments;
	while (fp) {
		sk_buff *xp = fp->next;
		frag_kfree_skb(nf, f, fp, work);
		fp = xp;
	}
	if (work)
		*work -= f->qsize;
	atomic_sub(f->qsize, &nf->mem);
	if (f->destructor)
		f->destructor(q);
	kfree(q);
}
EXPORT_SYMBOL(inet_frag_destroy);

int inet_frag_evictor(netns_frags *nf, inet_frags *f)
{
	// The excess is read once, then reduced by what each destroy frees. With 300 in use and a
	// threshold of 200, work starts at 100. A queue still referenced elsewhere reduces nothing
	// here.
	int work = atomic_read(&nf->mem) - nf->low_thresh;
	int evicted = 0;

	while (work > 0) {
		read_lock(&f->lock);
		if (list_empty(&nf->lru_list)) {
			read_unlock(&f->lock);
			break;
		}
		auto *q = list_first_entry(&nf->lru_list, inet_frag_queue, lru_list);
		// The reference keeps q alive once f->lock is dropped, which must happen before q->lock is
		// taken because inet_frag_kill write-locks f->lock under it.
		atomic_inc(&q->refcnt);
		read_unlock(&f->lock);

		spin_lock(&q->lock);
		if (!(q->last_in & INET_FRAG_COMPLETE))
			inet_frag_kill(q, f);
		spin_unlock(&q->lock);

		if (atomic_dec_and_test(&q->refcnt))
			inet_frag_destroy(q, f, &work);
		evicted++;
	}
	return evicted;
}
EXPORT_SYMBOL(inet_frag_evictor);

// A queue that lost the race to be hashed: no other path ever saw it.
static void inet_frag_mark_unseen_complete(inet_frag_queue *q) __no_lock_analysis { q->last_in |= INET_FRAG_COMPLETE; }

static inet_frag_queue *inet_frag_intern(netns_frags *nf, inet_frag_queue *qp_in, inet_frags *f, void *arg)
{
	write_lock(&f->lock);
	// The seed may have changed since the caller hashed.
	unsigned int hash = f->hashfn(qp_in);
	// Another CPU may have added the same key after the lookup dropped its read lock. Its queue
	// then wins and qp_in is released.
	for (hlist_node *n = f->hash[hash].first; n; n = n->next) {
		auto *qp = container_of(n, inet_frag_queue, list);
		if (qp->net == nf && f->match(qp, arg)) {
			atomic_inc(&qp->refcnt);
			write_unlock(&f->lock);
			inet_frag_mark_unseen_complete(qp_in);
			inet_frag_put(qp_in, f);
			return qp;
		}
	}
	inet_frag_queue *qp = qp_in;
	// mod_timer returns 0 when the timer was idle, so the timer gains a reference. With the hash's
	// below and the caller's from allocation, a new queue starts at 3.
	if (!mod_timer(&qp->timer, jiffies + nf->timeout))
		atomic_inc(&qp->refcnt);
	atomic_inc(&qp->refcnt);
	hlist_add_head(&qp->list, &f->hash[hash]);
	list_add_tail(&qp->lru_list, &nf->lru_list);
	nf->nqueues++;
	write_unlock(&f->lock);
	return qp;
}

static inet_frag_queue *inet_frag_alloc(netns_frags *nf, inet_frags *f, void *arg)
{
	auto *q = (inet_frag_queue *)kzalloc((size_t)f->qsize, GFP_ATOMIC);
	if (!q)
		return nullptr;
	f->constructor(q, arg);
	atomic_add(f->qsize, &nf->mem);
	setup_timer(&q->timer, f->frag_expire, (unsigned long)q);
	spin_lock_init(&q->lock);
	atomic_set(&q->refcnt, 1);
	q->net = nf;
	INIT_LIST_HEAD(&q->lru_list);
	return q;
}

// Entered with f->lock read-held, by a caller that computed hash under it. The lock is released on
// every path.
inet_frag_queue *inet_frag_find(netns_frags *nf, inet_frags *f, void *key, unsigned int hash)
{
	for (hlist_node *n = f->hash[hash].first; n; n = n->next) {
		auto *q = container_of(n, inet_frag_queue, list);
		if (q->net == nf && f->match(q, key)) {
			atomic_inc(&q->refcnt);
			read_unlock(&f->lock);
			return q;
		}
	}
	read_unlock(&f->lock);
	inet_frag_queue *q = inet_frag_alloc(nf, f, key);
	if (!q)
		return nullptr;
	return inet_frag_intern(nf, q, f, key);
}
EXPORT_SYMBOL(inet_frag_find);
