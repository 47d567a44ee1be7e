// The big kernel lock: one mutex and a nesting depth per task (-1 when
// the task does not hold it). May only be taken where sleeping is allowed.
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/sched.h"
#include "vorix/smp_lock.h"

extern "C" {
DEFINE_MUTEX(kernel_sem);

// Taken recursively, by the task's depth: the analysis cannot follow it.
void _lock_kernel(const char *func, const char *file, int line) __no_lock_analysis
{
	task_struct *task = current;
	int depth = task->lock_depth + 1;

	if (likely(!depth)) {
		__might_sleep(file, line, 0);
		mutex_lock(&kernel_sem);
	}
	task->lock_depth = depth;
}

// Released only when the depth falls below zero: as recursive as the take.
void _unlock_kernel(const char *func, const char *file, int line) __no_lock_analysis
{
	task_struct *task = current;

	BUG_ON(task->lock_depth < 0);
	if (likely(--task->lock_depth < 0))
		mutex_unlock(&kernel_sem);
}

void lock_kernel(void) { _lock_kernel(__func__, "lib/kernel_lock", __LINE__); }
void unlock_kernel(void) { _unlock_kernel(__func__, "lib/kernel_lock", __LINE__); }

// A holder goes to sleep: the mutex goes, the depth stays.
void __release_kernel_lock(void) __no_lock_analysis { mutex_unlock(&kernel_sem); }

// The holder runs again. The depth reads -1 meanwhile, so that sleeping
// on the mutex does not release and retake it recursively. The task may
// be between the sleeps of a wait on another mutex, whose record the
// wait here would otherwise overwrite.
int __reacquire_kernel_lock(void) __no_lock_analysis
{
	task_struct *task = current;
	int saved_lock_depth = task->lock_depth;
	mutex_waiter *outer = task->blocked_on;

	BUG_ON(saved_lock_depth < 0);
	task->lock_depth = -1;
	local_irq_enable();
	mutex_lock(&kernel_sem);
	local_irq_disable();
	task->blocked_on = outer;
	task->lock_depth = saved_lock_depth;
	return 0;
}
}
