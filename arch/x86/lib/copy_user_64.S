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

ENTRY(copy_user_generic_unrolled)
	cmpq	$8, %rdx
	jb	.Lu_bytes_only
	movl	%edi, %ecx
	negl	%ecx
	andl	$7, %ecx
	jz	.Lu_aligned
	subq	%rcx, %rdx
.Lu_align:
.Lu_a0:	movb	(%rsi), %al
.Lu_a1:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.Lu_align
.Lu_aligned:
	movq	%rdx, %rcx
	andl	$63, %edx
	shrq	$6, %rcx
	jz	.Lu_words
	.p2align 4
.Lu_block:
.Lu_b0:	movq	(%rsi), %r8
.Lu_b1:	movq	8(%rsi), %r9
.Lu_b2:	movq	16(%rsi), %r10
.Lu_b3:	movq	24(%rsi), %r11
.Lu_b4:	movq	%r8, (%rdi)
.Lu_b5:	movq	%r9, 8(%rdi)
.Lu_b6:	movq	%r10, 16(%rdi)
.Lu_b7:	movq	%r11, 24(%rdi)
.Lu_b8:	movq	32(%rsi), %r8
.Lu_b9:	movq	40(%rsi), %r9
.Lu_b10: movq	48(%rsi), %r10
.Lu_b11: movq	56(%rsi), %r11
.Lu_b12: movq	%r8, 32(%rdi)
.Lu_b13: movq	%r9, 40(%rdi)
.Lu_b14: movq	%r10, 48(%rdi)
.Lu_b15: movq	%r11, 56(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	decq	%rcx
	jnz	.Lu_block
.Lu_words:
	movl	%edx, %ecx
	andl	$7, %edx
	shrl	$3, %ecx
	jz	.Lu_bytes
.Lu_word:
.Lu_w0:	movq	(%rsi), %r8
.Lu_w1:	movq	%r8, (%rdi)
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	decl	%ecx
	jnz	.Lu_word
.Lu_bytes:
	movl	%edx, %ecx
	testl	%ecx, %ecx
	jz	.Lu_done
.Lu_byte:
.Lu_c0:	movb	(%rsi), %al
.Lu_c1:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.Lu_byte
.Lu_done:
	xorl	%eax, %eax
	ret
.Lu_bytes_only:
	movl	%edx, %ecx
	testl	%ecx, %ecx
	jz	.Lu_done
	jmp	.Lu_byte

	.pushsection .fixup, "ax"
.Lu_fix_align:			/* alignment bytes left + the rest */
	addq	%rcx, %rdx
	jmp	.Lcopy_tail
.Lu_fix_block:			/* whole blocks left, the failed one too */
	shlq	$6, %rcx
	addq	%rcx, %rdx
	jmp	.Lcopy_tail
.Lu_fix_word:
	leaq	(%rdx, %rcx, 8), %rdx
	jmp	.Lcopy_tail
.Lu_fix_byte:
	movl	%ecx, %edx
	jmp	.Lcopy_tail
	.popsection

	_ASM_EXTABLE(.Lu_a0, .Lu_fix_align)
	_ASM_EXTABLE(.Lu_a1, .Lu_fix_align)
	_ASM_EXTABLE(.Lu_b0, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b1, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b2, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b3, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b4, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b5, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b6, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b7, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b8, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b9, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b10, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b11, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b12, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b13, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b14, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_b15, .Lu_fix_block)
	_ASM_EXTABLE(.Lu_w0, .Lu_fix_word)
	_ASM_EXTABLE(.Lu_w1, .Lu_fix_word)
	_ASM_EXTABLE(.Lu_c0, .Lu_fix_byte)
	_ASM_EXTABLE(.Lu_c1, .Lu_fix_byte)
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

/* The unrolled engine with non-temporal stores for the blocks and words,
 * for copies whose destination will not be read soon. The fence orders
 * those stores before the caller sees the result, on the fault path too. */
ENTRY(__copy_user_nocache)
	cmpq	$8, %rdx
	jb	.Ln_bytes_only
	movl	%edi, %ecx
	negl	%ecx
	andl	$7, %ecx
	jz	.Ln_aligned
	subq	%rcx, %rdx
.Ln_align:
.Ln_a0:	movb	(%rsi), %al
.Ln_a1:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.Ln_align
.Ln_aligned:
	movq	%rdx, %rcx
	andl	$63, %edx
	shrq	$6, %rcx
	jz	.Ln_words
	.p2align 4
.Ln_block:
.Ln_b0:	movq	(%rsi), %r8
.Ln_b1:	movq	8(%rsi), %r9
.Ln_b2:	movq	16(%rsi), %r10
.Ln_b3:	movq	24(%rsi), %r11
.Ln_b4:	movnti	%r8, (%rdi)
.Ln_b5:	movnti	%r9, 8(%rdi)
.Ln_b6:	movnti	%r10, 16(%rdi)
.Ln_b7:	movnti	%r11, 24(%rdi)
.Ln_b8:	movq	32(%rsi), %r8
.Ln_b9:	movq	40(%rsi), %r9
.Ln_b10: movq	48(%rsi), %r10
.Ln_b11: movq	56(%rsi), %r11
.Ln_b12: movnti	%r8, 32(%rdi)
.Ln_b13: movnti	%r9, 40(%rdi)
.Ln_b14: movnti	%r10, 48(%rdi)
.Ln_b15: movnti	%r11, 56(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	decq	%rcx
	jnz	.Ln_block
.Ln_words:
	movl	%edx, %ecx
	andl	$7, %edx
	shrl	$3, %ecx
	jz	.Ln_bytes
.Ln_word:
.Ln_w0:	movq	(%rsi), %r8
.Ln_w1:	movnti	%r8, (%rdi)
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	decl	%ecx
	jnz	.Ln_word
.Ln_bytes:
	movl	%edx, %ecx
	testl	%ecx, %ecx
	jz	.Ln_done
.Ln_byte:
.Ln_c0:	movb	(%rsi), %al
.Ln_c1:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.Ln_byte
.Ln_done:
	sfence
	xorl	%eax, %eax
	ret
.Ln_bytes_only:
	movl	%edx, %ecx
	testl	%ecx, %ecx
	jz	.Ln_done
	jmp	.Ln_byte

	.pushsection .fixup, "ax"
.Ln_fix_align:
	addq	%rcx, %rdx
	jmp	.Ln_tail
.Ln_fix_block:
	shlq	$6, %rcx
	addq	%rcx, %rdx
	jmp	.Ln_tail
.Ln_fix_word:
	leaq	(%rdx, %rcx, 8), %rdx
	jmp	.Ln_tail
.Ln_fix_byte:
	movl	%ecx, %edx
.Ln_tail:
	sfence
	jmp	.Lcopy_tail
	.popsection

	_ASM_EXTABLE(.Ln_a0, .Ln_fix_align)
	_ASM_EXTABLE(.Ln_a1, .Ln_fix_align)
	_ASM_EXTABLE(.Ln_b0, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b1, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b2, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b3, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b4, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b5, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b6, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b7, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b8, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b9, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b10, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b11, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b12, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b13, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b14, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_b15, .Ln_fix_block)
	_ASM_EXTABLE(.Ln_w0, .Ln_fix_word)
	_ASM_EXTABLE(.Ln_w1, .Ln_fix_word)
	_ASM_EXTABLE(.Ln_c0, .Ln_fix_byte)
	_ASM_EXTABLE(.Ln_c1, .Ln_fix_byte)
END(__copy_user_nocache)

#ifdef VORIX_HOST
	.section .note.GNU-stack, "", @progbits
#endif
