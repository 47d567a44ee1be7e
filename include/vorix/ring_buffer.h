/*
 * Lays out trace events and declares the calls that write, read and control them. A writer
 * reserves an event, fills its payload and passes the same event to commit or discard, or hands
 * ready data to ring_buffer_write. Readers take single events, walk with an iterator or fetch
 * whole pages.
 */
#pragma once
// The tracing ring buffer: per-processor rings of pages written without
// locks from any context, read in time order or walked without consuming.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct ring_buffer;
struct ring_buffer_iter;

// One event on a page: a 32-bit header then its payload words.
struct ring_buffer_event {
	// Both fields share one 32-bit word: type_len holds 0 to 31 and time_delta at most 134217727,
	// so a longer gap does not fit in this header.
	u32 type_len : 5, time_delta : 27;
	u32 array[];
};
static_assert(sizeof(ring_buffer_event) == 4);

enum ring_buffer_type {
	// Counting on from 28 gives padding 29, time extend 30 and time stamp 31, the largest value
	// the 5-bit type_len can hold; there is no room for another type after it.
	RINGBUF_TYPE_DATA_TYPE_LEN_MAX = 28,
	RINGBUF_TYPE_PADDING,
	RINGBUF_TYPE_TIME_EXTEND,
	RINGBUF_TYPE_TIME_STAMP,
};

// Flags of __ring_buffer_alloc.
#define RB_FL_OVERWRITE (1 << 0)

// The page a whole-page read hands over: its events follow the header.
struct buffer_data_page {
	u64 time_stamp;
	long commit;
	unsigned char data[];
};
// Two 8-byte fields put data at offset 16, which relies on a 64-bit long.
static_assert(sizeof(buffer_data_page) == 16);

__BEGIN_C
ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, void *key);
void ring_buffer_free(ring_buffer *buffer);
int ring_buffer_resize(ring_buffer *buffer, unsigned long size);
unsigned long ring_buffer_size(ring_buffer *buffer);
u64 ring_buffer_time_stamp(ring_buffer *buffer, int cpu);
void ring_buffer_normalize_time_stamp(ring_buffer *buffer, int cpu, u64 *ts);

ring_buffer_event *ring_buffer_lock_reserve(ring_buffer *buffer, unsigned long length);
void *ring_buffer_event_data(ring_buffer_event *event);
unsigned ring_buffer_event_length(ring_buffer_event *event);
int ring_buffer_unlock_commit(ring_buffer *buffer, ring_buffer_event *event);
void ring_buffer_discard_commit(ring_buffer *buffer, ring_buffer_event *event);
int ring_buffer_write(ring_buffer *buffer, unsigned long length, void *data);

ring_buffer_event *ring_buffer_peek(ring_buffer *buffer, int cpu, u64 *ts);
ring_buffer_event *ring_buffer_consume(ring_buffer *buffer, int cpu, u64 *ts);
// The iterator returned here is what the iter calls and ring_buffer_read work on, until
// ring_buffer_read_finish takes it back.
ring_buffer_iter *ring_buffer_read_start(ring_buffer *buffer, int cpu);
void ring_buffer_read_finish(ring_buffer_iter *iter);
void ring_buffer_iter_reset(ring_buffer_iter *iter);
int ring_buffer_iter_empty(ring_buffer_iter *iter);
ring_buffer_event *ring_buffer_iter_peek(ring_buffer_iter *iter, u64 *ts);
ring_buffer_event *ring_buffer_read(ring_buffer_iter *iter, u64 *ts);
void *ring_buffer_alloc_read_page(ring_buffer *buffer);
void ring_buffer_free_read_page(ring_buffer *buffer, void *data);
// data_page is passed by address, so the call can replace the caller's pointer; use the value it
// holds afterwards.
int ring_buffer_read_page(ring_buffer *buffer, void **data_page, size_t len, int cpu, int full);

int ring_buffer_empty(ring_buffer *buffer);
int ring_buffer_empty_cpu(ring_buffer *buffer, int cpu);
unsigned long ring_buffer_entries(ring_buffer *buffer);
unsigned long ring_buffer_entries_cpu(ring_buffer *buffer, int cpu);
unsigned long ring_buffer_overruns(ring_buffer *buffer);
unsigned long ring_buffer_overrun_cpu(ring_buffer *buffer, int cpu);
// Unlike the entry and overrun counts above, this one has no form for the whole buffer.
unsigned long ring_buffer_commit_overrun_cpu(ring_buffer *buffer, int cpu);
void ring_buffer_reset(ring_buffer *buffer);
void ring_buffer_reset_cpu(ring_buffer *buffer, int cpu);
void ring_buffer_record_disable(ring_buffer *buffer);
void ring_buffer_record_enable(ring_buffer *buffer);
void ring_buffer_record_disable_cpu(ring_buffer *buffer, int cpu);
void ring_buffer_record_enable_cpu(ring_buffer *buffer, int cpu);
int ring_buffer_swap_cpu(ring_buffer *buffer_a, ring_buffer *buffer_b, int cpu);

// The global switch: bit 0 on, bit 1 off for good.
extern int ring_buffer_flags;
void tracing_on(void);
void tracing_off(void);
void tracing_off_permanent(void);
int tracing_is_on(void);
__END_C

#define ring_buffer_alloc(size, flags) __ring_buffer_alloc((size), (flags), nullptr)
