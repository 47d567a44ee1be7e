// Processor-set searches. Results at or beyond the number of processors
// mean "none".
#include "vorix/cpumask.h"

// Each search scans a processor mask upwards and returns the first number passing its test; the
// cpumask_t forms are bounded by NR_CPUS, cpumask_next_and by nr_cpu_ids.
__BEGIN_C

int __first_cpu(const cpumask_t *srcp)
{
	return (int)find_first_bit(cpumask_bits(srcp), NR_CPUS);
}

int __next_cpu(int n, const cpumask_t *srcp)
{
	// The scan starts after n, so passing -1 examines processor 0 first.
	return (int)find_next_bit(cpumask_bits(srcp), NR_CPUS, n + 1);
}

int __any_online_cpu(const cpumask_t *mask)
{
	int cpu;

	for (cpu = __first_cpu(mask); cpu < NR_CPUS; cpu = __next_cpu(cpu, mask))
		if (cpu_online(cpu))
			break;
	return cpu;
}

int cpumask_next_and(int n, const cpumask *srcp, const cpumask *andp)
{
	while ((n = (int)cpumask_next(n, srcp)) < (int)nr_cpu_ids)
		if (cpumask_test_cpu(n, andp))
			break;
	return n;
}

int cpumask_any_but(const cpumask *mask, unsigned int cpu)
{
	unsigned int i;

	for_each_cpu(i, mask)
		if (i != cpu)
			break;
	return (int)i;
}

__END_C
