#pragma once
// A task's process group and session: those of its thread group's leader.
#include "vorix/pid.h"
#include "vorix/sched.h"

static inline pid *task_session_of(task_struct *t)
{
	return t->group_leader->pids[PIDTYPE_SID].pid;
}

static inline pid *task_pgrp_of(task_struct *t)
{
	return t->group_leader->pids[PIDTYPE_PGID].pid;
}
