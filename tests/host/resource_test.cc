// Claims in the resource trees: conflicts, nesting inside non-busy
// windows, releases that must match, and allocation of free ranges.
#include <gtest/gtest.h>
#include <utility>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/ioport.h"
#include "vorix/slab.h"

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

// Moving or resizing a claim in place: it must stay inside its parent,
// keep its children and stay clear of both neighbours; a refused change
// leaves the range as it was.
TEST(Resource, AdjustKeepsParentChildrenAndNeighbours)
{
	static const struct {
		const char *what;
		bool on_b;
		resource_size_t start, size;
		int ret;
	} cases[] = {
		{"grows up to the next neighbour", false, 0x100, 0x200, 0},
		{"grows into the next neighbour", false, 0x100, 0x201, -EBUSY},
		{"drops its child", false, 0x190, 0x10, -EBUSY},
		{"moves onto the previous neighbour", true, 0x1ff, 0x10, -EBUSY},
		{"leaves its parent", true, 0xf00, 0x101, -EBUSY},
		{"starts below its parent", true, 0, 0x10, -EBUSY},
		{"moves into a free gap", true, 0x200, 0x100, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		resource root = {.start = 0x10, .end = 0xfff, .name = "root"};
		resource a = {.start = 0x100, .end = 0x1ff, .name = "a"}, b = {.start = 0x300, .end = 0x3ff, .name = "b"};
		resource child = {.start = 0x180, .end = 0x18f, .name = "child"};
		ASSERT_EQ(request_resource(&root, &a), 0);
		ASSERT_EQ(request_resource(&root, &b), 0);
		ASSERT_EQ(request_resource(&a, &child), 0);
		resource *r = c.on_b ? &b : &a;
		resource_size_t old_start = r->start, old_end = r->end;
		EXPECT_EQ(adjust_resource(r, c.start, c.size), c.ret);
		if (c.ret == 0) {
			EXPECT_EQ(r->start, c.start);
			EXPECT_EQ(r->end, c.start + c.size - 1);
		} else {
			EXPECT_EQ(r->start, old_start);
			EXPECT_EQ(r->end, old_end);
		}
	}
}

// A start-up reservation claims what is free around existing children,
// as busy nodes of its name; a range covered whole claims nothing.
TEST(Resource, ReserveWithSplitClaimsAroundChildren)
{
	resource root = {.start = 0, .end = 0xffff, .name = "root", .flags = IORESOURCE_MEM};
	resource x = {.start = 0x100, .end = 0x1ff, .name = "x"}, y = {.start = 0x400, .end = 0x4ff, .name = "y"};
	ASSERT_EQ(request_resource(&root, &x), 0);
	ASSERT_EQ(request_resource(&root, &y), 0);
	reserve_region_with_split(&root, 0x80, 0x47f, "rsv");
	reserve_region_with_split(&root, 0x410, 0x420, "inside");
	std::vector<std::pair<resource_size_t, resource_size_t>> got;
	for (resource *p = root.child; p; p = p->sibling) {
		got.emplace_back(p->start, p->end);
		if (p != &x && p != &y) {
			EXPECT_STREQ(p->name, "rsv");
			EXPECT_EQ(p->flags, IORESOURCE_BUSY);
		}
	}
	std::vector<std::pair<resource_size_t, resource_size_t>> want = {
		{0x80, 0xff}, {0x100, 0x1ff}, {0x200, 0x3ff}, {0x400, 0x4ff}};
	EXPECT_EQ(got, want);
	EXPECT_EQ(y.child, nullptr);
	for (resource *p = root.child, *next; p; p = next) {
		next = p->sibling;
		if (p != &x && p != &y) {
			ASSERT_EQ(release_resource(p), 0);
			kfree(p);
		}
	}
}

// The ram walk: only top-level "System RAM" nodes that are exactly memory
// and busy, clipped to the asked pages, in order; a non-zero callback
// result ends the walk.
TEST(Resource, SystemRamWalkClipsAndStops)
{
	const unsigned long busy_mem = IORESOURCE_MEM | IORESOURCE_BUSY;
	resource low = {.start = 0x1000, .end = 0x4fff, .name = "System RAM", .flags = busy_mem};
	resource rom = {.start = 0x5000, .end = 0x5fff, .name = "ROM", .flags = busy_mem};
	resource odd = {.start = 0x6000, .end = 0x6fff, .name = "System RAM", .flags = busy_mem | IORESOURCE_EXCLUSIVE};
	resource high = {.start = 0x8000, .end = 0xbfff, .name = "System RAM", .flags = busy_mem};
	for (resource *r : {&low, &rom, &odd, &high})
		ASSERT_EQ(request_resource(&iomem_resource, r), 0);
	struct call {
		unsigned long pfn, n;
		bool operator==(const call &) const = default;
	};
	struct log {
		std::vector<call> calls;
		int stop_after;
	};
	auto cb = [](unsigned long pfn, unsigned long n, void *arg) -> int {
		auto *l = (log *)arg;
		l->calls.push_back({pfn, n});
		return (int)l->calls.size() == l->stop_after ? 7 : 0;
	};
	log all = {{}, 0};
	EXPECT_EQ(walk_system_ram_range(2, 8, &all, cb), 0);
	EXPECT_EQ(all.calls, (std::vector<call>{{2, 3}, {8, 2}}));
	log first = {{}, 1};
	EXPECT_EQ(walk_system_ram_range(0, 16, &first, cb), 7);
	EXPECT_EQ(first.calls, (std::vector<call>{{1, 4}}));
	log none = {{}, 0};
	EXPECT_EQ(walk_system_ram_range(5, 3, &none, cb), -1);
	EXPECT_TRUE(none.calls.empty());
	for (resource *r : {&low, &rom, &odd, &high})
		ASSERT_EQ(release_resource(r), 0);
}

// "reserve=" claims up to four ranges as busy "reserved" nodes, ports
// below 0x10000 and memory above; a range already taken is skipped and
// leaves its slot to the next.
TEST(Resource, ReserveOptionClaimsPortsAndMemory)
{
	resource kbd = {.start = 0x60, .end = 0x6f, .name = "kbd", .flags = IORESOURCE_BUSY};
	ASSERT_EQ(request_resource(&ioport_resource, &kbd), 0);
	EXPECT_EQ(host_run_setup("reserve=", "0x60,4,0x100,16,0x10000,0x1000,0x200,8,0x300,8,0x400,8"), 1);
	std::vector<std::pair<resource_size_t, resource_size_t>> ports, mem;
	for (resource *p = ioport_resource.child; p; p = p->sibling)
		if (p != &kbd) {
			ports.emplace_back(p->start, p->end);
			EXPECT_STREQ(p->name, "reserved");
			EXPECT_EQ(p->flags, IORESOURCE_BUSY);
		}
	for (resource *p = iomem_resource.child; p; p = p->sibling)
		mem.emplace_back(p->start, p->end);
	EXPECT_EQ(ports, (std::vector<std::pair<resource_size_t, resource_size_t>>{{0x100, 0x10f}, {0x200, 0x207}, {0x300, 0x307}}));
	EXPECT_EQ(mem, (std::vector<std::pair<resource_size_t, resource_size_t>>{{0x10000, 0x10fff}}));
	while (ioport_resource.child)
		ASSERT_EQ(release_resource(ioport_resource.child), 0);
	while (iomem_resource.child)
		ASSERT_EQ(release_resource(iomem_resource.child), 0);
}

// Exclusive busy memory is refused to user mappings only under
// "iomem=strict"; "relaxed" lifts that again.
TEST(Resource, StrictIomemMakesExclusiveClaimsExclusive)
{
	resource bus = {.start = 0xfe000000, .end = 0xfeffffff, .name = "bus", .flags = IORESOURCE_MEM};
	ASSERT_EQ(request_resource(&iomem_resource, &bus), 0);
	resource *regs = __request_region(&iomem_resource, 0xfe001800, 0x100, "regs",
					  IORESOURCE_MEM | IORESOURCE_EXCLUSIVE);
	ASSERT_NE(regs, nullptr);
	EXPECT_EQ(iomem_is_exclusive(0xfe001000), 0);
	host_run_setup("iomem=", "strict");
	EXPECT_EQ(iomem_is_exclusive(0xfe001000), 1);	/* the page holds the claim */
	EXPECT_EQ(iomem_is_exclusive(0xfe002000), 0);
	EXPECT_EQ(iomem_is_exclusive(0xfe000000), 0);
	host_run_setup("iomem=", "relaxed");
	EXPECT_EQ(iomem_is_exclusive(0xfe001000), 0);
	__release_region(&iomem_resource, 0xfe001800, 0x100);
	ASSERT_EQ(release_resource(&bus), 0);
}

// A node inserted over claims it only partly covers grows over them, and
// each growth is reported; releasing a range that was never requested is
// reported and changes nothing.
TEST(Resource, ExpandToFitAndNonexistentReleaseAreReported)
{
	resource root = {.start = 0, .end = 0xffff, .name = "root", .flags = IORESOURCE_MEM};
	resource a = {.start = 0x100, .end = 0x1ff, .name = "a"}, b = {.start = 0x300, .end = 0x3ff, .name = "b"};
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	resource win = {.start = 0x180, .end = 0x37f, .name = "win"};
	host_log_take();
	insert_resource_expand_to_fit(&root, &win);
	EXPECT_EQ(win.start, 0x100u);
	EXPECT_EQ(win.end, 0x3ffu);
	EXPECT_EQ(root.child, &win);
	EXPECT_EQ(win.child, &a);
	EXPECT_EQ(a.sibling, &b);
	EXPECT_EQ(host_log_take(), "Expanded resource win due to conflict with a\n"
				   "Expanded resource win due to conflict with b\n");
	resource *r = __request_region(&root, 0x200, 0x10, "dev", 0);
	ASSERT_NE(r, nullptr);
	__release_region(&root, 0x200, 0x20);
	EXPECT_EQ(host_log_take(), "<4>Trying to free nonexistent resource <0000000000000200-000000000000021f>\n");
	EXPECT_EQ(win.child->sibling, r);
	__release_region(&root, 0x200, 0x10);
	EXPECT_EQ(host_log_take(), "");
	EXPECT_EQ(win.child->sibling, &b);
}

// A mapping that a non-busy node, at any depth, covers only in part is
// reported once; one inside a node's pages, or overlapping only busy
// claims, is not.
TEST(Resource, MapSanityCheckReportsPartlyCoveringWindows)
{
	resource bus = {.start = 0xfc000000, .end = 0xfdffffff, .name = "bus", .flags = IORESOURCE_MEM};
	resource win = {.start = 0xfd000000, .end = 0xfd003fff, .name = "win", .flags = IORESOURCE_MEM};
	ASSERT_EQ(request_resource(&iomem_resource, &bus), 0);
	ASSERT_EQ(request_resource(&bus, &win), 0);
	resource *busy = __request_region(&iomem_resource, 0xfd001000, 0x100, "busy", 0);
	ASSERT_NE(busy, nullptr);
	host_log_take();
	EXPECT_EQ(iomem_map_sanity_check(0xfd001000, 0x2000), 0);
	EXPECT_EQ(iomem_map_sanity_check(0xfd003000, 0x2000), -1);
	EXPECT_EQ(host_log_take(), "<4>resource map sanity check conflict: 0xfd003000 0xfd004fff 0xfd000000 0xfd003fff win\n");
	EXPECT_EQ(iomem_map_sanity_check(0xfd005000, 0x1000), 0);
	EXPECT_EQ(host_log_take(), "");
	__release_region(&iomem_resource, 0xfd001000, 0x100);
	ASSERT_EQ(release_resource(&win), 0);
	ASSERT_EQ(release_resource(&bus), 0);
}
