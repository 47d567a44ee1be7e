#pragma once
// The NMI watchdog's state and its performance-counter back end.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct sysctl_table;

__BEGIN_C
// Mode: 0 none, 1 the timer through the IO-APIC and LINT0, 2 a local APIC
// performance counter.
extern int nmi_watchdog;
// > 0: processors the watchdog runs on; 0: stopped; -1: cannot run.
extern atomic_t nmi_active;
// NMIs per second the lock-up count and the counter period assume.
extern unsigned int nmi_hz;
extern int unknown_nmi_panic;
extern int nmi_watchdog_enabled;

void setup_apic_nmi_watchdog(void *unused);
void stop_apic_nmi_watchdog(void *unused);
int check_nmi_watchdog(void);
void cpu_nmi_set_wd_enabled(void);
void arch_trigger_all_cpu_backtrace(void);
void trigger_all_cpu_backtrace(void);
// The handler of the "nmi_watchdog" sysctl: 0, or -EIO when it cannot run.
[[nodiscard]] int proc_nmi_enabled(sysctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);

// The counter back end (mode 2): 0 or -1; 1 when this NMI was the
// counter's overflow (re-armed); the rate raised for a 32-bit counter.
int lapic_watchdog_init(unsigned int hz);
void lapic_watchdog_stop(void);
int lapic_wd_event(unsigned int hz);
unsigned int lapic_adjust_nmi_hz(unsigned int hz);
void enable_lapic_nmi_watchdog(void);
void disable_lapic_nmi_watchdog(void);

// Counter and event-select reservation shared by every counter user:
// 1 when the register is now the caller's, 0 when someone holds it.
int avail_to_resrv_perfctr_nmi_bit(unsigned int bit);
int avail_to_resrv_perfctr_nmi(unsigned int msr);
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
__END_C
