// The processor devices of the present processors: every one but the
// boot processor can be taken down.
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/init.h"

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
