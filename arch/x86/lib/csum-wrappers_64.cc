// The checksumming copies that can fault: between user and kernel memory.
// Copies go through the checked user-copy routines in 64-byte steps and
// the copied bytes are summed, so a fault leaves the sum of what arrived.
#include "asm/checksum.h"
#include "vorix/errno.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {
constexpr unsigned CHUNK = 64;
}

extern "C" {

// Kernel buffers only: nothing can fault, so the error slots stay as they are.
__wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum, int *, int *)
{
	return csum_partial_copy_nocheck(src, dst, len, sum);
}

__wsum csum_partial_copy_from_user(const void *src, void *dst, int len, __wsum isum, int *errp)
{
	might_sleep();
	*errp = 0;
	const u8 *s = (const u8 *)src;
	u8 *d = (u8 *)dst;
	if (!access_ok(VERIFY_READ, src, (unsigned long)len)) {
		*errp = -EFAULT;
		memset(dst, 0, (size_t)len);
		return isum;
	}
	// Align the user side to 8 bytes with 16-bit words, keeping the sum a
	// sum of 16-bit words.
	while (((unsigned long)s & 6) && len >= 2) {
		u16 val;
		if (copy_from_user(&val, s, 2)) {
			*errp = -EFAULT;
			return isum;
		}
		memcpy(d, &val, 2);
		isum = csum_add(isum, val);
		s += 2;
		d += 2;
		len -= 2;
	}
	u8 *start = d;
	int left = len;
	while (left > 0) {
		unsigned n = left < (int)CHUNK ? (unsigned)left : CHUNK;
		unsigned long missed = copy_from_user(d, s, n);
		isum = csum_partial(d, (int)(n - missed), isum);
		if (missed) {
			*errp = -EFAULT;
			memset(start, 0, (size_t)len);
			return isum;
		}
		s += n;
		d += n;
		left -= (int)n;
	}
	return isum;
}

__wsum csum_partial_copy_to_user(const void *src, void *dst, int len, __wsum isum, int *errp)
{
	might_sleep();
	const u8 *s = (const u8 *)src;
	u8 *d = (u8 *)dst;
	if (!access_ok(VERIFY_WRITE, dst, (unsigned long)len)) {
		*errp = -EFAULT;
		return 0;
	}
	while (((unsigned long)d & 6) && len >= 2) {
		u16 val;
		memcpy(&val, s, 2);
		isum = csum_add(isum, val);
		if (copy_to_user(d, &val, 2)) {
			*errp = -EFAULT;
			return isum;
		}
		s += 2;
		d += 2;
		len -= 2;
	}
	*errp = 0;
	while (len > 0) {
		unsigned n = len < (int)CHUNK ? (unsigned)len : CHUNK;
		unsigned long missed = copy_to_user(d, s, n);
		isum = csum_partial(s, (int)(n - missed), isum);
		if (missed) {
			*errp = -EFAULT;
			return isum;
		}
		s += n;
		d += n;
		len -= (int)n;
	}
	return isum;
}

} // extern "C"
