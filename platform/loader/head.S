/* The Multiboot header, the 32-bit entry and the switch to 64-bit mode. */
#define MULTIBOOT_HEADER_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x3		/* page-aligned modules, memory map */

#define SEL_CODE32 0x08
#define SEL_CODE64 0x10
#define SEL_DATA 0x18

	.section .multiboot, "a"
	.balign 4
	.long MULTIBOOT_HEADER_MAGIC
	.long MULTIBOOT_FLAGS
	.long -(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl _start
_start:
	/* Multiboot: %eax = magic, %ebx = information; no stack yet. */
	cli
	cld
	movl	%eax, %esi
	movl	%ebx, %ebp
	movl	$__bss_start, %edi
	movl	$__bss_end, %ecx
	subl	%edi, %ecx
	xorl	%eax, %eax
	rep stosb
	movl	$loader_stack_top, %esp
	pushl	%ebp
	pushl	%esi
	call	loader_main
1:	cli
	hlt
	jmp	1b

/* enter_long_mode(pml4): paging on with PAE and EFER.LME, then a far jump
 * into 64-bit code, which jumps to handover_entry with %rsi =
 * handover_bp, on handover_stack, interrupts off and DF clear. */
	.globl enter_long_mode
enter_long_mode:
	movl	4(%esp), %edi
	lgdt	gdt_descr
	ljmp	$SEL_CODE32, $1f
1:	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	movl	%cr4, %eax
	orl	$0x20, %eax		/* PAE */
	movl	%eax, %cr4
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx	/* EFER */
	rdmsr
	orl	$0x100, %eax		/* LME */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax	/* PG, PE */
	movl	%eax, %cr0
	ljmp	$SEL_CODE64, $long_mode

	.code64
long_mode:
	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movq	handover_stack(%rip), %rsp
	movq	handover_bp(%rip), %rsi
	movq	handover_entry(%rip), %rax
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	pushq	$0			/* flags: IF and DF clear */
	popfq
	jmp	*%rax

	.data
	.balign 8
gdt:
	.quad 0
	.quad 0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad 0x00af9a000000ffff	/* 0x10: 64-bit code */
	.quad 0x00cf92000000ffff	/* 0x18: data */
gdt_end:
gdt_descr:
	.word gdt_end - gdt - 1
	.long gdt

	.globl handover_entry, handover_bp, handover_stack
	.balign 8
handover_entry:	.quad 0
handover_bp:	.quad 0
handover_stack:	.quad 0

	.bss
	.balign 16
loader_stack:
	.skip 16384
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
