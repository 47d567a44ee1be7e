// Stand-in until the NMI watchdog exists: with no watchdog running there
// is no progress to declare.
#include "vorix/nmi.h"

extern "C" {
void touch_nmi_watchdog(void) {}
}

// The watchdog's mode is 0 (off) and nothing starts it on a processor.
extern "C" {
int nmi_watchdog;
void setup_apic_nmi_watchdog(void *) {}
void check_nmi_watchdog(void) {}
// Only the IO-APIC timer check calls this, and only with nmi_watchdog 1,
// which nothing sets until the watchdog is built.
void cpu_nmi_set_wd_enabled(void) {}
// Only processor offline calls this, and only in mode 2 (never set yet).
void stop_apic_nmi_watchdog(void *) {}
}

// The watchdog is off by default and not built yet: it claims no NMI, and
// there is no ACPI-timer NMI source to switch.
extern "C" {
int nmi_watchdog_tick(regs_frame *regs, unsigned reason) { return 0; }
int do_nmi_callback(regs_frame *regs, int cpu) { return 0; }
void acpi_nmi_disable(void) {}
void acpi_nmi_enable(void) {}
}

// No performance-counter user exists yet, so every counter is free.
extern "C" {
int reserve_perfctr_nmi(unsigned int) { return 1; }
void release_perfctr_nmi(unsigned int) {}
int reserve_evntsel_nmi(unsigned int) { return 1; }
void release_evntsel_nmi(unsigned int) {}
}
