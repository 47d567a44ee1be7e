// Wait queues, completions and bit locks with real threads as processors:
// a waker on one processor races a waiter that prepares to sleep on
// another, and no wake-up may be lost (a lost one leaves a task asleep,
// which ends the program with its name).
#include <gtest/gtest.h>

#include <atomic>

#include "host_mt.h"
#include "vorix/bitops.h"
#include "vorix/completion.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

namespace {
constexpr unsigned kCpus = 4;

class WaitMt : public ::testing::Test {
protected:
	void SetUp() override { hostmt::boot(kCpus); }
};

// Pairs of tasks hand a turn back and forth; the partners sit on
// different processors, and with eight tasks on four processors each
// processor also has another pair's task to run while one sleeps.
TEST_F(WaitMt, WaitEventPingPongLosesNoWakeUp)
{
	constexpr unsigned kTasks = 2 * kCpus;
	constexpr int kRounds = 500;
	struct pair {
		wait_queue_head_t wq;
		std::atomic<int> turn{0};
		int hits[2] = {0, 0};
	} pairs[kTasks / 2];
	for (auto &p : pairs)
		init_waitqueue_head(&p.wq);
	hostmt::run(kTasks, [&](unsigned i) {
		pair &p = pairs[i / 2];
		int me = (int)(i & 1);
		for (int r = 0; r < kRounds; r++) {
			wait_event(p.wq, p.turn.load() == me);
			p.hits[me]++;
			p.turn.store(!me);
			wake_up(&p.wq);
		}
	});
	for (auto &p : pairs) {
		EXPECT_EQ(p.hits[0], kRounds);
		EXPECT_EQ(p.hits[1], kRounds);
		EXPECT_FALSE(waitqueue_active(&p.wq));
	}
}

// Exclusive waiters: each wake-up must reach a waiter that can take the
// item. The producers wait, without waking anyone, until every item was
// taken, so an item left while all consumers sleep is a lost wake-up.
TEST_F(WaitMt, ExclusiveWakeUpsReachAConsumer)
{
	constexpr unsigned kProducers = 2, kConsumers = 6;
	constexpr int kItems = 3000;	/* per producer */
	spinlock_t lock;
	spin_lock_init(&lock);
	wait_queue_head_t items_wq, drained_wq;
	init_waitqueue_head(&items_wq);
	init_waitqueue_head(&drained_wq);
	long queued = 0, taken = 0;
	std::atomic<bool> stop{false};
	std::atomic<long> per_consumer[kConsumers] = {};
	hostmt::run(kProducers + kConsumers, [&](unsigned i) {
		if (i < kProducers) {
			for (int n = 0; n < kItems; n++) {
				spin_lock(&lock);
				queued++;
				spin_unlock(&lock);
				wake_up(&items_wq);
				if (n % 100 == 0)
					hostmt::yield();
			}
			wait_event(drained_wq, ({
				spin_lock(&lock);
				bool all = taken == (long)kProducers * kItems;
				spin_unlock(&lock);
				all;
			}));
			stop = true;
			wake_up_all(&items_wq);
			return;
		}
		DEFINE_WAIT(wait);
		for (;;) {
			prepare_to_wait_exclusive(&items_wq, &wait, TASK_UNINTERRUPTIBLE);
			spin_lock(&lock);
			bool have = queued > 0;
			if (have) {
				queued--;
				taken++;
			}
			bool done = taken == (long)kProducers * kItems;
			spin_unlock(&lock);
			if (have) {
				finish_wait(&items_wq, &wait);
				per_consumer[i - kProducers]++;
				if (done)
					wake_up_all(&drained_wq);
				continue;
			}
			if (stop)
				break;
			schedule();
		}
		finish_wait(&items_wq, &wait);
	});
	EXPECT_EQ(queued, 0);
	EXPECT_EQ(taken, (long)kProducers * kItems);
	long sum = 0;
	for (auto &c : per_consumer)
		sum += c.load();
	EXPECT_EQ(sum, taken);
}

TEST_F(WaitMt, CompletionsAcrossProcessors)
{
	// Round trips between two processors, then one completion that
	// releases every waiter at once.
	completion ping, pong, all;
	init_completion(&ping);
	init_completion(&pong);
	init_completion(&all);
	constexpr int kRounds = 500;
	std::atomic<int> released{0};
	hostmt::run(2 + 5, [&](unsigned i) {
		if (i == 0) {
			for (int r = 0; r < kRounds; r++) {
				complete(&ping);
				wait_for_completion(&pong);
			}
			complete_all(&all);
		} else if (i == 1) {
			for (int r = 0; r < kRounds; r++) {
				wait_for_completion(&ping);
				complete(&pong);
			}
		} else {
			wait_for_completion(&all);
			released++;
		}
	});
	EXPECT_EQ(released.load(), 5);
	EXPECT_FALSE(try_wait_for_completion(&ping));
	EXPECT_FALSE(try_wait_for_completion(&pong));
	EXPECT_TRUE(completion_done(&all));
}

int sleep_for_bit(void *)
{
	schedule();
	return 0;
}

// A bit used as a sleeping lock: waiters queue exclusively and each
// release wakes one.
TEST_F(WaitMt, BitLockExcludesAndWakesTheNextWaiter)
{
	unsigned long word = 0;
	long count = 0;
	std::atomic<int> inside{0}, overlaps{0};
	constexpr int kRounds = 2000;
	hostmt::run(2 * kCpus, [&](unsigned i) {
		for (int r = 0; r < kRounds; r++) {
			if (test_and_set_bit(3, &word))
				(void)out_of_line_wait_on_bit_lock(&word, 3, sleep_for_bit, TASK_UNINTERRUPTIBLE);
			if (inside.fetch_add(1))
				overlaps++;
			count++;
			if (r % 50 == 0)
				hostmt::yield();
			inside.fetch_sub(1);
			clear_bit(3, &word);
			smp_mb();
			wake_up_bit(&word, 3);
		}
	});
	EXPECT_EQ(count, 2L * kCpus * kRounds);
	EXPECT_EQ(overlaps.load(), 0);
	EXPECT_EQ(word, 0UL);
}
}  // namespace
