// Rules of the event core that depend on nothing but their arguments.
#include "kernel/events/internal.h"
#include "vorix/errno.h"

// Checks the attributes of a perf event and does the arithmetic of sampling periods, ring-buffer
// space and read sizes. Results depend on the arguments, and the two functions that take
// period_left also update that counter atomically. That counter sits below zero while a period
// runs, and reaching zero or more means one or more periods have ended.
extern "C" int perf_attr_check(const perf_event_attr *attr)
{
	if (attr->type >= PERF_TYPE_MAX)
		return -EINVAL;
	if (attr->flags & ~PERF_ATTR_FLAGS_MASK)
		return -EINVAL;
	if (attr->__reserved_2)
		return -EINVAL;
	if (attr->sample_type & ~(u64)(PERF_SAMPLE_MAX - 1))
		return -EINVAL;
	if (attr->read_format & ~(u64)(PERF_FORMAT_MAX - 1))
		return -EINVAL;
	return 0;
}

extern "C" long perf_attr_copy_size(u32 size)
{
	if (size > 4096)
		return -E2BIG;
	// Zero stands for the first layout; sizes above this kernel's structure are cut to
	// PERF_ATTR_SIZE.
	if (!size)
		size = PERF_ATTR_SIZE_VER0;
	if (size < PERF_ATTR_SIZE_VER0)
		return -E2BIG;
	return size > PERF_ATTR_SIZE ? PERF_ATTR_SIZE : size;
}

static int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

// Drop one bit from the larger of the two; a tie drops from the second.
static void reduce(u64 &a, u64 &b)
{
	if (a > b)
		a >>= 1;
	else
		b >>= 1;
}

extern "C" u64 perf_calculate_period(u64 nsec, u64 count, u64 freq)
{
	u64 sec = 1000000000ULL;
	// The result is count * 10^9 / (nsec * freq), and 10^9 takes 30 bits. While both products
	// could pass 64 bits, halving one factor on each side keeps the ratio roughly intact.
	while (fls64(count) + 30 > 64 && fls64(nsec) + fls64(freq) > 64) {
		reduce(nsec, freq);
		reduce(sec, count);
	}
	u64 dividend, divisor;
	if (fls64(count) + 30 > 64) {
		divisor = nsec * freq;
		while (fls64(count) + fls64(sec) > 64) {
			reduce(count, sec);
			divisor >>= 1;
		}
		dividend = count * sec;
	} else {
		dividend = count * sec;
		while (fls64(nsec) + fls64(freq) > 64) {
			reduce(nsec, freq);
			dividend >>= 1;
		}
		divisor = nsec * freq;
	}
	return divisor ? dividend / divisor : 0;
}

extern "C" u64 perf_filter_period(u64 old_period, u64 measured)
{
	s64 delta = (s64)(measured - old_period);
	// Moves an eighth of the way, so one odd measurement cannot swing the period: 1000 with 1800
	// measured gives 1100. Adding 7 lets even a rise of 1 count.
	delta = (delta + 7) / 8;
	u64 period = old_period + (u64)delta;
	return period ? period : 1;
}

extern "C" u64 perf_periods_elapsed(s64 *period_left, u64 period)
{
	s64 left = __atomic_load_n(period_left, __ATOMIC_RELAXED);
	for (;;) {
		if (left < 0 || !period)
			return 0;
		// Leaves the counter between -period and -1: 250 left with period 100 gives 3 periods and
		// -50.
		u64 nr = ((u64)left + period) / period;
		s64 want = left - (s64)(nr * period);
		if (__atomic_compare_exchange_n(period_left, &left, want, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return nr;
	}
}

extern "C" u64 perf_periods_counted(s64 *period_left, u64 nr, u64 period)
{
	s64 left = __atomic_load_n(period_left, __ATOMIC_RELAXED);
	for (;;) {
		s64 want = left + (s64)nr;
		u64 n = 0;
		if (want >= 0 && period) {
			n = ((u64)want + period) / period;
			want -= (s64)(n * period);
		}
		// On failure left is reloaded and the sum redone, so concurrent counts are not lost.
		if (__atomic_compare_exchange_n(period_left, &left, want, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return n;
	}
}

extern "C" bool perf_output_fits(bool writable, u64 size, u64 tail, u64 offset, u64 head)
{
	if (!writable)
		return true;
	u64 mask = size - 1;
	// The masked test alone would pass a record longer than the ring.
	return ((head - tail) & mask) >= ((offset - tail) & mask) && head - tail <= size;
}

extern "C" bool perf_mmap_size_ok(unsigned long vma_pages)
{
	if (!vma_pages)
		return false;
	unsigned long nr = vma_pages - 1;
	return nr == 0 || (nr & (nr - 1)) == 0;
}

extern "C" long perf_buffer_watermark(const perf_event_attr *attr, long size)
{
	long mark = 0;
	if (attr->flags & PERF_ATTR_WATERMARK)
		mark = (long)attr->wakeup_events < size ? (long)attr->wakeup_events : size;
	if (!mark)
		mark = size / 2 > 4096 ? size / 2 : 4096;
	return mark;
}

extern "C" u64 perf_read_size(u64 read_format, int nr_siblings)
{
	u64 entry = 8, size = 0;
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		size += 8;
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		size += 8;
	if (read_format & PERF_FORMAT_ID)
		entry += 8;
	if (read_format & PERF_FORMAT_GROUP) {
		size += 8;
		// One entry for the leader and each sibling: GROUP and ID with 3 siblings give 8 + 16 * 4
		// = 72 bytes.
		entry *= (u64)nr_siblings + 1;
	}
	return size + entry;
}
