// The rules of the tracing engine layer that need no thread: how a signal
// is reported, how answers merge, what a finished pass leaves pending and
// how the engine lists move.
#include "vorix/signal.h"
#include "vorix/utrace.h"

static u32 detached_quiesce(u32, utrace_engine *, unsigned long) { return UTRACE_DETACH; }
static void detached_reap(utrace_engine *, task_struct *) {}

// An engine being detached answers its next report with a detach.
extern "C" const utrace_engine_ops utrace_detached_ops = {
	.report_quiesce = detached_quiesce,
	.report_signal = nullptr,
	.report_clone = nullptr,
	.report_jctl = nullptr,
	.report_exec = nullptr,
	.report_syscall_entry = nullptr,
	.report_syscall_exit = nullptr,
	.report_exit = nullptr,
	.report_death = nullptr,
	.report_reap = detached_reap,
	.release = nullptr,
};

namespace utrace_rules {

signal_class classify_signal(void (*handler)(int), int sig)
{
	if (handler == SIG_IGN)
		return {UTRACE_EVENT(SIGNAL_IGN), UTRACE_SIGNAL_IGN};
	if (handler != SIG_DFL)
		return {UTRACE_EVENT(SIGNAL), UTRACE_SIGNAL_DELIVER};
	if (sig_kernel_coredump(sig))
		return {UTRACE_EVENT(SIGNAL_CORE), UTRACE_SIGNAL_CORE};
	if (sig_kernel_ignore(sig))
		return {UTRACE_EVENT(SIGNAL_IGN), UTRACE_SIGNAL_IGN};
	if (sig == SIGSTOP)
		return {UTRACE_EVENT(SIGNAL_STOP), UTRACE_SIGNAL_STOP};
	if (sig_kernel_stop(sig))
		return {UTRACE_EVENT(SIGNAL_STOP), UTRACE_SIGNAL_TSTP};
	return {UTRACE_EVENT(SIGNAL_TERM), UTRACE_SIGNAL_TERM};
}

bool merge_answer(utrace_report *report, u32 ret, bool *wants_stop)
{
	enum utrace_resume_action action = utrace_resume_action(ret);

	*wants_stop = false;
	report->result = ret & ~UTRACE_RESUME_MASK;
	if (action >= UTRACE_DETACH) {
		report->detaches = true;
		return false;
	}
	if (action < report->action)
		report->action = action;
	if (action == UTRACE_STOP) {
		*wants_stop = true;
	} else if (action < report->resume_action) {
		report->resume_action = action;
	}
	return true;
}

enum utrace_resume_action finish_value(enum utrace_resume_action action, bool will_not_stop)
{
	// A stop the caller does not carry out now is owed at the next chance.
	if (action == UTRACE_STOP)
		return will_not_stop ? UTRACE_REPORT : UTRACE_RESUME;
	return action;
}

void splice_attaching(utrace *u)
{
	list_splice_tail_init(&u->attaching, &u->attached);
	u->pending_attach = 0;
}

unsigned long collect_detached(utrace *u, list_head *detached)
{
	utrace_engine *engine, *next;
	unsigned long flags = 0;

	splice_attaching(u);
	list_for_each_entry_safe(engine, next, &u->attached, entry) {
		if (engine->ops == &utrace_detached_ops) {
			engine->ops = nullptr;
			list_move(&engine->entry, detached);
		} else {
			flags |= engine->flags | UTRACE_EVENT(REAP);
		}
	}
	return flags;
}

}
