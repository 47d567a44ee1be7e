#pragma once
// The NMI lock-up watchdog.
#include "vorix/compiler.h"

__BEGIN_C
// Declares progress on every processor, so that long deliberate busy
// waits (boot delays, slow consoles) are not reported as lock-ups.
void touch_nmi_watchdog(void);
__END_C

struct regs_frame;

__BEGIN_C
// The watchdog's look at an NMI and the registered NMI callback: non-zero
// when they handled it.
int nmi_watchdog_tick(regs_frame *regs, unsigned reason);
int do_nmi_callback(regs_frame *regs, int cpu);
// The ACPI-timer NMI source, off while live code is patched.
void acpi_nmi_disable(void);
void acpi_nmi_enable(void);
__END_C

__BEGIN_C
// Declares progress to the soft lock-up detector of this processor.
void touch_softlockup_watchdog(void);
__END_C

__BEGIN_C
// One processor's timer, tick, softirq and RCU state, read without locks
// for the unknown-NMI report.
void timer_state_show_this_cpu(void);
void softirq_show_this_cpu(void);
void rcu_state_show_this_cpu(void);
__END_C
