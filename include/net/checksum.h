#pragma once
// Combining partial Internet sums of pieces of one byte string: a piece
// that starts at an odd position is added byte-rotated.
#include "asm/checksum.h"

static inline __wsum csum_sub(__wsum a, __wsum b) { return csum_add(a, ~b); }
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	if (offset & 1)
		csum2 = ((csum2 & 0x00ff00ffu) << 8) | ((csum2 >> 8) & 0x00ff00ffu);
	return csum_add(csum, csum2);
}
static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
	if (offset & 1)
		csum2 = ((csum2 & 0x00ff00ffu) << 8) | ((csum2 >> 8) & 0x00ff00ffu);
	return csum_sub(csum, csum2);
}
