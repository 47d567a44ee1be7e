#pragma once
// Workqueues: work items run later in process context by worker threads,
// one per online processor ("%s/%d") or a single unbound one ("%s"). The
// kernel-global queue "events" serves schedule_work and its friends.
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/timer.h"

struct work_item;
struct workqueue;
typedef void (*work_func_t)(work_item *work);

// Bit 0 of data: queued or armed and not yet run. The bits above the two
// flag bits point at the per-processor record it was last queued on.
#define WORK_STRUCT_PENDING 0
#define WORK_STRUCT_FLAG_MASK 3UL
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)

struct work_item {
	atomic_long_t data;
	list_head link;		/* empty when on no list */
	work_func_t func;
};
typedef work_item work_struct;

struct delayed_work {
	work_item work;
	timer_list timer;
};

struct execute_work {
	work_item work;
};

#define __WORK_INITIALIZER(n, f) {{0}, LIST_HEAD_INIT((n).link), (f)}
#define DECLARE_WORK(n, f) work_item n = __WORK_INITIALIZER(n, f)
#define __DELAYED_WORK_INITIALIZER(n, f) \
	{__WORK_INITIALIZER((n).work, (f)), TIMER_INITIALIZER(nullptr, 0, 0)}
#define DECLARE_DELAYED_WORK(n, f) delayed_work n = __DELAYED_WORK_INITIALIZER(n, f)

static inline unsigned long *work_data_bits(work_item *work) { return (unsigned long *)&work->data.counter; }
static inline bool work_pending(work_item *work) { return test_bit(WORK_STRUCT_PENDING, work_data_bits(work)); }
static inline bool delayed_work_pending(delayed_work *w) { return work_pending(&w->work); }
static inline void work_clear_pending(work_item *work) { clear_bit(WORK_STRUCT_PENDING, work_data_bits(work)); }

static inline void INIT_WORK(work_item *work, work_func_t func)
{
	atomic64_set(&work->data, 0);
	INIT_LIST_HEAD(&work->link);
	work->func = func;
}
static inline void INIT_DELAYED_WORK(delayed_work *work, work_func_t func)
{
	INIT_WORK(&work->work, func);
	init_timer(&work->timer);
}
static inline void INIT_DELAYED_WORK_DEFERRABLE(delayed_work *work, work_func_t func)
{
	INIT_WORK(&work->work, func);
	init_timer_deferrable(&work->timer);
}

__BEGIN_C
// Process context. The queue, or null when memory or a thread could not
// be had. key and key_name have no effect.
workqueue *__create_workqueue_key(const char *name, int singlethread, int freezeable, int rt, void *key,
				  const char *key_name);
void destroy_workqueue(workqueue *wq);

// 1 if the item was queued, 0 if it was already pending. Any context.
int queue_work(workqueue *wq, work_item *work);
int queue_work_on(int cpu, workqueue *wq, work_item *work);
// cpu -1: the timer goes on this processor's wheel.
int queue_delayed_work(workqueue *wq, delayed_work *work, unsigned long delay);
int queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *work, unsigned long delay);
int schedule_work(work_item *work);
int schedule_work_on(int cpu, work_item *work);
int schedule_delayed_work(delayed_work *work, unsigned long delay);
int schedule_delayed_work_on(int cpu, delayed_work *work, unsigned long delay);

// May sleep: every item queued before the call has run.
void flush_workqueue(workqueue *wq);
void flush_scheduled_work(void);
// 1 if it waited for the item.
int flush_work(work_item *work);
void flush_delayed_work(delayed_work *work);
// Afterwards the item is neither pending nor running; 1 if it was pending.
int cancel_work_sync(work_item *work);
int cancel_delayed_work_sync(delayed_work *work);
__END_C

// Stops a delayed work whose timer has not fired yet, without waiting: a
// work that is already queued or running goes on. Any context, including
// the work itself. Returns 1 when the timer was stopped.
static inline int cancel_delayed_work(delayed_work *work)
{
	int ret = del_timer(&work->timer);
	if (ret)
		work_clear_pending(&work->work);
	return ret;
}

__BEGIN_C

// 0 or -ENOMEM; func runs on every online processor before it returns.
[[nodiscard]] int schedule_on_each_cpu(work_func_t func);
// 0 if fn ran at once, 1 if it was deferred (interrupt context).
int execute_in_process_context(work_func_t fn, execute_work *ew);
// fn(arg) in a thread bound to cpu: its result or a thread-creation error.
[[nodiscard]] long work_on_cpu(unsigned int cpu, long (*fn)(void *), void *arg);
int keventd_up(void);
int current_is_keventd(void);
int set_workqueue_thread_prio(workqueue *wq, int cpu, int policy, int priority, int nice);
int set_workqueue_prio(workqueue *wq, int policy, int priority, int nice);
void init_workqueues(void);
__END_C

#define create_workqueue(name) __create_workqueue_key((name), 0, 0, 0, nullptr, nullptr)
#define create_rt_workqueue(name) __create_workqueue_key((name), 0, 0, 1, nullptr, nullptr)
#define create_freezeable_workqueue(name) __create_workqueue_key((name), 1, 1, 0, nullptr, nullptr)
#define create_singlethread_workqueue(name) __create_workqueue_key((name), 1, 0, 0, nullptr, nullptr)
