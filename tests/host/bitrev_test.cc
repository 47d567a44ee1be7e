/*
 * Checks the byte table against bits mirrored one at a time, and the 16- and 32-bit reversals
 * against worked values.
 */
#include <gtest/gtest.h>

#include "vorix/bitrev.h"

TEST(Bitrev, TableAndWords)
{
	for (unsigned i = 0; i < 256; i++) {
		unsigned r = 0;
		for (int b = 0; b < 8; b++)
			r |= ((i >> b) & 1u) << (7 - b);
		EXPECT_EQ(byte_rev_table[i], r) << i;
	}
	EXPECT_EQ(bitrev32(1), 0x80000000u);
	EXPECT_EQ(bitrev16(0x0102), 0x4080u);
	EXPECT_EQ(bitrev32(0x12345678), 0x1e6a2c48u);
	EXPECT_EQ(bitrev32(bitrev32(0xdeadbeef)), 0xdeadbeefu);
}
