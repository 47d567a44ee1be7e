// Device cycle counters in nanoseconds, and the mapping of device time
// stamps onto system time: both clocks are sampled repeatedly, the
// shortest (least disturbed) samples give the offset, and successive
// offsets give the relative skew.
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/slab.h"
#include "vorix/timecounter.h"

// Nanoseconds since the last read; advances the counter's origin.
static u64 timecounter_read_delta(timecounter *tc)
{
	u64 cycle_now = tc->cc->read(tc->cc);
	u64 cycle_delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
	tc->cycle_last = cycle_now;
	return cyclecounter_cyc2ns(tc->cc, cycle_delta);
}

extern "C" {
void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
}
EXPORT_SYMBOL(timecounter_init);

u64 timecounter_read(timecounter *tc)
{
	tc->nsec += timecounter_read_delta(tc);
	return tc->nsec;
}
EXPORT_SYMBOL(timecounter_read);

// A value more than half the counter's range ahead lies in the past.
u64 timecounter_cyc2time(timecounter *tc, u64 cycle_tstamp)
{
	u64 cycle_delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
	if (cycle_delta > tc->cc->mask / 2) {
		cycle_delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
		return tc->nsec - cyclecounter_cyc2ns(tc->cc, cycle_delta);
	}
	return tc->nsec + cyclecounter_cyc2ns(tc->cc, cycle_delta);
}
EXPORT_SYMBOL(timecounter_cyc2time);

ktime_t timecompare_transform(timecompare *sync, u64 source_tstamp)
{
	u64 nsec = source_tstamp + (u64)sync->offset;
	nsec += (u64)(((s64)(source_tstamp - sync->last_update) * sync->skew) / (1LL << 30));
	return (ktime_t)nsec;
}
EXPORT_SYMBOL(timecompare_transform);
}

struct ts_sample {
	s64 offset;
	s64 duration_target;
};

#define TIMECOMPARE_STACK_SAMPLES 10
#define TIMECOMPARE_MAX_TRIALS 100000

extern "C" int timecompare_offset(timecompare *sync, s64 *offset, u64 *source_tstamp)
{
	ts_sample buffer[TIMECOMPARE_STACK_SAMPLES];
	ts_sample *samples = buffer;
	int num_samples = sync->num_samples;
	u64 start_source = 0, end_source = 0;
	int index = 0;

	if (num_samples > TIMECOMPARE_STACK_SAMPLES) {
		samples = (ts_sample *)kmalloc(sizeof(*samples) * (size_t)num_samples, GFP_ATOMIC);
		if (!samples) {
			samples = buffer;
			num_samples = TIMECOMPARE_STACK_SAMPLES;
		}
	}

	for (int trials = 0; index < num_samples && trials < TIMECOMPARE_MAX_TRIALS; trials++) {
		ktime_t start = sync->target();
		u64 ts = timecounter_read(sync->source);
		ktime_t end = sync->target();
		if (!trials)
			start_source = ts;
		end_source = ts;

		s64 duration_target = end - start;
		if (duration_target < 0)
			continue;
		s64 off = (start + end) / 2 - (s64)ts;

		// Sorted by duration: before every sample as long or longer.
		int i = 0;
		while (i < index && samples[i].duration_target < duration_target)
			i++;
		for (int n = index; n > i; n--)
			samples[n] = samples[n - 1];
		samples[i].offset = off;
		samples[i].duration_target = duration_target;
		index++;
	}

	*source_tstamp = (end_source + start_source) / 2;
	int used = index * 3 / 4;
	if (!used)
		used = index;
	if (used) {
		s64 off = 0;
		for (int i = 0; i < used; i++)
			off += samples[i].offset;
		*offset = off / used;
	}
	if (samples != buffer)
		kfree(samples);
	return used;
}
EXPORT_SYMBOL(timecompare_offset);

extern "C" void __timecompare_update(timecompare *sync, u64 source_tstamp)
{
	s64 offset;
	u64 average_time;

	if (!timecompare_offset(sync, &offset, &average_time))
		return;
	if (!sync->last_update) {
		sync->last_update = average_time;
		sync->offset = offset;
		sync->skew = 0;
		return;
	}
	s64 delta_nsec = (s64)(average_time - sync->last_update);
	// Too close to the last update to say anything about the skew.
	if (delta_nsec < 10000)
		return;
	s64 delta_offset_nsec = offset - sync->offset;
	s64 skew = delta_offset_nsec * (1LL << 30);
	u64 divisor = (u64)delta_nsec;
	while (divisor >> 32) {
		skew >>= 1;
		divisor >>= 1;
	}
	skew /= (s64)divisor;
	sync->skew = ((3 * skew + sync->skew) * 4) / 16;
	sync->last_update = average_time;
	sync->offset = offset;
	(void)source_tstamp;
}
EXPORT_SYMBOL(__timecompare_update);
