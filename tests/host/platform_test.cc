// Small platform rules: the Simple Boot Flag rewrite, the BogoMIPS line and
// the legacy DMA controller's resume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "arch/x86/kernel/bootflag.h"
#include "init/calibrate.h"
#include "asm/io.h"
#include "host_support.h"
#include "vorix/spinlock.h"
#include "vorix/sysdev.h"

extern "C" {
spinlock_t rtc_lock = __RAW_SPIN_LOCK_UNLOCKED;
spinlock_t dma_spin_lock = __RAW_SPIN_LOCK_UNLOCKED;
int sysdev_class_register(sysdev_class *) { return 0; }
int sysdev_register(sys_device *) { return 0; }
int i8237A_resume(sys_device *);
volatile unsigned long jiffies;
unsigned long loops_per_jiffy;
extern unsigned long preset_lpj, lpj_fine;
void calibrate_delay(void);
}

// The timer behind the direct calibration: absent, steady (1000 units a
// tick, a tick every 10 reads) or stuck at 0 while ticks pass.
enum class timer_kind { none, steady, stuck };
static timer_kind timer = timer_kind::none;
static unsigned long timer_reads;
extern "C" int read_current_timer(unsigned long *v)
{
	if (timer == timer_kind::none)
		return -1;
	timer_reads++;
	if (timer == timer_kind::stuck) {
		*v = 0;
		jiffies = jiffies + 1;
		return 0;
	}
	*v = timer_reads * 100;
	if (timer_reads % 10 == 0)
		jiffies = jiffies + 1;
	return 0;
}

namespace {

TEST(SimpleBootFlag, ValidityAndRewrite)
{
	struct {
		u8 in;
		bool valid;
		u8 out;
	} cases[] = {
		{0x03, false, 0x01},	/* PnP + booting: even parity */
		{0x86, true, 0x80},	/* booting, diagnostics, parity */
		{0x01, true, 0x01},
		{0x00, false, 0x80},
		{0x89, false, 0x01},	/* a reserved bit */
	};
	for (auto &c : cases) {
		EXPECT_EQ(sbf_value_valid(c.in), c.valid) << std::hex << int(c.in);
		EXPECT_EQ(sbf_new_value(c.in), c.out) << std::hex << int(c.in);
	}
}

TEST(Calibrate, BogomipsText)
{
	char buf[64];
	bogomips_text(buf, sizeof(buf), 4980736);
	EXPECT_STREQ(buf, "9961.47 BogoMIPS (lpj=4980736)\n");
	bogomips_text(buf, sizeof(buf), 4096);
	EXPECT_STREQ(buf, "8.19 BogoMIPS (lpj=4096)\n");
}

// The first calibration chooses and reports; the later ones (the other
// processors') neither use the timer-frequency value nor print anything.
TEST(Calibrate, OnlyTheFirstCallReportsOrUsesTheTimerFrequency)
{
	(void)host_log_take();
	lpj_fine = 4980736;
	timer = timer_kind::steady;
	calibrate_delay();
	EXPECT_EQ(loops_per_jiffy, 4980736u);
	EXPECT_EQ(host_log_take(), "<6>Calibrating delay loop (skipped), value calculated using timer "
				   "frequency.. <c>9961.47 BogoMIPS (lpj=4980736)\n");

	calibrate_delay();
	EXPECT_NEAR((double)loops_per_jiffy, 1000, 125) << "measured on the timer, not lpj_fine";
	EXPECT_EQ(host_log_take(), "");

	// No good estimate: the classic loop runs on a tick kept going here.
	timer = timer_kind::stuck;
	std::atomic<bool> stop{false};
	std::thread tick([&] {
		while (!stop) {
			jiffies = jiffies + 1;
			std::this_thread::sleep_for(std::chrono::microseconds(20));
		}
	});
	calibrate_delay();
	stop = true;
	tick.join();
	EXPECT_NE(loops_per_jiffy, 0u);
	EXPECT_EQ(host_log_take(), "") << "a later failed estimate is not reported";

	preset_lpj = 12345;
	calibrate_delay();
	EXPECT_EQ(loops_per_jiffy, 12345u);
	EXPECT_EQ(host_log_take(), "");
	preset_lpj = 0;
	lpj_fine = 0;
	timer = timer_kind::none;
}

} // namespace

namespace {
std::vector<std::pair<u16, u8>> port_writes;
void record_outb(u8 v, u16 port) { port_writes.emplace_back(port, v); }
} // namespace

// Every channel, the cascade included, restarts from address and count 0;
// only the cascade has no page register.
TEST(I8237, ResumeClearsEveryChannel)
{
	port_writes.clear();
	host_outb = record_outb;
	EXPECT_EQ(i8237A_resume(nullptr), 0);
	host_outb = nullptr;

	std::map<u16, int> zero_writes;
	for (auto &[port, v] : port_writes) {
		EXPECT_EQ(v, 0) << std::hex << port;
		zero_writes[port]++;
	}
	ASSERT_FALSE(port_writes.empty());
	EXPECT_EQ(port_writes.front().first, 0x0d);
	EXPECT_EQ(port_writes[1].first, 0xda);
	EXPECT_EQ(port_writes.back().first, 0xd4);
	for (u16 page : {0x87, 0x83, 0x81, 0x82, 0x8b, 0x89, 0x8a})
		EXPECT_EQ(zero_writes[page], 1) << std::hex << page;
	for (int ch = 0; ch < 8; ch++) {
		u16 addr = ch < 4 ? 2 * ch : 0xc0 + 4 * (ch - 4);
		u16 count = ch < 4 ? 2 * ch + 1 : 0xc2 + 4 * (ch - 4);
		EXPECT_EQ(zero_writes[addr], 2) << "channel " << ch;
		EXPECT_EQ(zero_writes[count], 2) << "channel " << ch;
	}
}
