// The NMI watchdog's boot option, its lock-up count, its boot test's
// verdict and the rate a 32-bit performance counter needs.
#include <gtest/gtest.h>

#include "arch/x86/kernel/apic/nmi_rules.h"

namespace {

TEST(NmiWatchdogOption, Values)
{
	const int unchanged = -7;
	struct {
		const char *value;
		int rc, mode, panic;
	} cases[] = {
		{"panic", 0, unchanged, 1},	/* accepted, mode kept */
		{"panic,lapic", 0, NMI_LOCAL_APIC, 1},
		{"panic,1", 0, NMI_IO_APIC, 1},
		{"lapic", 0, NMI_LOCAL_APIC, 0},
		{"ioapic", 0, NMI_IO_APIC, 0},
		{"0", 0, NMI_NONE, 0},
		{"2", 0, NMI_LOCAL_APIC, 0},
		{"3", -1, unchanged, 0},
		{"12", -1, unchanged, 0},
		{"off", -1, unchanged, 0},
		{"", -1, unchanged, 0},
		{"panic,3", -1, unchanged, 1},
	};
	for (auto &c : cases) {
		int mode = unchanged, panic = 0;
		EXPECT_EQ(nmi_watchdog_option(c.value, &mode, &panic), c.rc) << c.value;
		EXPECT_EQ(mode, c.mode) << c.value;
		EXPECT_EQ(panic, c.panic) << c.value;
	}
}

// Feeds NMIs with the timer sum frozen; returns the NMIs at which a
// lock-up was reported.
std::vector<int> frozen_reports(u32 *last, u64 *alerts, int nmis, unsigned hz, int from = 1)
{
	std::vector<int> at;
	for (int i = from; i < from + nmis; i++)
		if (nmi_lockup_step(last, alerts, 100, 0, hz))
			at.push_back(i);
	return at;
}

TEST(NmiLockup, ReportedOnceAtFiveSecondsUntilProgress)
{
	u32 last = 100;
	u64 alerts = 0;
	// One NMI a second: the fifth without progress reports, later ones not.
	EXPECT_EQ(frozen_reports(&last, &alerts, 20, 1), std::vector<int>{5});
	// Progress resets the count; five more frozen NMIs report again.
	EXPECT_FALSE(nmi_lockup_step(&last, &alerts, 101, 0, 1));
	EXPECT_EQ(last, 101u);
	last = 100;	/* back to the frozen sum used below */
	EXPECT_EQ(frozen_reports(&last, &alerts, 5, 1), std::vector<int>{5});

	last = 100;
	alerts = 0;
	EXPECT_EQ(frozen_reports(&last, &alerts, 6000, 1000), std::vector<int>{5000});
}

TEST(NmiLockup, TouchedWithinEveryWindowIsNeverReported)
{
	u32 last = 100;
	u64 alerts = 0;
	for (int i = 1; i <= 100; i++) {
		bool touched = i % 4 == 0;
		EXPECT_FALSE(nmi_lockup_step(&last, &alerts, 100, touched, 1)) << i;
	}
	EXPECT_LT(alerts, 5u);
}

// A processor the host left unscheduled has taken few NMIs and few ticks:
// undecided, not stuck, until its own ticks fill the window.
TEST(NmiBootVerdict, StuckOnlyAfterAWindowOfItsOwnTicks)
{
	struct {
		unsigned nmis, ticks, window;
		int want;
	} cases[] = {
		{6, 0, 20, 1},	/* enough NMIs, whatever the ticks */
		{20, 20, 20, 1},
		{5, 20, 20, -1},	/* a window of ticks, five NMIs */
		{0, 25, 20, -1},
		{5, 19, 20, 0},	/* not yet run through the window */
		{0, 0, 20, 0},
		{0, 1, 1, -1},
	};
	for (auto &c : cases)
		EXPECT_EQ(nmi_boot_verdict(c.nmis, c.ticks, c.window), c.want)
			<< c.nmis << " " << c.ticks << " " << c.window;
}

TEST(PerfctrRate, RaisedForA32BitCounter)
{
	struct {
		u64 khz;
		unsigned hz, want;
	} cases[] = {
		{3000000, 1, 2},	/* 3e9 cycles exceed 0x7fffffff */
		{3000000, 1000, 1000},
		{1000000, 1, 1},
		{2147483, 1, 1},	/* just below the limit */
		{6000000, 1, 3},
	};
	for (auto &c : cases)
		EXPECT_EQ(perfctr_rate_for_32bit(c.khz, c.hz), c.want) << c.khz << " " << c.hz;
}

} // namespace
