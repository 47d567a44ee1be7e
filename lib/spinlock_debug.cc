// Checked spinlock and reader/writer spinlock operations: every lock
// carries a magic and its owner, and misuse is reported once per boot.
#include "asm/processor.h"
#include "vorix/atomic.h"
#include "vorix/console.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/spinlock_debug.h"

#if defined(__clang__)
// The primitives themselves: they take and drop what their callers'
// contracts name, which the analysis cannot follow inside them.
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

extern "C" {
// Stays 1 until the first report; debug_locks_off clears it and nothing here sets it again.
int debug_locks = 1;
int debug_locks_silent;
extern unsigned long loops_per_jiffy;
void __delay(unsigned long loops);
void dump_stack(void);
void trigger_all_cpu_backtrace(void);
void wake_up_klogd(void);
}

// Returns 1 to the single caller that should print. The atomic exchange lets just one of several
// racing processors see the old 1. With debug_locks_silent set, checking is still switched off but
// the result is 0, so nothing is printed.
extern "C" int debug_locks_off(void)
{
	if (__atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST) && !debug_locks_silent) {
		__atomic_store_n(&oops_in_progress, 1, __ATOMIC_RELAXED);
		// A log level of 0 is left as it is; any other is raised so that the report reaches the
		// console.
		if (console_loglevel)
			console_loglevel = 15;
		return 1;
	}
	return 0;
}

extern "C" void __raw_spin_lock_init(raw_spinlock_t *lock, const char *name, void *key)
{
	lock->slock = 0;
	lock->magic = SPINLOCK_MAGIC;
	lock->owner = SPINLOCK_OWNER_INIT;
	lock->owner_cpu = -1;
}

extern "C" void __rwlock_init(raw_rwlock_t *lock, const char *name, void *key)
{
	lock->lock = RW_LOCK_BIAS;
	lock->magic = RWLOCK_MAGIC;
	lock->owner = SPINLOCK_OWNER_INIT;
	lock->owner_cpu = -1;
}

static void spin_dump(raw_spinlock_t *lock, const char *msg)
{
	task_struct *owner = nullptr;
	if (lock->owner && lock->owner != SPINLOCK_OWNER_INIT)
		owner = (task_struct *)lock->owner;
	printk(KERN_EMERG "BUG: spinlock %s on CPU#%d, %s/%d\n", msg, raw_smp_processor_id(),
	       current->comm, current->pid);
	printk(KERN_EMERG " lock: %p, .magic: %08x, .owner: %s/%d, .owner_cpu: %d\n", (void *)lock,
	       lock->magic, owner ? owner->comm : "<none>", owner ? owner->pid : -1,
	       lock->owner_cpu);
	dump_stack();
}

extern "C" void spin_bug(raw_spinlock_t *lock, const char *msg)
{
	if (!debug_locks_off())
		return;
	spin_dump(lock, msg);
}

// About a second of tries. The shared value may still be 0 (or stale)
// while a processor calibrates; a round of no tries would spin without
// ever taking the lock, so 0 counts as the value start-up begins with.
static u64 lockup_loops(void)
{
	unsigned long lpj = READ_ONCE(loops_per_jiffy);
	if (!lpj)
		lpj = 1UL << 12;
	return (u64)lpj * 1000;
}

// Takes the lock by repeated tries and returns only once it is held. If a full round of tries
// fails, it reports the lockup with backtraces of all processors, then keeps trying; later rounds
// print nothing. The report does not go through debug_locks_off, so checking stays on.
extern "C" void __spin_lock_debug(raw_spinlock_t *lock)
{
	bool print_once = true;

	for (;;) {
		// Read again for each round, so a value calibrated in the meantime takes effect.
		u64 loops = lockup_loops();
		for (u64 i = 0; i < loops; i++) {
			if (ticket_trylock(lock))
				return;
			__delay(1);
		}
		if (print_once) {
			print_once = false;
			printk(KERN_EMERG "BUG: spinlock lockup on CPU#%d, %s/%d, %p\n",
			       raw_smp_processor_id(), current->comm, current->pid, (void *)lock);
			dump_stack();
			trigger_all_cpu_backtrace();
		}
	}
}

extern "C" void do_raw_spin_lock(raw_spinlock_t *lock) { __do_raw_spin_lock(lock); }
extern "C" int do_raw_spin_trylock(raw_spinlock_t *lock) { return __do_raw_spin_trylock(lock); }
extern "C" void do_raw_spin_unlock(raw_spinlock_t *lock) { __do_raw_spin_unlock(lock); }

// Has no caller when VORIX_BENCH_NO_CHECKS empties RWLOCK_BUG_ON, hence the attribute.
[[maybe_unused]] static void rwlock_bug(raw_rwlock_t *lock, const char *msg)
{
	if (!debug_locks_off())
		return;
	printk(KERN_EMERG "BUG: rwlock %s on CPU#%d, %s/%d, %p\n", msg, raw_smp_processor_id(),
	       current->comm, current->pid, (void *)lock);
	dump_stack();
}

#ifdef VORIX_BENCH_NO_CHECKS
// The condition is not evaluated in this form, so it must not have side effects that callers need.
#define RWLOCK_BUG_ON(cond, lock, msg) \
	do {                           \
	} while (0)
#else
#define RWLOCK_BUG_ON(cond, lock, msg) \
	do {                           \
		if (unlikely(cond))    \
			rwlock_bug(lock, msg); \
	} while (0)
#endif

// The counter is RW_LOCK_BIAS when free; each reader takes 1 and a writer takes the whole bias.
// Two readers leave RW_LOCK_BIAS - 2, while a writer leaves 0, so a reader arriving then gets -1
// and knows it must wait.
extern "C" void do_raw_read_lock(raw_rwlock_t *lock)
{
	RWLOCK_BUG_ON(lock->magic != RWLOCK_MAGIC, lock, "bad magic");
	if (__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE) < 0) {
		// Wait for the writer with our hold backed out.
		__atomic_add_fetch(&lock->lock, 1, __ATOMIC_RELAXED);
		for (;;) {
			// Spins on plain reads and tries the atomic subtraction only once the counter is
			// positive, which keeps waiters from writing to the lock all the time. Another
			// processor may still get in first, so the result is checked again.
			while (READ_ONCE(lock->lock) <= 0)
				cpu_relax();
			if (__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE) >= 0)
				break;
			__atomic_add_fetch(&lock->lock, 1, __ATOMIC_RELAXED);
		}
	}
}

extern "C" int do_raw_read_trylock(raw_rwlock_t *lock)
{
	if (__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE) < 0) {
		__atomic_add_fetch(&lock->lock, 1, __ATOMIC_RELAXED);
		return 0;
	}
	return 1;
}

// Release ordering keeps the reader's accesses ahead of the moment a writer can see the count
// restored. Readers are not recorded as owners, so only the magic can be checked.
extern "C" void do_raw_read_unlock(raw_rwlock_t *lock)
{
	RWLOCK_BUG_ON(lock->magic != RWLOCK_MAGIC, lock, "bad magic");
	__atomic_add_fetch(&lock->lock, 1, __ATOMIC_RELEASE);
}

extern "C" void do_raw_write_lock(raw_rwlock_t *lock)
{
	RWLOCK_BUG_ON(lock->magic != RWLOCK_MAGIC, lock, "bad magic");
	// These checks come before the subtraction because a writer that already holds the lock would
	// spin below forever and never report it.
	RWLOCK_BUG_ON(lock->owner == (void *)current, lock, "recursion");
	RWLOCK_BUG_ON(lock->owner_cpu == raw_smp_processor_id(), lock, "cpu recursion");
	// Exactly 0 means the whole bias was there: no reader and no other writer. A single reader
	// makes the result -1, and the bias is given back before waiting.
	if (__atomic_sub_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_ACQUIRE) != 0) {
		__atomic_add_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_RELAXED);
		for (;;) {
			while (READ_ONCE(lock->lock) != RW_LOCK_BIAS)
				cpu_relax();
			if (__atomic_sub_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_ACQUIRE) == 0)
				break;
			__atomic_add_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_RELAXED);
		}
	}
	lock->owner_cpu = raw_smp_processor_id();
	lock->owner = current;
}

// Makes one attempt and undoes it on failure. The owner is recorded as in do_raw_write_lock,
// because do_raw_write_unlock checks it.
extern "C" int do_raw_write_trylock(raw_rwlock_t *lock)
{
	if (__atomic_sub_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_ACQUIRE) != 0) {
		__atomic_add_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_RELAXED);
		return 0;
	}
	lock->owner_cpu = raw_smp_processor_id();
	lock->owner = current;
	return 1;
}

extern "C" void do_raw_write_unlock(raw_rwlock_t *lock)
{
	RWLOCK_BUG_ON(lock->magic != RWLOCK_MAGIC, lock, "bad magic");
	RWLOCK_BUG_ON(lock->owner != (void *)current, lock, "wrong owner");
	RWLOCK_BUG_ON(lock->owner_cpu != raw_smp_processor_id(), lock, "wrong CPU");
	// The owner fields are cleared while the lock is still held; after the release they could
	// overwrite what the next writer has recorded.
	lock->owner = SPINLOCK_OWNER_INIT;
	lock->owner_cpu = -1;
	__atomic_add_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_RELEASE);
}

// Calls must come in pairs, since oops_in_progress is used as a count here.
extern "C" void bust_spinlocks(int yes)
{
	// Several processors may oops at once.
	if (yes) {
		__atomic_add_fetch(&oops_in_progress, 1, __ATOMIC_SEQ_CST);
		return;
	}
	// Runs while the count is still raised, so the console code sees the oops as in progress. Only
	// the caller that brings the count to 0 wakes the log daemon.
	console_unblank();
	if (__atomic_sub_fetch(&oops_in_progress, 1, __ATOMIC_SEQ_CST) == 0)
		wake_up_klogd();
}
