// The PS/2 mouse's packets decoded: buttons, the ninth bits that sign the
// deltas, the screen's y against the wire's, and the wheel's fourth byte.
#include <gtest/gtest.h>
#include "drivers/input/mouse/psmouse.h"

TEST(PsmousePacket, DecodesButtonsSignsAndWheel)
{
	struct {
		u8 p[4];
		int size;
		bool l, r, m;
		int dx, dy, wheel;
	} cases[] = {
		{{0x08, 0x07, 0x03, 0}, 3, false, false, false, 7, -3, 0},	    // 7 right, 3 up on the wire
		{{0x28, 0x07, 0xfd, 0}, 3, false, false, false, 7, 3, 0},	    // y signed: 3 down
		{{0x18, 0xf6, 0x05, 0}, 3, false, false, false, -10, -5, 0},    // x sign: 0xf6 is -10
		{{0x38, 0x00, 0x00, 0}, 3, false, false, false, -256, 256, 0},  // both nine-bit minimums
		{{0x0f, 0x00, 0x00, 0}, 3, true, true, true, 0, 0, 0},
		{{0x09, 0x01, 0x01, 0xff}, 4, true, false, false, 1, -1, 1},    // wheel -1 on the wire: toward the user
		{{0x0a, 0x00, 0x00, 0x02}, 4, false, true, false, 0, 0, -2},
		{{0x08, 0x00, 0x00, 0x05}, 3, false, false, false, 0, 0, 0},    // a fourth byte only once switched
	};
	for (auto &c : cases) {
		psmouse_motion m = psmouse_decode(c.p, c.size);
		EXPECT_EQ(m.left, c.l) << std::hex << (int)c.p[0];
		EXPECT_EQ(m.right, c.r) << std::hex << (int)c.p[0];
		EXPECT_EQ(m.middle, c.m) << std::hex << (int)c.p[0];
		EXPECT_EQ(m.dx, c.dx) << std::hex << (int)c.p[0];
		EXPECT_EQ(m.dy, c.dy) << std::hex << (int)c.p[0];
		EXPECT_EQ(m.wheel, c.wheel) << std::hex << (int)c.p[0];
	}
	EXPECT_TRUE(psmouse_packet_start(0x08));
	EXPECT_FALSE(psmouse_packet_start(0xf7));
}
