// The device-number map: the smallest covering range wins, the newest of
// equal ranges first, a probe that finds nothing is retried only with
// smaller ranges, registrations spread over the 255 chains, and a range
// whose module is going away is passed over.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "vorix/fs.h"
#include "vorix/kobj_map.h"
#include "vorix/kobject.h"
#include "vorix/module.h"
#include "vorix/mutex.h"

// Module references as the module loader counts them: a going module
// refuses new ones.
int module_refs;
extern "C" int try_module_get(module *mod)
{
	if (mod && mod->state == MODULE_STATE_GOING)
		return 0;
	if (mod)
		module_refs++;
	return 1;
}
extern "C" void module_put(module *mod)
{
	if (mod)
		module_refs--;
}

namespace {

DEFINE_MUTEX(map_lock);
kobject objs[8];
std::vector<int> probed;	// which registration's probe ran, in order
struct kobj_map *map;
// Maps are never torn down: keep each one reachable.
struct kobj_map *maps[16];
int nmaps;

// data is the registration's number; objs[n] is its object, or none
// when n is negative.
kobject *probe(dev_t, int *, void *data)
{
	long n = (long)data;
	probed.push_back((int)n);
	return n >= 0 ? &objs[n] : nullptr;
}

// The catch-all: nobody serves the number.
kobject *base_probe(dev_t, int *, void *)
{
	probed.push_back(-1);
	return nullptr;
}

class KobjMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		probed.clear();
		map = kobj_map_init(base_probe, &map_lock);
		ASSERT_NE(map, nullptr);
		maps[nmaps++ % 16] = map;
	}
	kobject *look(dev_t dev, int *index = nullptr)
	{
		int i = -1;
		kobject *k = kobj_lookup(map, dev, &i);
		if (index)
			*index = i;
		return k;
	}
};

TEST_F(KobjMap, SmallestRangeWinsAndNewestAmongEquals)
{
	EXPECT_EQ(look(MKDEV(4, 1)), nullptr);
	EXPECT_EQ(probed, (std::vector<int>{-1}));

	ASSERT_EQ(kobj_map(map, MKDEV(4, 0), 256, nullptr, probe, nullptr, (void *)1), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(4, 64), 16, nullptr, probe, nullptr, (void *)2), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(4, 64), 16, nullptr, probe, nullptr, (void *)3), 0);
	int index;
	EXPECT_EQ(look(MKDEV(4, 70), &index), &objs[3]);
	EXPECT_EQ(index, 6);
	EXPECT_EQ(look(MKDEV(4, 10), &index), &objs[1]);
	EXPECT_EQ(index, 10);
	// Removal needs the exact range.
	kobj_unmap(map, MKDEV(4, 64), 15);
	EXPECT_EQ(look(MKDEV(4, 70)), &objs[3]);
	kobj_unmap(map, MKDEV(4, 64), 16);
	EXPECT_EQ(look(MKDEV(4, 70)), &objs[2]);
}

TEST_F(KobjMap, AProbeThatFindsNothingIsRetriedOnlyWithSmallerRanges)
{
	ASSERT_EQ(kobj_map(map, MKDEV(8, 0), 16, nullptr, probe, nullptr, (void *)-2), 0);
	probed.clear();
	// The small range's probe fails: the catch-all is not tried after it.
	EXPECT_EQ(look(MKDEV(8, 3)), nullptr);
	EXPECT_EQ(probed, (std::vector<int>{-2}));
}

TEST_F(KobjMap, ARangeOfAGoingModuleIsPassedOver)
{
	static module owner;
	ASSERT_EQ(kobj_map(map, MKDEV(9, 0), 1UL << MINORBITS, nullptr, probe, nullptr, (void *)3), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(9, 0), 4, &owner, probe, nullptr, (void *)2), 0);
	probed.clear();
	owner.state = MODULE_STATE_LIVE;
	int index = -1;
	// The module is pinned only while its probe runs.
	EXPECT_EQ(look(MKDEV(9, 1), &index), &objs[2]);
	EXPECT_EQ(index, 1);
	EXPECT_EQ(module_refs, 0);
	owner.state = MODULE_STATE_GOING;
	EXPECT_EQ(look(MKDEV(9, 1), &index), &objs[3]);
	EXPECT_EQ(index, 1);
	EXPECT_EQ(probed, (std::vector<int>{2, 3}));
	EXPECT_EQ(module_refs, 0);
}

TEST_F(KobjMap, RangesSpreadOverTheChainsOfTheirMajors)
{
	struct {
		unsigned major;
		unsigned long range;
		std::vector<unsigned> found;	// majors whose first minor finds it
	} cases[] = {
		// Majors 254, 255 and 256 land in chains 254, 0 and 1.
		{254, 3UL << MINORBITS, {254, 255, 256}},
		// More than 255 majors: one record in each chain.
		{300, 300UL << MINORBITS, {300, 554, 599}},
	};
	long n = 4;
	for (auto &c : cases) {
		ASSERT_EQ(kobj_map(map, MKDEV(c.major, 0), c.range, nullptr, probe, nullptr, (void *)n), 0);
		for (unsigned m : c.found)
			EXPECT_EQ(look(MKDEV(m, 0)), &objs[n]) << m;
		EXPECT_EQ(look(MKDEV(c.major + (unsigned)(c.range >> MINORBITS), 0)), nullptr);
		kobj_unmap(map, MKDEV(c.major, 0), c.range);
		EXPECT_EQ(look(MKDEV(c.major, 0)), nullptr);
		n++;
	}
}

} // namespace
