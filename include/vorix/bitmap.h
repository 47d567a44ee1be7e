/*
 * Operates on caller-owned word arrays that do not record their own length, so the bit count
 * travels with each call and must fit the storage of every bitmap passed. Zero, fill and copy are
 * done here on whole words; the other inline functions forward to their double-underscore
 * counterparts. Since a copy can carry stray bits past the count, two bitmaps with equal content
 * may differ in memory, so compare them with bitmap_equal and not memcmp.
 */
#pragma once
// Bitmaps of any length: arrays of 64-bit words, bit k in word k / 64
// (lib/bitmap.cc). Operations that inspect content ignore the bits of the
// last word beyond the bit count; complement and the shifts leave them
// zero; the word-wise logical operations copy whatever the inputs hold.
#include "vorix/bitops.h"
#include "vorix/string.h"

// Rounds up to whole words: 100 bits take two words, 128 bits of storage. A local array starts
// with undefined content, so zero or fill it before setting single bits.
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
// For 70 bits the remainder is 6 and the mask 0x3f. A multiple of 64 needs the other branch, as
// the shift formula would give 0 instead of a full word. A count of 0 also yields all ones, so
// callers have to handle it first. The argument is evaluated more than once and must have no side
// effects.
#define BITMAP_LAST_WORD_MASK(nbits) \
	(((nbits) % BITS_PER_LONG) ? (1UL << ((nbits) % BITS_PER_LONG)) - 1 : ~0UL)

__BEGIN_C
int __bitmap_empty(const unsigned long *bitmap, int bits);
int __bitmap_full(const unsigned long *bitmap, int bits);
int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, int shift, int bits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, int shift, int bits);
int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
int __bitmap_weight(const unsigned long *bitmap, int bits);
void bitmap_copy_le(void *dst, const unsigned long *src, int nbits);

// Text form "hex words": 32-bit chunks, most significant first, commas
// between. Text form "list": ascending bit numbers and ranges a-b.
int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
[[nodiscard]] int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
				 int nmaskbits);
// The same from user memory: -EFAULT when the text cannot be read.
[[nodiscard]] int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
// Takes no length, unlike the hex parser, so the text has to carry its own end.
[[nodiscard]] int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);

// The set bits of a mask are numbered 0, 1, 2 ... in ascending order.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *newmap, int bits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *newmap, int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits);

// A region of order k is 2^k bits starting at a multiple of 2^k.
[[nodiscard]] int bitmap_find_free_region(unsigned long *bitmap, int bits, int order);
// With order 3 a region is 8 bits, so pos is 0, 8, 16 and so on. The bitmap does not store orders;
// the caller has to remember the order for bitmap_release_region.
[[nodiscard]] int bitmap_allocate_region(unsigned long *bitmap, int pos, int order);
void bitmap_release_region(unsigned long *bitmap, int pos, int order);
__END_C

static inline void bitmap_zero(unsigned long *dst, int nbits)
{
	// The guard also stops a negative count, which would turn into a huge size_t length. Whole
	// words are cleared, so for 10 bits all 64 of the word become zero.
	if (nbits > 0)
		memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline void bitmap_fill(unsigned long *dst, int nbits)
{
	// Without this return a count of 0 would make nlongs 0, and the code below would compute a
	// wrapped length and write to dst[-1].
	if (nbits <= 0)
		return;
	int nlongs = BITS_TO_LONGS(nbits);
	// Fills all words but the last: for 70 bits nlongs is 2, so this sets 8 bytes and the next
	// line stores 0x3f in dst[1]. Up to 64 bits the length is 0 and only the mask is stored.
	memset(dst, 0xff, (nlongs - 1) * sizeof(unsigned long));
	dst[nlongs - 1] = BITMAP_LAST_WORD_MASK(nbits);
}
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, int nbits)
{
	// memcpy requires that dst and src do not overlap. Bits of the last word past the count are
	// copied along.
	if (nbits > 0)
		memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, int nbits)
{
	return __bitmap_and(dst, a, b, nbits);
}
static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, int nbits)
{
	__bitmap_or(dst, a, b, nbits);
}
static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, int nbits)
{
	__bitmap_xor(dst, a, b, nbits);
}
static inline int bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, int nbits)
{
	return __bitmap_andnot(dst, a, b, nbits);
}
static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, int nbits)
{
	// For 4 bits, 0x5 becomes 0xa and not 0xfffffffffffffffa.
	__bitmap_complement(dst, src, nbits);
}
static inline int bitmap_equal(const unsigned long *a, const unsigned long *b, int nbits)
{
	// For 4 bits, 0x15 and 0x05 are equal, since bit 4 lies past the count.
	return __bitmap_equal(a, b, nbits);
}
static inline int bitmap_intersects(const unsigned long *a, const unsigned long *b, int nbits)
{
	return __bitmap_intersects(a, b, nbits);
}
static inline int bitmap_subset(const unsigned long *a, const unsigned long *b, int nbits)
{
	return __bitmap_subset(a, b, nbits);
}
static inline int bitmap_empty(const unsigned long *src, int nbits) { return __bitmap_empty(src, nbits); }
static inline int bitmap_full(const unsigned long *src, int nbits) { return __bitmap_full(src, nbits); }
static inline int bitmap_weight(const unsigned long *src, int nbits) { return __bitmap_weight(src, nbits); }
static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, int n, int nbits)
{
	// The shift distance comes before the bit count; both are int, so swapped arguments compile
	// without complaint.
	__bitmap_shift_right(dst, src, n, nbits);
}
static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, int n, int nbits)
{
	__bitmap_shift_left(dst, src, n, nbits);
}
[[nodiscard]] static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp,
					     int nmaskbits)
{
	// The 0 is is_user: buf is read as kernel memory, and text in user memory goes through
	// bitmap_parse_user.
	return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
