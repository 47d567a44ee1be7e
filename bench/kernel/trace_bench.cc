// The tracing ring buffer: one 8-byte event written and consumed again on
// the same processor, the path a tracer pays per event.
#include "vorix/ktest.h"
#include "vorix/ring_buffer.h"
#include "vorix/sched.h"

KBENCH(ring_buffer_write_consume, 100000)
{
	ring_buffer *rb = ring_buffer_alloc(4 * 4080, 0);
	if (!rb) {
		kbench_fail("ring_buffer_alloc");
		return;
	}
	for (unsigned long i = 0; i < __iterations; i++) {
		u64 v = i;
		if (ring_buffer_write(rb, sizeof(v), &v) || !ring_buffer_consume(rb, raw_smp_processor_id(), nullptr)) {
			kbench_fail("event lost");
			break;
		}
	}
	ring_buffer_free(rb);
}
