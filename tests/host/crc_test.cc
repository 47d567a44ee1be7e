// CRC-32 in both bit orders and CRC32C (lib/crc32.cc, lib/libcrc32c.cc)
// against the published check values and a bit-at-a-time reference.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>
#include "vorix/crc32.h"
#include "vorix/crc32c.h"

namespace {

// Low-bit-first form: the byte enters at the low end and the register shifts right. The raw state
// goes in and comes out, so the caller applies any inversion.
u32 ref_reflected(u32 crc, const u8 *p, size_t len, u32 poly)
{
	for (size_t i = 0; i < len; i++) {
		crc ^= p[i];
		for (int b = 0; b < 8; b++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

// High-bit-first form: the byte enters the top eight bits and the test is on bit 31 before the
// left shift.
u32 ref_be(u32 crc, const u8 *p, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		crc ^= (u32)p[i] << 24;
		for (int b = 0; b < 8; b++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
	}
	return crc;
}

// These wrappers give the three functions one signature so the table can hold them as plain
// pointers.
u32 le(u32 c, const u8 *p, size_t n) { return crc32_le(c, p, n); }
u32 be(u32 c, const u8 *p, size_t n) { return crc32_be(c, p, n); }
u32 cc(u32 c, const u8 *p, size_t n) { return crc32c(c, p, (unsigned int)n); }
u32 ref_le(u32 c, const u8 *p, size_t n) { return ref_reflected(c, p, n, 0xedb88320u); }
u32 ref_c(u32 c, const u8 *p, size_t n) { return ref_reflected(c, p, n, 0x82f63b78u); }

struct variant {
	const char *name;
	u32 (*fn)(u32, const u8 *, size_t);
	u32 (*ref)(u32, const u8 *, size_t);
	u32 check;	/* over "123456789", from and to all ones */
} variants[] = {
	{"crc32_le", le, ref_le, 0xcbf43926u},
	{"crc32_be", be, ref_be, 0xfc891918u},
	{"crc32c", cc, ref_c, 0xe3069283u},
};

TEST(Crc, CheckValues)
{
	const u8 *digits = (const u8 *)"123456789";
	for (auto &v : variants) {
		// The functions carry raw state, so the all-ones seed and the final inversion are applied
		// here. With length 0 the seed must come back unchanged.
		EXPECT_EQ(v.fn(~0u, digits, 9) ^ ~0u, v.check) << v.name;
		EXPECT_EQ(v.fn(0x12345678, digits, 0), 0x12345678u) << v.name;
	}
}

TEST(Crc, MatchesTheBitwiseReferenceAtEveryAlignment)
{
	std::mt19937 rng(21);
	alignas(16) u8 buf[300];
	for (auto &b : buf)
		b = (u8)rng();
	for (auto &v : variants) {
		for (int align = 0; align < 8; align++) {
			// The step grows with the length: 0 to 8 one by one, then 10, 12, 14, 16, 19, so short
			// tails are covered densely.
			for (size_t len = 0; len + align <= sizeof(buf); len += 1 + len / 8) {
				u32 init = (u32)rng();
				ASSERT_EQ(v.fn(init, buf + align, len), v.ref(init, buf + align, len))
					<< v.name << " align " << align << " len " << len;
			}
		}
	}
}

TEST(Crc, OddAlignmentAndChainingAgree)
{
	std::vector<u8> aligned(257), shifted(258);
	std::mt19937 rng(22);
	for (auto &b : aligned)
		b = (u8)rng();
	memcpy(shifted.data() + 1, aligned.data(), aligned.size());
	for (auto &v : variants) {
		u32 whole = v.fn(~0u, aligned.data(), aligned.size());
		EXPECT_EQ(v.fn(~0u, shifted.data() + 1, aligned.size()), whole) << v.name;
		// Feeding the first result in as the seed works because no final inversion is applied
		// inside; the second piece also starts at odd offset 101.
		u32 part = v.fn(~0u, aligned.data(), 101);
		EXPECT_EQ(v.fn(part, aligned.data() + 101, aligned.size() - 101), whole) << v.name;
	}
}

} // namespace
