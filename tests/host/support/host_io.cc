// Host stand-ins for machine state used by kernel code under test.
#include <cstdio>
#include <cstdlib>
#include "vorix/types.h"

extern "C" {
u8 (*host_inb)(u16 port);
void (*host_outb)(u8 v, u16 port);
u32 (*host_inl)(u16 port);
u64 host_tsc;
unsigned long host_cr4;
unsigned long host_eflags = 0x200;
// Host address of physical 0 for __va/__pa; tests that simulate physical
// memory point it at their buffer.
__attribute__((weak)) unsigned long host_page_offset = 0xffff880000000000UL;
[[noreturn]] void halt_forever(void)
{
	std::fprintf(stderr, "halt_forever() reached\n");
	std::abort();
}
}

// Device-memory mappings: tests that map nothing get none.
extern "C" {
__attribute__((weak)) void *ioremap_cache(unsigned long, unsigned long) { return nullptr; }
__attribute__((weak)) void *ioremap_nocache(unsigned long, unsigned long) { return nullptr; }
__attribute__((weak)) void iounmap(void *) {}
}
