// The TUN/TAP driver's decisions that need no device: what an offload
// request turns into, which write headers are refused, when the queue's
// free room throttles and releases, and what the settings files accept.
#include <gtest/gtest.h>
#include <cstring>
#include "drivers/net/tun_logic.h"

using namespace tun_logic;

namespace {

TEST(TunOffload, RequestsAndLeftOverBits)
{
	constexpr unsigned long other = 0x1000; // a feature the request leaves alone
	const struct {
		unsigned long arg;
		int err;
		unsigned long features;
	} cases[] = {
		{0, 0, other},
		{TUN_F_CSUM, 0, other | F_HW_CSUM | F_SG | F_FRAGLIST},
		{TUN_F_CSUM | TUN_F_TSO4, 0, other | F_HW_CSUM | F_SG | F_FRAGLIST | F_TSO},
		{TUN_F_CSUM | TUN_F_TSO6 | TUN_F_TSO_ECN, 0, other | F_HW_CSUM | F_SG | F_FRAGLIST | F_TSO6 | F_TSO_ECN},
		{TUN_F_CSUM | TUN_F_UFO, 0, other | F_HW_CSUM | F_SG | F_FRAGLIST | F_UFO},
		{TUN_F_TSO4, -EINVAL, 0},		     // nothing consumed without checksum
		{TUN_F_CSUM | TUN_F_TSO_ECN, -EINVAL, 0}, // ECN only with a TSO bit
		{TUN_F_CSUM | 0x20, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		unsigned long out = 0xdead;
		int err = offload_features(other | F_TSO | F_UFO, c.arg, &out);
		EXPECT_EQ(err, c.err) << "arg " << c.arg;
		if (!c.err)
			EXPECT_EQ(out, c.features) << "arg " << c.arg;
		else
			EXPECT_EQ(out, 0xdeadUL) << "a refused request changes nothing";
	}
}

TEST(TunVnetHdr, ChecksumRaisesHeaderLengthAndLimits)
{
	const struct {
		virtio_net_hdr h;
		size_t remaining;
		bool tap;
		int want;
	} cases[] = {
		{{0, 0, 0, 0, 0, 0}, 60, true, 0},
		{{0, 0, 14, 0, 0, 0}, 60, true, 14},
		{{0, 0, 10, 0, 0, 0}, 60, true, -EINVAL},  // TAP keeps a whole link header or none
		{{0, 0, 10, 0, 0, 0}, 60, false, 10},
		{{0, 0, 61, 0, 0, 0}, 60, false, -EINVAL}, // more than the packet
		{{VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 14, 0, 34, 16}, 60, true, 52},
		{{VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 50, 20}, 60, true, -EINVAL},
		{{0, 0, 0, 0, 50, 20}, 60, true, 0}, // no request: the offsets do not count
	};
	for (auto c : cases) {
		virtio_net_hdr h = c.h;
		EXPECT_EQ(check_vnet_hdr(&h, c.remaining, c.tap), c.want)
			<< "hdr_len " << c.h.hdr_len << " start " << c.h.csum_start;
	}
}

// A written packet's linear part: the named headers only once the packet
// reaches a page, and never more in pages than a buffer's 18 fragments.
TEST(TunWrite, LinearPartAndFragments)
{
	constexpr size_t paged_max = 18 * 4096;
	const struct {
		size_t prepad, len, hdr_len, linear;
	} cases[] = {
		{2, 60, 14, 60},		       // below a page: all linear
		{2, 4093, 14, 4093},		       // head room and length just below a page
		{2, 4094, 14, 14},		       // a page: the headers only
		{0, 9000, 0, 9000},		       // no headers named: all linear
		{0, 14 + paged_max, 14, 14},	       // the pages just fit
		{0, 15 + paged_max, 14, 15},	       // one byte more stays linear
		{2, 100000, 14, 100000 - paged_max},   // a large packet: the rest past 18 pages
		{0, 200000, 150000, 150000},	       // long headers leave few pages anyway
	};
	for (const auto &c : cases) {
		size_t linear = write_linear(c.prepad, c.len, c.hdr_len);
		EXPECT_EQ(linear, c.linear) << c.prepad << "+" << c.len << " headers " << c.hdr_len;
		EXPECT_LE(c.len - linear, paged_max) << c.len;
	}
}

TEST(TunProto, VersionNibble)
{
	EXPECT_EQ(tun_ip_proto(0x45), 0x0008);
	EXPECT_EQ(tun_ip_proto(0x4f), 0x0008);
	EXPECT_EQ(tun_ip_proto(0x60), 0xdd86);
	EXPECT_EQ(tun_ip_proto(0x10), 0);
	EXPECT_EQ(tun_ip_proto(0x00), 0);
}

// With the default limit and thresholds: 4901 waiting throttles, the
// first read that leaves 4550 releases.
TEST(TunThrottle, ThresholdsAsATable)
{
	const struct {
		unsigned long limit, depth;
		unsigned long free;
		bool throttles, releases;
	} cases[] = {
		{5000, 0, 100, false, true},
		{5000, 4900, 2, false, false},
		{5000, 4901, 1, true, false},
		{5000, 4551, 8, false, false},
		{5000, 4550, 9, false, true},
		{5000, 5000, 0, true, false},
		{5000, 5200, 0, true, false}, // past the limit: none free, no wrap
		{0, 0, 100, false, true}, // no limit: no percentage, free
		{0, 10, 100, false, true},
		{100, 97, 3, false, false},
		{100, 99, 1, true, false},
	};
	for (const auto &c : cases) {
		unsigned long free = free_room(c.limit, c.depth);
		EXPECT_EQ(free, c.free) << c.limit << "/" << c.depth;
		EXPECT_EQ(should_throttle(1, 0, free, 2), c.throttles) << c.limit << "/" << c.depth;
		EXPECT_EQ(should_release(1, free, 8), c.releases) << c.limit << "/" << c.depth;
	}
	EXPECT_FALSE(should_throttle(0, 0, 0, 2)) << "switched off";
	EXPECT_FALSE(should_throttle(1, 1, 0, 2)) << "once until released";
	EXPECT_FALSE(should_release(0, 100, 8)) << "only a throttled interface";
	EXPECT_EQ(event_value(0, TUN_THROTTLE_EVENT), 1UL);
	EXPECT_EQ(event_value(1, TUN_RELEASE_EVENT), 10UL);
	EXPECT_EQ(event_value(1, TUN_THROTTLE_EVENT), 9UL);
	EXPECT_EQ(event_value(2, TUN_RELEASE_EVENT), 18UL);
}

// A write is always taken whole: out of bounds it changes nothing, and
// text without a number is 0.
TEST(TunSettings, StoreWithinBounds)
{
	const struct {
		const char *text;
		long lo, hi;
		int value; // after the write, starting from 50
	} cases[] = {
		{"0", 0, 100, 0},	  {"100\n", 0, 100, 100}, {"101", 0, 100, 50},	   {"-1", 0, 100, 50},
		{"abc", 0, 100, 0},	  {"", 0, 100, 0},	    {"\n", 0, 100, 0},	   {"5x", 0, 100, 5},
		{"7\nx", 0, 100, 7},	  {"+7", 0, 100, 7},	    {"-3", -5, 5, -3},	   {"99999999999", 0, 100, 50},
		{"4294967297", 0, 100, 50}, {"-4294967296", -5, 100, 50}, {"8", 1, 7, 50}, {"7", 1, 7, 7},
		{"abc", 1, 7, 50},
	};
	for (const auto &c : cases) {
		int v = 50;
		store_setting(&v, c.text, strlen(c.text), c.lo, c.hi);
		EXPECT_EQ(v, c.value) << "'" << c.text << "' in " << c.lo << ".." << c.hi;
	}
	EXPECT_EQ(parse_setting("12", 1), 1) << "only the bytes written";
}

} // namespace
