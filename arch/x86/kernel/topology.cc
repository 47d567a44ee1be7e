// The processor devices of the present processors: every one but the
// boot processor can be taken down.
#include "asm/percpu.h"
#include "asm/topology.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/percpu.h"

extern "C" {
DECLARE_PER_CPU(cpumask_t, cpu_sibling_map);
DECLARE_PER_CPU(cpumask_t, cpu_core_map);

const cpumask *topology_thread_cpumask(int cpu) { return &per_cpu(cpu_sibling_map, cpu); }
const cpumask *topology_core_cpumask(int cpu) { return &per_cpu(cpu_core_map, cpu); }
// The maps are filled once per processor as it comes up.
int arch_update_cpu_topology(void) { return 0; }
}

static struct cpu cpu_devices[NR_CPUS];

extern "C" int arch_register_cpu(int num)
{
	cpu_devices[num].hotpluggable = num != 0;
	return register_cpu(&cpu_devices[num], num);
}

static int __init topology_init(void)
{
	for (unsigned int i = 0; i < nr_cpu_ids; i++)
		if (cpu_present(i))
			(void)arch_register_cpu((int)i);
	return 0;
}
subsys_initcall(topology_init);
