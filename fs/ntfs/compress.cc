// Reading compressed attributes: each compression block overlapping the
// page asked for is read once and decoded straight into every page of the
// page cache it covers, so neighbouring pages come in the same pass.
#include "fs/ntfs/attrib.h"
#include "fs/ntfs/compress.h"
#include "fs/ntfs/vfs.h"
#include "vorix/backing-dev.h"
#include "vorix/buffer_head.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

namespace {

// Each sub-block decodes to this many bytes whatever its stored length, so output positions move
// in steps of 4096.
constexpr u32 sb_size = 4096;

// Assembled byte by byte because a sub-block header can start at an odd address.
inline u16 le16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }

// The part of a page that lies at or beyond the initialized size reads as
// zeros (only when the file is longer than what was written).
void zero_uninitialized(page *pg, loff_t i_size, s64 initialized_size)
{
	// With 4096-byte pages and an initialized size of 6144, page 0 is left alone, page 1 is
	// cleared from offset 2048 to its end, and page 2 is cleared whole.
	s64 pos = (s64)pg->index << PAGE_CACHE_SHIFT;
	if ((s64)pg->index < (initialized_size >> PAGE_CACHE_SHIFT) || initialized_size >= i_size)
		return;
	u8 *kp = (u8 *)page_address(pg);
	if (pos >= initialized_size)
		memset(kp, 0, PAGE_CACHE_SIZE);
	else
		memset(kp + (initialized_size & ~PAGE_CACHE_MASK), 0,
		       PAGE_CACHE_SIZE - (initialized_size & ~PAGE_CACHE_MASK));
}

// A page filled: up to date and unlocked; the caller's own page keeps its
// reference, the others are given back.
void finish_page(page **pages, int i, int xpage, char *xpage_done, loff_t i_size, s64 initialized_size)
{
	page *pg = pages[i];
	// The tail has to be cleared before the page is marked up to date and unlocked, since from
	// then on others may read it.
	zero_uninitialized(pg, i_size, initialized_size);
	SetPageUptodate(pg);
	unlock_page(pg);
	if (i == xpage)
		*xpage_done = 1;
	else
		page_cache_release(pg);
	// A null entry means the page is dealt with; the caller's cleanup loops rely on it to avoid a
	// second unlock or release.
	pages[i] = nullptr;
}

} // namespace

extern "C" {

// One buffer for the compression blocks of every volume; its holder never
// sleeps.
static u8 *ntfs_compression_buffer;
static DEFINE_SPINLOCK(ntfs_cb_lock);
int ntfs_decompress(page *dest_pages[], int *dest_index, int *dest_ofs, const int dest_max_index,
		    const int dest_max_ofs, const int xpage, char *xpage_done, u8 *const cb_start, const u32 cb_size,
		    const loff_t i_size, const s64 initialized_size) __releases(ntfs_cb_lock);

int allocate_compression_buffers(void)
{
	// A second allocation is refused rather than replacing, and leaking, the buffer in use.
	if (ntfs_compression_buffer)
		return -EINVAL;
	ntfs_compression_buffer = (u8 *)vmalloc(NTFS_MAX_CB_SIZE);
	return ntfs_compression_buffer ? 0 : -ENOMEM;
}

void free_compression_buffers(void)
{
	vfree(ntfs_compression_buffer);
	// Clearing the pointer lets a later allocation succeed and makes ntfs_read_compressed_block
	// refuse to run without a buffer.
	ntfs_compression_buffer = nullptr;
}

// Works one sub-block at a time, keeping the output position in the caller's *dest_index and
// *dest_ofs. Pages that become full are only noted while the lock is held and are finished after
// it is dropped. On failure the position stays where decoding stopped, and pages not completed
// remain locked in dest_pages for the caller to clean up.
int ntfs_decompress(page *dest_pages[], int *dest_index, int *dest_ofs, const int dest_max_index,
		    const int dest_max_ofs, const int xpage, char *xpage_done, u8 *const cb_start, const u32 cb_size,
		    const loff_t i_size, const s64 initialized_size)
{
	// A compression block covers at most 16 pages.
	int completed[NTFS_MAX_CB_SIZE / PAGE_CACHE_SIZE + 1];
	int nr_completed = 0;
	u8 *cb = cb_start, *cb_end = cb_start + cb_size;
	// Failure is the default: a break that does not first set err to 0 reports a corrupt stream.
	int err = -EOVERFLOW;

	for (;;) {
		if (*dest_index == dest_max_index && *dest_ofs == dest_max_ofs) {
			err = 0;
			break;
		}
		if (cb + 2 > cb_end || !le16(cb)) {
			// The stream ended before the block's pages did: what it
			// did not describe is zeros.
			while (*dest_index < dest_max_index || (*dest_index == dest_max_index && *dest_ofs < dest_max_ofs)) {
				int end = *dest_index == dest_max_index ? dest_max_ofs : (int)PAGE_CACHE_SIZE;
				page *dp = dest_pages[*dest_index];
				if (dp)
					memset((u8 *)page_address(dp) + *dest_ofs, 0, end - *dest_ofs);
				*dest_ofs = end & ~PAGE_CACHE_MASK;
				// A non-zero offset means the block ends inside this page, so the page is not
				// complete and the index must not advance.
				if (*dest_ofs)
					break;
				if (dp)
					completed[nr_completed++] = *dest_index;
				(*dest_index)++;
			}
			err = 0;
			break;
		}
		int sb_start = *dest_ofs;
		// A sub-block always yields 4096 bytes, so one that would run past the last permitted
		// offset is rejected before anything is written.
		if (*dest_index == dest_max_index && sb_start + (int)sb_size > dest_max_ofs)
			break;
		if (cb_end - cb < 6)
			break;
		// The low 12 bits hold the sub-block's total length, header included, minus 3. A header of
		// 0xb02f gives 47 + 3 = 50 bytes; the largest value, 0xfff, gives 4098, a 2-byte header
		// and 4096 bytes of data.
		u8 *sb_end = cb + (le16(cb) & 0x0fff) + 3;
		if (sb_end > cb_end)
			break;
		page *dp = dest_pages[*dest_index];
		if (dp && ntfs_lznt1_subblock((u8 *)page_address(dp) + sb_start, cb, sb_end))
			break;
		// A page skipped by the caller only advances the position.
		cb = sb_end;
		*dest_ofs = (sb_start + sb_size) & ~PAGE_CACHE_MASK;
		if (!*dest_ofs) {
			if (dp)
				completed[nr_completed++] = *dest_index;
			if (++*dest_index > dest_max_index)
				break;
		}
	}
	if (err)
		__ntfs_error("ntfs_decompress", nullptr, "Failed. Returning -EOVERFLOW.");
	// The output now lives in the pages, so the shared buffer can go to another reader before the
	// pages are finished. Pages completed ahead of an error are finished too, as their contents
	// are whole.
	spin_unlock(&ntfs_cb_lock);
	for (int i = 0; i < nr_completed; i++)
		finish_page(dest_pages, completed[i], xpage, xpage_done, i_size, initialized_size);
	return err;
}

// Runs in stages: work out the range of compression blocks around the page, lock whichever
// neighbouring pages can be had without waiting, then for each block map its clusters, read them
// through the buffer cache, copy them into the shared buffer and fill the pages. Everything that
// can sleep comes before ntfs_cb_lock is taken.
int ntfs_read_compressed_block(page *pg)
{
	address_space *mapping = pg->mapping;
	ntfs_inode *ni = NTFS_I(mapping->host);
	ntfs_volume *vol = ni->vol;
	super_block *sb = vol->sb;
	u32 cb_size = ni->compression_block_size;
	u32 block_size = sb->s_blocksize;
	unsigned char block_size_bits = sb->s_blocksize_bits;
	unsigned long index = pg->index;
	s64 cb_mask = cb_size - 1;
	// The range is widened to whole compression blocks. With 4096-byte pages and clusters and 64
	// KiB blocks, page 20 gives start_vcn 16 and end_vcn 32, hence one block, 16 pages, offset 16
	// and xpage 4.
	VCN start_vcn = (((s64)index << PAGE_CACHE_SHIFT) & ~cb_mask) >> vol->cluster_size_bits;
	VCN end_vcn = ((((s64)(index + 1) << PAGE_CACHE_SHIFT) + cb_mask) & ~cb_mask) >> vol->cluster_size_bits;
	u32 cb_clusters = cb_size >> vol->cluster_size_bits;
	u32 nr_cbs = (u32)(((end_vcn - start_vcn) << vol->cluster_size_bits) / cb_size);
	int nr_pages = (int)(((end_vcn - start_vcn) << vol->cluster_size_bits) >> PAGE_CACHE_SHIFT);
	unsigned long offset = (unsigned long)((start_vcn << vol->cluster_size_bits) >> PAGE_CACHE_SHIFT);
	int xpage = (int)(index - offset);
	char xpage_done = 0;
	int err = 0;

	// The size limit matters beyond the format: both the shared buffer and the completed array in
	// ntfs_decompress are dimensioned for NTFS_MAX_CB_SIZE.
	if (ni->type != AT_DATA || ni->name_len || cb_size > NTFS_MAX_CB_SIZE || !ntfs_compression_buffer) {
		ntfs_error(sb, "Compressed read of an attribute other than the unnamed $DATA of inode 0x%lx.", ni->mft_no);
		unlock_page(pg);
		return -EIO;
	}
	// Room for the buffers of one compression block; the array is reused for each block.
	u32 bhs_size = cb_size / block_size * sizeof(buffer_head *);
	buffer_head **bhs = (buffer_head **)kmalloc(bhs_size, GFP_NOFS);
	// Must start zeroed, because a null entry marks a page that is skipped.
	page **pages = (page **)kcalloc(nr_pages, sizeof(page *), GFP_NOFS);
	if (!pages || !bhs) {
		kfree(bhs);
		kfree(pages);
		unlock_page(pg);
		ntfs_error(sb, "Failed to allocate internal buffers.");
		return -ENOMEM;
	}
	pages[xpage] = pg;
	loff_t i_size = i_size_read(VFS_I(ni));
	s64 initialized_size = ntfs_initialized_size_snapshot(ni);
	// Counted from offset: a file of 70000 bytes has 18 pages, so with offset 16 only the first
	// two entries of pages are in range.
	int max_page = (int)(((i_size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT) - offset);
	// Truncate is under way: the page is past the end.
	if (xpage >= max_page) {
		kfree(bhs);
		kfree(pages);
		memset(page_address(pg), 0, PAGE_CACHE_SIZE);
		SetPageUptodate(pg);
		unlock_page(pg);
		return 0;
	}
	if (nr_pages < max_page)
		max_page = nr_pages;
	for (int i = 0; i < max_page; i++) {
		if (i == xpage)
			continue;
		// Waiting here while holding the lock on pg could deadlock with a reader that holds the
		// neighbour and wants pg. A page that cannot be had at once is left null and simply not
		// filled.
		page *p = grab_cache_page_nowait(mapping, offset + i);
		// What is dirty or already read holds newer or the same data.
		if (p && (PageDirty(p) || (PageUptodate(p) && !PageError(p)))) {
			unlock_page(p);
			page_cache_release(p);
			p = nullptr;
		}
		if (p)
			ClearPageError(p);
		pages[i] = p;
	}

	int cur_page = 0, cur_ofs = 0, nr_bhs = 0;
	VCN vcn = start_vcn;
	for (u32 cb_nr = 0; cb_nr < nr_cbs; cb_nr++) {
		VCN cb_start_vcn = vcn;
		VCN cb_end_vcn = vcn + cb_clusters;
		bool remapped = false;
		// Reset per block, so that read_err releases only the current block's buffers; those of
		// earlier blocks have already been given back.
		nr_bhs = 0;

		// Every real cluster of the block, up to the first hole.
		for (; vcn < cb_end_vcn; vcn++) {
			down_read(&ni->runlist.lock);
			LCN lcn = ntfs_rl_vcn_to_lcn(ni->runlist.rl, vcn);
			up_read(&ni->runlist.lock);
			// An unmapped part of the runlist is loaded once and the same cluster looked up again,
			// the decrement cancelling the loop's increment. If it is still unmapped, the negative
			// value ends in the error below.
			if (lcn == LCN_RL_NOT_MAPPED && !remapped) {
				remapped = true;
				if (ntfs_map_runlist(ni, vcn)) {
					ntfs_error(sb, "ntfs_map_runlist() failed. Cannot read compression block.");
					goto read_err;
				}
				vcn--;
				continue;
			}
			remapped = false;
			if (lcn == LCN_HOLE)
				break;
			if (lcn < 0) {
				ntfs_error(sb, "ntfs_rl_vcn_to_lcn() failed. Cannot read compression block.");
				goto read_err;
			}
			// With 4096-byte clusters and 512-byte blocks, cluster 100 covers blocks 800 to 807.
			sector_t block = (sector_t)(lcn << vol->cluster_size_bits) >> block_size_bits;
			sector_t max_block = block + (vol->cluster_size >> block_size_bits);
			for (; block < max_block; block++) {
				buffer_head *bh = __getblk(sb->s_bdev, block, block_size);
				if (!bh) {
					ntfs_error(sb, "getblk() failed. Cannot read compression block.");
					goto read_err;
				}
				bhs[nr_bhs++] = bh;
			}
		}
		for (int i = 0; i < nr_bhs; i++) {
			buffer_head *bh = bhs[i];
			// A buffer locked by someone else is probably being read already; the wait loop below
			// picks up the result.
			if (!trylock_buffer(bh))
				continue;
			if (buffer_uptodate(bh)) {
				unlock_buffer(bh);
				continue;
			}
			// The completion handler drops a reference, so it is given its own and the one in bhs
			// stays valid.
			get_bh(bh);
			bh->b_end_io = end_buffer_read_sync;
			(void)submit_bh(READ, bh);
		}
		for (int i = 0; i < nr_bhs; i++) {
			buffer_head *bh = bhs[i];
			if (buffer_uptodate(bh))
				continue;
			wait_on_buffer(bh);
			if (buffer_uptodate(bh))
				continue;
			ntfs_warning(sb, "Buffer is unlocked but not uptodate! Unplugging the disk queue and rescheduling.");
			backing_dev_info *bdi = mapping->backing_dev_info;
			if (bdi && bdi->unplug_io_fn)
				bdi->unplug_io_fn(bdi, nullptr);
			schedule();
			if (buffer_uptodate(bh)) {
				ntfs_warning(sb, "Buffer is now uptodate. Good.");
				continue;
			}
			ntfs_error(sb, "IO error while reading compressed data.");
			goto read_err;
		}

		// No sleeping from here until the unlock. The buffer still holds the previous user's data
		// beyond what is copied now, which is why a short stream needs an explicit end mark.
		spin_lock(&ntfs_cb_lock);
		u8 *cb = ntfs_compression_buffer, *cb_pos = cb;
		for (int i = 0; i < nr_bhs; i++) {
			memcpy(cb_pos, bhs[i]->b_data, block_size);
			cb_pos += block_size;
		}
		// A stream shorter than its clusters ends at a zero header.
		if (cb_pos + 2 <= cb + cb_size)
			*(u16 *)cb_pos = 0;
		cb_pos = cb;
		int cb_max_page = (cur_page * (int)PAGE_CACHE_SIZE + cur_ofs + (int)cb_size) >> PAGE_CACHE_SHIFT;
		int cb_max_ofs = (cur_ofs + (int)cb_size) & ~PAGE_CACHE_MASK;
		// Pages beyond the end of the file are not filled, so the output limit is cut back to a
		// page boundary there.
		if (cb_max_page > max_page) {
			cb_max_page = max_page;
			cb_max_ofs = 0;
		}

		// The number of real clusters before the hole tells how the block is stored. For a
		// 16-cluster block, none means sparse, all 16 means uncompressed data, and 1 to 15 means a
		// compressed stream.
		if (vcn == cb_start_vcn) {
			// Sparse: every page the block covers is zeros.
			spin_unlock(&ntfs_cb_lock);
			for (; cur_page < cb_max_page; cur_page++, cur_ofs = 0) {
				page *p = pages[cur_page];
				if (!p)
					continue;
				memset((u8 *)page_address(p) + cur_ofs, 0, PAGE_CACHE_SIZE - cur_ofs);
				SetPageUptodate(p);
				unlock_page(p);
				if (cur_page == xpage)
					xpage_done = 1;
				else
					page_cache_release(p);
				pages[cur_page] = nullptr;
			}
			if (cb_max_ofs && pages[cur_page])
				memset((u8 *)page_address(pages[cur_page]) + cur_ofs, 0, cb_max_ofs - cur_ofs);
			cur_ofs = cb_max_ofs;
		} else if (vcn == cb_end_vcn) {
			// Stored whole: the clusters are the data.
			int first = cur_page;
			for (; cur_page < cb_max_page; cur_page++, cur_ofs = 0) {
				if (pages[cur_page])
					memcpy((u8 *)page_address(pages[cur_page]) + cur_ofs, cb_pos, PAGE_CACHE_SIZE - cur_ofs);
				// The source advances for skipped pages as well, or later pages would receive the
				// wrong data.
				cb_pos += PAGE_CACHE_SIZE - cur_ofs;
			}
			if (cb_max_ofs && pages[cur_page])
				memcpy((u8 *)page_address(pages[cur_page]) + cur_ofs, cb_pos, cb_max_ofs - cur_ofs);
			cur_ofs = cb_max_ofs;
			spin_unlock(&ntfs_cb_lock);
			for (; first < cur_page; first++)
				if (pages[first])
					finish_page(pages, first, xpage, &xpage_done, i_size, initialized_size);
		} else {
			// ntfs_decompress moves cur_page, so the block's first page is remembered for the
			// cleanup; pages it completed are null by then and are passed over.
			int prev_page = cur_page;
			int e = ntfs_decompress(pages, &cur_page, &cur_ofs, cb_max_page, cb_max_ofs, xpage, &xpage_done,
						cb_pos, cb_size, i_size, initialized_size);
			if (e) {
				ntfs_error(sb, "ntfs_decompress() failed in inode 0x%lx with error code %i. "
					       "Skipping this compression block.", ni->mft_no, -e);
				// The block's pages stay not up to date: a later
				// read tries them again.
				for (; prev_page < cb_max_page; prev_page++) {
					page *p = pages[prev_page];
					if (!p)
						continue;
					unlock_page(p);
					if (prev_page != xpage)
						page_cache_release(p);
					pages[prev_page] = nullptr;
				}
				// Decoding may have stopped anywhere in the block; the position is moved to the
				// block's end so the next one lands in the right pages.
				cur_page = cb_max_page;
				cur_ofs = cb_max_ofs;
				err = e;
			}
		}
		for (int i = 0; i < nr_bhs; i++)
			brelse(bhs[i]);
	}

	// Normally cur_page has reached max_page by now; any page still held must be unlocked, or its
	// waiters would hang.
	for (int i = cur_page; i < max_page; i++) {
		page *p = pages[i];
		if (!p)
			continue;
		ntfs_error(sb, "Still have pages left! Terminating them with extreme prejudice.  Inode 0x%lx, "
			       "page index 0x%lx.", ni->mft_no, p->index);
		unlock_page(p);
		if (i != xpage)
			page_cache_release(p);
	}
	kfree(bhs);
	kfree(pages);
	// Only the requested page decides the result: a decoding error that hit other pages is not
	// returned once this one was filled.
	if (xpage_done)
		return 0;
	return err < 0 ? err : -EIO;

read_err:
	for (int i = 0; i < nr_bhs; i++)
		brelse(bhs[i]);
	// Pages before cur_page are already settled. The rest are unlocked without being marked up to
	// date, so their partial contents are not taken as valid.
	for (int i = cur_page; i < max_page; i++) {
		page *p = pages[i];
		if (!p)
			continue;
		unlock_page(p);
		if (i != xpage)
			page_cache_release(p);
	}
	kfree(bhs);
	kfree(pages);
	return -EIO;
}

} // extern "C"
