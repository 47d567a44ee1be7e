#pragma once
// The processor topology the scheduler builds its domains from: the
// hardware threads of a core, the processors sharing the last-level cache
// (or, with power savings, the package) and the package.
#include "vorix/compiler.h"

struct cpumask;

__BEGIN_C
const struct cpumask *topology_thread_cpumask(int cpu);
const struct cpumask *topology_core_cpumask(int cpu);
const struct cpumask *cpu_coregroup_mask(int cpu);
// Whether the topology changed since the domains were last built.
int arch_update_cpu_topology(void);
__END_C
