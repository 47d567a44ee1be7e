#pragma once
// The 64-bit signal frame a handler runs on: the saved registers
// (sigcontext), the user context and the frame itself. Self-contained:
// guest test programs read frames through it too.
#include "vorix/signal_abi.h"

#ifdef VORIX_HOST_TEST
#define sigcontext vx_sigcontext
#define ucontext vx_ucontext
#endif

struct sigcontext {
	unsigned long r8, r9, r10, r11, r12, r13, r14, r15;
	unsigned long di, si, bp, bx, dx, ax, cx, sp, ip, flags;
	unsigned short cs, gs, fs, __pad0;
	unsigned long err, trapno, oldmask, cr2;
	unsigned long fpstate;	/* user address of the FPU block; 0 for none */
	unsigned long reserved1[8];
};

// uc_flags: the FPU block may carry extended state.
#define UC_FP_XSTATE 0x1

struct ucontext {
	unsigned long uc_flags;
	struct ucontext *uc_link;
	stack_t uc_stack;
	struct sigcontext uc_mcontext;
	unsigned long uc_sigmask;
};

struct rt_sigframe {
	unsigned long pretcode;	/* the restorer: the handler returns into it */
	struct ucontext uc;
	struct siginfo info;
};

#define SIGFRAME_SIZE 440

static_assert(sizeof(struct sigcontext) == 256, "sigcontext size");
static_assert(__builtin_offsetof(struct sigcontext, di) == 64, "sc di");
static_assert(__builtin_offsetof(struct sigcontext, sp) == 120, "sc sp");
static_assert(__builtin_offsetof(struct sigcontext, ip) == 128, "sc ip");
static_assert(__builtin_offsetof(struct sigcontext, flags) == 136, "sc flags");
static_assert(__builtin_offsetof(struct sigcontext, cs) == 144, "sc cs");
static_assert(__builtin_offsetof(struct sigcontext, err) == 152, "sc err");
static_assert(__builtin_offsetof(struct sigcontext, cr2) == 176, "sc cr2");
static_assert(__builtin_offsetof(struct sigcontext, fpstate) == 184, "sc fpstate");
static_assert(sizeof(struct rt_sigframe) == SIGFRAME_SIZE, "rt_sigframe size");
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_flags) == 8, "uc_flags");
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_stack.ss_flags) == 32, "uc_stack");
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_mcontext) == 48, "uc_mcontext");
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_sigmask) == 304, "uc_sigmask");
static_assert(__builtin_offsetof(struct rt_sigframe, info) == 312, "info");
