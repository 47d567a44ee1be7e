// The governor that keeps the CPU at the policy's upper limit.
#include "vorix/cpufreq.h"
#include "vorix/export.h"
#include "vorix/init.h"

#define perf_debug(msg...) cpufreq_debug_printk(CPUFREQ_DEBUG_GOVERNOR, "performance", msg)

extern "C" int cpufreq_governor_performance(cpufreq_policy *policy, unsigned int event)
{
	switch (event) {
	case CPUFREQ_GOV_START:
	case CPUFREQ_GOV_LIMITS:
		perf_debug("setting to %u kHz because of event %u\n", policy->max, event);
		(void)__cpufreq_driver_target(policy, policy->max, CPUFREQ_RELATION_H);
		break;
	}
	return 0;
}

cpufreq_governor cpufreq_gov_performance = {
	.name = "performance",
	.governor = cpufreq_governor_performance,
	.setspeed_show = nullptr,
	.setspeed_store = nullptr,
	.latency_limit = 0,
	.governor_list = LIST_HEAD_INIT(cpufreq_gov_performance.governor_list),
	.owner = nullptr,
};
EXPORT_SYMBOL(cpufreq_gov_performance);

static int __init cpufreq_gov_performance_init(void) { return cpufreq_register_governor(&cpufreq_gov_performance); }
fs_initcall(cpufreq_gov_performance_init);
