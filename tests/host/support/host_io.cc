// Host stand-ins for machine state used by kernel code under test.
#include <cstdio>
#include <cstdlib>
#include "vorix/types.h"

extern "C" {
u8 (*host_inb)(u16 port);
void (*host_outb)(u8 v, u16 port);
unsigned long host_eflags = 0x200;
[[noreturn]] void halt_forever(void)
{
	std::fprintf(stderr, "halt_forever() reached\n");
	std::abort();
}
}
