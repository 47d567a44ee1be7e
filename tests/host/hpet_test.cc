// The HPET over a register block in memory: which blocks are taken, the
// comparator margin, the "hpet=" words, and the CMOS clock interrupts
// emulated on timer 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asm/cpuinfo.h"
#include "asm/fixmap.h"
#include "asm/hpet.h"
#include "asm/io.h"
#include "asm/mc146818rtc.h"
#include "asm/processor.h"
#include "host_support.h"
#include "vorix/clockchips.h"
#include "vorix/clocksource.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/hpet_dev.h"
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/timer.h"

// ---- A register block whose counter runs while the CPU spins ------------------

alignas(1024) static u32 regs[256];
static bool counting;	// the counter moves when enabled
static const u32 counts_per_relax = 50;
static u8 cmos[128];
static u8 cmos_index;
static std::vector<clocksource *> sources;
static std::vector<clockevent *> devices;
static std::vector<int> rtc_calls;

static u32 &reg(unsigned off) { return regs[off / 4]; }

thread_local unsigned long host_mt_eflags = X86_EFLAGS_IF;
extern "C" {
// hpet_enable's check that the counter moves spins on the TSC; the
// counter moves with it.
void host_mt_cpu_relax(void)
{
	host_tsc += 1000;
	if (counting && (reg(HPET_CFG) & HPET_CFG_ENABLE))
		reg(HPET_COUNTER) += counts_per_relax;
}
void *ioremap_nocache(unsigned long phys, unsigned long) { return phys == 0xfed00000 ? regs : nullptr; }
void iounmap(void *) {}
// What the user-readable counter slot maps; 0 when cleared.
static phys_addr_t vsyscall_hpet_phys;
static pgprotval_t vsyscall_hpet_prot;
void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t prot)
{
	if (idx == VSYSCALL_HPET) {
		vsyscall_hpet_phys = phys;
		vsyscall_hpet_prot = pgprot_val(prot);
	}
}
int clocksource_register(clocksource *cs)
{
	sources.push_back(cs);
	return 0;
}
void clockevents_register_device(clockevent *dev) { devices.push_back(dev); }
unsigned long clockevent_delta2ns(unsigned long latch, clockevent *evt)
{
	if (!evt->mult)
		evt->mult = 1;
	return (unsigned long)(((unsigned __int128)latch << evt->shift) / evt->mult);
}
void force_hpet_resume(void) {}
// The per-processor comparators are not reached here.
DEFINE_SPINLOCK(rtc_lock);
x86_cpuinfo boot_cpu_data;
bool cpu_possible(unsigned cpu) { return cpu == 0; }
int create_irq_nr(unsigned int, int, int) { return -1; }
void destroy_irq(unsigned int) {}
int arch_setup_hpet_msi(unsigned int, unsigned int) { return -1; }
int irq_set_affinity(unsigned int, const cpumask *) { return 0; }
int request_threaded_irq(unsigned int, irq_handler_t, irq_handler_t, unsigned long, const char *, void *) { return -EBUSY; }
void free_irq(unsigned int, void *) {}
void disable_irq(unsigned int) {}
void enable_irq(unsigned int) {}
void init_timer_key(timer_list *, const char *, void *) {}
int hpet_alloc(hpet_registration *) { return -ENODEV; }
static unsigned long delayed_us;
void __udelay(unsigned long us) { delayed_us += us; }
clockevent *global_clock_event;
extern unsigned long hpet_address;
extern int boot_hpet_disable, hpet_force_user, hpet_verbose;
int hpet_enable(void);
void hpet_disable(void);
int is_hpet_enabled(void);
int hpet_register_irq_handler(void (*)(int, void *));
void hpet_unregister_irq_handler(void (*)(int, void *));
int hpet_set_rtc_irq_bit(unsigned long);
int hpet_mask_rtc_irq_bit(unsigned long);
int hpet_set_periodic_freq(unsigned long);
int hpet_set_alarm_time(unsigned char, unsigned char, unsigned char);
int hpet_rtc_interrupt(int, void *);
}

static void cmos_outb(u8 v, u16 port)
{
	if (port == 0x70)
		cmos_index = v;
	else if (port == 0x71)
		cmos[cmos_index] = v;
}
static u8 cmos_inb(u16 port) { return port == 0x71 ? cmos[cmos_index] : 0xff; }

// A block of the given period and comparators, legacy capable if asked.
static void fresh_block(u32 period, unsigned timers, bool legacy)
{
	hpet_disable();
	memset(regs, 0, sizeof(regs));
	reg(HPET_ID) = 0x80862001 | ((timers - 1) << HPET_ID_NUMBER_SHIFT) | (legacy ? HPET_ID_LEGSUP : 0);
	reg(HPET_PERIOD) = period;
	counting = true;
	hpet_address = 0xfed00000;
	boot_hpet_disable = 0;
	sources.clear();
	devices.clear();
	global_clock_event = nullptr;
	host_log_take();
}

TEST(Hpet, WhichBlocksAreTaken)
{
	struct {
		const char *name;
		u32 period;
		unsigned timers;
		bool legacy, counts;
		int ret;
		bool source;	// "hpet" registered and the address kept
		const char *message;
	} cases[] = {
		{"period 99,999 fs", 99999, 3, true, true, 0, false, nullptr},
		{"period 100,000,001 fs", 100000001, 3, true, true, 0, false, nullptr},
		{"period 100,000 fs", 100000, 3, true, true, 1, true, "<7>hpet clockevent registered\n"},
		{"period 100,000,000 fs", 100000000, 3, true, true, 1, true, nullptr},
		{"one timer", 10000000, 1, true, true, 0, false, nullptr},
		{"stopped counter", 10000000, 3, true, false, 0, false, "<4>HPET counter not counting. HPET disabled\n"},
		{"no legacy routing", 10000000, 3, false, true, 0, true, nullptr},
	};
	for (auto &c : cases) {
		fresh_block(c.period, c.timers, c.legacy);
		counting = c.counts;
		EXPECT_EQ(hpet_enable(), c.ret) << c.name;
		std::string log = host_log_take();
		EXPECT_EQ(sources.size(), c.source ? 1u : 0u) << c.name;
		EXPECT_EQ(hpet_address, c.source ? 0xfed00000UL : 0UL) << c.name;
		// The tick device only with legacy routing; else the PIT keeps it.
		EXPECT_EQ(global_clock_event != nullptr, c.ret == 1) << c.name;
		EXPECT_EQ(is_hpet_enabled(), c.ret) << c.name;
		// A block turned down leaves no page open to user mode.
		EXPECT_EQ(vsyscall_hpet_phys, c.source ? 0xfed00000UL : 0UL) << c.name;
		EXPECT_EQ(vsyscall_hpet_prot != 0, c.source) << c.name;
		if (c.ret) {
			EXPECT_EQ(reg(HPET_CFG) & (HPET_CFG_ENABLE | HPET_CFG_LEGACY), 0x3u) << c.name;
		}
		if (c.message) {
			EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
		}
	}

	// Firmware that emulates the block and has not started it.
	fresh_block(10000000, 3, true);
	reg(HPET_CFG) = 0xffffffff;
	EXPECT_EQ(hpet_enable(), 0);
	EXPECT_NE(host_log_take().find("<4>HPET config register value = 0xFFFFFFFF. Disabling HPET\n"),
		  std::string::npos);
	EXPECT_EQ(hpet_address, 0UL);
	EXPECT_EQ(vsyscall_hpet_prot, 0u);
}

TEST(Hpet, ComparatorMarginAndScales)
{
	fresh_block(10000000, 3, true);
	ASSERT_EQ(hpet_enable(), 1);
	ASSERT_EQ(devices.size(), 1u);
	clockevent *ce = devices[0];
	EXPECT_STREQ(ce->name, "hpet");
	EXPECT_EQ(ce->mult, (u32)((1000000ULL << 32) / 10000000));
	EXPECT_EQ(sources[0]->mult, (u32)((10000000ULL << 22) / 1000000));

	reg(HPET_COUNTER) = 0xffffff00;	// the comparator wraps with the counter
	EXPECT_EQ(ce->set_next_event(100, ce), -ETIME);
	EXPECT_EQ(reg(HPET_Tn_CMP(0)), 0xffffff64u);
	EXPECT_EQ(ce->set_next_event(128, ce), 0);
	EXPECT_EQ(reg(HPET_Tn_CMP(0)), 0xffffff80u);
	EXPECT_EQ(ce->set_next_event(0x1000, ce), 0);
	EXPECT_EQ(reg(HPET_Tn_CMP(0)), 0x00000f00u);
}

TEST(Hpet, TickDeviceModes)
{
	fresh_block(10000000, 3, true);
	ASSERT_EQ(hpet_enable(), 1);
	clockevent *ce = devices[0];
	counting = false;

	// Periodic: 1 ms of counts (less the scale's rounding), the second
	// comparator write (the period) last, and the counter running again.
	reg(HPET_COUNTER) = 5000;
	reg(HPET_Tn_CFG(0)) = HPET_TN_LEVEL | HPET_TN_PERIODIC_CAP;
	ce->set_mode(mode_periodic, ce);
	EXPECT_EQ(reg(HPET_Tn_CMP(0)), 99999u);
	EXPECT_EQ(reg(HPET_Tn_CFG(0)), (u32)(HPET_TN_PERIODIC_CAP | HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL |
					     HPET_TN_32BIT));
	EXPECT_TRUE(reg(HPET_CFG) & HPET_CFG_ENABLE);

	ce->set_mode(mode_oneshot, ce);
	EXPECT_EQ(reg(HPET_Tn_CFG(0)) & (HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_32BIT),
		  (u32)(HPET_TN_ENABLE | HPET_TN_32BIT));
	ce->set_mode(mode_shutdown, ce);
	EXPECT_EQ(reg(HPET_Tn_CFG(0)) & HPET_TN_ENABLE, 0u);

	// Resume routes timer 0 to line 0 again.
	reg(HPET_CFG) &= ~HPET_CFG_LEGACY;
	hpet_disable();
	EXPECT_EQ(is_hpet_enabled(), 0);
	ce->set_mode(mode_resume, ce);
	EXPECT_TRUE(reg(HPET_CFG) & HPET_CFG_LEGACY);
	EXPECT_EQ(is_hpet_enabled(), 1);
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

TEST(Hpet, OptionWordsMatchAtTheStartOnly)
{
	struct {
		const char *value;
		int disable, force, verbose;
	} cases[] = {
		{"disable,force", 1, 0, 0},
		{"force", 0, 1, 0},
		{"verbose", 0, 0, 1},
		{"forced", 0, 1, 0},
		{"xdisable", 0, 0, 0},
	};
	for (auto &c : cases) {
		boot_hpet_disable = hpet_force_user = hpet_verbose = 0;
		EXPECT_EQ(run_setup("hpet=", c.value), 1);
		EXPECT_EQ(boot_hpet_disable, c.disable) << c.value;
		EXPECT_EQ(hpet_force_user, c.force) << c.value;
		EXPECT_EQ(hpet_verbose, c.verbose) << c.value;
	}
	boot_hpet_disable = hpet_force_user = hpet_verbose = 0;
	EXPECT_EQ(run_setup("nohpet", ""), 1);
	EXPECT_EQ(boot_hpet_disable, 1);
	boot_hpet_disable = 0;
}

// ---- The CMOS clock interrupts on timer 1 --------------------------------------

static void rtc_cb(int flags, void *) { rtc_calls.push_back(flags); }

// One timer-1 interrupt, taken past_cmp counts after the comparator.
static void t1_fires(u32 past_cmp = 1)
{
	reg(HPET_COUNTER) = reg(HPET_Tn_CMP(1)) + past_cmp;
	hpet_rtc_interrupt(8, nullptr);
}

class HpetRtc : public ::testing::Test {
protected:
	void SetUp() override
	{
		fresh_block(10000000, 3, true);
		ASSERT_EQ(hpet_enable(), 1);
		counting = false;
		memset(cmos, 0, sizeof(cmos));
		host_inb = cmos_inb;
		host_outb = cmos_outb;
		rtc_calls.clear();
		ASSERT_EQ(hpet_register_irq_handler(rtc_cb), 0);
	}
	void TearDown() override
	{
		hpet_unregister_irq_handler(rtc_cb);
		host_inb = nullptr;
		host_outb = nullptr;
	}
};

static const u32 PER_64HZ = 1562500;	// counts of 1/64 s at 100 MHz

TEST_F(HpetRtc, PeriodicRatesOnThe64HzBase)
{
	EXPECT_EQ(hpet_register_irq_handler(rtc_cb), -EBUSY);
	reg(HPET_COUNTER) = 1000;
	EXPECT_EQ(hpet_set_periodic_freq(32), 1);
	EXPECT_EQ(hpet_set_rtc_irq_bit(0x40), 1);
	u32 first = reg(HPET_Tn_CMP(1));
	EXPECT_NEAR((double)(first - 1000), PER_64HZ, 2);
	EXPECT_EQ(reg(HPET_Tn_CFG(1)) & (HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_32BIT),
		  (u32)(HPET_TN_ENABLE | HPET_TN_32BIT));

	// 32 Hz: every second interrupt of the base.
	for (int i = 0; i < 4; i++)
		t1_fires();
	EXPECT_EQ(rtc_calls, (std::vector<int>{0x1c0, 0x1c0}));
	EXPECT_NEAR((double)(reg(HPET_Tn_CMP(1)) - first), 4.0 * PER_64HZ, 8);

	// 128 Hz: timer 1 itself runs at that rate, each interrupt delivered.
	rtc_calls.clear();
	EXPECT_EQ(hpet_set_periodic_freq(128), 1);
	u32 before = reg(HPET_Tn_CMP(1));
	for (int i = 0; i < 3; i++)
		t1_fires();
	EXPECT_EQ(rtc_calls.size(), 3u);
	EXPECT_NEAR((double)(reg(HPET_Tn_CMP(1)) - before), 3.0 * PER_64HZ / 2, 8);

	// With the last bit cleared the next interrupt switches timer 1 off
	// and delivers nothing.
	rtc_calls.clear();
	EXPECT_EQ(hpet_mask_rtc_irq_bit(0x40), 1);
	before = reg(HPET_Tn_CMP(1));
	t1_fires();
	EXPECT_TRUE(rtc_calls.empty());
	EXPECT_EQ(reg(HPET_Tn_CFG(1)) & HPET_TN_ENABLE, 0u);
	EXPECT_EQ(reg(HPET_Tn_CMP(1)), before);
}

TEST_F(HpetRtc, LostInterruptsCountTowardsTheDivider)
{
	EXPECT_EQ(hpet_set_periodic_freq(16), 1);	// every fourth base period
	EXPECT_EQ(hpet_set_rtc_irq_bit(0x40), 1);
	u32 cmp = reg(HPET_Tn_CMP(1));
	u32 per = cmp - reg(HPET_COUNTER);
	EXPECT_NEAR((double)per, PER_64HZ, 2);
	host_log_take();
	// Three base periods late: three lost, the fourth is this one.
	t1_fires(3 * per + per / 2);
	EXPECT_NE(host_log_take().find("<4>hpet1: lost 3 rtc interrupts\n"), std::string::npos);
	EXPECT_EQ(reg(HPET_Tn_CMP(1)) - cmp, 4 * per);
	EXPECT_EQ(rtc_calls, (std::vector<int>{0x1c0}));
}

TEST_F(HpetRtc, UpdateInterruptsFollowTheSeconds)
{
	cmos[0x00] = 0x07;
	EXPECT_EQ(hpet_set_rtc_irq_bit(0x10), 1);
	// The first reading only sets the reference second.
	t1_fires();
	t1_fires();
	EXPECT_TRUE(rtc_calls.empty());
	cmos[0x00] = 0x08;
	// An update in progress is waited out before the clock is read.
	cmos[0x0a] = 0x80;
	delayed_us = 0;
	t1_fires();
	EXPECT_EQ(delayed_us, 20000u);
	cmos[0x0a] = 0x26;
	t1_fires();
	EXPECT_EQ(delayed_us, 20000u);
	EXPECT_EQ(rtc_calls, (std::vector<int>{0x190}));

	// The alarm at 12:34:09 (BCD in the chip, binary in the alarm).
	rtc_calls.clear();
	cmos[0x02] = 0x34;
	cmos[0x04] = 0x12;
	EXPECT_EQ(hpet_set_alarm_time(12, 34, 9), 1);
	EXPECT_EQ(hpet_set_rtc_irq_bit(0x20), 1);
	t1_fires();
	EXPECT_TRUE(rtc_calls.empty());
	cmos[0x00] = 0x09;
	t1_fires();
	EXPECT_EQ(rtc_calls, (std::vector<int>{0x1b0}));

	// Unregistering clears every bit: the next interrupt stops timer 1.
	hpet_unregister_irq_handler(rtc_cb);
	EXPECT_EQ(hpet_register_irq_handler(rtc_cb), 0);
	rtc_calls.clear();
	cmos[0x00] = 0x10;
	t1_fires();
	EXPECT_TRUE(rtc_calls.empty());
	EXPECT_EQ(reg(HPET_Tn_CFG(1)) & HPET_TN_ENABLE, 0u);
}

// The fastest block accepted, 10 GHz: its tick scale is above 2^32, and a
// millisecond, the longest event and a 128 Hz CMOS rate come out exact.
// Its own suite, after HpetRtc: the 1/64 s default is worked out once.
TEST(HpetFastest, KeepsItsScale)
{
	fresh_block(100000, 3, true);
	ASSERT_EQ(hpet_enable(), 1);
	clockevent *ce = devices[0];
	counting = false;
	EXPECT_EQ(ce->mult, 10ULL << 32);
	EXPECT_EQ(ce->max_delta_ns, 0x7fffffffUL / 10);

	reg(HPET_Tn_CFG(0)) = HPET_TN_PERIODIC_CAP;
	ce->set_mode(mode_periodic, ce);
	EXPECT_EQ(reg(HPET_Tn_CMP(0)), 10000000u);

	ASSERT_EQ(hpet_register_irq_handler(rtc_cb), 0);
	reg(HPET_COUNTER) = 1000;
	EXPECT_EQ(hpet_set_periodic_freq(128), 1);
	EXPECT_EQ(hpet_set_rtc_irq_bit(0x40), 1);
	EXPECT_EQ(reg(HPET_Tn_CMP(1)), 1000u + 78125000u);
	hpet_unregister_irq_handler(rtc_cb);
}
