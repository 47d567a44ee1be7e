#pragma once
// User I/O vectors: the (base, length) segments of readv, writev and the
// buffered file paths.
#include "vorix/types.h"

struct iovec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(iovec) == 16, "iovec is part of the system-call interface");

// Segments one call may pass.
#define UIO_MAXIOV 1024
#define UIO_FASTIOV 8

// Total bytes of the segments (no overflow check: callers validate first).
static inline size_t iov_length(const iovec *iov, unsigned long nr_segs)
{
	size_t ret = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++)
		ret += iov[seg].iov_len;
	return ret;
}
