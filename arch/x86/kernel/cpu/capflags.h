#pragma once
// Names of the processor feature and power bits.
#include "vorix/compiler.h"

#define X86_CAP_FLAGS (9 * 32)

__BEGIN_C
extern const char *const x86_cap_flags[X86_CAP_FLAGS];
extern const char *const x86_power_flags[32];
__END_C
