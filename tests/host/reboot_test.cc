// The "reboot=" option: the reset method, the warm/cold flag word and the
// forced restart, from a comma-separated list where only first letters count.
#include <gtest/gtest.h>
#include <cstring>

#include "host_support.h"
#include "asm/reboot.h"

TEST(RebootOption, FirstLettersChooseMethodModeAndForce)
{
	struct {
		const char *arg;
		int type, mode, force;
	} cases[] = {
		{"t", 't', 0, 0},
		{"warm", 'k', 0x1234, 0},
		{"w,p", 'p', 0x1234, 0},
		{"acpi,cold", 'a', 0, 0},
		{"warm,cold", 'k', 0, 0},		// the later item wins
		{"force,bios", 'k', 0, 1},		// 'b' is not a method here
		{"e", 'e', 0, 0},
		{"pci,triple", 't', 0, 0},
		{"x,,k", 'k', 0, 0},			// unknown and empty items are skipped
	};
	for (auto &c : cases) {
		reboot_type = 'k';
		reboot_mode = 0;
		reboot_force = 0;
		char buf[32];
		strcpy(buf, c.arg);
		EXPECT_EQ(reboot_setup(buf), 1) << c.arg;
		EXPECT_EQ(reboot_type, c.type) << c.arg;
		EXPECT_EQ(reboot_mode, c.mode) << c.arg;
		EXPECT_EQ(reboot_force, c.force) << c.arg;
	}
}
