/* The 32-bit vDSO: the system-call entry __kernel_vsyscall and the signal
 * return stubs, at fixed offsets. VDSO32_INT80, VDSO32_SYSCALL or
 * VDSO32_SYSENTER chooses how the entry enters the kernel. */
	.code32
	.text

	.section .text.sigreturn, "ax"
	.globl	__kernel_sigreturn
	.type	__kernel_sigreturn, @function
__kernel_sigreturn:
	popl	%eax
	movl	$119, %eax
#ifdef VDSO32_SYSCALL
	syscall
#else
	int	$0x80
#endif
	.size	__kernel_sigreturn, . - __kernel_sigreturn

	.section .text.rt_sigreturn, "ax"
	.globl	__kernel_rt_sigreturn
	.type	__kernel_rt_sigreturn, @function
__kernel_rt_sigreturn:
	movl	$173, %eax
#ifdef VDSO32_SYSCALL
	syscall
#else
	int	$0x80
#endif
	.size	__kernel_rt_sigreturn, . - __kernel_rt_sigreturn

	.section .text.vsyscall, "ax"
	.globl	__kernel_vsyscall
	.type	__kernel_vsyscall, @function
__kernel_vsyscall:
#if defined(VDSO32_SYSCALL)
	pushl	%ebp
	movl	%ecx, %ebp
	syscall
	movl	$0x2b, %ecx
	movl	%ecx, %ss
	movl	%ebp, %ecx
	popl	%ebp
	ret
#elif defined(VDSO32_SYSENTER)
	pushl	%ecx
	pushl	%edx
	pushl	%ebp
	movl	%esp, %ebp
	sysenter
	.space	7, 0x90
	/* A call restarted after a signal comes back here. */
	int	$0x80
	/* SYSEXIT returns here: 0x430. */
	.org	__kernel_vsyscall + 0x10
	popl	%ebp
	popl	%edx
	popl	%ecx
	ret
#else
	int	$0x80
	ret
#endif
	.size	__kernel_vsyscall, . - __kernel_vsyscall

	.section .note.Vorix, "a"
	.balign	4
	.long	6
	.long	4
	.long	0
	.asciz	"Vorix"
	.balign	4
	.long	0x00020620
	.balign	4
