// Stand-in until frequency scaling is built: no driver, so no transition
// is ever announced.
#include "vorix/cpufreq.h"

extern "C" {
int cpufreq_register_notifier(notifier_block *, unsigned int) { return 0; }
unsigned int cpufreq_quick_get(unsigned int) { return 0; }
}
