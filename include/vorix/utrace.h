#pragma once
// The tracing engine layer: engines attach to a user thread with a table
// of callbacks and a set of events; the thread runs the callbacks at fixed
// points of its life and each answer carries a resume action. The layer
// merges the answers, stops the thread in the traced state while any
// engine wants it stopped, and keeps engines safe against detach and death.
#include "vorix/compiler.h"
#include "vorix/kref.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

// Event bits of utrace_flags and of an engine's flags.
enum utrace_event_bit {
	_UTRACE_EVENT_QUIESCE = 0,
	_UTRACE_EVENT_REAP = 1,
	_UTRACE_EVENT_CLONE = 2,
	_UTRACE_EVENT_EXEC = 3,
	_UTRACE_EVENT_EXIT = 4,
	_UTRACE_EVENT_DEATH = 5,
	_UTRACE_EVENT_SYSCALL_ENTRY = 6,
	_UTRACE_EVENT_SYSCALL_EXIT = 7,
	_UTRACE_EVENT_SIGNAL = 8,
	_UTRACE_EVENT_SIGNAL_IGN = 9,
	_UTRACE_EVENT_SIGNAL_STOP = 10,
	_UTRACE_EVENT_SIGNAL_TERM = 11,
	_UTRACE_EVENT_SIGNAL_CORE = 12,
	_UTRACE_EVENT_JCTL = 13,
	_UTRACE_EVENT_STOP = 14,	/* an engine wants the thread stopped */
};
#define UTRACE_EVENT(e) (1UL << _UTRACE_EVENT_##e)
#define ENGINE_STOP UTRACE_EVENT(STOP)
#define UTRACE_EVENT_SIGNAL_ALL 0x1f00UL
#define UTRACE_EVENT_SYSCALL 0xc0UL
#define UTRACE_DEATH_EVENTS (UTRACE_EVENT(DEATH) | UTRACE_EVENT(QUIESCE))

// Resume actions, the low 3 bits of every callback result; smaller wins.
enum utrace_resume_action {
	UTRACE_STOP = 0,
	UTRACE_INTERRUPT = 1,
	UTRACE_REPORT = 2,
	UTRACE_SINGLESTEP = 3,
	UTRACE_BLOCKSTEP = 4,
	UTRACE_RESUME = 5,
	UTRACE_DETACH = 6,
	UTRACE_RESUME_MAX
};
#define UTRACE_RESUME_MASK 0x7u
#define utrace_resume_action(action) ((enum utrace_resume_action)((action) & UTRACE_RESUME_MASK))

// Dispositions of a signal report (bits 4 to 7).
#define UTRACE_SIGNAL_DELIVER 0x00u
#define UTRACE_SIGNAL_IGN 0x10u
#define UTRACE_SIGNAL_TERM 0x20u
#define UTRACE_SIGNAL_CORE 0x30u
#define UTRACE_SIGNAL_STOP 0x40u
#define UTRACE_SIGNAL_TSTP 0x50u
#define UTRACE_SIGNAL_REPORT 0x60u
#define UTRACE_SIGNAL_HANDLER 0x70u
#define UTRACE_SIGNAL_MASK 0xf0u
#define UTRACE_SIGNAL_HOLD 0x100u
#define utrace_signal_action(action) ((u32)(action) & UTRACE_SIGNAL_MASK)

// System-call entry results.
#define UTRACE_SYSCALL_RUN 0x00u
#define UTRACE_SYSCALL_ABORT 0x10u
#define UTRACE_SYSCALL_MASK 0xf0u
#define UTRACE_SYSCALL_RESUMED 0x100u
#define utrace_syscall_action(action) ((u32)(action) & UTRACE_SYSCALL_MASK)

// Attach flags.
#define UTRACE_ATTACH_MATCH_OPS 0x0001
#define UTRACE_ATTACH_MATCH_DATA 0x0002
#define UTRACE_ATTACH_MATCH_MASK 0x000f
#define UTRACE_ATTACH_CREATE 0x0010
#define UTRACE_ATTACH_EXCLUSIVE 0x0020

#ifdef __cplusplus
struct task_struct;
struct regs_frame;
struct siginfo;
struct k_sigaction;
struct binfmt;
struct binprm;
struct seq_file;
struct utrace_engine;

struct utrace_engine_ops {
	u32 (*report_quiesce)(u32 action, utrace_engine *engine, unsigned long event);
	u32 (*report_signal)(u32 action, utrace_engine *engine, regs_frame *regs, siginfo *info,
			     const k_sigaction *orig_ka, k_sigaction *return_ka);
	u32 (*report_clone)(u32 action, utrace_engine *engine, unsigned long clone_flags,
			    task_struct *child);
	u32 (*report_jctl)(u32 action, utrace_engine *engine, int type, int notify);
	u32 (*report_exec)(u32 action, utrace_engine *engine, const binfmt *fmt,
			   const binprm *bprm, regs_frame *regs);
	u32 (*report_syscall_entry)(u32 action, utrace_engine *engine, regs_frame *regs);
	u32 (*report_syscall_exit)(u32 action, utrace_engine *engine, regs_frame *regs);
	u32 (*report_exit)(u32 action, utrace_engine *engine, long orig_code, long *code);
	u32 (*report_death)(utrace_engine *engine, bool group_dead, int signal);
	void (*report_reap)(utrace_engine *engine, task_struct *task);
	void (*release)(void *data);
};

struct utrace_engine {
	struct kref kref;
	void (*release)(void *data);
	list_head entry;
	const utrace_engine_ops *ops;
	void *data;
	unsigned long flags;
};

struct utrace {
	spinlock_t lock;
	list_head attached __guarded_by(lock), attaching __guarded_by(lock);
	task_struct *cloning;	/* set and cleared by the thread itself around its clone report */
	utrace_engine *reporting __guarded_by(lock);
	unsigned int resume : 3 __guarded_by(lock);
	unsigned int signal_handler : 1 __guarded_by(lock);
	unsigned int vfork_stop : 1 __guarded_by(lock);
	unsigned int death : 1 __guarded_by(lock);
	unsigned int reap : 1 __guarded_by(lock);
	unsigned int pending_attach : 1 __guarded_by(lock);
};

// One reporting pass, on the reporting thread's stack.
struct utrace_report {
	u32 result;
	enum utrace_resume_action action;
	enum utrace_resume_action resume_action;
	bool detaches;
	bool spurious;
};
#define INIT_REPORT(var) utrace_report var = {0, UTRACE_RESUME, UTRACE_RESUME, false, true}

struct utrace_examiner {
	long state;
	unsigned long ncsw;
};

__BEGIN_C
extern const utrace_engine_ops utrace_detached_ops;

// Exported to engines.
utrace_engine *utrace_attach_task(task_struct *target, int flags, const utrace_engine_ops *ops,
				  void *data);
utrace_engine *utrace_attach_pid(int pid, int flags, const utrace_engine_ops *ops, void *data);
[[nodiscard]] int utrace_set_events(task_struct *target, utrace_engine *engine, unsigned long events);
[[nodiscard]] int utrace_control(task_struct *target, utrace_engine *engine,
				 enum utrace_resume_action action);
[[nodiscard]] int utrace_barrier(task_struct *target, utrace_engine *engine);
[[nodiscard]] int utrace_prepare_examine(task_struct *target, utrace_engine *engine,
					 utrace_examiner *exam);
[[nodiscard]] int utrace_finish_examine(task_struct *target, utrace_engine *engine,
					utrace_examiner *exam);
void __utrace_engine_release(kref *kref);

// Hooks for the rest of the kernel; each is called only when the thread's
// utrace_flags has the event, unless said otherwise.
bool utrace_report_syscall_entry(regs_frame *regs);
void utrace_report_syscall_exit(regs_frame *regs);
void utrace_resume(task_struct *task, regs_frame *regs);
// Siglock held on entry. >0: the signal to act on with *return_ka, siglock
// held; 0: dequeue normally, siglock held; -1: nothing to deliver, siglock
// released.
int utrace_get_signal(task_struct *task, regs_frame *regs, siginfo *info, k_sigaction *return_ka);
void utrace_report_jctl(int notify, int type);
void utrace_signal_handler(task_struct *task, int stepping);
void utrace_report_clone(unsigned long clone_flags, task_struct *child);
void utrace_finish_vfork(task_struct *child);
void utrace_report_exec(const binfmt *fmt, const binprm *bprm, regs_frame *regs);
void utrace_report_exit(long *exit_code);
void utrace_report_death(task_struct *task, utrace *utrace, bool group_dead, int signal);
void utrace_maybe_reap(task_struct *task, utrace *utrace, bool reap);
bool utrace_interrupt_pending(void);
void utrace_finish_stop(void);
void utrace_free_task(task_struct *task);
void task_utrace_proc_status(seq_file *m, task_struct *p);

// The tracer side of a trace stop (kernel/task/ptrace.cc).
void ptrace_notify_stop(task_struct *tracee);
__END_C

static inline void utrace_engine_get(utrace_engine *engine) { kref_get(&engine->kref); }
static inline void utrace_engine_put(utrace_engine *engine)
{
	(void)kref_put(&engine->kref, __utrace_engine_release);
}

// The pure rules of the layer (kernel/task/utrace_rules.cc), shared with the
// host tests.
namespace utrace_rules {
// What a dequeued signal is reported as, from its handler and number.
struct signal_class {
	unsigned long event;
	u32 disposition;
};
signal_class classify_signal(void (*handler)(int), int sig);
// Merges one callback's answer into the pass; false when the answer is a
// detach. Sets *wants_stop when the engine asked to be stopped.
bool merge_answer(utrace_report *report, u32 ret, bool *wants_stop);
// The resume value a finished pass leaves pending.
enum utrace_resume_action finish_value(enum utrace_resume_action action, bool will_not_stop);
// attaching moves to the tail of attached.
void splice_attaching(utrace *u) __requires(u->lock);
// Engines with the detached ops go to *detached with their ops cleared;
// the result is the merged flags of the rest, plus REAP.
unsigned long collect_detached(utrace *u, list_head *detached) __requires(u->lock);
}
#endif
