// Claims in the resource trees: conflicts, nesting inside non-busy
// windows, releases that must match, and allocation of free ranges.
#include <gtest/gtest.h>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/ioport.h"

TEST(Resource, BusyClaimsConflictAndNestInWindows)
{
	resource root = {.start = 0, .end = 0xffff, .name = "root", .flags = IORESOURCE_IO};
	resource *a = __request_region(&root, 0x60, 5, "kbd", 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(__request_region(&root, 0x60, 5, "again", 0), nullptr);
	EXPECT_EQ(__request_region(&root, 0x62, 8, "overlap", 0), nullptr);
	// A bus window is not busy: claims go inside it.
	resource window = {.start = 0x1000, .end = 0x1fff, .name = "window", .flags = IORESOURCE_IO};
	ASSERT_EQ(request_resource(&root, &window), 0);
	resource *b = __request_region(&root, 0x1100, 0x10, "dev", 0);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->parent, &window);
	EXPECT_EQ(__check_region(&root, 0x1100, 1), -EBUSY);
	EXPECT_EQ(__check_region(&root, 0x1200, 1), 0);
	// A release of another length leaves the claim.
	__release_region(&root, 0x1100, 0x8);
	EXPECT_EQ(window.child, b);
	__release_region(&root, 0x1100, 0x10);
	EXPECT_EQ(window.child, nullptr);
	__release_region(&root, 0x60, 5);
	EXPECT_EQ(root.child, &window);
}

TEST(Resource, AllocationSkipsAFirstChildAtZeroAndAligns)
{
	resource root = {.start = 0, .end = 0xffff, .name = "root", .flags = IORESOURCE_MEM};
	resource low = {.start = 0, .end = 0xff, .name = "low"};
	ASSERT_EQ(request_resource(&root, &low), 0);
	resource mid = {.start = 0x400, .end = 0x4ff, .name = "mid"};
	ASSERT_EQ(request_resource(&root, &mid), 0);
	resource n = {.name = "new"};
	ASSERT_EQ(allocate_resource(&root, &n, 0x100, 0, 0xffff, 0x100, nullptr, nullptr), 0);
	EXPECT_EQ(n.start, 0x100u);
	EXPECT_EQ(n.end, 0x1ffu);
	resource big = {.name = "big"};
	ASSERT_EQ(allocate_resource(&root, &big, 0x300, 0, 0xffff, 0x100, nullptr, nullptr), 0);
	EXPECT_EQ(big.start, 0x500u);	/* the gap before "mid" is too small */
	resource none = {.name = "none"};
	EXPECT_EQ(allocate_resource(&root, &none, 0x100, 0x8000, 0x80ff - 1, 0, nullptr, nullptr), -EBUSY);
}

TEST(Resource, InsertAdoptsContainedChildren)
{
	resource root = {.start = 0, .end = 0xffff, .name = "root"};
	resource a = {.start = 0x10, .end = 0x1f, .name = "a"}, b = {.start = 0x20, .end = 0x2f, .name = "b"};
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	resource bus = {.start = 0x0, .end = 0x3f, .name = "bus"};
	ASSERT_EQ(insert_resource(&root, &bus), 0);
	EXPECT_EQ(root.child, &bus);
	EXPECT_EQ(bus.child, &a);
	EXPECT_EQ(a.parent, &bus);
	EXPECT_EQ(b.parent, &bus);
	resource partial = {.start = 0x18, .end = 0x28, .name = "partial"};
	EXPECT_EQ(insert_resource(&root, &partial), -EBUSY);
	EXPECT_EQ(release_resource(&bus), 0);
	EXPECT_EQ(release_resource(&bus), -EINVAL);
}
