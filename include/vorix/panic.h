/*
 * Declares the shared state and entry points of fatal-error handling: panic does not return, while
 * oops_enter and oops_exit bracket a report, and taint marks collect in one mask.
 */
#pragma once
// Ending the system on an unrecoverable error, oops bracketing, and the
// taint mask (kernel/panic.cc).
#include "vorix/compiler.h"
#include "vorix/notifier.h"

// Taint flags (bit numbers).
#define TAINT_FORCED_MODULE 1
// Pass the number itself to add_taint and test_taint; in tainted_mask, bit 2 has the value 4.
#define TAINT_UNSAFE_SMP 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10

__BEGIN_C
[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
extern int panic_timeout;
extern int panic_on_oops;
extern int pause_on_oops;
extern unsigned long tainted_mask;
extern atomic_notifier_head panic_notifier_list;
extern long (*panic_blink)(long time);

void add_taint(unsigned flag);
int test_taint(unsigned flag);
unsigned long get_taint(void);
const char *print_tainted(void);

int oops_may_print(void);
void oops_enter(void);
void oops_exit(void);
void print_oops_end_marker(void);
void __WARN_ON(const char *func, const char *file, const int line);
__END_C
