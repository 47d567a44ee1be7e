// Small platform rules: the Simple Boot Flag rewrite and the BogoMIPS line.
#include <gtest/gtest.h>

#include "arch/x86/kernel/bootflag.h"
#include "init/calibrate.h"
#include "vorix/spinlock.h"

extern "C" {
spinlock_t rtc_lock = __RAW_SPIN_LOCK_UNLOCKED;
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
