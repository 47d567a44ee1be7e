// Disk quotas are not kept by this driver, so a volume it writes has its
// quota defaults marked out of date: Windows then recounts the usage.
#include "fs/ntfs/index.h"
#include "fs/ntfs/vfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/pagemap.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/writeback.h"

namespace {

enum : u32 {
	QUOTA_FLAG_TRACKING_ENABLED = 0x0010,
	QUOTA_FLAG_TRACKING_REQUESTED = 0x0040,
	QUOTA_FLAG_OUT_OF_DATE = 0x0200,
	QUOTA_FLAG_PENDING_DELETES = 0x0800,
	QUOTA_DEFAULTS_ID = 1,
};

constexpr ntfschar quota_name[] = {'$', 'Q', 'u', 'o', 't', 'a'};
constexpr ntfschar q_name[] = {'$', 'Q'};

// The "$Q" index of $Quota (record mft_no) set up for lookups in qi.
int open_quota_index(ntfs_volume *vol, unsigned long mft_no, ntfs_inode *qi)
{
	qi->vol = vol;
	qi->mft_no = mft_no;
	qi->name = (ntfschar *)q_name;
	qi->name_len = 2;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		return -ENOMEM;
	int err = ntfs_read_mft_record(vol, mft_no, rec);
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, qi, (MFT_RECORD *)rec);
	if (!err)
		err = ntfs_attr_find(AT_INDEX_ROOT, q_name, 2, CASE_SENSITIVE, nullptr, 0, &ctx);
	if (!err)
		err = ntfs_attr_record_check(vol, ctx.mrec, ctx.attr);
	if (!err && (ctx.attr->non_resident || ctx.attr->data.resident.value_length < sizeof(INDEX_ROOT)))
		err = -EIO;
	bool large = false;
	if (!err) {
		auto *ir = (INDEX_ROOT *)((u8 *)ctx.attr + ctx.attr->data.resident.value_offset);
		qi->collation_rule = ir->collation_rule;
		qi->index_block_size = ir->index_block_size;
		qi->index_vcn_size_bits = vol->cluster_size <= ir->index_block_size ? vol->cluster_size_bits : 9;
		large = ir->index.flags & LARGE_INDEX;
		if (large && (ir->index_block_size < 512 || ir->index_block_size > 4096 ||
			      (ir->index_block_size & (ir->index_block_size - 1))))
			err = -EIO;
	}
	if (!err && large) {
		ntfs_attr_reinit_search_ctx(&ctx);
		err = ntfs_attr_find(AT_INDEX_ALLOCATION, q_name, 2, CASE_SENSITIVE, nullptr, 0, &ctx);
		if (!err)
			err = ntfs_attr_record_check(vol, ctx.mrec, ctx.attr);
		if (!err && !ctx.attr->non_resident)
			err = -EIO;
		if (!err) {
			runlist_element *rl = ntfs_mapping_pairs_decompress(vol, ctx.attr, nullptr);
			if (IS_ERR(rl))
				err = PTR_ERR(rl);
			else
				qi->ia_rl = rl;
			qi->initialized_size = ctx.attr->data.non_resident.initialized_size;
		}
	}
	kfree(rec);
	return err == -ENOENT ? -EIO : err;
}

// Writes back the record or the block the entry was changed in; a block
// goes through the index's page cache, marked dirty there alone and
// written with its fix-ups.
int write_entry(ntfs_index_context *ictx)
{
	ntfs_inode *qi = ictx->idx_ni;
	ntfs_volume *vol = qi->vol;
	if (ictx->is_in_root)
		return ntfs_write_mft_record(vol, qi->mft_no, ictx->rec);
	struct inode *base = ntfs_iget(vol->sb, qi->mft_no);
	if (IS_ERR(base))
		return PTR_ERR(base);
	struct inode *ivi = ntfs_index_iget(base, (ntfschar *)q_name, 2);
	iput(base);
	if (IS_ERR(ivi))
		return PTR_ERR(ivi);
	ntfs_inode *ini = NTFS_I(ivi);
	u32 bs = ini->index_block_size;
	u64 off = (u64)ictx->vcn << ini->index_vcn_size_bits;
	u32 ofs = off & ~PAGE_CACHE_MASK;
	int err = bs != qi->index_block_size || ofs + bs > PAGE_CACHE_SIZE ? -EIO : 0;
	page *pg = err ? nullptr : read_mapping_page(ivi->i_mapping, off >> PAGE_CACHE_SHIFT, nullptr);
	if (IS_ERR(pg)) {
		err = PTR_ERR(pg);
	} else if (pg) {
		lock_page(pg);
		auto *ib = (INDEX_BLOCK *)((u8 *)page_address(pg) + ofs);
		if (PageUptodate(pg) && ib->magic == magic_INDX) {
			memcpy(ib, ictx->block, bs);
			mark_ntfs_record_dirty(pg, ofs);
			err = write_one_page(pg, 1);
		} else {
			unlock_page(pg);
			err = -EIO;
		}
		page_cache_release(pg);
	}
	iput(ivi);
	return err;
}

// $Quota's record in $Extend: 1 found (*mref set), 0 when the volume has
// none, or -errno.
int find_quota(ntfs_volume *vol, MFT_REF *mref)
{
	struct inode *ext = ntfs_iget(vol->sb, FILE_Extend);
	if (IS_ERR(ext))
		return (int)PTR_ERR(ext);
	int r = ntfs_lookup_inode_by_name(NTFS_I(ext), quota_name, 6, mref);
	iput(ext);
	return r;
}

} // namespace

extern "C" {

// $Quota and its "$Q" index readable: the check of every mount (read-only
// ones too) of a version 3 volume. A volume without $Quota keeps no quotas,
// so they count as marked already.
bool load_and_init_quota(ntfs_volume *vol)
{
	MFT_REF mref = 0;
	int r = find_quota(vol, &mref);
	if (!r) {
		NVolSet(vol, NV_QuotaOutOfDate);
		return true;
	}
	if (r < 0) {
		ntfs_error(vol->sb, "Failed to find inode number for $Quota.");
		return false;
	}
	struct inode *qvi = ntfs_iget(vol->sb, MREF(mref));
	if (IS_ERR(qvi)) {
		ntfs_error(vol->sb, "Failed to load $Quota.");
		return false;
	}
	struct inode *q = ntfs_index_iget(qvi, (ntfschar *)q_name, 2);
	iput(qvi);
	if (IS_ERR(q)) {
		ntfs_error(vol->sb, "Failed to load $Quota/$Q index.");
		return false;
	}
	iput(q);
	return true;
}

bool ntfs_mark_quotas_out_of_date(ntfs_volume *vol)
{
	if (NVolTest(vol, NV_QuotaOutOfDate))
		return true;
	// Quotas came with version 3.0; a volume without $Quota has none.
	if (vol->major_ver < 3) {
		NVolSet(vol, NV_QuotaOutOfDate);
		return true;
	}
	MFT_REF mref = 0;
	int r = find_quota(vol, &mref);
	if (!r) {
		NVolSet(vol, NV_QuotaOutOfDate);
		return true;
	}
	ntfs_inode qi{};
	if (r < 0 || open_quota_index(vol, MREF(mref), &qi)) {
		ntfs_error(vol->sb, "Quota inodes are not open.");
		ntfs_free(qi.ia_rl);
		return false;
	}
	bool ok = false;
	ntfs_index_context *ictx = ntfs_index_ctx_get(&qi);
	u32 key = QUOTA_DEFAULTS_ID;
	int err = ictx ? ntfs_index_lookup(&key, sizeof(key), ictx) : -ENOMEM;
	if (!ictx) {
		ntfs_error(vol->sb, "Failed to get index context.");
	} else if (err == -ENOENT) {
		ntfs_error(vol->sb, "Quota defaults entry is not present.");
	} else if (err) {
		ntfs_error(vol->sb, "Lookup of quota defaults entry failed.");
	} else if (ictx->data_len < 48) {
		ntfs_error(vol->sb, "Quota defaults entry size is invalid.  Run chkdsk.");
	} else {
		u32 version, flags;
		memcpy(&version, ictx->data, 4);
		memcpy(&flags, ictx->data + 4, 4);
		if (version != 2) {
			ntfs_error(vol->sb, "Quota defaults entry version 0x%x is not supported.", version);
		} else if ((flags & QUOTA_FLAG_OUT_OF_DATE) ||
			   !(flags & (QUOTA_FLAG_TRACKING_ENABLED | QUOTA_FLAG_TRACKING_REQUESTED |
				      QUOTA_FLAG_PENDING_DELETES))) {
			ok = true;
		} else {
			flags |= QUOTA_FLAG_OUT_OF_DATE;
			memcpy(ictx->data + 4, &flags, 4);
			ok = !write_entry(ictx);
		}
	}
	if (ictx)
		ntfs_index_ctx_put(ictx);
	ntfs_free(qi.ia_rl);
	if (ok)
		NVolSet(vol, NV_QuotaOutOfDate);
	return ok;
}

} // extern "C"
