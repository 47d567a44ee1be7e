#pragma once
// What the files of the event core share among themselves.
#include "asm/percpu.h"
#include "asm/ptrace.h"
#include "kernel/events/internal.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/perf_event.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"

#define PERF_WARN_ONCE(cond) WARN_ON_ONCE_AT(cond, "kernel/events", __LINE__)

struct task_struct;

extern atomic_t nr_events;
extern atomic_t nr_mmap_events;
extern atomic_t nr_comm_events;
extern atomic_t nr_task_events;
extern int perf_reserved_percpu;
extern int perf_overcommit;
extern spinlock_t perf_resource_lock;
DECLARE_PER_CPU(perf_cpu_context, perf_cpu_context);

// core.cc
perf_cpu_context *this_cpu_context(void);
void get_ctx(perf_event_context *ctx);
void put_ctx(perf_event_context *ctx);
void unclone_ctx(perf_event_context *ctx) __requires(ctx->lock);
// The task's context with a reference and swaps forbidden, or null.
perf_event_context *perf_pin_task_context(task_struct *task);
void perf_unpin_context(perf_event_context *ctx);
void __perf_event_init_context(perf_event_context *ctx, task_struct *task);
void perf_event_cpu_notifier_init(void);
// Returns the context locked, which it cannot name before it is found;
// callers go through perf_lock_task_context, which names it.
perf_event_context *perf_lock_task_context_returned(task_struct *task, unsigned long *flags);
// Tells the analysis that the context just returned is locked. Generates
// no code.
static inline void perf_ctx_locked(perf_event_context *ctx) __asserts_held(ctx->lock)
{
	(void)ctx;
}
// True with the task's context, locked and with a reference, in *ctxp.
static inline bool perf_lock_task_context(task_struct *task, perf_event_context **ctxp, unsigned long *flags)
	__try_acquires(true, (*ctxp)->lock)
{
	*ctxp = perf_lock_task_context_returned(task, flags);
	if (!*ctxp)
		return false;
	perf_ctx_locked(*ctxp);
	return true;
}
u64 perf_clock(void);

// Context fields read without its lock, where the lock cannot be taken
// (any context up to NMI, or under it already through an operation
// pointer). Each says above why the stale value is safe.
//
// Whether the context is on a CPU, for software events counting in a
// context switched out: the switch itself moves an event on or off.
static inline int perf_ctx_active_snapshot(const perf_event_context *ctx) __no_lock_analysis
{
	return READ_ONCE(ctx->is_active);
}
// Whether the context has events, for a fork that inherits none: one
// added while the parent forks may or may not be copied either way.
static inline int perf_ctx_nr_events_snapshot(const perf_event_context *ctx) __no_lock_analysis
{
	return READ_ONCE(ctx->nr_events);
}
// The running context's time now, without moving it on, for the task
// clock, whose operations also run from overflow and NMI paths: the two
// fields may be one update apart, an error of the time since that update,
// never carried into ctx->time.
static inline u64 perf_ctx_time_now(const perf_event_context *ctx) __no_lock_analysis
{
	return READ_ONCE(ctx->time) + (perf_clock() - READ_ONCE(ctx->timestamp));
}
// The context a context was cloned from, for the switch's test before it
// takes the two locks, under which it is tested again; and for a warning.
static inline perf_event_context *perf_ctx_parent_hint(const perf_event_context *ctx) __no_lock_analysis
{
	return READ_ONCE(ctx->parent_ctx);
}
// The mapped buffer, for its RCU readers (writers, poll, faults, the
// user page): mmap_mutex orders its changes, and one unset is freed only
// after a grace period.
static inline perf_mmap_data *perf_event_data_rcu(const perf_event *event) __no_lock_analysis
{
	return READ_ONCE(event->data);
}
// The mapped buffer of an event whose last file reference is gone: no
// mapping is left and none can be made, so no one else sets it.
static inline perf_mmap_data *&perf_event_data_unshared(perf_event *event) __no_lock_analysis
{
	return event->data;
}

void update_context_time(perf_event_context *ctx) __requires(ctx->lock);
// ctx is the event's context (a group shares its leader's).
void update_event_times(perf_event *event, perf_event_context *ctx) __requires(ctx->lock);
void update_group_times(perf_event *leader, perf_event_context *ctx) __requires(ctx->lock);
void list_del_event(perf_event *event, perf_event_context *ctx) __requires(ctx->lock);
// Links the event into ctx, its clocks starting at the context's time.
void add_event_to_ctx(perf_event *event, perf_event_context *ctx) __requires(ctx->lock);
// The groups of ctx one at a time, for a walk under ctx->mutex whose steps
// sleep or take ctx->lock themselves: first gives the first group (null
// when none), next the one after event, null once the walk is back at
// first. The mutex keeps groups from joining or leaving; the tick's
// rotation moves the first group to the tail under the lock alone, which
// keeps their order round the ring, so following the ring from where the
// walk began visits each group once.
perf_event *perf_group_walk_first(perf_event_context *ctx) __requires(ctx->mutex);
perf_event *perf_group_walk_next(perf_event_context *ctx, perf_event *first, perf_event *event)
	__requires(ctx->mutex);
void __perf_event_sched_out(perf_event_context *ctx, perf_cpu_context *cpuctx);
void __perf_event_sched_in(perf_event_context *ctx, perf_cpu_context *cpuctx, int cpu);
void perf_install_in_context(perf_event_context *ctx, perf_event *event, int cpu);
void perf_event_remove_from_context(perf_event *event);
extern "C" void perf_event_enable(perf_event *event);
extern "C" void perf_event_disable(perf_event *event);
void __perf_event_disable(void *info);
u64 perf_event_read(perf_event *event);
void perf_pending_queue(perf_pending_entry *entry, void (*func)(perf_pending_entry *));
void perf_pending_event(perf_pending_entry *entry);
void perf_pending_sync(perf_event *event);
void perf_event_wakeup(perf_event *event);
regs_frame *perf_task_user_regs(task_struct *task);

// swevent.cc
[[nodiscard]] const pmu *sw_perf_event_init(perf_event *event);

// output.cc
void perf_event_output(perf_event *event, int nmi, perf_sample_data *data, regs_frame *regs);
void perf_log_throttle(perf_event *event, int enable);
void perf_event_read_event(perf_event *event, task_struct *task);
void perf_event_task_output(perf_event_context *task_ctx, task_struct *task, int new_task);
void perf_mmap_data_release(perf_event *event);
[[nodiscard]] int perf_mmap(file *filp, vm_area_struct *vma);
u64 perf_event_count_with_children(perf_event *event, u64 *enabled, u64 *running);
