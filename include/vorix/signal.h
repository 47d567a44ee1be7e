#pragma once
// Signals: the handler table and process signal state shared by threads,
// queue entries, and the sending, delivery and maintenance entry points
// (kernel/signal/signal.cc, kernel/signal/signal_syscalls.cc).
#include "asm/current.h"
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/posix-timers.h"
#include "vorix/resource.h"
#include "vorix/signal_types.h"
#include "vorix/spinlock_types.h"
#include "vorix/wait.h"

#include "vorix/signal_abi.h"

#ifdef VORIX_HOST_TEST
#define sigprocmask vx_sigprocmask
#define sigemptyset vx_sigemptyset
#define sigfillset vx_sigfillset
#define sigisemptyset vx_sigisemptyset
#endif

struct restart_block;

// Signal-information pointer conventions of in-kernel senders.
#define SEND_SIG_NOINFO ((siginfo *)0)
#define SEND_SIG_PRIV ((siginfo *)1)
#define SEND_SIG_FORCED ((siginfo *)2)
static inline bool is_si_special(const siginfo *info) { return info <= SEND_SIG_FORCED; }
static inline bool si_fromuser(const siginfo *info)
{
	return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

// Queue entries.
#define SIGQUEUE_PREALLOC 0x1
struct user_struct;
struct sigqueue {
	list_head list;
	int flags;
	siginfo info;
	user_struct *user;
};

// The handler table, shared by CLONE_SIGHAND tasks. Its cache is
// type-safe under RCU: lock_task_sighand re-checks ownership after locking.
struct sighand_struct {
	atomic_t count;
	k_sigaction action[_NSIG] __guarded_by(siglock);
	spinlock_t siglock;	/* pending sets, blocked sets, handlers, group stop */
	wait_queue_head_t signalfd_wqh;	/* signalfd pollers; the queue has its own lock */
};

struct task_struct;
spinlock_t *task_siglock(const task_struct *t) __lock_returned(t->sighand->siglock);

// A handler read without the siglock, for a decision a concurrent
// sigaction may overtake anyway (a report, a job-control test).
static inline void (*sig_handler_hint(const sighand_struct *sh, int sig))(int) __no_lock_analysis
{
	return READ_ONCE(sh->action[sig - 1].sa_handler);
}

// Process flags (signal_struct.flags).
#define SIGNAL_STOP_STOPPED 0x00000001
#define SIGNAL_STOP_DEQUEUED 0x00000002
#define SIGNAL_STOP_CONTINUED 0x00000004
#define SIGNAL_GROUP_EXIT 0x00000008
#define SIGNAL_CLD_STOPPED 0x00000010
#define SIGNAL_CLD_CONTINUED 0x00000020
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_UNKILLABLE 0x00000040

struct task_struct;
struct pid;
struct tty_struct;

// The siglock of the handler table that the threads of a process share,
// named as the guard of the process record, which has no link to that
// table; holders of a thread's siglock claim it with signal_siglock_held.
struct signal_struct;
spinlock_t *signal_siglock(const signal_struct *sig);

// Per-process signal state shared by the threads of a process. The
// fields after `flags` belong to fork, exit, limits and sessions; they
// are added there.
struct signal_struct {
	atomic_t count;
	atomic_t live;
	wait_queue_head_t wait_chldexit;	/* for wait4() */
	task_struct *curr_target __guarded_by(signal_siglock(this));	/* the thread a group signal tries first */
	// Group stop and exit, under the siglock; the unlocked tests go through
	// the _hint readers below, each saying why a stale value is safe.
	struct sigpending shared_pending __guarded_by(signal_siglock(this));
	int group_exit_code __guarded_by(signal_siglock(this));	/* exit status, or the stop signal of a group stop */
	int notify_count __guarded_by(signal_siglock(this));	/* threads the group-exit task waits for */
	task_struct *group_exit_task __guarded_by(signal_siglock(this));
	int group_stop_count __guarded_by(signal_siglock(this));	/* threads that still have to stop */
	unsigned int flags __guarded_by(signal_siglock(this));	/* SIGNAL_* */
	// Written under the siglock, as the CPU-time checks raise the soft CPU
	// and real-time limits under it from the tick; signal_store_rlimits
	// holds the leader's alloc_lock too, under which getrlimit and fork
	// read whole pairs. (A usermode helper clears its own core limit
	// alone in its process before its exec.) Read unlocked elsewhere: one
	// word each, a change landing meanwhile as if made just after; so
	// not named.
	rlimit rlim[RLIM_NLIMITS];
	// Times of the threads that exited, and of the reaped children: added
	// under the siglock (a thread's own at its release, a child's under the
	// parent's), but summed without it by the CPU clocks, the tick's time
	// export and the core notes, which an exit meanwhile may skew; so not
	// named. The group's last reported user and
	// system time, which only grow, are the cputime code's, under the
	// siglock or with one thread left.
	unsigned long utime, stime, cutime, cstime;
	unsigned long prev_utime, prev_stime;
	// OOM-killer bias, -17 never, 15 first: set under the siglock through
	// /proc, read by the OOM killer unlocked as a hint.
	int oom_adj;

	// Sessions and the controlling terminal (kernel/task/sys.cc). leader
	// is set by setsid under tasklist_lock for writing and leader_pid by
	// fork; the terminal and the old foreground group change under the
	// siglock (and tty_mutex). The process's own threads test them
	// unlocked; none of these name a lock, their users being the terminal
	// code's.
	int leader;		/* a session leader */
	struct pid *leader_pid;
	struct pid *tty_old_pgrp;
	struct tty_struct *tty;
	// More totals of exited threads and reaped children (wait, getrusage),
	// added like the times above. maxrss is written only with one thread
	// left (the last one's exit, exec), so it names no lock.
	unsigned long gtime __guarded_by(signal_siglock(this));
	unsigned long cgtime __guarded_by(signal_siglock(this));
	unsigned long nvcsw __guarded_by(signal_siglock(this));
	unsigned long nivcsw __guarded_by(signal_siglock(this));
	unsigned long cnvcsw __guarded_by(signal_siglock(this));
	unsigned long cnivcsw __guarded_by(signal_siglock(this));
	unsigned long min_flt __guarded_by(signal_siglock(this));
	unsigned long maj_flt __guarded_by(signal_siglock(this));
	unsigned long cmin_flt __guarded_by(signal_siglock(this));
	unsigned long cmaj_flt __guarded_by(signal_siglock(this));
	unsigned long inblock __guarded_by(signal_siglock(this));
	unsigned long oublock __guarded_by(signal_siglock(this));
	unsigned long cinblock __guarded_by(signal_siglock(this));
	unsigned long coublock __guarded_by(signal_siglock(this));
	unsigned long maxrss;
	unsigned long cmaxrss __guarded_by(signal_siglock(this));
	unsigned long long sum_sched_runtime;	/* like utime */

	// Timers (kernel/time/posix-timers.cc, itimer.cc, posix-cpu-timers.cc).
	// The timer list, the real timer's interval and the CPU interval timers
	// change under the siglock (the last thread's exit empties the list
	// alone); unnamed, as the POSIX-timer and itimer code claims no name.
	list_head posix_timers;
	hrtimer real_timer;		/* ITIMER_REAL */
	ktime_t it_real_incr;
	cpu_itimer it[2];		/* ITIMER_PROF, ITIMER_VIRTUAL */
	struct thread_group_cputimer cputimer;
	// The process CPU timers, under the siglock; the tick tests the cache
	// unlocked (signal_cputime_expires_hint).
	task_cputime cputime_expires __guarded_by(signal_siglock(this));	/* earliest process CPU-timer expiries */
	list_head cpu_timers[3] __guarded_by(signal_siglock(this));
};

// The process-timer expiry cache as the tick tests it, without the
// siglock: a timer armed meanwhile is seen a tick later, and a hit is
// rechecked under the lock.
static inline task_cputime signal_cputime_expires_hint(const signal_struct *sig) __no_lock_analysis
{
	return {READ_ONCE(sig->cputime_expires.utime), READ_ONCE(sig->cputime_expires.stime),
		READ_ONCE(sig->cputime_expires.sum_exec_runtime)};
}

// The group's stop and exit state read without the siglock, one word
// each: for a test rechecked under the lock, a refusal that a change
// landing just after would not have altered, or a report.
static inline unsigned int signal_flags_hint(const signal_struct *sig) __no_lock_analysis
{
	return READ_ONCE(sig->flags);
}
static inline int signal_group_exit_code_hint(const signal_struct *sig) __no_lock_analysis
{
	return READ_ONCE(sig->group_exit_code);
}
static inline int signal_group_stop_count_hint(const signal_struct *sig) __no_lock_analysis
{
	return READ_ONCE(sig->group_stop_count);
}
static inline task_struct *signal_group_exit_task_hint(const signal_struct *sig) __no_lock_analysis
{
	return READ_ONCE(sig->group_exit_task);
}
// Whether the process is going: a group exit, or an exec killing its
// other threads. The hint is for a fast path rechecked under the lock,
// or a refusal.
static inline bool signal_group_exit(const signal_struct *sig) __requires(signal_siglock(sig))
{
	return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}
static inline bool signal_group_exit_hint(const signal_struct *sig)
{
	return (signal_flags_hint(sig) & SIGNAL_GROUP_EXIT) || signal_group_exit_task_hint(sig);
}

// Set-size of the rt_* calls.
#define SIGSET_BYTES 8
#define sigmask(sig) (1UL << ((sig) - 1))
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_COREDUMP_MASK                                                              \
	(sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) |           \
	 sigmask(SIGBUS) | sigmask(SIGFPE) | sigmask(SIGSEGV) | sigmask(SIGALRM) |            \
	 sigmask(SIGXCPU) | sigmask(SIGXFSZ) | sigmask(SIGSYS))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCHLD) | sigmask(SIGCONT) | sigmask(SIGURG) | sigmask(SIGWINCH))

static inline bool sig_in_mask(int sig, unsigned long mask) { return sig < SIGRTMIN && (sigmask(sig) & mask); }
static inline bool sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in_mask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_KERNEL_IGNORE_MASK); }
// Terminate or dump core by default.
static inline bool sig_fatal_default(int sig) { return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig); }
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

static inline void sigemptyset(sigset_t *set) { set->sig[0] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = ~0UL; }
static inline void siginitset(sigset_t *set, unsigned long mask) { set->sig[0] = mask; }
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline bool sigisemptyset(const sigset_t *set) { return set->sig[0] == 0; }
static inline void init_sigpending(struct sigpending *p)
{
	sigemptyset(&p->signal);
	INIT_LIST_HEAD(&p->list);
}

// The signal-frame restart decision (portable, arch/x86/kernel/signal.cc).
enum class restart_action {
	none,		/* leave ax as it is */
	eintr,		/* ax = -EINTR */
	reexecute,	/* ax = orig_ax, ip -= 2 */
	restart_block,	/* ax = the restart call's number, ip -= 2 */
};
// ax is the call's result (already sign-extended for a 32-bit task).
restart_action signal_restart_action(long ax, bool handler, unsigned long sa_flags);

// The kill permission rule over the ids involved (portable part of
// check_kill_permission).
struct kill_ids {
	unsigned int uid, euid, suid;
};
bool kill_ids_permitted(const kill_ids &sender, const kill_ids &target);

struct regs_frame;

__BEGIN_C
// The initial task's handler table and process state.
extern signal_struct init_signals;
extern sighand_struct init_sighand;
extern int print_fatal_signals;
extern int show_unhandled_signals;

void signals_init(void);

// Stores n limits of t's process from resource on (kernel/task/sys_resource.cc).
void signal_store_rlimits(task_struct *t, unsigned int resource, const rlimit *r, unsigned int n);

// Sending (kernel/signal/signal.cc).
[[nodiscard]] int __send_signal(int sig, siginfo *info, task_struct *t, int group, int from_ancestor_ns)
	__requires(t->sighand->siglock);
[[nodiscard]] int send_signal(int sig, siginfo *info, task_struct *t, int group)
	__requires(t->sighand->siglock);
[[nodiscard]] int do_send_sig_info(int sig, siginfo *info, task_struct *p, bool group);
[[nodiscard]] int send_sig_info(int sig, siginfo *info, task_struct *p);
int send_sig(int sig, task_struct *p, int priv);
[[nodiscard]] int group_send_sig_info(int sig, siginfo *info, task_struct *p);
[[nodiscard]] int __group_send_sig_info(int sig, siginfo *info, task_struct *p) __requires(p->sighand->siglock);
[[nodiscard]] int specific_send_sig_info(int sig, siginfo *info, task_struct *t)
	__requires(t->sighand->siglock);
[[nodiscard]] int kill_pid_info(int sig, siginfo *info, pid *pid);
int kill_pid(pid *pid, int sig, int priv);
[[nodiscard]] int kill_proc_info(int sig, siginfo *info, int nr);
[[nodiscard]] int __kill_pgrp_info(int sig, siginfo *info, pid *pgrp);
[[nodiscard]] int kill_pgrp(pid *pgrp, int sig, int priv);
[[nodiscard]] int kill_pid_info_as_uid(int sig, siginfo *info, pid *pid, unsigned int uid, unsigned int euid,
			 u32 secid);
[[nodiscard]] int force_sig_info(int sig, siginfo *info, task_struct *t);
void force_sig(int sig, task_struct *t);
int force_sigsegv(int sig, task_struct *t);
void force_sig_specific(int sig, task_struct *t);
void zap_other_threads(task_struct *p) __requires(p->sighand->siglock);
[[nodiscard]] int check_kill_permission(int sig, siginfo *info, task_struct *t);
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, task_struct *t, int group);
void signal_wake_up(task_struct *t, int resume);
// Puts a dequeued signal back at the head of t's private queue; returns
// with the siglock held.
// Returns with t's siglock held.
void requeue_signal_head(task_struct *t, const siginfo *info) __acquires(&t->sighand->siglock);
void send_sigtrap(task_struct *t, regs_frame *regs, int error_code, int si_code);
sighand_struct *lock_task_sighand(task_struct *t, unsigned long *flags) __try_acquires(true, t->sighand->siglock);
void unlock_task_sighand(task_struct *t, unsigned long *flags) __releases(t->sighand->siglock);
// Tells the analysis that t's siglock is held when it was taken through a
// handler table read from t before locking, or through another thread of
// t's process (one table). Generates no code.
static inline void sighand_lock_held(task_struct *t) __asserts_held(t->sighand->siglock)
{
	(void)t;
}
// Tells the analysis that t's siglock covers sig, t's process record.
// Generates no code.
static inline void signal_siglock_held(const signal_struct *sig, const task_struct *t)
	__requires(t->sighand->siglock) __asserts_held(signal_siglock(sig))
{
	(void)sig, (void)t;
}
// A process record no other task reaches: fork is making it, or its
// reaper won the zombie's claim and no thread of it is left to write.
static inline void signal_unshared(const signal_struct *sig) __asserts_held(signal_siglock(sig))
{
	(void)sig;
}

// Delivery and job control.
int get_signal_to_deliver(siginfo *info, k_sigaction *return_ka, regs_frame *regs, void *cookie);
int dequeue_signal(task_struct *t, sigset_t *mask, siginfo *info) __requires(t->sighand->siglock);
void recalc_sigpending(void) __requires(get_current()->sighand->siglock);
void recalc_sigpending_and_wake(task_struct *t) __requires(t->sighand->siglock);
void recalc_sigpending_tsk(task_struct *t) __requires(t->sighand->siglock);
// With the siglock held: 1 when this thread stopped and was woken again,
// the siglock released; 0, still holding it, when there is no stop to
// take part in.
int do_signal_stop(int signr)
	__releases(get_current()->sighand->siglock) __try_acquires(0, get_current()->sighand->siglock);
void exit_signals(task_struct *t);
void ptrace_notify(int exit_code);
// With tasklist_lock held, which keeps the parent; for writing where the
// child may be set to reap itself.
extern rwlock_t tasklist_lock;
int do_notify_parent(task_struct *t, int sig) __requires(tasklist_lock);
void do_notify_parent_cldstop(task_struct *t, int why) __requires_shared(tasklist_lock);
// True when the task neither handles nor ignores the signal.
int unhandled_signal(task_struct *t, int sig);
void flush_signals(task_struct *t);
void __flush_signals(task_struct *t) __requires(t->sighand->siglock);
void flush_sigqueue(struct sigpending *queue);
void flush_task_sigqueue(task_struct *t);
void flush_itimer_signals(void);
void flush_signal_handlers(task_struct *t, int force_default);
void ignore_signals(task_struct *t);
[[nodiscard]] int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask);
void unblock_all_signals(void);
// A kernel thread's handler for sig becomes "handled by the thread".
int allow_signal(int sig);
int disallow_signal(int sig);

// Signal system-call helpers.
[[nodiscard]] int do_sigaction(int sig, k_sigaction *act, k_sigaction *oact);
[[nodiscard]] int do_sigpending(void *set, unsigned long sigsetsize);
[[nodiscard]] int do_sigaltstack(const stack_t *uss, stack_t *uoss, unsigned long sp);
[[nodiscard]] int copy_siginfo_to_user(siginfo *to, const siginfo *from);
[[nodiscard]] long do_no_restart_syscall(restart_block *param);

// The architecture's half (arch/x86/kernel/signal.cc).
void do_notify_resume(regs_frame *regs, void *unused, u32 thread_info_flags);
void signal_fault(regs_frame *regs, void *frame, const char *where);
// The mapping holding ip, for fault log lines ("<prefix>file[start+size]").
void print_vma_addr(const char *prefix, unsigned long ip);
[[noreturn]] void do_exit(long code);
[[noreturn]] void do_group_exit(int exit_code);

// System calls.
struct timespec;
[[nodiscard]] long sys_kill(int pid, int sig);
[[nodiscard]] long sys_tkill(int pid, int sig);
[[nodiscard]] long sys_tgkill(int tgid, int pid, int sig);
[[nodiscard]] long sys_rt_sigqueueinfo(int pid, int sig, siginfo *uinfo);
[[nodiscard]] long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo *uinfo);
[[nodiscard]] long do_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo *info);
[[nodiscard]] long sys_rt_sigaction(int sig, const k_sigaction *act, k_sigaction *oact, size_t sigsetsize);
[[nodiscard]] long sys_signal(int sig, void (*handler)(int));
[[nodiscard]] long sys_rt_sigprocmask(int how, sigset_t *nset, sigset_t *oset, size_t sigsetsize);
[[nodiscard]] long sys_sigprocmask(int how, unsigned long *nset, unsigned long *oset);
long sys_sgetmask(void);
long sys_ssetmask(int newmask);
[[nodiscard]] long sys_rt_sigpending(sigset_t *set, size_t sigsetsize);
[[nodiscard]] long sys_sigpending(unsigned long *set);
[[nodiscard]] long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize);
[[nodiscard]] long sys_pause(void);
[[nodiscard]] long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo *uinfo, const timespec *uts, size_t sigsetsize);
long sys_restart_syscall(void);
__END_C
