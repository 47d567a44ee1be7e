#pragma once
// A byte ring buffer whose size is a power of two: in and out are free
// running counters, their difference the bytes stored, and the position in
// the buffer the counter masked by size - 1. One producer and one consumer
// may use the unlocked copies at the same time; anything more takes the
// caller's lock.
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/spinlock.h"

struct kfifo {
	unsigned char *buffer;
	unsigned int size;	/* a power of two */
	unsigned int in;	/* bytes ever put */
	unsigned int out;	/* bytes ever taken */
	spinlock_t *lock;	/* for the callers' locked wrappers */
};
static_assert(sizeof(kfifo) == 32);

__BEGIN_C
// The record around a buffer the caller keeps; an error pointer
// (-ENOMEM) when the record cannot be allocated.
kfifo *kfifo_init(unsigned char *buffer, unsigned int size, gfp_t gfp_mask, spinlock_t *lock);
// Buffer and record together; the size is rounded up to a power of two.
kfifo *kfifo_alloc(unsigned int size, gfp_t gfp_mask, spinlock_t *lock);
void kfifo_free(kfifo *fifo);
// The number of bytes copied.
unsigned int __kfifo_put(kfifo *fifo, const unsigned char *buffer, unsigned int len);
unsigned int __kfifo_get(kfifo *fifo, unsigned char *buffer, unsigned int len);
__END_C

static inline unsigned int __kfifo_len(const kfifo *fifo) { return fifo->in - fifo->out; }
static inline void __kfifo_reset(kfifo *fifo) { fifo->in = fifo->out = 0; }
