// The PIT as the tick device over fake ports, and the timer start-up: who
// drives interrupt line 0, and where a profiling tick inside a lock
// routine is charged.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "asm/i8253.h"
#include "asm/io.h"
#include "asm/ptrace.h"
#include "asm/x86_init.h"
#include "vorix/clockchips.h"
#include "vorix/config.h"
#include "vorix/irq.h"
#include "vorix/spinlock.h"

static std::vector<std::pair<u16, u8>> writes;
static int io_delays;
static int hpet_takes_tick;
static irq_action *line0;
static std::vector<clockevent *> devices;
static int tsc_inits, handled;

extern "C" {
x86_init_ops x86_init;
extern clockevent *global_clock_event;
extern unsigned int irq0_irqs[NR_CPUS];
extern void (*late_time_init)(void);
void time_init(void);
void hpet_time_init(void);
unsigned long profile_pc(regs_frame *regs);
void native_io_delay(void) { io_delays++; }
int hpet_enable(void) { return hpet_takes_tick; }
void tsc_init(void) { tsc_inits++; }
int setup_irq(unsigned int irq, irq_action *act)
{
	if (irq == 0)
		line0 = act;
	return 0;
}
void clockevents_register_device(clockevent *dev) { devices.push_back(dev); }
unsigned long clockevent_delta2ns(unsigned long latch, clockevent *evt)
{
	return (unsigned long)(((unsigned __int128)latch << evt->shift) / evt->mult);
}
// Two lock routines at 0x1000..0x1fff.
int in_lock_functions(unsigned long addr) { return addr >= 0x1000 && addr < 0x2000; }
}

static void pit_outb(u8 v, u16 port) { writes.push_back({port, v}); }

static void count_tick(clockevent *) { handled++; }

class Pit : public ::testing::Test {
protected:
	void SetUp() override
	{
		writes.clear();
		io_delays = 0;
		host_outb = pit_outb;
		devices.clear();
		line0 = nullptr;
		global_clock_event = nullptr;
	}
	void TearDown() override { host_outb = nullptr; }
};

TEST_F(Pit, StartUpGivesLineZeroToTheTickDevice)
{
	x86_init.timers.timer_init = hpet_time_init;
	time_init();
	ASSERT_NE(late_time_init, nullptr);
	EXPECT_EQ(devices.size(), 0u);	// nothing before memory allocation works

	// No HPET tick device: the PIT.
	hpet_takes_tick = 0;
	late_time_init();
	EXPECT_EQ(tsc_inits, 1);
	ASSERT_EQ(devices.size(), 1u);
	clockevent *pit = devices[0];
	EXPECT_EQ(global_clock_event, pit);
	EXPECT_STREQ(pit->name, "pit");
	EXPECT_EQ(pit->mult, 5124677u);
	EXPECT_EQ(pit->max_delta_ns, 27461866u);
	EXPECT_EQ(pit->min_delta_ns, 12571u);
	EXPECT_EQ(pit->rating, 0);
	ASSERT_NE(line0, nullptr);
	EXPECT_STREQ(line0->name, "timer");
	EXPECT_EQ(line0->flags, 0x15a20ul);

	// Each interrupt counts on this processor and runs the device's handler.
	pit->event_handler = count_tick;
	unsigned before = irq0_irqs[0];
	EXPECT_EQ(line0->handler(0, nullptr), IRQ_HANDLED);
	EXPECT_EQ(handled, 1);
	EXPECT_EQ(irq0_irqs[0], before + 1);

	// The HPET took the tick: the PIT is never registered.
	SetUp();
	hpet_takes_tick = 1;
	late_time_init();
	EXPECT_TRUE(devices.empty());
	EXPECT_NE(line0, nullptr);
}

TEST_F(Pit, ModesAndEvents)
{
	setup_pit_timer();
	clockevent *pit = &pit_ce;
	using W = std::vector<std::pair<u16, u8>>;
	struct {
		clockevent_mode from, to;
		W ports;
	} cases[] = {
		{mode_unused, mode_periodic, W{{0x43, 0x34}, {0x40, 0xa9}, {0x40, 0x04}}},
		{mode_periodic, mode_shutdown, W{{0x43, 0x30}, {0x40, 0}, {0x40, 0}}},
		{mode_oneshot, mode_unused, W{{0x43, 0x30}, {0x40, 0}, {0x40, 0}}},
		// Not running: nothing to stop.
		{mode_shutdown, mode_shutdown, W{}},
		{mode_unused, mode_shutdown, W{}},
		{mode_shutdown, mode_oneshot, W{{0x43, 0x38}}},
		{mode_shutdown, mode_resume, W{}},
	};
	for (auto &c : cases) {
		SetUp();
		pit->mode = c.from;
		pit->set_mode(c.to, pit);
		EXPECT_EQ(writes, c.ports) << c.from << "->" << c.to;
		EXPECT_EQ(io_delays, (int)c.ports.size()) << c.from << "->" << c.to;
	}

	SetUp();
	EXPECT_EQ(pit->set_next_event(0x1234, pit), 0);
	EXPECT_EQ(writes, (W{{0x40, 0x34}, {0x40, 0x12}}));
	EXPECT_EQ(io_delays, 2);
}

TEST(ProfilePc, LockTimeGoesToTheCaller)
{
	struct {
		unsigned long ip, cs;
		unsigned long stack[2];
		unsigned long pc;
	} cases[] = {
		{0xffffffff81234567, 0x10, {0x246, 0x202}, 0xffffffff81234567},	// not in a lock routine
		{0x1800, 0x10, {0xffffffff81000100, 0x246}, 0xffffffff81000100},
		{0x1800, 0x10, {0x246, 0xffffffff81000200}, 0xffffffff81000200},	// saved flags first
		{0x1800, 0x10, {0x3fffff, 0x246}, 0x1800},	// nothing at or above bit 22
		{0x1800, 0x33, {0xffffffff81000100, 0}, 0x1800},	// user mode
	};
	for (auto &c : cases) {
		regs_frame regs = {};
		regs.ip = c.ip;
		regs.cs = c.cs;
		regs.sp = (unsigned long)c.stack;
		EXPECT_EQ(profile_pc(&regs), c.pc) << std::hex << c.ip << " " << c.stack[0];
	}
}
