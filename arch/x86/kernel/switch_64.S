/* The stack switch between two tasks and the first steps of a new one. */
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/linkage.h"

/* __switch_stack(prev %rdi, next %rsi, where to save prev's stack pointer
 * %rdx, next's saved stack pointer %rcx) -> prev, returned on next's stack.
 * The callee-saved registers travel on each task's own stack. */
ENTRY(__switch_stack)
	pushfq
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, (%rdx)
	movq	%rcx, %rsp
	call	__switch_to
	/* %rax = prev; the current task is now next. */
	movq	%gs:per_cpu__kernel_stack, %rcx
	lock btrl	$THR_FORK, TI_flags - THREAD_INFO_FROM_KERNEL_STACK(%rcx)
	jc	ret_from_fork
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	popfq
	ret
END(__switch_stack)

/* A new task's first code: %rsp is at its register frame, %rax is the task
 * that ran before it. It leaves through the exception return, which knows
 * both the kernel and the user case. */
ENTRY(ret_from_fork)
	/* The flags saved by the parent's SYSCALL may still hold NT or AC. */
	pushq	kernel_eflags(%rip)
	popfq
	movq	%rax, %rdi
	call	schedule_tail
	xorl	%ebx, %ebx
	testl	$3, REGS_CS(%rsp)
	jnz	1f
	incl	%ebx
1:	jmp	error_exit
END(ret_from_fork)

/* A kernel thread starts here with fn in %rsi and its argument in %rdi. */
ENTRY(child_rip)
	xorl	%ebp, %ebp
	andq	$-16, %rsp
	call	*%rsi
	movq	%rax, %rdi
	call	do_exit
	ud2
END(child_rip)
