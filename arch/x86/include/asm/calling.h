/* Register save and restore for the entry code: one set of macros for the
 * exception, interrupt and system-call doors, which all fill the same
 * regs_frame. \offset is added to each word's frame offset, for a door
 * whose %rsp is not at the frame's base (the system-call doors keep it at
 * the r11 word, the exception entry one return address below the frame).
 * Assembler only. */
#ifndef VORIX_ASM_CALLING_H
#define VORIX_ASM_CALLING_H

#ifndef __ASSEMBLER__
#error "asm/calling.h is for the entry code's assembler files"
#endif

#include "asm/ptrace.h"
#include "asm/thread_info.h"

/* The system-call doors keep %rsp at the r11 word while the callee-saved
 * part of the frame is unsaved; that part is REST_SIZE bytes. */
#define ARGOFFSET REGS_R11
#define REST_SIZE (REGS_R11 - REGS_R15)

/* The caller-saved registers. SYSCALL has the return address in %rcx and
 * the 32-bit doors carry no user state in r8-r11, so those are optional. */
.macro SAVE_C_REGS offset=0, rcx=1, r8_r11=1
	movq	%rdi, REGS_RDI+\offset(%rsp)
	movq	%rsi, REGS_RSI+\offset(%rsp)
	movq	%rdx, REGS_RDX+\offset(%rsp)
	.if \rcx
	movq	%rcx, REGS_RCX+\offset(%rsp)
	.endif
	movq	%rax, REGS_RAX+\offset(%rsp)
	.if \r8_r11
	movq	%r8, REGS_R8+\offset(%rsp)
	movq	%r9, REGS_R9+\offset(%rsp)
	movq	%r10, REGS_R10+\offset(%rsp)
	movq	%r11, REGS_R11+\offset(%rsp)
	.endif
.endm

/* The callee-saved registers; the interrupt door keeps %rbp with the
 * caller-saved part, as its frame link. */
.macro SAVE_EXTRA_REGS offset=0, rbp=1
	movq	%rbx, REGS_RBX+\offset(%rsp)
	.if \rbp
	movq	%rbp, REGS_RBP+\offset(%rsp)
	.endif
	movq	%r12, REGS_R12+\offset(%rsp)
	movq	%r13, REGS_R13+\offset(%rsp)
	movq	%r14, REGS_R14+\offset(%rsp)
	movq	%r15, REGS_R15+\offset(%rsp)
.endm

/* The SYSCALL exits load %rcx and %r11 with the return address and flags,
 * and the fast one still holds the result in %rax. */
.macro RESTORE_C_REGS offset=0, rax=1, rcx_r11=1
	.if \rcx_r11
	movq	REGS_R11+\offset(%rsp), %r11
	.endif
	movq	REGS_R10+\offset(%rsp), %r10
	movq	REGS_R9+\offset(%rsp), %r9
	movq	REGS_R8+\offset(%rsp), %r8
	.if \rax
	movq	REGS_RAX+\offset(%rsp), %rax
	.endif
	.if \rcx_r11
	movq	REGS_RCX+\offset(%rsp), %rcx
	.endif
	movq	REGS_RDX+\offset(%rsp), %rdx
	movq	REGS_RSI+\offset(%rsp), %rsi
	movq	REGS_RDI+\offset(%rsp), %rdi
.endm

.macro RESTORE_EXTRA_REGS offset=0, rbp=1
	movq	REGS_R15+\offset(%rsp), %r15
	movq	REGS_R14+\offset(%rsp), %r14
	movq	REGS_R13+\offset(%rsp), %r13
	movq	REGS_R12+\offset(%rsp), %r12
	.if \rbp
	movq	REGS_RBP+\offset(%rsp), %rbp
	.endif
	movq	REGS_RBX+\offset(%rsp), %rbx
.endm

/* The whole general part, for the exception doors. */
.macro SAVE_ALL_REGS offset=0
	SAVE_C_REGS \offset
	SAVE_EXTRA_REGS \offset
.endm

.macro RESTORE_ALL_REGS
	RESTORE_EXTRA_REGS
	RESTORE_C_REGS
.endm

/* From the r11 word of a system-call frame: the callee-saved part pushed
 * below it, %rsp then at the frame's base, and back. */
.macro SAVE_REST
	subq	$REST_SIZE, %rsp
	SAVE_EXTRA_REGS
.endm

.macro RESTORE_REST
	RESTORE_EXTRA_REGS
	addq	$REST_SIZE, %rsp
.endm

/* The current thread's flags word, through the per-CPU kernel_stack
 * (clobbers %rcx, which keeps the thread_info base). */
.macro THREAD_FLAGS reg
	movq	%gs:per_cpu__kernel_stack, %rcx
	movl	TI_flags - THREAD_INFO_FROM_KERNEL_STACK(%rcx), \reg
.endm

#endif
