// Cross-processor calls with real threads as processors: every processor
// calls all the others at once, so records are published and retired on
// the shared list while other processors walk it, and senders that wait
// for each other still get each other's calls while they spin.
#include <gtest/gtest.h>

#include <atomic>

#include "asm/irqflags.h"
#include "host_mt.h"
#include "vorix/hardirq.h"
#include "vorix/cpumask.h"
#include "vorix/sched.h"
#include "vorix/smp.h"

extern "C" int init_call_single_data(void);

namespace {
constexpr unsigned kCpus = 4;

class SmpCallMt : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool once = [] {
			hostmt::boot(kCpus);
			return init_call_single_data() == 0;
		}();
		ASSERT_TRUE(once);
	}
};

struct tally {
	std::atomic<int> hits[kCpus][kCpus];	/* [caller][where it ran] */
	std::atomic<int> outside_irq{0};	/* calls run outside an interrupt */
};
tally *cur;
struct call_arg {
	int caller;
};

void count(void *info)
{
	int caller = ((call_arg *)info)->caller;
	cur->hits[caller][smp_processor_id()]++;
	if (!irqs_disabled() || !in_interrupt())
		cur->outside_irq++;
}

TEST_F(SmpCallMt, EveryCallRunsOnceOnEveryTargetBeforeTheWaitEnds)
{
	static tally t;
	for (auto &row : t.hits)
		for (auto &h : row)
			h = 0;
	cur = &t;
	constexpr int kRounds = 100;
	std::atomic<int> short_waits{0};
	hostmt::run(kCpus, [&](unsigned i) {
		call_arg arg{(int)i};
		cpumask_t all = CPU_MASK_NONE;
		for (unsigned c = 0; c < kCpus; c++)
			cpumask_set_cpu(c, &all);
		int singles[kCpus] = {};
		for (int r = 0; r < kRounds; r++) {
			smp_call_function_many(&all, count, &arg, true);
			int target = (int)((i + 1 + r % (kCpus - 1)) % kCpus);
			(void)smp_call_function_single(target, count, &arg, 1);
			singles[target]++;
			for (unsigned c = 0; c < kCpus; c++) {
				int want = c == i ? 0 : r + 1 + singles[c];
				if (t.hits[i][c].load() != want)
					short_waits++;
			}
			if (r % 8 == 0)
				hostmt::tick();
		}
	});
	EXPECT_EQ(short_waits.load(), 0);
	EXPECT_EQ(t.outside_irq.load(), 0);
	for (unsigned i = 0; i < kCpus; i++)
		EXPECT_EQ(t.hits[i][i].load(), 0);
}

// Asynchronous single calls reuse the sender's one record: each waits
// until the target has run the previous one, and none is lost.
TEST_F(SmpCallMt, AsynchronousCallsAreNeitherLostNorRunTwice)
{
	static tally t;
	for (auto &row : t.hits)
		for (auto &h : row)
			h = 0;
	cur = &t;
	constexpr int kCalls = 2000;
	static call_arg args[kCpus];
	hostmt::run(kCpus, [&](unsigned i) {
		args[i].caller = (int)i;
		for (int n = 0; n < kCalls; n++) {
			(void)smp_call_function_single((int)((i + 1) % kCpus), count, &args[i], 0);
			if (n % 16 == 0)
				hostmt::tick();
		}
		// The last record is taken once the target runs it.
		(void)smp_call_function_single((int)((i + 1) % kCpus), count, &args[i], 1);
	});
	for (unsigned i = 0; i < kCpus; i++)
		EXPECT_EQ(t.hits[i][(i + 1) % kCpus].load(), kCalls + 1) << "from processor " << i;
}

}  // namespace
