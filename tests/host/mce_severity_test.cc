// Grading of machine-check events: each row of the table reached by the
// status it is meant for, with and without software error recovery, in
// kernel and user context; the upgrade of uncorrected kernel events; and
// the coverage marks.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "asm/mce.h"

extern "C" {
// These are definitions with C linkage, so the storage lives here and the tests set both switches
// directly. Values persist from one call to the next, so a test has to set the ones its result
// depends on before grading.
int mce_ser;
int panic_on_oops;
}

namespace {
constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC, EN = MCI_STATUS_EN,
	      PCC = MCI_STATUS_PCC, S = MCI_STATUS_S, AR = MCI_STATUS_AR, MISCV = MCI_STATUS_MISCV;
constexpr u64 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV, MCIP = MCG_STATUS_MCIP;
constexpr u64 ALL_MCG = RIPV | EIPV | MCIP;

// One grading input with its expected result. status, mcg and user feed record(), ser is copied to
// mce_ser, and tolerant is passed as an argument; grade and msg are what must come back.
struct Case {
	const char *what;
	u64 status;
	u64 mcg;
	int ser;
	bool user;
	int tolerant;
	int grade;
	const char *msg;
};

// Many entries differ from a neighbour in one input, which isolates the condition tested. MCIP |
// EIPV panics in kernel context but grades as corrected in user context, and adding OVER to the
// 0x134 action-required case turns MCE_UC_SEVERITY into a panic.
const Case cases[] = {
	{"not valid", EN | UC | PCC, ALL_MCG, 0, false, 1, MCE_NO_SEVERITY, "Invalid"},
	{"not enabled", VAL | UC | PCC, ALL_MCG, 1, false, 1, MCE_NO_SEVERITY, "Not enabled"},
	{"spurious row never reached", VAL | UC, ALL_MCG, 1, false, 1, MCE_NO_SEVERITY, "Not enabled"},
	{"context corrupt", VAL | EN | UC | PCC, ALL_MCG, 0, true, 3, MCE_PANIC_SEVERITY, "Processor context corrupt"},
	{"no MCIP", VAL | EN, RIPV | EIPV, 0, false, 1, MCE_PANIC_SEVERITY, "MCIP not set in MCA handler"},
	{"no IPs", VAL | EN, MCIP, 0, false, 1, MCE_PANIC_SEVERITY, "Neither restart nor error IP"},
	{"kernel without RIPV", VAL | EN, MCIP | EIPV, 0, false, 1, MCE_PANIC_SEVERITY, "In kernel and no restart IP"},
	{"user without RIPV", VAL | EN, MCIP | EIPV, 0, true, 1, MCE_KEEP_SEVERITY, "Corrected error"},
	{"corrected", VAL | EN | MISCV, ALL_MCG, 0, false, 1, MCE_KEEP_SEVERITY, "Corrected error"},
	{"UCNA", VAL | EN | UC, ALL_MCG, 1, false, 1, MCE_KEEP_SEVERITY, "Uncorrected no action required"},
	{"UCNA with AR", VAL | EN | UC | AR, ALL_MCG, 1, false, 1, MCE_PANIC_SEVERITY,
	 "Illegal combination (UCNA with AR=1)"},
	{"corrected with recovery", VAL | EN, ALL_MCG, 1, false, 1, MCE_KEEP_SEVERITY, "Non signalled machine check"},
	{"AR lost events", VAL | EN | OVER | UC | S | AR | 0x134, ALL_MCG, 1, true, 1, MCE_PANIC_SEVERITY,
	 "Action required with lost events"},
	{"AR code 0", VAL | EN | UC | S | AR, ALL_MCG, 1, true, 1, MCE_PANIC_SEVERITY, "Action required; unknown MCACOD"},
	{"AR other code in user", VAL | EN | UC | S | AR | 0x134, ALL_MCG, 1, true, 1, MCE_UC_SEVERITY, "Uncorrected"},
	{"AO scrub low", VAL | EN | UC | S | 0xc0, ALL_MCG, 1, true, 1, MCE_AO_SEVERITY,
	 "Action optional: memory scrubbing error"},
	{"AO scrub high", VAL | EN | UC | S | 0xcf, ALL_MCG, 1, true, 1, MCE_AO_SEVERITY,
	 "Action optional: memory scrubbing error"},
	{"AO writeback", VAL | EN | UC | S | 0x17a, ALL_MCG, 1, true, 1, MCE_AO_SEVERITY,
	 "Action optional: last level cache writeback error"},
	{"AO other code", VAL | EN | UC | S | 0xd0, ALL_MCG, 1, true, 1, MCE_SOME_SEVERITY,
	 "Action optional unknown MCACOD"},
	{"AO lost events", VAL | EN | OVER | UC | S | 0xc0, ALL_MCG, 1, true, 1, MCE_SOME_SEVERITY,
	 "Action optional with lost events"},
	{"overflowed uncorrected", VAL | EN | OVER | UC, ALL_MCG, 0, true, 1, MCE_PANIC_SEVERITY, "Overflowed uncorrected"},
	{"uncorrected in user", VAL | EN | UC, ALL_MCG, 0, true, 0, MCE_UC_SEVERITY, "Uncorrected"},
	{"uncorrected in kernel", VAL | EN | UC, ALL_MCG, 0, false, 1, MCE_UC_SEVERITY, "Uncorrected"},
	{"uncorrected in kernel, tolerant 0", VAL | EN | UC, ALL_MCG, 0, false, 0, MCE_PANIC_SEVERITY, "Uncorrected"},
	{"AO scrub in kernel, tolerant 0", VAL | EN | UC | S | 0xc0, ALL_MCG, 1, false, 0, MCE_AO_SEVERITY,
	 "Action optional: memory scrubbing error"},
};

// Builds the event from status, mcg and user only; ser, tolerant and the expected values are
// ignored, so callers must apply those themselves.
mce_record record(const Case &c)
{
	mce_record m;
	memset(&m, 0, sizeof(m));
	m.status = c.status;
	m.mcg_status = c.mcg;
	if (c.user) {
		m.ip = 0x400000;
		// The low two bits of cs hold the privilege level: 0x33 gives 3 for user, 0x10 below gives
		// 0 for kernel.
		m.cs = 0x33;
	} else {
		m.ip = 0xffffffff81000000ULL;
		m.cs = 0x10;
	}
	return m;
}
} // namespace

TEST(MceSeverity, TableRows)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		mce_ser = c.ser;
		// Keeps the kernel uncorrected case at tolerant 1 from being upgraded; only tolerant 0 may
		// do that in this table.
		panic_on_oops = 0;
		mce_record m = record(c);
		const char *msg = nullptr;
		EXPECT_EQ(mce_severity(&m, c.tolerant, &msg), c.grade);
		// A failure here leaves the whole test, so later cases are not run.
		ASSERT_NE(msg, nullptr);
		EXPECT_STREQ(msg, c.msg);
	}
}

TEST(MceSeverity, PanicOnOopsUpgradesKernelUncorrected)
{
	mce_ser = 0;
	panic_on_oops = 1;
	// Tolerant is 1 in the calls below, so a panic grade comes from panic_on_oops and not from
	// tolerant 0.
	mce_record m = record({"", VAL | EN | UC, ALL_MCG, 0, false, 1, 0, ""});
	EXPECT_EQ(mce_severity(&m, 1, nullptr), MCE_PANIC_SEVERITY);
	m = record({"", VAL | EN | UC, ALL_MCG, 0, true, 1, 0, ""});
	EXPECT_EQ(mce_severity(&m, 1, nullptr), MCE_UC_SEVERITY);
	// Without EIPV the event counts as the kernel's, whatever cs says.
	m.mcg_status = RIPV | MCIP;
	EXPECT_EQ(mce_severity(&m, 1, nullptr), MCE_PANIC_SEVERITY);
	// Restores the default for tests that run later in the same process.
	panic_on_oops = 0;
}

TEST(MceSeverity, CoverageMarksTheDecidingRowOnly)
{
	// Fatal on mismatch, because the fixed row numbers used below depend on the table's size and
	// order.
	ASSERT_EQ(mce_severity_rows(), 20);
	// Marks accumulate over calls, so those left by earlier tests must go first.
	mce_severity_clear_coverage();
	mce_ser = 0;
	mce_record m = record({"", VAL | EN | UC | PCC, ALL_MCG, 0, false, 1, 0, ""});
	(void)mce_severity(&m, 1, nullptr);
	for (int i = 0; i < mce_severity_rows(); i++) {
		const char *msg;
		int covered = mce_severity_row(i, &msg);
		// The bool compares as 0 or 1, so the deciding row must report exactly 1 and the others 0.
		EXPECT_EQ(covered, std::string(msg) == "Processor context corrupt") << msg;
	}
	mce_severity_clear_coverage();
	const char *msg;
	EXPECT_EQ(mce_severity_row(2, &msg), 0);
	// The conditional finishes the call before reading msg, so the text is the one just stored. A
	// covered row would yield "" and fail the comparison, so this checks both the mark and the
	// message.
	EXPECT_STREQ(mce_severity_row(7, &msg) ? "" : msg, "Spurious not enabled");
}
