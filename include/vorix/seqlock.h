/*
 * Writers bracket their stores with the write_ calls. Readers loop: take a count from
 * read_seqbegin, copy the data, and start over while read_seqretry returns true. A copy may be
 * half written, so nothing in it may be relied on before that check passes.
 */
#pragma once
// Sequence locks: writers exclude each other through the spin lock and make
// the counter odd while they write; readers never block and retry when the
// counter was odd or moved during their read.
#include "vorix/compiler.h"
#include "vorix/spinlock.h"

struct seqlock_t {
	unsigned sequence;
	spinlock_t lock;
};

#define __SEQLOCK_UNLOCKED(x) {0, __RAW_SPIN_LOCK_UNLOCKED}
#define DEFINE_SEQLOCK(x) seqlock_t x = __SEQLOCK_UNLOCKED(x)

// Needs the lock held, since the load and store are separate steps. One write takes the count from
// 4 to 5 here and to 6 at the end.
static inline void seqlock_begin_write(seqlock_t *sl)
{
	__atomic_store_n(&sl->sequence, sl->sequence + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static inline void seqlock_end_write(seqlock_t *sl)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&sl->sequence, sl->sequence + 1, __ATOMIC_RELAXED);
}

static inline void write_seqlock(seqlock_t *sl) __acquires(&sl->lock)
{
	spin_lock(&sl->lock);
	seqlock_begin_write(sl);
}
static inline void write_sequnlock(seqlock_t *sl) __releases(&sl->lock)
{
	seqlock_end_write(sl);
	spin_unlock(&sl->lock);
}
// For data also used in interrupt handlers: a reader interrupting the writer on its own CPU would
// spin on the odd count forever.
#define write_seqlock_irqsave(sl, flags)                \
	do {                                            \
		spin_lock_irqsave(&(sl)->lock, flags);  \
		seqlock_begin_write(sl);                \
	} while (0)
#define write_sequnlock_irqrestore(sl, flags)                \
	do {                                                 \
		seqlock_end_write(sl);                       \
		spin_unlock_irqrestore(&(sl)->lock, flags);  \
	} while (0)

static inline unsigned read_seqbegin(const seqlock_t *sl)
{
	unsigned ret;
	for (;;) {
		ret = __atomic_load_n(&sl->sequence, __ATOMIC_ACQUIRE);
		if (!(ret & 1))
			break;
		__builtin_ia32_pause();
	}
	return ret;
}
static inline bool read_seqretry(const seqlock_t *sl, unsigned start)
{
	// Keeps the data loads ahead of the second look at the counter.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(&sl->sequence, __ATOMIC_RELAXED) != start;
}
