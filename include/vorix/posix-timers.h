#pragma once
// POSIX clocks and timers (kernel/time/posix-timers.cc), the CPU-time clocks
// and timers behind the negative clock ids (kernel/time/posix-cpu-timers.cc),
// and the interval timers (kernel/time/itimer.cc).
#include "vorix/compiler.h"
#include "vorix/hrtimer.h"
#include "vorix/list.h"
#include "vorix/signal_abi.h"
#include "vorix/spinlock_types.h"
#include "vorix/task_cputime.h"
#include "vorix/time.h"
#include "vorix/time_abi.h"
#include "vorix/types.h"

struct task_struct;
struct signal_struct;
// The siglock of t's handler table, for the contracts below (vorix/signal.h).
spinlock_t *task_siglock(const task_struct *t);
struct sigqueue;
struct pid;
struct restart_block;

#define TIMER_RETRY 1

#define MAX_CLOCKS 16

// CPU-time clock ids: the complement of the pid above three bits.
#define CPUCLOCK_PID(clock) ((pid_t) ~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define CPUCLOCK_CLOCK_MASK 3
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3
typedef int clockid_t;

// A sample: jiffies for prof and virt, nanoseconds for sched.
union cpu_time_count {
	unsigned long cpu;
	unsigned long long sched;
};

struct cpu_timer_list {
	list_head entry;
	union cpu_time_count expires, incr;
	task_struct *task;
	int firing;	/* 1 on a firing list; -1 when a set already counted it */
};

// The running totals of a process, kept while a timer needs them.
struct thread_group_cputimer {
	task_cputime cputime __guarded_by(lock);
	int running __guarded_by(lock);
	spinlock_t lock;
};

// Whether the totals are kept, tested before taking the lock on each
// charge: a stale answer misses one charge, which the resync from the
// threads' sums when the totals start again makes up.
static inline bool cputimer_running_hint(const thread_group_cputimer *t) __no_lock_analysis
{
	return READ_ONCE(t->running);
}

// A CPU interval timer (prof, virt) in jiffies, with the rounding error.
struct cpu_itimer {
	unsigned long expires;
	unsigned long incr;
	u32 error;
	u32 incr_error;
};

struct k_itimer {
	list_head list;
	spinlock_t it_lock;
	clockid_t it_clock;
	int it_id;
	int it_overrun __guarded_by(it_lock);
	int it_overrun_last __guarded_by(it_lock);
	int it_requeue_pending __guarded_by(it_lock);
#define REQUEUE_PENDING 1
	int it_sigev_notify;
	signal_struct *it_signal __guarded_by(it_lock);
	struct pid *it_pid;
	struct sigqueue *sigq;
	task_struct *it_process;	/* the sleeper of a CPU-clock sleep */
	union {
		struct {
			hrtimer timer;
			ktime_t interval;
		} real;
		cpu_timer_list cpu;
	} it;
};

// The overrun count of a timer no other path reaches yet (just made).
static inline int &it_overrun_unseen(k_itimer *timer) __no_lock_analysis { return timer->it_overrun; }

// A clock of the table: a null slot takes the common behaviour.
struct k_clock {
	int res;
	int (*clock_getres)(clockid_t which_clock, timespec *tp);
	int (*clock_set)(clockid_t which_clock, timespec *tp);
	int (*clock_get)(clockid_t which_clock, timespec *tp);
	int (*timer_create)(k_itimer *timer);
	int (*nsleep)(clockid_t which_clock, int flags, timespec *t, timespec *rmtp);
	long (*nsleep_restart)(restart_block *restart);
	int (*timer_set)(k_itimer *timr, int flags, itimerspec *new_setting, itimerspec *old_setting);
	int (*timer_del)(k_itimer *timr);
	void (*timer_get)(k_itimer *timr, itimerspec *cur_setting);
};

__BEGIN_C
void register_posix_clock(clockid_t clock_id, k_clock *new_clock);
// True for a non-negative id with no registered clock (CPU-time ids are
// checked by their own code).
bool posix_clock_id_invalid(clockid_t which_clock);
[[nodiscard]] int do_posix_clock_nosettime(clockid_t clockid, timespec *tp);
[[nodiscard]] int do_posix_clock_nonanosleep(clockid_t clock, int flags, timespec *t, timespec *r);
int posix_timer_event(k_itimer *timr, int si_private);
void do_schedule_next_timer(siginfo *info);
void exit_itimers(signal_struct *sig);
[[nodiscard]] long clock_nanosleep_restart(restart_block *restart_block);

[[nodiscard]] int posix_cpu_clock_getres(clockid_t which_clock, timespec *tp);
[[nodiscard]] int posix_cpu_clock_get(clockid_t which_clock, timespec *tp);
[[nodiscard]] int posix_cpu_clock_set(clockid_t which_clock, timespec *tp);
[[nodiscard]] int posix_cpu_timer_create(k_itimer *timer);
[[nodiscard]] int posix_cpu_nsleep(clockid_t which_clock, int flags, timespec *rqtp, timespec *rmtp);
[[nodiscard]] long posix_cpu_nsleep_restart(restart_block *restart_block);
[[nodiscard]] int posix_cpu_timer_set(k_itimer *timer, int flags, itimerspec *new_setting, itimerspec *old_setting)
	__requires(timer->it_lock);
int posix_cpu_timer_del(k_itimer *timer);
void posix_cpu_timer_get(k_itimer *timer, itimerspec *itp) __requires(timer->it_lock);
void posix_cpu_timer_schedule(k_itimer *timer) __requires(timer->it_lock);
void run_posix_cpu_timers(task_struct *task);
void posix_cpu_timers_exit(task_struct *task) __requires(task_siglock(task));
void posix_cpu_timers_exit_group(task_struct *task) __requires(task_siglock(task));
void thread_group_cputime(task_struct *tsk, task_cputime *times);
void thread_group_cputimer(task_struct *tsk, task_cputime *times);
void update_rlimit_cpu(unsigned long rlim_new);
void set_process_cpu_timer(task_struct *task, unsigned int clock_idx, unsigned long *newval,
			   unsigned long *oldval) __requires(task_siglock(task));
// Fork's set-up of a new process's and a new task's timer state.
void posix_timers_init_group(signal_struct *sig);
void posix_cpu_timers_init(task_struct *tsk);
// The scheduler's feed of the running totals (no-ops while not running).
void account_group_user_time(task_struct *tsk, unsigned long cputime);
void account_group_system_time(task_struct *tsk, unsigned long cputime);
void account_group_exec_runtime(task_struct *tsk, unsigned long long ns);

// Interval timers.
[[nodiscard]] int do_getitimer(int which, itimerval *value);
[[nodiscard]] int do_setitimer(int which, itimerval *value, itimerval *ovalue);
unsigned int alarm_setitimer(unsigned int seconds);
hrtimer_restart it_real_fn(hrtimer *timer);
__END_C
