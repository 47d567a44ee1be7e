/* Clearing and copying whole pages. The unrolled forms are the default;
 * the string-move forms are for processors with fast repeated moves
 * (chosen by code patching at start-up once that exists). */
#include "vorix/linkage.h"

	.text
ENTRY(clear_page)
	xorl	%eax, %eax
	movl	$4096/64, %ecx
	.p2align 4
1:	decl	%ecx
	movq	%rax, (%rdi)
	movq	%rax, 8(%rdi)
	movq	%rax, 16(%rdi)
	movq	%rax, 24(%rdi)
	movq	%rax, 32(%rdi)
	movq	%rax, 40(%rdi)
	movq	%rax, 48(%rdi)
	movq	%rax, 56(%rdi)
	leaq	64(%rdi), %rdi
	jnz	1b
	ret
END(clear_page)

ENTRY(clear_page_c)
	movl	$4096/8, %ecx
	xorl	%eax, %eax
	rep stosq
	ret
END(clear_page_c)

/* 59 blocks with the source prefetched 320 bytes ahead, then 5 without,
 * so that the prefetch never reaches past the source page. */
ENTRY(copy_page)
	subq	$2*8, %rsp
	movq	%rbx, (%rsp)
	movq	%r12, 8(%rsp)
	movl	$(4096/64) - 5, %ecx
	.p2align 4
2:	dec	%rcx
	movq	(%rsi), %rax
	movq	8(%rsi), %rbx
	movq	16(%rsi), %rdx
	movq	24(%rsi), %r8
	movq	32(%rsi), %r9
	movq	40(%rsi), %r10
	movq	48(%rsi), %r11
	movq	56(%rsi), %r12
	prefetcht0 5*64(%rsi)
	movq	%rax, (%rdi)
	movq	%rbx, 8(%rdi)
	movq	%rdx, 16(%rdi)
	movq	%r8, 24(%rdi)
	movq	%r9, 32(%rdi)
	movq	%r10, 40(%rdi)
	movq	%r11, 48(%rdi)
	movq	%r12, 56(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	jnz	2b

	movl	$5, %ecx
	.p2align 4
3:	decl	%ecx
	movq	(%rsi), %rax
	movq	8(%rsi), %rbx
	movq	16(%rsi), %rdx
	movq	24(%rsi), %r8
	movq	32(%rsi), %r9
	movq	40(%rsi), %r10
	movq	48(%rsi), %r11
	movq	56(%rsi), %r12
	movq	%rax, (%rdi)
	movq	%rbx, 8(%rdi)
	movq	%rdx, 16(%rdi)
	movq	%r8, 24(%rdi)
	movq	%r9, 32(%rdi)
	movq	%r10, 40(%rdi)
	movq	%r11, 48(%rdi)
	movq	%r12, 56(%rdi)
	leaq	64(%rdi), %rdi
	leaq	64(%rsi), %rsi
	jnz	3b

	movq	(%rsp), %rbx
	movq	8(%rsp), %r12
	addq	$2*8, %rsp
	ret
END(copy_page)

ENTRY(copy_page_c)
	movl	$4096/8, %ecx
	rep movsq
	ret
END(copy_page_c)
