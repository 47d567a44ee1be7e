// The checked spinlock, rwlock and list operations and their one-time
// reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "vorix/list.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

// Threads stand in for processors: each has its own task and processor number, which the lock code
// reads through get_current and raw_smp_processor_id. A failed check writes a report to the host
// log and clears debug_locks, after which further failures stay silent until a test sets it to 1
// again. host_log_take returns the log and empties it, so each expectation covers what was written
// since the previous take.
static thread_local task_struct this_task = [] {
	task_struct t{};
	std::strcpy(t.comm, "tester");
	t.pid = 42;
	return t;
}();
// A new thread starts as processor 0 like the main one, so the helpers that play another processor
// set this before they touch a lock.
static thread_local int this_cpu = 0;

extern "C" {
extern int oops_in_progress;
extern unsigned long loops_per_jiffy;
task_struct *get_current(void) { return &this_task; }
int raw_smp_processor_id(void) { return this_cpu; }
}
static std::atomic<int> klogd_wakes;
extern "C" void wake_up_klogd(void) { klogd_wakes++; }

namespace {

class LockDebug : public ::testing::Test {
protected:
	// Reports leave debug_locks at 0 and oops_in_progress raised, so both are put back, and text
	// left by an earlier test is thrown away.
	void SetUp() override
	{
		debug_locks = 1;
		debug_locks_silent = 0;
		oops_in_progress = 0;
		host_log_take();
	}
};

TEST_F(LockDebug, ReleasingAFreeLockReportsOnceThenDebuggingIsOff)
{
	spinlock_t l;
	spin_lock_init(&l);
	do_raw_spin_unlock(&l);
	std::string log = host_log_take();
	EXPECT_NE(log.find("BUG: spinlock already unlocked on CPU#0, tester/42\n"), std::string::npos)
		<< log;
	// The magic is intact and no owner is recorded, so the report is about the state of the lock
	// and not about a damaged one.
	EXPECT_NE(log.find(".magic: dead4ead, .owner: <none>/-1, .owner_cpu: -1"), std::string::npos)
		<< log;
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(oops_in_progress, 1);

	// The same mistake again, now with debug_locks at 0, leaves no text.
	do_raw_spin_unlock(&l);
	EXPECT_EQ(host_log_take(), "");
}

TEST_F(LockDebug, WrongOwnerIsTheOnlyReportForAForeignRelease)
{
	spinlock_t l;
	spin_lock_init(&l);
	std::thread([&] {
		this_cpu = 1;
		do_raw_spin_lock(&l);
	}).join();
	// Both the owner and the processor differ here, 1 against 0. The owner is reported first and
	// that turns debugging off, so the processor mismatch adds nothing, and the lock is still
	// released.
	do_raw_spin_unlock(&l);
	std::string log = host_log_take();
	EXPECT_NE(log.find("BUG: spinlock wrong owner on CPU#0, tester/42"), std::string::npos) << log;
	EXPECT_EQ(log.find("wrong CPU"), std::string::npos) << log;
	EXPECT_FALSE(spin_is_locked(&l));
}

TEST_F(LockDebug, BadMagicAndSilentMode)
{
	spinlock_t l;
	spin_lock_init(&l);
	l.magic = 0x1234;
	// Silent mode suppresses the text and leaves oops_in_progress alone, yet the failed check
	// still turns debugging off.
	debug_locks_silent = 1;
	do_raw_spin_lock(&l);
	EXPECT_EQ(host_log_take(), "");
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(oops_in_progress, 0);
	do_raw_spin_unlock(&l);
}

TEST_F(LockDebug, TicketsAndTrylock)
{
	spinlock_t l;
	spin_lock_init(&l);
	EXPECT_EQ(do_raw_spin_trylock(&l), 1);
	EXPECT_TRUE(spin_is_locked(&l));
	// A try on a held lock simply fails, even for the holder itself, and leaves no report.
	EXPECT_EQ(do_raw_spin_trylock(&l), 0);
	do_raw_spin_unlock(&l);
	EXPECT_FALSE(spin_is_locked(&l));
	// Many rounds wrap both ticket bytes.
	for (int i = 0; i < 600; i++) {
		// A byte wraps after 256 tickets, so 600 rounds pass zero twice. The lock must still read
		// as free whenever the two bytes are equal.
		do_raw_spin_lock(&l);
		do_raw_spin_unlock(&l);
	}
	EXPECT_FALSE(spin_is_locked(&l));
	EXPECT_EQ(host_log_take(), "");
}

// The entry points' unchecked fast paths hand a lock that fails a check to
// the checked path: the same reports, the lock still taken or released,
// the interrupt flag as the form names.
TEST_F(LockDebug, EntryPointsFallBackToTheCheckedPath)
{
	// Interrupts start enabled, so the saved flags carry the bit and the restore has to turn them
	// on again.
	host_eflags = X86_EFLAGS_IF;
	spinlock_t l;
	spin_lock_init(&l);
	// Two acquisitions a round make 600 tickets, enough to wrap the bytes on the fast paths as
	// well.
	for (int i = 0; i < 300; i++) {
		unsigned long flags = _raw_spin_lock_irqsave(&l);
		EXPECT_TRUE(flags & X86_EFLAGS_IF);
		EXPECT_TRUE(irqs_disabled());
		EXPECT_TRUE(spin_is_locked(&l));
		_raw_spin_unlock_irqrestore(&l, flags);
		EXPECT_FALSE(irqs_disabled());
		_raw_spin_lock(&l);
		_raw_spin_unlock(&l);
	}
	EXPECT_FALSE(spin_is_locked(&l));
	EXPECT_EQ(host_log_take(), "");

	// Held by another processor's task, released here: reported once.
	std::thread([&] {
		this_cpu = 1;
		_raw_spin_lock(&l);
	}).join();
	// The lock was taken on another thread, so there are no saved flags to use. They are made by
	// hand, and interrupts are turned off first so that the restore has a visible effect.
	unsigned long flags = X86_EFLAGS_IF;
	native_irq_disable();
	_raw_spin_unlock_irqrestore(&l, flags);
	std::string log = host_log_take();
	EXPECT_NE(log.find("BUG: spinlock wrong owner on CPU#0, tester/42"), std::string::npos) << log;
	EXPECT_FALSE(spin_is_locked(&l));
	EXPECT_FALSE(irqs_disabled());

	// The wrong-owner report cleared this; without setting it again the bad magic would go
	// unreported.
	debug_locks = 1;
	l.magic = 0x1234;
	flags = _raw_spin_lock_irqsave(&l);
	EXPECT_NE(host_log_take().find("BUG: spinlock bad magic on CPU#0, tester/42"), std::string::npos);
	EXPECT_TRUE(spin_is_locked(&l));
	// The owner is recorded even though the check failed, so the lock's state matches its holder.
	EXPECT_EQ(l.owner, &this_task);
	_raw_spin_unlock_irqrestore(&l, flags);
	EXPECT_FALSE(spin_is_locked(&l));
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(LockDebug, LockupIsReportedOnceAndTheWaiterStillGetsTheLock)
{
	// The value is global, so it is put back at the end for the other tests.
	unsigned long saved = loops_per_jiffy;
	loops_per_jiffy = 10;	/* a "second" of 10000 tries */
	spinlock_t l;
	spin_lock_init(&l);
	std::atomic<bool> held{false}, release{false};
	std::thread holder([&] {
		this_cpu = 1;
		std::strcpy(this_task.comm, "holder");
		this_task.pid = 7;
		do_raw_spin_lock(&l);
		held = true;
		while (!release)
			std::this_thread::yield();
		do_raw_spin_unlock(&l);
	});
	while (!held)
		std::this_thread::yield();
	// The main thread is about to spin in do_raw_spin_lock and cannot set the flag itself. The 200
	// ms are there to outlast the shortened count of tries, so that the lockup report comes before
	// the release.
	std::thread releaser([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		release = true;
	});
	do_raw_spin_lock(&l);
	holder.join();
	releaser.join();
	std::string log = host_log_take();
	size_t first = log.find("BUG: spinlock lockup on CPU#0, tester/42, ");
	EXPECT_NE(first, std::string::npos) << log;
	// Searching from one past the first match finds a second report if there is one.
	EXPECT_EQ(log.find("BUG: spinlock lockup", first + 1), std::string::npos);
	do_raw_spin_unlock(&l);
	loops_per_jiffy = saved;
}

// A processor that calibrates its delay loop may leave loops_per_jiffy 0
// for a while; a waiter must still take the lock once it is free.
TEST_F(LockDebug, WaiterTakesTheLockWhileLoopsPerJiffyIsZero)
{
	unsigned long saved = loops_per_jiffy;
	loops_per_jiffy = 0;
	spinlock_t l;
	spin_lock_init(&l);
	std::atomic<bool> held{false}, got{false};
	std::thread holder([&] {
		this_cpu = 1;
		// Held for 50 ms after the flag is up, to give the waiter time to start spinning with a
		// zero count of tries.
		do_raw_spin_lock(&l);
		held = true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		do_raw_spin_unlock(&l);
	});
	while (!held)
		std::this_thread::yield();
	std::thread waiter([&] {
		this_cpu = 2;
		do_raw_spin_lock(&l);
		got = true;
		do_raw_spin_unlock(&l);
	});
	holder.join();
	waiter.join();
	EXPECT_TRUE(got);
	EXPECT_FALSE(spin_is_locked(&l));
	// The log is emptied without a check: whether the wait left a report does not matter here,
	// only that the lock was obtained.
	host_log_take();
	loops_per_jiffy = saved;
}

TEST_F(LockDebug, RwlockCounts)
{
	rwlock_t l;
	rwlock_init(&l);
	// The count starts at 0x1000000. Each reader takes 1, so two leave 0xfffffe, and a writer
	// takes the whole amount and leaves 0.
	EXPECT_EQ(l.lock, 0x1000000);
	EXPECT_EQ(do_raw_read_trylock(&l), 1);
	EXPECT_EQ(do_raw_read_trylock(&l), 1);
	// The failed try must give back what it took, or the write lock would still be refused after
	// both readers have left.
	EXPECT_EQ(do_raw_write_trylock(&l), 0);
	do_raw_read_unlock(&l);
	do_raw_read_unlock(&l);
	EXPECT_EQ(do_raw_write_trylock(&l), 1);
	EXPECT_EQ(do_raw_read_trylock(&l), 0);
	EXPECT_EQ(l.lock, 0);
	do_raw_write_unlock(&l);
	EXPECT_EQ(l.lock, 0x1000000);
	EXPECT_EQ(host_log_take(), "");

	// Nobody holds the lock, so the caller is not its recorded owner, and that is the report
	// given.
	do_raw_write_unlock(&l);
	EXPECT_NE(host_log_take().find("BUG: rwlock wrong owner on CPU#0, tester/42, "),
		  std::string::npos);
}

TEST_F(LockDebug, ListCorruptionWarnsAndStillLinks)
{
	LIST_HEAD(head);
	list_head a, b;
	list_add(&a, &head);
	EXPECT_EQ(host_log_take(), "");
	head.prev = &b;	/* next->prev disagrees */
	// The tail insert takes its predecessor from head.prev, which is now b itself and not a. The
	// mismatch is reported and b is linked all the same.
	list_add_tail(&b, &head);
	std::string log = host_log_take();
	EXPECT_NE(log.find("list_add corruption. prev->next should be next"), std::string::npos) << log;
	EXPECT_EQ(head.prev, &b);

	list_head x, y, z;
	// Starts a fresh ring, since the one above was damaged on purpose.
	INIT_LIST_HEAD(&head);
	list_add_tail(&x, &head);
	list_add_tail(&y, &head);
	list_add_tail(&z, &head);
	list_del(&y);
	EXPECT_EQ(host_log_take(), "");
	// Removed entries get poison pointers, so later use of a stale link does not quietly walk the
	// list.
	EXPECT_EQ(y.next, LIST_POISON1);
	EXPECT_EQ(y.prev, LIST_POISON2);
	EXPECT_EQ(x.next, &z);
	EXPECT_EQ(z.prev, &x);

	z.prev = &head;	/* x's successor no longer points back at it */
	// The neighbours are joined in spite of the report, so head leads to z.
	list_del(&x);
	log = host_log_take();
	EXPECT_NE(log.find("list_del corruption. next->prev should be"), std::string::npos) << log;
	EXPECT_EQ(head.next, &z);
	EXPECT_EQ(x.next, LIST_POISON1) << "poisoned after a corrupt removal too";
	EXPECT_EQ(x.prev, LIST_POISON2);
}

// The first report makes the console show everything, unless it was
// silenced; leaving the last nested error report wakes the log reader.
TEST_F(LockDebug, ErrorReportModeAndTheConsoleLevel)
{
	console_loglevel = 4;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(console_loglevel, 15);
	// debug_locks_off returns 1 only when it is the call that turns debugging off, so it is
	// switched on again for the second try.
	debug_locks = 1;
	console_loglevel = 0;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(console_loglevel, 0);
	console_loglevel = 7;

	oops_in_progress = 0;
	klogd_wakes = 0;
	// The depth goes 1, 2, 1, 0, and only the step to 0 wakes the log reader.
	bust_spinlocks(1);
	bust_spinlocks(1);
	bust_spinlocks(0);
	EXPECT_EQ(klogd_wakes, 0);
	EXPECT_EQ(oops_in_progress, 1);
	bust_spinlocks(0);
	EXPECT_EQ(klogd_wakes, 1);
	EXPECT_EQ(oops_in_progress, 0);
}

// Processors oopsing at once raise and drop the oops count together:
// none of the changes is lost.
TEST_F(LockDebug, OopsCountSurvivesProcessorsBustingAtOnce)
{
	constexpr int kThreads = 4, kRounds = 1000000;
	std::atomic<int> ready{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([t, &ready] {
			this_cpu = t;
			ready++;
			// All threads start together, so that their changes to the count overlap.
			while (ready < kThreads)
				std::this_thread::yield();
			for (int i = 0; i < kRounds; i++) {
				bust_spinlocks(1);
				bust_spinlocks(0);
			}
		});
	for (auto &th : threads)
		th.join();
	// Each thread raises and drops the count a million times, so a single lost update would leave
	// it off zero.
	EXPECT_EQ(oops_in_progress, 0);
}

} // namespace
