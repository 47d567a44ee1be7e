// Address text conversion (lenient and strict, both families) and the
// checksum adjustment for a rewritten 32-bit field.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "net/utils.h"
#include "vorix/mm.h"
#include "vorix/skbuff.h"
#include "asm/checksum.h"

extern "C" {
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
}

namespace {

u32 be(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

TEST(NetUtils, InAtonIsLenient)
{
	EXPECT_EQ(in_aton("10.1"), be(10, 1, 0, 0));
	EXPECT_EQ(in_aton("192.168.1.1\n"), be(192, 168, 1, 1));
	EXPECT_EQ(in_aton(""), 0u);
}

TEST(NetUtils, In4PtonIsStrictAndReportsWhereItStopped)
{
	struct {
		const char *text;
		int delim;
		int ok;
		int stop;  // offset of the end pointer
	} cases[] = {
		{"1.2.3.4", -1, 1, 7},       {"1.2.3.256", -1, 0, 8}, {"1..2.3", -1, 0, 2},
		{"1.2.3.4:80", -1, 1, 7},    {"1.2.3", -1, 0, 5},     {"1.2.3.4 x", ' ', 1, 7},
		{"1.2.3.a", -1, 0, 6},       {"1.2.3.4.5", -1, 0, 7}, {"255.0.0.255/8", '/', 1, 11},
	};
	for (auto &c : cases) {
		u8 out[4] = {9, 9, 9, 9};
		const char *end = nullptr;
		EXPECT_EQ(in4_pton(c.text, -1, out, c.delim, &end), c.ok) << c.text;
		EXPECT_EQ(end - c.text, c.stop) << c.text;
		if (!c.ok) {
			EXPECT_EQ(out[0], 9) << c.text;  // nothing stored on failure
		}
	}
	u8 out[4];
	EXPECT_EQ(in4_pton("10.0.0.1junk", 8, out, -1, nullptr), 1);  // the length ends it
	EXPECT_EQ(out[3], 1);
}

TEST(NetUtils, In6PtonReadsGroupsGapsAndDottedTails)
{
	struct {
		const char *text;
		int ok;
		const char *want;  // 32 hex digits
	} cases[] = {
		{"::1", 1, "00000000000000000000000000000001"},
		{"::ffff:10.0.0.1", 1, "00000000000000000000ffff0a000001"},
		{"fe80::1:2", 1, "fe800000000000000000000000010002"},
		{"1:2:3:4:5:6:7:8", 1, "00010002000300040005000600070008"},
		{"2001:db8::", 1, "20010db8000000000000000000000000"},
		{"::", 1, "00000000000000000000000000000000"},
		{"1:2:3:4:5:6:7", 0, nullptr},
		{"1::2::3", 0, nullptr},
		{"12345::", 0, nullptr},
		{"1:2:3:4:5:6:7:8:9", 0, nullptr},
		{"1:", 0, nullptr},
		{":1", 0, nullptr},
		{"::ffff:10.0.0.256", 0, nullptr},
	};
	for (auto &c : cases) {
		u8 out[16];
		memset(out, 0xee, sizeof(out));
		ASSERT_EQ(in6_pton(c.text, -1, out, -1, nullptr), c.ok) << c.text;
		if (!c.ok) {
			EXPECT_EQ(out[0], 0xee) << c.text;
			continue;
		}
		char hex[33];
		for (int i = 0; i < 16; i++)
			snprintf(hex + 2 * i, 3, "%02x", out[i]);
		EXPECT_STREQ(hex, c.want) << c.text;
	}
}

TEST(NetUtils, ReplacingAFieldKeepsTheChecksumRight)
{
	// Sum of a small header, a field rewritten, the sum adjusted in place:
	// it must equal the sum computed afresh.
	u32 hdr[4] = {0x12345678, 0x0a000001, 0xc0a80101, 0};
	auto sum_of = [&] { return csum_fold(csum_partial(hdr, sizeof(hdr), 0)); };
	u16 sum = sum_of();
	sk_buff skb{};
	skb.ip_summed = 0;
	u32 old = hdr[1], nw = 0x0a0000fe;
	hdr[1] = nw;
	inet_proto_csum_replace4(&sum, &skb, old, nw, 0);
	EXPECT_EQ(sum, sum_of());
	// Left to the device: only a pseudo-header field changes the field.
	skb.ip_summed = CHECKSUM_PARTIAL;
	u16 partial = 0x1234;
	inet_proto_csum_replace4(&partial, &skb, old, nw, 0);
	EXPECT_EQ(partial, 0x1234);
	inet_proto_csum_replace4(&partial, &skb, old, nw, 1);
	EXPECT_NE(partial, 0x1234);
}

} // namespace
