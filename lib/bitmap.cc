// Whole-bitmap operations, remapping, regions and the two text forms.
#include "vorix/bitmap.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/uaccess.h"

// Works on bit sets held in arrays of unsigned long, bit 0 being the lowest bit of the first word.
// Bits past the stated length in the last word may hold anything, and the queries mask them out
// through word(). On top of the set operations sit conversions to and from hexadecimal and decimal
// list text, mappings that go through a bit's rank among the set bits, and an allocator of
// power-of-two regions. No lock is taken here, so callers serialize changes to a shared bitmap.
#define CHUNKSZ 32

namespace {

// An empty or negative length has no words, so the loops over it do nothing.
inline int nlongs(int bits) { return bits > 0 ? BITS_TO_LONGS(bits) : 0; }

// Word k of a bitmap of `bits` bits with the bits beyond the end cleared.
inline unsigned long word(const unsigned long *map, int k, int bits)
{
	// With 70 bits there are two words, and for k = 1 the mask keeps the low 6 bits.
	return k == nlongs(bits) - 1 ? map[k] & BITMAP_LAST_WORD_MASK(bits) : map[k];
}

}  // namespace

__BEGIN_C

int __bitmap_empty(const unsigned long *bitmap, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		if (word(bitmap, k, bits))
			return 0;
	return 1;
}

int __bitmap_full(const unsigned long *bitmap, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		if (word(bitmap, k, bits) != (k == nlongs(bits) - 1 ? BITMAP_LAST_WORD_MASK(bits) : ~0UL))
			return 0;
	return 1;
}

int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		if (word(bitmap1, k, bits) != word(bitmap2, k, bits))
			return 0;
	return 1;
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		dst[k] = ~src[k];
	// Inverting may have set the unused tail bits; clear them again.
	if (bits > 0)
		dst[nlongs(bits) - 1] &= BITMAP_LAST_WORD_MASK(bits);
}

// Both shifts work in place: the right shift reads only words at or above
// the one it writes, the left shift only words at or below.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, int shift, int bits)
{
	int lim = nlongs(bits);

	if (shift < 0)
		shift = 0;
	// Also catches a length of 0, so lim - 1 below is a valid index.
	if (shift >= bits) {
		bitmap_zero(dst, bits);
		return;
	}
	int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	// A shift of 70 gives off 1 and rem 6: word 0 takes word 1 shifted right by 6, with its top 6
	// bits from word 2. A rem of 0 is handled apart, because shifting a word by 64 is undefined.
	for (int k = 0; k < lim - off; k++) {
		unsigned long lower = word(src, off + k, bits);
		unsigned long upper = rem && off + k + 1 < lim ? word(src, off + k + 1, bits) : 0;
		dst[k] = rem ? lower >> rem | upper << (BITS_PER_LONG - rem) : lower;
	}
	for (int k = lim - off; k < lim; k++)
		dst[k] = 0;
	dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, int shift, int bits)
{
	int lim = nlongs(bits);

	if (shift < 0)
		shift = 0;
	if (shift >= bits) {
		bitmap_zero(dst, bits);
		return;
	}
	int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	// Going down from the top keeps an in-place shift from reading words it has already written.
	for (int k = lim - 1; k >= off; k--) {
		unsigned long upper = word(src, k - off, bits);
		unsigned long lower = rem && k - off - 1 >= 0 ? word(src, k - off - 1, bits) : 0;
		dst[k] = rem ? upper << rem | lower >> (BITS_PER_LONG - rem) : upper;
	}
	for (int k = 0; k < off; k++)
		dst[k] = 0;
	dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
}

// The result is computed over whole words; whether it has a bit set is
// answered for the bitmap's own bits.
int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		dst[k] = bitmap1[k] & bitmap2[k];
	return !__bitmap_empty(dst, bits);
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		dst[k] = bitmap1[k] & ~bitmap2[k];
	return !__bitmap_empty(dst, bits);
}

int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		if (word(bitmap1, k, bits) & word(bitmap2, k, bits))
			return 1;
	return 0;
}

int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits)
{
	for (int k = 0; k < nlongs(bits); k++)
		if (word(bitmap1, k, bits) & ~word(bitmap2, k, bits))
			return 0;
	return 1;
}

int __bitmap_weight(const unsigned long *bitmap, int bits)
{
	int w = 0;

	for (int k = 0; k < nlongs(bits); k++)
		w += hweight64(word(bitmap, k, bits));
	return w;
}

// Stores each word lowest byte first, whatever the machine's byte order. Only whole words are
// copied: 100 bits write 8 bytes.
void bitmap_copy_le(void *dst, const unsigned long *src, int nbits)
{
	u8 *d = (u8 *)dst;

	for (int k = 0; k < nbits / BITS_PER_LONG; k++)
		for (int b = 0; b < 8; b++)
			*d++ = (u8)(src[k] >> (8 * b));
}

// Writes groups of 32 bits, highest first, the first group holding the odd bits. With 40 bits set
// the text is ff,ffffffff: 8 bits in two digits, then 32 in eight.
int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits)
{
	int len = 0;
	int chunksz = nmaskbits % CHUNKSZ ? nmaskbits % CHUNKSZ : CHUNKSZ;
	const char *sep = "";

	if (buflen)
		buf[0] = '\0';
	for (int i = ALIGN(nmaskbits, CHUNKSZ) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
		unsigned long chunkmask = (1UL << chunksz) - 1;
		unsigned long val = (maskp[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;
		len += scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunksz + 3) / 4, val);
		chunksz = CHUNKSZ;
		sep = ",";
	}
	return len;
}

static int emit_range(char *buf, unsigned int buflen, int rbot, int rtop, int len)
{
	if (len > 0)
		len += scnprintf(buf + len, buflen - len, ",");
	if (rbot == rtop)
		len += scnprintf(buf + len, buflen - len, "%d", rbot);
	else
		len += scnprintf(buf + len, buflen - len, "%d-%d", rbot, rtop);
	return len;
}

int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits)
{
	int len = 0;

	if (!buflen)
		return 0;
	buf[0] = '\0';
	if (nmaskbits <= 0)
		return 0;
	unsigned long n = nmaskbits;
	unsigned long cur = find_first_bit(maskp, n), rbot = cur;
	while (cur < n) {
		unsigned long rtop = cur;
		cur = find_next_bit(maskp, n, cur + 1);
		// A range ends when the next set bit is not adjacent or there is none. Bits 0, 1, 2 and 5
		// give 0-2,5.
		if (cur >= n || cur > rtop + 1) {
			len = emit_range(buf, buflen, (int)rbot, (int)rtop, len);
			rbot = cur;
		}
	}
	return len;
}

// Reads the comma-separated hexadecimal form. Each chunk moves the earlier ones up by 32 bits, so
// the first ends up highest. After an error maskp may hold a partial result.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits)
{
	int c = 0, totaldigits = 0, nchunks = 0, nbits = 0;

	bitmap_zero(maskp, nmaskbits);
	do {
		u32 chunk = 0;
		int ndigits = 0;
		while (buflen) {
			int old_c = c;
			char ch;
			if (is_user) {
				if (copy_from_user(&ch, buf, 1))
					return -EFAULT;
			} else {
				ch = *buf;
			}
			c = (unsigned char)ch;
			buf++;
			buflen--;
			if (isspace(c))
				continue;
			// Spaces may surround the text but not split it.
			if (totaldigits && c && isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (!isxdigit(c))
				return -EINVAL;
			// The top digit is in use, so one more digit would push it out of the chunk.
			if (chunk & 0xf0000000u)
				return -EOVERFLOW;
			chunk = chunk << 4 | (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
			ndigits++;
			totaldigits++;
		}
		if (!ndigits)
			return -EINVAL;
		// Leading zero chunks do not count toward the size: 0,0,1 fits a bitmap of one bit.
		if (nchunks == 0 && chunk == 0)
			continue;
		__bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
		nchunks++;
		// The first chunk counts up to its highest set bit, later ones in full: 1,00000000 needs
		// 33 bits.
		nbits += nchunks == 1 ? fls(chunk) : CHUNKSZ;
		if (nbits > nmaskbits)
			return -EOVERFLOW;
		*maskp |= chunk;
	} while (buflen && c == ',');
	return 0;
}

int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	if (!access_ok(VERIFY_READ, ubuf, ulen))
		return -EFAULT;
	return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

// A decimal bit number; values past INT_MAX stay there so that the range
// check refuses them instead of wrapping.
static long parse_decimal(const char **p)
{
	long v = 0;

	while (isdigit(**p)) {
		if (v <= INT_MAX)
			v = v * 10 + (**p - '0');
		(*p)++;
	}
	return v;
}

// Reads decimal numbers and ranges such as 0-2,5. Ranges ahead of a bad one stay set when an error
// is returned.
int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits)
{
	bitmap_zero(maskp, nmaskbits);
	do {
		if (!isdigit(*bp))
			return -EINVAL;
		long a = parse_decimal(&bp), b = a;
		if (*bp == '-') {
			bp++;
			if (!isdigit(*bp))
				return -EINVAL;
			b = parse_decimal(&bp);
		}
		if (b < a)
			return -EINVAL;
		if (b >= nmaskbits)
			return -ERANGE;
		for (; a <= b; a++)
			set_bit(a, maskp);
		if (*bp == ',')
			bp++;
	} while (*bp != '\0' && *bp != '\n');
	return 0;
}

// The rank of a set bit, counted from 0, or -1 if pos is clear or out of range. With bits 2, 3 and
// 6 set, position 6 has rank 2.
static int bitmap_pos_to_ord(const unsigned long *buf, int pos, int bits)
{
	if (pos < 0 || pos >= bits || !test_bit(pos, buf))
		return -1;
	int ord = 0;
	for (unsigned long i = find_first_bit(buf, bits); i < (unsigned long)pos; i = find_next_bit(buf, bits, i + 1))
		ord++;
	return ord;
}

// The reverse lookup. A rank without a bit gives 0, so callers reduce it modulo the weight first.
static int bitmap_ord_to_pos(const unsigned long *buf, int ord, int bits)
{
	if (ord < 0 || ord >= bits)
		return 0;
	unsigned long i;
	for (i = find_first_bit(buf, bits); i < (unsigned long)bits && ord > 0; i = find_next_bit(buf, bits, i + 1))
		ord--;
	return i < (unsigned long)bits && ord == 0 ? (int)i : 0;
}

// Moves bits by rank, wrapping if newmap has fewer bits than old. With old 2, 3, 6 and newmap 10,
// 11, bit 6 has rank 2 and 2 % 2 = 0 sends it to 10. Bits outside old keep their place.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *newmap, int bits)
{
	// dst is cleared before src is read, so the two must differ; equal pointers leave the bitmap
	// unchanged.
	if (dst == src || bits <= 0)
		return;
	bitmap_zero(dst, bits);
	int w = bitmap_weight(newmap, bits);
	unsigned long oldbit;
	for_each_set_bit(oldbit, src, (unsigned long)bits) {
		int n = bitmap_pos_to_ord(old, (int)oldbit, bits);
		if (n < 0 || w == 0)
			set_bit(oldbit, dst);
		else
			set_bit(bitmap_ord_to_pos(newmap, n % w, bits), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *newmap, int bits)
{
	int w = bitmap_weight(newmap, bits);
	int n = bitmap_pos_to_ord(old, oldbit, bits);

	if (n < 0 || w == 0)
		return oldbit;
	return bitmap_ord_to_pos(newmap, n % w, bits);
}

// Bit m of orig decides whether the set bit of rank m in relmap is kept. With relmap 3, 5, 9 and
// orig 0, 2 the result is 3 and 9.
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, int bits)
{
	if (dst == orig || bits <= 0)
		return;
	bitmap_zero(dst, bits);
	unsigned long n, m = 0;
	for_each_set_bit(n, relmap, (unsigned long)bits) {
		if (test_bit(m, orig))
			set_bit(n, dst);
		m++;
	}
}

// A fold size of 0 or less has nowhere to fold to: the result is empty.
void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits)
{
	if (dst == orig || bits <= 0)
		return;
	bitmap_zero(dst, bits);
	if (sz <= 0)
		return;
	unsigned long oldbit;
	// With sz 4, bits 1 and 6 land on 1 and 2.
	for_each_set_bit(oldbit, orig, (unsigned long)bits)
		set_bit(oldbit % sz, dst);
}

enum reg_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// Orders of 6 and more cover whole words; smaller ones lie in one word.
static bool reg_op(unsigned long *bitmap, int pos, int order, reg_op op)
{
	int nbits_reg = 1 << order;
	int index = pos / BITS_PER_LONG;
	int offset = pos % BITS_PER_LONG;
	int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	int nbitsinlong = nbits_reg < BITS_PER_LONG ? nbits_reg : BITS_PER_LONG;
	// Order 3 at pos 72 gives index 1, offset 8 and mask 0xff00. A full word is a separate case,
	// since shifting by 64 is undefined.
	unsigned long mask = (nbitsinlong == BITS_PER_LONG ? ~0UL : (1UL << nbitsinlong) - 1) << offset;

	for (int i = 0; i < nlongs_reg; i++) {
		switch (op) {
		case REG_OP_ISFREE:
			if (bitmap[index + i] & mask)
				return false;
			break;
		case REG_OP_ALLOC:
			bitmap[index + i] |= mask;
			break;
		case REG_OP_RELEASE:
			bitmap[index + i] &= ~mask;
			break;
		}
	}
	return true;
}

// Regions are naturally aligned; anything else is refused rather than
// silently covering a part of it.
static bool region_valid(int pos, int order)
{
	// The limit on order keeps 1 << order within an int.
	return order >= 0 && order < 31 && pos >= 0 && (pos & ((1 << order) - 1)) == 0;
}

int bitmap_find_free_region(unsigned long *bitmap, int bits, int order)
{
	if (order < 0 || order >= 31)
		return -ENOMEM;
	long size = 1L << order;
	// First fit over aligned blocks that lie wholly inside: with 10 bits and order 2, positions 0
	// and 4 are tried.
	for (long pos = 0; pos + size <= bits; pos += size) {
		if (!reg_op(bitmap, (int)pos, order, REG_OP_ISFREE))
			continue;
		reg_op(bitmap, (int)pos, order, REG_OP_ALLOC);
		return (int)pos;
	}
	return -ENOMEM;
}

// The region is tested in full before a bit is set, so -EBUSY leaves the bitmap unchanged. The
// length is not passed in, so the caller must keep pos within it.
int bitmap_allocate_region(unsigned long *bitmap, int pos, int order)
{
	if (!region_valid(pos, order))
		return -EINVAL;
	if (!reg_op(bitmap, pos, order, REG_OP_ISFREE))
		return -EBUSY;
	reg_op(bitmap, pos, order, REG_OP_ALLOC);
	return 0;
}

void bitmap_release_region(unsigned long *bitmap, int pos, int order)
{
	if (region_valid(pos, order))
		reg_op(bitmap, pos, order, REG_OP_RELEASE);
}

__END_C
