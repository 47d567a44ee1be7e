#pragma once
// Restarting the machine.
#include "vorix/compiler.h"

__BEGIN_C
// Restart at once, without shutting anything down (the panic path).
[[noreturn]] void emergency_restart(void);
[[noreturn]] void machine_emergency_restart(void);
__END_C
