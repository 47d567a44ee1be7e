// Buffer heads on a RAM disk: block sizes refused and accepted, where a
// block lands in the device's cache, a dirty buffer written and read back
// after the cache is dropped, the per-processor lookup cache keeping the
// last eight buffers, and busy buffers kept on their page.
#include "vorix/blkdev.h"
#include "vorix/buffer_head.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/err.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "ktest_buffer.h"
#include "vorix/kthread.h"
#include "vorix/jiffies.h"
#include "vorix/mm_types.h"
#include "vorix/mpage.h"
#include "vorix/writeback.h"
#include "vorix/pagemap.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/kobject.h"
#include "vorix/delay.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/swap.h"
#include "vorix/uio.h"
#include "vorix/workqueue.h"
#include "ktest_log.h"
#include "ktest_mm.h"

// Whether the log written since position from begins with text: a
// warning's stack trace follows it.
static bool log_starts_with(unsigned from, const char *text)
{
	unsigned n = (unsigned)strlen(text);
	if (log_end - from < n)
		return false;
	for (unsigned i = 0; i < n; i++)
		if (log_buf[(from + i) & ((unsigned)log_buf_len - 1)] != text[i])
			return false;
	return true;
}

KTEST_THREADED(buffer_heads_on_a_ram_disk)
{
	bdev *bd = open_by_devnum(MKDEV(1, 2), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	static const struct {
		int size, want;
	} sizes[] = {{3000, -EINVAL}, {256, -EINVAL}, {8192, -EINVAL}, {1024, 0}};
	for (const auto &s : sizes)
		KEXPECT(set_blocksize(bd, s.size) == s.want);
	KEXPECT(bd->bd_block_size == 1024);
	KEXPECT(__getblk(bd, 0, 768) == nullptr);

	// Block 5 of 1024 bytes: page 1, the second buffer of its ring.
	buffer_head *bh = __getblk(bd, 5, 1024);
	KEXPECT(bh && bh->b_page->index == 1 && page_buffers(bh->b_page)->b_next_in_page == bh);
	KEXPECT(bh && buffer_mapped(bh) && bh->b_blocknr == 5 && bh->b_size == 1024);
	brelse(bh);

	// Written, dropped from the cache, read back from the disk.
	bh = __getblk(bd, 7, 1024);
	lock_buffer(bh);
	memset(bh->b_data, 0x5a, 1024);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	mark_buffer_dirty(bh);
	KEXPECT(buffer_dirty(bh));
	lock_page(bh->b_page);
	KEXPECT(!try_to_free_buffers(bh->b_page));
	unlock_page(bh->b_page);
	KEXPECT(sync_dirty_buffer(bh) == 0);
	KEXPECT(!buffer_dirty(bh));
	KEXPECT(sync_dirty_buffer(bh) == 0);
	brelse(bh);
	// The page stays dirty until write-back finds its buffers clean.
	KEXPECT(sync_blockdev(bd) == 0);
	invalidate_bh_lrus();
	invalidate_bdev(bd);
	KEXPECT(__find_get_block(bd, 7, 1024) == nullptr);
	bh = __bread(bd, 7, 1024);
	KEXPECT(bh && buffer_uptodate(bh));
	bool same = bh;
	for (int i = 0; bh && i < 1024; i++)
		same &= (unsigned char)bh->b_data[i] == 0x5a;
	KEXPECT(same);
	brelse(bh);

	// Nine lookups in turn: the first falls out of the lookup cache.
	invalidate_bh_lrus();
	buffer_head *first = __bread(bd, 100, 1024);
	brelse(first);
	KEXPECT(atomic_read(&first->b_count) == 1);
	buffer_head *oldest = nullptr;
	for (int i = 1; i <= 8; i++) {
		buffer_head *b = __bread(bd, 100 + 8 * i, 1024);
		if (i == 1)
			oldest = b;
		brelse(b);
	}
	KEXPECT(atomic_read(&first->b_count) == 0);
	// One release too many is reported as an error and changes nothing.
	unsigned log_from = log_end;
	__brelse(first);
	KEXPECT(atomic_read(&first->b_count) == 0);
	KEXPECT(log_starts_with(log_from, "<3>VFS: brelse: Trying to free free buffer\n"));
	buffer_head *again = __find_get_block(bd, 164, 1024);
	KEXPECT(again && atomic_read(&again->b_count) == 2);
	brelse(again);
	// A look-up that misses the cache by size alone finds a cached buffer
	// on its page: it moves to the front and pushes no other one out.
	buffer_head *moved = __find_get_block(bd, 132, 512);
	KEXPECT(moved && moved->b_blocknr == 132 && atomic_read(&moved->b_count) == 2);
	brelse(moved);
	KEXPECT(oldest && atomic_read(&oldest->b_count) == 1);

	// The same block of another disk is another buffer, also while both
	// sit in the lookup cache.
	bdev *other = open_by_devnum(MKDEV(1, 3), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(other));
	if (!IS_ERR(other)) {
		KEXPECT(set_blocksize(other, 1024) == 0);
		buffer_head *mine = __bread(bd, 100, 1024), *theirs = __bread(other, 100, 1024);
		KEXPECT(mine && theirs && mine != theirs && theirs->b_bdev == other);
		buffer_head *a = __find_get_block(bd, 100, 1024), *b = __find_get_block(other, 100, 1024);
		KEXPECT(a == mine && b == theirs);
		brelse(a);
		brelse(b);
		brelse(mine);
		brelse(theirs);
		invalidate_bh_lrus();
		KEXPECT(blkdev_put(other, FMODE_READ | FMODE_WRITE) == 0);
	}
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

// A read may use a page that is not up to date when the buffers under its
// range are; a read of the whole page never does.
// The cache's block size follows the device size: the largest power of
// two from the logical block size up to a page that divides it (a page
// for no size at all).
KTEST_THREADED(bdev_block_size_follows_the_size)
{
	bdev *bd = open_by_devnum(MKDEV(1, 4), FMODE_READ);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(bdev_logical_block_size(bd) == 512);
	static const struct {
		loff_t size;
		unsigned want;
	} sizes[] = {{0, 4096}, {7 * 512, 512}, {6 * 512, 1024}, {12 * 512, 2048}, {3 * 4096, 4096}, {1L << 40, 4096}};
	mutex_lock(&bd->bd_mutex);
	loff_t saved = i_size_read(bd->bd_inode);
	for (const auto &s : sizes) {
		bd_set_size(bd, s.size);
		KEXPECT(i_size_read(bd->bd_inode) == s.size);
		KEXPECT(bd->bd_block_size == s.want && (1U << bd->bd_inode->i_blkbits) == s.want);
	}
	bd_set_size(bd, saved);
	mutex_unlock(&bd->bd_mutex);
	KEXPECT(blkdev_put(bd, FMODE_READ) == 0);
}

KTEST_THREADED(block_partially_uptodate_ranges)
{
	bdev *bd = open_by_devnum(MKDEV(1, 2), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, 1024) == 0);
	// Blocks 8-11 share page 2; 9 and 10 are made up to date.
	buffer_head *bh[4];
	for (int i = 0; i < 4; i++)
		bh[i] = __getblk(bd, 8 + i, 1024);
	KEXPECT(bh[0] && bh[3] && bh[0]->b_page == bh[3]->b_page && !buffer_uptodate(bh[0]));
	if (!bh[0] || !bh[3] || buffer_uptodate(bh[0]))
		return;
	set_buffer_uptodate(bh[1]);
	set_buffer_uptodate(bh[2]);
	static const struct {
		unsigned long from, count;
		int want;
	} reads[] = {
		{1024, 1024, 1}, {1024, 2048, 1}, {2000, 10, 1}, {3071, 1, 1},
		{1024, 3072, 0}, {0, 100, 0},	 {3072, 1, 0},	 {0, 4096, 0},
	};
	for (const auto &r : reads) {
		read_descriptor_t desc = {};
		desc.count = r.count;
		KEXPECT(block_is_partially_uptodate(bh[0]->b_page, &desc, r.from) == r.want);
	}
	// Even with every buffer up to date, the whole page is a full read.
	set_buffer_uptodate(bh[0]);
	set_buffer_uptodate(bh[3]);
	read_descriptor_t whole = {};
	whole.count = 4096;
	KEXPECT(block_is_partially_uptodate(bh[0]->b_page, &whole, 0) == 0);
	for (int i = 0; i < 4; i++)
		brelse(bh[i]);
	page *bare = alloc_page(GFP_KERNEL);
	KEXPECT(bare && block_is_partially_uptodate(bare, &whole, 1024) == 0);
	if (bare)
		__free_page(bare);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

// Freezing a device with nothing mounted nests and needs as many thaws.
KTEST_THREADED(bdev_freeze_nesting)
{
	bdev *bd = open_by_devnum(MKDEV(1, 3), FMODE_READ);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(thaw_bdev(bd, nullptr) == 0);
	KEXPECT(freeze_bdev(bd) == nullptr);
	KEXPECT(freeze_bdev(bd) == nullptr);
	KEXPECT(bd->bd_freeze_count == 2);
	KEXPECT(thaw_bdev(bd, nullptr) == 0 && bd->bd_freeze_count == 1);
	KEXPECT(thaw_bdev(bd, nullptr) == 0 && bd->bd_freeze_count == 0);
	KEXPECT(thaw_bdev(bd, nullptr) == 0 && bd->bd_freeze_count == 0);
	KEXPECT(blkdev_put(bd, FMODE_READ) == 0);
}

namespace {
// The device's own block mapping, as a file system's callback would give.
int dev_get_block(inode *ino, sector_t iblock, buffer_head *bh, int)
{
	bdev *bd = I_BDEV(ino);
	if (iblock >= (sector_t)(i_size_read(ino) >> ino->i_blkbits))
		return -EIO;
	map_bh(bh, bd, iblock);
	bh->b_size = 1UL << ino->i_blkbits;
	return 0;
}

// A mapping that maps any block, the end of the device not looked at.
int any_get_block(inode *ino, sector_t iblock, buffer_head *bh, int)
{
	map_bh(bh, I_BDEV(ino), iblock);
	bh->b_size = 1UL << ino->i_blkbits;
	return 0;
}

// A mapping with nothing mapped: every block is a hole.
int hole_get_block(inode *, sector_t, buffer_head *, int) { return 0; }

bool block_is(bdev *bd, sector_t block, unsigned char v)
{
	buffer_head *bh = __bread(bd, block, 4096);
	bool same = bh;
	for (int i = 0; bh && i < 4096; i++)
		same &= (unsigned char)bh->b_data[i] == v;
	brelse(bh);
	return same;
}
} // namespace

// Whole pages without buffer heads: a page read in one bio, a page
// written in one bio, and a page past the end handed back to the caller.
KTEST_THREADED(mpage_reads_and_writes_pages)
{
	bdev *bd = open_by_devnum(MKDEV(1, 4), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	address_space *mapping = bd->bd_inode->i_mapping;
	KEXPECT(bd->bd_inode->i_blkbits == 12);
	buffer_head *bh = __getblk(bd, 10, 4096);
	lock_buffer(bh);
	memset(bh->b_data, 0x3c, 4096);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	mark_buffer_dirty(bh);
	brelse(bh);
	KEXPECT(sync_blockdev(bd) == 0);
	invalidate_bh_lrus();
	invalidate_bdev(bd);

	page *pg = find_or_create_page(mapping, 10, GFP_KERNEL);
	KEXPECT(pg && !page_has_buffers(pg) && !PageUptodate(pg));
	KEXPECT(mpage_readpage(pg, dev_get_block) == 0);
	wait_on_page_locked(pg);
	KEXPECT(PageUptodate(pg) && !page_has_buffers(pg));
	KEXPECT(((unsigned char *)page_address(pg))[4095] == 0x3c);
	page_cache_release(pg);

	pg = find_or_create_page(mapping, 12, GFP_KERNEL);
	memset(page_address(pg), 0xa7, PAGE_SIZE);
	SetPageUptodate(pg);
	writeback_control wbc;
	memset(&wbc, 0, sizeof(wbc));
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	KEXPECT(mpage_writepage(pg, dev_get_block, &wbc) == 0);
	wait_on_page_writeback(pg);
	KEXPECT(!PageError(pg));
	page_cache_release(pg);
	invalidate_bdev(bd);
	KEXPECT(block_is(bd, 12, 0xa7));

	// A page of holes is zeroed and up to date without any I/O.
	pg = find_or_create_page(mapping, 11, GFP_KERNEL);
	memset(page_address(pg), 0xee, PAGE_SIZE);
	KEXPECT(mpage_readpage(pg, hole_get_block) == 0);
	KEXPECT(PageUptodate(pg) && !PageLocked(pg) && !page_has_buffers(pg));
	bool zero = true;
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		zero &= ((unsigned char *)page_address(pg))[i] == 0;
	KEXPECT(zero);
	page_cache_release(pg);

	// The last page's block exists; the one past it cannot be mapped.
	unsigned long last = (unsigned long)(i_size_read(bd->bd_inode) >> PAGE_SHIFT);
	pg = find_or_create_page(mapping, last, GFP_KERNEL);
	SetPageUptodate(pg);
	KEXPECT(mpage_writepage(pg, dev_get_block, &wbc) == -EAGAIN);
	KEXPECT(PageLocked(pg));
	// Even when its block can be mapped, a page at the end of a file whose
	// size is whole pages lies past the end: the caller writes it.
	KEXPECT(mpage_writepage(pg, any_get_block, &wbc) == -EAGAIN);
	KEXPECT(PageLocked(pg) && !PageWriteback(pg));
	unlock_page(pg);
	page_cache_release(pg);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

namespace {
// Blocks 40..42 come back as one extent whose end is a boundary; any other
// block alone. Asked for block 43, it notes whether the extent's pages
// had been sent by then.
page *extent_first_page;
bool extent_sent_before_next;
int extent_get_block(inode *ino, sector_t iblock, buffer_head *bh, int)
{
	map_bh(bh, I_BDEV(ino), iblock);
	bh->b_size = 1UL << ino->i_blkbits;
	if (iblock >= 40 && iblock < 43) {
		bh->b_size = (size_t)(43 - iblock) << ino->i_blkbits;
		set_buffer_boundary(bh);
	}
	if (iblock == 43)
		extent_sent_before_next = PageUptodate(extent_first_page);
	return 0;
}
} // namespace

// A read-ahead whose mapping ends on a boundary sends its bio as soon as
// the page that uses the mapping up is added, also when earlier pages
// carried the mapping into it: the file system's next read (the block
// after the boundary) must not queue behind it.
KTEST_THREADED(mpage_readpages_sends_at_a_carried_boundary)
{
	bdev *bd = open_by_devnum(MKDEV(1, 4), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	address_space *mapping = bd->bd_inode->i_mapping;
	KEXPECT(bd->bd_inode->i_blkbits == 12);
	for (int i = 0; i < 4; i++) {
		buffer_head *bh = __getblk(bd, 40 + i, 4096);
		lock_buffer(bh);
		memset(bh->b_data, 0x50 + i, 4096);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	KEXPECT(sync_blockdev(bd) == 0);
	invalidate_bh_lrus();
	invalidate_bdev(bd);

	LIST_HEAD(pages);
	page *pgs[4];
	for (int i = 0; i < 4; i++) {
		pgs[i] = alloc_page(GFP_KERNEL);
		pgs[i]->index = 40 + i;
		get_page(pgs[i]);
		// Read-ahead lists run downwards: the tail is read first.
		list_add(&pgs[i]->lru, &pages);
	}
	extent_first_page = pgs[0];
	extent_sent_before_next = false;
	KEXPECT(mpage_readpages(mapping, &pages, 4, extent_get_block) == 0);
	KEXPECT(extent_sent_before_next);
	for (int i = 0; i < 4; i++) {
		wait_on_page_locked(pgs[i]);
		KEXPECT(PageUptodate(pgs[i]) && pgs[i]->mapping == mapping);
		KEXPECT(((unsigned char *)page_address(pgs[i]))[4095] == 0x50 + i);
		page_cache_release(pgs[i]);
	}
	invalidate_bdev(bd);
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

static int bh_count_sum(void)
{
	int sum = 0, cpu;
	for_each_cpu(cpu, cpu_possible_mask)
		sum += per_cpu(bh_accounting, cpu).nr;
	return sum;
}

static int run_on(int cpu)
{
	cpumask_t m{};
	cpumask_set_cpu(cpu, &m);
	return set_cpus_allowed_ptr(current, &m);
}

// A processor that goes offline lets go of the buffers its lookup cache
// held and hands its buffer-head count to another.
KTEST_THREADED(buffer_heads_on_processor_offline)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	bdev *bd = open_by_devnum(MKDEV(1, 3), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, 1024) == 0);
	KEXPECT(run_on(1) == 0);
	KEXPECT(smp_processor_id() == 1);
	buffer_head *bh = __bread(bd, 40, 1024);
	KEXPECT(bh != nullptr);
	if (!bh)
		return;
	brelse(bh);
	KEXPECT(atomic_read(&bh->b_count) == 1);	/* processor 1's cache */
	KEXPECT(per_cpu(bh_accounting, 1).nr > 0);
	KEXPECT(run_on(0) == 0);
	int sum = bh_count_sum();
	KEXPECT(cpu_down(1) == 0);
	KEXPECT(atomic_read(&bh->b_count) == 0);
	KEXPECT(per_cpu(bh_accounting, 1).nr == 0);
	KEXPECT(bh_count_sum() == sum);
	KEXPECT(cpu_up(1) == 0);
	KEXPECT(set_cpus_allowed_ptr(current, cpu_possible_mask) == 0);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

namespace {
// A file system without holes over the device's own cache: blocks are
// the device's, and each block handed out new advances the zeroed size.
loff_t cont_zeroed;
int cont_zero_writes;
const address_space_operations *cont_orig;
address_space_operations cont_aops;

int cont_get_block(inode *ino, sector_t iblock, buffer_head *bh, int create)
{
	loff_t at = (loff_t)iblock << ino->i_blkbits;
	map_bh(bh, I_BDEV(ino), iblock);
	bh->b_size = 1UL << ino->i_blkbits;
	if (create && at >= cont_zeroed) {
		if (at != cont_zeroed)
			return -EIO;	/* a hole */
		set_buffer_new(bh);
		cont_zeroed += bh->b_size;
	}
	return 0;
}

int cont_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
	       void **fsdata)
{
	cont_zero_writes++;
	return cont_write_begin(f, mapping, pos, len, flags, pagep, fsdata, cont_get_block, &cont_zeroed);
}

// Bytes [from, to) of the device read back equal v.
bool range_is(bdev *bd, loff_t from, loff_t to, unsigned char v)
{
	for (loff_t at = from; at < to; at++) {
		buffer_head *bh = __bread(bd, (sector_t)(at / 1024), 1024);
		if (!bh)
			return false;
		bool ok = (unsigned char)bh->b_data[at % 1024] == v;
		brelse(bh);
		if (!ok)
			return false;
	}
	return true;
}
} // namespace

// A write beyond the zeroed size first zero-writes the gap, page by page;
// a write at or below the zeroed offset of its page writes no zeroes.
KTEST_THREADED(cont_write_begin_fills_the_gap)
{
	bdev *bd = open_by_devnum(MKDEV(1, 5), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, 1024) == 0);
	fill_blocks(bd, 0, 24, 0xff);
	KEXPECT(sync_blockdev(bd) == 0);
	invalidate_bh_lrus();
	invalidate_bdev(bd);
	address_space *mapping = bd->bd_inode->i_mapping;
	cont_orig = mapping->a_ops;
	cont_aops = *cont_orig;
	cont_aops.write_begin = cont_begin;
	cont_aops.write_end = generic_write_end;
	mapping->a_ops = &cont_aops;

	static const struct {
		loff_t zeroed, pos;
		int zero_writes;
		loff_t zeroed_after;
	} cases[] = {
		{2 * 4096 + 1024, 2 * 4096 + 512, 0, 2 * 4096 + 1024},	/* below the zeroed offset */
		{2 * 4096 + 1024, 2 * 4096 + 1024, 0, 2 * 4096 + 2048},	/* at it: its block only */
		{2 * 4096 + 1000, 2 * 4096 + 3000, 1, 2 * 4096 + 3072},	/* the gap in its page */
		{2 * 4096 + 1024, 4 * 4096 + 100, 3, 4 * 4096 + 1024},	/* rest of 2, all of 3, 4's head */
	};
	for (const auto &c : cases) {
		cont_zeroed = c.zeroed;
		cont_zero_writes = 0;
		page *pg = nullptr;
		void *fsdata = nullptr;
		int err = cont_write_begin(nullptr, mapping, c.pos, 10, 0, &pg, &fsdata, cont_get_block, &cont_zeroed);
		KEXPECT(err == 0 && pg);
		if (err || !pg)
			continue;
		memset((char *)page_address(pg) + (c.pos & (PAGE_SIZE - 1)), 0x11, 10);
		KEXPECT(generic_write_end(nullptr, mapping, c.pos, 10, 10, pg, fsdata) == 10);
		KEXPECT(cont_zero_writes == c.zero_writes);
		KEXPECT(cont_zeroed == c.zeroed_after);
		KEXPECT(sync_blockdev(bd) == 0);
		invalidate_bh_lrus();
		invalidate_bdev(bd);
		if (c.zero_writes == 3) {
			KEXPECT(range_is(bd, c.zeroed, c.pos, 0));
			KEXPECT(range_is(bd, c.pos, c.pos + 10, 0x11));
		}
		fill_blocks(bd, 0, 24, 0xff);
		KEXPECT(sync_blockdev(bd) == 0);
		invalidate_bh_lrus();
		invalidate_bdev(bd);
	}
	mapping->a_ops = cont_orig;
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

// A write fault on a shared mapping maps the page's blocks and keeps the
// page locked; a page beyond the end or no longer in the file is retried.
KTEST_THREADED(block_page_mkwrite_maps_or_retries)
{
	bdev *bd = open_by_devnum(MKDEV(1, 6), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, 1024) == 0);
	address_space *mapping = bd->bd_inode->i_mapping;
	file f{};
	f.f_mapping = mapping;
	vm_area_struct vma{};
	vma.vm_file = &f;
	unsigned long last = (unsigned long)(i_size_read(bd->bd_inode) >> PAGE_SHIFT);
	static const struct {
		unsigned long index;
		bool detach;
		int want;
	} cases[] = {{3, false, VM_FAULT_LOCKED}, {last, false, VM_FAULT_NOPAGE}, {4, true, VM_FAULT_NOPAGE}};
	for (const auto &c : cases) {
		page *pg = find_or_create_page(mapping, c.index, GFP_KERNEL);
		KEXPECT(pg);
		if (!pg)
			continue;
		SetPageUptodate(pg);
		address_space *saved = pg->mapping;
		if (c.detach)
			pg->mapping = nullptr;
		unlock_page(pg);
		vm_fault vmf{};
		vmf.page = pg;
		vmf.pgoff = c.index;
		int ret = block_page_mkwrite(&vma, &vmf, dev_get_block);
		KEXPECT(ret == c.want);
		KEXPECT(!!PageLocked(pg) == (ret == VM_FAULT_LOCKED));
		if (ret == VM_FAULT_LOCKED) {
			KEXPECT(page_has_buffers(pg) && buffer_mapped(page_buffers(pg)) && buffer_dirty(page_buffers(pg)));
			KEXPECT(PageDirty(pg));
			unlock_page(pg);
		}
		lock_page(pg);
		pg->mapping = saved;
		unlock_page(pg);
		page_cache_release(pg);
	}
	KEXPECT(sync_blockdev(bd) == 0);
	invalidate_bh_lrus();
	invalidate_bdev(bd);
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

static bool has_link(kobject *dir, const char *name)
{
	sysfs_dirent *sd = sysfs_get_dirent(dir->sd, nullptr, (const unsigned char *)name);
	if (sd)
		sysfs_put(sd);
	return sd;
}

namespace {
int fsync_datasync = -1;
int record_fsync(file *, dentry *, int datasync)
{
	fsync_datasync = datasync;
	return 0;
}
constinit const file_operations record_fsync_fops = {.fsync = record_fsync};
} // namespace

// A write to a synchronous file ends in the file system's own fsync, data
// only, after the range is written: that is what writes the metadata that
// reaches the data. A file without O_DSYNC is left alone.
KTEST_THREADED(sync_write_runs_the_fsync_operation)
{
	bdev *bd = open_by_devnum(MKDEV(1, 4), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	buffer_head *bh = __getblk(bd, 3, 4096);
	lock_buffer(bh);
	memset(bh->b_data, 0x6e, 4096);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	mark_buffer_dirty(bh);
	brelse(bh);
	file f;
	memset(&f, 0, sizeof(f));
	f.f_op = &record_fsync_fops;
	f.f_mapping = bd->bd_inode->i_mapping;
	static const struct {
		unsigned flags;
		int want_datasync;
	} rows[] = {{0, -1}, {O_DSYNC, 1}};
	for (const auto &r : rows) {
		fsync_datasync = -1;
		f.f_flags = r.flags;
		KEXPECT(generic_write_sync(&f, 3 * 4096, 4096) == 0);
		KEXPECT(fsync_datasync == r.want_datasync);
	}
	KEXPECT(!mapping_tagged(f.f_mapping, PAGECACHE_TAG_DIRTY));
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

// A stacking disk's claims show as slaves/holders links, counted per disk;
// another holder is refused while they stand.
KTEST_THREADED(bdev_holder_links)
{
	bdev *bd = open_by_devnum(MKDEV(1, 7), FMODE_READ | FMODE_WRITE);
	bdev *top = open_by_devnum(MKDEV(1, 8), FMODE_READ);
	KEXPECT(!IS_ERR(bd) && !IS_ERR(top));
	if (IS_ERR(bd) || IS_ERR(top))
		return;
	gendisk *disk = top->bd_disk;
	int holder;
	KEXPECT(bd_claim_by_disk(bd, &holder, disk) == 0);
	KEXPECT(has_link(disk->slave_dir, "ram7"));
	KEXPECT(has_link(bd->bd_disk->part0.holder_dir, "ram8"));
	KEXPECT(bd_claim_by_disk(bd, &holder, disk) == 0);
	KEXPECT(bd_claim(bd, &disk) == -EBUSY);
	bd_release_from_disk(bd, disk);
	KEXPECT(has_link(disk->slave_dir, "ram7"));
	bd_release_from_disk(bd, disk);
	KEXPECT(!has_link(disk->slave_dir, "ram7"));
	KEXPECT(!has_link(bd->bd_disk->part0.holder_dir, "ram8"));
	KEXPECT(bd->bd_holder == nullptr && bd->bd_holder_count == 0);
	KEXPECT(blkdev_put(top, FMODE_READ) == 0);
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

namespace {
// The driver calls a disk sees, counted around the RAM disk's own.
int drv_opens, drv_releases;
const bdev_operations *real_ops;
int counting_open(bdev *bd, unsigned mode)
{
	drv_opens++;
	return real_ops->open ? real_ops->open(bd, mode) : 0;
}
int counting_release(gendisk *disk, unsigned mode)
{
	drv_releases++;
	return real_ops->release ? real_ops->release(disk, mode) : 0;
}
} // namespace

// A partition's opens reach the driver once, through the whole disk's
// partition-internal open; each open of the whole disk reaches it again,
// and each whole-disk close calls its release. Claims on partitions leave
// the whole disk to the claim marker, which a third holder cannot take.
KTEST_THREADED(bdev_partition_opens_and_claims)
{
	bdev *whole = open_by_devnum(MKDEV(1, 1), FMODE_READ);
	KEXPECT(!IS_ERR(whole));
	if (IS_ERR(whole))
		return;
	gendisk *disk = whole->bd_disk;
	KEXPECT(blkdev_put(whole, FMODE_READ) == 0);
	static bdev_operations counting;
	real_ops = disk->fops;
	counting = *real_ops;
	counting.open = counting_open;
	counting.release = counting_release;
	disk->fops = &counting;
	int old_flags = disk->flags;
	// Partitions beyond the disk's one minor take extended numbers.
	disk->flags |= DISK_EXT_DEVT;
	disk_part *p1 = add_partition(disk, 1, 0, 64, 0), *p2 = add_partition(disk, 2, 64, 64, 0);
	KEXPECT(!IS_ERR(p1) && !IS_ERR(p2));
	bdev *b1 = bdget_disk(disk, 1), *b2 = bdget_disk(disk, 2), *b0 = bdget_disk(disk, 0);
	KEXPECT(b1 && b2 && b0);
	if (IS_ERR(p1) || IS_ERR(p2) || !b1 || !b2 || !b0)
		goto out;
	drv_opens = drv_releases = 0;
	KEXPECT(blkdev_get(bdgrab(b1), FMODE_READ) == 0);
	KEXPECT(blkdev_get(bdgrab(b1), FMODE_READ) == 0);
	KEXPECT(drv_opens == 1 && b1->bd_open_count == 2);
	KEXPECT(b0->bd_open_count == 1 && b0->bd_part_open_count == 1 && b1->bd_whole == b0);
	KEXPECT(i_size_read(b1->bd_inode) == 64 * 512);
	KEXPECT(blkdev_get(bdgrab(b0), FMODE_READ) == 0);
	KEXPECT(drv_opens == 2 && b0->bd_open_count == 2 && b0->bd_part_open_count == 1);
	// The second partition's internal open is a later whole-disk open.
	KEXPECT(blkdev_get(bdgrab(b2), FMODE_READ) == 0);
	KEXPECT(drv_opens == 3 && b0->bd_open_count == 3 && b0->bd_part_open_count == 2);

	{
		int a, b, c;
		KEXPECT(bd_claim(b1, &a) == 0 && b0->bd_holder == (void *)bd_claim);
		KEXPECT(bd_claim(b2, &b) == 0);
		KEXPECT(bd_claim(b0, &c) == -EBUSY);
		KEXPECT(bd_claim(b1, &b) == -EBUSY);
		KEXPECT(bd_claim(b1, &a) == 0 && b1->bd_holder_count == 2);
		bd_release(b1);
		bd_release(b2);
		KEXPECT(b1->bd_holder == &a && b0->bd_holder == (void *)bd_claim);
		bd_release(b1);
		KEXPECT(b1->bd_holder == nullptr && b0->bd_holder == nullptr && b0->bd_holder_count == 0);
		KEXPECT(bd_claim(b0, &c) == 0 && b0->bd_holder == &c && b0->bd_holder_count == 2);
		bd_release(b0);
	}

	KEXPECT(blkdev_put(b1, FMODE_READ) == 0);
	KEXPECT(drv_releases == 0 && b1->bd_open_count == 1 && b0->bd_open_count == 3);
	KEXPECT(blkdev_put(b1, FMODE_READ) == 0);
	KEXPECT(drv_releases == 1 && b1->bd_open_count == 0 && b1->bd_whole == nullptr);
	KEXPECT(b0->bd_open_count == 2 && b0->bd_part_open_count == 1);
	KEXPECT(blkdev_put(b2, FMODE_READ) == 0);
	KEXPECT(blkdev_put(b0, FMODE_READ) == 0);
	KEXPECT(drv_releases == 3 && b0->bd_open_count == 0 && b0->bd_disk == nullptr);
out:
	if (b0)
		bdput(b0);
	if (b1)
		bdput(b1);
	if (b2)
		bdput(b2);
	if (!IS_ERR(p1))
		delete_partition(disk, 1);
	if (!IS_ERR(p2))
		delete_partition(disk, 2);
	disk->flags = old_flags;
	disk->fops = real_ops;
}

static int refuse_block(inode *, sector_t, buffer_head *, int) { return -EIO; }

// A page whose buffer ring is broken is given up with -EIO and left
// unlocked, out of write-back and detached; with block_dump on, an inode
// that turns dirty is logged, the device's own inode not.
KTEST_THREADED(block_write_gives_up_a_broken_ring)
{
	bdev *bd = open_by_devnum(MKDEV(1, 9), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, 1024) == 0);
	page *pg = find_or_create_page(bd->bd_inode->i_mapping, 1, GFP_KERNEL);
	KEXPECT(pg != nullptr);
	if (!pg)
		return;
	if (!page_has_buffers(pg))
		create_empty_buffers(pg, 1024, 0);
	buffer_head *head = page_buffers(pg), *second = head->b_next_in_page, *third = second->b_next_in_page;
	second->b_next_in_page = nullptr;
	writeback_control wbc;
	memset(&wbc, 0, sizeof(wbc));
	wbc.sync_mode = WB_SYNC_NONE;
	KEXPECT(block_write_full_page(pg, refuse_block, &wbc) == -EIO);
	KEXPECT(PageError(pg) && !PagePrivate(pg) && !page_private(pg));
	KEXPECT(!PageWriteback(pg) && !PageLocked(pg));

	// Put the ring back so the buffers are freed with their page.
	second->b_next_in_page = third;
	lock_page(pg);
	ClearPageError(pg);
	SetPagePrivate(pg);
	set_page_private(pg, (unsigned long)head);
	KEXPECT(try_to_free_buffers(pg) == 1);
	unlock_page(pg);
	page_cache_release(pg);

	block_dump = 1;
	buffer_head *bh = __getblk(bd, 3, 1024);
	lock_buffer(bh);
	memset(bh->b_data, 0x11, 1024);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	// The device's own inode (number 0 of "bdev") is not logged.
	KEXPECT(bd->bd_inode->i_ino == 0 && !(bd->bd_inode->i_state & I_DIRTY));
	mark_buffer_dirty(bh);
	KEXPECT(bd->bd_inode->i_state & I_DIRTY_PAGES);
	inode *ino = new_inode(bd->bd_inode->i_sb);
	KEXPECT(ino && ino->i_ino);
	if (ino) {
		mark_inode_dirty(ino);
		spin_lock(&inode_lock);
		ino->i_state &= ~I_DIRTY;
		spin_unlock(&inode_lock);
		iput(ino);
	}
	block_dump = 0;
	KEXPECT(sync_dirty_buffer(bh) == 0);
	brelse(bh);
	KEXPECT(sync_blockdev(bd) == 0);
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

extern list_head inode_in_use;

// A record that could write back but was never registered: no flusher
// serves it, so dirtying onto it must warn.
static backing_dev_info unregistered_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-unreg"};
// What a character device's open may point a mapping at (as /dev/zero's).
static backing_dev_info mapping_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-mapping"};

static const super_operations probe_sops = {};

static int probe_set_super(super_block *sb, void *data)
{
	int err = set_anon_super(sb, nullptr);
	if (!err) {
		sb->s_bdi = (backing_dev_info *)data;
		sb->s_op = &probe_sops;
	}
	return err;
}

static fs_type probe_fs = {.name = "wbprobe", .kill_sb = kill_anon_super};

static bool on_list(list_head *head, inode *ino)
{
	list_head *p;
	list_for_each(p, head) {
		if (p == &ino->i_list)
			return true;
	}
	return false;
}

// An inode turning dirty waits on its super block's device, whatever
// device its mapping names (a character device's open points it at one
// that nothing flushes); a device that was never registered is warned of.
KTEST_THREADED(inode_dirtied_on_its_super_blocks_device)
{
	bdev *bd = open_by_devnum(MKDEV(1, 11), FMODE_READ);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(bdi_init(&unregistered_bdi) == 0 && bdi_init(&mapping_bdi) == 0);
	INIT_LIST_HEAD(&probe_fs.fs_supers);
	backing_dev_info *disk = blk_get_backing_dev_info(bd);
	KEXPECT(disk && test_bit(BDI_registered, &disk->state));
	backing_dev_info *rows[] = {disk, &unregistered_bdi};
	for (backing_dev_info *sb_bdi : rows) {
		super_block *sb = sget(&probe_fs, nullptr, probe_set_super, sb_bdi);
		KEXPECT(!IS_ERR(sb));
		if (IS_ERR(sb))
			continue;
		inode *ino = new_inode(sb);
		KEXPECT(ino != nullptr);
		if (ino) {
			ino->i_mode = S_IFCHR | 0600;
			ino->i_mapping->backing_dev_info = &mapping_bdi;
			__insert_inode_hash(ino, ino->i_ino);
			mark_inode_dirty(ino);
			spin_lock(&inode_lock);
			KEXPECT(on_list(&sb_bdi->wb.b_dirty, ino));
			KEXPECT(!on_list(&mapping_bdi.wb.b_dirty, ino));
			ino->i_state &= ~I_DIRTY;
			list_move(&ino->i_list, &inode_in_use);
			spin_unlock(&inode_lock);
			remove_inode_hash(ino);
			iput(ino);
		}
		deactivate_locked_super(sb);
	}
	KEXPECT(blkdev_put(bd, FMODE_READ) == 0);
}

// A device unregistered under a mounted super block (a disk pulled out)
// leaves the super block writing back through the default device, not
// through the record that goes with the disk.
static backing_dev_info going_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-going"};

KTEST_THREADED(bdi_unregister_moves_its_super_blocks_to_default)
{
	KEXPECT(bdi_init(&going_bdi) == 0);
	KEXPECT(bdi_register(&going_bdi, nullptr, "ktest-going") == 0);
	INIT_LIST_HEAD(&probe_fs.fs_supers);
	super_block *sb = sget(&probe_fs, nullptr, probe_set_super, &going_bdi);
	KEXPECT(!IS_ERR(sb));
	if (IS_ERR(sb))
		return;
	KEXPECT(sb->s_bdi == &going_bdi);
	bdi_unregister(&going_bdi);
	KEXPECT(sb->s_bdi == &default_backing_dev_info);
	deactivate_locked_super(sb);
	bdi_destroy(&going_bdi);
}

static int probe_inode_writes;
static int probe_write_inode(inode *, int)
{
	probe_inode_writes++;
	return 0;
}
static const super_operations probe_write_sops = {.write_inode = probe_write_inode};

// A bad inode (its reading failed) holds nothing the disk should get:
// writing it back clears its dirty state but never calls write_inode.
KTEST_THREADED(bad_inode_is_never_written)
{
	INIT_LIST_HEAD(&probe_fs.fs_supers);
	super_block *sb = sget(&probe_fs, nullptr, probe_set_super, &noop_backing_dev_info);
	KEXPECT(!IS_ERR(sb));
	if (IS_ERR(sb))
		return;
	sb->s_op = &probe_write_sops;
	static const bool kinds[] = {false, true};
	for (bool bad : kinds) {
		inode *ino = new_inode(sb);
		KEXPECT(ino != nullptr);
		if (!ino)
			continue;
		ino->i_mode = S_IFREG | 0600;
		__insert_inode_hash(ino, ino->i_ino);
		mark_inode_dirty(ino);
		if (bad)
			make_bad_inode(ino);
		probe_inode_writes = 0;
		KEXPECT(write_inode_now(ino, 1) == 0);
		if (probe_inode_writes != (bad ? 0 : 1))
			printk(KERN_INFO "ktest: %s inode written %d times\n", bad ? "bad" : "good", probe_inode_writes);
		KEXPECT(probe_inode_writes == (bad ? 0 : 1));
		KEXPECT(!(inode_state_snapshot(ino) & I_DIRTY));
		remove_inode_hash(ino);
		iput(ino);
	}
	deactivate_locked_super(sb);
}

// A flusher held in an inode's page writing: the device's write-back is
// in progress then, though its work list is empty again.
static backing_dev_info running_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-running"};
static int held_in_writepages, let_writepages_go, sb_written;

static int holding_writepages(address_space *, writeback_control *)
{
	__atomic_store_n(&held_in_writepages, 1, __ATOMIC_RELEASE);
	// Bounded, so that a test gone wrong does not hold the flusher for good.
	unsigned long deadline = jiffies + 30 * HZ;
	while (!__atomic_load_n(&let_writepages_go, __ATOMIC_ACQUIRE) && time_before(jiffies, deadline))
		msleep(5);
	return 0;
}
static const address_space_operations holding_aops = {.writepages = holding_writepages};

static int write_sb_inodes(void *data)
{
	writeback_inodes_sb((super_block *)data);
	__atomic_store_n(&sb_written, 1, __ATOMIC_RELEASE);
	return 0;
}

static bool wait_flag(int *flag, int want, unsigned long timeout)
{
	unsigned long deadline = jiffies + timeout;
	while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != want && time_before(jiffies, deadline))
		msleep(5);
	return __atomic_load_n(flag, __ATOMIC_ACQUIRE) == want;
}

static int in_progress(void) { return writeback_in_progress(&running_bdi) ? 1 : 0; }

KTEST_THREADED(writeback_in_progress_while_the_flusher_writes)
{
	KEXPECT(bdi_init(&running_bdi) == 0);
	KEXPECT(bdi_register(&running_bdi, nullptr, "ktest-running") == 0);
	INIT_LIST_HEAD(&probe_fs.fs_supers);
	// Its s_umount stays held, as writeback_inodes_sb wants it.
	super_block *sb = sget(&probe_fs, nullptr, probe_set_super, &running_bdi);
	KEXPECT(!IS_ERR(sb));
	if (IS_ERR(sb))
		return;
	inode *ino = new_inode(sb);
	KEXPECT(ino != nullptr);
	if (ino) {
		ino->i_mode = S_IFREG | 0600;
		ino->i_mapping->a_ops = &holding_aops;
		__insert_inode_hash(ino, ino->i_ino);
		mark_inode_dirty(ino);
		task_struct *t = kthread_run(write_sb_inodes, sb, "ktest-wbsb");
		KEXPECT(!IS_ERR(t));
		if (!IS_ERR(t)) {
			KEXPECT(wait_flag(&held_in_writepages, 1, 5 * HZ));
			KEXPECT(!bdi_work_queued_hint(&running_bdi));
			KEXPECT(writeback_in_progress(&running_bdi));
			__atomic_store_n(&let_writepages_go, 1, __ATOMIC_RELEASE);
			KEXPECT(wait_flag(&sb_written, 1, 10 * HZ));
			unsigned long deadline = jiffies + 2 * HZ;
			while (in_progress() && time_before(jiffies, deadline))
				msleep(5);
			KEXPECT(!in_progress());
		}
		remove_inode_hash(ino);
		iput(ino);
	}
	deactivate_locked_super(sb);
	bdi_destroy(&running_bdi);
}

// A device destroyed while its flusher is writing one of its inodes (its
// owner never unregistered it first): the inode the flusher puts back
// when done must end on the default device's lists, not on the lists of
// the record that goes.
static backing_dev_info dying_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-dying"};
static int dying_held, dying_go, dying_written, dying_destroyed;

static int redirtying_writepages(address_space *mapping, writeback_control *)
{
	if (__atomic_exchange_n(&dying_held, 1, __ATOMIC_ACQ_REL))
		return 0;
	// Dirtied again while written: put back on a dirty list when done.
	__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	unsigned long deadline = jiffies + 30 * HZ;
	while (!__atomic_load_n(&dying_go, __ATOMIC_ACQUIRE) && time_before(jiffies, deadline))
		msleep(5);
	return 0;
}
static const address_space_operations redirtying_aops = {.writepages = redirtying_writepages};

static int write_dying_sb(void *data)
{
	writeback_inodes_sb((super_block *)data);
	__atomic_store_n(&dying_written, 1, __ATOMIC_RELEASE);
	return 0;
}

static int destroy_dying_bdi(void *)
{
	bdi_destroy(&dying_bdi);
	__atomic_store_n(&dying_destroyed, 1, __ATOMIC_RELEASE);
	return 0;
}

KTEST_THREADED(bdi_destroy_under_a_writing_flusher_leaves_no_inode_behind)
{
	KEXPECT(bdi_init(&dying_bdi) == 0);
	KEXPECT(bdi_register(&dying_bdi, nullptr, "ktest-dying") == 0);
	INIT_LIST_HEAD(&probe_fs.fs_supers);
	super_block *sb = sget(&probe_fs, nullptr, probe_set_super, &dying_bdi);
	KEXPECT(!IS_ERR(sb));
	if (IS_ERR(sb))
		return;
	inode *ino = new_inode(sb);
	KEXPECT(ino != nullptr);
	if (ino) {
		ino->i_mode = S_IFREG | 0600;
		ino->i_mapping->a_ops = &redirtying_aops;
		__insert_inode_hash(ino, ino->i_ino);
		mark_inode_dirty(ino);
		task_struct *w = kthread_run(write_dying_sb, sb, "ktest-wbdying");
		KEXPECT(!IS_ERR(w));
		if (!IS_ERR(w)) {
			KEXPECT(wait_flag(&dying_held, 1, 5 * HZ));
			task_struct *d = kthread_run(destroy_dying_bdi, nullptr, "ktest-destroy");
			KEXPECT(!IS_ERR(d));
			// Well into the destruction: as far as the flusher's stop.
			msleep(300);
			__atomic_store_n(&dying_go, 1, __ATOMIC_RELEASE);
			KEXPECT(wait_flag(&dying_written, 1, 10 * HZ));
			if (!IS_ERR(d))
				KEXPECT(wait_flag(&dying_destroyed, 1, 10 * HZ));
			spin_lock(&inode_lock);
			bool stranded = bdi_has_dirty_io(&dying_bdi);
			spin_unlock(&inode_lock);
			KEXPECT(!stranded);
		}
		remove_inode_hash(ino);
		iput(ino);
	}
	deactivate_locked_super(sb);
	if (!__atomic_load_n(&dying_destroyed, __ATOMIC_ACQUIRE))
		bdi_destroy(&dying_bdi);
}

// Each page is mapped once and held by nothing else: its count is 1 once
// the per-processor page lists and the deferred dirtying work have let
// go. A reference taken for a moment elsewhere is waited out: reclaim's
// scan of the active list isolates the pages, one reference each, and
// may reschedule before putting them back. One left behind is not.
static bool pages_held_by_their_mapping_only(page *const *pages, int n, const char *when)
{
	for (int tries = 0; tries < 100; tries++) {
		flush_scheduled_work();
		if (lru_add_drain_all())
			return false;
		bool one = true;
		for (int p = 0; p < n; p++)
			one &= page_count(pages[p]) == 1;
		if (one)
			return true;
		msleep(10);
	}
	for (int p = 0; p < n; p++)
		printk("%s: page %d count %d\n", when, p, page_count(pages[p]));
	return false;
}

namespace {
// Direct I/O from user memory: the RAM disk at 1,12 with blocks of
// blocksize, and a user address space made current with npages anonymous
// pages at *addr. Null (the failure recorded) when either cannot be had.
bdev *dio_fixture_open(ktest_state *__t, unsigned blocksize, unsigned long npages, mm_struct **mm,
		       unsigned long *addr)
{
	bdev *bd = open_by_devnum(MKDEV(1, 12), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return nullptr;
	KEXPECT(set_blocksize(bd, blocksize) == 0);
	*mm = ktest_user_mm();
	KEXPECT(*mm);
	if (!*mm) {
		(void)blkdev_put(bd, FMODE_READ | FMODE_WRITE);
		return nullptr;
	}
	use_mm(*mm);
	down_write(&(*mm)->mmap_sem);
	*addr = do_mmap_pgoff(nullptr, 0, npages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	up_write(&(*mm)->mmap_sem);
	return bd;
}

void dio_fixture_close(ktest_state *__t, bdev *bd, mm_struct *mm)
{
	unuse_mm(mm);
	mmput(mm);
	invalidate_bdev(bd);
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}
} // namespace

// Direct I/O through a mapping that answers one 1 KiB block a call: each
// page goes out as four sections that join one bio vector. The vector
// holds one reference on its page whatever the number of sections, so a
// finished request leaves every page held by its mapping alone, and the
// joined vector carries all four sections' bytes. Rows: whole pages, and
// two vectors that each cover half of one page.
KTEST_THREADED(dio_sections_joined_in_one_vector_keep_the_page_count)
{
	mm_struct *mm;
	unsigned long a;
	bdev *bd = dio_fixture_open(__t, 1024, 4, &mm, &a);
	if (!bd)
		return;
	page *pages[4];
	KEXPECT(get_user_pages_fast(a, 4, 1, pages) == 4);
	for (auto *pg : pages)
		put_page(pg);

	static const struct {
		const char *name;
		unsigned long segs, len;	/* vectors of len bytes from the start */
	} rows[] = {{"whole pages", 1, 2 * PAGE_SIZE}, {"two halves of one page", 2, PAGE_SIZE / 2}};
	for (const auto &r : rows) {
		iovec out[2], in[2];
		for (unsigned long s = 0; s < r.segs; s++) {
			out[s] = {(void *)(a + s * r.len), r.len};
			in[s] = {(void *)(a + 2 * PAGE_SIZE + s * r.len), r.len};
		}
		for (int p = 0; p < 4; p++)
			memset(page_address(pages[p]), p < 2 ? 0x41 + p : 0, PAGE_SIZE);
		KEXPECT(pages_held_by_their_mapping_only(pages, 4, "before"));
		size_t total = r.segs * r.len;
		KEXPECT(__blockdev_direct_IO(WRITE, nullptr, bd->bd_inode, bd, out, 8192, r.segs, dev_get_block,
					     nullptr, DIO_NO_LOCKING) == (ssize_t)total);
		KEXPECT(__blockdev_direct_IO(READ, nullptr, bd->bd_inode, bd, in, 8192, r.segs, dev_get_block, nullptr,
					     DIO_NO_LOCKING) == (ssize_t)total);
		KEXPECT(pages_held_by_their_mapping_only(pages, 4, r.name));
		for (size_t p = 0; p < total / PAGE_SIZE; p++)
			KEXPECT(!memcmp(page_address(pages[p]), page_address(pages[p + 2]), PAGE_SIZE));
	}
	dio_fixture_close(__t, bd, mm);
}

namespace {
make_request_fn_t *dio_dev_make_request;
unsigned long dio_rw_seen[4];	/* direction words of the bios, in order */
int dio_nr_seen;
int dio_record_rw(blkdev_queue *q, bio *b)
{
	if (dio_nr_seen < 4)
		dio_rw_seen[dio_nr_seen] = b->rw;
	dio_nr_seen++;
	return dio_dev_make_request(q, b);
}
void (*dio_dev_unplug)(backing_dev_info *, page *);
int dio_unplugs;
void dio_count_unplug(backing_dev_info *bdi, page *pg)
{
	dio_unplugs++;
	dio_dev_unplug(bdi, pg);
}
} // namespace

// A direct write goes to the device as a synchronous write that unplugs
// the queue (the writer waits for it); a direct read, whose bios carry no
// unplug, unplugs the device's queue itself once they are sent.
KTEST_THREADED(dio_writes_sync_and_unplugged_reads_unplug_the_queue)
{
	mm_struct *mm;
	unsigned long a;
	bdev *bd = dio_fixture_open(__t, 4096, 1, &mm, &a);
	if (!bd)
		return;
	blkdev_queue *q = bdev_get_queue(bd);
	backing_dev_info *bdi = bd->bd_inode->i_mapping->backing_dev_info;
	KEXPECT(bdi && bdi->unplug_io_fn);
	dio_dev_make_request = q->make_request_fn;
	q->make_request_fn = dio_record_rw;
	dio_dev_unplug = bdi->unplug_io_fn;
	bdi->unplug_io_fn = dio_count_unplug;

	iovec v = {(void *)a, PAGE_SIZE};
	dio_nr_seen = 0;
	KEXPECT(__blockdev_direct_IO(WRITE, nullptr, bd->bd_inode, bd, &v, 16 * PAGE_SIZE, 1, dev_get_block, nullptr,
				     DIO_NO_LOCKING) == (ssize_t)PAGE_SIZE);
	KEXPECT(dio_nr_seen == 1 && (dio_rw_seen[0] & 0x7ff) == WRITE_ODIRECT_PLUG);
	dio_nr_seen = 0;
	dio_unplugs = 0;
	KEXPECT(__blockdev_direct_IO(READ, nullptr, bd->bd_inode, bd, &v, 16 * PAGE_SIZE, 1, dev_get_block, nullptr,
				     DIO_NO_LOCKING) == (ssize_t)PAGE_SIZE);
	KEXPECT(dio_nr_seen == 1 && (dio_rw_seen[0] & 0x7ff) == READ);
	KEXPECT(dio_unplugs >= 1);

	q->make_request_fn = dio_dev_make_request;
	bdi->unplug_io_fn = dio_dev_unplug;
	dio_fixture_close(__t, bd, mm);
}

namespace {
// Maps two blocks a call, the first answer at a boundary: the file system
// reads a mapping block before its second answer. Records how many bios
// the device had seen when it was asked again.
int dio_boundary_calls, dio_seen_at_second_call;
int boundary_get_block(inode *ino, sector_t iblock, buffer_head *bh, int)
{
	if (++dio_boundary_calls == 2)
		dio_seen_at_second_call = dio_nr_seen;
	map_bh(bh, I_BDEV(ino), iblock);
	bh->b_size = 2UL << ino->i_blkbits;
	if (dio_boundary_calls == 1)
		set_buffer_boundary(bh);
	return 0;
}
} // namespace

// The blocks of a mapping that ends at a boundary go to the device before
// the file system is asked for the next mapping, though the next blocks
// follow on and would have joined the same bio; without a boundary they
// do join it.
KTEST_THREADED(dio_sends_at_a_mapping_boundary)
{
	mm_struct *mm;
	unsigned long a;
	bdev *bd = dio_fixture_open(__t, 1024, 1, &mm, &a);
	if (!bd)
		return;
	blkdev_queue *q = bdev_get_queue(bd);
	dio_dev_make_request = q->make_request_fn;
	q->make_request_fn = dio_record_rw;
	iovec v = {(void *)a, PAGE_SIZE};
	static const int dirs[] = {WRITE, READ};
	for (int rw : dirs) {
		dio_nr_seen = dio_boundary_calls = 0;
		dio_seen_at_second_call = -1;
		KEXPECT(__blockdev_direct_IO(rw, nullptr, bd->bd_inode, bd, &v, 8192, 1, boundary_get_block, nullptr,
					     DIO_NO_LOCKING) == (ssize_t)PAGE_SIZE);
		KEXPECT(dio_boundary_calls == 2 && dio_seen_at_second_call == 1 && dio_nr_seen == 2);
	}
	dio_nr_seen = 0;
	KEXPECT(__blockdev_direct_IO(READ, nullptr, bd->bd_inode, bd, &v, 8192, 1, dev_get_block, nullptr,
				     DIO_NO_LOCKING) == (ssize_t)PAGE_SIZE);
	KEXPECT(dio_nr_seen == 1);
	q->make_request_fn = dio_dev_make_request;
	dio_fixture_close(__t, bd, mm);
}

extern "C" int nobh_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
				page **pagep, void **fsdata, get_block_t *get_block);
extern "C" int nobh_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
			      page *page, void *fsdata);

extern "C" int nobh_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block);

namespace {
inode nobh_inode;
super_block nobh_sb;
bdev *nobh_bd;
unsigned nobh_new_mask;	/* file blocks the callback has just allocated */
int nobh_fail_at;	/* the file block it cannot allocate */
unsigned nobh_hole_mask;	/* file blocks that are holes */

// File block b is device block 40 + b.
int nobh_get_block(inode *, sector_t iblock, buffer_head *bh, int create)
{
	if ((int)iblock == nobh_fail_at)
		return -ENOSPC;
	if (!create && (nobh_hole_mask & (1U << iblock)))
		return 0;
	map_bh(bh, nobh_bd, 40 + iblock);
	if (create && (nobh_new_mask & (1U << iblock)))
		set_buffer_new(bh);
	return 0;
}

int nobh_readpage(file *, page *pg) { return mpage_readpage(pg, nobh_get_block); }
constinit const address_space_operations nobh_aops = {.readpage = nobh_readpage};

// Page 0 of the file, cached with v in every byte.
void nobh_page(address_space *m, unsigned char v, bool uptodate, bool mapped)
{
	truncate_inode_pages(m, 0);
	page *pg = find_or_create_page(m, 0, GFP_KERNEL);
	memset(page_address(pg), v, PAGE_SIZE);
	if (uptodate)
		SetPageUptodate(pg);
	if (mapped)
		SetPageMappedToDisk(pg);
	unlock_page(pg);
	page_cache_release(pg);
}

} // namespace

// A write of 512..3212 on 1024-byte blocks reads blocks 0 and 3 and not
// the two it covers whole. A short copy leaves those unread, so on a page
// that is not up to date it commits nothing; the blocks the write
// allocated get their zeroes, also when a later block cannot be mapped.
KTEST_THREADED(nobh_write_keeps_unread_blocks_out_of_the_file)
{
	nobh_bd = open_by_devnum(MKDEV(1, 13), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(nobh_bd));
	if (IS_ERR(nobh_bd))
		return;
	KEXPECT(set_blocksize(nobh_bd, 1024) == 0);
	fill_blocks(nobh_bd, 40, 4, 0xaa);
	KEXPECT(sync_blockdev(nobh_bd) == 0);
	address_space *m = ktest_mapping(&nobh_inode, &nobh_sb, &nobh_aops, 10);
	spin_lock_init(&m->private_lock);	// the buffers' ring is attached under it
	nobh_inode.i_size = 4 * PAGE_SIZE;
	const unsigned pos = 512, len = 2700;

	static const struct {
		unsigned new_mask;
		bool mapped;
	} shorts[] = {{0, false}, {1U << 1, false}, {0, true}};
	for (const auto &c : shorts) {
		nobh_new_mask = c.new_mask;
		nobh_fail_at = -1;
		// A page mapped to disk whose read failed is not taken as read.
		nobh_page(m, 0x77, false, c.mapped);
		page *pg = nullptr;
		void *fsdata = nullptr;
		KEXPECT(nobh_write_begin(nullptr, m, pos, len, 0, &pg, &fsdata, nobh_get_block) == 0 && pg);
		if (!pg)
			continue;
		KEXPECT(bytes_are(pg, 0, pos, 0xaa) && bytes_are(pg, 3212, PAGE_SIZE, 0xaa));
		memset((char *)page_address(pg) + pos, 0x11, 1000);
		KEXPECT(nobh_write_end(nullptr, m, pos, len, 1000, pg, fsdata) == 0);
		pg = find_get_page(m, 0);
		KEXPECT(pg && !PageUptodate(pg));
		if (pg && c.new_mask) {
			buffer_head *nb = page_has_buffers(pg) ? page_buffers(pg)->b_next_in_page : nullptr;
			KEXPECT(nb && buffer_uptodate(nb) && buffer_dirty(nb) && !buffer_new(nb));
			KEXPECT(bytes_are(pg, 1024, 2048, 0));
		}
		if (pg)
			page_cache_release(pg);
	}

	// Block 1 allocated, block 2 not to be had.
	nobh_new_mask = 1U << 1;
	nobh_fail_at = 2;
	nobh_page(m, 0x77, false, false);
	page *pg = nullptr;
	void *fsdata = nullptr;
	KEXPECT(nobh_write_begin(nullptr, m, pos, len, 0, &pg, &fsdata, nobh_get_block) == -ENOSPC && !pg);
	pg = find_get_page(m, 0);
	KEXPECT(pg && page_has_buffers(pg));
	if (pg && page_has_buffers(pg)) {
		buffer_head *nb = page_buffers(pg)->b_next_in_page;
		KEXPECT(buffer_dirty(nb) && buffer_uptodate(nb) && bytes_are(pg, 1024, 2048, 0));
	}
	if (pg)
		page_cache_release(pg);

	// Block 0, allocated wholly ahead of a write at 1100, gets its zeroes
	// written both when block 2 cannot be had and when the copy falls
	// short: nothing else would dirty it, and its disk block is stale.
	nobh_new_mask = 1U << 0;
	static const int fail_ats[] = {2, -1};
	for (int fail_at : fail_ats) {
		nobh_fail_at = fail_at;
		nobh_page(m, 0x77, false, false);
		pg = nullptr;
		int ret = nobh_write_begin(nullptr, m, 1100, 100, 0, &pg, &fsdata, nobh_get_block);
		KEXPECT(ret == (fail_at < 0 ? 0 : -ENOSPC));
		if (pg)
			KEXPECT(nobh_write_end(nullptr, m, 1100, 100, 50, pg, fsdata) == 0);
		pg = find_get_page(m, 0);
		KEXPECT(pg && page_has_buffers(pg));
		if (pg && page_has_buffers(pg)) {
			buffer_head *b0 = page_buffers(pg);
			KEXPECT(buffer_dirty(b0) && buffer_uptodate(b0) && !buffer_new(b0));
			KEXPECT(bytes_are(pg, 0, 1024, 0));
		}
		if (pg)
			page_cache_release(pg);
	}

	// On a page up to date a new block still drops the device's stale
	// buffer for it, which would otherwise be written over the data.
	nobh_new_mask = 1U << 1;
	nobh_fail_at = -1;
	fill_blocks(nobh_bd, 41, 1, 0xbb);
	nobh_page(m, 0x55, true, false);
	pg = nullptr;
	KEXPECT(nobh_write_begin(nullptr, m, 1100, 100, 0, &pg, &fsdata, nobh_get_block) == 0 && pg);
	buffer_head *stale = __find_get_block(nobh_bd, 41, 1024);
	KEXPECT(stale && !buffer_dirty(stale));
	brelse(stale);
	if (pg) {
		memset((char *)page_address(pg) + 1100, 0x22, 100);
		KEXPECT(nobh_write_end(nullptr, m, 1100, 100, 100, pg, fsdata) == 100);
	}

	// Truncating to 1500 zeroes the rest of block 1 in a page read whole,
	// which stays without buffers; in a hole nothing is read or zeroed.
	truncate_inode_pages(m, 0);
	fill_blocks(nobh_bd, 40, 4, 0xaa);
	KEXPECT(sync_blockdev(nobh_bd) == 0);
	static const unsigned hole_masks[] = {0, 1U << 1};
	for (unsigned holes : hole_masks) {
		nobh_hole_mask = holes;
		truncate_inode_pages(m, 0);
		KEXPECT(nobh_truncate_page(m, 1500, nobh_get_block) == 0);
		pg = find_get_page(m, 0);
		KEXPECT(pg && !page_has_buffers(pg) && !PageLocked(pg));
		if (pg && !holes)
			KEXPECT(PageUptodate(pg) && PageDirty(pg) && bytes_are(pg, 0, 1500, 0xaa) &&
				bytes_are(pg, 1500, 2048, 0) && bytes_are(pg, 2048, PAGE_SIZE, 0xaa));
		if (pg && holes)
			KEXPECT(!PageUptodate(pg) && !PageDirty(pg));
		if (pg)
			page_cache_release(pg);
	}
	nobh_hole_mask = 0;
	// At a block boundary there is nothing to zero.
	KEXPECT(nobh_truncate_page(m, 2048, nobh_get_block) == 0);

	truncate_inode_pages(m, 0);
	KEXPECT(sync_blockdev(nobh_bd) == 0);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(nobh_bd, FMODE_READ | FMODE_WRITE) == 0);
}

namespace {
inode eio_inode;
super_block eio_sb;
constinit const address_space_operations eio_aops = {};
bdev *eio_bd;
sector_t eio_end;	/* the first block past the device's end */

// File block b is device block 40 + b, but block 2 and those of page 1
// (4-7, still contiguous) lie past the end of the device.
int eio_get_block(inode *, sector_t iblock, buffer_head *bh, int)
{
	bool bad = iblock == 2 || (iblock >= 4 && iblock < 8);
	map_bh(bh, eio_bd, bad ? eio_end + iblock : 40 + iblock);
	bh->b_size = 1024;
	return 0;
}
} // namespace

// I/O errors stay with what they hit: a failed buffer read leaves the
// page not up to date with its error flag once all four buffers are done;
// a failed buffer write marks that buffer, the page and the mapping; a
// failed multi-page bio marks its pages (and, for a write, the mapping).
KTEST_THREADED(page_io_errors_are_recorded)
{
	eio_bd = open_by_devnum(MKDEV(1, 14), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(eio_bd));
	if (IS_ERR(eio_bd))
		return;
	KEXPECT(set_blocksize(eio_bd, 1024) == 0);
	eio_end = (sector_t)(i_size_read(eio_bd->bd_inode) >> 10);
	address_space *m = ktest_mapping(&eio_inode, &eio_sb, &eio_aops, 10);
	spin_lock_init(&m->private_lock);
	eio_inode.i_size = 2 * PAGE_SIZE;
	writeback_control wbc;
	memset(&wbc, 0, sizeof(wbc));
	wbc.sync_mode = WB_SYNC_ALL;

	page *pg = find_or_create_page(m, 0, GFP_KERNEL);
	KEXPECT(pg != nullptr);
	if (!pg)
		return;
	KEXPECT(block_read_full_page(pg, eio_get_block) == 0);
	wait_on_page_locked(pg);
	KEXPECT(!PageUptodate(pg) && PageError(pg) && page_has_buffers(pg));
	buffer_head *bh = page_buffers(pg);
	for (int i = 0; i < 4; i++, bh = bh->b_next_in_page)
		KEXPECT(!buffer_locked(bh) && !buffer_async_read(bh) && !!buffer_uptodate(bh) == (i != 2));

	ClearPageError(pg);
	lock_page(pg);
	bh = page_buffers(pg);
	for (int i = 0; i < 4; i++, bh = bh->b_next_in_page) {
		set_buffer_uptodate(bh);
		set_buffer_dirty(bh);
	}
	SetPageUptodate(pg);
	KEXPECT(block_write_full_page(pg, eio_get_block, &wbc) == 0);
	wait_on_page_writeback(pg);
	KEXPECT(PageError(pg) && test_bit(AS_EIO, &m->flags));
	bh = page_buffers(pg);
	for (int i = 0; i < 4; i++, bh = bh->b_next_in_page)
		KEXPECT(!buffer_dirty(bh) && !!buffer_write_io_error(bh) == (i == 2) && !!buffer_uptodate(bh) == (i != 2));
	clear_bit(AS_EIO, &m->flags);

	page *p1 = find_or_create_page(m, 1, GFP_KERNEL);
	KEXPECT(p1 != nullptr);
	if (p1) {
		KEXPECT(mpage_readpage(p1, eio_get_block) == 0);
		wait_on_page_locked(p1);
		KEXPECT(!PageUptodate(p1) && PageError(p1) && !page_has_buffers(p1));
		ClearPageError(p1);
		lock_page(p1);
		SetPageUptodate(p1);
		KEXPECT(mpage_writepage(p1, eio_get_block, &wbc) == 0);
		wait_on_page_writeback(p1);
		KEXPECT(PageError(p1) && test_bit(AS_EIO, &m->flags));
		page_cache_release(p1);
	}
	page_cache_release(pg);
	truncate_inode_pages(m, 0);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(eio_bd, FMODE_READ | FMODE_WRITE) == 0);
}

namespace {
inode bw_inode;
super_block bw_sb;
constinit const address_space_operations bw_aops = {};
bdev *bw_bd;
unsigned bw_hole_mask;	/* file blocks that are holes */

// File block b is device block 60 + b.
int bw_get_block(inode *, sector_t iblock, buffer_head *bh, int)
{
	if (!(bw_hole_mask & (1U << iblock)))
		map_bh(bh, bw_bd, 60 + iblock);
	return 0;
}

} // namespace

// A partial write reads only the boundary block it covers in part, and a
// short copy into a page not up to date commits nothing. Non-blocking
// write-back skips a locked buffer and redirties the page; a page whose
// buffers are all clean leaves write-back at once. Truncating at a block
// boundary or in a hole changes nothing.
KTEST_THREADED(block_write_prepares_and_writes_back)
{
	bw_bd = open_by_devnum(MKDEV(1, 10), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bw_bd));
	if (IS_ERR(bw_bd))
		return;
	KEXPECT(set_blocksize(bw_bd, 1024) == 0);
	fill_blocks(bw_bd, 60, 4, 0xcc);
	KEXPECT(sync_blockdev(bw_bd) == 0);
	address_space *m = ktest_mapping(&bw_inode, &bw_sb, &bw_aops, 10);
	spin_lock_init(&m->private_lock);
	bw_inode.i_size = 4 * PAGE_SIZE;
	bw_hole_mask = 0;

	page *pg = nullptr;
	void *fsdata = nullptr;
	KEXPECT(block_write_begin(nullptr, m, 100, 100, 0, &pg, &fsdata, bw_get_block) == 0 && pg);
	if (!pg)
		return;
	KEXPECT(buffer_uptodate(nth_buffer(pg, 0)) && buffer_req(nth_buffer(pg, 0)) && bytes_are(pg, 0, 1024, 0xcc));
	for (int i = 1; i < 4; i++)
		KEXPECT(!buffer_mapped(nth_buffer(pg, i)) && !buffer_req(nth_buffer(pg, i)));
	memset((char *)page_address(pg) + 100, 0x11, 50);
	KEXPECT(block_write_end(nullptr, m, 100, 100, 50, pg, fsdata) == 0);
	KEXPECT(!PageUptodate(pg));
	unlock_page(pg);
	page_cache_release(pg);

	truncate_inode_pages(m, 0);
	pg = nullptr;
	KEXPECT(block_write_begin(nullptr, m, 0, 1024, 0, &pg, &fsdata, bw_get_block) == 0 && pg);
	if (!pg)
		return;
	KEXPECT(buffer_mapped(nth_buffer(pg, 0)) && !buffer_req(nth_buffer(pg, 0)));
	KEXPECT(block_write_end(nullptr, m, 0, 1024, 1024, pg, fsdata) == 1024);
	KEXPECT(buffer_dirty(nth_buffer(pg, 0)) && buffer_uptodate(nth_buffer(pg, 0)));
	unlock_page(pg);
	page_cache_release(pg);

	// Write-back of page 1 with its block 1 locked by someone else.
	pg = find_or_create_page(m, 1, GFP_KERNEL);
	KEXPECT(pg != nullptr);
	if (!pg)
		return;
	create_empty_buffers(pg, 1024, (1UL << BH_Uptodate) | (1UL << BH_Dirty));
	SetPageUptodate(pg);
	for (int i = 0; i < 4; i++)
		map_bh(nth_buffer(pg, i), bw_bd, 64 + i);
	lock_buffer(nth_buffer(pg, 1));
	writeback_control wbc;
	memset(&wbc, 0, sizeof(wbc));
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nonblocking = 1;
	KEXPECT(!PageDirty(pg));
	KEXPECT(block_write_full_page(pg, bw_get_block, &wbc) == 0);
	wait_on_page_writeback(pg);
	KEXPECT(PageDirty(pg) && wbc.pages_skipped == 1);
	for (int i = 0; i < 4; i++)
		KEXPECT(!!buffer_dirty(nth_buffer(pg, i)) == (i == 1));
	unlock_buffer(nth_buffer(pg, 1));
	clear_buffer_dirty(nth_buffer(pg, 1));
	lock_page(pg);
	KEXPECT(block_write_full_page(pg, bw_get_block, &wbc) == 0);
	KEXPECT(!PageWriteback(pg) && !PageLocked(pg));
	page_cache_release(pg);

	truncate_inode_pages(m, 0);
	KEXPECT(block_truncate_page(m, 2048, bw_get_block) == 0 && !find_get_page(m, 0));
	bw_hole_mask = 1U << 1;
	KEXPECT(block_truncate_page(m, 1500, bw_get_block) == 0);
	pg = find_get_page(m, 0);
	KEXPECT(pg && !PageDirty(pg) && !buffer_dirty(nth_buffer(pg, 1)));
	if (pg)
		page_cache_release(pg);
	truncate_inode_pages(m, 0);
	KEXPECT(sync_blockdev(bw_bd) == 0);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(bw_bd, FMODE_READ | FMODE_WRITE) == 0);
}

namespace {
inode mp_inode;
super_block mp_sb;
constinit const address_space_operations mp_aops = {};
bdev *mp_bd;
// Device block of each file block, 0 for a hole: page 0 contiguous, page 1
// broken after its first block, page 2 a hole before mapped blocks, page 3
// mapped blocks before holes.
constexpr sector_t mp_map[16] = {100, 101, 102, 103, 104, 110, 111, 112, 0, 113, 114, 115, 116, 117, 0, 0};

int mp_get_block(inode *, sector_t iblock, buffer_head *bh, int)
{
	if (iblock < 16 && mp_map[iblock])
		map_bh(bh, mp_bd, mp_map[iblock]);
	bh->b_size = 1024;
	return 0;
}
} // namespace

// A page whose blocks do not follow each other on disk, or whose hole
// comes before a mapped block, is read through buffer heads; holes at the
// end only shorten the multi-page read. Either way every block's bytes
// come from its own device block and holes read as zeroes. A page with a
// dirty unmapped buffer is left to the caller's own write; the page that
// holds the end of the file is written with its tail zeroed.
KTEST_THREADED(mpage_falls_back_to_buffer_heads)
{
	mp_bd = open_by_devnum(MKDEV(1, 14), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(mp_bd));
	if (IS_ERR(mp_bd))
		return;
	KEXPECT(set_blocksize(mp_bd, 1024) == 0);
	for (sector_t b = 100; b <= 117; b++)
		fill_blocks(mp_bd, b, 1, (unsigned char)b);
	KEXPECT(sync_blockdev(mp_bd) == 0);
	address_space *m = ktest_mapping(&mp_inode, &mp_sb, &mp_aops, 10);
	spin_lock_init(&m->private_lock);
	mp_inode.i_size = 4 * PAGE_SIZE;

	static const bool with_buffers[4] = {false, true, true, false};
	for (unsigned long idx = 0; idx < 4; idx++) {
		page *pg = find_or_create_page(m, idx, GFP_KERNEL);
		KEXPECT(pg != nullptr);
		if (!pg)
			continue;
		memset(page_address(pg), 0xee, PAGE_SIZE);
		KEXPECT(mpage_readpage(pg, mp_get_block) == 0);
		wait_on_page_locked(pg);
		KEXPECT(PageUptodate(pg) && !!page_has_buffers(pg) == with_buffers[idx]);
		for (unsigned i = 0; i < 4; i++) {
			sector_t dev = mp_map[idx * 4 + i];
			KEXPECT(bytes_are(pg, i * 1024, (i + 1) * 1024, (unsigned char)dev));
		}
		page_cache_release(pg);
	}

	truncate_inode_pages(m, 0);
	page *pg = find_or_create_page(m, 0, GFP_KERNEL);
	KEXPECT(pg != nullptr);
	if (pg) {
		SetPageUptodate(pg);
		create_empty_buffers(pg, 1024, (1UL << BH_Uptodate) | (1UL << BH_Dirty));
		writeback_control wbc;
		memset(&wbc, 0, sizeof(wbc));
		wbc.sync_mode = WB_SYNC_ALL;
		KEXPECT(mpage_writepage(pg, mp_get_block, &wbc) == -EAGAIN);
		KEXPECT(PageLocked(pg) && !PageWriteback(pg) && buffer_dirty(page_buffers(pg)));
		unlock_page(pg);
		page_cache_release(pg);
	}

	// The page that holds the end of the file goes out with its tail
	// zeroed: only block 12 lies within the file.
	truncate_inode_pages(m, 0);
	mp_inode.i_size = 3 * PAGE_SIZE + 1000;
	pg = find_or_create_page(m, 3, GFP_KERNEL);
	KEXPECT(pg != nullptr);
	if (pg) {
		memset(page_address(pg), 0x5e, PAGE_SIZE);
		SetPageUptodate(pg);
		writeback_control wbc;
		memset(&wbc, 0, sizeof(wbc));
		wbc.sync_mode = WB_SYNC_ALL;
		KEXPECT(mpage_writepage(pg, mp_get_block, &wbc) == 0);
		wait_on_page_writeback(pg);
		KEXPECT(!PageLocked(pg) && !PageError(pg) && bytes_are(pg, 0, 1000, 0x5e) && bytes_are(pg, 1000, PAGE_SIZE, 0));
		page_cache_release(pg);
		invalidate_bh_lrus();
		invalidate_bdev(mp_bd);
		KEXPECT(range_is(mp_bd, 116 * 1024, 116 * 1024 + 1000, 0x5e));
		KEXPECT(range_is(mp_bd, 116 * 1024 + 1000, 117 * 1024, 0));
		KEXPECT(range_is(mp_bd, 117 * 1024, 117 * 1024 + 1, 117));
	}
	truncate_inode_pages(m, 0);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(mp_bd, FMODE_READ | FMODE_WRITE) == 0);
}

namespace {
inode assoc_inode;
super_block assoc_sb;
constinit const address_space_operations assoc_aops = {};
} // namespace

// An inode's metadata buffers are written by its sync and leave its list;
// one whose write fails makes the sync and the inode's mapping report
// -EIO. A read skips a buffer someone else holds locked, and a write of a
// clean buffer only unlocks it.
KTEST_THREADED(associated_buffers_sync_with_their_inode)
{
	bdev *bd = open_by_devnum(MKDEV(1, 10), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, 1024) == 0);
	address_space *m = ktest_mapping(&assoc_inode, &assoc_sb, &assoc_aops, 10);
	buffer_head *good = __getblk(bd, 200, 1024), *bad = __getblk(bd, 201, 1024);
	KEXPECT(good && bad);
	if (!good || !bad)
		return;
	buffer_head *both[2] = {good, bad};
	for (buffer_head *bh : both) {
		lock_buffer(bh);
		memset(bh->b_data, 0x42, 1024);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty_inode(bh, &assoc_inode);
		KEXPECT(bh->b_assoc_mapping == m);
	}
	KEXPECT(inode_has_buffers(&assoc_inode) && m->assoc_mapping == bd->bd_inode->i_mapping);
	// The second buffer's write is sent past the end of the device.
	bad->b_blocknr = (sector_t)(i_size_read(bd->bd_inode) >> 10) + 5;
	KEXPECT(sync_mapping_buffers(m) == -EIO);
	bad->b_blocknr = 201;
	KEXPECT(!inode_has_buffers(&assoc_inode));
	KEXPECT(!buffer_dirty(good) && !buffer_write_io_error(good) && buffer_uptodate(good));
	KEXPECT(!buffer_dirty(bad) && buffer_write_io_error(bad) && !buffer_uptodate(bad));
	KEXPECT(test_bit(AS_EIO, &m->flags));
	KEXPECT(sync_mapping_buffers(m) == 0);

	clear_buffer_uptodate(good);
	clear_buffer_req(good);
	lock_buffer(good);
	ll_rw_block(READ, 1, &good);
	KEXPECT(buffer_locked(good) && !buffer_req(good));
	unlock_buffer(good);
	set_buffer_uptodate(good);
	ll_rw_block(WRITE, 1, &good);
	KEXPECT(!buffer_locked(good) && !buffer_req(good));
	brelse(good);
	brelse(bad);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

// A pass of write-back leaves the inodes of a super block it cannot pin
// (one being unmounted holds s_umount for writing) dirty, and writes them
// once the super block can be pinned again.
KTEST_THREADED(writeback_waits_out_a_super_block_being_unmounted)
{
	bdev *bd = open_by_devnum(MKDEV(1, 15), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, 1024) == 0);
	inode *ino = bd->bd_inode;
	address_space *mapping = ino->i_mapping;
	super_block *sb = ino->i_sb;
	fill_blocks(bd, 0, 1, 0x42);
	KEXPECT(mapping_tagged(mapping, PAGECACHE_TAG_DIRTY) && (ino->i_state & I_DIRTY_PAGES));
	for (int pinned = 0; pinned < 2; pinned++) {
		if (!pinned)
			down_write(&sb->s_umount);
		writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = 1024;
		wbc.range_cyclic = 1;
		writeback_inodes_wb(&mapping->backing_dev_info->wb, &wbc);
		if (!pinned)
			up_write(&sb->s_umount);
		KEXPECT(filemap_fdatawait(mapping) == 0);
		KEXPECT(!!mapping_tagged(mapping, PAGECACHE_TAG_DIRTY) == !pinned);
	}
	KEXPECT(sync_blockdev(bd) == 0);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}
