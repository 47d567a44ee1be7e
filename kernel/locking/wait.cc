// Wait queues, bit waits and the old sleep_on calls. Entries live on the
// waiters' stacks, so waiting allocates nothing; wake functions run with
// the queue's lock held and interrupts off.
#include "vorix/bitops.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

// Puts tasks to sleep on a queue and wakes them by running the functions of their entries. A
// waiter queues itself and sets its state with a prepare call, tests its condition, sleeps, and
// ends with finish_wait. Shared waiters go to the head and exclusive ones to the tail, so a
// wake-up comes to the shared ones before it counts exclusive ones against nr_exclusive. The wake
// calls all end in __wake_up_common, which needs the queue's lock held. Bit waits share hashed
// queues and filter wake-ups by key; the sleep_on calls queue, sleep and dequeue in one go.
extern "C" void __init_waitqueue_head(wait_queue_head_t *q)
{
	__raw_spin_lock_init(&q->lock, "&(&q->lock)->rlock", nullptr);
	INIT_LIST_HEAD(&q->task_list);
}

extern "C" void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	// The entry must not be on a queue yet: it is linked below without a test, unlike in
	// prepare_to_wait. That is also why its flags can be changed before the lock is taken.
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue(q, wait);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	// With shared entries S1, S2 at the head and exclusive E1, E2 at the tail, a wake-up with
	// nr_exclusive 1 runs S1, S2 and E1 and stops before E2, provided E1's function reports
	// success.
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue_tail(q, wait);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	__remove_wait_queue(q, wait);
	spin_unlock_irqrestore(&q->lock, flags);
}

// The state is set after queueing, with a full barrier, so that a waiter
// that tests its condition afterwards cannot miss a wake-up.
extern "C" void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	unsigned long flags;

	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	// Wait loops call this on every pass. A wake-up that dequeued the entry left it self-linked
	// and it is queued again; after any other return from sleep it is still queued, and a second
	// insertion would corrupt the list. The entry's list head must be initialised before the first
	// call.
	if (list_empty(&wait->task_list))
		__add_wait_queue(q, wait);
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	unsigned long flags;

	wait->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	if (list_empty(&wait->task_list))
		__add_wait_queue_tail(q, wait);
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

// Only a wake function that dequeued the entry under the lock can make it
// look unqueued, so the test without the lock is safe.
static inline bool list_empty_careful(const list_head *head)
{
	list_head *next = head->next;
	return next == head && next == head->prev;
}

extern "C" void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	// The task may not have slept at all, if its condition was already true, so its state is put
	// back here.
	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&wait->task_list)) {
		spin_lock_irqsave(&q->lock, flags);
		list_del_init(&wait->task_list);
		spin_unlock_irqrestore(&q->lock, flags);
	}
}

// An exclusive waiter that gives up passes on a wake-up it consumed.
extern "C" void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode,
				     void *key)
{
	unsigned long flags;

	__set_current_state(TASK_RUNNING);
	spin_lock_irqsave(&q->lock, flags);
	// Still queued means that no autoremoving wake-up was spent on this task, so leaving the queue
	// is enough. Otherwise the next matching waiter is woken in its place, or it could sleep on
	// although the resource is free. Test and removal share one hold of the lock, so no waker can
	// come in between.
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
	else if (waitqueue_active(q))
		__wake_up_locked_key(q, mode, key);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" int default_wake_function(wait_queue_t *curr, unsigned mode, int wake_flags, void *key)
{
	return try_to_wake_up((task_struct *)curr->private_, mode, wake_flags, 0);
}

extern "C" int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);

	// A task that was not woken stays queued for a later wake-up.
	if (ret)
		list_del_init(&wait->task_list);
	return ret;
}

// The key is read without a null test, so a wake-up on a queue with such entries must pass a
// wait_bit_key. A bit that is set again has a new holder, so the waiter is left asleep and uses up
// no exclusive wake-up.
extern "C" int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
	wait_bit_key *key = (wait_bit_key *)arg;
	wait_bit_queue *wait_bit = container_of(wait, wait_bit_queue, wait);

	// Other words and bits share the bucket.
	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, (unsigned long *)key->flags))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

// nr_exclusive 0 never reaches 0 again, so it wakes everybody. An entry
// may be unlinked and freed by its wake function: its successor and flags
// are read first.
extern "C" void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive,
				 int wake_flags, void *key)
{
	wait_queue_t *curr, *next;

	list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
		unsigned flags = curr->flags;

		// The function runs first; the count drops for exclusive entries that it reports as woken.
		// With nr_exclusive 2 and entries E1, E2, E3, of which E1 is not woken, the count goes to
		// 1 at E2 and 0 at E3, where the walk stops.
		if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) &&
		    !--nr_exclusive)
			break;
	}
}

extern "C" void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	__wake_up_common(q, mode, nr_exclusive, WF_SYNC, key);
	spin_unlock_irqrestore(&q->lock, flags);
}

// The caller already holds q->lock; taking it again here would deadlock.
extern "C" void __wake_up_locked(wait_queue_head_t *q, unsigned int mode)
{
	__wake_up_common(q, mode, 1, 0, nullptr);
}

extern "C" void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key)
{
	__wake_up_common(q, mode, 1, 0, key);
}

extern "C" void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	unsigned long flags;

	if (unlikely(!q))
		return;
	int wake_flags = nr_exclusive ? WF_SYNC : 0;
	spin_lock_irqsave(&q->lock, flags);
	__wake_up_common(q, mode, nr_exclusive, wake_flags, key);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
	__wake_up_sync_key(q, mode, nr_exclusive, nullptr);
}

extern "C" void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit)
{
	wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);

	// The queue is tested without its lock. The caller must make the cleared bit visible with a
	// full barrier first, or a waiter could still see the bit set while this test sees an empty
	// queue.
	if (waitqueue_active(wq))
		__wake_up(wq, TASK_NORMAL, 1, &key);
}

extern "C" void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

static inline bool bit_is_set(const wait_bit_queue *q)
{
	return test_bit(q->key.bit_nr, (unsigned long *)q->key.flags);
}

extern "C" int __wait_on_bit(wait_queue_head_t *wq, wait_bit_queue *q, int (*action)(void *),
			     unsigned mode)
{
	int ret = 0;

	do {
		prepare_to_wait(wq, &q->wait, (int)mode);
		// The bit is tested after queueing and again after the action, because a return from the
		// action does not prove that the bit is clear. A non-zero result from the action ends the
		// wait even if the bit is still set.
		if (bit_is_set(q))
			ret = (*action)(q->key.flags);
	} while (bit_is_set(q) && !ret);
	finish_wait(wq, &q->wait);
	return ret;
}

// On success the caller owns the bit.
extern "C" int __wait_on_bit_lock(wait_queue_head_t *wq, wait_bit_queue *q, int (*action)(void *),
				  unsigned mode)
{
	do {
		prepare_to_wait_exclusive(wq, &q->wait, (int)mode);
		// In a do loop, continue jumps to the condition at the bottom, so both continues here lead
		// to the attempt to take the bit. If another task was faster, the old value is 1 and the
		// loop queues again.
		if (!bit_is_set(q))
			continue;
		int ret = (*action)(q->key.flags);
		if (!ret)
			continue;
		abort_exclusive_wait(wq, &q->wait, mode, &q->key);
		return ret;
	} while (test_and_set_bit(q->key.bit_nr, (unsigned long *)q->key.flags));
	finish_wait(wq, &q->wait);
	return 0;
}

extern "C" int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode)
{
	wait_queue_head_t *wq = bit_waitqueue(word, bit);
	DEFINE_WAIT_BIT(wait, word, bit);

	return __wait_on_bit(wq, &wait, action, mode);
}

extern "C" int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode)
{
	wait_queue_head_t *wq = bit_waitqueue(word, bit);
	DEFINE_WAIT_BIT(wait, word, bit);

	return __wait_on_bit_lock(wq, &wait, action, mode);
}

static long sleep_on_common(wait_queue_head_t *q, int state, long timeout)
{
	unsigned long flags;
	wait_queue_t wait;

	init_waitqueue_entry(&wait, current);
	// The state is set before the entry is queued, so a wake-up that comes before schedule_timeout
	// makes the task runnable again instead of being lost.
	__set_current_state(state);

	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue(q, &wait);
	// Interrupts stay off up to the sleep. The flags saved by the first lock are restored by the
	// last unlock, after the entry has left the queue and the stack frame can go.
	spin_unlock(&q->lock);
	timeout = schedule_timeout(timeout);
	spin_lock_irq(&q->lock);
	__remove_wait_queue(q, &wait);
	spin_unlock_irqrestore(&q->lock, flags);
	return timeout;
}

extern "C" void interruptible_sleep_on(wait_queue_head_t *q)
{
	sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

extern "C" long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
	return sleep_on_common(q, TASK_INTERRUPTIBLE, timeout);
}

extern "C" void sleep_on(wait_queue_head_t *q) { sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

extern "C" long sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
	return sleep_on_common(q, TASK_UNINTERRUPTIBLE, timeout);
}
