// Cross-processor calls over simulated processors: the test plays the
// interrupt controller, delivering the call interrupts when it chooses by
// running the handlers as the target processor.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "asm/irqflags.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/smp.h"

static int this_cpu;
static unsigned long online_mask = 0xf;
static std::vector<int> single_ipis;
static std::vector<unsigned long> multi_ipis;
static bool deliver_at_once;

extern "C" {
unsigned int nr_cpu_ids = 4;
int oops_in_progress;
int raw_smp_processor_id(void) { return this_cpu; }
bool cpu_online(unsigned cpu) { return (online_mask >> cpu) & 1; }
bool cpu_possible(unsigned cpu) { return cpu < 4; }
}

static void as_cpu(int cpu, void (*handler)(void))
{
	int saved = this_cpu;
	this_cpu = cpu;
	handler();
	this_cpu = saved;
}

extern "C" {
void arch_send_call_function_single_ipi(int cpu)
{
	single_ipis.push_back(cpu);
	if (deliver_at_once)
		as_cpu(cpu, generic_smp_call_function_single_interrupt);
}
void arch_send_call_function_ipi_mask(const cpumask *mask)
{
	multi_ipis.push_back(mask->bits[0]);
	if (deliver_at_once)
		for (int cpu = 0; cpu < 4; cpu++)
			if (cpumask_test_cpu((unsigned)cpu, mask))
				as_cpu(cpu, generic_smp_call_function_interrupt);
}
}

static std::vector<std::pair<int, bool>> ran;	/* processor, interrupts off */
static void record(void *) { ran.push_back({this_cpu, irqs_disabled()}); }

class SmpCall : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool once;
		if (!once) {
			ASSERT_EQ(init_call_single_data(), 0);
			once = true;
		}
		ran.clear();
		single_ipis.clear();
		multi_ipis.clear();
		deliver_at_once = true;
		this_cpu = 0;
		online_mask = 0xf;
		local_irq_enable();
	}
};

TEST_F(SmpCall, SingleCallToSelfOtherAndOffline)
{
	EXPECT_EQ(smp_call_function_single(0, record, nullptr, 1), 0);
	EXPECT_EQ(smp_call_function_single(2, record, nullptr, 1), 0);
	online_mask = 0x7;
	EXPECT_EQ(smp_call_function_single(3, record, nullptr, 1), -ENXIO);
	EXPECT_EQ(smp_call_function_single(4, record, nullptr, 1), -ENXIO);
	EXPECT_EQ(ran, (std::vector<std::pair<int, bool>>{{0, true}, {2, false}}));
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(single_ipis, std::vector<int>({2}));
}

// The interrupt goes out only when the target's queue was empty; one
// delivery runs everything queued, in order.
TEST_F(SmpCall, QueuedCallsShareOneInterrupt)
{
	deliver_at_once = false;
	call_request a = {}, b = {};
	a.func = record;
	b.func = record;
	__smp_call_function_single(1, &a, 0);
	__smp_call_function_single(1, &b, 0);
	EXPECT_EQ(single_ipis, std::vector<int>({1}));
	EXPECT_TRUE(a.flags & CSD_FLAG_LOCK);
	as_cpu(1, generic_smp_call_function_single_interrupt);
	EXPECT_EQ(ran.size(), 2u);
	EXPECT_FALSE(a.flags & CSD_FLAG_LOCK);
	EXPECT_FALSE(b.flags & CSD_FLAG_LOCK);
	as_cpu(1, generic_smp_call_function_single_interrupt);
	EXPECT_EQ(ran.size(), 2u);
}

TEST_F(SmpCall, ManyPicksItsPath)
{
	cpumask_t m = CPU_MASK_NONE;
	cpumask_set_cpu(0, &m);
	smp_call_function_many(&m, record, nullptr, true);	/* only the caller */
	EXPECT_TRUE(ran.empty());
	EXPECT_TRUE(single_ipis.empty() && multi_ipis.empty());

	cpumask_set_cpu(3, &m);
	smp_call_function_many(&m, record, nullptr, true);	/* one other: the single path */
	EXPECT_EQ(single_ipis, std::vector<int>({3}));
	EXPECT_TRUE(multi_ipis.empty());

	ran.clear();
	cpumask_set_cpu(1, &m);
	cpumask_set_cpu(2, &m);
	online_mask = 0xb;	/* 2 went offline */
	smp_call_function_many(&m, record, nullptr, true);
	EXPECT_EQ(multi_ipis, std::vector<unsigned long>({0xa}));
	EXPECT_EQ(ran, (std::vector<std::pair<int, bool>>{{1, false}, {3, false}}));

	// Every online processor but the caller.
	ran.clear();
	online_mask = 0xf;
	this_cpu = 2;
	EXPECT_EQ(smp_call_function(record, nullptr, 1), 0);
	EXPECT_EQ(ran.size(), 3u);
	EXPECT_EQ(multi_ipis.back(), 0xbUL);
}

// Asynchronous multi-call: the record stays locked until the last target
// ran it; a target that got no bit skips it.
TEST_F(SmpCall, MultiRecordUnlocksAfterLastTarget)
{
	deliver_at_once = false;
	cpumask_t m = CPU_MASK_NONE;
	cpumask_set_cpu(1, &m);
	cpumask_set_cpu(2, &m);
	smp_call_function_many(&m, record, nullptr, false);
	as_cpu(3, generic_smp_call_function_interrupt);
	EXPECT_TRUE(ran.empty());
	as_cpu(1, generic_smp_call_function_interrupt);
	as_cpu(1, generic_smp_call_function_interrupt);
	EXPECT_EQ(ran.size(), 1u);
	as_cpu(2, generic_smp_call_function_interrupt);
	EXPECT_EQ(ran.size(), 2u);
	// The sender's record is free again: the next call goes out.
	deliver_at_once = true;
	smp_call_function_many(&m, record, nullptr, true);
	EXPECT_EQ(ran.size(), 4u);
}
