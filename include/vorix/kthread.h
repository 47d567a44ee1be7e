#pragma once
// Kernel threads made by the kthreadd daemon: created asleep, named, with
// normal scheduling on every processor; started by waking them, asked to
// stop by kthread_stop.
#include "vorix/compiler.h"
#include "vorix/err.h"

struct task_struct;

__BEGIN_C
// Process context. The new task, or the creation's error pointer.
__printf(3, 4) task_struct *kthread_create(int (*threadfn)(void *data), void *data,
					    const char namefmt[], ...);
// The thread's exit code: its function's result, or -EINTR when it was
// stopped before it ever ran. The caller holds a reference to the task.
int kthread_stop(task_struct *k);
int kthread_should_stop(void);
// A thread not yet woken: runs only on cpu from now on.
void kthread_bind(task_struct *k, unsigned int cpu);
int kthreadd(void *unused);
extern task_struct *kthreadd_task;
__END_C

#define kthread_run(threadfn, data, namefmt, ...)                                   \
	({                                                                          \
		task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                   \
			wake_up_process(__k);                                       \
		__k;                                                                \
	})
