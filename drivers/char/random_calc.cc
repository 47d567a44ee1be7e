// The entropy pools' arithmetic: the mixing twist table, crediting and
// the accounting of an extraction, the trickle past a nearly full pool.
#include "drivers/char/random_internal.h"

extern "C" {

const u32 random_twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
				   0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

int random_credit_clamp(int count, int nbits, int pool_bits)
{
	long c = (long)count + nbits;
	if (c < 0)
		c = 0;
	else if (c > pool_bits)
		c = pool_bits;
	return (int)c;
}

size_t random_account(int *count, size_t nbytes, int min, int reserved, int limit)
{
	long have = *count / 8;
	if (have < (long)min + reserved)
		return 0;
	if (limit && (long)nbytes + reserved >= have)
		nbytes = (size_t)(have - reserved);
	if (have >= (long)nbytes + reserved)
		*count -= (int)(nbytes * 8);
	else
		*count = reserved * 8;
	return nbytes;
}

int random_xfer_bytes(int seen, size_t nbytes, int pool_bits, int min_bytes, int max_bytes)
{
	// In bits a large read no longer fits an int.
	if ((u64)seen >= (u64)nbytes * 8 || seen >= pool_bits)
		return 0;
	// The minimum follows read_wakeup_threshold (up to 512 bytes) and must
	// not take the pull past the caller's buffer.
	size_t bytes = nbytes < (size_t)min_bytes ? (size_t)min_bytes : nbytes;
	return bytes > (size_t)max_bytes ? max_bytes : (int)bytes;
}

bool random_trickle_skip(int seen, int pool_bits, u32 *counter)
{
	u32 n = (*counter)++;
	return seen > pool_bits / 8 * 7 && (n & 0xfff);
}

} // extern "C"
