/* The in-kernel execve, for the first program and for helper programs:
 * the new program's register frame is built on this kernel stack and,
 * when the exec succeeds, the thread leaves for user mode through the
 * system-call exit, as after an execve system call. On failure it
 * returns the error. */
#include "asm/ptrace.h"
#include "vorix/linkage.h"

	.code64
	.text
ENTRY(kernel_execve)
	subq	$REGS_SIZE, %rsp
	movq	%rsp, %rcx
	call	sys_execve
	testq	%rax, %rax
	jnz	1f
	movq	REGS_R15(%rsp), %r15
	movq	REGS_R14(%rsp), %r14
	movq	REGS_R13(%rsp), %r13
	movq	REGS_R12(%rsp), %r12
	movq	REGS_RBP(%rsp), %rbp
	movq	REGS_RBX(%rsp), %rbx
	addq	$REGS_R11, %rsp
	jmp	int_ret_from_sys_call
1:	addq	$REGS_SIZE, %rsp
	ret
END(kernel_execve)
	.section .note.GNU-stack,"",@progbits
