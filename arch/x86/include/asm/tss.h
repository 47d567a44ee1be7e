#pragma once
// The per-CPU task-state segment with its I/O permission bitmap, and the
// five exception (IST) stacks. The entry code moves the debug stack's IST
// slot through the offsets below.

#define N_EXCEPTION_STACKS 5
#define STACKFAULT_STACK 1
#define DOUBLEFAULT_STACK 2
#define NMI_STACK 3
#define DEBUG_STACK 4
#define MCE_STACK 5
#define EXCEPTION_STKSZ 4096
#define DEBUG_STKSZ 8192
#define EXCEPTION_STACKS_SIZE (4 * EXCEPTION_STKSZ + DEBUG_STKSZ)

#define TSS_sp0 4
#define TSS_ist 36
#define TSS_io_bitmap_base 102
#define TSS_HW_SIZE 104
#define TSS_IO_BITMAP_OFFSET 128
#define IO_BITMAP_BITS 65536
#define IO_BITMAP_LONGS (IO_BITMAP_BITS / 64)
// The TSS limit covers the bitmap and the extra all-ones long after it.
#define TSS_LIMIT (TSS_IO_BITMAP_OFFSET + IO_BITMAP_BITS / 8 + 8 - 1)

#ifndef __ASSEMBLY__
#include "asm/percpu.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct x86_hw_tss {
	u32 reserved1;
	u64 sp0;
	u64 sp1;
	u64 sp2;
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
} __packed;

struct tss_struct {
	x86_hw_tss x86_tss;
	u8 pad[TSS_IO_BITMAP_OFFSET - TSS_HW_SIZE];
	unsigned long io_bitmap[IO_BITMAP_LONGS + 1];
	unsigned long stack[64];
} __aligned(64);

static_assert(sizeof(x86_hw_tss) == TSS_HW_SIZE);
static_assert(__builtin_offsetof(x86_hw_tss, sp0) == TSS_sp0);
static_assert(__builtin_offsetof(x86_hw_tss, ist) == TSS_ist);
static_assert(__builtin_offsetof(x86_hw_tss, io_bitmap_base) == TSS_io_bitmap_base);
static_assert(__builtin_offsetof(tss_struct, io_bitmap) == TSS_IO_BITMAP_OFFSET);
static_assert(TSS_LIMIT == 0x2087);
static_assert(EXCEPTION_STACKS_SIZE == 24 * 1024);

struct orig_ist {
	unsigned long ist[N_EXCEPTION_STACKS];
};

__BEGIN_C
extern const unsigned int exception_stack_sizes[N_EXCEPTION_STACKS];
DECLARE_PER_CPU(tss_struct, init_tss);
DECLARE_PER_CPU(orig_ist, orig_ist);
DECLARE_PER_CPU(char[EXCEPTION_STACKS_SIZE], exception_stacks);
__END_C
#endif
