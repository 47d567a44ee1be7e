// A task that exits while an event is being opened on it: the open is
// refused with -ESRCH, whether the exit comes after the task's context was
// found (the event would go into a context already torn down) or before a
// fresh one is published (the context would outlive the task's teardown,
// never freed). A probe holds the opener at each point until the target,
// on the other processor, has finished exiting.
#include "kernel/events/events.h"
#include "vorix/completion.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/kprobes.h"
#include "vorix/ktest.h"
#include "vorix/kthread.h"
#include "vorix/perf_event.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"

namespace {
completion exit_go;
task_struct *opener;
task_struct *target;
int probe_armed;
int target_gone;

int wait_for_exit(void *)
{
	wait_for_completion(&exit_go);
	return 0;
}

// In the opener, once: let the target exit and wait until it has.
int hold_until_exited(kprobe *, regs_frame *)
{
	if (current != opener || !__atomic_exchange_n(&probe_armed, 0, __ATOMIC_ACQ_REL))
		return 0;
	complete(&exit_go);
	for (int us = 0; us < 2000000 && !(READ_ONCE(target->flags) & PF_EXITPIDONE); us++)
		udelay(1);
	__atomic_store_n(&target_gone, (READ_ONCE(target->flags) & PF_EXITPIDONE) != 0, __ATOMIC_RELEASE);
	return 0;
}

void pin(task_struct *p, int cpu)
{
	cpumask_t m{};
	m.bits[0] = cpu < 0 ? (1UL << num_online_cpus()) - 1 : 1UL << cpu;
	(void)set_cpus_allowed_ptr(p, &m);
}
} // namespace

KTEST_THREADED(perf_open_on_a_task_exiting_meanwhile_is_refused)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	if (!current->files)
		KTEST_SKIP("no file table");
	struct Case {
		const char *where;
		kprobe_opcode_t *addr;
	} cases[] = {
		{"after the context was found", (kprobe_opcode_t *)anon_inode_getfile},
		{"before a fresh context is published", (kprobe_opcode_t *)__perf_event_init_context},
	};
	kernel_uaccess_scope ds;
	opener = current;
	pin(current, 0);
	for (const Case &c : cases) {
		init_completion(&exit_go);
		target = kthread_create(wait_for_exit, nullptr, "ktest-perf-exit");
		KEXPECT(!IS_ERR(target));
		if (IS_ERR(target))
			break;
		get_task_struct(target);
		kthread_bind(target, 1);
		wake_up_process(target);

		kprobe kp = {};
		kp.addr = c.addr;
		kp.pre_handler = hold_until_exited;
		KEXPECT(register_kprobe(&kp) == 0);
		__atomic_store_n(&target_gone, 0, __ATOMIC_RELAXED);
		__atomic_store_n(&probe_armed, 1, __ATOMIC_RELEASE);
		perf_event_attr attr;
		memset(&attr, 0, sizeof(attr));
		attr.type = PERF_TYPE_SOFTWARE;
		attr.size = sizeof(attr);
		attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
		long fd = sys_perf_event_open(&attr, task_pid_vnr(target), -1, -1, 0);
		__atomic_store_n(&probe_armed, 0, __ATOMIC_RELEASE);
		unregister_kprobe(&kp);
		// Whatever the probe did, the target goes.
		complete(&exit_go);

		if (!target_gone)
			printk("ktest: %s: target not gone while the open was held\n", c.where);
		KEXPECT(target_gone);
		if (fd != -ESRCH)
			printk("ktest: %s: open gave %ld\n", c.where, fd);
		KEXPECT(fd == -ESRCH);
		KEXPECT(!READ_ONCE(target->perf_event_ctxp));
		if (fd >= 0)
			(void)sys_close((unsigned int)fd);
		put_task_struct(target);
	}
	pin(current, -1);
}
