#pragma once
// Running a function while every other processor is stopped with
// interrupts disabled.
#include "vorix/compiler.h"

struct cpumask;

__BEGIN_C
// Runs fn(data) on one processor of cpus (any when null) with all
// processors stopped; returns its result.
[[nodiscard]] int stop_machine(int (*fn)(void *data), void *data, const cpumask *cpus);
// The same for a caller that holds off hot-plug itself, between a create
// (its error as is) and a destroy.
int __stop_machine(int (*fn)(void *data), void *data, const cpumask *cpus);
[[nodiscard]] int stop_machine_create(void);
void stop_machine_destroy(void);
__END_C
