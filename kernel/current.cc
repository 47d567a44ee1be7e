// What this processor runs: the initial task, the current task and
// processor number, and the running thread's preemption count. The task
// switch updates current_task and the kernel-stack word that locates the
// thread record, so each of these follows the task that runs.
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/thread_info.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"

extern "C" {
extern u8 init_thread_union[THREAD_SIZE];
DECLARE_PER_CPU(int, cpu_number);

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
	.active_mm = nullptr,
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
	.thread = {},
};

DEFINE_PER_CPU(task_struct *, current_task) = &init_task;

task_struct *get_current(void) { return percpu_read(current_task); }
int raw_smp_processor_id(void) { return percpu_read(cpu_number); }

// Per thread, so that a count held across a switch stays with its task.
int preempt_count(void) { return current_thread_info()->preempt_count; }
void preempt_count_set(int count) { current_thread_info()->preempt_count = count; }
void add_preempt_count(int val) { current_thread_info()->preempt_count += val; }
void sub_preempt_count(int val) { current_thread_info()->preempt_count -= val; }
}
