/* The image head: entered in 64-bit mode at the first byte of the image,
 * identity-mapped by the loader, with the boot parameter block's physical
 * address in %rsi. It relocates the boot page tables by the load offset,
 * switches to them and to the initial stack, and far-returns into
 * x86_64_start_kernel. */
#include "asm/page.h"
#include "asm/segment.h"

#define MSR_EFER 0xc0000080
#define MSR_GS_BASE 0xc0000101
#define _PAGE_TABLE 0x63		/* present, writable, accessed, dirty */
#define _KERNPG_TABLE 0x67		/* ... plus user */
#define _PAGE_LARGE 0x1e3		/* 2 MB, present, writable, accessed, dirty, global */
#define L4_PAGE_OFFSET 272
#define L4_START_KERNEL 511
#define L3_START_KERNEL 510

	.section .head.text, "ax"
	.code64
	.globl startup_64
startup_64:
	/* %rbp = load offset: where we run minus where we were linked to run. */
	leaq	_text(%rip), %rbp
	subq	$LOAD_PHYSICAL_ADDR, %rbp

	/* The offset must be a multiple of 2 MB, the image below 512 GB. */
	testl	$(PMD_SIZE - 1), %ebp
	jnz	bad_address
	leaq	_text(%rip), %rax
	shrq	$39, %rax
	jnz	bad_address

	addq	%rbp, init_level4_pgt + 0(%rip)
	addq	%rbp, init_level4_pgt + (L4_PAGE_OFFSET * 8)(%rip)
	addq	%rbp, init_level4_pgt + (L4_START_KERNEL * 8)(%rip)
	addq	%rbp, level3_ident_pgt + 0(%rip)
	addq	%rbp, level3_kernel_pgt + (L3_START_KERNEL * 8)(%rip)
	addq	%rbp, level3_kernel_pgt + ((L3_START_KERNEL + 1) * 8)(%rip)
	addq	%rbp, level2_fixmap_pgt + (506 * 8)(%rip)

	/* An image outside the first gigabyte also needs its own 2 MB page
	 * identity-mapped, since we keep executing at physical addresses
	 * until the jump to the kernel mapping. */
	leaq	_text(%rip), %rdi
	movq	%rdi, %rax
	shrq	$30, %rax
	andq	$511, %rax
	jz	1f
	leaq	(level2_spare_pgt + _PAGE_TABLE)(%rip), %rdx
	leaq	level3_ident_pgt(%rip), %rbx
	movq	%rdx, 0(%rbx, %rax, 8)
	movq	%rdi, %rax
	shrq	$PMD_SHIFT, %rax
	andq	$511, %rax
	movq	%rdi, %rdx
	andq	$~(PMD_SIZE - 1), %rdx
	orq	$_PAGE_LARGE, %rdx
	leaq	level2_spare_pgt(%rip), %rbx
	movq	%rdx, 0(%rbx, %rax, 8)
1:
	/* Every present entry of the kernel mapping moves with the image. */
	leaq	level2_kernel_pgt(%rip), %rdi
	leaq	4096(%rdi), %r8
2:	testq	$1, 0(%rdi)
	jz	3f
	addq	%rbp, 0(%rdi)
3:	addq	$8, %rdi
	cmpq	%r8, %rdi
	jne	2b

	addq	%rbp, phys_base(%rip)
	addq	%rbp, trampoline_level4_pgt + 0(%rip)
	addq	%rbp, trampoline_level4_pgt + (L4_START_KERNEL * 8)(%rip)

	.globl secondary_startup_64
secondary_startup_64:
	/* PAE and global pages. */
	movl	$0xa0, %eax
	movq	%rax, %cr4

	/* By physical address: the other processors arrive here at the
	 * kernel mapping, where a %rip-relative address is virtual. */
	movq	$(init_level4_pgt - 0xffffffff80000000), %rax
	addq	phys_base(%rip), %rax
	movq	%rax, %cr3

	/* System calls on; no-execute when the processor has it. */
	movl	$0x80000001, %eax
	cpuid
	movl	%edx, %edi
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$0, %eax
	btl	$20, %edi
	jnc	4f
	btsl	$11, %eax
4:	wrmsr

	movl	$0x80050033, %eax
	movq	%rax, %cr0

	/* From here on we run in the kernel mapping. */
	movq	$5f, %rax
	jmp	*%rax
5:
	movq	stack_start(%rip), %rsp
	pushq	$0
	popfq

	lgdt	early_gdt_descr(%rip)
	movl	$__KERNEL_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	xorl	%eax, %eax
	movl	%eax, %fs
	movl	%eax, %gs

	movl	$MSR_GS_BASE, %ecx
	movq	initial_gs(%rip), %rax
	movq	%rax, %rdx
	shrq	$32, %rdx
	wrmsr

	/* Far return into the C start-up code, as if it had been called. */
	movq	%rsi, %rdi
	movq	initial_code(%rip), %rax
	pushq	$0
	pushq	$__KERNEL_CS
	pushq	%rax
	lretq

bad_address:
	jmp	bad_address

	.section .text
	/* The early exception stubs: each pushes its vector number and
	 * enters the common handler, which never returns. */
	.globl early_idt_handlers
	.balign 16
early_idt_handlers:
	vector = 0
	.rept 32
	.balign 16
	pushq	$vector
	jmp	early_idt_handler
	vector = vector + 1
	.endr

early_idt_handler:
	cld
	cmpl	$2, early_recursion_flag(%rip)
	jz	7f
	incl	early_recursion_flag(%rip)
	movq	0(%rsp), %rsi		/* vector */
	leaq	8(%rsp), %rdi		/* the frame the processor pushed */
	movl	early_recursion_flag(%rip), %edx
	andq	$~15, %rsp
	call	early_exception_report
7:	hlt
	jmp	7b

	.section .data
	.balign 8
	.globl stack_start, initial_code, initial_gs
stack_start:
	.quad	init_thread_union + THREAD_SIZE
initial_code:
	.quad	x86_64_start_kernel
initial_gs:
	.quad	__per_cpu_load
	.globl phys_base
phys_base:
	.quad	0
	.globl early_recursion_flag
early_recursion_flag:
	.long	0

	.balign 16
	.globl early_gdt_descr
early_gdt_descr:
	.word	GDT_ENTRIES * 8 - 1
	.quad	early_gdt

	.balign 64
	.globl early_gdt
early_gdt:
	.quad	0
	.quad	GDT_ENTRY_INIT_KERNEL32_CS
	.quad	GDT_ENTRY_INIT_KERNEL_CS
	.quad	GDT_ENTRY_INIT_KERNEL_DS
	.quad	GDT_ENTRY_INIT_USER32_CS
	.quad	GDT_ENTRY_INIT_USER_DS
	.quad	GDT_ENTRY_INIT_USER_CS
	.fill	GDT_ENTRIES - 7, 8, 0

/* Boot page tables, one page each. Entries hold link-time physical
 * addresses; startup_64 adds the load offset. */
#define PMDS(start, flags, count) \
	i = 0; \
	.rept (count); \
	.quad (start) + (i << PMD_SHIFT) + (flags); \
	i = i + 1; \
	.endr

	.section .data..page_aligned, "aw"
	.balign 4096
	.globl init_level4_pgt
init_level4_pgt:
	.quad	level3_ident_pgt - __START_KERNEL_map + _PAGE_TABLE
	.fill	L4_PAGE_OFFSET - 1, 8, 0
	.quad	level3_ident_pgt - __START_KERNEL_map + _PAGE_TABLE
	.fill	L4_START_KERNEL - L4_PAGE_OFFSET - 1, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + _KERNPG_TABLE

	.balign 4096
	.globl level3_ident_pgt
level3_ident_pgt:
	.quad	level2_ident_pgt - __START_KERNEL_map + _PAGE_TABLE
	.fill	511, 8, 0

	.balign 4096
	.globl level3_kernel_pgt
level3_kernel_pgt:
	.fill	L3_START_KERNEL, 8, 0
	.quad	level2_kernel_pgt - __START_KERNEL_map + _PAGE_TABLE
	.quad	level2_fixmap_pgt - __START_KERNEL_map + _KERNPG_TABLE

	.balign 4096
	.globl level2_fixmap_pgt
level2_fixmap_pgt:
	.fill	506, 8, 0
	.quad	level1_fixmap_pgt - __START_KERNEL_map + _KERNPG_TABLE
	.fill	5, 8, 0

	.balign 4096
	.globl level1_fixmap_pgt
level1_fixmap_pgt:
	.fill	512, 8, 0

	.balign 4096
	.globl level2_ident_pgt
level2_ident_pgt:
	PMDS(0, _PAGE_LARGE, 512)

	.balign 4096
	.globl level2_kernel_pgt
level2_kernel_pgt:
	PMDS(0, _PAGE_LARGE, 256)
	.fill	256, 8, 0

	.balign 4096
	.globl level2_spare_pgt
level2_spare_pgt:
	.fill	512, 8, 0

	/* The top-level table of the processor start-up trampoline lives in
	 * the trampoline image itself (trampoline_64.S). */

	.section .bss..page_aligned, "aw", @nobits
	.balign 4096
	.globl empty_zero_page
empty_zero_page:
	.skip	4096
