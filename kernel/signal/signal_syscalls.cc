// The signal system calls: the kill family, handlers, masks, pending
// sets, synchronous waiting, suspension and the alternate stack; and the
// writing of signal-information records to user memory.
#include "kernel/signal/signal_internal.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

#include "vorix/bug.h"

// Nanoseconds of one jiffy.
#define JIFFY_NS 999848L

// Rounded up; absurdly long waits are cut to a century.
static unsigned long timespec_to_jiffies_up(const timespec *ts)
{
	unsigned long sec = (unsigned long)ts->tv_sec;
	// A century is 100 * 366 * 86400 = 3162240000 seconds, about 3.2e18 ns, so the multiplication
	// below stays within 64 bits. Without the cut a large tv_sec would wrap to a short wait.
	if (sec > 100UL * 366 * 86400)
		sec = 100UL * 366 * 86400;
	unsigned long ns = sec * NSEC_PER_SEC + (unsigned long)ts->tv_nsec;
	// Adding JIFFY_NS - 1 makes the division round up: 1 ns gives 1 jiffy, and 1000000 ns gives 2
	// because a jiffy is slightly shorter than a millisecond.
	return (ns + JIFFY_NS - 1) / JIFFY_NS;
}

static void fill_user_info(siginfo *info, int sig, int code)
{
	// Callers pass an uninitialised record from their stack. SI_TKILL is a negative code, so such
	// a record is later copied whole, and clearing it first keeps old stack bytes out of the copy.
	memset(info, 0, sizeof(*info));
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_code = code;
	info->si_pid = task_tgid_vnr_of(current);
	info->si_uid = current->cred ? current->cred->uid : 0;
}

// kill(-1): every process but the init process and the caller's own.
static int kill_something_info(int sig, siginfo *info, int pid)
{
	int ret;

	if (pid > 0) {
		// The read section covers both the lookup and the send, so the pid object that was found
		// cannot be freed in between.
		rcu_read_lock();
		ret = kill_pid_info(sig, info, find_vpid(pid));
		rcu_read_unlock();
		return ret;
	}

	read_lock(&tasklist_lock);
	if (pid != -1) {
		// Zero means the caller's own process group, and another negative number names a group: -5
		// signals group 5.
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp_of(current));
	} else {
		// A refusal with -EPERM is counted but not kept, and otherwise the last result wins.
		// Results of -EPERM, 0, -EPERM return 0, as does a run of refusals only; -ESRCH is
		// returned only when no process qualified.
		int retval = 0, count = 0;
		task_struct *p;

		for_each_process(p) {
			if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
				int err = group_send_sig_info(sig, info, p);
				++count;
				if (err != -EPERM)
					retval = err;
			}
		}
		ret = count ? retval : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

static int do_send_specific(pid_t tgid, pid_t pid, int sig, siginfo *info)
{
	task_struct *p;
	int error = -ESRCH;

	rcu_read_lock();
	p = find_task_by_vpid(pid);
	// A tgid of zero or less accepts a thread of any group. A positive one must match, so a thread
	// id that now belongs to another process yields -ESRCH instead of a stray signal.
	if (p && (tgid <= 0 || task_tgid_vnr_of(p) == tgid)) {
		error = check_kill_permission(sig, info, p);
		// Signal 0 only probes; a target that lost its handler table
		// is exiting and counts as delivered.
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, false);
			if (unlikely(error == -ESRCH))
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

static int do_tkill(pid_t tgid, pid_t pid, int sig)
{
	siginfo info;
	fill_user_info(&info, sig, SI_TKILL);
	return do_send_specific(tgid, pid, sig, &info);
}

// The caller holds the siglock. The shared queue is purged once, then the private queue of each
// thread in the group, starting with the current one.
static void remove_ignored_everywhere(int sig)
{
	sigset_t mask;
	task_struct *t = current;

	sigemptyset(&mask);
	sigaddset(&mask, sig);
	rm_from_queue_full(&mask, &t->signal->shared_pending);
	do {
		rm_from_queue_full(&mask, &t->pending);
	} while_each_thread(current, t);
}

static int set_blocked_locked(sigset_t *newset) __requires(current->sighand->siglock)
{
	current->blocked = *newset;
	// A new mask can make a queued signal deliverable or hide one, so the pending state has to be
	// worked out again before the lock is dropped.
	recalc_sigpending();
	return 0;
}

extern "C" {
int do_sigaction(int sig, k_sigaction *act, k_sigaction *oact)
{
	task_struct *t = current;
	k_sigaction *k;

	// The cast turns a negative number into a huge one, which fails the range check. Kernel-only
	// signals are refused only when a new action is given; their current action can still be read.
	if (!valid_signal((unsigned long)sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;

	k = &t->sighand->action[sig - 1];
	spin_lock_irq(&t->sighand->siglock);
	// The old action is copied out before the new one replaces it, under the same lock, so the
	// caller gets exactly the action it displaced.
	if (oact)
		*oact = *k;
	if (act) {
		// This edits the caller's structure in place, so the stored action can never block the
		// kernel-only signals while its handler runs.
		sigdelsetmask(&act->sa_mask, SIG_KERNEL_ONLY_MASK);
		*k = *act;
		// A signal set to be ignored is discarded even when
		// blocked.
		if (sig_handler_ignored(sig_handler(t, sig), sig))
			remove_ignored_everywhere(sig);
	}
	spin_unlock_irq(&t->sighand->siglock);
	return 0;
}

// The set must not be null and is applied as given; sys_rt_sigprocmask strips the kernel-only
// signals beforehand. The old mask is written even when an unknown mode then fails with -EINVAL.
int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	task_struct *tsk = current;
	sigset_t newset;

	spin_lock_irq(&tsk->sighand->siglock);
	sighand_lock_held(current);	/* tsk is current */
	if (oldset)
		*oldset = tsk->blocked;
	switch (how) {
	case SIG_BLOCK:
		newset.sig[0] = tsk->blocked.sig[0] | set->sig[0];
		break;
	case SIG_UNBLOCK:
		newset.sig[0] = tsk->blocked.sig[0] & ~set->sig[0];
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		spin_unlock_irq(&tsk->sighand->siglock);
		return -EINVAL;
	}
	set_blocked_locked(&newset);
	spin_unlock_irq(&tsk->sighand->siglock);
	return 0;
}

int do_sigpending(void *set, unsigned long sigsetsize)
{
	sigset_t pending;

	// A shorter size is accepted, and only that many bytes of the result are copied out.
	if (sigsetsize > SIGSET_BYTES)
		return -EINVAL;
	spin_lock_irq(&current->sighand->siglock);
	signal_siglock_held(current->signal, current);
	// Private and shared queues are merged, then limited to blocked signals, since an unblocked
	// one is about to be delivered rather than left waiting.
	pending.sig[0] = (current->pending.signal.sig[0] | current->signal->shared_pending.signal.sig[0]) &
			 current->blocked.sig[0];
	spin_unlock_irq(&current->sighand->siglock);
	// The copy works from a local snapshot after unlocking, because touching user memory may fault
	// and sleep, which is not allowed under a spinlock.
	if (copy_to_user(set, &pending, sigsetsize))
		return -EFAULT;
	return 0;
}

int copy_siginfo_to_user(siginfo *to, const siginfo *from)
{
	int err = 0;

	if (!access_ok(VERIFY_WRITE, to, sizeof(*to)))
		return -EFAULT;
	if (from->si_code < 0)
		return copy_to_user(to, from, sizeof(*to)) ? -EFAULT : 0;

	// Only the fields of the record's class: the rest of the kernel's
	// record never reaches user space.
	err |= put_user(from->si_signo, &to->si_signo);
	err |= put_user(from->si_errno, &to->si_errno);
	// The cast keeps the low 16 bits and drops the class bits above them, which only the kernel
	// uses: a stored 0x30002 reaches user space as 2.
	err |= put_user((int)(short)from->si_code, &to->si_code);
	switch (from->si_code & __SI_MASK) {
	case __SI_KILL:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		break;
	case __SI_TIMER:
		err |= put_user(from->si_tid, &to->si_tid);
		err |= put_user(from->si_overrun, &to->si_overrun);
		err |= put_user(from->si_ptr, &to->si_ptr);
		break;
	case __SI_POLL:
		err |= put_user(from->si_band, &to->si_band);
		err |= put_user(from->si_fd, &to->si_fd);
		break;
	case __SI_FAULT:
		err |= put_user(from->si_addr, &to->si_addr);
		break;
	case __SI_CHLD:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		err |= put_user(from->si_status, &to->si_status);
		err |= put_user(from->si_utime, &to->si_utime);
		err |= put_user(from->si_stime, &to->si_stime);
		break;
	case __SI_RT:
	case __SI_MESGQ:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		err |= put_user(from->si_ptr, &to->si_ptr);
		break;
	default:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		break;
	}
	// Write errors are gathered instead of stopping at the first, so after -EFAULT the user's
	// record may be partly filled.
	return err ? -EFAULT : 0;
}

static int on_sig_stack(unsigned long sp)
{
	// One unsigned comparison tests both ends, as an address below the base wraps to a huge value.
	// With base 0x1000 and size 0x2000, 0x1000 and 0x2fff are inside, while 0xfff and 0x3000 are
	// not. A size of zero matches nothing.
	return sp - current->sas_ss_sp < current->sas_ss_size;
}

static int sas_ss_flags(unsigned long sp)
{
	return current->sas_ss_size == 0 ? SS_DISABLE : on_sig_stack(sp) ? SS_ONSTACK : 0;
}

int do_sigaltstack(const stack_t *uss, stack_t *uoss, unsigned long sp)
{
	stack_t oss;
	int error;

	// The old settings are captured before anything changes, so uoss reports the previous stack
	// even if it points to the same memory as uss.
	oss.ss_sp = (void *)current->sas_ss_sp;
	oss.ss_size = current->sas_ss_size;
	oss.ss_flags = sas_ss_flags(sp);

	if (uss) {
		stack_t *u = (stack_t *)uss;
		void *ss_sp;
		unsigned long ss_size;
		int ss_flags;

		error = -EFAULT;
		if (!access_ok(VERIFY_READ, u, sizeof(*u)) || get_user(ss_sp, &u->ss_sp) ||
		    get_user(ss_flags, &u->ss_flags) || get_user(ss_size, &u->ss_size))
			return error;
		// The stack cannot be replaced or disabled while the caller is running on it.
		if (on_sig_stack(sp))
			return -EPERM;
		if (ss_flags != SS_DISABLE && ss_flags != SS_ONSTACK && ss_flags != 0)
			return -EINVAL;
		// Disabling ignores the supplied address and size. A stored size of zero is what
		// sas_ss_flags later reports as SS_DISABLE.
		if (ss_flags == SS_DISABLE) {
			ss_size = 0;
			ss_sp = nullptr;
		} else if (ss_size < MINSIGSTKSZ) {
			return -ENOMEM;
		}
		current->sas_ss_sp = (unsigned long)ss_sp;
		current->sas_ss_size = ss_size;
	}

	if (uoss) {
		if (!access_ok(VERIFY_WRITE, uoss, sizeof(*uoss)) || put_user(oss.ss_sp, &uoss->ss_sp) ||
		    put_user(oss.ss_size, &uoss->ss_size) || put_user(oss.ss_flags, &uoss->ss_flags))
			return -EFAULT;
	}
	return 0;
}

long do_no_restart_syscall(restart_block *param)
{
	return -EINTR;
}

long sys_restart_syscall(void)
{
	restart_block *restart = &current_thread_info()->restart;
	// The interrupted call left its continuation in the thread's restart block, and the result of
	// that function becomes the result of this call.
	return restart->fn(restart);
}

long sys_kill(int pid, int sig)
{
	siginfo info;
	fill_user_info(&info, sig, SI_USER);
	return kill_something_info(sig, &info, pid);
}

long sys_tgkill(int tgid, int pid, int sig)
{
	// The check on tgid matters because do_send_specific takes zero or less as "any group", which
	// would switch off the group match this call exists for.
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

long sys_tkill(int pid, int sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

// A record from user space must not claim to come from the kernel or
// from tkill.
static int check_user_code(const siginfo *info)
{
	if (info->si_code >= 0)
		return -EPERM;
	if (info->si_code == SI_TKILL) {
		WARN_ON_ONCE_AT(1, "kernel/signal/signal.cc", 0);
		return -EPERM;
	}
	return 0;
}

long sys_rt_sigqueueinfo(int pid, int sig, siginfo *uinfo)
{
	siginfo info;
	int ret;

	if (copy_from_user(&info, uinfo, sizeof(info)))
		return -EFAULT;
	ret = check_user_code(&info);
	if (ret)
		return ret;
	// The number inside the user's record is overwritten so that it always agrees with the signal
	// actually sent.
	info.si_signo = sig;
	return kill_proc_info(sig, &info, pid);
}

long do_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo *info)
{
	int ret;

	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	ret = check_user_code(info);
	if (ret)
		return ret;
	info->si_signo = sig;
	return do_send_specific(tgid, pid, sig, info);
}

long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo *uinfo)
{
	siginfo info;

	if (copy_from_user(&info, uinfo, sizeof(info)))
		return -EFAULT;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}

long sys_rt_sigaction(int sig, const k_sigaction *act, k_sigaction *oact, size_t sigsetsize)
{
	k_sigaction new_ka, old_ka;
	int ret;

	if (sigsetsize != SIGSET_BYTES)
		return -EINVAL;
	if (act && copy_from_user(&new_ka, act, sizeof(new_ka)))
		return -EFAULT;
	// Both actions pass through local copies, because do_sigaction works under a spinlock with
	// interrupts off and must not touch user memory there.
	ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact && copy_to_user(oact, &old_ka, sizeof(old_ka)))
		return -EFAULT;
	return ret;
}

long sys_signal(int sig, void (*handler)(int))
{
	k_sigaction new_sa, old_sa;
	int ret;

	new_sa.sa_handler = handler;
	// These flags give one-shot behaviour: the handler is reset to the default on delivery, and
	// the signal is not blocked while it runs.
	new_sa.sa_flags = SA_RESETHAND | SA_NODEFER;
	new_sa.sa_restorer = nullptr;
	sigemptyset(&new_sa.sa_mask);
	ret = do_sigaction(sig, &new_sa, &old_sa);
	return ret ? ret : (long)old_sa.sa_handler;
}

long sys_rt_sigprocmask(int how, sigset_t *nset, sigset_t *oset, size_t sigsetsize)
{
	sigset_t old_set, new_set;
	int error;

	if (sigsetsize != SIGSET_BYTES)
		return -EINVAL;
	// Without a new set the mode is ignored and the call only reads the mask.
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(new_set)))
			return -EFAULT;
		// Attempts to block the kernel-only signals are dropped silently rather than reported as
		// an error.
		sigdelsetmask(&new_set, SIG_KERNEL_ONLY_MASK);
		error = sigprocmask(how, &new_set, &old_set);
		if (error)
			return error;
	} else {
		old_set = task_blocked_snapshot(current);
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
		return -EFAULT;
	return 0;
}

long sys_sigprocmask(int how, unsigned long *nset, unsigned long *oset)
{
	// The size passes the check only where an unsigned long is SIGSET_BYTES wide.
	return sys_rt_sigprocmask(how, (sigset_t *)nset, (sigset_t *)oset, sizeof(unsigned long));
}

long sys_sgetmask(void)
{
	return (long)task_blocked_snapshot(current).sig[0];
}

long sys_ssetmask(int newmask)
{
	unsigned long old;

	spin_lock_irq(&current->sighand->siglock);
	old = current->blocked.sig[0];
	// Going through unsigned int prevents sign extension: a newmask of -1 covers only the low 32
	// bits, so signals above 32 end up unblocked.
	siginitset(&current->blocked, (unsigned long)(unsigned int)newmask & ~SIG_KERNEL_ONLY_MASK);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	return (long)old;
}

long sys_rt_sigpending(sigset_t *set, size_t sigsetsize)
{
	return do_sigpending(set, sigsetsize);
}

long sys_sigpending(unsigned long *set)
{
	return do_sigpending(set, sizeof(*set));
}

long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize)
{
	sigset_t newset;

	if (sigsetsize != SIGSET_BYTES)
		return -EINVAL;
	if (copy_from_user(&newset, unewset, sizeof(newset)))
		return -EFAULT;
	sigdelsetmask(&newset, SIG_KERNEL_ONLY_MASK);

	spin_lock_irq(&current->sighand->siglock);
	// The old mask is saved and the temporary one installed under one lock. The recalculation then
	// notices a signal that was already queued and has just been unblocked.
	current->saved_sigmask = current->blocked;
	current->blocked = newset;
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);

	current->state = TASK_INTERRUPTIBLE;
	schedule();
	// The signal path restores the saved mask after the handler's
	// frame has recorded it.
	current_thread_info()->status |= THS_RESTORE_SIGMASK;
	set_tsk_thread_flag(current, THR_SIGPENDING);
	// This code restarts the call if no handler ran; otherwise user space sees -EINTR.
	return -ERESTARTNOHAND;
}

long sys_pause(void)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule();
	return -ERESTARTNOHAND;
}

long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo *uinfo, const timespec *uts, size_t sigsetsize)
{
	int ret, sig;
	sigset_t these;
	timespec ts;
	siginfo info;
	long timeout = 0;

	if (sigsetsize != SIGSET_BYTES)
		return -EINVAL;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	// Waiting for SIGKILL or SIGSTOP is not allowed: they cannot be
	// blocked, so they are never "waited for".
	sigdelsetmask(&these, SIG_KERNEL_ONLY_MASK);
	// dequeue_signal takes the signals to skip, so the wanted set is inverted.
	these.sig[0] = ~these.sig[0];

	if (uts) {
		if (copy_from_user(&ts, uts, sizeof(ts)))
			return -EFAULT;
		if (ts.tv_nsec >= 1000000000L || ts.tv_nsec < 0 || ts.tv_sec < 0)
			return -EINVAL;
	}

	spin_lock_irq(&current->sighand->siglock);
	// A wanted signal that is already queued is taken at once, without sleeping.
	sig = dequeue_signal(current, &these, &info);
	if (!sig) {
		timeout = MAX_SCHEDULE_TIMEOUT;
		// An all-zero time only polls. Otherwise one jiffy is added because the current one is
		// already partly over: 1 ns becomes 1 + 1 = 2 jiffies.
		if (uts)
			timeout = (ts.tv_sec || ts.tv_nsec) ? (long)timespec_to_jiffies_up(&ts) + 1 : 0;
		if (timeout) {
			// The wanted signals are unblocked while asleep so that
			// a sender wakes us.
			current->real_blocked = current->blocked;
			// The set is already inverted, so this clears just the wanted signals: with 2 and 10
			// blocked and 10 wanted, only 2 stays blocked.
			current->blocked.sig[0] &= these.sig[0];
			recalc_sigpending();
			spin_unlock_irq(&current->sighand->siglock);

			timeout = schedule_timeout_interruptible(timeout);

			spin_lock_irq(&current->sighand->siglock);
			// The signal is taken before the old mask returns and without releasing the lock, so
			// it goes to this caller and not to a handler.
			sig = dequeue_signal(current, &these, &info);
			current->blocked = current->real_blocked;
			sigemptyset(&current->real_blocked);
			recalc_sigpending();
		}
	}
	spin_unlock_irq(&current->sighand->siglock);

	if (sig) {
		ret = sig;
		if (uinfo && copy_siginfo_to_user(uinfo, &info))
			ret = -EFAULT;
	} else {
		// Time left over means something else ended the sleep early; zero means the wait expired
		// or was only a poll.
		ret = timeout ? -EINTR : -EAGAIN;
	}
	return ret;
}
}
