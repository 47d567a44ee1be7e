// Queue limits: the defaults, the clamped setters drivers call, stacking
// of limits for devices built on other devices, bounce and DMA settings.
#include "vorix/blkdev.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/gcd.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "asm/page.h"
#include "block/blk.h"

// Fills in the limits that request building and merging must respect, and combines them when one
// block device sits on top of another. blk_queue_make_request resets a queue to the defaults, so a
// driver calls it first and the individual setters afterwards. Several setters raise values that
// are too small instead of returning an error. A stacking driver then folds each lower device into
// its own limits through blk_stack_limits, which keeps the stricter value of each size limit and
// records whether the block layouts line up.
unsigned long blk_max_low_pfn, blk_max_pfn;
EXPORT_SYMBOL(blk_max_low_pfn);
EXPORT_SYMBOL(blk_max_pfn);

void blk_queue_prep_rq(blkdev_queue *q, prep_rq_fn_t *pfn) { q->prep_rq_fn = pfn; }
void blk_queue_merge_bvec(blkdev_queue *q, merge_bvec_fn_t *mbfn) { q->merge_bvec_fn = mbfn; }
void blk_queue_softirq_done(blkdev_queue *q, softirq_done_fn_t *fn) { q->softirq_done_fn = fn; }
void blk_queue_rq_timeout(blkdev_queue *q, unsigned int timeout) { WRITE_ONCE(q->rq_timeout, timeout); }
void blk_queue_rq_timed_out(blkdev_queue *q, rq_timed_out_fn_t *fn) { q->rq_timed_out_fn = fn; }
void blk_queue_lld_busy(blkdev_queue *q, lld_busy_fn_t *fn) { q->lld_busy_fn = fn; }

void blk_set_default_limits(queue_limits *lim)
{
	lim->max_phys_segments = MAX_PHYS_SEGMENTS;
	lim->max_hw_segments = MAX_HW_SEGMENTS;
	lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim->max_segment_size = MAX_SEGMENT_SIZE;
	lim->max_sectors = BLK_DEF_MAX_SECTORS;
	// The largest value that stays positive when __generic_make_request casts this limit to int
	// for its size check.
	lim->max_hw_sectors = 2147483647;
	lim->max_discard_sectors = SAFE_MAX_SECTORS;
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
	lim->bounce_pfn = (unsigned long)(BLK_BOUNCE_ANY >> PAGE_SHIFT);
	lim->alignment_offset = 0;
	lim->io_opt = 0;
	lim->misaligned = 0;
	lim->cluster = 1;
}

// A queue being set up takes no request yet: its request limit needs no
// lock, which the analysis cannot know.
static void blk_queue_init_nr_requests(blkdev_queue *q) __no_lock_analysis
{
	q->nr_requests = BLKDEV_MAX_RQ;
	blk_queue_congestion_threshold(q);
}

// Overwrites the whole limits structure as well as the DMA alignment, so values set through the
// other setters before this call are lost.
void blk_queue_make_request(blkdev_queue *q, make_request_fn_t *mfn)
{
	q->make_request_fn = mfn;
	blk_queue_dma_alignment(q, 511);
	blk_queue_init_nr_requests(q);
	q->nr_batching = BLK_BATCH_REQ;
	q->unplug_thresh = 4;
	q->unplug_delay = msecs_to_jiffies(3);
	if (q->unplug_delay == 0)
		q->unplug_delay = 1;
	q->unplug_timer.function = blk_unplug_timeout;
	q->unplug_timer.data = (unsigned long)q;
	blk_set_default_limits(&q->limits);
	// Must follow the defaults, which would otherwise replace the conservative sector limit; the
	// bounce limit below depends on the same order.
	blk_queue_max_sectors(q, SAFE_MAX_SECTORS);
	// A lock the driver installed beforehand is kept; otherwise the queue uses its embedded one.
	if (!q->queue_lock)
		q->queue_lock = &q->__queue_lock;
	blk_queue_bounce_limit(q, BLK_BOUNCE_HIGH);
}

void blk_queue_bounce_limit(blkdev_queue *q, u64 dma_mask)
{
	unsigned long b_pfn = dma_mask >> PAGE_SHIFT;
	q->bounce_gfp = GFP_NOIO;
	q->limits.bounce_pfn = blk_max_low_pfn;
	// Masks that cover the first 4 GiB need no bouncing here.
	if (b_pfn < 0xfffffUL) {
		init_emergency_isa_pool();
		q->bounce_gfp = GFP_NOIO | __GFP_DMA;
		// With 4 KiB pages, a 24-bit mask of 0xffffff gives frame 0xfff, so pages above the first
		// 16 MiB are bounced.
		q->limits.bounce_pfn = b_pfn;
	}
}

void blk_queue_max_sectors(blkdev_queue *q, unsigned int max_sectors)
{
	// Counted in sectors: the byte count of a large limit would wrap.
	if (max_sectors < (PAGE_SIZE >> 9)) {
		// With 4 KiB pages the minimum is 1 << 3 = 8 sectors, enough for one full page.
		max_sectors = 1 << (PAGE_SHIFT - 9);
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_sectors", max_sectors);
	}
	if (BLK_DEF_MAX_SECTORS > max_sectors) {
		q->limits.max_hw_sectors = q->limits.max_sectors = max_sectors;
	} else {
		// The hardware limit keeps the driver's full value, while the limit for ordinary requests
		// is capped at the default.
		q->limits.max_sectors = BLK_DEF_MAX_SECTORS;
		q->limits.max_hw_sectors = max_sectors;
	}
}

void blk_queue_max_hw_sectors(blkdev_queue *q, unsigned int max_sectors)
{
	// Leaves max_sectors alone; the floor keeps the hardware limit from falling below the default
	// cap used for max_sectors.
	q->limits.max_hw_sectors = max_sectors < BLK_DEF_MAX_SECTORS ? BLK_DEF_MAX_SECTORS : max_sectors;
}

void blk_queue_max_discard_sectors(blkdev_queue *q, unsigned int max_discard_sectors)
{
	q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_phys_segments(blkdev_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_phys_segments", max_segments);
	}
	q->limits.max_phys_segments = max_segments;
}

void blk_queue_max_hw_segments(blkdev_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_hw_segments", max_segments);
	}
	q->limits.max_hw_segments = max_segments;
}

void blk_queue_max_segment_size(blkdev_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", max_size);
	}
	q->limits.max_segment_size = max_size;
}

void blk_queue_segment_boundary(blkdev_queue *q, unsigned long mask)
{
	// A boundary inside a page would force single pages to be split, so the mask covers at least
	// one page.
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
	}
	q->limits.seg_boundary_mask = mask;
}

void blk_queue_logical_block_size(blkdev_queue *q, unsigned short size)
{
	// Keeps logical <= physical <= io_min by pushing increases upwards: from the 512-byte
	// defaults, a size of 4096 raises all three to 4096.
	q->limits.logical_block_size = size;
	if (q->limits.physical_block_size < size)
		q->limits.physical_block_size = size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(blkdev_queue *q, unsigned short size)
{
	q->limits.physical_block_size = size;
	if (q->limits.physical_block_size < q->limits.logical_block_size)
		q->limits.physical_block_size = q->limits.logical_block_size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_alignment_offset(blkdev_queue *q, unsigned int offset)
{
	// The mask needs a power-of-two physical block size that is already set: offset 3584 survives
	// with 4096-byte blocks but becomes 0 with 512-byte ones.
	q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
	q->limits.misaligned = 0;
}

void blk_limits_io_min(queue_limits *limits, unsigned int min)
{
	limits->io_min = min;
	if (limits->io_min < limits->logical_block_size)
		limits->io_min = limits->logical_block_size;
	if (limits->io_min < limits->physical_block_size)
		limits->io_min = limits->physical_block_size;
}

void blk_queue_io_min(blkdev_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }
void blk_limits_io_opt(queue_limits *limits, unsigned int opt) { limits->io_opt = opt; }
void blk_queue_io_opt(blkdev_queue *q, unsigned int opt) { blk_limits_io_opt(&q->limits, opt); }

void blk_queue_dma_alignment(blkdev_queue *q, int mask) { q->dma_alignment = mask; }

void blk_queue_update_dma_alignment(blkdev_queue *q, int mask)
{
	BUG_ON(mask > (int)PAGE_SIZE);
	// Only ever tightens the alignment, unlike blk_queue_dma_alignment, which replaces it.
	if (mask > (int)q->dma_alignment)
		q->dma_alignment = mask;
}

void blk_queue_dma_pad(blkdev_queue *q, unsigned int mask) { q->dma_pad_mask = mask; }

void blk_queue_update_dma_pad(blkdev_queue *q, unsigned int mask)
{
	if (mask > q->dma_pad_mask)
		q->dma_pad_mask = mask;
}

int blk_queue_dma_drain(blkdev_queue *q, dma_drain_needed_fn_t *dma_drain_needed, void *buf, unsigned int size)
{
	// One segment is given up below, and at least one must remain for data. Each successful call
	// takes another segment, and only the pointer to the buffer is stored.
	if (q->limits.max_hw_segments < 2 || q->limits.max_phys_segments < 2)
		return -EINVAL;
	// The reserved segment carries the drain buffer.
	blk_queue_max_hw_segments(q, q->limits.max_hw_segments - 1);
	blk_queue_max_phys_segments(q, q->limits.max_phys_segments - 1);
	q->dma_drain_needed = dma_drain_needed;
	q->dma_drain_buffer = buf;
	q->dma_drain_size = size;
	return 0;
}

// Zero counts as "no limit given", so it never wins over a real limit.
static unsigned long min_not_zero(unsigned long x, unsigned long y)
{
	if (!x)
		return y;
	if (!y)
		return x;
	return x < y ? x : y;
}

static unsigned long lcm_or_other(unsigned long a, unsigned long b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return lcm(a, b);
}

// Folds b into t, with offset in bytes. Even when it returns -1, t has been updated. A misaligned
// flag inherited from b is recorded in t but does not by itself cause -1.
int blk_stack_limits(queue_limits *t, queue_limits *b, sector_t offset)
{
	int ret = 0;
	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	t->bounce_pfn = min_not_zero(t->bounce_pfn, b->bounce_pfn);
	t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
	t->max_phys_segments = min_not_zero(t->max_phys_segments, b->max_phys_segments);
	t->max_hw_segments = min_not_zero(t->max_hw_segments, b->max_hw_segments);
	t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
	t->misaligned |= b->misaligned;

	unsigned long g = max_t(unsigned long, b->physical_block_size, b->io_min);
	// Distance from offset to the next aligned position of the lower device; g must be a power of
	// two. With g 4096 and offset 32256 (sector 63), a lower alignment of 0 gives 512, and one of
	// 3584 gives 0.
	unsigned long alignment = (g + b->alignment_offset - (offset & (g - 1))) & (g - 1);
	if (t->alignment_offset != alignment) {
		// Uses t's sizes before they are merged below. If top is 4096 and bottom 4096 + 512, then
		// 4608 & 4095 leaves 512 and the pair is misaligned; with top 512 nothing is left over.
		unsigned long top = max_t(unsigned long, t->physical_block_size, t->io_min) + t->alignment_offset;
		unsigned long bottom = g + alignment;
		unsigned long hi = max_t(unsigned long, top, bottom), lo = min_t(unsigned long, top, bottom);
		if (hi & (lo - 1)) {
			t->misaligned = 1;
			ret = -1;
		}
	}
	t->logical_block_size = max_t(unsigned short, t->logical_block_size, b->logical_block_size);
	t->physical_block_size = max_t(unsigned int, t->physical_block_size, b->physical_block_size);
	t->io_min = max_t(unsigned int, t->io_min, b->io_min);
	// The optimal size has to suit both devices: 64 KiB and 96 KiB combine to 192 KiB.
	t->io_opt = lcm_or_other(t->io_opt, b->io_opt);
	t->cluster &= b->cluster;

	if (t->physical_block_size & (t->logical_block_size - 1)) {
		t->physical_block_size = t->logical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	// For example, io_min 6144 over 4096-byte physical blocks leaves 2048, so it falls back to
	// 4096.
	if (t->io_min & (t->physical_block_size - 1)) {
		t->io_min = t->physical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	// Unlike io_min, an optimal size that does not fit is dropped to 0, meaning no hint.
	if (t->io_opt & (t->physical_block_size - 1)) {
		t->io_opt = 0;
		t->misaligned = 1;
		ret = -1;
	}
	t->alignment_offset = lcm_or_other(t->alignment_offset, alignment) &
			      (max_t(unsigned long, t->physical_block_size, t->io_min) - 1);
	// An offset of 512 is fine with 512-byte logical blocks, but with 4096-byte ones no logical
	// block could start there.
	if (t->alignment_offset & (t->logical_block_size - 1)) {
		t->misaligned = 1;
		ret = -1;
	}
	t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
	return ret;
}

int bdev_stack_limits(queue_limits *t, bdev *bd, sector_t start)
{
	blkdev_queue *bq = bdev_get_queue(bd);
	// Turns a partition-relative start into a whole-disk sector, because the queue's limits
	// describe the whole disk. Start 0 in a partition at sector 63 is passed on as byte 32256.
	start += bd->bd_part ? bd->bd_part->start_sect : 0;
	return blk_stack_limits(t, &bq->limits, start << 9);
}

// The result is dropped, but t's misaligned flag still records a mismatch.
void blk_queue_stack_limits(blkdev_queue *t, blkdev_queue *b) { blk_stack_limits(&t->limits, &b->limits, 0); }

int blk_settings_init(void)
{
	// blk_queue_bounce_limit copies this value when called, so a queue configured before this
	// initcall would keep the initial zero.
	blk_max_low_pfn = max_low_pfn - 1;
	blk_max_pfn = max_pfn - 1;
	return 0;
}
subsys_initcall(blk_settings_init);
