#pragma once
// Scheduler and sleeping-lock code lives in one section: a frame there is
// never a wait channel (in_sched_functions).
#include "vorix/compiler.h"

#define __sched __section("sched_text")

__BEGIN_C
// Scheduler, sleeping-lock or spinlock code.
int in_sched_functions(unsigned long addr);
// The lock routine's caller when addr, a return address on the current
// call chain, lies in a lock routine; addr otherwise.
unsigned long get_parent_ip(unsigned long addr);
__END_C
