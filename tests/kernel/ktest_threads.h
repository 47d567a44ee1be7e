#pragma once
// Kernel threads for the in-kernel tests (KTEST_THREADED cases only).
// Threads cannot exit yet, so the tests keep a pool: each thread runs one
// job at a time and then waits for the next.
#include "vorix/compiler.h"

struct task_struct;
struct ktest_thread;

// Hands fn(arg) to an idle pool thread (started on first need); it runs
// once the caller blocks or yields. Null when no thread could be had.
ktest_thread *ktest_thread_start(void (*fn)(void *), void *arg);
// Waits until the job has returned and gives the thread back to the pool.
// False when it has not returned once every other thread is asleep: the
// job is stuck, and its thread stays out of the pool.
[[nodiscard]] bool ktest_thread_join(ktest_thread *t);
task_struct *ktest_thread_task(const ktest_thread *t);

// Lets other threads run until t sleeps (off the run queue and every
// processor); false if it never does while others can run, or not within
// ten seconds.
[[nodiscard]] bool ktest_wait_asleep(const ktest_thread *t);
// Lets every other runnable thread run until each has blocked or the
// caller is picked again.
void ktest_yield(void);

// Puts a SIGKILL pending on the calling thread (on) or takes it away, so a
// test can see what a fatal signal stops.
void ktest_set_pending_kill(bool on);
