#pragma once
// Which power-management interface owns the machine: set once at start-up
// by the first that comes up, so that the other keeps off.
#include "vorix/compiler.h"

#define PM_APM 1
#define PM_ACPI 2

__BEGIN_C
extern int pm_flags;
__END_C
