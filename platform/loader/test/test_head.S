/* Entry of the test kernel: keep what the loader handed over and call
 * the checks on a stack of our own. */
	.section .head.text, "ax"
	.code64
	.globl startup_64
startup_64:
	movq	%rsp, %rdx		/* the loader's stack */
	pushfq
	popq	%rcx			/* flags as handed over */
	movq	%rsi, %rdi		/* boot parameter block */
	leaq	startup_64(%rip), %rsi	/* where we run */
	leaq	test_stack_top(%rip), %rsp
	call	test_main
1:	cli
	hlt
	jmp	1b

	.bss
	.balign 16
	.skip 16384
test_stack_top:

	.section .note.GNU-stack, "", @progbits
