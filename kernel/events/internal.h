#pragma once
// The arithmetic and record rules of the event core that need no machine:
// attribute checks, frequency periods, software-event periods and ring
// buffer space. Shared by kernel/events and its host tests.
#include "vorix/perf_event_abi.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

__BEGIN_C
// The record as copied: -EINVAL for an unknown type, reserved bits or
// formats outside the known ones; 0 when acceptable.
[[nodiscard]] int perf_attr_check(const perf_event_attr *attr);
// The size field as the caller gave it: the size to copy (64..72), or
// -E2BIG (the caller then learns 72).
[[nodiscard]] long perf_attr_copy_size(u32 size);
// The period that gives one sample per 1e9 / freq ns when count events
// took nsec ns, without overflowing 64 bits.
u64 perf_calculate_period(u64 nsec, u64 count, u64 freq);
// The low-pass step from the old to the measured period (never 0).
u64 perf_filter_period(u64 old_period, u64 measured);
// Elapsed periods for period_left, which is lowered by them; 0 while it is
// still negative.
u64 perf_periods_elapsed(s64 *period_left, u64 period);
// Adds nr events to period_left and takes the periods they complete in the
// same step: between a separate add and take, an enable (each tick's
// rotation schedules events in again) would take them unsampled.
u64 perf_periods_counted(s64 *period_left, u64 nr, u64 period);
// Whether a record ending at head fits when it starts at offset, with the
// reader at tail, in a buffer of size bytes (a power of two).
bool perf_output_fits(bool writable, u64 size, u64 tail, u64 offset, u64 head);
// Whether a mapping of vma_pages pages is a control page and 0 or a power
// of two data pages.
bool perf_mmap_size_ok(unsigned long vma_pages);
// The wake-up watermark of a buffer of size bytes.
long perf_buffer_watermark(const perf_event_attr *attr, long size);
// The bytes read() returns for an event with this read format and this
// many siblings in its group.
u64 perf_read_size(u64 read_format, int nr_siblings);
__END_C
