#pragma once
// The idle hook every CPU's idle loop calls with interrupts disabled; the
// routine called enables them again.
#include "vorix/compiler.h"

__BEGIN_C
extern void (*pm_idle)(void);
void default_idle(void);
// Returns once every online CPU has left the idle routine it was in.
void cpu_idle_wait(void);
__END_C
