/* The two engines behind copy_user_generic: the unrolled one, and the
 * string-move one for processors with fast repeated moves. Both take
 * (to %rdi, from %rsi, len %rdx) and return the bytes not copied. Every
 * access to the user side has an exception-table entry; its fix-up works
 * out what is left from the loop counters and hands over to the byte-wise
 * tail, which also zeroes what could not be copied. */
#include "asm/asm.h"
#include "vorix/linkage.h"

	.text

/* %rdx = bytes left, %rdi/%rsi at the first byte not copied. */
.Lcopy_tail:
	movl	$1, %ecx
	jmp	copy_user_handle_tail

/* The unrolled engine, its labels prefixed by \p: \st stores the blocks and
 * words, \fence runs before every return, the fault path's too. */
.macro COPY_UNROLLED p, st, fence
	cmpq	$8, %rdx
	jb	.L\p\()_bytes_only
	movl	%edi, %ecx
	negl	%ecx
	andl	$7, %ecx
	jz	.L\p\()_aligned
	subq	%rcx, %rdx
.L\p\()_align:
.L\p\()_a0: movb	(%rsi), %al
.L\p\()_a1: movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.L\p\()_align
.L\p\()_aligned:
	movq	%rdx, %rcx
	andl	$63, %edx
	shrq	$6, %rcx
	jz	.L\p\()_words
	.p2align 4
.L\p\()_block:
.L\p\()_b0: movq	(%rsi), %r8
.L\p\()_b1: movq	8(%rsi), %r9
.L\p\()_b2: movq	16(%rsi), %r10
.L\p\()_b3: movq	24(%rsi), %r11
.L\p\()_b4: \st	%r8, (%rdi)
.L\p\()_b5: \st	%r9, 8(%rdi)
.L\p\()_b6: \st	%r10, 16(%rdi)
.L\p\()_b7: \st	%r11, 24(%rdi)
.L\p\()_b8: movq	32(%rsi), %r8
.L\p\()_b9: movq	40(%rsi), %r9
.L\p\()_b10: movq	48(%rsi), %r10
.L\p\()_b11: movq	56(%rsi), %r11
.L\p\()_b12: \st	%r8, 32(%rdi)
.L\p\()_b13: \st	%r9, 40(%rdi)
.L\p\()_b14: \st	%r10, 48(%rdi)
.L\p\()_b15: \st	%r11, 56(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	decq	%rcx
	jnz	.L\p\()_block
.L\p\()_words:
	movl	%edx, %ecx
	andl	$7, %edx
	shrl	$3, %ecx
	jz	.L\p\()_bytes
.L\p\()_word:
.L\p\()_w0: movq	(%rsi), %r8
.L\p\()_w1: \st	%r8, (%rdi)
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	decl	%ecx
	jnz	.L\p\()_word
.L\p\()_bytes:
	movl	%edx, %ecx
	testl	%ecx, %ecx
	jz	.L\p\()_done
.L\p\()_byte:
.L\p\()_c0: movb	(%rsi), %al
.L\p\()_c1: movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.L\p\()_byte
.L\p\()_done:
	\fence
	xorl	%eax, %eax
	ret
.L\p\()_bytes_only:
	movl	%edx, %ecx
	testl	%ecx, %ecx
	jz	.L\p\()_done
	jmp	.L\p\()_byte

	.pushsection .fixup, "ax"
.L\p\()_fix_align:		/* alignment bytes left + the rest */
	addq	%rcx, %rdx
	jmp	.L\p\()_tail
.L\p\()_fix_block:		/* whole blocks left, the failed one too */
	shlq	$6, %rcx
	addq	%rcx, %rdx
	jmp	.L\p\()_tail
.L\p\()_fix_word:
	leaq	(%rdx, %rcx, 8), %rdx
	jmp	.L\p\()_tail
.L\p\()_fix_byte:
	movl	%ecx, %edx
.L\p\()_tail:
	\fence
	jmp	.Lcopy_tail
	.popsection

	.irp n, 0, 1
	_ASM_EXTABLE(.L\p\()_a\n, .L\p\()_fix_align)
	.endr
	.irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	_ASM_EXTABLE(.L\p\()_b\n, .L\p\()_fix_block)
	.endr
	.irp n, 0, 1
	_ASM_EXTABLE(.L\p\()_w\n, .L\p\()_fix_word)
	.endr
	.irp n, 0, 1
	_ASM_EXTABLE(.L\p\()_c\n, .L\p\()_fix_byte)
	.endr
.endm

ENTRY(copy_user_generic_unrolled)
	COPY_UNROLLED u, movq
END(copy_user_generic_unrolled)

ENTRY(copy_user_generic_string)
	/* Whole words to an aligned destination (page-cache reads, page
	 * copies): the word move alone. */
	movl	%edi, %ecx
	orl	%edx, %ecx
	testb	$7, %cl
	jnz	.Ls_general
	movq	%rdx, %rcx
	shrq	$3, %rcx
.Ls_s3:	rep movsq
	xorl	%eax, %eax
	ret
.Ls_general:
	movq	%rdx, %rcx
	cmpq	$8, %rdx
	jb	.Ls_bytes
	movl	%edi, %ecx
	negl	%ecx
	andl	$7, %ecx
	subq	%rcx, %rdx
.Ls_s0:	rep movsb
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
.Ls_s1:	rep movsq
	movl	%edx, %ecx
.Ls_bytes:
.Ls_s2:	rep movsb
	xorl	%eax, %eax
	ret

	.pushsection .fixup, "ax"
.Ls_fix_align:
	addq	%rcx, %rdx
	jmp	.Lcopy_tail
.Ls_fix_words:
	leaq	(%rdx, %rcx, 8), %rdx
	jmp	.Lcopy_tail
.Ls_fix_bytes:
	movq	%rcx, %rdx
	jmp	.Lcopy_tail
.Ls_fix_aligned:
	leaq	(, %rcx, 8), %rdx
	jmp	.Lcopy_tail
	.popsection

	_ASM_EXTABLE(.Ls_s0, .Ls_fix_align)
	_ASM_EXTABLE(.Ls_s1, .Ls_fix_words)
	_ASM_EXTABLE(.Ls_s2, .Ls_fix_bytes)
	_ASM_EXTABLE(.Ls_s3, .Ls_fix_aligned)
END(copy_user_generic_string)

/* Non-temporal stores for the blocks and words, for copies whose
 * destination will not be read soon. The fence orders those stores
 * before the caller sees the result. */
ENTRY(__copy_user_nocache)
	COPY_UNROLLED n, movnti, sfence
END(__copy_user_nocache)

#ifdef VORIX_HOST
	.section .note.GNU-stack, "", @progbits
#endif
