#pragma once
// A live-dump request, for the live-dump code and its in-kernel tests.
#include "vorix/atomic.h"
#include "vorix/completion.h"
#include "vorix/kref.h"
#include "vorix/livedump.h"

struct task_struct;

struct livedump_request {
	struct kref refs;
	task_struct *task;	/* the source process's leader */
	task_struct *clone;	/* its copy, once made */
	atomic_t count;		/* source threads still to copy themselves */
	completion cloned;	/* the source may run on */
	completion dumped;
	completion thread_done;
	livedump_params params;
	atomic_t state;		/* 0: leader to copy, 1: threads to copy, 2: copy may dump */
	atomic_t error;
};
