// The 8250 port table for ports found after start-up: a description of a
// port already in the table finds its line, one without a clock is
// refused, and an unused line is taken and given back.
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/serial_core.h"
#include "vorix/string.h"

namespace {
uart_port describe(unsigned long io_base, unsigned int clock)
{
	uart_port p;
	memset(&p, 0, sizeof(p));
	p.io_base = io_base;
	p.io_type = UPIO_PORT;
	p.uart_clock = clock;
	p.irq = 3;
	return p;
}
}  // namespace

KTEST_THREADED(serial8250_register_port_table)
{
	uart_port com1 = describe(0x3f8, 1843200);
	KEXPECT(serial8250_find_port(&com1) == 0);
	uart_port nowhere = describe(0x1230, 1843200);
	KEXPECT(serial8250_find_port(&nowhere) == -ENODEV);
	uart_port no_clock = describe(0x1230, 0);
	KEXPECT(serial8250_register_port(&no_clock) == -EINVAL);

	// Line 1 found no UART at start-up on this machine: a new port takes it.
	int line = serial8250_register_port(&nowhere);
	KEXPECT(line == 1);
	KEXPECT(serial8250_find_port(&nowhere) == line);
	if (line > 0)
		serial8250_unregister_port(line);
}
