#pragma once
// User I/O vectors: the (base, length) segments of readv, writev and the
// buffered file paths.
#include "vorix/compiler.h"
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

// A position in a vector of segments (the buffered write path).
struct iov_iter {
	const iovec *iov;
	unsigned long nr_segs;
	size_t iov_offset;
	size_t count;
};

struct page;
__BEGIN_C
// Copy up to bytes from the iterator into the page at offset; the bytes
// copied (a fault ends the copy short). The first never sleeps.
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes);
size_t iov_iter_copy_from_user(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes);
void iov_iter_advance(struct iov_iter *i, size_t bytes);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
size_t iov_iter_single_seg_count(struct iov_iter *i);
// Cuts the vector to its first to bytes (the last segment shortened in
// place); the segments left.
size_t iov_shorten(iovec *iov, unsigned long nr_segs, size_t to);
__END_C
