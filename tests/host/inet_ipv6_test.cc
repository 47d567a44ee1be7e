// The IPv6 address classes and the extension-header walk exported beside
// the inet tables.
#include <gtest/gtest.h>
#include <cstring>
#include "net/ipv6.h"
#include "net/utils.h"
#include "vorix/mm.h"
#include "vorix/skbuff.h"

extern "C" {
// The packets in these tests hold linear data only, so there is no page to map or release.
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
}

namespace {

// A length and delimiter of -1 make the parser read up to the NUL. A failed parse is recorded with
// its text, but the test goes on.
in6_addr a6(const char *text)
{
	in6_addr a{};
	EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
	return a;
}

TEST(Ipv6AddrType, ClassesAsTable)
{
	// In the multicast rows the low nibble of the second address byte returns in bits 16 to 19:
	// ff05::2 expects 0x00050042. Pairs such as fe80 and febf probe both ends of a prefix.
	struct {
		const char *addr;
		unsigned type;
	} cases[] = {
		{"2001:db8::1", 0x000e0001},    {"3fff::", 0x000e0001},         {"ff02::1", 0x00020022},
		{"ff01::1", 0x00010012},        {"ff05::2", 0x00050042},        {"ff0e::1", 0x000e0002},
		{"fe80::1", 0x00020021},        {"febf::1", 0x00020021},        {"fec0::1", 0x00050041},
		{"fc00::1", 0x000e0001},        {"fdff::1", 0x000e0001},        {"::", 0},
		{"::1", 0x00020011},            {"::10.0.0.1", 0x000e0081},     {"::ffff:10.0.0.1", 0x000e1000},
		{"::1:0:0:1", 0x000e2000},      {"fe00::1", 0x000e2000},        {"100::1", 0x000e2000},
	};
	for (auto &c : cases) {
		in6_addr a = a6(c.addr);
		EXPECT_EQ((unsigned)__ipv6_addr_type(&a), c.type) << c.addr;
	}
}

TEST(Ipv6ExtHdr, OnlyTheExtensionHeaders)
{
	// The counter is an int because a u8 would wrap at 255 and the loop would not end.
	for (int n = 0; n < 256; n++) {
		bool ext = n == 0 || n == 43 || n == 44 || n == 51 || n == 59 || n == 60;
		EXPECT_EQ(ipv6_ext_hdr((u8)n), ext ? 1 : 0) << n;
	}
}

// The caller owns the buffer and must free it. Its capacity request equals len, so the single
// skb_put fits.
sk_buff *packet(const u8 *bytes, unsigned len)
{
	sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	memcpy(skb_put(skb, len), bytes, len);
	return skb;
}

TEST(Ipv6SkipExthdr, WalksChainsAsTable)
{
	// Headers start at offset 4; each row is the chain after it.
	struct {
		// Bytes not listed are zero, so len may exceed what a row spells out. In routing-16 the
		// length field 1 means (1 + 1) * 8 = 16 bytes, so 4 becomes 20; auth-length counts (1 + 2)
		// * 4 = 12 and gives 16.
		const char *name;
		u8 first;
		u8 bytes[40];
		unsigned len;
		int want;
		u8 want_next;
	} cases[] = {
		{"no-extension", 6, {}, 8, 4, 6},
		{"hop-by-hop", 0, {0, 0, 0, 0, 17, 0}, 12, 12, 17},
		{"routing-16", 43, {0, 0, 0, 0, 6, 1}, 24, 20, 6},
		{"auth-length", 51, {0, 0, 0, 0, 58, 1}, 24, 16, 58},
		{"first-fragment", 44, {0, 0, 0, 0, 17, 0, 0, 1}, 16, 12, 17},
		{"later-fragment", 44, {0, 0, 0, 0, 17, 0, 0, 8}, 16, 4, 44},
		{"chain", 0, {0, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 6, 0}, 24, 20, 6},
		{"no-next-header", 0, {0, 0, 0, 0, 59, 0}, 16, -1, 0},
		{"past-the-end", 0, {0, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0}, 11, -1, 0},
	};
	for (auto &c : cases) {
		sk_buff *skb = packet(c.bytes, c.len);
		// Goes in as the type of the first header and comes back as the type where the walk
		// stopped. Rows that want -1 leave it unchecked.
		u8 next = c.first;
		int off = ipv6_skip_exthdr(skb, 4, &next);
		EXPECT_EQ(off, c.want) << c.name;
		if (c.want >= 0) {
			EXPECT_EQ(next, c.want_next) << c.name;
		}
		kfree_skb(skb);
	}
}

}  // namespace
