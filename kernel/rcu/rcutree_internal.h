#pragma once
// Tree RCU's records. With at most 8 processors the tree is one root node
// covering processors 0-7.
#include "vorix/config.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

#define RCU_NUM_LVLS 1
#define RCU_FANOUT 8
#define NUM_RCU_NODES 1

// Where a flavour stands with forcing quiescent states.
#define RCU_GP_IDLE 0		/* no grace period */
#define RCU_GP_INIT 1		/* starting one, forcing held off */
#define RCU_SAVE_COMPLETED 3	/* forcing allowed, first pass pending */
#define RCU_FORCE_QS 4		/* forcing passes under way */

// Jiffies into a grace period before forcing starts, and between passes.
#define RCU_JIFFIES_TILL_FORCE_QS 3
#define RCU_JIFFIES_BETWEEN_FORCE_QS 3000

// Callback segments: each tail is the address of its last next field.
#define RCU_DONE_TAIL 0		/* ready to invoke */
#define RCU_WAIT_TAIL 1		/* waiting for the current grace period */
#define RCU_NEXT_READY_TAIL 2	/* ready for the next grace period */
#define RCU_NEXT_TAIL 3		/* newly queued */
#define RCU_NEXT_SIZE 4

struct rcu_node {
	spinlock_t lock;	/* also guards the flavour's force_state and numbers */
	long gp_started __guarded_by(lock);
	long gp_completed __guarded_by(lock);
	unsigned long qs_mask __guarded_by(lock);	/* processors still owing a quiescent state */
	unsigned long qs_mask_init;	/* processors taking part */
	unsigned long grp_mask;
	int grp_lo, grp_hi;
	u8 grp_num;
	u8 level;
	rcu_node *parent;
};

struct rcu_data {
	long completed;		/* last grace period known completed */
	long gp_number;		/* latest grace period known started */
	long qs_completed;	/* completed when the last quiescent state was noted */
	u8 qs_passed;
	u8 qs_pending;
	u8 been_online;
	u8 preemptible;
	rcu_node *node;
	unsigned long grp_bit;
	rcu_head *cb_list;
	rcu_head **cb_tail[RCU_NEXT_SIZE];
	long cb_count;
	long cb_count_at_force;
	unsigned long force_count_seen;
	long batch_limit;
	unsigned long offline_reports;
	unsigned long resched_ipis;
	int cpu;
};

// The tree's shape and the per-processor pointers are set once at start-up.
// The grace-period numbers and force_state change under the root node's
// lock (node[0], reached as rcu_get_root's rnp, which the analysis cannot
// tie to it); the numbers are read unlocked with READ_ONCE.
struct rcu_state {
	rcu_node node[NUM_RCU_NODES];
	rcu_node *level[RCU_NUM_LVLS];
	int levelcnt[RCU_NUM_LVLS];
	u8 levelspread[RCU_NUM_LVLS];
	rcu_data *rda[NR_CPUS];
	u8 force_state;
	long gp_started;
	long gp_completed;
	spinlock_t hotplug_lock;
	rcu_head *orphan_list __guarded_by(hotplug_lock);
	rcu_head **orphan_tail __guarded_by(hotplug_lock);
	long orphan_count __guarded_by(hotplug_lock);
	spinlock_t force_lock;
	long force_at;			/* root node lock; read as a hint */
	unsigned long force_count __guarded_by(force_lock);
	unsigned long force_lost;	/* atomic: bumped by each loser of force_lock */
	unsigned long force_idle __guarded_by(force_lock);
	long force_gp __guarded_by(force_lock);
};

__BEGIN_C
extern rcu_state rcu_sched_state;
extern rcu_state rcu_bh_state;
extern rcu_data rcu_sched_data[NR_CPUS];
extern rcu_data rcu_bh_data[NR_CPUS];
extern int blimit, qhimark, qlowmark;

int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
__END_C

static inline rcu_node *rcu_get_root(rcu_state *rsp) { return &rsp->node[0]; }
static inline bool rcu_gp_in_progress(const rcu_state *rsp)
{
	return __atomic_load_n(&rsp->gp_completed, __ATOMIC_RELAXED) !=
	       __atomic_load_n(&rsp->gp_started, __ATOMIC_RELAXED);
}
