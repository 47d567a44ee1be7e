// The scheduler's numbers: load weights per nice level, the feature bits
// and the tunables with their scaling by the number of processors.
#include "kernel/sched/internal.h"
#include "vorix/errno.h"

extern "C" {
// Nice -20 to 19; each step is about a factor of 1.25, so that one nice
// level makes about 10% of processor time difference between two tasks.
const int prio_to_weight[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
	9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
	1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
	110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// 2^32 / weight, so that dividing by a weight is a multiplication.
const u32 prio_to_wmult[40] = {
	48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
	287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
	1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
	10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
	61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

const char *const sched_feat_names[] = {
	"FAIR_SLEEPERS", "GENTLE_FAIR_SLEEPERS", "NORMALIZED_SLEEPER", "START_DEBIT",
	"WAKEUP_PREEMPT", "ADAPTIVE_GRAN", "ASYM_GRAN", "WAKEUP_SYNC", "WAKEUP_OVERLAP",
	"WAKEUP_RUNNING", "SYNC_WAKEUPS", "AFFINE_WAKEUPS", "SYNC_LESS", "SYNC_MORE",
	"NEXT_BUDDY", "LAST_BUDDY", "CACHE_HOT_BUDDY", "ARCH_POWER", "HRTICK", "DOUBLE_TICK",
	"LB_BIAS", "LB_SHARES_UPDATE", "ASYM_EFF_LOAD", "OWNER_SPIN", "",
};

unsigned int sysctl_sched_features = SCHED_FEATURES_DEFAULT;

// Long slices: this system runs few, long-running tasks.
unsigned int sysctl_sched_latency = 100000000U;
unsigned int normalized_sysctl_sched_latency = 100000000U;
unsigned int sysctl_sched_min_granularity = 20000000U;
unsigned int normalized_sysctl_sched_min_granularity = 20000000U;
unsigned int sysctl_sched_wakeup_granularity = 5000000U;
unsigned int normalized_sysctl_sched_wakeup_granularity = 5000000U;
unsigned int sysctl_sched_shares_ratelimit = 250000U;
unsigned int normalized_sysctl_sched_shares_ratelimit = 250000U;
unsigned int sched_nr_latency = 5;
unsigned int sysctl_sched_shares_thresh = 4;
unsigned int sysctl_sched_child_runs_first = 1;
unsigned int sysctl_sched_migration_cost = 500000U;
unsigned int sysctl_sched_nr_migrate = 32;
unsigned int sysctl_sched_time_avg = 1000;
unsigned int sysctl_sched_compat_yield;
unsigned int sysctl_timer_migration = 1;
unsigned int sysctl_sched_rt_period = 1000000U;
int sysctl_sched_rt_runtime = 950000;
}

static_assert(sizeof(prio_to_weight) / sizeof(prio_to_weight[0]) == 40);
static_assert(sizeof(sched_feat_names) / sizeof(sched_feat_names[0]) == __SCHED_FEAT_NR + 1);

#define SCHED_GRAN_MIN 100000U
#define SCHED_GRAN_MAX 1000000000U

// 1 + log2 of the online processors, counting at most 8.
static unsigned int get_update_sysctl_factor(void)
{
	unsigned int cpus = min(num_online_cpus(), 8U);
	return cpus ? 1 + (unsigned)__fls(cpus) : 1;
}

extern "C" void update_sysctl(void)
{
	unsigned int factor = get_update_sysctl_factor();

	sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
	sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
	sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
	sysctl_sched_shares_ratelimit = factor * normalized_sysctl_sched_shares_ratelimit;
}

// The write side of "sched_latency_ns" and "sched_min_granularity_ns":
// stores newval in *value when it is in range, then derives how many tasks
// fit in one latency period. A read (write 0) changes nothing.
extern "C" int sched_nr_latency_handler(int write, unsigned int *value, unsigned int newval)
{
	if (!write)
		return 0;
	if (newval < SCHED_GRAN_MIN || newval > SCHED_GRAN_MAX)
		return -EINVAL;
	*value = newval;
	sched_nr_latency = DIV_ROUND_UP(sysctl_sched_latency, sysctl_sched_min_granularity);
	return 0;
}
