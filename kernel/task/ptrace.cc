// The process tracer, one tracing engine per tracee. A tracee stops in the
// traced state (signal delivery, system-call entry and exit, the option
// events); its tracer becomes its parent for wait, reads and writes its
// memory and registers while it is stopped, and resumes it with a signal
// of its choice. The engine's callbacks turn events into stops, and the
// requests turn into resume actions.
#include "kernel/signal/signal_internal.h"
#include "asm/thread_info.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/livedump.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pid.h"
#include "vorix/proc_fs.h"
#include "vorix/ptrace.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/step.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/utrace.h"
#include "vorix/err.h"
#include "vorix/binfmts.h"
#include "vorix/slab.h"
#include "vorix/bug.h"

extern "C" {
int copy_siginfo_to_user32(void *uto, const siginfo *from);
int copy_siginfo_from_user32(siginfo *to, const void *ufrom);
}

static inline bool task_is_traced(const task_struct *t) { return (t->state & __TASK_TRACED) != 0; }

// The tracer's state for one tracee: the engine's private data.
struct ptrace_context {
	// Holds the tracer's PTRACE_O_ bits and the private PTRACE_O_SYSEMU bit, which ptrace_resume
	// sets and clears.
	u32 options;
	// The signal to deliver when the tracee runs on, 0 for none. SIGTRAP with a null siginfo means
	// a step trap that still has to be raised.
	int signr;
	struct siginfo *siginfo;	/* the signal stop's record, on the tracee's stack */
	int stop_code;		/* (event << 8) | signal; 0: no stop event pending */
	// The child's pid after a clone-type event, or the exit code after an exit event;
	// PTRACE_GETEVENTMSG reads it.
	unsigned long eventmsg;
	// What the callbacks return once no stop is pending. UTRACE_DETACH here marks a detach that
	// the tracee itself finishes in its next signal report.
	enum utrace_resume_action resume;
};

#define PTRACE_O_SYSEMU 0x100
// These three never reach the tracer. Shifted left by 8 they land above bit 15, and the exit code
// keeps only the low 16 bits, so a call stop 0x1000005 is seen as plain 5.
#define PTRACE_EVENT_SYSCALL (1 << 16)
#define PTRACE_EVENT_SIGTRAP (2 << 16)
#define PTRACE_EVENT_SIGNAL (3 << 16)

static_assert(((PTRACE_EVENT_SYSCALL << 8) | SIGTRAP) == 0x1000005);
static_assert(((PTRACE_EVENT_SIGNAL << 8) | 0) == 0x3000000);

extern "C" const utrace_engine_ops ptrace_utrace_ops;

static inline ptrace_context *ptrace_context_of(utrace_engine *engine)
{
	return (ptrace_context *)engine->data;
}

static inline bool ptrace_event_pending(const ptrace_context *ctx) { return ctx->stop_code != 0; }
static inline int get_stop_event(const ptrace_context *ctx) { return ctx->stop_code >> 8; }
// An event numbered 4 gives 0x405: the tracer's wait sees SIGTRAP in the low byte and the event
// above it.
static inline void set_stop_code(ptrace_context *ctx, int event) { ctx->stop_code = (event << 8) | SIGTRAP; }

static inline int syscall_code(const ptrace_context *ctx)
{
	// With PTRACE_O_TRACESYSGOOD the tracer sees 0x85 instead of 5, which tells a call stop from a
	// real SIGTRAP.
	return (PTRACE_EVENT_SYSCALL << 8) | SIGTRAP | ((ctx->options & PTRACE_O_TRACESYSGOOD) ? 0x80 : 0);
}

static unsigned long ptrace_events(u32 options)
{
	// System-call events are left out on purpose: ptrace_resume adds them for one resume at a
	// time, according to the request.
	unsigned long events = UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(CLONE) | UTRACE_EVENT(EXEC) |
			       UTRACE_EVENT_SIGNAL_ALL;
	if (options & PTRACE_O_TRACEEXIT)
		events |= UTRACE_EVENT(EXIT);
	return events;
}

static utrace_engine *ptrace_lookup_engine(task_struct *tracee)
{
	// Without the create flag this only finds an engine with our ops table, or returns an error
	// pointer. On success the caller owes a utrace_engine_put.
	return utrace_attach_task(tracee, UTRACE_ATTACH_MATCH_OPS, &ptrace_utrace_ops, nullptr);
}

#define PTRACE_WARN(cond) WARN_ON_AT(cond, "kernel/ptrace", __LINE__)

// Ends a stop with the given action. force is false when the tracer went away without choosing; a
// group stop is then left as it is.
static int ptrace_wake_up(task_struct *tracee, utrace_engine *engine, enum utrace_resume_action action,
			  bool force)
{
	if (force) {
		unsigned long flags;
		// A tracee also in a group stop really runs.
		if (lock_task_sighand(tracee, &flags)) {
			signal_siglock_held(tracee->signal, tracee);
			tracee->signal->flags &= ~SIGNAL_STOP_STOPPED;
			unlock_task_sighand(tracee, &flags);
		}
	}
	// UTRACE_REPORT keeps the stop code, so the next report finds an event pending and stops the
	// tracee again; the vfork-done stop relies on this.
	if (action != UTRACE_REPORT)
		ptrace_context_of(engine)->stop_code = 0;
	return utrace_control(tracee, engine, action);
}

// sig < 0: the tracer went away and chose nothing.
static void ptrace_detach_task(task_struct *tracee, int sig)
{
	bool voluntary = sig >= 0;
	enum utrace_resume_action action = UTRACE_DETACH;
	utrace_engine *engine = ptrace_lookup_engine(tracee);

	if (IS_ERR(engine))
		return;
	// With sig 0 the switch is skipped and the engine detaches at once, so the signal of a signal
	// stop is dropped. A negative sig does enter the switch.
	if (sig) {
		ptrace_context *ctx = ptrace_context_of(engine);

		switch (get_stop_event(ctx)) {
		case PTRACE_EVENT_SYSCALL:
			// A call stop holds no signal of its own, so the tracer's choice is sent as a new one.
			if (voluntary)
				(void)send_sig_info(sig, SEND_SIG_PRIV, tracee);
			break;
		case PTRACE_EVENT_SIGNAL:
			// The tracee delivers the signal of its stop (or the
			// tracer's choice) and detaches in that report.
			if (voluntary)
				ctx->signr = sig;
			// The engine must outlive this call: ptrace_report_signal returns ctx->resume together
			// with the delivery, and that is what detaches it.
			ctx->resume = UTRACE_DETACH;
			action = UTRACE_RESUME;
			break;
		}
	}
	(void)ptrace_wake_up(tracee, engine, action, voluntary);
	utrace_engine_put(engine);
}

// Frees the context that ptrace_attach_task allocated; from a successful attach on, the engine
// owns it.
static void ptrace_release(void *data) { kfree(data); }

// A detach still under way is taken over instead of refused.
static utrace_engine *ptrace_reuse_engine(task_struct *tracee)
{
	utrace_engine *engine = ptrace_lookup_engine(tracee);
	ptrace_context *ctx;
	// Stays the result when the engine found is not detaching, that is, when the task is already
	// traced.
	int err = -EPERM;

	if (IS_ERR(engine))
		return engine;
	ctx = ptrace_context_of(engine);
	if (unlikely(ctx->resume == UTRACE_DETACH)) {
		ctx->options = 0;
		ctx->eventmsg = 0;
		// Cuts the events down to the bare minimum while the old detach is called off.
		// -EINPROGRESS is no failure: a callback may still be running, and the barrier below waits
		// for it.
		err = utrace_set_events(tracee, engine, UTRACE_EVENT(QUIESCE));
		if (err == 0 || err == -EINPROGRESS) {
			// Reset before the barrier, so a callback that starts later no longer reads
			// UTRACE_DETACH; one that already read it is waited out.
			ctx->resume = UTRACE_RESUME;
			err = utrace_barrier(tracee, engine);
			if (!err) {
				(void)PTRACE_WARN(engine->ops != &ptrace_utrace_ops);
				// The lookup's reference goes to the caller; the other ways out drop it.
				return engine;
			}
		}
	}
	utrace_engine_put(engine);
	return ERR_PTR(err);
}

// Gives the tracee an engine, reused or new, but does not link it to a tracer. Callers do that
// under the task-list lock and detach again if it can't be done.
static int ptrace_attach_task(task_struct *tracee, u32 options)
{
	utrace_engine *engine = ptrace_reuse_engine(tracee);
	int err;

	if (IS_ERR(engine)) {
		ptrace_context *ctx = (ptrace_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
		if (unlikely(!ctx))
			return -ENOMEM;
		// Set before the engine exists, since callbacks may read it as soon as it is attached.
		ctx->resume = UTRACE_RESUME;
		engine = utrace_attach_task(tracee,
					    UTRACE_ATTACH_CREATE | UTRACE_ATTACH_EXCLUSIVE | UTRACE_ATTACH_MATCH_OPS,
					    &ptrace_utrace_ops, ctx);
		if (unlikely(IS_ERR(engine))) {
			err = (int)PTR_ERR(engine);
			// The engine never took the context over, so it is freed here. A dying task and an
			// interrupted call keep their error; the rest, such as an engine already there,
			// becomes -EPERM.
			kfree(ctx);
			return (err == -ESRCH || err == -ERESTARTNOINTR) ? err : -EPERM;
		}
	}
	// Options go in before the events are switched on, so that the callbacks for those events find
	// them.
	ptrace_context_of(engine)->options = options;
	err = utrace_set_events(tracee, engine, ptrace_events(options));
	(void)PTRACE_WARN(err && !task_exit_state_hint(tracee));
	utrace_engine_put(engine);
	return 0;
}

extern "C" {

// The task-list lock is held for writing. Only parent changes; real_parent stays, and
// __ptrace_unlink restores parent from it.
void __ptrace_link(task_struct *child, task_struct *new_parent)
{
	// A task has one tracer at most: it must have left the old tracer's list first.
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	child->parent = new_parent;
}

void __ptrace_unlink(task_struct *child)
{
	BUG_ON(!child->ptrace);
	// Zero tells everyone who checks under the task-list lock that the tracee is free;
	// ptrace_do_detach uses it to avoid detaching twice.
	child->ptrace = 0;
	child->parent = child->real_parent;
	// The entry is left as an empty list, which the check in __ptrace_link needs for a later
	// attach.
	list_del_init(&child->ptrace_entry);
}

void ptrace_disable(task_struct *child)
{
	user_disable_single_step(child);
	clear_tsk_thread_flag(child, THR_SYSCALL_EMU);
}
}

// Run by the tracee when it stops, and by the tracer in ptrace_resume when one stop is turned into
// another.
static void do_ptrace_notify_stop(ptrace_context *ctx, task_struct *tracee)
{
	// The tracer's wait reports exit_code; a stop without an event is a
	// fault of the engine.
	tracee->exit_code = ctx->stop_code & 0xffff;
	(void)PTRACE_WARN(!tracee->exit_code);
	// The lock keeps the parent link steady. If the tracer has unlinked the tracee meanwhile,
	// nobody is told.
	read_lock(&tasklist_lock);
	if (tracee->ptrace)
		do_notify_parent_cldstop(tracee, CLD_TRAPPED);
	read_unlock(&tasklist_lock);
}

extern "C" void ptrace_notify_stop(task_struct *tracee)
{
	utrace_engine *engine = ptrace_lookup_engine(tracee);

	if (IS_ERR(engine))
		return;
	do_ptrace_notify_stop(ptrace_context_of(engine), tracee);
	utrace_engine_put(engine);
}

// The engine's callbacks, all run by the tracee.

static u32 ptrace_report_quiesce(u32 action, utrace_engine *engine, unsigned long event)
{
	ptrace_context *ctx = ptrace_context_of(engine);

	// A stop not yet answered holds the tracee here, including one that an earlier callback left
	// behind with UTRACE_REPORT.
	if (ptrace_event_pending(ctx))
		return UTRACE_STOP;
	// With an event, its own callback still follows and decides, so this answer is neutral. Only
	// event 0 applies the tracer's choice, such as a single step.
	return event ? UTRACE_RESUME : ctx->resume;
}

static u32 ptrace_report_exec(u32 action, utrace_engine *engine, const binfmt *fmt, const binprm *bprm,
			      regs_frame *regs)
{
	ptrace_context *ctx = ptrace_context_of(engine);

	(void)PTRACE_WARN(ptrace_event_pending(ctx));
	// Without the option the tracer still sees an exec, but as an ordinary signal stop: the
	// SIGTRAP comes back through ptrace_report_signal.
	if (!(ctx->options & PTRACE_O_TRACEEXEC)) {
		// The classic post-exec trap.
		(void)send_sig(SIGTRAP, current, 0);
		return UTRACE_RESUME;
	}
	set_stop_code(ctx, PTRACE_EVENT_EXEC);
	return UTRACE_STOP;
}

static u32 ptrace_report_exit(u32 action, utrace_engine *engine, long orig_code, long *code)
{
	ptrace_context *ctx = ptrace_context_of(engine);

	(void)PTRACE_WARN(ptrace_event_pending(ctx) && !signal_group_exit_hint(current->signal));
	set_stop_code(ctx, PTRACE_EVENT_EXIT);
	// Read from *code, the value in force at this point, not from orig_code.
	ctx->eventmsg = (unsigned long)*code;
	return UTRACE_STOP;
}

static u32 ptrace_report_syscall_entry(u32 action, utrace_engine *engine, regs_frame *regs)
{
	ptrace_context *ctx = ptrace_context_of(engine);

	// The entry is reported a second time after its stop is resumed; without this branch the
	// tracee would stop again at the same entry.
	if (action & UTRACE_SYSCALL_RESUMED) {
		// The tracer has seen the entry stop.
		if (ctx->options & PTRACE_O_SYSEMU)
			return UTRACE_SYSCALL_ABORT | UTRACE_REPORT;
		return utrace_syscall_action(action) | UTRACE_RESUME;
	}
	(void)PTRACE_WARN(ptrace_event_pending(ctx));
	ctx->stop_code = syscall_code(ctx);
	// The call is not run, as the tracer emulates it. UTRACE_REPORT asks for another report, where
	// the pending stop code makes the tracee stop.
	if (ctx->options & PTRACE_O_SYSEMU)
		return UTRACE_SYSCALL_ABORT | UTRACE_REPORT;
	return UTRACE_SYSCALL_RUN | UTRACE_STOP;
}

static u32 ptrace_report_syscall_exit(u32 action, utrace_engine *engine, regs_frame *regs)
{
	ptrace_context *ctx = ptrace_context_of(engine);

	if (ptrace_event_pending(ctx))
		return UTRACE_STOP;
	// A plain resume makes this an ordinary call stop, with the same code as at entry; the tracer
	// has to keep track of which one it sees.
	if (ctx->resume == UTRACE_RESUME) {
		ctx->stop_code = syscall_code(ctx);
		return UTRACE_STOP;
	}
	// A step over a system call ends with a step trap, not a call stop.
	(void)PTRACE_WARN(ctx->resume != UTRACE_SINGLESTEP && ctx->resume != UTRACE_BLOCKSTEP);
	// The step is used up. SIGTRAP with no siginfo, plus the interrupt, leads to
	// ptrace_report_signal, which raises the step trap.
	ctx->resume = UTRACE_RESUME;
	ctx->signr = SIGTRAP;
	return UTRACE_INTERRUPT;
}

// Run by the parent, itself a tracee, to put its new child under the same tracer with the same
// options.
static void ptrace_clone_attach(task_struct *child, u32 options)
{
	task_struct *parent = current;
	bool linked = false;

	if (PTRACE_WARN(ptrace_attach_task(child, options)))
		return;
	write_lock_irq(&tasklist_lock);
	// The tracer may have detached or begun to exit since the engine was attached; only the
	// task-list lock gives a firm answer.
	if (!(parent->parent->flags & PF_EXITING) && parent->ptrace) {
		child->ptrace = parent->ptrace;
		__ptrace_link(child, parent->parent);
		linked = true;
	}
	write_unlock_irq(&tasklist_lock);
	if (!linked) {
		// Not linked, so the fresh engine is taken off again and the child runs untraced.
		ptrace_detach_task(child, 0);
		return;
	}
	// The child stops before it first runs.
	sigaddset(&child->pending.signal, SIGSTOP);
	// The signal was put straight into the pending set, so the flag must be set by hand for the
	// child to look at it.
	set_tsk_thread_flag(child, THR_SIGPENDING);
}

static u32 ptrace_report_clone(u32 action, utrace_engine *engine, unsigned long clone_flags, task_struct *child)
{
	ptrace_context *ctx = ptrace_context_of(engine);
	int event = 0;

	(void)PTRACE_WARN(ptrace_event_pending(ctx));
	if (clone_flags & CLONE_UNTRACED) {
		// nothing to report
	} else if (clone_flags & CLONE_VFORK) {
		// Vfork is tested before the exit signal, since a vfork may also carry SIGCHLD. With both
		// options set the vfork stop comes first, and ptrace_resume turns it into the vfork-done
		// stop.
		if (ctx->options & PTRACE_O_TRACEVFORK)
			event = PTRACE_EVENT_VFORK;
		else if (ctx->options & PTRACE_O_TRACEVFORKDONE)
			event = PTRACE_EVENT_VFORK_DONE;
	} else if ((clone_flags & CSIGNAL) != SIGCHLD) {
		// Any exit signal other than SIGCHLD counts as a clone, for example a thread with exit
		// signal 0.
		if (ctx->options & PTRACE_O_TRACECLONE)
			event = PTRACE_EVENT_CLONE;
	} else if (ctx->options & PTRACE_O_TRACEFORK) {
		event = PTRACE_EVENT_FORK;
	}
	// A tracer that asked only for vfork-done wants news of the parent, so the child is not
	// attached, unless the caller passed CLONE_PTRACE.
	if ((event && event != PTRACE_EVENT_VFORK_DONE) || (clone_flags & CLONE_PTRACE))
		ptrace_clone_attach(child, ctx->options);
	if (!event)
		return UTRACE_RESUME;
	set_stop_code(ctx, event);
	ctx->eventmsg = (unsigned long)child->pid;
	// The vfork-done stop comes once the vfork wait is over.
	return event == PTRACE_EVENT_VFORK_DONE ? UTRACE_REPORT : UTRACE_STOP;
}

// Called at least twice for a delivered signal: the new signal stops the tracee in the default
// case, then UTRACE_SIGNAL_REPORT carries out the tracer's answer, left in ctx->signr and
// ctx->resume.
static u32 ptrace_report_signal(u32 action, utrace_engine *engine, regs_frame *regs, siginfo *info,
				const k_sigaction *orig_ka, k_sigaction *return_ka)
{
	ptrace_context *ctx = ptrace_context_of(engine);
	enum utrace_resume_action resume = ctx->resume;

	// The event stop comes first; the signal action is handed back unchanged.
	if (ptrace_event_pending(ctx)) {
		(void)PTRACE_WARN(utrace_signal_action(action) != UTRACE_SIGNAL_REPORT);
		return utrace_signal_action(action) | UTRACE_STOP;
	}
	switch (utrace_signal_action(action)) {
	case UTRACE_SIGNAL_HANDLER:
		if (PTRACE_WARN(ctx->siginfo))
			ctx->siginfo = nullptr;
		if (resume != UTRACE_RESUME) {
			// A step into a handler stops at its first instruction.
			(void)PTRACE_WARN(resume != UTRACE_SINGLESTEP && resume != UTRACE_BLOCKSTEP);
			set_stop_code(ctx, PTRACE_EVENT_SIGTRAP);
			return UTRACE_STOP | UTRACE_SIGNAL_IGN;
		}
		[[fallthrough]];
	case UTRACE_SIGNAL_REPORT: {
		int signr;

		// No signal stop is being answered, so at most a step trap is due. It is forced as a real
		// SIGTRAP and comes back as a new signal, whose stop overwrites signr.
		if (!ctx->siginfo) {
			if (ctx->signr) {
				// Left by a step over a system call.
				(void)PTRACE_WARN(ctx->signr != SIGTRAP);
				user_single_step_siginfo(current, regs, info);
				(void)force_sig_info(SIGTRAP, info, current);
			}
			return resume | UTRACE_SIGNAL_IGN;
		}
		if (PTRACE_WARN(ctx->siginfo != info))
			return resume | UTRACE_SIGNAL_IGN;
		// Both fields are cleared before any return below, so the next report does not take this
		// stop for its own.
		signr = ctx->signr;
		ctx->signr = 0;
		ctx->siginfo = nullptr;
		// The tracer resumed with 0: the signal is discarded.
		if (!signr)
			return resume | UTRACE_SIGNAL_IGN;
		// Stopped by signal 2 and resumed with 15, the record is rewritten as if the tracer had
		// sent 15. With the same number it stays, including changes made by PTRACE_SETSIGINFO.
		if (info->si_signo != signr) {
			task_struct *tracer;

			info->si_signo = signr;
			info->si_errno = 0;
			info->si_code = SI_USER;
			rcu_read_lock();
			tracer = task_parent_rcu(current);
			// The tracer's pid is given as the tracee's own pid namespace numbers it.
			info->si_pid = task_pid_nr_ns(tracer, task_active_pid_ns(current));
			info->si_uid = tracer->real_cred ? tracer->real_cred->uid : 0;
			rcu_read_unlock();
		}
		// A blocked signal can't be delivered now, so it is queued again.
		if (sigismember(&current->blocked, signr)) {
			(void)send_sig_info(signr, info, current);
			return resume | UTRACE_SIGNAL_IGN;
		}
		// The lock keeps the action from changing during the copy. Signal numbers start at 1, so
		// signal 1 uses slot 0.
		spin_lock_irq(&current->sighand->siglock);
		*return_ka = current->sighand->action[signr - 1];
		spin_unlock_irq(&current->sighand->siglock);
		return resume | UTRACE_SIGNAL_DELIVER;
	}
	default:
		// A new signal stops the tracee; the tracer's resume decides
		// in the report that follows what is delivered.
		(void)PTRACE_WARN(ctx->siginfo);
		// Only the pointer is kept, so it holds just until the report that answers this stop. The
		// interrupt asked for next makes sure that report comes.
		ctx->siginfo = info;
		(void)PTRACE_WARN(utrace_control(current, engine, UTRACE_INTERRUPT));
		ctx->signr = info->si_signo;
		// Signal 19 gives 0x3000013, and the tracer's wait sees 0x13, the bare signal.
		ctx->stop_code = (PTRACE_EVENT_SIGNAL << 8) | ctx->signr;
		// Ignored for now only: the saved record and signr decide its fate in the next report.
		return UTRACE_STOP | UTRACE_SIGNAL_IGN;
	}
}

// ptrace_lookup_engine finds our engines by the address of this table, so it must remain the only
// one.
extern "C" const utrace_engine_ops ptrace_utrace_ops = {
	.report_quiesce = ptrace_report_quiesce,
	.report_signal = ptrace_report_signal,
	.report_clone = ptrace_report_clone,
	.report_jctl = nullptr,
	.report_exec = ptrace_report_exec,
	.report_syscall_entry = ptrace_report_syscall_entry,
	.report_syscall_exit = ptrace_report_syscall_exit,
	.report_exit = ptrace_report_exit,
	.report_death = nullptr,
	.report_reap = nullptr,
	.release = ptrace_release,
};

// True when the process wants no zombies of its children, through SIG_IGN or SA_NOCLDWAIT for
// SIGCHLD.
static bool ignoring_children(sighand_struct *sigh)
{
	bool ign;
	spin_lock(&sigh->siglock);
	ign = sigh->action[SIGCHLD - 1].sa_handler == SIG_IGN ||
	      (sigh->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT);
	spin_unlock(&sigh->siglock);
	return ign;
}

// Task-list lock held for writing. True when the caller must release the
// tracee: a zombie nobody else will wait for.
static bool __ptrace_detach(task_struct *tracer, task_struct *p) __requires(tasklist_lock)
{
	__ptrace_unlink(p);
	// A live tracee only changes parents; what follows settles who reaps a dead one.
	if (p->exit_state != EXIT_ZOMBIE)
		return false;
	if (p->exit_signal != -1 && thread_group_empty(p)) {
		// The real parent is another process, and can wait for the zombie now that tracing has
		// ended, so it is told of the death.
		if (!same_thread_group(p->real_parent, tracer)) {
			(void)do_notify_parent(p, p->exit_signal);
		} else if (ignoring_children(tracer->sighand)) {
			// The tracer is also the real parent and ignores its children: its waiters are woken
			// to look again, and the zombie is marked to go without a wait.
			__wake_up_parent(p, tracer);
			p->exit_signal = -1;
		}
	}
	if (p->exit_signal == -1) {
		// EXIT_DEAD claims the task under the lock, so that nobody else reaps it; the caller must
		// then call release_task.
		p->exit_state = EXIT_DEAD;
		return true;
	}
	return false;
}

static void ptrace_do_detach(task_struct *tracee, int sig)
{
	bool detach, release = false;

	write_lock_irq(&tasklist_lock);
	// Tested under the lock, because the tracee may have been unlinked since the caller looked.
	detach = tracee->ptrace != 0;
	if (likely(detach))
		release = __ptrace_detach(current, tracee);
	write_unlock_irq(&tasklist_lock);
	// Done after the lock is dropped. A released task needs no engine detach.
	if (unlikely(release))
		release_task(tracee);
	else if (likely(detach))
		ptrace_detach_task(tracee, sig);
}

static int ptrace_traceme(void)
{
	// Says whether the engine must come off again; only a finished link clears it.
	bool detach = true;
	// Attached before the lock is taken, since the allocation in there may sleep.
	int ret = ptrace_attach_task(current, 0);

	if (unlikely(ret))
		return ret;
	write_lock_irq(&tasklist_lock);
	ret = security_ptrace_traceme(current->parent);
	// A parent already on its way out would never wait for us: the call
	// succeeds and nothing is traced.
	if (!ret && !(current->real_parent->flags & PF_EXITING)) {
		current->ptrace = PT_UTRACED;
		__ptrace_link(current, current->real_parent);
		detach = false;
	}
	write_unlock_irq(&tasklist_lock);
	if (detach)
		ptrace_detach_task(current, 0);
	return ret;
}

static int ptrace_attach(task_struct *task)
{
	int ret;

	// Kernel threads and tasks without an address space can't be traced.
	if (unlikely(task->flags & PF_KTHREAD) || !task_mm_hint(task))
		return -EPERM;
	if (same_thread_group(task, current))
		return -EPERM;
	// Ordered against a concurrent exec.
	if (mutex_lock_interruptible(&task->cred_guard_mutex))
		return -ERESTARTNOINTR;
	task_lock(task);
	ret = __ptrace_may_access(task, PTRACE_MODE_ATTACH);
	task_unlock(task);
	if (ret)
		goto out;
	ret = ptrace_attach_task(task, 0);
	if (ret)
		goto out;
	{
		// PT_PTRACE_CAP records that the tracer had the capability at the time of the attach.
		unsigned int flags = PT_UTRACED | (capable(CAP_SYS_PTRACE) ? PT_PTRACE_CAP : 0);

		write_lock_irq(&tasklist_lock);
		// The task may have died after the engine went on. exit_state is settled under this lock,
		// so a dead task is never linked.
		if (task->exit_state) {
			// The engine stays and goes with the dying task.
			ret = -EPERM;
		} else {
			task->ptrace = flags;
			__ptrace_link(task, current);
			(void)send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);
		}
		write_unlock_irq(&tasklist_lock);
	}
out:
	mutex_unlock(&task->cred_guard_mutex);
	return ret;
}

// A task may always look at itself; others need the same ids (or
// CAP_SYS_PTRACE), a dumpable address space (or CAP_SYS_PTRACE) and the
// security module's consent. The caller holds the task lock.
extern "C" int __ptrace_may_access(task_struct *task, unsigned int mode) __requires(task->alloc_lock)
{
	if (task->tgid == current->tgid)
		return 0;
	rcu_read_lock();
	const cred *c = current_cred();
	const cred *tc = __task_cred(task);
	// All three ids of the target must match the caller's real id. A caller with uid 1000 looking
	// at a task with uid 1000 but euid 0 fails and needs CAP_SYS_PTRACE.
	bool same = c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid &&
		    c->gid == tc->sgid && c->gid == tc->gid;
	rcu_read_unlock();
	if (!same && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	// A set-id dump mode (2) is no looser than "not dumpable" here.
	if (task->mm && get_dumpable(task->mm) != 1 && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	// Reached with the capability too, so the security module can still refuse.
	return security_ptrace_access_check(task, mode);
}

extern "C" bool ptrace_may_access(task_struct *task, unsigned int mode)
{
	// Takes the task lock itself, so the caller must not hold it.
	task_lock(task);
	int err = __ptrace_may_access(task, mode);
	task_unlock(task);
	return !err;
}

// Gate for the requests on an existing tracee: 0 only if the caller is its tracer and, unless kill
// is set, the tracee is held stopped.
extern "C" int ptrace_check_attach(task_struct *child, int kill)
{
	utrace_engine *engine = ptrace_lookup_engine(child);
	utrace_examiner exam;
	int ret = -ESRCH;

	if (IS_ERR(engine))
		return -ESRCH;
	read_lock(&tasklist_lock);
	// Both tests are needed: a real parent that does not trace also has parent == current.
	if (child->parent == current && child->ptrace)
		ret = 0;
	read_unlock(&tasklist_lock);
	if (!ret && !kill) {
		// Stopped, and stopped for us while the request looks at it.
		if (!(child->state & (__TASK_STOPPED | __TASK_TRACED)) ||
		    utrace_control(child, engine, UTRACE_STOP) || utrace_prepare_examine(child, engine, &exam))
			ret = -ESRCH;
	}
	utrace_engine_put(engine);
	return ret;
}

static int ptrace_detach(task_struct *child, unsigned long data)
{
	// Checked before anything is undone, so a bad signal number leaves the tracee attached.
	if (!valid_signal(data))
		return -EIO;
	ptrace_do_detach(child, (int)data);
	return 0;
}

extern "C" void exit_ptrace(task_struct *tracer)
{
	for (;;) {
		task_struct *tracee = nullptr;

		read_lock(&tasklist_lock);
		if (!list_empty(&tracer->ptraced)) {
			tracee = list_first_entry(&tracer->ptraced, task_struct, ptrace_entry);
			// The reference keeps the tracee alive once the lock is dropped, which must happen
			// because ptrace_do_detach takes it for writing.
			get_task_struct(tracee);
		}
		read_unlock(&tasklist_lock);
		if (!tracee)
			break;
		// Unlinks the tracee, so the list gets shorter each round and the loop ends. -1 says that
		// no signal was chosen.
		ptrace_do_detach(tracee, -1);
		put_task_struct(tracee);
	}
}

static int ptrace_setoptions(task_struct *child, utrace_engine *engine, unsigned long data)
{
	ptrace_context *ctx = ptrace_context_of(engine);

	// Known bits take effect even when unknown ones make the call return -EINVAL.
	ctx->options = (u32)(data & PTRACE_O_MASK);
	// Also drops the system-call events of an earlier resume.
	(void)utrace_set_events(child, engine, ptrace_events(ctx->options));
	return (data & ~(unsigned long)PTRACE_O_MASK) ? -EINVAL : 0;
}

static int ptrace_rw_siginfo(task_struct *tracee, ptrace_context *ctx, siginfo *info, bool write)
{
	unsigned long flags;
	int ret = -ESRCH;

	switch (get_stop_event(ctx)) {
	case 0:
		// No stop is pending, so there is no record to read or write.
		return -EINVAL;
	case PTRACE_EVENT_SIGNAL:
		// The record lives on the tracee's stack while it is traced.
		if (lock_task_sighand(tracee, &flags)) {
			// Checked under the signal lock: a tracee that has left its stop may no longer have
			// the record on its stack.
			if (task_is_traced(tracee) && ctx->siginfo) {
				if (write)
					memcpy(ctx->siginfo, info, sizeof(*info));
				else
					memcpy(info, ctx->siginfo, sizeof(*info));
				ret = 0;
			}
			unlock_task_sighand(tracee, &flags);
		}
		return ret;
	default:
		// Other stops have no record. A read gets one made up from the stop code, for example
		// si_code 0x405 for event 4; a write is accepted and has no effect.
		if (!write) {
			memset(info, 0, sizeof(*info));
			info->si_signo = SIGTRAP;
			info->si_code = ctx->stop_code & 0xffff;
			info->si_pid = task_pid_vnr(tracee);
			info->si_uid = tracee->real_cred ? tracee->real_cred->uid : 0;
		}
		return 0;
	}
}

static int ptrace_resume(task_struct *child, utrace_engine *engine, long request, unsigned long data)
{
	ptrace_context *ctx = ptrace_context_of(engine);
	enum utrace_resume_action action;
	unsigned long events;

	if (!valid_signal(data))
		return -EIO;
	ctx->options &= ~PTRACE_O_SYSEMU;
	// Starts from the events in force without the system-call ones, so each request has to ask for
	// them again. ENGINE_STOP is a state bit, not an event.
	events = engine->flags & ~(UTRACE_EVENT_SYSCALL | ENGINE_STOP);
	switch (request) {
	case PTRACE_SYSCALL:
		events |= UTRACE_EVENT_SYSCALL;
		action = UTRACE_RESUME;
		break;
	case PTRACE_CONT:
		action = UTRACE_RESUME;
		break;
	case PTRACE_SINGLESTEP:
		// A step over a system call shows up at its exit, where ptrace_report_syscall_exit turns
		// it into the step trap.
		events |= UTRACE_EVENT(SYSCALL_EXIT);
		action = UTRACE_SINGLESTEP;
		break;
	case PTRACE_SINGLEBLOCK:
		events |= UTRACE_EVENT(SYSCALL_EXIT);
		action = UTRACE_BLOCKSTEP;
		break;
	case PTRACE_SYSEMU:
		// Entry alone is enough: the call is aborted there and has no exit to report.
		events |= UTRACE_EVENT(SYSCALL_ENTRY);
		ctx->options |= PTRACE_O_SYSEMU;
		action = UTRACE_RESUME;
		break;
	case PTRACE_SYSEMU_SINGLESTEP:
		events |= UTRACE_EVENT(SYSCALL_ENTRY);
		ctx->options |= PTRACE_O_SYSEMU;
		action = UTRACE_SINGLESTEP;
		break;
	default:
		return -EIO;
	}
	if (events != (engine->flags & ~ENGINE_STOP) && utrace_set_events(child, engine, events))
		return -ESRCH;

	// How the stop ends depends on its kind. An exit stop has no case here: it is simply resumed
	// and data is ignored.
	switch (get_stop_event(ctx)) {
	case PTRACE_EVENT_VFORK:
		if (ctx->options & PTRACE_O_TRACEVFORKDONE) {
			// The stop code is set ahead of time. UTRACE_REPORT keeps it through ptrace_wake_up,
			// and the tracee stops with it at its next report.
			set_stop_code(ctx, PTRACE_EVENT_VFORK_DONE);
			action = UTRACE_REPORT;
		}
		break;
	case PTRACE_EVENT_FORK:
	case PTRACE_EVENT_CLONE:
	case PTRACE_EVENT_EXEC:
	case PTRACE_EVENT_VFORK_DONE:
		if (request == PTRACE_SYSCALL) {
			// The event stop becomes the call's exit stop at once.
			ctx->stop_code = syscall_code(ctx);
			// The tracee is not woken at all; it stays stopped and the tracer's wait gets a second
			// status.
			do_ptrace_notify_stop(ctx, child);
			return 0;
		}
		if (action != UTRACE_RESUME) {
			// A step from an event stop traps at once instead of running an instruction, in the
			// same way as a step over a system call.
			ctx->signr = SIGTRAP;
			action = UTRACE_INTERRUPT;
		}
		break;
	case PTRACE_EVENT_SYSCALL:
		// Sent as a new signal, so it gets a signal stop of its own before delivery.
		if (data)
			(void)send_sig_info((int)data, SEND_SIG_PRIV, child);
		break;
	case PTRACE_EVENT_SIGNAL:
		// Picked up by ptrace_report_signal; 0 discards the signal.
		ctx->signr = (int)data;
		break;
	}
	// Must be stored before the wake-up, as the callbacks read it as soon as the tracee runs.
	ctx->resume = action;
	(void)ptrace_wake_up(child, engine, action, true);
	return 0;
}

extern "C" int ptrace_readdata(task_struct *tsk, unsigned long src, char *dst, int len)
{
	int copied = 0;

	while (len > 0) {
		// Data passes through a small stack buffer: 300 bytes go as 128, 128 and 44.
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		int retval = access_process_vm(tsk, src, buf, this_len, 0);
		if (!retval) {
			// When the tracee's memory ends part way, the caller gets the count so far; -EIO means
			// that nothing was copied.
			if (copied)
				break;
			return -EIO;
		}
		if (copy_to_user(dst, buf, (unsigned long)retval))
			return -EFAULT;
		copied += retval;
		src += (unsigned long)retval;
		dst += retval;
		len -= retval;
	}
	return copied;
}

extern "C" int ptrace_writedata(task_struct *tsk, char *src, unsigned long dst, int len)
{
	int copied = 0;

	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		// Fails the whole call even if earlier chunks have already been written to the tracee.
		if (copy_from_user(buf, src, (unsigned long)this_len))
			return -EFAULT;
		int retval = access_process_vm(tsk, dst, buf, this_len, 1);
		if (!retval) {
			if (copied)
				break;
			return -EIO;
		}
		copied += retval;
		src += retval;
		dst += (unsigned long)retval;
		len -= retval;
	}
	return copied;
}

extern "C" int generic_ptrace_peekdata(task_struct *tsk, long addr, long data)
{
	unsigned long word;
	if (access_process_vm(tsk, (unsigned long)addr, &word, sizeof(word), 0) != sizeof(word))
		return -EIO;
	// The word goes out through the user pointer in data; the return value carries only the
	// status.
	return put_user(word, (unsigned long *)data);
}

extern "C" int generic_ptrace_pokedata(task_struct *tsk, long addr, long data)
{
	// Here data is the word itself, not a pointer. A partial write counts as a failure.
	return access_process_vm(tsk, (unsigned long)addr, &data, sizeof(data), 1) == sizeof(data) ? 0 : -EIO;
}

// Expects ptrace_check_attach to have passed, so the tracee is stopped for the caller except with
// PTRACE_KILL. The engine reference is held to the end, even across a detach.
extern "C" long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data)
{
	utrace_engine *engine = ptrace_lookup_engine(child);
	ptrace_context *ctx;
	siginfo info;
	long ret;

	if (IS_ERR(engine))
		return -ESRCH;
	ctx = ptrace_context_of(engine);
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		ret = generic_ptrace_peekdata(child, (long)addr, (long)data);
		break;
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		ret = generic_ptrace_pokedata(child, (long)addr, (long)data);
		break;
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		ret = ptrace_setoptions(child, engine, data);
		break;
	case PTRACE_GETEVENTMSG:
		ret = put_user(ctx->eventmsg, (unsigned long *)data);
		break;
	case PTRACE_GETSIGINFO:
		ret = ptrace_rw_siginfo(child, ctx, &info, false);
		if (!ret)
			ret = copy_siginfo_to_user((siginfo *)data, &info);
		break;
	case PTRACE_SETSIGINFO:
		if (copy_from_user(&info, (const void *)data, sizeof(info)))
			ret = -EFAULT;
		else
			ret = ptrace_rw_siginfo(child, ctx, &info, true);
		break;
	case PTRACE_DETACH:
		ret = ptrace_detach(child, data);
		break;
	case PTRACE_KILL:
		ret = 0;
		// A tracee that is not in a traced stop gets nothing, and the request still returns 0.
		if (task_is_traced(child)) {
			// Read first, because ptrace_resume clears the stop code.
			int event = get_stop_event(ctx);
			(void)ptrace_resume(child, engine, PTRACE_CONT, SIGKILL);
			// Only signal and call stops pass a signal on: any other
			// stop is ended by the kill itself.
			if (event != PTRACE_EVENT_SIGNAL && event != PTRACE_EVENT_SYSCALL)
				(void)send_sig_info(SIGKILL, SEND_SIG_PRIV, child);
		}
		break;
	// Anything else is taken as a resume request; ptrace_resume answers an unknown one with -EIO.
	default:
		ret = ptrace_resume(child, engine, request, data);
		break;
	}
	utrace_engine_put(engine);
	return ret;
}

// Handles the requests whose data has another size or layout for a 32-bit tracer, and passes the
// rest to ptrace_request.
extern "C" long compat_ptrace_request(task_struct *child, long request, u32 addr, u32 data)
{
	utrace_engine *engine;
	ptrace_context *ctx;
	siginfo info;
	u32 word;
	long ret;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
	case PTRACE_GETEVENTMSG:
	case PTRACE_GETSIGINFO:
	case PTRACE_SETSIGINFO:
		break;
	default:
		return ptrace_request(child, request, addr, data);
	}
	engine = ptrace_lookup_engine(child);
	if (IS_ERR(engine))
		return -ESRCH;
	ctx = ptrace_context_of(engine);
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		// A word is 4 bytes here, against the size of a long in generic_ptrace_peekdata.
		if (access_process_vm(child, addr, &word, sizeof(word), 0) != sizeof(word))
			ret = -EIO;
		else
			ret = put_user(word, (u32 *)(unsigned long)data);
		break;
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		ret = access_process_vm(child, addr, &data, sizeof(data), 1) == sizeof(data) ? 0 : -EIO;
		break;
	case PTRACE_GETEVENTMSG:
		// The message is cut to 32 bits.
		ret = put_user((u32)ctx->eventmsg, (u32 *)(unsigned long)data);
		break;
	case PTRACE_GETSIGINFO:
		ret = ptrace_rw_siginfo(child, ctx, &info, false);
		if (!ret)
			ret = copy_siginfo_to_user32((void *)(unsigned long)data, &info);
		break;
	default:
		// Cleared first, so that fields the conversion leaves alone don't carry old stack contents
		// into the tracee's record.
		memset(&info, 0, sizeof(info));
		if (copy_siginfo_from_user32(&info, (const void *)(unsigned long)data))
			ret = -EFAULT;
		else
			ret = ptrace_rw_siginfo(child, ctx, &info, true);
		break;
	}
	utrace_engine_put(engine);
	return ret;
}

static long do_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data, bool compat)
{
	task_struct *child;
	long ret;

	// Concerns the caller itself; pid is not looked at.
	if (request == PTRACE_TRACEME)
		return ptrace_traceme();
	rcu_read_lock();
	child = find_task_by_vpid((int)pid);
	if (child)
		get_task_struct(child);
	rcu_read_unlock();
	if (!child)
		return -ESRCH;
	lock_kernel();
	// Needs no attach: the request goes past ptrace_check_attach.
	if (request == PTRACE_LIVEDUMP) {
		livedump_params params = {};
		bool unreadable = false;
		if (compat && data) {
			compat_livedump_params c;
			// A failed copy does not end the call here; ptrace_livedump is told about it and gives
			// the result.
			unreadable = copy_from_user(&c, (const void *)data, sizeof(c)) != 0;
			if (!unreadable)
				params = {.nice = c.nice, .ioprio = c.ioprio, .oom_adj = c.oom_adj, .pad = 0,
					  .core_limit = c.core_limit};
		} else if (data) {
			unreadable = copy_from_user(&params, (const void *)data, sizeof(params)) != 0;
		}
		ret = ptrace_livedump(child, data ? &params : nullptr, unreadable);
	} else if (request == PTRACE_ATTACH) {
		ret = ptrace_attach(child);
	} else {
		// PTRACE_KILL is let through for a tracee that is not stopped.
		ret = ptrace_check_attach(child, request == PTRACE_KILL);
		if (!ret)
			ret = compat ? compat_arch_ptrace(child, request, (u32)addr, (u32)data)
				     : arch_ptrace(child, request, addr, data);
	}
	unlock_kernel();
	put_task_struct(child);
	return ret;
}

extern "C" long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	return do_sys_ptrace(request, pid, addr, data, false);
}

extern "C" long compat_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	// Request and pid are signed, so 0xffffffff becomes -1; addr and data are zero-extended, so
	// 0xfffff000 stays an address below 4 GiB.
	return do_sys_ptrace((long)(int)request, (long)(int)pid, (u32)addr, (u32)data, true);
}

// Tracing goes through the engine: these event stops of the old tracer
// are never reached (PT_PTRACED is not set), and stay for their callers.
extern "C" void ptrace_event(int event, unsigned long message) {}
extern "C" void ptrace_report_exec(void) {}
