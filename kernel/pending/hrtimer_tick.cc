// Stand-ins until one-shot ticks are built: no processor may switch to
// high resolution, so hrtimers stay tick-driven and the programming calls
// below are never reached (they refuse rather than pretend).
#include "vorix/errno.h"
#include "vorix/ktime.h"

extern "C" {
int tick_check_oneshot_change(int) { return 0; }
int tick_init_highres(void) { return -ENOSYS; }
int tick_program_event(ktime_t, int) { return -ENOSYS; }
// No tick timer exists to set up or cancel.
void tick_setup_sched_timer(void) {}
void tick_cancel_sched_timer(int) {}
}
