// Workqueues with real threads as processors: each processor's worker
// runs the work queued on that processor, flushing and cancelling wait
// for an item running on another processor, and cancelling races the
// worker that is about to run the item.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_mt.h"
#include "vorix/sched.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

// No delayed work here: the timers exist only for the link.
extern "C" {
volatile unsigned long jiffies = 1000;
int timer_stats_active;
void init_timer_key(timer_list *t, const char *, void *)
{
	t->entry.next = nullptr;
	t->start_site = nullptr;
}
void add_timer(timer_list *)
{
	std::fprintf(stderr, "workqueue_mt_test: no timers here\n");
	std::abort();
}
void add_timer_on(timer_list *t, int) { add_timer(t); }
int del_timer(timer_list *) { return 0; }
int del_timer_sync(timer_list *) { return 0; }
void init_workqueues(void);
}

namespace {
constexpr unsigned kCpus = 4;

class WorkqueueMt : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool once = [] {
			hostmt::boot(kCpus);
			init_workqueues();
			return true;
		}();
		(void)once;
	}
};

struct item {
	work_item work;
	std::atomic<int> runs{0};
	std::atomic<int> cpu{-1};
	std::atomic<bool> running{false};
	char by[TASK_COMM_LEN] = "";
	int spin = 0;		/* processor handovers while it runs */
	std::atomic<bool> *gate = nullptr;	/* runs on until this is set */
};

void run_item(work_item *w)
{
	item *it = container_of(w, item, work);
	it->running = true;
	it->cpu = smp_processor_id();
	std::strcpy(it->by, current->comm);
	for (long t = 0; it->gate && !*it->gate && t < 100000000; t++)
		std::this_thread::yield();
	for (int i = 0; i < it->spin; i++)
		hostmt::yield();
	it->runs++;
	it->running = false;
}

TEST_F(WorkqueueMt, EachProcessorsWorkerRunsItsWork)
{
	workqueue *wq = create_workqueue("mtq");
	ASSERT_NE(wq, nullptr);
	constexpr int kPer = 200;
	// Per thread: kPer items for its own processor, kPer for the next.
	std::vector<item> items(kCpus * 2 * kPer);
	for (item &it : items)
		INIT_WORK(&it.work, run_item);
	std::atomic<int> unflushed{0}, refused{0};
	hostmt::run(kCpus, [&](unsigned i) {
		item *own = &items[i * 2 * kPer], *next = own + kPer;
		for (int k = 0; k < kPer; k++) {
			refused += !queue_work(wq, &own[k].work);
			refused += !queue_work_on((int)((i + 1) % kCpus), wq, &next[k].work);
		}
		flush_workqueue(wq);
		for (int k = 0; k < 2 * kPer; k++)
			unflushed += own[k].runs.load() != 1;
	});
	EXPECT_EQ(refused.load(), 0);
	EXPECT_EQ(unflushed.load(), 0);
	for (unsigned i = 0; i < kCpus; i++) {
		for (int k = 0; k < 2 * kPer; k++) {
			const item &it = items[i * 2 * kPer + k];
			int want = (int)(k < kPer ? i : (i + 1) % kCpus);
			ASSERT_EQ(it.cpu.load(), want) << "thread " << i << " item " << k;
			ASSERT_EQ(std::string(it.by), "mtq/" + std::to_string(want));
		}
	}
	destroy_workqueue(wq);
}

// An item runs for a while on processor 0 while a task on processor 1
// waits for it; each way of waiting returns only once the item finished.
TEST_F(WorkqueueMt, WaitsReturnOnlyAfterTheRunningItem)
{
	struct waiter {
		const char *name;
		void (*wait)(workqueue *wq, item *it);
	} waiters[] = {
		{"flush_workqueue", [](workqueue *wq, item *) { flush_workqueue(wq); }},
		{"flush_work", [](workqueue *, item *it) { (void)flush_work(&it->work); }},
		{"cancel_work_sync", [](workqueue *, item *it) { (void)cancel_work_sync(&it->work); }},
	};
	workqueue *wq = create_workqueue("mtw");
	ASSERT_NE(wq, nullptr);
	for (const waiter &w : waiters) {
		SCOPED_TRACE(w.name);
		item it;
		INIT_WORK(&it.work, run_item);
		it.spin = 100;
		std::atomic<bool> early{false}, waiting{false};
		it.gate = &waiting;
		hostmt::run(kCpus, [&](unsigned i) {
			if (i == 1) {
				ASSERT_TRUE(queue_work_on(0, wq, &it.work));
				for (long t = 0; !it.running && t < 100000000; t++)
					std::this_thread::yield();
				waiting = true;
				w.wait(wq, &it);
				early = it.running || it.runs.load() != 1;
			} else if (i == 0) {
				// Keeps processor 0 busy with a second task, so the item
				// hands it over while it runs.
				for (int t = 0; t < 100; t++)
					hostmt::yield();
			}
		});
		EXPECT_FALSE(early);
		EXPECT_EQ(it.runs.load(), 1);
	}
	destroy_workqueue(wq);
}

// Tasks on every processor queue an item to some processor and often
// cancel it at once: once cancel_work_sync returns, the item neither
// runs nor is pending, and it never runs again until queued again.
TEST_F(WorkqueueMt, CancelLeavesNothingRunningOrPending)
{
	workqueue *wq = create_workqueue("mtc");
	ASSERT_NE(wq, nullptr);
	std::atomic<int> bad{0}, cancelled{0};
	hostmt::run(kCpus, [&](unsigned i) {
		item it;
		INIT_WORK(&it.work, run_item);
		it.spin = 3;
		int queued = 0;
		for (int r = 0; r < 1500; r++) {
			if (queue_work_on((int)((i + r) % kCpus), wq, &it.work))
				queued++;
			if (r % 3 == 2) {
				flush_work(&it.work);
				continue;
			}
			int before_cancel = it.runs.load();
			if (cancel_work_sync(&it.work)) {
				cancelled++;
				queued--;
				if (it.runs.load() != before_cancel)
					bad++;	/* taken off the list, yet it ran */
			}
			if (it.running || work_pending(&it.work))
				bad++;
		}
		flush_workqueue(wq);
		if (it.runs.load() != queued)
			bad++;
	});
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(cancelled.load(), 0);
	destroy_workqueue(wq);
}

// schedule_on_each_cpu from two processors at once: the function runs on
// every processor for each call, in that processor's "events" worker.
TEST_F(WorkqueueMt, ScheduleOnEachCpuReachesEveryProcessor)
{
	static std::atomic<int> hits[kCpus];
	static std::atomic<int> wrong_thread;
	for (auto &h : hits)
		h = 0;
	wrong_thread = 0;
	std::atomic<int> errors{0};
	hostmt::run(2, [&](unsigned) {
		for (int r = 0; r < 20; r++)
			errors += schedule_on_each_cpu([](work_item *) {
				int cpu = smp_processor_id();
				hits[cpu]++;
				if (std::string(current->comm) != "events/" + std::to_string(cpu))
					wrong_thread++;
			}) != 0;
	});
	EXPECT_EQ(errors.load(), 0);
	EXPECT_EQ(wrong_thread.load(), 0);
	for (auto &h : hits)
		EXPECT_EQ(h.load(), 40);
}
}  // namespace
