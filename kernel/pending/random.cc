// Stand-in for the entropy pool until the random-number driver is built:
// bytes mixed from the time-stamp counter. They differ from boot to boot,
// which is what the early seeding needs, but they are guessable and must
// not protect secrets.
#include "asm/processor.h"
#include "vorix/random.h"

static u64 stand_in_mix;

static u64 splitmix64(u64 *x)
{
	u64 z = (*x += 0x9e3779b97f4a7c15ull);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	unsigned char *p = (unsigned char *)buf;
	while (nbytes > 0) {
		stand_in_mix ^= rdtsc();
		u64 v = splitmix64(&stand_in_mix);
		for (int i = 0; i < 8 && nbytes > 0; i++, nbytes--)
			*p++ = (unsigned char)(v >> (8 * i));
	}
}
