// Futexes: user programs sleep on a 32-bit word of their memory until it
// changes and wake each other through it. Waiters sit in a hash of
// priority-sorted chains keyed by the word's page, so that every process
// mapping a shared page meets the same waiters.
#include "kernel/futex/futex_internal.h"
#include "asm/futex.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/syscalls.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

extern "C" {
int futex_cmpxchg_enabled;
}

static constinit futex_hash_bucket futex_queues[FUTEX_HASHSIZE];

futex_hash_bucket *hash_futex(const futex_key *key) { return &futex_queues[futex_hash_index(key)]; }

// Shared keys pin what they name until dropped.
void get_futex_key_refs(futex_key *key)
{
	if (!key->ptr)
		return;
	switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		atomic_inc(&((inode *)key->ptr)->i_count);
		break;
	case FUT_OFF_MMSHARED:
		atomic_inc(&((mm_struct *)key->ptr)->mm_count);
		break;
	}
}

void drop_futex_key_refs(futex_key *key)
{
	if (!key->ptr) {
		WARN_ON_ONCE(1);
		return;
	}
	switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		iput((inode *)key->ptr);
		break;
	case FUT_OFF_MMSHARED:
		mmdrop((mm_struct *)key->ptr);
		break;
	}
}

int get_futex_key(u32 *uaddr, int fshared, futex_key *key, int rw)
{
	unsigned long address = (unsigned long)uaddr;
	mm_struct *mm = current_mm();

	if (unlikely(address % sizeof(u32)))
		return -EINVAL;
	if (!fshared) {
		if (unlikely(!access_ok(VERIFY_WRITE, uaddr, sizeof(u32))))
			return -EFAULT;
		futex_key_private(address, mm, key);
		return 0;
	}
	if (!mm)
		return -EFAULT;
	for (;;) {
		page *pg = nullptr;
		bool ro = false;
		// The lock-free walk; it takes the map lock itself only for a
		// page that is not yet mapped as asked.
		int err = get_user_pages_fast(address & PAGE_MASK, 1, 1, &pg);
		if (err == -EFAULT && rw == VERIFY_READ) {
			err = get_user_pages_fast(address & PAGE_MASK, 1, 0, &pg);
			ro = true;
		}
		if (err < 0)
			return err;
		if (err == 0)
			return -EFAULT;
		page *head = compound_head(pg);
		lock_page(head);
		err = futex_key_for_page(address, mm, head, ro, key);
		if (!err)
			get_futex_key_refs(key);
		unlock_page(head);
		put_page(pg);
		if (err != -EAGAIN)
			return err;
		if (fatal_signal_pending(current))
			return -EINTR;
		cond_resched();
	}
}

// Fault the page in for writing; 0 or the error.
int fault_in_user_writeable(u32 *uaddr)
{
	mm_struct *mm = current_mm();
	if (!mm)
		return -EFAULT;
	down_read(&mm->mmap_sem);
	int ret = get_user_pages(current, mm, (unsigned long)uaddr & PAGE_MASK, 1, 1, 0, nullptr, nullptr);
	up_read(&mm->mmap_sem);
	return ret < 0 ? ret : ret == 0 ? -EFAULT : 0;
}

int get_futex_value_locked(u32 *dest, u32 *from)
{
	pagefault_disable();
	int ret = futex_get_user_inatomic(dest, from);
	pagefault_enable();
	return ret;
}

int cmpxchg_futex_value_locked(u32 *cur, u32 *uaddr, u32 oldval, u32 newval)
{
	pagefault_disable();
	int ret = futex_atomic_cmpxchg_inatomic(cur, uaddr, oldval, newval);
	pagefault_enable();
	return ret;
}

// The bucket is found and locked before its caller can name it.
futex_hash_bucket *queue_lock_returned(futex_q *q) __no_lock_analysis
{
	futex_hash_bucket *hb = hash_futex(&q->key);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

// Real-time waiters are woken first in priority order; all others share
// one priority and are woken in arrival order.
void queue_me(futex_q *q, futex_hash_bucket *hb)
{
	int prio = current->normal_prio < MAX_RT_PRIO ? current->normal_prio : MAX_RT_PRIO;
	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
	spin_unlock(&hb->lock);
}

// 1 when the entry was still queued (not woken), 0 otherwise.
static int unqueue_me(futex_q *q)
{
	int ret = 0;
retry:
	spinlock_t *lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
	if (lock_ptr) {
		spin_lock(lock_ptr);
		// A requeue may have moved the entry while we waited for the lock.
		if (unlikely(lock_ptr != q->lock_ptr)) {
			spin_unlock(lock_ptr);
			goto retry;
		}
		WARN_ON(plist_node_empty(&q->list));
		plist_del(&q->list, &bucket_of(lock_ptr)->chain);
		BUG_ON(q->pi_state);
		spin_unlock(lock_ptr);
		ret = 1;
	}
	return ret;
}

// Bucket lock held. After lock_ptr is cleared the waiter may return and
// its entry vanish: the task reference keeps the task.
static void wake_futex(futex_q *q)
{
	task_struct *p = q->task;
	get_task_struct(p);
	plist_del(&q->list, &bucket_of(q->lock_ptr)->chain);
	__atomic_store_n(&q->lock_ptr, (spinlock_t *)nullptr, __ATOMIC_RELEASE);
	wake_up_state(p, TASK_NORMAL);
	put_task_struct(p);
}

// One bucket twice is locked once, which the analysis cannot follow.
static void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2) __no_lock_analysis
{
	if (hb1 <= hb2) {
		spin_lock(&hb1->lock);
		if (hb1 < hb2)
			spin_lock(&hb2->lock);
	} else {
		spin_lock(&hb2->lock);
		spin_lock(&hb1->lock);
	}
}

// One lock to drop when both are one bucket.
static void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2) __no_lock_analysis
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

void futex_wait_queue_me(futex_hash_bucket *hb, futex_q *q, rt_timeout *timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	queue_me(q, hb);
	if (timeout)
		rt_timeout_start(timeout);
	// A wake between queueing and here left the entry unqueued.
	if (likely(!plist_node_empty(&q->list))) {
		if (!timeout)
			schedule();
		else if (!rt_timeout_expired(timeout))
			rt_timeout_sleep(timeout);
	}
	__set_current_state(TASK_RUNNING);
}

// With the bucket locked: 0 when the futex word still holds val,
// -EWOULDBLOCK when it does not, -EFAULT when it cannot be read without
// taking a fault.
static inline int futex_word_check(u32 *uaddr, u32 val, futex_hash_bucket *hb) __requires(hb->lock)
{
	u32 uval;

	if (get_futex_value_locked(&uval, uaddr))
		return -EFAULT;
	return uval == val ? 0 : -EWOULDBLOCK;
}

// Held only on the 0 return. The fault is taken with the lock dropped,
// then the word is checked again.
int futex_wait_setup(u32 *uaddr, u32 val, int fshared, futex_q *q, futex_hash_bucket **hb)
{
	[[maybe_unused]] u32 uval;	// get_user only faults the page in
	int ret;
retry:
	q->key = FUTEX_KEY_INIT;
	ret = get_futex_key(uaddr, fshared, &q->key, VERIFY_READ);
	if (unlikely(ret))
		return ret;
retry_private:
	queue_lock(q, hb);
	ret = futex_word_check(uaddr, val, *hb);
	if (likely(!ret))
		return 0;
	queue_unlock(q, *hb);
	if (ret == -EFAULT) {
		ret = get_user(uval, uaddr);
		if (!ret) {
			if (!fshared)
				goto retry_private;
			put_futex_key(fshared, &q->key);
			goto retry;
		}
	}
	put_futex_key(fshared, &q->key);
	return ret;
}

#define FLAGS_SHARED 0x01
#define FLAGS_CLOCKRT 0x02
#define FLAGS_HAS_TIMEOUT 0x04

static long futex_wait_restart(restart_block *restart);

static long futex_wait(u32 *uaddr, int fshared, u32 val, ktime_t *abs_time, u32 bitset, int clockrt)
{
	rt_timeout to, *top = nullptr;
	futex_hash_bucket *hb;
	futex_q q{};
	long ret;

	if (!bitset)
		return -EINVAL;
	q.bitset = bitset;
	if (abs_time) {
		rt_timeout_init(&to, *abs_time, clockrt);
		top = &to;
	}
retry:
	ret = futex_wait_setup(uaddr, val, fshared, &q, &hb);
	if (ret)
		goto out;
	futex_wait_queue_me(hb, &q, top);

	ret = 0;
	if (!unqueue_me(&q))
		goto out_put_key;
	ret = -ETIMEDOUT;
	if (top && rt_timeout_expired(top))
		goto out_put_key;
	// A spurious wake-up: sleep again.
	if (!signal_pending(current)) {
		put_futex_key(fshared, &q.key);
		goto retry;
	}
	ret = -ERESTARTSYS;
	if (!abs_time)
		goto out_put_key;
	{
		restart_block *restart = &current_thread_info()->restart;
		restart->fn = futex_wait_restart;
		restart->arg0 = (unsigned long)uaddr;
		restart->arg1 = (unsigned long)val | ((unsigned long)bitset << 32);
		restart->arg2 = (unsigned long)*abs_time;
		restart->arg3 = FLAGS_HAS_TIMEOUT | (fshared ? FLAGS_SHARED : 0) | (clockrt ? FLAGS_CLOCKRT : 0);
		ret = -ERESTART_RESTARTBLOCK;
	}
out_put_key:
	put_futex_key(fshared, &q.key);
out:
	if (top)
		rt_timeout_cancel(top);
	return ret;
}

static long futex_wait_restart(restart_block *restart)
{
	u32 *uaddr = (u32 *)restart->arg0;
	u32 val = (u32)restart->arg1;
	u32 bitset = (u32)(restart->arg1 >> 32);
	ktime_t t = (ktime_t)restart->arg2;
	unsigned long flags = restart->arg3;

	restart->fn = do_no_restart_syscall;
	return futex_wait(uaddr, (flags & FLAGS_SHARED) ? 1 : 0, val, (flags & FLAGS_HAS_TIMEOUT) ? &t : nullptr,
			  bitset, (flags & FLAGS_CLOCKRT) ? 1 : 0);
}

long futex_wake(u32 *uaddr, int fshared, int nr_wake, u32 bitset)
{
	futex_key key = FUTEX_KEY_INIT;
	futex_q *pos, *n;
	long ret;

	if (!bitset)
		return -EINVAL;
	ret = get_futex_key(uaddr, fshared, &key, VERIFY_READ);
	if (unlikely(ret))
		return ret;
	futex_hash_bucket *hb = hash_futex(&key);
	spin_lock(&hb->lock);
	list_for_each_entry_safe(pos, n, &hb->chain.node_list, list.node_list) {
		if (!match_futex(&pos->key, &key))
			continue;
		if (pos->pi_state || pos->rt_waiter) {
			ret = -EINVAL;
			break;
		}
		if (!(pos->bitset & bitset))
			continue;
		wake_futex(pos);
		if (++ret >= nr_wake)
			break;
	}
	spin_unlock(&hb->lock);
	put_futex_key(fshared, &key);
	return ret;
}

// Apply the encoded operation to the word and compare its old value:
// 1 or 0 for the comparison, -EFAULT, or -ENOSYS for an unknown op or cmp.
static int futex_atomic_op_inuser(u32 encoded_op, u32 *uaddr)
{
	int op = (encoded_op >> 28) & 7;
	int cmp = (encoded_op >> 24) & 15;
	int oparg = (int)(encoded_op << 8) >> 20;
	int cmparg = (int)(encoded_op << 20) >> 20;
	u32 oldval, newval, cur;
	int ret;

	if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28))
		oparg = (int)(1u << (oparg & 31));
	if (op > FUTEX_OP_XOR)
		return -ENOSYS;
	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;

	pagefault_disable();
	ret = futex_get_user_inatomic(&oldval, uaddr);
	while (!ret) {
		switch (op) {
		case FUTEX_OP_SET: newval = (u32)oparg; break;
		case FUTEX_OP_ADD: newval = oldval + (u32)oparg; break;
		case FUTEX_OP_OR: newval = oldval | (u32)oparg; break;
		case FUTEX_OP_ANDN: newval = oldval & ~(u32)oparg; break;
		default: newval = oldval ^ (u32)oparg; break;
		}
		ret = futex_atomic_cmpxchg_inatomic(&cur, uaddr, oldval, newval);
		if (ret || cur == oldval)
			break;
		oldval = cur;
	}
	pagefault_enable();
	if (ret)
		return ret;

	int old = (int)oldval;
	switch (cmp) {
	case FUTEX_OP_CMP_EQ: return old == cmparg;
	case FUTEX_OP_CMP_NE: return old != cmparg;
	case FUTEX_OP_CMP_LT: return old < cmparg;
	case FUTEX_OP_CMP_LE: return old <= cmparg;
	case FUTEX_OP_CMP_GT: return old > cmparg;
	case FUTEX_OP_CMP_GE: return old >= cmparg;
	default: return -ENOSYS;
	}
}

// The count woken, or -EINVAL at a PI waiter: waking it would take it
// off the chain while it still waits on the rt-mutex.
static int wake_matching(futex_hash_bucket *hb, futex_key *key, int nr)
{
	futex_q *pos, *n;
	int woken = 0;
	list_for_each_entry_safe(pos, n, &hb->chain.node_list, list.node_list) {
		if (!match_futex(&pos->key, key))
			continue;
		if (pos->pi_state || pos->rt_waiter)
			return -EINVAL;
		wake_futex(pos);
		if (++woken >= nr)
			break;
	}
	return woken;
}

static long futex_wake_op(u32 *uaddr1, int fshared, u32 *uaddr2, int nr_wake, int nr_wake2, u32 op)
{
	futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	futex_hash_bucket *hb1, *hb2;
	long ret;
	int op_ret;

retry:
	ret = get_futex_key(uaddr1, fshared, &key1, VERIFY_READ);
	if (unlikely(ret))
		return ret;
	ret = get_futex_key(uaddr2, fshared, &key2, VERIFY_WRITE);
	if (unlikely(ret))
		goto out_put_key1;
	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);
retry_private:
	double_lock_hb(hb1, hb2);
	op_ret = futex_atomic_op_inuser(op, uaddr2);
	if (unlikely(op_ret < 0)) {
		double_unlock_hb(hb1, hb2);
		if (op_ret != -EFAULT) {
			ret = op_ret;
			goto out_put_keys;
		}
		ret = fault_in_user_writeable(uaddr2);
		if (ret)
			goto out_put_keys;
		if (!fshared)
			goto retry_private;
		put_futex_key(fshared, &key2);
		put_futex_key(fshared, &key1);
		goto retry;
	}
	ret = wake_matching(hb1, &key1, nr_wake);
	if (op_ret > 0 && ret >= 0) {
		int woken2 = wake_matching(hb2, &key2, nr_wake2);
		ret = woken2 < 0 ? woken2 : ret + woken2;
	}
	double_unlock_hb(hb1, hb2);
out_put_keys:
	put_futex_key(fshared, &key2);
out_put_key1:
	put_futex_key(fshared, &key1);
	return ret;
}

// Move a waiter to key2's chain; both buckets locked.
static void requeue_futex(futex_q *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key2)
{
	if (likely(hb1 != hb2)) {
		plist_del(&q->list, &hb1->chain);
		plist_add(&q->list, &hb2->chain);
		q->lock_ptr = &hb2->lock;
	}
	get_futex_key_refs(key2);
	q->key = *key2;
}

static long futex_requeue(u32 *uaddr1, int fshared, u32 *uaddr2, int nr_wake, int nr_requeue, u32 *cmpval,
			  int requeue_pi)
{
	futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	int drop_count = 0, task_count = 0;
	futex_pi_state *pi_state = nullptr;
	futex_hash_bucket *hb1, *hb2;
	futex_q *pos, *n;
	long ret;

	if (requeue_pi) {
		if (refill_pi_state_cache())
			return -ENOMEM;
		// Only one waiter can take the lock; the rest wait for unlock.
		if (nr_wake != 1)
			return -EINVAL;
	}
retry:
	if (pi_state) {
		free_pi_state(pi_state);
		pi_state = nullptr;
	}
	ret = get_futex_key(uaddr1, fshared, &key1, VERIFY_READ);
	if (unlikely(ret))
		goto out;
	ret = get_futex_key(uaddr2, fshared, &key2, requeue_pi ? VERIFY_WRITE : VERIFY_READ);
	if (unlikely(ret))
		goto out_put_key1;
	// A waiter moved onto the futex it waits on would be handed a lock it
	// already queues for; two mappings of one page give one key too.
	if (requeue_pi && match_futex(&key1, &key2)) {
		ret = -EINVAL;
		goto out_put_keys;
	}
	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);
retry_private:
	double_lock_hb(hb1, hb2);
	if (likely(cmpval != nullptr)) {
		u32 curval;
		ret = get_futex_value_locked(&curval, uaddr1);
		if (unlikely(ret)) {
			double_unlock_hb(hb1, hb2);
			ret = get_user(curval, uaddr1);
			if (ret)
				goto out_put_keys;
			if (!fshared)
				goto retry_private;
			put_futex_key(fshared, &key2);
			put_futex_key(fshared, &key1);
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}

	if (requeue_pi && (task_count - nr_wake < nr_requeue)) {
		// Try to give the lock to the top waiter at once.
		ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue);
		if (ret == 1) {
			WARN_ON(pi_state);
			drop_count++;
			task_count++;
			u32 curval2;
			ret = get_futex_value_locked(&curval2, uaddr2);
			if (!ret)
				ret = lookup_pi_state(curval2, hb2, &key2, &pi_state);
		}
		switch (ret) {
		case 0:
			break;
		case -EFAULT:
			double_unlock_hb(hb1, hb2);
			put_futex_key(fshared, &key2);
			put_futex_key(fshared, &key1);
			ret = fault_in_user_writeable(uaddr2);
			if (!ret)
				goto retry;
			goto out;
		case -EAGAIN:
			double_unlock_hb(hb1, hb2);
			put_futex_key(fshared, &key2);
			put_futex_key(fshared, &key1);
			cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}

	list_for_each_entry_safe(pos, n, &hb1->chain.node_list, list.node_list) {
		if (task_count - nr_wake >= nr_requeue)
			break;
		if (!match_futex(&pos->key, &key1))
			continue;
		// Requeue to PI and its wait are used only with each other, and
		// a task waiting for a PI lock is neither woken nor moved here.
		if ((requeue_pi && !pos->rt_waiter) || (!requeue_pi && pos->rt_waiter) || pos->pi_state) {
			ret = -EINVAL;
			break;
		}
		if (++task_count <= nr_wake && !requeue_pi) {
			wake_futex(pos);
			continue;
		}
		if (requeue_pi && !match_futex(pos->requeue_pi_key, &key2)) {
			ret = -EINVAL;
			break;
		}
		if (requeue_pi) {
			atomic_inc(&pi_state->refcount);
			pos->pi_state = pi_state;
			ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, pos->rt_waiter, pos->task, 1);
			if (ret == 1) {
				requeue_pi_wake_futex(pos, &key2, hb2);
				drop_count++;
				continue;
			} else if (ret) {
				pos->pi_state = nullptr;
				free_pi_state(pi_state);
				goto out_unlock;
			}
		}
		requeue_futex(pos, hb1, hb2, &key2);
		drop_count++;
	}

out_unlock:
	double_unlock_hb(hb1, hb2);
	// Moved entries hold key2 now; their key1 references go.
	while (--drop_count >= 0)
		drop_futex_key_refs(&key1);
out_put_keys:
	put_futex_key(fshared, &key2);
out_put_key1:
	put_futex_key(fshared, &key1);
out:
	if (pi_state)
		free_pi_state(pi_state);
	return ret ? ret : task_count;
}

extern "C" long do_futex(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	int fshared = (op & FUTEX_PRIVATE_FLAG) ? 0 : 1;
	int clockrt = (op & FUTEX_CLOCK_REALTIME) ? 1 : 0;

	if (clockrt && cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
		return -ENOSYS;
	switch (cmd) {
	case FUTEX_WAIT:
		return futex_wait(uaddr, fshared, val, timeout, FUTEX_BITSET_MATCH_ANY, clockrt);
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, fshared, val, timeout, val3, clockrt);
	case FUTEX_WAKE:
		return futex_wake(uaddr, fshared, (int)val, FUTEX_BITSET_MATCH_ANY);
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, fshared, (int)val, val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, fshared, uaddr2, (int)val, (int)val2, nullptr, 0);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, fshared, uaddr2, (int)val, (int)val2, &val3, 0);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, fshared, uaddr2, (int)val, (int)val2, val3);
	case FUTEX_LOCK_PI:
		return futex_cmpxchg_enabled ? futex_lock_pi(uaddr, fshared, (int)val, timeout, 0) : -ENOSYS;
	case FUTEX_UNLOCK_PI:
		return futex_cmpxchg_enabled ? futex_unlock_pi(uaddr, fshared) : -ENOSYS;
	case FUTEX_TRYLOCK_PI:
		return futex_cmpxchg_enabled ? futex_lock_pi(uaddr, fshared, 0, timeout, 1) : -ENOSYS;
	case FUTEX_WAIT_REQUEUE_PI:
		return futex_wait_requeue_pi(uaddr, fshared, val, timeout, FUTEX_BITSET_MATCH_ANY, clockrt, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, fshared, uaddr2, (int)val, (int)val2, &val3, 1);
	default:
		return -ENOSYS;
	}
}

// Nanoseconds of a user time, saturating far in the future.
static ktime_t timespec_to_ktime_sat(const timespec *ts)
{
	if ((unsigned long)ts->tv_sec > (unsigned long)(KTIME_MAX / NSEC_PER_SEC - 1))
		return KTIME_MAX;
	return (ktime_t)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

extern "C" long sys_futex(u32 *uaddr, int op, u32 val, timespec *utime, u32 *uaddr2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;
	u32 val2 = 0;

	if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
		      cmd == FUTEX_WAIT_REQUEUE_PI)) {
		timespec ts;
		if (copy_from_user(&ts, utime, sizeof(ts)))
			return -EFAULT;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC)
			return -EINVAL;
		t = timespec_to_ktime_sat(&ts);
		if (cmd == FUTEX_WAIT) {
			ktime_t now = ktime_get();
			t = t > KTIME_MAX - now ? KTIME_MAX : t + now;
		}
		tp = &t;
	}
	if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
		val2 = (u32)(unsigned long)utime;
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

// The child-tid word of an exiting thread: pthread_join sleeps on it.
extern "C" void futex_wake_tid(int *uaddr) { (void)futex_wake((u32 *)uaddr, 1, 1, FUTEX_BITSET_MATCH_ANY); }

static int __init futex_init(void)
{
	u32 curval;

	// A compare-and-exchange at address 0 must fault and be fixed up:
	// that shows the user-memory atomics work.
	if (cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT)
		futex_cmpxchg_enabled = 1;
	for (auto &hb : futex_queues) {
		spin_lock_init(&hb.lock);
		plist_head_init(&hb.chain);
	}
	return 0;
}
core_initcall(futex_init);
