#pragma once
// FPU save areas and their handling (arch/x86/kernel/i387.cc, xsave.cc;
// the layout conversions in arch/x86/kernel/fpu_layout.cc are portable).
#include "vorix/compiler.h"
#include "vorix/types.h"

// The FXSAVE image (64-bit form).
struct i387_fxsave_struct {
	u16 cwd;
	u16 swd;
	u16 twd;	/* abridged: one valid bit per register */
	u16 fop;
	u64 rip;
	u64 rdp;
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];	/* 8 registers in 16-byte slots */
	u32 xmm_space[64];
	u32 padding[12];
	u32 sw_reserved[12];
} __aligned(16);
static_assert(sizeof(i387_fxsave_struct) == 512);
static_assert(__builtin_offsetof(i387_fxsave_struct, mxcsr) == 24);
static_assert(__builtin_offsetof(i387_fxsave_struct, st_space) == 32);
static_assert(__builtin_offsetof(i387_fxsave_struct, sw_reserved) == 464);

struct xsave_hdr_struct {
	u64 xstate_bv;
	u64 reserved1[2];
	u64 reserved2[5];
};
static_assert(sizeof(xsave_hdr_struct) == 64);

struct xsave_struct {
	i387_fxsave_struct i387;
	xsave_hdr_struct xsave_hdr;
	u32 ymmh_space[64];
} __aligned(64);
static_assert(__builtin_offsetof(xsave_struct, xsave_hdr) == 512);

// A task's save area: xstate_size bytes, 64-byte aligned.
struct thread_xstate {
	union {
		i387_fxsave_struct fxsave;
		xsave_struct xsave;
	};
};

// The legacy 108-byte environment (FSAVE layout).
struct user_i387_ia32_struct {
	u32 cwd, swd, twd, fip, fcs, foo, fos;
	u32 st_space[20];
};
static_assert(sizeof(user_i387_ia32_struct) == 108);

#define FPU_DEFAULT_CWD 0x037f
#define MXCSR_DEFAULT 0x1f80
#define FPU_SWD_ES 0x0080	/* exception summary */

struct task_struct;
struct kmem_cache;
struct regs_frame;

__BEGIN_C
// Bytes of a task's FPU save area.
extern unsigned int xstate_size;
// The extended-state components the kernel enables in XCR0.
extern u64 pcntxt_mask;
extern u32 mxcsr_feature_mask;
extern kmem_cache *task_xstate_cachep;

// Sets up the save-area layout (512 bytes without XSAVE); boot processor.
void init_thread_xstate(void);
// 0 or -ENOMEM: the task has an initialised save area afterwards.
[[nodiscard]] int init_fpu(task_struct *tsk);
void __math_state_restore(void);
void math_state_restore(void);
// As __save_init_fpu when tsk owns the FPU, else zeroes its use count.
void unlazy_fpu(task_struct *tsk);
// Discards the FPU contents the task owns.
void clear_fpu(task_struct *tsk);
void free_thread_xstate(task_struct *tsk);
void arch_task_cache_init(void);
int dump_fpu(regs_frame *regs, user_i387_ia32_struct *fpu);
// Brackets kernel code that uses FPU or SSE registers (preemption off).
void kernel_fpu_begin(void);
void kernel_fpu_end(void);

// Portable layout maths.
u16 twd_i387_to_fxsr(u16 twd);
u32 twd_fxsr_to_i387(const i387_fxsave_struct *fxsave);
// fcs/fos are the code and operand selector words to report.
void convert_from_fxsr(user_i387_ia32_struct *env, const i387_fxsave_struct *fxsave, u32 fcs,
		       u32 fos);
void convert_to_fxsr(i387_fxsave_struct *fxsave, const user_i387_ia32_struct *env);
// The initial contents of a save area of size bytes.
void fpu_area_init(void *area, unsigned int size);
// The SIGFPE code of an x87 exception (0: none unmasked, a spurious trap)
// and of a SIMD exception (0 when no single flag is set).
int x87_fpe_code(u16 swd, u16 cwd);
int simd_fpe_code(u32 mxcsr);
__END_C
