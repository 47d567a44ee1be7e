// Workqueues. Each queue has a record per processor with its item list
// and worker thread (or one record and one unbound thread for a
// single-thread queue). The pending bit of an item decides who may queue
// it; everything else is guarded by the record's lock. Flushing and
// cancelling wait on barrier items queued behind or ahead of the items
// concerned.
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/hardirq.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/kthread.h"
#include "vorix/notifier.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

// Runs functions later in worker threads. Queueing sets an item's pending bit, stores the record
// in its data word, links it into that record's list and wakes the worker, which unlinks items
// from the front, clears the bit and calls the function with the lock dropped. Delayed items join
// this path when their timer fires. Flushing queues an on-stack item whose function signals a
// completion; cancelling takes over the pending bit, then waits out a function still running. A
// hotplug notifier creates, starts and stops the per-processor threads.
struct cpu_workqueue {
	spinlock_t lock;
	list_head items __guarded_by(lock);
	wait_queue_head_t work_waiters;
	// The item whose function is being run, or null. It has left the list by then, so flushing and
	// cancelling look here too.
	work_item *running_item __guarded_by(lock);
	workqueue *queue;
	task_struct *thread;
} __aligned(64);

struct workqueue {
	cpu_workqueue *per_cpu_queues;	/* NR_CPUS records, 64-byte aligned */
	// Linked into workqueues for a per-processor queue; a single-thread queue leaves it pointing
	// at itself, so destroy_workqueue can unlink either kind.
	list_head list;
	// The caller's pointer, not a copy: hotplug formats thread names from it later, so the string
	// must outlive the queue.
	const char *name;
	int single_thread;
	int freezable;
	int realtime;
	void *per_cpu_mem;		/* what per_cpu_queues was carved from */
};

struct wq_barrier {
	work_item work;
	completion done;
};

static DEFINE_SPINLOCK(workqueue_lock);
static LIST_HEAD(workqueues);
// Processors whose records are flushed and cleaned up. A bit is set before the threads are created
// and cleared after they are gone, so it also covers a processor on its way up or down.
static cpumask_t cpu_populated_map;
static cpumask_t cpu_singlethread_map;
static int singlethread_cpu;

extern "C" {
workqueue *keventd_wq;
// The freezer's side of a worker thread.
void set_freezable(void);
bool freezing(task_struct *p);
bool try_to_freeze(void);
void dump_stack(void);
}

static inline bool is_wq_single_threaded(const workqueue *wq) { return wq->single_thread; }

static const cpumask *wq_cpu_map(const workqueue *wq)
{
	return is_wq_single_threaded(wq) ? &cpu_singlethread_map : &cpu_populated_map;
}

static cpu_workqueue *wq_per_cpu(workqueue *wq, int cpu)
{
	if (unlikely(is_wq_single_threaded(wq)))
		cpu = singlethread_cpu;
	return &wq->per_cpu_queues[cpu];
}

// The data word holds the record pointer and the flags together; the 64-byte alignment of records
// keeps the pointer's low bits free.
static inline cpu_workqueue *get_wq_data(work_item *work)
{
	return (cpu_workqueue *)((unsigned long)atomic64_read(&work->data) & WORK_STRUCT_WQ_DATA_MASK);
}

static inline void set_wq_data(work_item *work, cpu_workqueue *cwq)
{
	// A plain store, not an atomic update, so the caller must own the pending bit. The old pointer
	// is replaced and the flags are kept.
	unsigned long n = (unsigned long)cwq | (1UL << WORK_STRUCT_PENDING);
	n |= (unsigned long)atomic64_read(&work->data) & WORK_STRUCT_FLAG_MASK;
	atomic64_set(&work->data, (long)n);
}

static void insert_work(cpu_workqueue *cwq, work_item *work, list_head *head)
{
	if (unlikely(!work_pending(work)))
		BUG_AT("kernel/workqueue", 118);
	set_wq_data(work, cwq);
	// The record pointer is visible before the item is on the list.
	smp_wmb();
	// Inserts before head: the list head itself puts the item last, the first entry puts it in
	// front.
	list_add_tail(&work->link, head);
	wake_up(&cwq->work_waiters);
}

static void __queue_work(cpu_workqueue *cwq, work_item *work)
{
	unsigned long flags;

	spin_lock_irqsave(&cwq->lock, flags);
	insert_work(cwq, work, &cwq->items);
	spin_unlock_irqrestore(&cwq->lock, flags);
}

// The timer may fire on another processor than the one that armed it, so just the queue is taken
// from the stored record; the item goes to the record of the processor running the timer.
static void delayed_work_timer_fn(unsigned long data)
{
	delayed_work *dwork = (delayed_work *)data;
	cpu_workqueue *cwq = get_wq_data(&dwork->work);

	__queue_work(wq_per_cpu(cwq->queue, smp_processor_id()), &dwork->work);
}

extern "C" {
int queue_work_on(int cpu, workqueue *wq, work_item *work)
{
	// Whoever turns the bit from 0 to 1 may queue the item. A second caller gets 0, and the run
	// already pending serves both.
	if (test_and_set_bit(WORK_STRUCT_PENDING, work_data_bits(work)))
		return 0;
	if (unlikely(!list_empty(&work->link)))
		BUG_AT("kernel/workqueue", 195);
	__queue_work(wq_per_cpu(wq, cpu), work);
	return 1;
}

int queue_work(workqueue *wq, work_item *work) { return queue_work_on(smp_processor_id(), wq, work); }

int queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
	timer_list *timer = &dwork->timer;
	work_item *work = &dwork->work;

	if (test_and_set_bit(WORK_STRUCT_PENDING, work_data_bits(work)))
		return 0;
	if (unlikely(timer_pending(timer)))
		BUG_AT("kernel/workqueue", 247);
	if (unlikely(!list_empty(&work->link)))
		BUG_AT("kernel/workqueue", 248);

	if (timer_stats_active && !timer->start_site) {
		timer->start_site = __builtin_return_address(0);
		memcpy(timer->start_comm, current->comm, TASK_COMM_LEN);
		timer->start_pid = current->pid;
	}
	// The timer function finds the queue through the record.
	set_wq_data(work, wq_per_cpu(wq, raw_smp_processor_id()));
	timer->expires = jiffies + delay;
	timer->data = (unsigned long)dwork;
	timer->function = delayed_work_timer_fn;
	if (unlikely(cpu >= 0))
		add_timer_on(timer, cpu);
	else
		add_timer(timer);
	return 1;
}

int queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay)
{
	// No timer for a zero delay: the item is queued at once.
	if (delay == 0)
		return queue_work(wq, &dwork->work);
	return queue_delayed_work_on(-1, wq, dwork, delay);
}
}

static void run_workqueue(cpu_workqueue *cwq)
{
	spin_lock_irq(&cwq->lock);
	while (!list_empty(&cwq->items)) {
		work_item *work = list_first_entry(&cwq->items, work_item, link);
		// Read before the call: the function may free its item, so work is not touched after f
		// returns.
		work_func_t f = work->func;

		// Set in the same locked section that unlinks the item, so a flusher finds it either
		// listed or running, with no gap between.
		cwq->running_item = work;
		list_del_init(cwq->items.next);
		spin_unlock_irq(&cwq->lock);

		if (unlikely(get_wq_data(work) != cwq))
			BUG_AT("kernel/workqueue", 291);
		// Cleared before the call, so the item can be queued again while it runs; such a request
		// leads to another run instead of being lost.
		work_clear_pending(work);
		f(work);

		// A raised preempt count would carry over into the next item; the report names the
		// function that left it.
		if (unlikely((preempt_count() & ~PREEMPT_ACTIVE) != 0)) {
			char sym[KSYM_SYMBOL_LEN];
			printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n", current->comm,
			       preempt_count(), current->pid);
			printk(KERN_ERR "    last function: ");
			(void)sprint_symbol(sym, (unsigned long)f);
			printk("%s\n", sym);
			dump_stack();
		}

		spin_lock_irq(&cwq->lock);
		cwq->running_item = nullptr;
	}
	spin_unlock_irq(&cwq->lock);
}

static int worker_thread(void *__cwq)
{
	cpu_workqueue *cwq = (cpu_workqueue *)__cwq;
	DEFINE_WAIT(wait);

	if (cwq->queue->freezable)
		set_freezable();

	for (;;) {
		// Joins the wait queue before testing the list: an item added after the test finds the
		// thread there and wakes it.
		prepare_to_wait(&cwq->work_waiters, &wait, TASK_INTERRUPTIBLE);
		if (!freezing(current) && !kthread_should_stop() && list_empty(&cwq->items))
			schedule();
		finish_wait(&cwq->work_waiters, &wait);

		(void)try_to_freeze();
		// Once a stop is requested, items still listed are not run, which is why
		// cleanup_workqueue_thread flushes first.
		if (kthread_should_stop())
			break;
		run_workqueue(cwq);
	}
	return 0;
}

static void wq_barrier_func(work_item *work)
{
	wq_barrier *barr = container_of(work, wq_barrier, work);
	complete(&barr->done);
}

// Queued before head, with the record's lock held.
static void insert_wq_barrier(cpu_workqueue *cwq, wq_barrier *barr, list_head *head)
{
	INIT_WORK(&barr->work, wq_barrier_func);
	// insert_work insists on the bit. The item is still private to this thread, so the non-atomic
	// form will do.
	__set_bit(WORK_STRUCT_PENDING, work_data_bits(&barr->work));
	init_completion(&barr->done);
	insert_work(cwq, &barr->work, head);
}

// Waits for what is queued or running now, not for items queued behind the barrier. Returns 1 if
// it had to wait.
static int flush_cpu_workqueue(cpu_workqueue *cwq)
{
	int active = 0;
	wq_barrier barr;

	// A worker flushing its own record would wait for a barrier that it alone can run.
	WARN_ON_AT(cwq->thread == current, "kernel/workqueue", 370);

	spin_lock_irq(&cwq->lock);
	if (!list_empty(&cwq->items) || cwq->running_item) {
		insert_wq_barrier(cwq, &barr, &cwq->items);
		active = 1;
	}
	spin_unlock_irq(&cwq->lock);
	if (active)
		wait_for_completion(&barr.done);
	return active;
}

extern "C" {
void flush_workqueue(workqueue *wq)
{
	int cpu;

	__might_sleep("kernel/workqueue", 403, 0);
	for_each_cpu(cpu, wq_cpu_map(wq))
		(void)flush_cpu_workqueue(&wq->per_cpu_queues[cpu]);
}

// Waits for the item on the record it was last queued to. A run still going on from an earlier
// queueing to another record is not covered. Returns 0 if there was nothing to wait for.
int flush_work(work_item *work)
{
	wq_barrier barr;
	list_head *prev;

	__might_sleep("kernel/workqueue", 427, 0);
	cpu_workqueue *cwq = get_wq_data(work);
	if (!cwq)
		return 0;

	spin_lock_irq(&cwq->lock);
	if (!list_empty(&work->link)) {
		// Queued again elsewhere meanwhile: not ours to wait for.
		smp_rmb();
		if (unlikely(cwq != get_wq_data(work)))
			goto already_gone;
		prev = &work->link;
	} else {
		if (cwq->running_item != work)
			goto already_gone;
		prev = &cwq->items;
	}
	// For a listed item the barrier lands directly behind it: flushing B in A, B, C gives A, B,
	// barrier, C. For a running item prev is the list head, so the barrier goes ahead of
	// everything waiting.
	insert_wq_barrier(cwq, &barr, prev->next);
	spin_unlock_irq(&cwq->lock);
	wait_for_completion(&barr.done);
	return 1;
already_gone:
	spin_unlock_irq(&cwq->lock);
	return 0;
}

// Cuts the delay short: a timer still pending is removed and the item queued at once. The pending
// bit was set when the timer was armed, so __queue_work is called directly.
void flush_delayed_work(delayed_work *dwork)
{
	if (del_timer_sync(&dwork->timer))
		__queue_work(wq_per_cpu(get_wq_data(&dwork->work)->queue, smp_processor_id()), &dwork->work);
	(void)flush_work(&dwork->work);
}
}

// 1: taken off its list; 0: it was idle and is ours now; -1: someone is
// queueing it right now.
static int try_to_grab_pending(work_item *work)
{
	int ret = -1;

	if (!test_and_set_bit(WORK_STRUCT_PENDING, work_data_bits(work)))
		return 0;
	cpu_workqueue *cwq = get_wq_data(work);
	// The bit is held but no record is noted, for instance by a queue_work_on that has not reached
	// insert_work; the caller tries again.
	if (!cwq)
		return ret;

	spin_lock_irq(&cwq->lock);
	if (!list_empty(&work->link)) {
		smp_rmb();
		// If the item moved to another record before we got this lock, the lock does not cover its
		// link. Otherwise it is unlinked with the pending bit still set, and the bit passes to the
		// caller.
		if (cwq == get_wq_data(work)) {
			list_del_init(&work->link);
			ret = 1;
		}
	}
	spin_unlock_irq(&cwq->lock);
	return ret;
}

// The barrier goes ahead of the waiting items, so the wait covers the running function and not the
// unrelated work behind it.
static void wait_on_cpu_work(cpu_workqueue *cwq, work_item *work)
{
	wq_barrier barr;
	int running = 0;

	spin_lock_irq(&cwq->lock);
	if (unlikely(cwq->running_item == work)) {
		insert_wq_barrier(cwq, &barr, cwq->items.next);
		running = 1;
	}
	spin_unlock_irq(&cwq->lock);
	if (unlikely(running))
		wait_for_completion(&barr.done);
}

// The item can be running on one processor while its data word names another's record, so each
// record in the queue's map is checked.
static void wait_on_work(work_item *work)
{
	int cpu;

	__might_sleep("kernel/workqueue", 525, 0);
	cpu_workqueue *cwq = get_wq_data(work);
	if (!cwq)
		return;
	workqueue *wq = cwq->queue;
	for_each_cpu(cpu, wq_cpu_map(wq))
		wait_on_cpu_work(&wq->per_cpu_queues[cpu], work);
}

// Holding the pending bit keeps others, the item's own function included, from queueing it during
// the wait. Deleting an armed timer hands over the bit set at arming. Returns nonzero if a pending
// run was cancelled.
static int __cancel_work_timer(work_item *work, timer_list *timer)
{
	int ret;

	do {
		ret = (timer && likely(del_timer(timer)));
		if (!ret)
			ret = try_to_grab_pending(work);
		wait_on_work(work);
	} while (unlikely(ret < 0));

	work_clear_pending(work);
	return ret;
}

extern "C" {
int cancel_work_sync(work_item *work) { return __cancel_work_timer(work, nullptr); }
int cancel_delayed_work_sync(delayed_work *dwork) { return __cancel_work_timer(&dwork->work, &dwork->timer); }

int schedule_work(work_item *work) { return queue_work(keventd_wq, work); }
int schedule_work_on(int cpu, work_item *work) { return queue_work_on(cpu, keventd_wq, work); }
int schedule_delayed_work(delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(keventd_wq, dwork, delay);
}
int schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, keventd_wq, dwork, delay);
}
void flush_scheduled_work(void) { flush_workqueue(keventd_wq); }

int keventd_up(void) { return keventd_wq != nullptr; }

// A worker is bound to its processor, so a true answer cannot go stale by migration.
int current_is_keventd(void)
{
	if (unlikely(!keventd_wq))
		BUG_AT("kernel/workqueue", 770);
	return current == wq_per_cpu(keventd_wq, raw_smp_processor_id())->thread;
}

int schedule_on_each_cpu(work_func_t func)
{
	int orig = -1;

	work_item *works = (work_item *)kzalloc(sizeof(work_item) * NR_CPUS, GFP_KERNEL);
	if (!works)
		return -ENOMEM;

	// Keeps the set of online processors the same for queueing and flushing.
	get_online_cpus();
	// Queued behind ourselves it would never run: do it here.
	if (current_is_keventd())
		orig = raw_smp_processor_id();
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		INIT_WORK(&works[cpu], func);
		if ((int)cpu != orig)
			(void)schedule_work_on((int)cpu, &works[cpu]);
	}
	if (orig >= 0)
		func(&works[orig]);
	// The array may be freed only after the queued items have finished.
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu))
			(void)flush_work(&works[cpu]);
	put_online_cpus();
	kfree(works);
	return 0;
}

// Returns 0 if fn has already run and 1 if it was queued; in that case ew must stay valid until
// the worker gets to it.
int execute_in_process_context(work_func_t fn, execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	(void)schedule_work(&ew->work);
	return 1;
}
}

struct work_for_cpu {
	completion done;
	long (*fn)(void *);
	void *arg;
	long ret;
};

static int do_work_for_cpu(void *_wfc)
{
	work_for_cpu *wfc = (work_for_cpu *)_wfc;
	wfc->ret = wfc->fn(wfc->arg);
	// The last access to wfc, which lives on the waiter's stack and may vanish once the waiter
	// wakes.
	complete(&wfc->done);
	return 0;
}

extern "C" long work_on_cpu(unsigned int cpu, long (*fn)(void *), void *arg)
{
	work_for_cpu wfc;

	init_completion(&wfc.done);
	wfc.fn = fn;
	wfc.arg = arg;
	wfc.ret = 0;
	task_struct *sub_thread = kthread_create(do_work_for_cpu, &wfc, "work_for_cpu");
	if (IS_ERR(sub_thread))
		return PTR_ERR(sub_thread);
	// Bound before the first wakeup, so fn does not start on another processor.
	kthread_bind(sub_thread, cpu);
	wake_up_process(sub_thread);
	wait_for_completion(&wfc.done);
	return wfc.ret;
}

static cpu_workqueue *init_cpu_workqueue(workqueue *wq, int cpu)
{
	cpu_workqueue *cwq = &wq->per_cpu_queues[cpu];

	cwq->queue = wq;
	spin_lock_init(&cwq->lock);
	INIT_LIST_HEAD(&cwq->items);
	init_waitqueue_head(&cwq->work_waiters);
	return cwq;
}

static int create_workqueue_thread(cpu_workqueue *cwq, int cpu)
{
	workqueue *wq = cwq->queue;
	task_struct *p;

	if (is_wq_single_threaded(wq))
		p = kthread_create(worker_thread, cwq, "%s", wq->name);
	else
		p = kthread_create(worker_thread, cwq, "%s/%d", wq->name, cpu);
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	if (wq->realtime) {
		sched_param param = {.sched_priority = MAX_RT_PRIO - 1};
		(void)sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
	}
	cwq->thread = p;
	return 0;
}

// A negative cpu leaves the thread unbound, as for a single-thread queue or a processor that did
// not come up.
static void start_workqueue_thread(cpu_workqueue *cwq, int cpu)
{
	task_struct *p = cwq->thread;

	if (p) {
		if (cpu >= 0)
			kthread_bind(p, (unsigned)cpu);
		wake_up_process(p);
	}
}

static void cleanup_workqueue_thread(cpu_workqueue *cwq)
{
	if (!cwq->thread)
		return;
	(void)flush_cpu_workqueue(cwq);
	(void)kthread_stop(cwq->thread);
	cwq->thread = nullptr;
}

extern "C" {
workqueue *__create_workqueue_key(const char *name, int singlethread, int freezeable, int rt, void *,
				  const char *)
{
	int err = 0;

	workqueue *wq = (workqueue *)kzalloc(sizeof(*wq), GFP_KERNEL);
	if (!wq)
		return nullptr;
	// The 63 spare bytes leave room to round up to 64: memory at 0x1010 gives records from 0x1040.
	wq->per_cpu_mem = kzalloc(sizeof(cpu_workqueue) * NR_CPUS + 63, GFP_KERNEL);
	if (!wq->per_cpu_mem) {
		kfree(wq);
		return nullptr;
	}
	wq->per_cpu_queues = (cpu_workqueue *)(((unsigned long)wq->per_cpu_mem + 63) & ~63UL);
	wq->name = name;
	wq->single_thread = singlethread;
	wq->freezable = freezeable;
	wq->realtime = rt;
	INIT_LIST_HEAD(&wq->list);

	if (singlethread) {
		cpu_workqueue *cwq = init_cpu_workqueue(wq, singlethread_cpu);
		err = create_workqueue_thread(cwq, singlethread_cpu);
		start_workqueue_thread(cwq, -1);
	} else {
		cpu_maps_update_begin();
		spin_lock(&workqueue_lock);
		list_add(&wq->list, &workqueues);
		spin_unlock(&workqueue_lock);
		// Records are set up for each possible processor, even after an error, since hotplug and
		// destroy_workqueue may use them; threads are made for online processors until one fails.
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
			if (!cpu_possible(cpu))
				continue;
			cpu_workqueue *cwq = init_cpu_workqueue(wq, (int)cpu);
			if (err || !cpu_online(cpu))
				continue;
			err = create_workqueue_thread(cwq, (int)cpu);
			start_workqueue_thread(cwq, (int)cpu);
		}
		cpu_maps_update_done();
	}

	if (err) {
		destroy_workqueue(wq);
		wq = nullptr;
	}
	return wq;
}

// Listed work is flushed, not dropped. Nobody may queue to it any more, as the records are freed
// here.
void destroy_workqueue(workqueue *wq)
{
	int cpu;

	cpu_maps_update_begin();
	spin_lock(&workqueue_lock);
	list_del(&wq->list);
	spin_unlock(&workqueue_lock);
	for_each_cpu(cpu, wq_cpu_map(wq))
		cleanup_workqueue_thread(&wq->per_cpu_queues[cpu]);
	cpu_maps_update_done();

	kfree(wq->per_cpu_mem);
	kfree(wq);
}

int set_workqueue_thread_prio(workqueue *wq, int cpu, int policy, int priority, int nice)
{
	sched_param param = {.sched_priority = priority};
	cpu_workqueue *cwq = wq_per_cpu(wq, cpu);
	unsigned long flags;

	spin_lock_irqsave(&cwq->lock, flags);
	task_struct *p = cwq->thread;
	spin_unlock_irqrestore(&cwq->lock, flags);
	if (!p)
		return 0;

	set_user_nice(p, nice);
	int ret = sched_setscheduler(p, policy, &param);
	WARN_ON_AT(ret, "kernel/workqueue", 947);
	return 0;
}

int set_workqueue_prio(workqueue *wq, int policy, int priority, int nice)
{
	get_online_cpus();
	spin_lock(&workqueue_lock);
	if (is_wq_single_threaded(wq)) {
		(void)set_workqueue_thread_prio(wq, 0, policy, priority, nice);
	} else {
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_online(cpu))
				(void)set_workqueue_thread_prio(wq, (int)cpu, policy, priority, nice);
	}
	spin_unlock(&workqueue_lock);
	put_online_cpus();
	return 0;
}
}

// Threads follow the hotplug steps: created at CPU_UP_PREPARE, bound and started at CPU_ONLINE,
// flushed and stopped at CPU_UP_CANCELED or CPU_POST_DEAD.
static int workqueue_cpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	int ret = NOTIFY_OK;
	workqueue *wq;

	action &= ~CPU_TASKS_FROZEN;
	if (action == CPU_UP_PREPARE)
		cpumask_set_cpu((unsigned)cpu, &cpu_populated_map);
undo:
	list_for_each_entry(wq, &workqueues, list)
	{
		cpu_workqueue *cwq = &wq->per_cpu_queues[cpu];

		switch (action) {
		case CPU_UP_PREPARE:
			if (!create_workqueue_thread(cwq, cpu))
				break;
			printk(KERN_ERR "workqueue [%s] for %i failed\n", wq->name, cpu);
			// One failure undoes the step for the whole list: the walk restarts as a cancel, which
			// removes the threads already made and passes over records without one.
			action = CPU_UP_CANCELED;
			ret = NOTIFY_BAD;
			goto undo;
		case CPU_ONLINE:
			start_workqueue_thread(cwq, cpu);
			break;
		case CPU_UP_CANCELED:
			// Woken unbound, since the processor did not come up; cleanup needs a thread that can
			// run.
			start_workqueue_thread(cwq, -1);
			cleanup_workqueue_thread(cwq);
			break;
		case CPU_POST_DEAD:
			cleanup_workqueue_thread(cwq);
			break;
		default:
			break;
		}
	}
	if (action == CPU_UP_CANCELED || action == CPU_POST_DEAD)
		cpumask_clear_cpu((unsigned)cpu, &cpu_populated_map);
	return ret;
}

static notifier_block workqueue_cpu_nb = {
	.notifier_call = workqueue_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

extern "C" void __init init_workqueues(void)
{
	// The notifier reports later changes, so processors already online are entered here.
	cpumask_clear(&cpu_populated_map);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			cpumask_set_cpu(cpu, &cpu_populated_map);
	// The lowest possible processor. It picks the record of single-thread queues and does not bind
	// their worker.
	singlethread_cpu = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (cpu_possible(cpu)) {
			singlethread_cpu = (int)cpu;
			break;
		}
	}
	cpumask_clear(&cpu_singlethread_map);
	cpumask_set_cpu((unsigned)singlethread_cpu, &cpu_singlethread_map);
	(void)register_cpu_notifier(&workqueue_cpu_nb);
	keventd_wq = create_workqueue("events");
	if (unlikely(!keventd_wq))
		BUG_AT("kernel/workqueue", 1100);
	(void)set_workqueue_prio(keventd_wq, SCHED_FIFO, 1, -20);
}
