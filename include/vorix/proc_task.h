#pragma once
// For a subsystem that supplies a per-process /proc file: the task the
// file's inode shows, and the file tables so supplied.
#include "vorix/compiler.h"
#include "vorix/fs.h"
#include "vorix/pid.h"
#include "vorix/proc_fs.h"

__BEGIN_C
// /proc/PID/sched (kernel/sched/debug.cc).
extern const file_operations proc_pid_sched_operations;
__END_C

// Finds the task an inode shows, with a reference; null when it is gone.
static inline task_struct *get_proc_task(inode *inode)
{
	return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}
