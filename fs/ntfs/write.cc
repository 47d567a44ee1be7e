// Writing, as far as the driver goes: metadata records written back with
// their fix-ups (and their copy in $MFTMirr), the volume's flags, the
// journal emptied before the first change, and file data overwritten in
// the clusters it already has. Nothing is allocated or freed.
#include "fs/ntfs/lcnalloc.h"
#include "fs/ntfs/logfile.h"
#include "fs/ntfs/vfs.h"
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/pagemap.h"
#include "vorix/writeback.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Copies into the device's buffers; each is written out at once when
// sync is set, else left dirty for the caller's sync_blockdev.
int write_volume(ntfs_volume *vol, u64 offset, u32 len, const u8 *src, bool sync)
{
	super_block *sb = vol->sb;
	u32 bs = sb->s_blocksize;
	if (offset + len > ((u64)vol->nr_clusters << vol->cluster_size_bits) + vol->cluster_size)
		return -EIO;
	while (len) {
		sector_t block = offset >> sb->s_blocksize_bits;
		u32 in = offset & (bs - 1);
		u32 n = bs - in < len ? bs - in : len;
		buffer_head *bh = __bread(sb->s_bdev, block, bs);
		if (!bh)
			return -EIO;
		memcpy(bh->b_data + in, src, n);
		mark_buffer_dirty(bh);
		int err = sync ? sync_dirty_buffer(bh) : 0;
		brelse(bh);
		if (err)
			return err;
		src += n;
		offset += n;
		len -= n;
	}
	return 0;
}

} // namespace

extern "C" {

int ntfs_write_volume(ntfs_volume *vol, u64 offset, u32 len, const u8 *src)
{
	return write_volume(vol, offset, len, src, true);
}

// The copy in $MFTMirr of a record it mirrors, already protected for
// the disk.
int ntfs_sync_mft_mirror(ntfs_volume *vol, const unsigned long mft_no, const u8 *m)
{
	if ((int)mft_no >= vol->mftmirr_size)
		return -EINVAL;
	int err = ntfs_write_volume(vol, ((u64)vol->mftmirr_lcn << vol->cluster_size_bits) +
						 ((u64)mft_no << vol->mft_record_size_bits),
				    vol->mft_record_size, m);
	if (err) {
		if (err == -EIO)
			ntfs_error(vol->sb, "I/O error while writing mft mirror record 0x%lx!", mft_no);
		ntfs_error(vol->sb, "Failed to synchronize $MFTMirr (error code %i).  Volume will be left marked dirty "
				    "on umount.  Run ntfsfix on the partition after umounting to correct this.", -err);
		NVolSetErrors(vol);
	}
	return err;
}

// Writes an MFT record that ntfs_read_mft_record read and the caller
// changed; the records $MFTMirr copies are written there too.
int ntfs_write_mft_record(ntfs_volume *vol, unsigned long mft_no, const u8 *rec)
{
	u32 size = vol->mft_record_size;
	if (vol->mft_ino) {
		// Into $MFT's page cache, and out with its fix-ups at once.
		u64 pos = (u64)mft_no << vol->mft_record_size_bits;
		page *pg = read_mapping_page(vol->mft_ino->i_mapping, pos >> PAGE_CACHE_SHIFT, nullptr);
		int err = IS_ERR(pg) ? (PTR_ERR(pg) == -ENOMEM ? -ENOMEM : -EIO) : 0;
		if (!err) {
			lock_page(pg);
			if (PageUptodate(pg)) {
				memcpy((u8 *)page_address(pg) + (pos & ~PAGE_CACHE_MASK), rec, size);
				mark_ntfs_record_dirty(pg, pos & ~PAGE_CACHE_MASK);
				err = write_one_page(pg, 1);
			} else {
				unlock_page(pg);
				err = -EIO;
			}
			page_cache_release(pg);
		}
		if (err && err != -ENOMEM)
			NVolSetErrors(vol);
		return err;
	}
	u8 *tmp = (u8 *)kmalloc(size, GFP_NOFS);
	if (!tmp)
		return -ENOMEM;
	memcpy(tmp, rec, size);
	int err = pre_write_mst_fixup((NTFS_RECORD *)tmp, size);
	if (err) {
		ntfs_error(vol->sb, "Failed to apply mst fixups!");
		goto out;
	}
	for (u64 pos = (u64)mft_no << vol->mft_record_size_bits, done = 0; done < size;) {
		down_read(&vol->mft_rl_lock);
		LCN lcn = ntfs_rl_vcn_to_lcn(vol->mft_rl, (pos + done) >> vol->cluster_size_bits);
		up_read(&vol->mft_rl_lock);
		if (lcn < 0) {
			ntfs_error(vol->sb, "Cannot write mft record 0x%lx because its location on disk could not be "
					    "determined (error code %lli).", mft_no, (long long)lcn);
			err = -EIO;
			goto out;
		}
		u32 in = (pos + done) & vol->cluster_size_mask;
		u32 n = vol->cluster_size - in < size - done ? vol->cluster_size - in : size - done;
		err = ntfs_write_volume(vol, ((u64)lcn << vol->cluster_size_bits) + in, n, tmp + done);
		if (err)
			goto out;
		done += n;
	}
	if ((int)mft_no < vol->mftmirr_size)
		err = ntfs_sync_mft_mirror(vol, mft_no, tmp);
out:
	kfree(tmp);
	if (err)
		NVolSetErrors(vol);
	return err;
}

// Bytes [offset, offset + len) of a non-resident value written in place;
// only clusters the value has are written.
int ntfs_write_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, const u8 *src)
{
	while (len) {
		u32 in = offset & vol->cluster_size_mask;
		u32 n = vol->cluster_size - in < len ? vol->cluster_size - in : len;
		LCN lcn = ntfs_rl_vcn_to_lcn(rl, offset >> vol->cluster_size_bits);
		if (lcn < 0)
			return -EIO;
		int err = ntfs_write_volume(vol, ((u64)lcn << vol->cluster_size_bits) + in, n, src);
		if (err)
			return err;
		src += n;
		offset += n;
		len -= n;
	}
	return 0;
}

// Bitmap pages are copies of the bitmap's bytes, written back through its
// runlist when they come back dirty; the callers serialise on the
// bitmap's lock.
u8 *ntfs_map_bitmap_page(ntfs_volume *vol, ntfs_bitmap *bmp, unsigned long index)
{
	s64 pos = (s64)index << 12;
	if (pos >= bmp->size)
		return (u8 *)ERR_PTR(-EIO);
	u8 *kaddr = (u8 *)kmalloc(4096, GFP_NOFS);
	if (!kaddr)
		return (u8 *)ERR_PTR(-ENOMEM);
	u32 n = bmp->size - pos < 4096 ? bmp->size - pos : 4096;
	memset(kaddr + n, 0, 4096 - n);
	int err = ntfs_read_runs(vol, bmp->rl, pos, n, kaddr);
	if (err) {
		kfree(kaddr);
		return (u8 *)ERR_PTR(err);
	}
	return kaddr;
}

int ntfs_unmap_bitmap_page(ntfs_volume *vol, ntfs_bitmap *bmp, unsigned long index, u8 *kaddr, bool dirty)
{
	int err = 0;
	if (dirty) {
		s64 pos = (s64)index << 12;
		err = ntfs_write_runs(vol, bmp->rl, pos, bmp->size - pos < 4096 ? bmp->size - pos : 4096, kaddr);
		if (err) {
			ntfs_error(vol->sb, "Failed to write bitmap page 0x%lx (error %i).  Unmount and run chkdsk.",
				   index, -err);
			NVolSetErrors(vol);
		}
	}
	kfree(kaddr);
	return err;
}

int ntfs_write_volume_flags(ntfs_volume *vol, u16 flags)
{
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		return -ENOMEM;
	int err = ntfs_read_mft_record(vol, FILE_Volume, rec);
	if (!err) {
		ntfs_inode ni{};
		ni.vol = vol;
		ntfs_attr_search_ctx ctx;
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)rec);
		err = ntfs_attr_find(AT_VOLUME_INFORMATION, nullptr, 0, CASE_SENSITIVE, nullptr, 0, &ctx);
		if (!err && (ctx.attr->non_resident || ctx.attr->data.resident.value_length < sizeof(VOLUME_INFORMATION)))
			err = -EIO;
		if (!err) {
			auto *vi = (VOLUME_INFORMATION *)((u8 *)ctx.attr + ctx.attr->data.resident.value_offset);
			vi->flags = flags;
			err = ntfs_write_mft_record(vol, FILE_Volume, rec);
		}
	}
	kfree(rec);
	if (err) {
		ntfs_error(vol->sb, "Failed with error code %i.", -err);
		return err;
	}
	vol->vol_flags = flags;
	return 0;
}

// $LogFile's runlist and initialized size; false when it cannot be read.
static bool load_logfile(ntfs_volume *vol, runlist_element **rlp, s64 *sizep)
{
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec || ntfs_read_mft_record(vol, FILE_LogFile, rec)) {
		kfree(rec);
		return false;
	}
	ntfs_inode ni{};
	ni.vol = vol;
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)rec);
	runlist_element *rl = nullptr;
	s64 size = 0;
	if (!ntfs_attr_find(AT_DATA, nullptr, 0, CASE_SENSITIVE, nullptr, 0, &ctx) &&
	    !ntfs_attr_record_check(vol, ctx.mrec, ctx.attr) && ctx.attr->non_resident) {
		size = ctx.attr->data.non_resident.initialized_size;
		rl = ntfs_mapping_pairs_decompress(vol, ctx.attr, nullptr);
	}
	kfree(rec);
	if (IS_ERR(rl) || !rl || size <= 0) {
		if (!IS_ERR(rl))
			ntfs_free(rl);
		return false;
	}
	*rlp = rl;
	*sizep = size;
	return true;
}

struct logfile_runs {
	ntfs_volume *vol;
	runlist_element *rl;
};

static int read_logfile_runs(void *priv, s64 pos, u32 len, u8 *dst)
{
	auto *lr = (logfile_runs *)priv;
	return ntfs_read_runs(lr->vol, lr->rl, pos, len, dst);
}

bool ntfs_check_logfile(ntfs_volume *vol, RESTART_PAGE_HEADER **rp)
{
	if (NVolTest(vol, NV_LogFileEmpty))
		return true;
	logfile_runs lr = {vol, nullptr};
	s64 size;
	if (!load_logfile(vol, &lr.rl, &size))
		return false;
	bool ok = ntfs_check_logfile_pages(vol, read_logfile_runs, &lr, size, rp);
	ntfs_free(lr.rl);
	return ok;
}

// Fills the journal with 0xff bytes, the state of a journal with nothing
// to replay.
bool ntfs_empty_logfile(ntfs_volume *vol)
{
	if (NVolTest(vol, NV_LogFileEmpty))
		return true;
	runlist_element *rl;
	s64 size;
	if (!load_logfile(vol, &rl, &size)) {
		ntfs_error(vol->sb, "Failed to fill $LogFile with 0xff bytes (error %d).", EIO);
		return false;
	}
	u8 *ones = (u8 *)kmalloc(vol->cluster_size, GFP_NOFS);
	int err = ones ? 0 : -ENOMEM;
	if (ones)
		memset(ones, 0xff, vol->cluster_size);
	s64 end = (size + vol->cluster_size - 1) & ~(s64)vol->cluster_size_mask;
	for (const runlist_element *r = rl; !err && r->length && (r->vcn << vol->cluster_size_bits) < end; r++) {
		if (r->lcn == LCN_HOLE)
			continue;
		if (r->lcn < 0) {
			ntfs_error(vol->sb, "Runlist is corrupt.  Unmount and run chkdsk.");
			err = -EIO;
			break;
		}
		s64 n = r->length;
		if (((r->vcn + n) << vol->cluster_size_bits) > end)
			n = (end >> vol->cluster_size_bits) - r->vcn;
		for (s64 i = 0; !err && i < n; i++)
			err = write_volume(vol, (u64)(r->lcn + i) << vol->cluster_size_bits, vol->cluster_size, ones,
					   false);
	}
	if (!err && sync_blockdev(vol->sb->s_bdev)) {
		ntfs_error(vol->sb, "Failed to write buffer.  Unmount and run chkdsk.");
		err = -EIO;
	}
	kfree(ones);
	ntfs_free(rl);
	if (err) {
		if (err != -ENOMEM)
			NVolSetErrors(vol);
		ntfs_error(vol->sb, "Failed to fill $LogFile with 0xff bytes (error %d).", -err);
		return false;
	}
	NVolSet(vol, NV_LogFileEmpty);
	return true;
}

} // extern "C"
