// Bios and bio sets, queue limits and their stacking, segment counting and
// scatter-gather tables with pad and drain.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "block_env.h"
#include "host_support.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ioprio_abi.h"
#include "vorix/scatterlist.h"
#include "vorix/slab.h"

using namespace blk_env;

namespace {
struct BlockBio : ::testing::Test {
	void SetUp() override
	{
		reset();
		host_log_take();
	}
};
void put_done(bio *b, int) { bio_put(b); }
} // namespace

TEST_F(BlockBio, AllocationSizes)
{
	static const struct {
		int n;
		bool ok;
		unsigned max_vecs;
		unsigned long pool;
	} cases[] = {
		{0, true, 0, BIO_POOL_NONE}, {1, true, 4, BIO_POOL_NONE},   {4, true, 4, BIO_POOL_NONE},
		{5, true, 16, 2},	     {64, true, 64, 3},		    {100, true, 128, 4},
		{200, true, 256, 5},	     {256, true, 256, 5},	    {257, false, 0, 0},
	};
	for (auto &c : cases) {
		bio *b = bio_alloc(GFP_KERNEL, c.n);
		ASSERT_EQ(b != nullptr, c.ok) << c.n;
		if (!b)
			continue;
		EXPECT_EQ(b->max_vecs, c.max_vecs) << c.n;
		EXPECT_EQ(BIO_POOL_IDX(b), c.pool) << c.n;
		EXPECT_EQ(b->vecs == nullptr, c.n == 0) << c.n;
		if (c.n && c.n <= 4) {
			EXPECT_EQ(b->vecs, bio_inline_vecs(b));
		}
		EXPECT_TRUE(bio_flagged(b, BIO_UPTODATE));
		EXPECT_EQ(b->completion_cpu, -1);
		bio_put(b);
	}
}

TEST_F(BlockBio, KmallocBioLimit)
{
	bio *b = bio_kmalloc(GFP_KERNEL, 1024);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->max_vecs, 1024u);
	bio_put(b);
	EXPECT_EQ(bio_kmalloc(GFP_KERNEL, 1025), nullptr);
	EXPECT_EQ(bio_kmalloc(GFP_KERNEL, -1), nullptr);
}

TEST_F(BlockBio, BiosetsShareCachesOfOneSize)
{
	host_log_take();
	bio_set *a = bioset_create(2, 64);
	bio_set *b = bioset_create(2, 64);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->bio_slab, b->bio_slab);
	std::string log = host_log_take();
	EXPECT_NE(log.find("bio: create slab <bio-1> at 1\n"), std::string::npos) << log;
	bioset_free(a);
	bioset_free(b);
	// The freed entry and its name are reused by the next size.
	bio_set *c = bioset_create(2, 128);
	EXPECT_NE(host_log_take().find("bio: create slab <bio-1> at 1\n"), std::string::npos);
	// Front padding: the bio sits behind the owner's record.
	bio *x = bio_alloc_bioset(GFP_KERNEL, 1, c);
	x->destructor = [](bio *) {};
	bio_free(x, c);
	bioset_free(c);
}

// Every set's cache keeps its "bio-%d" name while the table of caches grows
// (and moves) under it.
TEST_F(BlockBio, BiosetCacheNamesOutliveTableGrowth)
{
	bio_set *sets[10];
	for (unsigned i = 0; i < 10; i++) {
		sets[i] = bioset_create(2, 1000 + 64 * i);
		ASSERT_NE(sets[i], nullptr);
	}
	for (unsigned i = 0; i < 10; i++) {
		const char *name = kmem_cache_name(sets[i]->bio_slab);
		EXPECT_EQ(strncmp(name, "bio-", 4), 0) << i;
	}
	for (bio_set *bs : sets)
		bioset_free(bs);
}

TEST_F(BlockBio, AddPage)
{
	sim_disk d(1000);
	bio *b = bio_alloc(GFP_KERNEL, 4);
	b->bdev = &d.whole;
	EXPECT_EQ(bio_add_page(b, &pages[0], 1024, 0), 1024);
	// A piece that continues the last vector extends it.
	EXPECT_EQ(bio_add_page(b, &pages[0], 1024, 1024), 1024);
	EXPECT_EQ(b->vec_count, 1);
	EXPECT_EQ(b->vecs[0].bv_len, 2048u);
	EXPECT_EQ(bio_add_page(b, &pages[1], 4096, 0), 4096);
	EXPECT_EQ(b->vec_count, 2);
	EXPECT_EQ(b->size, 6144u);
	// A clone takes nothing.
	bio *c = bio_clone(b, GFP_KERNEL);
	EXPECT_TRUE(bio_flagged(c, BIO_CLONED));
	EXPECT_EQ(bio_add_page(c, &pages[2], 512, 0), 0);
	EXPECT_EQ(c->size, 6144u);
	bio_put(c);
	// Past the sector limit.
	blk_queue_max_sectors(d.q, 8);
	EXPECT_EQ(bio_add_page(b, &pages[3], 4096, 0), 0);
	bio_put(b);
	// A pass-through limit is taken whole, however large.
	for (unsigned limit : {65536u, 131072u + 8, 2147483647u}) {
		d.q->limits.max_hw_sectors = limit;
		bio *k = bio_kmalloc(GFP_KERNEL, 1);
		EXPECT_EQ(bio_add_pc_page(d.q, k, &pages[4], 4096, 0), 4096) << limit;
		bio_put(k);
	}
}

// The sector limit in pages, rounded up, capped by both segment limits; a
// limit of 2 GiB or more is no exception.
TEST_F(BlockBio, VectorsPerBioFollowTheLimits)
{
	sim_disk d(1000);
	static const struct {
		unsigned max_sectors;
		unsigned short phys, hw;
		int want;
	} cases[] = {
		{1024, 128, 128, 128}, {9, 128, 128, 2},	   {1024, 64, 128, 64},
		{1024, 128, 32, 32},   {4194304, 128, 128, 128}, {8388606, 256, 512, 256},
	};
	for (auto &c : cases) {
		d.q->limits.max_sectors = c.max_sectors;
		d.q->limits.max_phys_segments = c.phys;
		d.q->limits.max_hw_segments = c.hw;
		EXPECT_EQ(bio_get_nr_vecs(&d.whole), c.want) << c.max_sectors << " " << c.phys << " " << c.hw;
	}
}

TEST_F(BlockBio, MergeHookRefusesPieces)
{
	sim_disk d(1000);
	blk_queue_merge_bvec(d.q, [](blkdev_queue *, bvec_merge_data *bvm, bvec *bv) {
		return bvm->bi_size >= 4096 ? 0 : (int)bv->bv_len;
	});
	bio *b = bio_alloc(GFP_KERNEL, 4);
	b->bdev = &d.whole;
	EXPECT_EQ(bio_add_page(b, &pages[0], 4096, 0), 4096);
	EXPECT_EQ(bio_add_page(b, &pages[1], 4096, 0), 0);
	EXPECT_EQ(b->vec_count, 1);
	EXPECT_EQ(b->vecs[1].bv_page, nullptr);
	bio_put(b);
	// A kernel mapping the queue takes in part is refused whole.
	bio *k = bio_map_kern(d.q, page_mem(10), 8192, GFP_KERNEL);
	ASSERT_TRUE(IS_ERR(k));
	EXPECT_EQ(PTR_ERR(k), -EINVAL);
}

TEST_F(BlockBio, EndioTurnsSuccessIntoErrorOnceFailed)
{
	static int seen;
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->end_io = [](bio *, int err) { seen = err; };
	b->flags &= ~(1UL << BIO_UPTODATE);
	bio_endio(b, 0);
	EXPECT_EQ(seen, -EIO);
	b->flags |= 1UL << BIO_UPTODATE;
	bio_endio(b, -ENOSPC);
	EXPECT_EQ(seen, -ENOSPC);
	EXPECT_FALSE(bio_flagged(b, BIO_UPTODATE));
	bio_put(b);
}

TEST_F(BlockBio, SplitCompletesParentLast)
{
	static int parent_err, parent_calls;
	parent_calls = 0;
	bio *p = bio_alloc(GFP_KERNEL, 1);
	p->vecs[0] = {&pages[0], 4096, 0};
	p->vec_count = 1;
	p->size = 4096;
	p->sector = 100;
	p->end_io = [](bio *, int err) {
		parent_err = err;
		parent_calls++;
	};
	bio_pair *bp = bio_split(p, 3);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(bp->bio1.size, 1536u);
	EXPECT_EQ(bp->bio2.size, 2560u);
	EXPECT_EQ(bp->bio2.sector, 103u);
	EXPECT_EQ(bp->bio2.vecs[0].bv_offset, 1536u);
	EXPECT_EQ(bp->bio2.vecs[0].bv_len, 2560u);
	bio_endio(&bp->bio1, -EIO);
	bio_endio(&bp->bio2, -ENOSPC);	/* a later error replaces an earlier */
	EXPECT_EQ(parent_calls, 0);
	bio_pair_release(bp);
	EXPECT_EQ(parent_calls, 1);
	EXPECT_EQ(parent_err, -ENOSPC);
	bio_put(p);
}

TEST_F(BlockBio, KernelCopyRoundTrip)
{
	sim_disk d(1000);
	char buf[3000];
	for (int i = 0; i < 3000; i++)
		buf[i] = (char)i;
	bio *b = bio_copy_kern(d.q, buf, sizeof(buf), GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(b->size, 3000u);
	EXPECT_EQ(memcmp(page_address(b->vecs[0].bv_page), buf, 3000), 0);
	b->end_io(b, 0);
}

// A read into a copied kernel buffer that the device leaves short gives the
// buffer zeroes, never what the pages held before.
TEST_F(BlockBio, ShortKernelCopyReadShowsNoOldPageContents)
{
	sim_disk d(1000);
	for (int i = 0; i < NPAGES; i++)
		memset(page_mem(i), 0xee, 4096);
	static char buf[5000];
	memset(buf, 0x11, sizeof(buf));
	bio *b = bio_copy_kern(d.q, buf, sizeof(buf), GFP_KERNEL, 1);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(bio_data_dir(b), READ);
	b->end_io(b, 0);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[4095], 0);
	EXPECT_EQ(buf[4999], 0);
}

// Running out of pages part-way through a kernel copy is -ENOMEM, not a
// bad buffer, and the pages taken so far go back.
TEST_F(BlockBio, KernelCopyOutOfPagesMidway)
{
	sim_disk d(1000);
	static char buf[2 * 4096];
	std::vector<page *> held;
	while (page *pg = alloc_page(GFP_KERNEL))
		held.push_back(pg);
	ASSERT_FALSE(held.empty());
	__free_page(held.back());	/* room for the first page only */
	held.pop_back();
	bio *b = bio_copy_kern(d.q, buf, sizeof(buf), GFP_KERNEL, 0);
	ASSERT_TRUE(IS_ERR(b));
	EXPECT_EQ(PTR_ERR(b), -ENOMEM);
	page *again = alloc_page(GFP_KERNEL);
	EXPECT_NE(again, nullptr);
	if (again)
		__free_page(again);
	for (page *pg : held)
		__free_page(pg);
}

TEST_F(BlockBio, LimitSetters)
{
	sim_disk d(1000);
	blkdev_queue *q = d.q;
	EXPECT_EQ(q->limits.max_sectors, 255u);	/* blk_queue_make_request */
	blk_queue_max_sectors(q, 7);
	EXPECT_EQ(q->limits.max_sectors, 8u);
	EXPECT_EQ(q->limits.max_hw_sectors, 8u);
	EXPECT_NE(host_log_take().find("blk_queue_max_sectors: set to minimum 8\n"), std::string::npos);
	blk_queue_max_sectors(q, 255);
	EXPECT_EQ(q->limits.max_hw_sectors, 255u);
	blk_queue_max_sectors(q, 4096);
	EXPECT_EQ(q->limits.max_sectors, 1024u);
	EXPECT_EQ(q->limits.max_hw_sectors, 4096u);
	// Limits whose byte count does not fit 32 bits are kept, not clamped.
	for (unsigned n : {1u << 23, (1u << 24) + 4, 0xffffffffu}) {
		host_log_take();
		blk_queue_max_sectors(q, n);
		EXPECT_EQ(q->limits.max_sectors, 1024u) << n;
		EXPECT_EQ(q->limits.max_hw_sectors, n) << n;
		EXPECT_EQ(host_log_take().find("set to minimum"), std::string::npos) << n;
	}
	blk_queue_max_hw_sectors(q, 255);
	EXPECT_EQ(q->limits.max_hw_sectors, 1024u);
	blk_queue_segment_boundary(q, 0xfff);
	EXPECT_EQ(q->limits.seg_boundary_mask, 0xfffUL);
	host_log_take();
	blk_queue_segment_boundary(q, 0x7ff);
	EXPECT_EQ(q->limits.seg_boundary_mask, 0xfffUL);
	EXPECT_NE(host_log_take().find("blk_queue_segment_boundary: set to minimum fff\n"), std::string::npos);
	blk_queue_logical_block_size(q, 4096);
	EXPECT_EQ(q->limits.physical_block_size, 4096u);
	EXPECT_EQ(q->limits.io_min, 4096u);
	static char drain[512];
	blkdev_queue *one = blk_alloc_queue(GFP_KERNEL);
	blk_queue_make_request(one, __make_request);
	blk_queue_max_hw_segments(one, 1);
	EXPECT_EQ(blk_queue_dma_drain(one, [](request *) { return 1; }, drain, 512), -EINVAL);
	blk_put_queue(one);
	EXPECT_EQ(blk_queue_dma_drain(q, [](request *) { return 1; }, drain, 512), 0);
	EXPECT_EQ(q->limits.max_hw_segments, 127);
	EXPECT_EQ(q->limits.max_phys_segments, 127);
}

TEST_F(BlockBio, StackingLimits)
{
	queue_limits t, b;
	blk_set_default_limits(&t);
	blk_set_default_limits(&b);
	t.io_opt = 65536;
	EXPECT_EQ(blk_stack_limits(&t, &b, 0), 0);
	EXPECT_EQ(t.io_opt, 65536u);
	t.io_opt = 6144;
	b.io_opt = 4096;
	t.physical_block_size = 512;
	blk_stack_limits(&t, &b, 0);
	EXPECT_EQ(t.io_opt, 12288u);

	// 4096-byte physical blocks at byte offset 512: alignment 3584.
	static const struct {
		sector_t offset;
		int ret;
	} cases[] = {{512, -1}, {4096, 0}, {0, 0}};
	for (auto &c : cases) {
		blk_set_default_limits(&t);
		blk_set_default_limits(&b);
		t.physical_block_size = t.io_min = 4096;
		b.physical_block_size = b.io_min = 4096;
		EXPECT_EQ(blk_stack_limits(&t, &b, c.offset), c.ret) << c.offset;
		EXPECT_EQ(t.misaligned, c.ret ? 1 : 0) << c.offset;
		if (c.ret) {
			EXPECT_EQ(t.alignment_offset, 3584u);
		}
	}
	// min-not-zero.
	blk_set_default_limits(&t);
	blk_set_default_limits(&b);
	t.max_sectors = 0;
	b.max_sectors = 128;
	b.max_segment_size = 8192;
	b.max_discard_sectors = 0;
	b.bounce_pfn = 0xfff;
	b.cluster = 0;
	blk_stack_limits(&t, &b, 0);
	EXPECT_EQ(t.max_sectors, 128u);
	EXPECT_EQ(t.max_segment_size, 8192u);
	EXPECT_EQ(t.max_discard_sectors, 255u);
	EXPECT_EQ(t.bounce_pfn, 0xfffUL);
	EXPECT_EQ(t.cluster, 0);
	b.max_discard_sectors = 64;
	blk_stack_limits(&t, &b, 0);
	EXPECT_EQ(t.max_discard_sectors, 64u);
}

// Each consistency test of stacking mends its field, marks the top
// misaligned and fails; a misaligned bottom is carried up without failing.
TEST_F(BlockBio, StackingMendsInconsistentTops)
{
	static const struct {
		const char *what;
		unsigned t_logical, t_physical, t_io_min, t_io_opt, t_align;
		unsigned b_align, b_misaligned;
		int ret;
		unsigned physical, io_min, io_opt, align;
	} cases[] = {
		{"consistent", 512, 512, 512, 0, 0, 0, 0, 0, 512, 512, 0, 0},
		{"misaligned bottom", 512, 512, 512, 0, 0, 0, 1, 0, 512, 512, 0, 0},
		{"physical below logical", 4096, 512, 4096, 0, 0, 0, 0, -1, 4096, 4096, 0, 0},
		{"io_min not of physical", 512, 4096, 2048, 0, 0, 0, 0, -1, 4096, 4096, 0, 0},
		{"io_opt not of physical", 512, 4096, 4096, 2048, 0, 0, 0, -1, 4096, 4096, 0, 0},
		{"alignment not of logical", 1024, 4096, 4096, 0, 512, 512, 0, -1, 4096, 4096, 0, 512},
	};
	for (auto &c : cases) {
		queue_limits t, b;
		blk_set_default_limits(&t);
		blk_set_default_limits(&b);
		t.logical_block_size = (unsigned short)c.t_logical;
		t.physical_block_size = c.t_physical;
		t.io_min = c.t_io_min;
		t.io_opt = c.t_io_opt;
		t.alignment_offset = c.t_align;
		b.alignment_offset = c.b_align;
		b.misaligned = (unsigned char)c.b_misaligned;
		EXPECT_EQ(blk_stack_limits(&t, &b, 0), c.ret) << c.what;
		EXPECT_EQ(t.misaligned, (c.ret || c.b_misaligned) ? 1 : 0) << c.what;
		EXPECT_EQ(t.physical_block_size, c.physical) << c.what;
		EXPECT_EQ(t.io_min, c.io_min) << c.what;
		EXPECT_EQ(t.io_opt, c.io_opt) << c.what;
		EXPECT_EQ(t.alignment_offset, c.align) << c.what;
	}
}

// The block-size setters keep io_min at least a physical block, and the
// io_min setters at least either block size.
TEST_F(BlockBio, BlockSizeAndIoMinSetters)
{
	sim_disk d(1000);
	blkdev_queue *q = d.q;
	blk_queue_physical_block_size(q, 256);
	EXPECT_EQ(q->limits.physical_block_size, 512u);
	blk_queue_physical_block_size(q, 4096);
	EXPECT_EQ(q->limits.physical_block_size, 4096u);
	EXPECT_EQ(q->limits.io_min, 4096u);
	static const struct {
		unsigned logical, physical, min, io_min;
	} cases[] = {{512, 512, 256, 512}, {4096, 512, 1024, 4096}, {512, 4096, 1024, 4096}, {512, 4096, 8192, 8192}};
	for (auto &c : cases) {
		queue_limits lim;
		blk_set_default_limits(&lim);
		lim.logical_block_size = (unsigned short)c.logical;
		lim.physical_block_size = c.physical;
		blk_limits_io_min(&lim, c.min);
		EXPECT_EQ(lim.io_min, c.io_min) << c.logical << "/" << c.physical << " " << c.min;
	}
}

// A partition's limits are stacked at its byte offset within the disk.
TEST_F(BlockBio, PartitionStacksAtItsStart)
{
	sim_disk d(3000);
	d.q->limits.physical_block_size = d.q->limits.io_min = 4096;
	disk_part part{};
	part.partno = 1;
	part.disk = &d.disk;
	bdev pbd{};
	pbd.bd_whole = &d.whole;
	pbd.bd_disk = &d.disk;
	pbd.bd_part = &part;
	static const struct {
		sector_t part_start, start;
		int ret;
		unsigned align;
	} cases[] = {{8, 0, 0, 0}, {1, 0, -1, 3584}, {0, 1, -1, 3584}, {7, 1, 0, 0}};
	for (auto &c : cases) {
		part.start_sect = c.part_start;
		queue_limits t;
		blk_set_default_limits(&t);
		t.physical_block_size = t.io_min = 4096;
		EXPECT_EQ(bdev_stack_limits(&t, &pbd, c.start), c.ret) << c.part_start << "+" << c.start;
		EXPECT_EQ(t.alignment_offset, c.align) << c.part_start << "+" << c.start;
	}
}

// The queue-wide settings a make-request hook brings, and the DMA and
// bounce settings drivers adjust.
TEST_F(BlockBio, QueueDefaultsAndDmaSettings)
{
	sim_disk d(1000);
	blkdev_queue *q = d.q;
	EXPECT_EQ(q->dma_alignment, 511u);
	EXPECT_EQ(q->nr_requests, 128u);
	EXPECT_EQ(q->nr_batching, 32u);
	EXPECT_EQ(q->unplug_thresh, 4);
	EXPECT_EQ(q->sg_reserved_size, 2147483647u);
	EXPECT_EQ(q->limits.bounce_pfn, blk_max_low_pfn);
	// The update forms only raise.
	blk_queue_update_dma_alignment(q, 63);
	EXPECT_EQ(q->dma_alignment, 511u);
	blk_queue_update_dma_alignment(q, 4095);
	EXPECT_EQ(q->dma_alignment, 4095u);
	blk_queue_dma_pad(q, 7);
	blk_queue_update_dma_pad(q, 3);
	EXPECT_EQ(q->dma_pad_mask, 7u);
	blk_queue_update_dma_pad(q, 15);
	EXPECT_EQ(q->dma_pad_mask, 15u);
	// An alignment offset is taken within a physical block and clears
	// an earlier misalignment.
	blk_queue_physical_block_size(q, 4096);
	q->limits.misaligned = 1;
	blk_queue_alignment_offset(q, 4096 + 512);
	EXPECT_EQ(q->limits.alignment_offset, 512u);
	EXPECT_EQ(q->limits.misaligned, 0);
	// A device that reaches all of the first 4 GiB does not bounce (the
	// lower masks, which set up the ISA pool once, are the bounce tests').
	blk_queue_bounce_limit(q, 0xffffffffULL);
	EXPECT_EQ(q->limits.bounce_pfn, blk_max_low_pfn);
	EXPECT_EQ(q->bounce_gfp, (gfp_t)GFP_NOIO);
}

// Segments of one bio over pages placed at chosen frames.
namespace {
bio *seg_bio(sim_disk &d, std::initializer_list<std::pair<int, unsigned>> vecs)
{
	bio *b = bio_alloc(GFP_KERNEL, 16);
	b->bdev = &d.whole;
	for (auto &v : vecs) {
		b->vecs[b->vec_count++] = {&pages[v.first], v.second, 0};
		b->size += v.second;
	}
	b->end_io = put_done;
	return b;
}
} // namespace

TEST_F(BlockBio, SegmentCounting)
{
	sim_disk d(1000);
	blk_queue_bounce_limit(d.q, ~0ULL);
	d.q->limits.bounce_pfn = ~0UL;
	make_contiguous(0, 2, 0x10);	/* 0x10000 and 0x11000 */
	make_contiguous(2, 2, 0xfffff);	/* 0xfffff000 and 0x100000000 */
	make_contiguous(10, 17, 0x200);
	struct C {
		const char *what;
		std::vector<std::pair<int, unsigned>> v;
		bool cluster;
		unsigned segs;
	};
	const C cases[] = {
		{"contiguous", {{0, 4096}, {1, 4096}}, true, 1},
		{"no clustering", {{0, 4096}, {1, 4096}}, false, 2},
		{"4 GiB boundary", {{2, 4096}, {3, 4096}}, true, 2},
		{"apart", {{4, 4096}, {5, 4096}}, true, 2},
		{"65536 then 512", {{10, 4096}, {11, 4096}, {12, 4096}, {13, 4096}, {14, 4096}, {15, 4096},
				    {16, 4096}, {17, 4096}, {18, 4096}, {19, 4096}, {20, 4096}, {21, 4096},
				    {22, 4096}, {23, 4096}, {24, 4096}, {25, 4096}, {26, 512}}, true, 2},
	};
	for (auto &c : cases) {
		d.q->limits.cluster = c.cluster;
		bio *b = bio_alloc(GFP_KERNEL, 32);
		for (auto &v : c.v) {
			b->vecs[b->vec_count++] = {&pages[v.first], v.second, 0};
			b->size += v.second;
		}
		blk_recount_segments(d.q, b);
		EXPECT_EQ(b->phys_segments, c.segs) << c.what;
		bio_put(b);
	}
	// A page above the bounce limit stands alone, and so does the next.
	d.q->limits.cluster = 1;
	d.q->limits.bounce_pfn = 0x10;
	bio *b = seg_bio(d, {{0, 4096}, {1, 4096}});
	blk_recount_segments(d.q, b);
	EXPECT_EQ(b->phys_segments, 2u);
	bio_put(b);
}

TEST_F(BlockBio, MergeLimitsAndMarksNoMerge)
{
	sim_disk d(100000);
	d.q->limits.max_sectors = 1024;
	request rq;
	blk_rq_init(d.q, &rq);
	rq.cmd_type = REQ_TYPE_FS;
	bio *first = seg_bio(d, {{0, 4096}});
	first->size = 1020 * 512;
	blk_rq_bio_prep(d.q, &rq, first);
	bio *b = seg_bio(d, {{1, 4096}});
	d.q->last_merge = &rq;
	EXPECT_EQ(ll_back_merge_fn(d.q, &rq, b), 0);
	EXPECT_TRUE(rq.cmd_flags & REQ_NOMERGE);
	EXPECT_EQ(d.q->last_merge, nullptr);
	// A packet command is measured against the hardware limit.
	rq.cmd_flags &= ~REQ_NOMERGE;
	rq.cmd_type = REQ_TYPE_BLOCK_PC;
	d.q->limits.max_hw_sectors = 2048;
	EXPECT_EQ(ll_back_merge_fn(d.q, &rq, b), 1);
	EXPECT_EQ(rq.nr_phys_segments, 2);
	bio_put(b);
	bio_put(first);
}

// A one-bio request sorted into the elevator as a new write would be.
namespace {
request *sorted_rq(sim_disk &d, sector_t sector, int pg, bio_result *res)
{
	bio *b = make_bio(d, sector, 4096, WRITE, pg, res);
	request *rq = blk_get_request(d.q, WRITE, GFP_KERNEL);
	init_request_from_bio(rq, b);
	spin_lock_irq(d.q->queue_lock);
	drive_stat_acct(rq, 1);
	__elv_add_request(d.q, rq, ELEVATOR_INSERT_SORT, 0);
	spin_unlock_irq(d.q->queue_lock);
	return rq;
}
} // namespace

// Two adjacent requests become one: the edge segments join when their
// pages touch, the segment limits hold, and the absorbed request hands
// over its age, priority, processor and in-flight count.
TEST_F(BlockBio, RequestMergeJoinsEdgeSegments)
{
	static const struct {
		const char *what;
		bool contiguous;
		unsigned short max_segs;
		bool merged;
		unsigned short segs;
	} cases[] = {
		{"contiguous", true, 128, true, 1},
		{"apart", false, 128, true, 2},
		{"contiguous, one segment allowed", true, 1, true, 1},
		{"apart, one segment allowed", false, 1, false, 1},
	};
	for (auto &c : cases) {
		reset();
		if (c.contiguous)
			make_contiguous(0, 2, 0x10);
		sim_disk d(100000);
		d.mode = sim_disk::HOLD;
		d.q->limits.bounce_pfn = ~0UL;
		d.q->limits.max_phys_segments = d.q->limits.max_hw_segments = c.max_segs;
		bio_result r[2];
		set_jiffies(1000);
		request *a = sorted_rq(d, 0, 0, &r[0]);
		set_jiffies(990);
		request *b = sorted_rq(d, 8, 1, &r[1]);
		a->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6);
		b->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2);
		b->completion_cpu = 3;
		ASSERT_EQ(d.disk.part0.in_flight[1], 2u) << c.what;
		spin_lock_irq(d.q->queue_lock);
		EXPECT_EQ(attempt_back_merge(d.q, a), c.merged ? 1 : 0) << c.what;
		spin_unlock_irq(d.q->queue_lock);
		EXPECT_EQ(a->nr_phys_segments, c.segs) << c.what;
		if (c.merged) {
			EXPECT_EQ(blk_rq_sectors(a), 16u) << c.what;
			EXPECT_EQ(a->start_time, 990ul) << c.what;
			EXPECT_EQ(a->ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2)) << c.what;
			EXPECT_EQ(a->completion_cpu, 3) << c.what;
			EXPECT_EQ(d.disk.part0.in_flight[1], 1u) << c.what;
			EXPECT_EQ(d.q->rq.allocated[0], 1) << c.what;
			if (c.contiguous) {
				EXPECT_EQ(a->bio->seg_front_size, 8192u) << c.what;
				EXPECT_EQ(a->bio_tail->seg_back_size, 8192u) << c.what;
			}
		}
		blk_run_queue(d.q);
		d.complete_held();
		EXPECT_EQ(r[0].calls + r[1].calls, 2) << c.what;
		EXPECT_EQ(d.dispatched.size(), c.merged ? 1u : 2u) << c.what;
	}
}

// Requests of differing fail-fast bits become one mixed request, whose
// bios then carry their own bits.
TEST_F(BlockBio, RequestMergeOfDifferentFailFastIsMixed)
{
	sim_disk d(100000);
	d.mode = sim_disk::HOLD;
	bio_result r[2];
	request *a = sorted_rq(d, 0, 0, &r[0]);
	request *b = sorted_rq(d, 8, 1, &r[1]);
	b->cmd_flags |= REQ_FAILFAST_DEV;
	spin_lock_irq(d.q->queue_lock);
	EXPECT_EQ(attempt_back_merge(d.q, a), 1);
	spin_unlock_irq(d.q->queue_lock);
	EXPECT_TRUE(a->cmd_flags & REQ_MIXED_MERGE);
	EXPECT_EQ(a->bio->rw & REQ_FAILFAST_MASK, 0u);
	EXPECT_EQ(a->bio_tail->rw & REQ_FAILFAST_MASK, (unsigned)REQ_FAILFAST_DEV);
	blk_run_queue(d.q);
	d.complete_held();
}

// A discard never becomes one request with a data write: the driver
// would either erase the written range or write the discarded one.
TEST_F(BlockBio, RequestMergeKeepsDiscardApartFromData)
{
	for (int discard_first = 0; discard_first < 2; discard_first++) {
		reset();
		make_contiguous(0, 2, 0x10);
		sim_disk d(100000);
		d.mode = sim_disk::HOLD;
		d.q->limits.bounce_pfn = ~0UL;
		bio_result r[2];
		request *a = sorted_rq(d, 0, 0, &r[0]);
		request *b = sorted_rq(d, 8, 1, &r[1]);
		request *disc = discard_first ? a : b;
		disc->cmd_flags |= REQ_DISCARD;
		disc->bio->rw |= 1UL << BIO_RW_DISCARD;
		spin_lock_irq(d.q->queue_lock);
		EXPECT_EQ(attempt_back_merge(d.q, a), 0) << discard_first;
		EXPECT_EQ(attempt_front_merge(d.q, b), 0) << discard_first;
		spin_unlock_irq(d.q->queue_lock);
		EXPECT_EQ(blk_rq_sectors(a), 8u) << discard_first;
		blk_run_queue(d.q);
		d.complete_held();
		EXPECT_EQ(d.dispatched.size(), 2u) << discard_first;
		EXPECT_EQ(r[0].calls + r[1].calls, 2) << discard_first;
	}
}

// What a new request takes from its first bio's request word.
TEST_F(BlockBio, RequestFromBioTakesItsFlags)
{
	constexpr unsigned shown = REQ_WRITE | REQ_FAILFAST_MASK | REQ_DISCARD | REQ_SOFTBARRIER | REQ_HARDBARRIER |
				   REQ_RW_SYNC | REQ_RW_META | REQ_NOIDLE;
	static const struct {
		const char *what;
		unsigned long rw;
		unsigned flags;
	} cases[] = {
		{"plain read", 0, 0},
		{"write", 1, REQ_WRITE},
		{"fail-fast transport", 1UL << BIO_RW_FAILFAST_TRANSPORT, REQ_FAILFAST_TRANSPORT},
		{"read-ahead fails fast", 1UL << BIO_RW_AHEAD, REQ_FAILFAST_MASK},
		{"barrier", 1 | 1UL << BIO_RW_BARRIER, REQ_WRITE | REQ_HARDBARRIER},
		{"discard", 1 | 1UL << BIO_RW_DISCARD, REQ_WRITE | REQ_DISCARD},
		{"discard barrier", 1 | 1UL << BIO_RW_DISCARD | 1UL << BIO_RW_BARRIER,
		 REQ_WRITE | REQ_DISCARD | REQ_SOFTBARRIER},
		{"sync metadata", 1UL << BIO_RW_SYNCIO | 1UL << BIO_RW_META, REQ_RW_SYNC | REQ_RW_META},
		{"no idle", 1UL << BIO_RW_NOIDLE, REQ_NOIDLE},
	};
	sim_disk d(1000);
	for (auto &c : cases) {
		request rq;
		blk_rq_init(d.q, &rq);
		bio *b = seg_bio(d, {{0, 4096}});
		b->rw = c.rw | (unsigned long)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 5) << BIO_PRIO_SHIFT;
		b->sector = 40;
		b->completion_cpu = 2;
		init_request_from_bio(&rq, b);
		EXPECT_EQ(rq.cmd_flags & shown, c.flags) << c.what;
		EXPECT_EQ(rq.cmd_type, (unsigned)REQ_TYPE_FS) << c.what;
		EXPECT_EQ(rq.ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 5)) << c.what;
		EXPECT_EQ(blk_rq_pos(&rq), 40u) << c.what;
		EXPECT_EQ(rq.completion_cpu, 2) << c.what;
		EXPECT_EQ(blk_rq_bytes(&rq), 4096u) << c.what;
		bio_put(b);
	}
}

TEST_F(BlockBio, MapSgPadAndDrain)
{
	sim_disk d(1000);
	d.q->limits.bounce_pfn = ~0UL;
	make_contiguous(0, 2, 0x10);
	request rq;
	blk_rq_init(d.q, &rq);
	rq.cmd_type = REQ_TYPE_BLOCK_PC;
	bio *b = seg_bio(d, {{0, 4096}, {1, 4096}, {5, 1000}});
	blk_rq_bio_prep(d.q, &rq, b);
	sg_entry sg[8];
	memset(sg, 0, sizeof(sg));
	sg_mark_end(&sg[7]);
	EXPECT_EQ(blk_rq_map_sg(d.q, &rq, sg), 2);
	EXPECT_EQ(sg[0].length, 8192u);
	EXPECT_TRUE(sg_is_last(&sg[1]));
	// A table left by a one-entry mapping does not end the next one early.
	memset(sg, 0, sizeof(sg));
	sg_mark_end(&sg[0]);
	EXPECT_EQ(blk_rq_map_sg(d.q, &rq, sg), 2);
	EXPECT_FALSE(sg_is_last(&sg[0]));
	EXPECT_TRUE(sg_is_last(&sg[1]));
	// Pad: 3 for 9193 bytes with mask 3 (9192 is aligned).
	static const struct {
		unsigned last, pad;
	} pads[] = {{1000, 0}, {1001, 3}, {1003, 1}};
	for (auto &p : pads) {
		b->vecs[2].bv_len = p.last;
		rq.data_len = 8192 + p.last;
		rq.extra_len = 0;
		rq.cmd_flags |= REQ_COPY_USER;
		blk_queue_dma_pad(d.q, 3);
		memset(sg, 0, sizeof(sg));
		sg_mark_end(&sg[7]);
		blk_rq_map_sg(d.q, &rq, sg);
		EXPECT_EQ(rq.extra_len, p.pad) << p.last;
		EXPECT_EQ(sg[1].length, p.last + p.pad) << p.last;
	}
	// Drain: a zeroed extra entry for a write.
	char *drain = page_mem(100);
	memset(drain, 0x5a, 256);
	ASSERT_EQ(blk_queue_dma_drain(d.q, [](request *) { return 1; }, drain, 256), 0);
	rq.cmd_flags |= REQ_WRITE;
	rq.extra_len = 0;
	blk_queue_dma_pad(d.q, 0);
	memset(sg, 0, sizeof(sg));
	sg_mark_end(&sg[7]);
	EXPECT_EQ(blk_rq_map_sg(d.q, &rq, sg), 3);
	EXPECT_EQ(sg_page(&sg[2]), &pages[100]);
	EXPECT_EQ(sg[2].length, 256u);
	EXPECT_TRUE(sg_is_last(&sg[2]));
	EXPECT_FALSE(sg_is_last(&sg[1]));
	EXPECT_EQ(rq.extra_len, 256u);
	EXPECT_EQ(drain[0], 0);
	rq.bio = nullptr;
	bio_put(b);
}

// User buffers: aligned ones are mapped in place, misaligned ones copied
// (and the request marked so), vectors of length 0 refused; a read's data
// reaches the caller at unmapping.
TEST_F(BlockBio, UserMappingAndCopying)
{
	sim_disk d(100000);
	d.q->limits.max_hw_sectors = 2048;
	static const struct {
		const char *what;
		int offset;
		unsigned len;
		int ret;
		bool copied;
	} cases[] = {
		{"aligned", 0, 3 * 4096, 0, false},
		{"misaligned", 8, 4096, 0, true},
		{"empty vector", 0, 0, -EINVAL, false},
	};
	for (auto &c : cases) {
		request *rq = blk_get_request(d.q, READ, GFP_KERNEL);
		char *buf = page_mem(200) + c.offset;
		memset(page_mem(200), 0, 4 * 4096);
		sg_iovec iov = {buf, c.len};
		int ret = blk_rq_map_user_iov(d.q, rq, nullptr, &iov, 1, c.len, GFP_KERNEL);
		EXPECT_EQ(ret, c.ret) << c.what;
		if (ret) {
			blk_put_request(rq);
			continue;
		}
		EXPECT_EQ(blk_rq_bytes(rq), c.len) << c.what;
		EXPECT_EQ((rq->cmd_flags & REQ_COPY_USER) != 0, c.copied) << c.what;
		bio *first = rq->bio;
		EXPECT_EQ(bio_flagged(first, BIO_USER_MAPPED), !c.copied) << c.what;
		// The "device" fills the pages; completion; unmapping copies back.
		for (int i = 0; i < first->vec_count; i++)
			memset((char *)page_address(first->vecs[i].bv_page) + first->vecs[i].bv_offset, 0x5a,
			       first->vecs[i].bv_len);
		rq->cmd_type = REQ_TYPE_BLOCK_PC;
		blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
		EXPECT_EQ(blk_rq_unmap_user(first), 0);
		EXPECT_EQ(buf[0], 0x5a) << c.what;
		EXPECT_EQ(buf[c.len - 1], 0x5a) << c.what;
		EXPECT_EQ(buf[c.len], c.offset ? 0 : buf[c.len]) << c.what;
	}
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// Two vectors in one page share one bio vector: the second pin goes back at
// once, so unmapping (or failing part-way) leaves no page pinned.
TEST_F(BlockBio, UserMappingReleasesEveryPin)
{
	sim_disk d(100000);
	d.q->limits.max_hw_sectors = 2048;
	char *buf = page_mem(100);
	sg_iovec iov[] = {{buf, 512}, {buf + 512, 1024}, {buf + 4096, 4096}, {(void *)0x200000UL, 4096}};
	long before = user_page_pins;
	bio *b = bio_map_user_iov(d.q, nullptr, iov, 3, 1, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(b->vec_count, 2);
	EXPECT_EQ(b->size, 512u + 1024 + 4096);
	EXPECT_EQ(user_page_pins, before + 2);
	bio_unmap_user(b);
	EXPECT_EQ(user_page_pins, before);
	// The last vector cannot be pinned: everything pinned before goes back.
	b = bio_map_user_iov(d.q, nullptr, iov, 4, 1, GFP_KERNEL);
	ASSERT_TRUE(IS_ERR(b));
	EXPECT_EQ(PTR_ERR(b), -EFAULT);
	EXPECT_EQ(user_page_pins, before);
}

// A vector spanning some 2^32 pages neither wraps the page count into a
// small one nor lets the next vector's pages run past the array: it is more
// than a bio can hold.
TEST_F(BlockBio, UserVectorsTooLargeForABio)
{
	sim_disk d(100000);
	d.q->limits.max_hw_sectors = 2048;
	sg_iovec iov[] = {{page_mem(100), ((1UL << 32) - 5) * 4096}, {page_mem(200), 6 * 4096}};
	long before = user_page_pins;
	bio *b = bio_map_user_iov(d.q, nullptr, iov, 2, 0, GFP_KERNEL);
	ASSERT_TRUE(IS_ERR(b));
	EXPECT_EQ(PTR_ERR(b), -ENOMEM);
	EXPECT_EQ(user_page_pins, before);
	b = bio_copy_user_iov(d.q, nullptr, iov, 2, 0, GFP_KERNEL);
	ASSERT_TRUE(IS_ERR(b));
	EXPECT_EQ(PTR_ERR(b), -ENOMEM);
}

// A read through copied pages that the device leaves short hands the caller
// zeroes past what came, never what the pages held before.
TEST_F(BlockBio, ShortCopiedReadShowsNoOldPageContents)
{
	sim_disk d(100000);
	d.q->limits.max_hw_sectors = 2048;
	for (int i = 0; i < NPAGES; i++)
		memset(page_mem(i), 0xee, 4096);
	char *buf = page_mem(200) + 8;
	memset(page_mem(200), 0, 2 * 4096);
	request *rq = blk_get_request(d.q, READ, GFP_KERNEL);
	sg_iovec iov = {buf, 4096};
	ASSERT_EQ(blk_rq_map_user_iov(d.q, rq, nullptr, &iov, 1, 4096, GFP_KERNEL), 0);
	ASSERT_TRUE(rq->cmd_flags & REQ_COPY_USER);
	bio *first = rq->bio;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
	EXPECT_EQ(blk_rq_unmap_user(first), 0);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[4095], 0);
}

// One user buffer attached to a request in bios of at most 1 MiB: in place
// when aligned, through kernel pages otherwise (a read's data reaches the
// caller at unmapping), refused before anything is mapped when the length
// or address is wrong, undone whole when the request cannot take a piece.
TEST_F(BlockBio, UserBufferMappedInPieces)
{
	sim_disk d(100000);
	d.q->limits.max_hw_sectors = 4096;
	static const struct {
		const char *what;
		int offset;
		unsigned long len;
		bool null_addr;
		unsigned short max_segments;
		int ret;
		bool copied;
		unsigned sizes[3];
	} cases[] = {
		{"page-misaligned 1 MiB", 512, 1 << 20, false, 512, 0, false, {(1 << 20) - 4096, 4096}},
		{"address with bit 3", 8, 8192, false, 512, 0, true, {8192}},
		{"odd length", 0, 1000, false, 512, 0, true, {1000}},
		{"one page", 0, 4096, false, 512, 0, false, {4096}},
		{"zero length", 0, 0, false, 512, -EINVAL, false, {}},
		{"over max_hw_sectors", 0, 4097UL * 512, false, 512, -EINVAL, false, {}},
		{"no address", 0, 4096, true, 512, -EINVAL, false, {}},
		{"second piece refused", 512, 1 << 20, false, 256, -EINVAL, false, {}},
	};
	for (auto &c : cases) {
		d.q->limits.max_phys_segments = d.q->limits.max_hw_segments = c.max_segments;
		request *rq = blk_get_request(d.q, READ, GFP_KERNEL);
		rq->cmd_type = REQ_TYPE_BLOCK_PC;
		memset(page_mem(100), 0, 300 * 4096);
		char *buf = page_mem(100) + c.offset;
		int ret = blk_rq_map_user(d.q, rq, nullptr, c.null_addr ? nullptr : buf, c.len, GFP_KERNEL);
		EXPECT_EQ(ret, c.ret) << c.what;
		if (ret) {
			EXPECT_EQ(rq->bio, nullptr) << c.what;
			blk_put_request(rq);
			continue;
		}
		EXPECT_EQ(blk_rq_bytes(rq), c.len) << c.what;
		EXPECT_EQ((rq->cmd_flags & REQ_COPY_USER) != 0, c.copied) << c.what;
		int n = 0;
		for (bio *b = rq->bio; b; b = b->next, n++) {
			ASSERT_LT(n, 3) << c.what;
			EXPECT_EQ(b->size, c.sizes[n]) << c.what << " bio " << n;
			EXPECT_EQ(bio_flagged(b, BIO_USER_MAPPED), !c.copied) << c.what;
			EXPECT_EQ(bio_data_dir(b), READ) << c.what;
			for (int i = 0; i < b->vec_count; i++)
				memset((char *)page_address(b->vecs[i].bv_page) + b->vecs[i].bv_offset, 0x5a,
				       b->vecs[i].bv_len);
		}
		EXPECT_EQ(c.sizes[n], 0u) << c.what << ": bios missing";
		bio *first = rq->bio;
		blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
		EXPECT_EQ(blk_rq_unmap_user(first), 0) << c.what;
		EXPECT_EQ(buf[0], 0x5a) << c.what;
		EXPECT_EQ(buf[c.len - 1], 0x5a) << c.what;
		EXPECT_EQ(buf[c.len], 0) << c.what;
	}
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// A write through a caller's reserved pages: the user's data lands in them
// from the description's offset; a null-mapped read copies nothing back.
TEST_F(BlockBio, UserBufferThroughReservedPages)
{
	sim_disk d(100000);
	d.q->limits.max_hw_sectors = 4096;
	page *reserve[2] = {&pages[300], &pages[302]};
	rq_map_data md = {reserve, 1, 2, 4096, 0};
	memset(page_mem(300), 0, 4 * 4096);
	char *ubuf = page_mem(100);
	for (int i = 0; i < 3 * 4096; i++)
		ubuf[i] = (char)(i / 4096 + 1);
	request *rq = blk_get_request(d.q, WRITE, GFP_KERNEL);
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	ASSERT_EQ(blk_rq_map_user(d.q, rq, &md, ubuf, 3 * 4096, GFP_KERNEL), 0);
	EXPECT_TRUE(rq->cmd_flags & REQ_COPY_USER);
	EXPECT_EQ(bio_data_dir(rq->bio), WRITE);
	// Reserve page 0 of entry 0 is skipped by the offset; the rest in order.
	EXPECT_EQ(page_mem(300)[0], 0);
	EXPECT_EQ(page_mem(301)[0], 1);
	EXPECT_EQ(page_mem(302)[0], 2);
	EXPECT_EQ(page_mem(303)[4095], 3);
	EXPECT_EQ(md.offset, 4u * 4096);
	bio *first = rq->bio;
	blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
	EXPECT_EQ(blk_rq_unmap_user(first), 0);
	EXPECT_EQ(page_mem(301)[0], 1) << "reserved pages stay the caller's";

	// More than the reserve holds.
	md.offset = 0;
	rq = blk_get_request(d.q, WRITE, GFP_KERNEL);
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	EXPECT_EQ(blk_rq_map_user(d.q, rq, &md, ubuf, 5 * 4096, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(rq->bio, nullptr);
	blk_put_request(rq);

	md.offset = 0;
	md.null_mapped = 1;
	memset(ubuf, 0, 4096);
	rq = blk_get_request(d.q, READ, GFP_KERNEL);
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	ASSERT_EQ(blk_rq_map_user(d.q, rq, &md, nullptr, 4096, GFP_KERNEL), 0);
	EXPECT_TRUE(bio_flagged(rq->bio, BIO_NULL_MAPPED));
	first = rq->bio;
	blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
	EXPECT_EQ(blk_rq_unmap_user(first), 0);
	EXPECT_EQ(ubuf[0], 0);

	// An aligned vector goes through the reserve too, never in place.
	md = {reserve, 1, 2, 0, 0};
	memset(page_mem(300), 0, 4096);
	sg_iovec iov = {ubuf + 4096, 4096};
	rq = blk_get_request(d.q, WRITE, GFP_KERNEL);
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	ASSERT_EQ(blk_rq_map_user_iov(d.q, rq, &md, &iov, 1, 4096, GFP_KERNEL), 0);
	EXPECT_TRUE(rq->cmd_flags & REQ_COPY_USER);
	EXPECT_EQ(rq->bio->vecs[0].bv_page, &pages[300]);
	EXPECT_EQ(page_mem(300)[0], 2);
	first = rq->bio;
	blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
	EXPECT_EQ(blk_rq_unmap_user(first), 0);

	// A read whose description asks for the caller's data to go out
	// first fills the reserve from the user's buffer; a plain read not.
	for (int from_user : {0, 1}) {
		md = {reserve, 1, 2, 0, 0, from_user};
		memset(page_mem(300), 0, 4096);
		memset(ubuf + 4096, 2, 4096);
		rq = blk_get_request(d.q, READ, GFP_KERNEL);
		rq->cmd_type = REQ_TYPE_BLOCK_PC;
		ASSERT_EQ(blk_rq_map_user_iov(d.q, rq, &md, &iov, 1, 4096, GFP_KERNEL), 0);
		EXPECT_EQ(bio_data_dir(rq->bio), READ);
		EXPECT_EQ(page_mem(300)[0], from_user ? 2 : 0) << from_user;
		first = rq->bio;
		blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
		EXPECT_EQ(blk_rq_unmap_user(first), 0);
	}
}

// A driver's request from a bio chain, unqueued; a stacking driver's clone
// of it shares the pages, never merges, and is taken apart again.
TEST_F(BlockBio, MadeAndClonedRequests)
{
	sim_disk d(100000);
	bio_result r1, r2;
	bio *b1 = make_bio(d, 64, 8192, 0, 10, &r1);
	bio *b2 = make_bio(d, 80, 4096, 0, 12, &r2);
	b1->next = b2;
	request *rq = blk_make_request(d.q, b1, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(rq));
	EXPECT_EQ(rq->bio, b1);
	EXPECT_EQ(rq->bio_tail, b2);
	EXPECT_EQ(blk_rq_bytes(rq), 12288u);
	EXPECT_TRUE(list_empty(&rq->queue_link));
	rq->sector = 64;
	rq->ioprio = 3;
	rq->extra_len = 4;

	request clone;
	ASSERT_EQ(blk_rq_prep_clone(&clone, rq, nullptr, GFP_KERNEL, nullptr, nullptr), 0);
	EXPECT_EQ(clone.q, nullptr);
	EXPECT_TRUE(clone.cmd_flags & REQ_NOMERGE);
	EXPECT_EQ(clone.cmd_flags & REQ_WRITE, 0u);
	EXPECT_EQ(clone.sector, 64u);
	EXPECT_EQ(clone.ioprio, 3);
	EXPECT_EQ(clone.extra_len, 4u);
	EXPECT_EQ(clone.data_len, 12288u);
	ASSERT_NE(clone.bio, nullptr);
	EXPECT_NE(clone.bio, b1);
	EXPECT_EQ(clone.bio->vecs[0].bv_page, b1->vecs[0].bv_page);
	EXPECT_EQ(clone.bio->next->size, 4096u);
	EXPECT_EQ(clone.bio->next, clone.bio_tail);
	blk_rq_unprep_clone(&clone);
	EXPECT_EQ(clone.bio, nullptr);

	// A constructor refusing the second clone leaves nothing behind.
	static int calls;
	calls = 0;
	auto refuse_second = [](bio *, bio *, void *) { return ++calls == 2 ? -ENOMEM : 0; };
	EXPECT_EQ(blk_rq_prep_clone(&clone, rq, nullptr, GFP_KERNEL, refuse_second, nullptr), -ENOMEM);
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(clone.bio, nullptr);

	// A chain the queue's limits refuse: the request is released without
	// its bios, and the chain is the caller's again as it was.
	d.q->limits.max_sectors = 8;
	bio *c1 = make_bio(d, 64, 4096, 0, 10, &r1);
	c1->next = make_bio(d, 72, 4096, 0, 11, &r2);
	bio *c2 = c1->next;
	c2->next = make_bio(d, 80, 4096, 0, 12, &r2);
	bio *c3 = c2->next;
	host_log_take();
	request *bad = blk_make_request(d.q, c1, GFP_KERNEL);
	EXPECT_EQ(PTR_ERR(bad), -EINVAL);
	EXPECT_EQ(host_log_take().find("<warning>"), std::string::npos);
	EXPECT_EQ(c1->next, c2);
	EXPECT_EQ(c2->next, c3);
	EXPECT_FALSE(r1.done);
	bio_put(c3);
	bio_put(c1);
	bio_put(c2);
	rq->bio = nullptr;
	blk_put_request(rq);
	bio_put(b1);
	bio_put(b2);
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// A cloned request is checked against the lower queue's limits before it
// is queued there: too many sectors or segments are refused with nothing
// queued; a large hardware limit is a limit, not a wrapped one.
TEST_F(BlockBio, ClonedRequestLimits)
{
	sim_disk d(100000);
	d.mode = sim_disk::HOLD;
	d.q->limits.bounce_pfn = ~0UL;
	static const struct {
		const char *what;
		unsigned max_sectors, max_hw_sectors;
		unsigned short max_segments;
		int ret;
		const char *msg;
		bool hw_only;	/* the limit is on the hardware's segments alone */
	} cases[] = {
		{"fits", 1024, 1024, 128, 0, nullptr},
		{"hardware limit of 4 GiB", 1024, 1u << 23, 128, 0, nullptr},
		{"hardware limit past 4 GiB", 1024, 3u << 23, 128, 0, nullptr},
		{"too many sectors", 8, 1024, 128, -EIO, "blk_rq_check_limits: over max size limit.\n"},
		{"too many bytes", 1024, 8, 128, -EIO, "blk_rq_check_limits: over max size limit.\n"},
		{"too many segments", 1024, 1024, 1, -EIO, "blk_rq_check_limits: over max segments limit.\n"},
		{"too many hardware segments", 1024, 1024, 1, -EIO, "blk_rq_check_limits: over max segments limit.\n",
		 true},
	};
	for (auto &c : cases) {
		bio_result r;
		d.q->limits.max_sectors = d.q->limits.max_hw_sectors = 1024;
		d.q->limits.max_phys_segments = d.q->limits.max_hw_segments = 128;
		bio *b = make_bio(d, 64, 8192, 0, 20, &r);	/* two pages apart: two segments */
		request rq;
		blk_rq_init(nullptr, &rq);
		rq.cmd_type = REQ_TYPE_FS;
		blk_rq_bio_prep(d.q, &rq, b);
		rq.q = d.q;
		rq.sector = 64;
		d.q->limits.max_sectors = c.max_sectors;
		d.q->limits.max_hw_sectors = c.max_hw_sectors;
		d.q->limits.max_hw_segments = c.max_segments;
		if (!c.hw_only)
			d.q->limits.max_phys_segments = c.max_segments;
		host_log_take();
		EXPECT_EQ(blk_insert_cloned_request(d.q, &rq), c.ret) << c.what;
		std::string log = host_log_take();
		if (c.msg) {
			EXPECT_NE(log.find(c.msg), std::string::npos) << c.what << ": " << log;
		}
		EXPECT_EQ(d.held.size(), c.ret ? 0u : 1u) << c.what;
		if (!c.ret) {
			d.held.clear();
			blk_end_request_all(&rq, 0);
			EXPECT_EQ(r.error, 0) << c.what;
		} else {
			rq.bio = nullptr;
			bio_put(b);
		}
	}
}
