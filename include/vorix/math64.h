#pragma once
// 64-bit division helpers.
#include "vorix/types.h"

// Quotient by repeated subtraction, for callers whose quotient is known to
// be small (a few steps beat a division there).
static inline u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;
	while (dividend >= divisor) {
		// Keeps the compiler from turning the loop into a division.
		__asm__("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}
