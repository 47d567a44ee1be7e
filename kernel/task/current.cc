// The initial task and each processor's current-task word. The readers
// (current, smp_processor_id(), preempt_count() and its helpers) are
// inline per-CPU accesses in asm/current.h and asm/preempt.h; the task
// switch updates current_task and the kernel-stack word that locates the
// thread record, so each of them follows the task that runs.
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/thread_info.h"
#include "vorix/cred.h"
#include "vorix/mm.h"
#include "vorix/preempt.h"
#include "vorix/nsproxy.h"
#include "vorix/sched.h"
#include "vorix/signal.h"

extern "C" {
extern u8 init_thread_union[THREAD_SIZE];

// The boot processor's first task; it becomes that processor's idle task.
task_struct init_task = {
	.state = TASK_RUNNING,
	.stack = init_thread_union,
	.usage = ATOMIC_INIT(2),
	.flags = PF_KTHREAD,
	.extra_flags = 0,
	.ptrace = 0,
	.lock_depth = -1,
	.oncpu = 0,
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.rt_priority = 0,
	.sched_class = &fair_sched_class,
	.se = {
		.load = {1024, 4194304},
		.run_node = {},
		.group_node = LIST_HEAD_INIT(init_task.se.group_node),
	},
	.rt = {
		.run_list = LIST_HEAD_INIT(init_task.rt.run_list),
		.timeout = 0,
		.time_slice = 100,
		.nr_cpus_allowed = NR_CPUS,
	},
	.preempt_notifiers = HLIST_HEAD_INIT,
	.policy = SCHED_NORMAL,
	.cpus_allowed = CPU_MASK_ALL,
	.sched_info = {},
	.pushable_tasks = PLIST_NODE_INIT(init_task.pushable_tasks, MAX_PRIO),
	.sched_reset_on_fork = 0,
	.in_iowait = 0,
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.mm = nullptr,
	.active_mm = &init_mm,
	.exit_state = 0,
	.exit_code = 0,
	.exit_signal = 0,
	.pdeath_signal = 0,
	.personality = 0,
	.did_exec = 0,
	.pid = 0,
	.tgid = 0,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.pids = {
		{{nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first}, &init_struct_pid},
		{{nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first}, &init_struct_pid},
		{{nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}, &init_struct_pid},
	},
	.thread_group = LIST_HEAD_INIT(init_task.thread_group),
	.vfork_done = nullptr,
	.set_child_tid = nullptr,
	.clear_child_tid = nullptr,
	.utime = 0,
	.stime = 0,
	.utimescaled = 0,
	.stimescaled = 0,
	.gtime = 0,
	.prev_utime = 0,
	.prev_stime = 0,
	.nvcsw = 0,
	.nivcsw = 0,
	.start_time = 0,
	.real_start_time = 0,
	.min_flt = 0,
	.maj_flt = 0,
	.comm = "swapper",
	.pending = {LIST_HEAD_INIT(init_task.pending.list), {{0}}},
	.alloc_lock = __RAW_SPIN_LOCK_UNLOCKED,
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED,
	.blocked_on = nullptr,
	.timer_slack_ns = 50000,
	.default_timer_slack_ns = 50000,
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	.real_cred = &init_cred,
	.cred = &init_cred,
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_task.cred_guard_mutex),
	.nsproxy = &init_nsproxy,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.pi_waiters = PLIST_HEAD_INIT(init_task.pi_waiters),
	.thread = {},
};

DEFINE_PER_CPU(task_struct *, current_task) = &init_task;
}
