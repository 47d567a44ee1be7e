// Signal sending and queuing: the rules that drop, queue, merge or turn a
// signal into a group kill, the kill family's in-kernel senders, queue
// entries and their per-user limit, and the permission check.
#include "kernel/signal/signal_internal.h"
#include "vorix/capability.h"
#include "vorix/cmdline.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/livedump.h"
#include "vorix/printk.h"
#include "vorix/ratelimit.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/freezer.h"
#include "vorix/signal.h"
#include "vorix/utrace.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

#include "vorix/bug.h"

extern "C" {
int print_fatal_signals;
kmem_cache *sigqueue_cachep;
kmem_cache *sighand_cachep;
kmem_cache *signal_cachep;

sighand_struct init_sighand = {
	.count = ATOMIC_INIT(1),
	.action = {},
	.siglock = __RAW_SPIN_LOCK_UNLOCKED,
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

signal_struct init_signals = {
	.count = ATOMIC_INIT(1),
	.live = ATOMIC_INIT(1),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {{0}}},
	.group_exit_code = 0,
	.notify_count = 0,
	.group_exit_task = nullptr,
	.group_stop_count = 0,
	.flags = 0,
	.rlim = INIT_RLIMITS,
};
}

static DEFINE_RATELIMIT_STATE(sigpending_ratelimit, 5 * HZ_FOR_RATELIMIT, 10);

// Ids: a task's credentials may not exist yet for early kernel threads;
// they count as root.
static const cred *task_real_cred(const task_struct *t) { return t->real_cred; }

static user_struct *task_user(const task_struct *t)
{
	const cred *c = task_real_cred(t);
	return c ? c->user : nullptr;
}

static kill_ids ids_of(const cred *c)
{
	if (!c)
		return {0, 0, 0};
	return {c->uid, c->euid, c->suid};
}

static int sig_ignored(task_struct *t, int sig, int from_ancestor_ns) __requires(t->sighand->siglock)
{
	void (*handler)(int);

	// Blocked signals stay pending: the handler may change before they
	// are unblocked.
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return 0;
	// A tracing engine may want to hear of ignored signals too.
	if (t->utrace_flags & UTRACE_EVENT(SIGNAL_IGN))
		return 0;
	handler = sig_handler(t, sig);
	signal_siglock_held(t->signal, t);
	if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !from_ancestor_ns)
		return 1;
	return sig_handler_ignored(handler, sig);
}

extern "C" {
// True when the task has a signal it does not block in either queue.
static bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) != 0;
}

static int recalc_sigpending_tsk_ret(task_struct *t) __requires(t->sighand->siglock)
{
	signal_siglock_held(t->signal, t);
	if (t->signal->group_stop_count > 0 || freezing(t) ||
	    has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, THR_SIGPENDING);
		return 1;
	}
	return 0;
}

void recalc_sigpending_tsk(task_struct *t)
{
	if (!recalc_sigpending_tsk_ret(t))
		clear_tsk_thread_flag(t, THR_SIGPENDING);
}

void recalc_sigpending_and_wake(task_struct *t)
{
	if (recalc_sigpending_tsk_ret(t))
		signal_wake_up(t, 0);
}

void recalc_sigpending(void)
{
	task_struct *t = current;
	sighand_lock_held(t);	/* current's, as the contract says */
	// A task asked to freeze keeps its flag so that it reaches the freezer,
	// and one an engine interrupted keeps it for the engine's report.
	if (!recalc_sigpending_tsk_ret(t) && !freezing(t) && !utrace_interrupt_pending())
		clear_tsk_thread_flag(t, THR_SIGPENDING);
}

void signal_wake_up(task_struct *t, int resume)
{
	unsigned int mask = TASK_INTERRUPTIBLE;

	set_tsk_thread_flag(t, THR_SIGPENDING);
	if (resume)
		mask |= TASK_WAKEKILL;
	if (!wake_up_state(t, mask))
		kick_process(t);
}

sighand_struct *lock_task_sighand(task_struct *t, unsigned long *flags)
{
	sighand_struct *sighand;

	rcu_read_lock();
	for (;;) {
		sighand = rcu_dereference(t->sighand);
		if (unlikely(!sighand))
			break;
		spin_lock_irqsave(&sighand->siglock, *flags);
		// The cache is type-safe under RCU: the table may have been
		// freed and reused between the load and the lock.
		if (likely(sighand == t->sighand))
			break;
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
	rcu_read_unlock();
	return sighand;
}

void unlock_task_sighand(task_struct *t, unsigned long *flags)
{
	spin_unlock_irqrestore(&t->sighand->siglock, *flags);
}
}

// Queue entries. The per-user count is charged before the limit test so
// that concurrent senders cannot both slip under it.
static sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t flags, int override)
{
	sigqueue *q = nullptr;
	user_struct *user = task_user(t);
	long count = 0;

	if (user) {
		get_uid(user);
		count = atomic_inc_return(&user->sigpending);
	}
	if (override || (unsigned long)count <= t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur) {
		q = __atomic_exchange_n(&t->sigqueue_cache, (sigqueue *)nullptr, __ATOMIC_ACQ_REL);
		if (!q)
			q = (sigqueue *)kmem_cache_alloc(sigqueue_cachep, flags);
	} else if (print_fatal_signals && __ratelimit(&sigpending_ratelimit)) {
		printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
		       task_pid_nr(current), sig);
	}

	if (unlikely(!q)) {
		if (user) {
			atomic_dec(&user->sigpending);
			free_uid(user);
		}
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	q->user = user;
	return q;
}

static void __sigqueue_release_user(sigqueue *q)
{
	if (q->user) {
		atomic_dec(&q->user->sigpending);
		free_uid(q->user);
		q->user = nullptr;
	}
}

static void __sigqueue_free(sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	__sigqueue_release_user(q);
	kmem_cache_free(sigqueue_cachep, q);
}

// Delivery frees through here: a real-time task parks the entry as its
// spare so that its next signal needs no allocation.
void sigqueue_free_current(sigqueue *q)
{
	task_struct *t = current;

	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	if (t->normal_prio < MAX_RT_PRIO) {
		sigqueue *none = nullptr;
		__sigqueue_release_user(q);
		if (__atomic_compare_exchange_n(&t->sigqueue_cache, &none, q, false, __ATOMIC_ACQ_REL,
						__ATOMIC_RELAXED))
			return;
	}
	__sigqueue_free(q);
}

extern "C" {
void flush_sigqueue(sigpending *queue)
{
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		sigqueue *q = list_entry(queue->list.next, sigqueue, list);
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

void __flush_signals(task_struct *t)
{
	clear_tsk_thread_flag(t, THR_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
}

void flush_signals(task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	__flush_signals(t);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void flush_task_sigqueue(task_struct *t)
{
	sigqueue *q;

	flush_sigqueue(&t->pending);
	q = __atomic_exchange_n(&t->sigqueue_cache, (sigqueue *)nullptr, __ATOMIC_ACQ_REL);
	if (q)
		kmem_cache_free(sigqueue_cachep, q);
}

static void __flush_itimer_signals(sigpending *pending)
{
	sigset_t signal, retain;
	sigqueue *q, *n;

	signal = pending->signal;
	sigemptyset(&retain);
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;
		if (likely(q->info.si_code != SI_TIMER)) {
			sigaddset(&retain, sig);
		} else {
			sigdelset(&signal, sig);
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	pending->signal.sig[0] = signal.sig[0] | retain.sig[0];
}

void flush_itimer_signals(void)
{
	task_struct *tsk = current;
	unsigned long flags;

	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	__flush_itimer_signals(&tsk->pending);
	__flush_itimer_signals(&tsk->signal->shared_pending);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(task_struct *t)
{
	if (!t->sighand)
		return;
	spin_lock_irq(&t->sighand->siglock);
	for (int i = 0; i < _NSIG; i++)
		t->sighand->action[i].sa_handler = SIG_IGN;
	spin_unlock_irq(&t->sighand->siglock);
	flush_signals(t);
}

void flush_signal_handlers(task_struct *t, int force_default)
{
	k_sigaction *ka = &t->sighand->action[0];
	for (int i = _NSIG; i != 0; i--, ka++) {
		if (force_default || ka->sa_handler != SIG_IGN)
			ka->sa_handler = SIG_DFL;
		ka->sa_flags = 0;
		sigemptyset(&ka->sa_mask);
	}
}

int unhandled_signal(task_struct *tsk, int sig)
{
	void (*handler)(int) = sig_handler_hint(tsk->sighand, sig);
	if (is_global_init(tsk))
		return 1;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return 0;
	// An engine that hears of fatal signals may yet handle this one.
	if (tsk->utrace_flags & (UTRACE_EVENT(SIGNAL_TERM) | UTRACE_EVENT(SIGNAL_CORE)))
		return 0;
	return !(task_ptrace_hint(tsk) & PT_PTRACED);
}
}

// Removes the signals in mask from a queue; 1 if any was pending.
int rm_from_queue_full(sigset_t *mask, sigpending *s)
{
	sigqueue *q, *n;
	sigset_t m;

	m.sig[0] = mask->sig[0] & s->signal.sig[0];
	if (!m.sig[0])
		return 0;
	s->signal.sig[0] &= ~mask->sig[0];
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	return 1;
}

int rm_from_queue(unsigned long mask, sigpending *s)
{
	sigset_t set;
	siginitset(&set, mask);
	return rm_from_queue_full(&set, s);
}

extern "C" int check_kill_permission(int sig, siginfo *info, task_struct *t)
{
	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;

	if (!same_thread_group(current, t)) {
		kill_ids sender = ids_of(current->cred);
		kill_ids target = ids_of(task_real_cred(t));
		if (!kill_ids_permitted(sender, target) && !capable(CAP_KILL)) {
			if (sig != SIGCONT)
				return -EPERM;
			pid *sid = task_session_of(t);
			// SIGCONT within one session lets a shell continue
			// jobs that changed ids.
			if (sid && sid != task_session_of(current))
				return -EPERM;
		}
	}
	return security_task_kill(t, info, sig, 0);
}

// Job-control side effects at send time. Returns whether to deliver.
static int prepare_signal(int sig, task_struct *p, int from_ancestor_ns) __requires(p->sighand->siglock)
{
	signal_struct *signal = p->signal;
	task_struct *t;

	signal_siglock_held(signal, p);
	if (unlikely(signal->flags & SIGNAL_GROUP_EXIT)) {
		// The process is dying: only SIGKILL matters and it is queued.
	} else if (sig_kernel_stop(sig)) {
		// A stop cancels a pending continue.
		rm_from_queue(sigmask(SIGCONT), &signal->shared_pending);
		t = p;
		do {
			rm_from_queue(sigmask(SIGCONT), &t->pending);
		} while_each_thread(p, t);
	} else if (sig == SIGCONT) {
		unsigned int why;

		rm_from_queue(SIG_KERNEL_STOP_MASK, &signal->shared_pending);
		t = p;
		do {
			unsigned int state;
			rm_from_queue(SIG_KERNEL_STOP_MASK, &t->pending);
			// A thread with a SIGCONT handler that does not block
			// it runs the handler: it must leave interruptible
			// sleep too.
			state = __TASK_STOPPED;
			if (sig_user_defined(p, SIGCONT) && !sigismember(&t->blocked, SIGCONT)) {
				set_tsk_thread_flag(t, THR_SIGPENDING);
				state |= TASK_INTERRUPTIBLE;
			}
			wake_up_state(t, state);
		} while_each_thread(p, t);

		why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why |= SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why |= SIGNAL_CLD_STOPPED;

		if (why) {
			// The report to the parent is made by the first thread
			// back in get_signal_to_deliver.
			signal->flags = why | SIGNAL_STOP_CONTINUED;
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		} else {
			signal->flags &= ~SIGNAL_STOP_DEQUEUED;
		}
	}

	return !sig_ignored(p, sig, from_ancestor_ns);
}

// Whether thread p can take sig now.
static inline bool wants_signal(int sig, task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (task_is_stopped_or_traced(p))
		return false;
	return task_curr(p) || !signal_pending(p);
}

static void complete_signal(int sig, task_struct *p, int group) __requires(p->sighand->siglock)
{
	signal_struct *signal = p->signal;
	task_struct *t;

	signal_siglock_held(signal, p);
	if (wants_signal(sig, p)) {
		t = p;
	} else if (!group || thread_group_empty(p)) {
		// Only p can take it; it will find it when it unblocks.
		return;
	} else {
		t = signal->curr_target ? signal->curr_target : p;
		signal->curr_target = t;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->curr_target)
				// No thread wants it now; one will dequeue it
				// when it unblocks.
				return;
		}
		signal->curr_target = t;
	}

	// A fatal signal kills the whole process at once.
	if (sig_fatal(p, sig) && !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
	    !sigismember(&t->real_blocked, sig) &&
	    (sig == SIGKILL || !(t->utrace_flags & (UTRACE_EVENT(SIGNAL_TERM) | UTRACE_EVENT(SIGNAL_CORE))))) {
		if (!sig_kernel_coredump(sig)) {
			signal->flags = SIGNAL_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			t = p;
			do {
				sigaddset(&t->pending.signal, SIGKILL);
				signal_wake_up(t, 1);
			} while_each_thread(p, t);
			return;
		}
	}

	signal_wake_up(t, sig == SIGKILL);
}

static inline int legacy_queue(sigpending *signals, int sig)
{
	return sig < SIGRTMIN && sigismember(&signals->signal, sig);
}

static bool livedump_drops(int sig, task_struct *t)
{
	if (!(t->group_leader->extra_flags & PFE_LIVEDUMP))
		return false;
	// The source takes SIGKILL only as the steps of the dump (its leader,
	// and threads while they copy themselves); it ignores all else
	// meanwhile. A thread already copied waits out the dump with its
	// request still set: a kill let through then would end the source.
	return sig != SIGKILL ||
	       (t != t->group_leader && !(t->livedump && livedump_copying_threads(t->livedump)));
}

// A tracing engine held a dequeued signal back: it goes to the head of the
// private queue so that it is the next one taken.
extern "C" void requeue_signal_head(task_struct *t, const siginfo *info) __acquires(&t->sighand->siglock)
{
	int sig = info->si_signo;
	sigqueue *q = __sigqueue_alloc(sig, t, GFP_KERNEL, 1);

	if (q)
		copy_siginfo(&q->info, info);
	spin_lock_irq(&t->sighand->siglock);
	if (q)
		list_add(&q->list, &t->pending.list);
	sigaddset(&t->pending.signal, sig);
	set_tsk_thread_flag(t, THR_SIGPENDING);
}

extern "C" int __send_signal(int sig, siginfo *info, task_struct *t, int group, int from_ancestor_ns)
{
	sigpending *pending;
	sigqueue *q;
	int override;

	BUG_ON(!spin_is_locked(&t->sighand->siglock));

	if (livedump_drops(sig, t))
		return 0;
	if (!prepare_signal(sig, t, from_ancestor_ns))
		return 0;

	pending = group ? &t->signal->shared_pending : &t->pending;
	if (legacy_queue(pending, sig))
		return 0;
	if (info == SEND_SIG_FORCED)
		goto out_set;

	// Standard signals from the kernel always get their record: the
	// per-user limit only guards what user space can queue.
	override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
	q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override);
	if (q) {
		list_add_tail(&q->list, &pending->list);
		if ((unsigned long)info == (unsigned long)SEND_SIG_NOINFO) {
			memset(&q->info, 0, sizeof(q->info));
			q->info.si_signo = sig;
			q->info.si_errno = 0;
			q->info.si_code = SI_USER;
			q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
			q->info.si_uid = current->cred ? current->cred->uid : 0;
		} else if ((unsigned long)info == (unsigned long)SEND_SIG_PRIV) {
			memset(&q->info, 0, sizeof(q->info));
			q->info.si_signo = sig;
			q->info.si_errno = 0;
			q->info.si_code = SI_KERNEL;
			q->info.si_pid = 0;
			q->info.si_uid = 0;
		} else {
			copy_siginfo(&q->info, info);
			if (from_ancestor_ns)
				q->info.si_pid = 0;
		}
	} else if (!is_si_special(info)) {
		if (sig >= SIGRTMIN && info->si_code != SI_USER)
			// Queue overflow: a real-time signal with its own
			// record must not be delivered without it.
			return -EAGAIN;
		// Otherwise the signal goes through without its record.
	}

out_set:
	__wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 1, nullptr);
	sigaddset(&pending->signal, sig);
	if (t->livedump)
		signal_wake_up(t, 1);
	else
		complete_signal(sig, t, group);
	return 0;
}

extern "C" {
int send_signal(int sig, siginfo *info, task_struct *t, int group)
{
	int from_ancestor_ns = 0;

	if (!is_si_special(info) && si_fromuser(info) &&
	    task_pid_nr_ns(current, task_active_pid_ns(t)) <= 0)
		from_ancestor_ns = 1;
	return __send_signal(sig, info, t, group, from_ancestor_ns);
}

int specific_send_sig_info(int sig, siginfo *info, task_struct *t)
{
	return send_signal(sig, info, t, 0);
}

int __group_send_sig_info(int sig, siginfo *info, task_struct *p)
{
	return send_signal(sig, info, p, 1);
}

int do_send_sig_info(int sig, siginfo *info, task_struct *p, bool group)
{
	unsigned long flags;
	int ret = -ESRCH;

	if (lock_task_sighand(p, &flags)) {
		ret = send_signal(sig, info, p, group);
		unlock_task_sighand(p, &flags);
	}
	return ret;
}

int send_sig_info(int sig, siginfo *info, task_struct *p)
{
	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

int group_send_sig_info(int sig, siginfo *info, task_struct *p)
{
	int ret;

	rcu_read_lock();
	ret = check_kill_permission(sig, info, p);
	rcu_read_unlock();
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, true);
	return ret;
}

int force_sig_info(int sig, siginfo *info, task_struct *t)
{
	unsigned long flags;
	int ret, blocked, ignored;
	k_sigaction *action;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	action = &t->sighand->action[sig - 1];
	ignored = action->sa_handler == SIG_IGN;
	blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored) {
		action->sa_handler = SIG_DFL;
		if (blocked) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	if (action->sa_handler == SIG_DFL) {
		signal_siglock_held(t->signal, t);
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	}
	ret = specific_send_sig_info(sig, info, t);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

void force_sig(int sig, task_struct *p)
{
	(void)force_sig_info(sig, SEND_SIG_PRIV, p);
}

void force_sig_specific(int sig, task_struct *t)
{
	(void)force_sig_info(sig, SEND_SIG_FORCED, t);
}

// A handler that cannot be entered (bad frame) must not loop on SIGSEGV.
int force_sigsegv(int sig, task_struct *p)
{
	if (sig == SIGSEGV) {
		unsigned long flags;
		spin_lock_irqsave(&p->sighand->siglock, flags);
		p->sighand->action[sig - 1].sa_handler = SIG_DFL;
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
	}
	force_sig(SIGSEGV, p);
	return 0;
}

void zap_other_threads(task_struct *p)
{
	task_struct *t;

	signal_siglock_held(p->signal, p);
	p->signal->group_stop_count = 0;
	for (t = next_thread(p); t != p; t = next_thread(t)) {
		if (task_exit_state_hint(t))
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, 1);
	}
}

int kill_pid_info(int sig, siginfo *info, pid *pid)
{
	int error = -ESRCH;
	task_struct *p;

	rcu_read_lock();
retry:
	p = pid_task(pid, PIDTYPE_PID);
	if (p) {
		error = group_send_sig_info(sig, info, p);
		if (unlikely(error == -ESRCH))
			// The task lost its handler table while exiting: the
			// pid may already name its successor.
			goto retry;
	}
	rcu_read_unlock();
	return error;
}

int kill_proc_info(int sig, siginfo *info, int nr)
{
	int error;
	rcu_read_lock();
	error = kill_pid_info(sig, info, find_vpid(nr));
	rcu_read_unlock();
	return error;
}

int kill_pid(pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

// Task-list lock held. The last error, or 0 if any delivery succeeded.
int __kill_pgrp_info(int sig, siginfo *info, pid *pgrp)
{
	int retval = -ESRCH;
	bool success = false;

	if (!pgrp)
		return -ESRCH;
	for (hlist_node *pos = pgrp->tasks[PIDTYPE_PGID].first; pos; pos = pos->next) {
		task_struct *p = container_of(pos, task_struct, pids[PIDTYPE_PGID].node);
		int err = group_send_sig_info(sig, info, p);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_pgrp(pid *pgrp, int sig, int priv)
{
	int ret;
	read_lock(&tasklist_lock);
	ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pgrp);
	read_unlock(&tasklist_lock);
	return ret;
}

// Asynchronous I/O completions check against the ids of the submitter.
int kill_pid_info_as_uid(int sig, siginfo *info, pid *pid, unsigned int uid, unsigned int euid,
			 u32 secid)
{
	int ret = -EINVAL;
	task_struct *p;
	const cred *pcred;
	unsigned long flags;

	if (!valid_signal((unsigned long)sig))
		return ret;
	rcu_read_lock();
	p = pid_task(pid, PIDTYPE_PID);
	if (!p) {
		ret = -ESRCH;
		goto out_unlock;
	}
	pcred = task_real_cred(p);
	if (si_fromuser(info) && pcred) {
		kill_ids sender = {uid, euid, euid};
		if (!kill_ids_permitted(sender, ids_of(pcred))) {
			ret = -EPERM;
			goto out_unlock;
		}
	}
	ret = security_task_kill(p, info, sig, secid);
	if (ret)
		goto out_unlock;
	if (sig) {
		if (lock_task_sighand(p, &flags)) {
			ret = __send_signal(sig, info, p, 1, 0);
			unlock_task_sighand(p, &flags);
		} else {
			ret = -ESRCH;
		}
	}
out_unlock:
	rcu_read_unlock();
	return ret;
}

sigqueue *sigqueue_alloc(void)
{
	sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, 0);
	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

void sigqueue_free(sigqueue *q)
{
	unsigned long flags;
	spinlock_t *lock = &current->sighand->siglock;

	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	// Delivery may be holding the entry: clear the flag under the lock
	// and let delivery free a queued one.
	spin_lock_irqsave(lock, flags);
	q->flags &= ~SIGQUEUE_PREALLOC;
	bool unqueued = list_empty(&q->list);
	spin_unlock_irqrestore(lock, flags);
	if (unqueued)
		__sigqueue_free(q);
}

int send_sigqueue(sigqueue *q, task_struct *t, int group)
{
	int sig = q->info.si_signo;
	sigpending *pending;
	unsigned long flags;
	int ret;

	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	ret = -1;
	if (!lock_task_sighand(t, &flags))
		return ret;
	ret = 1;
	if (!prepare_signal(sig, t, 0))
		goto out;
	ret = 0;
	if (unlikely(!list_empty(&q->list))) {
		// Still queued: a timer overrun.
		BUG_ON(q->info.si_code != SI_TIMER);
		q->info.si_overrun++;
		goto out;
	}
	q->info.si_overrun = 0;
	__wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 1, nullptr);
	pending = group ? &t->signal->shared_pending : &t->pending;
	list_add_tail(&q->list, &pending->list);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, group);
out:
	unlock_task_sighand(t, &flags);
	return ret;
}

void send_sigtrap(task_struct *tsk, regs_frame *regs, int error_code, int si_code)
{
	siginfo info;

	tsk->thread.trap_nr = 1;
	tsk->thread.trap_error = (unsigned long)error_code;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGTRAP;
	info.si_code = si_code;
	info.si_addr = regs && user_mode_vm(regs) ? (void *)regs->ip : nullptr;
	(void)force_sig_info(SIGTRAP, &info, tsk);
}

static void sighand_ctor(void *data)
{
	sighand_struct *sighand = (sighand_struct *)data;
	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

void signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), __alignof__(sigqueue),
					    SLAB_PANIC, nullptr);
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_struct), 0,
					   SLAB_PANIC | SLAB_DESTROY_BY_RCU, sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_struct), 0, SLAB_PANIC,
					  nullptr);
}

// The first program cannot be killed by signals it does not handle.
void current_make_unkillable(void)
{
	task_struct *tsk = current;

	// A sender's job-control update of the flags may land meanwhile.
	spin_lock_irq(&tsk->sighand->siglock);
	signal_siglock_held(tsk->signal, tsk);
	tsk->signal->flags |= SIGNAL_UNKILLABLE;
	spin_unlock_irq(&tsk->sighand->siglock);
}

static int __init setup_print_fatal_signals(char *str)
{
	get_option(&str, &print_fatal_signals);
	return 1;
}
}
__setup("print-fatal-signals=", setup_print_fatal_signals);
