// The slow paths of the priority-sifting reader/writer lock. Every state
// change is an atomic operation on the two 32-bit words and the four
// 64-bit context counters; QUEUE_LOCK and COUNT_LOCK are spin bits held
// for a few instructions. Thread-context waiters spin briefly, then sleep
// on a wait list; atomic-context waiters only spin.
#include "vorix/psrwlock.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/bottom_half.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hardirq.h"
#include "vorix/sched.h"

extern "C" bool freezing(task_struct *p);
extern "C" bool try_to_freeze(void);

namespace {

constexpr u64 COUNT_LOW = 0xffffffffull;
constexpr u64 COUNT_HIGH = 0xffffffff00000000ull;
constexpr u64 SLOW_READER = 1ull << 32;
constexpr int SPINS = 100;
constexpr u32 LIMITS[4] = {PSR_THREAD_LIMIT, PSR_INATOMIC_LIMIT, PSR_BH_LIMIT, PSR_IRQ_LIMIT};

struct psrw_waiter {
	list_head link;
	task_struct *task;
};

template <typename T> inline T load(T *w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
template <typename T> inline void add(T *w, T v) { (void)__atomic_add_fetch(w, v, __ATOMIC_SEQ_CST); }
template <typename T> inline void sub(T *w, T v) { (void)__atomic_sub_fetch(w, v, __ATOMIC_SEQ_CST); }
inline void mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

template <typename T>
int wait_and_add(psrwlock *rw, T *cached, T *word, T wait_mask, T test_mask, T full, T addend, bool writer_list,
		 bool spin_only, bool trylock, long state);

void take_queue_lock(psrwlock *rw)
{
	u32 ws = load(&rw->writer_state);
	(void)wait_and_add<u32>(rw, &ws, &rw->writer_state, 0, PSW_QUEUE_LOCK, PSW_QUEUE_LOCK, PSW_QUEUE_LOCK, false,
				true, false, TASK_UNINTERRUPTIBLE);
}
void release_queue_lock(psrwlock *rw)
{
	mb();
	sub(&rw->writer_state, PSW_QUEUE_LOCK);
}
bool no_waiters(psrwlock *rw) { return list_empty(&rw->reader_waiters) && list_empty(&rw->writer_waiters); }

// Sleep until woken, unless the word stopped being busy once WAITERS is
// visible (no lost wake-up). 1 to look again, or -EINTR.
template <typename T>
int psrwlock_wait(psrwlock *rw, T *word, T wait_mask, T test_mask, T full, bool check_full, bool writer_list,
		  long state)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	take_queue_lock(rw);
	if (no_waiters(rw))
		(void)__atomic_or_fetch(&rw->state, PSR_WAITERS, __ATOMIC_SEQ_CST);
	mb();
	T v = load(word);
	bool busy = (v & wait_mask) || (check_full && (v & test_mask) >= full);
	if (!busy) {
		ret = 1;
	} else if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
		ret = -EINTR;
	} else {
		psrw_waiter w;
		w.task = current;
		list_add_tail(&w.link, writer_list ? &rw->writer_waiters : &rw->reader_waiters);
		set_current_state(state);
		release_queue_lock(rw);
		local_irq_restore(flags);
		if (freezing(current))
			(void)try_to_freeze();
		schedule();
		local_irq_save(flags);
		take_queue_lock(rw);
		__set_current_state(TASK_RUNNING);
		list_del(&w.link);
		ret = 1;
	}
	if (no_waiters(rw))
		(void)__atomic_and_fetch(&rw->state, ~PSR_WAITERS, __ATOMIC_SEQ_CST);
	release_queue_lock(rw);
	local_irq_restore(flags);
	return ret;
}

// Add addend to word once it is not busy (no wait_mask bit, the tested
// bits below full). 1 done (cached updated), 0 a try that failed, -EINTR.
template <typename T>
int wait_and_add(psrwlock *rw, T *cached, T *word, T wait_mask, T test_mask, T full, T addend, bool writer_list,
		 bool spin_only, bool trylock, long state)
{
	T v = *cached;
	int busy = 0;
	for (;;) {
		if ((v & wait_mask) || (v & test_mask) >= full) {
			if (trylock)
				return 0;
			if (spin_only) {
				cpu_relax();
				v = load(word);
				continue;
			}
			if (++busy < SPINS) {
				cpu_relax();
				v = load(word);
				continue;
			}
			int r = psrwlock_wait(rw, word, wait_mask, test_mask, full, true, writer_list, state);
			if (r < 0)
				return r;
			busy = 0;
			v = load(word);
			continue;
		}
		if (__atomic_compare_exchange_n(word, &v, (T)(v + addend), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
			*cached = (T)(v + addend);
			return 1;
		}
		if (trylock)
			return 0;
	}
}

// Writers: wait until no bit of mask is set in word. 1, 0 (try), -EINTR.
template <typename T> int wait_clear(psrwlock *rw, T *word, T mask, bool spin_only, bool trylock, long state)
{
	int busy = 0;
	mb();
	while (load(word) & mask) {
		if (spin_only) {
			cpu_relax();
			continue;
		}
		if (++busy < SPINS) {
			cpu_relax();
			continue;
		}
		if (trylock)
			return 0;
		int r = psrwlock_wait<T>(rw, word, mask, 0, 0, false, true, state);
		if (r < 0)
			return r;
		busy = 0;
	}
	mb();
	return 1;
}

// Readers in the wrong context get one warning per check and go on.
void check_reader_context(psrwlock *rw, int ctx)
{
	if (in_irq() || irqs_disabled()) {
		WARN_ON_ONCE_AT(ctx == PSRW_THREAD || !(rw->reader_contexts & PSR_IRQ_BIT), "lib/psrwlock", 1);
	} else if (in_softirq()) {
		WARN_ON_ONCE_AT(ctx == PSRW_THREAD || !(rw->reader_contexts & PSR_BH_BIT), "lib/psrwlock", 2);
	} else if (ctx == PSRW_THREAD) {
		WARN_ON_ONCE_AT(!(rw->reader_contexts & PSR_THREAD_BIT), "lib/psrwlock", 3);
	} else {
		WARN_ON_ONCE_AT(!(rw->reader_contexts & PSR_INATOMIC_BIT), "lib/psrwlock", 4);
	}
}

int psread_slow(psrwlock *rw, int ctx, bool trylock, long state)
{
	bool spin_only = ctx != PSRW_THREAD;
	check_reader_context(rw, ctx);

	u64 cc = load(&rw->context_count[ctx]);
	int r = wait_and_add<u64>(rw, &cc, &rw->context_count[ctx], COUNT_LOW, COUNT_HIGH, COUNT_HIGH, SLOW_READER,
				  false, spin_only, trylock, state);
	if (r <= 0)
		return r;
	// Registered: only a writer that locked this context out, or one
	// holding the fast path, keeps us out now.
	u32 st = load(&rw->state);
	r = wait_and_add<u32>(rw, &st, &rw->state, PSR_FAST_WRITER, ~7u, LIMITS[ctx], PSR_READER, false, spin_only,
			      trylock, state);
	sub(&rw->context_count[ctx], SLOW_READER);
	if (r == 1)
		return 1;
	// Our leaving may be what a waiting writer needs.
	mb();
	u32 now = load(&rw->state);
	if (now & PSR_WAITERS)
		_psrwlock_wakeup(now, rw);
	return r;
}

// Retry the fast check first, then the slow path.
int psread_entry(psrwlock *rw, int ctx, bool trylock, long state)
{
	u32 v;
	if (psread_fast_check(rw, &v, LIMITS[ctx]))
		return 1;
	return psread_slow(rw, ctx, trylock, state);
}

void enable_after(psrwlock *rw, int ctx)
{
	if (ctx == PSRW_IRQ && rw->writer_context != PSRW_IRQ)
		local_irq_enable();
	else if (ctx == PSRW_BH && rw->writer_context != PSRW_BH)
		local_bh_enable();
}

// The writer count with COUNT_LOCK; SLOW_WRITERS follows it.
void leave_writer_count(psrwlock *rw)
{
	u32 ws = load(&rw->writer_state);
	(void)wait_and_add<u32>(rw, &ws, &rw->writer_state, PSW_COUNT_LOCK, PSW_COUNT_LOCK, PSW_COUNT_LOCK,
				(u32)(PSW_COUNT_LOCK - PSW_WRITER), true, rw->writer_context != PSRW_THREAD, false,
				TASK_UNINTERRUPTIBLE);
	if (!(ws & ~7u))
		(void)__atomic_and_fetch(&rw->state, ~PSR_SLOW_WRITERS, __ATOMIC_SEQ_CST);
	mb();
	sub(&rw->writer_state, PSW_COUNT_LOCK);
}

// Undo lock-outs taken, the highest context first.
void release_lockouts(psrwlock *rw, int upto)
{
	for (int c = upto; c >= PSRW_THREAD; c--) {
		if (!(rw->reader_contexts & (1u << c)))
			continue;
		sub(&rw->context_count[c], (u64)1);
		enable_after(rw, c);
	}
}

int pswrite_slow(psrwlock *rw, bool trylock, long state)
{
	// The fast path disabled the highest reader context above ours.
	pswrite_enable_contexts(rw);
	if (rw->writer_context == PSRW_IRQ)
		WARN_ON_ONCE_AT(!in_irq() && !irqs_disabled(), "lib/psrwlock", 5);
	else if (rw->writer_context == PSRW_BH)
		WARN_ON_ONCE_AT(!in_softirq(), "lib/psrwlock", 6);
	bool spin_only = rw->writer_context != PSRW_THREAD;

	// Announce: new readers of every context take the slow path.
	u32 ws = load(&rw->writer_state);
	(void)wait_and_add<u32>(rw, &ws, &rw->writer_state, PSW_COUNT_LOCK, ~7u, ~7u, PSW_WRITER + PSW_COUNT_LOCK,
				true, spin_only, false, TASK_UNINTERRUPTIBLE);
	if ((ws & ~7u) == PSW_WRITER)
		(void)__atomic_or_fetch(&rw->state, PSR_SLOW_WRITERS, __ATOMIC_SEQ_CST);
	mb();
	sub(&rw->writer_state, PSW_COUNT_LOCK);

	int r = 1, failed_at = -1;
	for (int c = PSRW_THREAD; c <= PSRW_IRQ; c++) {
		if (!(rw->reader_contexts & (1u << c)))
			continue;
		if (c == PSRW_BH && rw->writer_context != PSRW_BH)
			local_bh_disable();
		if (c == PSRW_IRQ && rw->writer_context != PSRW_IRQ)
			local_irq_disable();
		bool spin = spin_only || c != PSRW_THREAD;
		u64 cc = load(&rw->context_count[c]);
		(void)wait_and_add<u64>(rw, &cc, &rw->context_count[c], 0, COUNT_LOW, COUNT_LOW, 1, true, spin, false,
					TASK_UNINTERRUPTIBLE);
		r = wait_clear<u64>(rw, &rw->context_count[c], COUNT_HIGH, spin, trylock, state);
		if (r > 0)
			r = wait_clear<u32>(rw, &rw->state, ~6u, spin, trylock, state);
		if (r <= 0) {
			sub(&rw->context_count[c], (u64)1);
			enable_after(rw, c);
			failed_at = c - 1;
			break;
		}
	}
	if (r > 0) {
		u32 w = load(&rw->writer_state);
		r = wait_and_add<u32>(rw, &w, &rw->writer_state, 0, PSW_SLOW_WRITE_LOCK, PSW_SLOW_WRITE_LOCK,
				      PSW_SLOW_WRITE_LOCK, true, (rw->reader_contexts & ~PSR_THREAD_BIT) != 0, trylock,
				      state);
		if (r > 0)
			return 1;
		failed_at = PSRW_IRQ;
	}
	release_lockouts(rw, failed_at);
	leave_writer_count(rw);
	u32 now = load(&rw->state);
	if (now & PSR_WAITERS)
		_psrwlock_wakeup(now, rw);
	return r;
}

}  // namespace

extern "C" {

void __psrwlock_init(psrwlock *rw, const char *name, void *key, u32 reader_contexts, u32 writer_context)
{
	rw->state = 0;
	rw->writer_state = 0;
	for (auto &c : rw->context_count)
		c = 0;
	rw->reader_contexts = reader_contexts;
	rw->writer_context = writer_context;
	INIT_LIST_HEAD(&rw->reader_waiters);
	INIT_LIST_HEAD(&rw->writer_waiters);
}

void _psread_lock_slow(u32, psrwlock *rw) { (void)psread_entry(rw, PSRW_THREAD, false, TASK_UNINTERRUPTIBLE); }
EXPORT_SYMBOL(_psread_lock_slow);
int _psread_lock_interruptible_slow(u32, psrwlock *rw)
{
	int r = psread_entry(rw, PSRW_THREAD, false, TASK_INTERRUPTIBLE);
	return r < 0 ? r : 0;
}
EXPORT_SYMBOL(_psread_lock_interruptible_slow);
int _psread_trylock_slow(u32, psrwlock *rw) { return psread_entry(rw, PSRW_THREAD, true, TASK_INTERRUPTIBLE); }
EXPORT_SYMBOL(_psread_trylock_slow);
void _psread_lock_slow_inatomic(u32, psrwlock *rw) { (void)psread_entry(rw, PSRW_INATOMIC, false, 0); }
EXPORT_SYMBOL(_psread_lock_slow_inatomic);
int _psread_trylock_slow_inatomic(u32, psrwlock *rw) { return psread_entry(rw, PSRW_INATOMIC, true, 0); }
EXPORT_SYMBOL(_psread_trylock_slow_inatomic);
void _psread_lock_slow_bh(u32, psrwlock *rw) { (void)psread_entry(rw, PSRW_BH, false, 0); }
EXPORT_SYMBOL(_psread_lock_slow_bh);
int _psread_trylock_slow_bh(u32, psrwlock *rw) { return psread_entry(rw, PSRW_BH, true, 0); }
EXPORT_SYMBOL(_psread_trylock_slow_bh);
void _psread_lock_slow_irq(u32, psrwlock *rw) { (void)psread_entry(rw, PSRW_IRQ, false, 0); }
EXPORT_SYMBOL(_psread_lock_slow_irq);
int _psread_trylock_slow_irq(u32, psrwlock *rw) { return psread_entry(rw, PSRW_IRQ, true, 0); }
EXPORT_SYMBOL(_psread_trylock_slow_irq);

void _pswrite_lock_slow(u32, psrwlock *rw) { (void)pswrite_slow(rw, false, TASK_UNINTERRUPTIBLE); }
EXPORT_SYMBOL(_pswrite_lock_slow);
int _pswrite_lock_interruptible_slow(u32, psrwlock *rw)
{
	int r = pswrite_slow(rw, false, TASK_INTERRUPTIBLE);
	return r < 0 ? r : 0;
}
EXPORT_SYMBOL(_pswrite_lock_interruptible_slow);
int _pswrite_trylock_slow(u32, psrwlock *rw) { return pswrite_slow(rw, true, TASK_INTERRUPTIBLE); }
EXPORT_SYMBOL(_pswrite_trylock_slow);

void _pswrite_unlock_slow(u32 uncontended, psrwlock *rw)
{
	if (uncontended & PSR_FAST_WRITER) {
		sub(&rw->state, PSR_FAST_WRITER);
		pswrite_enable_contexts(rw);
	} else {
		mb();
		sub(&rw->writer_state, PSW_SLOW_WRITE_LOCK);
		release_lockouts(rw, PSRW_IRQ);
		leave_writer_count(rw);
	}
	u32 now = load(&rw->state);
	if (now & PSR_WAITERS)
		_psrwlock_wakeup(now, rw);
}
EXPORT_SYMBOL(_pswrite_unlock_slow);

// Wake one sleeper (a writer first) when no reader is inside and no
// writer spins with an atomic context locked out: that writer wakes
// someone itself when it unlocks.
void _psrwlock_wakeup(u32, psrwlock *rw)
{
	unsigned long flags;
	local_irq_save(flags);
	take_queue_lock(rw);
	u32 st = load(&rw->state);
	bool atomic_lockout = (load(&rw->context_count[PSRW_INATOMIC]) & COUNT_LOW) ||
			      (load(&rw->context_count[PSRW_BH]) & COUNT_LOW) ||
			      (load(&rw->context_count[PSRW_IRQ]) & COUNT_LOW);
	if ((st & ~3u) == PSR_WAITERS && !atomic_lockout) {
		if (!list_empty(&rw->writer_waiters))
			wake_up_process(list_first_entry(&rw->writer_waiters, psrw_waiter, link)->task);
		else if (!list_empty(&rw->reader_waiters))
			wake_up_process(list_first_entry(&rw->reader_waiters, psrw_waiter, link)->task);
	}
	release_queue_lock(rw);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(_psrwlock_wakeup);

}  // extern "C"
