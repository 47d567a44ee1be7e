// The ordered TSC trace clock with a fake TSC per processor: a lagging
// processor is carried forward in 200-cycle steps, values never go back
// across skewed processors, and the update timers start with the first
// holder and stop with the last.
#include <gtest/gtest.h>

#include <string>

#include "host_support.h"
#include "vorix/notifier.h"
#include "vorix/timer.h"
#include "vorix/trace_clock.h"

namespace {
u64 fake_tsc[8];
u64 tsc_step = 1;
int this_cpu;
unsigned online = 2;
int timers_added, timers_deleted;
}  // namespace

extern "C" {
int _trace_clock_is_sync = 1;
int _tsc_is_sync = 1;
u64 native_read_tsc(void)
{
	// The stamp is taken before the step is added, so two reads in a row on one processor differ
	// by tsc_step, and no other processor's counter moves.
	u64 t = fake_tsc[this_cpu];
	fake_tsc[this_cpu] += tsc_step;
	return t;
}
int raw_smp_processor_id(void) { return this_cpu; }
// The online processors are those numbered 0 to online - 1.
bool cpu_online(unsigned cpu) { return cpu < online; }
unsigned num_online_cpus(void) { return online; }
void init_timer_key(timer_list *t, const char *, void *) { t->entry.next = nullptr; }
void add_timer_on(timer_list *, int) { timers_added++; }
int del_timer_sync(timer_list *) { return timers_deleted++, 0; }
int smp_call_function_single(int cpu, void (*func)(void *), void *info, int)
{
	// The call runs at once on the caller's thread. Switching this_cpu makes any TSC read inside
	// func use the target's counter, and restoring it keeps the caller on its own.
	int me = this_cpu;
	this_cpu = cpu;
	func(info);
	this_cpu = me;
	return 0;
}
int register_cpu_notifier(notifier_block *) { return 0; }
}

namespace {

// Leaves this_cpu at 0, so get and put calls between reads run as processor 0.
u64 read_on(int cpu)
{
	this_cpu = cpu;
	u64 v = trace_clock_read64();
	this_cpu = 0;
	return v;
}

struct TraceClockTest : ::testing::Test {
	void SetUp() override
	{
		for (auto &t : fake_tsc)
			t = 0;
		tsc_step = 1;
		online = 2;
		timers_added = timers_deleted = 0;
		set_trace_clock_is_sync(0);
		// Discards earlier output so that a test's log searches see its own messages.
		host_log_take();
	}
	void TearDown() override { set_trace_clock_is_sync(1); }
};

TEST_F(TraceClockTest, LaggingProcessorIsCarriedForward)
{
	get_trace_clock();
	fake_tsc[1] = 1000000;
	fake_tsc[0] = 5000;
	// The processor that is ahead must read first: its 1000000 is what processor 0, at 5000, is
	// then measured against, giving 1000200 and 1000400.
	u64 ahead = read_on(1);
	EXPECT_EQ(ahead, 1000000u);
	u64 a = read_on(0);
	u64 b = read_on(0);
	EXPECT_EQ(a, ahead + 200);
	EXPECT_EQ(b, a + 200) << "two lagging reads in a row are 200 cycles apart";
	// Once the lagging TSC passes the shared value it is used as it is.
	fake_tsc[0] = 2000000;
	EXPECT_EQ(read_on(0), 2000000u);
	put_trace_clock();
}

TEST_F(TraceClockTest, NeverBackwardsAcrossSkewedProcessors)
{
	get_trace_clock();
	fake_tsc[0] = 5000;
	fake_tsc[1] = 0;
	fake_tsc[2] = 3000;
	online = 3;
	u64 prev = 0;
	unsigned seed = 12345;
	for (int i = 0; i < 20000; i++) {
		// The fixed seed makes every run repeat the same sequence, and unsigned overflow just
		// wraps. The first round gives 3554416254, hence processor 2 and a step of 2.
		seed = seed * 1103515245 + 12345;
		int cpu = (seed >> 16) % 3;
		tsc_step = 1 + (seed >> 8) % 7;
		u64 v = read_on(cpu);
		// Strictly greater: two equal stamps fail as well.
		ASSERT_GT(v, prev) << "read " << i << " on " << cpu;
		prev = v;
	}
	put_trace_clock();
}

TEST_F(TraceClockTest, TimersFollowTheHolders)
{
	get_trace_clock();
	std::string log = host_log_take();
	EXPECT_NE(log.find("Trace clock falls back on cache-line bouncing\nworkaround due to non-synchronized TSCs.\n"),
		  std::string::npos);
	EXPECT_NE(log.find("using kernel parameters \"force_tsc_sync=1 idle=poll\"\nfor accurate and fast tracing clock"),
		  std::string::npos);
	EXPECT_EQ(timers_added, 2) << "one per online processor";
	// A second holder only adds to the count, so the first put must leave the timers running.
	get_trace_clock();
	EXPECT_EQ(timers_added, 2);
	put_trace_clock();
	EXPECT_EQ(timers_deleted, 0);
	put_trace_clock();
	EXPECT_EQ(timers_deleted, 2);
	EXPECT_EQ(READ_ONCE(_trace_clock_is_sync), 0) << "two processors: still unsynchronised";

	online = 1;
	get_trace_clock();
	put_trace_clock();
	EXPECT_EQ(READ_ONCE(_trace_clock_is_sync), 1) << "the last holder leaves one processor";
	// Drops what the get above logged, so the warning can only come from the unmatched put.
	host_log_take();
	put_trace_clock();
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos) << "put without get";
}

TEST_F(TraceClockTest, SynchronisedClockIsTheLocalTsc)
{
	set_trace_clock_is_sync(1);
	fake_tsc[0] = 777;
	EXPECT_EQ(read_on(0), 777u);
	fake_tsc[1] = 5;
	EXPECT_EQ(read_on(1), 5u) << "no ordering while synchronised";
	host_log_take();
	(void)trace_clock_async_tsc_read();
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos) << "ordered read without a holder";
}

}  // namespace
