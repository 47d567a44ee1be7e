#pragma once
// The statistics the benchmarks' build without checks leaves out, to show
// what they cost (bench/README.md); always kept otherwise.
#ifdef VORIX_BENCH_NO_CHECKS
#define schedstat(...) do { if (0) { __VA_ARGS__; } } while (0)
#else
#define schedstat(...) do { __VA_ARGS__; } while (0)
#endif
// The scheduler's own records: run queues, the fair and real-time queues,
// the feature bits and tunables, and the helpers the class files share.
// Before the task record: in host tests it brings the C library's time
// header, which must come first.
#include "vorix/hrtimer.h"
#include "vorix/smp.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/cgroup.h"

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

// The fair class's queue of one processor (and, later, of one group),
// under the lock of the run queue it serves (rq); cfs_rq_lock names it.
// Unlocked readers use the hints after cpu_rq. rq and tg are set before
// the queue is linked; the leaf link is under the run queue's lock and
// walked under RCU.
struct cfs_rq;
static inline spinlock_t *cfs_rq_lock(const cfs_rq *cfs_rq);
struct cfs_rq {
	load_weight load __guarded_by(cfs_rq_lock(this));
	unsigned long nr_running __guarded_by(cfs_rq_lock(this));
	u64 exec_clock __guarded_by(cfs_rq_lock(this));
	u64 min_vruntime __guarded_by(cfs_rq_lock(this));
	rb_root tasks_timeline __guarded_by(cfs_rq_lock(this));
	rb_tree_node *rb_leftmost __guarded_by(cfs_rq_lock(this));
	list_head tasks __guarded_by(cfs_rq_lock(this));
	list_head *balance_iterator __guarded_by(cfs_rq_lock(this));
	sched_entity *curr __guarded_by(cfs_rq_lock(this));
	sched_entity *next __guarded_by(cfs_rq_lock(this));
	sched_entity *last __guarded_by(cfs_rq_lock(this));
	unsigned int nr_spread_over __guarded_by(cfs_rq_lock(this));
	struct rq *rq;
	list_head leaf_cfs_rq_list;
	struct task_group *tg;
	unsigned long task_weight __guarded_by(cfs_rq_lock(this));
	// The group's shares here: the balancer's hierarchical load, and the
	// weight and shares the last share update gave this processor.
	unsigned long h_load __guarded_by(cfs_rq_lock(this));
	unsigned long shares __guarded_by(cfs_rq_lock(this));
	unsigned long rq_weight __guarded_by(cfs_rq_lock(this));
};

// The real-time class's queue; the class itself comes with its own work.
// One list per real-time priority; bit 100 of the bitmap is always set
// as the search stop.
struct rt_prio_array {
	unsigned long bitmap[(MAX_RT_PRIO + 1 + 63) / 64];
	list_head queue[MAX_RT_PRIO];
};

// The lock of the run queue an rt_rq serves: rq->rt, or a group's budget
// queue whose rq points there. Defined once the run queue is complete.
struct rt_rq;
static inline spinlock_t *rt_rq_lock(const rt_rq *rt_rq);

// The counts, the priority array and the pushable list are under the lock
// of the run queue the rt_rq serves (unlocked readers use the snapshots
// after cpu_rq). rq and tg are set before the queue is linked; the leaf
// link is under the run queue's lock and walked under RCU.
struct rt_rq {
	rt_prio_array active __guarded_by(rt_rq_lock(this));
	unsigned long rt_nr_running __guarded_by(rt_rq_lock(this));
	int highest_prio_curr __guarded_by(rt_rq_lock(this));
	int highest_prio_next __guarded_by(rt_rq_lock(this));
	unsigned long rt_nr_migratory __guarded_by(rt_rq_lock(this));
	unsigned long rt_nr_total __guarded_by(rt_rq_lock(this));
	int overloaded __guarded_by(rt_rq_lock(this));
	plist_head pushable_tasks __guarded_by(rt_rq_lock(this));	/* queued, not running, may run elsewhere */
	unsigned long rt_nr_uninterruptible __guarded_by(rt_rq_lock(this));
	unsigned long rt_nr_boosted __guarded_by(rt_rq_lock(this));
	// Run-time budget: real-time tasks may use rt_runtime of each period
	// (RUNTIME_INF: unlimited); rt_time is what they used of this one.
	// rt_throttled is written holding this lock and the run-queue lock,
	// and read holding either (rt_rq_throttled_flag with the latter).
	spinlock_t rt_runtime_lock;
	int rt_throttled __guarded_by(rt_runtime_lock);
	u64 rt_time __guarded_by(rt_runtime_lock);
	u64 rt_runtime __guarded_by(rt_runtime_lock);
	struct rq *rq;
	// The group this queue serves and its link in the run queue's list.
	struct task_group *tg;
	list_head leaf_rt_rq_list;
};

#define RUNTIME_INF ((u64)~0ULL)

// A budget of real-time run time per period; the period timer refills
// the queues that used it (kernel/sched/rt_bandwidth.cc).
struct rt_bandwidth {
	spinlock_t rt_runtime_lock;
	ktime_t rt_period __guarded_by(rt_runtime_lock);
	u64 rt_runtime __guarded_by(rt_runtime_lock);
	hrtimer rt_period_timer;
};

// The period and budget without rt_runtime_lock: the period timer, the
// throttling test, the attach test and the control files take a value at
// most one change old. The cgroup files change a group's under
// rt_constraints_mutex too, so their checks under it race no other file.
static inline ktime_t rt_b_period(const rt_bandwidth *rt_b) __no_lock_analysis { return READ_ONCE(rt_b->rt_period); }
static inline u64 rt_b_runtime(const rt_bandwidth *rt_b) __no_lock_analysis { return READ_ONCE(rt_b->rt_runtime); }

// A task group: one fair queue and entity, and one real-time queue and
// entity, per processor. The root group, init_task_group, uses the run
// queues' own queues and has no entities; the "cpu" controller's groups
// (kernel/sched/cgroup.cc) have fair queues and entities of their own,
// and a real-time budget queue per processor: their real-time tasks stay
// on the processors' queues but are charged to, and throttled by, it.
struct task_group {
	cgroup_subsys_state css;
	sched_entity **se;
	struct cfs_rq **cfs_rq;
	unsigned long shares;
	sched_rt_entity **rt_se;
	struct rt_rq **rt_rq;
	struct rt_bandwidth rt_bandwidth;
	rcu_head rcu;
	list_head list;
	task_group *parent;
	list_head siblings;
	list_head children;
};
#define MIN_SHARES 2
#define MAX_SHARES (1UL << 18)

// The map of the strongest priority running on each processor: vector 0
// idle, 1 normal, 101 - p for real-time priority p.
#define CPUPRI_NR_PRIORITIES (MAX_RT_PRIO + 2)
#define CPUPRI_INVALID -1
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1
struct cpupri_vec {
	spinlock_t lock;
	int count __guarded_by(lock);
	cpumask_t mask __guarded_by(lock);
};
// A hint for the push search: the caller rechecks the chosen processor
// under its run-queue lock, so a processor that just left is harmless.
static inline bool cpupri_vec_has(const cpupri_vec *vec, unsigned cpu) __no_lock_analysis
{
	return cpumask_test_cpu(cpu, &vec->mask);
}
struct cpupri {
	cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	unsigned long pri_active[(CPUPRI_NR_PRIORITIES + 63) / 64];
	int cpu_to_pri[NR_CPUS];
};

// A root domain: the processors of one partition share its overload mask
// and priority map.
struct root_domain {
	atomic_t refcount;
	cpumask_t span;
	cpumask_t online;
	cpumask_t rto_mask;
	atomic_t rto_count;
	struct cpupri cpupri;
};

// Scheduling domains: per processor a chain SIBLING -> MC -> CPU, each
// divided into groups between which load is compared (kernel/sched/domains.cc).
#define SD_LOAD_BALANCE 0x0001
#define SD_BALANCE_NEWIDLE 0x0002
#define SD_BALANCE_EXEC 0x0004
#define SD_BALANCE_FORK 0x0008
#define SD_BALANCE_WAKE 0x0010
#define SD_WAKE_AFFINE 0x0020
#define SD_PREFER_LOCAL 0x0040
#define SD_SHARE_CPUPOWER 0x0080
#define SD_POWERSAVINGS_BALANCE 0x0100
#define SD_SHARE_PKG_RESOURCES 0x0200
#define SD_SERIALIZE 0x0400
#define SD_PREFER_SIBLING 0x1000

enum sched_domain_level {
	SD_LV_NONE = 0,
	SD_LV_SIBLING = 1,
	SD_LV_MC = 2,
	SD_LV_CPU = 3,
	SD_LV_MAX
};

// One processor is worth 1024.
#define SCHED_LOAD_SHIFT 10
#define SCHED_LOAD_SCALE (1UL << SCHED_LOAD_SHIFT)

struct sched_group {
	sched_group *next;	/* circular */
	unsigned int cpu_power;
	cpumask_t cpumask;
};
static inline cpumask_t *sched_group_cpus(sched_group *sg) { return &sg->cpumask; }

// Attributes of one partition: the relax level (-1 = default).
struct sched_domain_attr {
	int relax_domain_level;
};

struct sched_domain {
	sched_domain *parent, *child;
	sched_group *groups;	/* the group containing this processor first */
	unsigned long min_interval, max_interval;	/* ms */
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int busy_idx, idle_idx, newidle_idx, wake_idx, forkexec_idx;
	unsigned int smt_gain;
	int flags;
	int level;

	unsigned long last_balance;	/* jiffies */
	unsigned int balance_interval;	/* ms */
	unsigned int nr_balance_failed;
	u64 last_update;	/* group shares, ns */

	// Statistics, indexed by cpu_idle_type.
	unsigned int lb_count[CPU_MAX_IDLE_TYPES];
	unsigned int lb_failed[CPU_MAX_IDLE_TYPES];
	unsigned int lb_balanced[CPU_MAX_IDLE_TYPES];
	unsigned int lb_imbalance[CPU_MAX_IDLE_TYPES];
	unsigned int lb_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_hot_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyg[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyq[CPU_MAX_IDLE_TYPES];
	unsigned int alb_count, alb_failed, alb_pushed;
	unsigned int sbe_count, sbe_balanced, sbe_pushed;
	unsigned int sbf_count, sbf_balanced, sbf_pushed;
	unsigned int ttwu_wake_remote, ttwu_move_affine, ttwu_move_balance;

	const char *name;
	cpumask_t span;
};
static inline cpumask_t *sched_domain_span(sched_domain *sd) { return &sd->span; }

__BEGIN_C
// Balancing (kernel/sched/balance.cc): the load figures placement also
// reads. Loads are run-queue weights; type is a domain's load index.
unsigned long weighted_cpuload(int cpu);
unsigned long source_load(int cpu, int type);
unsigned long target_load(int cpu, int type);
unsigned long cpu_avg_load_per_task(int cpu);
// Group shares and hierarchical loads, called by balancing.
void update_shares(sched_domain *sd);
void update_shares_locked(rq *rq, sched_domain *sd);
void update_h_load(long cpu);
// The balancing steps (kernel/sched/balance.cc).
sched_group *find_busiest_group(sched_domain *sd, int this_cpu, unsigned long *imbalance,
				enum cpu_idle_type idle, int *sd_idle, const cpumask *cpus, int *balance);
rq *find_busiest_queue(sched_group *group, enum cpu_idle_type idle, unsigned long imbalance,
		       const cpumask *cpus);
int load_balance(int this_cpu, rq *this_rq, sched_domain *sd, enum cpu_idle_type idle, int *balance);
struct softirq_action;
void run_rebalance_domains(softirq_action *h);
// Newly idle balance from schedule, this run queue locked.
void idle_balance(int this_cpu, rq *this_rq);
// Domains (kernel/sched/domains.cc).
extern struct mutex sched_domains_mutex;
extern cpumask_t cpu_isolated_map;
extern int default_relax_domain_level;
[[nodiscard]] int arch_init_sched_domains(const cpumask *cpu_map);
[[nodiscard]] int __build_sched_domains(const cpumask *cpu_map, sched_domain_attr *attr);
void partition_sched_domains(int ndoms_new, cpumask_t *doms_new, sched_domain_attr *dattr_new);
void rq_attach_root(rq *rq, root_domain *rd);
void init_rootdomain(root_domain *rd);
int sd_degenerate(sched_domain *sd);
// Rebuilds the domains when a processor comes up or dies.
void register_sched_domains_hotplug(void);
// The kernel/sched_domain sysctl tree of the current domains
// (kernel/sched/debug.cc), under sched_domains_mutex.
void register_sched_domain_sysctl(void);
void unregister_sched_domain_sysctl(void);
__END_C

// Walks the domains of a processor from the lowest; readers hold
// rcu_read_lock_sched (or run with preemption off).
#define for_each_domain(cpu, __sd) \
	for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

// A run queue's lock covers what it queues and the fields marked below;
// marked counters read without it go through the snapshots after cpu_rq.
// Lock order (outermost first): a task's pi_lock -> rq->lock; two queues
// lock the one at the lower address first (double_rq_lock,
// double_lock_balance, which drops and retakes its own queue's lock to
// keep that order).
struct rq {
	spinlock_t lock;
	unsigned long nr_running __guarded_by(lock);
	unsigned long cpu_load[CPU_LOAD_IDX_MAX] __guarded_by(lock);
	load_weight load __guarded_by(lock);
	unsigned long nr_load_updates __guarded_by(lock);
	u64 nr_switches __guarded_by(lock);
	atomic64_t nr_migrations_in;	/* bumped holding the old queue's lock, or none at fork */
	cfs_rq cfs;
	rt_rq rt;
	// Group queues join and leave under the lock; the balancer's walks
	// hold it, the debug dump walks under RCU.
	list_head leaf_cfs_rq_list __guarded_by(lock);
	list_head leaf_rt_rq_list __guarded_by(lock);
	unsigned long nr_uninterruptible __guarded_by(lock);	/* may wrap per processor; only the sum counts */
	// Switched under the lock; reads without it go through rq_curr_hint
	// (after cpu_rq). The idle task is set once at start-up.
	task_struct *curr __guarded_by(lock);
	task_struct *idle;
	// The processor's own tick, balancing softirq and idle balance only.
	unsigned long next_balance;
	mm_struct *prev_mm __guarded_by(lock);
	u64 clock __guarded_by(lock);
	atomic_t nr_iowait;
	void *rd __guarded_by(lock);
	sched_domain *sd;	/* published by rcu_assign_pointer, read under RCU-sched */
	unsigned char idle_at_tick;	/* the own tick and balancing softirq only */
	int post_schedule __guarded_by(lock);
	int active_balance __guarded_by(lock);
	int push_cpu __guarded_by(lock);
	int cpu;	/* set once at start-up */
	int online __guarded_by(lock);
	unsigned long avg_load_per_task;	/* balancing's scratch: a racy word, last store wins */
	// Set by processor hot-plug before the thread first runs, cleared
	// before it is stopped and its reference dropped: a waker takes its
	// own reference under the lock.
	task_struct *migration_thread __guarded_by(lock);
	list_head migration_queue __guarded_by(lock);
	u64 rt_avg __guarded_by(lock);
	u64 age_stamp __guarded_by(lock);
	u64 idle_stamp __guarded_by(lock);
	u64 avg_idle __guarded_by(lock);
	unsigned long calc_load_update __guarded_by(lock);
	long calc_load_active __guarded_by(lock);
	// The high-resolution preemption tick; a start for another
	// processor goes through the call record, one at a time.
	int hrtick_csd_pending __guarded_by(lock);
	call_request hrtick_csd;
	hrtimer hrtick_timer;

	// Statistics.
	unsigned long long rq_cpu_time __guarded_by(lock);
	unsigned int rq_sched_info_pcount __guarded_by(lock);
	unsigned long long rq_sched_info_run_delay __guarded_by(lock);
	unsigned int yld_count __guarded_by(lock);
	unsigned int sched_switch __guarded_by(lock);
	unsigned int sched_count __guarded_by(lock);
	unsigned int sched_goidle __guarded_by(lock);
	unsigned int ttwu_count __guarded_by(lock);
	unsigned int ttwu_local __guarded_by(lock);
	unsigned int bkl_count __guarded_by(lock);
} __aligned(64);

// Reads without the queue's lock, for balancing hints and statistics that
// may be stale.
static inline u64 rq_age_stamp_snapshot(const rq *rq) __no_lock_analysis { return rq->age_stamp; }
static inline u64 rq_rt_avg_snapshot(const rq *rq) __no_lock_analysis { return rq->rt_avg; }
static inline u64 rq_avg_idle_snapshot(const rq *rq) __no_lock_analysis { return rq->avg_idle; }
// Only the processor's own pick sets it: its own switch may test it unlocked.
static inline int rq_post_schedule_unshared(const rq *rq) __no_lock_analysis { return rq->post_schedule; }
// Hot-plug, the only writer, and the thread itself, which hot-plug starts
// after setting it and stops before clearing it, read it unlocked.
static inline task_struct *rq_migration_thread_unshared(const rq *rq) __no_lock_analysis
{
	return rq->migration_thread;
}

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

// The fair class's balancing slots and their helpers
// (kernel/sched/fair_balance.cc).
unsigned long load_balance_fair(rq *this_rq, int this_cpu, rq *busiest, unsigned long max_load_move,
				sched_domain *sd, enum cpu_idle_type idle, int *all_pinned, int *this_best_prio)
	__requires(this_rq->lock, busiest->lock);
int move_one_task_fair(rq *this_rq, int this_cpu, rq *busiest, sched_domain *sd, enum cpu_idle_type idle)
	__requires(this_rq->lock, busiest->lock);
// Whether p ran too recently to be worth moving off its processor.
int task_hot(task_struct *p, u64 now);
int can_migrate_task(task_struct *p, rq *rq, int this_cpu, sched_domain *sd, enum cpu_idle_type idle,
		     int *all_pinned) __requires(rq->lock);
void pull_task(rq *src_rq, task_struct *p, rq *this_rq, int this_cpu) __requires(src_rq->lock, this_rq->lock);
// Core helpers shared by the classes.
void update_rq_clock(rq *rq) __requires(rq->lock);
void enqueue_task(rq *rq, task_struct *p, int wakeup, bool head) __requires(rq->lock);
void dequeue_task(rq *rq, task_struct *p, int sleep) __requires(rq->lock);
// head: at the front of its priority list (real-time class).
void activate_task(rq *rq, task_struct *p, int wakeup, bool head = false) __requires(rq->lock);
void deactivate_task(rq *rq, task_struct *p, int sleep) __requires(rq->lock);
void check_preempt_curr(rq *rq, task_struct *p, int flags) __requires(rq->lock);
task_struct *rq_curr(rq *rq) __requires(rq->lock);
void inc_nr_running(rq *rq) __requires(rq->lock);
// Tells the analysis that the caller holds the queue's lock where it
// cannot name it (a queue just returned locked, one reached through a
// class's cfs_rq, or callers that take no contract). Generates no code.
static inline void rq_lock_held(rq *rq) __asserts_held(rq->lock) { (void)rq; }
rq *task_rq_lock_returned(task_struct *p, unsigned long *flags);
// Locks the run queue p is on and stores it in *rqp, where the contract
// names the lock the caller now holds.
static inline void task_rq_lock(task_struct *p, rq **rqp, unsigned long *flags) __acquires((*rqp)->lock)
{
	*rqp = task_rq_lock_returned(p, flags);
	rq_lock_held(*rqp);
}
void task_rq_unlock(rq *rq, unsigned long *flags) __releases(rq->lock);
void task_rq_unlock_wait(task_struct *p);
void double_rq_lock(rq *rq1, rq *rq2) __acquires(rq1->lock, rq2->lock);
void double_rq_unlock(rq *rq1, rq *rq2) __releases(rq1->lock, rq2->lock);
int double_lock_balance(rq *this_rq, rq *busiest) __requires(this_rq->lock) __acquires(busiest->lock);
void double_unlock_balance(rq *this_rq, rq *busiest) __releases(busiest->lock);
void finish_task_switch(rq *rq, task_struct *prev);
void check_class_changed(rq *rq, task_struct *p, const sched_class *prev_class, int oldprio,
			 int running) __requires(rq->lock);
void __schedule_nobkl(int cpu, rq *rq);
u64 calc_delta_mine(unsigned long delta_exec, unsigned long weight, load_weight *lw);
void update_cpu_load(rq *this_rq) __requires(this_rq->lock);
void calc_load_account_active(rq *this_rq) __requires(this_rq->lock);
void calc_load_account_idle(rq *this_rq) __requires(this_rq->lock);
void calc_load_migrate(rq *rq) __requires(rq->lock);
void set_rq_online(rq *rq) __requires(rq->lock);
void set_rq_offline(rq *rq) __requires(rq->lock);
// Changes a dequeued task's policy and priority (kernel/sched/policy.cc);
// the priority reads the task's rt-mutex waiters.
void __setscheduler(rq *rq, task_struct *p, int policy, int prio) __requires(p->pi_lock);

// The real-time class (kernel/sched/rt.cc).
extern root_domain def_root_domain;
void init_rt_rq(rt_rq *rt_rq, rq *rq);
int cpupri_init(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int pri);
int cpupri_find(struct cpupri *cp, task_struct *p, cpumask_t *lowest_mask);
int cpupri_convert(int prio);
unsigned long rt_nr_running_cpu(int cpu);
unsigned long rt_nr_uninterruptible_cpu(int cpu);
unsigned long rt_nr_running(void);
unsigned long rt_nr_uninterruptible(void);

// Real-time bandwidth (kernel/sched/rt_bandwidth.cc). Enforcement is on
// while sysctl_sched_rt_runtime is not negative.
extern rt_bandwidth def_rt_bandwidth;
void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_sched_rt_bandwidth(void);
void start_rt_bandwidth(rt_bandwidth *rt_b);
int balance_runtime(rt_rq *rt_rq) __requires(rt_rq->rt_runtime_lock);

// The borrower's budget while it borrows, its own lock dropped: it holds
// its run-queue lock and the bandwidth record's lock, one of which every
// other reader or writer of the budget holds too.
static inline u64 &rt_runtime_borrowing(rt_rq *rt_rq) __no_lock_analysis { return rt_rq->rt_runtime; }
// Tests made with the run-queue lock held and redone under the queue's
// lock where they decide anything: the charge and refill write rt_time
// with both held; a stale budget only delays one charge by a tick.
static inline u64 rt_time_snapshot(const rt_rq *rt_rq) __no_lock_analysis { return READ_ONCE(rt_rq->rt_time); }
static inline u64 rt_runtime_snapshot(const rt_rq *rt_rq) __no_lock_analysis { return READ_ONCE(rt_rq->rt_runtime); }
static inline int rt_throttled_snapshot(const rt_rq *rt_rq) __no_lock_analysis { return READ_ONCE(rt_rq->rt_throttled); }
void sched_rt_charge(rq *rq, u64 delta) __requires(rq->lock);
hrtimer_restart sched_rt_period_timer(hrtimer *timer);
void sysrq_sched_debug_show(void);
int hrtick_enabled(rq *rq);
void hrtick_clear(rq *rq);
void hrtick_start(rq *rq, u64 delay) __requires(rq->lock);
void init_rq_hrtick(rq *rq);
int hotplug_hrtick(struct notifier_block *nb, unsigned long action, void *hcpu);
void __disable_runtime(rq *rq) __requires(rq->lock);
void __enable_runtime(rq *rq) __requires(rq->lock);
struct notifier_block;
int update_runtime(notifier_block *nfb, unsigned long action, void *hcpu);
int sched_rt_can_attach(task_group *tg, task_struct *tsk);
void sched_avg_update(rq *rq) __requires(rq->lock);
void sched_rt_avg_update(rq *rq, u64 rt_delta) __requires(rq->lock);
void sched_rt_global_update(void);
int sched_rt_global_change(void);

// Group shares and hierarchical load (kernel/sched/shares.cc).
extern task_group init_task_group;
void cpuacct_charge(task_struct *tsk, u64 cputime);
void cpuacct_update_stats(task_struct *tsk, int idx, cputime_t val);
extern list_head task_groups;
typedef int (*tg_visitor)(task_group *tg, void *data);
int walk_tg_tree(tg_visitor down, tg_visitor up, void *data);
int tg_nop(task_group *tg, void *data);
int tg_shares_up(task_group *tg, void *data);
int tg_load_down(task_group *tg, void *data);
void __set_se_shares(sched_entity *se, unsigned long shares) __requires(cfs_rq_lock(se->cfs_rq));
void update_shares(sched_domain *sd);
void update_shares_locked(rq *rq, sched_domain *sd) __requires(rq->lock);
// Declared again where the run queue is complete, for its contract.
void idle_balance(int this_cpu, rq *this_rq) __requires(this_rq->lock);
void update_h_load(long cpu);
long effective_load(task_group *tg, int cpu, long wl, long wg);
void init_tg_cfs_entry(task_group *tg, cfs_rq *cfs_rq, sched_entity *se, int cpu, int add,
		       sched_entity *parent);
void init_sched_groups(void);
// The fair class's queueing of one entity (kernel/sched/fair.cc).
void enqueue_entity_fair(cfs_rq *cfs_rq, sched_entity *se, int wakeup) __requires(cfs_rq_lock(cfs_rq));
// Wake-up, fork and exec placement (kernel/sched/fair_place.cc).
int select_task_rq_fair(task_struct *p, int sd_flag, int wake_flags);
void dequeue_entity_fair(cfs_rq *cfs_rq, sched_entity *se, int sleep) __requires(cfs_rq_lock(cfs_rq));

// Fair-class internals the core and the tests reach.
void init_cfs_rq(cfs_rq *cfs_rq, rq *rq);
u64 sched_slice(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq));
int wakeup_preempt_entity(sched_entity *curr, sched_entity *se);
void place_entity(cfs_rq *cfs_rq, sched_entity *se, int initial) __requires(cfs_rq_lock(cfs_rq));
__END_C

// update_rq_clock without the call, for the wake-up path that reads the
// clock on every wake.
static __always_inline void __update_rq_clock(rq *rq) __requires(rq->lock) { rq->clock = sched_clock_cpu(rq->cpu); }

static inline rq *cpu_rq(int cpu) { return &runqueues[cpu]; }
static inline spinlock_t *cfs_rq_lock(const cfs_rq *cfs_rq) { return &cfs_rq->rq->lock; }
// Names cfs_rq's lock as rq's, whose lock the caller holds: cfs_rq is
// one of the fair queues on rq's processor. Generates no code.
static inline void cfs_rq_on(rq *rq, const cfs_rq *cfs_rq) __requires(rq->lock) __asserts_held(cfs_rq_lock(cfs_rq))
{
	(void)rq;
	(void)cfs_rq;
}

static inline spinlock_t *rt_rq_lock(const rt_rq *rt_rq) { return &rt_rq->rq->lock; }
// Names rt_rq's lock as rq's, whose lock the caller holds: rt_rq is rq->rt
// or a group's budget queue on rq's processor. Generates no code.
static inline void rt_rq_on(rq *rq, const rt_rq *rt_rq) __requires(rq->lock) __asserts_held(rt_rq_lock(rt_rq))
{
	(void)rq;
	(void)rt_rq;
}
// A fair queue's count without its lock, for placement's guesses: a count
// one change old only makes a guess the next wake-up makes again.
static inline unsigned long cfs_rq_nr_running_hint(const cfs_rq *cfs_rq) __no_lock_analysis { return cfs_rq->nr_running; }
// A group queue's weight and shares without its lock, for the share update
// and wake-up placement, which read every processor's: a figure one change
// old only moves a share or a guess the next update moves again.
static inline unsigned long cfs_rq_load_hint(const cfs_rq *cfs_rq) __no_lock_analysis { return cfs_rq->load.weight; }
static inline unsigned long cfs_rq_shares_hint(const cfs_rq *cfs_rq) __no_lock_analysis { return cfs_rq->shares; }
static inline unsigned long cfs_rq_rq_weight_hint(const cfs_rq *cfs_rq) __no_lock_analysis { return cfs_rq->rq_weight; }
// A queue's buddies without its lock, for the migration's cache test,
// whose fork caller holds none: only compared with the entity the caller
// keeps, never followed.
static inline const sched_entity *cfs_rq_next_hint(const cfs_rq *cfs_rq) __no_lock_analysis { return cfs_rq->next; }
static inline const sched_entity *cfs_rq_last_hint(const cfs_rq *cfs_rq) __no_lock_analysis { return cfs_rq->last; }
// A fair queue's floor without the analysis: set_task_cpu's callers hold
// both queues' locks, but for the fork, which holds neither (the child's
// own queue may move its floor between the two reads), and the debug
// file's look at processor 0 is a figure of a moment ago.
static inline u64 cfs_rq_min_vruntime_snapshot(const cfs_rq *cfs_rq) __no_lock_analysis { return cfs_rq->min_vruntime; }
// Reads without the queue's lock. The sums of the counts are figures of a
// moment ago; the pull's peek at another queue's second priority only
// chooses which queues to lock and look at again.
static inline unsigned long rt_rq_nr_running_snapshot(const rt_rq *rt_rq) __no_lock_analysis
{
	return READ_ONCE(rt_rq->rt_nr_running);
}
static inline unsigned long rt_rq_nr_uninterruptible_snapshot(const rt_rq *rt_rq) __no_lock_analysis
{
	return READ_ONCE(rt_rq->rt_nr_uninterruptible);
}
static inline int rt_rq_highest_prio_next_hint(const rt_rq *rt_rq) __no_lock_analysis
{
	return READ_ONCE(rt_rq->highest_prio_next);
}

// Reads of a queue's counters without its lock, for balancing guesses and
// the statistics files: a value one update old only moves a guess the
// next balance makes again, or a figure a reader sees as it was a moment
// ago.
static inline unsigned long rq_cpu_load_hint(const rq *rq, int idx) __no_lock_analysis { return rq->cpu_load[idx]; }
static inline unsigned long rq_nr_running_snapshot(const rq *rq) __no_lock_analysis { return rq->nr_running; }
static inline unsigned long rq_load_weight_snapshot(const rq *rq) __no_lock_analysis { return rq->load.weight; }
static inline u64 rq_clock_snapshot(const rq *rq) __no_lock_analysis { return rq->clock; }
static inline u64 rq_nr_switches_snapshot(const rq *rq) __no_lock_analysis { return rq->nr_switches; }
static inline unsigned long rq_nr_load_updates_snapshot(const rq *rq) __no_lock_analysis
{
	return rq->nr_load_updates;
}
#define RQ_STAT_SNAPSHOT(type, name) \
	static inline type rq_##name##_snapshot(const rq *rq) __no_lock_analysis { return READ_ONCE(rq->name); }
RQ_STAT_SNAPSHOT(unsigned long, nr_uninterruptible)
RQ_STAT_SNAPSHOT(unsigned int, yld_count)
RQ_STAT_SNAPSHOT(unsigned int, sched_switch)
RQ_STAT_SNAPSHOT(unsigned int, sched_count)
RQ_STAT_SNAPSHOT(unsigned int, sched_goidle)
RQ_STAT_SNAPSHOT(unsigned int, ttwu_count)
RQ_STAT_SNAPSHOT(unsigned int, ttwu_local)
RQ_STAT_SNAPSHOT(unsigned int, bkl_count)
RQ_STAT_SNAPSHOT(unsigned long long, rq_cpu_time)
RQ_STAT_SNAPSHOT(unsigned long long, rq_sched_info_run_delay)
RQ_STAT_SNAPSHOT(unsigned int, rq_sched_info_pcount)
#undef RQ_STAT_SNAPSHOT
static inline rq *this_rq(void) { return cpu_rq(smp_processor_id()); }
static inline rq *task_rq(const task_struct *p) { return cpu_rq(task_cpu(p)); }
// The queue's running task without its lock, one switch old at worst:
// only to compare with a task the caller keeps (task_curr, idle_cpu, a
// listing), never to follow, since the task it names may have exited.
// A plain load, so a caller reading it twice keeps one (a pointer does
// not tear).
static inline task_struct *rq_curr_hint(const rq *rq) __no_lock_analysis { return rq->curr; }
static inline task_struct *cpu_curr(int cpu) { return rq_curr_hint(cpu_rq(cpu)); }
static inline int task_running(rq *rq, task_struct *p) { return p->oncpu; }
static inline int task_current(rq *rq, task_struct *p) __requires(rq->lock) { return rq->curr == p; }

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

static inline int rt_bandwidth_enabled(void) { return sysctl_sched_rt_runtime >= 0; }
// The throttle flag read holding the run-queue lock alone: every write
// holds it too.
static inline int rt_rq_throttled_flag(const rt_rq *rt_rq) __requires(rt_rq_lock(rt_rq)) __no_lock_analysis
{
	return rt_rq->rt_throttled;
}
// Throttled and not running a priority-inheritance boost.
static inline bool rt_rq_throttled(const rt_rq *rt_rq) __requires(rt_rq_lock(rt_rq))
{
	return rt_rq_throttled_flag(rt_rq) && !rt_rq->rt_nr_boosted;
}
static inline bool rt_se_boosted_task(const task_struct *p) { return p->prio != p->normal_prio; }
// A real-time task queued on rq whose group used its budget here waits
// for the period timer; a priority-inheritance boost lets it run regardless.
static inline bool rt_task_throttled(rq *rq, const task_struct *p) __requires(rq->lock)
{
	const rt_rq *gq = p->rt.budget_q;
	if (!gq)
		return false;
	rt_rq_on(rq, gq);
	return rt_rq_throttled_flag(gq) && !rt_se_boosted_task(p);
}

static inline task_struct *task_of(sched_entity *se) { return container_of(se, task_struct, se); }
static inline bool entity_is_task(const sched_entity *se) { return !se->my_q; }

// The task's group: the one of its "cpu" state (the root group before
// control groups are set up).
static inline task_group *task_group_of_task(task_struct *p)
{
	css_set *cg = task_css_set(p);
	if (unlikely(!cg))
		return &init_task_group;
	return container_of(cg->subsys[cpu_cgroup_subsys_id], task_group, css);
}

// Points the task's fair entity at its group's queue on cpu.
static inline void set_task_rq(task_struct *p, unsigned int cpu)
{
	task_group *tg = task_group_of_task(p);
	p->se.cfs_rq = tg->cfs_rq[cpu];
	p->se.parent = tg->se[cpu];
}

#define for_each_sched_entity(se) for (; se; se = se->parent)

// A request to a processor's migration thread (kernel/sched/migrate.cc).
// It lives on the requester's stack; the thread completes it once the
// task moved (or could not). A null task asks for a quiescent state.
#include "vorix/completion.h"
struct migration_req {
	list_head list;
	task_struct *task;
	int dest_cpu;
	completion done;
};

__BEGIN_C
// With p's run queue locked: 0 when p is neither queued nor running (its
// next wake-up places it; the caller may set_task_cpu under the lock),
// else req is queued at the front of that queue's migration queue and 1
// is returned: unlock, then wake_migration_thread(rq) and wait for
// req->done.
int migrate_task(task_struct *p, int dest_cpu, migration_req *req);
// Wakes rq's migration thread; no run-queue lock may be held.
void wake_migration_thread(rq *rq);
// The same in two steps, for a caller that already holds rq's lock: the
// thread with a reference, then, with no run-queue lock held, its wake.
task_struct *migration_thread_get(rq *rq) __requires(rq->lock);
void wake_migration_thread_put(task_struct *mt);
// Interrupts off, no run-queue lock held: moves p from src to dest if it is
// still on src and dest is active and allowed; 1 when p ends up off src.
int __migrate_task(task_struct *p, int src_cpu, int dest_cpu);
// Active balancing, run by busiest_rq's migration thread with its lock
// held and interrupts off (kernel/sched/balance.cc).
void active_load_balance(rq *busiest_rq, int busiest_cpu) __requires(busiest_rq->lock);
__END_C
