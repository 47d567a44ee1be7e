#pragma once
// Running a function while every other processor is stopped with
// interrupts disabled.
#include "vorix/compiler.h"

struct cpumask;

__BEGIN_C
// Runs fn(data) on one processor of cpus (any when null) with all
// processors stopped; returns its result.
int stop_machine(int (*fn)(void *data), void *data, const cpumask *cpus);
__END_C
