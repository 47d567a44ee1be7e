// kthread_create and friends over the fake scheduler: each thread is a
// fake task that sleeps until its first wake-up, then runs its function
// unless it was asked to stop first.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>

#include "fake_kthread.h"
#include "fake_sched.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/sched.h"

namespace fake {
std::vector<std::string> kthread_names;
std::vector<task_struct *> kthread_tasks;
}

struct fake_kthread {
	int (*fn)(void *);
	void *data;
	bool asleep = false;
	bool stop = false;
	bool done = false;
	int exit_code = 0;
	task_struct *stopper = nullptr;
};

// A finished task's record goes when its address is reused.
static std::map<task_struct *, std::unique_ptr<fake_kthread>> kthreads;

extern "C" {
task_struct *kthread_create(int (*fn)(void *), void *data, const char namefmt[], ...)
{
	char name[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, namefmt);
	std::vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	fake::kthread_names.push_back(name);

	fake_kthread *k = new fake_kthread;
	k->fn = fn;
	k->data = data;
	task_struct *t = fake::spawn(name, [k] {
		current->state = TASK_UNINTERRUPTIBLE;
		k->asleep = true;
		schedule();
		int ret = -EINTR;
		if (!k->stop)
			ret = k->fn(k->data);
		k->exit_code = ret;
		k->done = true;
		if (k->stopper)
			wake_up_process(k->stopper);
	});
	kthreads[t].reset(k);
	fake::kthread_tasks.push_back(t);
	// As with the real one, the thread is asleep when this returns.
	while (!k->asleep)
		fake::yield();
	return t;
}

int kthread_should_stop(void)
{
	auto it = kthreads.find(current);
	return it != kthreads.end() && it->second->stop;
}

int kthread_stop(task_struct *t)
{
	fake_kthread *k = kthreads.at(t).get();
	k->stop = true;
	k->stopper = current;
	wake_up_process(t);
	while (!k->done) {
		current->state = TASK_UNINTERRUPTIBLE;
		if (!k->done)
			schedule();
	}
	current->state = TASK_RUNNING;
	return k->exit_code;
}

void kthread_bind(task_struct *, unsigned int) {}
}
