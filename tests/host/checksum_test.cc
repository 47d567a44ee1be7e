// The Internet checksum routines (lib/checksum.cc) against a plain
// 16-bit-word reference: every length and alignment, carries, the copying
// form and the IPv6 pseudo-header.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>
#include "asm/checksum.h"

namespace {

// RFC 1071 the slow way: 16-bit words in memory order on a little-endian
// machine, a last odd byte as the low byte, end-around carry.
u32 ref_sum(const u8 *p, size_t n)
{
	u64 s = 0;
	size_t i = 0;
	for (; i + 1 < n; i += 2)
		s += p[i] | (p[i + 1] << 8);
	if (n & 1)
		s += p[n - 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u32)s;
}

// Partial sums are equal when congruent modulo 0xffff.
bool same_sum(u64 a, u64 b) { return a % 0xffff == b % 0xffff; }

TEST(Checksum, Ipv4HeaderVector)
{
	const u8 hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
			    0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	__sum16 c = ip_compute_csum(hdr, sizeof(hdr));
	u8 bytes[2];
	memcpy(bytes, &c, 2);
	EXPECT_EQ(bytes[0], 0xb8);
	EXPECT_EQ(bytes[1], 0x61);
	// With the checksum in place the header sums to zero.
	u8 full[20];
	memcpy(full, hdr, 20);
	memcpy(full + 10, &c, 2);
	EXPECT_EQ(ip_compute_csum(full, 20), 0);
}

TEST(Checksum, EveryLengthAndAlignmentMatchesTheReference)
{
	std::mt19937 rng(5);
	alignas(64) u8 buf[600];
	for (int fill = 0; fill < 3; fill++) {
		for (auto &b : buf)
			b = fill == 0 ? (u8)rng() : fill == 1 ? 0xff : 0x00;
		for (int align = 0; align < 8; align++) {
			for (int len = 0; len <= 520; len++) {
				u32 in = fill == 2 ? 0 : (u32)rng();
				const u8 *p = buf + align;
				u32 got = csum_partial(p, len, in);
				ASSERT_TRUE(same_sum(got, (u64)ref_sum(p, len) + in))
					<< "fill " << fill << " align " << align << " len " << len;
			}
		}
	}
}

TEST(Checksum, OddAddressFoldsLikeEvenAddress)
{
	alignas(16) u8 even[101], odd[102];
	std::mt19937 rng(9);
	for (auto &b : even)
		b = (u8)rng();
	memcpy(odd + 1, even, sizeof(even));
	for (int len : {1, 2, 3, 7, 64, 65, 101})
		EXPECT_EQ(csum_fold(csum_partial(odd + 1, len, 0)), csum_fold(csum_partial(even, len, 0)))
			<< len;
}

TEST(Checksum, ShortAndEmptyBuffers)
{
	const u8 one = 0xab;
	EXPECT_TRUE(same_sum(csum_partial(&one, 1, 0), 0xab));
	EXPECT_EQ(csum_partial(&one, 0, 0x12345678), 0x12345678u);
	EXPECT_EQ(csum_partial(&one, -5, 0x1234), 0x1234u);
	// A 16-bit word in memory order: bytes 01 02 are 0x0201.
	const u8 two[2] = {0x01, 0x02};
	EXPECT_TRUE(same_sum(csum_partial(two, 2, 0), 0x0201));
}

TEST(Checksum, SumsCarriedBetweenCallsCombine)
{
	std::vector<u8> data(1000);
	std::mt19937 rng(3);
	for (auto &b : data)
		b = (u8)rng();
	// Split at even offsets, so each piece keeps its word positions.
	u32 s = 0;
	for (size_t off = 0; off < data.size(); off += 250)
		s = csum_partial(data.data() + off, 250, s);
	EXPECT_TRUE(same_sum(s, ref_sum(data.data(), data.size())));
	EXPECT_EQ(csum_fold(s), ip_compute_csum(data.data(), (int)data.size()));
}

TEST(Checksum, CopyNocheckCopiesAndSums)
{
	std::mt19937 rng(4);
	alignas(64) u8 src[300], dst[310];
	for (auto &b : src)
		b = (u8)rng();
	for (int sa = 0; sa < 4; sa++) {
		for (int da = 0; da < 3; da++) {
			for (int len = 0; len <= 200; len += 1 + len / 16) {
				memset(dst, 0xcc, sizeof(dst));
				u32 in = (u32)rng();
				u32 got = csum_partial_copy_nocheck(src + sa, dst + da, len, in);
				ASSERT_TRUE(same_sum(got, (u64)ref_sum(src + sa, len) + in)) << len;
				ASSERT_EQ(memcmp(dst + da, src + sa, len), 0) << len;
				ASSERT_EQ(dst[da + len], 0xcc) << "wrote past the end, len " << len;
			}
		}
	}
}

struct pseudo_header {
	u8 saddr[16];
	u8 daddr[16];
	u8 len_be[4];
	u8 zero[3];
	u8 nexthdr;
};
static_assert(sizeof(pseudo_header) == 40);

TEST(Checksum, Ipv6PseudoHeader)
{
	std::mt19937 rng(8);
	for (int round = 0; round < 200; round++) {
		pseudo_header ph = {};
		for (auto &b : ph.saddr)
			b = round == 0 ? 0xff : (u8)rng();
		for (auto &b : ph.daddr)
			b = round == 0 ? 0xff : (u8)rng();
		u32 len = round == 0 ? 0xffffffff : (u32)rng();
		u8 proto = round == 0 ? 0xff : (u8)rng();
		u32 in = round == 0 ? 0xffffffff : (u32)rng();
		for (int i = 0; i < 4; i++)
			ph.len_be[i] = (u8)(len >> (24 - 8 * i));
		ph.nexthdr = proto;
		u64 total = (u64)ref_sum((u8 *)&ph, sizeof(ph)) + in;
		__sum16 got = csum_ipv6_magic((const in6_addr *)ph.saddr, (const in6_addr *)ph.daddr, len,
					      proto, in);
		// The complement of the checksum is the folded sum.
		EXPECT_TRUE(same_sum((u16)~got, total)) << round;
	}
}

} // namespace
