#pragma once
// Tasks and the scheduler's interface: the task record, task states,
// policies and priorities, the scheduling entities, the scheduling-class
// operation table, and the entry points of the schedule core, wake-ups,
// the fair and idle classes, the scheduler clock and CPU-time accounting.
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/thread_state.h"
#include "vorix/sched_abi.h"
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/cpumask.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/nodemask.h"
#include "vorix/pid.h"
#include "vorix/plist.h"
#include "vorix/proportions.h"
#include "vorix/rbtree.h"
#include "vorix/signal_types.h"
#include "vorix/spinlock_types.h"
#include "vorix/task_cputime.h"
#include "vorix/types.h"

#define TASK_COMM_LEN 16

// Task states (the state word; runnable only when 0).
#define TASK_RUNNING 0
#define TASK_RUNNING_MUTEX 0x1		/* woken by a lock hand-off, sleep bits kept */
#define TASK_INTERRUPTIBLE 0x2
#define TASK_UNINTERRUPTIBLE 0x4
#define __TASK_STOPPED 0x8
#define __TASK_TRACED 0x10
#define EXIT_ZOMBIE 0x20
#define EXIT_DEAD 0x40
#define TASK_DEAD 0x80
#define TASK_WAKEKILL 0x100
#define TASK_WAKING 0x200
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ALL (TASK_NORMAL | __TASK_STOPPED | __TASK_TRACED)
#define TASK_STATE_TO_CHAR_STR "RMSDTtZXxKW"

// Task flags.
#define PF_STARTING 0x00000002
#define PF_EXITING 0x00000004
#define PF_EXITPIDONE 0x00000008
#define PF_VCPU 0x00000010
#define PF_FORKNOEXEC 0x00000040
#define PF_MCE_PROCESS 0x00000080	/* has its own machine-check kill policy */
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200	/* writing its core file */
#define PF_SIGNALED 0x00000400
#define TASK_USED_FPU 0x00002000	/* has an initialised FPU state area */
#define PF_FREEZING 0x00004000	/* inside the refrigerator */
#define PF_NOFREEZE 0x00008000
#define PF_FROZEN 0x00010000
#define PF_KTHREAD 0x00200000
#define PF_RANDOMIZE 0x00400000	/* its address-space layout is randomised */
#define PF_SPREAD_PAGE 0x01000000	/* its cpuset spreads its page cache over the nodes */
#define PF_SPREAD_SLAB 0x02000000	/* and its slab objects */
#define PF_THREAD_BOUND 0x04000000	/* kthread_bind: its allowed set is fixed */
#define PF_MCE_EARLY 0x08000000	/* early machine-check kill */
#define PF_FREEZER_SKIP 0x40000000
#define PF_FREEZER_NOSIG 0x80000000U

// Extra flags: softirq and deferred-release threads, interrupt threads.
#define PFE_SOFTIRQ 0x00000001
#define PFE_HARDIRQ 0x00000002
#define PFE_LIVEDUMP 0x00001000


// Priorities: 0-99 real-time, 100-139 nice -20..19.
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + 40)
#define DEFAULT_PRIO (MAX_RT_PRIO + 20)
#define NICE_TO_PRIO(nice) (MAX_RT_PRIO + (nice) + 20)
#define PRIO_TO_NICE(prio) ((prio) - MAX_RT_PRIO - 20)
#define TASK_NICE(p) PRIO_TO_NICE((p)->static_prio)

// Marks a reschedule that must not dequeue the caller.
#define PREEMPT_ACTIVE 0x10000000

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

// Wake flags and the balance flags passed to select_task_rq.
#define WF_SYNC 0x01
#define WF_FORK 0x02
#define SD_BALANCE_EXEC 0x0004
#define SD_BALANCE_FORK 0x0008
#define SD_BALANCE_WAKE 0x0010

// Clone flags the kernel-thread path uses.
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_LIVEDUMP 0x00001000
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_DETACHED 0x00400000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_STOPPED 0x02000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#undef CLONE_IO	/* host tests: the C library spells it as an int */
#define CLONE_IO 0x80000000UL

// Processor time in jiffies.
typedef unsigned long cputime_t;

struct load_weight {
	unsigned long weight;
	unsigned long inv_weight;	/* about 2^32 / weight; 0 until computed */
};

struct cfs_rq;
struct rq;
struct rt_rq;
struct mm_struct;
struct completion;
struct sched_domain;
struct mutex_waiter;

struct sched_entity {
	load_weight load;
	rb_tree_node run_node;
	list_head group_node;
	unsigned int on_rq;

	u64 exec_start;
	u64 sum_exec_runtime;
	u64 vruntime;
	u64 prev_sum_exec_runtime;

	u64 last_wakeup;
	u64 avg_overlap;

	u64 nr_migrations;

	u64 start_runtime;
	u64 avg_wakeup;
	u64 avg_running;

	u64 wait_start;
	u64 wait_max;
	u64 wait_count;
	u64 wait_sum;
	u64 iowait_count;
	u64 iowait_sum;

	u64 sleep_start;
	u64 sleep_max;
	s64 sum_sleep_runtime;

	u64 block_start;
	u64 block_max;
	u64 exec_max;
	u64 slice_max;

	u64 nr_migrations_cold;
	u64 nr_failed_migrations_affine;
	u64 nr_failed_migrations_running;
	u64 nr_failed_migrations_hot;
	u64 nr_forced_migrations;
	u64 nr_forced2_migrations;

	u64 nr_wakeups;
	u64 nr_wakeups_sync;
	u64 nr_wakeups_migrate;
	u64 nr_wakeups_local;
	u64 nr_wakeups_remote;
	u64 nr_wakeups_affine;
	u64 nr_wakeups_affine_attempts;
	u64 nr_wakeups_passive;
	u64 nr_wakeups_idle;

	sched_entity *parent;
	struct cfs_rq *cfs_rq;	/* the queue this entity is on */
	struct cfs_rq *my_q;		/* the queue a group entity owns; none for a task */
};

struct sched_rt_entity {
	list_head run_list;
	unsigned long timeout;
	unsigned int time_slice;
	int nr_cpus_allowed;
	sched_rt_entity *back;
	sched_rt_entity *parent;
	struct rt_rq *rt_rq;
	struct rt_rq *my_q;
	// The group queue whose budget pays for this task's run time while
	// it is queued (null in the root group).
	struct rt_rq *budget_q;
};

struct sched_info {
	unsigned long pcount;		/* switches onto a processor */
	unsigned long long run_delay;	/* time spent waiting on a run queue */
	unsigned long long last_arrival;
	unsigned long long last_queued;
	unsigned int bkl_count;
};

struct preempt_notifier;
struct preempt_ops {
	void (*sched_in)(preempt_notifier *notifier, int cpu);
	void (*sched_out)(preempt_notifier *notifier, task_struct *next);
};
struct preempt_notifier {
	hlist_node link;
	preempt_ops *ops;
};

// The task tree's lock: parents, children and tracing links.
__BEGIN_C
extern rwlock_t tasklist_lock;
__END_C

// The siglock of t's handler table, which guards the signal fields below:
// they cannot spell t->sighand->siglock, sighand_struct being complete
// only in vorix/signal.h, which redeclares this to return that lock.
struct task_struct;
spinlock_t *task_siglock(const task_struct *t);

// Fields that name no lock are set at fork before the task is listed, or
// are the task's own (only it writes them, and others read them only as
// statistics or while it is stopped), or say what covers them.
struct task_struct {
	// Set by the task itself, or by a waker under the run-queue lock with
	// the barriers of the sleep and wake-up protocol.
	volatile long state;
	void *stack;		/* the 8 KiB kernel stack; its base is the thread_info */
	atomic_t usage;
	// The task's own, but for kthread_bind of one that has not run; the
	// bits others change are kept in words of their own (spread_flags,
	// freezer_flags).
	unsigned int flags;
	// The kernel-thread kinds are set by the thread itself; PFE_LIVEDUMP on
	// a group leader under its alloc_lock, tested without it.
	unsigned int extra_flags;
	unsigned int ptrace __guarded_by(tasklist_lock);
	int lock_depth;		/* big kernel lock nesting; -1 when not held */
	int oncpu;

	// The scheduler's state of the task: under its run-queue lock
	// (task_rq_lock), which the analysis cannot name through task_rq();
	// reports elsewhere read them unlocked and may see a stale value.
	int prio, static_prio, normal_prio;
	unsigned int rt_priority;
	const struct sched_class *sched_class;
	sched_entity se;
	sched_rt_entity rt;
	hlist_head preempt_notifiers;
	unsigned int policy;
	cpumask_t cpus_allowed;
	struct sched_info sched_info;
	plist_node pushable_tasks;
	unsigned sched_reset_on_fork : 1;
	unsigned in_iowait : 1;	/* the task's own */

	list_head tasks;	/* linked under tasklist_lock, walked under it or RCU */
	mm_struct *mm __guarded_by(alloc_lock);
	mm_struct *active_mm;	/* switched by the task's own processor */

	// exit_state changes under tasklist_lock for writing, but for the
	// reaper's claim of a zombie: an atomic exchange under the read side,
	// which only one of the waiters racing for it wins. Unlocked tests go
	// through task_exit_state_hint. exit_code changes under tasklist_lock
	// or the siglock as the task exits or stops; waiters read it under
	// tasklist_lock, and other readers only test it.
	int exit_state __guarded_by(tasklist_lock);
	int exit_code;
	int exit_signal __guarded_by(tasklist_lock);
	int pdeath_signal;	/* the task's own; cleared by its credential change */
	unsigned int personality;
	unsigned did_exec : 1;

	// Set at fork; exec's leader switch changes pid, group_leader and the
	// pid links under tasklist_lock (for writing) while the group's other
	// threads are gone, so a thread reads its own group_leader freely.
	// Others read them under RCU or tasklist_lock: a task is freed a grace
	// period after its release, so an old leader read meanwhile is still
	// there to look at. The links and the thread list are read under RCU.
	pid_t pid;
	pid_t tgid;
	task_struct *real_parent __guarded_by(tasklist_lock);
	task_struct *parent __guarded_by(tasklist_lock);
	list_head children __guarded_by(tasklist_lock);
	list_head sibling __guarded_by(tasklist_lock);
	task_struct *group_leader;
	pid_link pids[PIDTYPE_MAX];
	list_head thread_group;
	completion *vfork_done;
	int *set_child_tid;
	int *clear_child_tid;

	// Counted by the task's own processor; others read them as statistics.
	cputime_t utime, stime, utimescaled, stimescaled;
	cputime_t gtime;
	cputime_t prev_utime, prev_stime;
	unsigned long nvcsw, nivcsw;
	// The switch total the hung-task check saw last.
	unsigned long hung_check_switches;
	u64 start_time;
	u64 real_start_time;
	unsigned long min_flt, maj_flt;

	// Renamed under alloc_lock. Unlocked reads for messages may see two
	// names mixed, but every writer keeps the last byte NUL.
	char comm[TASK_COMM_LEN] __guarded_by(alloc_lock);

	struct sigpending pending __guarded_by(task_siglock(this));

	spinlock_t alloc_lock;
	spinlock_t pi_lock;
	mutex_waiter *blocked_on;	/* the task's own: the mutex waiter it sleeps on */

	// The task's own (prctl); fork copies them.
	u64 timer_slack_ns;
	u64 default_timer_slack_ns;

	struct irq_action *irqaction;	/* the thread's own: while it handles an interrupt */

	// Tracing links (the tasks this one traces; its place in its tracer's list).
	list_head ptraced __guarded_by(tasklist_lock);
	list_head ptrace_entry __guarded_by(tasklist_lock);
	// The task's own; its tracer reads the message while it is stopped.
	unsigned long ptrace_message;
	u32 parent_exec_id;
	u32 self_exec_id;

	// Credentials (vorix/cred.h): others see real_cred when acting on this
	// task; the task acts with cred. Both under RCU, swapped by commit_creds.
	const struct cred *real_cred;
	const struct cred *cred;
	struct mutex cred_guard_mutex;	/* exec against ptrace attach */

	// Contexts shared or copied at clone; swapped under alloc_lock.
	struct fs_struct *fs __guarded_by(alloc_lock);
	struct files_struct *files __guarded_by(alloc_lock);
	struct nsproxy *nsproxy;	/* swapped under alloc_lock too, but read under RCU */
	list_head *scm_work_list;	/* the task's own: file lists awaiting release */
	struct io_context *io_context __guarded_by(alloc_lock);
	struct sysv_sem { struct sem_undo_list *undo_list; } sysvsem;	/* System V semaphore undo */
	struct cred *replacement_session_keyring __guarded_by(tasklist_lock);	/* given by a child, applied on return to user space */
	// The task's own: bios queued while a make-request hook of it runs.
	struct bio *bio_list;
	struct bio **bio_tail;

	// Signal state (vorix/signal.h). signal and sighand are set at fork and
	// dropped at release. The masks change under the siglock; the task
	// reads its own blocked set without it (task_blocked_snapshot). The
	// mask to restore after a handler is the task's own, the spare queue
	// entry is swapped atomically; the alternate stack is the task's own.
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	sigset_t blocked __guarded_by(task_siglock(this));
	sigset_t real_blocked __guarded_by(task_siglock(this));
	sigset_t saved_sigmask;
	struct sigqueue *sigqueue_cache;
	unsigned long sas_ss_sp;
	unsigned long sas_ss_size;

	// User-space lock lists; the task's own but for the PI list.
	void *robust_list;
	void *compat_robust_list;
	list_head pi_state_list __guarded_by(pi_lock);
	void *pi_state_cache;
	// Priority inheritance (kernel/locking/rtmutex.cc), under pi_lock: the top
	// waiters of the rt-mutexes this task owns, and the waiter it sleeps on.
	plist_head pi_waiters __guarded_by(pi_lock);
	struct rt_mutex_waiter *pi_blocked_on __guarded_by(pi_lock);

	u16 syspage_slot;	/* time-export slot, 0 for none; under syspage_mutex */
	// Set by prctl or its proc file and read without a lock: a stale value
	// costs one notice.
	u8 fault_notify;
	// A live dump's request: handed to the thread before the SIGKILL it
	// acts on is sent (the send's siglock orders the two), and cleared by
	// the thread itself once its step is done, without a lock: senders
	// test it under the siglock only to tell the dump's SIGKILLs from
	// others, so it names none.
	struct livedump_request *livedump;
	// Tracing engines: the record (from the first attach until the task is
	// freed) and the union of the engines' event bits, kept by utrace.
	struct utrace *utrace;
	unsigned long utrace_flags;

	// Signal delivery (kernel/signal/signal_deliver.cc): a driver's veto on
	// dequeuing, and the record a traced task stopped with; secure
	// computing and the domain, the task's own.
	int (*notifier)(void *priv) __guarded_by(task_siglock(this));
	void *notifier_data __guarded_by(task_siglock(this));
	sigset_t *notifier_mask __guarded_by(task_siglock(this));
	struct siginfo *last_siginfo __guarded_by(task_siglock(this));
	struct seccomp_state { int mode; } seccomp;
	struct exec_domain *exec_domain;	/* the personality's domain; null = default */
	rcu_head rcu;		/* the delayed put after release */

	// The task's own from here on, but where a field says otherwise.
	// Symbolic links followed: nested now, and in the current top-level walk.
	int link_count, total_link_count;
	// Exclusive file-system work in progress (a super block held or shut
	// down): the I/O scheduler raises the task's priority meanwhile.
	atomic_t fs_excl;

	// Page cache and reclaim: the device this task writes to (reclaim may
	// write to it without blocking on it), the direct-reclaim record, and
	// the task's local part of the dirtying proportion.
	struct backing_dev_info *backing_dev_info;
	struct reclaim_state *reclaim_state;
	prop_local_single dirties;

	// CPU-time timers of this thread (kernel/time/posix-cpu-timers.cc).
	// The tick tests the expiry cache unlocked (task_cputime_expires_hint).
	task_cputime cputime_expires __guarded_by(task_siglock(this));
	list_head cpu_timers[3] __guarded_by(task_siglock(this));

	thread_state thread;	/* machine state between time slices */

	// The pipe of file-to-file splices (fs/blockio/splice.cc), made on first use,
	// freed at exit.
	struct pipe_inode_info *splice_pipe;

	// Control groups (kernel/cgroup/cgroup.cc): the task's css set, swapped under
	// alloc_lock and read under RCU, and its link in that set's task list
	// (under css_set_lock).
	struct css_set *cgroups __guarded_by(alloc_lock);
	list_head cg_list;
	// The memory nodes its cpuset allows (kernel/cgroup/cpuset.cc), and the last
	// node its spread page-cache or slab pages came from.
	nodemask_t mems_allowed __guarded_by(alloc_lock);
	int cpuset_mem_spread_rotor;
	// PF_SPREAD_PAGE and PF_SPREAD_SLAB, kept out of flags: cpuset sets them
	// on other tasks, and a task's own plain writes of flags would lose them
	// (or they its bits). Written only by cpuset under cgroup_mutex; the task
	// reads them unlocked, and /proc shows them folded into flags.
	unsigned int spread_flags;
	// PF_FROZEN, kept out of flags for the same reason: the thaw clears it
	// on another task. Set and cleared under alloc_lock; frozen() reads it
	// unlocked, and /proc shows it folded into flags.
	unsigned int freezer_flags __guarded_by(alloc_lock);
	// The journal handle of the file-system operation in progress (fs/jbd).
	void *journal_info;
	// Performance events (kernel/events): the context of the events that
	// watch this task (installed by cmpxchg, read with READ_ONCE), and the
	// events it opened, under perf_event_mutex.
	struct perf_event_context *perf_event_ctxp;
	mutex perf_event_mutex;
	list_head perf_event_list __guarded_by(perf_event_mutex);
};

// Scheduling-class operation table: the classes are chained by next in
// pick order. A null slot is an operation the class does not have.
enum cpu_idle_type {
	CPU_IDLE,
	CPU_NOT_IDLE,
	CPU_NEWLY_IDLE,
	CPU_MAX_IDLE_TYPES,
};

struct sched_class {
	const sched_class *next;
	void (*enqueue_task)(rq *rq, task_struct *p, int wakeup, bool head);
	void (*dequeue_task)(rq *rq, task_struct *p, int sleep);
	void (*yield_task)(rq *rq);
	void (*check_preempt_curr)(rq *rq, task_struct *p, int flags);
	task_struct *(*pick_next_task)(rq *rq);
	void (*put_prev_task)(rq *rq, task_struct *p);
	int (*select_task_rq)(task_struct *p, int sd_flag, int flags);
	unsigned long (*load_balance)(rq *this_rq, int this_cpu, rq *busiest,
				      unsigned long max_load_move, sched_domain *sd,
				      enum cpu_idle_type idle, int *all_pinned, int *this_best_prio);
	int (*move_one_task)(rq *this_rq, int this_cpu, rq *busiest, sched_domain *sd,
			     enum cpu_idle_type idle);
	void (*pre_schedule)(rq *this_rq, task_struct *task);
	void (*post_schedule)(rq *this_rq);
	void (*task_wake_up)(rq *this_rq, task_struct *task);
	void (*set_cpus_allowed)(task_struct *p, const cpumask *newmask);
	void (*rq_online)(rq *rq);
	void (*rq_offline)(rq *rq);
	void (*set_curr_task)(rq *rq);
	void (*task_tick)(rq *rq, task_struct *p, int queued);
	void (*task_fork)(task_struct *p);
	void (*switched_from)(rq *this_rq, task_struct *task, int running);
	void (*switched_to)(rq *this_rq, task_struct *task, int running);
	void (*prio_changed)(rq *this_rq, task_struct *task, int oldprio, int running);
	unsigned int (*get_rr_interval)(task_struct *task);
	void (*moved_group)(task_struct *p);
};
static_assert(sizeof(sched_class) == 24 * sizeof(void *));

__BEGIN_C
extern task_struct init_task;
extern const sched_class rt_sched_class;
extern const sched_class fair_sched_class;
extern const sched_class idle_sched_class;

__END_C
// get_current() and raw_smp_processor_id(), inline per-CPU reads.
#include "asm/current.h"
// The task running on this processor; the task switch sets it.
#include "asm/percpu.h"
__BEGIN_C
DECLARE_PER_CPU(task_struct *, current_task);

// The current task's own contexts. Only the task itself swaps its mm, fs
// and files (exec, unshare, use_mm, exit), so its own reads need no
// alloc_lock.
static inline struct mm_struct *current_mm(void) __no_lock_analysis { return get_current()->mm; }
static inline struct fs_struct *current_fs(void) __no_lock_analysis { return get_current()->fs; }
static inline struct files_struct *current_files(void) __no_lock_analysis { return get_current()->files; }
// Another task's mm pointer, for testing whether it has a user address
// space or comparing it with a known one, never to follow: it may be stale,
// since only the task itself gains or drops one.
static inline struct mm_struct *task_mm_hint(const task_struct *p) __no_lock_analysis { return READ_ONCE(p->mm); }
// A task's memory nodes read without alloc_lock, for placement choices and
// the OOM killer's guess: a cpuset change landing meanwhile costs at most
// one page placed by the old nodes.
static inline nodemask_t task_mems_allowed_hint(const task_struct *p) __no_lock_analysis { return p->mems_allowed; }
// A task's parents read under RCU, or only compared: a task is freed a
// grace period after its release, and a reparent meanwhile gives the old
// parent or the new one.
static inline task_struct *task_real_parent_rcu(const task_struct *p) __no_lock_analysis { return READ_ONCE(p->real_parent); }
static inline task_struct *task_parent_rcu(const task_struct *p) __no_lock_analysis { return READ_ONCE(p->parent); }
// A task's trace flags read without tasklist_lock: attach and detach may
// land just before or after the test, as after a test under the lock.
static inline unsigned int task_ptrace_hint(const task_struct *p) __no_lock_analysis { return READ_ONCE(p->ptrace); }
// Marks the current task's thread sched expiry as reached, from its own
// tick under its run queue's lock, where the siglock cannot be taken: the
// slow path that this sends the tick into rebuilds the cache from the
// lists under the siglock, so a racing arm loses nothing.
static inline void task_cputime_expires_due_now(task_struct *p) __no_lock_analysis
{
	WRITE_ONCE(p->cputime_expires.sum_exec_runtime, p->se.sum_exec_runtime);
}
// A new task's contexts, which fork sets and unwinds before anyone else
// can reach the task.
static inline struct mm_struct *&new_task_mm(task_struct *p) __no_lock_analysis { return p->mm; }
static inline struct fs_struct *&new_task_fs(task_struct *p) __no_lock_analysis { return p->fs; }
static inline struct files_struct *&new_task_files(task_struct *p) __no_lock_analysis { return p->files; }
static inline struct io_context *&new_task_io_context(task_struct *p) __no_lock_analysis { return p->io_context; }
static inline struct css_set *&new_task_cgroups(task_struct *p) __no_lock_analysis { return p->cgroups; }
static inline int &new_task_exit_signal(task_struct *p) __no_lock_analysis { return p->exit_signal; }
static inline task_cputime &new_task_cputime_expires(task_struct *p) __no_lock_analysis { return p->cputime_expires; }
static inline list_head *new_task_cpu_timers(task_struct *p) __no_lock_analysis { return p->cpu_timers; }
// The thread-timer expiry cache as the tick tests it, without the siglock:
// a timer armed meanwhile is seen a tick later, and a hit is rechecked
// under the lock.
static inline task_cputime task_cputime_expires_hint(const task_struct *p) __no_lock_analysis
{
	return {READ_ONCE(p->cputime_expires.utime), READ_ONCE(p->cputime_expires.stime),
		READ_ONCE(p->cputime_expires.sum_exec_runtime)};
}
// The replacement keyring of a task that no child can hand one to: being
// forked (its copy of the parent's is not its own), or being freed.
static inline struct cred *&unlisted_task_replacement_keyring(task_struct *p) __no_lock_analysis
{
	return p->replacement_session_keyring;
}
// Whether the current task may have a replacement keyring waiting; the
// taking is under the lock.
static inline bool current_replacement_keyring_hint(void) __no_lock_analysis
{
	return READ_ONCE(get_current()->replacement_session_keyring) != nullptr;
}
// The exit signal for a report: a reparent may change it to SIGCHLD meanwhile.
static inline int task_exit_signal_hint(const task_struct *p) __no_lock_analysis { return READ_ONCE(p->exit_signal); }
// exit_state read without tasklist_lock: once nonzero it stays nonzero (a
// traced zombie handed back to its parent goes from dead to zombie again),
// so a test for an exited task is stale only as one made just before the
// exit; the other values are rechecked under the lock or only reported.
static inline int task_exit_state_hint(const task_struct *p) __no_lock_analysis { return READ_ONCE(p->exit_state); }
static inline int &new_task_exit_state(task_struct *p) __no_lock_analysis { return p->exit_state; }
// The current task's I/O context. Others only install one (a priority set,
// made whole before it is stored) and only the task itself drops it, at
// exit: its own read sees null or a live context.
static inline struct io_context *current_ioc(void) __no_lock_analysis { return READ_ONCE(get_current()->io_context); }

static inline void get_fs_excl(void) { atomic_inc(&get_current()->fs_excl); }
static inline void put_fs_excl(void) { atomic_dec(&get_current()->fs_excl); }
static inline int has_fs_excl(void) { return atomic_read(&get_current()->fs_excl); }

// The schedule core.
void schedule(void);
void __schedule(void);
void schedule_tail(task_struct *prev);
void scheduler_tick(void);
void resched_task(task_struct *p);
int _cond_resched(void);
int __cond_resched_lock(spinlock_t *lock) __requires(lock);
int __cond_resched_softirq(void);
void yield(void);
void __yield(void);
void io_schedule(void);
long io_schedule_timeout(long timeout);
// Sleeps until woken or the timeout (jiffies) ran out; the jiffies left.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void __might_sleep(const char *file, int line, int preempt_offset);
int task_curr(const task_struct *p);
int idle_cpu(int cpu);
task_struct *idle_task(int cpu);
int runqueue_is_locked(int cpu);
void set_load_weight(task_struct *p);
void preempt_notifier_register(preempt_notifier *notifier);
void preempt_notifier_unregister(preempt_notifier *notifier);
// With tasklist_lock held, which keeps the parent it names.
void sched_show_task(task_struct *p) __requires_shared(tasklist_lock);
void set_kernel_trace_flag_all_tasks(void);
void clear_kernel_trace_flag_all_tasks(void);
void show_state_filter(unsigned long state_filter);
extern int scheduler_running;

// Wake-ups and new tasks.
int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags, int mutex);
// At exec: moves the task to the processor its class prefers.
void sched_exec(void);
int wake_up_process(task_struct *p);
// Policy and priority changes (the scheduler system calls' core).
#ifdef VORIX_HOST_TEST
// Host test programs also see the C library's own call.
#define sched_setscheduler vx_sched_setscheduler
#define sched_setaffinity vx_sched_setaffinity
#define sched_getaffinity vx_sched_getaffinity
#endif
[[nodiscard]] int sched_setscheduler(task_struct *p, int policy, const sched_param *param);
[[nodiscard]] int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask);
// Affinity by pid (0 is the caller): 0 or -ESRCH, -EPERM, the security
// layer's refusal, or set_cpus_allowed_ptr's error.
[[nodiscard]] long sched_setaffinity(pid_t pid, const cpumask *in_mask);
[[nodiscard]] long sched_getaffinity(pid_t pid, cpumask *mask);
[[nodiscard]] int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param);
void set_user_nice(task_struct *p, long nice);
// Softirq threads: yields when a reschedule is due, without running
// pending softirqs; 1 if it did.
int cond_resched_softirq_context(void);
int wake_up_process_sync(task_struct *p);
int wake_up_process_mutex(task_struct *p);
int wake_up_process_mutex_sync(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
void sched_fork(task_struct *p, int clone_flags);
void __sched_fork(task_struct *p);
void wake_up_new_task(task_struct *p, unsigned long clone_flags);
void set_task_cpu(task_struct *p, unsigned int new_cpu);
int select_fallback_rq(int cpu, task_struct *p);
unsigned long wait_task_inactive(task_struct *p, long match_state);
// No other task uses the caller's address space.
bool current_is_single_threaded(void);
void wait_task_context_switch(task_struct *p);
void kick_process(task_struct *p);
void task_oncpu_function_call(task_struct *p, void (*func)(void *info), void *info);

// Idle tasks.
void init_idle(task_struct *idle, int cpu);
void init_idle_bootup_task(task_struct *idle);

// Start-up.
void sched_init(void);
void sched_init_smp(void);
void update_sysctl(void);

// The scheduler clock.
extern int sched_clock_running;
extern int sched_clock_stable;
unsigned long long sched_clock(void);
void sched_clock_init(void);
u64 sched_clock_cpu(int cpu);
void sched_clock_tick(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(u64 delta_ns);
unsigned long long cpu_clock(int cpu);

// CPU time and load accounting.
void account_process_tick(task_struct *p, int user_tick);
void account_user_time(task_struct *p, cputime_t cputime, cputime_t cputime_scaled);
void account_system_time(task_struct *p, int hardirq_offset, cputime_t cputime,
			 cputime_t cputime_scaled);
void account_idle_time(cputime_t cputime);
void account_steal_time(cputime_t cputime);
void account_idle_ticks(unsigned long ticks);
void account_steal_ticks(unsigned long ticks);
cputime_t task_utime(task_struct *p);
void thread_group_times(task_struct *p, cputime_t *ut, cputime_t *st);
cputime_t task_stime(task_struct *p);
cputime_t task_gtime(task_struct *p);
unsigned long long task_sched_runtime(task_struct *p);
unsigned long long task_delta_exec(task_struct *p);
unsigned long long thread_group_sched_runtime(task_struct *p);
void calc_global_load(void);
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
extern unsigned long avenrun[3];
unsigned long nr_running(void);
unsigned long nr_uninterruptible(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(void);
unsigned long this_cpu_load(void);
long nr_uninterruptible_cpu(int cpu);
unsigned long long cpu_nr_migrations(int cpu);

// Task records (kernel/task/fork.cc).
void __put_task_struct(task_struct *tsk);
void free_task(task_struct *tsk);
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
int nr_processes(void);

// The platform's side of task switching and creation. switch_to runs on
// prev's stack and returns on next's, giving the task that ran before
// next; a task that runs for the first time starts in the fork-return
// path, which calls schedule_tail.
task_struct *switch_to(task_struct *prev, task_struct *next);
// Saves the caller's FPU state into its task before the copy.
void prepare_to_copy(task_struct *tsk);
// Copies the whole task record (and an FPU area); 0 or -ENOMEM.
[[nodiscard]] int arch_dup_task_struct(task_struct *dst, task_struct *src);
// Frees a task's kernel stack pages.
void free_thread_info(thread_info *ti);
// The program counter saved at the task's last switch.
unsigned long thread_saved_pc(task_struct *tsk);
[[nodiscard]] int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long unused,
		task_struct *p, regs_frame *regs);
typedef int (*kthread_fn_t)(void *);
[[nodiscard]] long kernel_thread(kthread_fn_t fn, void *arg, unsigned long flags);
[[nodiscard]] long do_fork(unsigned long clone_flags, unsigned long stack_start, regs_frame *regs,
	     unsigned long stack_size, int *parent_tidptr, int *child_tidptr);
void smp_send_reschedule(int cpu);
// The address-space side of a switch.
void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk);
void enter_lazy_tlb(mm_struct *mm, task_struct *tsk);
void mmgrab(mm_struct *mm);
void mmdrop(mm_struct *mm);
// Address spaces (kernel/task/fork_mm.cc).
mm_struct *mm_alloc(void);
mm_struct *dup_mm(task_struct *tsk);
mm_struct *mm_init(mm_struct *mm, task_struct *owner);
void mm_init_owner(mm_struct *mm, task_struct *p);
void mmput(mm_struct *mm);
void __mmdrop(mm_struct *mm);
void __mmdrop_delayed(mm_struct *mm);
void mmdrop_delayed(mm_struct *mm);
mm_struct *get_task_mm(task_struct *task);
void mm_release(task_struct *tsk, mm_struct *mm);
void spawn_desched_task(void);
// The platform's part of leaving an address space (null FS and GS).
void deactivate_mm(task_struct *tsk, mm_struct *mm);
// Wakes one futex waiter at a user address (the child-tid word).
void futex_wake_tid(int *uaddr);

// Task life cycle (kernel/task/fork.cc, kernel/task/exit.cc).
void fork_init(unsigned long mempages);
void proc_caches_init(void);
task_struct *fork_idle(int cpu);
[[noreturn]] void do_group_exit(int exit_code);
[[noreturn]] void complete_and_exit(completion *comp, long code);
void release_task(task_struct *p);
// wait4 from kernel code: upid > 0 or -1 (any child); the status to a kernel word.
[[nodiscard]] long kernel_wait4(pid_t upid, int *status, int options);
void __wake_up_parent(task_struct *p, task_struct *parent);
int is_current_pgrp_orphaned(void);
struct pid *session_of_pgrp(struct pid *pgrp);
void daemonize(const char *name, ...);
extern unsigned long process_counts[NR_CPUS];
extern unsigned long default_dump_filter;

// The task lock: guards mm, fs, files and nsproxy swaps.
void task_lock(task_struct *p) __acquires(&p->alloc_lock);
void task_unlock(task_struct *p) __releases(&p->alloc_lock);

// The platform's thread state at exec and exit (arch/x86/kernel/process_64.cc).
void start_thread(regs_frame *regs, unsigned long new_ip, unsigned long new_sp);
void flush_thread(void);
void exit_thread(void);
void release_thread(task_struct *dead_task);
unsigned long get_wchan(task_struct *p);
// The user stack pointer of a task that is not running in user mode.
unsigned long KSTK_ESP(task_struct *task);
void set_personality_64bit(void);
void set_personality_ia32(void);
[[nodiscard]] long do_arch_prctl(task_struct *task, int code, unsigned long addr);
int get_tsc_mode(unsigned long adr);
[[nodiscard]] int set_tsc_mode(unsigned int val);
__END_C

#define current get_current()
#define smp_processor_id() raw_smp_processor_id()
#define cond_resched() _cond_resched()
// Sleeping allowed is the common case and is decided inline; the report
// and its rate limit stay out of line in __might_sleep.
#include "asm/irqflags.h"
#include "asm/preempt.h"
static __always_inline bool might_sleep_fine(int preempt_offset)
{
	return (preempt_count() & ~PREEMPT_ACTIVE) == preempt_offset && !irqs_disabled();
}
#define might_sleep_at(file, line, offset)                      \
	do {                                                     \
		if (unlikely(!might_sleep_fine(offset)))         \
			__might_sleep((file), (line), (offset)); \
	} while (0)
// The report names the caller, as BUG() does.
#define might_sleep() might_sleep_at(__FILE__, __LINE__, 0)
#define cond_resched_lock(lock) __cond_resched_lock(lock)
#define cond_resched_softirq() __cond_resched_softirq()

static inline thread_info *task_thread_info(const task_struct *p) { return (thread_info *)p->stack; }
// The first word above a stack's thread_info holds this; a stack that ran
// over its end has overwritten it.
#define STACK_END_MAGIC 0x57ac6e9dUL
static inline unsigned long *end_of_stack(const task_struct *p) { return (unsigned long *)(task_thread_info(p) + 1); }
static inline int task_cpu(const task_struct *p) { return (int)task_thread_info(p)->cpu; }

static inline void set_tsk_thread_flag(task_struct *p, int flag) { set_ti_thread_flag(task_thread_info(p), flag); }
static inline void clear_tsk_thread_flag(task_struct *p, int flag) { clear_ti_thread_flag(task_thread_info(p), flag); }
static inline bool test_tsk_thread_flag(const task_struct *p, int flag)
{
	return test_ti_thread_flag(task_thread_info(p), flag);
}
static inline void set_tsk_need_resched(task_struct *p) { set_tsk_thread_flag(p, THR_NEED_RESCHED); }
static inline void clear_tsk_need_resched(task_struct *p) { clear_tsk_thread_flag(p, THR_NEED_RESCHED); }
static inline bool test_tsk_need_resched(const task_struct *p) { return test_tsk_thread_flag(p, THR_NEED_RESCHED); }
static inline bool need_resched(void) { return unlikely(test_tsk_need_resched(current)); }

static inline bool signal_pending(const task_struct *p) { return unlikely(test_tsk_thread_flag(p, THR_SIGPENDING)); }
// Signal sets read without the siglock: for reports, for a test of a
// pending SIGKILL that the sleeper or the waker rechecks, and for the
// task's own blocked set (only a forced signal changes it from outside,
// and the read could as well have come before that). One word: stale at
// worst, never torn.
static inline sigset_t task_pending_snapshot(const task_struct *p) __no_lock_analysis
{
	return {{READ_ONCE(p->pending.signal.sig[0])}};
}
static inline sigset_t task_blocked_snapshot(const task_struct *p) __no_lock_analysis
{
	return {{READ_ONCE(p->blocked.sig[0])}};
}

static inline bool __fatal_signal_pending(const task_struct *p)
{
	sigset_t pending = task_pending_snapshot(p);
	return unlikely(sigismember(&pending, SIGKILL));
}
static inline bool fatal_signal_pending(const task_struct *p) { return signal_pending(p) && __fatal_signal_pending(p); }
// A signal ends a sleep in this state.
static inline bool signal_pending_state(long state, const task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

static inline bool rt_prio(int prio) { return unlikely(prio < MAX_RT_PRIO); }
static inline bool rt_task(const task_struct *p) { return rt_prio(p->prio); }
static inline bool is_idle_task(const task_struct *p) { return p->pid == 0; }

// Plain stores: the waker's test of the state is ordered by its lock.
#define __set_task_state(tsk, v) ((tsk)->state = (v))
#define set_task_state(tsk, v) __atomic_store_n(&(tsk)->state, (v), __ATOMIC_SEQ_CST)
#define __set_current_state(v) (current->state = (v))
#define set_current_state(v) set_task_state(current, (v))

static inline void get_task_struct(task_struct *t) { atomic_inc(&t->usage); }
static inline void put_task_struct(task_struct *t)
{
	if (atomic_dec_and_test(&t->usage))
		__put_task_struct(t);
}

static inline pid_t task_pid_vnr(task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
static inline pid *task_pid(task_struct *t) { return t->pids[PIDTYPE_PID].pid; }
static inline bool thread_group_leader(const task_struct *p) { return p->group_leader == p; }

#define next_task(p) list_entry((p)->tasks.next, task_struct, tasks)
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)
#define next_thread(p) list_entry((p)->thread_group.next, task_struct, thread_group)
#define do_each_thread(g, t) for (g = t = &init_task; (g = t = next_task(g)) != &init_task;) do
#define while_each_thread(g, t) while ((t = next_thread(t)) != g)
