// Signal delivery and job control: dequeuing, the default actions, group
// stop and continue, tracer stops, parent notification and the start of
// exit.
#include "kernel/signal/signal_internal.h"
#include "asm/kdebug.h"
#include "vorix/posix-timers.h"
#include "vorix/cred.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/freezer.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/utrace.h"
#include "vorix/wait.h"

#include "vorix/bug.h"
#include "vorix/coredump.h"
#include "vorix/livedump.h"

extern "C" {
// Exit and core dumps (kernel/task/exit.cc, fs/exec/exec.cc).
void yield(void);
}

// One clock tick of the times in a child's record is 1/100 s.
static long jiffies_to_ticks(unsigned long j) { return (long)(j / 10); }

static int next_signal(sigpending *pending, sigset_t *mask)
{
	unsigned long x = pending->signal.sig[0] & ~mask->sig[0];
	return x ? __builtin_ctzl(x) + 1 : 0;
}

static void collect_signal(int sig, sigpending *list, siginfo *info)
{
	sigqueue *q, *first = nullptr;

	// The pending bit stays while a second entry for sig is queued.
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first)
				goto still_pending;
			first = q;
		}
	}
	sigdelset(&list->signal, sig);
	if (first) {
still_pending:
		list_del_init(&first->list);
		copy_siginfo(info, &first->info);
		sigqueue_free_current(first);
	} else {
		// The record was lost to the queue limit, or the signal was
		// forced without one.
		memset(info, 0, sizeof(*info));
		info->si_signo = sig;
		info->si_errno = 0;
		info->si_code = SI_USER;
		info->si_pid = 0;
		info->si_uid = 0;
	}
}

static int __dequeue_signal(sigpending *pending, sigset_t *mask, siginfo *info)
	__requires(current->sighand->siglock)
{
	int sig = next_signal(pending, mask);

	if (sig) {
		task_struct *t = current;
		sighand_lock_held(t);	/* t is current */
		if (t->notifier && sigismember(t->notifier_mask, sig)) {
			if (!t->notifier(t->notifier_data)) {
				clear_tsk_thread_flag(t, THR_SIGPENDING);
				return 0;
			}
		}
		collect_signal(sig, pending, info);
	}
	return sig;
}

extern "C" {
int dequeue_signal(task_struct *tsk, sigset_t *mask, siginfo *info) __requires(&tsk->sighand->siglock)
{
	int signr;

	WARN_ON_ONCE_AT(tsk != current, "kernel/signal/signal.cc", 0);
	sighand_lock_held(current);	/* tsk is current */
	signr = __dequeue_signal(&tsk->pending, mask, info);
	if (!signr) {
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
		// A periodic ITIMER_REAL is re-armed when its signal is taken.
		if (unlikely(signr == SIGALRM)) {
			hrtimer *tmr = &tsk->signal->real_timer;
			if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
				(void)hrtimer_forward(tmr, tmr->base->get_time(), tsk->signal->it_real_incr);
				(void)hrtimer_start_expires(tmr, HRTIMER_MODE_ABS);
			}
		}
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	if (sig_kernel_stop(signr)) {
		// Sets the stop in motion: a SIGCONT before the stop is taken
		// clears this and the stop is dropped.
		signal_siglock_held(tsk->signal, tsk);
		tsk->signal->flags |= SIGNAL_STOP_DEQUEUED;
	}
	if ((info->si_code & __SI_MASK) == __SI_TIMER && info->si_sys_private) {
		// A POSIX timer's signal: re-arm it and report its overruns.
		spin_unlock(&tsk->sighand->siglock);
		do_schedule_next_timer(info);
		spin_lock(&tsk->sighand->siglock);
	}
	return signr;
}

void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask)
{
	unsigned long flags;

	spin_lock_irqsave(&current->sighand->siglock, flags);
	current->notifier_mask = mask;
	current->notifier_data = priv;
	current->notifier = notifier;
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

void unblock_all_signals(void)
{
	unsigned long flags;

	spin_lock_irqsave(&current->sighand->siglock, flags);
	current->notifier = nullptr;
	current->notifier_data = nullptr;
	recalc_sigpending();
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

int do_notify_parent(task_struct *tsk, int sig)
{
	siginfo info;
	unsigned long flags;
	sighand_struct *psig;
	int ret = sig;

	BUG_ON(sig == -1);
	BUG_ON(task_is_stopped_or_traced(tsk));
	BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(tsk->parent));
	info.si_uid = tsk->real_cred ? tsk->real_cred->uid : 0;
	info.si_utime = jiffies_to_ticks(tsk->utime + tsk->signal->utime);
	info.si_stime = jiffies_to_ticks(tsk->stime + tsk->signal->stime);

	info.si_status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80)
		info.si_code = CLD_DUMPED;
	else if (tsk->exit_code & 0x7f)
		info.si_code = CLD_KILLED;
	else {
		info.si_code = CLD_EXITED;
		info.si_status = tsk->exit_code >> 8;
	}

	psig = tsk->parent->sighand;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN ||
	     (psig->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT))) {
		// The parent does not want zombies: the child reaps itself.
		ret = tsk->exit_signal = -1;
		if (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN)
			sig = -1;
	}
	sighand_lock_held(tsk->parent);
	if (valid_signal((unsigned long)sig) && sig > 0)
		(void)__group_send_sig_info(sig, &info, tsk->parent);
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return ret;
}

void do_notify_parent_cldstop(task_struct *tsk, int why)
{
	siginfo info;
	unsigned long flags;
	task_struct *parent;
	sighand_struct *sighand;

	if (tsk->ptrace) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}

	memset(&info, 0, sizeof(info));
	info.si_signo = SIGCHLD;
	info.si_errno = 0;
	info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
	info.si_uid = tsk->real_cred ? tsk->real_cred->uid : 0;
	info.si_utime = jiffies_to_ticks(tsk->utime);
	info.si_stime = jiffies_to_ticks(tsk->stime);
	info.si_code = why;
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		// A SIGCONT may clear it once the stopping thread dropped the
		// siglock; its own report follows.
		info.si_status = signal_group_exit_code_hint(tsk->signal) & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}

	sighand = parent->sighand;
	spin_lock_irqsave(&sighand->siglock, flags);
	sighand_lock_held(parent);
	if (sighand->action[SIGCHLD - 1].sa_handler != SIG_IGN &&
	    !(sighand->action[SIGCHLD - 1].sa_flags & SA_NOCLDSTOP))
		(void)__group_send_sig_info(SIGCHLD, &info, parent);
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}
}

// siglock held on entry; released and retaken.
static void ptrace_stop(int exit_code, int clear_code, siginfo *info) __requires(&current->sighand->siglock)
{
	task_struct *t = current;

	set_tsk_thread_flag(t, THR_NOTIFY_RESUME);
	signal_siglock_held(t->signal, current);
	if (t->signal->group_stop_count > 0)
		--t->signal->group_stop_count;
	current->last_siginfo = info;
	t->exit_code = exit_code;
	__set_current_state(TASK_TRACED);
	spin_unlock_irq(&current->sighand->siglock);
	read_lock(&tasklist_lock);
	if (t->ptrace & PT_PTRACED) {
		do_notify_parent_cldstop(t, CLD_TRAPPED);
		read_unlock(&tasklist_lock);
		schedule();
	} else {
		__set_current_state(TASK_RUNNING);
		if (clear_code)
			t->exit_code = 0;
		read_unlock(&tasklist_lock);
	}
	spin_lock_irq(&current->sighand->siglock);
	current->last_siginfo = nullptr;
	recalc_sigpending_tsk(current);
}

extern "C" void ptrace_notify(int exit_code)
{
	siginfo info;

	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGTRAP;
	info.si_code = exit_code;
	info.si_pid = task_pid_vnr(current);
	info.si_uid = current->cred ? current->cred->uid : 0;

	spin_lock_irq(&current->sighand->siglock);
	ptrace_stop(exit_code, 1, &info);
	spin_unlock_irq(&current->sighand->siglock);
}

// Joins the group stop, starting it if signr was dequeued for one: false
// when there is no stop to take part in; *notify is the report to make.
// Apart from do_signal_stop, whose conditional release the analysis does
// not look into.
static bool join_group_stop(int signr, int *notify) __requires(current->sighand->siglock)
{
	signal_struct *sig = current->signal;

	signal_siglock_held(sig, current);
	if (!sig->group_stop_count) {
		task_struct *t;

		if (!(sig->flags & SIGNAL_STOP_DEQUEUED) || unlikely(sig->flags & SIGNAL_GROUP_EXIT))
			return false;
		// This thread starts the stop: every other thread that can
		// still run is told to stop too.
		sig->group_exit_code = signr;
		sig->group_stop_count = 1;
		for (t = next_thread(current); t != current; t = next_thread(t)) {
			if (!(t->flags & PF_EXITING) && !task_is_stopped_or_traced(t)) {
				sig->group_stop_count++;
				signal_wake_up(t, 0);
			}
		}
	}
	// The last thread to stop reports the stop.
	if (sig->group_stop_count == 1)
		*notify = CLD_STOPPED;
	// The engines hear whether the stop itself is to be announced; a
	// tracer hears of every stop.
	if (unlikely(current->utrace_flags & UTRACE_EVENT(JCTL)))
		utrace_report_jctl(*notify, CLD_STOPPED);
	if (task_ptrace_hint(current) & PT_PTRACED)
		*notify = CLD_STOPPED;

	if (sig->group_stop_count) {
		if (!--sig->group_stop_count)
			sig->flags = SIGNAL_STOP_STOPPED;
		current->exit_code = sig->group_exit_code;
		__set_current_state(TASK_STOPPED);
	}
	return true;
}

// Reports the stop, then stays stopped until woken.
static void stay_stopped(int notify)
{
	if (notify) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, notify);
		read_unlock(&tasklist_lock);
	}

	do {
		schedule();
	} while (current->state & __TASK_STOPPED);
	// A kill that ended the stop waits for an engine detach under way.
	if (unlikely(current->utrace_flags))
		utrace_finish_stop();
	current->exit_code = 0;
}

// siglock held; 1 when this thread stopped and was woken again, with the
// siglock released; 0, still holding it, when there is no stop to take part in.
extern "C" int do_signal_stop(int signr)
	__releases(current->sighand->siglock) __try_acquires(0, current->sighand->siglock)
{
	int notify = 0;

	if (!join_group_stop(signr, &notify))
		return 0;
	spin_unlock_irq(&current->sighand->siglock);
	stay_stopped(notify);
	return 1;
}

// A traced task stops for its tracer; the tracer may change or cancel
// the signal. siglock held.
static int ptrace_signal(int signr, siginfo *info, regs_frame *regs) __requires(&current->sighand->siglock)
{
	if (!(task_ptrace_hint(current) & PT_PTRACED))
		return signr;
	ptrace_stop(signr, 0, info);
	signr = current->exit_code;
	if (signr == 0)
		return signr;
	current->exit_code = 0;
	if (signr != info->si_signo) {
		// The tracer may detach and be freed once we run again.
		rcu_read_lock();
		task_struct *tracer = task_parent_rcu(current);
		info->si_signo = signr;
		info->si_errno = 0;
		info->si_code = SI_USER;
		info->si_pid = task_pid_vnr(tracer);
		info->si_uid = tracer->real_cred ? tracer->real_cred->uid : 0;
		rcu_read_unlock();
	}
	if (sigismember(&current->blocked, signr)) {
		(void)specific_send_sig_info(signr, info, current);
		signr = 0;
	}
	return signr;
}

// The real parent learns of a fatal signal before the dump.
static void notify_faulting_parent(int signr)
{
	signal_struct *sig = current->signal;
	// Unlocked: the notice is a courtesy, and a group exit starting
	// meanwhile only changes whether it is sent.
	int code = signal_group_exit_code_hint(sig);

	if (signr == SIGTERM || code == SIGTERM)
		return;
	if (signr == SIGKILL && (signal_flags_hint(sig) & SIGNAL_GROUP_EXIT) && code > 64)
		return;
	// A reparent may free the old parent meanwhile.
	rcu_read_lock();
	task_struct *parent = task_real_parent_rcu(current);
	bool notify = parent && parent->fault_notify;
	if (notify)
		(void)send_sig_info(SIGUSR1, SEND_SIG_NOINFO, parent);
	rcu_read_unlock();
	if (notify)
		yield();
}

// False when the tracing engines dropped the siglock (utrace_get_signal's
// -1): the caller starts over. (A try-lock's own body is not checked.)
static bool engines_pick_signal(regs_frame *regs, siginfo *info, k_sigaction *return_ka, int *signr)
	__releases(current->sighand->siglock) __try_acquires(true, current->sighand->siglock)
{
	*signr = utrace_get_signal(current, regs, info, return_ka);
	return *signr >= 0;
}

extern "C" int get_signal_to_deliver(siginfo *info, k_sigaction *return_ka, regs_frame *regs,
				     void *cookie)
{
	sighand_struct *sighand = current->sighand;
	signal_struct *signal = current->signal;
	int signr;

relock:
	// A freeze request comes as a fake signal: park here, then carry on.
	try_to_freeze();
	spin_lock_irq(&current->sighand->siglock);
	signal_siglock_held(signal, current);
	if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
		// SIGNAL_STOP_CONTINUED comes with either report: the pending bit
		// says whether the stop had completed before the continue.
		int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		signal->flags &= ~SIGNAL_CLD_MASK;
		// The engines hear of the continue before the parent does.
		if (unlikely(current->utrace_flags & UTRACE_EVENT(JCTL)))
			utrace_report_jctl(why, CLD_CONTINUED);
		spin_unlock_irq(&current->sighand->siglock);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current->group_leader, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}

	for (;;) {
		k_sigaction *ka;

		// Tracing engines see the signal first and may change what is
		// delivered (their choice of action comes back in return_ka). A
		// report they are owed comes before a group stop: a stop they ask
		// for is this thread's part in it.
		signr = 0;
		if (unlikely(current->utrace_flags) && !engines_pick_signal(regs, info, return_ka, &signr))
			goto relock;
		if (signr) {
			ka = return_ka;
		} else {
			if (unlikely(signal->group_stop_count > 0) && do_signal_stop(0))
				goto relock;
			signr = dequeue_signal(current, &current->blocked, info);
			if (!signr)
				break;
			ka = nullptr;
		}
		if (unlikely(signr == SIGKILL && current->livedump)) {
			// A step of a live dump, not a kill.
			spin_unlock_irq(&current->sighand->siglock);
			if (livedump_signal(regs))
				goto relock;
			spin_lock_irq(&current->sighand->siglock);
		}
		if (!ka) {
			if (signr != SIGKILL) {
				signr = ptrace_signal(signr, info, regs);
				if (!signr)
					continue;
			}
			ka = &sighand->action[signr - 1];
		}
		if (ka->sa_handler == SIG_IGN)
			continue;
		if (ka->sa_handler != SIG_DFL) {
			if (ka == return_ka)
				break;
			*return_ka = *ka;
			if (ka->sa_flags & SA_RESETHAND)
				ka->sa_handler = SIG_DFL;
			break;
		}

		if (sig_kernel_ignore(signr))
			continue;
		// The first process of a namespace keeps only what it cannot
		// refuse.
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
			continue;

		if (sig_kernel_stop(signr)) {
			// A job-control stop of an orphaned process group would
			// never be continued; only SIGSTOP stops it.
			if (signr != SIGSTOP) {
				spin_unlock_irq(&current->sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&current->sighand->siglock);
			}
			if (likely(do_signal_stop(info->si_signo)))
				goto relock;
			continue;
		}

		spin_unlock_irq(&current->sighand->siglock);
		current->flags |= PF_SIGNALED;
		notify_faulting_parent(signr);

		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals) {
				printk("%s/%d: potentially unexpected fatal signal %d.\n", current->comm,
				       task_pid_nr(current), signr);
				printk("\n");
				show_regs(regs);
			}
			(void)do_coredump(info->si_signo, info->si_signo, regs);
		}
		do_group_exit(info->si_signo);
	}
	spin_unlock_irq(&current->sighand->siglock);
	return signr;
}

extern "C" void exit_signals(task_struct *tsk)
{
	int group_stop = 0;
	task_struct *t;

	// A group exit is never undone: no group signal needs passing on.
	if (thread_group_empty(tsk) || (signal_flags_hint(tsk->signal) & SIGNAL_GROUP_EXIT)) {
		tsk->flags |= PF_EXITING;
		return;
	}

	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	if (!signal_pending(tsk))
		goto out;

	// A group signal this thread would have taken goes to another.
	for (t = next_thread(tsk); t != tsk; t = next_thread(t)) {
		sighand_lock_held(t);
		if (!signal_pending(t) && !(t->flags & PF_EXITING))
			recalc_sigpending_and_wake(t);
	}

	signal_siglock_held(tsk->signal, tsk);
	if (unlikely(tsk->signal->group_stop_count) && !--tsk->signal->group_stop_count) {
		tsk->signal->flags = SIGNAL_STOP_STOPPED;
		group_stop = 1;
		// The engines hear of the stop this exit completes, as the last
		// thread stopping would have told them.
		if (unlikely(tsk->utrace_flags & UTRACE_EVENT(JCTL)))
			utrace_report_jctl(CLD_STOPPED, CLD_STOPPED);
	}
out:
	spin_unlock_irq(&tsk->sighand->siglock);

	if (unlikely(group_stop)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
}

extern "C" int allow_signal(int sig)
{
	if (!valid_signal(sig) || sig < 1)
		return -EINVAL;
	// Kernel threads ignore everything by default; an allowed signal
	// is left pending for the thread to look at.
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[sig - 1].sa_handler = SIG_KTHREAD;
	sigdelset(&current->blocked, sig);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	return 0;
}

extern "C" int disallow_signal(int sig)
{
	if (!valid_signal(sig) || sig < 1)
		return -EINVAL;
	spin_lock_irq(&current->sighand->siglock);
	// A signal already queued stays queued, record and bit together: the
	// thread flushes what it no longer wants.
	current->sighand->action[sig - 1].sa_handler = SIG_IGN;
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	return 0;
}
