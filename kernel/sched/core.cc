// The schedule core: run queues and their locking, queueing through the
// classes, the switch core with the context switch, the periodic tick and
// the small entry points built on schedule. The kernel is not preemptible:
// a task leaves the processor only inside schedule, which runs with
// interrupts disabled from entry to the end of the switch.
#include "asm/irqflags.h"
#include "asm/kdebug.h"
#include "asm/processor.h"
#include "asm/stacktrace.h"
#include "kernel/sched/internal.h"
#include "vorix/bottom_half.h"
#include "vorix/bug.h"
#include "vorix/console.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/mutex.h"
#include "vorix/nmi.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/kprobes.h"
#include "vorix/profile.h"
#include "vorix/rcupdate.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/uaccess.h"
#include "vorix/perf_event.h"
#include "vorix/sched_text.h"

extern "C" {
rq runqueues[NR_CPUS];
int scheduler_running;
// The real-time class joins the front of the chain when it is built.
const sched_class *const sched_class_highest = &rt_sched_class;
void touch_all_softlockup_watchdogs(void);
void print_modules(void);
}

static inline bool in_interrupt_context(void) { return irq_count_bits() != 0; }

extern "C" void update_rq_clock(struct rq *rq) __requires(rq->lock) { rq->clock = sched_clock_cpu(rq->cpu); }

// A forked child is marked waking until its forking thread wakes it: no
// other waker has it then, and waiting for it would wait for ourselves
// when the forking thread is the one that asks (a fork callback's wake-up).
static bool claimed_by_waker(const task_struct *p)
{
	return (READ_ONCE(p->state) & TASK_WAKING) && !(READ_ONCE(p->flags) & PF_STARTING);
}

// Waits while a wake-up has claimed the task, and while the task moves
// between run queues.
// Returns a lock held that it cannot name before it is found; callers go
// through task_rq_lock, which names it.
extern "C" struct rq *task_rq_lock_returned(task_struct *p, unsigned long *flags) __no_lock_analysis
{
	for (;;) {
		while (unlikely(claimed_by_waker(p)))
			cpu_relax();
		local_irq_save(*flags);
		struct rq *rq = task_rq(p);
		spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !claimed_by_waker(p)))
			return rq;
		spin_unlock_irqrestore(&rq->lock, *flags);
	}
}

extern "C" void task_rq_unlock(struct rq *rq, unsigned long *flags)
{
	spin_unlock_irqrestore(&rq->lock, *flags);
}

// Interrupts off, this processor's queue locked and stored in *rqp.
static void this_rq_lock(struct rq **rqp) __acquires((*rqp)->lock)
{
	local_irq_disable();
	*rqp = this_rq();
	spin_lock(&(*rqp)->lock);
}

extern "C" void task_rq_unlock_wait(task_struct *p)
{
	struct rq *rq = task_rq(p);

	smp_mb();
	while (spin_is_locked(&rq->lock))
		cpu_relax();
}

// Interrupts must be off; two locks are always taken lower address first.
// One queue twice is locked once, which the analysis cannot follow.
extern "C" void double_rq_lock(struct rq *rq1, struct rq *rq2) __no_lock_analysis
{
	BUG_ON(!irqs_disabled());
	if (rq1 == rq2) {
		spin_lock(&rq1->lock);
	} else if (rq1 < rq2) {
		spin_lock(&rq1->lock);
		spin_lock(&rq2->lock);
	} else {
		spin_lock(&rq2->lock);
		spin_lock(&rq1->lock);
	}
	update_rq_clock(rq1);
	update_rq_clock(rq2);
}

// One lock to drop when both are one queue.
extern "C" void double_rq_unlock(struct rq *rq1, struct rq *rq2) __no_lock_analysis
{
	spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		spin_unlock(&rq2->lock);
}

// With this_rq locked: 1 when that lock had to be dropped on the way.
extern "C" int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	if (unlikely(!irqs_disabled())) {
		spin_unlock(&this_rq->lock);
		BUG();
	}
	int ret = 0;
	if (unlikely(!spin_trylock(&busiest->lock))) {
		if (busiest < this_rq) {
			spin_unlock(&this_rq->lock);
			spin_lock(&busiest->lock);
			spin_lock(&this_rq->lock);
			ret = 1;
		} else {
			spin_lock(&busiest->lock);
		}
	}
	return ret;
}

extern "C" void double_unlock_balance(struct rq *this_rq, struct rq *busiest)
{
	spin_unlock(&busiest->lock);
}

static inline bool tsk_is_polling(const task_struct *p)
{
	return task_thread_info(p)->status & THS_POLLING;
}

// The task's run-queue lock must be held.
extern "C" void resched_task(task_struct *p)
{
	BUG_ON(!spin_is_locked(&task_rq(p)->lock));
	if (test_tsk_need_resched(p))
		return;
	set_tsk_need_resched(p);

	int cpu = task_cpu(p);
	if (cpu == smp_processor_id())
		return;
	// The flag must be visible before the polling test.
	smp_mb();
	if (!tsk_is_polling(p))
		smp_send_reschedule(cpu);
}

extern "C" void set_load_weight(task_struct *p)
{
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
		p->se.load.weight = RT_LOAD_WEIGHT;
		p->se.load.inv_weight = RT_LOAD_WMULT;
		return;
	}
	if (p->policy == SCHED_IDLE) {
		p->se.load.weight = WEIGHT_IDLEPRIO;
		p->se.load.inv_weight = WMULT_IDLEPRIO;
		return;
	}
	p->se.load.weight = (unsigned long)prio_to_weight[p->static_prio - MAX_RT_PRIO];
	p->se.load.inv_weight = prio_to_wmult[p->static_prio - MAX_RT_PRIO];
}

// Queue-delay accounting (the idle task is never accounted).
static inline void sched_info_queued(struct rq *rq, task_struct *t) __requires(rq->lock)
{
	schedstat(if (!t->sched_info.last_queued) t->sched_info.last_queued = rq->clock);
}

static inline void sched_info_dequeued(struct rq *rq, task_struct *t) __requires(rq->lock)
{
#ifdef VORIX_BENCH_NO_CHECKS
	return;
#endif
	if (t->sched_info.last_queued) {
		u64 delta = rq->clock - t->sched_info.last_queued;
		t->sched_info.last_queued = 0;
		t->sched_info.run_delay += delta;
		rq->rq_sched_info_run_delay += delta;
	}
}

static void sched_info_switch(struct rq *rq, task_struct *prev, task_struct *next) __requires(rq->lock)
{
#ifdef VORIX_BENCH_NO_CHECKS
	return;
#endif
	if (prev != rq->idle) {
		rq->rq_cpu_time += rq->clock - prev->sched_info.last_arrival;
		if (prev->state == TASK_RUNNING)
			sched_info_queued(rq, prev);
	}
	if (next != rq->idle) {
		u64 delta = 0;
		if (next->sched_info.last_queued)
			delta = rq->clock - next->sched_info.last_queued;
		next->sched_info.last_queued = 0;
		next->sched_info.run_delay += delta;
		next->sched_info.last_arrival = rq->clock;
		next->sched_info.pcount++;
		rq->rq_sched_info_run_delay += delta;
		rq->rq_sched_info_pcount++;
	}
}

extern "C" void enqueue_task(struct rq *rq, task_struct *p, int wakeup, bool head)
{
	if (wakeup)
		p->se.start_runtime = p->se.sum_exec_runtime;
	sched_info_queued(rq, p);
	p->sched_class->enqueue_task(rq, p, wakeup, head);
	p->se.on_rq = 1;
}

extern "C" void dequeue_task(struct rq *rq, task_struct *p, int sleep)
{
	if (sleep) {
		if (p->se.last_wakeup) {
			update_avg(&p->se.avg_overlap, p->se.sum_exec_runtime - p->se.last_wakeup);
			p->se.last_wakeup = 0;
		} else {
			update_avg(&p->se.avg_wakeup, sysctl_sched_wakeup_granularity);
		}
	}
	sched_info_dequeued(rq, p);
	p->sched_class->dequeue_task(rq, p, sleep);
	p->se.on_rq = 0;
}

extern "C" void inc_nr_running(struct rq *rq) __requires(rq->lock) { rq->nr_running++; }
static void dec_nr_running(struct rq *rq) __requires(rq->lock) { rq->nr_running--; }

static inline bool task_contributes_to_load(const task_struct *p)
{
	return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FREEZING);
}

extern "C" void activate_task(struct rq *rq, task_struct *p, int wakeup, bool head)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible--;
	enqueue_task(rq, p, wakeup, head);
	inc_nr_running(rq);
}

extern "C" void deactivate_task(struct rq *rq, task_struct *p, int sleep)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible++;
	dequeue_task(rq, p, sleep);
	dec_nr_running(rq);
}

// Always through the class of the task that runs now.
extern "C" void check_preempt_curr(struct rq *rq, task_struct *p, int flags) __requires(rq->lock)
{
	rq->curr->sched_class->check_preempt_curr(rq, p, flags);
}

extern "C" void check_class_changed(struct rq *rq, task_struct *p, const sched_class *prev_class,
				    int oldprio, int running) __requires(rq->lock)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p, running);
		p->sched_class->switched_to(rq, p, running);
	} else {
		p->sched_class->prio_changed(rq, p, oldprio, running);
	}
}

extern "C" task_struct *rq_curr(struct rq *rq) __requires(rq->lock) { return rq->curr; }
extern "C" int task_curr(const task_struct *p) { return cpu_curr(task_cpu(p)) == p; }
extern "C" int idle_cpu(int cpu) { return cpu_curr(cpu) == cpu_rq(cpu)->idle; }
extern "C" task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }
extern "C" int runqueue_is_locked(int cpu) { return spin_is_locked(&cpu_rq(cpu)->lock); }

extern "C" void preempt_notifier_register(preempt_notifier *notifier)
{
	hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

extern "C" void preempt_notifier_unregister(preempt_notifier *notifier)
{
	hlist_del(&notifier->link);
}

static void fire_sched_in_preempt_notifiers(task_struct *curr)
{
	for (hlist_node *n = curr->preempt_notifiers.first, *next; n; n = next) {
		next = n->next;
		preempt_notifier *pn = hlist_entry(n, preempt_notifier, link);
		pn->ops->sched_in(pn, raw_smp_processor_id());
	}
}

static void fire_sched_out_preempt_notifiers(task_struct *curr, task_struct *next)
{
	for (hlist_node *n = curr->preempt_notifiers.first, *nn; n; n = nn) {
		nn = n->next;
		preempt_notifier *pn = hlist_entry(n, preempt_notifier, link);
		pn->ops->sched_out(pn, next);
	}
}

// Decayed loads: index i moves 1/2^i of the way towards the current
// weight each tick, rounding up while the load rises.
extern "C" void update_cpu_load(struct rq *this_rq)
{
	unsigned long this_load = this_rq->load.weight;

	this_rq->nr_load_updates++;
	for (unsigned i = 0, scale = 1; i < CPU_LOAD_IDX_MAX; i++, scale += scale) {
		unsigned long old_load = this_rq->cpu_load[i];
		unsigned long new_load = this_load;

		if (new_load > old_load)
			new_load += scale - 1;
		this_rq->cpu_load[i] = (old_load * (scale - 1) + new_load) >> i;
	}
}

// Called from the timer tick with interrupts disabled.
extern "C" void scheduler_tick(void)
{
	BUG_ON(!irqs_disabled());

	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	sched_clock_tick();

	spin_lock(&rq->lock);
	// Only this processor switches it, so it stays past the unlock.
	task_struct *curr = rq->curr;
	update_rq_clock(rq);
	update_cpu_load(rq);
	calc_load_account_active(rq);
	if (curr != rq->idle && curr->se.on_rq)
		curr->sched_class->task_tick(rq, curr, 0);
	spin_unlock(&rq->lock);
	perf_event_task_tick(curr, cpu);

	rq->idle_at_tick = (unsigned char)idle_cpu(cpu);
	if (rq->sd && time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
}

// Out of line, from arch/x86/kernel/irq_regs.cc: the registers an
// interrupt handler interrupted, null outside one.
extern "C" regs_frame *get_irq_regs(void);

static void __schedule_bug(task_struct *prev)
{
	printk(KERN_ERR "BUG: scheduling while atomic: %s/0x%08x/%d, CPU#%d\n", prev->comm,
	       preempt_count(), prev->pid, smp_processor_id());
	print_modules();
	// From an interrupt handler the interrupted state says more than the
	// handler's own stack.
	if (regs_frame *regs = get_irq_regs())
		show_regs(regs);
	else
		dump_stack();
}

static void put_prev_task(struct rq *rq, task_struct *prev)
{
	u64 runtime = prev->se.sum_exec_runtime - prev->se.prev_sum_exec_runtime;

	update_avg(&prev->se.avg_running, runtime);
	if (prev->state == TASK_RUNNING) {
		// Preempted stints feed the overlap too, or it would go stale
		// for tasks that overlap and never sleep.
		runtime = min(runtime, 2 * (u64)sysctl_sched_migration_cost);
		update_avg(&prev->se.avg_overlap, runtime);
	} else {
		update_avg(&prev->se.avg_running, 0);
	}
	prev->sched_class->put_prev_task(rq, prev);
}

static task_struct *pick_next_task(struct rq *rq) __requires(rq->lock)
{
	cfs_rq_on(rq, &rq->cfs);
	// Only fair tasks runnable: ask that class directly.
	if (likely(rq->nr_running == rq->cfs.nr_running)) {
		task_struct *p = fair_sched_class.pick_next_task(rq);
		if (likely(p))
			return p;
	}
	for (const sched_class *c = sched_class_highest;; c = c->next) {
		task_struct *p = c->pick_next_task(rq);
		if (p)
			return p;
	}
}

// Drops rq->lock, taken by the task switched from: not a lock this
// function's callers can be seen to hold.
extern "C" void finish_task_switch(struct rq *rq, task_struct *prev) __no_lock_analysis
{
	mm_struct *mm = rq->prev_mm;
	rq->prev_mm = nullptr;

	long prev_state = prev->state;
	smp_wmb();
	prev->oncpu = 0;
	perf_event_task_sched_in(current, smp_processor_id());
	// Taken by the task that switched out, released by this one.
	rq->lock.owner = current;
	spin_unlock(&rq->lock);

	if (current->preempt_notifiers.first) {
		local_irq_enable();
		fire_sched_in_preempt_notifiers(current);
		local_irq_disable();
	}
	// Freeing the space waits for this CPU's desched thread.
	if (mm)
		mmdrop_delayed(mm);
	if (unlikely(prev_state == TASK_DEAD)) {
		// Return probes still in flight in the dead task are let go.
		kprobe_flush_task(prev);
		put_task_struct(prev);
	}
}

// The mm of either task of a switch: next is not running and prev is still
// the current task, and only a task itself changes its mm.
static inline mm_struct *switch_task_mm(const task_struct *p) __no_lock_analysis { return p->mm; }

static void context_switch(struct rq *rq, task_struct *prev, task_struct *next) __requires(rq->lock)
{
	fire_sched_out_preempt_notifiers(prev, next);
	perf_event_task_sched_out(prev, next, smp_processor_id());
	next->oncpu = 1;

	// A kernel thread borrows the address space that was active.
	mm_struct *mm = switch_task_mm(next), *oldmm = prev->active_mm;
	if (unlikely(!mm)) {
		next->active_mm = oldmm;
		if (oldmm) {
			mmgrab(oldmm);
			enter_lazy_tlb(oldmm, next);
		}
	} else {
		switch_mm(oldmm, mm, next);
	}
	if (unlikely(!switch_task_mm(prev))) {
		prev->active_mm = nullptr;
		rq->prev_mm = oldmm;
	}

	prev = switch_to(prev, next);
	barrier();
	// On the stack of the task switched to, perhaps on another processor.
	finish_task_switch(this_rq(), prev);
}

static void post_schedule(struct rq *rq)
{
	if (rq_post_schedule_unshared(rq)) {
		unsigned long flags;
		spin_lock_irqsave(&rq->lock, flags);
		if (rq->curr->sched_class->post_schedule)
			rq->curr->sched_class->post_schedule(rq);
		rq->post_schedule = 0;
		spin_unlock_irqrestore(&rq->lock, flags);
	}
}

// The switch core, with interrupts disabled.
// The switch drops the lock of the queue it lands on (rq again, by
// this_rq()): an alias the analysis cannot follow.
extern "C" void __sched __schedule_nobkl(int cpu, struct rq *rq) __no_lock_analysis
{
	task_struct *prev = rq->curr;

	rcu_sched_qs(cpu);
	if (unlikely((preempt_count() & ~PREEMPT_ACTIVE) && !prev->exit_state))
		__schedule_bug(prev);

	schedstat(rq->sched_count++; if (prev->lock_depth >= 0) {
		rq->bkl_count++;
		prev->sched_info.bkl_count++;
	});
	if (sched_feat(HRTICK))
		hrtick_clear(rq);

	spin_lock(&rq->lock);
	update_rq_clock(rq);
	clear_tsk_need_resched(prev);

	unsigned long *switch_count = &prev->nivcsw;
	if (prev->state && !(prev->state & TASK_RUNNING_MUTEX) && !(preempt_count() & PREEMPT_ACTIVE)) {
		if (unlikely(signal_pending_state(prev->state, prev)))
			prev->state = TASK_RUNNING;
		else
			deactivate_task(rq, prev, 1);
		switch_count = &prev->nvcsw;
	}

	if (prev->sched_class->pre_schedule)
		prev->sched_class->pre_schedule(rq, prev);

	// About to idle: pull work from a busier processor first.
	if (unlikely(!rq->nr_running))
		idle_balance(cpu, rq);

	put_prev_task(rq, prev);
	task_struct *next = pick_next_task(rq);

	if (likely(prev != next)) {
		sched_info_switch(rq, prev, next);
		rq->nr_switches++;
		rq->curr = next;
		++*switch_count;
		context_switch(rq, prev, next);
		rq = this_rq();
	} else {
		spin_unlock(&rq->lock);
	}
	post_schedule(rq);
}

// Interrupts disabled: the big kernel lock is let go while the task is
// off the processor and taken again when it runs.
extern "C" void __sched __schedule(void)
{
	task_struct *prev = current;

	if (prev->lock_depth >= 0)
		__release_kernel_lock();
	__schedule_nobkl(smp_processor_id(), this_rq());
	task_struct *me = current;
	if (me->lock_depth >= 0)
		(void)__reacquire_kernel_lock();
}

extern "C" void __sched schedule(void)
{
	do {
		// Schedule profiling credits the caller, once for every pass.
		if (unlikely(imv_read(prof_on) == PROFILE_KIND_SCHED))
			profile_hits(PROFILE_KIND_SCHED, __builtin_return_address(0), 1);
		local_irq_disable();
		__schedule();
		local_irq_enable();
	} while (need_resched());
}

// The first code of a new task: its switch ends here.
extern "C" void schedule_tail(task_struct *prev)
{
	struct rq *rq = this_rq();

	finish_task_switch(rq, prev);
	post_schedule(rq);
	local_irq_enable();
	if (current->set_child_tid) {
		int nr = task_pid_vnr(current);
		(void)copy_to_user(current->set_child_tid, &nr, sizeof(nr));
	}
}

static inline bool should_resched(void)
{
	return need_resched() && !(preempt_count() & PREEMPT_ACTIVE);
}

// Reschedules without being dequeued.
static void __sched __cond_resched(void)
{
	do {
		add_preempt_count(PREEMPT_ACTIVE);
		schedule();
		sub_preempt_count(PREEMPT_ACTIVE);
	} while (need_resched());
}

extern "C" int __sched _cond_resched(void)
{
	if (should_resched()) {
		__cond_resched();
		return 1;
	}
	return 0;
}

extern "C" int __sched __cond_resched_lock(spinlock_t *lock)
{
	if (should_resched()) {
		spin_unlock(lock);
		__cond_resched();
		spin_lock(lock);
		return 1;
	}
	return 0;
}

extern "C" int __sched __cond_resched_softirq(void)
{
	if (should_resched()) {
		local_bh_enable();
		__cond_resched();
		local_bh_disable();
		return 1;
	}
	return 0;
}

// For softirq threads: yield between pieces of work without running the
// pending softirqs inline.
extern "C" int __sched cond_resched_softirq_context(void)
{
	WARN_ON_ONCE_AT(!softirq_count() && !(current->extra_flags & PFE_SOFTIRQ), "kernel/sched", 7370);
	if (softirq_preemption && (current->extra_flags & PFE_SOFTIRQ) && need_resched() &&
	    system_state == SYSTEM_RUNNING) {
		local_irq_disable();
		_local_bh_enable();
		local_irq_enable();
		_cond_resched();
		local_bh_disable();
		return 1;
	}
	return 0;
}

extern "C" long sys_sched_yield(void)
{
	struct rq *rq;
	this_rq_lock(&rq);

	rq->yld_count++;
	if (current->sched_class->yield_task)
		current->sched_class->yield_task(rq);
	// Interrupts stay off until schedule has switched.
	spin_unlock(&rq->lock);
	schedule();
	return 0;
}

extern "C" void __sched __yield(void)
{
	set_current_state(TASK_RUNNING);
	(void)sys_sched_yield();
}

extern "C" void __sched yield(void)
{
	static bool warned;

	if (unlikely(rt_task(current)) && !warned) {
		warned = true;
		printk(KERN_ERR "BUG: %s:%d RT task yield()-ing!\n", current->comm, current->pid);
		dump_stack();
	}
	__yield();
}

extern "C" void __sched io_schedule(void)
{
	struct rq *rq = this_rq();

	atomic_inc(&rq->nr_iowait);
	current->in_iowait = 1;
	schedule();
	current->in_iowait = 0;
	atomic_dec(&rq->nr_iowait);
}

extern "C" long __sched io_schedule_timeout(long timeout)
{
	struct rq *rq = this_rq();

	atomic_inc(&rq->nr_iowait);
	current->in_iowait = 1;
	long ret = schedule_timeout(timeout);
	current->in_iowait = 0;
	atomic_dec(&rq->nr_iowait);
	return ret;
}

extern "C" void __might_sleep(const char *file, int line, int preempt_offset)
{
	static unsigned long prev_jiffy;

	if (((preempt_count() & ~PREEMPT_ACTIVE) == preempt_offset && !irqs_disabled()) ||
	    (current->flags & PF_EXITING) || system_state != SYSTEM_RUNNING || oops_in_progress)
		return;
	if (prev_jiffy && time_before(jiffies, prev_jiffy + HZ))
		return;
	prev_jiffy = jiffies ? jiffies : 1;

	printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%d\n", file, line);
	printk(KERN_ERR "pcnt: %x %d in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n",
	       preempt_count(), preempt_offset, (preempt_count() & ~PREEMPT_ACTIVE) != 0,
	       irqs_disabled(), current->pid, current->comm);
	dump_stack();
}

extern "C" char __start_sched_text[], __stop_sched_text[];

extern "C" int in_sched_functions(unsigned long addr)
{
	return in_lock_functions(addr) ||
	       (addr >= (unsigned long)__start_sched_text && addr < (unsigned long)__stop_sched_text);
}

namespace {
// Over the current frame chain, innermost first: once the given return
// address is seen, the next one is its caller's caller.
struct parent_ip_walk {
	unsigned long addr;
	unsigned long parent;
	enum { seeking, next, next_again, done } stage;
};
} // namespace

static void parent_ip_address(void *data, unsigned long address, int reliable)
{
	auto *w = (parent_ip_walk *)data;
	if (!reliable || w->stage == parent_ip_walk::done)
		return;
	if (w->stage == parent_ip_walk::seeking) {
		if (address == w->addr)
			w->stage = parent_ip_walk::next;
		return;
	}
	w->parent = address;
	w->stage = w->stage == parent_ip_walk::next && in_lock_functions(address) ? parent_ip_walk::next_again
										     : parent_ip_walk::done;
}

static void parent_ip_warning(void *, const char *) {}
static void parent_ip_warning_symbol(void *, const char *, unsigned long) {}
static int parent_ip_stack(void *, const char *) { return 0; }

static const stacktrace_ops parent_ip_ops = {
	.warning = parent_ip_warning,
	.warning_symbol = parent_ip_warning_symbol,
	.address = parent_ip_address,
	.stack = parent_ip_stack,
};

// A return address inside a lock routine names the lock, not its user:
// step out to the routine's caller, twice when one lock routine called
// another. An address not on the current chain comes back as it is.
extern "C" noinline unsigned long get_parent_ip(unsigned long addr)
{
	if (!in_lock_functions(addr))
		return addr;
	parent_ip_walk w = {addr, addr, parent_ip_walk::seeking};
	dump_trace(current, nullptr, nullptr, (unsigned long)__builtin_frame_address(0), &parent_ip_ops, &w);
	return w.parent;
}

static const char stat_nam[] = TASK_STATE_TO_CHAR_STR;

extern "C" void sched_show_task(task_struct *p)
{
	unsigned state = p->state ? (unsigned)__ffs((unsigned long)p->state) + 1 : 0;

	printk(KERN_INFO "%-13.13s %c", p->comm, state < sizeof(stat_nam) - 1 ? stat_nam[state] : '?');
	if (state == TASK_RUNNING)
		printk(KERN_CONT "  running task    ");
	else
		printk(KERN_CONT " %016lx ", thread_saved_pc(p));
	printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0UL, task_pid_nr(p),
	       p->real_parent ? task_pid_nr(p->real_parent) : 0,
	       (unsigned long)task_thread_info(p)->flags);
	show_stack(p, nullptr);
}

extern "C" void show_state_filter(unsigned long state_filter)
{
	task_struct *g, *p;

	printk(KERN_INFO "  task                        PC stack   pid father\n");
	read_lock(&tasklist_lock);
	do_each_thread(g, p) {
		touch_nmi_watchdog();
		if (!state_filter || (p->state & (long)state_filter))
			sched_show_task(p);
	} while_each_thread(g, p);
	touch_all_softlockup_watchdogs();
	read_unlock(&tasklist_lock);
	sysrq_sched_debug_show();
}

// The kernel-trace flag on every thread, switched by reference count for
// loadable tracing code.
static DEFINE_MUTEX(kernel_trace_mutex);
static int kernel_trace_refcount;

static void set_kernel_trace_flag_on_all(bool on)
{
	task_struct *g, *p;

	read_lock(&tasklist_lock);
	do_each_thread(g, p) {
		if (on)
			set_tsk_thread_flag(p, THR_KERNEL_TRACE);
		else
			clear_tsk_thread_flag(p, THR_KERNEL_TRACE);
	} while_each_thread(g, p);
	read_unlock(&tasklist_lock);
}

extern "C" void set_kernel_trace_flag_all_tasks(void)
{
	mutex_lock(&kernel_trace_mutex);
	if (kernel_trace_refcount++ == 0)
		set_kernel_trace_flag_on_all(true);
	mutex_unlock(&kernel_trace_mutex);
}
EXPORT_SYMBOL(set_kernel_trace_flag_all_tasks);

extern "C" void clear_kernel_trace_flag_all_tasks(void)
{
	mutex_lock(&kernel_trace_mutex);
	if (--kernel_trace_refcount == 0)
		set_kernel_trace_flag_on_all(false);
	mutex_unlock(&kernel_trace_mutex);
}
EXPORT_SYMBOL(clear_kernel_trace_flag_all_tasks);
