// Population counts by the parallel method: pairs, nibbles, bytes, then
// one multiplication sums the bytes into the top byte.
#include "vorix/bitops.h"

__BEGIN_C

unsigned int hweight32(unsigned int w)
{
	w -= (w >> 1) & 0x55555555;
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0f0f0f0f;
	return (w * 0x01010101) >> 24;
}

unsigned int hweight16(unsigned int w) { return hweight32(w & 0xffff); }

unsigned int hweight8(unsigned int w) { return hweight32(w & 0xff); }

unsigned long hweight64(u64 w)
{
	w -= (w >> 1) & 0x5555555555555555ULL;
	w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
	w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
	return (w * 0x0101010101010101ULL) >> 56;
}

__END_C
