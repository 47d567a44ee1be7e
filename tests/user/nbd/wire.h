// What the network block device's test client and test server share:
// whole transfers on a stream and the wire's byte order.
#pragma once
#include <unistd.h>

// The whole buffer, written (out) or read; -1 when the stream ends first.
static inline int full(int fd, void *buf, long n, int out)
{
	char *p = buf;
	while (n > 0) {
		long r = out ? write(fd, p, n) : read(fd, p, n);
		if (r <= 0)
			return -1;
		p += r;
		n -= r;
	}
	return 0;
}

static inline unsigned long long be64(unsigned long long v) { return __builtin_bswap64(v); }
