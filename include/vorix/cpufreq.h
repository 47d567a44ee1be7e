#pragma once
// Processor frequency-change notifications.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct notifier_block;

#define CPUFREQ_TRANSITION_NOTIFIER 0
#define CPUFREQ_PRECHANGE 0
#define CPUFREQ_POSTCHANGE 1
#define CPUFREQ_RESUMECHANGE 8
// Delay loops do not depend on the frequency.
#define CPUFREQ_CONST_LOOPS 0x02

struct cpufreq_freqs {
	u32 cpu;
	u32 old;
	u32 new_freq;
	u8 flags;
};

__BEGIN_C
int cpufreq_register_notifier(notifier_block *nb, unsigned int list);
unsigned int cpufreq_quick_get(unsigned int cpu);
__END_C
