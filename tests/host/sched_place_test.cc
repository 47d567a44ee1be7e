// Real-time bandwidth, group shares and fair placement over simulated run
// queues: the 95% budget with its period timer and borrowing, the shares
// split, hierarchical load and effective load of a hand-built group, and
// the wake-up and fork choices over hand-built domains.
#include <gtest/gtest.h>

#include "sched_env.h"
#include "vorix/rtmutex.h"

namespace {

constexpr u64 TICK = 999848;
constexpr u64 MS = 1000000;

// Ticks processor 0 (and keeps the others' clocks level), switching when
// the tick asks; counts the ticks each task was current at.
struct Runner {
	unsigned ncpus;
	int ran(task_struct *p) const
	{
		int n = 0;
		for (task_struct *t : seen)
			n += t == p;
		return n;
	}
	void run(int ticks)
	{
		for (int i = 0; i < ticks; i++) {
			for (unsigned c = 1; c < ncpus; c++)
				sim::clock_ns[c] += TICK;
			sim::cpu = 0;
			sim::tick(TICK);
			if (test_tsk_need_resched(current))
				sim::resched();
			seen.push_back(current);
		}
	}
	std::vector<task_struct *> seen;
};

class SchedBandwidth : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_runtime = sysctl_sched_rt_runtime;
		sim::boot(1);
	}
	void TearDown() override
	{
		sysctl_sched_rt_runtime = saved_runtime;
		sched_rt_global_update();
		sim::release_all();
	}

	// A FIFO busy loop; its first period timer expires one period on.
	static task_struct *hog(int cpu)
	{
		sim::cpu = cpu;
		task_struct *p = sim::fork_task("hog", 0);
		sched_param sp = {50};
		EXPECT_EQ(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp), 0);
		sim::resched();
		EXPECT_EQ(current, p);
		sim::cpu = 0;
		return p;
	}
	int saved_runtime;
};

TEST_F(SchedBandwidth, HogThrottledAt95PercentAndFairTaskRuns)
{
	EXPECT_EQ((u64)def_rt_bandwidth.rt_period, 1000 * MS);
	EXPECT_EQ(cpu_rq(0)->rt.rt_runtime, 950 * MS);
	task_struct *fair = sim::fork_task("fair", 0);
	task_struct *h = hog(0);
	EXPECT_TRUE(hrtimer_active(&def_rt_bandwidth.rt_period_timer));

	Runner r{1};
	r.run(951);
	// 950 ms used: throttled within the tick past the budget.
	EXPECT_TRUE(cpu_rq(0)->rt.rt_throttled);
	EXPECT_EQ(current, fair);
	EXPECT_GE(r.ran(h), 949);
	r.run(1049);
	// The timer refilled at 1 s and 2 s; each second the hog had 950 ms.
	EXPECT_NEAR(r.ran(h), 1900, 3);
	EXPECT_NEAR(r.ran(fair), 100, 3);
	EXPECT_TRUE(hrtimer_active(&def_rt_bandwidth.rt_period_timer));
}

// A refill that comes late covers every period that passed.
TEST_F(SchedBandwidth, LateRefillCountsEveryPeriodPassed)
{
	task_struct *fair = sim::fork_task("fair", 0);
	hog(0);
	Runner r{1};
	r.run(960);
	ASSERT_TRUE(cpu_rq(0)->rt.rt_throttled);
	// Pretend the queue used three budgets; three periods pass unseen.
	cpu_rq(0)->rt.rt_time = 3 * 950 * MS - 10 * MS;
	sim::clock_ns[0] += 2500 * MS;
	sim::run_hrtimers();
	EXPECT_EQ(cpu_rq(0)->rt.rt_time, 0u);
	EXPECT_FALSE(cpu_rq(0)->rt.rt_throttled);
	EXPECT_TRUE(test_tsk_need_resched(fair));
}

// -1 ends enforcement at once, also for a queue throttled right then;
// the period timer stops at its next expiry.
TEST_F(SchedBandwidth, UnlimitedRuntimeReleasesAndStopsTimer)
{
	sim::fork_task("fair", 0);
	task_struct *h = hog(0);
	Runner r{1};
	r.run(960);
	ASSERT_TRUE(cpu_rq(0)->rt.rt_throttled);
	sysctl_sched_rt_runtime = -1;
	sched_rt_global_update();
	EXPECT_FALSE(cpu_rq(0)->rt.rt_throttled);
	EXPECT_EQ(cpu_rq(0)->rt.rt_runtime, RUNTIME_INF);
	// The root group's budget, which its cgroup files check, follows.
	EXPECT_EQ(rt_b_runtime(&init_task_group.rt_bandwidth), RUNTIME_INF);
	int before = r.ran(h);
	r.run(2000);
	EXPECT_EQ(r.ran(h) - before, 2000);
	EXPECT_FALSE(hrtimer_active(&def_rt_bandwidth.rt_period_timer));

	// Back on: a hog that was never requeued is still throttled and
	// refilled.
	sysctl_sched_rt_runtime = 950000;
	sched_rt_global_update();
	EXPECT_EQ(rt_b_runtime(&init_task_group.rt_bandwidth), 950000u * NSEC_PER_USEC);
	r.run(1000);
	EXPECT_TRUE(hrtimer_active(&def_rt_bandwidth.rt_period_timer));
	before = r.ran(h);
	r.run(1000);
	EXPECT_NEAR(r.ran(h) - before, 950, 3);
}

// A task running on another's inherited priority (it holds a lock a
// stronger one waits for) runs although its queue is throttled.
TEST_F(SchedBandwidth, BoostedTaskRunsOnThrottledQueue)
{
	sim::fork_task("fair", 0);
	hog(0);
	Runner r{1};
	r.run(960);
	ASSERT_TRUE(cpu_rq(0)->rt.rt_throttled);
	task_struct *owner = sim::fork_task("owner", 0);
	sched_param sp = {10};
	ASSERT_EQ(sched_setscheduler_nocheck(owner, SCHED_FIFO, &sp), 0);
	sim::resched();
	EXPECT_NE(current, owner);
	task_setprio(owner, 20);
	sim::resched();
	EXPECT_EQ(current, owner);
	EXPECT_TRUE(cpu_rq(0)->rt.rt_throttled);
}

// With an idle second processor the hog borrows its spare budget up to
// the whole period; a processor going down gives back what it borrowed.
TEST_F(SchedBandwidth, BorrowsFromIdleProcessorAndReturnsOnOffline)
{
	sim::boot(2);
	sim::fork_task("fair", 0);
	task_struct *h = hog(0);
	Runner r{2};
	r.run(1990);
	EXPECT_FALSE(cpu_rq(0)->rt.rt_throttled);
	EXPECT_EQ(r.ran(h), 1990);
	EXPECT_EQ(cpu_rq(0)->rt.rt_runtime, 1000 * MS);
	EXPECT_EQ(cpu_rq(1)->rt.rt_runtime, 900 * MS);

	spin_lock(&cpu_rq(0)->lock);
	__disable_runtime(cpu_rq(0));
	spin_unlock(&cpu_rq(0)->lock);
	EXPECT_EQ(cpu_rq(0)->rt.rt_runtime, RUNTIME_INF);
	EXPECT_EQ(cpu_rq(1)->rt.rt_runtime, 950 * MS);
	spin_lock(&cpu_rq(0)->lock);
	__enable_runtime(cpu_rq(0));
	spin_unlock(&cpu_rq(0)->lock);
	EXPECT_EQ(cpu_rq(0)->rt.rt_runtime, 950 * MS);
	EXPECT_EQ(cpu_rq(0)->rt.rt_time, 0u);
}

// A borrower going down after a lender settles with those still up: the
// departed lender's unlimited budget is neither lent from nor topped up.
TEST_F(SchedBandwidth, SecondOfflineSkipsDepartedProcessor)
{
	sim::boot(3);
	sim::fork_task("fair", 0);
	task_struct *h = hog(0);
	auto offline = [](int cpu) {
		spin_lock(&cpu_rq(cpu)->lock);
		__disable_runtime(cpu_rq(cpu));
		spin_unlock(&cpu_rq(cpu)->lock);
	};
	Runner r{3};
	r.run(1990);
	EXPECT_EQ(cpu_rq(1)->rt.rt_runtime, 900 * MS);
	offline(1);
	EXPECT_EQ(cpu_rq(0)->rt.rt_runtime, 950 * MS);

	// The next period's borrowing skips the departed processor.
	r.run(1000);
	EXPECT_EQ(r.ran(h), 2990);
	EXPECT_EQ(cpu_rq(1)->rt.rt_runtime, RUNTIME_INF);
	EXPECT_EQ(cpu_rq(2)->rt.rt_runtime, 900 * MS);
	offline(0);
	EXPECT_EQ(cpu_rq(0)->rt.rt_runtime, RUNTIME_INF);
	EXPECT_EQ(cpu_rq(1)->rt.rt_runtime, RUNTIME_INF);
	EXPECT_EQ(cpu_rq(2)->rt.rt_runtime, 950 * MS);
}

// The one period timer refills a throttled queue of another root domain
// (an isolated processor) than the processor it fires on.
TEST_F(SchedBandwidth, RefillReachesAnotherRootDomain)
{
	sim::boot(2);
	static root_domain own, isolated;
	cpumask_clear(&own.span);
	cpumask_set_cpu(0, &own.span);
	cpumask_clear(&isolated.span);
	cpumask_set_cpu(1, &isolated.span);
	cpu_rq(0)->rd = &own;
	cpu_rq(1)->rd = &isolated;
	sim::cpu = 1;
	task_struct *fair = sim::fork_task("fair", 0);
	// Forked from the simulation's bare idle task: a normal priority.
	fair->prio = fair->normal_prio = fair->static_prio;
	hog(1);
	sim::cpu = 1;
	for (int i = 0; i < 960; i++) {
		sim::tick(TICK);
		if (test_tsk_need_resched(current))
			sim::resched();
	}
	// Nothing to borrow from outside its domain.
	ASSERT_TRUE(cpu_rq(1)->rt.rt_throttled);
	ASSERT_EQ(current, fair);

	sim::cpu = 0;
	sim::clock_ns[0] = sim::clock_ns[1] + 100 * MS;
	sim::run_hrtimers();
	EXPECT_FALSE(cpu_rq(1)->rt.rt_throttled);
	EXPECT_TRUE(test_tsk_need_resched(fair));
	cpu_rq(0)->rd = cpu_rq(1)->rd = nullptr;
}

TEST_F(SchedBandwidth, RealTimeAverageHalvesEachHalfPeriod)
{
	struct rq *rq = cpu_rq(0);
	rq->clock = 0;
	rq->age_stamp = 0;
	rq->rt_avg = 0;
	sched_rt_avg_update(rq, 800 * MS);
	EXPECT_EQ(rq->rt_avg, 800 * MS);
	rq->clock = 1600 * MS;	/* three half periods of 500 ms */
	sched_avg_update(rq);
	EXPECT_EQ(rq->rt_avg, 100 * MS);
	EXPECT_EQ(rq->age_stamp, 1500 * MS);
}

// A group under the root with a queue and an entity on each processor.
struct Group {
	task_group tg{};
	sched_entity *se_p[NR_CPUS]{};
	cfs_rq *q_p[NR_CPUS]{};
	sched_entity se[NR_CPUS]{};
	cfs_rq q[NR_CPUS]{};

	explicit Group(unsigned long shares)
	{
		tg.se = se_p;
		tg.cfs_rq = q_p;
		tg.shares = shares;
		tg.parent = &init_task_group;
		INIT_LIST_HEAD(&tg.children);
		list_add_tail(&tg.siblings, &init_task_group.children);
		for (int c = 0; c < NR_CPUS; c++) {
			INIT_LIST_HEAD(&se[c].group_node);
			init_tg_cfs_entry(&tg, &q[c], &se[c], c, 1, nullptr);
		}
	}
	~Group() { list_del(&tg.siblings); }

	// Queues n nice-0 tasks of the group on processor c.
	void add_tasks(int c, int n)
	{
		for (int i = 0; i < n; i++) {
			sim::cpu = c;
			task_struct *p = sim::make_task("member", 0);
			p->se.cfs_rq = &q[c];
			p->se.parent = &se[c];
			spin_lock(&cpu_rq(c)->lock);
			activate_task(cpu_rq(c), p, 0);
			spin_unlock(&cpu_rq(c)->lock);
		}
		sim::cpu = 0;
	}
};

class SchedShares : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::boot(2);
		sd = {};
		cpumask_set_cpu(0, &sd.span);
		cpumask_set_cpu(1, &sd.span);
		sd.flags = SD_LOAD_BALANCE;
		parent = {};
		parent.flags = SD_LOAD_BALANCE;
		sim::clock_ns[0] = 1000 * MS;
	}
	void TearDown() override { sim::release_all(); }
	sched_domain sd, parent;
};

TEST_F(SchedShares, NothingToDoWithoutGroups)
{
	update_shares(&sd);
	EXPECT_EQ(sd.last_update, 0u);
	long wl = effective_load(&init_task_group, 0, 1024, 1024);
	EXPECT_EQ(wl, 1024);
}

// The split of a group's shares over two processors by the weight queued
// in it on each; an empty processor counts as one nice-0 task.
TEST_F(SchedShares, SharesFollowQueuedWeight)
{
	struct row {
		const char *what;
		int tasks0, tasks1;
		bool top;
		unsigned long before0, before1;
		unsigned long se0, se1, shares0, shares1, rq_weight0, rq_weight1;
	} rows[] = {
		{"top level, second processor empty", 1, 0, true, 100, 100, 1024, 1024, 1024, 0, 1024, 0},
		{"below a balancing parent, 3:1", 3, 1, false, 1024, 1024, 768, 256, 768, 256, 3072, 1024},
		{"changes within the threshold are left", 1, 1, true, 510, 514, 510, 514, 0, 0, 0, 0},
	};
	for (const row &r : rows) {
		SetUp();
		Group g(1024);
		g.add_tasks(0, r.tasks0);
		g.add_tasks(1, r.tasks1);
		for (int c = 0; c < 2; c++) {
			spin_lock(&cpu_rq(c)->lock);
			__set_se_shares(&g.se[c], c ? r.before1 : r.before0);
			spin_unlock(&cpu_rq(c)->lock);
		}
		sd.parent = r.top ? nullptr : &parent;
		update_shares(&sd);
		EXPECT_EQ(sd.last_update, 1000 * MS) << r.what;
		EXPECT_EQ(g.se[0].load.weight, r.se0) << r.what;
		EXPECT_EQ(g.se[1].load.weight, r.se1) << r.what;
		EXPECT_EQ(g.q[0].shares, r.shares0) << r.what;
		EXPECT_EQ(g.q[1].shares, r.shares1) << r.what;
		EXPECT_EQ(g.q[0].rq_weight, r.rq_weight0) << r.what;
		EXPECT_EQ(g.q[1].rq_weight, r.rq_weight1) << r.what;
		// The queued group entity carries its new weight into the run
		// queue's load.
		EXPECT_EQ(cpu_rq(0)->load.weight, r.se0) << r.what;
		TearDown();
	}
}

TEST_F(SchedShares, RateLimitedPerDomain)
{
	Group g(1024);
	g.add_tasks(0, 3);
	g.add_tasks(1, 1);
	sd.parent = &parent;
	update_shares(&sd);
	EXPECT_EQ(g.se[0].load.weight, 768u);
	g.add_tasks(1, 2);
	update_shares(&sd);
	EXPECT_EQ(g.se[0].load.weight, 768u);
	sim::clock_ns[0] += sysctl_sched_shares_ratelimit;
	update_shares(&sd);
	EXPECT_EQ(g.se[0].load.weight, 512u);
	EXPECT_EQ(g.se[1].load.weight, 512u);
}

TEST_F(SchedShares, HierarchicalAndEffectiveLoad)
{
	Group g(1024);
	g.add_tasks(0, 3);
	g.add_tasks(1, 1);
	sd.parent = &parent;
	update_shares(&sd);
	ASSERT_EQ(cpu_rq(0)->load.weight, 768u);

	update_h_load(0);
	EXPECT_EQ(cpu_rq(0)->cfs.h_load, 768u);
	EXPECT_EQ(g.q[0].h_load, 768u * 768 / 769);

	// S 1024, s 768, rw 3072 on processor 0.
	struct row {
		long wl, wg, asym, want;
	} rows[] = {
		{1024, 1024, 1, 51},   /* a nice-0 task joins the group there */
		{-1024, -1024, 1, -85}, /* one leaves */
		{0, 1024, 1, 0},       /* only the group's weight moves */
		{0, 1024, 0, -153},
	};
	unsigned saved = sysctl_sched_features;
	for (const row &r : rows) {
		if (r.asym)
			sysctl_sched_features |= 1U << __SCHED_FEAT_ASYM_EFF_LOAD;
		else
			sysctl_sched_features &= ~(1U << __SCHED_FEAT_ASYM_EFF_LOAD);
		EXPECT_EQ(effective_load(&g.tg, 0, r.wl, r.wg), r.want) << r.wl << " " << r.wg;
	}
	sysctl_sched_features = saved;
}

// Four processors: two packages of two cores, each core one processor.
// Loads are set on the run queues directly.
class SchedPlace : public ::testing::Test {
protected:
	sched_domain mc[4], top[4];
	sched_group core[4], pkg[2];

	void SetUp() override
	{
		sim::boot(4);
		for (int c = 0; c < 4; c++) {
			core[c] = {};
			cpumask_set_cpu((unsigned)c, &core[c].cpumask);
			core[c].cpu_power = 1024;
			core[c].next = &core[c ^ 1];
		}
		for (int p = 0; p < 2; p++) {
			pkg[p] = {};
			cpumask_set_cpu((unsigned)(2 * p), &pkg[p].cpumask);
			cpumask_set_cpu((unsigned)(2 * p + 1), &pkg[p].cpumask);
			pkg[p].cpu_power = 2048;
			pkg[p].next = &pkg[p ^ 1];
		}
		for (int c = 0; c < 4; c++) {
			mc[c] = {};
			mc[c].span = pkg[c / 2].cpumask;
			mc[c].groups = &core[c];
			mc[c].imbalance_pct = 125;
			mc[c].flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
				      SD_WAKE_AFFINE | SD_SHARE_PKG_RESOURCES | SD_PREFER_SIBLING;
			mc[c].parent = &top[c];
			top[c] = {};
			for (unsigned i = 0; i < 4; i++)
				cpumask_set_cpu(i, &top[c].span);
			top[c].groups = &pkg[c / 2];
			top[c].imbalance_pct = 125;
			top[c].flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
				       SD_WAKE_AFFINE | SD_PREFER_SIBLING;
			top[c].child = &mc[c];
		}
	}
	void TearDown() override
	{
		for (int c = 0; c < 4; c++)
			cpu_rq(c)->sd = nullptr;
		sim::release_all();
	}
	void attach()
	{
		for (int c = 0; c < 4; c++)
			cpu_rq(c)->sd = &mc[c];
	}
	// Processor c runs one fair task of weight w, or none (as far as
	// loads tell).
	static void load(int c, unsigned long w)
	{
		struct rq *rq = cpu_rq(c);
		rq->load.weight = w;
		for (unsigned long &l : rq->cpu_load)
			l = w;
		rq->cfs.nr_running = w ? 1 : 0;
		rq->nr_running = w ? 1 : 0;
	}
	// A sleeping task that last ran on prev, woken from processor 0 by
	// a waker that runs there.
	task_struct *sleeper(int prev)
	{
		task_struct *p = sim::make_task("sleeper", 0);
		task_thread_info(p)->cpu = (u32)prev;
		task_struct *waker = sim::make_task("waker", 0);
		sim::curr[0] = waker;
		return p;
	}
};

TEST_F(SchedPlace, ForkGoesToIdlePackage)
{
	attach();
	load(0, 2048);
	load(1, 1024);
	task_struct *p = sim::make_task("child", 0);
	int cpu = select_task_rq_fair(p, SD_BALANCE_FORK, 0);
	EXPECT_TRUE(cpu == 2 || cpu == 3) << cpu;

	// A child not allowed there stays in the busy package, on its
	// lighter processor.
	cpumask_clear(&p->cpus_allowed);
	cpumask_set_cpu(0, &p->cpus_allowed);
	cpumask_set_cpu(1, &p->cpus_allowed);
	EXPECT_EQ(select_task_rq_fair(p, SD_BALANCE_FORK, 0), 1);
}

// Local loads within half the imbalance margin keep the child in its
// package; a level with room left (prefer-local) is not looked past.
TEST_F(SchedPlace, ForkStaysWithinMarginOrRoom)
{
	struct row {
		const char *what;
		unsigned long l0, l1, l2, l3;
		bool prefer_local;
		int want;
	} rows[] = {
		{"packages equal: the idle sibling", 1024, 0, 1024, 0, false, 1},
		{"other package lighter but within the margin", 1024, 0, 960, 0, false, 1},
		{"other package idle: its last idle processor", 1024, 0, 0, 0, false, 3},
		{"prefer-local with room at the top", 1024, 0, 0, 0, true, 1},
		{"everything idle", 0, 0, 0, 0, false, 3},
	};
	for (const row &r : rows) {
		SetUp();
		attach();
		if (r.prefer_local)
			for (auto &d : top)
				d.flags |= SD_PREFER_LOCAL;
		load(0, r.l0);
		load(1, r.l1);
		load(2, r.l2);
		load(3, r.l3);
		task_struct *p = sim::make_task("child", 0);
		EXPECT_EQ(select_task_rq_fair(p, SD_BALANCE_FORK, 0), r.want) << r.what;
		TearDown();
	}
}

TEST_F(SchedPlace, WakeAffineDecisions)
{
	struct row {
		const char *what;
		int prev;
		unsigned long l0, l1, l2, l3;
		int wake_flags;
		bool affine_feature, core_prefers_sibling;
		int want;
	} rows[] = {
		{"synchronous, no idle processor in the package: the waker's", 1, 1, 1, 1, 1, WF_SYNC, true, true, 0},
		{"not synchronous, busy both: stays where it ran", 1, 1, 1, 1, 1, 0, true, true, 1},
		{"previous processor idle, other core: goes back there", 2, 1, 1, 0, 1, 0, true, false, 2},
		{"synchronous: the waker's idle sibling", 0, 1, 0, 1, 1, WF_SYNC, true, true, 1},
		{"not balanced: the idle sibling is not taken", 0, 1, 0, 1, 1, 0, true, true, 0},
		{"wake-affine off: previous processor", 1, 1, 1, 1, 1, WF_SYNC, false, true, 1},
	};
	unsigned saved = sysctl_sched_features;
	for (const row &r : rows) {
		SetUp();
		if (!r.core_prefers_sibling)
			for (auto &d : mc)
				d.flags &= ~SD_PREFER_SIBLING;
		attach();
		load(0, r.l0 * 1024);
		load(1, r.l1 * 1024);
		load(2, r.l2 * 1024);
		load(3, r.l3 * 1024);
		if (r.affine_feature)
			sysctl_sched_features |= 1U << __SCHED_FEAT_AFFINE_WAKEUPS;
		else
			sysctl_sched_features &= ~(1U << __SCHED_FEAT_AFFINE_WAKEUPS);
		task_struct *p = sleeper(r.prev);
		EXPECT_EQ(select_task_rq_fair(p, SD_BALANCE_WAKE, r.wake_flags), r.want) << r.what;
		sysctl_sched_features = saved;
		TearDown();
	}
}

// Without domains nothing moves: a wake-up stays, a fork comes here.
TEST_F(SchedPlace, NoDomainsNoMoves)
{
	load(0, 1024);
	task_struct *p = sleeper(3);
	EXPECT_EQ(select_task_rq_fair(p, SD_BALANCE_WAKE, WF_SYNC), 3);
	EXPECT_EQ(select_task_rq_fair(p, SD_BALANCE_FORK, 0), 0);
}

}  // namespace
