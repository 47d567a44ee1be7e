#pragma once
// Processors as real host threads (tests/host/host_mt.cc), for the
// concurrent paths. Each processor runs one task at a time and never
// preempts it: a task gives its processor away only when it sleeps in
// schedule() or calls hostmt::yield(), so a task's per-processor data is
// its own while it runs, as with interrupts off on the machine. Different
// processors run at once. Every thread has its own task (`current`),
// processor number, preemption count (bottom halves included), interrupt
// flag and per-CPU area (percpu_read/percpu_write reach the running
// processor's copy).
//
// Interrupts arrive only where a task lets them in with interrupts on: at
// hostmt::tick(), at cpu_relax() (all but the tick), and on an idle
// processor. Cross-processor calls (on_each_cpu, or kernel/smp.cc's IPIs
// when linked) wait for such a point on their target.
//
// Kernel threads (kthread_create and friends) are tasks too. A wait that
// stays unanswered for 30 s ends the program with a message naming the
// task and what every processor runs: a lost wake-up fails, never hangs.
// Test programs are declared with vorix_host_mt_test (tests/host/mt.cmake),
// which builds them and their kernel sources with VORIX_HOST_MT.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct task_struct;

namespace hostmt {
// Processors 0..ncpus-1 online, each with an idle task; the calling
// thread becomes task "main" on processor 0. Once per test program:
// later calls change nothing.
void boot(unsigned ncpus);
unsigned ncpus();

// Runs body(i) for i in [0, n) on n new threads, thread i a task on
// processor i % ncpus(), and returns once all have finished; the caller
// leaves its processor meanwhile.
void run(unsigned n, const std::function<void(unsigned i)> &body);

// Gives the processor to the next task waiting for it, if any (a context
// switch, so the switch hook runs).
void yield();

// A timer interrupt on the running processor, unless interrupts are off:
// cross-processor calls waiting for it, the tick hook, then the pending
// softirqs when the interrupt did not arrive inside one.
void tick(bool user = false);

// What a tick does on a processor (user: it came from user mode or the
// idle loop); run inside the interrupt. Idle processors tick by
// themselves, about once a millisecond, while a hook is set.
extern void (*tick_hook)(int cpu, bool user);
// Called at every context switch, before the switch.
extern void (*switch_hook)(int cpu);

// The number of softirq rounds run on the processor so far.
unsigned long softirq_rounds(int cpu);

// Batches of allocated things passed from one processor's thread to
// another's, so that they are freed on a processor other than their own.
template <class T> class mailbox {
public:
	void put(std::vector<T> batch)
	{
		std::lock_guard<std::mutex> g(lock_);
		batches_.push_back(std::move(batch));
	}
	// The oldest batch; ticks this processor while it waits. False, with a
	// test failure, when none comes.
	bool take(std::vector<T> *out)
	{
		for (long spin = 0; spin < 100000000; spin++) {
			{
				std::lock_guard<std::mutex> g(lock_);
				if (!batches_.empty()) {
					*out = std::move(batches_.front());
					batches_.pop_front();
					return true;
				}
			}
			tick();
			std::this_thread::yield();
		}
		ADD_FAILURE() << "no batch was passed";
		return false;
	}

private:
	std::mutex lock_;
	std::deque<std::vector<T>> batches_;
};
}  // namespace hostmt
