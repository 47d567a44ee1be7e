#pragma once
// A simulated machine for the scheduler's host tests: processors with
// their own clocks and current tasks, a task switch that only changes the
// current task, and counters of what the scheduler asked the platform for.
#include <vector>

#include "kernel/sched/internal.h"

namespace sim {
extern u64 clock_ns[NR_CPUS];
extern int cpu;
extern unsigned online;
extern task_struct *curr[NR_CPUS];
extern int resched_ipis[NR_CPUS];
extern int softirqs_raised;
extern int rcu_qs[NR_CPUS];
// The processors' siblings and cores (each alone by default), the
// wake-ups of migration threads and the references on them not yet
// dropped by a wake.
extern cpumask_t thread_mask[NR_CPUS], core_mask[NR_CPUS];
extern int migration_wakeups[NR_CPUS];
extern int migration_refs;
// The registers get_irq_regs reports: set while "in an interrupt".
extern regs_frame *irq_regs;

// Fresh run queues on n processors, each with an idle task; processor 0
// starts in init_task, which stays a fair task as after sched_init.
void boot(unsigned ncpus);
// A fair task on the current processor, not yet queued.
task_struct *make_task(const char *name, int nice, unsigned policy = SCHED_NORMAL);
// make_task plus the fork path's placement and queueing.
task_struct *fork_task(const char *name, int nice, unsigned policy = SCHED_NORMAL);
void release_all();
// Ticks the current processor: clock forward by ns, then scheduler_tick.
void tick(u64 ns);
// Runs schedule() as the current task of the current processor.
void resched();
// Runs the high-resolution timers due by the current processor's clock
// (tick does this first, as the timer interrupt does).
void run_hrtimers();
}  // namespace sim
