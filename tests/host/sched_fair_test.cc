// The schedule core and the fair class over simulated run queues: load
// weights, slices, wake-up preemption, placement of new and waking tasks,
// tick preemption, the switch core's edge cases, wake-ups, and the CPU
// time and load accounting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "sched_env.h"
#include "asm/ptrace.h"
#include "asm/stacktrace.h"
#include "vorix/jiffies.h"
#include "vorix/console.h"
#include "vorix/init.h"
#include "vorix/kernel_stat.h"
#include "vorix/profile.h"
#include "vorix/sched_text.h"
#include "vorix/signal.h"

// The processes here have one more thread, stopped, that has run 5 ms.
static constexpr u64 SIBLING_NS = 5000000;
extern "C" void thread_group_cputime(task_struct *tsk, task_cputime *times)
{
	times->utime = tsk->utime;
	times->stime = tsk->stime;
	times->sum_exec_runtime = tsk->se.sum_exec_runtime + SIBLING_NS;
}

// A lock text range and a frame chain for get_parent_ip to walk.
static constexpr unsigned long LOCK_LO = 0x1000, LOCK_HI = 0x2000;
struct chain_entry {
	unsigned long addr;
	int reliable;
};
static std::vector<chain_entry> chain;
extern "C" int in_lock_functions(unsigned long addr) { return addr >= LOCK_LO && addr < LOCK_HI; }
extern "C" void dump_trace(task_struct *, regs_frame *, unsigned long *, unsigned long, const stacktrace_ops *ops,
			   void *data)
{
	for (const chain_entry &e : chain)
		ops->address(data, e.addr, e.reliable);
}

// Schedule-profiling hits, counted while a test selects that kind.
static int sched_profile_hits;
extern "C" void profile_hits(int type, void *, unsigned int nr_hits)
{
	if (type == PROFILE_KIND_SCHED)
		sched_profile_hits += (int)nr_hits;
}

// What preempt notifiers saw at the switches, in order.
static std::vector<std::string> notes;
static spinlock_t *watched_lock;
static std::string switch_note(task_struct *next)
{
	std::string n = std::string(" ") + next->comm + " iowait " + std::to_string(atomic_read(&cpu_rq(0)->nr_iowait));
	if (watched_lock)
		n += spin_is_locked(watched_lock) ? " locked" : " free";
	return n;
}
static void first_out(preempt_notifier *, task_struct *next) { notes.push_back("out first" + switch_note(next)); }
static void second_out(preempt_notifier *, task_struct *next) { notes.push_back("out second" + switch_note(next)); }
static void first_in(preempt_notifier *, int cpu)
{
	notes.push_back("in first " + std::to_string(cpu) + (irqs_disabled() ? " irqs off" : " irqs on"));
}
static void second_in(preempt_notifier *, int cpu)
{
	notes.push_back("in second " + std::to_string(cpu) + (irqs_disabled() ? " irqs off" : " irqs on"));
}
static preempt_ops first_ops = {first_in, first_out}, second_ops = {second_in, second_out};

namespace {

constexpr u64 MS = 1000000;

class Sched : public ::testing::Test {
protected:
	void SetUp() override { sim::boot(1); }
	void TearDown() override { sim::release_all(); }
	struct rq *rq0() { return cpu_rq(0); }
};

TEST_F(Sched, WeightsPerNiceAndPolicy)
{
	const struct {
		int nice;
		unsigned policy;
		unsigned long weight, inv;
	} cases[] = {
		{-20, SCHED_NORMAL, 88761, 48388}, {-1, SCHED_NORMAL, 1277, 3363326},
		{0, SCHED_NORMAL, 1024, 4194304},  {1, SCHED_NORMAL, 820, 5237765},
		{19, SCHED_NORMAL, 15, 286331153}, {5, SCHED_BATCH, 335, 12820798},
		{0, SCHED_FIFO, 177522, 24194},    {10, SCHED_RR, 177522, 24194},
		{0, SCHED_IDLE, 3, 1431655765},
	};
	for (auto &c : cases) {
		task_struct *p = sim::make_task("w", c.nice, c.policy);
		EXPECT_EQ(p->se.load.weight, c.weight) << c.nice << "/" << c.policy;
		EXPECT_EQ(p->se.load.inv_weight, c.inv) << c.nice << "/" << c.policy;
	}
	// Each nice step is about 1.25.
	for (int i = 0; i < 39; i++) {
		double r = (double)prio_to_weight[i] / prio_to_weight[i + 1];
		EXPECT_NEAR(r, 1.25, 0.06) << i;
	}
}

TEST_F(Sched, VirtualTimeConversion)
{
	// With the exact inverse both multiplication paths are exact.
	for (u64 delta : {10 * MS, 9 * 1000 * MS}) {
		for (int nice : {-20, 0, 19}) {
			load_weight lw = {(unsigned long)prio_to_weight[nice + 20], prio_to_wmult[nice + 20]};
			double want = (double)delta * 1024 / lw.weight;
			EXPECT_NEAR((double)calc_delta_mine(delta, NICE_0_LOAD, &lw), want, want * 2e-5 + 1)
				<< delta << " " << nice;
		}
	}
	// A missing inverse is computed once and kept: about 2^32 / weight.
	for (unsigned long w : {15UL, 1024UL, 3121UL, 88761UL, 2000000UL}) {
		load_weight lw = {w, 0};
		u64 got = calc_delta_mine(10 * MS, NICE_0_LOAD, &lw);
		double want = 10.0 * MS * 1024 / w;
		EXPECT_NEAR((double)got, want, want * 0.07) << w;
		EXPECT_NEAR((double)lw.inv_weight, 4294967296.0 / w, 4294967296.0 / w * 0.07) << w;
		EXPECT_EQ(calc_delta_mine(10 * MS, NICE_0_LOAD, &lw), got);
	}
	load_weight huge = {1UL << 33, 0};
	(void)calc_delta_mine(MS, 1, &huge);
	EXPECT_EQ(huge.inv_weight, 1UL);
}

TEST_F(Sched, GranularitiesScaleWithProcessors)
{
	const struct {
		unsigned cpus;
		unsigned latency_ms, min_gran_ms, wakeup_gran_ms;
	} cases[] = {{1, 100, 20, 5}, {2, 200, 40, 10}, {3, 200, 40, 10},
		     {4, 300, 60, 15}, {7, 300, 60, 15}, {8, 400, 80, 20}};
	for (auto &c : cases) {
		sim::online = c.cpus;
		update_sysctl();
		EXPECT_EQ(sysctl_sched_latency, c.latency_ms * MS) << c.cpus;
		EXPECT_EQ(sysctl_sched_min_granularity, c.min_gran_ms * MS) << c.cpus;
		EXPECT_EQ(sysctl_sched_wakeup_granularity, c.wakeup_gran_ms * MS) << c.cpus;
	}
	// A written value stays until the next rescaling overwrites it.
	EXPECT_EQ(sched_nr_latency_handler(1, &sysctl_sched_latency, 50000), -EINVAL);
	EXPECT_EQ(sched_nr_latency_handler(1, &sysctl_sched_latency, 150 * MS), 0);
	EXPECT_EQ(sysctl_sched_latency, 150 * MS);
	EXPECT_EQ(sched_nr_latency, 2U);
	update_sysctl();
	EXPECT_EQ(sysctl_sched_latency, 400 * MS);
}

TEST_F(Sched, SliceIsShareOfPeriod)
{
	sim::online = 8;
	update_sysctl();
	task_struct *t[6];
	for (int i = 0; i < 2; i++)
		t[i] = sim::fork_task("s", 0);
	EXPECT_NEAR((double)sched_slice(&rq0()->cfs, &t[0]->se), 200.0 * MS, 0.001 * 200 * MS);
	for (int i = 2; i < 6; i++)
		t[i] = sim::fork_task("s", 0);
	// Beyond sched_nr_latency tasks the period stretches to n x 80 ms.
	EXPECT_NEAR((double)sched_slice(&rq0()->cfs, &t[0]->se), 80.0 * MS, 0.001 * 80 * MS);

	// A heavier task gets the larger share.
	sim::boot(1);
	task_struct *a = sim::fork_task("a", 0), *b = sim::fork_task("b", -5);
	u64 sa = sched_slice(&rq0()->cfs, &a->se), sb = sched_slice(&rq0()->cfs, &b->se);
	EXPECT_NEAR((double)(sa + sb), 100.0 * MS, 0.001 * 100 * MS);
	EXPECT_NEAR((double)sb / sa, 3121.0 / 1024, 0.01);
}

// Entities outside any run queue, compared directly.
TEST_F(Sched, WakeupPreemptionGranularity)
{
	cfs_rq q{};
	init_cfs_rq(&q, rq0());
	const struct {
		s64 lead_ms_x10;	/* curr vruntime minus woken vruntime, 0.1 ms */
		int woken_nice, curr_nice;
		bool asym;
		int want;
	} cases[] = {
		{-10, 0, 0, true, -1},   /* woken is not behind */
		{0, 0, 0, true, -1},
		{40, 0, 0, true, 0},     /* within 5 ms */
		{60, 0, 0, true, 1},
		{60, 19, 0, true, 0},    /* light woken task: granularity in its units */
		{60, 19, 0, false, 1},   /* without asymmetry: the current task's units */
		{3500, 19, 0, true, 1},
		{10, -20, 0, true, 1},   /* heavy woken task needs only a small lead */
	};
	for (auto &c : cases) {
		task_struct *curr = sim::make_task("c", c.curr_nice), *woken = sim::make_task("w", c.woken_nice);
		curr->se.cfs_rq = woken->se.cfs_rq = &q;
		curr->se.vruntime = 1000 * MS;
		woken->se.vruntime = curr->se.vruntime - (u64)(c.lead_ms_x10 * (s64)MS / 10);
		if (c.asym)
			sysctl_sched_features |= 1U << __SCHED_FEAT_ASYM_GRAN;
		else
			sysctl_sched_features &= ~(1U << __SCHED_FEAT_ASYM_GRAN);
		EXPECT_EQ(wakeup_preempt_entity(&curr->se, &woken->se), c.want)
			<< c.lead_ms_x10 << " " << c.woken_nice << " " << c.asym;
	}
}

// With a current entity on the queue, the granularity shrinks to twice
// the woken entity's wake-up interval times the queue's length (the
// current one had no time since its last pick), up to the full 5 ms.
TEST_F(Sched, AdaptiveGranularityScalesWithQueueLength)
{
	cfs_rq q{};
	init_cfs_rq(&q, rq0());
	const struct {
		unsigned long nr_running;
		s64 lead_ms_x10;	/* curr vruntime minus woken vruntime, 0.1 ms */
		int want;
	} cases[] = {
		{1, 30, 1},	/* granularity 2 ms */
		{2, 30, 0},	/* 4 ms */
		{2, 45, 1},
		{4, 45, 0},	/* capped at 5 ms */
		{4, 60, 1},
	};
	for (auto &c : cases) {
		task_struct *curr = sim::make_task("c", 0), *woken = sim::make_task("w", 0);
		curr->se.cfs_rq = woken->se.cfs_rq = &q;
		q.curr = &curr->se;
		q.nr_running = c.nr_running;
		woken->se.avg_wakeup = MS;
		curr->se.vruntime = 1000 * MS;
		woken->se.vruntime = curr->se.vruntime - (u64)(c.lead_ms_x10 * (s64)MS / 10);
		EXPECT_EQ(wakeup_preempt_entity(&curr->se, &woken->se), c.want) << c.nr_running << " " << c.lead_ms_x10;
	}
	q.curr = nullptr;
	q.nr_running = 0;
}

// A wake-up that preempts the running task leaves it the last buddy, which
// gets the processor back after the woken task while it is within the
// granularity of the leftmost; with NEXT_BUDDY the woken task is the next
// buddy. A pick clears the buddy it takes.
TEST_F(Sched, BuddiesOfAPreemptingWakeUp)
{
	sysctl_sched_features |= 1U << __SCHED_FEAT_NEXT_BUDDY;
	for (int i = 0; i < 6; i++)
		(void)sim::fork_task("t", 0);
	sim::resched();
	task_struct *c = sim::curr[0];
	cfs_rq *q = &rq0()->cfs;
	ASSERT_EQ(q->curr, &c->se);
	ASSERT_GE(q->nr_running, (unsigned long)sched_nr_latency);
	// Not the leftmost, but close enough to it to be taken back.
	sched_entity *left = rb_entry(q->rb_leftmost, sched_entity, run_node);
	c->se.vruntime = left->vruntime + MS / 4;
	clear_tsk_need_resched(c);

	task_struct *w = sim::make_task("w", 0);
	w->se.vruntime = left->vruntime - 100 * MS;
	w->state = TASK_INTERRUPTIBLE;
	ASSERT_EQ(wake_up_process(w), 1);
	EXPECT_TRUE(test_tsk_need_resched(c));
	EXPECT_EQ(q->last, &c->se);
	EXPECT_EQ(q->next, &w->se);

	sim::resched();
	ASSERT_EQ(sim::curr[0], w);
	EXPECT_EQ(q->next, nullptr);
	EXPECT_EQ(q->last, &c->se);

	w->state = TASK_INTERRUPTIBLE;
	sim::resched();
	EXPECT_EQ(sim::curr[0], c);
	EXPECT_EQ(q->last, nullptr);
}

// A task moved to another processor keeps its lead over the floor of the
// queue it is on: virtual runtimes are relative to each queue's floor.
TEST_F(Sched, MoveKeepsLeadOverQueueFloor)
{
	sim::boot(2);
	cpu_rq(0)->cfs.min_vruntime = 7000 * MS;
	cpu_rq(1)->cfs.min_vruntime = 300 * MS;
	sim::cpu = 1;
	task_struct *p = sim::make_task("p", 0);
	sim::cpu = 0;
	p->se.vruntime = 300 * MS + 5 * MS;
	set_task_cpu(p, 0);
	EXPECT_EQ(task_cpu(p), 0);
	EXPECT_EQ(p->se.vruntime, 7000 * MS + 5 * MS);
}

// A task set on the queue it is on keeps its virtual runtime while that
// queue's floor moves: the fork does this with no lock held, and the
// processor's tick may move the floor at any moment.
TEST_F(Sched, StayKeepsVirtualRuntimeWhileFloorMoves)
{
	task_struct *p = sim::make_task("p", 0);
	p->se.vruntime = 5 * MS;
	u64 *floor = &cpu_rq(0)->cfs.min_vruntime;
	std::atomic<bool> done{false};
	std::thread tick([&] {
		for (u64 v = 1; !done.load(std::memory_order_relaxed); v++)
			__atomic_store_n(floor, v, __ATOMIC_RELAXED);
	});
	int moved = 0;
	for (int i = 0; i < 2000000 && !moved; i++) {
		set_task_cpu(p, 0);
		moved = p->se.vruntime != 5 * MS;
	}
	done = true;
	tick.join();
	EXPECT_FALSE(moved) << "vruntime " << p->se.vruntime;
}

// Balancing leaves a cache-hot task where it is: a buddy of its queue
// while that processor is busy, or one that ran within the migration cost.
TEST_F(Sched, CacheHotTasks)
{
	task_struct *p = sim::make_task("p", 0);
	struct rq *rq = rq0();
	const u64 cost = sysctl_sched_migration_cost;
	struct {
		const char *what;
		bool next, last;
		unsigned long nr_running;
		u64 now;
		int hot;
	} rows[] = {
		{"next buddy", true, false, 1, 10 * cost, 1},
		{"last buddy", false, true, 1, 10 * cost, 1},
		{"buddy of an idle processor", true, true, 0, 10 * cost, 0},
		{"no buddy, ran long ago", false, false, 1, 10 * cost, 0},
		{"no buddy, just ran", false, false, 1, cost / 2, 1},
	};
	for (const auto &r : rows) {
		rq->cfs.next = r.next ? &p->se : nullptr;
		rq->cfs.last = r.last ? &p->se : nullptr;
		rq->nr_running = r.nr_running;
		EXPECT_EQ(task_hot(p, r.now), r.hot) << r.what;
	}
	rq->cfs.next = rq->cfs.last = nullptr;
	rq->nr_running = 0;
}

TEST_F(Sched, PlacementOfNewAndWakingEntities)
{
	cfs_rq q{};
	init_cfs_rq(&q, rq0());
	q.min_vruntime = 500 * MS;
	task_struct *p = sim::make_task("p", 0);
	p->se.cfs_rq = &q;

	// A new task starts one virtual slice (the whole latency, alone) late.
	p->se.vruntime = 0;
	place_entity(&q, &p->se, 1);
	EXPECT_NEAR((double)p->se.vruntime, 600.0 * MS, 0.001 * 100 * MS);

	// A long sleeper resumes at the floor, no credit by default.
	p->se.vruntime = 10 * MS;
	place_entity(&q, &p->se, 0);
	EXPECT_EQ(p->se.vruntime, 500 * MS);
	// One ahead of the floor keeps its own.
	p->se.vruntime = 700 * MS;
	place_entity(&q, &p->se, 0);
	EXPECT_EQ(p->se.vruntime, 700 * MS);

	// With sleeper credit: half a latency below the floor.
	sysctl_sched_features |= 1U << __SCHED_FEAT_FAIR_SLEEPERS;
	p->se.vruntime = 10 * MS;
	place_entity(&q, &p->se, 0);
	EXPECT_EQ(p->se.vruntime, 450 * MS);
	// Wrap-around: the floor just below 2^64 still compares right.
	q.min_vruntime = (u64)-(5 * (s64)MS);
	p->se.vruntime = 1 * MS;
	place_entity(&q, &p->se, 0);
	EXPECT_EQ(p->se.vruntime, 1 * MS);
}

TEST_F(Sched, ChildRunsFirstSwapsWithParent)
{
	task_struct *parent = sim::fork_task("parent", 0);
	sim::resched();
	ASSERT_EQ(sim::curr[0], parent);
	sim::clock_ns[0] += 3 * MS;
	clear_tsk_need_resched(parent);

	task_struct *child = sim::fork_task("child", 0);
	EXPECT_LT((s64)(child->se.vruntime - parent->se.vruntime), 0);
	EXPECT_TRUE(test_tsk_need_resched(parent));
	sim::resched();
	EXPECT_EQ(sim::curr[0], child);

	// Without child-runs-first the parent keeps the lead.
	sim::boot(1);
	sysctl_sched_child_runs_first = 0;
	parent = sim::fork_task("parent", 0);
	sim::resched();
	sim::clock_ns[0] += 3 * MS;
	clear_tsk_need_resched(parent);
	child = sim::fork_task("child", 0);
	EXPECT_GT((s64)(child->se.vruntime - parent->se.vruntime), 0);
	EXPECT_FALSE(test_tsk_need_resched(parent));
}

TEST_F(Sched, TickPreemptsAfterSlice)
{
	task_struct *a = sim::fork_task("a", 0), *b = sim::fork_task("b", 0);
	sim::resched();
	task_struct *running = sim::curr[0], *other = running == a ? b : a;
	clear_tsk_need_resched(running);

	// Two equal tasks, 100 ms latency: 50 ms each.
	sim::tick(49 * MS);
	EXPECT_FALSE(test_tsk_need_resched(running));
	sim::tick(2 * MS);
	EXPECT_TRUE(test_tsk_need_resched(running));
	sim::resched();
	EXPECT_EQ(sim::curr[0], other);
	EXPECT_EQ(running->nivcsw, 1UL);

	// A current task behind the leftmost is not preempted by the lead test.
	clear_tsk_need_resched(other);
	running->se.vruntime = other->se.vruntime + 1000 * MS;	/* far ahead, queued */
	other->se.prev_sum_exec_runtime = other->se.sum_exec_runtime;
	sim::tick(30 * MS);
	EXPECT_FALSE(test_tsk_need_resched(other));
}

// With HRTICK on, the pick arms the run queue's timer for the end of the
// slice, the timer preempts, and a switch to a task alone on its queue
// leaves no timer armed.
TEST_F(Sched, HighResolutionTickEndsTheSlice)
{
	hrtimer *t = &rq0()->hrtick_timer;
	task_struct *a = sim::fork_task("a", 0), *b = sim::fork_task("b", 0);
	sim::resched();
	EXPECT_FALSE(hrtimer_active(t));	/* off by default */

	sysctl_sched_features |= 1U << __SCHED_FEAT_HRTICK;
	sim::curr[0]->se.prev_sum_exec_runtime = sim::curr[0]->se.sum_exec_runtime;
	set_tsk_need_resched(sim::curr[0]);
	sim::resched();
	task_struct *running = sim::curr[0], *other = running == a ? b : a;
	clear_tsk_need_resched(running);
	ASSERT_TRUE(hrtimer_active(t));
	sim::clock_ns[0] += 49 * MS;
	sim::run_hrtimers();
	EXPECT_FALSE(test_tsk_need_resched(running));
	sim::clock_ns[0] += 2 * MS;
	sim::run_hrtimers();
	EXPECT_TRUE(test_tsk_need_resched(running));

	sim::resched();
	ASSERT_EQ(sim::curr[0], other);
	EXPECT_TRUE(hrtimer_active(t));
	other->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	EXPECT_EQ(sim::curr[0], running);
	EXPECT_FALSE(hrtimer_active(t));
	sysctl_sched_features &= ~(1U << __SCHED_FEAT_HRTICK);
}

TEST_F(Sched, SwitchCoreEdgeCases)
{
	task_struct *a = sim::fork_task("a", 0);
	init_idle_bootup_task(&init_task);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	struct rq *rq = rq0();

	// The only runnable task: no switch.
	u64 switches = rq->nr_switches;
	clear_tsk_need_resched(a);
	sim::resched();
	EXPECT_EQ(sim::curr[0], a);
	EXPECT_EQ(rq->nr_switches, switches);

	// Interruptible with a signal pending: stays runnable, counted voluntary.
	task_struct *b = sim::fork_task("b", 0);
	b->se.vruntime = a->se.vruntime - 1;
	a->state = TASK_INTERRUPTIBLE;
	set_tsk_thread_flag(a, THR_SIGPENDING);
	sim::resched();
	EXPECT_EQ(a->state, TASK_RUNNING);
	EXPECT_TRUE(a->se.on_rq);
	EXPECT_EQ(a->nvcsw, 1UL);
	EXPECT_EQ(a->nivcsw, 0UL);
	clear_tsk_thread_flag(a, THR_SIGPENDING);
	ASSERT_EQ(sim::curr[0], b);
	b->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);

	// Woken by a lock hand-off: not dequeued.
	a->state = TASK_UNINTERRUPTIBLE | TASK_RUNNING_MUTEX;
	sim::resched();
	EXPECT_TRUE(a->se.on_rq);
	EXPECT_EQ(rq->nr_running, 1UL);

	// Sleeping for real: off the queue, the idle task runs.
	a->state = TASK_UNINTERRUPTIBLE;
	unsigned goidle = rq->sched_goidle;
	sim::resched();
	EXPECT_FALSE(a->se.on_rq);
	EXPECT_EQ(rq->nr_running, 0UL);
	EXPECT_EQ(rq->nr_uninterruptible, 2UL);
	EXPECT_EQ(sim::curr[0], rq->idle);
	EXPECT_EQ(rq->sched_goidle, goidle + 1);
}

// A sleep with the uninterruptible bit counts towards the load until the
// wake-up, but not while the task is being frozen.
TEST_F(Sched, UninterruptibleCountLeavesFreezingSleepersOut)
{
	const struct {
		long state;
		unsigned flags;
		unsigned long counted;
	} rows[] = {
		{TASK_UNINTERRUPTIBLE, 0, 1},
		{TASK_KILLABLE, 0, 1},
		{TASK_INTERRUPTIBLE, 0, 0},
		{TASK_UNINTERRUPTIBLE, PF_FREEZING, 0},
	};
	task_struct *a = sim::fork_task("a", 0);
	init_idle_bootup_task(&init_task);
	for (const auto &r : rows) {
		sim::resched();
		ASSERT_EQ(sim::curr[0], a);
		unsigned long base = rq0()->nr_uninterruptible;
		a->flags |= r.flags;
		a->state = r.state;
		sim::resched();
		ASSERT_FALSE(a->se.on_rq) << r.state;
		EXPECT_EQ(rq0()->nr_uninterruptible - base, r.counted) << r.state << " " << r.flags;
		EXPECT_EQ(wake_up_state(a, TASK_ALL), 1);
		EXPECT_EQ(rq0()->nr_uninterruptible, base) << r.state << " " << r.flags;
		a->flags &= ~r.flags;
	}
}

// A reschedule request for another processor's task interrupts that
// processor unless the task polls its flag; a second request, or one for
// this processor's own task, sends nothing.
TEST_F(Sched, ReschedRequestInterruptsUnlessPolled)
{
	sim::boot(2);
	struct rq *rq1 = cpu_rq(1);
	task_struct *idle = rq1->idle;
	for (bool polling : {false, true}) {
		clear_tsk_need_resched(idle);
		if (polling)
			task_thread_info(idle)->status |= THS_POLLING;
		else
			task_thread_info(idle)->status &= ~THS_POLLING;
		sim::resched_ipis[1] = 0;
		spin_lock(&rq1->lock);
		resched_task(idle);
		resched_task(idle);
		spin_unlock(&rq1->lock);
		EXPECT_TRUE(test_tsk_need_resched(idle)) << polling;
		EXPECT_EQ(sim::resched_ipis[1], polling ? 0 : 1) << polling;
	}
	task_thread_info(idle)->status &= ~THS_POLLING;
	clear_tsk_need_resched(current);
	spin_lock(&rq0()->lock);
	resched_task(current);
	spin_unlock(&rq0()->lock);
	EXPECT_TRUE(test_tsk_need_resched(current));
	EXPECT_EQ(sim::resched_ipis[0], 0);
}

// Two queues are locked once each with both clocks refreshed, one queue
// once. The balancer's second lock keeps its own when that lies lower,
// and otherwise drops it to take both in address order and says so.
TEST_F(Sched, RunQueuePairLocking)
{
	sim::boot(2);
	struct rq *lo = cpu_rq(0), *hi = cpu_rq(1);
	ASSERT_LT(lo, hi);
	host_eflags = 0;
	sim::clock_ns[0] = 100;
	sim::clock_ns[1] = 200;
	double_rq_lock(hi, lo);
	EXPECT_TRUE(spin_is_locked(&lo->lock) && spin_is_locked(&hi->lock));
	EXPECT_EQ(lo->clock, 100ULL);
	EXPECT_EQ(hi->clock, 200ULL);
	double_rq_unlock(hi, lo);
	EXPECT_FALSE(spin_is_locked(&lo->lock) || spin_is_locked(&hi->lock));
	double_rq_lock(lo, lo);
	EXPECT_TRUE(spin_is_locked(&lo->lock));
	double_rq_unlock(lo, lo);
	EXPECT_FALSE(spin_is_locked(&lo->lock));

	for (bool busiest_lower : {true, false}) {
		struct rq *self = busiest_lower ? hi : lo, *busiest = busiest_lower ? lo : hi;
		spin_lock(&self->lock);
		std::atomic<bool> held{false}, self_dropped{false};
		// Another processor holds the busiest queue until the balancer
		// has let its own go, or for a while.
		std::thread other([&] {
			spin_lock(&busiest->lock);
			held = true;
			for (int i = 0; i < 50 && !self_dropped; i++) {
				if (!spin_is_locked(&self->lock))
					self_dropped = true;
				else
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			spin_unlock(&busiest->lock);
		});
		while (!held)
			std::this_thread::yield();
		int ret = double_lock_balance(self, busiest);
		other.join();
		EXPECT_EQ(ret, busiest_lower ? 1 : 0) << busiest_lower;
		EXPECT_EQ(self_dropped, busiest_lower) << busiest_lower;
		EXPECT_TRUE(spin_is_locked(&self->lock) && spin_is_locked(&busiest->lock)) << busiest_lower;
		double_unlock_balance(self, busiest);
		EXPECT_FALSE(spin_is_locked(&busiest->lock));
		spin_unlock(&self->lock);
	}
}

// A task claimed by a wake-up is not locked until the claim ends.
TEST_F(Sched, TaskLockWaitsWhileTheTaskIsWaking)
{
	task_struct *p = sim::make_task("p", 0);
	p->state = TASK_WAKING;
	std::atomic<bool> locked{false};
	std::thread locker([&] {
		unsigned long flags;
		struct rq *rq;
		task_rq_lock(p, &rq, &flags);
		locked = true;
		task_rq_unlock(rq, &flags);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(locked);
	__atomic_store_n(&p->state, TASK_RUNNING, __ATOMIC_RELEASE);
	locker.join();
	EXPECT_TRUE(locked);
}

// Scheduling with a preempt count held is reported and the switch goes
// on; from an interrupt handler the interrupted registers are shown.
TEST_F(Sched, SchedulingWhileAtomicIsReported)
{
	task_struct *a = sim::fork_task("a", 0);
	init_idle_bootup_task(&init_task);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	host_log_take();

	add_preempt_count(1);
	a->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	sub_preempt_count(1);
	EXPECT_EQ(host_log_take(),
		  "<3>BUG: scheduling while atomic: a/0x00000001/" + std::to_string(a->pid) + ", CPU#0\n<dump_stack>\n");
	EXPECT_EQ(sim::curr[0], rq0()->idle);

	EXPECT_EQ(wake_up_process(a), 1);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	regs_frame regs{};
	sim::irq_regs = &regs;
	add_preempt_count(HARDIRQ_OFFSET);
	sim::resched();
	sub_preempt_count(HARDIRQ_OFFSET);
	sim::irq_regs = nullptr;
	EXPECT_EQ(host_log_take(), "<3>BUG: scheduling while atomic: a/0x00010000/" + std::to_string(a->pid) +
					   ", CPU#0\n<show_regs>\n");
}

// Every pass of schedule's loop is a hit, also the one a task that was
// switched to with its flag already set goes round again.
TEST_F(Sched, SchedProfilingCountsEveryPass)
{
	task_struct *a = sim::fork_task("a", 0);
	init_idle_bootup_task(&init_task);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	task_struct *b = sim::fork_task("b", 0);
	b->se.vruntime = a->se.vruntime - 1;
	set_tsk_need_resched(b);

	char saved = prof_on__imv;
	prof_on__imv = PROFILE_KIND_SCHED;
	sched_profile_hits = 0;
	sim::resched();
	prof_on__imv = saved;
	EXPECT_FALSE(test_tsk_need_resched(b));
	EXPECT_EQ(sched_profile_hits, 2);
}

// Queue delays and processor time per switch (never for the idle task), a
// dequeue of a queued task closing its delay, and the run averages: the
// stint is the last pick's runtime, a preempted one feeds the overlap
// (capped at twice the migration cost), a sleep decays the running average,
// and a sleeper that woke someone since its last sleep feeds the overlap
// with its runtime since, any other the wake-up average.
TEST_F(Sched, SwitchAccountingAndRunAverages)
{
	struct rq *rq = rq0();
	init_idle_bootup_task(&init_task);
	sim::clock_ns[0] = 1000;
	task_struct *a = sim::fork_task("a", 0);
	ASSERT_EQ(a->sched_info.last_queued, 1000ULL);
	sim::clock_ns[0] = 3000;
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	EXPECT_EQ(a->sched_info.run_delay, 2000ULL);
	EXPECT_EQ(a->sched_info.pcount, 1UL);
	EXPECT_EQ(a->sched_info.last_queued, 0ULL);
	EXPECT_EQ(rq->rq_cpu_time, 0ULL);

	task_struct *b = sim::fork_task("b", 0);
	b->se.vruntime = a->se.vruntime - 1;
	ASSERT_EQ(sysctl_sched_migration_cost, 500000U);
	a->se.prev_sum_exec_runtime = 5 * MS;
	a->se.sum_exec_runtime = 13 * MS;
	set_tsk_need_resched(a);
	sim::clock_ns[0] = 7000;
	sim::resched();
	ASSERT_EQ(sim::curr[0], b);
	EXPECT_EQ(rq->rq_cpu_time, 4000ULL);
	EXPECT_EQ(a->sched_info.last_queued, 7000ULL);
	EXPECT_EQ(b->sched_info.run_delay, 4000ULL);
	EXPECT_EQ(a->se.avg_running, MS);
	EXPECT_EQ(a->se.avg_overlap, MS / 8);

	// a leaves the queue and comes back while b runs.
	sim::clock_ns[0] = 7500;
	spin_lock(&rq->lock);
	update_rq_clock(rq);
	dequeue_task(rq, a, 0);
	enqueue_task(rq, a, 0, false);
	spin_unlock(&rq->lock);
	EXPECT_EQ(a->sched_info.run_delay, 2500ULL);
	EXPECT_EQ(a->sched_info.last_queued, 7500ULL);

	// b sleeps after waking someone 2 ms of its runtime ago.
	sim::clock_ns[0] = 8000;
	b->se.exec_start = 8000;
	b->se.prev_sum_exec_runtime = 20 * MS;
	b->se.sum_exec_runtime = 36 * MS;
	b->se.last_wakeup = 34 * MS;
	b->se.avg_wakeup = 0;
	b->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	EXPECT_EQ(rq->rq_cpu_time, 5000ULL);
	EXPECT_EQ(b->sched_info.last_queued, 0ULL);
	EXPECT_EQ(a->sched_info.run_delay, 3000ULL);
	EXPECT_EQ(a->sched_info.pcount, 2UL);
	EXPECT_EQ(rq->rq_sched_info_run_delay, 7000ULL);
	EXPECT_EQ(rq->rq_sched_info_pcount, 3U);
	EXPECT_EQ(b->se.avg_overlap, 2 * MS / 8);
	EXPECT_EQ(b->se.last_wakeup, 0ULL);
	EXPECT_EQ(b->se.avg_wakeup, 0ULL);
	EXPECT_EQ(b->se.avg_running, 2 * MS - 2 * MS / 8);

	// Woken, it starts a new stint; it sleeps again having woken no one.
	EXPECT_EQ(wake_up_process(b), 1);
	EXPECT_EQ(b->se.start_runtime, b->se.sum_exec_runtime);
	EXPECT_EQ(b->sched_info.last_queued, 8000ULL);
	b->se.vruntime = a->se.vruntime - 1;
	set_tsk_need_resched(a);
	sim::resched();
	ASSERT_EQ(sim::curr[0], b);
	b->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	EXPECT_EQ(b->se.avg_overlap, 2 * MS / 8);
	EXPECT_EQ(b->se.avg_wakeup, (u64)sysctl_sched_wakeup_granularity / 8);
}

// A task's preempt notifiers fire, newest first, as it is switched out
// (told the next task) and in again (told its processor, interrupts on);
// io_schedule counts the sleeper in its queue's I/O waiters meanwhile.
TEST_F(Sched, PreemptNotifiersAndIoWaitAroundSwitches)
{
	task_struct *a = sim::fork_task("a", 0);
	init_idle_bootup_task(&init_task);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	task_struct *b = sim::fork_task("b", 0);
	preempt_notifier first = {{}, &first_ops}, second = {{}, &second_ops};
	preempt_notifier_register(&first);
	preempt_notifier_register(&second);
	notes.clear();

	a->state = TASK_UNINTERRUPTIBLE;
	io_schedule();
	ASSERT_EQ(sim::curr[0], b);
	EXPECT_EQ(atomic_read(&rq0()->nr_iowait), 0);
	EXPECT_EQ(wake_up_process(a), 1);
	b->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	EXPECT_EQ(notes, (std::vector<std::string>{"out second b iowait 1", "out first b iowait 1",
						   "in second 0 irqs on", "in first 0 irqs on"}));
	EXPECT_TRUE(irqs_disabled());

	notes.clear();
	preempt_notifier_unregister(&second);
	EXPECT_EQ(wake_up_process(b), 1);
	a->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	EXPECT_EQ(notes, (std::vector<std::string>{"out first b iowait 0"}));
	sim::curr[0]->state = TASK_UNINTERRUPTIBLE;
	EXPECT_EQ(wake_up_process(a), 1);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	preempt_notifier_unregister(&first);
}

// cond_resched switches only when a reschedule is asked for and none is
// under way, and then keeps a task that was about to sleep queued; the
// lock variant lets its lock go for the switch.
TEST_F(Sched, CondReschedKeepsTheTaskQueued)
{
	task_struct *a = sim::fork_task("a", 0);
	init_idle_bootup_task(&init_task);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	task_struct *b = sim::fork_task("b", 0);
	b->se.vruntime = a->se.vruntime - 1;
	clear_tsk_need_resched(a);
	EXPECT_EQ(_cond_resched(), 0);
	EXPECT_EQ(sim::curr[0], a);

	set_tsk_need_resched(a);
	add_preempt_count(PREEMPT_ACTIVE);
	EXPECT_EQ(_cond_resched(), 0);
	sub_preempt_count(PREEMPT_ACTIVE);
	EXPECT_EQ(sim::curr[0], a);

	a->state = TASK_INTERRUPTIBLE;
	host_log_take();
	EXPECT_EQ(_cond_resched(), 1);
	EXPECT_EQ(host_log_take(), "");
	EXPECT_EQ(sim::curr[0], b);
	EXPECT_TRUE(a->se.on_rq);
	EXPECT_EQ(rq0()->nr_running, 2UL);
	EXPECT_EQ(a->nivcsw, 1UL);
	EXPECT_EQ(a->nvcsw, 0UL);
	EXPECT_EQ(preempt_count(), 0);

	spinlock_t lock = __SPIN_LOCK_UNLOCKED(lock);
	preempt_notifier watch = {{}, &first_ops};
	preempt_notifier_register(&watch);
	watched_lock = &lock;
	notes.clear();
	spin_lock(&lock);
	EXPECT_EQ(__cond_resched_lock(&lock), 0);
	set_tsk_need_resched(b);
	a->se.vruntime = b->se.vruntime - 1;
	EXPECT_EQ(__cond_resched_lock(&lock), 1);
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock(&lock);
	watched_lock = nullptr;
	EXPECT_EQ(sim::curr[0], a);
	EXPECT_EQ(notes, (std::vector<std::string>{"out first a iowait 0 free"}));
	preempt_notifier_unregister(&watch);
}

// The task dump's line: the letter of the lowest state bit ('?' past the
// letter string), the saved program counter unless runnable, the pid and
// the real parent's pid.
TEST_F(Sched, TaskDumpLine)
{
	task_struct *parent = sim::make_task("parent", 0);
	task_struct *p = sim::make_task("kworker/0:1-events", 0);
	p->real_parent = parent;
	auto right = [](int v, size_t width) {
		std::string s = std::to_string(v);
		return std::string(width - s.size(), ' ') + s;
	};
	const std::string tail = "<c>    0 " + right(p->pid, 5) + " " + right(parent->pid, 6) + " 0x00000000\n";
	const std::string pc = "<c> 0000000000000000 ";
	const struct {
		long state;
		char letter;
	} rows[] = {
		{TASK_RUNNING, 'R'},
		{TASK_UNINTERRUPTIBLE | TASK_RUNNING_MUTEX, 'M'},
		{TASK_INTERRUPTIBLE, 'S'},
		{TASK_KILLABLE, 'D'},
		{TASK_STOPPED, 'T'},
		{TASK_TRACED, 't'},
		{EXIT_ZOMBIE, 'Z'},
		{EXIT_DEAD, 'X'},
		{TASK_DEAD, 'x'},
		{TASK_WAKEKILL, 'K'},
		{TASK_WAKING, 'W'},
		{0x400, '?'},
		{0x800 | 0x1000, '?'},
	};
	host_log_take();
	for (const auto &r : rows) {
		p->state = r.state;
		sched_show_task(p);
		EXPECT_EQ(host_log_take(), std::string("<6>kworker/0:1-e ") + r.letter +
						   (r.state ? pc : "<c>  running task    ") + tail)
			<< std::hex << r.state;
	}
	p->state = TASK_RUNNING;
}

// The dump lists the threads whose state has a bit of the mask, all for 0;
// the kernel-trace flag goes on with the first user and off with the last.
TEST_F(Sched, TaskDumpAndKernelTraceFlagWalkEveryThread)
{
	task_struct *sleeper = sim::make_task("sleeper", 0), *blocked = sim::make_task("blocked", 0),
		    *runner = sim::make_task("runner", 0);
	sleeper->state = TASK_INTERRUPTIBLE;
	blocked->state = TASK_UNINTERRUPTIBLE;
	INIT_LIST_HEAD(&init_task.tasks);
	for (task_struct *t : {sleeper, blocked, runner}) {
		INIT_LIST_HEAD(&t->thread_group);
		list_add_tail(&t->tasks, &init_task.tasks);
	}
	const std::string head = "<6>  task                        PC stack   pid father\n";
	const struct {
		unsigned long mask;
		std::vector<std::string> shown;
	} rows[] = {
		{TASK_UNINTERRUPTIBLE, {"blocked"}},
		{TASK_NORMAL, {"sleeper", "blocked"}},
		{__TASK_STOPPED, {}},
		{0, {"sleeper", "blocked", "runner"}},
	};
	host_log_take();
	for (const auto &r : rows) {
		show_state_filter(r.mask);
		std::string out = host_log_take();
		ASSERT_EQ(out.rfind(head, 0), 0U) << out;
		std::vector<std::string> names;
		for (size_t at = out.find("<6>", head.size()); at != std::string::npos; at = out.find("<6>", at + 1))
			names.push_back(out.substr(at + 3, out.find(' ', at) - at - 3));
		EXPECT_EQ(names, r.shown) << r.mask;
	}

	auto flags_on = [&] {
		int n = 0;
		for (task_struct *t : {sleeper, blocked, runner})
			n += test_tsk_thread_flag(t, THR_KERNEL_TRACE);
		return n;
	};
	set_kernel_trace_flag_all_tasks();
	EXPECT_EQ(flags_on(), 3);
	clear_tsk_thread_flag(runner, THR_KERNEL_TRACE);
	set_kernel_trace_flag_all_tasks();
	EXPECT_EQ(flags_on(), 2);
	clear_kernel_trace_flag_all_tasks();
	EXPECT_EQ(flags_on(), 2);
	clear_kernel_trace_flag_all_tasks();
	EXPECT_EQ(flags_on(), 0);
	INIT_LIST_HEAD(&init_task.tasks);
}

// A sleeping call in a wrong context is reported at most once a second of
// jiffies; a matching preempt count with interrupts on, an exiting task,
// a system not (or no longer) running and an oops keep it silent and do
// not use up the report.
TEST_F(Sched, MightSleepReportsWrongContextOncePerSecond)
{
	task_struct *a = sim::fork_task("a", 0);
	init_idle_bootup_task(&init_task);
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	const std::string pid = std::to_string(a->pid);
	int saved_state = system_state;
	system_state = SYSTEM_RUNNING;
	host_eflags = X86_EFLAGS_IF;
	jiffies = 100000;
	host_log_take();

	const struct {
		int preempt, offset;
		bool irqs_off, exiting, halting, oops;
		unsigned long advance;
		const char *pcnt;	/* null: silent */
	} rows[] = {
		{0, 0, false, false, false, false, 0, nullptr},
		{1, 1, false, false, false, false, 0, nullptr},
		{PREEMPT_ACTIVE, 0, false, false, false, false, 0, nullptr},
		{1, 0, false, true, false, false, 0, nullptr},
		{1, 0, false, false, true, false, 0, nullptr},
		{1, 0, false, false, false, true, 0, nullptr},
		{1, 0, false, false, false, false, 0, "1 0 in_atomic(): 1, irqs_disabled(): 0"},
		{1, 0, false, false, false, false, 999, nullptr},
		{0, 0, true, false, false, false, 1, "0 0 in_atomic(): 0, irqs_disabled(): 1"},
		{PREEMPT_ACTIVE | 2, 1, false, false, false, false, 1000,
		 "10000002 1 in_atomic(): 1, irqs_disabled(): 0"},
	};
	for (const auto &r : rows) {
		jiffies = jiffies + r.advance;
		add_preempt_count(r.preempt);
		if (r.irqs_off)
			host_eflags = 0;
		if (r.exiting)
			a->flags |= PF_EXITING;
		system_state = r.halting ? SYSTEM_HALT : SYSTEM_RUNNING;
		oops_in_progress = r.oops;
		__might_sleep("mm/x.cc", 42, r.offset);
		sub_preempt_count(r.preempt);
		host_eflags = X86_EFLAGS_IF;
		a->flags &= ~PF_EXITING;
		oops_in_progress = 0;
		std::string want = r.pcnt ? "<3>BUG: sleeping function called from invalid context at mm/x.cc:42\n"
					    "<3>pcnt: " + std::string(r.pcnt) + ", pid: " + pid + ", name: a\n<dump_stack>\n"
					  : "";
		EXPECT_EQ(host_log_take(), want) << r.preempt << "/" << r.offset << " +" << r.advance;
	}
	system_state = saved_state;
}

TEST_F(Sched, WakeUps)
{
	task_struct *a = sim::fork_task("a", 0);
	init_idle_bootup_task(&init_task);
	sim::resched();
	a->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	ASSERT_EQ(sim::curr[0], rq0()->idle);

	// Any woken task preempts the idle task; a second wake-up finds it
	// awake.
	clear_tsk_need_resched(rq0()->idle);
	EXPECT_EQ(wake_up_process(a), 1);
	EXPECT_EQ(a->state, TASK_RUNNING);
	EXPECT_TRUE(test_tsk_need_resched(rq0()->idle));
	EXPECT_EQ(wake_up_process(a), 0);
	EXPECT_EQ(rq0()->nr_uninterruptible, 0UL);
	EXPECT_EQ(a->se.nr_wakeups, 1ULL);

	// A state outside the mask is not woken.
	sim::resched();
	a->state = TASK_UNINTERRUPTIBLE;
	sim::resched();
	EXPECT_EQ(wake_up_state(a, TASK_INTERRUPTIBLE), 0);
	EXPECT_EQ(a->state, TASK_UNINTERRUPTIBLE);

	// A lock hand-off keeps the sleep bits, so that schedule leaves it
	// queued and an ordinary wake-up still finds it.
	EXPECT_EQ(wake_up_process_mutex(a), 1);
	EXPECT_EQ(a->state, TASK_UNINTERRUPTIBLE | TASK_RUNNING_MUTEX);
	EXPECT_EQ(wake_up_state(a, TASK_NORMAL), 0);
	EXPECT_EQ(a->state, TASK_RUNNING);

	// Set to sleep but still queued: the wake-up only resets the state.
	sim::resched();
	ASSERT_EQ(sim::curr[0], a);
	a->state = TASK_INTERRUPTIBLE;
	EXPECT_EQ(wake_up_process(a), 0);
	EXPECT_EQ(a->state, TASK_RUNNING);
	EXPECT_TRUE(a->se.on_rq);
}

// A child between sched_fork and wake_up_new_task is marked waking but
// still starting: a wake-up sent it then (a freezer's, from a fork
// callback) finds it asleep to no one and leaves it be, instead of
// waiting for a wake-up that its own forking thread is to finish.
TEST_F(Sched, WakeUpOfAForkingChildLeavesIt)
{
	task_struct *p = sim::make_task("child", 0, SCHED_NORMAL);
	p->flags |= PF_STARTING;
	sched_fork(p, 0);
	ASSERT_EQ(p->state, TASK_WAKING);
	EXPECT_EQ(wake_up_state(p, TASK_INTERRUPTIBLE), 0);
	EXPECT_EQ(p->state, TASK_WAKING);
	unsigned long flags;
	struct rq *rq;
	task_rq_lock(p, &rq, &flags);
	EXPECT_EQ(rq, cpu_rq(task_cpu(p)));
	task_rq_unlock(rq, &flags);
	p->flags &= ~PF_STARTING;
	wake_up_new_task(p, 0);
	EXPECT_EQ(p->state, TASK_RUNNING);
	EXPECT_TRUE(p->se.on_rq);
}

TEST_F(Sched, WakeUpEndsOnAllowedProcessor)
{
	sim::boot(2);
	task_struct *a = sim::fork_task("a", 0);
	sim::resched();
	a->state = TASK_INTERRUPTIBLE;
	sim::resched();
	ASSERT_FALSE(a->se.on_rq);
	cpumask_clear(&a->cpus_allowed);
	cpumask_set_cpu(1, &a->cpus_allowed);
	// The waker's domains: its own processor, then both twice. The
	// remote wake-up counts only in the first one that reaches processor 1.
	sched_domain own{}, both{}, top{};
	cpumask_set_cpu(0, &own.span);
	for (unsigned c = 0; c < 2; c++) {
		cpumask_set_cpu(c, &both.span);
		cpumask_set_cpu(c, &top.span);
	}
	own.parent = &both;
	both.parent = &top;
	cpu_rq(0)->sd = &own;

	EXPECT_EQ(wake_up_process(a), 1);
	cpu_rq(0)->sd = nullptr;
	EXPECT_EQ(task_cpu(a), 1);
	EXPECT_EQ(cpu_rq(1)->nr_running, 1UL);
	EXPECT_EQ(a->se.nr_wakeups_remote, 1ULL);
	EXPECT_EQ(own.ttwu_wake_remote, 0U);
	EXPECT_EQ(both.ttwu_wake_remote, 1U);
	EXPECT_EQ(top.ttwu_wake_remote, 0U);
	EXPECT_EQ(a->se.nr_migrations, 1ULL);
	// The count of arrivals is the new queue's, bumped without its lock.
	EXPECT_EQ(cpu_nr_migrations(1), 1ULL);
	EXPECT_EQ(cpu_nr_migrations(0), 0ULL);
	// The idle task there is told to reschedule, by interrupt.
	EXPECT_TRUE(test_tsk_need_resched(cpu_rq(1)->idle));
	EXPECT_EQ(sim::resched_ipis[1], 1);
}

TEST_F(Sched, ResetOnForkFallsBackToNormal)
{
	task_struct *parent = sim::fork_task("parent", -5);
	sim::resched();
	parent->sched_reset_on_fork = 1;
	task_struct *child = sim::make_task("child", -5, SCHED_FIFO);
	child->sched_reset_on_fork = 1;
	child->rt_priority = 50;
	child->normal_prio = child->prio = 49;
	sched_fork(child, 0);
	EXPECT_EQ(child->policy, (unsigned)SCHED_NORMAL);
	EXPECT_EQ(child->static_prio, 120);
	EXPECT_EQ(child->prio, 120);
	EXPECT_EQ(child->se.load.weight, 1024UL);
	EXPECT_EQ(child->sched_class, &fair_sched_class);
	EXPECT_EQ(child->rt_priority, 50U);
	EXPECT_FALSE(child->sched_reset_on_fork);
	wake_up_new_task(child, 0);
}

TEST_F(Sched, YieldMovesOnlyBatchTasks)
{
	task_struct *a = sim::fork_task("a", 0), *b = sim::fork_task("b", 0);
	sim::resched();
	task_struct *running = sim::curr[0], *other = running == a ? b : a;
	u64 before = running->se.vruntime;

	__yield();
	EXPECT_EQ(running->se.vruntime, before);

	if (sim::curr[0] != running)
		sim::resched();
	running = sim::curr[0];
	other = running == a ? b : a;
	running->policy = SCHED_BATCH;
	other->se.vruntime = running->se.vruntime + 7 * MS;
	__yield();
	EXPECT_EQ(running->se.vruntime, other->se.vruntime + 1);
}

TEST_F(Sched, DecayedCpuLoads)
{
	task_struct *a = sim::fork_task("a", 0);
	(void)a;
	struct rq *rq = rq0();
	update_cpu_load(rq);
	EXPECT_EQ(rq->cpu_load[0], 1024UL);
	EXPECT_EQ(rq->cpu_load[1], 512UL);
	update_cpu_load(rq);
	EXPECT_EQ(rq->cpu_load[1], 768UL);
	for (int i = 0; i < 200; i++)
		update_cpu_load(rq);
	for (int i = 0; i < CPU_LOAD_IDX_MAX; i++)
		EXPECT_EQ(rq->cpu_load[i], 1024UL) << i;
}

TEST_F(Sched, LoadAverageApproachesRunnableCount)
{
	for (int i = 0; i < 3; i++)
		sim::fork_task("busy", 0);
	unsigned long start = avenrun[0];
	for (int period = 0; period < 200; period++) {
		jiffies = rq0()->calc_load_update;
		calc_load_account_active(rq0());
		jiffies = jiffies + 10;
		calc_global_load();
	}
	EXPECT_GT(avenrun[0], start);
	EXPECT_NEAR((double)avenrun[0], 3.0 * FIXED_1, 0.01 * FIXED_1);
	// The longer averages follow more slowly.
	EXPECT_LT(avenrun[1], avenrun[0]);
	EXPECT_LT(avenrun[2], avenrun[1]);
	unsigned long loads[3];
	get_avenrun(loads, 0, 1);
	EXPECT_EQ(loads[0], avenrun[0] << 1);
}

TEST_F(Sched, ReportedTimesSplitPreciseRuntime)
{
	task_struct *p = sim::make_task("t", 0);
	p->utime = 3;
	p->stime = 1;
	p->se.sum_exec_runtime = 8 * MS;
	EXPECT_EQ(task_utime(p), 6UL);
	EXPECT_EQ(task_stime(p), 2UL);

	// Later reports never go below earlier ones.
	p->utime = 1;
	p->stime = 3;
	EXPECT_EQ(task_utime(p), 6UL);
	EXPECT_EQ(task_stime(p), 2UL);
	p->se.sum_exec_runtime = 20 * MS;
	EXPECT_EQ(task_utime(p), 6UL);
	EXPECT_EQ(task_stime(p), 14UL);

	// No ticks at all: everything is user time.
	task_struct *q = sim::make_task("q", 0);
	q->se.sum_exec_runtime = 5 * MS;
	EXPECT_EQ(task_utime(q), 5UL);
	EXPECT_EQ(task_stime(q), 0UL);
}

// The group's report splits the group's run time (this thread's plus the
// stopped sibling's) by the group's ticks, never below what it said before.
TEST_F(Sched, GroupTimesSplitGroupRuntime)
{
	task_struct *p = sim::make_task("t", 0);
	auto *sig = (signal_struct *)std::calloc(1, sizeof(signal_struct));
	p->signal = sig;
	cputime_t ut, st;
	const struct {
		cputime_t utime, stime;
		u64 runtime;
		cputime_t want_ut, want_st;
	} rows[] = {
		{3, 1, 3 * MS, 6, 2},
		{1, 3, 3 * MS, 6, 2},	/* the split moves back: reports stay */
		{1, 3, 15 * MS, 6, 14},
		{0, 0, 25 * MS, 30, 14},	/* no ticks: all user time */
	};
	for (auto &r : rows) {
		p->utime = r.utime;
		p->stime = r.stime;
		p->se.sum_exec_runtime = r.runtime;
		thread_group_times(p, &ut, &st);
		EXPECT_EQ(ut, r.want_ut) << r.runtime;
		EXPECT_EQ(st, r.want_st) << r.runtime;
	}
	p->signal = nullptr;
	std::free(sig);
}

// A process's run time counts the threads' charged time and, while the
// sampled thread runs, what it ran since its last charge.
TEST_F(Sched, GroupRuntimeAddsRunningThreadsUnchargedTime)
{
	task_struct *self = current, *other = sim::make_task("other", 0);
	update_rq_clock(rq0());
	self->se.exec_start = rq0()->clock;
	self->se.sum_exec_runtime = 2 * MS;
	other->se.sum_exec_runtime = 4 * MS;
	sim::clock_ns[0] += 3 * MS;
	EXPECT_EQ(thread_group_sched_runtime(self), 10 * MS);
	EXPECT_EQ(task_sched_runtime(self), 5 * MS);
	EXPECT_EQ(thread_group_sched_runtime(other), 9 * MS);
	// The sample charges nothing.
	EXPECT_EQ(self->se.sum_exec_runtime, 2 * MS);
}

TEST_F(Sched, TickAccounting)
{
	task_struct *busy = sim::make_task("busy", 0), *nice = sim::make_task("nice", 5);
	task_struct *sirq = sim::make_task("sirq", 0), *irqt = sim::make_task("irq", 0);
	sirq->extra_flags = PFE_SOFTIRQ;
	irqt->extra_flags = PFE_HARDIRQ;
	task_struct *idle = rq0()->idle;
	const struct {
		task_struct *p;
		int user;
		int hardirqs;
		int iowait;
		u64 cpu_usage_stat::*counter;
	} cases[] = {
		{busy, 1, 1, 0, &cpu_usage_stat::user},  {nice, 1, 1, 0, &cpu_usage_stat::nice},
		{busy, 0, 1, 0, &cpu_usage_stat::system}, {sirq, 0, 1, 0, &cpu_usage_stat::softirq},
		{irqt, 0, 1, 0, &cpu_usage_stat::irq},    {idle, 0, 1, 0, &cpu_usage_stat::idle},
		{idle, 0, 1, 1, &cpu_usage_stat::iowait}, {idle, 0, 2, 0, &cpu_usage_stat::irq},
	};
	for (auto &c : cases) {
		cpu_usage_stat before = kstat_cpu(0).cpustat;
		preempt_count_set(c.hardirqs * HARDIRQ_OFFSET);
		atomic_set(&rq0()->nr_iowait, c.iowait);
		account_process_tick(c.p, c.user);
		preempt_count_set(0);
		cpu_usage_stat after = kstat_cpu(0).cpustat;
		EXPECT_EQ(after.*c.counter, before.*c.counter + 1) << c.p->comm << " " << c.hardirqs;
		u64 sum_b = before.user + before.nice + before.system + before.softirq + before.irq +
			    before.idle + before.iowait;
		u64 sum_a = after.user + after.nice + after.system + after.softirq + after.irq + after.idle +
			    after.iowait;
		EXPECT_EQ(sum_a, sum_b + 1);
	}
	atomic_set(&rq0()->nr_iowait, 0);
	EXPECT_EQ(busy->utime, 1UL);
	EXPECT_EQ(busy->stime, 1UL);
}

}  // namespace

// Inside a lock routine the caller's caller is named, a second step when
// one lock routine called another, never more; a guessed (unreliable)
// word is no frame, and an address not on the chain stays as it is.
TEST(SchedText, ParentIpStepsOutOfLockRoutines)
{
	const struct {
		unsigned long addr;
		std::vector<chain_entry> frames;
		unsigned long want;
	} rows[] = {
		{0x500, {{0x500, 1}, {0x7000, 1}}, 0x500},
		{0x1100, {{0x9000, 1}, {0x1100, 1}, {0x7000, 1}}, 0x7000},
		{0x1100, {{0x1100, 1}, {0x1200, 1}, {0x7000, 1}}, 0x7000},
		{0x1100, {{0x1100, 1}, {0x1200, 1}, {0x1300, 1}, {0x7000, 1}}, 0x1300},
		{0x1100, {{0x1100, 1}, {0x6000, 0}, {0x7000, 1}}, 0x7000},
		{0x1100, {{0x6000, 0}, {0x1100, 0}, {0x1100, 1}, {0x7000, 1}}, 0x7000},
		{0x1100, {{0x7000, 1}}, 0x1100},
		{0x1100, {{0x1100, 1}}, 0x1100},
		{0x1100, {{0x1100, 1}, {0x1200, 1}}, 0x1200},
	};
	for (const auto &r : rows) {
		chain = r.frames;
		EXPECT_EQ(get_parent_ip(r.addr), r.want) << std::hex << r.addr << " want " << r.want;
	}
	chain.clear();
}

TEST(SchedText, SchedFunctionsAreTheLockRangeAndTheSchedulerSection)
{
	EXPECT_TRUE(in_sched_functions(LOCK_LO));
	EXPECT_TRUE(in_sched_functions(LOCK_HI - 1));
	EXPECT_FALSE(in_sched_functions(LOCK_HI));
	EXPECT_TRUE(in_sched_functions((unsigned long)schedule));
	EXPECT_TRUE(in_sched_functions((unsigned long)io_schedule_timeout));
	EXPECT_TRUE(in_sched_functions((unsigned long)_cond_resched));
	EXPECT_FALSE(in_sched_functions((unsigned long)wake_up_process));
	EXPECT_FALSE(in_sched_functions((unsigned long)scheduler_tick));
}
