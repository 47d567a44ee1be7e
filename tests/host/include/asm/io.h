#pragma once
// Host stand-in for port I/O: a table of hooks that a test may set.
#include "vorix/types.h"

extern "C" {
extern u8 (*host_inb)(u16 port);
extern void (*host_outb)(u8 v, u16 port);
extern u32 (*host_inl)(u16 port);
}
static inline void outb(u8 v, u16 port) { if (host_outb) host_outb(v, port); }
static inline u8 inb(u16 port) { return host_inb ? host_inb(port) : 0xff; }
static inline void outw(u16, u16) {}
static inline void outl(u32, u16) {}
static inline u16 inw(u16) { return 0xffff; }
static inline u32 inl(u16 port) { return host_inl ? host_inl(port) : 0xffffffff; }
// The pause after an old ISA part's access; a test that reaches one supplies it.
extern "C" void native_io_delay(void);
static inline void outb_p(u8 v, u16 port)
{
	outb(v, port);
	native_io_delay();
}
static inline u8 inb_p(u16 port)
{
	u8 v = inb(port);
	native_io_delay();
	return v;
}
// Registers the tests simulate in memory may sit at any address (one can
// cross a page end); a misaligned one is reached a byte at a time.
template <typename T> static inline T host_mmio_read(const volatile void *addr)
{
	if (!((unsigned long)addr & (sizeof(T) - 1)))
		return *(const volatile T *)addr;
	T v = 0;
	for (unsigned i = 0; i < sizeof(T); i++)
		v = (T)(v | (T)((const volatile unsigned char *)addr)[i] << (8 * i));
	return v;
}
template <typename T> static inline void host_mmio_write(T v, volatile void *addr)
{
	if (!((unsigned long)addr & (sizeof(T) - 1))) {
		*(volatile T *)addr = v;
		return;
	}
	for (unsigned i = 0; i < sizeof(T); i++)
		((volatile unsigned char *)addr)[i] = (unsigned char)(v >> (8 * i));
}
static inline u32 readl(const volatile void *addr) { return host_mmio_read<u32>(addr); }
static inline void writel(u32 v, volatile void *addr) { host_mmio_write<u32>(v, addr); }
static inline u16 readw(const volatile void *addr) { return host_mmio_read<u16>(addr); }
static inline void writew(u16 v, volatile void *addr) { host_mmio_write<u16>(v, addr); }
static inline u8 readb(const volatile void *addr) { return host_mmio_read<u8>(addr); }
static inline void writeb(u8 v, volatile void *addr) { host_mmio_write<u8>(v, addr); }
static inline u64 readq(const volatile void *addr) { return host_mmio_read<u64>(addr); }
static inline void writeq(u64 v, volatile void *addr) { host_mmio_write<u64>(v, addr); }
