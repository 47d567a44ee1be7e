/* Bare multiprocessor program: entry, AP trampoline, interrupt stubs. */
	.set APIC, 0xfee00000
	.text
	.code32
	.align 4
	.long 0x1badb002, 0, -0x1badb002
	.globl _start
_start:
	cli
	movl	$bsp_stack_top, %esp
	lgdt	gdt_desc
	ljmp	$8, $1f
1:	movw	$16, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	%ax, %fs
	movw	%ax, %gs
	xorl	%ecx, %ecx
2:	movl	%ecx, %eax
	shll	$4, %eax
	addl	$stub_base, %eax
	movw	%ax, idt(,%ecx,8)
	movw	$8, idt+2(,%ecx,8)
	movw	$0x8e00, idt+4(,%ecx,8)
	shrl	$16, %eax
	movw	%ax, idt+6(,%ecx,8)
	incl	%ecx
	cmpl	$256, %ecx
	jne	2b
	lidt	idt_desc
	call	bsp_main
3:	cli
	hlt
	jmp	3b

	.globl tramp_start, tramp_end
	.code16
tramp_start:
	cli
	xorw	%ax, %ax
	movw	%ax, %ds
	lgdtl	0x7000 + (tramp_gdtr - tramp_start)
	movl	%cr0, %eax
	orl	$1, %eax
	movl	%eax, %cr0
	ljmpl	$8, $ap_pm32
tramp_gdtr:
	.word 23
	.long gdt
tramp_end:
	.code32
ap_pm32:
	movw	$16, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	%ax, %fs
	movw	%ax, %gs
	movl	APIC+0x20, %eax
	shrl	$24, %eax
	andl	$7, %eax
	movl	%eax, %ecx
	incl	%ecx
	shll	$13, %ecx
	leal	ap_stacks(%ecx), %esp
	lidt	idt_desc
	pushl	%eax
	call	ap_main
4:	cli
	hlt
	jmp	4b

common:
	pushal
	pushl	32(%esp)		/* the vector */
	call	isr
	addl	$4, %esp
	popal
	addl	$4, %esp
	iret

	.align 16
stub_base:
	.set i, 0
	.rept 256
	.align 16
	pushl	$i
	jmp	common
	.set i, i + 1
	.endr

	.data
	.align 8
gdt:	.quad 0, 0x00cf9a000000ffff, 0x00cf92000000ffff
gdt_desc: .word 23
	.long gdt
idt_desc: .word 256*8-1
	.long idt
	.bss
	.align 16
idt:	.space 256*8
	.space 8192
bsp_stack_top:
	.globl ap_stacks
ap_stacks: .space 8192*9
