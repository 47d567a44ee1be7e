/* The 64-bit SYSCALL door. The fast path saves only the argument part of
 * the frame (the compiled call keeps the callee-saved registers itself)
 * and returns by SYSRET; anything that needs the whole frame completes it
 * and leaves by IRET through int_ret_from_sys_call. */
#include "asm/calling.h"
#include "asm/espfix.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "asm/thread_info.h"
#include "asm/unistd_64.h"
#include "vorix/linkage.h"

#define ENOSYS 38
/* The last page of user space; SYSRET never returns into it or above. */
#define USER_TOP_PAGE 0x7ffffffff000

	.code64
	.text

/* Everything but RCX and R11, which the two exits load differently; the
 * fast exit still holds RAX. */
.macro RESTORE_ARGS_BUT_CX_R11 rax=1
	.if \rax
	movq	REGS_RAX-ARGOFFSET(%rsp), %rax
	.endif
	RESTORE_C_REGS offset=-ARGOFFSET, rax=0, rcx_r11=0
.endm

/* Complete the top of the frame from what SYSCALL left behind; \off is
 * the distance of %rsp below the argument part. */
.macro FIXUP_TOP_OF_STACK tmp, off=0
	movq	%gs:per_cpu__old_rsp, \tmp
	movq	\tmp, REGS_RSP-ARGOFFSET+\off(%rsp)
	movq	$__USER_DS, REGS_SS-ARGOFFSET+\off(%rsp)
	movq	$__USER_CS, REGS_CS-ARGOFFSET+\off(%rsp)
	movq	$-1, REGS_RCX-ARGOFFSET+\off(%rsp)
	movq	REGS_R11-ARGOFFSET+\off(%rsp), \tmp
	movq	\tmp, REGS_EFLAGS-ARGOFFSET+\off(%rsp)
.endm

/* Make the top incomplete again before a SYSRET. */
.macro RESTORE_TOP_OF_STACK tmp, off=0
	movq	REGS_RSP-ARGOFFSET+\off(%rsp), \tmp
	movq	\tmp, %gs:per_cpu__old_rsp
	movq	REGS_EFLAGS-ARGOFFSET+\off(%rsp), \tmp
	movq	\tmp, REGS_R11-ARGOFFSET+\off(%rsp)
.endm

/* A thread-info field seen from %rsp at the argument part of the frame,
 * which always sits at the top of the task's kernel stack. */
#define TI_FROM_ARGS(field) (TI_##field - THREAD_INFO_FROM_KERNEL_STACK + REGS_RIP - ARGOFFSET)

/* With %rsp at the argument part the stack is 8 bytes off the 16-byte
 * alignment the compiled code expects; the calls below pad for it. */
ENTRY(system_call)
	swapgs
	movq	%rsp, %gs:per_cpu__old_rsp
	movq	%gs:per_cpu__kernel_stack, %rsp
	sti
	subq	$(REGS_RIP - ARGOFFSET), %rsp
	SAVE_C_REGS offset=-ARGOFFSET, rcx=0
	movq	%rax, REGS_ORIG_RAX-ARGOFFSET(%rsp)
	movq	%rcx, REGS_RIP-ARGOFFSET(%rsp)
	testl	$THR_WORK_SYSCALL_ENTRY, TI_FROM_ARGS(flags)(%rsp)
	jnz	tracesys
	/* No table read past the end, even speculatively: %rcx is all ones
	 * for an in-range number (the carry of the compare) and the call is
	 * never reached otherwise. */
	cmpq	$NR_syscalls, %rax
	jae	badsys
	sbbq	%rcx, %rcx
	andq	%rcx, %rax
	movq	%r10, %rcx
	subq	$8, %rsp
	call	*sys_call_table(, %rax, 8)
	addq	$8, %rsp

	/* The work test and the SYSRET run with interrupts off, so work
	 * posted meanwhile is not missed. %rax holds the result; only the
	 * slow exits, which read the frame, store it there. */
sysret_check:
	cli
	movabsq	$USER_TOP_PAGE, %r11
	cmpq	%r11, TI_FROM_ARGS(addr_limit)(%rsp)
	jne	sysret_fix_limit
	testl	$THR_ALLWORK_MASK, TI_FROM_ARGS(flags)(%rsp)
	jnz	sysret_careful
	/* SYSRET to a non-canonical address faults in kernel mode on the user
	 * stack; such a return, and one into the top user page, uses IRET. */
	movq	REGS_RIP-ARGOFFSET(%rsp), %rcx
	cmpq	%r11, %rcx
	jae	sysret_via_iret
	movq	REGS_R11-ARGOFFSET(%rsp), %r11
	RESTORE_ARGS_BUT_CX_R11 rax=0
	movq	%gs:per_cpu__old_rsp, %rsp
	swapgs
	sysretq

sysret_careful:
	movq	%rax, REGS_RAX-ARGOFFSET(%rsp)
	movl	TI_FROM_ARGS(flags)(%rsp), %edx
	andl	$THR_ALLWORK_MASK, %edx
	btl	$THR_KERNEL_TRACE, %edx
	jc	sysret_trace
	btl	$THR_NEED_RESCHED, %edx
	jnc	sysret_signal
	sti
	subq	$8, %rsp
	call	schedule
	addq	$8, %rsp
	movq	REGS_RAX-ARGOFFSET(%rsp), %rax
	jmp	sysret_check

	/* The exit tracing runs on the full path; the rest is still in the
	 * registers, as int_ret_from_sys_call expects. */
sysret_trace:
	sti
	FIXUP_TOP_OF_STACK %r11
	RESTORE_ARGS_BUT_CX_R11
	jmp	int_ret_from_sys_call

sysret_signal:
	sti
	FIXUP_TOP_OF_STACK %r11
	movl	$THR_ALLWORK_MASK, %edi
	jmp	int_very_careful

sysret_fix_limit:
	movq	%rax, REGS_RAX-ARGOFFSET(%rsp)
	subq	$8, %rsp
	call	fix_user_addr_limit
	addq	$8, %rsp
	movq	REGS_RAX-ARGOFFSET(%rsp), %rax
	jmp	sysret_check

	/* Still with interrupts off and no work pending. */
sysret_via_iret:
	movq	%rax, REGS_RAX-ARGOFFSET(%rsp)
	FIXUP_TOP_OF_STACK %r11
	movq	%rcx, REGS_RCX-ARGOFFSET(%rsp)
	jmp	int_ret_from_sys_call

badsys:
	movq	$-ENOSYS, %rax
	jmp	sysret_check

	/* The tracer may change the number and the arguments, so both are
	 * read back from the frame. */
tracesys:
	SAVE_REST
	movq	$-ENOSYS, REGS_RAX(%rsp)
	FIXUP_TOP_OF_STACK %rdi, REST_SIZE
	movq	%rsp, %rdi
	subq	$8, %rsp
	call	syscall_trace_enter
	addq	$8, %rsp
	movq	REGS_RDI(%rsp), %rdi
	movq	REGS_RSI(%rsp), %rsi
	movq	REGS_RDX(%rsp), %rdx
	movq	REGS_R10(%rsp), %rcx
	movq	REGS_R8(%rsp), %r8
	movq	REGS_R9(%rsp), %r9
	RESTORE_REST
	cmpq	$(NR_syscalls - 1), %rax
	ja	int_ret_from_sys_call
	cmpq	$NR_syscalls, %rax
	sbbq	%r11, %r11
	andq	%r11, %rax
	subq	$8, %rsp
	call	*sys_call_table(, %rax, 8)
	addq	$8, %rsp
	movq	%rax, REGS_RAX-ARGOFFSET(%rsp)
	jmp	int_ret_from_sys_call
END(system_call)

/* The full return: %rsp at the argument part of a complete frame, the rest
 * in the registers. The working mask in %edi narrows once the exit tracing
 * has run, so the loop ends. */
ENTRY(int_ret_from_sys_call)
	cli
	testl	$3, REGS_CS-ARGOFFSET(%rsp)
	je	int_restore_args
	movl	$THR_ALLWORK_MASK, %edi
int_with_check:
	THREAD_FLAGS %edx
	andl	%edi, %edx
	jnz	int_careful
	andl	$~THS_COMPAT, TI_status - THREAD_INFO_FROM_KERNEL_STACK(%rcx)
	swapgs
int_restore_args:
	movq	REGS_RCX-ARGOFFSET(%rsp), %rcx
	movq	REGS_R11-ARGOFFSET(%rsp), %r11
	RESTORE_ARGS_BUT_CX_R11
	addq	$(REGS_RIP - ARGOFFSET), %rsp
	/* irq_return_check, without the jump there. */
	testb	$ESPFIX_SS_BITS, 4*8(%rsp)
	jz	irq_return
	jmp	irq_return_espfix

int_careful:
	btl	$THR_NEED_RESCHED, %edx
	jnc	int_very_careful
	sti
	pushq	%rdi
	call	schedule
	popq	%rdi
	cli
	jmp	int_with_check

	/* Entered with interrupts on from the fast path, or off from above. */
int_very_careful:
	sti
	SAVE_REST
	testl	$THR_WORK_SYSCALL_EXIT, %edx
	jz	int_signal
	pushq	%rdi
	leaq	8(%rsp), %rdi
	call	syscall_trace_leave
	popq	%rdi
	andl	$THR_WORK_KEPT_AFTER_TRACE, %edi
	jmp	int_restore_rest
int_signal:
	testl	$THR_DO_NOTIFY_MASK, %edx
	jz	1f
	movq	%rsp, %rdi
	xorl	%esi, %esi
	subq	$8, %rsp
	call	do_notify_resume
	addq	$8, %rsp
1:	movl	$THR_WORK_MASK, %edi
int_restore_rest:
	RESTORE_REST
	cli
	jmp	int_with_check
END(int_ret_from_sys_call)

/* Calls that read or change the whole frame. They are reached from the
 * dispatch with the return address and the alignment pad just below the
 * argument part, where the rest of the frame belongs: the return address
 * is held in %r11 (already saved) while the frame is completed. */
.macro PTREGSCALL label, func, arg
ENTRY(\label)
	popq	%r11
	addq	$8, %rsp
	SAVE_REST
	FIXUP_TOP_OF_STACK %rax, REST_SIZE
	movq	%rsp, \arg
	pushq	%r11
	call	\func
	jmp	ptregscall_common
END(\label)
.endm

	PTREGSCALL stub_clone, sys_clone, %r8
	PTREGSCALL stub_fork, sys_fork, %rdi
	PTREGSCALL stub_vfork, sys_vfork, %rdi
	PTREGSCALL stub_sigaltstack, sys_sigaltstack, %rdx
	PTREGSCALL stub_iopl, sys_iopl, %rsi

/* Back to the dispatch, which stores the result and leaves by SYSRET: the
 * top goes back to old_rsp and the r11 word so changes made to the frame
 * (a new I/O privilege level) take effect. */
ENTRY(ptregscall_common)
	popq	%r11
	RESTORE_TOP_OF_STACK %rcx, REST_SIZE
	RESTORE_REST
	subq	$8, %rsp
	pushq	%r11
	ret
END(ptregscall_common)

/* A new program or a restored signal context replaces every register,
 * so these leave by IRET. */
ENTRY(stub_execve)
	addq	$16, %rsp
	SAVE_REST
	FIXUP_TOP_OF_STACK %r11, REST_SIZE
	movq	%rsp, %rcx
	subq	$8, %rsp
	call	sys_execve
	addq	$8, %rsp
	RESTORE_TOP_OF_STACK %r11, REST_SIZE
	movq	%rax, REGS_RAX(%rsp)
	RESTORE_REST
	jmp	int_ret_from_sys_call
END(stub_execve)

ENTRY(stub_rt_sigreturn)
	addq	$16, %rsp
	SAVE_REST
	movq	%rsp, %rdi
	FIXUP_TOP_OF_STACK %r11, REST_SIZE
	subq	$8, %rsp
	call	sys_rt_sigreturn
	addq	$8, %rsp
	movq	%rax, REGS_RAX(%rsp)
	RESTORE_REST
	jmp	int_ret_from_sys_call
END(stub_rt_sigreturn)
