// Integer square root by the bit-pair method: no division, one result
// bit per step.
#include "vorix/int_sqrt.h"

__BEGIN_C

unsigned long int_sqrt(u64 x)
{
	u64 op = x, res = 0, one = 1ULL << 62;

	while (one > op)
		one >>= 2;
	while (one) {
		if (op >= res + one) {
			op -= res + one;
			res += 2 * one;
		}
		res >>= 1;
		one >>= 2;
	}
	return res;
}

__END_C
