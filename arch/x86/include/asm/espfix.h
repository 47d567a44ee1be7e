#pragma once
// The per-CPU stacks the return to user mode uses when the user's stack
// segment may be 16-bit (arch/x86/kernel/espfix_64.cc).

// IRET to a 16-bit stack segment restores only SP and leaves bits 16-63
// of RSP as they were: they then come from this fixed window, one page per
// processor, whose bits 16-31 are zero, and not from a kernel stack.
#define ESPFIX_BASE 0xffffffff00000000UL
// The frame's place in the page: below its top with room to spare and
// 16-byte aligned; the exceptions of a failing IRET run beneath it.
#define ESPFIX_FRAME_OFFSET (4096 - 64)
// Selector bits of a user stack segment other than __USER_DS, the only
// kinds that may be 16-bit: an LDT selector, or a GDT entry from 8 up (the
// TLS and per-CPU entries). Kernel stack segments (null, __KERNEL_DS) and
// __USER_DS have neither.
#define ESPFIX_SS_BITS (4 | 0x40)

#ifndef __ASSEMBLER__
#include "asm/percpu.h"

// Where this processor's espfix return copies the hardware frame.
DECLARE_PER_CPU(unsigned long, espfix_stack);

extern "C" void init_espfix(void);
#endif
