#pragma once
// Priority-sifting reader/writer lock (lib/psrwlock.cc): readers in any of
// four contexts, a writer in one declared context. Uncontended paths are
// one compare-and-exchange inline here; a contended writer locks the
// reader contexts out one at a time from the lowest priority up, so that
// interrupt-context readers never wait behind a preempted writer.
#include "asm/irqflags.h"
#include "vorix/bottom_half.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

// Contexts (indices of context_count; bits of reader_contexts).
#define PSRW_THREAD 0
#define PSRW_INATOMIC 1
#define PSRW_BH 2
#define PSRW_IRQ 3
#define PSR_THREAD_BIT (1u << PSRW_THREAD)
#define PSR_INATOMIC_BIT (1u << PSRW_INATOMIC)
#define PSR_BH_BIT (1u << PSRW_BH)
#define PSR_IRQ_BIT (1u << PSRW_IRQ)

// state
#define PSR_FAST_WRITER 1u
#define PSR_SLOW_WRITERS 2u
#define PSR_WAITERS 4u
#define PSR_READER 8u
// writer_state
#define PSW_QUEUE_LOCK 1u
#define PSW_COUNT_LOCK 2u
#define PSW_SLOW_WRITE_LOCK 4u
#define PSW_WRITER 8u

// A reader of a context gets in while the reader count is below its
// ceiling; lower-priority contexts stop earlier, leaving room above.
#define PSR_THREAD_LIMIT 0x1ffffff8u
#define PSR_INATOMIC_LIMIT 0x3ffffff8u
#define PSR_BH_LIMIT 0x7ffffff8u
#define PSR_IRQ_LIMIT 0xfffffff8u

struct psrwlock {
	u32 state;
	u32 writer_state;
	u64 context_count[4];	/* low: writers locking the context out; high: its slow readers */
	u32 reader_contexts;
	u32 writer_context;
	list_head reader_waiters;
	list_head writer_waiters;
};

__BEGIN_C
void __psrwlock_init(psrwlock *rwlock, const char *name, void *key, u32 reader_contexts, u32 writer_context);

void _psread_lock_slow(u32 uncontended, psrwlock *rwlock);
[[nodiscard]] int _psread_lock_interruptible_slow(u32 uncontended, psrwlock *rwlock);
int _psread_trylock_slow(u32 uncontended, psrwlock *rwlock);
void _psread_lock_slow_inatomic(u32 uncontended, psrwlock *rwlock);
int _psread_trylock_slow_inatomic(u32 uncontended, psrwlock *rwlock);
void _psread_lock_slow_bh(u32 uncontended, psrwlock *rwlock);
int _psread_trylock_slow_bh(u32 uncontended, psrwlock *rwlock);
void _psread_lock_slow_irq(u32 uncontended, psrwlock *rwlock);
int _psread_trylock_slow_irq(u32 uncontended, psrwlock *rwlock);

void _pswrite_lock_slow(u32 uncontended, psrwlock *rwlock);
[[nodiscard]] int _pswrite_lock_interruptible_slow(u32 uncontended, psrwlock *rwlock);
int _pswrite_trylock_slow(u32 uncontended, psrwlock *rwlock);
void _pswrite_unlock_slow(u32 uncontended, psrwlock *rwlock);
void _psrwlock_wakeup(u32 uncontended, psrwlock *rwlock);
__END_C

#define psrwlock_init(l, rctx, wctx) __psrwlock_init((l), #l, nullptr, (rctx), (wctx))

// Inline fast paths. A reader tries the fast check with its context's
// ceiling and otherwise calls its context's slow entry.
static inline bool psread_fast_check(psrwlock *rw, u32 *v, u32 limit)
{
	u32 val = __atomic_load_n(&rw->state, __ATOMIC_RELAXED);
	for (;;) {
		if ((val & (PSR_FAST_WRITER | PSR_SLOW_WRITERS)) || (val & ~7u) >= limit) {
			*v = val;
			return false;
		}
		if (__atomic_compare_exchange_n(&rw->state, &val, val + PSR_READER, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return true;
	}
}

static inline void psread_lock(psrwlock *rw)
{
	u32 v;
	if (!psread_fast_check(rw, &v, PSR_THREAD_LIMIT))
		_psread_lock_slow(v, rw);
}
static inline void psread_lock_irq_ctx(psrwlock *rw)
{
	u32 v;
	if (!psread_fast_check(rw, &v, PSR_IRQ_LIMIT))
		_psread_lock_slow_irq(v, rw);
}
static inline void psread_unlock(psrwlock *rw)
{
	u32 v = __atomic_sub_fetch(&rw->state, PSR_READER, __ATOMIC_RELEASE);
	if (unlikely(v & PSR_WAITERS))
		_psrwlock_wakeup(v, rw);
}

// The writer's fast path first disables the highest allowed reader
// context above its own; the slow paths undo that.
static inline void pswrite_disable_contexts(psrwlock *rw)
{
	if (rw->writer_context != PSRW_IRQ && (rw->reader_contexts & PSR_IRQ_BIT))
		local_irq_disable();
	else if (rw->writer_context != PSRW_BH && (rw->reader_contexts & PSR_BH_BIT))
		local_bh_disable();
}
static inline void pswrite_enable_contexts(psrwlock *rw)
{
	if (rw->writer_context != PSRW_IRQ && (rw->reader_contexts & PSR_IRQ_BIT))
		local_irq_enable();
	else if (rw->writer_context != PSRW_BH && (rw->reader_contexts & PSR_BH_BIT))
		local_bh_enable();
}

static inline void pswrite_lock(psrwlock *rw)
{
	u32 expect = 0;
	pswrite_disable_contexts(rw);
	if (!__atomic_compare_exchange_n(&rw->state, &expect, PSR_FAST_WRITER, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED))
		_pswrite_lock_slow(expect, rw);
}
static inline void pswrite_unlock(psrwlock *rw)
{
	u32 expect = PSR_FAST_WRITER;
	if (__atomic_compare_exchange_n(&rw->state, &expect, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
		pswrite_enable_contexts(rw);
	else
		_pswrite_unlock_slow(expect, rw);
}
