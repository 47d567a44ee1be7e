#pragma once
// A fake scheduler for the sleeping locks and wait queues: every task is
// a host thread, and a baton lets exactly one of them run kernel code at a
// time, so that one simulated processor runs them in a fixed order. The
// test's own thread is the first task. Tasks that are runnable run in
// first-in, first-out order; a timed sleep ends when nothing else can run,
// the simulated clock then jumping to its expiry.
#include <functional>
#include <string>
#include <vector>
#include <climits>
#include <csignal>

#include "vorix/sched.h"

namespace fake {
// A new task, runnable after every task already runnable.
task_struct *spawn(const char *name, std::function<void()> body);
// The test's thread: lets the other tasks run until every one of them is
// blocked or done.
void run_others();
// A task: gives the processor to the next runnable task once.
void yield();
bool finished(task_struct *t);
// Blocked (off the run list and not finished).
bool blocked(task_struct *t);
// Ends the test's tasks; a task still blocked is a test failure.
void reset();
extern unsigned long now;	/* simulated jiffies */
// What the tasks recorded, in the order they did it.
extern std::vector<std::string> events;
void note(const std::string &what);
}  // namespace fake
