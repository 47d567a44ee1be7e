#pragma once
// Port I/O. Only architecture code and drivers reach the machine, through
// these; host tests supply their own version.
#include "vorix/types.h"

static inline void outb(u8 v, u16 port) { __asm__ __volatile__("outb %0, %1" ::"a"(v), "Nd"(port)); }
static inline void outw(u16 v, u16 port) { __asm__ __volatile__("outw %0, %1" ::"a"(v), "Nd"(port)); }
static inline void outl(u32 v, u16 port) { __asm__ __volatile__("outl %0, %1" ::"a"(v), "Nd"(port)); }
static inline u8 inb(u16 port)
{
	u8 v;
	__asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static inline u16 inw(u16 port)
{
	u16 v;
	__asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static inline u32 inl(u16 port)
{
	u32 v;
	__asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static inline u32 readl(const volatile void *addr) { return *(const volatile u32 *)addr; }
static inline void writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }
static inline u8 readb(const volatile void *addr) { return *(const volatile u8 *)addr; }
static inline u16 readw(const volatile void *addr) { return *(const volatile u16 *)addr; }
static inline u64 readq(const volatile void *addr) { return *(const volatile u64 *)addr; }
static inline void writeb(u8 v, volatile void *addr) { *(volatile u8 *)addr = v; }
static inline void writew(u16 v, volatile void *addr) { *(volatile u16 *)addr = v; }
static inline void writeq(u64 v, volatile void *addr) { *(volatile u64 *)addr = v; }

// Block moves to and from device memory (arch/x86/lib/): 4-byte units
// with a 2- and a 1-byte tail, or whole 32- or 64-bit words.
#include "vorix/compiler.h"
__BEGIN_C
void __memcpy_toio(volatile void *to, const void *from, unsigned len);
void __memcpy_fromio(void *to, const volatile void *from, unsigned len);
void *memset_io(volatile void *a, int b, size_t c);
void __iowrite32_copy(void *to, const void *from, size_t count);
void __iowrite64_copy(void *to, const void *from, size_t count);

// The pause an old ISA part needs after each access (arch/x86/kernel/io_delay.cc).
void native_io_delay(void);
__END_C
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
