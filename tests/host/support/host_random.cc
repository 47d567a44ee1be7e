// Host stand-in for the entropy pool: a fixed pseudo-random stream (weak:
// a test may supply its own).
#include "vorix/random.h"

static unsigned long long host_random_state = 0x243f6a8885a308d3ull;

extern "C" __attribute__((weak)) void get_random_bytes(void *buf, int nbytes)
{
	unsigned char *p = (unsigned char *)buf;
	for (; nbytes > 0; nbytes--) {
		host_random_state = host_random_state * 6364136223846793005ull + 1442695040888963407ull;
		*p++ = (unsigned char)(host_random_state >> 56);
	}
}
