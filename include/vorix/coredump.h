#pragma once
// The rendezvous of a core dump: the dumping thread publishes this record
// (on its stack) in the address space; every other thread of the space
// adds itself to the list in its exit path, the last one to arrive
// completes startup, and each waits until the dumper clears its task.
#include "vorix/atomic.h"
#include "vorix/completion.h"

struct task_struct;

struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

struct core_state {
	atomic_t nr_threads;	/* threads still to arrive */
	struct core_thread dumper;
	struct completion startup;
};
