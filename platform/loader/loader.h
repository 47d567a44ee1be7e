#pragma once
// The boot loader stand-in: a 32-bit protected-mode program entered by a
// Multiboot (v1) loader. It runs with paging off on flat segments, so
// pointers are physical addresses below 4 GB.
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

#define PAGE_SIZE 0x1000u
#define MB(x) ((u64)(x) << 20)
#define GB(x) ((u64)(x) << 30)

static inline u64 align_up(u64 x, u64 a) { return (x + a - 1) & ~(a - 1); }
static inline u64 align_down(u64 x, u64 a) { return x & ~(a - 1); }

static inline bool overlaps(u64 s1, u64 e1, u64 s2, u64 e2)
{
	return s1 < e2 && s2 < e1;
}

// A physical range [start, end).
struct range {
	u64 start;
	u64 end;
};

extern "C" {
// Provided by the linker script and head.S.
extern char _loader_start[], _loader_end[];
extern u64 handover_entry, handover_bp, handover_stack;
[[noreturn]] void enter_long_mode(u32 pml4);

void *memset(void *s, int c, size_t n);
void *memcpy(void *d, const void *s, size_t n);
void *memmove(void *d, const void *s, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
int strncmp(const char *a, const char *b, size_t n);
}

static inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

// serial.cc
void serial_init(void);
void lprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
