// Locks with real threads as processors: per-processor areas, mutual
// exclusion of spinlocks and rwlocks, and mutexes and rwsems with more
// tasks than processors, so that waiters sleep and must be woken.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "asm/processor.h"
#include "host_mt.h"
#include "vorix/mutex.h"
#include "vorix/percpu.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

// hostmt::boot sets up four processors and hostmt::run runs a body as several tasks on them. The
// bodies do not use gtest checks; they count violations in atomics, which the test's own thread
// compares with zero after run returns. Totals kept in plain variables are checked too, so an
// update lost to a broken lock shows even where no overlap was seen. The initial 7 is what each
// processor should find in its own copy of this variable.
DEFINE_PER_CPU(long, mt_slot) = 7;

namespace {
constexpr unsigned kCpus = 4;

class LocksMt : public ::testing::Test {
protected:
	void SetUp() override { hostmt::boot(kCpus); }
};

TEST_F(LocksMt, EveryThreadIsItsOwnProcessorAndTask)
{
	std::atomic<int> wrong{0};
	task_struct *tasks[kCpus];
	hostmt::run(kCpus, [&](unsigned i) {
		int cpu = smp_processor_id();
		// There are as many tasks as processors here, so task i is expected on processor i, with
		// nothing disabled at the start.
		if (cpu != (int)i || percpu_read(mt_slot) != 7 || preempt_count() != 0 || irqs_disabled())
			wrong++;
		// A different value for each processor, so a write that landed in another's area would
		// show in the read below.
		percpu_write(mt_slot, 100 + cpu);
		preempt_disable();
		local_irq_disable();
		tasks[i] = current;
		// Gives the other threads a chance to write their slots before this one reads its own
		// back.
		hostmt::yield();
		if (percpu_read(mt_slot) != 100 + cpu || &per_cpu(mt_slot, cpu) != &percpu_read(mt_slot))
			wrong++;
		local_irq_enable();
		preempt_enable();
	});
	EXPECT_EQ(wrong.load(), 0);
	std::set<task_struct *> distinct(tasks, tasks + kCpus);
	EXPECT_EQ(distinct.size(), kCpus);
	// The test's own thread has a task too, and none of the workers may share it.
	EXPECT_EQ(distinct.count(current), 0u);
	for (unsigned c = 0; c < kCpus; c++)
		EXPECT_EQ(per_cpu(mt_slot, c), 100 + (long)c);
	EXPECT_EQ(percpu_read(mt_slot), 100);	/* the test's thread runs on processor 0 */
	EXPECT_EQ(smp_processor_id(), 0);
}

// A non-atomic counter bumped under the lock, and a count of holders that
// must never exceed one.
struct guarded {
	// Plain on purpose: two holders at once can read the same value and lose one of the
	// increments.
	long count = 0;
	std::atomic<int> inside{0};
	std::atomic<int> overlaps{0};
	void enter()
	{
		// fetch_add returns the value before the add, so anything but 0 means another task is
		// already inside.
		if (inside.fetch_add(1) != 0)
			overlaps++;
		long v = count;
		// The empty asm keeps the compiler from dropping the loop, which widens the gap between
		// reading and writing count.
		for (int i = 0; i < 20; i++)
			__asm__ __volatile__("" ::: "memory");
		count = v + 1;
		inside.fetch_sub(1);
	}
};

TEST_F(LocksMt, SpinAndRwlockFormsExcludeEachOther)
{
	constexpr int kRounds = 20000;
	// One signature for all forms lets a single loop drive them; each form ignores the arguments
	// it has no use for.
	struct form {
		const char *name;
		void (*lock)(spinlock_t *, rwlock_t *, unsigned long *);
		void (*unlock)(spinlock_t *, rwlock_t *, unsigned long);
		bool irqs_off;
	} forms[] = {
		{"spin_lock", [](spinlock_t *s, rwlock_t *, unsigned long *) { spin_lock(s); },
		 [](spinlock_t *s, rwlock_t *, unsigned long) { spin_unlock(s); }, false},
		{"spin_lock_irqsave",
		 [](spinlock_t *s, rwlock_t *, unsigned long *f) { spin_lock_irqsave(s, *f); },
		 [](spinlock_t *s, rwlock_t *, unsigned long f) { spin_unlock_irqrestore(s, f); }, true},
		{"spin_lock_bh", [](spinlock_t *s, rwlock_t *, unsigned long *) { spin_lock_bh(s); },
		 [](spinlock_t *s, rwlock_t *, unsigned long) { spin_unlock_bh(s); }, false},
		{"spin_trylock", [](spinlock_t *s, rwlock_t *, unsigned long *) { while (!spin_trylock(s)) cpu_relax(); },
		 [](spinlock_t *s, rwlock_t *, unsigned long) { spin_unlock(s); }, false},
		{"write_lock_irq", [](spinlock_t *, rwlock_t *rw, unsigned long *) { write_lock_irq(rw); },
		 [](spinlock_t *, rwlock_t *rw, unsigned long) { write_unlock_irq(rw); }, true},
	};
	for (const form &f : forms) {
		SCOPED_TRACE(f.name);
		spinlock_t s;
		rwlock_t rw;
		spin_lock_init(&s);
		rwlock_init(&rw);
		guarded g;
		std::atomic<int> bad_state{0};
		hostmt::run(kCpus, [&](unsigned) {
			for (int r = 0; r < kRounds; r++) {
				unsigned long flags = 0;
				f.lock(&s, &rw, &flags);
				// Checked while the lock is held: interrupts must be off just for the forms that
				// promise it.
				if (irqs_disabled() != f.irqs_off)
					bad_state++;
				g.enter();
				f.unlock(&s, &rw, flags);
			}
			if (irqs_disabled() || preempt_count() != 0)
				bad_state++;
		});
		// 4 processors by 20000 rounds, 80000 in all.
		EXPECT_EQ(g.count, (long)kCpus * kRounds);
		EXPECT_EQ(g.overlaps.load(), 0);
		EXPECT_EQ(bad_state.load(), 0);
		EXPECT_FALSE(spin_is_locked(&s));
		EXPECT_EQ(rw.lock, RW_LOCK_BIAS);
	}
}

TEST_F(LocksMt, RwlockReadersNeverMeetAWriter)
{
	rwlock_t rw;
	rwlock_init(&rw);
	std::atomic<int> readers{0}, writers{0}, clashes{0};
	long value = 0;
	hostmt::run(kCpus, [&](unsigned i) {
		for (int r = 0; r < 20000; r++) {
			// Processor 0 always writes, and the others write in one round of eight. That gives
			// 20000 + 3 * 2500 = 27500 increments.
			if (i == 0 || r % 8 == 0) {
				write_lock(&rw);
				// Each side raises its own counter before it looks at the other's, so whichever of
				// two overlapping holders comes second sees the first.
				if (writers.fetch_add(1) || readers.load())
					clashes++;
				value++;
				writers.fetch_sub(1);
				write_unlock(&rw);
			} else {
				read_lock(&rw);
				readers++;
				if (writers.load())
					clashes++;
				readers--;
				read_unlock(&rw);
			}
		}
	});
	EXPECT_EQ(clashes.load(), 0);
	EXPECT_EQ(value, 20000 + (long)(kCpus - 1) * (20000 / 8));
}

// Twice as many tasks as processors: a waiter on a held mutex sleeps and
// its processor runs the other task, possibly the holder. Releases that
// leave the wake-up for later let other lockers in first; the waiter
// must still be woken by one of them.
TEST_F(LocksMt, MutexWaitersSleepAndAreAllWoken)
{
	struct form {
		const char *name;
		void (*unlock)(mutex *);
	} forms[] = {
		{"mutex_unlock", mutex_unlock},
		{"mutex_unlock_nowake", [](mutex *m) {
			 // A nonzero result means that a waiter still has to be woken, and that duty passes to
			 // the caller. The yield leaves a gap in which other tasks can take the free mutex.
			 if (mutex_unlock_nowake(m)) {
				 hostmt::yield();
				 mutex_wake_waiter(m);
			 }
		 }},
	};
	for (const form &f : forms) {
		SCOPED_TRACE(f.name);
		DEFINE_MUTEX(m);
		guarded g;
		constexpr int kRounds = 3000;
		hostmt::run(2 * kCpus, [&](unsigned) {
			for (int r = 0; r < kRounds; r++) {
				// One round in sixteen tries first and falls back to the sleeping lock, so trylock
				// also competes with queued waiters.
				if (r % 16 != 0 || !mutex_trylock(&m))
					mutex_lock(&m);
				g.enter();
				if (r % 64 == 0)
					hostmt::yield();	/* holder gives its processor away */
				// Even rounds use the plain unlock, so in the second form both kinds of release
				// are mixed on one mutex.
				if (r % 2)
					f.unlock(&m);
				else
					mutex_unlock(&m);
			}
		});
		EXPECT_EQ(g.count, 2L * kCpus * kRounds);
		EXPECT_EQ(g.overlaps.load(), 0);
		EXPECT_FALSE(mutex_is_locked(&m));
		// A waiter left on the list would be a task that was never taken off after its wake-up.
		EXPECT_TRUE(list_empty(&m.wait_list));
	}
}

TEST_F(LocksMt, RwsemWritersExcludeAndReadersShare)
{
	rw_semaphore sem;
	init_rwsem(&sem);
	std::atomic<int> readers{0}, writers{0}, clashes{0};
	long value = 0;
	constexpr int kRounds = 500;
	hostmt::run(2 * kCpus, [&](unsigned i) {
		for (int r = 0; r < kRounds; r++) {
			// Tasks 0, 3 and 6 always write, the other five in one round of ten: 3 * 500 + 5 * 50
			// = 1750 writes.
			bool write = (i % 3 == 0) || r % 10 == 0;
			if (write) {
				down_write(&sem);
				if (writers.fetch_add(1) || readers.load())
					clashes++;
				value++;
				if (r % 50 == 0) {
					// Readers may join once it is downgraded.
					writers.fetch_sub(1);
					// The task changes from writer to reader in the counters before the downgrade.
					// Done afterwards, a reader let in by it could still see a writer and count a
					// false clash.
					readers++;
					downgrade_write(&sem);
					hostmt::yield();
					readers--;
					up_read(&sem);
					// The semaphore was already released as a reader, so the up_write below must
					// be skipped.
					continue;
				}
				writers.fetch_sub(1);
				up_write(&sem);
			} else {
				down_read(&sem);
				readers++;
				if (writers.load())
					clashes++;
				if (r % 32 == 0)
					hostmt::yield();
				readers--;
				up_read(&sem);
			}
		}
	});
	long expect = 0;
	for (unsigned i = 0; i < 2 * kCpus; i++)
		for (int r = 0; r < kRounds; r++)
			expect += (i % 3 == 0) || r % 10 == 0;
	EXPECT_EQ(value, expect);
	EXPECT_EQ(clashes.load(), 0);
	EXPECT_FALSE(rwsem_is_locked(&sem));
}
}  // namespace
