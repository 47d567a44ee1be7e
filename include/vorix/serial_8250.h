// Platform data of a "serial8250" platform device: one entry per UART,
// the list ended by an entry with flags 0.
#pragma once
#include "vorix/serial_core.h"
#include "vorix/types.h"

__BEGIN_C
struct plat_serial8250_port {
	unsigned long io_base;
	unsigned char *mem_base;
	u64 map_base;
	unsigned int irq;
	unsigned long irq_flags;
	unsigned int uart_clock;
	void *private_data;
	u8 reg_shift;
	u8 io_type;
	u8 hub6_index;
	u32 flags;
	u32 type;
	unsigned int (*read_reg)(uart_port *, int offset);
	void (*write_reg)(uart_port *, int offset, int value);
};
__END_C
