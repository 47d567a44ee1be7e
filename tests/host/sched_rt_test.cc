// The real-time class and the policy calls over simulated run queues:
// pick order, FIFO and round-robin, the priority map, overload
// accounting, and the checks of a policy change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_support.h"

#include "sched_env.h"
#include "vorix/errno.h"
#include "vorix/syscalls.h"

// The policy calls this test plays; sched_env.cc answers the rest.
extern "C" {
static bool g_cap_sys_nice = true;
int capable(int) { return g_cap_sys_nice; }
static int g_getscheduler_verdict;
int security_task_getscheduler(task_struct *) { return g_getscheduler_verdict; }
int set_cpus_allowed_ptr(task_struct *, const cpumask *) { return 0; }
static int g_adjust_pi_calls;
static task_struct *g_adjust_pi_task;
void rt_mutex_adjust_pi(task_struct *t)
{
	g_adjust_pi_calls++;
	g_adjust_pi_task = t;
}
int sched_policy_check(int policy, int old_policy, unsigned int prio, unsigned int old_prio,
		       unsigned long rlim_rtprio, bool reset_on_fork, bool old_reset_on_fork, bool same_owner,
		       bool has_cap_sys_nice);
}

namespace {

constexpr u64 TICK = 999848;

class SchedRt : public ::testing::Test {
protected:
	void SetUp() override { sim::boot(1); }
	void TearDown() override { sim::release_all(); }

	static task_struct *rt(const char *name, int policy, int prio)
	{
		task_struct *p = sim::fork_task(name, 0);
		sched_param sp = {prio};
		EXPECT_EQ(sched_setscheduler_nocheck(p, policy, &sp), 0);
		return p;
	}
};

TEST_F(SchedRt, PriorityMapVectors)
{
	struct row {
		int prio, vec;
	} rows[] = {{-1, -1}, {140, 0}, {139, 1}, {120, 1}, {100, 1}, {99, 2}, {49, 52}, {0, 101}};
	for (const row &r : rows)
		EXPECT_EQ(cpupri_convert(r.prio), r.vec) << r.prio;
}

// cpupri_find for a task of priority 50 offers only processors that run
// something weaker, and of those the weakest level.
TEST_F(SchedRt, PriorityMapFindsWeakestAllowed)
{
	static struct cpupri cp;
	cpupri_init(&cp);
	cpupri_set(&cp, 0, MAX_PRIO);	/* idle */
	cpupri_set(&cp, 1, 30);		/* stronger than 50 */
	cpupri_set(&cp, 2, 70);		/* weaker real-time */
	cpupri_set(&cp, 3, 120);	/* normal */
	task_struct t{};
	t.prio = 50;
	cpumask_setall(&t.cpus_allowed);
	cpumask_t m;
	ASSERT_EQ(cpupri_find(&cp, &t, &m), 1);
	EXPECT_TRUE(cpumask_test_cpu(0, &m));
	EXPECT_EQ(cpumask_weight(&m), 1u);

	cpumask_clear_cpu(0, &t.cpus_allowed);
	ASSERT_EQ(cpupri_find(&cp, &t, &m), 1);
	EXPECT_TRUE(cpumask_test_cpu(3, &m));
	cpumask_clear_cpu(3, &t.cpus_allowed);
	ASSERT_EQ(cpupri_find(&cp, &t, &m), 1);
	EXPECT_TRUE(cpumask_test_cpu(2, &m));
	EXPECT_FALSE(cpumask_test_cpu(1, &m));
	cpumask_clear_cpu(2, &t.cpus_allowed);
	EXPECT_EQ(cpupri_find(&cp, &t, &m), 0);

	// Moving a processor leaves no trace in its old vector.
	cpupri_set(&cp, 2, 10);
	EXPECT_EQ(cp.pri_to_cpu[cpupri_convert(70)].count, 0);
	EXPECT_EQ(cp.cpu_to_pri[2], cpupri_convert(10));
}

TEST_F(SchedRt, StrongestRunsFirst)
{
	task_struct *fair = sim::fork_task("fair", -20);
	task_struct *low = rt("fifo10", SCHED_FIFO, 10);
	task_struct *high = rt("fifo50", SCHED_FIFO, 50);
	EXPECT_EQ(high->prio, 49);
	EXPECT_EQ(high->sched_class, &rt_sched_class);
	sim::resched();
	EXPECT_EQ(current, high);
	EXPECT_EQ(cpu_rq(0)->rt.highest_prio_curr, 49);

	// Blocking hands the processor to the next real-time task, then to
	// the fair one.
	high->state = TASK_INTERRUPTIBLE;
	sim::resched();
	EXPECT_EQ(current, low);
	low->state = TASK_INTERRUPTIBLE;
	sim::resched();
	EXPECT_NE(current, low);
	EXPECT_NE(current->sched_class, &rt_sched_class);
	EXPECT_EQ(cpu_rq(0)->rt.rt_nr_running, 0u);
	EXPECT_EQ(cpu_rq(0)->rt.highest_prio_curr, MAX_RT_PRIO);
	(void)fair;
}

TEST_F(SchedRt, FifoRunsUntilItYields)
{
	task_struct *a = rt("a", SCHED_FIFO, 20);
	task_struct *b = rt("b", SCHED_FIFO, 20);
	sim::resched();
	task_struct *first = current;
	for (int i = 0; i < 300; i++)
		sim::tick(TICK);
	sim::resched();
	EXPECT_EQ(current, first);
	rt_sched_class.yield_task(cpu_rq(0));
	sim::resched();
	EXPECT_EQ(current, first == a ? b : a);
}

// A real-time task calling yield() is reported, once per boot; a normal
// task's yield is not.
TEST_F(SchedRt, RealTimeYieldIsReportedOnce)
{
	task_struct *fair = sim::fork_task("fair", 0);
	sim::resched();
	ASSERT_EQ(current, fair);
	host_log_take();
	yield();
	EXPECT_EQ(host_log_take(), "");

	task_struct *a = rt("a", SCHED_FIFO, 20);
	sim::resched();
	ASSERT_EQ(current, a);
	yield();
	EXPECT_EQ(host_log_take(), "<3>BUG: a:" + std::to_string(a->pid) + " RT task yield()-ing!\n<dump_stack>\n");
	sim::resched();
	ASSERT_EQ(current, a);
	yield();
	EXPECT_EQ(host_log_take(), "");
}

TEST_F(SchedRt, RoundRobinRotatesEvery100Ticks)
{
	task_struct *a = rt("a", SCHED_RR, 20);
	task_struct *b = rt("b", SCHED_RR, 20);
	sim::resched();
	task_struct *first = current;
	task_struct *second = first == a ? b : a;
	for (int i = 0; i < 99; i++) {
		sim::tick(TICK);
		if (need_resched())
			sim::resched();
	}
	EXPECT_EQ(current, first);
	sim::tick(TICK);
	ASSERT_TRUE(need_resched());
	sim::resched();
	EXPECT_EQ(current, second);
	EXPECT_EQ(first->rt.time_slice, 100u);
	EXPECT_EQ(rt_sched_class.get_rr_interval(a), 100u);

	// A lone round-robin task keeps running: nothing to rotate with.
	second->state = TASK_INTERRUPTIBLE;
	sim::resched();
	for (int i = 0; i < 150; i++)
		sim::tick(TICK);
	EXPECT_FALSE(need_resched());
}

// Two queued real-time tasks that may run elsewhere overload the queue.
TEST_F(SchedRt, OverloadNeedsTwoMovableTasks)
{
	sim::boot(2);
	task_struct *a = rt("a", SCHED_FIFO, 5);
	EXPECT_EQ(cpu_rq(0)->rt.overloaded, 0);
	task_struct *b = rt("b", SCHED_FIFO, 6);
	EXPECT_EQ(cpu_rq(0)->rt.overloaded, 1);
	EXPECT_TRUE(cpumask_test_cpu(0, &def_root_domain.rto_mask));
	// One movable task among two still overloads; none does not.
	cpumask_t one;
	cpumask_clear(&one);
	cpumask_set_cpu(0, &one);
	rt_sched_class.set_cpus_allowed(a, &one);
	EXPECT_EQ(cpu_rq(0)->rt.rt_nr_migratory, 1u);
	EXPECT_EQ(cpu_rq(0)->rt.overloaded, 1);
	rt_sched_class.set_cpus_allowed(b, &one);
	EXPECT_EQ(cpu_rq(0)->rt.rt_nr_migratory, 0u);
	EXPECT_EQ(cpu_rq(0)->rt.overloaded, 0);
	EXPECT_FALSE(cpumask_test_cpu(0, &def_root_domain.rto_mask));
}

// A processor taken offline while overloaded leaves the overload mask and
// count and the priority map once: the tasks that then leave its queue
// (or join it) change neither, and coming back online restores both.
TEST_F(SchedRt, OfflineQueueStaysOutOfOverloadAndMap)
{
	sim::boot(2);
	sim::cpu = 1;
	task_struct *a = rt("a", SCHED_FIFO, 50);
	task_struct *b = rt("b", SCHED_FIFO, 40);
	sim::cpu = 0;
	struct rq *rq1 = cpu_rq(1);
	ASSERT_EQ(task_cpu(a), 1);
	ASSERT_EQ(task_cpu(b), 1);
	ASSERT_EQ(rq1->rt.overloaded, 1);
	ASSERT_EQ(atomic_read(&def_root_domain.rto_count), 1);
	cpupri &map = def_root_domain.cpupri;
	ASSERT_EQ(map.cpu_to_pri[1], cpupri_convert(a->prio));

	spin_lock(&rq1->lock);
	set_rq_offline(rq1);
	EXPECT_EQ(atomic_read(&def_root_domain.rto_count), 0);
	EXPECT_EQ(map.cpu_to_pri[1], CPUPRI_INVALID);
	// The strongest leaves (the map would follow b), then the queue is no
	// longer overloaded; then it is again.
	deactivate_task(rq1, a, 0);
	EXPECT_EQ(rq1->rt.overloaded, 0);
	EXPECT_EQ(atomic_read(&def_root_domain.rto_count), 0);
	EXPECT_FALSE(cpumask_test_cpu(1, &def_root_domain.rto_mask));
	EXPECT_EQ(map.cpu_to_pri[1], CPUPRI_INVALID);
	activate_task(rq1, a, 0);
	EXPECT_EQ(rq1->rt.overloaded, 1);
	EXPECT_EQ(atomic_read(&def_root_domain.rto_count), 0);
	EXPECT_FALSE(cpumask_test_cpu(1, &def_root_domain.rto_mask));
	EXPECT_EQ(map.cpu_to_pri[1], CPUPRI_INVALID);

	set_rq_online(rq1);
	spin_unlock(&rq1->lock);
	EXPECT_EQ(atomic_read(&def_root_domain.rto_count), 1);
	EXPECT_TRUE(cpumask_test_cpu(1, &def_root_domain.rto_mask));
	EXPECT_EQ(map.cpu_to_pri[1], cpupri_convert(a->prio));
}

// A running real-time task made weaker on its way to sleep (state 0x4,
// still queued) goes back to the head of its new list, and its sleep is
// counted once in the load.
TEST_F(SchedRt, WeakerRunningTaskOnItsWayToSleepCountsOnce)
{
	task_struct *a = rt("a", SCHED_FIFO, 50);
	task_struct *b = rt("b", SCHED_FIFO, 40);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	unsigned long running = cpu_rq(0)->nr_running;
	a->state = TASK_UNINTERRUPTIBLE;
	sched_param sp = {40};
	ASSERT_EQ(sched_setscheduler_nocheck(a, SCHED_FIFO, &sp), 0);
	EXPECT_EQ(cpu_rq(0)->nr_uninterruptible, 0UL);
	EXPECT_EQ(cpu_rq(0)->nr_running, running);
	ASSERT_EQ(a->prio, b->prio);
	EXPECT_EQ(cpu_rq(0)->rt.active.queue[a->prio].next, &a->rt.run_list);
	sim::resched();
	EXPECT_EQ(sim::curr[0], b);
	EXPECT_EQ(cpu_rq(0)->nr_uninterruptible, 1UL);
}

// The second priority, which pulls from other processors compare with,
// is that of the strongest queued task that could move: never the one
// running.
TEST_F(SchedRt, SecondPriorityLeavesOutTheRunningTask)
{
	task_struct *a = rt("a", SCHED_FIFO, 50);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	EXPECT_EQ(cpu_rq(0)->rt.highest_prio_next, MAX_RT_PRIO);
	task_struct *b = rt("b", SCHED_FIFO, 20);
	ASSERT_GT(b->rt.nr_cpus_allowed, 1);
	EXPECT_EQ(cpu_rq(0)->rt.highest_prio_curr, a->prio);
	EXPECT_EQ(cpu_rq(0)->rt.highest_prio_next, b->prio);
}

// A processor leaving real-time work for something weaker first pulls a
// queued real-time task that waits behind a stronger one elsewhere.
TEST_F(SchedRt, SwitchToWeakerPullsQueuedTask)
{
	sim::boot(2);
	task_struct *c = rt("c", SCHED_FIFO, 90);
	sim::resched();
	ASSERT_EQ(sim::curr[0], c);
	sim::cpu = 1;
	task_struct *a = rt("a", SCHED_FIFO, 50);
	task_struct *b = rt("b", SCHED_FIFO, 40);
	sim::resched();
	ASSERT_EQ(sim::curr[1], a);
	ASSERT_EQ(task_cpu(b), 1);
	ASSERT_EQ(cpu_rq(1)->rt.overloaded, 1);

	sim::cpu = 0;
	c->state = TASK_INTERRUPTIBLE;
	sim::resched();
	EXPECT_EQ(task_cpu(b), 0);
	EXPECT_EQ(sim::curr[0], b);
}

// A queued real-time task that may move is pushed, when its processor
// schedules, to a processor it would preempt there; never to one whose
// task is as strong or stronger.
TEST_F(SchedRt, PushGoesOnlyWhereTheTaskWouldRun)
{
	struct row {
		const char *what;
		int there;	// the real-time priority running on processor 1, 0 for none
		int want_cpu;
	} rows[] = {
		{"idle there: pushed", 0, 1},
		{"weaker there: pushed", 20, 1},
		{"as strong there: stays", 40, 0},
		{"stronger there: stays", 60, 0},
	};
	for (const row &r : rows) {
		sim::boot(2);
		sim::cpu = 1;
		if (r.there) {
			task_struct *h = rt("h", SCHED_FIFO, r.there);
			sim::resched();
			ASSERT_EQ(sim::curr[1], h) << r.what;
		}
		sim::cpu = 0;
		task_struct *a = rt("a", SCHED_FIFO, 50);
		sim::resched();
		ASSERT_EQ(sim::curr[0], a) << r.what;
		// b comes tied to processor 0, then may go anywhere.
		task_struct *b = sim::make_task("b", 0);
		sched_fork(b, 0);
		cpumask_clear(&b->cpus_allowed);
		cpumask_set_cpu(0, &b->cpus_allowed);
		wake_up_new_task(b, 0);
		sched_param sp = {40};
		ASSERT_EQ(sched_setscheduler_nocheck(b, SCHED_FIFO, &sp), 0) << r.what;
		ASSERT_EQ(task_cpu(b), 0) << r.what;
		cpumask_t both;
		cpumask_clear(&both);
		cpumask_set_cpu(0, &both);
		cpumask_set_cpu(1, &both);
		rt_sched_class.set_cpus_allowed(b, &both);
		sim::resched();
		EXPECT_EQ(task_cpu(b), r.want_cpu) << r.what;
		EXPECT_EQ(sim::curr[0], a) << r.what;
	}
}

// A real-time task asleep in state 0x4 counts until it is queued again,
// even when it wakes on another processor.
TEST_F(SchedRt, UninterruptibleCountFollowsSleepAndWakeup)
{
	sim::boot(2);
	task_struct *a = rt("a", SCHED_FIFO, 5);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	EXPECT_EQ(rt_nr_running(), 1UL);
	a->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	EXPECT_EQ(rt_nr_running(), 0UL);
	EXPECT_EQ(rt_nr_uninterruptible(), 1UL);
	EXPECT_EQ(rt_nr_uninterruptible_cpu(0), 1UL);

	cpumask_clear(&a->cpus_allowed);
	cpumask_set_cpu(1, &a->cpus_allowed);
	a->rt.nr_cpus_allowed = 1;
	EXPECT_EQ(wake_up_process(a), 1);
	ASSERT_EQ(task_cpu(a), 1);
	EXPECT_EQ(rt_nr_running(), 1UL);
	EXPECT_EQ(rt_nr_running_cpu(1), 1UL);
	EXPECT_EQ(rt_nr_uninterruptible(), 0UL);
}

// A real-time task woken from processor 0 after sleeping on 1: it leaves
// 1 for the weakest processor it may use only while 1 runs a real-time
// task, and otherwise goes to the waker's processor if allowed there.
TEST_F(SchedRt, WakePlacementFollowsTheRunningTaskOfItsQueue)
{
	struct row {
		const char *what;
		bool holder_rt;
		std::vector<unsigned> allowed;
		int want;
	} rows[] = {
		{"real-time task runs there: off to the idle processor", true, {1, 2}, 2},
		{"only idle there, waker not allowed: stays", false, {1, 2}, 1},
		{"only idle there, waker allowed: the waker's", false, {0, 1, 2}, 0},
	};
	for (const row &r : rows) {
		sim::boot(3);
		sim::cpu = 1;
		task_struct *p = rt("p", SCHED_FIFO, 20);
		sim::resched();
		ASSERT_EQ(sim::curr[1], p) << r.what;
		p->state = TASK_INTERRUPTIBLE;
		sim::resched();
		if (r.holder_rt) {
			task_struct *holder = rt("holder", SCHED_FIFO, 50);
			sim::resched();
			ASSERT_EQ(sim::curr[1], holder) << r.what;
		}
		cpumask_clear(&p->cpus_allowed);
		for (unsigned c : r.allowed)
			cpumask_set_cpu(c, &p->cpus_allowed);
		p->rt.nr_cpus_allowed = (int)r.allowed.size();
		// The class's own choice: a push after the wake-up would hide it.
		sim::cpu = 0;
		EXPECT_EQ(rt_sched_class.select_task_rq(p, SD_BALANCE_WAKE, 0), r.want) << r.what;
	}
}

TEST_F(SchedRt, PolicyChangesBackToFair)
{
	task_struct *p = rt("p", SCHED_RR, 30);
	sched_param sp = {0};
	ASSERT_EQ(sched_setscheduler_nocheck(p, SCHED_NORMAL, &sp), 0);
	EXPECT_EQ(p->sched_class, &fair_sched_class);
	EXPECT_EQ(p->prio, p->static_prio);
	EXPECT_EQ(cpu_rq(0)->rt.rt_nr_running, 0u);
	// Reset-on-fork is carried with the policy.
	sp.sched_priority = 3;
	ASSERT_EQ(sched_setscheduler_nocheck(p, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp), 0);
	EXPECT_TRUE(p->sched_reset_on_fork);
	EXPECT_EQ(p->prio, 96);
}

// A running task made fair is the fair queue's running entity from then
// on: the time it runs is charged to it.
TEST_F(SchedRt, RunningTaskMadeFairIsChargedAsItRuns)
{
	task_struct *p = rt("p", SCHED_FIFO, 10);
	sim::resched();
	ASSERT_EQ(sim::curr[0], p);
	sched_param sp = {0};
	ASSERT_EQ(sched_setscheduler_nocheck(p, SCHED_NORMAL, &sp), 0);
	EXPECT_EQ(cpu_rq(0)->cfs.curr, &p->se);
	u64 before = p->se.sum_exec_runtime;
	sim::tick(TICK);
	EXPECT_EQ(p->se.sum_exec_runtime, before + TICK);
}

TEST_F(SchedRt, ParameterChecks)
{
	task_struct *p = sim::fork_task("p", 0);
	struct row {
		int policy, prio, result;
	} rows[] = {
		{SCHED_FIFO, 0, -EINVAL}, {SCHED_NORMAL, 1, -EINVAL}, {SCHED_RR, 100, -EINVAL}, {4, 0, -EINVAL},
		{SCHED_BATCH, 0, 0},      {SCHED_IDLE, 0, 0},         {SCHED_FIFO, 99, 0},      {SCHED_RR, 1, 0},
	};
	for (const row &r : rows) {
		sched_param sp = {r.prio};
		EXPECT_EQ(sched_setscheduler_nocheck(p, r.policy, &sp), r.result) << r.policy << "/" << r.prio;
	}
}

// An unprivileged caller's policy changes.
TEST_F(SchedRt, UnprivilegedPolicyRules)
{
	struct row {
		const char *what;
		int policy, old_policy;
		unsigned prio, old_prio;
		unsigned long rtprio_limit;
		bool reset, old_reset, same_owner;
		int result;
	} rows[] = {
		{"FIFO within the limit", SCHED_FIFO, SCHED_NORMAL, 10, 0, 10, false, false, true, 0},
		{"FIFO above the limit", SCHED_FIFO, SCHED_NORMAL, 11, 0, 10, false, false, true, -EPERM},
		{"FIFO with no limit", SCHED_FIFO, SCHED_NORMAL, 1, 0, 0, false, false, true, -EPERM},
		{"lowering an own FIFO task", SCHED_FIFO, SCHED_FIFO, 5, 20, 0, false, false, true, 0},
		{"leaving idle", SCHED_NORMAL, SCHED_IDLE, 0, 0, 0, false, false, true, -EPERM},
		{"another user's task", SCHED_BATCH, SCHED_NORMAL, 0, 0, 0, false, false, false, -EPERM},
		{"clearing reset-on-fork", SCHED_NORMAL, SCHED_NORMAL, 0, 0, 0, false, true, true, -EPERM},
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_policy_check(r.policy, r.old_policy, r.prio, r.old_prio, r.rtprio_limit, r.reset,
					     r.old_reset, r.same_owner, false),
			  r.result)
			<< r.what;
	EXPECT_EQ(sched_policy_check(SCHED_FIFO, SCHED_NORMAL, 99, 0, 0, false, false, false, true), 0);
}

// The affinity read is the allowed set cut to the processors online; the
// call stores one word and refuses lengths that are not whole words.
TEST_F(SchedRt, AffinityReadIsAllowedOnlineSet)
{
	sim::boot(2);
	cpumask_clear(&current->cpus_allowed);
	cpumask_set_cpu(1, &current->cpus_allowed);
	cpumask_set_cpu(3, &current->cpus_allowed);
	struct row {
		pid_t pid;
		unsigned len;
		int verdict;
		long result;
	} rows[] = {
		{0, 8, 0, 8},	    {0, 16, 0, 8},	  {0, 0, 0, -EINVAL},	{0, 4, 0, -EINVAL},
		{0, 12, 0, -EINVAL}, {42, 8, 0, -ESRCH}, {0, 8, -EACCES, -EACCES},
	};
	for (const row &r : rows) {
		unsigned long words[2] = {~0UL, ~0UL};
		g_getscheduler_verdict = r.verdict;
		EXPECT_EQ(sys_sched_getaffinity(r.pid, r.len, words), r.result) << r.pid << "/" << r.len;
		EXPECT_EQ(words[0], r.result > 0 ? 0x2UL : ~0UL) << r.pid << "/" << r.len;
		EXPECT_EQ(words[1], ~0UL) << r.pid << "/" << r.len;
	}
	g_getscheduler_verdict = 0;
}

TEST_F(SchedRt, NiceOfRealTimeTaskOnlyRemembered)
{
	task_struct *f = sim::fork_task("f", 0);
	set_user_nice(f, 10);
	EXPECT_EQ(TASK_NICE(f), 10);
	EXPECT_EQ(f->prio, NICE_TO_PRIO(10));
	EXPECT_EQ(f->se.load.weight, 110u);
	task_struct *r = rt("r", SCHED_FIFO, 1);
	set_user_nice(r, 5);
	EXPECT_EQ(TASK_NICE(r), 5);
	EXPECT_EQ(r->prio, 98);
	set_user_nice(f, 20);	/* outside the range: ignored */
	EXPECT_EQ(TASK_NICE(f), 10);
}

// A policy change reaches the owners of the rt-mutexes the task waits
// on, so that they run at its new priority; a refused one does not.
TEST_F(SchedRt, PolicyChangeAdjustsPriorityInheritance)
{
	task_struct *p = sim::fork_task("waiter", 0);
	g_adjust_pi_calls = 0;
	g_adjust_pi_task = nullptr;
	sched_param sp = {10};
	EXPECT_EQ(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp), 0);
	EXPECT_EQ(g_adjust_pi_calls, 1);
	EXPECT_EQ(g_adjust_pi_task, p);
	sp.sched_priority = 200;
	EXPECT_EQ(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp), -EINVAL);
	EXPECT_EQ(g_adjust_pi_calls, 1);
}

}  // namespace
