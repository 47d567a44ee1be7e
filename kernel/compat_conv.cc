// Converters between the 32-bit records and the native ones that the
// 32-bit entries of every subsystem share: signal sets, bit masks of
// 32-bit words, the timer notification record and clock ticks.
#include "vorix/compat.h"
#include "vorix/errno.h"
#include "vorix/signal_types.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/time_abi.h"
#include "vorix/uaccess.h"

namespace {
// The 64-byte 32-bit record; only the first four words are read.
struct compat_sigevent_head {
	u32 sigev_value;
	s32 sigev_signo;
	s32 sigev_notify;
	s32 tid;
};
constexpr unsigned long COMPAT_SIGEVENT_SIZE = 64;
constexpr unsigned long BITS_PER_COMPAT_LONG = 32;
} // namespace

extern "C" {

void sigset_from_compat(sigset_t *set, const compat_sigset_t *compat)
{
	// Word 0 holds signals 1 to 32 and word 1 signals 33 to 64, so bit 0 of word 1 lands at bit
	// 32. The cast has to come before the shift, as shifting a 32-bit value by 32 is undefined.
	set->sig[0] = compat->sig[0] | ((unsigned long)compat->sig[1] << 32);
}

long compat_get_bitmap(unsigned long *mask, const compat_ulong_t *umask, unsigned long bitmap_size)
{
	// Rounds up to whole words: 40 bits become 64 and two words are read. The mask must have room
	// for the rounded size.
	bitmap_size = (bitmap_size + BITS_PER_COMPAT_LONG - 1) / BITS_PER_COMPAT_LONG * BITS_PER_COMPAT_LONG;
	if (!access_ok(VERIFY_READ, umask, bitmap_size / 8))
		return -EFAULT;
	unsigned long words = bitmap_size / BITS_PER_COMPAT_LONG;
	for (unsigned long i = 0; i < words; i++) {
		unsigned long w;
		if (__get_user_4(umask + i, &w))
			return -EFAULT;
		// An even word assigns and thereby clears the upper half, so an odd word count leaves that
		// half zero.
		if (i % 2 == 0)
			mask[i / 2] = (u32)w;
		else
			mask[i / 2] |= (unsigned long)(u32)w << 32;
	}
	return 0;
}

long compat_put_bitmap(compat_ulong_t *umask, const unsigned long *mask, unsigned long bitmap_size)
{
	bitmap_size = (bitmap_size + BITS_PER_COMPAT_LONG - 1) / BITS_PER_COMPAT_LONG * BITS_PER_COMPAT_LONG;
	if (!access_ok(VERIFY_WRITE, umask, bitmap_size / 8))
		return -EFAULT;
	unsigned long words = bitmap_size / BITS_PER_COMPAT_LONG;
	for (unsigned long i = 0; i < words; i++) {
		u32 w = (u32)(mask[i / 2] >> (i % 2 ? 32 : 0));
		if (__put_user_4(w, umask + i))
			return -EFAULT;
	}
	return 0;
}

int get_compat_sigevent(sigevent *event, const void *u_event)
{
	memset(event, 0, sizeof(*event));
	// The whole 64-byte record must lie in range, although only its 16-byte head is read.
	if (!access_ok(VERIFY_READ, u_event, COMPAT_SIGEVENT_SIZE))
		return -EFAULT;
	compat_sigevent_head c;
	if (copy_from_user(&c, u_event, sizeof(c)))
		return -EFAULT;
	event->sigev_value.sival_int = (int)c.sigev_value;
	event->sigev_signo = c.sigev_signo;
	event->sigev_notify = c.sigev_notify;
	event->sigev_notify_thread_id = c.tid;
	return 0;
}

compat_clock_t clock_t_to_compat_clock_t(long x)
{
	// 1234 ticks give 123 hundredths; the result wraps at 32 bits.
	return (compat_clock_t)(u32)((u64)clock_t_to_jiffies((unsigned long)x) * 100 / 1000);
}
}
