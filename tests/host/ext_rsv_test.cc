// The reservation windows ext2 and ext3 share: windows of two files
// appended in turn stay apart, a window doubles once half of it is used,
// a goal outside the window moves it, a window used up past the goal is
// followed by the next one or, with no room left in the group, goes, the
// last group's blocks are all handed out and no more, and a discarded
// window leaves the tree.
#include <gtest/gtest.h>
#include <vector>
#include "fs/ext_common/rsv.h"

namespace {

// A group's bitmap in memory; allocation takes single bits.
struct Bitmap {
	std::vector<bool> used;
};

long first_free(void *ctx, long start, long end)
{
	auto *b = (Bitmap *)ctx;
	for (long i = start; i < end; i++)
		if (!b->used[i])
			return i;
	return -1;
}

long alloc(void *ctx, long goal, long start, long end, unsigned long *count, bool)
{
	auto *b = (Bitmap *)ctx;
	if (goal < start || goal >= end)
		goal = start;
	long got = first_free(ctx, goal, end);
	if (got < 0)
		got = first_free(ctx, start, goal);
	if (got >= 0)
		b->used[got] = true;
	*count = 1;
	return got;
}

struct Volume {
	rb_root root = RB_ROOT;
	spinlock_t lock;
	ext_reserve_window_node head = {};
	Bitmap map;
	ext_rsv_group g;
	ext_rsv_tree t;
	Volume(long first, long bpg, long size)
	{
		spin_lock_init(&lock);
		map.used.assign(size, false);
		g = {(unsigned long)first, bpg, size, alloc, first_free, &map};
		t = {&root, &lock, "ext2"};
		ext_rsv_window_add(&root, &head, "ext2");
	}
	long take(ext_reserve_window_node *rsv, long goal)
	{
		unsigned long count = 1;
		return ext_try_to_allocate_with_rsv(&t, &g, goal, rsv, &count);
	}
};

ext_reserve_window_node window(u32 goal_size)
{
	ext_reserve_window_node n = {};
	n.rsv_goal_size = goal_size;
	return n;
}

// Runs of consecutive blocks in a file's block list.
int runs(const std::vector<long> &blocks)
{
	int n = blocks.empty() ? 0 : 1;
	for (size_t i = 1; i < blocks.size(); i++)
		n += blocks[i] != blocks[i - 1] + 1;
	return n;
}

TEST(ExtRsv, TwoFilesKeepTheirRuns)
{
	struct {
		u32 goal_size;
		int max_runs;
	} cases[] = {{8, 5}, {16, 4}, {0, 64}};
	for (auto &c : cases) {
		Volume v(1, 8192, 8192);
		auto a = window(c.goal_size), b = window(c.goal_size);
		std::vector<long> fa, fb;
		for (int i = 0; i < 64; i++) {
			long ga = fa.empty() ? 0 : fa.back() + 1, gb = fb.empty() ? 0 : fb.back() + 1;
			fa.push_back(v.take(c.goal_size ? &a : nullptr, ga));
			fb.push_back(v.take(c.goal_size ? &b : nullptr, gb));
			ASSERT_GE(fa.back(), 0);
			ASSERT_GE(fb.back(), 0);
		}
		EXPECT_LE(runs(fa), c.max_runs) << c.goal_size;
		EXPECT_LE(runs(fb), c.max_runs) << c.goal_size;
		if (c.goal_size) {
			// The windows grew past the first size and never overlap.
			EXPECT_GT(a.rsv_goal_size, c.goal_size);
			EXPECT_TRUE(a.rsv_window._rsv_end < b.rsv_window._rsv_start ||
				    b.rsv_window._rsv_end < a.rsv_window._rsv_start);
		}
		ext_discard_reservation(&v.t, &a);
		ext_discard_reservation(&v.t, &b);
		EXPECT_TRUE(ext_rsv_is_empty(&a.rsv_window));
	}
}

TEST(ExtRsv, WindowsStayInsideTheGroup)
{
	// The last group is short: 100 blocks of 8192, starting at 8193.
	Volume v(8193, 8192, 100);
	auto a = window(64);
	EXPECT_EQ(v.take(&a, 90), 90);
	// A window may reach past the volume's end; its blocks never do.
	for (int i = 0; i < 99; i++) {
		long got = v.take(&a, -1);
		ASSERT_GE(got, 0);
		ASSERT_LT(got, 100);
	}
	EXPECT_EQ(v.take(&a, -1), -1);
	for (bool u : v.map.used)
		EXPECT_TRUE(u);
}

TEST(ExtRsv, GoalElsewhereMovesTheWindow)
{
	Volume v(0, 8192, 8192);
	auto a = window(8);
	EXPECT_EQ(v.take(&a, 100), 100);
	unsigned long old_start = a.rsv_window._rsv_start;
	EXPECT_EQ(v.take(&a, 5000), 5000);
	EXPECT_NE(a.rsv_window._rsv_start, old_start);
	EXPECT_LE(a.rsv_window._rsv_start, 5000UL);
	EXPECT_GE(a.rsv_window._rsv_end, 5000UL);
}

TEST(ExtRsv, AWindowFullBeyondTheGoalMovesOnPastIt)
{
	// Blocks before the goal are free, the window's rest past it is not:
	// the next window follows the old one rather than going back to the
	// group's start, and it grows since the old one was well used.
	struct {
		const char *what;
		long first_taken;
		u32 want_size;
	} cases[] = {{"the rest of the window taken", 101, 8}, {"most of it used, the rest taken", 106, 16}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Volume v(0, 8192, 8192);
		auto a = window(8);
		long goal = 100;
		ASSERT_EQ(v.take(&a, goal), goal);
		while (goal + 1 < c.first_taken)
			ASSERT_EQ(v.take(&a, ++goal), goal);
		for (long b = c.first_taken; b <= 107; b++)
			v.map.used[b] = true;
		EXPECT_EQ(v.take(&a, goal + 1), 108);
		EXPECT_EQ(a.rsv_window._rsv_start, 108UL);
		EXPECT_EQ(a.rsv_goal_size, c.want_size);
		for (long b = 0; b < 100; b++)
			EXPECT_FALSE(v.map.used[b]) << b;
	}
	// With no room after it in the group, the used-up window goes and
	// the group answers nothing.
	Volume v(0, 64, 64);
	auto a = window(8);
	ASSERT_EQ(v.take(&a, 56), 56);
	for (long b = 57; b < 64; b++)
		v.map.used[b] = true;
	EXPECT_EQ(v.take(&a, 57), -1);
	EXPECT_TRUE(ext_rsv_is_empty(&a.rsv_window));
	EXPECT_EQ(rb_first(&v.root), &v.head.rsv_node);
	EXPECT_EQ(rb_next(&v.head.rsv_node), nullptr);
}

}	// namespace
