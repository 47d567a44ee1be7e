#pragma once
// I/O priorities: a 16-bit value, class in bits 13-15, level in bits 0-12.
#include "vorix/compiler.h"

#define IOPRIO_BITS 16
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK ((1UL << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_PRIO_CLASS(mask) ((mask) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(mask) ((mask) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(cls, data) (((cls) << IOPRIO_CLASS_SHIFT) | (data))
#define ioprio_valid(mask) (IOPRIO_PRIO_CLASS((mask)) != IOPRIO_CLASS_NONE)

enum {
	IOPRIO_CLASS_NONE = 0,
	IOPRIO_CLASS_RT = 1,
	IOPRIO_CLASS_BE = 2,
	IOPRIO_CLASS_IDLE = 3,
};

#define IOPRIO_BE_NR 8
#define IOPRIO_NORM 4

enum {
	IOPRIO_WHO_PROCESS = 1,
	IOPRIO_WHO_PGRP = 2,
	IOPRIO_WHO_USER = 3,
};

struct task_struct;

__BEGIN_C
// The level a task's nice value maps to: (nice + 20) / 5.
int task_nice_ioprio(task_struct *task);
// The task's priority, with "none" read as best-effort at its nice level.
int task_ioprio(task_struct *task);
int task_ioprio_class(task_struct *task);
// The better of two priorities: the lower class (none counts as
// best-effort), then the lower level.
int ioprio_best(unsigned short aprio, unsigned short bprio);
// Sets one task's priority: -EPERM when the caller may not, -ENOMEM.
[[nodiscard]] int set_task_ioprio(task_struct *task, int ioprio);
long sys_ioprio_set(int which, int who, int ioprio);
long sys_ioprio_get(int which, int who);
__END_C
