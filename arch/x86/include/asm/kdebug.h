/*
 * Declares the event codes and argument record of the die notifiers, with the entry points that
 * report an oops. The flags oops_begin returns are handed back to oops_end, so the two calls
 * bracket a report.
 */
#pragma once
// Oops reporting (arch/x86/kernel/dumpstack.cc) and the die notifier
// chain's event codes.
#include "asm/ptrace.h"
#include "vorix/compiler.h"
#include "vorix/notifier.h"

enum die_val {
	DIE_OOPS = 1,
	DIE_INT3 = 2,
	DIE_DEBUG = 3,
	DIE_PANIC = 4,
	DIE_NMI = 5,
	DIE_DIE = 6,
	DIE_NMIWATCHDOG = 7,
	DIE_KERNELDEBUG = 8,
	DIE_TRAP = 9,
	DIE_GPF = 10,
	DIE_CALL = 11,
	DIE_NMI_IPI = 12,
	DIE_PAGE_FAULT = 13,
	DIE_NMIUNKNOWN = 14,
};

// Mirrors the arguments of notify_die apart from the event code: trap corresponds to trapnr and
// sig to signr.
struct die_args {
	regs_frame *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

__BEGIN_C
int notify_die(enum die_val val, const char *str, regs_frame *regs, long err, int trap, int sig);
int register_die_notifier(notifier_block *nb);
// Unlike registration, the result here may not be silently dropped: nodiscard makes the compiler
// warn.
[[nodiscard]] int unregister_die_notifier(notifier_block *nb);

unsigned long oops_begin(void);
void oops_end(unsigned long flags, regs_frame *regs, int signr);
int __die(const char *str, regs_frame *regs, long err);
void die(const char *str, regs_frame *regs, long err);
void die_nmi(const char *str, regs_frame *regs, int do_panic);
void show_registers(regs_frame *regs);
void __show_regs(regs_frame *regs, int all);
void show_regs(regs_frame *regs);
int is_valid_bugaddr(unsigned long addr);

extern int panic_on_oops;
extern int kstack_depth_to_print;
extern int code_bytes;
extern unsigned int die_counter;
__END_C
