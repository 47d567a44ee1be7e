// Whole-page buffer I/O at the end of a file, and multi-page reads and
// write-back that join pages lying next to each other on disk into one bio.
#include "vorix/blkdev.h"
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/mm_types.h"
#include "vorix/mpage.h"
#include "vorix/pagemap.h"
#include "vorix/string.h"
#include "vorix/writeback.h"
#include "ktest_buffer.h"
#include "ktest_mm.h"

namespace {
inode eof_inode;
super_block eof_sb;
constinit const address_space_operations eof_aops = {};
bdev *eof_bd;
int eof_calls;
sector_t eof_full_at = ~(sector_t)0;	/* the block that finds the disk full */

// File block b is device block 200 + b.
int eof_get_block(inode *, sector_t iblock, buffer_head *bh, int)
{
	eof_calls++;
	if (iblock == eof_full_at)
		return -ENOSPC;
	map_bh(bh, eof_bd, 200 + iblock);
	bh->b_size = 1024;
	return 0;
}

// Bytes [from, to) of block b of bd read back equal v.
bool disk_is(bdev *bd, sector_t b, unsigned from, unsigned to, unsigned char v)
{
	buffer_head *bh = __bread(bd, b, 1024);
	bool same = bh;
	for (unsigned i = from; bh && i < to; i++)
		same &= (unsigned char)bh->b_data[i] == v;
	brelse(bh);
	return same;
}

bool eof_disk(sector_t b, unsigned from, unsigned to, unsigned char v) { return disk_is(eof_bd, b, from, to, v); }

} // namespace

// A file of one page and 1500 bytes on 1024-byte blocks. Its third page,
// wholly past the end, reads as zeroes without a mapping asked or any I/O,
// and a write of it drops its buffers. Its second page is written with
// the bytes past the end zeroed first, and only its two blocks within the
// file reach the disk. Invalidating from an offset keeps the buffers
// before it. A write whose block cannot be mapped still sends the mapped
// dirty blocks, drops the rest and records no space in the mapping.
KTEST_THREADED(buffer_page_io_at_the_end_of_the_file)
{
	eof_bd = open_by_devnum(MKDEV(1, 10), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(eof_bd));
	if (IS_ERR(eof_bd))
		return;
	KEXPECT(set_blocksize(eof_bd, 1024) == 0);
	fill_blocks(eof_bd, 200, 8, 0xcc);
	KEXPECT(sync_blockdev(eof_bd) == 0);
	address_space *m = ktest_mapping(&eof_inode, &eof_sb, &eof_aops, 10);
	spin_lock_init(&m->private_lock);
	eof_inode.i_size = PAGE_SIZE + 1500;
	writeback_control wbc;
	memset(&wbc, 0, sizeof(wbc));
	wbc.sync_mode = WB_SYNC_ALL;

	page *pg = find_or_create_page(m, 2, GFP_KERNEL);
	KEXPECT(pg != nullptr);
	if (!pg)
		return;
	memset(page_address(pg), 0xee, PAGE_SIZE);
	eof_calls = 0;
	KEXPECT(block_read_full_page(pg, eof_get_block) == 0);
	KEXPECT(!PageLocked(pg) && PageUptodate(pg) && !PageError(pg) && page_has_buffers(pg));
	KEXPECT(eof_calls == 0 && bytes_are(pg, 0, PAGE_SIZE, 0));
	for (int i = 0; page_has_buffers(pg) && i < 4; i++)
		KEXPECT(buffer_uptodate(nth_buffer(pg, i)) && !buffer_mapped(nth_buffer(pg, i)));

	lock_page(pg);
	for (int i = 0; page_has_buffers(pg) && i < 4; i++)
		set_buffer_dirty(nth_buffer(pg, i));
	KEXPECT(block_write_full_page(pg, eof_get_block, &wbc) == 0);
	KEXPECT(!PageLocked(pg) && !PageWriteback(pg) && !page_has_buffers(pg) && eof_calls == 0);
	page_cache_release(pg);

	pg = find_or_create_page(m, 1, GFP_KERNEL);
	KEXPECT(pg != nullptr);
	if (!pg)
		return;
	memset(page_address(pg), 0x5e, PAGE_SIZE);
	SetPageUptodate(pg);
	create_empty_buffers(pg, 1024, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
	KEXPECT(block_write_full_page(pg, eof_get_block, &wbc) == 0);
	wait_on_page_writeback(pg);
	KEXPECT(!PageLocked(pg) && !PageError(pg));
	KEXPECT(bytes_are(pg, 0, 1500, 0x5e) && bytes_are(pg, 1500, PAGE_SIZE, 0));
	// Blocks 6 and 7 lie past the last one: cleaned, never mapped.
	KEXPECT(eof_calls == 2);
	for (int i = 0; i < 4; i++) {
		buffer_head *bh = nth_buffer(pg, i);
		KEXPECT(!buffer_dirty(bh) && buffer_uptodate(bh) && !!buffer_mapped(bh) == (i < 2));
	}
	invalidate_bh_lrus();
	invalidate_bdev(eof_bd);
	KEXPECT(eof_disk(204, 0, 1024, 0x5e));
	KEXPECT(eof_disk(205, 0, 476, 0x5e) && eof_disk(205, 476, 1024, 0));
	KEXPECT(eof_disk(206, 0, 1024, 0xcc) && eof_disk(207, 0, 1024, 0xcc));

	lock_page(pg);
	block_invalidatepage(pg, 1024);
	KEXPECT(page_has_buffers(pg) && buffer_mapped(nth_buffer(pg, 0)) && nth_buffer(pg, 0)->b_bdev == eof_bd);
	KEXPECT(!buffer_mapped(nth_buffer(pg, 1)) && !nth_buffer(pg, 1)->b_bdev && !buffer_req(nth_buffer(pg, 1)));
	block_invalidatepage(pg, 0);
	KEXPECT(!page_has_buffers(pg));
	unlock_page(pg);
	page_cache_release(pg);

	pg = find_or_create_page(m, 0, GFP_KERNEL);
	KEXPECT(pg != nullptr);
	if (pg) {
		memset(page_address(pg), 0x6b, PAGE_SIZE);
		SetPageUptodate(pg);
		create_empty_buffers(pg, 1024, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
		map_bh(nth_buffer(pg, 0), eof_bd, 200);
		map_bh(nth_buffer(pg, 1), eof_bd, 201);
		eof_full_at = 2;
		KEXPECT(block_write_full_page(pg, eof_get_block, &wbc) == -ENOSPC);
		eof_full_at = ~(sector_t)0;
		wait_on_page_writeback(pg);
		KEXPECT(!PageLocked(pg) && PageError(pg));
		KEXPECT(test_bit(AS_ENOSPC, &m->flags) && !test_bit(AS_EIO, &m->flags));
		for (int i = 0; i < 4; i++) {
			buffer_head *bh = nth_buffer(pg, i);
			KEXPECT(!buffer_dirty(bh) && !buffer_locked(bh) && !!buffer_mapped(bh) == (i < 2));
		}
		invalidate_bh_lrus();
		invalidate_bdev(eof_bd);
		KEXPECT(eof_disk(200, 0, 1024, 0x6b) && eof_disk(201, 0, 1024, 0x6b));
		KEXPECT(eof_disk(202, 0, 1024, 0xcc) && eof_disk(203, 0, 1024, 0xcc));
		clear_bit(AS_ENOSPC, &m->flags);
		page_cache_release(pg);
	}

	truncate_inode_pages(m, 0);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(eof_bd, FMODE_READ | FMODE_WRITE) == 0);
}

namespace {
// Pages 50 and 51 lie on device blocks 50 and 51, pages 52 to 54 on 60 to
// 62. Each call notes which of the read-ahead's pages were done by then.
page *join_pages[5];
unsigned join_done_at[5];
int join_get_block(inode *ino, sector_t iblock, buffer_head *bh, int)
{
	unsigned done = 0;
	for (int i = 0; i < 5; i++)
		if (PageUptodate(join_pages[i]))
			done |= 1U << i;
	if (iblock >= 50 && iblock < 55)
		join_done_at[iblock - 50] = done;
	map_bh(bh, I_BDEV(ino), iblock < 52 ? iblock : iblock + 8);
	bh->b_size = 1UL << ino->i_blkbits;
	return 0;
}
} // namespace

// A read-ahead puts pages whose blocks follow each other on disk into one
// bio, and sends that bio when the next page's block does not follow: the
// first two pages go out once the third is mapped, not before.
KTEST_THREADED(mpage_readpages_joins_pages_next_on_disk)
{
	bdev *bd = open_by_devnum(MKDEV(1, 4), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	address_space *mapping = bd->bd_inode->i_mapping;
	KEXPECT(bd->bd_inode->i_blkbits == 12);
	static const sector_t dev[5] = {50, 51, 60, 61, 62};
	for (int i = 0; i < 5; i++) {
		buffer_head *bh = __getblk(bd, dev[i], 4096);
		lock_buffer(bh);
		memset(bh->b_data, 0x70 + i, 4096);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	KEXPECT(sync_blockdev(bd) == 0);
	invalidate_bh_lrus();
	invalidate_bdev(bd);

	LIST_HEAD(pages);
	for (int i = 0; i < 5; i++) {
		join_pages[i] = alloc_page(GFP_KERNEL);
		join_pages[i]->index = 50 + i;
		get_page(join_pages[i]);
		list_add(&join_pages[i]->lru, &pages);
		join_done_at[i] = ~0U;
	}
	KEXPECT(mpage_readpages(mapping, &pages, 5, join_get_block) == 0);
	static const unsigned want[5] = {0, 0, 0, 3, 3};
	for (int i = 0; i < 5; i++)
		KEXPECT(join_done_at[i] == want[i]);
	for (int i = 0; i < 5; i++) {
		wait_on_page_locked(join_pages[i]);
		KEXPECT(PageUptodate(join_pages[i]) && !page_has_buffers(join_pages[i]));
		KEXPECT(((unsigned char *)page_address(join_pages[i]))[4095] == 0x70 + i);
		page_cache_release(join_pages[i]);
	}
	invalidate_bdev(bd);
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

namespace {
inode mw_inode;
super_block mw_sb;
bdev *mw_bd;
page *mw_pages[4];
unsigned mw_done_at[4];
int mw_fallbacks;

// Pages 0 and 1 lie on device blocks 300 to 307, page 2 on 320 to 323
// whose last block is a boundary (block 324 holds the file system's
// next metadata), page 3 on 330 to 333. Each page's first call notes
// which earlier pages had left write-back by then.
int mw_get_block(inode *, sector_t iblock, buffer_head *bh, int)
{
	unsigned p = (unsigned)(iblock >> 2), done = 0;
	if (p < 4 && !(iblock & 3)) {
		for (unsigned i = 0; i < p; i++)
			if (!PageWriteback(mw_pages[i]))
				done |= 1U << i;
		mw_done_at[p] = done;
	}
	static const sector_t base[4] = {300, 304, 320, 330};
	map_bh(bh, mw_bd, base[p & 3] + (iblock & 3));
	if (iblock == 11)
		set_buffer_boundary(bh);
	bh->b_size = 1024;
	return 0;
}

int mw_writepage(page *pg, writeback_control *)
{
	mw_fallbacks++;
	unlock_page(pg);
	return 0;
}
constinit const address_space_operations mw_aops = {.writepage = mw_writepage};
} // namespace

// Write-back of a mapping through multi-page bios: pages next on disk go
// out together when the next page does not follow, a page ending on a
// boundary goes out at once and the dirty block after the boundary with
// it, and no page falls back to the mapping's own writepage.
KTEST_THREADED(mpage_writepages_joins_pages_and_sends_at_a_boundary)
{
	mw_bd = open_by_devnum(MKDEV(1, 11), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(mw_bd));
	if (IS_ERR(mw_bd))
		return;
	KEXPECT(set_blocksize(mw_bd, 1024) == 0);
	address_space *m = ktest_mapping(&mw_inode, &mw_sb, &mw_aops, 10);
	spin_lock_init(&m->private_lock);
	mw_inode.i_size = 4 * PAGE_SIZE;
	buffer_head *meta = __getblk(mw_bd, 324, 1024);
	lock_buffer(meta);
	memset(meta->b_data, 0x99, 1024);
	set_buffer_uptodate(meta);
	unlock_buffer(meta);
	mark_buffer_dirty(meta);

	for (int i = 0; i < 4; i++) {
		mw_pages[i] = find_or_create_page(m, i, GFP_KERNEL);
		KEXPECT(mw_pages[i] != nullptr);
		if (!mw_pages[i])
			return;
		memset(page_address(mw_pages[i]), 0x40 + i, PAGE_SIZE);
		SetPageUptodate(mw_pages[i]);
		(void)__set_page_dirty_nobuffers(mw_pages[i]);
		unlock_page(mw_pages[i]);
		mw_done_at[i] = ~0U;
	}
	mw_fallbacks = 0;
	writeback_control wbc;
	memset(&wbc, 0, sizeof(wbc));
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 16;
	wbc.range_end = LLONG_MAX;
	KEXPECT(mpage_writepages(m, &wbc, mw_get_block) == 0);
	static const unsigned want[4] = {0, 0, 0, 7};
	for (int i = 0; i < 4; i++) {
		wait_on_page_writeback(mw_pages[i]);
		KEXPECT(mw_done_at[i] == want[i]);
		KEXPECT(!PageDirty(mw_pages[i]) && !PageError(mw_pages[i]) && !page_has_buffers(mw_pages[i]));
	}
	KEXPECT(mw_fallbacks == 0 && !test_bit(AS_EIO, &m->flags));
	wait_on_buffer(meta);
	KEXPECT(!buffer_dirty(meta));
	brelse(meta);

	invalidate_bh_lrus();
	invalidate_bdev(mw_bd);
	static const sector_t at[4] = {300, 304, 320, 330};
	for (int i = 0; i < 4; i++)
		for (int b = 0; b < 4; b++)
			KEXPECT(disk_is(mw_bd, at[i] + b, 0, 1024, 0x40 + i));
	KEXPECT(disk_is(mw_bd, 324, 0, 1024, 0x99));
	for (int i = 0; i < 4; i++)
		page_cache_release(mw_pages[i]);
	truncate_inode_pages(m, 0);
	invalidate_bh_lrus();
	KEXPECT(blkdev_put(mw_bd, FMODE_READ | FMODE_WRITE) == 0);
}
