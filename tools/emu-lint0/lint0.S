/* A bare machine program, with no kernel of the project in it: the local
 * APIC's LINT0 is unmasked in NMI mode (as the I/O-APIC watchdog leaves it
 * on every processor) while the 8259's output is raised by an
 * unacknowledged timer tick, and a fixed self-IPI is made pending. The
 * processor must take the IPI's vector: LINT0 in NMI mode never runs an
 * interrupt-acknowledge cycle on the 8259. The emulator instead acknowledges
 * the 8259 (its vector 0x20 arrives) and leaves the IPI in the IRR with
 * IF=1, the lost interrupt of a halted processor. -DLVT0=0x10400 (LINT0
 * masked) is the control. Prints on the debug console port 0xe9 and ends
 * through isa-debug-exit; run.sh builds and runs it. */
	.set APIC, 0xfee00000
#ifndef LVT0
#define LVT0 0x400
#endif
	.text
	.code32
	.align 4
	.long 0x1badb002, 0, -0x1badb002
	.globl _start
_start:
	cli
	movl	$stack_top, %esp
	lgdt	gdt_desc
	ljmp	$8, $1f
1:	movw	$16, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	/* IDT: every vector counts itself; 2 (NMI) returns without EOI. */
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

	/* 8259: vectors 0x20/0x28, only IRQ0 (the timer) unmasked. */
	movb	$0x11, %al; outb %al, $0x20; outb %al, $0xa0
	movb	$0x20, %al; outb %al, $0x21
	movb	$0x28, %al; outb %al, $0xa1
	movb	$4, %al; outb %al, $0x21
	movb	$2, %al; outb %al, $0xa1
	movb	$1, %al; outb %al, $0x21; outb %al, $0xa1
	movb	$0xfe, %al; outb %al, $0x21
	movb	$0xff, %al; outb %al, $0xa1
	/* Local APIC on, TPR 0, LINT0 unmasked as NMI. */
	movl	$0x1ff, APIC+0xf0
	movl	$0, APIC+0x80
	movl	$LVT0, APIC+0x350
	/* PIT channel 0, rate generator, about 1 kHz. */
	movb	$0x34, %al; outb %al, $0x43
	movb	$0xa9, %al; outb %al, $0x40
	movb	$0x04, %al; outb %al, $0x40
	/* Wait with interrupts off until the 8259 holds the tick (its IRR). */
3:	movb	$0x0a, %al; outb %al, $0x20
	inb	$0x20, %al
	testb	$1, %al
	jz	3b
	/* A fixed IPI to ourselves, vector 0x40, made pending while IF=0. */
	movl	$0x00044040, APIC+0x300
	sti
	movl	$50000000, %ecx
4:	cmpl	$0, count+0x40*4
	jne	5f
	decl	%ecx
	jnz	4b
5:	cli
	movl	$msg_ipi, %esi;  movl count+0x40*4, %eax; call print_kv
	movl	$msg_pic, %esi;  movl count+0x20*4, %eax; call print_kv
	movl	$msg_nmi, %esi;  movl count+0x02*4, %eax; call print_kv
	movl	APIC+0x220, %eax	/* IRR bits 64-95 */
	andl	$1, %eax
	movl	$msg_irr, %esi; call print_kv
	xorl	%eax, %eax
	cmpl	$0, count+0x40*4
	jne	6f
	movl	$1, %eax
6:	outb	%al, $0xf4
	hlt

/* Prints the string at %esi then %eax in hex and a new line. */
print_kv:
	pushl	%eax
7:	lodsb
	testb	%al, %al
	jz	8f
	outb	%al, $0xe9
	jmp	7b
8:	popl	%edx
	movl	$8, %ecx
9:	roll	$4, %edx
	movl	%edx, %eax
	andl	$15, %eax
	movb	hex(%eax), %al
	outb	%al, $0xe9
	loop	9b
	movb	$10, %al
	outb	%al, $0xe9
	ret

common:
	pushl	%eax
	movl	4(%esp), %eax		/* the vector */
	incl	count(,%eax,4)
	cmpl	$0x40, %eax
	jne	1f
	movl	$0, APIC+0xb0		/* EOI for the APIC vector */
1:	popl	%eax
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
hex:	.ascii "0123456789abcdef"
msg_ipi: .asciz "ipi-0x40-taken "
msg_pic: .asciz "pic-0x20-taken "
msg_nmi: .asciz "nmi-taken "
msg_irr: .asciz "ipi-0x40-left-in-irr "
	.bss
	.align 16
count:	.space 256*4
idt:	.space 256*8
	.space 4096
stack_top:
