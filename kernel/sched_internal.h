#pragma once
// The scheduler's own records: run queues, the fair and real-time queues,
// the feature bits and tunables, and the helpers the class files share.
#include "vorix/sched.h"
#include "vorix/spinlock.h"

// Fixed-point weights: nice 0 weighs 1024.
#define NICE_0_SHIFT 10
#define NICE_0_LOAD (1UL << NICE_0_SHIFT)
#define WMULT_CONST (1UL << 32)
#define WMULT_SHIFT 32
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 1431655765UL
#define RT_LOAD_WEIGHT 177522UL
#define RT_LOAD_WMULT 24194UL

#define CPU_LOAD_IDX_MAX 5
#define LOAD_FREQ (5 * HZ + 1)	/* jiffies between load-average samples */
#define FSHIFT 11
#define FIXED_1 (1UL << FSHIFT)
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

// One tick of the programmable interval timer in nanoseconds.
#define TICK_NSEC 999848ULL

// The fair class's queue of one processor (and, later, of one group).
struct cfs_rq {
	load_weight load;
	unsigned long nr_running;
	u64 exec_clock;
	u64 min_vruntime;
	rb_root tasks_timeline;
	rb_tree_node *rb_leftmost;
	list_head tasks;
	list_head *balance_iterator;
	sched_entity *curr, *next, *last;
	unsigned int nr_spread_over;
	struct rq *rq;
	list_head leaf_cfs_rq_list;
	void *tg;
	unsigned long task_weight;
	unsigned long h_load;
	unsigned long shares;
	unsigned long rq_weight;
};

// The real-time class's queue; the class itself comes with its own work.
// One list per real-time priority; bit 100 of the bitmap is always set
// as the search stop.
struct rt_prio_array {
	unsigned long bitmap[(MAX_RT_PRIO + 1 + 63) / 64];
	list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
	rt_prio_array active;
	unsigned long rt_nr_running;
	int highest_prio_curr, highest_prio_next;
	unsigned long rt_nr_migratory;
	unsigned long rt_nr_total;
	int overloaded;
	plist_head pushable_tasks;	/* queued, not running, may run elsewhere */
	unsigned long rt_nr_uninterruptible;
	unsigned long rt_nr_boosted;
	// Run-time budget: real-time tasks may use rt_runtime of each period.
	int rt_throttled;
	u64 rt_time;
	u64 rt_period_start;
	struct rq *rq;
};

// The map of the strongest priority running on each processor: vector 0
// idle, 1 normal, 101 - p for real-time priority p.
#define CPUPRI_NR_PRIORITIES (MAX_RT_PRIO + 2)
#define CPUPRI_INVALID -1
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1
struct cpupri_vec {
	spinlock_t lock;
	int count;
	cpumask_t mask;
};
struct cpupri {
	cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	unsigned long pri_active[(CPUPRI_NR_PRIORITIES + 63) / 64];
	int cpu_to_pri[NR_CPUS];
};

// The one root domain: every processor shares the overload mask and map.
struct root_domain {
	atomic_t refcount;
	cpumask_t span;
	cpumask_t online;
	cpumask_t rto_mask;
	atomic_t rto_count;
	struct cpupri cpupri;
};

struct rq {
	spinlock_t lock;
	unsigned long nr_running;
	unsigned long cpu_load[CPU_LOAD_IDX_MAX];
	load_weight load;
	unsigned long nr_load_updates;
	u64 nr_switches;
	u64 nr_migrations_in;
	cfs_rq cfs;
	rt_rq rt;
	list_head leaf_cfs_rq_list;
	list_head leaf_rt_rq_list;
	unsigned long nr_uninterruptible;	/* may wrap per processor; only the sum counts */
	task_struct *curr, *idle;
	unsigned long next_balance;
	mm_struct *prev_mm;
	u64 clock;
	atomic_t nr_iowait;
	void *rd;
	sched_domain *sd;
	unsigned char idle_at_tick;
	int post_schedule;
	int active_balance;
	int push_cpu;
	int cpu;
	int online;
	unsigned long avg_load_per_task;
	task_struct *migration_thread;
	list_head migration_queue;
	u64 rt_avg;
	u64 age_stamp;
	u64 idle_stamp;
	u64 avg_idle;
	unsigned long calc_load_update;
	long calc_load_active;

	// Statistics.
	unsigned long long rq_cpu_time;
	unsigned int rq_sched_info_pcount;
	unsigned long long rq_sched_info_run_delay;
	unsigned int yld_count;
	unsigned int sched_switch;
	unsigned int sched_count;
	unsigned int sched_goidle;
	unsigned int ttwu_count;
	unsigned int ttwu_local;
	unsigned int bkl_count;
} __aligned(64);

// Feature bits.
enum {
	__SCHED_FEAT_FAIR_SLEEPERS,
	__SCHED_FEAT_GENTLE_FAIR_SLEEPERS,
	__SCHED_FEAT_NORMALIZED_SLEEPER,
	__SCHED_FEAT_START_DEBIT,
	__SCHED_FEAT_WAKEUP_PREEMPT,
	__SCHED_FEAT_ADAPTIVE_GRAN,
	__SCHED_FEAT_ASYM_GRAN,
	__SCHED_FEAT_WAKEUP_SYNC,
	__SCHED_FEAT_WAKEUP_OVERLAP,
	__SCHED_FEAT_WAKEUP_RUNNING,
	__SCHED_FEAT_SYNC_WAKEUPS,
	__SCHED_FEAT_AFFINE_WAKEUPS,
	__SCHED_FEAT_SYNC_LESS,
	__SCHED_FEAT_SYNC_MORE,
	__SCHED_FEAT_NEXT_BUDDY,
	__SCHED_FEAT_LAST_BUDDY,
	__SCHED_FEAT_CACHE_HOT_BUDDY,
	__SCHED_FEAT_ARCH_POWER,
	__SCHED_FEAT_HRTICK,
	__SCHED_FEAT_DOUBLE_TICK,
	__SCHED_FEAT_LB_BIAS,
	__SCHED_FEAT_LB_SHARES_UPDATE,
	__SCHED_FEAT_ASYM_EFF_LOAD,
	__SCHED_FEAT_OWNER_SPIN,
	__SCHED_FEAT_NR,
};
#define SCHED_FEATURES_DEFAULT 0xf19c7aU
#define sched_feat(x) ((sysctl_sched_features >> __SCHED_FEAT_##x) & 1)

__BEGIN_C
extern rq runqueues[NR_CPUS];
extern const int prio_to_weight[40];
extern const u32 prio_to_wmult[40];
extern const char *const sched_feat_names[];

extern unsigned int sysctl_sched_features;
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_shares_ratelimit;
extern unsigned int sysctl_sched_shares_thresh;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sysctl_sched_nr_migrate;
extern unsigned int sysctl_sched_time_avg;
extern unsigned int sysctl_sched_compat_yield;
extern unsigned int sysctl_timer_migration;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int normalized_sysctl_sched_shares_ratelimit;
extern unsigned int sched_nr_latency;
[[nodiscard]] int sched_nr_latency_handler(int write, unsigned int *value, unsigned int newval);

extern const sched_class *const sched_class_highest;
extern unsigned long calc_load_update;

// Core helpers shared by the classes.
void update_rq_clock(rq *rq);
void enqueue_task(rq *rq, task_struct *p, int wakeup, bool head);
void dequeue_task(rq *rq, task_struct *p, int sleep);
void activate_task(rq *rq, task_struct *p, int wakeup);
void deactivate_task(rq *rq, task_struct *p, int sleep);
void check_preempt_curr(rq *rq, task_struct *p, int flags);
task_struct *rq_curr(rq *rq);
void inc_nr_running(rq *rq);
void dec_nr_running(rq *rq);
rq *task_rq_lock(task_struct *p, unsigned long *flags);
void task_rq_unlock(rq *rq, unsigned long *flags);
rq *this_rq_lock(void);
void task_rq_unlock_wait(task_struct *p);
void double_rq_lock(rq *rq1, rq *rq2);
void double_rq_unlock(rq *rq1, rq *rq2);
int double_lock_balance(rq *this_rq, rq *busiest);
void double_unlock_balance(rq *this_rq, rq *busiest);
void finish_task_switch(rq *rq, task_struct *prev);
void check_class_changed(rq *rq, task_struct *p, const sched_class *prev_class, int oldprio,
			 int running);
void __schedule_nobkl(int cpu, rq *rq);
u64 calc_delta_mine(unsigned long delta_exec, unsigned long weight, load_weight *lw);
void update_cpu_load(rq *this_rq);
void calc_load_account_active(rq *this_rq);
void calc_load_account_idle(rq *this_rq);
void calc_load_migrate(rq *rq);
void set_rq_online(rq *rq);
void set_rq_offline(rq *rq);
// Changes a dequeued task's policy and priority (kernel/sched_policy.cc).
void __setscheduler(rq *rq, task_struct *p, int policy, int prio);

// The real-time class (kernel/sched_rt.cc).
extern root_domain def_root_domain;
void init_rt_rq(rt_rq *rt_rq, rq *rq);
int cpupri_init(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int pri);
int cpupri_find(struct cpupri *cp, task_struct *p, cpumask_t *lowest_mask);
int cpupri_convert(int prio);
unsigned long rt_nr_running_cpu(int cpu);
// The tick's check of the real-time budget (any current class).
void rt_throttle_tick(rq *rq);

// Fair-class internals the core and the tests reach.
void init_cfs_rq(cfs_rq *cfs_rq, rq *rq);
unsigned int get_update_sysctl_factor(void);
u64 sched_slice(cfs_rq *cfs_rq, sched_entity *se);
int wakeup_preempt_entity(sched_entity *curr, sched_entity *se);
void place_entity(cfs_rq *cfs_rq, sched_entity *se, int initial);
void update_curr_fair(cfs_rq *cfs_rq);
__END_C

static inline rq *cpu_rq(int cpu) { return &runqueues[cpu]; }
static inline rq *this_rq(void) { return cpu_rq(smp_processor_id()); }
static inline rq *task_rq(const task_struct *p) { return cpu_rq(task_cpu(p)); }
static inline task_struct *cpu_curr(int cpu) { return cpu_rq(cpu)->curr; }
static inline int task_running(rq *rq, task_struct *p) { return p->oncpu; }
static inline int task_current(rq *rq, task_struct *p) { return rq->curr == p; }

static inline void update_load_add(load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}
static inline void update_load_sub(load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

// Averages move an eighth of the way towards each new sample.
static inline void update_avg(u64 *avg, u64 sample)
{
	s64 diff = (s64)(sample - *avg);
	*avg += (u64)(diff >> 3);
}

static inline task_struct *task_of(sched_entity *se) { return container_of(se, task_struct, se); }
static inline bool entity_is_task(const sched_entity *se) { return !se->my_q; }

#define for_each_sched_entity(se) for (; se; se = se->parent)
