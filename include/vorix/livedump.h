#pragma once
// Live dumps: the requester's parameters and the signal path's hook.

// As the caller passes them (native layout).
struct livedump_params {
	int nice;		/* of the copy, -20..19 */
	int ioprio;		/* I/O priority level, 0..7 */
	int oom_adj;		/* -17..15 */
	int pad;
	unsigned long long core_limit;	/* 0: the process's own RLIMIT_CORE */
};

// The 32-bit caller's record: nice, I/O level, OOM adjustment, limit.
struct compat_livedump_params {
	int nice, ioprio, oom_adj;
	unsigned int core_limit;
};

#ifdef __cplusplus
#include "vorix/compiler.h"
static_assert(sizeof(livedump_params) == 24);
static_assert(sizeof(compat_livedump_params) == 16);

struct task_struct;
struct regs_frame;
struct livedump_request;
struct kref;

__BEGIN_C
// given is a kernel copy of the parameters, or null for the defaults;
// unreadable when the caller's could not be copied (an error only once
// the request is otherwise accepted).
[[nodiscard]] long ptrace_livedump(task_struct *task, const livedump_params *given, bool unreadable);
bool livedump_signal(regs_frame *regs);
// For task creation, sending and exit: the copy of the source leader, a new copy
// thread's hold on the request, and an exiting thread's part in it.
task_struct *livedump_leader_copy(const livedump_request *req);
// True while the source's other threads are still copying themselves.
bool livedump_copying_threads(const livedump_request *req);
void livedump_join(task_struct *p, livedump_request *req);
void livedump_exit_wait(void);
void livedump_exit(task_struct *tsk);
// Frees a request when its last reference goes.
void livedump_ref_done(struct kref *ref);
__END_C
#endif
