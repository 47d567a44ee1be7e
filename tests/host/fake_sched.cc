// The fake scheduler of fake_sched.h, with the scheduler entry points the
// kernel code under test calls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "asm/irqflags.h"
#include "fake_sched.h"

namespace fake {
unsigned long now;
std::vector<std::string> events;

struct ftask {
	task_struct t{};
	thread_info ti{};
	std::thread thread;
	bool done = false;
	bool on_runlist = false;
	long timer = -1;	/* simulated expiry of a timed sleep */
};

static std::mutex baton_lock;
static std::condition_variable baton_cv;
static ftask *holder;		/* the task allowed to run */
static std::deque<ftask *> runlist;
static std::vector<ftask *> all;
static ftask main_task;
static thread_local ftask *self = &main_task;

static ftask *of(task_struct *t) { return container_of(t, ftask, t); }

static void setup_task(ftask *f, const char *name)
{
	f->t.stack = &f->ti;
	f->ti.task = &f->t;
	std::strncpy(f->t.comm, name, TASK_COMM_LEN - 1);
	f->t.lock_depth = -1;
	atomic_set(&f->t.usage, 2);
	f->t.pid = (int)all.size() + 1;
	INIT_LIST_HEAD(&f->t.pending.list);
}

static void wait_for_baton(std::unique_lock<std::mutex> &l, ftask *me)
{
	baton_cv.wait(l, [me] { return holder == me; });
}

// Hands the processor to the next runnable task, or to the earliest timed
// sleeper when nobody can run; the caller must already be queued or
// blocked. With nobody at all the simulation has deadlocked.
static void pass_baton(std::unique_lock<std::mutex> &l)
{
	if (runlist.empty()) {
		ftask *first = nullptr;
		for (ftask *f : all)
			if (!f->done && f->timer >= 0 && (!first || f->timer < first->timer))
				first = f;
		if (main_task.timer >= 0 && (!first || main_task.timer < first->timer))
			first = &main_task;
		if (!first) {
			std::fprintf(stderr, "fake scheduler: every task sleeps, nothing can wake them\n");
			std::abort();
		}
		now = (unsigned long)first->timer;
		first->timer = -1;
		first->t.state = TASK_RUNNING;
		first->on_runlist = true;
		runlist.push_back(first);
	}
	ftask *next = runlist.front();
	runlist.pop_front();
	next->on_runlist = false;
	holder = next;
	baton_cv.notify_all();
}

task_struct *spawn(const char *name, std::function<void()> body)
{
	ftask *f = new ftask;
	all.push_back(f);
	setup_task(f, name);
	{
		std::lock_guard<std::mutex> g(baton_lock);
		f->on_runlist = true;
		runlist.push_back(f);
	}
	f->thread = std::thread([f, body] {
		self = f;
		{
			std::unique_lock<std::mutex> l(baton_lock);
			wait_for_baton(l, f);
		}
		body();
		std::unique_lock<std::mutex> l(baton_lock);
		f->done = true;
		pass_baton(l);
	});
	return &f->t;
}

// The caller gives up the processor; it runs again when it holds the
// baton (at once when it stayed runnable and nobody else is).
static void reschedule(bool stay_runnable)
{
	// The interrupt flag is part of what a switch keeps per task.
	unsigned long flags = host_eflags;
	std::unique_lock<std::mutex> l(baton_lock);
	ftask *me = self;
	if (stay_runnable) {
		me->on_runlist = true;
		runlist.push_back(me);
	}
	pass_baton(l);
	wait_for_baton(l, me);
	host_eflags = flags;
}

void yield() { reschedule(true); }

void run_others()
{
	for (;;) {
		reschedule(true);
		std::lock_guard<std::mutex> g(baton_lock);
		if (runlist.empty())
			return;
	}
}

bool finished(task_struct *t) { return of(t)->done; }
bool blocked(task_struct *t)
{
	ftask *f = of(t);
	return !f->done && !f->on_runlist;
}

void note(const std::string &what) { events.push_back(what); }

void reset()
{
	for (ftask *f : all) {
		EXPECT_TRUE(f->done) << f->t.comm << " never finished";
		if (!f->done) {
			std::fprintf(stderr, "fake scheduler: %s still blocked at the end\n", f->t.comm);
			std::abort();
		}
		f->thread.join();
		delete f;
	}
	all.clear();
	runlist.clear();
	events.clear();
	now = 0;
	main_task.t = task_struct{};
	setup_task(&main_task, "main");
	main_task.t.pid = 100;
	main_task.timer = -1;
	holder = &main_task;
}

struct init_main {
	init_main()
	{
		setup_task(&main_task, "main");
		main_task.t.pid = 100;
		holder = &main_task;
	}
} init_main_once;
}  // namespace fake

using namespace fake;

extern "C" {
task_struct *get_current(void) { return &self->t; }
int raw_smp_processor_id(void) { return 0; }

// As the real switch core: a task that set a sleeping state leaves the
// run list unless a signal it can take is pending or a lock hand-off
// already woke it.
void __schedule(void)
{
	task_struct *p = &self->t;
	long state = p->state;
	bool sleeps = state && !(state & TASK_RUNNING_MUTEX);
	if (sleeps && signal_pending_state(state, p)) {
		p->state = TASK_RUNNING;
		sleeps = false;
	}
	if (sleeps)
		p->nvcsw++;
	reschedule(!sleeps);
}

void schedule(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__schedule();
	local_irq_restore(flags);
}

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags, int mutex)
{
	std::lock_guard<std::mutex> g(baton_lock);
	ftask *f = of(p);
	if (!(p->state & (long)state))
		return 0;
	int success = 0;
	if (!f->on_runlist && holder != f && !f->done) {
		f->on_runlist = true;
		f->timer = -1;
		runlist.push_back(f);
		success = 1;
	}
	if (mutex)
		p->state = p->state | TASK_RUNNING_MUTEX;
	else
		p->state = TASK_RUNNING;
	return success;
}

int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_ALL, 0, 0); }

long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout <= 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = now + (unsigned long)timeout;
	{
		std::lock_guard<std::mutex> g(baton_lock);
		self->timer = (long)expire;
	}
	schedule();
	{
		std::lock_guard<std::mutex> g(baton_lock);
		self->timer = -1;
	}
	long left = (long)(expire - now);
	return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}
}
