#pragma once
// The register layouts a tracer and a core file see: the 64-bit one is
// the entry frame followed by the segment bases and data selectors; the
// IA-32 one is the 32-bit frame order. The user areas put the debug
// registers after them.
#include "vorix/types.h"

#if !defined(__cplusplus) && !defined(static_assert)
#define static_assert _Static_assert
#endif

struct user_regs {
	unsigned long r15, r14, r13, r12, bp, bx, r11, r10, r9, r8;
	unsigned long ax, cx, dx, si, di, orig_ax, ip, cs, flags, sp, ss;
	unsigned long fs_base, gs_base, ds, es, fs, gs;
};
static_assert(sizeof(struct user_regs) == 216, "layout");
static_assert(__builtin_offsetof(struct user_regs, orig_ax) == 120, "layout");
static_assert(__builtin_offsetof(struct user_regs, ss) == 160, "layout");
static_assert(__builtin_offsetof(struct user_regs, fs_base) == 168, "layout");
static_assert(__builtin_offsetof(struct user_regs, gs) == 208, "layout");

struct user_regs32 {
	u32 bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};
static_assert(sizeof(struct user_regs32) == 68, "layout");
static_assert(__builtin_offsetof(struct user_regs32, ds) == 28, "layout");
static_assert(__builtin_offsetof(struct user_regs32, orig_ax) == 44, "layout");
static_assert(__builtin_offsetof(struct user_regs32, ss) == 64, "layout");

#define USER_AREA_SIZE 928
#define USER_DEBUGREG_OFFSET 848
#define USER32_AREA_SIZE 284
#define USER32_DEBUGREG_OFFSET 252

#define USER_REGS_OFF(f) __builtin_offsetof(struct user_regs, f)
#define USER_REGS32_OFF(f) __builtin_offsetof(struct user_regs32, f)
