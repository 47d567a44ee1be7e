#pragma once
// The register frame every kernel entry saves at the top of the stack. It
// is also the layout the process tracer and core dumps expose, so the word
// order is fixed; the assembly uses the offsets below.

#define REGS_R15 0
#define REGS_R14 8
#define REGS_R13 16
#define REGS_R12 24
#define REGS_RBP 32
#define REGS_RBX 40
#define REGS_R11 48
#define REGS_R10 56
#define REGS_R9 64
#define REGS_R8 72
#define REGS_RAX 80
#define REGS_RCX 88
#define REGS_RDX 96
#define REGS_RSI 104
#define REGS_RDI 112
#define REGS_ORIG_RAX 120
#define REGS_RIP 128
#define REGS_CS 136
#define REGS_EFLAGS 144
#define REGS_RSP 152
#define REGS_SS 160
#define REGS_SIZE 168
// The fifteen general-register words below orig_ax.
#define REGS_GENERAL_SIZE 120

#define X86_EFLAGS_TF 0x100UL
#define X86_EFLAGS_DF 0x400UL

#ifndef __ASSEMBLY__
#include "vorix/types.h"

struct regs_frame {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bp;
	unsigned long bx;
	unsigned long r11;
	unsigned long r10;
	unsigned long r9;
	unsigned long r8;
	unsigned long ax;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	unsigned long orig_ax;
	unsigned long ip;
	unsigned long cs;
	unsigned long flags;
	unsigned long sp;
	unsigned long ss;
};

static_assert(sizeof(regs_frame) == REGS_SIZE);
static_assert(__builtin_offsetof(regs_frame, r15) == REGS_R15);
static_assert(__builtin_offsetof(regs_frame, r14) == REGS_R14);
static_assert(__builtin_offsetof(regs_frame, r13) == REGS_R13);
static_assert(__builtin_offsetof(regs_frame, r12) == REGS_R12);
static_assert(__builtin_offsetof(regs_frame, bp) == REGS_RBP);
static_assert(__builtin_offsetof(regs_frame, bx) == REGS_RBX);
static_assert(__builtin_offsetof(regs_frame, r11) == REGS_R11);
static_assert(__builtin_offsetof(regs_frame, r10) == REGS_R10);
static_assert(__builtin_offsetof(regs_frame, r9) == REGS_R9);
static_assert(__builtin_offsetof(regs_frame, r8) == REGS_R8);
static_assert(__builtin_offsetof(regs_frame, ax) == REGS_RAX);
static_assert(__builtin_offsetof(regs_frame, cx) == REGS_RCX);
static_assert(__builtin_offsetof(regs_frame, dx) == REGS_RDX);
static_assert(__builtin_offsetof(regs_frame, si) == REGS_RSI);
static_assert(__builtin_offsetof(regs_frame, di) == REGS_RDI);
static_assert(__builtin_offsetof(regs_frame, orig_ax) == REGS_ORIG_RAX);
static_assert(__builtin_offsetof(regs_frame, ip) == REGS_RIP);
static_assert(__builtin_offsetof(regs_frame, cs) == REGS_CS);
static_assert(__builtin_offsetof(regs_frame, flags) == REGS_EFLAGS);
static_assert(__builtin_offsetof(regs_frame, sp) == REGS_RSP);
static_assert(__builtin_offsetof(regs_frame, ss) == REGS_SS);
static_assert(REGS_GENERAL_SIZE == REGS_ORIG_RAX);

// Interrupted code ran in user mode when its selector's privilege is not 0.
static inline bool user_mode(const regs_frame *regs) { return (regs->cs & 3) != 0; }
#endif
