#pragma once
// Per-processor usage counters, in jiffies, charged by the tick.
#include "vorix/compiler.h"
#include "vorix/config.h"
#include "vorix/types.h"

struct cpu_usage_stat {
	u64 user;
	u64 nice;
	u64 system;
	u64 softirq;
	u64 irq;
	u64 idle;
	u64 iowait;
	u64 steal;
	u64 guest;
};

struct kernel_stat {
	cpu_usage_stat cpustat;
};

__BEGIN_C
extern kernel_stat kstat[NR_CPUS];
__END_C

#define kstat_cpu(cpu) (kstat[cpu])
