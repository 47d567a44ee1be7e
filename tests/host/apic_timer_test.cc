// The local APIC timer's calibration arithmetic: the PM-timer cross-check
// and its correction, the multiplier, the calibration result and its
// 1 MHz floor, and the jiffies verification window.
#include <gtest/gtest.h>

#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "host_support.h"
#include "vorix/clockchips.h"
#include "vorix/types.h"

extern "C" {
int lapic_cal_pm_check(long *delta, long *deltatsc, long deltapm, bool has_tsc);
u64 lapic_cal_mult(long delta);
unsigned int lapic_cal_result(long delta);
bool lapic_cal_jiffies_ok(unsigned long deltaj);
void setup_APIC_timer(void);
extern int host_cpu;
extern clockevent *host_registered_clockevent;
}

// The always-running timer is a property of the processor registering its
// device: a secondary that has it gets the better rating even when the
// boot processor's record lacks it.
TEST(ApicTimerRegistration, AlwaysRunningTimerOfTheRegisteringProcessor)
{
	set_cpu_cap(&per_cpu(cpu_info, 1), X86_FEATURE_ARAT);
	host_cpu = 1;
	setup_APIC_timer();
	host_cpu = 0;
	clear_cpu_cap(&per_cpu(cpu_info, 1), X86_FEATURE_ARAT);
	ASSERT_NE(host_registered_clockevent, nullptr);
	EXPECT_EQ(host_registered_clockevent->rating, 150);
	EXPECT_EQ(host_registered_clockevent->features & feat_c3stop, 0u);
}

TEST(ApicTimerCalibration, PmTimerWindowAndCorrection)
{
	struct {
		long deltapm;
		bool corrected;
	} cases[] = {
		{354375, true}, {354376, false}, {357954, false}, {361532, false}, {361533, true},
	};
	for (auto &c : cases) {
		long delta = 625000, deltatsc = 200000000;
		host_log_take();
		EXPECT_EQ(lapic_cal_pm_check(&delta, &deltatsc, c.deltapm, true), 1) << c.deltapm;
		std::string log = host_log_take();
		if (!c.corrected) {
			EXPECT_EQ(delta, 625000) << c.deltapm;
			EXPECT_EQ(deltatsc, 200000000) << c.deltapm;
			EXPECT_EQ(log.find("not consistent"), std::string::npos);
			continue;
		}
		EXPECT_EQ(delta, (long)(625000ULL * 357954 / (unsigned)c.deltapm)) << c.deltapm;
		EXPECT_EQ(deltatsc, (long)(200000000ULL * 357954 / (unsigned)c.deltapm)) << c.deltapm;
		EXPECT_NE(log.find("APIC calibration not consistent with PM-Timer: "), std::string::npos);
		EXPECT_NE(log.find("APIC delta adjusted to PM-Timer: "), std::string::npos);
	}

	// A PM timer measured at (just under, by the integer scaling) 200 ms
	// halves the deltas and says so.
	long delta = 1250000, deltatsc = 0;
	host_log_take();
	lapic_cal_pm_check(&delta, &deltatsc, 715908, false);
	EXPECT_EQ(delta, 625000);
	std::string log = host_log_take();
	EXPECT_NE(log.find("PM-Timer: 199ms instead of 100ms\n"), std::string::npos) << log;
	EXPECT_NE(log.find("APIC delta adjusted to PM-Timer: 625000 (1250000)\n"), std::string::npos) << log;

	// No PM timer: not referenced, nothing changed.
	delta = 1000;
	EXPECT_EQ(lapic_cal_pm_check(&delta, &deltatsc, 0, false), 0);
	EXPECT_EQ(delta, 1000);
}

TEST(ApicTimerCalibration, ResultMultiplierAndFloors)
{
	// 100 ticks at 62.5 MHz / 16: one million timer counts per second.
	EXPECT_EQ(lapic_cal_result(625000), 100000u);
	EXPECT_EQ(lapic_cal_mult(625000), (625000ULL << 32) / 99984800ULL);
	// Below 1000 input clocks per tick the timer is not used.
	EXPECT_EQ(lapic_cal_result(6249), 999u);
	EXPECT_EQ(lapic_cal_result(6250), 1000u);

	for (unsigned long j : {97UL, 103UL})
		EXPECT_FALSE(lapic_cal_jiffies_ok(j)) << j;
	for (unsigned long j : {98UL, 100UL, 102UL})
		EXPECT_TRUE(lapic_cal_jiffies_ok(j)) << j;
}
