/* Copies to and from device memory in whole units. */
#include "vorix/linkage.h"

	.text
/* __iowrite32_copy(to, from, count): count 32-bit words. */
ENTRY(__iowrite32_copy)
	movl	%edx, %ecx
	rep movsl
	ret
END(__iowrite32_copy)

/* __iowrite64_copy(to, from, count): count 64-bit words, each device
 * write a single 64-bit store, in ascending order. */
ENTRY(__iowrite64_copy)
	testq	%rdx, %rdx
	jz	2f
1:	movq	(%rsi), %rax
	movq	%rax, (%rdi)
	addq	$8, %rsi
	addq	$8, %rdi
	decq	%rdx
	jnz	1b
2:	ret
END(__iowrite64_copy)

/* __memcpy_toio and __memcpy_fromio: 4-byte moves, then one 2-byte and
 * one 1-byte move for what is left. */
ENTRY(__memcpy_io)
	movq	%rdx, %rcx
	shrq	$2, %rcx
	rep movsl
	testb	$2, %dl
	jz	1f
	movsw
1:	testb	$1, %dl
	jz	2f
	movsb
2:	ret
END(__memcpy_io)
