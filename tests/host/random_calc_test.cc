// The entropy pools' arithmetic: the twist table follows from the CRC-32
// polynomial, credits clamp to the pool, and an extraction's accounting
// keeps the reserve and never debits below it.
#include <gtest/gtest.h>

#include "drivers/char/random_internal.h"

TEST(random_calc, twist_table_is_the_polynomial_shifted)
{
	for (unsigned i = 0; i < 8; i++) {
		uint32_t want = 0;
		for (unsigned b = 0; b < 3; b++)
			if (i >> b & 1)
				want ^= 0xEDB88320u >> (2 - b);
		EXPECT_EQ(random_twist_table[i], want) << i;
	}
}

TEST(random_calc, credits_clamp_to_the_pool)
{
	EXPECT_EQ(random_credit_clamp(0, 5000, 4096), 4096);
	EXPECT_EQ(random_credit_clamp(50, -100, 4096), 0);
	EXPECT_EQ(random_credit_clamp(100, 28, 4096), 128);
}

TEST(random_calc, accounting)
{
	struct {
		int count, min, reserved, limit;
		size_t ask, want_n;
		int want_count;
	} cases[] = {
		{800, 0, 0, 0, 10, 10, 720},	// plenty: debit 8 bits a byte
		{80, 0, 0, 1, 50, 10, 0},	// limited pool: only what the estimate holds
		{80, 0, 0, 0, 50, 50, 0},	// unlimited: all asked, the estimate floors at the reserve
		{80, 0, 4, 0, 50, 50, 32},
		{16, 8, 0, 1, 50, 0, 16},	// below min + reserve: nothing
	};
	for (auto &c : cases) {
		int count = c.count;
		EXPECT_EQ(random_account(&count, c.ask, c.min, c.reserved, c.limit), c.want_n) << c.count;
		EXPECT_EQ(count, c.want_count) << c.count;
	}
}

TEST(random_calc, transfer_before_extraction)
{
	struct {
		int seen;
		size_t ask;
		int min;
		int want;
	} cases[] = {
		{80, 10, 8, 0},			// holds the 80 bits asked
		{0, 1, 8, 8},			// raised to the minimum
		{0, 20, 8, 20},
		{0, 1000, 8, 128},		// cut to the buffer
		{256, 1000, 8, 0},		// a full pool pulls nothing
		{0, (size_t)1 << 28, 8, 128},	// 2^31 bits: past an int
		{100, ((size_t)1 << 32) + 4, 8, 128},
		{0, 1, 512, 128},		// read_wakeup_threshold 4096: the minimum is cut too
		{0, 200, 130, 128},
	};
	for (auto &c : cases)
		EXPECT_EQ(random_xfer_bytes(c.seen, c.ask, 256, c.min, 128), c.want) << c.seen << " " << c.ask << " " << c.min;
}

// Once the input pool is 7/8 full (3584 of 4096 bits) only one timing
// sample in 4096 gets through; below that every one does.
TEST(random_calc, trickle_past_seven_eighths)
{
	struct {
		int seen;
		int want_passed;
	} cases[] = {{0, 8192}, {3584, 8192}, {3585, 2}, {4096, 2}};
	for (auto &c : cases) {
		uint32_t counter = 0;
		int passed = 0;
		for (int i = 0; i < 8192; i++)
			passed += !random_trickle_skip(c.seen, 4096, &counter);
		EXPECT_EQ(passed, c.want_passed) << c.seen;
		EXPECT_EQ(counter, 8192u) << c.seen;
	}
}
