// Clusters of non-resident attributes read into the page cache through
// the page's buffers, and the records of protected attributes ($MFT's
// data, directory index blocks): their fix-ups undone as the page
// arrives, single records marked dirty, and written back record by
// record in their protected form.
#include "fs/ntfs/vfs.h"
#include "vorix/buffer_head.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/writeback.h"
#include "asm/irqflags.h"
#include "asm/processor.h"

namespace {

constexpr unsigned max_bufs = PAGE_CACHE_SIZE / NTFS_BLOCK_SIZE;

bool is_mft(const ntfs_inode *ni)
{
	return ni->vol->mft_ino && ni == NTFS_I(ni->vol->mft_ino);
}

// The initialized end (what lies past it reads as zeros), the data size
// and the allocation of the page cache's attribute. $MFT's live in the
// volume, where it grows.
void attr_sizes(ntfs_inode *ni, s64 *init, s64 *size, s64 *alloc)
{
	if (is_mft(ni)) {
		ntfs_volume *vol = ni->vol;
		*init = ntfs_mft_data_size_snapshot(vol);
		*size = ntfs_mft_size_snapshot(vol);
		*alloc = ntfs_mft_allocated_size_snapshot(vol);
		if (*size < *init)
			*size = *init;
		return;
	}
	*init = ntfs_initialized_size_snapshot(ni);
	*size = i_size_read(VFS_I(ni));
	*alloc = ntfs_allocated_size_snapshot(ni);
	if (S_ISDIR(VFS_I(ni)->i_mode))
		*size = *alloc;
}

// Where vcn lies: $MFT's runlist is the volume's, a directory's index
// allocation is held whole, other attributes map theirs on demand.
LCN lcn_of(ntfs_inode *ni, VCN vcn)
{
	ntfs_volume *vol = ni->vol;
	if (is_mft(ni)) {
		down_read(&vol->mft_rl_lock);
		LCN lcn = ntfs_rl_vcn_to_lcn(vol->mft_rl, vcn);
		up_read(&vol->mft_rl_lock);
		return lcn;
	}
	if (S_ISDIR(VFS_I(ni)->i_mode))
		return ni->ia_rl ? ntfs_rl_vcn_to_lcn(ni->ia_rl, vcn) : LCN_ENOENT;
	down_read(&ni->runlist.lock);
	LCN lcn = ntfs_attr_vcn_to_lcn_nolock(ni, vcn, false);
	up_read(&ni->runlist.lock);
	return lcn;
}

} // namespace

extern "C" {

void ntfs_end_buffer_async_read(buffer_head *bh, int uptodate)
{
	page *pg = bh->b_page;
	ntfs_inode *ni = NTFS_I(pg->mapping->host);
	if (uptodate) {
		set_buffer_uptodate(bh);
		s64 init, size, alloc;
		attr_sizes(ni, &init, &size, &alloc);
		if (init > size)
			init = size;
		s64 file_ofs = ((s64)pg->index << PAGE_CACHE_SHIFT) + bh_offset(bh);
		// The clusters past the initialized size hold nothing yet.
		if (file_ofs + (s64)bh->b_size > init) {
			s64 keep = init > file_ofs ? init - file_ofs : 0;
			memset(bh->b_data + keep, 0, bh->b_size - keep);
		}
	} else {
		clear_buffer_uptodate(bh);
		SetPageError(pg);
		ntfs_error(ni->vol->sb, "Buffer I/O error, logical block 0x%llx.", (unsigned long long)bh->b_blocknr);
	}
	buffer_head *first = page_buffers(pg);
	unsigned long flags = page_completion_lock(first);
	clear_buffer_async_read(bh);
	unlock_buffer(bh);
	buffer_head *tmp = bh;
	do {
		if (buffer_async_read(tmp)) {
			page_completion_unlock(first, flags);
			return;
		}
		tmp = tmp->b_next_in_page;
	} while (tmp != bh);
	page_completion_unlock(first, flags);
	bool page_uptodate = true;
	tmp = first;
	do {
		if (!buffer_uptodate(tmp))
			page_uptodate = false;
		tmp = tmp->b_next_in_page;
	} while (tmp != first);
	if (NInoTest(ni, NI_MstProtected)) {
		// A record whose fix-ups do not match is left marked bad; it is
		// refused when it is used, the page's other records stay good.
		u32 rec_size = ni->index_block_size;
		u8 *kaddr = (u8 *)page_address(pg);
		for (u32 i = 0; rec_size && i < PAGE_CACHE_SIZE; i += rec_size)
			(void)post_read_mst_fixup((NTFS_RECORD *)(kaddr + i), rec_size);
	}
	if (page_uptodate && !PageError(pg))
		SetPageUptodate(pg);
	unlock_page(pg);
}

int ntfs_read_block(page *pg)
{
	struct inode *vi = pg->mapping->host;
	ntfs_inode *ni = NTFS_I(vi);
	ntfs_volume *vol = ni->vol;
	u32 blocksize = vi->i_sb->s_blocksize;
	u8 blocksize_bits = vi->i_sb->s_blocksize_bits;
	if (!page_has_buffers(pg))
		create_empty_buffers(pg, blocksize, 0);
	buffer_head *head = page_buffers(pg), *bh = head, *arr[max_bufs];
	s64 init, size, alloc;
	attr_sizes(ni, &init, &size, &alloc);
	if (init > size)
		init = size;
	sector_t iblock = (sector_t)pg->index << (PAGE_CACHE_SHIFT - blocksize_bits);
	sector_t lblock = (alloc + blocksize - 1) >> blocksize_bits;
	sector_t zblock = (init + blocksize - 1) >> blocksize_bits;
	int nr = 0;
	do {
		if (buffer_uptodate(bh))
			continue;
		if (buffer_mapped(bh)) {
			arr[nr++] = bh;
			continue;
		}
		bh->b_bdev = vi->i_sb->s_bdev;
		if (iblock < lblock) {
			s64 ofs = (s64)iblock << blocksize_bits;
			VCN vcn = ofs >> vol->cluster_size_bits;
			LCN lcn = lcn_of(ni, vcn);
			if (lcn >= 0) {
				map_bh(bh, vi->i_sb->s_bdev,
				       (((u64)lcn << vol->cluster_size_bits) + (ofs & vol->cluster_size_mask)) >>
					       blocksize_bits);
				if (iblock < zblock) {
					arr[nr++] = bh;
					continue;
				}
			} else if (lcn != LCN_HOLE && lcn != LCN_ENOENT && lcn != -ENOENT) {
				// Outside the runlist (a truncate racing us) reads
				// as a hole; anything else is an error.
				bh->b_blocknr = -1;
				SetPageError(pg);
				memset(bh->b_data, 0, blocksize);
				ntfs_error(vol->sb, "Failed to read from inode 0x%lx, attribute type 0x%x, vcn 0x%llx, "
						    "offset 0x%x because its location on disk could not be determined%s "
						    "(error code %i).", ni->mft_no, ni->type, (unsigned long long)vcn,
					   (unsigned)(ofs & vol->cluster_size_mask), "", (int)lcn);
				continue;
			}
			if (lcn < 0)
				bh->b_blocknr = -1;
		}
		memset(bh->b_data, 0, blocksize);
		set_buffer_uptodate(bh);
	} while (iblock++, (bh = bh->b_next_in_page) != head);
	if (nr) {
		for (int i = 0; i < nr; i++) {
			lock_buffer(arr[i]);
			arr[i]->b_end_io = ntfs_end_buffer_async_read;
			set_buffer_async_read(arr[i]);
		}
		for (int i = 0; i < nr; i++) {
			if (buffer_uptodate(arr[i]))
				ntfs_end_buffer_async_read(arr[i], 1);
			else if (submit_bh(READ, arr[i]))
				ntfs_end_buffer_async_read(arr[i], 0);
		}
		return 0;
	}
	// Nothing to read: the fix-ups of a protected page were undone when
	// its records were last read or written.
	int err = 0;
	if (!PageError(pg))
		SetPageUptodate(pg);
	else
		err = -EIO;
	unlock_page(pg);
	return err;
}

void mark_ntfs_record_dirty(page *pg, const unsigned ofs)
{
	address_space *mapping = pg->mapping;
	ntfs_inode *ni = NTFS_I(mapping->host);
	u32 end = ofs + ni->index_block_size;
	if (!page_has_buffers(pg))
		create_empty_buffers(pg, mapping->host->i_sb->s_blocksize, 1UL << BH_Uptodate);
	spin_lock(&mapping->private_lock);
	buffer_head *head = page_buffers(pg), *bh = head;
	do {
		u32 bofs = bh_offset(bh);
		if (bofs + bh->b_size > ofs && bofs < end)
			set_buffer_dirty(bh);
		bh = bh->b_next_in_page;
	} while (bh != head);
	spin_unlock(&mapping->private_lock);
	__set_page_dirty_nobuffers(pg);
}

// Each record with a dirty first buffer goes out whole, protected for the
// time of the write; $MFT's first records also to $MFTMirr.
int ntfs_write_mst_block(page *pg, writeback_control *wbc)
{
	struct inode *vi = pg->mapping->host;
	ntfs_inode *ni = NTFS_I(vi);
	ntfs_volume *vol = ni->vol;
	u32 rec_size = ni->index_block_size;
	u32 blocksize = vi->i_sb->s_blocksize;
	u8 blocksize_bits = vi->i_sb->s_blocksize_bits;
	bool mft = is_mft(ni);
	if (!page_has_buffers(pg) || !rec_size) {
		unlock_page(pg);
		return 0;
	}
	if (rec_size < blocksize) {
		// A block holding several records cannot be written record by
		// record; the page stays dirty and the write fails loudly.
		ntfs_error(vol->sb, "Cannot write ntfs records of %u bytes in device blocks of %u bytes (inode 0x%lx, "
				    "attribute type 0x%x).", rec_size, blocksize, vi->i_ino, ni->type);
		redirty_page_for_writepage(wbc, pg);
		unlock_page(pg);
		return -EOPNOTSUPP;
	}
	s64 init, size, alloc;
	attr_sizes(ni, &init, &size, &alloc);
	s64 page_ofs = (s64)pg->index << PAGE_CACHE_SHIFT;
	buffer_head *head = page_buffers(pg), *bh = head, *arr[max_bufs];
	u32 recs[max_bufs];
	int nr = 0, nr_recs = 0, err = 0;
	bool rec_dirty = false, rec_failed = false;
	do {
		u32 bofs = bh_offset(bh);
		s64 ofs = page_ofs + bofs;
		if (!(bofs & (rec_size - 1))) {
			// $MFT's records are laid out before its sizes take them in.
			rec_dirty = ofs < (mft ? alloc : size) && buffer_dirty(bh);
			rec_failed = false;
			if (rec_dirty)
				recs[nr_recs++] = bofs;
		}
		if (!rec_dirty || rec_failed) {
			clear_buffer_dirty(bh);
			continue;
		}
		if (!buffer_mapped(bh)) {
			LCN lcn = lcn_of(ni, ofs >> vol->cluster_size_bits);
			if (lcn < 0) {
				ntfs_error(vol->sb, "Cannot write ntfs record 0x%llx (inode 0x%lx, attribute type 0x%x) "
						    "because its location on disk could not be determined (error code %lli).",
					   (long long)(ofs >> vol->mft_record_size_bits), ni->mft_no, ni->type,
					   (long long)lcn);
				// The record's buffers taken so far are dropped.
				while (nr && bh_offset(arr[nr - 1]) >= recs[nr_recs - 1])
					clear_buffer_dirty(arr[--nr]);
				nr_recs--;
				clear_buffer_dirty(bh);
				rec_failed = true;
				err = -EIO;
				continue;
			}
			map_bh(bh, vi->i_sb->s_bdev,
			       (((u64)lcn << vol->cluster_size_bits) + (ofs & vol->cluster_size_mask)) >> blocksize_bits);
		}
		arr[nr++] = bh;
	} while ((bh = bh->b_next_in_page) != head);
	if (!nr) {
		if (err)
			NVolSetErrors(vol);
		unlock_page(pg);
		return 0;
	}
	u8 *kaddr = (u8 *)page_address(pg);
	ClearPageUptodate(pg);
	// A record that cannot be protected never reaches the disk.
	for (int r = 0; r < nr_recs; r++) {
		if (!pre_write_mst_fixup((NTFS_RECORD *)(kaddr + recs[r]), rec_size))
			continue;
		ntfs_error(vol->sb, "Failed to apply mst fixups (inode 0x%lx, attribute type 0x%x, page index 0x%lx, "
				    "page offset 0x%x)!  Unmount and run chkdsk.", vi->i_ino, ni->type, pg->index, recs[r]);
		err = -EIO;
		int k = 0;
		for (int i = 0; i < nr; i++) {
			u32 b = bh_offset(arr[i]);
			if (b >= recs[r] && b < recs[r] + rec_size)
				clear_buffer_dirty(arr[i]);
			else
				arr[k++] = arr[i];
		}
		nr = k;
		recs[r--] = recs[--nr_recs];
	}
	(void)test_set_page_writeback(pg);
	for (int i = 0; i < nr; i++) {
		lock_buffer(arr[i]);
		clear_buffer_dirty(arr[i]);
		get_bh(arr[i]);
		arr[i]->b_end_io = end_buffer_write_sync;
		if (submit_bh(WRITE, arr[i]))
			end_buffer_write_sync(arr[i], 0);
	}
	for (int i = 0; i < nr; i++) {
		wait_on_buffer(arr[i]);
		if (!buffer_uptodate(arr[i])) {
			ntfs_error(vol->sb, "I/O error while writing ntfs record buffer (inode 0x%lx, attribute type 0x%x, "
					    "page index 0x%lx, page offset 0x%lx)!  Unmount and run chkdsk.",
				   vi->i_ino, ni->type, pg->index, (unsigned long)bh_offset(arr[i]));
			err = -EIO;
			set_buffer_uptodate(arr[i]);
		}
	}
	for (int r = 0; r < nr_recs; r++) {
		u8 *rec = kaddr + recs[r];
		unsigned long mft_no = (page_ofs + recs[r]) >> vol->mft_record_size_bits;
		if (mft && (int)mft_no < vol->mftmirr_size && ntfs_sync_mft_mirror(vol, mft_no, rec))
			err = -EIO;
		post_write_mst_fixup((NTFS_RECORD *)rec);
	}
	SetPageUptodate(pg);
	if (err) {
		NVolSetErrors(vol);
		if (rec_size == PAGE_CACHE_SIZE)
			SetPageError(pg);
	}
	unlock_page(pg);
	end_page_writeback(pg);
	return err;
}

} // extern "C"
