#pragma once
// I/O priorities: a 16-bit value, class in bits 13-15, level in bits 0-12.
#include "vorix/compiler.h"

#include "vorix/ioprio_abi.h"

struct task_struct;

__BEGIN_C
// The level a task's nice value maps to: (nice + 20) / 5.
int task_nice_ioprio(task_struct *task);
// The better of two priorities: the lower class (none counts as
// best-effort), then the lower level.
int ioprio_best(unsigned short aprio, unsigned short bprio);
// Sets one task's priority: -EPERM when the caller may not, -ENOMEM.
[[nodiscard]] int set_task_ioprio(task_struct *task, int ioprio);
[[nodiscard]] long sys_ioprio_set(int which, int who, int ioprio);
[[nodiscard]] long sys_ioprio_get(int which, int who);
__END_C
