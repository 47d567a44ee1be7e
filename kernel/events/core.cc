// The performance-event core: events and their contexts, putting groups on
// and off the counters at context switches and ticks, time accounting,
// frequency periods, throttling, and the work an overflow in NMI context
// leaves for later.
#include "asm/hw_irq.h"
#include "asm/processor.h"
#include "kernel/events/events.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/signal_abi.h"
#include "vorix/hardirq.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"

extern "C" {
// Upper bound used by recompute_max_pertask when it works out how many counters a processor may
// leave to tasks.
int perf_max_events = 1;
int sysctl_perf_event_paranoid = 1;
// Counted in KiB: a 4096-byte page adds 4, giving 516.
int sysctl_perf_event_mlock = 512 + (PAGE_SIZE / 1024);
// Overflows per second allowed to one event. __perf_event_overflow compares it with 1000 times the
// event's interrupt count, which the tick clears, so at 100000 the 101st throttled overflow
// between two ticks stops the event.
int sysctl_perf_event_sample_rate = 100000;
atomic_t perf_swevent_enabled[PERF_COUNT_SW_MAX];
}

// Gates the tick: while it is zero, perf_event_task_tick returns before touching a context.
atomic_t nr_events;
atomic_t nr_mmap_events;
atomic_t nr_comm_events;
atomic_t nr_task_events;

DEFINE_PER_CPU(perf_cpu_context, perf_cpu_context);
// Nesting depth of perf_disable on this processor. The hardware is touched just on the steps 0 to
// 1 and 1 to 0, so the tick can wrap a whole rotation around helpers that disable and enable for
// themselves.
static DEFINE_PER_CPU(int, perf_disable_count);
// Singly linked through entry->next. Null means empty before the first use and PENDING_TAIL means
// empty after a run, so readers must accept both.
static DEFINE_PER_CPU(perf_pending_entry *, perf_pending_head);
static DEFINE_PER_CPU(perf_pending_entry *, perf_pending_softirq_head);

DEFINE_SPINLOCK(perf_resource_lock);
int perf_reserved_percpu;
int perf_overcommit = 1;

// --- architecture defaults for a machine without counters -------------

extern "C" __weak const pmu *hw_perf_event_init(perf_event *) { return nullptr; }
extern "C" __weak void hw_perf_disable(void) {}
extern "C" __weak void hw_perf_enable(void) {}
// Zero tells group_sched_in that the group was not placed as a whole, which makes it enable the
// members one by one. A positive value means the group is already on; a negative one is an error.
extern "C" __weak int hw_perf_group_sched_in(perf_event *, perf_cpu_context *, perf_event_context *, int)
{
	return 0;
}
extern "C" __weak void set_perf_event_pending(void) {}

// The caller must not be able to migrate while it uses the result; the callers here run in
// cross-calls, in the scheduler or with preemption off.
perf_cpu_context *this_cpu_context(void) { return &per_cpu(perf_cpu_context, smp_processor_id()); }

extern "C" void perf_disable(void)
{
	// Interrupts stay off so that the count and the hardware step happen on one processor and no
	// handler runs between them.
	unsigned long flags;
	local_irq_save(flags);
	if (per_cpu(perf_disable_count, smp_processor_id())++ == 0)
		hw_perf_disable();
	local_irq_restore(flags);
}

extern "C" void perf_enable(void)
{
	unsigned long flags;
	local_irq_save(flags);
	// Calls must balance. If the tick disables (1) and a helper disables and enables inside (2,
	// then 1), the hardware stays off until the tick's own perf_enable reaches 0.
	if (--per_cpu(perf_disable_count, smp_processor_id()) == 0)
		hw_perf_enable();
	local_irq_restore(flags);
}

// --- contexts -------------------------------------------------------------

void get_ctx(perf_event_context *ctx) { atomic_inc(&ctx->refcount); }

static void free_ctx(rcu_head *head) { kfree(container_of(head, perf_event_context, rcu_head)); }

// Drops one reference. The last one also releases the parent context, which may recurse, and the
// task reference the context holds. The memory goes back after an RCU grace period, because
// perf_lock_task_context_returned may have loaded the pointer under rcu_read_lock and still be
// about to take its lock.
void put_ctx(perf_event_context *ctx)
{
	if (!atomic_dec_and_test(&ctx->refcount))
		return;
	// The last reference: no one else reaches the context.
	if (perf_event_context *parent = perf_ctx_parent_hint(ctx))
		put_ctx(parent);
	if (ctx->task)
		put_task_struct(ctx->task);
	call_rcu(&ctx->rcu_head, free_ctx);
}

// Cuts the tie to the context this one was cloned from. context_equiv requires a parent, so from
// here on the context is switched out normally instead of being swapped with a sibling clone. Does
// nothing on a context without a parent.
void unclone_ctx(perf_event_context *ctx)
{
	if (ctx->parent_ctx) {
		put_ctx(ctx->parent_ctx);
		ctx->parent_ctx = nullptr;
	}
}

// Keeps a task's context from changing hands: context_equiv refuses to swap while pin_count is
// nonzero. The reference taken by the lookup is kept too, and perf_unpin_context gives both back,
// so each successful pin needs one unpin.
perf_event_context *perf_pin_task_context(task_struct *task)
{
	perf_event_context *ctx;
	unsigned long flags;
	if (!perf_lock_task_context(task, &ctx, &flags))
		return nullptr;
	++ctx->pin_count;
	spin_unlock_irqrestore(&ctx->lock, flags);
	return ctx;
}

void perf_unpin_context(perf_event_context *ctx)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->lock, flags);
	--ctx->pin_count;
	spin_unlock_irqrestore(&ctx->lock, flags);
	put_ctx(ctx);
}

// Sets just these fields, so the counts, clock, pin_count and parent_ctx must already be zero. The
// single reference belongs to the caller. put_ctx later drops a reference on a non-null task, so
// one must be held on the context's behalf.
void __perf_event_init_context(perf_event_context *ctx, task_struct *task)
{
	spin_lock_init(&ctx->lock);
	mutex_init(&ctx->mutex);
	INIT_LIST_HEAD(&ctx->group_list);
	INIT_LIST_HEAD(&ctx->event_list);
	atomic_set(&ctx->refcount, 1);
	ctx->task = task;
}

// The task's context locked, with a reference, or null. Retries when the
// task's pointer changes under us.
perf_event_context *perf_lock_task_context_returned(task_struct *task, unsigned long *flags) __no_lock_analysis
{
	perf_event_context *ctx;
	rcu_read_lock();
	for (;;) {
		// The pointer is loaded without the lock, so the context can be swapped to another task
		// before the lock is taken. RCU keeps its memory valid for that window.
		ctx = READ_ONCE(task->perf_event_ctxp);
		if (!ctx)
			break;
		spin_lock_irqsave(&ctx->lock, *flags);
		// Under the lock the pointer must still match, since perf_event_swap_clone changes it
		// while holding both context locks. On a mismatch the loop starts again with the new
		// pointer.
		if (ctx != READ_ONCE(task->perf_event_ctxp)) {
			spin_unlock_irqrestore(&ctx->lock, *flags);
			continue;
		}
		// A count of zero means the last reference is gone and freeing is under way. Such a
		// context must not be revived, so the caller gets null, with the lock released.
		if (!atomic_inc_not_zero(&ctx->refcount)) {
			spin_unlock_irqrestore(&ctx->lock, *flags);
			ctx = nullptr;
		}
		break;
	}
	rcu_read_unlock();
	return ctx;
}

// --- time -------------------------------------------------------------------

u64 perf_clock(void) { return cpu_clock(smp_processor_id()); }

// The context clock advances by the span since the last stamp. With time 100 and timestamp 1000, a
// call at clock 1030 gives time 130 and timestamp 1030. __perf_event_sched_in resets the stamp
// first, which leaves the time spent switched out uncounted.
void update_context_time(perf_event_context *ctx)
{
	u64 now = perf_clock();
	ctx->time += now - ctx->timestamp;
	ctx->timestamp = now;
}

// Derives both totals from stamps on the context clock. An event enabled and started at 100 and
// stopped at 130 shows, at time 150, 50 enabled and 30 running. An event that is off or in error,
// or whose leader is, keeps its old totals, so callers must settle times before they lower the
// state.
void update_event_times(perf_event *event, perf_event_context *ctx)
{
	perf_event_ctx_held(event, ctx);
	perf_event_ctx_held(event->group_leader, ctx);
	if (event->state < PERF_EVENT_STATE_INACTIVE || event->group_leader->state < PERF_EVENT_STATE_INACTIVE)
		return;
	event->total_time_enabled = ctx->time - event->tstamp_enabled;
	u64 run_end = event->state == PERF_EVENT_STATE_ACTIVE ? ctx->time : event->tstamp_stopped;
	event->total_time_running = run_end - event->tstamp_running;
}

void update_group_times(perf_event *leader, perf_event_context *ctx)
{
	update_event_times(leader, ctx);
	perf_event *sub;
	list_for_each_entry(sub, &leader->sibling_list, group_entry)
		update_event_times(sub, ctx);
}

// --- lists ------------------------------------------------------------------

static void list_add_event(perf_event *event, perf_event_context *ctx) __requires(ctx->lock)
{
	// A leader links into the context's group list, a member into its leader's sibling list. Both
	// also join event_list, the flat list walked for software events and frequency adjustment, so
	// that those walks need not descend into groups.
	perf_event *leader = event->group_leader;
	if (leader == event) {
		list_add_tail(&event->group_entry, &ctx->group_list);
	} else {
		perf_event_ctx_held(leader, ctx);
		list_add_tail(&event->group_entry, &leader->sibling_list);
		leader->nr_siblings++;
	}
	// The RCU form lets perf_swevent_ctx_event walk this list without taking the context lock.
	list_add_tail_rcu(&event->event_entry, &ctx->event_list);
	ctx->nr_events++;
	if (perf_attr_flag(&event->attr, PERF_ATTR_INHERIT_STAT))
		ctx->nr_stat++;
}

void list_del_event(perf_event *event, perf_event_context *ctx)
{
	// An empty link means the event was already removed. perf_event_remove_from_context relies on
	// this when it calls here again after its cross-call has done the work.
	if (list_empty(&event->group_entry))
		return;
	perf_event_ctx_held(event, ctx);
	ctx->nr_events--;
	if (perf_attr_flag(&event->attr, PERF_ATTR_INHERIT_STAT))
		ctx->nr_stat--;
	// Reinitialized, so that list_empty reports the event as removed. event_entry keeps its next
	// pointer instead, for a lockless walker that may be standing on it.
	list_del_init(&event->group_entry);
	list_del_rcu(&event->event_entry);
	if (event->group_leader != event) {
		perf_event_ctx_held(event->group_leader, ctx);
		event->group_leader->nr_siblings--;
	}

	// Comes before the state is lowered below, because update_event_times ignores an event that is
	// off.
	update_event_times(event, ctx);
	// A removed event still reads; it just no longer counts.
	if (event->state > PERF_EVENT_STATE_OFF)
		event->state = PERF_EVENT_STATE_OFF;

	// The siblings of a removed leader become leaders of their own.
	perf_event *sibling, *tmp;
	// The safe form is needed because each step moves the current entry to another list.
	list_for_each_entry_safe(sibling, tmp, &event->sibling_list, group_entry) {
		list_move_tail(&sibling->group_entry, &ctx->group_list);
		sibling->group_leader = sibling;
	}
}

perf_event *perf_group_walk_first(perf_event_context *ctx)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->lock, flags);
	// The lock covers the lookup but not the later use of the event, so the caller must keep the
	// event from going away by other means, as the processor-down path does with the context
	// mutex.
	perf_event *first =
		list_empty(&ctx->group_list) ? nullptr : list_first_entry(&ctx->group_list, perf_event, group_entry);
	spin_unlock_irqrestore(&ctx->lock, flags);
	return first;
}

// Steps round the group list as a ring, passing over the list head, until it is back at first.
// This tolerates the tick's rotation: if A B C becomes B C A while the walk stands on A, it goes
// on to B and C and then ends at A with null. The first event must stay on the list for the walk
// to end.
perf_event *perf_group_walk_next(perf_event_context *ctx, perf_event *first, perf_event *event)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->lock, flags);
	perf_event_ctx_held(event, ctx);
	list_head *next = event->group_entry.next;
	if (next == &ctx->group_list)
		next = next->next;
	spin_unlock_irqrestore(&ctx->lock, flags);
	perf_event *n = list_entry(next, perf_event, group_entry);
	return n == first ? nullptr : n;
}

// --- putting events on and off ---------------------------------------------

static void event_sched_out(perf_event *event, perf_cpu_context *cpuctx, perf_event_context *ctx)
	__requires(ctx->lock)
{
	perf_event_ctx_held(event, ctx);
	if (event->state != PERF_EVENT_STATE_ACTIVE)
		return;
	// The state leaves ACTIVE before the counter stops. A disable left pending by an overflow is
	// honoured here, so the event goes to OFF and the next sched-in passes over it.
	event->state = PERF_EVENT_STATE_INACTIVE;
	if (event->pending_disable) {
		event->pending_disable = 0;
		event->state = PERF_EVENT_STATE_OFF;
	}
	event->tstamp_stopped = ctx->time;
	event->pmu->disable(event);
	event->oncpu = -1;
	update_event_times(event, ctx);
	perf_event_update_userpage(event);

	if (!is_software_event(event))
		cpuctx->active_oncpu--;
	ctx->nr_active--;
	// Exclusivity ends with the exclusive event itself, or once no hardware event is left on this
	// processor.
	if (perf_attr_flag(&event->attr, PERF_ATTR_EXCLUSIVE) || !cpuctx->active_oncpu)
		cpuctx->exclusive = 0;
}

static void group_sched_out(perf_event *leader, perf_cpu_context *cpuctx, perf_event_context *ctx)
	__requires(ctx->lock)
{
	perf_event_ctx_held(leader, ctx);
	if (leader->state != PERF_EVENT_STATE_ACTIVE)
		return;
	// The leader goes first, then its siblings. event_sched_out skips those that are not active,
	// so a partly running group is handled too.
	event_sched_out(leader, cpuctx, ctx);
	perf_event *sub;
	list_for_each_entry(sub, &leader->sibling_list, group_entry)
		event_sched_out(sub, cpuctx, ctx);
	if (perf_attr_flag(&leader->attr, PERF_ATTR_EXCLUSIVE))
		cpuctx->exclusive = 0;
}

// Puts one event on its counter. An event that is off or in error counts as success, so a disabled
// member does not fail its group. If the PMU refuses, state and oncpu are rolled back and -EAGAIN
// is returned.
static int event_sched_in(perf_event *event, perf_cpu_context *cpuctx, perf_event_context *ctx, int cpu)
	__requires(ctx->lock)
{
	perf_event_ctx_held(event, ctx);
	if (event->state <= PERF_EVENT_STATE_OFF)
		return 0;
	event->state = PERF_EVENT_STATE_ACTIVE;
	event->oncpu = cpu;
	// Orders the state and oncpu stores before whatever the PMU's enable stores, as the event may
	// overflow as soon as it is on.
	smp_wmb();
	if (event->pmu->enable(event)) {
		event->state = PERF_EVENT_STATE_INACTIVE;
		event->oncpu = -1;
		return -EAGAIN;
	}
	// Shifts the start stamp by the gap off the counter, so that time minus tstamp_running is pure
	// running time. Started at 100, stopped at 130 and resumed at 150, the stamp becomes 120; at
	// 170 the event has run 50, which is 30 plus 20.
	event->tstamp_running += ctx->time - event->tstamp_stopped;
	perf_event_update_userpage(event);
	if (!is_software_event(event))
		cpuctx->active_oncpu++;
	ctx->nr_active++;
	if (perf_attr_flag(&event->attr, PERF_ATTR_EXCLUSIVE))
		cpuctx->exclusive = 1;
	return 0;
}

// Places a whole group or none of it. The architecture may do it in one go; otherwise the leader
// and then the siblings are enabled in turn. A disabled leader returns 0 with nothing placed.
static int group_sched_in(perf_event *leader, perf_cpu_context *cpuctx, perf_event_context *ctx, int cpu)
	__requires(ctx->lock)
{
	perf_event_ctx_held(leader, ctx);
	if (leader->state == PERF_EVENT_STATE_OFF)
		return 0;
	int ret = hw_perf_group_sched_in(leader, cpuctx, ctx, cpu);
	if (ret)
		return ret < 0 ? ret : 0;
	if (event_sched_in(leader, cpuctx, ctx, cpu))
		return -EAGAIN;

	perf_event *sub, *failed = nullptr;
	list_for_each_entry(sub, &leader->sibling_list, group_entry) {
		if (event_sched_in(sub, cpuctx, ctx, cpu)) {
			failed = sub;
			break;
		}
	}
	if (!failed)
		return 0;
	// Undoes the siblings enabled before the one that failed. With siblings A, B and C and a
	// failure at B, only A is taken off here, and the leader follows.
	list_for_each_entry(sub, &leader->sibling_list, group_entry) {
		if (sub == failed)
			break;
		event_sched_out(sub, cpuctx, ctx);
	}
	event_sched_out(leader, cpuctx, ctx);
	return -EAGAIN;
}

static bool is_software_only_group(perf_event *leader)
{
	if (!is_software_event(leader))
		return false;
	perf_event *sub;
	list_for_each_entry(sub, &leader->sibling_list, group_entry)
		if (!is_software_event(sub))
			return false;
	return true;
}

// Software groups use no hardware counter, so they may go on at any time. Others must wait while
// an exclusive event holds the PMU; an exclusive group needs a PMU with no active hardware event;
// and the rest depend on can_add_hw, which the caller clears after a failure.
static bool group_can_go_on(perf_event *leader, perf_cpu_context *cpuctx, int can_add_hw)
{
	if (is_software_only_group(leader))
		return true;
	if (cpuctx->exclusive)
		return false;
	if (perf_attr_flag(&leader->attr, PERF_ATTR_EXCLUSIVE) && cpuctx->active_oncpu)
		return false;
	return can_add_hw != 0;
}

void add_event_to_ctx(perf_event *event, perf_event_context *ctx)
{
	list_add_event(event, ctx);
	perf_event_ctx_held(event, ctx);
	// All three stamps start at the current context time, so the event begins with zero enabled
	// and running time, and its first sched-in adds just the wait since now.
	event->tstamp_enabled = ctx->time;
	event->tstamp_running = ctx->time;
	event->tstamp_stopped = ctx->time;
}

// Takes every group of the context off the counters. Interrupts must be off, as the lock is taken
// with plain spin_lock. The clock is brought up to date first, because event_sched_out stamps
// tstamp_stopped from ctx->time.
void __perf_event_sched_out(perf_event_context *ctx, perf_cpu_context *cpuctx)
{
	spin_lock(&ctx->lock);
	ctx->is_active = 0;
	if (ctx->nr_events) {
		update_context_time(ctx);
		perf_disable();
		if (ctx->nr_active) {
			perf_event *event;
			list_for_each_entry(event, &ctx->group_list, group_entry)
				group_sched_out(event, cpuctx, ctx);
		}
		perf_enable();
	}
	spin_unlock(&ctx->lock);
}

// A cpu of -1 lets the event count on whichever processor the context runs.
static bool event_fits_cpu(perf_event *event, int cpu) { return event->cpu == -1 || event->cpu == cpu; }

// Fills the counters in two passes: pinned groups first, as they must be on whenever the context
// runs, then the flexible ones in list order with what is left.
void __perf_event_sched_in(perf_event_context *ctx, perf_cpu_context *cpuctx, int cpu)
{
	spin_lock(&ctx->lock);
	ctx->is_active = 1;
	if (!ctx->nr_events) {
		spin_unlock(&ctx->lock);
		return;
	}
	// Restarts the clock from now, so the time the context was switched out is not added to
	// ctx->time.
	ctx->timestamp = perf_clock();
	perf_disable();

	perf_event *event;
	list_for_each_entry(event, &ctx->group_list, group_entry) {
		perf_event_ctx_held(event, ctx);
		if (event->state <= PERF_EVENT_STATE_OFF || !perf_attr_flag(&event->attr, PERF_ATTR_PINNED))
			continue;
		if (!event_fits_cpu(event, cpu))
			continue;
		if (group_can_go_on(event, cpuctx, 1))
			(void)group_sched_in(event, cpuctx, ctx, cpu);
		// A pinned group that did not make it is in error.
		if (event->state == PERF_EVENT_STATE_INACTIVE) {
			// Times are settled while the state is still INACTIVE; once in ERROR,
			// update_event_times would skip the group. The event then stays off until
			// perf_event_enable clears the error.
			update_group_times(event, ctx);
			event->state = PERF_EVENT_STATE_ERROR;
		}
	}

	// After the first flexible group that does not fit, later hardware groups are not tried, while
	// software groups still go on. The groups left out get their turn through the tick's rotation.
	int can_add_hw = 1;
	list_for_each_entry(event, &ctx->group_list, group_entry) {
		perf_event_ctx_held(event, ctx);
		if (event->state <= PERF_EVENT_STATE_OFF || perf_attr_flag(&event->attr, PERF_ATTR_PINNED))
			continue;
		if (!event_fits_cpu(event, cpu))
			continue;
		if (group_can_go_on(event, cpuctx, can_add_hw))
			if (group_sched_in(event, cpuctx, ctx, cpu))
				can_add_hw = 0;
	}
	perf_enable();
	spin_unlock(&ctx->lock);
}

// --- context switches and ticks ---------------------------------------------

static void __perf_event_task_sched_out(perf_event_context *ctx)
{
	perf_cpu_context *cpuctx = this_cpu_context();
	if (!cpuctx->task_ctx)
		return;
	if (PERF_WARN_ONCE(ctx != cpuctx->task_ctx))
		return;
	__perf_event_sched_out(ctx, cpuctx);
	cpuctx->task_ctx = nullptr;
}

// User registers lie in one frame at the very top of the task's kernel stack: the address just
// past the stack, less one regs_frame. Tasks without user memory or without a stack have none and
// give null.
regs_frame *perf_task_user_regs(task_struct *task)
{
	if (!task_mm_hint(task) || !task->stack)
		return nullptr;
	return (regs_frame *)((unsigned long)task->stack + THREAD_SIZE) - 1;
}

// Clones of one context at one generation hold the same events in the
// same order, so either may serve either task.
static bool context_equiv(perf_event_context *ctx1, perf_event_context *ctx2)
	__requires(ctx1->lock) __requires(ctx2->lock)
{
	// Two contexts without a parent do not match even though both pointers are null. A pinned
	// context does not match either, because whoever pinned it expects it to stay with its task.
	return ctx1->parent_ctx && ctx1->parent_ctx == ctx2->parent_ctx && ctx1->parent_gen == ctx2->parent_gen &&
	       !ctx1->pin_count && !ctx2->pin_count;
}

// Per-task counts stay with their task when the contexts change hands.
static void __perf_event_sync_stat(perf_event *event, perf_event_context *ctx, perf_event *next_event,
				   perf_event_context *next_ctx) __requires(ctx->lock) __requires(next_ctx->lock)
{
	perf_event_ctx_held(event, ctx);
	perf_event_ctx_held(next_event, next_ctx);
	// A running event is read first, so that the count about to be handed over includes what the
	// hardware has gathered so far.
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
	if (event->state >= PERF_EVENT_STATE_INACTIVE)
		update_event_times(event, ctx);

	// Exchanges the two counts. With 500 in event and 200 in next_event, the xchg stores 200 and
	// yields 500, which then goes to next_event. The enabled and running totals change places in
	// the same way below.
	long value = atomic64_read(&next_event->count);
	value = xchg(&event->count.counter, value);
	atomic64_set(&next_event->count, value);
	u64 enabled = event->total_time_enabled, running = event->total_time_running;
	event->total_time_enabled = next_event->total_time_enabled;
	event->total_time_running = next_event->total_time_running;
	next_event->total_time_enabled = enabled;
	next_event->total_time_running = running;

	perf_event_update_userpage(event);
	perf_event_update_userpage(next_event);
}

// Each clone holds one copy of every top-level event, but in the order its
// fork found the groups, which the tick rotates: copies pair by their
// top-level event, most often found in the same place.
static void perf_event_sync_stat(perf_event_context *ctx, perf_event_context *next_ctx)
	__requires(ctx->lock) __requires(next_ctx->lock)
{
	list_head *b = &next_ctx->event_list;
	perf_event *event;
	list_for_each_entry(event, &ctx->event_list, event_entry) {
		// Moves in step with the outer loop, also past events that need no sync, so that equal
		// positions are compared. When it lands on the list head there is no partner at this place
		// and the search below takes over.
		b = b->next;
		if (!perf_attr_flag(&event->attr, PERF_ATTR_INHERIT_STAT))
			continue;
		perf_event *next_event = b != &next_ctx->event_list ? list_entry(b, perf_event, event_entry) : nullptr;
		if (!next_event || next_event->parent != event->parent) {
			next_event = nullptr;
			perf_event *e;
			list_for_each_entry(e, &next_ctx->event_list, event_entry)
				if (e->parent == event->parent) {
					next_event = e;
					break;
				}
			if (!next_event)
				continue;
		}
		__perf_event_sync_stat(event, ctx, next_event, next_ctx);
	}
}

// Hands the running context to next and next's clone to task, leaving the
// events on the counters; false when the two are not clones that may swap.
static bool perf_event_swap_clone(perf_event_context *ctx, task_struct *task, task_struct *next)
{
	// A cheap test without locks that turns away contexts with different parents. What it finds
	// may change at once, so context_equiv decides again under both locks.
	perf_event_context *parent = perf_ctx_parent_hint(ctx);
	perf_event_context *next_ctx = READ_ONCE(next->perf_event_ctxp);
	if (!parent || !next_ctx || perf_ctx_parent_hint(next_ctx) != parent)
		return false;

	bool swapped = false;
	spin_lock(&ctx->lock);
	spin_lock(&next_ctx->lock);
	if (context_equiv(ctx, next_ctx)) {
		update_context_time(ctx);
		// Both task pointers and both back pointers change under the two locks, which is what lets
		// perf_lock_task_context_returned detect the change by reading the pointer again after
		// locking.
		WRITE_ONCE(task->perf_event_ctxp, next_ctx);
		WRITE_ONCE(next->perf_event_ctxp, ctx);
		WRITE_ONCE(ctx->task, next);
		WRITE_ONCE(next_ctx->task, task);
		if (ctx->nr_stat)
			perf_event_sync_stat(ctx, next_ctx);
		swapped = true;
	}
	spin_unlock(&next_ctx->lock);
	spin_unlock(&ctx->lock);
	return swapped;
}

// Out of line, so that switching a task without events, while no one
// counts switches, costs two tests.
static noinline void perf_event_task_sched_out_slow(task_struct *task, task_struct *next)
{
	// The switch is counted before the context is taken off or handed over, so it lands on the
	// outgoing task, with that task's user registers.
	perf_sw_event(PERF_COUNT_SW_CONTEXT_SWITCHES, 1, 1, perf_task_user_regs(task), 0);

	perf_event_context *ctx = task->perf_event_ctxp;
	perf_cpu_context *cpuctx = this_cpu_context();
	if (!ctx || !cpuctx->task_ctx)
		return;
	if (ctx != cpuctx->task_ctx)
		return;
	// After a swap cpuctx->task_ctx stays as it is: the context now belongs to next, and
	// perf_event_task_sched_in finds it installed and returns without touching the counters.
	if (perf_event_swap_clone(ctx, task, next))
		return;
	__perf_event_sched_out(ctx, cpuctx);
	cpuctx->task_ctx = nullptr;
}

extern "C" void perf_event_task_sched_out(task_struct *task, task_struct *next, int)
{
	if (likely(!atomic_read(&perf_swevent_enabled[PERF_COUNT_SW_CONTEXT_SWITCHES]) && !task->perf_event_ctxp))
		return;
	perf_event_task_sched_out_slow(task, next);
}

extern "C" void perf_event_task_sched_in(task_struct *task, int cpu)
{
	perf_event_context *ctx = task->perf_event_ctxp;
	if (likely(!ctx))
		return;
	perf_cpu_context *cpuctx = this_cpu_context();
	// True after a clone swap, when the events are still on the counters. Scheduling them in again
	// would add the hardware events to active_oncpu twice.
	if (cpuctx->task_ctx == ctx)
		return;
	__perf_event_sched_in(ctx, cpuctx, cpu);
	cpuctx->task_ctx = ctx;
}

// Moves a frequency-driven event towards the period that the observed rate, count events in nsec
// nanoseconds, calls for. The new period is filtered against the old one rather than taken over
// directly.
void perf_adjust_period(perf_event *event, u64 nsec, u64 count)
{
	hw_perf_event *hwc = &event->hw;
	u64 period = perf_calculate_period(nsec, count, event->attr.sample_period);
	hwc->sample_period = perf_filter_period(hwc->sample_period, period);

	// If far more than the new period is still to be counted, the event is restarted so that the
	// new period takes hold at once. With a new period of 1000 this happens above 8000. The second
	// test is needed because a negative remainder, read as unsigned, would look huge.
	if ((u64)atomic64_read(&hwc->period_left) > 8 * hwc->sample_period &&
	    atomic64_read(&hwc->period_left) > 0) {
		perf_disable();
		// stop and start are preferred where the PMU has them; disable and enable are the
		// fallback.
		if (event->pmu->stop)
			event->pmu->stop(event);
		else
			event->pmu->disable(event);
		atomic64_set(&hwc->period_left, 0);
		if (event->pmu->start)
			(void)event->pmu->start(event);
		else
			(void)event->pmu->enable(event);
		perf_enable();
	}
}

// The time span the tick passes for one period of counting, and the base of the limit that
// overflows use to judge whether a sample interval is recent enough.
#define TICK_NSEC_PERF 999848ULL

// Per-tick upkeep for active events: restarts the interrupt count that throttling uses, releases
// throttled events, and refits the period of events that asked for a frequency.
static void perf_ctx_adjust_freq(perf_event_context *ctx, int cpu)
{
	spin_lock(&ctx->lock);
	perf_event *event;
	list_for_each_entry(event, &ctx->event_list, event_entry) {
		perf_event_ctx_held(event, ctx);
		if (event->state != PERF_EVENT_STATE_ACTIVE || !event_fits_cpu(event, cpu))
			continue;
		hw_perf_event *hwc = &event->hw;
		u64 interrupts = hwc->interrupts;
		hwc->interrupts = 0;
		// MAX_INTERRUPTS marks an event that __perf_event_overflow has throttled. Clearing the
		// count above reopens its allowance, and the PMU is told to let it count again.
		if (interrupts == MAX_INTERRUPTS) {
			perf_log_throttle(event, 1);
			event->pmu->unthrottle(event);
		}
		if (!perf_attr_flag(&event->attr, PERF_ATTR_FREQ) || !event->attr.sample_period)
			continue;
		event->pmu->read(event);
		// The count gained since the last tick sets the new period. With a stamp of 5000 and a
		// count of 8000, delta is 3000. No gain, or a count that went backwards, leaves the period
		// alone.
		s64 now = atomic64_read(&event->count);
		s64 delta = now - (s64)hwc->freq_count_stamp;
		hwc->freq_count_stamp = (u64)now;
		if (delta > 0)
			perf_adjust_period(event, TICK_NSEC_PERF, (u64)delta);
	}
	spin_unlock(&ctx->lock);
}

// Moves the first group to the back, so A B C becomes B C A. Sched-in starts from the front, so
// when not all groups fit, each gets counter time in turn. An empty list is left as it is.
static void rotate_ctx(perf_event_context *ctx)
{
	spin_lock(&ctx->lock);
	if (!list_empty(&ctx->group_list))
		list_move_tail(ctx->group_list.next, &ctx->group_list);
	spin_unlock(&ctx->lock);
}

extern "C" void perf_event_task_tick(task_struct *curr, int cpu)
{
	if (!atomic_read(&nr_events))
		return;
	perf_cpu_context *cpuctx = &per_cpu(perf_cpu_context, cpu);
	perf_event_context *ctx = curr->perf_event_ctxp;

	// Held across the whole rotation, so the nested perf_disable and perf_enable pairs inside do
	// not switch the hardware on halfway.
	perf_disable();
	perf_ctx_adjust_freq(&cpuctx->ctx, cpu);
	if (ctx)
		perf_ctx_adjust_freq(ctx, cpu);

	// Both contexts come off before either is rotated, and the processor's own goes back first,
	// which gives it first claim on the counters. Taking the task context out also clears
	// task_ctx; otherwise perf_event_task_sched_in would see it installed and do nothing.
	__perf_event_sched_out(&cpuctx->ctx, cpuctx);
	if (ctx)
		__perf_event_task_sched_out(ctx);

	rotate_ctx(&cpuctx->ctx);
	if (ctx)
		rotate_ctx(ctx);

	__perf_event_sched_in(&cpuctx->ctx, cpuctx, cpu);
	if (ctx)
		perf_event_task_sched_in(curr, cpu);
	perf_enable();
}

// --- operations carried out where the context runs --------------------------

// A task context may be taken over only on the CPU its task runs on, and
// only when no other task context is installed there; once taken, it runs
// its clock from now, under its lock.
static __always_inline bool perf_ctx_take_cpu(perf_event_context *ctx, perf_cpu_context *cpuctx)
{
	// A processor's own context has no task and passes straight through. For a task context not
	// yet installed, as when the first event is added to a running task, the task must be current
	// and the slot free.
	if (ctx->task && cpuctx->task_ctx != ctx) {
		if (cpuctx->task_ctx || ctx->task != current)
			return false;
		cpuctx->task_ctx = ctx;
	}
	return true;
}

static __always_inline void perf_ctx_start(perf_event_context *ctx) __requires(ctx->lock)
{
	ctx->is_active = 1;
	update_context_time(ctx);
}

// On true the context lock is held and the caller must release it; on false nothing is held.
static bool perf_ctx_activate(perf_event_context *ctx, perf_cpu_context *cpuctx) __try_acquires(true, ctx->lock)
{
	if (!perf_ctx_take_cpu(ctx, cpuctx))
		return false;
	spin_lock(&ctx->lock);
	perf_ctx_start(ctx);
	return true;
}

// A pinned group that cannot be on the PMU is an error, not a wait.
static void perf_group_error(perf_event *leader, perf_event_context *ctx) __requires(ctx->lock)
{
	perf_event_ctx_held(leader, ctx);
	// Comes before the state changes, as the times of an event in error are no longer updated.
	update_group_times(leader, ctx);
	leader->state = PERF_EVENT_STATE_ERROR;
}

static void perf_group_sched_in_failed(perf_event *event, perf_event *leader, perf_cpu_context *cpuctx,
				       perf_event_context *ctx) __requires(ctx->lock)
{
	// Called when an event could not join. If it is a member, its running group comes off as well,
	// so that the group never counts in part. A pinned leader then goes to ERROR; a flexible one
	// stays INACTIVE and is tried again later.
	if (leader != event)
		group_sched_out(leader, cpuctx, ctx);
	if (perf_attr_flag(&leader->attr, PERF_ATTR_PINNED))
		perf_group_error(leader, ctx);
}

// Runs on the processor that owns the context. If the task has moved on it returns without linking
// the event, and perf_install_in_context notices the empty group_entry.
static void __perf_install_in_context(void *info)
{
	perf_event *event = (perf_event *)info;
	perf_event_context *ctx = event->ctx;
	perf_cpu_context *cpuctx = this_cpu_context();
	int cpu = smp_processor_id();

	if (!perf_ctx_activate(ctx, cpuctx))
		return;
	perf_disable();
	add_event_to_ctx(event, ctx);

	perf_event *leader = event->group_leader;
	perf_event_ctx_held(event, ctx);
	perf_event_ctx_held(leader, ctx);
	// The event goes on at once if it is its own leader or its group is already running. Otherwise
	// it is just linked, and a later sched-in picks it up with its group.
	if (event->state == PERF_EVENT_STATE_INACTIVE &&
	    (leader == event || leader->state == PERF_EVENT_STATE_ACTIVE)) {
		int err = group_can_go_on(event, cpuctx, 1) ? event_sched_in(event, cpuctx, ctx, cpu) : -EEXIST;
		if (err)
			perf_group_sched_in_failed(event, leader, cpuctx, ctx);
	}
	if (!ctx->task && cpuctx->max_pertask)
		cpuctx->max_pertask--;
	perf_enable();
	spin_unlock(&ctx->lock);
}

// For a processor context a single cross-call is enough. For a task, the call may miss it because
// the task can start, stop or migrate meanwhile, so the result is checked under the lock and the
// call repeated.
void perf_install_in_context(perf_event_context *ctx, perf_event *event, int cpu)
{
	task_struct *task = ctx->task;
	if (!task) {
		(void)smp_call_function_single(cpu, __perf_install_in_context, event, 1);
		return;
	}
	for (;;) {
		task_oncpu_function_call(task, __perf_install_in_context, event);
		spin_lock_irq(&ctx->lock);
		// The context is running somewhere but the event is not linked, so it has to be added
		// where the counters are. If the context is inactive it can be linked from here, as
		// holding the lock keeps sched-in out.
		if (ctx->is_active && list_empty(&event->group_entry)) {
			spin_unlock_irq(&ctx->lock);
			continue;
		}
		if (list_empty(&event->group_entry))
			add_event_to_ctx(event, ctx);
		spin_unlock_irq(&ctx->lock);
		return;
	}
}

// cpu_ctx is the CPU's own context, locked by the caller.
static void recompute_max_pertask(perf_cpu_context *cpuctx, perf_event_context *cpu_ctx) __requires(cpu_ctx->lock)
{
	// Tasks may use what is left after the processor's own events, but no more than what is left
	// after the reserved share. With 4 counters, 1 own event and 2 reserved, the choice is between
	// 3 and 2, so 2.
	spin_lock(&perf_resource_lock);
	int a = perf_max_events - cpu_ctx->nr_events;
	int b = perf_max_events - perf_reserved_percpu;
	cpuctx->max_pertask = a < b ? a : b;
	spin_unlock(&perf_resource_lock);
}

static void __perf_event_remove_from_context(void *info)
{
	perf_event *event = (perf_event *)info;
	perf_event_context *ctx = event->ctx;
	perf_cpu_context *cpuctx = this_cpu_context();

	// The task's context is not on this processor; the caller checks under the lock and tries
	// again or removes the event itself.
	if (ctx->task && cpuctx->task_ctx != ctx)
		return;
	spin_lock(&ctx->lock);
	perf_disable();
	// Off the counter before it leaves the lists. The whole step runs with the PMU disabled and
	// under the context lock.
	event_sched_out(event, cpuctx, ctx);
	list_del_event(event, ctx);
	if (!ctx->task)
		recompute_max_pertask(cpuctx, ctx);
	perf_enable();
	spin_unlock(&ctx->lock);
}

// On return the event is on no list of its context. For a task, the loop repeats the cross-call as
// long as the context has active events and this one is still linked; otherwise nothing is on a
// counter and it can be unlinked from here.
void perf_event_remove_from_context(perf_event *event)
{
	perf_event_context *ctx = event->ctx;
	task_struct *task = ctx->task;
	if (!task) {
		(void)smp_call_function_single(event->cpu, __perf_event_remove_from_context, event, 1);
		return;
	}
	for (;;) {
		task_oncpu_function_call(task, __perf_event_remove_from_context, event);
		spin_lock_irq(&ctx->lock);
		if (ctx->nr_active && !list_empty(&event->group_entry)) {
			spin_unlock_irq(&ctx->lock);
			continue;
		}
		list_del_event(event, ctx);
		spin_unlock_irq(&ctx->lock);
		return;
	}
}

// The cross-call below runs while its caller holds the CPU context's
// mutex on the processor that asked. Generates no code.
static inline void perf_cpu_ctx_mutex_held(perf_event_context *ctx) __asserts_held(ctx->mutex) { (void)ctx; }

// A processor going down takes its own events with it: none may stay
// linked to a context that no call can reach until it comes back, where a
// closed event's memory would then be scheduled in.
static void __perf_event_exit_cpu(void *)
{
	perf_event_context *ctx = &this_cpu_context()->ctx;
	perf_cpu_ctx_mutex_held(ctx);
	// Takes the first group again each time instead of walking, as removing a leader turns its
	// siblings into groups at the end of the same list. The loop ends when the list is empty.
	while (perf_event *event = perf_group_walk_first(ctx))
		__perf_event_remove_from_context(event);
}

static int perf_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(long)hcpu;
	// The frozen flag is masked out, so suspend is handled like an ordinary unplug. DOWN_PREPARE
	// is the stage at which the processor still answers cross-calls.
	if ((action & ~CPU_TASKS_FROZEN) != CPU_DOWN_PREPARE || cpu >= nr_cpu_ids)
		return NOTIFY_OK;
	perf_event_context *ctx = &per_cpu(perf_cpu_context, cpu).ctx;
	// Held across the call, which waits for completion, so that anyone taking this mutex to change
	// the context is kept out until it is empty.
	mutex_lock(&ctx->mutex);
	(void)smp_call_function_single((int)cpu, __perf_event_exit_cpu, nullptr, 1);
	mutex_unlock(&ctx->mutex);
	return NOTIFY_OK;
}

static notifier_block perf_cpu_nb = {.notifier_call = perf_cpu_notify, .next = nullptr, .priority = 0};

void perf_event_cpu_notifier_init(void) { (void)register_cpu_notifier(&perf_cpu_nb); }

// Enabled time resumes where it stopped.
static void __perf_event_mark_enabled(perf_event *event, perf_event_context *ctx) __requires(ctx->lock)
{
	perf_event_ctx_held(event, ctx);
	event->state = PERF_EVENT_STATE_INACTIVE;
	// Sets the stamp back by the time already enabled. With 40 accumulated and a context time of
	// 100 it becomes 60, so at time 110 the total reads 50 and the disabled gap is left out.
	// Siblings that are not off get the same treatment, since their totals stood still while the
	// leader was off.
	event->tstamp_enabled = ctx->time - event->total_time_enabled;
	perf_event *sub;
	list_for_each_entry(sub, &event->sibling_list, group_entry) {
		perf_event_ctx_held(sub, ctx);
		if (sub->state >= PERF_EVENT_STATE_INACTIVE)
			sub->tstamp_enabled = ctx->time - sub->total_time_enabled;
	}
}

// Runs on the context's processor. Marks the event enabled and puts it on a counter if possible: a
// leader with its whole group, a member only when its leader is already active.
static void __perf_event_enable(void *info)
{
	perf_event *event = (perf_event *)info;
	perf_event_context *ctx = event->ctx;
	perf_event *leader = event->group_leader;
	perf_cpu_context *cpuctx = this_cpu_context();
	int cpu = smp_processor_id();

	if (!perf_ctx_activate(ctx, cpuctx))
		return;
	perf_event_ctx_held(event, ctx);
	perf_event_ctx_held(leader, ctx);
	if (event->state >= PERF_EVENT_STATE_INACTIVE)
		goto unlock;
	__perf_event_mark_enabled(event, ctx);

	if (leader != event && leader->state != PERF_EVENT_STATE_ACTIVE)
		goto unlock;
	{
		// A member that may not join its running group takes the
		// group off with it: a group counts whole or not at all.
		int err = -EEXIST;
		if (group_can_go_on(event, cpuctx, 1)) {
			perf_disable();
			err = event == leader ? group_sched_in(event, cpuctx, ctx, cpu)
					      : event_sched_in(event, cpuctx, ctx, cpu);
			perf_enable();
		}
		if (err)
			perf_group_sched_in_failed(event, leader, cpuctx, ctx);
	}
unlock:
	spin_unlock(&ctx->lock);
}

// For a task event, marks it enabled where the task runs, or here if it is not running. An event
// that is already enabled is left alone.
extern "C" void perf_event_enable(perf_event *event)
{
	perf_event_context *ctx = event->ctx;
	if (!ctx->task) {
		(void)smp_call_function_single(event->cpu, __perf_event_enable, event, 1);
		return;
	}
	spin_lock_irq(&ctx->lock);
	// An enabled context no longer matches its siblings; uncloned, it
	// keeps its task.
	unclone_ctx(ctx);
	task_struct *task = ctx->task;
	perf_event_ctx_held(event, ctx);
	if (event->state >= PERF_EVENT_STATE_INACTIVE)
		goto out;
	// Clears the error first, because the loop and the test after it look for OFF. This is how a
	// pinned event that failed to get on the PMU gets another chance.
	if (event->state == PERF_EVENT_STATE_ERROR)
		event->state = PERF_EVENT_STATE_OFF;
	for (;;) {
		// The lock is released for the cross-call, since __perf_event_enable takes it on the other
		// processor. State and is_active must therefore be looked at afresh afterwards.
		spin_unlock_irq(&ctx->lock);
		task_oncpu_function_call(task, __perf_event_enable, event);
		spin_lock_irq(&ctx->lock);
		perf_event_ctx_held(event, ctx);
		// Still off although the context runs: the call missed the task, so it is repeated.
		if (ctx->is_active && event->state == PERF_EVENT_STATE_OFF)
			continue;
		break;
	}
	// The task is not running. Marking the event INACTIVE is enough, as the task's next sched-in
	// will consider it.
	if (event->state == PERF_EVENT_STATE_OFF)
		__perf_event_mark_enabled(event, ctx);
out:
	spin_unlock_irq(&ctx->lock);
}

// A disable settles the group's times; the control page shows them, also
// for members that were not on a counter and so saw no sched-out.
static void update_group_userpages(perf_event *event, perf_event_context *ctx) __requires(ctx->lock)
{
	perf_event_ctx_held(event, ctx);
	perf_event_update_userpage(event);
	if (event != event->group_leader)
		return;
	perf_event *sub;
	list_for_each_entry(sub, &event->sibling_list, group_entry)
		perf_event_update_userpage(sub);
}

// Reached by cross-call from perf_event_disable and directly from perf_pending_event after an
// event limit ran out. Interrupts must be off in both cases, as the context lock is taken plainly.
void __perf_event_disable(void *info)
{
	perf_event *event = (perf_event *)info;
	perf_event_context *ctx = event->ctx;
	perf_cpu_context *cpuctx = this_cpu_context();

	if (ctx->task && cpuctx->task_ctx != ctx)
		return;
	spin_lock(&ctx->lock);
	perf_event_ctx_held(event, ctx);
	if (event->state >= PERF_EVENT_STATE_INACTIVE) {
		// Times are settled while the state still allows it; once the event is OFF,
		// update_event_times returns early. Disabling a leader takes its whole group off the
		// counters, disabling a member just that member.
		update_context_time(ctx);
		update_group_times(event, ctx);
		if (event == event->group_leader)
			group_sched_out(event, cpuctx, ctx);
		else
			event_sched_out(event, cpuctx, ctx);
		event->state = PERF_EVENT_STATE_OFF;
		update_group_userpages(event, ctx);
	}
	spin_unlock(&ctx->lock);
}

extern "C" void perf_event_disable(perf_event *event)
{
	perf_event_context *ctx = event->ctx;
	task_struct *task = ctx->task;
	if (!task) {
		(void)smp_call_function_single(event->cpu, __perf_event_disable, event, 1);
		return;
	}
	for (;;) {
		task_oncpu_function_call(task, __perf_event_disable, event);
		spin_lock_irq(&ctx->lock);
		perf_event_ctx_held(event, ctx);
		// Still active, so the call missed the task as it moved; it must be stopped where it
		// counts. An INACTIVE event has nothing on the hardware and is switched off here under the
		// lock.
		if (event->state == PERF_EVENT_STATE_ACTIVE) {
			spin_unlock_irq(&ctx->lock);
			continue;
		}
		break;
	}
	if (event->state == PERF_EVENT_STATE_INACTIVE) {
		update_group_times(event, ctx);
		event->state = PERF_EVENT_STATE_OFF;
		update_group_userpages(event, ctx);
	}
	spin_unlock_irq(&ctx->lock);
}

static void __perf_event_read(void *info)
{
	perf_event *event = (perf_event *)info;
	perf_event_context *ctx = event->ctx;
	perf_cpu_context *cpuctx = this_cpu_context();
	if (ctx->task && cpuctx->task_ctx != ctx)
		return;
	spin_lock(&ctx->lock);
	update_context_time(ctx);
	update_event_times(event, ctx);
	spin_unlock(&ctx->lock);
	// Brings event->count up to date from the hardware on the processor where the event counts;
	// perf_event_read then returns that count.
	event->pmu->read(event);
}

// An event that goes off its CPU as the read starts is read from a stale
// count; one that comes on reads as it was when it went off.
u64 perf_event_read(perf_event *event)
{
	// A look without the lock, used just to pick the way to read. An active event needs a
	// cross-call to its processor, an inactive one has its times updated here, and one that is off
	// or in error returns its stored count.
	perf_event_active_state state = perf_event_state_hint(event);
	if (state == PERF_EVENT_STATE_ACTIVE) {
		(void)smp_call_function_single(perf_event_oncpu_hint(event), __perf_event_read, event, 1);
	} else if (state == PERF_EVENT_STATE_INACTIVE) {
		perf_event_context *ctx = event->ctx;
		unsigned long flags;
		spin_lock_irqsave(&ctx->lock, flags);
		// The clock of an inactive context stands still, so advancing it here would count time the
		// task did not run.
		if (ctx->is_active)
			update_context_time(ctx);
		update_event_times(event, ctx);
		spin_unlock_irqrestore(&ctx->lock, flags);
	}
	return (u64)atomic64_read(&event->count);
}

// --- pending work -------------------------------------------------------------

#define PENDING_TAIL ((perf_pending_entry *)-1UL)

// Queues work that cannot be done in NMI context, using cmpxchg instead of locks. A null next
// marks a free entry, and claiming it with PENDING_TAIL makes a second request for the same entry
// return at once, as the queued run will serve both.
void perf_pending_queue(perf_pending_entry *entry, void (*func)(perf_pending_entry *))
{
	if (cmpxchg(&entry->next, (perf_pending_entry *)nullptr, PENDING_TAIL) != nullptr)
		return;
	entry->func = func;
	preempt_disable();
	perf_pending_entry **head = &per_cpu(perf_pending_head, smp_processor_id());
	for (;;) {
		perf_pending_entry *old = READ_ONCE(*head);
		// The last entry points to PENDING_TAIL rather than null, so that it too reads as queued.
		// The cmpxchg fails and the loop repeats if an NMI put its own entry on the head in
		// between.
		entry->next = old ? old : PENDING_TAIL;
		if (cmpxchg(head, old, entry) == old)
			break;
	}
	set_perf_event_pending();
	preempt_enable();
}

// With interrupts off throughout, also from the timer softirq: an entry's
// disable takes its context's lock, which the tick takes in interrupt
// context, and a tick arriving under it would spin on it for ever.
static int __perf_pending_run(perf_pending_entry **headp)
{
	unsigned long flags;
	local_irq_save(flags);
	// Takes the whole list in one step; entries queued from now on start a new one and wait for
	// the next run.
	perf_pending_entry *list = xchg(headp, PENDING_TAIL);
	int nr = 0;
	while (list && list != PENDING_TAIL) {
		perf_pending_entry *entry = list;
		// next and func are read before next is cleared, because clearing it frees the entry for
		// queueing again. It is cleared before func runs, so a request that arrives during func is
		// queued anew and not lost.
		list = list->next;
		void (*func)(perf_pending_entry *) = entry->func;
		entry->next = nullptr;
		smp_wmb();
		func(entry);
		nr++;
	}
	local_irq_restore(flags);
	return nr;
}

void perf_event_wakeup(perf_event *event)
{
	// Wakes waiters on the event, then sends SIGIO with the reason left in pending_kill, POLL_IN
	// or POLL_HUP, and clears it so that one overflow signals once.
	wake_up_all(&event->waitq);
	if (event->pending_kill) {
		kill_fasync(&event->fasync, SIGIO, event->pending_kill);
		event->pending_kill = 0;
	}
}

// Does the deferred half of an overflow. Each flag is cleared before its work starts, so one set
// again meanwhile is kept for a later run.
void perf_pending_event(perf_pending_entry *entry)
{
	perf_event *event = container_of(entry, perf_event, pending);
	if (event->pending_disable) {
		event->pending_disable = 0;
		__perf_event_disable(event);
	}
	if (event->pending_wakeup) {
		event->pending_wakeup = 0;
		perf_event_wakeup(event);
	}
}

extern "C" void perf_event_do_pending(void) { __perf_pending_run(&per_cpu(perf_pending_head, smp_processor_id())); }

extern "C" void perf_event_do_pending_softirq(void)
{
	int cpu = smp_processor_id();
	__perf_pending_run(&per_cpu(perf_pending_head, cpu));
	__perf_pending_run(&per_cpu(perf_pending_softirq_head, cpu));
}

// Waits until the event is on no pending list.
void perf_pending_sync(perf_event *event)
{
	// Runs this processor's list itself, in case the entry waits here, and otherwise spins until
	// the processor that holds it has run it.
	while (READ_ONCE(event->pending.next)) {
		unsigned long flags;
		local_irq_save(flags);
		perf_event_do_pending();
		local_irq_restore(flags);
		cpu_relax();
	}
}

// --- overflow -------------------------------------------------------------

static int __perf_event_overflow(perf_event *event, int nmi, int throttle, perf_sample_data *data,
				 regs_frame *regs)
{
	hw_perf_event *hwc = &event->hw;
	int ret = 0;

	// Throttling needs a PMU that can be released again; without an unthrottle hook the event
	// would stay stopped, so for such a PMU overflows are just counted.
	throttle = throttle && event->pmu->unthrottle != nullptr;
	if (!throttle) {
		hwc->interrupts++;
	} else if (hwc->interrupts != MAX_INTERRUPTS) {
		hwc->interrupts++;
		// At the default rate of 100000, 100 overflows give exactly the limit and pass; the 101st
		// gives 101000, marks the event throttled and returns 1 to tell the caller to stop it.
		if (1000 * hwc->interrupts > (u64)sysctl_perf_event_sample_rate) {
			hwc->interrupts = MAX_INTERRUPTS;
			perf_log_throttle(event, 0);
			ret = 1;
		}
	} else {
		ret = 1;
	}

	if (perf_attr_flag(&event->attr, PERF_ATTR_FREQ)) {
		u64 now = perf_clock();
		s64 delta = (s64)(now - hwc->freq_time_stamp);
		hwc->freq_time_stamp = now;
		// Refits the period between ticks too, from the time since the last overflow. Gaps of zero
		// or less, or of two tick spans and more (1999696), say little about the present rate and
		// are ignored.
		if (delta > 0 && delta < 2 * (s64)TICK_NSEC_PERF)
			perf_adjust_period(event, (u64)delta, hwc->last_period);
	}

	event->pending_kill = POLL_IN;
	// A limit of zero means no limit. With a limit of 3, the third overflow brings it to zero: the
	// reader gets POLL_HUP and the caller is told to stop. The full disable takes the context
	// lock, which is not possible from an NMI, so it goes through the pending list.
	if (atomic_read(&event->event_limit) && atomic_dec_and_test(&event->event_limit)) {
		ret = 1;
		event->pending_kill = POLL_HUP;
		event->pending_disable = 1;
		perf_pending_queue(&event->pending, perf_pending_event);
	}
	perf_event_output(event, nmi, data, regs);
	return ret;
}

extern "C" int perf_event_overflow(perf_event *event, int nmi, perf_sample_data *data, regs_frame *regs)
{
	return __perf_event_overflow(event, nmi, 1, data, regs);
}

// --- software events ---------------------------------------------------------

static void perf_swevent_overflow(perf_event *event, u64 overflow, int nmi, perf_sample_data *data,
				  regs_frame *regs)
{
	hw_perf_event *hwc = &event->hw;
	if (hwc->interrupts == MAX_INTERRUPTS)
		return;
	// One addition may cross several periods, and each is reported. The first is exempt from the
	// throttle check and the later ones are not, so a burst ends as soon as the event is throttled
	// or its limit runs out.
	int throttle = 0;
	for (; overflow; overflow--) {
		if (__perf_event_overflow(event, nmi, throttle, data, regs))
			break;
		throttle = 1;
	}
}

static void perf_swevent_add(perf_event *event, u64 nr, int nmi, perf_sample_data *data, regs_frame *regs)
{
	hw_perf_event *hwc = &event->hw;
	// The count goes up even when no sample can be taken, that is without registers or for an
	// event that does not sample.
	atomic64_add((long)nr, &event->count);
	if (!regs || !hwc->sample_period)
		return;
	u64 period = hwc->last_period;
	u64 overflow = perf_periods_counted((s64 *)&hwc->period_left.counter, nr, period);
	if (!overflow)
		return;
	// The finished period is reported with the sample, while the next one uses sample_period,
	// which a frequency event may have changed since.
	hwc->last_period = hwc->sample_period;
	data->period = period;
	perf_swevent_overflow(event, overflow, nmi, data, regs);
}

static bool perf_swevent_is_counting(perf_event *event)
{
	perf_event_active_state state = perf_event_state_hint(event);
	if (state == PERF_EVENT_STATE_ACTIVE)
		return true;
	// An inactive event in a context that is not active still counts: its task may be in the
	// middle of a switch. Inactive in an active context means it was left off, so it does not
	// count.
	return state == PERF_EVENT_STATE_INACTIVE && !perf_ctx_active_snapshot(event->ctx);
}

static bool perf_swevent_match(perf_event *event, u32 type, u32 id, regs_frame *regs)
{
	if (!event_fits_cpu(event, smp_processor_id()))
		return false;
	if (!perf_swevent_is_counting(event))
		return false;
	if (event->attr.type != type || event->attr.config != id)
		return false;
	// The user and kernel exclusions can be judged only from registers; without them the event
	// matches.
	if (regs) {
		if (perf_attr_flag(&event->attr, PERF_ATTR_EXCLUDE_USER) && user_mode(regs))
			return false;
		if (perf_attr_flag(&event->attr, PERF_ATTR_EXCLUDE_KERNEL) && !user_mode(regs))
			return false;
	}
	return true;
}

static void perf_swevent_ctx_event(perf_event_context *ctx, u32 type, u32 id, u64 nr, int nmi,
				   perf_sample_data *data, regs_frame *regs)
{
	// Before the system is fully up, and for contexts without events, there is nothing to walk.
	if (system_state != SYSTEM_RUNNING || list_empty(&ctx->event_list))
		return;
	perf_event *event;
	list_for_each_entry(event, &ctx->event_list, event_entry)
		if (perf_swevent_match(event, type, id, regs))
			perf_swevent_add(event, nr, nmi, data, regs);
}

// Tests the innermost context first, because an NMI can interrupt a hard interrupt, which in turn
// can interrupt a softirq. Each level has its own guard, so an interrupt may count events while
// the code it interrupted is doing so.
static int perf_recursion_level(void)
{
	if (in_nmi())
		return 3;
	if (in_irq())
		return 2;
	if (in_softirq())
		return 1;
	return 0;
}

static void do_perf_sw_event(u32 type, u32 id, u64 nr, int nmi, perf_sample_data *data, regs_frame *regs)
{
	preempt_disable();
	perf_cpu_context *cpuctx = this_cpu_context();
	int *recursion = &cpuctx->recursion[perf_recursion_level()];
	// Handling a software event may raise another, a fault for instance. At the same level it is
	// dropped, which keeps the handling from recursing without end.
	if (*recursion) {
		preempt_enable();
		return;
	}
	(*recursion)++;
	// Keeps the compiler from moving the walk outside the guarded section; the flag is used by
	// this processor alone, so no hardware barrier is needed.
	barrier();

	perf_swevent_ctx_event(&cpuctx->ctx, type, id, nr, nmi, data, regs);
	rcu_read_lock();
	// The current task's context is looked up under RCU, which keeps it allocated during the walk.
	// Events of the processor and of the task are both served, so one occurrence may count in
	// each.
	perf_event_context *ctx = READ_ONCE(current->perf_event_ctxp);
	if (ctx)
		perf_swevent_ctx_event(ctx, type, id, nr, nmi, data, regs);
	rcu_read_unlock();

	barrier();
	(*recursion)--;
	preempt_enable();
}

extern "C" void __perf_sw_event(u32 event_id, u64 nr, int nmi, regs_frame *regs, u64 addr)
{
	perf_sample_data data = {.addr = addr, .period = 0, .raw = nullptr, .raw_size = 0};
	do_perf_sw_event(PERF_TYPE_SOFTWARE, event_id, nr, nmi, &data, regs);
}

// The hook a breakpoint layer would call; nothing raises it here.
extern "C" void perf_bp_event(perf_event *bp, regs_frame *regs)
{
	// Applies the same user and kernel exclusions as perf_swevent_match, then adds one hit
	// directly to this event, with the breakpoint address as the sample's address.
	if (regs) {
		if (perf_attr_flag(&bp->attr, PERF_ATTR_EXCLUDE_USER) && user_mode(regs))
			return;
		if (perf_attr_flag(&bp->attr, PERF_ATTR_EXCLUDE_KERNEL) && !user_mode(regs))
			return;
	}
	perf_sample_data data = {.addr = bp->attr.bp_addr, .period = 0, .raw = nullptr, .raw_size = 0};
	perf_swevent_add(bp, 1, 1, &data, regs);
}
