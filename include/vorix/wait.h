#pragma once
// Wait queues: where a task sleeps until another context says that
// something happened. Non-exclusive waiters queue at the head, exclusive
// ones at the tail, and wake-ups walk from head to tail. Bit waits sleep
// on one bit of a word through a hashed table of queues per memory zone.
#include "vorix/compiler.h"
#include "vorix/errno.h"
#include "vorix/list.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

struct task_struct;
struct wait_queue;
typedef int (*wait_queue_func_t)(wait_queue *wait, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue {
	unsigned int flags;
	void *private_;		/* normally the waiting task */
	wait_queue_func_t func;
	list_head task_list;	/* points at itself while on no queue */
};
typedef wait_queue wait_queue_t;

struct waitqueue_head {
	spinlock_t lock;
	list_head task_list __guarded_by(lock);
};
typedef waitqueue_head wait_queue_head_t;

struct wait_bit_key {
	void *flags;
	int bit_nr;
};

struct wait_bit_queue {
	wait_bit_key key;
	wait_queue wait;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__RAW_SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).task_list)}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define __WAIT_BIT_KEY_INITIALIZER(word, bit) {(word), (bit)}

__BEGIN_C
void __init_waitqueue_head(wait_queue_head_t *q);
int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
int wake_bit_function(wait_queue_t *wait, unsigned mode, int flags, void *key);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key);

// Wakes every non-exclusive waiter and nr_exclusive exclusive ones (0: all).
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
// The caller holds q's lock.
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode);
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key);
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);
// The common walk, caller holding q's lock.
void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int wake_flags,
		      void *key);

// Bit waits. action(word) sleeps and returns 0 to keep waiting or a code
// that abandons the wait.
wait_queue_head_t *bit_waitqueue(void *word, int bit);
void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit);
void wake_up_bit(void *word, int bit);
int __wait_on_bit(wait_queue_head_t *wq, wait_bit_queue *q, int (*action)(void *), unsigned mode);
int __wait_on_bit_lock(wait_queue_head_t *wq, wait_bit_queue *q, int (*action)(void *),
		       unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode);
int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode);

// The old sleeps; the timed ones return what schedule_timeout returned.
void sleep_on(wait_queue_head_t *q);
long sleep_on_timeout(wait_queue_head_t *q, long timeout);
void interruptible_sleep_on(wait_queue_head_t *q);
long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout);
__END_C

static inline void init_waitqueue_head(wait_queue_head_t *q) { __init_waitqueue_head(q); }
// True when someone waits on the queue (read without the lock).
// Unlocked: a waker may miss a waiter queueing meanwhile, which is safe
// only where the waiter tests its condition again once queued.
static inline bool waitqueue_active(const wait_queue_head_t *q) __no_lock_analysis { return !list_empty(&q->task_list); }
// Whether the head was set up; set once before any waiter comes.
static inline bool waitqueue_set_up(const wait_queue_head_t *q) __no_lock_analysis { return q->task_list.next != nullptr; }

static inline void init_waitqueue_entry(wait_queue_t *q, task_struct *p)
{
	q->flags = 0;
	q->private_ = p;
	q->func = default_wake_function;
	INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_func_entry(wait_queue_t *q, wait_queue_func_t func)
{
	q->flags = 0;
	q->private_ = nullptr;
	q->func = func;
	INIT_LIST_HEAD(&q->task_list);
}

static inline void __add_wait_queue(wait_queue_head_t *head, wait_queue_t *n)
{
	list_add(&n->task_list, &head->task_list);
}
static inline void __add_wait_queue_tail(wait_queue_head_t *head, wait_queue_t *n)
{
	list_add_tail(&n->task_list, &head->task_list);
}
static inline void __remove_wait_queue(wait_queue_head_t *head, wait_queue_t *old)
{
	list_del(&old->task_list);
}

// The bucket of a bit: the word's address and the bit, hashed by the
// 64-bit golden-ratio prime into a table of 2^bits queues.
#define GOLDEN_RATIO_PRIME_64 0x9e37fffffffc0001ULL
static inline unsigned long wait_bit_hash(const void *word, int bit, unsigned bits)
{
	unsigned long val = ((unsigned long)word << 6) | (unsigned long)bit;
	return (unsigned long)(((u64)val * GOLDEN_RATIO_PRIME_64) >> (64 - bits));
}

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, (void *)(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(m))

#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = {0, (tsk), default_wake_function, {nullptr, nullptr}}
#define DECLARE_WAITQUEUE_EXCLUSIVE(name, tsk) \
	wait_queue_t name = {WQ_FLAG_EXCLUSIVE, (tsk), default_wake_function, {nullptr, nullptr}}
#define DEFINE_WAIT_FUNC(name, function) \
	wait_queue_t name = {0, current, function, LIST_HEAD_INIT((name).task_list)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define DEFINE_WAIT_BIT(name, word, bit)                                       \
	wait_bit_queue name = {__WAIT_BIT_KEY_INITIALIZER(word, bit),          \
			       {0, current, wake_bit_function,                 \
				LIST_HEAD_INIT((name).wait.task_list)}}

// Sleeps in state until condition holds (re-tested after every wake-up).
#define __wait_event_state(wq, condition, state, ret)                          \
	do {                                                                   \
		DEFINE_WAIT(__wait);                                           \
		for (;;) {                                                     \
			prepare_to_wait(&(wq), &__wait, (state));              \
			if (condition)                                         \
				break;                                         \
			if (signal_pending_state((state), current)) {          \
				(ret) = -ERESTARTSYS;                          \
				break;                                         \
			}                                                      \
			schedule();                                            \
		}                                                              \
		finish_wait(&(wq), &__wait);                                   \
	} while (0)

#define wait_event(wq, condition)                                              \
	do {                                                                   \
		int __unused_ret = 0;                                          \
		if (condition)                                                 \
			break;                                                 \
		__wait_event_state(wq, condition, TASK_UNINTERRUPTIBLE, __unused_ret);            \
		(void)__unused_ret;                                            \
	} while (0)

// Sleeps uninterruptibly until condition holds or timeout jiffies pass:
// the jiffies left (at least 1 when it held), 0 on time-out.
#define wait_event_timeout(wq, condition, timeout)                             \
	({                                                                     \
		long __ret = (timeout);                                        \
		if (!(condition)) {                                            \
			DEFINE_WAIT(__wait);                                   \
			for (;;) {                                             \
				prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
				if (condition)                                 \
					break;                                 \
				__ret = schedule_timeout(__ret);               \
				if (!__ret)                                    \
					break;                                 \
			}                                                      \
			finish_wait(&(wq), &__wait);                           \
			if (!__ret && (condition))                             \
				__ret = 1;                                     \
		}                                                              \
		__ret;                                                         \
	})

#define wait_event_interruptible(wq, condition)                                \
	({                                                                     \
		int __ret = 0;                                                 \
		if (!(condition))                                              \
			__wait_event_state(wq, condition, TASK_INTERRUPTIBLE, __ret);           \
		__ret;                                                         \
	})
