/* The three 32-bit doors: SYSENTER, SYSCALL from compatibility mode and
 * int $0x80. Each builds the same register frame as the 64-bit door, moves
 * the IA-32 arguments (ebx, ecx, edx, esi, edi, ebp) into the 64-bit
 * calling convention zero-extended and calls through ia32_sys_call_table.
 * The r8-r11 words carry no user state for a 32-bit task and are zero on
 * every return. */
#include "asm/asm.h"
#include "asm/calling.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "asm/thread_info.h"
#include "asm/unistd_32.h"
#include "vorix/linkage.h"

#define ENOSYS 38
#define EFAULT 14
#define X86_EFLAGS_IF 0x200
#define X86_EFLAGS_NT 0x4000
#define X86_EFLAGS_FIXED 0x2
#define TI(field) TI_##field - THREAD_INFO_FROM_KERNEL_STACK

	.code64
	.text

/* %rsp at the r11 word. */
.macro ZERO_R8_R11
	movq	$0, REGS_R8-ARGOFFSET(%rsp)
	movq	$0, REGS_R9-ARGOFFSET(%rsp)
	movq	$0, REGS_R10-ARGOFFSET(%rsp)
	movq	$0, REGS_R11-ARGOFFSET(%rsp)
.endm

.macro SAVE_ARGS32
	SAVE_C_REGS offset=-ARGOFFSET, r8_r11=0
	ZERO_R8_R11
.endm

/* thread_info through the per-CPU kernel_stack, into \reg. */
.macro GET_TI reg
	movq	%gs:per_cpu__kernel_stack, \reg
.endm

/* IA-32 order to the 64-bit one; the sixth argument is in %ebp (or %r9
 * already for SYSCALL). */
.macro IA32_ARG_FIXUP noebp=0
	movl	%edi, %r8d
	.if \noebp
	.else
	movl	%ebp, %r9d
	.endif
	xchgl	%ecx, %esi
	movl	%ebx, %edi
	movl	%edx, %edx
.endm

/* Bounded dispatch: no table read past the end, even speculatively. */
.macro IA32_CALL
	cmpq	$IA32_NR_syscalls, %rax
	sbbq	%r10, %r10
	andq	%r10, %rax
	subq	$8, %rsp
	call	*ia32_sys_call_table(, %rax, 8)
	addq	$8, %rsp
.endm

/* SYSENTER: the processor loaded only CS, SS, RIP and a zero RSP. The
 * user stack pointer is in %ebp, and SYSEXIT returns to the task's
 * SYSENTER return address in its vDSO. */
ENTRY(ia32_sysenter_target)
	swapgs
	movq	%gs:per_cpu__kernel_stack, %rsp
	addq	$40, %rsp
	sti
	movl	%ebp, %ebp
	pushq	$__USER_DS
	pushq	%rbp
	/* IF is on since the STI. SYSENTER leaves the program's NT in the
	 * processor's flags, where every IRET of this task would fault on
	 * it; the frame keeps it. */
	pushfq
	testl	$X86_EFLAGS_NT, (%rsp)
	jnz	sysenter_fix_flags
sysenter_flags_fixed:
	pushq	$__USER32_CS
	GET_TI	%r10
	pushq	TI(sysenter_return)(%r10)
	movl	%eax, %eax
	pushq	%rax
	cld
	subq	$(REGS_ORIG_RAX - ARGOFFSET), %rsp
	SAVE_ARGS32
	.globl	ia32_sysenter_arg6
ia32_sysenter_arg6:
	movl	(%rbp), %ebp
	_ASM_EXTABLE(ia32_sysenter_arg6, ia32_badarg)
	orl	$THS_COMPAT, TI(status)(%r10)
	testl	$THR_WORK_SYSCALL_ENTRY, TI(flags)(%r10)
	jnz	sysenter_tracesys
	cmpq	$(IA32_NR_syscalls - 1), %rax
	ja	ia32_badsys
sysenter_do_call:
	IA32_ARG_FIXUP
	IA32_CALL
	movq	%rax, REGS_RAX-ARGOFFSET(%rsp)
	cli
	GET_TI	%r10
	testl	$THR_ALLWORK_MASK, TI(flags)(%r10)
	jnz	ia32_full_exit
	/* Flags SYSEXIT cannot carry safely (a trap flag would fire between
	 * the restore and the return) go the full way. */
	testl	$(X86_EFLAGS_TF | X86_EFLAGS_NT), REGS_EFLAGS-ARGOFFSET(%rsp)
	jnz	ia32_full_exit
	andl	$~THS_COMPAT, TI(status)(%r10)
	andl	$~X86_EFLAGS_IF, REGS_EFLAGS-ARGOFFSET(%rsp)
	movl	REGS_RIP-ARGOFFSET(%rsp), %edx
	movl	REGS_RSI-ARGOFFSET(%rsp), %esi
	movl	REGS_RDI-ARGOFFSET(%rsp), %edi
	xorq	%r8, %r8
	xorq	%r9, %r9
	xorq	%r10, %r10
	xorq	%r11, %r11
	leaq	REGS_EFLAGS-ARGOFFSET(%rsp), %rsp
	popfq
	popq	%rcx
	swapgs
	/* The interrupt shadow of STI covers SYSEXIT. */
	sti
	.globl	ia32_sysexit
ia32_sysexit:
	sysexitl
	_ASM_EXTABLE(ia32_sysexit, ia32_sysexit_fault)

sysenter_fix_flags:
	pushq	$(X86_EFLAGS_IF | X86_EFLAGS_FIXED)
	popfq
	jmp	sysenter_flags_fixed

sysenter_tracesys:
	SAVE_REST
	movq	$-ENOSYS, REGS_RAX(%rsp)
	movq	%rsp, %rdi
	subq	$8, %rsp
	call	syscall_trace_enter
	addq	$8, %rsp
	RESTORE_REST
	movl	%eax, %eax
	cmpq	$(IA32_NR_syscalls - 1), %rax
	ja	ia32_full_exit
	movl	REGS_RCX-ARGOFFSET(%rsp), %ecx
	movl	REGS_RDX-ARGOFFSET(%rsp), %edx
	movl	REGS_RSI-ARGOFFSET(%rsp), %esi
	movl	REGS_RDI-ARGOFFSET(%rsp), %edi
	jmp	sysenter_do_call
END(ia32_sysenter_target)

	/* A processor that cannot SYSEXIT to 32-bit code (error_entry took
	 * the kernel GS base back): the same return by IRET, from the
	 * registers, as the exception frame has overwritten all but the ss
	 * word of the old one. */
	.pushsection .fixup, "ax"
ia32_sysexit_fault:
	pushq	%rcx
	pushfq
	cli
	orl	$X86_EFLAGS_IF, (%rsp)
	pushq	$__USER32_CS
	pushq	%rdx
	swapgs
	jmp	irq_return
	.popsection

/* SYSCALL from compatibility mode: return address in %ecx, flags in
 * %r11d, the second argument in %ebp, the sixth at the user stack top. */
ENTRY(ia32_cstar_target)
	swapgs
	movl	%esp, %r8d
	movq	%gs:per_cpu__kernel_stack, %rsp
	sti
	subq	$(REGS_RIP - ARGOFFSET), %rsp
	movq	%rdi, REGS_RDI-ARGOFFSET(%rsp)
	movq	%rsi, REGS_RSI-ARGOFFSET(%rsp)
	movq	%rdx, REGS_RDX-ARGOFFSET(%rsp)
	movl	%eax, %eax
	movq	%rax, REGS_RAX-ARGOFFSET(%rsp)
	movq	%rax, REGS_ORIG_RAX-ARGOFFSET(%rsp)
	movl	%ecx, %ecx
	movq	%rcx, REGS_RIP-ARGOFFSET(%rsp)
	movl	%ebp, %ebp
	movq	%rbp, REGS_RCX-ARGOFFSET(%rsp)
	movl	%ebp, %ecx
	movq	$__USER32_CS, REGS_CS-ARGOFFSET(%rsp)
	movq	$__USER_DS, REGS_SS-ARGOFFSET(%rsp)
	movq	%r11, REGS_EFLAGS-ARGOFFSET(%rsp)
	movq	%r8, REGS_RSP-ARGOFFSET(%rsp)
	ZERO_R8_R11
	.globl	ia32_cstar_arg6
ia32_cstar_arg6:
	movl	(%r8), %r9d
	_ASM_EXTABLE(ia32_cstar_arg6, ia32_badarg)
	GET_TI	%r10
	orl	$THS_COMPAT, TI(status)(%r10)
	testl	$THR_WORK_SYSCALL_ENTRY, TI(flags)(%r10)
	jnz	cstar_tracesys
	cmpq	$(IA32_NR_syscalls - 1), %rax
	ja	ia32_badsys
cstar_do_call:
	IA32_ARG_FIXUP 1
	IA32_CALL
	movq	%rax, REGS_RAX-ARGOFFSET(%rsp)
	cli
	GET_TI	%r10
	testl	$THR_ALLWORK_MASK, TI(flags)(%r10)
	jnz	ia32_full_exit
	andl	$~THS_COMPAT, TI(status)(%r10)
	movl	REGS_RDX-ARGOFFSET(%rsp), %edx
	movl	REGS_RSI-ARGOFFSET(%rsp), %esi
	movl	REGS_RDI-ARGOFFSET(%rsp), %edi
	movl	REGS_RIP-ARGOFFSET(%rsp), %ecx
	movl	REGS_EFLAGS-ARGOFFSET(%rsp), %r11d
	xorq	%r8, %r8
	xorq	%r9, %r9
	xorq	%r10, %r10
	movl	REGS_RSP-ARGOFFSET(%rsp), %esp
	swapgs
	sysretl

	/* The tracer sees the sixth argument in the bp word and the user's
	 * %ebp in the r9 word. */
cstar_tracesys:
	xchgl	%r9d, %ebp
	SAVE_REST
	movq	%r9, REGS_R9(%rsp)
	movq	$-ENOSYS, REGS_RAX(%rsp)
	movq	%rsp, %rdi
	subq	$8, %rsp
	call	syscall_trace_enter
	addq	$8, %rsp
	movq	REGS_R9(%rsp), %r9
	movq	$0, REGS_R9(%rsp)
	RESTORE_REST
	xchgl	%ebp, %r9d
	movl	%eax, %eax
	cmpq	$(IA32_NR_syscalls - 1), %rax
	ja	ia32_full_exit
	movl	REGS_RCX-ARGOFFSET(%rsp), %ecx
	movl	REGS_RDX-ARGOFFSET(%rsp), %edx
	movl	REGS_RSI-ARGOFFSET(%rsp), %esi
	movl	REGS_RDI-ARGOFFSET(%rsp), %edi
	jmp	cstar_do_call
END(ia32_cstar_target)

/* int $0x80: the processor pushed ss, sp, flags, cs and ip. Always
 * leaves by IRET. */
ENTRY(ia32_syscall)
	swapgs
	sti
	movl	%eax, %eax
	pushq	%rax
	cld
	subq	$(REGS_ORIG_RAX - ARGOFFSET), %rsp
	SAVE_ARGS32
	GET_TI	%r10
	orl	$THS_COMPAT, TI(status)(%r10)
	testl	$THR_WORK_SYSCALL_ENTRY, TI(flags)(%r10)
	jnz	ia32_tracesys
	cmpq	$(IA32_NR_syscalls - 1), %rax
	ja	ia32_badsys
ia32_do_call:
	IA32_ARG_FIXUP
	IA32_CALL
ia32_sysret:
	movq	%rax, REGS_RAX-ARGOFFSET(%rsp)
ia32_full_exit:
	ZERO_R8_R11
	jmp	int_ret_from_sys_call

ia32_tracesys:
	SAVE_REST
	movq	$-ENOSYS, REGS_RAX(%rsp)
	movq	%rsp, %rdi
	subq	$8, %rsp
	call	syscall_trace_enter
	addq	$8, %rsp
	RESTORE_REST
	movl	%eax, %eax
	cmpq	$(IA32_NR_syscalls - 1), %rax
	ja	ia32_full_exit
	movl	REGS_RCX-ARGOFFSET(%rsp), %ecx
	movl	REGS_RDX-ARGOFFSET(%rsp), %edx
	movl	REGS_RSI-ARGOFFSET(%rsp), %esi
	movl	REGS_RDI-ARGOFFSET(%rsp), %edi
	jmp	ia32_do_call
END(ia32_syscall)

ENTRY(ia32_badsys)
	movq	$0, REGS_ORIG_RAX-ARGOFFSET(%rsp)
	movq	$-ENOSYS, %rax
	jmp	ia32_sysret
END(ia32_badsys)

/* A fault reading the sixth argument from the user stack. */
ENTRY(ia32_badarg)
	movq	$-EFAULT, %rax
	jmp	ia32_sysret
END(ia32_badarg)

/* Calls that read or change the whole frame. Reached from the dispatch
 * with the return address and the alignment pad where the rest of the
 * frame belongs; \arg gets the frame's address. Every one leaves by IRET. */
.macro PTREGSCALL32 label, func, arg
ENTRY(\label)
	leaq	\func(%rip), %rax
	leaq	16-REST_SIZE(%rsp), \arg
	jmp	ia32_ptregs_common
END(\label)
.endm

	PTREGSCALL32 stub32_fork, sys_fork, %rdi
	PTREGSCALL32 stub32_vfork, sys_vfork, %rdi
	PTREGSCALL32 stub32_execve, sys32_execve, %rcx
	PTREGSCALL32 stub32_iopl, sys_iopl, %rsi
	PTREGSCALL32 stub32_sigreturn, sys32_sigreturn, %rdi
	PTREGSCALL32 stub32_rt_sigreturn, sys32_rt_sigreturn, %rdi
	PTREGSCALL32 stub32_clone, sys32_clone, %rdx
	PTREGSCALL32 stub32_sigaltstack, sys32_sigaltstack, %rdx

ENTRY(ia32_ptregs_common)
	addq	$16, %rsp
	SAVE_REST
	subq	$8, %rsp
	call	*%rax
	addq	$8, %rsp
	RESTORE_REST
	jmp	ia32_sysret
END(ia32_ptregs_common)

