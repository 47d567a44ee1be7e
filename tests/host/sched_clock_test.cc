// The scheduler clock: the raw counter filtered against the tick's
// monotonic time per processor, and the coupling of two processors'
// clocks when one reads the other's.
#include <gtest/gtest.h>

#include "asm/irqflags.h"
#include "vorix/sched.h"

namespace {
u64 raw[NR_CPUS];
s64 mono;
int this_cpu;
}  // namespace

extern "C" {
unsigned long long sched_clock(void) { return raw[this_cpu]; }
s64 ktime_get_ns(void) { return mono; }
int raw_smp_processor_id(void) { return this_cpu; }
int timekeeping_suspended;
void touch_softlockup_watchdog(void) {}
}

namespace {

constexpr u64 TICK = 999848;

class SchedClock : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_eflags = 0;
		sched_clock_running = 0;
		sched_clock_stable = 0;
		this_cpu = 0;
		for (auto &r : raw)
			r = 0;
		mono = 1000000000;
	}
	void TearDown() override { host_eflags = 0x200; }
	// The tick of the current processor at monotonic time m, raw r.
	void tick(s64 m, u64 r)
	{
		mono = m;
		raw[this_cpu] = r;
		sched_clock_tick();
	}
};

TEST_F(SchedClock, ZeroBeforeInitRawWhenStable)
{
	raw[0] = 12345;
	EXPECT_EQ(sched_clock_cpu(0), 0ULL);
	sched_clock_stable = 1;
	EXPECT_EQ(sched_clock_cpu(0), 12345ULL);
}

TEST_F(SchedClock, FollowsRawInsideTheTickWindow)
{
	sched_clock_init();
	EXPECT_EQ(sched_clock_cpu(0), 1000000000ULL);
	tick(1000000000, 5000);
	raw[0] = 5000 + 300000;
	EXPECT_EQ(sched_clock_cpu(0), 1000300000ULL);

	// Backwards raw: the clock stays.
	raw[0] = 4000;
	EXPECT_EQ(sched_clock_cpu(0), 1000300000ULL);

	// A jump by a second: at most one tick past the tick's time.
	raw[0] = 5000 + 1000000000ULL;
	EXPECT_EQ(sched_clock_cpu(0), 1000000000ULL + TICK);

	// A late tick moves the window; the clock never goes back.
	tick(1000500000, 6000);
	EXPECT_EQ(sched_clock_cpu(0), 1000000000ULL + TICK);
	tick(1002000000, 7000);
	EXPECT_EQ(sched_clock_cpu(0), 1002000000ULL);
}

TEST_F(SchedClock, RemoteReadCouplesClocks)
{
	sched_clock_init();
	tick(1000000000, 0);
	this_cpu = 1;
	tick(1000000000, 0);

	// Processor 0 has run ahead; processor 1 reads it and follows.
	this_cpu = 0;
	raw[0] = 500000;
	EXPECT_EQ(sched_clock_cpu(0), 1000500000ULL);
	this_cpu = 1;
	raw[1] = 100000;
	EXPECT_EQ(sched_clock_cpu(0), 1000500000ULL);
	EXPECT_EQ(sched_clock_cpu(1), 1000500000ULL);

	// Reading a processor that is behind pulls it forward.
	raw[1] = 800000;
	EXPECT_EQ(sched_clock_cpu(1), 1000800000ULL);
	this_cpu = 1;
	EXPECT_EQ(sched_clock_cpu(0), 1000800000ULL);
	this_cpu = 0;
	raw[0] = 500000;
	EXPECT_EQ(sched_clock_cpu(0), 1000800000ULL);
}

TEST_F(SchedClock, WrapSafeNearTheTop)
{
	mono = -2000;	/* just below 2^64 as unsigned */
	sched_clock_init();
	tick(-2000, 100);
	raw[0] = 100 + 5000;
	EXPECT_EQ(sched_clock_cpu(0), 3000ULL);
}

}  // namespace
