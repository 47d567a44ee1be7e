// The port-id hash's growth limit from the memory size: the chain heads
// may fill one page per 512 pages of RAM (2048 below 512 MiB).
#include <gtest/gtest.h>
#include "net/netlink/pid_hash.h"

namespace {

TEST(NetlinkPidHash, MaxShiftFollowsMemorySize)
{
	const struct {
		unsigned long pages;
		u32 shift;
	} cases[] = {
		{1000, 9},              // no whole page by the rule: one page of heads
		{32768, 13},            // 128 MiB: 16 pages, 8192 heads
		{30000, 13},            // 14 pages, rounded up to 16
		{131071, 15},           // just below 512 MiB: 63 pages, rounded up to 64
		{131072, 17},           // 512 MiB: one page per 512, 256 pages
		{262144, 18},           // 1 GiB: 512 pages, 262144 heads
		{1UL << 40, 31},        // the chain count stops at 2^32 - 1
	};
	for (auto &c : cases)
		EXPECT_EQ(netlink_pid_hash_max_shift(c.pages), c.shift) << c.pages << " pages";
}

} // namespace
