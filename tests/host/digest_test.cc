// The MD5, SHA-1 and half-MD4 compression steps (lib/md5.cc, lib/sha1.cc,
// lib/halfmd4.cc). Full digests are built here from the steps with the
// standard padding and compared with published test vectors; half MD4 is
// checked against its known vector and a table-driven rewrite.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "vorix/cryptohash.h"

namespace {

// Message, 0x80, zeros up to 56 mod 64, then the bit length (64 bits).
std::vector<u8> pad(const std::string &msg, bool big_endian_length)
{
	std::vector<u8> b(msg.begin(), msg.end());
	u64 bits = (u64)msg.size() * 8;
	b.push_back(0x80);
	while (b.size() % 64 != 56)
		b.push_back(0);
	for (int i = 0; i < 8; i++)
		b.push_back((u8)(bits >> (big_endian_length ? 56 - 8 * i : 8 * i)));
	return b;
}

std::string hex(const u8 *p, size_t n)
{
	std::string s;
	char buf[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(buf, sizeof(buf), "%02x", p[i]);
		s += buf;
	}
	return s;
}

std::string md5(const std::string &msg)
{
	u32 h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	std::vector<u8> b = pad(msg, false);
	for (size_t off = 0; off < b.size(); off += 64) {
		u32 in[16];
		memcpy(in, &b[off], 64);	/* little-endian words */
		md5_transform(h, in);
	}
	return hex((const u8 *)h, sizeof(h));
}

std::string sha1(const std::string &msg)
{
	u32 h[SHA_DIGEST_WORDS];
	u32 w[SHA_WORKSPACE_WORDS + 1];
	w[SHA_WORKSPACE_WORDS] = 0xdeadbeef;
	sha_init(h);
	std::vector<u8> b = pad(msg, true);
	for (size_t off = 0; off < b.size(); off += 64)
		sha_transform(h, (const char *)&b[off], w);
	EXPECT_EQ(w[SHA_WORKSPACE_WORDS], 0xdeadbeefu) << "workspace overrun";
	u8 out[20];
	for (int i = 0; i < 5; i++)
		for (int j = 0; j < 4; j++)
			out[4 * i + j] = (u8)(h[i] >> (24 - 8 * j));
	return hex(out, sizeof(out));
}

TEST(Digest, Md5Vectors)
{
	struct {
		std::string msg;
		const char *digest;
	} cases[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e"},
		{"a", "0cc175b9c0f1b6a831c399e269772661"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
		 "d174ab98d277d9f5a5611c2c9f419d9f"},
		{std::string(80, 0) + "", nullptr},
		{std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
		{std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
		{std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
	};
	std::string digits;
	for (int i = 0; i < 8; i++)
		digits += "1234567890";
	cases[6] = {digits, "57edf4a22be3c955ac49da2e2107b67a"};
	for (auto &c : cases)
		EXPECT_EQ(md5(c.msg), c.digest) << c.msg.size() << " bytes";
}

TEST(Digest, Sha1Vectors)
{
	struct {
		std::string msg;
		const char *digest;
	} cases[] = {
		{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
		{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
		{std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
		{std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
		{std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
		{std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
	};
	for (auto &c : cases)
		EXPECT_EQ(sha1(c.msg), c.digest) << c.msg.size() << " bytes";
}

TEST(Digest, Sha1InitialState)
{
	u32 h[5];
	sha_init(h);
	const u32 want[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
	EXPECT_EQ(memcmp(h, want, sizeof(want)), 0);
}

// Half MD4 rewritten from its description: per round a function, a
// constant, the input order and the rotations; steps update a, d, c, b.
// Round 1 selects z or w by y (the MD4 selection function).
u32 ref_half_md4(u32 buf[4], const u32 in[8])
{
	static const int order[3][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 5, 7, 0, 2, 4, 6},
					{3, 7, 2, 6, 1, 5, 0, 4}};
	static const int rot[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
	static const u32 k[3] = {0, 0x5a827999, 0x6ed9eba1};
	u32 s[4] = {buf[0], buf[1], buf[2], buf[3]};	/* a b c d */
	for (int r = 0; r < 3; r++) {
		for (int step = 0; step < 8; step++) {
			int x = (4 - step % 4) % 4;	/* a, d, c, b */
			u32 y = s[(x + 1) % 4], z = s[(x + 2) % 4], w = s[(x + 3) % 4];
			u32 f = r == 0 ? w ^ (y & (z ^ w)) : r == 1 ? (y & z) + ((y ^ z) & w) : y ^ z ^ w;
			u32 v = s[x] + f + in[order[r][step]] + k[r];
			int sh = rot[r][step % 4];
			s[x] = (v << sh) | (v >> (32 - sh));
		}
	}
	for (int i = 0; i < 4; i++)
		buf[i] += s[i];
	return buf[1];
}

TEST(Digest, HalfMd4)
{
	u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	const u32 in[8] = {0, 1, 2, 3, 4, 5, 6, 7};
	EXPECT_EQ(half_md4_transform(buf, in), 0xf254f422u);
	const u32 want[4] = {0x89700c05, 0xf254f422, 0xba8639e5, 0x4e2d6a7c};
	EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);

	std::mt19937 rng(31);
	for (int round = 0; round < 1000; round++) {
		u32 a[4], b[4], data[8];
		for (int i = 0; i < 4; i++)
			a[i] = b[i] = (u32)rng();
		for (auto &d : data)
			d = (u32)rng();
		ASSERT_EQ(half_md4_transform(a, data), ref_half_md4(b, data));
		ASSERT_EQ(memcmp(a, b, sizeof(a)), 0);
	}
}

} // namespace
