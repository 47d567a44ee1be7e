// The clock hardware drivers over fake ports: the CMOS clock's BCD read
// and update rules, the PM timer's verified read and start-up check, and
// the TSC's nanosecond scale and its calibration against a simulated PIT.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "asm/cpuinfo.h"
#include "asm/io.h"
#include "asm/processor.h"
#include "asm/tsc.h"
#include "asm/x86_init.h"
#include "host_support.h"
#include "vorix/acpi.h"
#include "vorix/acpi_pmtmr.h"
#include "vorix/clocksource.h"
#include "vorix/dmi.h"
#include "vorix/notifier.h"
#include "vorix/pci.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/timekeeping.h"

struct rtc_tm {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year;
};

// ---- What the drivers call -------------------------------------------------

static timespec wall_now;
static std::vector<clocksource *> registered;

extern "C" {
volatile unsigned long jiffies;
acpi_table_fadt acpi_gbl_FADT;
x86_cpuinfo boot_cpu_data;
unsigned long __per_cpu_offset[NR_CPUS];
x86_cpuinfo per_cpu__cpu_info;
unsigned long lpj_fine;
int sched_clock_stable;
x86_init_ops x86_init;
x86_platform_ops x86_platform;
void getnstimeofday(timespec *ts) { *ts = wall_now; }
int clocksource_register(clocksource *cs)
{
	registered.push_back(cs);
	return 0;
}
void clocksource_mark_unstable(clocksource *cs) { cs->flags |= CLOCK_SOURCE_UNSTABLE; }
void __udelay(unsigned long) {}
void use_tsc_delay(void) {}
int apic_is_clustered_box(void) { return 0; }
}

// AMD's four performance counters (selectors 0xc0010000.., counts
// 0xc0010004..): a count read takes 1000 TSC cycles, in which an enabled
// core-cycle counter advances 1500 (a core clock 1.5 times the TSC's).
static u64 evntsel[4], perfctr[4];
static bool perfctrs_busy;
static bool frozen_perfctrs;	// counts read 0 whatever the selector
static std::vector<std::pair<u32, u64>> msr_writes;
static std::vector<u32> perf_reserved;

extern "C" {
int host_rdmsr(u32 msr, u64 *val, bool, u32)
{
	if (msr >= 0xc0010000 && msr < 0xc0010004) {
		*val = evntsel[msr - 0xc0010000];
		return 0;
	}
	if (msr >= 0xc0010004 && msr < 0xc0010008) {
		unsigned i = msr - 0xc0010004;
		host_tsc += 1000;
		if (evntsel[i] == 0x430076 && !frozen_perfctrs)
			perfctr[i] += 1500;
		*val = perfctr[i];
		return 0;
	}
	*val = 0;
	return -EIO;
}
int host_wrmsr(u32 msr, u64 val, bool, u32)
{
	msr_writes.push_back({msr, val});
	if (msr >= 0xc0010000 && msr < 0xc0010004)
		evntsel[msr - 0xc0010000] = val;
	else if (msr >= 0xc0010004 && msr < 0xc0010008)
		perfctr[msr - 0xc0010004] = val;
	else
		return -EIO;
	return 0;
}
// Counter 0 is another user's; the next free one is taken.
int reserve_perfctr_nmi(unsigned int msr)
{
	if (perfctrs_busy || msr == 0xc0010004)
		return 0;
	perf_reserved.push_back(msr);
	return 1;
}
void release_perfctr_nmi(unsigned int msr) { std::erase(perf_reserved, msr); }
int reserve_evntsel_nmi(unsigned int msr)
{
	perf_reserved.push_back(msr);
	return 1;
}
void release_evntsel_nmi(unsigned int msr) { std::erase(perf_reserved, msr); }
unsigned int hpet_readl(unsigned int reg);
int is_hpet_enabled(void);
int dmi_check_system(const dmi_system_id *) { return 0; }
int cpufreq_register_notifier(notifier_block *, unsigned int) { return 0; }
void sched_clock_idle_sleep_event(void) {}
void sched_clock_idle_wakeup_event(u64) {}
bool cpu_possible(unsigned cpu) { return cpu < 2; }
int mach_set_rtc_mmss(unsigned long nowtime);
unsigned long mach_get_cmos_time(void);
void to_tm(unsigned long tim, rtc_tm *tm);
int init_acpi_pm_clocksource(void);
int parse_pmtmr(char *arg);
extern int vqx_full_rtc_update;
unsigned long native_calibrate_tsc(void);
}

// ---- A CMOS chip behind ports 0x70/0x71 --------------------------------------

static u8 cmos[128];
static u8 cmos_index;
static std::vector<int> cmos_writes;	// register indexes in write order

static void cmos_outb(u8 v, u16 port)
{
	if (port == 0x70)
		cmos_index = v;
	else if (port == 0x71) {
		cmos[cmos_index] = v;
		cmos_writes.push_back(cmos_index);
	}
}
static u8 cmos_inb(u16 port) { return port == 0x71 ? cmos[cmos_index] : 0xff; }

class Cmos : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(cmos, 0, sizeof(cmos));
		cmos[0x0a] = 0x26;
		cmos[0x0b] = 0x02;
		cmos_writes.clear();
		host_inb = cmos_inb;
		host_outb = cmos_outb;
		vqx_full_rtc_update = 0;
		acpi_gbl_FADT = {};
		host_log_take();
	}
	void TearDown() override
	{
		host_inb = nullptr;
		host_outb = nullptr;
	}
};

TEST_F(Cmos, ReadsTheBcdDate)
{
	cmos[0x00] = 0x05;
	cmos[0x02] = 0x04;
	cmos[0x04] = 0x03;
	cmos[0x07] = 0x02;
	cmos[0x08] = 0x01;
	cmos[0x09] = 0x20;
	EXPECT_EQ(mach_get_cmos_time(), 1577934245UL);	// 2020-01-02 03:04:05

	// A century register named by a revision-3 FADT.
	acpi_gbl_FADT.header.revision = 3;
	acpi_gbl_FADT.century = 0x32;
	cmos[0x32] = 0x20;
	cmos[0x09] = 0x24;
	cmos[0x08] = 0x02;
	cmos[0x07] = 0x29;
	EXPECT_EQ(mach_get_cmos_time(), 1709175845UL);	// 2024-02-29 03:04:05
	EXPECT_NE(host_log_take().find("<6>Extended CMOS year: 2000\n"), std::string::npos);

	// Revision 2 ignores the century index.
	acpi_gbl_FADT.header.revision = 2;
	cmos[0x32] = 0x19;
	EXPECT_EQ(mach_get_cmos_time(), 1709175845UL);
}

TEST_F(Cmos, MinutesAndSecondsUpdateRules)
{
	struct {
		u8 cmos_min;
		unsigned long now;
		int ret;
		u8 sec, min;
	} cases[] = {
		{0x02, 3600UL * 7 + 125, 0, 0x05, 0x02},
		{0x10, 45 * 60 + 12, 0, 0x12, 0x15},	// a half-hour zone: 45 + 30 = 15
		{0x00, 20 * 60, -1, 0x00, 0x00},	// 50 minutes apart: refused
	};
	for (auto &c : cases) {
		SetUp();
		cmos[0x02] = c.cmos_min;
		EXPECT_EQ(mach_set_rtc_mmss(c.now), c.ret) << c.now;
		EXPECT_EQ(cmos[0x00], c.sec) << c.now;
		EXPECT_EQ(cmos[0x02], c.ret ? c.cmos_min : c.min) << c.now;
		// Control and divider restored, B before A.
		EXPECT_EQ(cmos[0x0b], 0x02);
		EXPECT_EQ(cmos[0x0a], 0x26);
		ASSERT_GE(cmos_writes.size(), 4u);
		EXPECT_EQ(cmos_writes[cmos_writes.size() - 2], 0x0b);
		EXPECT_EQ(cmos_writes.back(), 0x0a);
	}
	EXPECT_NE(host_log_take().find("<7>set_rtc_mmss: can't update from 0 to 50\n"), std::string::npos);
}

TEST_F(Cmos, FullUpdateAfterTheTimeWasSet)
{
	wall_now = {1709210096, 0};	// 2024-02-29 12:34:56
	vqx_full_rtc_update = 1;
	EXPECT_EQ(mach_set_rtc_mmss(0), 0);
	EXPECT_EQ(vqx_full_rtc_update, 0);
	EXPECT_EQ(cmos[0x09], 0x24);
	EXPECT_EQ(cmos[0x08], 0x02);
	EXPECT_EQ(cmos[0x07], 0x29);
	EXPECT_EQ(cmos[0x04], 0x12);
	EXPECT_EQ(cmos[0x02], 0x34);
	EXPECT_EQ(cmos[0x00], 0x56);

	// 2156 does not fit the register: nothing written, flag cleared.
	SetUp();
	wall_now = {5871225600L, 0};	// 2156-01-20
	vqx_full_rtc_update = 1;
	EXPECT_EQ(mach_set_rtc_mmss(0), 0);
	EXPECT_EQ(vqx_full_rtc_update, 0);
	EXPECT_TRUE(cmos_writes.empty());
}

TEST_F(Cmos, BrokenDownTime)
{
	struct {
		unsigned long t;
		int y, mon, d, h, min, s;
	} cases[] = {
		{0, 1970, 1, 1, 0, 0, 0},
		{4107542400UL, 2100, 3, 1, 0, 0, 0},	// 2100 is not a leap year
		{951868800UL - 1, 2000, 2, 29, 23, 59, 59},
		{1709210096UL, 2024, 2, 29, 12, 34, 56},
	};
	for (auto &c : cases) {
		rtc_tm tm;
		to_tm(c.t, &tm);
		EXPECT_EQ(tm.tm_year, c.y) << c.t;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.t;
		EXPECT_EQ(tm.tm_mday, c.d) << c.t;
		EXPECT_EQ(tm.tm_hour, c.h) << c.t;
		EXPECT_EQ(tm.tm_min, c.min) << c.t;
		EXPECT_EQ(tm.tm_sec, c.s) << c.t;
	}
	// February is back to 28 days for the next caller.
	rtc_tm tm;
	to_tm(99792000UL, &tm);	// 1973-03-01
	EXPECT_EQ(tm.tm_mon, 3);
	EXPECT_EQ(tm.tm_mday, 1);
}

// ---- The PM timer -------------------------------------------------------------

static std::deque<u32> pm_values;
static u32 pm_last;
static unsigned pm_reads;

static u32 pm_inl(u16 port)
{
	EXPECT_EQ(port, 0x608);
	pm_reads++;
	if (!pm_values.empty()) {
		pm_last = pm_values.front();
		pm_values.pop_front();
	}
	return pm_last | 0xff000000;	// the top byte is not the counter's
}

class PmTimer : public ::testing::Test {
protected:
	void SetUp() override
	{
		pmtmr_ioport = 0x608;
		host_inl = pm_inl;
		pm_values.clear();
		pm_reads = 0;
		registered.clear();
		host_log_take();
	}
	void TearDown() override { host_inl = nullptr; }
};

TEST_F(PmTimer, VerifiedReadRetriesOutOfOrderTriples)
{
	pm_values = {5, 9, 7, 5, 6, 7};
	EXPECT_EQ(acpi_pm_read_verified(), 6u);
	EXPECT_EQ(pm_reads, 6u);

	pm_values = {0xfffff0, 0xfffff8, 0x000004};	// a wrap is in order
	EXPECT_EQ(acpi_pm_read_verified(), 0xfffff8u);
}

TEST_F(PmTimer, StartUpCheck)
{
	pm_values = {0xfffff0, 0x000010};
	for (int i = 0; i < 9; i++) {
		pm_values.push_back(0x100 + 2 * i);
		pm_values.push_back(0x101 + 2 * i);
	}
	EXPECT_EQ(init_acpi_pm_clocksource(), 0);
	ASSERT_EQ(registered.size(), 1u);
	EXPECT_STREQ(registered[0]->name, "acpi_pm");
	EXPECT_EQ(registered[0]->mult, (u32)((((u64)1000000000 << 22) + 3579545 / 2) / 3579545));

	SetUp();
	pm_values = {0x800000, 0x400000};
	EXPECT_EQ(init_acpi_pm_clocksource(), -EINVAL);
	EXPECT_NE(host_log_take().find("<6>PM-Timer had inconsistent results: 0x0x800000, 0x0x400000 - aborting.\n"),
		  std::string::npos);

	SetUp();
	pm_values = {0x1234};
	EXPECT_EQ(init_acpi_pm_clocksource(), -ENODEV);
	EXPECT_NE(host_log_take().find("<6>PM-Timer failed consistency check  (0x0x1234) - aborting.\n"),
		  std::string::npos);
	EXPECT_TRUE(registered.empty());

	pmtmr_ioport = 0;
	EXPECT_EQ(init_acpi_pm_clocksource(), -ENODEV);
}

TEST_F(PmTimer, PortOption)
{
	char good[] = "808", bad[] = "zz";
	EXPECT_EQ(parse_pmtmr(good), 1);
	EXPECT_EQ(pmtmr_ioport, 0x808u);
	EXPECT_NE(host_log_take().find("<6>PMTMR IOPort override: 0x0608 -> 0x0808\n"), std::string::npos);
	EXPECT_EQ(parse_pmtmr(bad), -EINVAL);
	EXPECT_EQ(pmtmr_ioport, 0x808u);
}

// The chipset fix-ups switch the clock source to the verified read at a
// lower rating; "acpi_pm_good" keeps the fast one.
TEST_F(PmTimer, ChipsetFixups)
{
	extern clocksource clocksource_acpi_pm;
	const clocksource saved = clocksource_acpi_pm;
	pci_dev piix4{};
	piix4.vendor = 0x8086;
	piix4.device = 0x7113;
	piix4.revision = 3;
	acpi_pm_check_blacklist(&piix4);
	EXPECT_EQ(clocksource_acpi_pm.rating, 200);
	EXPECT_EQ(host_log_take(), "");

	piix4.revision = 2;
	acpi_pm_check_blacklist(&piix4);
	EXPECT_EQ(clocksource_acpi_pm.rating, 120);
	EXPECT_NE(host_log_take().find("<4>* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
				       "* this clock source is slow. Consider trying other clock sources\n"),
		  std::string::npos);
	pm_values = {5, 9, 7, 5, 6, 7};
	EXPECT_EQ(clocksource_acpi_pm.read(&clocksource_acpi_pm), 6u);

	clocksource_acpi_pm = saved;
	pci_dev ich{};
	acpi_pm_check_graylist(&ich);
	EXPECT_EQ(clocksource_acpi_pm.rating, 120);
	EXPECT_NE(host_log_take().find("use \"acpi_pm_good\" to disable the workaround\n"), std::string::npos);

	clocksource_acpi_pm = saved;
	for (const setup_option *o = __start___setup; o < __stop___setup; o++)
		if (!std::string(o->str).compare("acpi_pm_good"))
			o->setup_func(nullptr);
	piix4.revision = 0;
	acpi_pm_check_blacklist(&piix4);
	acpi_pm_check_graylist(&ich);
	EXPECT_EQ(clocksource_acpi_pm.rating, 200);
	EXPECT_EQ(clocksource_acpi_pm.read, saved.read);
	clocksource_acpi_pm = saved;
}

// ---- The TSC's nanosecond scale -----------------------------------------------

TEST(Cyc2ns, ScaleForSeveralFrequencies)
{
	struct {
		unsigned long khz;
		unsigned long scale;
	} cases[] = {{2000000, 512}, {1000000, 1024}, {2400000, 426}, {3579545, 286}, {1000, 1024000}};
	for (auto &c : cases) {
		set_cyc2ns_scale(c.khz, 1);
		EXPECT_EQ(cyc2ns[1], c.scale) << c.khz;
		// A second of cycles converts to a second, within the scale's
		// rounding, with no overflow for a large counter.
		u64 cycles = (u64)c.khz * 1000;
		double got = (double)(__cycles_2_ns(cycles, cyc2ns[1], 0));
		EXPECT_NEAR(got, 1e9, 1e9 * 0.0025) << c.khz;
		u64 big = 1ULL << 50;
		EXPECT_GT(__cycles_2_ns(big, cyc2ns[1], 0), __cycles_2_ns(big >> 1, cyc2ns[1], 0));
	}

	// Zero changes nothing.
	unsigned long before = cyc2ns[1];
	set_cyc2ns_scale(0, 1);
	EXPECT_EQ(cyc2ns[1], before);
}

TEST(Cyc2ns, SchedClockDoesNotJumpAtAScaleChange)
{
	tsc_disabled = 0;
	host_tsc = 1000000000000ULL;
	set_cyc2ns_scale(1000000, 0);
	u64 t0 = native_sched_clock();
	set_cyc2ns_scale(2000000, 0);
	EXPECT_EQ(native_sched_clock(), t0);
	host_tsc += 2000;
	EXPECT_EQ(native_sched_clock(), t0 + 1000);

	// Before the counter is in use the clock counts ticks from boot.
	tsc_disabled = 1;
	jiffies = INITIAL_JIFFIES;
	EXPECT_EQ(native_sched_clock(), 0u);
	jiffies = INITIAL_JIFFIES + 3;
	EXPECT_EQ(native_sched_clock(), 3000000u);
}

TEST(Cyc2ns, ResumeContinuesWhereSuspendStopped)
{
	tsc_disabled = 0;
	sched_clock_stable = 1;
	set_cyc2ns_scale(1000000, 0);
	set_cyc2ns_scale(1000000, 1);
	host_tsc = 5000000000ULL;
	u64 before = native_sched_clock();
	save_sched_clock_state();
	// The counter starts again from near zero after the sleep.
	host_tsc = 1000;
	restore_sched_clock_state();
	EXPECT_EQ(native_sched_clock(), before);
	EXPECT_EQ(cyc2ns_offset[1], cyc2ns_offset[0]);
	host_tsc += 3000;
	EXPECT_EQ(native_sched_clock(), before + 3000);
	sched_clock_stable = 0;
}

// Before the counter is found unstable (that cannot be undone).
TEST(Tsc, WhenTheCountersAreInStep)
{
	struct {
		bool tsc, constant, reliable;
		u8 vendor;
		int ret;
	} cases[] = {
		{false, true, true, X86_VENDOR_INTEL, 1},
		{true, true, false, X86_VENDOR_AMD, 0},
		{true, false, true, X86_VENDOR_AMD, 0},
		{true, false, false, X86_VENDOR_INTEL, 0},
		{true, false, false, X86_VENDOR_AMD, 1},	// two possible processors
	};
	x86_cpuinfo saved = boot_cpu_data;
	for (auto &c : cases) {
		boot_cpu_data = {};
		if (c.tsc)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
		if (c.constant)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC);
		boot_cpu_data.vendor = c.vendor;
		tsc_clocksource_reliable = c.reliable;
		EXPECT_EQ(unsynchronized_tsc(), c.ret) << c.tsc << c.constant << c.reliable << (int)c.vendor;
	}
	boot_cpu_data = saved;
	tsc_clocksource_reliable = 0;
}

static void no_pre_init(void) {}
static unsigned long calibrated_2ghz(void) { return 2000000; }
static unsigned long calibration_failed(void) { return 0; }

TEST(Tsc, MarkedUnstableOnceAndReadNeverGoesBack)
{
	// A calibration that found no frequency: unstable, nothing registered.
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
	x86_init.timers.tsc_pre_init = no_pre_init;
	x86_platform.calibrate_tsc = calibration_failed;
	registered.clear();
	host_log_take();
	tsc_init();
	mark_tsc_unstable("again");
	std::string log = host_log_take();
	EXPECT_NE(log.find("<6>Marking TSC unstable due to could not calculate TSC khz\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("again"), std::string::npos);
	EXPECT_EQ(log.find("Detected"), std::string::npos);
	EXPECT_TRUE(registered.empty());
	EXPECT_EQ(check_tsc_unstable(), 1);
}

static int run_setup(const char *name, const char *value)
{
	for (const setup_option *o = __start___setup; o < __stop___setup; o++)
		if (!strcmp(o->str, name)) {
			std::string v = value;
			return o->setup_func(v.data());
		}
	ADD_FAILURE() << name;
	return 0;
}

TEST(Tsc, InitRegistersTheCounterUnlessDisabled)
{
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
	x86_init.timers.tsc_pre_init = no_pre_init;
	x86_platform.calibrate_tsc = calibrated_2ghz;

	// "notsc": the scale is set, but no clock source and no TSC clock.
	registered.clear();
	host_log_take();
	tsc_disabled = -1;
	run_setup("notsc", "");
	tsc_init();
	std::string log = host_log_take();
	EXPECT_NE(log.find("<4>notsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely.\n"),
		  std::string::npos);
	EXPECT_NE(log.find("Detected 2000.000 MHz processor.\n"), std::string::npos) << log;
	EXPECT_TRUE(registered.empty());
	EXPECT_EQ(tsc_disabled, 1);
	EXPECT_EQ(cyc2ns[0], 512u);

	// "tsc=reliable": registered without the watchdog's check.
	tsc_disabled = -1;
	run_setup("tsc=", "reliable");
	tsc_init();
	ASSERT_EQ(registered.size(), 1u);
	clocksource *cs = registered[0];
	EXPECT_STREQ(cs->name, "tsc");
	EXPECT_EQ(tsc_disabled, 0);
	EXPECT_EQ(cs->flags & CLOCK_SOURCE_MUST_VERIFY, 0u);
	EXPECT_EQ(cs->mult, (u32)(((1000000ULL << 22) + 1000000) / 2000000));
	// Found unstable before registration: rated 0, not continuous.
	EXPECT_EQ(cs->rating, 0);
	EXPECT_EQ(cs->flags & CLOCK_SOURCE_IS_CONTINUOUS, 0u);

	// A counter read lower than the last accumulated value gives that.
	host_tsc = 5000;
	cs->cycle_last = 4000;
	EXPECT_EQ(cs->read(cs), 5000u);
	cs->cycle_last = 6000;
	EXPECT_EQ(cs->read(cs), 6000u);
	tsc_clocksource_reliable = 0;
	tsc_disabled = 0;
}

TEST(Tsc, AmdCoreClockCountedAgainstAConstantRateTsc)
{
	x86_cpuinfo saved = boot_cpu_data;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC);
	boot_cpu_data.vendor = X86_VENDOR_AMD;
	x86_init.timers.tsc_pre_init = no_pre_init;
	x86_platform.calibrate_tsc = calibrated_2ghz;

	for (bool busy : {false, true}) {
		perfctrs_busy = busy;
		memset(evntsel, 0, sizeof(evntsel));
		memset(perfctr, 0, sizeof(perfctr));
		evntsel[3] = 0x4300c0;	// the borrowed counter's owner
		perfctr[3] = 777;
		msr_writes.clear();
		host_log_take();
		tsc_disabled = 1;	// stop after the frequencies
		tsc_init();
		std::string log = host_log_take();
		EXPECT_EQ(tsc_khz, 2000000u) << busy;
		EXPECT_EQ(cpu_khz, 3000000u) << busy;
		EXPECT_NE(log.find("Detected 3000.000 MHz processor.\n"), std::string::npos) << log;
		EXPECT_EQ(log.find("AMD perfctrs busy") != std::string::npos, busy) << log;
		EXPECT_TRUE(perf_reserved.empty()) << busy;	// all given back
		// The scheduler clock converts counter cycles at the counter's
		// own rate, not the core's.
		EXPECT_EQ(cyc2ns[0], 512u) << busy;
		EXPECT_EQ(cyc2ns[1], 512u) << busy;
		if (!busy) {
			// Counter 1, the first free one, programmed and released.
			EXPECT_EQ(msr_writes[0], (std::pair<u32, u64>{0xc0010005, 0}));
			EXPECT_EQ(msr_writes[1], (std::pair<u32, u64>{0xc0010001, 0x430076}));
			EXPECT_EQ(evntsel[3], 0x4300c0u);
		} else {
			// Counter 3 borrowed and handed back as it was, its selector
			// last.
			ASSERT_GE(msr_writes.size(), 3u);
			auto n = msr_writes.size();
			EXPECT_EQ(msr_writes[n - 3], (std::pair<u32, u64>{0xc0010003, 0}));
			EXPECT_EQ(msr_writes[n - 2], (std::pair<u32, u64>{0xc0010007, 777}));
			EXPECT_EQ(msr_writes[n - 1], (std::pair<u32, u64>{0xc0010003, 0x4300c0}));
		}
	}
	perfctrs_busy = false;

	// A hypervisor whose counter reads 0 and never moves: the core is
	// taken to run at the counter's rate, not at 0 kHz.
	memset(evntsel, 0, sizeof(evntsel));
	memset(perfctr, 0, sizeof(perfctr));
	frozen_perfctrs = true;
	host_log_take();
	tsc_init();
	frozen_perfctrs = false;
	std::string log = host_log_take();
	EXPECT_EQ(cpu_khz, 2000000u);
	EXPECT_NE(log.find("Detected 2000.000 MHz processor.\n"), std::string::npos) << log;
	EXPECT_EQ(cyc2ns[0], 512u);

	boot_cpu_data = saved;
	tsc_disabled = 0;
}

// ---- The TSC calibration against a simulated PIT and HPET ------------------
//
// Time is the TSC (2 GHz); every port read costs port_cost cycles. PIT
// channel 2 counts down from the value loaded at 1,193,182 Hz and raises
// its output (bit 5 of port 0x61) at zero; the HPET counts at 100 MHz
// times hpet_rate while claiming a 10 ns period, a read of its counter
// costing hpet_read_cost; the PM timer counts at 3,579,545 Hz.

static const u64 TSC_HZ = 2000000000ULL;
static struct {
	u64 port_cost;
	// Long disturbances: the 20th read of the fast method, the 1000th of
	// a slow round's PIT loop, or the channel read that follows the first
	// read of high byte smi_after_msb.
	bool fast_smi;
	int smi_after_msb;
	bool msb_seen;
	u8 last_msb;
	size_t smi_round;
	u64 smi_cycles;
	bool hpet;
	double hpet_rate;
	u64 hpet_read_cost;
	u64 reads;
	u8 port61;
	bool pit_lsb_next, pit_read_lsb;
	u16 pit_load;
	u64 pit_start;
	std::vector<u16> latches;
} pit;

static u64 pit_elapsed(void) { return (host_tsc - pit.pit_start) * 1193182ULL / TSC_HZ; }

static u8 pit_inb(u16 port)
{
	host_tsc += pit.port_cost;
	++pit.reads;
	if ((pit.fast_smi && pit.latches.size() == 1 && pit.reads == 20) ||
	    (pit.smi_round && pit.latches.size() == pit.smi_round + 1 && pit.reads == 1000))
		host_tsc += pit.smi_cycles;
	if (port == 0x61)
		return (u8)((pit.port61 & 0x3) | (pit_elapsed() >= pit.pit_load ? 0x20 : 0));
	if (port == 0x42) {
		if (pit.msb_seen) {
			host_tsc += pit.smi_cycles;
			pit.msb_seen = false;
			pit.smi_after_msb = -1;
		}
		u16 count = (u16)(pit.pit_load - pit_elapsed());
		pit.pit_read_lsb = !pit.pit_read_lsb;
		if (pit.pit_read_lsb)
			return (u8)count;
		pit.last_msb = (u8)(count >> 8);
		pit.msb_seen = pit.smi_after_msb == pit.last_msb;
		return pit.last_msb;
	}
	return 0xff;
}

static void pit_outb(u8 v, u16 port)
{
	if (port == 0x61) {
		pit.port61 = v;
	} else if (port == 0x43 && v == 0xb0) {
		pit.pit_lsb_next = true;
		pit.pit_read_lsb = false;
	} else if (port == 0x42) {
		if (pit.pit_lsb_next) {
			pit.pit_load = v;
		} else {
			pit.pit_load |= (u16)(v << 8);
			pit.pit_start = host_tsc;
			pit.latches.push_back(pit.pit_load);
			pit.reads = 0;
		}
		pit.pit_lsb_next = !pit.pit_lsb_next;
	}
}

extern "C" unsigned int hpet_readl(unsigned int reg)
{
	if (reg == 0x004)
		return 10000000;	/* fs */
	if (reg == 0x0f0) {
		host_tsc += pit.hpet_read_cost;
		return (unsigned int)(u64)((double)host_tsc / 20.0 * pit.hpet_rate);
	}
	return 0;
}
extern "C" int is_hpet_enabled(void) { return pit.hpet; }

static u32 calib_pm_inl(u16 port)
{
	EXPECT_EQ(port, 0x608);
	host_tsc += pit.port_cost;
	return (u32)(host_tsc * 3579545ULL / TSC_HZ) & 0xffffff;
}

TEST(TscCalibration, FastPitSlowPitAndTheReference)
{
	struct {
		const char *name;
		u64 port_cost;
		bool fast_smi;
		size_t smi_round;
		bool hpet;
		double hpet_rate;
		unsigned long khz;	// 0: calibration failed
		const char *message;
		u16 last_latch;	// of the third slow round; 0: not checked
		u64 hpet_read_cost;
		bool pmtimer;
		// The disturbance comes between the fast method's accepted step
		// and its final check of the high byte.
		bool smi_before_last_check;
		u64 start_tsc;	// 0: 1,000,000
	} cases[] = {
		// Port reads of 0.5 us, as on real chipsets.
		{"fast", 1000, false, 0, false, 1.0, 2000000, "Fast TSC calibration using PIT\n", 0},
		// A management interrupt during the fast method: the slow one.
		{"pit only", 100, true, 0, false, 1.0, 2000000, "<6>TSC: Using PIT calibration value\n", 0},
		{"pit and hpet agree", 100, true, 0, true, 1.0, 2000000, "<6>TSC: PIT calibration matches HPET. 1 loops\n",
		 0},
		{"hpet 20% fast", 100, true, 0, true, 1.2, 2000000, "<4>TSC: PIT calibration deviates from HPET: ", 0},
		// A disturbed PIT loop is thrown away; the next round agrees.
		{"smi in round 1", 100, true, 1, true, 1.0, 2000000, "<6>TSC: PIT calibration matches HPET. 2 loops\n", 0},
		// Reads so slow that no PIT loop reaches its minimum count, not
		// even the 50 ms one of the last round. Without a reference a
		// round ends before the latch is lengthened.
		{"slow reads, hpet", 40000, false, 0, true, 1.0, 2000000, "<6>TSC: using HPET reference calibration\n", 59659},
		{"slow reads, no reference", 40000, false, 0, false, 1.0, 0,
		 "TSC: No reference (HPET/PMTIMER) available\n", 11931},
		{"fast, high byte moved on before the last check", 1000, false, 0, false, 1.0, 2000000,
		 "<6>TSC: Using PIT calibration value\n", 0, 0, false, true},
		// Every HPET read takes 30 us: no reference read is trusted.
		{"hpet reads disturbed", 100, true, 0, true, 1.0, 2000000,
		 "<4>TSC: HPET/PMTIMER calibration failed. Using PIT calibration\n", 0, 60000},
		// The PM timer's 24 bits wrap during the first round.
		{"pit and pm timer agree", 100, true, 0, false, 1.0, 2000000,
		 "<6>TSC: PIT calibration matches PMTIMER. 1 loops\n", 0, 0, true, false,
		 (0xffffffULL - 40000) * TSC_HZ / 3579545},
	};
	host_inb = pit_inb;
	host_outb = pit_outb;
	pmtmr_ioport = 0;

	// The high byte an undisturbed fast calibration ends on: the one its
	// accepted step waited for.
	pit = {};
	pit.port_cost = 1000;
	pit.smi_after_msb = -1;
	host_tsc = 1000000;
	ASSERT_NE(native_calibrate_tsc(), 0u);
	const u8 accepted_msb = pit.last_msb;

	for (auto &c : cases) {
		pit.port_cost = c.port_cost;
		pit.fast_smi = c.fast_smi;
		pit.smi_after_msb = c.smi_before_last_check ? accepted_msb : -1;
		pit.msb_seen = false;
		pit.smi_round = c.smi_round;
		pit.smi_cycles = 3 * TSC_HZ / 1000;
		pit.hpet = c.hpet;
		pit.hpet_rate = c.hpet_rate;
		pit.hpet_read_cost = c.hpet_read_cost;
		pit.reads = 0;
		pit.latches.clear();
		pmtmr_ioport = c.pmtimer ? 0x608 : 0;
		host_inl = c.pmtimer ? calib_pm_inl : nullptr;
		host_tsc = c.start_tsc ? c.start_tsc : 1000000;
		host_log_take();

		unsigned long khz = native_calibrate_tsc();
		std::string log = host_log_take();
		if (c.khz) {
			EXPECT_NEAR((double)khz, (double)c.khz, c.khz * 0.001) << c.name;
		} else {
			EXPECT_EQ(khz, 0u) << c.name;
		}
		EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
		if (c.fast_smi || c.last_latch || c.smi_before_last_check) {
			EXPECT_NE(log.find("Fast TSC calibration failed\n"), std::string::npos) << c.name;
		}
		if (c.last_latch) {
			ASSERT_EQ(pit.latches.size(), 4u) << c.name;	/* the fast start, then three rounds */
			EXPECT_EQ(pit.latches[1], 11931) << c.name;
			EXPECT_EQ(pit.latches[2], 11931) << c.name;
			EXPECT_EQ(pit.latches[3], c.last_latch) << c.name;
		}
	}
	host_inb = nullptr;
	host_outb = nullptr;
	host_inl = nullptr;
	pmtmr_ioport = 0;
}
