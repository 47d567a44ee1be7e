#pragma once
// Kernel threads as tasks of the fake scheduler (fake_sched.h): created
// asleep, started by wake_up_process, stopped by kthread_stop. The names
// they were created with, in order.
#include <string>
#include <vector>

struct task_struct;

namespace fake {
extern std::vector<std::string> kthread_names;
extern std::vector<task_struct *> kthread_tasks;
}
