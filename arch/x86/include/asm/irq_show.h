#pragma once
// The text of /proc/interrupts, one position at a time, into a caller's
// buffer; the proc file hands its sequence-file buffer to the same calls.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct irq_show_buf {
	char *buf;
	size_t size;
	size_t len;	/* bytes written so far; output stops when full */
};


__BEGIN_C
// Position 0 adds the header, positions 1..nr_irqs-1 one line per active
// line, nr_irqs the architecture's rows; v points at the position.
int show_interrupts(irq_show_buf *p, void *v);
__END_C
