#pragma once
// What the futex files share: the buckets, key references, queueing and
// the locked accesses to the futex word.
#include "vorix/futex.h"
#include "vorix/rtmutex.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/list.h"

#define WARN_ON(c) WARN_ON_AT(c, "kernel/futex", __LINE__)
#define WARN_ON_ONCE(c) WARN_ON_ONCE_AT(c, "kernel/futex", __LINE__)

// Stands for a user lock while tasks wait on it (PI futexes).
struct futex_pi_state {
	list_head list;		/* in the owner's pi_state_list */
	rt_mutex pi_mutex;
	task_struct *owner;	/* null: the owner died, a waiter takes over */
	atomic_t refcount;	/* one per futex_q using it */
	futex_key key;
};

futex_hash_bucket *hash_futex(const futex_key *key);
static inline futex_hash_bucket *bucket_of(spinlock_t *lock_ptr)
{
	return container_of(lock_ptr, futex_hash_bucket, lock);
}

[[nodiscard]] int get_futex_key(u32 *uaddr, int fshared, futex_key *key, int rw);
void get_futex_key_refs(futex_key *key);
void drop_futex_key_refs(futex_key *key);
static inline void put_futex_key(int fshared, futex_key *key) { drop_futex_key_refs(key); }

[[nodiscard]] int fault_in_user_writeable(u32 *uaddr);
[[nodiscard]] int get_futex_value_locked(u32 *dest, u32 *from);
// 0 with *cur the value found, or -EFAULT.
[[nodiscard]] int cmpxchg_futex_value_locked(u32 *cur, u32 *uaddr, u32 oldval, u32 newval);

// Returns q's bucket locked; callers go through queue_lock, which names it.
futex_hash_bucket *queue_lock_returned(futex_q *q);
// Tells the analysis the bucket just returned is locked. Generates no code.
static inline void futex_bucket_locked(futex_hash_bucket *hb) __asserts_held(hb->lock)
{
	(void)hb;
}
// Locks q's bucket and stores it in *hbp, where the contract names the lock.
static inline void queue_lock(futex_q *q, futex_hash_bucket **hbp) __acquires((*hbp)->lock)
{
	*hbp = queue_lock_returned(q);
	futex_bucket_locked(*hbp);
}
static inline void queue_unlock(futex_q *q, futex_hash_bucket *hb) __releases(hb->lock) { spin_unlock(&hb->lock); }
void queue_me(futex_q *q, futex_hash_bucket *hb) __releases(hb->lock);
void futex_wait_queue_me(futex_hash_bucket *hb, futex_q *q, rt_timeout *timeout) __releases(hb->lock);
// 0 with *hb locked, or an errno with nothing held.
[[nodiscard]] int futex_wait_setup(u32 *uaddr, u32 val, int fshared, futex_q *q, futex_hash_bucket **hb)
	__try_acquires(0, (*hb)->lock);

// PI side (kernel/futex/futex_pi.cc).
[[nodiscard]] int refill_pi_state_cache(void);
void free_pi_state(futex_pi_state *pi_state);
[[nodiscard]] int lookup_pi_state(u32 uval, futex_hash_bucket *hb, futex_key *key, futex_pi_state **ps);
[[nodiscard]] int futex_proxy_trylock_atomic(u32 *pifutex, futex_hash_bucket *hb1, futex_hash_bucket *hb2,
					     futex_key *key1, futex_key *key2, futex_pi_state **ps,
					     int set_waiters);
void requeue_pi_wake_futex(futex_q *q, futex_key *key, futex_hash_bucket *hb);
[[nodiscard]] long futex_lock_pi(u32 *uaddr, int fshared, int detect, ktime_t *time, int trylock);
[[nodiscard]] long futex_unlock_pi(u32 *uaddr, int fshared);
[[nodiscard]] long futex_wait_requeue_pi(u32 *uaddr, int fshared, u32 val, ktime_t *abs_time, u32 bitset, int clockrt,
			   u32 *uaddr2);
[[nodiscard]] long futex_wake(u32 *uaddr, int fshared, int nr_wake, u32 bitset);
// The robust list task pid registered (0: the caller), its 32-bit one when
// compat, for a caller allowed to see it: 0, -ESRCH or -EPERM.
[[nodiscard]] long robust_list_lookup(int pid, bool compat, void **head);
