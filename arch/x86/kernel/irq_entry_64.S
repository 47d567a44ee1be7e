/* Hardware interrupt entry: the 224 external-vector stubs, the common
 * routine that moves to the per-CPU interrupt stack, the system-vector
 * entries, and the return path shared by all of them. Only the caller-saved
 * registers are saved; the handlers are compiled code that keeps the rest. */
#include "asm/calling.h"
#include "asm/irq_vectors.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/linkage.h"

#define NR_VECTORS 256
#define FIRST_EXTERNAL_VECTOR 0x20

	.code64
	.text

/* The frame's sp, orig_ax and hardware words are on the stack; the six
 * callee-saved words stay unfilled except the frame pointer. %rbp points
 * at its saved word: a frame link for the stack walker and the way back
 * from the interrupt stack. */
.macro SAVE_ARGS_IRQ
	cld
	subq	$REGS_GENERAL_SIZE, %rsp
	SAVE_C_REGS
	movq	%rbp, REGS_RBP(%rsp)
	leaq	REGS_RBP(%rsp), %rbp
	testl	$3, REGS_CS(%rsp)
	je	1f
	swapgs
1:
.endm

.macro RESTORE_ARGS
	RESTORE_C_REGS
	movq	REGS_RBP(%rsp), %rbp
.endm

/* The first level moves to the interrupt stack, whose top word then holds
 * the interrupted stack pointer; nested levels stay where they are. */
.macro interrupt func
	SAVE_ARGS_IRQ
	movq	%rsp, %rdi
	incl	%gs:per_cpu__irq_count
	jne	2f
	movq	%gs:per_cpu__irq_stack_ptr, %rsp
2:	pushq	%rdi
	andq	$-16, %rsp
	call	\func
.endm

/* Seven stubs to a 32-byte block: a two-byte push of (NOT vector) + 0x80,
 * which fits a signed byte for every vector, and a short jump to the
 * block's one long jump. */
	.pushsection .init.rodata, "a"
	.balign 8
	.globl interrupt
interrupt:
	.popsection

	.balign 32
	.globl irq_entries_start
irq_entries_start:
vector = FIRST_EXTERNAL_VECTOR
.rept (NR_VECTORS - FIRST_EXTERNAL_VECTOR + 6) / 7
	.balign 32
	.rept 7
	.if vector < NR_VECTORS
1:	pushq	$(~vector + 0x80)
	.pushsection .init.rodata, "a"
	.quad	1b
	.popsection
	.if ((vector - FIRST_EXTERNAL_VECTOR) % 7) != 6
	jmp	2f
	.endif
vector = vector + 1
	.endif
	.endr
2:	jmp	common_interrupt
.endr
END(irq_entries_start)
	.pushsection .init.rodata, "a"
	.size interrupt, . - interrupt
	.popsection

	.p2align 5
ENTRY(common_interrupt)
	addq	$-0x80, (%rsp)		/* orig_ax: NOT vector, never a system-call number */
	interrupt do_IRQ
	/* fall through */
ret_from_intr:
	cli
	decl	%gs:per_cpu__irq_count
	leaq	-REGS_RBP(%rbp), %rsp
	testl	$3, REGS_CS(%rsp)
	je	retint_restore_args

retint_check:
	THREAD_FLAGS %edx
	andl	$THR_WORK_MASK, %edx
	jnz	retint_careful
retint_swapgs:
	swapgs
retint_restore_args:
	RESTORE_ARGS
	addq	$(REGS_GENERAL_SIZE + 8), %rsp
	jmp	irq_return_check

/* The frame leaves the stack 8 bytes off the call alignment. */
retint_careful:
	btl	$THR_NEED_RESCHED, %edx
	jnc	retint_signal
	sti
	subq	$8, %rsp
	call	schedule
	addq	$8, %rsp
	cli
	jmp	retint_check

retint_signal:
	testl	$THR_DO_NOTIFY_MASK, %edx
	jz	retint_swapgs
	sti
	SAVE_EXTRA_REGS rbp=0
	movq	$-1, REGS_ORIG_RAX(%rsp)	/* not a system call to restart */
	movq	%rsp, %rdi
	xorl	%esi, %esi
	subq	$8, %rsp
	call	do_notify_resume
	addq	$8, %rsp
	RESTORE_EXTRA_REGS rbp=0
	cli
	jmp	retint_check
END(common_interrupt)

.macro apicinterrupt num, sym, do_sym
ENTRY(\sym)
	pushq	$~(\num)
	interrupt \do_sym
	jmp	ret_from_intr
END(\sym)
.endm

	apicinterrupt IRQ_MOVE_CLEANUP_VECTOR, irq_move_cleanup_interrupt, smp_irq_move_cleanup_interrupt
	apicinterrupt MCE_SELF_VECTOR, mce_self_interrupt, smp_mce_self_interrupt
	apicinterrupt LOCAL_PENDING_VECTOR, perf_pending_interrupt, smp_perf_pending_interrupt
	apicinterrupt GENERIC_INTERRUPT_VECTOR, generic_interrupt, smp_generic_interrupt
	apicinterrupt LOCAL_TIMER_VECTOR, apic_timer_interrupt, smp_apic_timer_interrupt
	apicinterrupt INVALIDATE_TLB_VECTOR_START + 0, invalidate_interrupt0, smp_invalidate_interrupt
	apicinterrupt INVALIDATE_TLB_VECTOR_START + 1, invalidate_interrupt1, smp_invalidate_interrupt
	apicinterrupt INVALIDATE_TLB_VECTOR_START + 2, invalidate_interrupt2, smp_invalidate_interrupt
	apicinterrupt INVALIDATE_TLB_VECTOR_START + 3, invalidate_interrupt3, smp_invalidate_interrupt
	apicinterrupt INVALIDATE_TLB_VECTOR_START + 4, invalidate_interrupt4, smp_invalidate_interrupt
	apicinterrupt INVALIDATE_TLB_VECTOR_START + 5, invalidate_interrupt5, smp_invalidate_interrupt
	apicinterrupt INVALIDATE_TLB_VECTOR_START + 6, invalidate_interrupt6, smp_invalidate_interrupt
	apicinterrupt INVALIDATE_TLB_VECTOR_START + 7, invalidate_interrupt7, smp_invalidate_interrupt
	apicinterrupt REBOOT_VECTOR, reboot_interrupt, smp_reboot_interrupt
	apicinterrupt THRESHOLD_APIC_VECTOR, threshold_interrupt, smp_threshold_interrupt
	apicinterrupt THERMAL_APIC_VECTOR, thermal_interrupt, smp_thermal_interrupt
	apicinterrupt CALL_FUNCTION_SINGLE_VECTOR, call_function_single_interrupt, smp_call_function_single_interrupt
	apicinterrupt CALL_FUNCTION_VECTOR, call_function_interrupt, smp_call_function_interrupt
	apicinterrupt RESCHEDULE_VECTOR, reschedule_interrupt, smp_reschedule_interrupt
	apicinterrupt ERROR_APIC_VECTOR, error_interrupt, smp_error_interrupt
	apicinterrupt SPURIOUS_APIC_VECTOR, spurious_interrupt, smp_spurious_interrupt

/* Runs __do_softirq on the interrupt stack, unless already on it. Called
 * with interrupts disabled. */
ENTRY(call_softirq)
	pushq	%rbp
	movq	%rsp, %rbp
	incl	%gs:per_cpu__irq_count
	jne	1f
	movq	%gs:per_cpu__irq_stack_ptr, %rsp
1:	pushq	%rbp
	andq	$-16, %rsp
	call	__do_softirq
	leaveq
	decl	%gs:per_cpu__irq_count
	ret
END(call_softirq)
