// Small platform rules: the Simple Boot Flag rewrite, the BogoMIPS line and
// the legacy DMA controller's resume.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "arch/x86/kernel/bootflag.h"
#include "init/calibrate.h"
#include "asm/io.h"
#include "vorix/spinlock.h"
#include "vorix/sysdev.h"

extern "C" {
spinlock_t rtc_lock = __RAW_SPIN_LOCK_UNLOCKED;
spinlock_t dma_spin_lock = __RAW_SPIN_LOCK_UNLOCKED;
int sysdev_class_register(sysdev_class *) { return 0; }
int sysdev_register(sys_device *) { return 0; }
int i8237A_resume(sys_device *);
volatile unsigned long jiffies;
int read_current_timer(unsigned long *) { return -1; }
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
