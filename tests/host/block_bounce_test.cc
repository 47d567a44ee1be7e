// Bounce buffers (mm/bounce.cc) under the real block layer: a device that
// reaches only the first 16 MiB gets, for pages above that, pages of the
// ISA pool holding the same data on a write, and a read lands in the
// caller's pages; requests below the limit pass unchanged.
#include <gtest/gtest.h>

#include <cstring>

#include "block_env.h"
#include "host_support.h"

using namespace blk_env;

static long nr_bounce;
extern "C" {
void inc_zone_page_state(page *, enum zone_stat_item item) { nr_bounce += item == NR_BOUNCE; }
void dec_zone_page_state(page *, enum zone_stat_item item) { nr_bounce -= item == NR_BOUNCE; }
}

namespace {

struct BlockBounce : ::testing::Test {
	void SetUp() override
	{
		reset();
		host_log_take();
		// The pool's pages come from the top of the fake memory: put them
		// low, and the caller's pages 0-3 high.
		make_contiguous(NPAGES - 64, 64, 0x100);
		for (int i = 0; i < 4; i++)
			pfn_of[i] = 0x200000 + 2 * i;
		make_contiguous(8, 2, 0x800);	/* below the limit */
	}
};

TEST_F(BlockBounce, WriteReadAndPassThrough)
{
	sim_disk d(1000);
	d.mode = sim_disk::HOLD;
	blk_queue_bounce_limit(d.q, 0xffffff);	/* 16 MiB */
	EXPECT_EQ(host_log_take(), "isa bounce pool size: 16 pages\n");
	ASSERT_TRUE(d.q->bounce_gfp & GFP_DMA);

	memset(page_mem(0), 'w', 4096);
	memset(page_mem(1), 'x', 4096);
	bio_result wr;
	submit(d, 100, 8192, WRITE, 0, &wr);
	generic_unplug_device(d.q);
	ASSERT_EQ(d.held.size(), 1u);
	bio *seen = d.held[0]->bio;
	for (int i = 0; i < 2; i++) {
		page *pg = seen->vecs[i].bv_page;
		EXPECT_NE(pg, &pages[i]) << i;
		EXPECT_LE(page_to_pfn(pg), 0xfffUL) << i;
		EXPECT_EQ(memcmp(page_address(pg), page_mem(i), 4096), 0) << i;
	}
	EXPECT_TRUE(seen->flags & (1UL << BIO_BOUNCED));
	EXPECT_EQ(nr_bounce, 2);
	d.complete_held();
	EXPECT_EQ(nr_bounce, 0);
	EXPECT_TRUE(wr.done);
	EXPECT_EQ(wr.error, 0);

	// The device fills the bounce page; the caller's page gets it.
	memset(page_mem(2), 0, 4096);
	bio_result rd;
	submit(d, 200, 4096, READ, 2, &rd);
	generic_unplug_device(d.q);
	ASSERT_EQ(d.held.size(), 1u);
	seen = d.held[0]->bio;
	ASSERT_NE(seen->vecs[0].bv_page, &pages[2]);
	memset(page_address(seen->vecs[0].bv_page), 'r', 4096);
	set_bit(BIO_UPTODATE, &seen->flags);
	d.complete_held();
	EXPECT_TRUE(rd.done);
	EXPECT_EQ(page_mem(2)[0], 'r');
	EXPECT_EQ(page_mem(2)[4095], 'r');

	// Reachable pages go to the device as they are.
	bio_result low;
	submit(d, 300, 8192, WRITE, 8, &low);
	generic_unplug_device(d.q);
	ASSERT_EQ(d.held.size(), 1u);
	EXPECT_EQ(d.held[0]->bio->vecs[0].bv_page, &pages[8]);
	EXPECT_FALSE(d.held[0]->bio->flags & (1UL << BIO_BOUNCED));
	d.complete_held();
	EXPECT_TRUE(low.done);
}

// A bounced read the device completes in parts: every bounced page's data
// reaches the caller's, not only the segments after the last part.
TEST_F(BlockBounce, ReadCompletedInPartsReachesEveryPage)
{
	sim_disk d(1000);
	d.mode = sim_disk::HOLD;
	blk_queue_bounce_limit(d.q, 0xffffff);
	host_log_take();
	memset(page_mem(0), 0, 4096);
	memset(page_mem(1), 0, 4096);
	bio_result rd;
	submit(d, 400, 8192, READ, 0, &rd);
	generic_unplug_device(d.q);
	ASSERT_EQ(d.held.size(), 1u);
	request *rq = d.held[0];
	d.held.clear();
	bio *seen = rq->bio;
	ASSERT_TRUE(bio_flagged(seen, BIO_BOUNCED));
	memset(page_address(seen->vecs[0].bv_page), 'a', 4096);
	memset(page_address(seen->vecs[1].bv_page), 'b', 4096);
	set_bit(BIO_UPTODATE, &seen->flags);
	EXPECT_TRUE(blk_end_request(rq, 0, 4096));
	EXPECT_FALSE(rd.done);
	EXPECT_FALSE(blk_end_request(rq, 0, 4096));
	EXPECT_TRUE(rd.done);
	EXPECT_EQ(page_mem(0)[0], 'a');
	EXPECT_EQ(page_mem(0)[4095], 'a');
	EXPECT_EQ(page_mem(1)[0], 'b');
	EXPECT_EQ(nr_bounce, 0);
}

// Pass-through requests: a kernel buffer and a user vector in pages the
// device cannot reach go to it in pool pages, and a read's data reaches
// the caller's page when the vector is unmapped.
TEST_F(BlockBounce, PassThroughBuffersAreBounced)
{
	sim_disk d(1000);
	d.mode = sim_disk::HOLD;
	blk_queue_bounce_limit(d.q, 0xffffff);
	host_log_take();
	memset(page_mem(0), 'k', 4096);
	request *rq = blk_get_request(d.q, WRITE, GFP_KERNEL);
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	ASSERT_EQ(blk_rq_map_kern(d.q, rq, page_mem(0), 4096, GFP_KERNEL), 0);
	EXPECT_EQ(rq->bio, rq->bio_tail);
	blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
	ASSERT_EQ(d.held.size(), 1u);
	bio *seen = d.held[0]->bio;
	EXPECT_TRUE(bio_flagged(seen, BIO_BOUNCED));
	EXPECT_LE(page_to_pfn(seen->vecs[0].bv_page), 0xfffUL);
	EXPECT_EQ(memcmp(page_address(seen->vecs[0].bv_page), page_mem(0), 4096), 0);
	d.complete_held();
	EXPECT_EQ(nr_bounce, 0);

	memset(page_mem(1), 0, 4096);
	rq = blk_get_request(d.q, READ, GFP_KERNEL);
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	sg_iovec iov = {page_mem(1), 4096};
	ASSERT_EQ(blk_rq_map_user_iov(d.q, rq, nullptr, &iov, 1, 4096, GFP_KERNEL), 0);
	bio *first = rq->bio;
	blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
	ASSERT_EQ(d.held.size(), 1u);
	seen = d.held[0]->bio;
	ASSERT_TRUE(bio_flagged(seen, BIO_BOUNCED));
	memset(page_address(seen->vecs[0].bv_page), 'u', 4096);
	set_bit(BIO_UPTODATE, &seen->flags);
	d.complete_held();
	EXPECT_EQ(blk_rq_unmap_user(first), 0);
	EXPECT_EQ(page_mem(1)[0], 'u');
	EXPECT_EQ(page_mem(1)[4095], 'u');
	EXPECT_EQ(nr_bounce, 0);
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// A user buffer whose second piece the request refuses: nothing of the
// pool pages' old contents reaches the caller, and the first piece's
// bounce pages, never sent, go back to the pool.
TEST_F(BlockBounce, RefusedUserMappingReturnsBouncePagesUnread)
{
	sim_disk d(1000);
	d.q->limits.max_hw_sectors = 4096;
	d.q->limits.max_phys_segments = d.q->limits.max_hw_segments = 256;
	blk_queue_bounce_limit(d.q, 0xffffff);
	host_log_take();
	// Both pieces hold pages the device cannot reach: 0-3 and 255-256.
	for (int i = 4; i < 255; i++)
		pfn_of[i] = 0x800 + 2 * i;
	pfn_of[255] = 0x300000;
	pfn_of[256] = 0x300002;
	for (int i = NPAGES - 64; i < NPAGES; i++)
		memset(page_mem(i), 0xee, 4096);
	memset(page_mem(0), 0, 258 * 4096);
	long pins = user_page_pins;
	request *rq = blk_get_request(d.q, READ, GFP_KERNEL);
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	// 256 + 2 segments: the 4096-byte second piece is refused.
	EXPECT_EQ(blk_rq_map_user(d.q, rq, nullptr, page_mem(0) + 512, 1 << 20, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(rq->bio, nullptr);
	EXPECT_EQ(nr_bounce, 0);
	EXPECT_EQ(user_page_pins, pins);
	int dirty = 0;
	for (int i = 0; i < 258 * 4096; i++)
		dirty += page_mem(0)[i] != 0;
	EXPECT_EQ(dirty, 0);
	blk_put_request(rq);
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

} // namespace
