// Stand-ins for the neighbours of the periodic tick until they are built:
// there is no broadcast device, no one-shot tick mode, and no high
// resolution to switch to when a clock source becomes fit for it.
#include "kernel/time/tick-internal.h"

extern "C" {
int tick_check_broadcast_device(clockevent *) { return 0; }
int tick_is_broadcast_device(clockevent *) { return 0; }
int tick_device_uses_broadcast(clockevent *, int) { return 0; }
int tick_broadcast_oneshot_active(void) { return 0; }
int tick_broadcast_oneshot_available(void) { return 0; }
void tick_broadcast_on_off(unsigned long, int *) {}
void tick_broadcast_oneshot_control(unsigned long) {}
void tick_shutdown_broadcast(unsigned int *) {}
void tick_shutdown_broadcast_oneshot(unsigned int *) {}
void tick_suspend_broadcast(void) {}
int tick_resume_broadcast(void) { return 0; }
void tick_handle_periodic_broadcast(clockevent *) {}
// Only periodic tick devices exist, so these are never reached.
void tick_setup_oneshot(clockevent *, void (*)(clockevent *), ktime_t) {}
void tick_oneshot_notify(void) {}
void tick_resume_oneshot(void) {}
int tick_oneshot_mode_active(void) { return 0; }
void tick_clock_notify(void) {}
// Profiling is off.
void profile_tick(int) {}
}

// Weak: the interrupt entry's record of the saved registers replaces it;
// without one every tick counts as kernel time.
struct regs_frame;
extern "C" __attribute__((weak)) regs_frame *get_irq_regs(void) { return nullptr; }
