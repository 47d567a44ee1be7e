// The platform's share of processor power for balancing (used only with
// the ARCH_POWER feature): processors that measure their own frequency
// (APERF/MPERF) count each thread as a whole processor.
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/percpu.h"

struct sched_domain;

extern "C" {
unsigned long default_scale_smt_power(sched_domain *sd, int cpu);

unsigned long arch_scale_smt_power(sched_domain *sd, int cpu)
{
	if (cpu_has(&per_cpu(cpu_info, cpu), X86_FEATURE_APERFMPERF))
		return 1UL << 10;
	return default_scale_smt_power(sd, cpu);
}
}
