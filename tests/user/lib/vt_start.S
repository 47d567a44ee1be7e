// Entry of freestanding (-nostdlib) test programs: main(argc, argv, envp)
// from the initial stack, then the exit call with its result.
#include "asm/unistd_64.h"
	.text
	.globl _start
_start:
	xorl %ebp, %ebp
	movq (%rsp), %rdi
	leaq 8(%rsp), %rsi
	leaq 16(%rsp,%rdi,8), %rdx
	andq $-16, %rsp
	call main
	movl %eax, %edi
	movl $__NR_exit, %eax
	syscall
	hlt
	.section .note.GNU-stack,"",@progbits
