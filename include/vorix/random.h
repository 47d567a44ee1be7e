#pragma once
// The fast per-processor pseudo-random generator (a combined Tausworthe
// generator: statistically good, cheap, not for secrets), and the entropy
// pool's byte source.
#include "vorix/compiler.h"
#include "vorix/types.h"

// Valid states have s1 >= 2, s2 >= 8, s3 >= 16.
struct rnd_state {
	u32 s1, s2, s3;
};

struct gendisk;

__BEGIN_C
// A disk's request completions as an entropy source: the disk gets a timing
// state at allocation (none when memory is short), and each completion of
// one of its requests feeds its timing to the input pool.
void rand_initialize_disk(gendisk *disk);
void add_disk_randomness(gendisk *disk);
// Each input event as an entropy source: its timing and its type, code
// and value are mixed into the input pool (a value repeating the last is skipped).
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// The next value of this processor's generator; no locking.
u32 random32(void);
u32 __random32(rnd_state *state);
// Mixes entropy into every processor's generator.
void srandom32(u32 entropy);
// Fills buf from the kernel's entropy pool.
void get_random_bytes(void *buf, int nbytes);
// Start-up: seeding from the tick count (core level) and from the entropy
// pool (late level).
int random32_init(void);
int random32_reseed(void);
__END_C
