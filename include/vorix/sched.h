#pragma once
// Tasks. Only what start-up and the lock checks need so far; the
// scheduler extends this record.
#include "vorix/types.h"
#include "vorix/compiler.h"
#include "asm/thread_state.h"

#define TASK_COMM_LEN 16

struct task_struct {
	char comm[TASK_COMM_LEN];
	pid_t pid;
	thread_state thread;	/* machine state between time slices */
};

__BEGIN_C
extern task_struct init_task;
task_struct *get_current(void);
int raw_smp_processor_id(void);
// Nanoseconds since boot on the given processor's clock (log time stamps).
unsigned long long cpu_clock(int cpu);
// A chance to reschedule in long kernel loops; 1 if another task ran.
int _cond_resched(void);
__END_C
#define cond_resched() _cond_resched()
#define current get_current()
#define smp_processor_id() raw_smp_processor_id()
