/* Exception entry and exit. Every exception saves the 21-word register
 * frame; the ordinary path (error_entry/error_exit) serves the exceptions
 * that run on the interrupted stack, the paranoid path (save_paranoid/
 * paranoid_exit) those with their own IST stack, which may arrive with
 * either GS base. A return to kernel code inside an NMI handler avoids
 * IRET, which would unblock NMIs too early. */
#include "asm/asm.h"
#include "asm/calling.h"
#include "asm/espfix.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "asm/thread_info.h"
#include "asm/tss.h"
#include "vorix/linkage.h"

#define MSR_GS_BASE 0xc0000101
#define ENOSYS 38

	.code64
	.text

/* The frame leaves the stack 8 bytes off the calling convention's 16-byte
 * alignment; compiled code is called on an aligned stack, with the frame
 * address kept in the callee-saved %r12 (its own value is in the frame). */
.macro CALL_ALIGNED fn
	movq	%rsp, %r12
	andq	$-16, %rsp
	call	\fn
	movq	%r12, %rsp
.endm

/* Exceptions on the interrupted stack. Those without a processor error
 * code store -1 in orig_ax themselves and pass 0. */
.macro zeroentry sym, do_sym
ENTRY(\sym)
	pushq	$-1
	subq	$REGS_GENERAL_SIZE, %rsp
	call	error_entry
	movq	%rsp, %rdi
	xorl	%esi, %esi
	CALL_ALIGNED \do_sym
	jmp	error_exit
END(\sym)
.endm

.macro errorentry sym, do_sym
ENTRY(\sym)
	subq	$REGS_GENERAL_SIZE, %rsp
	call	error_entry
	movq	%rsp, %rdi
	movq	REGS_ORIG_RAX(%rsp), %rsi
	movq	$-1, REGS_ORIG_RAX(%rsp)
	CALL_ALIGNED \do_sym
	jmp	error_exit
END(\sym)
.endm

/* Exceptions on their own IST stacks. The debug stack's slot moves down
 * one level while its handler runs, so a nested debug trap gets fresh
 * stack below the one in use. */
.macro paranoidentry sym, do_sym, ist, errcode, hw_error
ENTRY(\sym)
	.if \hw_error == 0
	pushq	$-1
	.endif
	subq	$REGS_GENERAL_SIZE, %rsp
	call	save_paranoid
	movq	%rsp, %rdi
	.if \hw_error
	movq	REGS_ORIG_RAX(%rsp), %rsi
	movq	$-1, REGS_ORIG_RAX(%rsp)
	.else
	movq	$\errcode, %rsi
	.endif
	.if \ist == DEBUG_STACK
	subq	$EXCEPTION_STKSZ, %gs:per_cpu__init_tss + TSS_ist + (\ist - 1) * 8
	.endif
	CALL_ALIGNED \do_sym
	.if \ist == DEBUG_STACK
	addq	$EXCEPTION_STKSZ, %gs:per_cpu__init_tss + TSS_ist + (\ist - 1) * 8
	.endif
	jmp	paranoid_exit
END(\sym)
.endm

/* Called with the frame 8 bytes above the return address. %ebx on return:
 * 0 when the exception came from user mode (SWAPGS again on the way out),
 * 1 when it came from kernel mode. The final IRET, the GS-selector load and
 * SYSEXIT run on the user GS base, so a fault there needs the SWAPGS too. */
ENTRY(error_entry)
	cld
	SAVE_ALL_REGS 8
	xorl	%ebx, %ebx
	testl	$3, REGS_CS+8(%rsp)
	je	error_kernelspace
error_swapgs:
	swapgs
	ret
error_kernelspace:
	incl	%ebx
	leaq	irq_return(%rip), %rcx
	cmpq	%rcx, REGS_RIP+8(%rsp)
	je	error_bad_iret
	movl	%ecx, %eax
	cmpq	%rax, REGS_RIP+8(%rsp)
	je	error_bad_iret
	leaq	gs_change(%rip), %rcx
	cmpq	%rcx, REGS_RIP+8(%rsp)
	je	error_swapgs
	leaq	ia32_sysexit(%rip), %rcx
	cmpq	%rcx, REGS_RIP+8(%rsp)
	je	error_swapgs
	ret
	/* The IRET runs on the user GS base only when its frame returns to
	 * user mode; that frame is at the faulting stack pointer. */
error_bad_iret:
	movq	REGS_RSP+8(%rsp), %rcx
	testl	$3, 8(%rcx)
	jnz	error_swapgs
	ret
END(error_entry)

ENTRY(error_exit)
	movl	%ebx, %eax
	cli
	testl	%eax, %eax
	jne	retexc_kernel
retexc_user_check:
	THREAD_FLAGS %edx
	andl	$THR_WORK_MASK, %edx
	jnz	retexc_user_work
	RESTORE_ALL_REGS
	addq	$(REGS_GENERAL_SIZE + 8), %rsp
	swapgs
	jmp	irq_return_check
retexc_user_work:
	btl	$THR_NEED_RESCHED, %edx
	jnc	1f
	sti
	CALL_ALIGNED schedule
	cli
	jmp	retexc_user_check
1:	sti
	movq	%rsp, %rdi
	xorl	%esi, %esi
	CALL_ALIGNED do_notify_resume
	cli
	jmp	retexc_user_check

/* Back to kernel code. Inside an NMI handler (and not single-stepping)
 * the return goes through POPF and RET on the interrupted stack. The new
 * stack pointer is parked in the orig_ax word: the two words written below
 * the interrupted stack pointer may overlay this frame's sp and ss words
 * when the exception arrived on that same stack. */
retexc_kernel:
	movq	%gs:per_cpu__kernel_stack, %rcx
	movl	TI_preempt_count - THREAD_INFO_FROM_KERNEL_STACK(%rcx), %eax
	testl	$NMI_MASK, %eax
	jz	restore_iret
	testl	$X86_EFLAGS_TF, REGS_EFLAGS(%rsp)
	jnz	restore_iret
	movq	REGS_RSP(%rsp), %rax
	subq	$16, %rax
	movq	%rax, REGS_ORIG_RAX(%rsp)
	movq	REGS_RIP(%rsp), %rcx
	movq	REGS_EFLAGS(%rsp), %rdx
	movq	%rdx, 0(%rax)
	movq	%rcx, 8(%rax)
	RESTORE_ALL_REGS
	movq	REGS_ORIG_RAX(%rsp), %rsp
	popfq
	retq
restore_iret:
	RESTORE_ALL_REGS
	addq	$(REGS_GENERAL_SIZE + 8), %rsp
	.globl irq_return
irq_return:
	iretq
	_ASM_EXTABLE(irq_return, bad_iret)
END(error_exit)

/* Moves the hardware frame at 16(%rsp), above the saved %rax and %rdx, to
 * (%rdx) and the stack there, restoring both registers. */
.macro MOVE_IRET_FRAME
	movq	2*8(%rsp), %rax
	movq	%rax, 0*8(%rdx)
	movq	3*8(%rsp), %rax
	movq	%rax, 1*8(%rdx)
	movq	4*8(%rsp), %rax
	movq	%rax, 2*8(%rdx)
	movq	5*8(%rsp), %rax
	movq	%rax, 3*8(%rdx)
	movq	6*8(%rsp), %rax
	movq	%rax, 4*8(%rdx)
	movq	%rdx, %rax
	popq	%rdx
	xchgq	%rax, (%rsp)
	popq	%rsp
.endm

/* The final IRET of every return that may go to user mode, %rsp at the
 * hardware frame, all registers restored, interrupts off. IRET to a stack
 * segment that may be 16-bit would leave the high bits of this stack's
 * address in the program's ESP: such a return IRETs from this processor's
 * espfix stack instead. */
ENTRY(irq_return_check)
	testb	$ESPFIX_SS_BITS, 4*8(%rsp)
	jz	irq_return
	.globl	irq_return_espfix
irq_return_espfix:
	pushq	%rax
	pushq	%rdx
	swapgs
	movq	%gs:per_cpu__espfix_stack, %rdx
	swapgs
	MOVE_IRET_FRAME
	jmp	irq_return
END(irq_return_check)

	.pushsection .fixup, "ax"
/* A bad user frame on the final IRET: raise the general-protection fault
 * as if from user mode, on the user GS base. */
bad_iret:
	testl	$3, 8(%rsp)
	jz	1f
	/* The fault is handled as the program's, which may sleep: off the
	 * espfix stack and back to the task's own. */
	pushq	%rax
	pushq	%rdx
	leaq	2*8(%rsp), %rax
	cmpq	%gs:per_cpu__espfix_stack, %rax
	jne	2f
	movq	%gs:per_cpu__kernel_stack, %rdx
	MOVE_IRET_FRAME
	jmp	3f
2:	popq	%rdx
	popq	%rax
3:	swapgs
1:	pushq	$0
	jmp	general_protection
	.popsection

/* As error_entry, for the IST exceptions: these can arrive between SYSCALL
 * and its SWAPGS, so the GS base itself says whose it is (kernel addresses
 * are negative). %ebx = 1 when no SWAPGS is needed on exit. */
ENTRY(save_paranoid)
	cld
	SAVE_ALL_REGS 8
	movl	$1, %ebx
	movl	$MSR_GS_BASE, %ecx
	rdmsr
	testl	%edx, %edx
	js	1f
	swapgs
	xorl	%ebx, %ebx
1:	ret
END(save_paranoid)

ENTRY(paranoid_exit)
	cli
	testl	%ebx, %ebx
	jnz	retexc_kernel
	testl	$3, REGS_CS(%rsp)
	jnz	paranoid_userspace
paranoid_swapgs:
	RESTORE_ALL_REGS
	addq	$(REGS_GENERAL_SIZE + 8), %rsp
	swapgs
	jmp	irq_return_check
paranoid_userspace:
	THREAD_FLAGS %ebx
	andl	$THR_WORK_MASK, %ebx
	jz	paranoid_swapgs
	/* The work may sleep: move the frame to the task's own stack. */
	movq	%rsp, %rdi
	CALL_ALIGNED sync_regs
	movq	%rax, %rsp
paranoid_work:
	btl	$THR_NEED_RESCHED, %ebx
	jnc	paranoid_signal
	sti
	CALL_ALIGNED schedule
	cli
	jmp	paranoid_recheck
paranoid_signal:
	sti
	movq	%rsp, %rdi
	xorl	%esi, %esi
	movl	%ebx, %edx
	CALL_ALIGNED do_notify_resume
	cli
paranoid_recheck:
	THREAD_FLAGS %ebx
	andl	$THR_WORK_MASK, %ebx
	jnz	paranoid_work
	jmp	paranoid_swapgs
END(paranoid_exit)

	zeroentry divide_error, do_divide_error
	paranoidentry debug, do_debug, DEBUG_STACK, 0, 0
	paranoidentry nmi, do_nmi, NMI_STACK, -1, 0
	zeroentry int3, do_int3
	zeroentry overflow, do_overflow
	zeroentry bounds, do_bounds
	zeroentry invalid_op, do_invalid_op
	zeroentry device_not_available, do_device_not_available
	paranoidentry double_fault, do_double_fault, DOUBLEFAULT_STACK, 0, 1
	zeroentry coprocessor_segment_overrun, do_coprocessor_segment_overrun
	errorentry invalid_TSS, do_invalid_TSS
	errorentry segment_not_present, do_segment_not_present
	errorentry stack_segment, do_stack_segment
	errorentry general_protection, do_general_protection
	errorentry page_fault, do_page_fault
	zeroentry spurious_interrupt_bug, do_spurious_interrupt_bug
	zeroentry coprocessor_error, do_coprocessor_error
	errorentry alignment_check, do_alignment_check
	paranoidentry machine_check, *machine_check_vector(%rip), MCE_STACK, 0, 0
	zeroentry simd_coprocessor_error, do_simd_coprocessor_error

/* Loads a user GS selector without losing the kernel GS base. A bad
 * selector loads the null selector instead. */
ENTRY(native_load_gs_index)
	pushfq
	cli
	swapgs
	.globl gs_change
gs_change:
	movl	%edi, %gs
2:	mfence
	swapgs
	popfq
	ret
	_ASM_EXTABLE(gs_change, bad_gs)
END(native_load_gs_index)

	.pushsection .fixup, "ax"
bad_gs:
	swapgs
	xorl	%eax, %eax
	movl	%eax, %gs
	jmp	2b
	.popsection

/* The 32-bit SYSCALL target until the compatibility entry is installed. */
ENTRY(ignore_sysret)
	movl	$-ENOSYS, %eax
	sysretl
END(ignore_sysret)
