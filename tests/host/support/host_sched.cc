// Host stand-ins (weak) for the scheduler and its locks, for tests that
// link kernel code which sleeps or wakes but not the scheduler itself.
// Host tests run one thread: a sleep that would need another task ends the
// test, and uncontended locks behave as on the kernel.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorix/hrtimer.h"
#include "vorix/mutex.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/srcu.h"
#include "vorix/wait.h"

#define HOST_WEAK __attribute__((weak))

static thread_info host_init_thread_info;

[[noreturn]] static void would_sleep(const char *what)
{
	std::fprintf(stderr, "%s: would sleep with no other task to wake it\n", what);
	std::abort();
}

extern "C" {
HOST_WEAK task_struct init_task = [] {
	task_struct t{};
	t.stack = &host_init_thread_info;
	std::strcpy(t.comm, "swapper");
	t.lock_depth = -1;
	t.prio = t.static_prio = t.normal_prio = 120;
	atomic_set(&t.usage, 2);
	return t;
}();
HOST_WEAK task_struct *get_current(void) { return &init_task; }
// The CPU-timer running totals are not kept on the host.
HOST_WEAK void account_group_user_time(task_struct *, unsigned long) {}
HOST_WEAK void account_group_system_time(task_struct *, unsigned long) {}
HOST_WEAK void account_group_exec_runtime(task_struct *, unsigned long long) {}
// A process of one thread: the thread's own counters are the group's.
HOST_WEAK void thread_group_cputime(task_struct *tsk, task_cputime *times)
{
	times->utime = tsk->utime;
	times->stime = tsk->stime;
	times->sum_exec_runtime = tsk->se.sum_exec_runtime;
}
// Nor are control groups' run-time charges.
HOST_WEAK void cpuacct_charge(task_struct *, u64) {}
HOST_WEAK void cpuacct_update_stats(task_struct *, int, cputime_t) {}

static int host_preempt_count;
HOST_WEAK int preempt_count(void) { return host_preempt_count; }
HOST_WEAK void preempt_count_set(int count) { host_preempt_count = count; }
HOST_WEAK void add_preempt_count(int val) { host_preempt_count += val; }
HOST_WEAK void sub_preempt_count(int val) { host_preempt_count -= val; }

HOST_WEAK void __might_sleep(const char *, int, int) {}
HOST_WEAK int try_to_wake_up(task_struct *, unsigned int, int, int) { return 0; }
HOST_WEAK int wake_up_process(task_struct *) { return 0; }
HOST_WEAK void schedule(void) { would_sleep("schedule"); }
HOST_WEAK void __schedule(void) { would_sleep("__schedule"); }
HOST_WEAK long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		would_sleep("schedule_timeout");
	return 0;
}
// A timed sleep with one thread: the time has passed when it returns.
HOST_WEAK int schedule_hrtimeout(ktime_t *expires, hrtimer_mode)
{
	if (!expires)
		would_sleep("schedule_hrtimeout");
	__set_current_state(TASK_RUNNING);
	return 0;
}
HOST_WEAK void __put_task_struct(task_struct *) {}

// One thread: every grace period has passed by the time anyone waits.
HOST_WEAK void synchronize_sched(void) {}
HOST_WEAK int init_srcu_struct(srcu_struct *sp)
{
	sp->completed = 0;
	sp->per_cpu_ref = (srcu_struct_array *)std::calloc(NR_CPUS, sizeof(srcu_struct_array));
	return sp->per_cpu_ref ? 0 : -12;
}
HOST_WEAK void cleanup_srcu_struct(srcu_struct *sp)
{
	std::free(sp->per_cpu_ref);
	sp->per_cpu_ref = nullptr;
}
HOST_WEAK int srcu_read_lock(srcu_struct *sp) { return sp->completed & 1; }
HOST_WEAK void srcu_read_unlock(srcu_struct *, int) {}
HOST_WEAK void synchronize_srcu(srcu_struct *) {}
HOST_WEAK void vmalloc_sync_all(void) {}

HOST_WEAK void __init_waitqueue_head(wait_queue_head_t *q)
{
	q->lock = __RAW_SPIN_LOCK_UNLOCKED;
	INIT_LIST_HEAD(&q->task_list);
}

HOST_WEAK void __mutex_init(mutex *lock, const char *, void *)
{
	atomic_set(&lock->count, 1);
	INIT_LIST_HEAD(&lock->wait_list);
	lock->owner = nullptr;
	lock->magic = lock;
}
HOST_WEAK void mutex_lock(mutex *lock)
{
	if (atomic_cmpxchg(&lock->count, 1, 0) != 1)
		would_sleep("mutex_lock");
}
HOST_WEAK int mutex_lock_killable(mutex *lock)
{
	mutex_lock(lock);
	return 0;
}
HOST_WEAK int mutex_trylock(mutex *lock) { return atomic_cmpxchg(&lock->count, 1, 0) == 1; }
HOST_WEAK int default_wake_function(wait_queue_t *, unsigned, int, void *) { return 1; }
HOST_WEAK void mutex_unlock(mutex *lock) { atomic_set(&lock->count, 1); }

HOST_WEAK void anon_down_read(rw_semaphore *sem)
{
	if (__atomic_add_fetch(&sem->count, 1, __ATOMIC_SEQ_CST) < 0)
		would_sleep("anon_down_read");
}
HOST_WEAK void anon_up_read(rw_semaphore *sem) { __atomic_sub_fetch(&sem->count, 1, __ATOMIC_SEQ_CST); }
HOST_WEAK void anon_down_write(rw_semaphore *sem)
{
	long old = 0;
	if (!__atomic_compare_exchange_n(&sem->count, &old, RWSEM_ACTIVE_WRITE_BIAS, false,
					 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		would_sleep("anon_down_write");
}
HOST_WEAK void anon_up_write(rw_semaphore *sem)
{
	__atomic_sub_fetch(&sem->count, RWSEM_ACTIVE_WRITE_BIAS, __ATOMIC_SEQ_CST);
}
}
