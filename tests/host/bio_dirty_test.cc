// Deferred dirtying of the pages a read filled: pages still dirty (or
// compound) at completion are released there, the rest only by the work
// item, which dirties them first; a bio with nothing left is put at once.
#include <gtest/gtest.h>

#include <vector>

#include "host_support.h"
#include "vorix/bio.h"
#include "vorix/mm.h"
#include "vorix/page-flags.h"
#include "vorix/workqueue.h"

namespace {
std::vector<page *> released, dirtied;
std::vector<bio *> put;
work_item *scheduled;
}  // namespace

extern "C" {
int set_page_dirty_lock(page *p)
{
	SetPageDirty(p);
	dirtied.push_back(p);
	return 1;
}
void put_page(page *p) { released.push_back(p); }
void bio_put(bio *b) { put.push_back(b); }
int schedule_work(work_item *w)
{
	scheduled = w;
	return 1;
}
}

namespace {

TEST(BioDirty, CleanPagesWaitForTheWorkItem)
{
	page pages[3]{};
	bvec vecs[3] = {{&pages[0], 4096, 0}, {&pages[1], 4096, 0}, {&pages[2], 4096, 0}};
	bio b{};
	b.vecs = vecs;
	b.vec_count = 3;
	bio_set_pages_dirty(&b);
	ASSERT_EQ(dirtied.size(), 3u);
	dirtied.clear();
	// Written back while the read was in flight: clean again.
	ClearPageDirty(&pages[1]);
	pages[2].flags |= 1UL << PG_head;
	ClearPageDirty(&pages[2]);
	bio_check_pages_dirty(&b);
	EXPECT_EQ(released, (std::vector<page *>{&pages[0], &pages[2]}));
	EXPECT_TRUE(put.empty());
	ASSERT_NE(scheduled, nullptr);
	EXPECT_TRUE(dirtied.empty());	/* nothing takes a page lock in completion */
	scheduled->func(scheduled);
	EXPECT_EQ(dirtied, (std::vector<page *>{&pages[1]}));
	EXPECT_EQ(released.back(), &pages[1]);
	EXPECT_EQ(released.size(), 3u);
	EXPECT_EQ(put, (std::vector<bio *>{&b}));
}

TEST(BioDirty, ABioWithEveryPageDirtyIsPutAtOnce)
{
	released.clear();
	put.clear();
	scheduled = nullptr;
	page pages[2]{};
	SetPageDirty(&pages[0]);
	SetPageDirty(&pages[1]);
	bvec vecs[2] = {{&pages[0], 512, 0}, {&pages[1], 512, 0}};
	bio b{};
	b.vecs = vecs;
	b.vec_count = 2;
	bio_check_pages_dirty(&b);
	EXPECT_EQ(released.size(), 2u);
	EXPECT_EQ(put, (std::vector<bio *>{&b}));
	EXPECT_EQ(scheduled, nullptr);
}

}  // namespace
