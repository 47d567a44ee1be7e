#pragma once
// The Internet checksum (16-bit ones'-complement sum). Partial sums are
// 32-bit values in the byte order of the data, carried between calls and
// folded to the final 16-bit complemented checksum only once.
#include "vorix/compiler.h"
#include "vorix/types.h"

typedef u32 __wsum;
typedef u16 __sum16;

struct in6_addr;

__BEGIN_C
__wsum csum_partial(const void *buff, int len, __wsum sum);
__sum16 ip_compute_csum(const void *buff, int len);
// Kernel to kernel: copies len bytes and returns their partial sum.
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum);
// The faulting forms: a fault stores -EFAULT in the error slot of the side
// that faulted and returns the sum so far. They come with the user-memory
// access routines and their exception tables.
__wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum, int *src_err_ptr,
				 int *dst_err_ptr);
__wsum csum_partial_copy_from_user(const void *src, void *dst, int len, __wsum isum, int *errp);
__wsum csum_partial_copy_to_user(const void *src, void *dst, int len, __wsum isum, int *errp);
// The IPv6 pseudo-header (both 16-byte addresses, the upper-layer length
// and next-header value) added to sum, folded and complemented.
__sum16 csum_ipv6_magic(const in6_addr *saddr, const in6_addr *daddr, u32 len, unsigned short proto,
			__wsum sum);
__END_C

// Folds a partial sum to 16 bits and complements it.
static inline __sum16 csum_fold(__wsum sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (__sum16)~sum;
}

// Ones'-complement addition of two partial sums.
static inline __wsum csum_add(__wsum a, __wsum b)
{
	__wsum s = a + b;
	return s + (s < b);
}
