// Grading of machine-check events: a fixed table, tried in order, the
// first matching row deciding. Each row remembers that it decided once,
// so that a test run can show which rows it reached.
#include "asm/mce.h"

// Grades one machine-check record against an ordered table of rows. mce_severity tests a row's
// status bits, global status bits, recovery support and context in turn, and the first row that
// passes gives the grade and message, which kernel context can still raise to a panic. Deciding
// also marks the row, and the remaining functions let a test walk the rows and reset those marks.
extern "C" int panic_on_oops;

namespace {

// ANY_SER is 0 so that a row can leave the condition at its default. ANY_CTX must be 0 as well,
// because mce_severity tests context for being non-zero.
enum ser_cond : u8 { ANY_SER, WITH_SER, NO_SER };
enum ctx_cond : u8 { ANY_CTX, IN_KERNEL, IN_USER };

// A row matches when status & mask equals result and mcg_status & mcgmask equals mcgres. A bit in
// mask but not in result must be clear, and a result bit outside the mask would make the row
// unmatchable.
struct severity {
	u64 mask;
	u64 result;
	u8 sev;
	u8 mcgmask;
	u8 mcgres;
	u8 ser;
	u8 context;
	u8 covered;
	const char *msg;
};

constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC, EN = MCI_STATUS_EN,
	      PCC = MCI_STATUS_PCC, S = MCI_STATUS_S, AR = MCI_STATUS_AR;
constexpr u8 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV, MCIP = MCG_STATUS_MCIP;
constexpr u64 MCACOD = 0xffff;

constexpr severity row(u64 mask, u64 result, int sev, const char *msg, u8 ser = ANY_SER,
		       u8 mcgmask = 0, u8 mcgres = 0, u8 context = ANY_CTX)
{
	return {mask, result, (u8)sev, mcgmask, mcgres, ser, context, 0, msg};
}

// Order decides, so narrow rows stand before wide ones. With mask 0xfff0 and result 0x00c0 the
// scrubbing row takes codes 0x00c0 to 0x00cf; other codes with the same flags fall through to the
// "unknown MCACOD" row. The table is writable because of covered.
severity severities[] = {
	row(VAL, 0, MCE_NO_SEVERITY, "Invalid"),
	row(EN, 0, MCE_NO_SEVERITY, "Not enabled"),
	row(PCC, PCC, MCE_PANIC_SEVERITY, "Processor context corrupt"),
	row(0, 0, MCE_PANIC_SEVERITY, "MCIP not set in MCA handler", ANY_SER, MCIP, 0),
	row(0, 0, MCE_PANIC_SEVERITY, "Neither restart nor error IP", ANY_SER, RIPV | EIPV, 0),
	row(0, 0, MCE_PANIC_SEVERITY, "In kernel and no restart IP", ANY_SER, RIPV, 0, IN_KERNEL),
	row(UC, 0, MCE_KEEP_SEVERITY, "Corrected error", NO_SER),
	// Never reached: row 1 takes every status without EN.
	row(OVER | UC | EN, UC, MCE_SOME_SEVERITY, "Spurious not enabled", WITH_SER),
	row(UC | S | AR, UC, MCE_KEEP_SEVERITY, "Uncorrected no action required", WITH_SER),
	row(OVER | UC | S | AR, UC | AR, MCE_PANIC_SEVERITY, "Illegal combination (UCNA with AR=1)", WITH_SER),
	row(S, 0, MCE_KEEP_SEVERITY, "Non signalled machine check", WITH_SER),
	row(OVER | UC | S | AR, OVER | UC | S | AR, MCE_PANIC_SEVERITY, "Action required with lost events",
	    WITH_SER),
	row(OVER | UC | S | AR | MCACOD, UC | S | AR, MCE_PANIC_SEVERITY, "Action required; unknown MCACOD",
	    WITH_SER),
	row(OVER | UC | S | AR | 0xfff0, UC | S | 0x00c0, MCE_AO_SEVERITY,
	    "Action optional: memory scrubbing error", WITH_SER),
	row(OVER | UC | S | AR | MCACOD, UC | S | 0x017a, MCE_AO_SEVERITY,
	    "Action optional: last level cache writeback error", WITH_SER),
	row(OVER | UC | S | AR, UC | S, MCE_SOME_SEVERITY, "Action optional unknown MCACOD", WITH_SER),
	row(OVER | UC | S | AR, OVER | UC | S, MCE_SOME_SEVERITY, "Action optional with lost events", WITH_SER),
	row(UC | OVER, UC | OVER, MCE_PANIC_SEVERITY, "Overflowed uncorrected"),
	row(UC, UC, MCE_UC_SEVERITY, "Uncorrected"),
	row(0, 0, MCE_SOME_SEVERITY, "No match"),
};
constexpr int NR_ROWS = sizeof(severities) / sizeof(severities[0]);
// Adding or removing a row means changing this number as well.
static_assert(NR_ROWS == 20);

// User mode needs a valid error IP, a non-zero ip and privilege level 3 in cs. Doubtful cases
// count as kernel, the stricter reading.
int error_context(const mce_record *m)
{
	return (m->mcg_status & MCG_STATUS_EIPV) && m->ip && (m->cs & 3) == 3 ? IN_USER : IN_KERNEL;
}

} // namespace

extern "C" {

// Any context, machine-check exception included: no locks, no allocation.
int mce_severity(mce_record *m, int tolerant, const char **msg)
{
	int ctx = error_context(m);
	for (severity &s : severities) {
		if ((m->status & s.mask) != s.result)
			continue;
		if ((m->mcg_status & s.mcgmask) != s.mcgres)
			continue;
		if (s.ser == WITH_SER && !mce_ser)
			continue;
		if (s.ser == NO_SER && mce_ser)
			continue;
		if (s.context && ctx != s.context)
			continue;
		if (msg)
			*msg = s.msg;
		s.covered = 1;
		// The row's message is kept even when the grade is raised. A plain uncorrected error in
		// kernel context becomes a panic with tolerant 0, but stays MCE_UC_SEVERITY with tolerant
		// 1 and panic_on_oops 0.
		if (s.sev >= MCE_UC_SEVERITY && ctx == IN_KERNEL && (panic_on_oops || tolerant < 1))
			return MCE_PANIC_SEVERITY;
		return s.sev;
	}
	// The last row matches everything.
	return MCE_SOME_SEVERITY;
}

int mce_severity_rows(void) { return NR_ROWS; }

// i must lie between 0 and mce_severity_rows() - 1 and msg must not be null; neither is checked.
int mce_severity_row(int i, const char **msg)
{
	*msg = severities[i].msg;
	return severities[i].covered;
}

void mce_severity_clear_coverage(void)
{
	for (severity &s : severities)
		s.covered = 0;
}
}
