// Whether the calling task is the only user of its address space, over a
// host task list: threads of the caller's group, other processes cloned
// with the same mm, and kernel threads that only borrow it.
#include <gtest/gtest.h>

#include <vector>

#include "vorix/mm_types.h"
#include "vorix/sched.h"
#include "vorix/signal.h"

static task_struct *running;
extern "C" task_struct *get_current(void) { return running; }
extern "C" bool current_is_single_threaded(void);

namespace {

mm_struct mine, other;

// A process is its threads' address spaces, the first thread leading.
struct proc {
	std::vector<mm_struct *> threads;
	bool kthread;
};

struct world {
	std::vector<task_struct> tasks;
	signal_struct sig{};

	// The caller leads a process with one thread on `mm`; `others` follow it
	// in the process list.
	world(mm_struct *mm, int live, int users, const std::vector<proc> &others)
	{
		size_t n = 1;
		for (const auto &p : others)
			n += p.threads.size();
		tasks.resize(n);  // no reallocation below: the lists point into it
		INIT_LIST_HEAD(&init_task.tasks);
		atomic_set(&sig.live, live);
		task_struct *caller = add({mm}, false);
		caller->signal = &sig;
		atomic_set(&mine.mm_users, users);
		running = caller;
		for (const auto &p : others)
			add(p.threads, p.kthread);
	}

	size_t used = 0;
	task_struct *add(const std::vector<mm_struct *> &mms, bool kthread)
	{
		task_struct *leader = &tasks[used];
		for (size_t i = 0; i < mms.size(); i++) {
			task_struct *t = &tasks[used++];
			t->mm = mms[i];
			t->flags = kthread ? PF_KTHREAD : 0;
			t->group_leader = leader;
			if (i == 0)
				INIT_LIST_HEAD(&t->thread_group);
			else
				list_add_tail(&t->thread_group, &leader->thread_group);
		}
		list_add_tail(&leader->tasks, &init_task.tasks);
		return leader;
	}
};

TEST(SingleThreaded, SharersOfTheAddressSpace)
{
	struct {
		const char *what;
		mm_struct *mm;
		int live, users;
		std::vector<proc> others;
		bool want;
	} cases[] = {
		{"a second live thread in the group", &mine, 2, 2, {}, false},
		{"the only user of its address space", &mine, 1, 1, {{{&other}, false}}, true},
		{"no address space at all", nullptr, 1, 0, {}, true},
		{"other processes each on their own mm", &mine, 1, 2, {{{&other}, false}, {{&other, &other}, false}}, true},
		{"a process cloned on the same mm", &mine, 1, 2, {{{&other}, false}, {{&mine}, false}}, false},
		{"a sharer behind a thread with no mm", &mine, 1, 2, {{{nullptr, nullptr, &mine}, false}}, false},
		{"a process's first thread with an mm ends its search", &mine, 1, 2, {{{&other, &mine}, false}}, true},
		{"a kernel thread borrowing the mm", &mine, 1, 2, {{{&mine}, true}}, true},
	};
	for (const auto &c : cases) {
		world w(c.mm, c.live, c.users, c.others);
		EXPECT_EQ(current_is_single_threaded(), c.want) << c.what;
	}
	INIT_LIST_HEAD(&init_task.tasks);
	running = &init_task;
}

}  // namespace
