// The restart of the panic path: no notifiers, no device shutdown.
#include "vorix/reboot.h"

extern "C" void emergency_restart(void) { machine_emergency_restart(); }
