// Asynchronous start-up work. Requests are numbered in order; a manager
// thread "async/mgr" sizes a pool of workers "async/%i" to the backlog, and
// idle workers leave after a second. Ordering exists only through the
// synchronize calls, which wait until the lowest cookie still queued or
// running in a domain reaches the one asked for.
#include "vorix/async.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/ktime.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/wait.h"

#define MAX_THREADS 256
// Compared against entry_count without async_lock, so it is a threshold and not an exact bound:
// with 32768 counted a request is still queued, with 32769 it runs in the caller.
#define MAX_WORK 32768

struct async_entry {
	list_head list;
	async_cookie_t cookie;
	async_func_ptr *func;
	void *data;
	list_head *running;
};

static async_cookie_t next_cookie = 1;
static LIST_HEAD(async_pending);
// The domain of callers that name none. Both lists stay in ascending cookie order: numbering and
// queueing share one hold of async_lock, and so do taking the head of async_pending and appending
// it to a running list.
static LIST_HEAD(async_running);
static DEFINE_SPINLOCK(async_lock);
static DECLARE_WAIT_QUEUE_HEAD(async_new);
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static atomic_t entry_count;
static atomic_t thread_count;
static int async_enabled;

static bool async_debug(void) { return initcall_debug && system_state == SYSTEM_BOOTING; }

// The lowest cookie still in progress in the domain; the lock is held.
static async_cookie_t __lowest_in_progress(list_head *running)
{
	// Entries leave the shared queue in cookie order, so one running in this domain is lower than
	// those of the domain still queued. With 5 running and 7 queued the answer is 5; with neither
	// it is next_cookie, above every cookie given out.
	if (!list_empty(running))
		return list_first_entry(running, async_entry, list)->cookie;
	async_entry *entry;
	list_for_each_entry(entry, &async_pending, list)
	{
		if (entry->running == running)
			return entry->cookie;
	}
	return next_cookie;
}

static async_cookie_t lowest_in_progress(list_head *running)
{
	unsigned long flags;

	spin_lock_irqsave(&async_lock, flags);
	async_cookie_t ret = __lowest_in_progress(running);
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

static void run_one_entry(void)
{
	unsigned long flags;
	s64 calltime = 0;

	spin_lock_irqsave(&async_lock, flags);
	if (list_empty(&async_pending)) {
		spin_unlock_irqrestore(&async_lock, flags);
		return;
	}
	async_entry *entry = list_first_entry(&async_pending, async_entry, list);
	// The entry passes from one list to the other under a single hold of the lock, so a waiter
	// sees it in progress until the list_del after the call.
	list_move_tail(&entry->list, entry->running);
	spin_unlock_irqrestore(&async_lock, flags);

	if (async_debug()) {
		printk("calling  %lli_%pF @ %i\n", (long long)entry->cookie, (void *)entry->func,
		       current->pid);
		calltime = ktime_get_ns();
	}
	entry->func(entry->data, entry->cookie);
	if (async_debug()) {
		// The shift by 10 below divides by 1024, so the printed figure is near microseconds:
		// 5000000 ns prints as 4882.
		s64 delta = ktime_get_ns() - calltime;
		printk("initcall %lli_%pF returned 0 after %lld usecs\n", (long long)entry->cookie,
		       (void *)entry->func, (long long)(delta >> 10));
	}

	spin_lock_irqsave(&async_lock, flags);
	list_del(&entry->list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);
	wake_up(&async_done);
}

static async_cookie_t __async_schedule(async_func_ptr *ptr, void *data, list_head *running)
{
	unsigned long flags;
	async_cookie_t newcookie;

	async_entry *entry = (async_entry *)kzalloc(sizeof(async_entry), GFP_ATOMIC);
	if (!entry || !async_enabled || atomic_read(&entry_count) > MAX_WORK) {
		// Without memory, before the manager is up or above MAX_WORK, the work runs here in the
		// caller. The cookie still comes from the common sequence, but no list holds the entry, so
		// synchronize calls in other threads do not see it.
		kfree(entry);
		spin_lock_irqsave(&async_lock, flags);
		newcookie = next_cookie++;
		spin_unlock_irqrestore(&async_lock, flags);
		ptr(data, newcookie);
		return newcookie;
	}
	entry->func = ptr;
	entry->data = data;
	entry->running = running;

	spin_lock_irqsave(&async_lock, flags);
	newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->list, &async_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);
	wake_up(&async_new);
	return newcookie;
}

extern "C" {
async_cookie_t async_schedule(async_func_ptr *ptr, void *data) { return __async_schedule(ptr, data, &async_running); }
async_cookie_t async_schedule_domain(async_func_ptr *ptr, void *data, list_head *running)
{
	return __async_schedule(ptr, data, running);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, list_head *running)
{
	s64 starttime = 0;

	if (async_debug()) {
		printk("async_waiting @ %i\n", current->pid);
		starttime = ktime_get_ns();
	}
	// Work with the given cookie itself is not waited for: with 5 and 7 outstanding, waiting for 7
	// ends once 5 is gone. A function may therefore wait on its own cookie, but with a higher one
	// in its own domain it would wait for itself.
	wait_event(async_done, lowest_in_progress(running) >= cookie);
	if (async_debug()) {
		s64 delta = ktime_get_ns() - starttime;
		printk("async_continuing @ %i after %lli usec\n", current->pid, (long long)(delta >> 10));
	}
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_running); }

void async_synchronize_full_domain(list_head *list) { async_synchronize_cookie_domain(next_cookie, list); }

void async_synchronize_full(void)
{
	do {
		// async_pending is shared by all domains, so another domain's queued entries keep the loop
		// going, while those on another domain's running list do not.
		async_synchronize_cookie(next_cookie);
	} while (!list_empty(&async_running) || !list_empty(&async_pending));
}
}

static int async_thread(void *)
{
	DECLARE_WAITQUEUE(wq, current);

	add_wait_queue(&async_new, &wq);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		// Read without the lock; if another worker takes the entry first, run_one_entry finds the
		// list empty and returns.
		if (!list_empty(&async_pending)) {
			__set_current_state(TASK_RUNNING);
			run_one_entry();
			continue;
		}
		// An idle second ends the worker, unless work came just then.
		if (!schedule_timeout(HZ)) {
			atomic_dec(&thread_count);
			smp_wmb();
			if (list_empty(&async_pending))
				break;
			atomic_inc(&thread_count);
		}
	}
	remove_wait_queue(&async_new, &wq);
	__set_current_state(TASK_RUNNING);
	return 0;
}

static int async_manager_thread(void *)
{
	DECLARE_WAITQUEUE(wq, current);

	add_wait_queue(&async_new, &wq);
	while (!kthread_should_stop()) {
		// The state is set before the counts are read, so a wake-up arriving between the reads and
		// schedule is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		int tc = atomic_read(&thread_count);
		smp_rmb();
		int ec = atomic_read(&entry_count);
		while (tc < ec && tc < MAX_THREADS) {
			task_struct *t = kthread_create(async_thread, nullptr, "async/%i", tc);
			if (IS_ERR(t)) {
				msleep(100);
				continue;
			}
			wake_up_process(t);
			atomic_inc(&thread_count);
			tc++;
		}
		schedule();
	}
	remove_wait_queue(&async_new, &wq);
	return 0;
}

extern "C" int __init async_init(void)
{
	task_struct *t = kthread_create(async_manager_thread, nullptr, "async/mgr");
	if (!IS_ERR(t))
		wake_up_process(t);
	// Stays 0 until this point of start-up, and for good if the manager could not be made;
	// requests then run in their callers.
	async_enabled = !IS_ERR(t);
	WARN_ON_AT(!async_enabled, "kernel/async", 393);
	return 0;
}
core_initcall(async_init);
