// The metadata block cache on one thread: entries by block and by key,
// duplicate refusal, exclusive and shared use, and which entries each kind
// of reclaim frees.
#include <gtest/gtest.h>
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mbcache.h"
#include "vorix/swap.h"

extern "C" {
int sysctl_vfs_cache_pressure = 100;
void register_shrinker(shrinker *) {}
void unregister_shrinker(shrinker *) {}
void schedule(void) { FAIL() << "a single thread never waits"; }
}

static bdev *dev(int n) { return (bdev *)(0x1000UL * n); }

static mb_cache_entry *insert(mb_cache *c, bdev *bd, u64 block, unsigned key, int *err)
{
	mb_cache_entry *ce = mb_cache_entry_alloc(c, GFP_KERNEL);
	*err = mb_cache_entry_insert(ce, bd, block, &key);
	return ce;
}

TEST(MbCache, DuplicateBlockRefusedFirstKept)
{
	mb_cache *c = mb_cache_create("t_dup", nullptr, sizeof(mb_cache_entry), 1, 6);
	ASSERT_NE(c, nullptr);
	int err;
	mb_cache_entry *a = insert(c, dev(1), 10, 77, &err);
	EXPECT_EQ(err, 0);
	mb_cache_entry_release(a);
	mb_cache_entry *b = insert(c, dev(1), 10, 78, &err);
	EXPECT_EQ(err, -EBUSY);
	mb_cache_entry_free(b);
	// The first is still found by block and by key.
	mb_cache_entry *got = mb_cache_entry_get(c, dev(1), 10);
	EXPECT_EQ(got, a);
	mb_cache_entry_release(got);
	got = mb_cache_entry_find_first(c, 0, dev(1), 77);
	EXPECT_EQ(got, a);
	EXPECT_EQ(mb_cache_entry_find_next(got, 0, dev(1), 77), nullptr);
	EXPECT_EQ(mb_cache_entry_find_first(c, 0, dev(1), 78), nullptr);
	EXPECT_EQ(mb_cache_entry_find_first(c, 0, dev(2), 77), nullptr);
	mb_cache_destroy(c);
}

TEST(MbCache, KeyLookupWalksEveryEntryOfTheKey)
{
	mb_cache *c = mb_cache_create("t_key", nullptr, sizeof(mb_cache_entry), 1, 2);
	int err;
	for (u64 b = 1; b <= 5; b++)
		mb_cache_entry_release(insert(c, dev(1), b, b % 2 ? 9 : 8, &err));
	int n = 0;
	for (mb_cache_entry *ce = mb_cache_entry_find_first(c, 0, dev(1), 9); ce;
	     ce = mb_cache_entry_find_next(ce, 0, dev(1), 9)) {
		ASSERT_FALSE(IS_ERR(ce));
		EXPECT_EQ(ce->e_block % 2, 1u);
		n++;
	}
	EXPECT_EQ(n, 3);
	mb_cache_destroy(c);
}

TEST(MbCache, ReclaimFreesOnlyIdleEntries)
{
	mb_cache *c = mb_cache_create("t_shrink", nullptr, sizeof(mb_cache_entry), 1, 6);
	int err;
	mb_cache_entry_release(insert(c, dev(1), 1, 1, &err));
	mb_cache_entry_release(insert(c, dev(2), 2, 1, &err));
	mb_cache_entry *held = insert(c, dev(1), 3, 1, &err);
	EXPECT_EQ(atomic_read(&c->c_entry_count), 3);
	// Scanning nothing frees nothing and reports the scaled size.
	EXPECT_EQ(mb_cache_shrink_fn(0, GFP_KERNEL), 0);
	EXPECT_EQ(atomic_read(&c->c_entry_count), 3);
	// The device's idle entry goes; the held one and the other device's stay.
	mb_cache_shrink(dev(1));
	EXPECT_EQ(atomic_read(&c->c_entry_count), 2);
	EXPECT_EQ(mb_cache_entry_get(c, dev(1), 1), nullptr);
	mb_cache_entry *other = mb_cache_entry_get(c, dev(2), 2);
	ASSERT_NE(other, nullptr);
	mb_cache_entry_release(other);
	// The shrinker takes the least recently used first.
	mb_cache_shrink_fn(1, GFP_KERNEL);
	EXPECT_EQ(atomic_read(&c->c_entry_count), 1);
	// A freed entry in use goes when its last user leaves.
	mb_cache_entry_free(held);
	EXPECT_EQ(atomic_read(&c->c_entry_count), 0);
	mb_cache_destroy(c);
}

TEST(MbCache, CreateRefusesEntriesTooSmall)
{
	EXPECT_EQ(mb_cache_create("t_small", nullptr, sizeof(mb_cache_entry) - 8, 1, 6), nullptr);
}
