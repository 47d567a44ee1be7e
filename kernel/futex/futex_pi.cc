// Priority-inheriting futexes and robust lists. The PI word holds the
// owner's thread id; while tasks wait, an rt-mutex in a PI state stands
// for the user lock so that the owner is boosted. Robust lists let the
// kernel mark the locks of a dying thread and wake a waiter.
#include "kernel/futex/futex_internal.h"
#include "asm/futex.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"

int refill_pi_state_cache(void)
{
	if (likely(current->pi_state_cache))
		return 0;
	futex_pi_state *pi_state = (futex_pi_state *)kzalloc(sizeof(*pi_state), GFP_KERNEL);
	if (!pi_state)
		return -ENOMEM;
	INIT_LIST_HEAD(&pi_state->list);
	pi_state->owner = nullptr;
	atomic_set(&pi_state->refcount, 1);
	pi_state->key = FUTEX_KEY_INIT;
	current->pi_state_cache = pi_state;
	return 0;
}

static futex_pi_state *alloc_pi_state(void)
{
	futex_pi_state *pi_state = (futex_pi_state *)current->pi_state_cache;
	WARN_ON(!pi_state);
	current->pi_state_cache = nullptr;
	return pi_state;
}

void free_pi_state(futex_pi_state *pi_state)
{
	if (!atomic_dec_and_test(&pi_state->refcount))
		return;
	if (pi_state->owner) {
		spin_lock_irq(&pi_state->owner->pi_lock);
		list_del_init(&pi_state->list);
		spin_unlock_irq(&pi_state->owner->pi_lock);
		rt_mutex_proxy_unlock(&pi_state->pi_mutex, pi_state->owner);
	}
	if (current->pi_state_cache) {
		kfree(pi_state);
	} else {
		pi_state->owner = nullptr;
		atomic_set(&pi_state->refcount, 1);
		current->pi_state_cache = pi_state;
	}
}

static task_struct *futex_find_get_task(pid_t pid)
{
	rcu_read_lock();
	task_struct *p = find_task_by_vpid(pid);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

int lookup_pi_state(u32 uval, futex_hash_bucket *hb, futex_key *key, futex_pi_state **ps)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
	futex_q *pos;

	list_for_each_entry(pos, &hb->chain.node_list, list.node_list) {
		if (!match_futex(&pos->key, key))
			continue;
		futex_pi_state *pi_state = pos->pi_state;
		// PI and non-PI operations mixed on one futex.
		if (unlikely(!pi_state))
			return -EINVAL;
		WARN_ON(!atomic_read(&pi_state->refcount));
		// The word names another owner: user space changed it.
		if (pid && pi_state->owner && pid != task_pid_vnr(pi_state->owner))
			return -EINVAL;
		atomic_inc(&pi_state->refcount);
		*ps = pi_state;
		return 0;
	}

	if (!pid)
		return -ESRCH;
	task_struct *p = futex_find_get_task(pid);
	if (!p)
		return -ESRCH;
	spin_lock_irq(&p->pi_lock);
	if (unlikely(p->flags & PF_EXITING)) {
		// Past its PI clean-up the owner is gone; before it, wait.
		int ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
		spin_unlock_irq(&p->pi_lock);
		put_task_struct(p);
		return ret;
	}
	futex_pi_state *pi_state = alloc_pi_state();
	rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
	pi_state->key = *key;
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &p->pi_state_list);
	pi_state->owner = p;
	spin_unlock_irq(&p->pi_lock);
	put_task_struct(p);
	*ps = pi_state;
	return 0;
}

static futex_q *futex_top_waiter(futex_hash_bucket *hb, futex_key *key)
{
	futex_q *pos;
	list_for_each_entry(pos, &hb->chain.node_list, list.node_list) {
		if (match_futex(&pos->key, key))
			return pos;
	}
	return nullptr;
}

static int futex_lock_pi_atomic(u32 *uaddr, futex_hash_bucket *hb, futex_key *key, futex_pi_state **ps, task_struct *task,
			 int set_waiters)
{
	int lock_taken, ret, ownerdied = 0;
	u32 uval, newval, curval;
	u32 tid = (u32)task_pid_vnr(task);

retry:
	ret = lock_taken = 0;
	newval = tid;
	if (set_waiters)
		newval |= FUTEX_WAITERS;
	if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, 0, newval)))
		return -EFAULT;
	if (unlikely((curval & FUTEX_TID_MASK) == tid))
		return -EDEADLK;
	if (unlikely(!curval))
		return 1;

	uval = curval;
	newval = curval | FUTEX_WAITERS;
	// A dead owner's lock (or one without owner) is taken over, keeping
	// the owner-died bit for user space to see. A word without owner that
	// still has waiters queued belongs to the one the dead owner's clean-up
	// handed the rt-mutex to, and who has yet to write its id: queue
	// behind it instead.
	if (unlikely(ownerdied || (!(curval & FUTEX_TID_MASK) && !futex_top_waiter(hb, key)))) {
		newval = (curval & ~FUTEX_TID_MASK) | tid;
		// A requeue moves waiters behind the taker: without the bit
		// its release in user space would leave them asleep.
		if (set_waiters)
			newval |= FUTEX_WAITERS;
		ownerdied = 0;
		lock_taken = 1;
	}
	if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)))
		return -EFAULT;
	if (unlikely(curval != uval))
		goto retry;
	if (unlikely(lock_taken))
		return 1;

	ret = lookup_pi_state(uval, hb, key, ps);
	if (unlikely(ret == -ESRCH)) {
		if (get_futex_value_locked(&curval, uaddr))
			return -EFAULT;
		if (curval & FUTEX_OWNER_DIED) {
			ownerdied = 1;
			goto retry;
		}
	}
	return ret;
}

void requeue_pi_wake_futex(futex_q *q, futex_key *key, futex_hash_bucket *hb)
{
	get_futex_key_refs(key);
	q->key = *key;
	WARN_ON(plist_node_empty(&q->list));
	plist_del(&q->list, &bucket_of(q->lock_ptr)->chain);
	WARN_ON(!q->rt_waiter);
	q->rt_waiter = nullptr;
	q->lock_ptr = &hb->lock;
	wake_up_state(q->task, TASK_NORMAL);
}

int futex_proxy_trylock_atomic(u32 *pifutex, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key1,
			       futex_key *key2, futex_pi_state **ps, int set_waiters)
{
	u32 curval;
	if (get_futex_value_locked(&curval, pifutex))
		return -EFAULT;
	futex_q *top_waiter = futex_top_waiter(hb1, key1);
	if (!top_waiter)
		return 0;
	if (!match_futex(top_waiter->requeue_pi_key, key2))
		return -EINVAL;
	int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, set_waiters);
	if (ret == 1)
		requeue_pi_wake_futex(top_waiter, key2, hb2);
	return ret;
}

// Write the new owner into the word and move the PI state to it; the
// bucket lock (q->lock_ptr) is held and may be dropped to fault.
static int fixup_pi_state_owner(u32 *uaddr, futex_q *q, task_struct *newowner) __requires(q->lock_ptr)
{
	u32 newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS;
	futex_pi_state *pi_state = q->pi_state;
	task_struct *oldowner = pi_state->owner;
	u32 uval, curval, newval;
	int ret;

	if (!pi_state->owner)
		newtid |= FUTEX_OWNER_DIED;
retry:
	if (get_futex_value_locked(&uval, uaddr))
		goto handle_fault;
	for (;;) {
		newval = (uval & FUTEX_OWNER_DIED) | newtid;
		if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
			goto handle_fault;
		if (curval == uval)
			break;
		uval = curval;
	}
	if (pi_state->owner) {
		spin_lock_irq(&pi_state->owner->pi_lock);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		spin_unlock_irq(&pi_state->owner->pi_lock);
	}
	pi_state->owner = newowner;
	spin_lock_irq(&newowner->pi_lock);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &newowner->pi_state_list);
	spin_unlock_irq(&newowner->pi_lock);
	return 0;

handle_fault:
	spin_unlock(q->lock_ptr);
	ret = fault_in_user_writeable(uaddr);
	spin_lock(q->lock_ptr);
	// Someone else fixed the owner meanwhile.
	if (pi_state->owner != oldowner)
		return 0;
	if (ret)
		return ret;
	goto retry;
}

// After the rt-mutex attempt: make word, PI state and rt-mutex agree.
// Positive when the current task owns the lock, 0 when not, or an error.
static int fixup_owner(u32 *uaddr, futex_q *q, int locked) __requires(q->lock_ptr)
{
	int ret = 0;
	if (locked) {
		// The lock was stolen from the owner we expected.
		if (q->pi_state->owner != current)
			ret = fixup_pi_state_owner(uaddr, q, current);
		goto out;
	}
	if (q->pi_state->owner == current) {
		// Released to us while we gave up: take it, or hand the word to
		// the rt-mutex's real owner.
		if (rt_mutex_trylock(&q->pi_state->pi_mutex)) {
			locked = 1;
			goto out;
		}
		ret = fixup_pi_state_owner(uaddr, q, rt_mutex_owner(&q->pi_state->pi_mutex));
		goto out;
	}
	if (rt_mutex_owner(&q->pi_state->pi_mutex) == current)
		printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", ret,
		       (void *)q->pi_state->pi_mutex.owner, (void *)q->pi_state->owner);
out:
	return ret ? ret : locked;
}

// Bucket lock held; drops it.
static void unqueue_me_pi(futex_q *q) __releases(q->lock_ptr)
{
	WARN_ON(plist_node_empty(&q->list));
	plist_del(&q->list, &bucket_of(q->lock_ptr)->chain);
	BUG_ON(!q->pi_state);
	free_pi_state(q->pi_state);
	q->pi_state = nullptr;
	spin_unlock(q->lock_ptr);
}

long futex_lock_pi(u32 *uaddr, int fshared, int detect, ktime_t *time, int trylock)
{
	rt_timeout to, *top = nullptr;
	futex_hash_bucket *hb;
	futex_q q{};
	long ret;
	int res;

	if (refill_pi_state_cache())
		return -ENOMEM;
	if (time) {
		rt_timeout_init(&to, *time, true);
		top = &to;
	}
retry:
	q.key = FUTEX_KEY_INIT;
	ret = get_futex_key(uaddr, fshared, &q.key, VERIFY_WRITE);
	if (unlikely(ret))
		goto out;
retry_private:
	queue_lock(&q, &hb);
	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, 0);
	if (unlikely(ret)) {
		switch (ret) {
		case 1:
			ret = 0;
			goto out_unlock_put_key;
		case -EFAULT:
			goto uaddr_faulted;
		case -EAGAIN:
			// The owner is exiting: let it finish.
			queue_unlock(&q, hb);
			put_futex_key(fshared, &q.key);
			cond_resched();
			goto retry;
		default:
			goto out_unlock_put_key;
		}
	}
	queue_me(&q, hb);
	WARN_ON(!q.pi_state);
	if (!trylock)
		ret = rt_mutex_timed_lock(&q.pi_state->pi_mutex, top, 1);
	else
		ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EWOULDBLOCK;

	spin_lock(q.lock_ptr);
	res = fixup_owner(uaddr, &q, !ret);
	if (res)
		ret = res < 0 ? res : 0;
	if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current)
		rt_mutex_unlock(&q.pi_state->pi_mutex);
	unqueue_me_pi(&q);
	goto out_put_key;

out_unlock_put_key:
	queue_unlock(&q, hb);
out_put_key:
	put_futex_key(fshared, &q.key);
out:
	return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
	queue_unlock(&q, hb);
	ret = fault_in_user_writeable(uaddr);
	if (ret)
		goto out_put_key;
	if (!fshared)
		goto retry_private;
	put_futex_key(fshared, &q.key);
	goto retry;
}

// Give the lock to the rt-mutex's top waiter (or this entry's task).
static int wake_futex_pi(u32 *uaddr, u32 uval, futex_q *pos)
{
	futex_pi_state *pi_state = pos->pi_state;
	u32 curval, newval;

	if (!pi_state)
		return -EINVAL;
	if (pi_state->owner != current)
		return -EINVAL;
	spin_lock(&pi_state->pi_mutex.wait_lock);
	task_struct *new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
	if (!new_owner)
		new_owner = pos->task;
	// The word names the next owner even after an owner died: the one
	// handing over holds the lock in its own right, and the owner-died
	// news went to the task that took the lock over.
	int ret = 0;
	newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);
	if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
		ret = -EFAULT;
	else if (curval != uval)
		ret = -EINVAL;
	if (ret) {
		spin_unlock(&pi_state->pi_mutex.wait_lock);
		return ret;
	}
	spin_lock_irq(&pi_state->owner->pi_lock);
	WARN_ON(list_empty(&pi_state->list));
	list_del_init(&pi_state->list);
	spin_unlock_irq(&pi_state->owner->pi_lock);

	spin_lock_irq(&new_owner->pi_lock);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &new_owner->pi_state_list);
	pi_state->owner = new_owner;
	spin_unlock_irq(&new_owner->pi_lock);

	spin_unlock(&pi_state->pi_mutex.wait_lock);
	rt_mutex_unlock(&pi_state->pi_mutex);
	return 0;
}

static int unlock_futex_pi(u32 *uaddr, u32 uval)
{
	u32 oldval;
	if (cmpxchg_futex_value_locked(&oldval, uaddr, uval, 0))
		return -EFAULT;
	return oldval != uval ? -EAGAIN : 0;
}

long futex_unlock_pi(u32 *uaddr, int fshared)
{
	futex_key key = FUTEX_KEY_INIT;
	u32 uval, tid = (u32)task_pid_vnr(current);
	futex_q *pos;
	int ret;

retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) != tid)
		return -EPERM;
	ret = get_futex_key(uaddr, fshared, &key, VERIFY_WRITE);
	if (unlikely(ret))
		return ret;
	{
		futex_hash_bucket *hb = hash_futex(&key);
		spin_lock(&hb->lock);
		// No waiters bit: release in user space terms at once.
		if (!(uval & FUTEX_OWNER_DIED)) {
			if (cmpxchg_futex_value_locked(&uval, uaddr, tid, 0))
				goto pi_faulted_hb;
			if (uval == tid) {
				ret = 0;
				goto out_unlock;
			}
		} else if (get_futex_value_locked(&uval, uaddr)) {
			// The word read before the bucket lock may lack the
			// waiters bit a locker has set since: the hand-over
			// below compares against it.
			goto pi_faulted_hb;
		}
		list_for_each_entry(pos, &hb->chain.node_list, list.node_list) {
			if (!match_futex(&pos->key, &key))
				continue;
			ret = wake_futex_pi(uaddr, uval, pos);
			if (ret == -EFAULT)
				goto pi_faulted_hb;
			goto out_unlock;
		}
		// No waiters: free the word, owner-died bit and all, or the
		// next locker would wait on the task that just let go.
		ret = unlock_futex_pi(uaddr, uval);
		if (ret == -EFAULT)
			goto pi_faulted_hb;
	out_unlock:
		spin_unlock(&hb->lock);
		put_futex_key(fshared, &key);
		return ret;
	pi_faulted_hb:
		spin_unlock(&hb->lock);
		put_futex_key(fshared, &key);
	}
	ret = fault_in_user_writeable(uaddr);
	if (!ret)
		goto retry;
	return ret;
}

// A wake that came before any requeue: time-out, signal or spurious.
static int handle_early_requeue_pi_wakeup(futex_hash_bucket *hb, futex_q *q, futex_key *key2, rt_timeout *timeout)
{
	int ret = 0;
	if (!match_futex(&q->key, key2)) {
		WARN_ON(q->lock_ptr && &hb->lock != q->lock_ptr);
		plist_del(&q->list, &hb->chain);
		ret = -EWOULDBLOCK;
		if (timeout && rt_timeout_expired(timeout))
			ret = -ETIMEDOUT;
		else if (signal_pending(current))
			ret = -ERESTARTNOINTR;
	}
	return ret;
}

// A fault that kept us from writing the word: the rt-mutex we hold goes
// to the next waiter. The bucket lock is held, and with it q's PI state.
static void unlock_pi_on_fault(futex_q *q, long ret) __requires(q->lock_ptr)
{
	if (ret == -EFAULT && rt_mutex_owner(&q->pi_state->pi_mutex) == current)
		rt_mutex_unlock(&q->pi_state->pi_mutex);
}

long futex_wait_requeue_pi(u32 *uaddr, int fshared, u32 val, ktime_t *abs_time, u32 bitset, int clockrt,
			   u32 *uaddr2)
{
	rt_timeout to, *top = nullptr;
	rt_mutex_waiter rt_waiter{};
	futex_key key2 = FUTEX_KEY_INIT;
	futex_hash_bucket *hb;
	futex_q q{};
	int res;
	long ret;

	if (!bitset)
		return -EINVAL;
	if (abs_time) {
		rt_timeout_init(&to, *abs_time, clockrt);
		top = &to;
	}
	plist_node_init(&rt_waiter.list_entry, 0);
	plist_node_init(&rt_waiter.pi_list_entry, 0);
	rt_waiter.task = nullptr;

	ret = get_futex_key(uaddr2, fshared, &key2, VERIFY_WRITE);
	if (unlikely(ret))
		goto out;
	q.pi_state = nullptr;
	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	q.requeue_pi_key = &key2;

	ret = futex_wait_setup(uaddr, val, fshared, &q, &hb);
	if (ret)
		goto out_key2;
	// Waiting to be moved onto the futex waited on: every wake would look
	// like a requeue that never happened. Shared keys of two mappings of
	// one page match although the addresses differ.
	if (match_futex(&q.key, &key2)) {
		queue_unlock(&q, hb);
		ret = -EINVAL;
		goto out_put_keys;
	}
	futex_wait_queue_me(hb, &q, top);

	spin_lock(&hb->lock);
	ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, top);
	spin_unlock(&hb->lock);
	if (ret)
		goto out_put_keys;

	if (!q.rt_waiter) {
		// Requeued and given the lock by the requeuer.
		if (q.pi_state) {
			spin_lock(q.lock_ptr);
			if (q.pi_state->owner != current)
				ret = fixup_pi_state_owner(uaddr2, &q, current);
			// The one the lock was taken from would wait for a
			// release that never comes.
			unlock_pi_on_fault(&q, ret);
			// The requeuer's PI state reference is ours to drop.
			free_pi_state(q.pi_state);
			q.pi_state = nullptr;
			spin_unlock(q.lock_ptr);
		}
	} else {
		ret = rt_mutex_finish_proxy_lock(&q.pi_state->pi_mutex, top, &rt_waiter, 1);
		spin_lock(q.lock_ptr);
		res = fixup_owner(uaddr2, &q, !ret);
		if (res)
			ret = res < 0 ? res : 0;
		// Before the reference that keeps the rt-mutex goes.
		unlock_pi_on_fault(&q, ret);
		unqueue_me_pi(&q);
	}

	// A restart would see the word changed by the requeue.
	if (ret == -EINTR)
		ret = -EWOULDBLOCK;
out_put_keys:
	put_futex_key(fshared, &q.key);
out_key2:
	put_futex_key(fshared, &key2);
out:
	if (top)
		rt_timeout_cancel(top);
	return ret;
}

// ---- Robust lists ----

int handle_futex_death(u32 *uaddr, task_struct *curr, int pi)
{
	u32 uval, nval, mval;
retry:
	if (get_user(uval, uaddr))
		return -1;
	if ((uval & FUTEX_TID_MASK) == (u32)task_pid_vnr(curr)) {
		mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
		if (futex_atomic_cmpxchg_inatomic(&nval, uaddr, uval, mval))
			return -1;
		if (nval != uval)
			goto retry;
		// PI futexes are woken by the PI state clean-up.
		if (!pi && (uval & FUTEX_WAITERS))
			(void)futex_wake(uaddr, 1, 1, FUTEX_BITSET_MATCH_ANY);
	}
	return 0;
}

// The robust list in a program's own layout: links and the futex offset
// are words of type W (8 bytes, or 4 in a 32-bit program), the head holds
// the first link, the offset and the pending entry in that order, and
// addresses wrap within W. A link's low bit marks a PI futex.
template <class W> static int fetch_robust_entry(unsigned long *entry, unsigned long at, unsigned int *pi)
{
	W uentry;
	if (get_user(uentry, (W *)at))
		return -EFAULT;
	*entry = (W)(uentry & ~(W)1);
	*pi = uentry & 1;
	return 0;
}

template <class W> static u32 *robust_futex_word(unsigned long entry, W futex_offset)
{
	return (u32 *)(unsigned long)(W)(entry + futex_offset);
}

// Marks the dead owner's robust futexes, stopping at the first fault or
// after ROBUST_LIST_LIMIT entries; the pending entry is handled last.
template <class W, class Off> static void walk_robust_list(task_struct *curr, unsigned long head)
{
	unsigned long entry, next_entry, pending;
	unsigned int limit = ROBUST_LIST_LIMIT, pi, next_pi, pip;
	Off futex_offset;

	if (!futex_cmpxchg_enabled)
		return;
	if (fetch_robust_entry<W>(&entry, head, &pi))
		return;
	if (get_user(futex_offset, (Off *)(head + sizeof(W))))
		return;
	if (fetch_robust_entry<W>(&pending, head + 2 * sizeof(W), &pip))
		return;
	while (entry != head) {
		int rc = fetch_robust_entry<W>(&next_entry, entry, &next_pi);
		if (entry != pending && handle_futex_death(robust_futex_word<W>(entry, (W)futex_offset), curr, (int)pi))
			return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		(void)handle_futex_death(robust_futex_word<W>(pending, (W)futex_offset), curr, (int)pip);
}

static_assert(__builtin_offsetof(robust_list_head, futex_offset) == sizeof(unsigned long));
static_assert(__builtin_offsetof(robust_list_head, list_op_pending) == 2 * sizeof(unsigned long));

extern "C" void exit_robust_list(task_struct *curr)
{
	walk_robust_list<unsigned long, long>(curr, (unsigned long)curr->robust_list);
}

extern "C" void compat_exit_robust_list(task_struct *curr)
{
	walk_robust_list<u32, s32>(curr, (u32)(unsigned long)curr->compat_robust_list);
}

extern "C" void exit_pi_state_list(task_struct *curr)
{
	list_head *next, *head = &curr->pi_state_list;

	if (!futex_cmpxchg_enabled)
		return;
	spin_lock_irq(&curr->pi_lock);
	while (!list_empty(head)) {
		next = head->next;
		futex_pi_state *pi_state = list_entry(next, futex_pi_state, list);
		futex_key key = pi_state->key;
		futex_hash_bucket *hb = hash_futex(&key);
		spin_unlock_irq(&curr->pi_lock);

		spin_lock(&hb->lock);
		spin_lock_irq(&curr->pi_lock);
		// The list changed while we took the bucket lock: look again.
		if (head->next != next) {
			spin_unlock(&hb->lock);
			continue;
		}
		WARN_ON(pi_state->owner != curr);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		pi_state->owner = nullptr;
		spin_unlock_irq(&curr->pi_lock);
		rt_mutex_unlock(&pi_state->pi_mutex);
		spin_unlock(&hb->lock);
		spin_lock_irq(&curr->pi_lock);
	}
	spin_unlock_irq(&curr->pi_lock);
}

extern "C" long sys_set_robust_list(robust_list_head *head, size_t len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->robust_list = head;
	return 0;
}

long robust_list_lookup(int pid, bool compat, void **head)
{
	if (!pid) {
		*head = compat ? current->compat_robust_list : current->robust_list;
		return 0;
	}
	const cred *c = current_cred();
	long err = 0;
	rcu_read_lock();
	task_struct *p = find_task_by_vpid(pid);
	if (!p) {
		err = -ESRCH;
	} else {
		const cred *pcred = __task_cred(p);
		if (c->euid != pcred->euid && c->euid != pcred->uid && !capable(CAP_SYS_PTRACE))
			err = -EPERM;
		else
			*head = compat ? p->compat_robust_list : p->robust_list;
	}
	rcu_read_unlock();
	return err;
}

extern "C" long sys_get_robust_list(int pid, robust_list_head **head_ptr, size_t *len_ptr)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	void *head;
	long err = robust_list_lookup(pid, false, &head);
	if (err)
		return err;
	if (put_user(sizeof(robust_list_head), len_ptr))
		return -EFAULT;
	return put_user((robust_list_head *)head, head_ptr);
}
