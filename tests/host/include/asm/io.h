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
static inline u32 readl(const volatile void *addr) { return *(const volatile u32 *)addr; }
static inline void writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }
static inline u16 readw(const volatile void *addr) { return *(const volatile u16 *)addr; }
static inline void writew(u16 v, volatile void *addr) { *(volatile u16 *)addr = v; }
static inline u8 readb(const volatile void *addr) { return *(const volatile u8 *)addr; }
static inline void writeb(u8 v, volatile void *addr) { *(volatile u8 *)addr = v; }
static inline u64 readq(const volatile void *addr) { return *(const volatile u64 *)addr; }
static inline void writeq(u64 v, volatile void *addr) { *(volatile u64 *)addr = v; }
