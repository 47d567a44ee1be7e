// ext3's address-space operations in the three data modes: ordered (data
// reaches the disk before the metadata that points at it commits),
// writeback (data is written when it is written) and journal (data goes
// through the log like metadata).
#include "fs/ext3/ext3.h"
#include "vorix/aio.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/mpage.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/writeback.h"

typedef int (*bh_fn)(journal_handle *handle, buffer_head *bh);

// Calls fn on the page's buffers that overlap [from, to); the first error.
// *partial: some buffer outside the range is not up to date.
static int walk_page_buffers(journal_handle *handle, buffer_head *head, unsigned from, unsigned to, int *partial,
			     bh_fn fn)
{
	unsigned block_start, block_end;
	unsigned blocksize = head->b_size;
	int err, ret = 0;
	buffer_head *bh, *next;
	for (bh = head, block_start = 0; ret == 0 && (bh != head || !block_start); block_start = block_end, bh = next) {
		next = bh->b_next_in_page;
		block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (partial && !buffer_uptodate(bh))
				*partial = 1;
			continue;
		}
		err = fn(handle, bh);
		if (!ret)
			ret = err;
	}
	return ret;
}

static int do_journal_get_write_access(journal_handle *handle, buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_freed(bh))
		return 0;
	return ext3_journal_get_write_access(handle, bh);
}

static int write_end_fn(journal_handle *handle, buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_freed(bh))
		return 0;
	set_buffer_uptodate(bh);
	return ext3_journal_dirty_metadata(handle, bh);
}

static int journal_dirty_data_fn(journal_handle *handle, buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_freed(bh))
		return 0;
	int err = ext3_journal_dirty_data(handle, bh);
	return err;
}

static int bget_one(journal_handle *, buffer_head *bh)
{
	get_bh(bh);
	return 0;
}

static int bput_one(journal_handle *, buffer_head *bh)
{
	put_bh(bh);
	return 0;
}

static int ext3_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			    struct page **pagep, void **fsdata)
{
	struct inode *inode = mapping->host;
	// One more for the orphan entry of a failed write past the size.
	int ret, needed_blocks = ext3_writepage_trans_blocks(inode) + 1;
	journal_handle *handle;
	int retries = 0;
	unsigned from = pos & (PAGE_SIZE - 1);
	unsigned to = from + len;

retry:
	// The page lock ranks above the handle: write-back takes the page
	// first and then a handle, so a handle held while waiting for the
	// page would keep the commit that write-back waits for from starting.
	*pagep = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
	if (!*pagep)
		return -ENOMEM;
	handle = ext3_journal_start(inode, needed_blocks);
	if (IS_ERR(handle)) {
		unlock_page(*pagep);
		page_cache_release(*pagep);
		*pagep = nullptr;
		return PTR_ERR(handle);
	}
	ret = block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, ext3_get_block);
	if (!ret && ext3_should_journal_data(inode))
		ret = walk_page_buffers(handle, page_buffers(*pagep), from, to, nullptr, do_journal_get_write_access);
	if (ret)
		goto write_begin_failed;
	return 0;

write_begin_failed:
	// Blocks allocated past the end for a failed write go again; the
	// orphan entry, in the transaction that allocated them, has the next
	// mount free them should the truncate not reach the disk.
	if (pos + len > inode->i_size && ext3_can_truncate(inode))
		(void)ext3_orphan_add(handle, inode);
	(void)ext3_journal_stop(handle);
	unlock_page(*pagep);
	page_cache_release(*pagep);
	*pagep = nullptr;
	if (pos + len > inode->i_size)
		ext3_truncate_failed_write(inode);
	if (ret == -ENOSPC && ext3_should_retry_alloc(inode->i_sb, &retries))
		goto retry;
	return ret;
}

// The size the journal records follows the size the write made, so that
// a crash never shows a size past the written data.
static int ext3_update_disksize(journal_handle *handle, struct inode *inode, loff_t new_size)
{
	if (new_size > EXT3_I(inode)->i_disksize) {
		EXT3_I(inode)->i_disksize = new_size;
		return ext3_mark_inode_dirty(handle, inode);
	}
	return 0;
}

// The end of an ordered or writeback write: the inode marked, the handle
// stopped, and blocks a short copy left past the size cut off; the first
// error, else the bytes copied.
// An overwrite inside the logged size leaves the on-disk inode as it was
// (block allocation and time updates log it themselves): nothing to mark.
static int ext3_write_end_finish(journal_handle *handle, struct inode *inode, loff_t pos, unsigned len, int ret,
				 int copied, bool grew)
{
	int ret2 = grew ? ext3_mark_inode_dirty(handle, inode) : 0;
	if (!ret)
		ret = ret2;
	// A short copy may leave blocks allocated past the new size.
	if (pos + len > inode->i_size && ext3_can_truncate(inode))
		(void)ext3_orphan_add(handle, inode);
	ret2 = ext3_journal_stop(handle);
	if (!ret)
		ret = ret2;
	if (pos + len > inode->i_size)
		ext3_truncate_failed_write(inode);
	return ret ? ret : copied;
}

static int ext3_ordered_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
				  struct page *page, void *fsdata)
{
	journal_handle *handle = journal_current_handle();
	struct inode *inode = file->f_mapping->host;
	unsigned from = pos & (PAGE_SIZE - 1);
	unsigned to = from + copied;
	int ret, ret2;
	bool grew = false;

	ret = walk_page_buffers(handle, page_buffers(page), from, to, nullptr, journal_dirty_data_fn);
	if (ret == 0) {
		loff_t new_i_size = pos + copied;
		if (new_i_size > EXT3_I(inode)->i_disksize) {
			EXT3_I(inode)->i_disksize = new_i_size;
			grew = true;
		}
		ret2 = generic_write_end(file, mapping, pos, len, copied, page, fsdata);
		copied = ret2;
		if (ret2 < 0)
			ret = ret2;
	} else {
		unlock_page(page);
		page_cache_release(page);
	}
	return ext3_write_end_finish(handle, inode, pos, len, ret, copied, grew);
}

static int ext3_writeback_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
				    struct page *page, void *fsdata)
{
	journal_handle *handle = journal_current_handle();
	struct inode *inode = file->f_mapping->host;
	int ret, ret2;
	loff_t new_i_size = pos + copied;
	bool grew = new_i_size > EXT3_I(inode)->i_disksize;
	if (grew)
		EXT3_I(inode)->i_disksize = new_i_size;
	ret2 = generic_write_end(file, mapping, pos, len, copied, page, fsdata);
	copied = ret2;
	ret = ret2 < 0 ? ret2 : 0;
	return ext3_write_end_finish(handle, inode, pos, len, ret, copied, grew);
}

static int ext3_journalled_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
				     struct page *page, void *fsdata)
{
	journal_handle *handle = journal_current_handle();
	struct inode *inode = mapping->host;
	int ret = 0, ret2;
	int partial = 0;
	unsigned from = pos & (PAGE_SIZE - 1);
	unsigned to = from + len;

	if (copied < len) {
		if (!PageUptodate(page))
			copied = 0;
		page_zero_new_buffers(page, from + copied, to);
		to = from + copied;
	}
	ret = walk_page_buffers(handle, page_buffers(page), from, to, &partial, write_end_fn);
	if (!partial)
		SetPageUptodate(page);
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	EXT3_I(inode)->i_state |= EXT3_STATE_JDATA;
	ret2 = ext3_update_disksize(handle, inode, inode->i_size);
	if (!ret)
		ret = ret2;
	if (pos + len > inode->i_size && ext3_can_truncate(inode))
		(void)ext3_orphan_add(handle, inode);
	ret2 = ext3_journal_stop(handle);
	if (!ret)
		ret = ret2;
	unlock_page(page);
	page_cache_release(page);
	if (pos + len > inode->i_size)
		ext3_truncate_failed_write(inode);
	return ret ? ret : copied;
}

// Mapping for pages whose blocks all exist: never allocates, so it
// needs no handle.
static int ext3_noalloc_get_block(struct inode *inode, sector_t iblock, buffer_head *bh_result, int)
{
	return ext3_get_block(inode, iblock, bh_result, 0);
}

static int buffer_unmapped(journal_handle *, buffer_head *bh) { return !buffer_mapped(bh); }

extern "C" int nobh_writepage(struct page *page, get_block_t *get_block, writeback_control *wbc);

static bool page_fully_mapped(struct page *page)
{
	return page_has_buffers(page) &&
	       !walk_page_buffers(nullptr, page_buffers(page), 0, PAGE_SIZE, nullptr, buffer_unmapped);
}

// Ordered and writeback pages take one way out; an ordered page's
// buffers also join the transaction's data, so that its commit waits
// for them.
static int ext3_data_writepage(struct page *page, writeback_control *wbc, bool ordered)
{
	struct inode *inode = page->mapping->host;
	journal_handle *handle;
	int ret = 0, err;

	// Writeback inside a transaction could wait on that transaction.
	if (journal_current_handle())
		goto out_fail;
	if (page_fully_mapped(page))
		return block_write_full_page_batched(page, ext3_noalloc_get_block, wbc);
	// A handle may wait for a commit, and the commit for the ordered
	// buffers gathered so far.
	writeback_submit_buffers(wbc);
	if (ordered && !page_has_buffers(page))
		create_empty_buffers(page, inode->i_sb->s_blocksize, (1 << BH_Dirty) | (1 << BH_Uptodate));
	handle = ext3_journal_start(inode, ext3_writepage_trans_blocks(inode));
	if (IS_ERR(handle)) {
		ret = PTR_ERR(handle);
		goto out_fail;
	}
	if (ordered) {
		buffer_head *page_bufs = page_buffers(page);
		(void)walk_page_buffers(handle, page_bufs, 0, PAGE_SIZE, nullptr, bget_one);
		ret = block_write_full_page(page, ext3_get_block, wbc);
		if (ret == 0)
			ret = walk_page_buffers(handle, page_bufs, 0, PAGE_SIZE, nullptr, journal_dirty_data_fn);
		(void)walk_page_buffers(handle, page_bufs, 0, PAGE_SIZE, nullptr, bput_one);
	} else if (ext3_test_opt(inode->i_sb, NOBH) && ext3_should_writeback_data(inode)) {
		// nobh: the page is written without buffer heads left on it.
		ret = nobh_writepage(page, ext3_get_block, wbc);
	} else {
		ret = block_write_full_page(page, ext3_get_block, wbc);
	}
	err = ext3_journal_stop(handle);
	if (!ret)
		ret = err;
	return ret;

out_fail:
	redirty_page_for_writepage(wbc, page);
	unlock_page(page);
	return ret;
}

static int ext3_ordered_writepage(struct page *page, writeback_control *wbc)
{
	return ext3_data_writepage(page, wbc, true);
}

static int ext3_writeback_writepage(struct page *page, writeback_control *wbc)
{
	return ext3_data_writepage(page, wbc, false);
}

static int ext3_journalled_writepage(struct page *page, writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	journal_handle *handle;
	int ret = 0, err;

	if (journal_current_handle())
		goto no_write;
	handle = ext3_journal_start(inode, ext3_writepage_trans_blocks(inode));
	if (IS_ERR(handle)) {
		ret = PTR_ERR(handle);
		goto no_write;
	}
	if (!page_has_buffers(page) || PageChecked(page)) {
		// Written through a mapping: the page goes into the log.
		ClearPageChecked(page);
		ret = block_prepare_write(page, 0, PAGE_SIZE, ext3_get_block);
		if (ret != 0) {
			(void)ext3_journal_stop(handle);
			goto out_unlock;
		}
		ret = walk_page_buffers(handle, page_buffers(page), 0, PAGE_SIZE, nullptr, do_journal_get_write_access);
		err = walk_page_buffers(handle, page_buffers(page), 0, PAGE_SIZE, nullptr, write_end_fn);
		if (ret == 0)
			ret = err;
		EXT3_I(inode)->i_state |= EXT3_STATE_JDATA;
		unlock_page(page);
	} else {
		// Buffers the log already holds are written by the checkpoint.
		ret = block_write_full_page(page, ext3_get_block, wbc);
	}
	err = ext3_journal_stop(handle);
	if (!ret)
		ret = err;
	return ret;

no_write:
	redirty_page_for_writepage(wbc, page);
out_unlock:
	unlock_page(page);
	return ret;
}

static int ext3_readpage(file *, struct page *page) { return mpage_readpage(page, ext3_get_block); }

static int ext3_readpages(file *, address_space *mapping, list_head *pages, unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, ext3_get_block);
}

static void ext3_invalidatepage(struct page *page, unsigned long offset)
{
	journal *j = EXT3_SB(page->mapping->host->i_sb)->s_journal;
	if (offset == 0)
		ClearPageChecked(page);
	journal_invalidatepage(j, page, offset);
}

static int ext3_releasepage(struct page *page, gfp_t wait)
{
	journal *j = EXT3_SB(page->mapping->host->i_sb)->s_journal;
	// Its buffers are not in the journal yet: the page stays.
	if (WARN_ON_AT(PageChecked(page), "fs/ext3/inode", 0))
		return 0;
	if (!page_has_buffers(page))
		return 0;
	return journal_try_to_free_buffers(j, page, wait);
}

// Journalled pages the log has written must not be freed under it; a
// page dirtied through a mapping is marked so its writepage logs it.
static int ext3_journalled_set_page_dirty(struct page *page)
{
	SetPageChecked(page);
	return __set_page_dirty_nobuffers(page);
}

// A mapped file's blocks for the block-map ioctl: the log must be empty
// of its data first, or the answer points at stale blocks.
static u64 ext3_bmap(address_space *mapping, u64 block)
{
	struct inode *inode = mapping->host;
	if (EXT3_I(inode)->i_state & EXT3_STATE_JDATA) {
		EXT3_I(inode)->i_state &= ~EXT3_STATE_JDATA;
		journal *j = EXT3_SB(inode->i_sb)->s_journal;
		journal_lock_updates(j);
		int err = journal_flush(j);
		journal_unlock_updates(j);
		if (err)
			return 0;
	}
	return generic_block_bmap(mapping, block, ext3_get_block);
}

// Direct I/O (ordered and writeback): a write past the size puts the
// inode on the orphan list first, so that a crash before the new size is
// logged frees the blocks the write allocated.
static ssize_t ext3_direct_IO(int rw, kiocb *iocb, const iovec *iov, loff_t offset, unsigned long nr_segs)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	ext3_inode_info *ei = EXT3_I(inode);
	journal_handle *handle;
	ssize_t ret;
	int orphan = 0, retries = 0;
	size_t count = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		count += iov[i].iov_len;

	if (rw == WRITE && offset + (loff_t)count > inode->i_size) {
		handle = ext3_journal_start(inode, 2);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		ret = ext3_orphan_add(handle, inode);
		if (ret) {
			(void)ext3_journal_stop(handle);
			return ret;
		}
		orphan = 1;
		ei->i_disksize = inode->i_size;
		(void)ext3_journal_stop(handle);
	}
retry:
	ret = __blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs, ext3_get_block, nullptr,
				   DIO_LOCKING);
	if (ret == -ENOSPC && ext3_should_retry_alloc(inode->i_sb, &retries))
		goto retry;
	if (orphan) {
		handle = ext3_journal_start(inode, 2);
		if (IS_ERR(handle)) {
			// The size cannot follow the data: the write fails, and
			// only the entry on disk stays for the next mount to cut
			// the blocks off (unmount refuses a volume whose
			// in-memory list still holds an inode).
			if (inode->i_nlink)
				(void)ext3_orphan_del(nullptr, inode);
			return PTR_ERR(handle);
		}
		if (inode->i_nlink)
			(void)ext3_orphan_del(handle, inode);
		if (ret > 0) {
			loff_t end = offset + ret;
			if (end > inode->i_size) {
				ei->i_disksize = end;
				i_size_write(inode, end);
			}
			(void)ext3_mark_inode_dirty(handle, inode);
		}
		int err = ext3_journal_stop(handle);
		if (ret == 0)
			ret = err;
	}
	return ret;
}

static constinit const address_space_operations ext3_ordered_aops = {
	.writepage = ext3_ordered_writepage,
	.readpage = ext3_readpage,
	.sync_page = block_sync_page,
	.readpages = ext3_readpages,
	.write_begin = ext3_write_begin,
	.write_end = ext3_ordered_write_end,
	.bmap = ext3_bmap,
	.invalidatepage = ext3_invalidatepage,
	.releasepage = ext3_releasepage,
	.direct_IO = ext3_direct_IO,
	.is_partially_uptodate = block_is_partially_uptodate,
	.error_remove_page = generic_error_remove_page,
};

static constinit const address_space_operations ext3_writeback_aops = {
	.writepage = ext3_writeback_writepage,
	.readpage = ext3_readpage,
	.sync_page = block_sync_page,
	.readpages = ext3_readpages,
	.write_begin = ext3_write_begin,
	.write_end = ext3_writeback_write_end,
	.bmap = ext3_bmap,
	.invalidatepage = ext3_invalidatepage,
	.releasepage = ext3_releasepage,
	.direct_IO = ext3_direct_IO,
	.is_partially_uptodate = block_is_partially_uptodate,
	.error_remove_page = generic_error_remove_page,
};

static constinit const address_space_operations ext3_journalled_aops = {
	.writepage = ext3_journalled_writepage,
	.readpage = ext3_readpage,
	.sync_page = block_sync_page,
	.set_page_dirty = ext3_journalled_set_page_dirty,
	.readpages = ext3_readpages,
	.write_begin = ext3_write_begin,
	.write_end = ext3_journalled_write_end,
	.bmap = ext3_bmap,
	.invalidatepage = ext3_invalidatepage,
	.releasepage = ext3_releasepage,
	.is_partially_uptodate = block_is_partially_uptodate,
	.error_remove_page = generic_error_remove_page,
};

extern "C" void ext3_set_aops(struct inode *inode)
{
	if (ext3_should_order_data(inode))
		inode->i_mapping->a_ops = &ext3_ordered_aops;
	else if (ext3_should_writeback_data(inode))
		inode->i_mapping->a_ops = &ext3_writeback_aops;
	else
		inode->i_mapping->a_ops = &ext3_journalled_aops;
}

// Whether a buffer of the page from offset on belongs to the committing
// transaction; its id then goes in *tid.
static bool ext3_tail_on_committing(journal *j, struct page *page, unsigned offset, u32 *tid)
{
	bool found = false;
	spin_lock(&j->j_state_lock);
	transaction *t = j->j_committing_transaction;
	if (t && page_has_buffers(page)) {
		buffer_head *head = page_buffers(page), *bh = head;
		unsigned start = 0;
		do {
			if (start + bh->b_size > offset) {
				jbd_lock_bh_state(bh);
				found = buffer_jbd(bh) && bh2jh(bh)->b_transaction == t;
				jbd_unlock_bh_state(bh);
			}
			start += bh->b_size;
			bh = bh->b_next_in_page;
		} while (!found && bh != head);
		*tid = t->t_tid;
	}
	spin_unlock(&j->j_state_lock);
	return found;
}

// A truncate to size zeroes the page it cuts through from there on. When
// that page's data still belongs to the committing transaction, the
// commit would write the zeros as data of the old size: let it finish
// first. Called without a handle, before the page cache is cut.
extern "C" void ext3_wait_for_tail_page_commit(struct inode *inode, loff_t size)
{
	unsigned offset = size & (PAGE_CACHE_SIZE - 1);
	journal *j = EXT3_SB(inode->i_sb)->s_journal;
	if (!offset || ext3_should_writeback_data(inode) || journal_current_handle())
		return;
	for (;;) {
		struct page *page = find_lock_page(inode->i_mapping, (unsigned long)(size >> PAGE_CACHE_SHIFT));
		if (!page)
			return;
		u32 tid = 0;
		bool wait = ext3_tail_on_committing(j, page, offset, &tid);
		unlock_page(page);
		page_cache_release(page);
		if (!wait)
			return;
		(void)log_wait_commit(j, tid);
	}
}

// Zeroes the tail of the block holding from, through the data mode's
// path, so that a later extension reads zeroes there. The caller locked
// page (the one holding from) before starting the handle; it is unlocked
// and released here.
extern "C" int ext3_block_truncate_page(journal_handle *handle, struct page *page, address_space *mapping,
					loff_t from)
{
	unsigned long index = from >> PAGE_SHIFT;
	unsigned offset = from & (PAGE_SIZE - 1);
	struct inode *inode = mapping->host;
	unsigned blocksize = inode->i_sb->s_blocksize;
	unsigned length = blocksize - (offset & (blocksize - 1));
	buffer_head *bh;
	int err = 0;

	// nobh keeps no buffers: an up-to-date page only needs the tail of
	// the block zeroed and written back with the page.
	if (!page_has_buffers(page) && ext3_test_opt(inode->i_sb, NOBH) && ext3_should_writeback_data(inode) &&
	    PageUptodate(page)) {
		memset((char *)page_address(page) + offset, 0, length);
		(void)set_page_dirty(page);
		unlock_page(page);
		page_cache_release(page);
		return 0;
	}
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, 0);
	sector_t iblock = index << (PAGE_SHIFT - inode->i_sb->s_blocksize_bits);
	bh = page_buffers(page);
	unsigned pos = blocksize;
	while (offset >= pos) {
		bh = bh->b_next_in_page;
		iblock++;
		pos += blocksize;
	}
	if (buffer_freed(bh))
		goto unlock;
	if (!buffer_mapped(bh)) {
		bh->b_size = blocksize;
		(void)ext3_get_block(inode, iblock, bh, 0);
		if (!buffer_mapped(bh))
			goto unlock;
	}
	if (PageUptodate(page))
		set_buffer_uptodate(bh);
	if (!buffer_uptodate(bh)) {
		err = -EIO;
		ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			goto unlock;
	}
	if (ext3_should_journal_data(inode)) {
		err = ext3_journal_get_write_access(handle, bh);
		if (err)
			goto unlock;
	}
	memset((char *)page_address(page) + offset, 0, length);
	err = 0;
	if (ext3_should_journal_data(inode)) {
		err = ext3_journal_dirty_metadata(handle, bh);
	} else {
		if (ext3_should_order_data(inode))
			err = ext3_journal_dirty_data(handle, bh);
		mark_buffer_dirty(bh);
	}
unlock:
	unlock_page(page);
	page_cache_release(page);
	return err;
}

// Moves one file between journalled and ordinary data: with the journal
// flushed and no handle running, nothing of the file is in the log, so
// the address-space operations can change under it.
extern "C" int ext3_change_inode_journal_flag(struct inode *inode, int val)
{
	journal *j = EXT3_SB(inode->i_sb)->s_journal;
	if (is_journal_aborted(j))
		return -EROFS;
	journal_lock_updates(j);
	int err = journal_flush(j);
	if (err < 0) {
		journal_unlock_updates(j);
		return err;
	}
	if (val)
		EXT3_I(inode)->i_flags |= EXT3_JOURNAL_DATA_FL;
	else
		EXT3_I(inode)->i_flags &= ~EXT3_JOURNAL_DATA_FL;
	ext3_set_aops(inode);
	journal_unlock_updates(j);
	journal_handle *handle = ext3_journal_start(inode, 1);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	err = ext3_mark_inode_dirty(handle, inode);
	handle->h_sync = 1;
	int err2 = ext3_journal_stop(handle);
	ext3_std_error(inode->i_sb, err);
	return err ? err : err2;
}
