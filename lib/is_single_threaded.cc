// Whether any other task shares the caller's address space: a thread of
// its own group, or a task of another process that borrowed or was cloned
// with the same mm.
#include "vorix/mm_types.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/signal.h"

extern "C" bool current_is_single_threaded(void)
{
	task_struct *task = current;
	mm_struct *mm = current_mm();
	if (atomic_read(&task->signal->live) != 1)
		return false;
	if (!mm || atomic_read(&mm->mm_users) == 1)
		return true;
	bool ret = true;
	rcu_read_lock();
	task_struct *p;
	for_each_process(p) {
		if ((p->flags & PF_KTHREAD) || p == task->group_leader)
			continue;
		task_struct *t = p;
		do {
			mm_struct *tm = task_mm_hint(t);
			if (unlikely(tm == mm)) {
				ret = false;
				goto found;
			}
			// Threads of one process share one mm: its first is enough.
			if (likely(tm))
				break;
		} while ((t = next_thread(t)) != p);
	}
found:
	rcu_read_unlock();
	return ret;
}
