// Entry, descriptor tables, interrupt stubs and the APs' start-up
// trampoline of lost-ipi and pci-remap (see lost_ipi.c, pci_remap.c).

	.set MB_MAGIC, 0x1badb002
	.set MB_FLAGS, 0

	.section .multiboot, "a"
	.align 4
	.long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)

	.text
	.code32
	.globl _start
_start:
	cli
	mov $bsp_stack_top, %esp
	lgdt gdtr
	ljmp $0x08, $1f
1:	mov $0x10, %cx
	mov %cx, %ds
	mov %cx, %es
	mov %cx, %ss
	mov %cx, %fs
	mov %cx, %gs
	push %ebx
	push %eax
	call bsp_main
2:	cli
	hlt
	jmp 2b

	.globl ap_entry32
ap_entry32:
	mov $0x10, %ax
	mov %ax, %ds
	mov %ax, %es
	mov %ax, %ss
	mov %ax, %fs
	mov %ax, %gs
	mov ap_stack_ptr, %esp
	call ap_main
3:	cli
	hlt
	jmp 3b

// The idle loop as an idle routine has it: interrupts enabled only for
// the halt (STI's shadow covers HLT, so nothing slips in between).
	.globl ap_idle, ap_hlt_ret
ap_idle:
	cli
	sti
	hlt
ap_hlt_ret:
	jmp ap_idle

	.globl isr_stubs
	.align 16
isr_stubs:
	.set v, 0
	.rept 256
	.align 16
	.if (v == 8) || ((v >= 10) && (v <= 14)) || (v == 17)
	.else
	pushl $0
	.endif
	pushl $v
	jmp isr_common
	.set v, v + 1
	.endr

isr_common:
	pusha
	cld
	push %esp
	call isr_dispatch
	add $4, %esp
	popa
	add $8, %esp
	iret

// Copied to 0x8000: the start-up IPI's vector 0x08 starts the AP there in
// real mode with CS 0x0800.
	.globl tramp_start, tramp_end
	.code16
tramp_start:
	cli
	mov %cs, %ax
	mov %ax, %ds
	lgdtl tramp_gdtr - tramp_start
	mov %cr0, %eax
	or $1, %eax
	mov %eax, %cr0
	ljmpl $0x08, $ap_entry32
	.align 4
tramp_gdtr:
	.word gdt_end - gdt - 1
	.long gdt
tramp_end:
	.code32

	.data
	.align 8
gdt:
	.quad 0
	.quad 0x00cf9a000000ffff
	.quad 0x00cf92000000ffff
gdt_end:
gdtr:
	.word gdt_end - gdt - 1
	.long gdt

// The next AP's stack: one AP starts at a time, so a program with more
// sets it before each start-up IPI.
	.globl ap_stack_ptr
	.align 4
ap_stack_ptr:
	.long ap_stack_top

	.bss
	.align 16
	.space 16384
bsp_stack_top:
	.space 16384
ap_stack_top:
