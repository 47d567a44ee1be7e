#pragma once
// Tasks. Only what start-up and the lock checks need so far; the
// scheduler extends this record.
#include "vorix/types.h"
#include "vorix/compiler.h"

#define TASK_COMM_LEN 16

struct task_struct {
	char comm[TASK_COMM_LEN];
	pid_t pid;
};

__BEGIN_C
extern task_struct init_task;
task_struct *get_current(void);
int raw_smp_processor_id(void);
__END_C
#define current get_current()
#define smp_processor_id() raw_smp_processor_id()
