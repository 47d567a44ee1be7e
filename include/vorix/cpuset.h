#pragma once
// Cpusets as memory allocation consults them.
#include "vorix/compiler.h"
#include "vorix/gfp.h"

__BEGIN_C
extern int number_of_cpusets;
extern int cpuset_memory_pressure_enabled;
// 1 when the current task's cpuset (or, without __GFP_HARDWALL, its
// nearest hardwall ancestor) allows the node.
int __cpuset_node_allowed_softwall(int node, gfp_t gfp_mask);
// 1 when the node is in the current task's own mask (interrupts, one-node
// requests and the OOM killer's victim pass); never sleeps.
int __cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask);
void __cpuset_memory_pressure_bump(void);
void cpuset_init_current_mems_allowed(void);
struct task_struct;
// Nonzero when the two tasks may use a common memory node.
int cpuset_mems_allowed_intersects(const task_struct *tsk1, const task_struct *tsk2);
// The next node of the current task's mask after its rotor, for spreading
// page-cache and slab pages.
int cpuset_mem_spread_node(void);
// The OOM report's line: the task, its cpuset and its nodes.
void cpuset_print_task_mems_allowed(task_struct *task);
struct cpumask;
// The processors the task's cpuset allows that are online; the _locked
// form with cpuset_lock held.
void cpuset_cpus_allowed(task_struct *tsk, struct cpumask *pmask);
void cpuset_cpus_allowed_locked(task_struct *tsk, struct cpumask *pmask);
void cpuset_lock(void);
void cpuset_unlock(void);
// Recomputes the scheduling-domain partition from the cpusets now.
void rebuild_sched_domains(void);
struct seq_file;
struct task_struct;
struct pid;
struct pid_namespace;
void cpuset_task_status_allowed(seq_file *m, task_struct *task);
[[nodiscard]] int proc_cpuset_show(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *tsk);
[[nodiscard]] int proc_cgroup_show(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *tsk);
__END_C

static inline int cpuset_node_allowed_softwall(int node, gfp_t gfp_mask)
{
	return number_of_cpusets <= 1 || __cpuset_node_allowed_softwall(node, gfp_mask);
}
static inline int cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask)
{
	return number_of_cpusets <= 1 || __cpuset_node_allowed_hardwall(node, gfp_mask);
}
static inline void cpuset_memory_pressure_bump(void)
{
	if (cpuset_memory_pressure_enabled)
		__cpuset_memory_pressure_bump();
}
