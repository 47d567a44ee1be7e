#pragma once
// Generic fragment-reassembly queues: a hash of queues per family, a
// per-namespace memory account with an LRU list for eviction, and a
// timer per queue.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/types.h"

struct sk_buff;

#define INETFRAGS_HASHSZ 64

struct netns_frags {
	int nqueues;
	atomic_t mem;
	list_head lru_list;
	// Tunables: bytes above which queues are evicted down to low_thresh,
	// and the queue lifetime in jiffies.
	int timeout;
	int high_thresh;
	int low_thresh;
};

// Queue state bits.
#define INET_FRAG_COMPLETE 4
#define INET_FRAG_FIRST_IN 2
#define INET_FRAG_LAST_IN 1

struct inet_frag_queue {
	hlist_node list;
	netns_frags *net;
	list_head lru_list;
	spinlock_t lock;
	atomic_t refcnt;
	timer_list timer;
	sk_buff *fragments __guarded_by(lock); // sorted by offset
	sk_buff *fragments_tail __guarded_by(lock);
	s64 stamp __guarded_by(lock);
	int len __guarded_by(lock);	// end of the datagram as far as known
	int meat __guarded_by(lock);	// bytes received
	u8 last_in __guarded_by(lock);
};

struct inet_frags {
	hlist_head hash[INETFRAGS_HASHSZ] __guarded_by(lock);
	rwlock_t lock;
	u32 rnd __guarded_by(lock);
	int qsize;
	const int *secret_interval; // the family's tunable, read at each reseed
	timer_list secret_timer;
	unsigned int (*hashfn)(inet_frag_queue *);
	void (*constructor)(inet_frag_queue *q, void *arg);
	void (*destructor)(inet_frag_queue *);
	void (*skb_free)(sk_buff *);
	int (*match)(inet_frag_queue *q, void *arg);
	void (*frag_expire)(unsigned long data);
};

__BEGIN_C
void inet_frags_init(inet_frags *f);
void inet_frags_fini(inet_frags *f);
void inet_frags_init_net(netns_frags *nf);
void inet_frags_exit_net(netns_frags *nf, inet_frags *f);
void inet_frag_kill(inet_frag_queue *q, inet_frags *f) __requires(&q->lock);
void inet_frag_destroy(inet_frag_queue *q, inet_frags *f, int *work);
// Called with f->lock held for reading, which it releases.
inet_frag_queue *inet_frag_find(netns_frags *nf, inet_frags *f, void *key, unsigned int hash)
	__releases_shared(&f->lock);
int inet_frag_evictor(netns_frags *nf, inet_frags *f);
__END_C

static inline void inet_frag_put(inet_frag_queue *q, inet_frags *f)
{
	if (atomic_dec_and_test(&q->refcnt))
		inet_frag_destroy(q, f, nullptr);
}
