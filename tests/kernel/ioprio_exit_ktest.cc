// A priority set on a task that is past its exit attaches no I/O context:
// nothing would ever drop it.
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/ioprio.h"
#include "vorix/iocontext.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"

namespace {
completion ioprio_ready;

int ioprio_sleeper(void *)
{
	complete(&ioprio_ready);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}
} // namespace

KTEST_THREADED(ioprio_exiting_task_gets_no_context)
{
	init_completion(&ioprio_ready);
	task_struct *t = kthread_run(ioprio_sleeper, nullptr, "kt-ioprio");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	get_task_struct(t);
	wait_for_completion(&ioprio_ready);
	task_lock(t);
	bool had = t->io_context != nullptr;
	// It sleeps until stopped: standing in for a task between PF_EXITING and
	// its context's release.
	t->flags |= PF_EXITING;
	task_unlock(t);
	int ret = set_task_ioprio(t, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
	task_lock(t);
	io_context *ioc = t->io_context;
	t->flags &= ~PF_EXITING;
	task_unlock(t);
	KEXPECT(!had);
	KEXPECT(ret == 0);
	KEXPECT(ioc == nullptr);
	// A live task still gets one, and its exit frees it.
	ret = set_task_ioprio(t, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
	task_lock(t);
	ioc = t->io_context;
	task_unlock(t);
	KEXPECT(ret == 0);
	KEXPECT(ioc != nullptr && ioc->ioprio == IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
	(void)kthread_stop(t);
	put_task_struct(t);
}
