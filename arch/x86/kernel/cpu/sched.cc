// The platform's share of processor power for balancing (used only with
// the ARCH_POWER feature): processors that measure their own frequency
// (APERF/MPERF) count each thread as a whole processor and are weighted
// by the speed they actually ran at since the last look.
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/irqflags.h"
#include "asm/msr.h"
#include "asm/percpu.h"
#include "vorix/bug.h"
#include "vorix/sched.h"

struct sched_domain;

struct aperfmperf {
	u64 aperf, mperf;
};

extern "C" {
unsigned long default_scale_smt_power(sched_domain *sd, int cpu);
unsigned long default_scale_freq_power(sched_domain *sd, int cpu);

DEFINE_PER_CPU(aperfmperf, old_perf_sched);

unsigned long arch_scale_smt_power(sched_domain *sd, int cpu)
{
	if (boot_cpu_has(X86_FEATURE_APERFMPERF))
		return 1UL << 10;
	return default_scale_smt_power(sd, cpu);
}

// The counters read are the running processor's: the arguments only
// choose the fallback.
unsigned long arch_scale_freq_power(sched_domain *sd, int cpu)
{
	if (!boot_cpu_has(X86_FEATURE_APERFMPERF))
		return default_scale_freq_power(sd, cpu);

	WARN_ON_ONCE_AT(!boot_cpu_has(X86_FEATURE_APERFMPERF), "arch/x86/kernel/cpu/sched", __LINE__);
	unsigned long flags;
	local_irq_save(flags);
	aperfmperf now;
	rdmsrl(MSR_IA32_APERF, now.aperf);
	rdmsrl(MSR_IA32_MPERF, now.mperf);
	aperfmperf *old = &per_cpu(old_perf_sched, smp_processor_id());
	u64 ratio = now.aperf - old->aperf;
	u64 mperf = (now.mperf - old->mperf) >> 10;
	if (mperf)
		ratio /= mperf;
	*old = now;
	local_irq_restore(flags);
	return (unsigned long)ratio;
}
}
