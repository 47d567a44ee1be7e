/* The start-up program of the other processors: copied to a page below
 * 1 MB, where a processor woken by INIT/STARTUP begins in real mode. It
 * marks that it ran, checks the processor, and goes through protected mode
 * into long mode on its own page tables, then jumps to the head code's
 * secondary entry at its kernel address. Everything is addressed relative
 * to the copy: real mode through the code segment, the rest through the
 * copy's physical base in %esi. */
#include "asm/segment.h"

#define MSR_EFER 0xc0000080
#define EFER_LME (1 << 8)
#define X86_CR4_PAE 0x20
#define X86_CR0_PE_PG 0x80000001
#define REQUIRED_MASK0 0x07008169	/* FPU PSE MSR PAE CX8 CMOV FXSR SSE SSE2 */
#define TRAMPOLINE_MARKER 0xa5a5a5a5

	.section .data..page_aligned, "aw"
	.balign 4096
	.code16
	.globl trampoline_data
trampoline_data:
r_base = .
	cli
	wbinvd
	mov	%cs, %ax
	mov	%ax, %ds
	mov	%ax, %es
	mov	%ax, %ss
	/* The boot processor reads this to tell "stuck" from "not started". */
	movl	$TRAMPOLINE_MARKER, trampoline_data - r_base
	mov	$0x1000, %sp
	call	verify_cpu
	testl	%eax, %eax
	jnz	no_longmode

	mov	%cs, %ax
	movzwl	%ax, %esi
	shll	$4, %esi
	addl	%esi, startup_32_vector - r_base
	addl	%esi, startup_64_vector - r_base
	addl	%esi, tgdt + 2 - r_base

	lidtl	tidt - r_base
	lgdtl	tgdt - r_base
	mov	$1, %ax
	lmsw	%ax
	ljmpl	*(startup_32_vector - r_base)

	.code32
	.balign 4
startup_32:
	movl	$__KERNEL_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss

	movl	$X86_CR4_PAE, %eax
	movl	%eax, %cr4
	leal	(trampoline_level4_pgt - r_base)(%esi), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	movl	$EFER_LME, %eax
	xorl	%edx, %edx
	wrmsr
	movl	$X86_CR0_PE_PG, %eax
	movl	%eax, %cr0
	ljmp	*(startup_64_vector - r_base)(%esi)

	.code64
	.balign 4
startup_64:
	movq	$secondary_startup_64, %rax
	jmp	*%rax

	.code16
no_longmode:
	hlt
	jmp	no_longmode

/* Returns 0 in %eax when the processor can run the kernel, 1 otherwise. */
verify_cpu:
	pushfl
	popl	%eax
	movl	%eax, %ebx
	xorl	$0x200000, %eax
	pushl	%eax
	popfl
	pushfl
	popl	%eax
	pushl	%ebx
	popfl
	cmpl	%eax, %ebx
	jz	verify_fail		/* no CPUID */
	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	verify_fail
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_MASK0, %edx
	cmpl	$REQUIRED_MASK0, %edx
	jne	verify_fail
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	verify_fail
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx		/* long mode */
	jnc	verify_fail
	xorl	%eax, %eax
	ret
verify_fail:
	movl	$1, %eax
	ret

	.balign 8
tidt:
	.word	0
	.long	0
	.word	0

	.balign 8
tgdt:
	/* The descriptor occupies the null entry. */
	.short	tgdt_end - tgdt - 1
	.long	tgdt - r_base
	.short	0
	.quad	0x00cf9b000000ffff	/* 0x08: 32-bit code */
	.quad	0x00af9b000000ffff	/* 0x10: 64-bit code */
	.quad	0x00cf93000000ffff	/* 0x18: data */
tgdt_end:

	.balign 4
startup_32_vector:
	.long	startup_32 - r_base
	.word	__KERNEL32_CS, 0
startup_64_vector:
	.long	startup_64 - r_base
	.word	__KERNEL_CS, 0

	/* The real-mode stack grows down from 0x1000; the page tables follow. */
	.org	0x1000
	.globl trampoline_level4_pgt
trampoline_level4_pgt:
	.quad	level3_ident_pgt - 0xffffffff80000000 + 0x63
	.fill	510, 8, 0
	.quad	level3_kernel_pgt - 0xffffffff80000000 + 0x67
	.globl trampoline_end
trampoline_end:
