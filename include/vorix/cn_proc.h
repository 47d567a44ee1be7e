#pragma once
// Process events for connector listeners (drivers/connector/cn_proc.cc),
// called in the task's own context after the change took effect.
#include "vorix/compiler.h"

struct task_struct;

__BEGIN_C
void proc_fork_connector(task_struct *task);
void proc_exec_connector(task_struct *task);
// which_id: 4 (user ids changed) or 0x40 (group ids changed).
void proc_id_connector(task_struct *task, int which_id);
void proc_sid_connector(task_struct *task);
void proc_exit_connector(task_struct *task);
__END_C
