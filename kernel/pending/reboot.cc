// Stand-in until the reboot code is built: an emergency restart goes
// straight to the machine's reset.
#include "vorix/reboot.h"

extern "C" void emergency_restart(void) { machine_emergency_restart(); }

// The "reboot=force" choice does not exist yet.
extern "C" {
int reboot_force;
}
