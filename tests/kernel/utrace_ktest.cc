// Two tracing engines on one thread: one answering resume and one stop
// keeps the thread stopped until the stopper detaches; an engine attached
// inside a callback hears only the next event; detached engines leave at
// the thread's next report.
#include "asm/thread_info.h"
#include "ktest_threads.h"
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/utrace.h"

namespace {

struct probe {
	u32 answer;
	int exec_calls;
	bool attach_late;
};

probe engine_a, engine_b, engine_c;
utrace_engine *late_engine;
completion cleanup_go;

u32 probe_quiesce(u32, utrace_engine *engine, unsigned long)
{
	return ((probe *)engine->data)->answer;
}

u32 probe_exec(u32, utrace_engine *engine, const binfmt *, const binprm *, regs_frame *);

const utrace_engine_ops probe_ops = {
	.report_quiesce = probe_quiesce,
	.report_exec = probe_exec,
};

u32 probe_exec(u32, utrace_engine *engine, const binfmt *, const binprm *, regs_frame *)
{
	probe *p = (probe *)engine->data;

	p->exec_calls++;
	if (p->attach_late && !late_engine) {
		late_engine = utrace_attach_task(current, UTRACE_ATTACH_CREATE, &probe_ops, &engine_c);
		if (!IS_ERR(late_engine))
			(void)utrace_set_events(current, late_engine, UTRACE_EVENT(EXEC));
	}
	return p->answer;
}

// An event as the exec path reports it, then the way back to user mode.
void report_exec_and_resume()
{
	if (current->utrace_flags & UTRACE_EVENT(EXEC))
		utrace_report_exec(nullptr, nullptr, nullptr);
	if (test_thread_flag(THR_NOTIFY_RESUME)) {
		clear_tsk_thread_flag(current, THR_NOTIFY_RESUME);
		utrace_resume(current, nullptr);
	}
}

void two_events(void *)
{
	report_exec_and_resume();
	report_exec_and_resume();
	wait_for_completion(&cleanup_go);
	if (test_thread_flag(THR_NOTIFY_RESUME)) {
		clear_tsk_thread_flag(current, THR_NOTIFY_RESUME);
		utrace_resume(current, nullptr);
	}
}

} // namespace

KTEST_THREADED(utrace_two_engines_on_one_thread)
{
	engine_a = {UTRACE_RESUME, 0, true};
	engine_b = {UTRACE_STOP, 0, false};
	engine_c = {UTRACE_RESUME, 0, false};
	late_engine = nullptr;
	init_completion(&cleanup_go);

	ktest_thread *t = ktest_thread_start(two_events, nullptr);
	KEXPECT(t);
	if (!t)
		return;
	task_struct *task = ktest_thread_task(t);
	// Engines attach to user threads only: this one passes for one.
	task->flags &= ~PF_KTHREAD;
	utrace_engine *a = utrace_attach_task(task, UTRACE_ATTACH_CREATE, &probe_ops, &engine_a);
	utrace_engine *b = utrace_attach_task(task, UTRACE_ATTACH_CREATE, &probe_ops, &engine_b);
	KEXPECT(!IS_ERR(a) && !IS_ERR(b));
	if (IS_ERR(a) || IS_ERR(b)) {
		complete(&cleanup_go);
		(void)ktest_thread_join(t);
		task->flags |= PF_KTHREAD;
		return;
	}
	unsigned long events = UTRACE_EVENT(EXEC) | UTRACE_EVENT(QUIESCE);
	KEXPECT(utrace_set_events(task, a, events) == 0 && utrace_set_events(task, b, events) == 0);
	// A second engine with the same ops is refused only when exclusive.
	utrace_engine *dup = utrace_attach_task(task, UTRACE_ATTACH_CREATE | UTRACE_ATTACH_EXCLUSIVE |
							      UTRACE_ATTACH_MATCH_OPS, &probe_ops, nullptr);
	KEXPECT(PTR_ERR(dup) == -EEXIST);

	// Resume and stop: the thread stops after the first event.
	KEXPECT(ktest_wait_asleep(t));
	KEXPECT(task->state & __TASK_TRACED);
	KEXPECT(engine_a.exec_calls == 1 && engine_b.exec_calls == 1);
	KEXPECT(!IS_ERR_OR_NULL(late_engine));
	KEXPECT(engine_c.exec_calls == 0);

	// The stopping engine goes: the thread runs its second event, which
	// the late engine hears; the detached one hears nothing more.
	KEXPECT(utrace_control(task, b, UTRACE_DETACH) == 0);
	KEXPECT(utrace_control(task, b, UTRACE_RESUME) == -ESRCH);
	KEXPECT(ktest_wait_asleep(t));
	KEXPECT(!(task->state & __TASK_TRACED));
	KEXPECT(engine_a.exec_calls == 2 && engine_b.exec_calls == 1 && engine_c.exec_calls == 1);

	// Detached while running: they leave at the thread's next report.
	KEXPECT(utrace_control(task, a, UTRACE_DETACH) == 0);
	if (!IS_ERR_OR_NULL(late_engine))
		KEXPECT(utrace_control(task, late_engine, UTRACE_DETACH) == 0);
	complete(&cleanup_go);
	KEXPECT(ktest_thread_join(t));
	KEXPECT(task->utrace_flags == 0);
	KEXPECT(a->ops == nullptr && b->ops == nullptr);
	utrace_engine_put(a);
	utrace_engine_put(b);
	if (!IS_ERR_OR_NULL(late_engine))
		utrace_engine_put(late_engine);
	task->flags |= PF_KTHREAD;
}
