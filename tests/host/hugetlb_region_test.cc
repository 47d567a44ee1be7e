// Huge-page reservation region lists (mm/hugetlb_region.cc): a table of
// operation sequences with their results, and a long pseudo-random run
// checked against a plain bitmap of reserved indexes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vorix/hugetlb.h"

namespace {

enum class Op { chg, add, truncate, count };
struct Step {
	Op op;
	long f, t;	/* truncate: f is the end */
	long want;	/* chg, truncate and count results */
};

struct Regions {
	list_head head;
	Regions() { INIT_LIST_HEAD(&head); }
	~Regions() { region_truncate(&head, 0); }
	// The list, as [from, to) pairs, skipping the empty placeholders.
	std::vector<std::pair<long, long>> ranges()
	{
		std::vector<std::pair<long, long>> v;
		file_region *rg;
		list_for_each_entry(rg, &head, link) if (rg->from != rg->to) v.push_back({rg->from, rg->to});
		return v;
	}
	// Sorted, disjoint and non-touching? Touching ranges are allowed
	// only when a commit has not merged them yet.
	bool sorted()
	{
		long last = -1;
		file_region *rg;
		list_for_each_entry(rg, &head, link) {
			if (rg->from < last || rg->to < rg->from)
				return false;
			last = rg->to;
		}
		return true;
	}
};

long run(Regions &r, const Step &s)
{
	switch (s.op) {
	case Op::chg:
		return region_chg(&r.head, s.f, s.t);
	case Op::add:
		return region_add(&r.head, s.f, s.t);
	case Op::truncate:
		return region_truncate(&r.head, s.f);
	case Op::count:
		return region_count(&r.head, s.f, s.t);
	}
	return -1;
}

struct Case {
	const char *name;
	std::vector<Step> steps;
	std::vector<std::pair<long, long>> left;
};

TEST(HugetlbRegion, Sequences)
{
	const Case cases[] = {
		{"empty list needs all", {{Op::chg, 0, 4, 4}, {Op::add, 0, 4, 0}, {Op::chg, 0, 4, 0}}, {{0, 4}}},
		{"overlap needs the rest",
		 {{Op::chg, 2, 4, 2}, {Op::add, 2, 4, 0}, {Op::chg, 0, 6, 4}, {Op::add, 0, 6, 0}},
		 {{0, 6}}},
		{"gap between two",
		 {{Op::chg, 0, 2, 2}, {Op::add, 0, 2, 0}, {Op::chg, 4, 6, 2}, {Op::add, 4, 6, 0}, {Op::chg, 1, 5, 2},
		  {Op::add, 1, 5, 0}},
		 {{0, 6}}},
		{"single index faults",
		 {{Op::chg, 3, 4, 1}, {Op::add, 3, 4, 0}, {Op::chg, 3, 4, 0}, {Op::chg, 4, 5, 1}, {Op::add, 4, 5, 0},
		  {Op::count, 0, 10, 2}},
		 {{3, 5}}},
		{"before the first region",
		 {{Op::chg, 5, 8, 3}, {Op::add, 5, 8, 0}, {Op::chg, 0, 2, 2}, {Op::add, 0, 2, 0}, {Op::count, 1, 6, 2}},
		 {{0, 2}, {5, 8}}},
		{"truncate inside",
		 {{Op::chg, 0, 4, 4}, {Op::add, 0, 4, 0}, {Op::chg, 6, 9, 3}, {Op::add, 6, 9, 0}, {Op::truncate, 2, 0, 5}},
		 {{0, 2}}},
		{"truncate at a boundary",
		 {{Op::chg, 0, 4, 4}, {Op::add, 0, 4, 0}, {Op::truncate, 4, 0, 0}, {Op::truncate, 0, 0, 4}},
		 {}},
		{"truncate in a gap",
		 {{Op::chg, 0, 2, 2}, {Op::add, 0, 2, 0}, {Op::chg, 6, 8, 2}, {Op::add, 6, 8, 0}, {Op::truncate, 4, 0, 2}},
		 {{0, 2}}},
		{"count clips", {{Op::chg, 2, 8, 6}, {Op::add, 2, 8, 0}, {Op::count, 0, 3, 1}, {Op::count, 7, 20, 1}}, {{2, 8}}},
	};
	for (const Case &c : cases) {
		Regions r;
		for (size_t i = 0; i < c.steps.size(); i++)
			EXPECT_EQ(run(r, c.steps[i]), c.steps[i].want) << c.name << " step " << i;
		EXPECT_TRUE(r.sorted()) << c.name;
		EXPECT_EQ(r.ranges(), c.left) << c.name;
	}
}

// A reservation (chg, then add) of random ranges, faults of single
// indexes and truncations, against a bitmap of what is reserved.
TEST(HugetlbRegion, AgainstBitmap)
{
	constexpr long N = 64;
	Regions r;
	std::vector<bool> model(N, false);
	uint32_t seed = 12345;
	auto rnd = [&](long n) {
		seed = seed * 1103515245u + 12345u;
		return (long)((seed >> 8) % (uint32_t)n);
	};
	auto missing = [&](long f, long t) {
		long n = 0;
		for (long i = f; i < t; i++)
			n += !model[i];
		return n;
	};
	for (int step = 0; step < 4000; step++) {
		long kind = rnd(10);
		long f = rnd(N), t = f + 1 + rnd(N - f);
		if (kind < 7) {
			long want = missing(f, t);
			ASSERT_EQ(region_chg(&r.head, f, t), want) << "step " << step;
			if (kind < 6) {	/* most reservations are committed */
				region_add(&r.head, f, t);
				for (long i = f; i < t; i++)
					model[i] = true;
			}
		} else if (kind < 9) {
			ASSERT_EQ(region_count(&r.head, f, t), (t - f) - missing(f, t)) << "step " << step;
		} else {
			long end = rnd(N);
			long want = (N - end) - missing(end, N);
			ASSERT_EQ(region_truncate(&r.head, end), want) << "step " << step;
			for (long i = end; i < N; i++)
				model[i] = false;
		}
		ASSERT_TRUE(r.sorted()) << "step " << step;
	}
}

} // namespace
