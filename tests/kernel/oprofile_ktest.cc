// The profiler's event buffer fed straight from a back end's own ring:
// the words come out in ring order across the wrap, and a full buffer
// counts what it drops.
#include "drivers/oprofile/oprof.h"
#include "vorix/ktest.h"

KTEST(oprofile_put_buff_copies_ring_in_order)
{
	unsigned long const size = oprofile_buffer_size, watershed = oprofile_buffer_watershed;
	oprofile_buffer_size = 8;
	oprofile_buffer_watershed = 2;
	int err = alloc_event_buffer();
	KEXPECT(err == 0);
	if (err == 0) {
		unsigned long ring[5] = {10, 11, 12, 13, 14};
		oprofile_put_buff(ring, 3, 1, 5);
		KEXPECT(buffer_pos == 3);
		KEXPECT(event_buffer[0] == 13 && event_buffer[1] == 14 && event_buffer[2] == 10);

		int const lost = atomic_read(&oprofile_stats.event_lost_overflow);
		oprofile_put_buff(ring, 0, 4, 5);
		oprofile_put_buff(ring, 0, 4, 5);
		KEXPECT(buffer_pos == 8);
		KEXPECT(event_buffer[7] == 10);
		KEXPECT(atomic_read(&oprofile_stats.event_lost_overflow) == lost + 3);
		free_event_buffer();
	}
	oprofile_buffer_size = size;
	oprofile_buffer_watershed = watershed;
}
