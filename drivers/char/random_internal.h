#pragma once
// The entropy pools' arithmetic, kept apart from the pools so that the
// host tests can check it (drivers/char/random_calc.cc).
#include "vorix/compiler.h"
#include "vorix/random_abi.h"
#include "vorix/types.h"

struct file_operations;

__BEGIN_C
// Entry i: XOR over the set bits b of i of the CRC-32 polynomial shifted
// right by 2 - b.
extern const u32 random_twist_table[8];
// count + nbits, clamped to 0..pool_bits.
int random_credit_clamp(int count, int nbits, int pool_bits);
// The bytes an extraction of nbytes may take from a pool holding *count
// bits, keeping min + reserved bytes' worth; debits *count.
size_t random_account(int *count, size_t nbytes, int min, int reserved, int limit);
// The bytes a secondary pool holding seen bits (of pool_bits) pulls from
// its source before an extraction of nbytes: 0 when it holds enough,
// else nbytes raised to min_bytes and cut to at most max_bytes.
int random_xfer_bytes(int seen, size_t nbytes, int pool_bits, int min_bytes, int max_bytes);
// Whether a timing sample is dropped: past 7/8 of the input pool's
// pool_bits only one call in 4096 (by this CPU's *counter) is mixed.
bool random_trickle_skip(int seen, int pool_bits, u32 *counter);
int random_input_entropy(void);
void random_boot_id(unsigned char out[16], bool fresh);
void generate_random_uuid(unsigned char uuid_out[16]);
extern int random_read_wakeup_thresh;
extern int random_write_wakeup_thresh;
extern const file_operations random_fops, urandom_fops;
__END_C
