// The byte FIFO. The producer writes only in and the consumer only out,
// each after its copy, with barriers so that neither sees the other's
// counter move before the bytes behind it are there.
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/kfifo.h"
#include "vorix/slab.h"
#include "vorix/string.h"

static inline bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

static inline unsigned int roundup_pow_of_two(unsigned int n)
{
	return n <= 1 ? 1 : 1U << (32 - __builtin_clz(n - 1));
}

extern "C" kfifo *kfifo_init(unsigned char *buffer, unsigned int size, gfp_t gfp_mask, spinlock_t *lock)
{
	BUG_ON(!is_power_of_2(size));

	kfifo *fifo = (kfifo *)kmalloc(sizeof(kfifo), gfp_mask);
	if (!fifo)
		return ERR_PTR(-ENOMEM);
	fifo->buffer = buffer;
	fifo->size = size;
	fifo->in = fifo->out = 0;
	fifo->lock = lock;
	return fifo;
}

extern "C" kfifo *kfifo_alloc(unsigned int size, gfp_t gfp_mask, spinlock_t *lock)
{
	if (!is_power_of_2(size)) {
		BUG_ON(size > 0x80000000U);
		size = roundup_pow_of_two(size);
	}

	unsigned char *buffer = (unsigned char *)kmalloc(size, gfp_mask);
	if (!buffer)
		return ERR_PTR(-ENOMEM);
	kfifo *ret = kfifo_init(buffer, size, gfp_mask, lock);
	if (IS_ERR(ret))
		kfree(buffer);
	return ret;
}

extern "C" void kfifo_free(kfifo *fifo)
{
	kfree(fifo->buffer);
	kfree(fifo);
}

extern "C" unsigned int __kfifo_put(kfifo *fifo, const unsigned char *buffer, unsigned int len)
{
	len = min(len, fifo->size - fifo->in + READ_ONCE(fifo->out));

	// The consumer's read of out comes before our copy over its bytes.
	smp_mb();
	unsigned int off = fifo->in & (fifo->size - 1);
	unsigned int l = min(len, fifo->size - off);
	memcpy(fifo->buffer + off, buffer, l);
	memcpy(fifo->buffer, buffer + l, len - l);
	// The bytes are there before in says so.
	smp_wmb();
	WRITE_ONCE(fifo->in, fifo->in + len);
	return len;
}

extern "C" unsigned int __kfifo_get(kfifo *fifo, unsigned char *buffer, unsigned int len)
{
	len = min(len, READ_ONCE(fifo->in) - fifo->out);

	// The bytes are read after in said they are there.
	smp_rmb();
	unsigned int off = fifo->out & (fifo->size - 1);
	unsigned int l = min(len, fifo->size - off);
	memcpy(buffer, fifo->buffer + off, l);
	memcpy(buffer + l, fifo->buffer, len - l);
	// The copy is done before the space is given back.
	smp_mb();
	WRITE_ONCE(fifo->out, fifo->out + len);
	return len;
}
