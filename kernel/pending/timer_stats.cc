// Stand-in until the timer statistics file is built: nothing switches the
// collection on, so no timer carries a start site to account.
#include "vorix/types.h"

extern "C" {
int timer_stats_active;
void init_timer_stats(void) {}
void timer_stats_update_stats(void *, pid_t, void *, void *, char *, unsigned int) {}
}
