// Bit searches: word by word, the bit-scan instruction on the first word
// that holds a candidate, the partial last word masked first.
#include "vorix/bitops.h"

// Bits of word `idx` at or above `offset` (when in that word) and below
// `size`, inverted first for zero searches.
static inline unsigned long candidates(const unsigned long *addr, unsigned long idx, unsigned long offset,
				       unsigned long size, unsigned long invert)
{
	unsigned long w = addr[idx] ^ invert;

	if (idx == BIT_WORD(offset))
		w &= ~0UL << (offset % BITS_PER_LONG);
	if (idx == BIT_WORD(size - 1))
		w &= ~0UL >> (BITS_PER_LONG - 1 - (size - 1) % BITS_PER_LONG);
	return w;
}

// Only the first word needs a mask; a bit found past `size` in the last
// word means none below it.
static unsigned long find_next(const unsigned long *addr, unsigned long size, unsigned long offset,
			       unsigned long invert)
{
	if (offset >= size)
		return size;
	unsigned long idx = BIT_WORD(offset), last = BIT_WORD(size - 1);
	unsigned long w = (addr[idx] ^ invert) & (~0UL << (offset % BITS_PER_LONG));
	while (!w) {
		if (++idx > last)
			return size;
		w = addr[idx] ^ invert;
	}
	unsigned long bit = idx * BITS_PER_LONG + __ffs(w);
	return bit < size ? bit : size;
}

__BEGIN_C

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next(addr, size, offset, 0);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next(addr, size, offset, ~0UL);
}

unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_next(addr, size, 0, 0);
}

unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_next(addr, size, 0, ~0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (!size)
		return size;
	for (unsigned long idx = BIT_WORD(size - 1) + 1; idx-- > 0;) {
		unsigned long w = candidates(addr, idx, 0, size, 0);
		if (w)
			return idx * BITS_PER_LONG + __fls(w);
	}
	return size;
}

__END_C
