#pragma once
// Running a function on every online processor.
#include "vorix/compiler.h"

__BEGIN_C
// Calls func(info) on every online processor (this one with interrupts
// disabled); with wait, returns only when all calls have finished.
int on_each_cpu(void (*func)(void *info), void *info, int wait);
__END_C

__BEGIN_C
// Runs func(info) on one processor (interrupts disabled there); 0, or a
// negative errno when the processor cannot run it.
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
// Runs func(info) on the other online processors of the mask.
void smp_call_function_many(const struct cpumask *mask, void (*func)(void *info), void *info,
			    bool wait);
// Stops every other processor (the panic path).
void smp_send_stop(void);
__END_C
