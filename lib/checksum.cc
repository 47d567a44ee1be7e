// Internet checksum over a buffer, the copying form for kernel buffers and
// the IPv6 pseudo-header sum. Data is summed as little-endian 64-bit words
// with end-around carry and folded once at the end, so the result is in
// the byte order of the data.
#include "asm/checksum.h"

static inline u16 load16(const u8 *p)
{
	u16 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}
static inline u32 load32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}
static inline u64 load64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static inline u64 add64(u64 a, u64 b)
{
	u64 s = a + b;
	return s + (s < b);
}

static inline u32 from64to32(u64 x)
{
	x = (x & 0xffffffff) + (x >> 32);
	x = (x & 0xffffffff) + (x >> 32);
	return (u32)x;
}

static inline u32 from32to16(u32 x)
{
	x = (x & 0xffff) + (x >> 16);
	x = (x & 0xffff) + (x >> 16);
	return x;
}

// Eight words with one carry chain; the carries go back in at the end.
static inline u64 add_block(u64 acc, const u8 *p)
{
	u64 carry = 0;
	for (int i = 0; i < 8; i++) {
		u64 w = load64(p + 8 * i);
		acc += w;
		carry += acc < w;
	}
	return add64(acc, carry);
}

static u32 do_csum(const u8 *buff, unsigned int len)
{
	u64 result = 0;
	bool odd = (unsigned long)buff & 1;

	// Summing from an odd address shifts every byte into the other half
	// of its 16-bit word; the byte swap at the end undoes that.
	if (odd) {
		result = (u64)*buff << 8;
		len--;
		buff++;
	}
	if (len >= 2) {
		if ((unsigned long)buff & 2) {
			result = add64(result, load16(buff));
			len -= 2;
			buff += 2;
		}
		if (len >= 4) {
			if ((unsigned long)buff & 4) {
				result = add64(result, load32(buff));
				len -= 4;
				buff += 4;
			}
			for (; len >= 64; len -= 64, buff += 64)
				result = add_block(result, buff);
			for (; len >= 8; len -= 8, buff += 8)
				result = add64(result, load64(buff));
			result = from64to32(result);
			if (len & 4) {
				result = add64(result, load32(buff));
				buff += 4;
			}
		}
	}
	if (len & 2) {
		result = add64(result, load16(buff));
		buff += 2;
	}
	if (len & 1)
		result = add64(result, *buff);

	u32 r = from64to32(result);
	if (odd) {
		r = from32to16(r);
		r = ((r >> 8) & 0xff) | ((r & 0xff) << 8);
	}
	return r;
}

extern "C" {
__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	u32 r = len > 0 ? do_csum((const u8 *)buff, (unsigned int)len) : 0;
	return csum_add(r, sum);
}

__sum16 ip_compute_csum(const void *buff, int len)
{
	return csum_fold(csum_partial(buff, len, 0));
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	const u8 *s = (const u8 *)src;
	u8 *d = (u8 *)dst;
	u64 acc = sum;
	unsigned int n = len > 0 ? (unsigned int)len : 0;

	for (; n >= 64; n -= 64, s += 64, d += 64) {
		__builtin_prefetch(s + 320);
		acc = add_block(acc, s);
		__builtin_memcpy(d, s, 64);
	}
	for (; n >= 8; n -= 8, s += 8, d += 8) {
		u64 w = load64(s);
		acc = add64(acc, w);
		__builtin_memcpy(d, &w, 8);
	}
	acc = from64to32(acc);
	for (; n >= 2; n -= 2, s += 2, d += 2) {
		u16 w = load16(s);
		acc = add64(acc, w);
		__builtin_memcpy(d, &w, 2);
	}
	if (n) {
		*d = *s;
		acc = add64(acc, *s);
	}
	return from64to32(acc);
}

__sum16 csum_ipv6_magic(const in6_addr *saddr, const in6_addr *daddr, u32 len, unsigned short proto,
			__wsum sum)
{
	const u8 *sa = (const u8 *)saddr;
	const u8 *da = (const u8 *)daddr;
	u64 acc = (u64)sum + __builtin_bswap32(len) + __builtin_bswap16(proto);

	acc = add64(acc, load64(sa));
	acc = add64(acc, load64(sa + 8));
	acc = add64(acc, load64(da));
	acc = add64(acc, load64(da + 8));
	return csum_fold(from64to32(acc));
}
}
