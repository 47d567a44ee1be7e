#pragma once
// Processor exceptions: the entry stubs (arch/x86/kernel/entry_64.S) and
// their handlers (arch/x86/kernel/traps.cc).
#include "asm/ptrace.h"
#include "vorix/compiler.h"

#define X86_TRAP_DE 0
#define X86_TRAP_DB 1
#define X86_TRAP_NMI 2
#define X86_TRAP_BP 3
#define X86_TRAP_OF 4
#define X86_TRAP_BR 5
#define X86_TRAP_UD 6
#define X86_TRAP_NM 7
#define X86_TRAP_DF 8
#define X86_TRAP_OLD_MF 9
#define X86_TRAP_TS 10
#define X86_TRAP_NP 11
#define X86_TRAP_SS 12
#define X86_TRAP_GP 13
#define X86_TRAP_PF 14
#define X86_TRAP_SPURIOUS 15
#define X86_TRAP_MF 16
#define X86_TRAP_AC 17
#define X86_TRAP_MC 18
#define X86_TRAP_XF 19
#define FIRST_EXTERNAL_VECTOR 0x20
#define IA32_SYSCALL_VECTOR 0x80

__BEGIN_C
// Entry stubs; not callable.
void divide_error(void);
void debug(void);
void nmi(void);
void int3(void);
void overflow(void);
void bounds(void);
void invalid_op(void);
void device_not_available(void);
void double_fault(void);
void coprocessor_segment_overrun(void);
void invalid_TSS(void);
void segment_not_present(void);
void stack_segment(void);
void general_protection(void);
void page_fault(void);
void spurious_interrupt_bug(void);
void coprocessor_error(void);
void alignment_check(void);
void machine_check(void);
void simd_coprocessor_error(void);
void ia32_syscall(void);

void do_divide_error(regs_frame *regs, long error_code);
void do_debug(regs_frame *regs, long error_code);
void do_nmi(regs_frame *regs, long error_code);
void do_int3(regs_frame *regs, long error_code);
void do_overflow(regs_frame *regs, long error_code);
void do_bounds(regs_frame *regs, long error_code);
void do_invalid_op(regs_frame *regs, long error_code);
void do_device_not_available(regs_frame *regs, long error_code);
void do_double_fault(regs_frame *regs, long error_code);
void do_coprocessor_segment_overrun(regs_frame *regs, long error_code);
void do_invalid_TSS(regs_frame *regs, long error_code);
void do_segment_not_present(regs_frame *regs, long error_code);
void do_stack_segment(regs_frame *regs, long error_code);
void do_general_protection(regs_frame *regs, long error_code);
void do_page_fault(regs_frame *regs, unsigned long error_code);
void do_spurious_interrupt_bug(regs_frame *regs, long error_code);
void do_coprocessor_error(regs_frame *regs, long error_code);
void do_alignment_check(regs_frame *regs, long error_code);
void do_simd_coprocessor_error(regs_frame *regs, long error_code);
regs_frame *sync_regs(regs_frame *eregs);

// Machine checks go through this pointer (the machine-check code sets it).
extern void (*machine_check_vector)(regs_frame *regs, long error_code);

// The platform watchdog's NMI hook: non-zero means it owns the NMI.
extern int (*vqx_itco_exception)(regs_frame *regs, long error_code);

extern unsigned long used_vectors[256 / 64];
extern int ignore_nmis;
extern int show_unhandled_signals;
// Whether a fault that kills the task with sig is worth a log line: only
// when logging is on, the task has no handler for sig and the rate allows.
bool log_unhandled_fault(struct task_struct *tsk, int sig);
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;

void early_trap_init(void);
void trap_init(void);
void stop_nmi(void);
void restart_nmi(void);
void wkr_dump_idt_table(void *unused);

// FPU state handling (arch/x86/kernel/i387.cc).
void math_state_restore(void);
void math_error(void *ip);
void simd_math_error(void *ip);

// Interrupted return address of the last IRET of the return path, for the
// entry code's GS test.
extern char irq_return[];
extern char gs_change[];
void native_load_gs_index(unsigned sel);
__END_C
