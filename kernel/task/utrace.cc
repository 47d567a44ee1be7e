// The tracing engine layer: attaching, the reporting passes the traced
// thread runs at its event points, stops and their wake-ups, and the
// engines' control calls.
#include "vorix/export.h"
#include "kernel/signal/signal_internal.h"
#include "asm/thread_info.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/freezer.h"
#include "vorix/init.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/step.h"
#include "vorix/string.h"
#include "vorix/utrace.h"

// Keeps a per-thread record with two engine lists and runs engine callbacks in the traced thread's
// own context. Attachers put engines on the attaching list; the thread splices them into the
// attached list as a report starts, so it can walk that list unlocked. Each answer is merged into
// a report, whose final action is stored as a pending resume, applied at once, or turned into a
// stop. Controllers change engines under the record's lock, then either wake a stopped thread or
// set a flag that brings a running one here. Where both locks are needed, the record's lock is
// taken before the siglock.
static kmem_cache *utrace_cachep;
static kmem_cache *utrace_engine_cachep;

static inline bool task_is_traced(const task_struct *t) { return (t->state & __TASK_TRACED) != 0; }
static inline bool task_is_stopped(const task_struct *t) { return (t->state & __TASK_STOPPED) != 0; }

static inline utrace *task_utrace(task_struct *task)
{
	// Pairs with the release store in utrace_task_alloc, so a reader that sees the pointer also
	// sees the lock and lists set up.
	return __atomic_load_n(&task->utrace, __ATOMIC_ACQUIRE);
}

static inline bool engine_wants_stop(const utrace_engine *engine) { return (engine->flags & ENGINE_STOP) != 0; }

static inline const utrace_engine_ops *engine_ops(const utrace_engine *engine)
{
	return __atomic_load_n(&engine->ops, __ATOMIC_ACQUIRE);
}

static void utrace_init(void)
{
	// SLAB_PANIC halts the boot when a cache cannot be made, which is why neither pointer is
	// checked for null later.
	utrace_cachep = kmem_cache_create("utrace", sizeof(utrace), __alignof__(utrace), SLAB_PANIC, nullptr);
	utrace_engine_cachep = kmem_cache_create("utrace_engine", sizeof(utrace_engine),
						 __alignof__(utrace_engine), SLAB_PANIC, nullptr);
}

static int __init utrace_initcall(void)
{
	utrace_init();
	return 0;
}
core_initcall(utrace_initcall);

// Sets up a record no other path reaches before task->utrace is stored.
static void utrace_init_unpublished(utrace *u) __no_lock_analysis
{
	spin_lock_init(&u->lock);
	INIT_LIST_HEAD(&u->attached);
	INIT_LIST_HEAD(&u->attaching);
	// Must be set by hand: the record comes zeroed, and UTRACE_RESUME, which means nothing is
	// pending, is not zero.
	u->resume = UTRACE_RESUME;
}

// The thread's own unlocked look at its state: each answer is checked
// again under the lock before it is acted on, or a change made since sets
// the resume flag that brings the thread back to look again.
static inline enum utrace_resume_action resume_hint(const utrace *u) __no_lock_analysis
{
	return (enum utrace_resume_action)u->resume;
}
static inline bool pending_attach_hint(const utrace *u) __no_lock_analysis { return u->pending_attach; }
// Only the thread itself sets these: another may only clear them, which
// leaves the locked clear that follows a true answer with nothing to do.
static inline bool vfork_stop_own(const utrace *u) __no_lock_analysis { return u->vfork_stop; }
static inline bool signal_handler_own(const utrace *u) __no_lock_analysis { return u->signal_handler; }

static bool utrace_task_alloc(task_struct *task)
{
	// Allocated before task_lock because GFP_KERNEL may sleep. The price is that two attachers can
	// each bring a record, and the loser frees its own.
	utrace *u = (utrace *)kmem_cache_zalloc(utrace_cachep, GFP_KERNEL);

	if (unlikely(!u))
		return false;
	utrace_init_unpublished(u);
	task_lock(task);
	if (likely(!task->utrace)) {
		__atomic_store_n(&task->utrace, u, __ATOMIC_RELEASE);
		u = nullptr;
	}
	task_unlock(task);
	// Another attacher installed its record first.
	if (u)
		kmem_cache_free(utrace_cachep, u);
	// True also for the loser of the race: the task has a record either way, and the caller reads
	// the pointer again to get the winning one.
	return true;
}

extern "C" void utrace_free_task(task_struct *task)
{
	if (task->utrace) {
		kmem_cache_free(utrace_cachep, task->utrace);
		task->utrace = nullptr;
	}
}

extern "C" void __utrace_engine_release(kref *k)
{
	// Runs when the last reference goes. The engine must already be off its list, so whoever drops
	// the attachment reference unlinks the entry with list_del_init first.
	utrace_engine *engine = container_of(k, utrace_engine, kref);

	BUG_ON(!list_empty(&engine->entry));
	// Uses the pointer saved at attach time, since engine->ops may by now be utrace_detached_ops
	// or null.
	if (engine->release)
		engine->release(engine->data);
	kmem_cache_free(utrace_engine_cachep, engine);
}

static utrace_engine *find_matching_engine(utrace *u, int flags, const utrace_engine_ops *ops, void *data)
{
	utrace_engine *engine;
	// Searches both lists, so an engine that has not yet heard its first report is found too.
	list_head *lists[] = {&u->attached, &u->attaching};

	for (list_head *head : lists) {
		list_for_each_entry(engine, head, entry) {
			// A detached engine stays listed until utrace_reset collects it, but must no longer
			// match. With neither match flag given, the first engine still attached is the answer.
			if (engine->ops == &utrace_detached_ops)
				continue;
			if ((flags & UTRACE_ATTACH_MATCH_OPS) && engine->ops != ops)
				continue;
			if ((flags & UTRACE_ATTACH_MATCH_DATA) && engine->data != data)
				continue;
			return engine;
		}
	}
	return nullptr;
}

static int utrace_add_engine(task_struct *target, utrace *u, utrace_engine *engine, int flags,
			     const utrace_engine_ops *ops, void *data)
{
	int ret = 0;

	// The exclusive check and the insertion share one locked section; otherwise two attachers
	// could both find no match and both go in.
	spin_lock(&u->lock);
	if ((flags & UTRACE_ATTACH_EXCLUSIVE) && find_matching_engine(u, flags, ops, data)) {
		ret = -EEXIST;
	} else {
		// Zero flags mean the thread has no engine, so nothing yet makes its release call in here.
		// REAP is set before the exit state is read: either this side sees EXIT_DEAD and backs
		// out, or the exit side can see the flag.
		if (!target->utrace_flags) {
			target->utrace_flags = UTRACE_EVENT(REAP);
			// Pairs with the exit path: a released thread gets no engine.
			smp_mb();
			if (unlikely(task_exit_state_hint(target) == EXIT_DEAD)) {
				target->utrace_flags = 0;
				ret = -ESRCH;
			}
		}
		if (!ret) {
			// Hears nothing of the event being reported now.
			list_add_tail(&engine->entry, &u->attaching);
			// Makes the next start_report take the lock and splice the newcomer in, even when no
			// resume action is pending.
			u->pending_attach = 1;
		}
	}
	spin_unlock(&u->lock);
	return ret;
}

extern "C" utrace_engine *utrace_attach_task(task_struct *target, int flags, const utrace_engine_ops *ops,
					     void *data)
{
	utrace *u = task_utrace(target);
	utrace_engine *engine;
	int ret;

	// Without UTRACE_ATTACH_CREATE this is a lookup: it returns an existing engine or -ENOENT and
	// never allocates.
	if (!(flags & UTRACE_ATTACH_CREATE)) {
		if (!u)
			return ERR_PTR(-ENOENT);
		spin_lock(&u->lock);
		engine = find_matching_engine(u, flags, ops, data);
		// The reference is taken before the lock is dropped, as a detach could otherwise free the
		// engine before the caller uses it.
		if (engine)
			utrace_engine_get(engine);
		spin_unlock(&u->lock);
		return engine ? engine : ERR_PTR(-ENOENT);
	}
	// utrace_detached_ops is the marker for a detached engine, so an engine attached with it would
	// count as gone from the start.
	if (unlikely(!ops) || unlikely(ops == &utrace_detached_ops))
		return ERR_PTR(-EINVAL);
	if (unlikely(target->flags & PF_KTHREAD))
		return ERR_PTR(-EPERM);
	if (!u) {
		if (unlikely(!utrace_task_alloc(target)))
			return ERR_PTR(-ENOMEM);
		// Read again rather than returned by the allocation, because another attacher's record may
		// be the one installed.
		u = task_utrace(target);
	}
	engine = (utrace_engine *)kmem_cache_alloc(utrace_engine_cachep, GFP_KERNEL);
	if (unlikely(!engine))
		return ERR_PTR(-ENOMEM);
	// One reference for the caller, one for being attached.
	kref_set(&engine->kref, 2);
	engine->flags = 0;
	engine->ops = ops;
	engine->data = data;
	// Kept apart from ops, which a detach overwrites while the release callback is still owed.
	engine->release = ops->release;
	INIT_LIST_HEAD(&engine->entry);
	ret = utrace_add_engine(target, u, engine, flags, ops, data);
	if (unlikely(ret)) {
		// Freed directly instead of dropping both references: the engine was never attached, so
		// its release callback must not run and the data stays the caller's.
		kmem_cache_free(utrace_engine_cachep, engine);
		return ERR_PTR(ret);
	}
	return engine;
}

extern "C" utrace_engine *utrace_attach_pid(int nr, int flags, const utrace_engine_ops *ops, void *data)
{
	utrace_engine *engine = ERR_PTR(-ESRCH);
	task_struct *task;

	// The RCU section covers the lookup until a task reference is held. It ends before the attach,
	// which may sleep in its allocations.
	rcu_read_lock();
	task = find_task_by_vpid(nr);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (task) {
		engine = utrace_attach_task(task, flags, ops, data);
		put_task_struct(task);
	}
	return engine;
}

// Lock held; released. True when no engine is left.
static bool utrace_reset(task_struct *task, utrace *u) __releases(&u->lock)
{
	LIST_HEAD(detached);
	utrace_engine *engine, *next;
	unsigned long old = task->utrace_flags;
	// Detached engines move to a private list, and the flags are rebuilt from those that remain.
	// This is where event bits an engine gave up earlier finally leave task->utrace_flags.
	unsigned long flags = utrace_rules::collect_detached(u, &detached);

	// After exit REAP is the one event still to come. Masking the rest also clears the death
	// events, by which utrace_maybe_reap knows that no death pass is outstanding. A reset during
	// that pass would edit the list being walked, hence the BUG_ON.
	if (task_exit_state_hint(task)) {
		BUG_ON(u->death);
		flags &= UTRACE_EVENT(REAP);
	} else if (!(flags & UTRACE_EVENT_SYSCALL) && (old & UTRACE_EVENT_SYSCALL)) {
		clear_tsk_thread_flag(task, THR_SYSCALL_TRACE);
	}
	// No flags means no engine, so a leftover resume request or handler mark has nobody to serve
	// and must not reach a later attacher.
	if (!flags) {
		u->resume = UTRACE_RESUME;
		u->signal_handler = 0;
	}
	if (task_is_traced(task) && !(flags & ENGINE_STOP)) {
		// It runs on from the stop with no step asked for: a step flag
		// left from an earlier step (an engine detached, say) would trap
		// it at once, with nobody there to take the trap.
		if (u->resume == UTRACE_RESUME)
			user_disable_single_step(task);
		spin_lock_irq(&task->sighand->siglock);
		// Tested again under the siglock, since a kill may have woken the thread after the first
		// look. With a group stop under way or complete, the thread moves to TASK_STOPPED instead
		// of running, so it stays stopped along with its group.
		if (task_is_traced(task)) {
			signal_siglock_held(task->signal, task);
			if (task->signal->group_stop_count || (task->signal->flags & SIGNAL_STOP_STOPPED))
				__set_task_state(task, TASK_STOPPED);
			else
				(void)wake_up_state(task, __TASK_TRACED);
		}
		spin_unlock_irq(&task->sighand->siglock);
	}
	task->utrace_flags = flags;
	spin_unlock(&u->lock);

	// Done after the unlock because the last put runs the engine's release callback, which must
	// not be called with the lock held.
	list_for_each_entry_safe(engine, next, &detached, entry) {
		list_del_init(&engine->entry);
		utrace_engine_put(engine);
	}
	return !flags;
}

static void set_pending_resume(task_struct *task, utrace *u, enum utrace_resume_action action) __requires(u->lock)
{
	// UTRACE_INTERRUPT travels by the signal flag and is taken up in utrace_get_signal; the other
	// actions use the notify flag and utrace_resume. The callers are the thread itself, so no kick
	// is needed, unlike in utrace_control.
	u->resume = action;
	if (action == UTRACE_INTERRUPT)
		set_tsk_thread_flag(task, THR_SIGPENDING);
	else
		set_tsk_thread_flag(task, THR_NOTIFY_RESUME);
}

extern "C" void utrace_finish_stop(void)
{
	// A detach racing with the kill must be complete before we die.
	if (unlikely(__fatal_signal_pending(current))) {
		utrace *u = task_utrace(current);
		if (u) {
			// The empty section is a wait: a detacher still holding the lock has to finish before
			// this gets through.
			spin_lock(&u->lock);
			spin_unlock(&u->lock);
		}
	}
}

static void utrace_stop(task_struct *task, utrace *u, enum utrace_resume_action action)
{
relock:
	spin_lock(&u->lock);
	// Smaller values are the more pressing requests. With UTRACE_RESUME stored, a step is
	// recorded; with UTRACE_INTERRUPT stored, the same step changes nothing.
	if (action < u->resume)
		set_pending_resume(task, u, action);
	// The stop may have been lifted since the report. A detach clears the task's ENGINE_STOP even
	// when a second engine still wants it, so the reset rebuilds the flags from the engines; if
	// the bit comes back, the stop is tried again.
	if (unlikely(!(task->utrace_flags & ENGINE_STOP))) {
		(void)utrace_reset(task, u);
		if (task->utrace_flags & ENGINE_STOP)
			goto relock;
		return;
	}
	spin_lock_irq(&task->sighand->siglock);
	// Checked under the siglock, the lock a kill is sent under, so a kill cannot slip in between
	// this test and the state change and leave the thread stopped.
	if (unlikely(__fatal_signal_pending(task))) {
		spin_unlock_irq(&task->sighand->siglock);
		spin_unlock(&u->lock);
		return;
	}
	// Set before either lock is dropped: a wake-up arriving before schedule() just makes the
	// thread runnable again, and is not lost.
	__set_current_state(TASK_TRACED);
	signal_siglock_held(task->signal, task);
	// The traced thread counts as stopped for a group stop too. A count of 2 falls to 1 and the
	// group keeps waiting; a count of 1 falls to 0 and the group is marked stopped.
	if (task->signal->group_stop_count > 0 && !--task->signal->group_stop_count)
		task->signal->flags = SIGNAL_STOP_STOPPED;
	spin_unlock_irq(&task->sighand->siglock);
	spin_unlock(&u->lock);

	ptrace_notify_stop(task);
	schedule();

	utrace_finish_stop();
	(void)try_to_freeze();
	spin_lock_irq(&current->sighand->siglock);	/* task is current */
	// Signals may have been queued, or the flag raised for other reasons, during the stop, so the
	// flag is worked out afresh from what is pending.
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

static enum utrace_resume_action start_report(utrace *u)
{
	enum utrace_resume_action resume = resume_hint(u);

	// A pending UTRACE_INTERRUPT is returned but left stored, for utrace_get_signal to consume. A
	// pending UTRACE_REPORT is taken here: the record goes back to UTRACE_RESUME and this pass
	// serves the request.
	if (pending_attach_hint(u) || (resume > UTRACE_INTERRUPT && resume < UTRACE_RESUME)) {
		spin_lock(&u->lock);
		utrace_rules::splice_attaching(u);
		resume = (enum utrace_resume_action)u->resume;
		if (resume > UTRACE_INTERRUPT)
			u->resume = UTRACE_RESUME;
		spin_unlock(&u->lock);
	}
	return resume;
}

// True when the engine is detached.
static bool finish_callback(task_struct *task, utrace *u, utrace_report *report, utrace_engine *engine,
			    u32 ret)
{
	bool wants_stop = false;
	bool detached = engine_ops(engine) == &utrace_detached_ops;

	// The engine was detached while its callback ran. Its result bits still count, but its resume
	// action is dropped, and detaches makes the end of the pass collect it.
	if (detached) {
		report->result = ret & ~UTRACE_RESUME_MASK;
		report->detaches = true;
	} else if (!utrace_rules::merge_answer(report, ret, &wants_stop)) {
		spin_lock(&u->lock);
		if (engine->ops)
			engine->ops = &utrace_detached_ops;
		// QUIESCE stays set on a detached engine so that a later pass still visits it, finds the
		// detached ops and asks for the clean-up.
		engine->flags = UTRACE_EVENT(QUIESCE);
		spin_unlock(&u->lock);
		detached = true;
	} else if (wants_stop) {
		spin_lock(&u->lock);
		// Looked at again under the lock: a controller may have detached the engine after the
		// first check, and a stop must not be set for an engine that can no longer lift it.
		if (engine->ops == &utrace_detached_ops) {
			report->detaches = true;
		} else {
			engine->flags |= ENGINE_STOP;
			// Both flags are needed: the engine's says who asked, and the task's is what
			// utrace_stop tests before stopping.
			task->utrace_flags |= ENGINE_STOP;
		}
		spin_unlock(&u->lock);
	} else if (engine_wants_stop(engine)) {
		// An answer other than stop withdraws this engine's earlier stop. The task's own bit
		// stays, as other engines may share it, until utrace_reset recomputes it.
		spin_lock(&u->lock);
		engine->flags &= ~ENGINE_STOP;
		spin_unlock(&u->lock);
	}
	// Last step, with release order: once reporting no longer names the engine, utrace_barrier
	// lets its caller go on, so the callback's effects must be visible by then.
	__atomic_store_n(&u->reporting, (utrace_engine *)nullptr, __ATOMIC_RELEASE);
	return detached;
}

// The engine's ops when it wants event, else none.
static const utrace_engine_ops *start_callback(utrace *u, utrace_report *report, utrace_engine *engine,
					       task_struct *task, unsigned long event)
{
	const utrace_engine_ops *ops;
	unsigned long want;

	// The order is store, full barrier, then read the flags. A controller does the mirror image:
	// it changes the flags or ops, issues a barrier, then reads reporting. So either this pass
	// sees the change or the controller sees the callback and returns -EINPROGRESS.
	__atomic_store_n(&u->reporting, engine, __ATOMIC_RELAXED);
	smp_mb();
	want = __atomic_load_n(&engine->flags, __ATOMIC_ACQUIRE);
	ops = engine_ops(engine);
	if (!ops) {
		__atomic_store_n(&u->reporting, (utrace_engine *)nullptr, __ATOMIC_RELEASE);
		return nullptr;
	}
	if (want & UTRACE_EVENT(QUIESCE)) {
		u32 ret = ops->report_quiesce ? ops->report_quiesce(report->action, engine, event) : (u32)UTRACE_RESUME;
		if (finish_callback(task, u, report, engine, ret))
			return nullptr;
		// Event 0 is a pass made just for report_quiesce. Nothing follows it, and the engine
		// having been asked is enough to make the pass not spurious.
		if (!event) {
			report->spurious = false;
			return nullptr;
		}
		// finish_callback cleared reporting, and the quiesce callback may have changed the
		// engine's events, so the engine is announced and its flags are read a second time.
		__atomic_store_n(&u->reporting, engine, __ATOMIC_RELAXED);
		smp_mb();
		want = __atomic_load_n(&engine->flags, __ATOMIC_ACQUIRE);
	}
	// A stop this engine already holds counts in the report even when it does not want the event.
	if (want & ENGINE_STOP)
		report->action = UTRACE_STOP;
	if (want & event) {
		report->spurious = false;
		return ops;
	}
	__atomic_store_n(&u->reporting, (utrace_engine *)nullptr, __ATOMIC_RELEASE);
	return nullptr;
}

static void finish_report(task_struct *task, utrace *u, utrace_report *report, bool will_not_stop)
{
	enum utrace_resume_action resume = utrace_rules::finish_value(report->action, will_not_stop);

	// The unlocked look saves the lock in the usual case where nothing more pressing was asked.
	// The test is repeated inside, since a controller may have stored a request meanwhile.
	if (resume < resume_hint(u)) {
		spin_lock(&u->lock);
		if (resume < u->resume)
			set_pending_resume(task, u, resume);
		spin_unlock(&u->lock);
	}
	// A pass no engine took means the task's flags are stale, and a detach leaves an engine to
	// unlink; utrace_reset mends both and drops the lock itself. With no engine left the action
	// becomes UTRACE_RESUME, so the caller does not stop for nobody.
	if (unlikely(report->spurious || report->detaches)) {
		spin_lock(&u->lock);
		if (utrace_reset(task, u))
			report->action = UTRACE_RESUME;
	}
}

static void finish_resume_report(task_struct *task, utrace *u, utrace_report *report)
{
	if (report->detaches || report->spurious) {
		spin_lock(&u->lock);
		if (utrace_reset(task, u))
			report->action = UTRACE_RESUME;
	}
	// Unlike finish_report, this acts at once instead of storing a request. The default case also
	// disarms a step left from an earlier resume.
	switch (report->action) {
	case UTRACE_STOP:
		utrace_stop(task, u, report->resume_action);
		break;
	case UTRACE_INTERRUPT:
		if (!signal_pending(task))
			set_tsk_thread_flag(task, THR_SIGPENDING);
		break;
	case UTRACE_BLOCKSTEP:
		user_enable_block_step(task);
		break;
	case UTRACE_SINGLESTEP:
		user_enable_single_step(task);
		break;
	default:
		user_disable_single_step(task);
		break;
	}
}

// One pass over the attached engines for event; call(ops, engine, action)
// runs the event's callback.
template <typename Call>
static void report_callbacks(task_struct *task, utrace *u, utrace_report *report, unsigned long event,
			     bool reverse, Call call)
{
	utrace_engine *engine;

	// The reverse walk asks the most recently attached engine first. In both directions each
	// callback is handed the result and action gathered so far.
	if (reverse) {
		list_for_each_entry_reverse(engine, &u->attached, entry) {
			const utrace_engine_ops *ops = start_callback(u, report, engine, task, event);
			if (ops)
				(void)finish_callback(task, u, report, engine,
						      call(ops, engine, report->result | report->action));
		}
		return;
	}
	list_for_each_entry(engine, &u->attached, entry) {
		const utrace_engine_ops *ops = start_callback(u, report, engine, task, event);
		if (ops)
			(void)finish_callback(task, u, report, engine, call(ops, engine, report->result | report->action));
	}
}

template <typename Call>
static void report_event(task_struct *task, utrace *u, utrace_report *report, unsigned long event, Call call)
{
	(void)start_report(u);
	report_callbacks(task, u, report, event, false, call);
	finish_report(task, u, report, true);
}

extern "C" bool utrace_report_syscall_entry(regs_frame *regs)
{
	task_struct *task = current;
	utrace *u = task_utrace(task);
	u32 resumed = 0;

	if (!u)
		return false;
	for (;;) {
		// A fresh report for each round, so answers given before the stop do not carry into the
		// repeat.
		INIT_REPORT(report);

		(void)start_report(u);
		report_callbacks(task, u, &report, UTRACE_EVENT(SYSCALL_ENTRY), true,
				 [&](const utrace_engine_ops *ops, utrace_engine *engine, u32 action) -> u32 {
					 if (!ops->report_syscall_entry)
						 return action | UTRACE_RESUME;
					 return ops->report_syscall_entry(action | resumed, engine, regs);
				 });
		finish_report(task, u, &report, false);
		if (report.action != UTRACE_STOP)
			return utrace_syscall_action(report.result) == UTRACE_SYSCALL_ABORT;
		// True tells the caller to abort the system call. A kill during the stop forces it;
		// otherwise the merged result decides. Resuming with UTRACE_RESUME or a step ends the
		// loop, while UTRACE_REPORT or UTRACE_INTERRUPT runs the pass again.
		utrace_stop(task, u, report.resume_action);
		if (fatal_signal_pending(task))
			return true;
		// A resume that asks for a report hears the entry again.
		if (resume_hint(u) > UTRACE_REPORT)
			return utrace_syscall_action(report.result) == UTRACE_SYSCALL_ABORT;
		// Mixed into the action of the repeated pass, so an engine can tell that it is hearing the
		// same entry a second time.
		resumed = UTRACE_SYSCALL_RESUMED;
	}
}

extern "C" void utrace_report_syscall_exit(regs_frame *regs)
{
	task_struct *task = current;
	utrace *u = task_utrace(task);
	INIT_REPORT(report);

	if (!u)
		return;
	report_event(task, u, &report, UTRACE_EVENT(SYSCALL_EXIT),
		     [&](const utrace_engine_ops *ops, utrace_engine *engine, u32 action) -> u32 {
			     return ops->report_syscall_exit ? ops->report_syscall_exit(action, engine, regs)
							     : (u32)UTRACE_RESUME;
		     });
}

extern "C" void utrace_report_exec(const binfmt *fmt, const binprm *bprm, regs_frame *regs)
{
	task_struct *task = current;
	utrace *u = task_utrace(task);
	INIT_REPORT(report);

	if (!u)
		return;
	report_event(task, u, &report, UTRACE_EVENT(EXEC),
		     [&](const utrace_engine_ops *ops, utrace_engine *engine, u32 action) -> u32 {
			     return ops->report_exec ? ops->report_exec(action, engine, fmt, bprm, regs)
						     : (u32)UTRACE_RESUME;
		     });
}

// Siglock held; released around the reports.
extern "C" void utrace_report_jctl(int notify, int type) __requires(&current->sighand->siglock)
{
	task_struct *task = current;
	utrace *u = task_utrace(task);
	INIT_REPORT(report);

	if (!u)
		return;
	// The pass takes the record's lock, which elsewhere is held when the siglock is taken; keeping
	// the siglock here would invert that order. Signal state may have changed by the time it is
	// retaken.
	spin_unlock_irq(&current->sighand->siglock);
	report_event(task, u, &report, UTRACE_EVENT(JCTL),
		     [&](const utrace_engine_ops *ops, utrace_engine *engine, u32 action) -> u32 {
			     return ops->report_jctl ? ops->report_jctl(action, engine, type, notify)
						     : (u32)UTRACE_RESUME;
		     });
	spin_lock_irq(&current->sighand->siglock);
}

extern "C" void utrace_report_exit(long *exit_code)
{
	task_struct *task = current;
	utrace *u = task_utrace(task);
	// Every engine gets the code as it was on entry through orig, even after an earlier one has
	// written a new value through exit_code.
	long orig = *exit_code;
	INIT_REPORT(report);

	if (!u)
		return;
	report_event(task, u, &report, UTRACE_EVENT(EXIT),
		     [&](const utrace_engine_ops *ops, utrace_engine *engine, u32 action) -> u32 {
			     return ops->report_exit ? ops->report_exit(action, engine, orig, exit_code)
						     : (u32)UTRACE_RESUME;
		     });
	if (report.action == UTRACE_STOP)
		utrace_stop(task, u, report.resume_action);
}

extern "C" void utrace_report_clone(unsigned long clone_flags, task_struct *child)
{
	task_struct *task = current;
	utrace *u = task_utrace(task);
	INIT_REPORT(report);

	if (!u)
		return;
	(void)start_report(u);
	// Set for the length of the pass and cleared before finish_report.
	u->cloning = child;
	report_callbacks(task, u, &report, UTRACE_EVENT(CLONE), false,
			 [&](const utrace_engine_ops *ops, utrace_engine *engine, u32 action) -> u32 {
				 return ops->report_clone ? ops->report_clone(action, engine, clone_flags, child)
							  : (u32)UTRACE_RESUME;
			 });
	u->cloning = nullptr;
	finish_report(task, u, &report, !(clone_flags & CLONE_VFORK));
	// The parent of a vfork stops only once the child lets go of the mm.
	if (report.action == UTRACE_STOP && (clone_flags & CLONE_VFORK)) {
		spin_lock(&u->lock);
		u->vfork_stop = 1;
		spin_unlock(&u->lock);
	}
}

extern "C" void utrace_finish_vfork(task_struct *)
{
	task_struct *task = current;
	utrace *u = task_utrace(task);

	// The flag is just a reminder. utrace_stop checks ENGINE_STOP under the lock, so if the
	// engines let go while the child held the mm, the thread does not stop.
	if (u && vfork_stop_own(u)) {
		spin_lock(&u->lock);
		u->vfork_stop = 0;
		spin_unlock(&u->lock);
		utrace_stop(task, u, UTRACE_RESUME);
	}
}

extern "C" void utrace_resume(task_struct *task, regs_frame *)
{
	utrace *u = task_utrace(task);
	utrace_engine *engine;
	enum utrace_resume_action action;
	INIT_REPORT(report);

	if (!u)
		return;
	// Interrupts must be on before callbacks run and before a stop calls schedule().
	local_irq_enable();
	if (signal_handler_own(u)) {
		spin_lock(&u->lock);
		u->signal_handler = 0;
		spin_unlock(&u->lock);
	}
	action = start_report(u);
	switch (action) {
	case UTRACE_RESUME:
		return;
	case UTRACE_REPORT:
		// No engine has a quiesce callback to hear the report, so the pass is skipped and
		// finish_resume_report settles the state.
		if (unlikely(!(task->utrace_flags & UTRACE_EVENT(QUIESCE))))
			break;
		report.action = UTRACE_RESUME;
		list_for_each_entry(engine, &u->attached, entry)
			(void)start_callback(u, &report, engine, task, 0);
		break;
	// A step is armed directly and an interrupt raises the signal flag, both without callbacks.
	// Clearing spurious avoids a needless utrace_reset.
	default:
		report.action = action;
		report.spurious = false;
		break;
	}
	finish_resume_report(task, u, &report);
}

extern "C" void utrace_signal_handler(task_struct *task, int stepping)
{
	utrace *u = task_utrace(task);

	if (!u)
		return;
	spin_lock(&u->lock);
	u->signal_handler = 1;
	if (u->resume > UTRACE_INTERRUPT) {
		// When stepping, UTRACE_INTERRUPT sends the thread back through utrace_get_signal, which
		// reports UTRACE_SIGNAL_HANDLER. Otherwise the notify flag is enough for utrace_resume to
		// clear the mark. A pending report or step raised that flag when it was stored.
		if (stepping) {
			u->resume = UTRACE_INTERRUPT;
			set_tsk_thread_flag(task, THR_SIGPENDING);
		} else if (u->resume == UTRACE_RESUME) {
			set_tsk_thread_flag(task, THR_NOTIFY_RESUME);
		}
	}
	spin_unlock(&u->lock);
}

extern "C" bool utrace_interrupt_pending(void)
{
	utrace *u = task_utrace(current);
	return u && resume_hint(u) == UTRACE_INTERRUPT;
}

// Puts a signal a report held back at the head of the thread's queue; the
// siglock is held afterwards.
static void bogus_signo_check(siginfo *info)
{
	if (WARN_AT(info->si_signo & 0x80, "kernel/utrace", __LINE__, "utrace engine left bogus si_signo value!"))
		info->si_signo = SIGTRAP;
}

static void push_back_signal(task_struct *task, siginfo *info) __acquires(&task->sighand->siglock)
{
	// No number means there is nothing to requeue, but the lock is taken all the same, to keep the
	// promise made to the callers.
	if (!info->si_signo) {
		spin_lock_irq(&task->sighand->siglock);
		return;
	}
	requeue_signal_head(task, info);
}

// -1 comes back with the siglock dropped, anything else with it held: a
// split on the value the analysis cannot express.
extern "C" int utrace_get_signal(task_struct *task, regs_frame *regs, siginfo *info, k_sigaction *return_ka)
	__no_lock_analysis
{
	utrace *u = task_utrace(task);
	const k_sigaction *ka;
	unsigned long event;
	utrace_engine *engine;
	int signr;
	INIT_REPORT(report);

	if (!u)
		return 0;
	if (u->resume < UTRACE_RESUME || u->pending_attach || u->signal_handler) {
		enum utrace_resume_action resume;

		// The siglock goes first, because the record's lock may not be taken inside it.
		spin_unlock_irq(&task->sighand->siglock);
		spin_lock(&u->lock);
		utrace_rules::splice_attaching(u);
		report.result = u->signal_handler ? UTRACE_SIGNAL_HANDLER : UTRACE_SIGNAL_REPORT;
		u->signal_handler = 0;
		resume = (enum utrace_resume_action)u->resume;
		u->resume = UTRACE_RESUME;
		spin_unlock(&u->lock);
		// The pending flag may be up merely because a report was asked for. It is recomputed so
		// that it stays set only if a real signal waits.
		if (unlikely(signal_pending(task))) {
			spin_lock_irq(&task->sighand->siglock);
			recalc_sigpending();
			spin_unlock_irq(&task->sighand->siglock);
		}
		if (resume > UTRACE_REPORT) {
			// Here only for the pending resume itself.
			report.action = resume;
			report.spurious = false;
			finish_resume_report(task, u, &report);
			return -1;
		}
		if (!(task->utrace_flags & UTRACE_EVENT(QUIESCE)))
			return -1;
		// A report with no signal behind it: ka is null, and return_ka is zeroed so that no stale
		// handler is read after the pass.
		event = 0;
		ka = nullptr;
		memset(return_ka, 0, sizeof(*return_ka));
	} else if (!(task->utrace_flags & UTRACE_EVENT_SIGNAL_ALL) || unlikely(task->signal->group_stop_count)) {
		// Zero returns with the siglock still held and the queue untouched. A group stop in
		// progress takes precedence over reporting signals.
		return 0;
	} else {
		utrace_rules::signal_class cls;

		signr = dequeue_signal(task, &task->blocked, info);
		if (!signr)
			return 0;
		// Signal numbers start at 1 and the table at 0, so SIGTERM, 15, uses entry 14.
		ka = &task->sighand->action[signr - 1];
		*return_ka = *ka;
		// Returned before any engine is asked, so no callback can hold back or change a kill.
		if (signr == SIGKILL)
			return signr;
		cls = utrace_rules::classify_signal(ka->sa_handler, signr);
		event = cls.event;
		report.result = cls.disposition;
		// No engine listens for this class of signal, so it goes straight back with the lock never
		// released.
		if (!(task->utrace_flags & (event | UTRACE_EVENT(QUIESCE))))
			return signr;
		spin_unlock_irq(&task->sighand->siglock);
	}

	list_for_each_entry(engine, &u->attached, entry) {
		const utrace_engine_ops *ops;
		unsigned long want;
		u32 ret;

		// Same announce, barrier and read order as start_callback. The loop is separate because
		// here report_signal takes the place of report_quiesce, even for an engine that asked for
		// QUIESCE alone.
		__atomic_store_n(&u->reporting, engine, __ATOMIC_RELAXED);
		smp_mb();
		want = __atomic_load_n(&engine->flags, __ATOMIC_ACQUIRE);
		ops = engine_ops(engine);
		if (!ops || !(want & (event | UTRACE_EVENT(QUIESCE)))) {
			__atomic_store_n(&u->reporting, (utrace_engine *)nullptr, __ATOMIC_RELEASE);
			continue;
		}
		if (ops->report_signal)
			ret = ops->report_signal(report.result | report.action, engine, regs, info, ka, return_ka);
		else
			ret = report.result | (ops->report_quiesce ? ops->report_quiesce(report.action, engine, event)
								   : (u32)UTRACE_RESUME);
		// No endless re-reporting of one signal.
		if (utrace_resume_action(ret) == UTRACE_INTERRUPT || utrace_resume_action(ret) == UTRACE_REPORT)
			ret = (ret & ~UTRACE_RESUME_MASK) | UTRACE_RESUME;
		(void)finish_callback(task, u, &report, engine, ret);
	}

	signr = 0;
	switch (utrace_signal_action(report.result)) {
	case UTRACE_SIGNAL_TERM:
		signr = SIGTERM;
		break;
	case UTRACE_SIGNAL_CORE:
		signr = SIGQUIT;
		break;
	case UTRACE_SIGNAL_STOP:
		signr = SIGSTOP;
		break;
	case UTRACE_SIGNAL_TSTP:
		signr = SIGTSTP;
		break;
	case UTRACE_SIGNAL_DELIVER:
		// Checked before any use of the number: a handler's delivery and a
		// push-back index tables by it. Only here and for a representative
		// signal does info hold one: a report-only pass leaves it unset.
		bogus_signo_check(info);
		signr = info->si_signo;
		if (return_ka->sa_handler == SIG_DFL) {
			// By default such a signal does nothing, so it joins the path where nothing is
			// delivered and the thread may stop.
			if (!signr || sig_kernel_ignore(signr))
				signr = 0;
			break;
		}
		if (return_ka->sa_handler != SIG_IGN && signr) {
			// A report follows the handler frame's set-up.
			if (report.action != UTRACE_RESUME)
				report.action = UTRACE_INTERRUPT;
			// Takes the record's lock, so it has to come before the siglock is acquired for the
			// return.
			finish_report(task, u, &report, true);
			if (unlikely(report.result & UTRACE_SIGNAL_HOLD))
				push_back_signal(task, info);
			else
				spin_lock_irq(&task->sighand->siglock);
			// The shared table entry is reset under the siglock, while return_ka keeps the handler
			// for this one delivery.
			if (unlikely(return_ka->sa_flags & SA_RESETHAND))
				task->sighand->action[signr - 1].sa_handler = SIG_DFL;
			return signr;
		}
		// Ignored, or the engines cleared the number: nothing is delivered.
		signr = 0;
		break;
	default:
		break;
	}

	if (!signr) {
		// Nothing to deliver: the report may stop the thread.
		finish_resume_report(task, u, &report);
		// A stop may have ended through a kill. The mask blocks everything except SIGKILL, so the
		// dequeue cannot pick up another signal that no engine has been shown.
		if (unlikely(fatal_signal_pending(task))) {
			sigset_t only_kill;
			sigfillset(&only_kill);
			sigdelset(&only_kill, SIGKILL);
			spin_lock_irq(&task->sighand->siglock);
			signr = dequeue_signal(task, &only_kill, info);
			if (signr)
				*return_ka = task->sighand->action[SIGKILL - 1];
			return signr;
		}
		if (unlikely(report.result & UTRACE_SIGNAL_HOLD)) {
			push_back_signal(task, info);
			// push_back_signal leaves the lock held, but -1 must come back with it dropped.
			spin_unlock_irq(&task->sighand->siglock);
		}
		return -1;
	}

	// A representative signal: the caller acts on info's signal number
	// with the default action of signr.
	bogus_signo_check(info);
	finish_report(task, u, &report, true);
	// Overrides any handler copied earlier, so that signr's default action is what applies.
	return_ka->sa_handler = SIG_DFL;
	if (unlikely(report.result & UTRACE_SIGNAL_HOLD))
		push_back_signal(task, info);
	else
		spin_lock_irq(&task->sighand->siglock);
	if (sig_kernel_stop(signr))
		task->signal->flags |= SIGNAL_STOP_DEQUEUED;
	return signr;
}

extern "C" void utrace_maybe_reap(task_struct *task, utrace *u, bool reap)
{
	utrace_engine *engine, *next;
	LIST_HEAD(engines);

	spin_lock(&u->lock);
	// The reaper and the end of the death pass may come in either order, and the later one does
	// the work. A reaper that finds death events still set leaves u->reap behind; the death pass
	// then calls with reap false, sees the mark and carries on below.
	if (reap) {
		u->reap = 1;
		// The death pass is still to finish the job.
		if (task->utrace_flags & UTRACE_DEATH_EVENTS) {
			spin_unlock(&u->lock);
			return;
		}
	} else {
		u->death = 0;
		if (!u->reap) {
			(void)utrace_reset(task, u);
			return;
		}
	}
	task->utrace_flags = 0;
	// Both lists move to a private one, so that report_reap runs without the lock. Engines that
	// never heard a report are reaped as well.
	list_splice_init(&u->attached, &engines);
	list_splice_tail_init(&u->attaching, &engines);
	u->pending_attach = 0;
	spin_unlock(&u->lock);

	list_for_each_entry_safe(engine, next, &engines, entry) {
		const utrace_engine_ops *ops = engine_ops(engine);
		if ((engine->flags & UTRACE_EVENT(REAP)) && ops && ops->report_reap)
			ops->report_reap(engine, task);
		// Null ops make later control calls on a kept engine reference fail with -ESRCH. The put
		// then drops the attachment reference.
		engine->ops = nullptr;
		engine->flags = 0;
		list_del_init(&engine->entry);
		utrace_engine_put(engine);
	}
}

extern "C" void utrace_report_death(task_struct *task, utrace *u, bool group_dead, int signal)
{
	INIT_REPORT(report);

	BUG_ON(!task_exit_state_hint(task));
	spin_lock(&u->lock);
	BUG_ON(u->death);
	// While death is set, utrace_control refuses a detach with -EALREADY, which keeps the attached
	// list still during the pass below.
	u->death = 1;
	u->resume = UTRACE_RESUME;
	utrace_rules::splice_attaching(u);
	spin_unlock(&u->lock);

	report_callbacks(task, u, &report, UTRACE_EVENT(DEATH), false,
			 [&](const utrace_engine_ops *ops, utrace_engine *engine, u32) -> u32 {
				 return ops->report_death ? ops->report_death(engine, group_dead, signal)
							  : (u32)UTRACE_RESUME;
			 });
	utrace_maybe_reap(task, u, false);
}

// The engine's reference must be an attached one for attached. The
// record, to be locked and checked again with engine_still_attached.
static utrace *get_utrace(task_struct *target, utrace_engine *engine, bool attached)
{
	const utrace_engine_ops *ops = engine_ops(engine);

	if (unlikely(!ops))
		return ERR_PTR(-ESRCH);
	// With attached false, as utrace_barrier asks, a detached engine yields -ERESTARTSYS, meaning
	// try again; null ops give -ESRCH in either case.
	if (unlikely(ops == &utrace_detached_ops))
		return ERR_PTR(attached ? -ESRCH : -ERESTARTSYS);
	utrace *u = task_utrace(target);
	if (unlikely(!u))
		return ERR_PTR(-ESRCH);
	return u;
}

// 0, or the error for an engine detached before the lock was taken.
static int engine_still_attached(utrace *u, utrace_engine *engine, bool attached) __requires(u->lock)
{
	const utrace_engine_ops *ops = engine->ops;
	if (unlikely(!ops) || unlikely(ops == &utrace_detached_ops))
		return !ops || attached ? -ESRCH : -ERESTARTSYS;
	return 0;
}

extern "C" int utrace_set_events(task_struct *target, utrace_engine *engine, unsigned long events)
{
	utrace *u;
	unsigned long old_flags, old_utrace_flags;
	int ret = 0;

	// ENGINE_STOP shares the flag word but belongs to utrace_control and the callbacks' answers,
	// so a caller can neither set nor clear it here.
	events &= ~ENGINE_STOP;
	u = get_utrace(target, engine, true);
	if (IS_ERR(u))
		return (int)PTR_ERR(u);
	spin_lock(&u->lock);
	ret = engine_still_attached(u, engine, true);
	if (ret) {
		spin_unlock(&u->lock);
		return ret;
	}
	old_utrace_flags = target->utrace_flags;
	old_flags = engine->flags & ~ENGINE_STOP;
	// For an exited thread three changes come too late: asking for a death event, giving one up
	// during the death pass, and giving up REAP once reaping has begun.
	if (task_exit_state_hint(target) &&
	    (((events & ~old_flags) & UTRACE_DEATH_EVENTS) ||
	     (u->death && ((old_flags & ~events) & UTRACE_DEATH_EVENTS)) ||
	     (u->reap && ((old_flags & ~events) & UTRACE_EVENT(REAP))))) {
		spin_unlock(&u->lock);
		return -EALREADY;
	}
	// Atomic with the exit notification, which looks at the death events.
	if ((events & ~old_utrace_flags) & UTRACE_DEATH_EVENTS) {
		read_lock(&tasklist_lock);
		if (unlikely(target->exit_state)) {
			read_unlock(&tasklist_lock);
			spin_unlock(&u->lock);
			return -EALREADY;
		}
		target->utrace_flags |= events;
		read_unlock(&tasklist_lock);
	}
	engine->flags = events | (engine->flags & ENGINE_STOP);
	// The task's flags only grow here. A dropped event stays set until a pass finds no taker and
	// utrace_reset rebuilds them, so dropping one costs at most a spurious pass.
	target->utrace_flags |= events;
	if ((events & UTRACE_EVENT_SYSCALL) && !(old_utrace_flags & UTRACE_EVENT_SYSCALL))
		set_tsk_thread_flag(target, THR_SYSCALL_TRACE);
	// Matters only when events were dropped and the target may be running. On -EINPROGRESS the new
	// events are already in force, and utrace_barrier can wait out the callback.
	if ((old_flags & ~events) && target != current && !task_is_stopped(target) && !task_is_traced(target) &&
	    !task_exit_state_hint(target)) {
		// A callback already under way may still see the old events.
		smp_mb();
		if (__atomic_load_n(&u->reporting, __ATOMIC_RELAXED) == engine)
			ret = -EINPROGRESS;
	}
	spin_unlock(&u->lock);
	return ret;
}

// Lock held. True when the thread is stopped for its engines now.
static bool utrace_do_stop(task_struct *target, utrace *u) __requires(u->lock)
{
	if (task_is_stopped(target)) {
		spin_lock_irq(&target->sighand->siglock);
		// A thread already in a group stop becomes traced where it stands, without being woken,
		// and from then on waits for its engines.
		if (task_is_stopped(target))
			__set_task_state(target, TASK_TRACED);
		spin_unlock_irq(&target->sighand->siglock);
	} else if (u->resume > UTRACE_REPORT) {
		// A running thread is asked for a report, and the kick makes it notice the flag soon. A
		// pending UTRACE_REPORT or UTRACE_INTERRUPT already brings it in, so neither is replaced.
		u->resume = UTRACE_REPORT;
		set_tsk_thread_flag(target, THR_NOTIFY_RESUME);
		kick_process(target);
	}
	return task_is_traced(target);
}

extern "C" int utrace_control(task_struct *target, utrace_engine *engine, enum utrace_resume_action action)
{
	utrace *u;
	bool reset;
	int ret = 0;

	if (WARN_AT((unsigned)action >= UTRACE_RESUME_MAX, "kernel/utrace", __LINE__,
		    "invalid action argument to utrace_control()!"))
		return -EINVAL;
	// The request is made in order to get a report or a step, so an engine with no QUIESCE event
	// set is refused.
	if (WARN_AT((action == UTRACE_REPORT || action == UTRACE_SINGLESTEP || action == UTRACE_BLOCKSTEP) &&
			    !(engine->flags & UTRACE_EVENT(QUIESCE)),
		    "kernel/utrace", __LINE__, "utrace_control() with no QUIESCE callback in place!"))
		return -EINVAL;
	u = get_utrace(target, engine, true);
	if (IS_ERR(u))
		return (int)PTR_ERR(u);
	spin_lock(&u->lock);
	ret = engine_still_attached(u, engine, true);
	if (ret) {
		spin_unlock(&u->lock);
		return ret;
	}
	// True when the target is held in a traced stop, which is when another thread may edit its
	// engine list and wake it through utrace_reset.
	reset = task_is_traced(target);
	if (unlikely(task_exit_state_hint(target))) {
		// An exited thread accepts nothing but a detach: -ESRCH once reaping has started, and
		// -EALREADY while the death pass is walking the list.
		if (action != UTRACE_DETACH || u->reap)
			ret = -ESRCH;
		else if (u->death)
			ret = -EALREADY;
		if (ret) {
			spin_unlock(&u->lock);
			return ret;
		}
		reset = true;
	}

	switch (action) {
	case UTRACE_STOP:
		engine->flags |= ENGINE_STOP;
		target->utrace_flags |= ENGINE_STOP;
		// -EINPROGRESS means the stop is recorded but the thread has not stopped yet. reset is
		// then cleared so that the end of the function merely unlocks.
		if (!reset && !utrace_do_stop(target, u))
			ret = -EINPROGRESS;
		reset = false;
		break;
	case UTRACE_DETACH:
		if (engine_wants_stop(engine))
			target->utrace_flags &= ~ENGINE_STOP;
		// The engine is only marked here. A stopped target is cleaned up by the reset below; a
		// running one is asked for a report and unlinks the engine itself.
		__atomic_store_n(&engine->ops, &utrace_detached_ops, __ATOMIC_RELEASE);
		engine->flags = UTRACE_EVENT(QUIESCE);
		reset = reset || utrace_do_stop(target, u);
		if (!reset) {
			smp_mb();
			if (__atomic_load_n(&u->reporting, __ATOMIC_RELAXED) == engine)
				ret = -EINPROGRESS;
		}
		break;
	case UTRACE_RESUME:
		engine->flags &= ~ENGINE_STOP;
		// Disarms a step left from an earlier resume, which would otherwise trap the thread as
		// soon as it ran.
		if (reset)
			user_disable_single_step(target);
		break;
	case UTRACE_REPORT:
	case UTRACE_SINGLESTEP:
	case UTRACE_BLOCKSTEP:
		engine->flags &= ~ENGINE_STOP;
		if (action < u->resume) {
			u->resume = action;
			// When the flag is already up the thread is on its way in, and it will read the new
			// action then.
			if (!test_tsk_thread_flag(target, THR_NOTIFY_RESUME)) {
				set_tsk_thread_flag(target, THR_NOTIFY_RESUME);
				kick_process(target);
			}
		}
		break;
	case UTRACE_INTERRUPT:
		engine->flags &= ~ENGINE_STOP;
		if (u->resume == UTRACE_INTERRUPT)
			break;
		u->resume = UTRACE_INTERRUPT;
		// A traced target just gets the flag, since utrace_reset wakes it if no other engine holds
		// it. Any other target needs signal_wake_up to break an interruptible sleep.
		if (reset) {
			set_tsk_thread_flag(target, THR_SIGPENDING);
		} else {
			unsigned long irqflags;
			if (lock_task_sighand(target, &irqflags)) {
				signal_wake_up(target, 0);
				unlock_task_sighand(target, &irqflags);
			}
		}
		break;
	default:
		break;
	}
	if (reset)
		(void)utrace_reset(target, u);
	else
		spin_unlock(&u->lock);
	return ret;
}

extern "C" int utrace_barrier(task_struct *target, utrace_engine *engine)
{
	int ret = -ERESTARTSYS;

	// A thread waiting here for its own callback to finish would never get out.
	if (target == current)
		return 0;
	// Polls once per tick until the engine's callback is over, the engine is gone, or the caller
	// has a signal pending; the last returns -ERESTARTSYS. A detached engine also keeps the loop
	// going until its ops turn null.
	do {
		utrace *u = get_utrace(target, engine, false);
		if (IS_ERR(u)) {
			ret = (int)PTR_ERR(u);
		} else {
			spin_lock(&u->lock);
			ret = engine_still_attached(u, engine, false);
			// Once the engine's callback is not running, none runs
			// with the state from before the caller's change.
			if (!ret && __atomic_load_n(&u->reporting, __ATOMIC_RELAXED) == engine)
				ret = -ERESTARTSYS;
			spin_unlock(&u->lock);
		}
		if (ret != -ERESTARTSYS)
			break;
		(void)schedule_timeout_interruptible(1);
	} while (!signal_pending(current));
	return ret;
}

extern "C" int utrace_prepare_examine(task_struct *target, utrace_engine *engine, utrace_examiner *exam)
{
	int ret = 0;

	if (unlikely(target == current))
		return 0;
	if (unlikely(!engine_wants_stop(engine)))
		return -EINVAL;
	if (unlikely(task_exit_state_hint(target)))
		return -ESRCH;
	// The state and the context switch count are saved together. utrace_finish_examine compares
	// both, so a thread that ran and stopped again in between is noticed.
	exam->state = target->state;
	if (unlikely(exam->state == TASK_RUNNING))
		return -EAGAIN;
	get_task_struct(target);
	// Waits until the target is off its CPU, with its registers saved. Zero means it left the
	// recorded state, and the caller may try again.
	exam->ncsw = wait_task_inactive(target, exam->state);
	put_task_struct(target);
	if (unlikely(!exam->ncsw))
		ret = -EAGAIN;
	return ret;
}

extern "C" int utrace_finish_examine(task_struct *target, utrace_engine *engine, utrace_examiner *exam)
{
	int ret = 0;

	if (unlikely(target == current))
		return 0;
	if (unlikely(!engine_wants_stop(engine)))
		return -EINVAL;
	if (unlikely(target->state != exam->state))
		return -EAGAIN;
	get_task_struct(target);
	// A different count means the thread ran during the examination, so what was read may mix two
	// moments and is to be discarded on -EAGAIN.
	if (unlikely(wait_task_inactive(target, exam->state) != exam->ncsw))
		ret = -EAGAIN;
	put_task_struct(target);
	return ret;
}

extern "C" void task_utrace_proc_status(seq_file *m, task_struct *p)
{
	// Prints the combined event mask in hex, which may still hold bits that no engine wants until
	// the next utrace_reset.
	seq_printf(m, "Utrace:\t%lx\n", p->utrace_flags);
}

// Tracing engines in modules attach through these.
EXPORT_SYMBOL(utrace_attach_task);
EXPORT_SYMBOL(utrace_attach_pid);
EXPORT_SYMBOL(utrace_control);
EXPORT_SYMBOL(utrace_barrier);
EXPORT_SYMBOL(utrace_set_events);
EXPORT_SYMBOL(utrace_prepare_examine);
EXPORT_SYMBOL(utrace_finish_examine);
EXPORT_SYMBOL(__utrace_engine_release);
