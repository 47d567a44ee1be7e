// Tree RCU over simulated processors: quiescent states, ticks, softirq
// runs and callback queueing in random order, checking that no callback
// runs before every online processor passed a quiescent state after it
// was queued; the batch limit under a flood; forcing past an offline
// processor; and callbacks handed over by a departing processor.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "kernel/rcu/rcutree_internal.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/notifier.h"
#include "vorix/sched.h"

namespace {
constexpr int NCPU = 4;
int this_cpu;
bool online[NR_CPUS];
bool softirq_pending[NR_CPUS];
int resched_ipis[NR_CPUS];
void (*rcu_softirq)(softirq_action *);
}  // namespace

extern "C" {
int rcu_scheduler_active = 1;
int raw_smp_processor_id(void) { return this_cpu; }
bool cpu_online(unsigned c) { return c < NR_CPUS && online[c]; }
bool cpu_possible(unsigned c) { return c < NCPU; }
unsigned num_online_cpus(void)
{
	unsigned n = 0;
	for (bool o : online)
		n += o;
	return n;
}
int idle_cpu(int) { return 0; }
void smp_send_reschedule(int c) { resched_ipis[c]++; }
void open_softirq(int nr, void (*action)(softirq_action *))
{
	if (nr == RCU_SOFTIRQ)
		rcu_softirq = action;
}
void raise_softirq(unsigned int nr)
{
	if (nr == RCU_SOFTIRQ)
		softirq_pending[this_cpu] = true;
}
int register_cpu_notifier(notifier_block *) { return 0; }
void local_bh_disable(void) { add_preempt_count(SOFTIRQ_DISABLE_OFFSET); }
void local_bh_enable(void) { sub_preempt_count(SOFTIRQ_DISABLE_OFFSET); }
// Another processor that takes a node lock first: armed, the next
// irqsave lock runs it before it is taken.
void (*before_next_irqsave_lock)();
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *l)
{
	if (auto other = before_next_irqsave_lock) {
		before_next_irqsave_lock = nullptr;
		other();
	}
	unsigned long f;
	local_irq_save(f);
	do_raw_spin_lock(l);
	return f;
}
int on_each_cpu(void (*func)(void *), void *info, int)
{
	int saved = this_cpu;
	for (int c = 0; c < NCPU; c++) {
		if (online[c]) {
			this_cpu = c;
			func(info);
		}
	}
	this_cpu = saved;
	return 0;
}
}

namespace {

// The machine: per processor a count of quiescent states; each callback
// remembers the counts when it was queued.
struct cb {
	rcu_head head;
	int id;
	int cpu;
	int qs_at_queue[NCPU];
};
int qs_count[NCPU];
std::vector<cb *> invoked;
bool violation;
bool check_online_only = true;

void on_invoke(rcu_head *h)
{
	cb *c = container_of(h, cb, head);
	for (int p = 0; p < NCPU; p++) {
		if (check_online_only && !online[p])
			continue;
		if (qs_count[p] <= c->qs_at_queue[p]) {
			ADD_FAILURE() << "callback " << c->id << " ran before cpu " << p << " passed a quiescent state";
			violation = true;
		}
	}
	invoked.push_back(c);
}

class Rcu : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::memset(&rcu_sched_state, 0, sizeof(rcu_sched_state));
		std::memset(&rcu_bh_state, 0, sizeof(rcu_bh_state));
		std::memset(rcu_sched_data, 0, sizeof(rcu_sched_data));
		std::memset(rcu_bh_data, 0, sizeof(rcu_bh_data));
		for (int c = 0; c < NR_CPUS; c++) {
			online[c] = c < NCPU;
			softirq_pending[c] = false;
			resched_ipis[c] = 0;
		}
		for (int &q : qs_count)
			q = 0;
		invoked.clear();
		violation = false;
		check_online_only = true;
		jiffies = 1000;
		this_cpu = 0;
		blimit = 10;
		qhimark = 10000;
		qlowmark = 100;
		host_eflags = 0;
		rcu_init();
	}
	void TearDown() override
	{
		host_eflags = 0x200;
		for (cb *c : all)
			delete c;
		all.clear();
	}

	cb *queue(int cpu, int id)
	{
		cb *c = new cb;
		all.push_back(c);
		c->id = id;
		c->cpu = cpu;
		for (int p = 0; p < NCPU; p++)
			c->qs_at_queue[p] = qs_count[p];
		this_cpu = cpu;
		call_rcu(&c->head, on_invoke);
		return c;
	}
	// A context switch: a quiescent state of this processor.
	void qs(int cpu)
	{
		this_cpu = cpu;
		qs_count[cpu]++;
		rcu_sched_qs(cpu);
	}
	// A tick that interrupted user mode (quiescent) or the kernel.
	void tick(int cpu, bool user)
	{
		this_cpu = cpu;
		if (user)
			qs_count[cpu]++;
		rcu_check_callbacks(cpu, user);
	}
	void softirq(int cpu)
	{
		if (!softirq_pending[cpu])
			return;
		softirq_pending[cpu] = false;
		this_cpu = cpu;
		rcu_softirq(nullptr);
	}
	// Every processor goes through quiescent states until nothing waits.
	void drain()
	{
		for (int round = 0; round < 50; round++) {
			for (int c = 0; c < NCPU; c++) {
				if (!online[c])
					continue;
				qs(c);
				tick(c, false);
				softirq(c);
			}
			jiffies = jiffies + 1;
		}
	}
	std::vector<cb *> all;
};

TEST_F(Rcu, NoCallbackBeforeEveryProcessorPassedQuiescentState)
{
	std::mt19937 rng(20240607);
	int next_id = 0;
	for (int step = 0; step < 20000; step++) {
		int cpu = (int)(rng() % NCPU);
		switch (rng() % 6) {
		case 0:
			queue(cpu, next_id++);
			break;
		case 1:
			qs(cpu);
			break;
		case 2:
			tick(cpu, rng() % 4 == 0);
			break;
		case 3:
		case 4:
			softirq(cpu);
			break;
		case 5:
			if (rng() % 8 == 0)
				jiffies = jiffies + 1;
			break;
		}
	}
	drain();
	EXPECT_FALSE(violation);
	ASSERT_EQ((int)invoked.size(), next_id);

	// Exactly once each, in queueing order per processor.
	std::set<int> seen;
	std::map<int, int> last_per_cpu;
	for (cb *c : invoked) {
		EXPECT_TRUE(seen.insert(c->id).second) << c->id;
		if (last_per_cpu.count(c->cpu)) {
			EXPECT_LT(last_per_cpu[c->cpu], c->id);
		}
		last_per_cpu[c->cpu] = c->id;
	}
	EXPECT_GT(rcu_batches_completed(), 10);
	for (int c = 0; c < NCPU; c++)
		EXPECT_EQ(rcu_sched_data[c].cb_count, 0) << c;
}

TEST_F(Rcu, TwoContextSwitchesAreEnoughOnOneProcessor)
{
	for (int c = 1; c < NR_CPUS; c++)
		online[c] = false;
	std::memset(&rcu_sched_state, 0, sizeof(rcu_sched_state));
	std::memset(rcu_sched_data, 0, sizeof(rcu_sched_data));
	rcu_init();
	queue(0, 1);
	for (int i = 0; i < 2; i++) {
		qs(0);
		tick(0, false);
		softirq(0);
	}
	EXPECT_EQ(invoked.size(), 1U);
}

// A processor's quiescent state from before a grace period began, met by
// that grace period starting on another processor while the report waits
// for the node lock, must not end it.
TEST_F(Rcu, QuiescentStateOlderThanTheGracePeriodIsNotReported)
{
	static decltype(this) self;
	self = this;
	qs(1);
	tick(1, false);
	before_next_irqsave_lock = [] {
		self->queue(0, 1);
		this_cpu = 1;
	};
	softirq(1);
	EXPECT_EQ(before_next_irqsave_lock, nullptr);
	for (int round = 0; round < 20; round++) {
		for (int c : {0, 2, 3}) {
			qs(c);
			tick(c, false);
			softirq(c);
		}
		tick(1, false);
		softirq(1);
		jiffies = jiffies + 1;
	}
	EXPECT_TRUE(invoked.empty());
	drain();
	EXPECT_EQ(invoked.size(), 1U);
	EXPECT_FALSE(violation);
}

TEST_F(Rcu, FloodLiftsBatchLimitAndForces)
{
	const int n = 10001;
	for (int i = 0; i < n; i++)
		queue(0, i);
	rcu_data *rdp = &rcu_sched_data[0];
	EXPECT_EQ(rdp->batch_limit, LONG_MAX);
	EXPECT_GE(rcu_sched_state.force_count, 1UL);
	for (int c = 1; c < NCPU; c++)
		EXPECT_GE(resched_ipis[c], 1) << c;

	// Once the queue is short again the limit is back to blimit.
	bool restored = false;
	for (int round = 0; round < 200 && invoked.size() < (size_t)n; round++) {
		for (int c = 0; c < NCPU; c++) {
			qs(c);
			tick(c, false);
			softirq(c);
		}
		if (rdp->cb_count <= qlowmark && rdp->batch_limit == blimit)
			restored = true;
	}
	EXPECT_EQ(invoked.size(), (size_t)n);
	EXPECT_TRUE(restored);
	EXPECT_EQ(rdp->batch_limit, 10);
	EXPECT_FALSE(violation);
}

TEST_F(Rcu, OfflineProcessorIsReportedByForcing)
{
	// Processor 3 goes away without its bit being cleared.
	online[3] = false;
	queue(0, 1);
	for (int round = 0; round < 3; round++)
		for (int c = 0; c < 3; c++) {
			qs(c);
			tick(c, false);
			softirq(c);
		}
	EXPECT_TRUE(invoked.empty());
	jiffies = jiffies + 10;	/* past the time forcing may start */
	for (int round = 0; round < 3; round++)
		for (int c = 0; c < 3; c++) {
			qs(c);
			tick(c, false);
			softirq(c);
		}
	EXPECT_EQ(invoked.size(), 1U);
	EXPECT_GE(rcu_sched_data[3].offline_reports, 1UL);
	EXPECT_FALSE(violation);
}

TEST_F(Rcu, DepartingProcessorHandsOverCallbacks)
{
	for (int i = 0; i < 5; i++)
		queue(2, i);
	this_cpu = 2;
	rcu_cpu_notify(nullptr, CPU_DYING, (void *)2L);
	EXPECT_EQ(rcu_sched_data[2].cb_count, 0);
	EXPECT_EQ(rcu_sched_state.orphan_count, 5);
	online[2] = false;
	this_cpu = 0;
	rcu_cpu_notify(nullptr, CPU_DEAD, (void *)2L);
	EXPECT_EQ(rcu_sched_data[0].cb_count, 5);
	EXPECT_EQ(rcu_sched_state.orphan_list, nullptr);

	jiffies = jiffies + 10;
	drain();
	std::set<int> ids;
	for (cb *c : invoked)
		ids.insert(c->id);
	EXPECT_EQ(invoked.size(), 5U);
	EXPECT_EQ(ids.size(), 5U);
	EXPECT_FALSE(violation);
}

TEST_F(Rcu, BottomHalfFlavourIsSeparate)
{
	cb c;
	c.id = 1;
	for (int p = 0; p < NCPU; p++)
		c.qs_at_queue[p] = qs_count[p];
	invoked.clear();
	this_cpu = 1;
	call_rcu_bh(&c.head, on_invoke);
	EXPECT_TRUE(rcu_needs_cpu(1));
	// Ticks in the kernel outside softirqs are quiescent for this flavour.
	for (int round = 0; round < 4; round++)
		for (int p = 0; p < NCPU; p++) {
			qs_count[p]++;
			tick(p, false);
			softirq(p);
		}
	EXPECT_EQ(invoked.size(), 1U);
	EXPECT_FALSE(rcu_needs_cpu(1));
	EXPECT_EQ(rcu_batches_completed_sched(), 0);
}

// A tick inside rcu_read_lock_bh is no quiescent state of the bottom-half
// flavour: the reader's callback waits until it has left.
TEST_F(Rcu, BottomHalfReaderHoldsOffItsGracePeriod)
{
	cb c;
	c.id = 1;
	for (int p = 0; p < NCPU; p++)
		c.qs_at_queue[p] = qs_count[p];
	invoked.clear();
	this_cpu = 0;
	call_rcu_bh(&c.head, on_invoke);

	this_cpu = 1;
	rcu_read_lock_bh();
	int reader = preempt_count();
	EXPECT_NE(reader & SOFTIRQ_MASK, 0);
	preempt_count_set(0);
	for (int round = 0; round < 20; round++) {
		for (int p = 0; p < NCPU; p++) {
			if (p == 1) {
				preempt_count_set(reader);
				tick(p, false);
				preempt_count_set(0);
				continue;
			}
			qs_count[p]++;
			tick(p, false);
			softirq(p);
		}
		jiffies = jiffies + 1;
	}
	EXPECT_TRUE(invoked.empty()) << "callback ran inside a bottom-half reader";

	preempt_count_set(reader);
	this_cpu = 1;
	rcu_read_unlock_bh();
	EXPECT_EQ(preempt_count(), 0);
	for (int round = 0; round < 4; round++)
		for (int p = 0; p < NCPU; p++) {
			qs_count[p]++;
			tick(p, false);
			softirq(p);
		}
	EXPECT_EQ(invoked.size(), 1U);
}

}  // namespace
