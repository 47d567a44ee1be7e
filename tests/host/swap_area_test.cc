// Swap areas (mm/swap_header.cc, mm/swap_slots.cc): headers written by the
// host's mkswap checked as they stand and after lies are written into them,
// then areas built from them in the table: clusters, priorities, full
// areas, bad slots and the reference counts of the slot map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/swapfile.h"

extern "C" {
long nr_swap_pages;
long total_swap_pages;
int page_cluster;
// No memory group owns a slot here unless a test turns the hooks on;
// then the entries whose owner charge was dropped are noted.
int mem_cgroup_ready;
std::vector<unsigned long> uncharged;
void __memcg_uncharge_swapcache(struct page *, unsigned long, bool) {}
void __memcg_uncharge_swap(unsigned long ent) { uncharged.push_back(ent); }

// The swap cache as the allocator sees it: the slots whose page it may
// drop, and the entries it was asked about.
std::vector<unsigned long> droppable, asked;
int reclaim_swap_cache_slot(swp_entry_t entry)
{
	asked.push_back(entry.val);
	for (unsigned long v : droppable)
		if (v == entry.val) {
			swapcache_free(entry, nullptr);
			return 1;
		}
	return 0;
}

// The device side of cluster discards, and the scan's yields: a test may
// act as a racing task while the scanner has the lock dropped.
struct discard_rec {
	unsigned long long sector, nr;
	int flags;
	bool operator==(const discard_rec &o) const { return sector == o.sector && nr == o.nr && flags == o.flags; }
};
std::vector<discard_rec> discards;
int discard_wakeups, discard_waits, yields;
void (*on_yield)(void);
int blkdev_issue_discard(bdev *, sector_t sector, sector_t nr, gfp_t, int flags)
{
	discards.push_back({(unsigned long long)sector, (unsigned long long)nr, flags});
	return 0;
}
void wake_up_bit(void *, int bit)
{
	EXPECT_EQ(bit, SWAP_AREA_DISCARDING_BIT);
	discard_wakeups++;
}
int out_of_line_wait_on_bit(void *, int, int (*)(void *), unsigned)
{
	discard_waits++;
	return 0;
}
int _cond_resched(void)
{
	yields++;
	if (on_yield) {
		void (*f)(void) = on_yield;
		on_yield = nullptr;
		f();
	}
	return 0;
}
}

namespace {

std::vector<char> load(const char *name)
{
	std::string path = std::string(FIXTURES) + "/" + name;
	std::vector<char> v(4096);
	FILE *f = fopen(path.c_str(), "rb");
	EXPECT_NE(f, nullptr) << path;
	if (f) {
		EXPECT_EQ(fread(v.data(), 1, v.size(), f), v.size());
		fclose(f);
	}
	return v;
}

swap_header *hdr(std::vector<char> &v) { return (swap_header *)v.data(); }

TEST(SwapHeader, AsMkswapWritesIt)
{
	auto v = load("native.swap");
	unsigned int last = 0;
	ASSERT_EQ(swap_header_check(hdr(v), 1024, false, &last), 0) << host_log_take();
	// mkswap leaves the last page of a 4 MiB area out.
	EXPECT_EQ(last, 1023u);
	std::vector<u16> map(last);
	EXPECT_EQ(swap_map_from_header(hdr(v), map.data(), last), 1022);
	EXPECT_EQ(map[0], SWAP_MAP_BAD);
	EXPECT_EQ(map[1], 0);
}

TEST(SwapHeader, Lies)
{
	struct Case {
		const char *name;
		void (*lie)(swap_header *);
		unsigned long size_pages;
		bool regular_file;
		int want;
		const char *message;
	} cases[] = {
		{"other byte order",
		 [](swap_header *h) {
			 h->info.version = __builtin_bswap32(1);
			 h->info.last_page = __builtin_bswap32(h->info.last_page);
			 h->info.nr_badpages = __builtin_bswap32(2);
			 h->info.badpages[0] = __builtin_bswap32(5);
			 h->info.badpages[1] = __builtin_bswap32(7);
		 },
		 1024, false, 0, ""},
		{"version 2", [](swap_header *h) { h->info.version = 2; }, 1024, false, -EINVAL,
		 "<4>Unable to handle swap header version 2\n"},
		{"no signature", [](swap_header *h) { memcpy(h->magic_page + 4086, "SWAP-SPACE", 10); }, 1024, false,
		 -EINVAL, "<3>Unable to find swap-space signature\n"},
		{"last_page 0", [](swap_header *h) { h->info.last_page = 0; }, 1024, false, -EINVAL, ""},
		{"beyond the device", [](swap_header *) {}, 512, false, -EINVAL,
		 "<4>Swap area shorter than signature indicates\n"},
		{"bad pages in a file", [](swap_header *h) { h->info.nr_badpages = 1, h->info.badpages[0] = 3; }, 1024,
		 true, -EINVAL, ""},
		{"637 bad pages", [](swap_header *h) { h->info.nr_badpages = 637; }, 1024, false, 0, ""},
		{"638 bad pages", [](swap_header *h) { h->info.nr_badpages = 638; }, 1024, false, -EINVAL, ""},
	};
	for (const Case &c : cases) {
		auto v = load("native.swap");
		c.lie(hdr(v));
		host_log_take();
		unsigned int last = 0;
		EXPECT_EQ(swap_header_check(hdr(v), c.size_pages, c.regular_file, &last), c.want) << c.name;
		EXPECT_EQ(host_log_take(), c.message) << c.name;
		if (!c.want) {
			EXPECT_EQ(last, 1023u) << c.name;
		}
	}

	// Another page size puts the signature where a 4096-byte page has none.
	auto v = load("page8k.swap");
	unsigned int last = 0;
	EXPECT_EQ(swap_header_check(hdr(v), 1024, false, &last), -EINVAL);
	EXPECT_EQ(host_log_take(), "<3>Unable to find swap-space signature\n");
}

TEST(SwapHeader, BadPageList)
{
	struct Case {
		const char *name;
		std::vector<u32> bad;
		int want;
	} cases[] = {
		{"two bad pages", {5, 7}, 1020},
		{"bad page 0", {0}, -EINVAL},
		{"bad page last_page", {1023}, -EINVAL},
		{"bad page past the end", {5000}, -EINVAL},
	};
	for (const Case &c : cases) {
		auto v = load("native.swap");
		swap_header *h = hdr(v);
		h->info.nr_badpages = (u32)c.bad.size();
		for (size_t i = 0; i < c.bad.size(); i++)
			h->info.badpages[i] = c.bad[i];
		unsigned int last = 0;
		ASSERT_EQ(swap_header_check(h, 1024, false, &last), 0) << c.name;
		std::vector<u16> map(last);
		EXPECT_EQ(swap_map_from_header(h, map.data(), last), c.want) << c.name;
		if (c.want > 0) {
			for (u32 b : c.bad)
				EXPECT_EQ(map[b], SWAP_MAP_BAD) << c.name;
		}
	}
	// A list that lies about its length leaves nothing good.
	auto v = load("native.swap");
	hdr(v)->info.last_page = 3;
	hdr(v)->info.nr_badpages = 5;
	for (int i = 0; i < 5; i++)
		hdr(v)->info.badpages[i] = 1;
	unsigned int last = 0;
	ASSERT_EQ(swap_header_check(hdr(v), 1024, false, &last), 0);
	std::vector<u16> map(last);
	host_log_take();
	EXPECT_EQ(swap_map_from_header(hdr(v), map.data(), last), -EINVAL);
	EXPECT_EQ(host_log_take(), "<4>Empty swap-file\n");
}

// Areas published as swapon does, straight from mkswap's header.
struct Areas {
	std::vector<std::vector<u16>> maps;
	Areas() { reset(); }
	~Areas() { reset(); }
	void reset()
	{
		memset(swap_info, 0, sizeof(swap_info));
		nr_swapfiles = 0;
		swap_list = {-1, -1};
		least_priority = 0;
		swap_overflow = 0;
		nr_swap_pages = total_swap_pages = 0;
		maps.clear();
		maps.reserve(MAX_SWAPFILES);
		host_log_take();
	}
	int add(int priority, unsigned int last_page = 1023, std::vector<u32> bad = {})
	{
		auto v = load("native.swap");
		swap_header *h = hdr(v);
		h->info.last_page = last_page;
		h->info.nr_badpages = (u32)bad.size();
		for (size_t i = 0; i < bad.size(); i++)
			h->info.badpages[i] = bad[i];
		unsigned int last = 0;
		EXPECT_EQ(swap_header_check(h, 0, false, &last), 0);
		maps.emplace_back(last);
		int good = swap_map_from_header(h, maps.back().data(), last);
		EXPECT_GT(good, 0);
		int type = (int)nr_swapfiles++;
		swap_info_struct *p = &swap_info[type];
		INIT_LIST_HEAD(&p->extents);
		p->flags = SWAP_AREA_USED | SWAP_AREA_WRITABLE;
		p->swap_map = maps.back().data();
		p->lowest_free = p->cluster_next = 1;
		p->highest_free = last - 1;
		p->max_pages = last;
		p->good_pages = (unsigned)good;
		p->priority = priority;
		nr_swap_pages += good;
		total_swap_pages += good;
		swap_list_insert(type);
		return type;
	}
};

TEST(SwapSlots, ClustersAndFull)
{
	Areas a;
	int t = a.add(0, 8, {3});	/* slots 1-7, slot 3 bad */
	std::vector<unsigned long> got;
	for (;;) {
		swp_entry_t e = get_swap_page();
		if (!e.val)
			break;
		EXPECT_EQ(swp_type(e), (unsigned long)t);
		EXPECT_EQ(swap_info[t].swap_map[swp_offset(e)], SWAP_HAS_CACHE);
		got.push_back(swp_offset(e));
	}
	EXPECT_EQ(got, (std::vector<unsigned long>{1, 2, 4, 5, 6, 7}));
	EXPECT_EQ(nr_swap_pages, 0);
	EXPECT_EQ(swap_info[t].highest_free, 0u);
	EXPECT_EQ(swap_info[t].inuse_pages, 6u);

	// Freeing reopens the slot and the bounds.
	swapcache_free(swp_entry(t, 5), nullptr);
	EXPECT_EQ(nr_swap_pages, 1);
	EXPECT_EQ(get_swap_page().val, swp_entry(t, 5).val);
}

TEST(SwapSlots, PriorityOrder)
{
	Areas a;
	int low = a.add(1, 5);	/* 4 slots */
	int high = a.add(5, 5);
	int automatic = a.add(-1, 5);
	// The higher priority fills first, then the next one.
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(swp_type(get_swap_page()), (unsigned long)high) << i;
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(swp_type(get_swap_page()), (unsigned long)low) << i;
	EXPECT_EQ(swp_type(get_swap_page()), (unsigned long)automatic);
	// A slot freed in a higher area is used before the lower ones.
	swapcache_free(swp_entry(high, 2), nullptr);
	EXPECT_EQ(get_swap_page().val, swp_entry(high, 2).val);
}

TEST(SwapSlots, EqualPrioritiesAlternate)
{
	Areas a;
	int x = a.add(3, 100);
	int y = a.add(3, 100);
	std::vector<unsigned long> types;
	for (int i = 0; i < 6; i++)
		types.push_back(swp_type(get_swap_page()));
	// The newest of equals comes first, then they take turns.
	EXPECT_EQ(types, (std::vector<unsigned long>{(unsigned long)y, (unsigned long)x, (unsigned long)y,
						     (unsigned long)x, (unsigned long)y, (unsigned long)x}));
}

TEST(SwapSlots, AutomaticPrioritiesMoveUp)
{
	Areas a;
	int p1 = a.add(--least_priority);
	int p2 = a.add(--least_priority);
	int p3 = a.add(--least_priority);
	EXPECT_EQ(swap_info[p1].priority, -1);
	EXPECT_EQ(swap_info[p3].priority, -3);
	swap_list_remove(p1);
	EXPECT_EQ(swap_info[p2].priority, -1);
	EXPECT_EQ(swap_info[p3].priority, -2);
	EXPECT_EQ(least_priority, -2);
	EXPECT_EQ(swap_list.head, p2);
}

TEST(SwapSlots, ReferenceCounts)
{
	Areas a;
	int t = a.add(0, 100);
	swp_entry_t e = get_swap_page();
	ASSERT_TRUE(e.val);
	unsigned off = (unsigned)swp_offset(e);
	u16 *map = swap_info[t].swap_map;

	struct Step {
		const char *name;
		int (*op)(swp_entry_t);
		int want;
		u16 after;
	} steps[] = {
		{"cache mark again", swapcache_prepare, -EEXIST, SWAP_HAS_CACHE},
		{"first reference", swap_duplicate, 0, SWAP_HAS_CACHE | 1},
		{"second reference", swap_duplicate, 0, SWAP_HAS_CACHE | 2},
	};
	for (const Step &s : steps) {
		EXPECT_EQ(s.op(e), s.want) << s.name;
		EXPECT_EQ(map[off], s.after) << s.name;
	}
	swapcache_free(e, nullptr);
	EXPECT_EQ(map[off], 2);
	EXPECT_EQ(swap_entry_count(e), 2);
	EXPECT_EQ(swapcache_prepare(e), 0);
	EXPECT_EQ(map[off], SWAP_HAS_CACHE | 2);
	swap_free(e);
	swap_free(e);
	EXPECT_EQ(map[off], SWAP_HAS_CACHE);
	long before = nr_swap_pages;
	swapcache_free(e, nullptr);
	EXPECT_EQ(map[off], 0);
	EXPECT_EQ(nr_swap_pages, before + 1);
	EXPECT_EQ(swapcache_prepare(e), -ENOENT);
	EXPECT_EQ(swap_duplicate(e), -ENOENT);
	EXPECT_EQ(swapcache_prepare(swp_entry(t, 0)), -EINVAL);	/* the header slot is bad */

	// Releases of entries that name nothing say why.
	host_log_take();
	swap_free(e);
	swap_free(swp_entry(t, 5000));
	swap_free(swp_entry(9, 1));
	EXPECT_EQ(host_log_take(), "<3>swap_free: Unused swap offset entry 00000001\n"
				   "<3>swap_free: Bad swap offset entry 00001388\n"
				   "<3>swap_free: Bad swap file entry 4800000000000001\n");
	EXPECT_EQ(swap_duplicate(swp_entry(9, 1)), -EINVAL);
	EXPECT_EQ(host_log_take(), "<3>swap_dup: Bad swap file entry 4800000000000001\n");

	// An area taken down (its map still there, as while swapoff runs)
	// names nothing either; no refused release keeps swap_lock.
	int gone = a.add(0, 100);
	swap_info[gone].flags = 0;
	swap_free(swp_entry(gone, 1));
	EXPECT_EQ(host_log_take(), "<3>swap_free: Unused swap file entry 800000000000001\n");
	EXPECT_FALSE(spin_is_locked(&swap_lock));
}

TEST(SwapSlots, Saturation)
{
	Areas a;
	int t = a.add(0, 100);
	swp_entry_t e = get_swap_page_of_type(t);
	ASSERT_TRUE(e.val);
	u16 *map = swap_info[t].swap_map;
	unsigned off = (unsigned)swp_offset(e);
	EXPECT_EQ(map[off], 1);
	for (int i = 1; i < SWAP_MAP_MAX; i++)
		ASSERT_EQ(swap_duplicate(e), 0);
	EXPECT_EQ(map[off], SWAP_MAP_MAX);
	EXPECT_EQ(host_log_take(), "");
	EXPECT_EQ(swap_duplicate(e), 0);
	EXPECT_EQ(map[off], SWAP_MAP_OVERFLOW);
	EXPECT_EQ(host_log_take(), "<4>swap_dup: swap entry overflow\n");
	(void)swap_duplicate(e);
	swap_free(e);
	EXPECT_EQ(map[off], SWAP_MAP_OVERFLOW);
	EXPECT_EQ(swap_overflow, 2);
}

// A slot's owner charge goes with its last reference, whether or not the
// swap cache still holds the page; never while a reference is left.
TEST(SwapSlots, OwnerChargeGoesWithTheLastReference)
{
	struct Case {
		const char *name;
		int refs;		/* references added to the cached slot */
		bool cache_first;	/* the cache lets go before the references */
		int charged_drops;	/* reference drops after which the charge must be gone */
	} cases[] = {
		{"one reference, cache kept", 1, false, 1},
		{"two references, cache kept", 2, false, 2},
		{"cache released first", 2, true, 2},
	};
	for (const Case &c : cases) {
		Areas a;
		a.add(0, 100);
		swp_entry_t e = get_swap_page();
		ASSERT_TRUE(e.val) << c.name;
		for (int i = 0; i < c.refs; i++)
			ASSERT_EQ(swap_duplicate(e), 0) << c.name;
		uncharged.clear();
		mem_cgroup_ready = 1;
		if (c.cache_first) {
			swapcache_free(e, nullptr);
			EXPECT_TRUE(uncharged.empty()) << c.name << ": charge dropped with references left";
		}
		for (int i = 1; i <= c.refs; i++) {
			swap_free(e);
			bool gone = std::find(uncharged.begin(), uncharged.end(), e.val) != uncharged.end();
			EXPECT_EQ(gone, i >= c.charged_drops) << c.name << " after drop " << i;
		}
		mem_cgroup_ready = 0;
		if (!c.cache_first)
			swapcache_free(e, nullptr);
		EXPECT_EQ(swap_info[swp_type(e)].swap_map[swp_offset(e)], 0) << c.name;
	}
}

// Slots held by the swap cache alone are handed out again only once swap
// is more than half used, and only when the cache lets go of the page.
TEST(SwapSlots, CacheOnlySlotsComeBackWhenHalfFull)
{
	Areas a;
	int t = a.add(0, 9);	/* slots 1-8 */
	for (int i = 0; i < 4; i++)
		ASSERT_TRUE(get_swap_page().val);
	asked.clear();
	droppable.clear();
	// Half used, not more: the cache is not asked.
	swp_entry_t e = get_swap_page();
	EXPECT_EQ(swp_offset(e), 5u);
	EXPECT_TRUE(asked.empty());
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(get_swap_page().val);
	EXPECT_EQ(nr_swap_pages, 0);
	EXPECT_EQ(get_swap_page().val, 0u);

	// Slots 2 and 6 freed; the cache holds 3 alone and lets it go, and 7
	// alone but keeps it.
	swapcache_free(swp_entry(t, 2), nullptr);
	swapcache_free(swp_entry(t, 6), nullptr);
	ASSERT_EQ(swap_duplicate(swp_entry(t, 4)), 0);	/* 4 has a user too */
	droppable = {swp_entry(t, 3).val};
	std::vector<unsigned long> got;
	for (swp_entry_t n; (n = get_swap_page()).val;)
		got.push_back(swp_offset(n));
	EXPECT_EQ(got, (std::vector<unsigned long>{2, 3, 6}));
	for (unsigned long v : asked)
		EXPECT_NE(v, swp_entry(t, 4).val) << "a slot with a user was offered to the cache";
	EXPECT_EQ(swap_info[t].swap_map[7], SWAP_HAS_CACHE);
	droppable.clear();
}

// A fresh cluster of 256 free slots: a rotating disk looks from the lowest
// free slot, one that does not seek from where it is, wrapping round to
// the start when nothing is free above.
TEST(SwapSlots, ClusterSearch)
{
	struct row {
		const char *name;
		unsigned long flags;
		unsigned int cluster_next;
		unsigned long first;
	} rows[] = {
		{"rotating from the lowest free slot", 0, 600, 1},
		{"non-rotating from its place", SWAP_AREA_NONROT, 600, 600},
		{"non-rotating wraps round", SWAP_AREA_NONROT, 900, 1},
	};
	for (const row &r : rows) {
		Areas a;
		int t = a.add(0, 1024);	/* slots 1-1023 */
		swap_info_struct *si = &swap_info[t];
		si->flags |= r.flags;
		si->cluster_next = r.cluster_next;
		swp_entry_t e = get_swap_page();
		EXPECT_EQ(swp_offset(e), r.first) << r.name;
		EXPECT_EQ(si->cluster_next, r.first + 1) << r.name;
		EXPECT_EQ(si->cluster_left, 255u) << r.name;
		EXPECT_EQ(swp_offset(get_swap_page()), r.first + 1) << r.name;
		EXPECT_LT(si->flags, SWAP_AREA_SCAN_UNIT) << r.name;
	}
}

// The scan on from a used slot runs up to the highest free bound, then
// wraps to the slots below where it started.
TEST(SwapSlots, ScanWrapsBelowItsStart)
{
	Areas a;
	int t = a.add(0, 8);	/* slots 1-7 */
	swap_info_struct *si = &swap_info[t];
	for (int i = 0; i < 7; i++)
		ASSERT_TRUE(get_swap_page().val);
	for (unsigned long off : {2, 4, 7})
		swapcache_free(swp_entry(t, off), nullptr);
	si->cluster_next = 2;
	EXPECT_EQ(swp_offset(get_swap_page()), 2u);	/* the lower bound moves on to 3, in use */
	si->cluster_next = 7;
	EXPECT_EQ(swp_offset(get_swap_page()), 7u);	/* the upper one back to 6, in use */
	si->cluster_next = 5;
	EXPECT_EQ(swp_offset(get_swap_page()), 4u);
	EXPECT_EQ(get_swap_page().val, 0u);
}

// A slot freed below every other one sits at the lower bound: the scan
// that wraps round below its start looks there too, so an area with
// room is never reported full. A scan can still fail with room when a
// racing task takes the slot ahead and another frees one behind it while
// the lock is dropped; the allocator then tries the area once more.
static int racy_area;
static void take_ahead_free_behind()
{
	swap_info_struct *si = &swap_info[racy_area];
	spin_lock(&swap_lock);
	si->swap_map[900] = SWAP_HAS_CACHE;	/* the racing task's slot */
	si->inuse_pages++;
	nr_swap_pages--;
	spin_unlock(&swap_lock);
	swapcache_free(swp_entry(racy_area, 400), nullptr);
}

TEST(SwapSlots, ScanLooksAtTheLowerBound)
{
	Areas a;
	int high = racy_area = a.add(10, 1024);
	int low = a.add(5, 1024);
	swap_info_struct *si = &swap_info[high];
	for (int i = 0; i < 1023; i++)
		ASSERT_EQ(swp_type(get_swap_page()), (unsigned long)high);
	swapcache_free(swp_entry(high, 900), nullptr);
	swapcache_free(swp_entry(high, 10), nullptr);
	si->cluster_next = 600;
	EXPECT_EQ(get_swap_page().val, swp_entry(high, 900).val);	/* upper bound back to 899 */
	// From 300 the scan looks at 300-899, then 10-299.
	si->cluster_next = 300;
	EXPECT_EQ(get_swap_page().val, swp_entry(high, 10).val);
	EXPECT_EQ(si->highest_free, 0u);

	// The race: slot 900 free ahead of the scan from 300, taken at its
	// first yield (past 400), when 400 is freed behind it.
	swapcache_free(swp_entry(high, 900), nullptr);
	si->cluster_next = 300;
	yields = 0;
	on_yield = take_ahead_free_behind;
	swp_entry_t e = get_swap_page();
	on_yield = nullptr;
	EXPECT_EQ(e.val, swp_entry(high, 400).val);
	EXPECT_LT(yields, 10);
	EXPECT_EQ(swap_info[low].inuse_pages, 0u);
	EXPECT_EQ(nr_swap_pages, 1023);
}

// More than half full, a slot that only the swap cache holds, with its
// page busy, sits below where the scan starts; the one free slot is at
// the lower bound. Each lap of the scan met the busy slot, failed to take
// it back and went round again: the scan spun (yielding) until the page
// came free. It takes the free slot on its first lap.
static void stop_spinning()
{
	if (yields > 100)
		swap_info[racy_area].highest_free = 0;	/* end the test's spin */
	else
		on_yield = stop_spinning;
}

TEST(SwapSlots, BusyCacheSlotDoesNotHoldTheScan)
{
	Areas a;
	int t = racy_area = a.add(0, 1024);
	swap_info_struct *si = &swap_info[t];
	for (int i = 1; i < 1024; i++) {
		ASSERT_EQ(get_swap_page().val, swp_entry(t, i).val);
		ASSERT_EQ(swap_duplicate(swp_entry(t, i)), 0);
		swapcache_free(swp_entry(t, i), nullptr);	/* a page table's */
	}
	swap_free(swp_entry(t, 900));
	swap_free(swp_entry(t, 10));
	si->cluster_next = 600;
	EXPECT_EQ(get_swap_page().val, swp_entry(t, 900).val);	/* upper bound left at 899 */
	ASSERT_EQ(swapcache_prepare(swp_entry(t, 200)), 0);
	swap_free(swp_entry(t, 200));
	ASSERT_EQ(si->swap_map[200], SWAP_HAS_CACHE);	/* not in droppable: busy */
	si->cluster_next = 300;
	yields = 0;
	asked.clear();
	on_yield = stop_spinning;
	swp_entry_t e = get_swap_page();
	on_yield = nullptr;
	EXPECT_EQ(e.val, swp_entry(t, 10).val);
	EXPECT_LT(yields, 10);
	EXPECT_LE(asked.size(), 1u);
}

// An area that discards has each fresh cluster's old contents discarded
// before its slots are used, short of the slots a racing task took while
// the search ran without the lock.
TEST(SwapSlots, ClusterDiscardFence)
{
	for (bool racer : {false, true}) {
		Areas a;
		int t = a.add(0, 1024);
		swap_info_struct *si = &swap_info[t];
		swap_extent ext = {};
		ext.first_page = 0;
		ext.page_count = 1024;
		ext.first_block = 100;
		list_add_tail(&ext.list, &si->extents);
		si->cursor_extent = &ext;
		si->flags |= SWAP_AREA_DISCARDABLE;
		discards.clear();
		discard_wakeups = discard_waits = yields = 0;
		static unsigned long raced;
		raced = 0;
		if (racer) {
			// Slot 10 in use makes the search walk past 256 slots and
			// yield; the racer then takes the slot at the area's cursor.
			si->swap_map[10] = 1;
			si->inuse_pages++;
			nr_swap_pages--;
			si->cluster_next = 200;
			on_yield = [] { raced = swp_offset(get_swap_page()); };
		}
		unsigned long got = swp_offset(get_swap_page());
		on_yield = nullptr;
		if (!racer) {
			EXPECT_EQ(got, 1u);
			EXPECT_EQ(discards, (std::vector<discard_rec>{{(100 + 1) * 8, 256 * 8, DISCARD_FL_BARRIER}}));
		} else {
			EXPECT_GE(yields, 1);
			EXPECT_EQ(raced, 200u);
			EXPECT_EQ(got, 11u);
			// Slots 11-199 only: 200 is the racer's, and from it on the
			// cluster is left alone.
			EXPECT_EQ(discards, (std::vector<discard_rec>{{(100 + 11) * 8, 189 * 8, DISCARD_FL_BARRIER}}));
		}
		EXPECT_EQ(discard_wakeups, 1);
		EXPECT_EQ(discard_waits, 0);
		EXPECT_EQ(si->discard_low, 0u);
		EXPECT_FALSE(si->flags & SWAP_AREA_DISCARDING);
		// The cluster's next slots come without another discard.
		EXPECT_EQ(swp_offset(get_swap_page()), got + 1);
		EXPECT_EQ(discards.size(), 1u);
		list_del(&ext.list);
	}

	// Swap-off begins while the search runs without the lock, so the
	// search ends with no slot; the swap-off then fails and the area is
	// writable again. The next allocation searches and discards afresh.
	{
		Areas a;
		int t = a.add(0, 1024);
		swap_info_struct *si = &swap_info[t];
		swap_extent ext = {};
		ext.page_count = 1024;
		ext.first_block = 100;
		list_add_tail(&ext.list, &si->extents);
		si->cursor_extent = &ext;
		si->flags |= SWAP_AREA_DISCARDABLE;
		si->swap_map[10] = 1;	/* the search walks past 256 slots and yields */
		si->inuse_pages++;
		nr_swap_pages--;
		discards.clear();
		on_yield = [] { swap_info[0].flags &= ~SWAP_AREA_WRITABLE; };
		EXPECT_EQ(get_swap_page().val, 0u);
		on_yield = nullptr;
		EXPECT_EQ(si->discard_low, 0u);
		si->flags |= SWAP_AREA_WRITABLE;
		EXPECT_EQ(swp_offset(get_swap_page()), 11u);
		EXPECT_EQ(discards, (std::vector<discard_rec>{{(100 + 11) * 8, 256 * 8, DISCARD_FL_BARRIER}}));
		EXPECT_EQ(si->discard_low, 0u);
		list_del(&ext.list);
	}

	// While another task's discard is in flight, a slot taken waits for it;
	// while its search is still on, the slot joins the fence instead.
	// A task that needs a fresh cluster meanwhile does not start a second
	// search: it takes the slot at the cursor and joins the fence too.
	for (int c = 0; c < 3; c++) {
		bool discarding = c == 0;
		Areas a;
		int t = a.add(0, 1024);
		swap_info_struct *si = &swap_info[t];
		si->flags |= SWAP_AREA_DISCARDABLE | (discarding ? SWAP_AREA_DISCARDING : 0);
		si->discard_low = si->max_pages;
		si->cluster_left = c == 2 ? 0 : 100;
		si->cluster_next = 40;
		discards.clear();
		discard_waits = 0;
		EXPECT_EQ(swp_offset(get_swap_page()), 40u);
		EXPECT_EQ(discard_waits, discarding ? 1 : 0);
		EXPECT_TRUE(discards.empty());
		if (!discarding) {
			EXPECT_TRUE(si->discard_low == 40 && si->discard_high == 40);
		}
	}
}

// The read-around window: an aligned block of 2^page_cluster slots
// without slot 0, cut to the run of slots in use around the target.
TEST(SwapSlots, ReadAroundWindow)
{
	Areas a;
	int t = a.add(0, 21, {13});	/* slots 1-20, 13 bad */
	for (int i = 0; i < 12; i++)
		ASSERT_TRUE(get_swap_page().val);	/* slots 1-12 in use */
	for (int i = 0; i < 7; i++)
		ASSERT_TRUE(get_swap_page().val);	/* 14-20: the area is full */
	ASSERT_EQ(swap_info[t].swap_map[20], SWAP_HAS_CACHE);
	swapcache_free(swp_entry(t, 6), nullptr);	/* a hole at 6 */

	struct Case {
		int cluster;
		unsigned long target, first;
		int count;
	} cases[] = {
		{0, 9, 0, 0},	/* no read-around */
		{3, 9, 8, 5},	/* block 8-15, cut at the bad 13 */
		{3, 3, 1, 5},	/* block 0-7 without 0, cut at the hole */
		{3, 7, 0, 0},	/* the hole and the block's end leave 7 alone */
		{2, 15, 14, 2},	/* block 12-15, cut at the bad 13 */
		{5, 15, 14, 7},	/* block 0-31 ends with the area at 20 */
	};
	for (const Case &c : cases) {
		page_cluster = c.cluster;
		unsigned long first = 0;
		int n = valid_swaphandles(swp_entry(t, c.target), &first);
		EXPECT_EQ(n, c.count) << "cluster " << c.cluster << " target " << c.target;
		if (c.count) {
			EXPECT_EQ(first, c.first) << "cluster " << c.cluster << " target " << c.target;
		}
	}
	// A fault that read its entry just before swapoff took the area away
	// (map and size cleared), or an entry past the area's end: nothing to
	// read around, and no map touched.
	page_cluster = 3;
	unsigned long first = 0;
	EXPECT_EQ(valid_swaphandles(swp_entry(t, 25), &first), 0);
	swap_info[t].swap_map = nullptr;
	swap_info[t].max_pages = 0;
	EXPECT_EQ(valid_swaphandles(swp_entry(t, 9), &first), 0);
	page_cluster = 0;
}

} // namespace
