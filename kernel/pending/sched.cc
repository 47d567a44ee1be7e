// Stand-in task and processor identity until the scheduler and the
// per-CPU set-up are built: one processor runs the initial task.
#include "vorix/sched.h"

extern "C" {
task_struct init_task = {.comm = "swapper", .pid = 0};
task_struct *get_current(void) { return &init_task; }
int raw_smp_processor_id(void) { return 0; }
}

// No clock source and no other task before the scheduler and the timers
// exist: log time stamps read 0 and nobody else can run.
extern "C" {
unsigned long long cpu_clock(int cpu) { return 0; }
int _cond_resched(void) { return 0; }
}
