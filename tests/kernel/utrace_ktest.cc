// Two tracing engines on one thread: one answering resume and one stop
// keeps the thread stopped until the stopper detaches; an engine attached
// inside a callback hears only the next event; detached engines leave at
// the thread's next report.
#include "asm/thread_info.h"
#include "ktest_threads.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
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

// A pool thread that passes for a user thread while a test traces it
// (engines attach to user threads only). Bodies that must not run before
// the engines are in wait on cleanup_go first.
struct user_thread {
	ktest_state *__t;
	ktest_thread *t = nullptr;
	task_struct *task = nullptr;

	bool start(void (*fn)(void *))
	{
		init_completion(&cleanup_go);
		t = ktest_thread_start(fn, nullptr);
		KEXPECT(t);
		if (!t)
			return false;
		task = ktest_thread_task(t);
		task->flags &= ~PF_KTHREAD;
		return true;
	}

	utrace_engine *attach(const utrace_engine_ops *ops, void *data)
	{
		utrace_engine *e = utrace_attach_task(task, UTRACE_ATTACH_CREATE, ops, data);
		KEXPECT(!IS_ERR(e));
		return e;
	}

	// Releases the body, waits for it and makes the thread a kernel
	// thread again.
	bool finish()
	{
		complete(&cleanup_go);
		bool joined = ktest_thread_join(t);
		task->flags |= PF_KTHREAD;
		return joined;
	}
};

// The report a pending stop or detach asked for, as the way back to user
// mode makes it.
void resume_if_owed()
{
	if (test_thread_flag(THR_NOTIFY_RESUME)) {
		clear_tsk_thread_flag(current, THR_NOTIFY_RESUME);
		utrace_resume(current, nullptr);
	}
}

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
	resume_if_owed();
}

void two_events(void *)
{
	report_exec_and_resume();
	report_exec_and_resume();
	wait_for_completion(&cleanup_go);
	resume_if_owed();
}

} // namespace

KTEST_THREADED(utrace_two_engines_on_one_thread)
{
	engine_a = {UTRACE_RESUME, 0, true};
	engine_b = {UTRACE_STOP, 0, false};
	engine_c = {UTRACE_RESUME, 0, false};
	late_engine = nullptr;

	user_thread u{__t};
	if (!u.start(two_events))
		return;
	ktest_thread *t = u.t;
	task_struct *task = u.task;
	utrace_engine *a = u.attach(&probe_ops, &engine_a);
	utrace_engine *b = u.attach(&probe_ops, &engine_b);
	if (IS_ERR(a) || IS_ERR(b)) {
		(void)u.finish();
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
	KEXPECT(u.finish());
	KEXPECT(task->utrace_flags == 0);
	KEXPECT(a->ops == nullptr && b->ops == nullptr);
	utrace_engine_put(a);
	utrace_engine_put(b);
	if (!IS_ERR_OR_NULL(late_engine))
		utrace_engine_put(late_engine);
}

// A signal report on a thread with a handler: HOLD leaves the signal queued
// for the next dequeue; an engine that leaves bit 7 in the number gets the
// warning and SIGTRAP, never a table index out of range.
namespace {

enum class signal_answer { hold, bogus };

struct signal_probe {
	signal_answer answer;
	int calls;
};

signal_probe sig_probe;

u32 probe_signal(u32, utrace_engine *engine, regs_frame *, siginfo *info, const k_sigaction *, k_sigaction *)
{
	signal_probe *p = (signal_probe *)engine->data;

	p->calls++;
	if (p->answer == signal_answer::hold)
		return UTRACE_SIGNAL_DELIVER | UTRACE_SIGNAL_HOLD | UTRACE_RESUME;
	info->si_signo |= 0x80;
	return UTRACE_SIGNAL_DELIVER | UTRACE_RESUME;
}

const utrace_engine_ops signal_probe_ops = {
	.report_signal = probe_signal,
};

struct signal_run {
	utrace_engine *engine;
	int attach_ret;
	int held_ret, held_still_pending;
	int bogus_ret, bogus_signo, bogus_still_pending;
	int after_ret;
	unsigned long flags_after;
};

signal_run sig_run;

int dequeue_once(siginfo *info, k_sigaction *ka)
{
	spin_lock_irq(&current->sighand->siglock);
	int r = utrace_get_signal(current, nullptr, info, ka);
	if (r != -1)
		spin_unlock_irq(&current->sighand->siglock);
	return r;
}

void signal_thread(void *)
{
	k_sigaction saved = current->sighand->action[SIGUSR1 - 1];
	sigset_t saved_blocked = current->blocked;
	siginfo info;
	k_sigaction ka;

	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGUSR1 - 1].sa_handler = (void (*)(int))0x400000UL;
	current->sighand->action[SIGUSR1 - 1].sa_flags = 0;
	sigdelset(&current->blocked, SIGUSR1);
	spin_unlock_irq(&current->sighand->siglock);

	// The first dequeue after an attach only takes the new engine in.
	sig_run.attach_ret = dequeue_once(&info, &ka);
	(void)send_sig(SIGUSR1, current, 1);
	sig_probe.answer = signal_answer::hold;
	sig_run.held_ret = dequeue_once(&info, &ka);
	sig_run.held_still_pending = sigismember(&current->pending.signal, SIGUSR1);

	sig_probe.answer = signal_answer::bogus;
	sig_run.bogus_ret = dequeue_once(&info, &ka);
	sig_run.bogus_signo = info.si_signo;
	sig_run.bogus_still_pending = sigismember(&current->pending.signal, SIGUSR1);

	// Gone engine: the next signal is plain delivery and the detached
	// engine leaves at that report.
	(void)utrace_control(current, sig_run.engine, UTRACE_DETACH);
	(void)send_sig(SIGUSR1, current, 1);
	// The detach asked for a report first.
	sig_run.after_ret = dequeue_once(&info, &ka);
	if (sig_run.after_ret == -1)
		sig_run.after_ret = dequeue_once(&info, &ka);
	sig_run.flags_after = current->utrace_flags;

	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGUSR1 - 1] = saved;
	current->blocked = saved_blocked;
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

} // namespace

KTEST_THREADED(utrace_signal_hold_and_bogus_number)
{
	sig_probe = {signal_answer::hold, 0};
	sig_run = {};

	// Attach before the thread runs its body.
	user_thread u{__t};
	if (!u.start([](void *) { wait_for_completion(&cleanup_go); signal_thread(nullptr); }))
		return;
	sig_run.engine = u.attach(&signal_probe_ops, &sig_probe);
	if (!IS_ERR(sig_run.engine))
		KEXPECT(utrace_set_events(u.task, sig_run.engine, UTRACE_EVENT(SIGNAL)) == 0);
	KEXPECT(u.finish());
	if (IS_ERR(sig_run.engine))
		return;

	KEXPECT(sig_probe.calls == 2 && sig_run.attach_ret == -1);
	KEXPECT(sig_run.held_ret == SIGUSR1 && sig_run.held_still_pending);
	KEXPECT(sig_run.bogus_ret == SIGTRAP && sig_run.bogus_signo == SIGTRAP && !sig_run.bogus_still_pending);
	KEXPECT(sig_run.after_ret == SIGUSR1 && sig_run.flags_after == 0);
	utrace_engine_put(sig_run.engine);
}

// The control calls on a thread asleep elsewhere: bad actions are refused,
// a stop is owed as a report at the thread's next return to user mode,
// examining needs the stop, and a detach leaves at the next report.
namespace {

u32 resume_quiesce(u32, utrace_engine *, unsigned long) { return UTRACE_RESUME; }

const utrace_engine_ops resume_ops = {
	.report_quiesce = resume_quiesce,
};

unsigned long control_flags_after;

void control_thread(void *)
{
	wait_for_completion(&cleanup_go);
	resume_if_owed();
	control_flags_after = current->utrace_flags;
}

} // namespace

KTEST_THREADED(utrace_control_on_a_sleeping_thread)
{
	control_flags_after = ~0UL;
	user_thread u{__t};
	if (!u.start(control_thread))
		return;
	ktest_thread *t = u.t;
	task_struct *task = u.task;
	utrace_engine *e = u.attach(&resume_ops, nullptr);
	if (IS_ERR(e)) {
		(void)u.finish();
		return;
	}
	KEXPECT(ktest_wait_asleep(t));
	utrace_examiner exam;
	// Refused before anything changes: no QUIESCE yet, then no stop held.
	static const struct {
		int action;
		int want;
	} refused[] = {
		{UTRACE_RESUME_MAX, -EINVAL},
		{UTRACE_REPORT, -EINVAL},
		{UTRACE_SINGLESTEP, -EINVAL},
		{UTRACE_BLOCKSTEP, -EINVAL},
	};
	for (const auto &row : refused)
		KEXPECT(utrace_control(task, e, (enum utrace_resume_action)row.action) == row.want);
	KEXPECT(utrace_prepare_examine(task, e, &exam) == -EINVAL);
	KEXPECT(utrace_set_events(task, e, UTRACE_EVENT(QUIESCE)) == 0);

	// Not stopped yet: the stop is owed at the thread's next report.
	KEXPECT(utrace_control(task, e, UTRACE_STOP) == -EINPROGRESS);
	KEXPECT(task->utrace_flags & ENGINE_STOP);
	KEXPECT(task->utrace->resume == UTRACE_REPORT);
	KEXPECT(test_tsk_thread_flag(task, THR_NOTIFY_RESUME));
	KEXPECT(utrace_prepare_examine(task, e, &exam) == 0);
	KEXPECT(utrace_finish_examine(task, e, &exam) == 0);
	KEXPECT(utrace_barrier(task, e) == 0);

	KEXPECT(utrace_control(task, e, UTRACE_DETACH) == 0);
	KEXPECT(!(task->utrace_flags & ENGINE_STOP));
	KEXPECT(utrace_control(task, e, UTRACE_RESUME) == -ESRCH);
	KEXPECT(utrace_set_events(task, e, UTRACE_EVENT(QUIESCE)) == -ESRCH);
	KEXPECT(u.finish());
	KEXPECT(control_flags_after == 0);
	KEXPECT(e->ops == nullptr);
	utrace_engine_put(e);
}

// A handler frame just built is reported at the next dequeue as HANDLER;
// with stepping the report is forced by an interrupt.
namespace {

u32 last_disposition;

u32 record_signal(u32 action, utrace_engine *, regs_frame *, siginfo *, const k_sigaction *, k_sigaction *)
{
	last_disposition = utrace_signal_action(action);
	return UTRACE_SIGNAL_IGN | UTRACE_RESUME;
}

const utrace_engine_ops record_signal_ops = {
	.report_signal = record_signal,
};

struct handler_run {
	utrace_engine *engine;
	int attach_ret;
	bool interrupt_pending, sigpending;
	int handler_ret;
	u32 handler_disposition;
	unsigned long flags_after;
} handler_run_result;

void handler_thread(void *)
{
	handler_run &r = handler_run_result;
	siginfo info = {};
	k_sigaction ka = {};

	wait_for_completion(&cleanup_go);
	r.attach_ret = dequeue_once(&info, &ka);
	utrace_signal_handler(current, 1);
	r.interrupt_pending = utrace_interrupt_pending();
	r.sigpending = test_thread_flag(THR_SIGPENDING);
	r.handler_ret = dequeue_once(&info, &ka);
	r.handler_disposition = last_disposition;
	(void)utrace_control(current, r.engine, UTRACE_DETACH);
	(void)dequeue_once(&info, &ka);
	r.flags_after = current->utrace_flags;
	spin_lock_irq(&current->sighand->siglock);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

} // namespace

KTEST_THREADED(utrace_handler_frame_is_reported)
{
	handler_run &r = handler_run_result;
	r = {};
	last_disposition = ~0u;
	user_thread u{__t};
	if (!u.start(handler_thread))
		return;
	r.engine = u.attach(&record_signal_ops, nullptr);
	if (!IS_ERR(r.engine))
		KEXPECT(utrace_set_events(u.task, r.engine, UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(SIGNAL)) == 0);
	KEXPECT(u.finish());
	if (IS_ERR(r.engine))
		return;
	KEXPECT(r.attach_ret == -1);
	KEXPECT(r.interrupt_pending && r.sigpending);
	KEXPECT(r.handler_ret == -1);
	KEXPECT(r.handler_disposition == UTRACE_SIGNAL_HANDLER);
	KEXPECT(r.flags_after == 0);
	utrace_engine_put(r.engine);
}

// A system-call entry stopped and resumed with a report is heard again,
// marked as repeated, and its second answer decides the abort.
namespace {

int entry_calls;
u32 entry_second_action;
bool entry_aborted;

u32 entry_quiesce(u32, utrace_engine *, unsigned long) { return UTRACE_RESUME; }

u32 entry_report(u32 action, utrace_engine *, regs_frame *)
{
	if (++entry_calls == 1)
		return UTRACE_STOP;
	entry_second_action = action;
	return UTRACE_SYSCALL_ABORT | UTRACE_RESUME;
}

const utrace_engine_ops entry_ops = {
	.report_quiesce = entry_quiesce,
	.report_syscall_entry = entry_report,
};

void entry_thread(void *)
{
	wait_for_completion(&cleanup_go);
	entry_aborted = utrace_report_syscall_entry(nullptr);
}

} // namespace

KTEST_THREADED(utrace_syscall_entry_reported_again)
{
	entry_calls = 0;
	entry_second_action = 0;
	entry_aborted = false;
	user_thread u{__t};
	if (!u.start(entry_thread))
		return;
	ktest_thread *t = u.t;
	task_struct *task = u.task;
	utrace_engine *e = u.attach(&entry_ops, nullptr);
	if (IS_ERR(e)) {
		(void)u.finish();
		return;
	}
	KEXPECT(utrace_set_events(task, e, UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(SYSCALL_ENTRY)) == 0);
	complete(&cleanup_go);
	KEXPECT(ktest_wait_asleep(t));
	KEXPECT(task->state & __TASK_TRACED);
	KEXPECT(utrace_control(task, e, UTRACE_REPORT) == 0);
	KEXPECT(u.finish());
	KEXPECT(entry_calls == 2);
	KEXPECT(entry_second_action & UTRACE_SYSCALL_RESUMED);
	KEXPECT(entry_aborted);
	KEXPECT(utrace_control(task, e, UTRACE_DETACH) == 0);
	// The pool thread never enters a system call; the flag goes with the engine's next reset.
	clear_tsk_thread_flag(task, THR_SYSCALL_TRACE);
	utrace_engine_put(e);
}

// Job control as the engines see it: the continuation report the first
// thread back makes reaches the engines watching job control, a report an
// engine is owed is made before the thread joins a group stop in progress,
// and a thread whose fatal signals an engine hears of counts as handling
// them.
namespace {

struct jctl_run {
	int jctl_calls, jctl_type, jctl_notify;
	int quiesce_calls, stop_count_at_quiesce;
	int continued_ret, stopped_ret;
} jctl_result;

u32 jctl_report(u32, utrace_engine *, int type, int notify)
{
	jctl_run &r = jctl_result;
	if (!r.jctl_calls++) {
		r.jctl_type = type;
		r.jctl_notify = notify;
	}
	return UTRACE_RESUME;
}

u32 jctl_quiesce(u32, utrace_engine *, unsigned long)
{
	jctl_run &r = jctl_result;
	if (!r.quiesce_calls++)
		r.stop_count_at_quiesce = current->signal->group_stop_count;
	return UTRACE_RESUME;
}

const utrace_engine_ops jctl_ops = {
	.report_quiesce = jctl_quiesce,
	.report_jctl = jctl_report,
};

// With every signal blocked the signal path has only job control to do.
int deliver_with_job_control(unsigned int flags, int stop_count)
{
	siginfo info = {};
	k_sigaction ka = {};
	signal_struct *sig = current->signal;

	wait_for_completion(&cleanup_go);
	spin_lock_irq(&current->sighand->siglock);
	sigset_t saved = current->blocked;
	sigfillset(&current->blocked);
	sig->flags = flags;
	sig->group_stop_count = stop_count;
	sig->group_exit_code = stop_count ? SIGSTOP : 0;
	spin_unlock_irq(&current->sighand->siglock);

	int ret = get_signal_to_deliver(&info, &ka, nullptr, nullptr);

	spin_lock_irq(&current->sighand->siglock);
	sig->flags = 0;
	sig->group_stop_count = 0;
	sig->group_exit_code = 0;
	current->exit_code = 0;
	current->blocked = saved;
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	return ret;
}

} // namespace

KTEST_THREADED(utrace_job_control_reports)
{
	jctl_run &r = jctl_result;

	// A stop in progress that this thread still has to join: the report
	// an engine asked for comes first. (First, while no engine watching
	// job control has left its events on the pool thread.)
	r = {0, 0, 0, 0, -1, -1, -1};
	user_thread u{__t};
	if (!u.start([](void *) {
		    jctl_result.stopped_ret = deliver_with_job_control(0, 1);
		    resume_if_owed();
	    }))
		return;
	utrace_engine *e = u.attach(&jctl_ops, nullptr);
	if (IS_ERR(e)) {
		(void)u.finish();
		return;
	}
	KEXPECT(utrace_set_events(u.task, e, UTRACE_EVENT(QUIESCE)) == 0);
	KEXPECT(utrace_control(u.task, e, UTRACE_REPORT) == 0);
	complete(&cleanup_go);
	KEXPECT(ktest_wait_asleep(u.t));
	KEXPECT(u.task->state & __TASK_STOPPED);
	KEXPECT(r.quiesce_calls >= 1 && r.stop_count_at_quiesce == 1);
	(void)wake_up_state(u.task, __TASK_STOPPED);
	KEXPECT(u.finish());
	KEXPECT(r.stopped_ret == 0);
	KEXPECT(utrace_control(u.task, e, UTRACE_DETACH) == 0);
	utrace_engine_put(e);

	// A continue after a completed stop.
	r = {0, 0, 0, 0, -1, -1, -1};
	if (!u.start([](void *) {
		    jctl_result.continued_ret = deliver_with_job_control(SIGNAL_CLD_CONTINUED | SIGNAL_STOP_CONTINUED, 0);
	    }))
		return;
	KEXPECT(unhandled_signal(u.task, SIGSEGV) == 1);
	e = u.attach(&jctl_ops, nullptr);
	if (IS_ERR(e)) {
		(void)u.finish();
		return;
	}
	KEXPECT(utrace_set_events(u.task, e, UTRACE_EVENT(JCTL) | UTRACE_EVENT(SIGNAL_CORE)) == 0);
	KEXPECT(unhandled_signal(u.task, SIGSEGV) == 0);
	KEXPECT(u.finish());
	KEXPECT(r.continued_ret == 0);
	KEXPECT(r.jctl_calls == 1 && r.jctl_type == CLD_CONTINUED && r.jctl_notify == CLD_CONTINUED);
	KEXPECT(utrace_control(u.task, e, UTRACE_DETACH) == 0);
	utrace_engine_put(e);
}

// A thread a SIGKILL wakes from a group stop waits for an engine operation
// under way on it (one holding its engine lock) before it goes on to die.
namespace {

struct killed_stop {
	int returned;
	completion done;
} kstop;

int stop_until_killed(void *)
{
	siginfo info = {};
	k_sigaction ka = {};
	signal_struct *sig = current->signal;

	spin_lock_irq(&current->sighand->siglock);
	sigfillset(&current->blocked);
	sig->group_stop_count = 1;
	sig->group_exit_code = SIGSTOP;
	spin_unlock_irq(&current->sighand->siglock);
	(void)get_signal_to_deliver(&info, &ka, nullptr, nullptr);
	WRITE_ONCE(kstop.returned, 1);

	flush_signals(current);
	spin_lock_irq(&current->sighand->siglock);
	sig->flags = 0;
	sig->group_exit_code = 0;
	current->exit_code = 0;
	spin_unlock_irq(&current->sighand->siglock);
	complete(&kstop.done);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	current->flags |= PF_KTHREAD;
	return 0;
}

} // namespace

KTEST_THREADED(utrace_killed_stop_waits_for_the_engine_lock)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	kstop.returned = 0;
	init_completion(&kstop.done);
	task_struct *k = kthread_create(stop_until_killed, nullptr, "kt-jstop");
	KEXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	unsigned int other = 0;
	while (other == (unsigned int)raw_smp_processor_id() || !cpu_online(other))
		other++;
	kthread_bind(k, other);
	k->flags &= ~PF_KTHREAD;
	utrace_engine *e = utrace_attach_task(k, UTRACE_ATTACH_CREATE, &resume_ops, nullptr);
	KEXPECT(!IS_ERR(e));
	if (!IS_ERR(e))
		KEXPECT(utrace_set_events(k, e, UTRACE_EVENT(QUIESCE)) == 0);
	wake_up_process(k);
	for (int i = 0; i < 1000 && !(READ_ONCE(k->state) & __TASK_STOPPED); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT(READ_ONCE(k->state) & __TASK_STOPPED);

	preempt_disable();
	spin_lock(&k->utrace->lock);
	spin_lock_irq(&k->sighand->siglock);
	sigaddset(&k->pending.signal, SIGKILL);
	signal_wake_up(k, 1);
	spin_unlock_irq(&k->sighand->siglock);
	mdelay(20);	/* long enough for the woken thread to run on */
	KEXPECT(!READ_ONCE(kstop.returned));
	spin_unlock(&k->utrace->lock);
	preempt_enable();

	wait_for_completion(&kstop.done);
	KEXPECT(kstop.returned);
	if (!IS_ERR(e)) {
		(void)utrace_control(k, e, UTRACE_DETACH);
		utrace_engine_put(e);
	}
	(void)kthread_stop(k);
}

// A dying thread's engines: a detach while the death callbacks run is
// refused as too late, and once the thread is reaped every call on the
// engine finds nothing.
namespace {

struct death_run {
	utrace_engine *engine;
	int death_calls, detach_in_death;
	int reap_calls;
	completion reaped;
} death_result;

u32 death_report(utrace_engine *engine, bool, int)
{
	death_run &r = death_result;
	r.death_calls++;
	r.detach_in_death = utrace_control(current, engine, UTRACE_DETACH);
	return UTRACE_RESUME;
}

void death_reap(utrace_engine *, task_struct *)
{
	death_result.reap_calls++;
	complete(&death_result.reaped);
}

const utrace_engine_ops death_ops = {
	.report_death = death_report,
	.report_reap = death_reap,
};

int exit_at_once(void *) { return 0; }

} // namespace

KTEST_THREADED(utrace_detach_refused_in_death_and_after_reap)
{
	death_run &r = death_result;
	r = {nullptr, 0, 1, 0, {}};
	init_completion(&r.reaped);
	task_struct *k = kthread_create(exit_at_once, nullptr, "kt-death");
	KEXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	get_task_struct(k);
	k->flags &= ~PF_KTHREAD;
	r.engine = utrace_attach_task(k, UTRACE_ATTACH_CREATE, &death_ops, nullptr);
	k->flags |= PF_KTHREAD;
	KEXPECT(!IS_ERR(r.engine));
	if (IS_ERR(r.engine)) {
		wake_up_process(k);
		put_task_struct(k);
		return;
	}
	KEXPECT(utrace_set_events(k, r.engine, UTRACE_EVENT(DEATH) | UTRACE_EVENT(REAP)) == 0);
	wake_up_process(k);
	KEXPECT(wait_for_completion_timeout(&r.reaped, 5 * HZ) != 0);
	KEXPECT(r.death_calls == 1);
	KEXPECT(r.detach_in_death == -EALREADY);
	KEXPECT(r.reap_calls == 1);
	KEXPECT(utrace_control(k, r.engine, UTRACE_DETACH) == -ESRCH);
	KEXPECT(utrace_set_events(k, r.engine, 0) == -ESRCH);
	utrace_engine_put(r.engine);
	put_task_struct(k);
}
