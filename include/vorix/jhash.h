#pragma once
// Bob Jenkins' lookup2 hash over 32-bit words.
#include "vorix/types.h"

#define JHASH_GOLDEN_RATIO 0x9e3779b9u

#define __jhash_mix(a, b, c)                          \
	do {                                          \
		a -= b; a -= c; a ^= (c >> 13);       \
		b -= c; b -= a; b ^= (a << 8);        \
		c -= a; c -= b; c ^= (b >> 13);       \
		a -= b; a -= c; a ^= (c >> 12);       \
		b -= c; b -= a; b ^= (a << 16);       \
		c -= a; c -= b; c ^= (b >> 5);        \
		a -= b; a -= c; a ^= (c >> 3);        \
		b -= c; b -= a; b ^= (a << 10);       \
		c -= a; c -= b; c ^= (b >> 15);       \
	} while (0)

static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a = JHASH_GOLDEN_RATIO, b = JHASH_GOLDEN_RATIO, c = initval;
	u32 len = length;

	while (len >= 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		__jhash_mix(a, b, c);
		k += 3;
		len -= 3;
	}
	c += length * 4;
	switch (len) {
	case 2:
		b += k[1];
		[[fallthrough]];
	case 1:
		a += k[0];
		break;
	default:
		break;
	}
	__jhash_mix(a, b, c);
	return c;
}
