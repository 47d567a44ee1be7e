// Reading the volume: MFT records through $MFT's runlist, inodes from
// their base records, and file pages — resident values and clusters
// through the runlist (holes and the uninitialized tail read as zeros);
// compressed ones are compress.cc's.
#include "fs/ntfs/attrib.h"
#include "fs/ntfs/compress.h"
#include "fs/ntfs/vfs.h"
#include "vorix/aio.h"
#include "vorix/buffer_head.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/generic_file_ops.h"
#include "vorix/genhd.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"
#include "vorix/writeback.h"
#include "vorix/splice.h"


extern "C" {

int ntfs_read_volume(ntfs_volume *vol, u64 offset, u32 len, u8 *dst)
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
		memcpy(dst, bh->b_data + in, n);
		brelse(bh);
		dst += n;
		offset += n;
		len -= n;
	}
	return 0;
}

// Bytes [offset, offset + len) of a non-resident value; holes read as
// zeros, anything unmapped is an error.
int ntfs_read_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, u8 *dst)
{
	while (len) {
		VCN vcn = offset >> vol->cluster_size_bits;
		u32 in = offset & vol->cluster_size_mask;
		u32 n = vol->cluster_size - in < len ? vol->cluster_size - in : len;
		LCN lcn = ntfs_rl_vcn_to_lcn(rl, vcn);
		if (lcn == LCN_HOLE) {
			memset(dst, 0, n);
		} else if (lcn < 0) {
			return -EIO;
		} else {
			int err = ntfs_read_volume(vol, ((u64)lcn << vol->cluster_size_bits) + in, n, dst);
			if (err)
				return err;
		}
		dst += n;
		offset += n;
		len -= n;
	}
	return 0;
}

int ntfs_read_mft_record(ntfs_volume *vol, unsigned long mft_no, u8 *rec)
{
	u64 pos = (u64)mft_no << vol->mft_record_size_bits;
	down_read(&vol->mft_rl_lock);
	if (pos + vol->mft_record_size > (u64)vol->mft_data_size) {
		up_read(&vol->mft_rl_lock);
		ntfs_error(vol->sb, "Attemt to read mft record 0x%lx, which is beyond the end of the mft.  This is "
				    "probably a bug in the ntfs driver.", mft_no);
		return -ENOENT;
	}
	int err = 0;
	bool fixed = false;
	if (vol->mft_ino) {
		up_read(&vol->mft_rl_lock);
		// The page cache holds the records with their fix-ups undone;
		// a torn one came in marked bad.
		page *pg = read_mapping_page(vol->mft_ino->i_mapping, pos >> PAGE_CACHE_SHIFT, nullptr);
		if (IS_ERR(pg))
			return PTR_ERR(pg) == -ENOMEM ? -ENOMEM : -EIO;
		lock_page(pg);
		if (PageUptodate(pg))
			memcpy(rec, (u8 *)page_address(pg) + (pos & ~PAGE_CACHE_MASK), vol->mft_record_size);
		else
			err = -EIO;
		unlock_page(pg);
		page_cache_release(pg);
		fixed = true;
	} else {
		err = ntfs_read_runs(vol, vol->mft_rl, pos, vol->mft_record_size, rec);
		up_read(&vol->mft_rl_lock);
	}
	if (err)
		return err;
	auto *m = (MFT_RECORD *)rec;
	if ((!fixed && post_read_mst_fixup((NTFS_RECORD *)rec, vol->mft_record_size)) || m->magic != magic_FILE) {
		ntfs_error(vol->sb, "Mft record 0x%lx is corrupt.  Run chkdsk.", mft_no);
		NVolSetErrors(vol);
		return -EIO;
	}
	if (m->attrs_offset < sizeof(u32) * 6 || m->attrs_offset + 8u > vol->mft_record_size ||
	    m->bytes_allocated != vol->mft_record_size || m->bytes_in_use > vol->mft_record_size) {
		ntfs_error(vol->sb, "Mft record 0x%lx has a corrupt header.  Run chkdsk.", mft_no);
		return -EIO;
	}
	return 0;
}

} // extern "C"

namespace {

inline timespec ntfs2utc(s64 t)
{
	timespec ts;
	s64 u = t - NTFS_TIME_OFFSET;
	s64 sec = u / 10000000, rem = u % 10000000;
	if (rem < 0) {
		rem += 10000000;
		sec--;
	}
	ts.tv_sec = sec;
	ts.tv_nsec = rem * 100;
	return ts;
}

// The attribute may lie in an extent record, which stays readable until
// the next lookup.
ATTR_RECORD *lookup(ntfs_inode *ni, u8 *rec, ATTR_TYPE type, const ntfschar *name, u32 name_len, int *err,
		    VCN lowest_vcn = 0)
{
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, ni, (MFT_RECORD *)rec);
	*err = ntfs_attr_lookup(type, name, name_len, CASE_SENSITIVE, lowest_vcn, nullptr, 0, &ctx);
	if (*err)
		return nullptr;
	*err = ntfs_attr_record_check(ni->vol, ctx.mrec, ctx.attr);
	return *err ? nullptr : ctx.attr;
}

// The extents after the first one, in VCN order, merged into *rl. Each
// must start where the previous one ended, so the walk cannot loop.
int map_extents(ntfs_inode *ni, u8 *rec, ATTR_TYPE type, const ntfschar *name, u32 name_len, VCN next,
		s64 allocated_size, runlist_element **rl)
{
	ntfs_volume *vol = ni->vol;
	VCN end = allocated_size >> vol->cluster_size_bits;
	while (next < end) {
		if (!NInoTest(ni, NI_AttrList))
			goto corrupt;
		{
			int err;
			ATTR_RECORD *a = lookup(ni, rec, type, name, name_len, &err, next);
			if (!a)
				return err == -ENOMEM ? err : -EIO;
			if (!a->non_resident || a->data.non_resident.lowest_vcn != next ||
			    a->data.non_resident.highest_vcn < next || a->data.non_resident.highest_vcn >= end)
				goto corrupt;
			runlist_element *nrl = ntfs_mapping_pairs_decompress(vol, a, *rl);
			if (IS_ERR(nrl))
				return PTR_ERR(nrl) == -ENOMEM ? -ENOMEM : -EIO;
			*rl = nrl;
			next = a->data.non_resident.highest_vcn + 1;
		}
	}
	return 0;
corrupt:
	ntfs_error(vol->sb, "Extents of attribute 0x%x are corrupt in inode 0x%lx.", type, ni->mft_no);
	return -EIO;
}

// The last cluster an attribute's first extent maps.
inline VCN first_extent_end(const ntfs_volume *vol, const ATTR_RECORD *a)
{
	s64 h = a->data.non_resident.highest_vcn;
	return h <= 0 && !a->data.non_resident.lowest_vcn ? (a->data.non_resident.allocated_size >> vol->cluster_size_bits)
							: h + 1;
}

constexpr ntfschar I30[] = {'$', 'I', '3', '0'};

// Whether an index's block size is one this driver can page: 0, -EIO
// for no power of two, -EOPNOTSUPP for a size pages cannot hold.
int check_index_block_size(const char *func, super_block *sb, u32 bs)
{
	if (bs & (bs - 1)) {
		__ntfs_error(func, sb, "Index block size (%u) is not a power of two.", bs);
		return -EIO;
	}
	if (bs > 4096) {
		__ntfs_error(func, sb, "Index block size (%u) > PAGE_CACHE_SIZE (%ld) is not supported.  Sorry.", bs,
			     4096L);
		return -EOPNOTSUPP;
	}
	if (bs < 512) {
		__ntfs_error(func, sb, "Index block size (%u) < NTFS_BLOCK_SIZE (%i) is not supported.  Sorry.", bs, 512);
		return -EOPNOTSUPP;
	}
	return 0;
}

// The $INDEX_ALLOCATION of a large index, directory or view index alike:
// the record, or null with err set after the message.
ATTR_RECORD *index_allocation(const char *func, ntfs_inode *ni, u8 *rec, const ntfschar *name, u32 name_len,
			      int *err)
{
	ntfs_volume *vol = ni->vol;
	ATTR_RECORD *a = lookup(ni, rec, AT_INDEX_ALLOCATION, name, name_len, err);
	if (!a) {
		if (*err == -ENOENT)
			__ntfs_error(func, vol->sb,
				     "$INDEX_ALLOCATION attribute is not present but $INDEX_ROOT indicated it is.");
		else
			__ntfs_error(func, vol->sb, "Failed to lookup $INDEX_ALLOCATION attribute.");
		*err = *err == -EOPNOTSUPP || *err == -ENOMEM ? *err : -EIO;
		return nullptr;
	}
	const char *fault = nullptr;
	if (!a->non_resident)
		fault = "$INDEX_ALLOCATION attribute is resident.";
	else if (a->name_length && a->name_offset >= a->data.non_resident.mapping_pairs_offset)
		fault = "$INDEX_ALLOCATION attribute name is placed after the mapping pairs array.";
	else if (a->flags & ATTR_IS_ENCRYPTED)
		fault = "$INDEX_ALLOCATION attribute is encrypted.";
	else if (a->flags & ATTR_IS_SPARSE)
		fault = "$INDEX_ALLOCATION attribute is sparse.";
	else if (a->flags & ATTR_COMPRESSION_MASK)
		fault = "$INDEX_ALLOCATION attribute is compressed.";
	else if (a->data.non_resident.lowest_vcn)
		fault = "First extent of $INDEX_ALLOCATION attribute has non zero lowest_vcn.";
	if (fault) {
		__ntfs_error(func, vol->sb, "%s", fault);
		*err = -EIO;
		return nullptr;
	}
	return a;
}

// The index's $BITMAP must have a bit for every index block. Opened as an
// attribute inode, so the caller holds no lock of the base record.
int check_index_bitmap(const char *func, struct inode *base_vi, ntfschar *name, u32 name_len, s64 size, u32 bs)
{
	ntfs_volume *vol = NTFS_I(base_vi)->vol;
	struct inode *bvi = ntfs_attr_iget(base_vi, AT_BITMAP, name, name_len);
	if (IS_ERR(bvi)) {
		__ntfs_error(func, vol->sb, "Failed to get bitmap attribute.");
		return PTR_ERR(bvi);
	}
	ntfs_inode *bni = NTFS_I(bvi);
	s64 bits = bvi->i_size << 3, blocks = size >> __builtin_ctz(bs);
	bool bad = NInoTest(bni, NI_Compressed) || NInoTest(bni, NI_Encrypted) || NInoTest(bni, NI_Sparse);
	iput(bvi);
	if (bad) {
		__ntfs_error(func, vol->sb, "$BITMAP attribute is compressed and/or encrypted and/or sparse.");
		return -EIO;
	}
	if (bits < blocks) {
		__ntfs_error(func, vol->sb, "Index bitmap too small (0x%llx) for index allocation (0x%llx).",
			     (long long)bits, (long long)blocks);
		return -EIO;
	}
	return 0;
}

int read_dir_inode(ntfs_inode *ni, u8 *rec)
{
	ntfs_volume *vol = ni->vol;
	int err;
	ATTR_RECORD *a = lookup(ni, rec, AT_INDEX_ROOT, I30, 4, &err);
	if (!a) {
		ntfs_error(vol->sb, "$INDEX_ROOT attribute is missing.");
		return -EIO;
	}
	if (a->non_resident) {
		ntfs_error(vol->sb, "$INDEX_ROOT attribute is not resident.");
		return -EIO;
	}
	if (a->name_length && a->name_offset >= a->data.resident.value_offset) {
		ntfs_error(vol->sb, "$INDEX_ROOT attribute name is placed after the attribute value.");
		return -EIO;
	}
	// On a directory these bits only say how new files are to be made
	// (nothing is created here), but both at once is damage.
	if ((a->flags & ATTR_IS_ENCRYPTED) && (a->flags & ATTR_COMPRESSION_MASK)) {
		ntfs_error(vol->sb, "Found encrypted and compressed attribute.");
		return -EIO;
	}
	auto *ir = (INDEX_ROOT *)((u8 *)a + a->data.resident.value_offset);
	u32 vl = a->data.resident.value_length;
	if (vl < sizeof(INDEX_ROOT) || ir->index.index_length > vl - 0x10 ||
	    (u64)ir->index.entries_offset + sizeof(INDEX_ENTRY) > ir->index.index_length) {
		ntfs_error(vol->sb, "Directory index is corrupt.");
		return -EIO;
	}
	if (ir->type != AT_FILE_NAME) {
		ntfs_error(vol->sb, "Indexed attribute is not $FILE_NAME.");
		return -EIO;
	}
	if (ir->collation_rule != COLLATION_FILE_NAME) {
		ntfs_error(vol->sb, "Index collation rule is not COLLATION_FILE_NAME.");
		return -EIO;
	}
	u32 bs = ir->index_block_size;
	// Sizes a sound volume may have but this driver cannot page are
	// unsupported, not damage: the volume stays clean.
	err = check_index_block_size(__func__, vol->sb, bs);
	if (err)
		return err;
	ni->index_block_size = bs;
	ni->index_vcn_size_bits = bs >= vol->cluster_size ? vol->cluster_size_bits : NTFS_BLOCK_SIZE_BITS;
	if (!(ir->index.flags & LARGE_INDEX))
		return 0;
	a = index_allocation(__func__, ni, rec, I30, 4, &err);
	if (!a)
		return err;
	runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
	if (IS_ERR(rl))
		return PTR_ERR(rl);
	ni->ia_rl = rl;
	ni->allocated_size = a->data.non_resident.allocated_size;
	ni->initialized_size = a->data.non_resident.initialized_size;
	err = map_extents(ni, rec, AT_INDEX_ALLOCATION, I30, 4, first_extent_end(vol, a), ni->allocated_size, &ni->ia_rl);
	if (err)
		return err;
	NInoSet(ni, NI_IndexAllocPresent);
	return check_index_bitmap(__func__, VFS_I(ni), (ntfschar *)ntfs_I30, 4, ni->allocated_size, bs);
}

// Whether one of the record's names lies in $Extend: such system files
// ($Quota, $ObjId, $Reparse) keep their contents in indexes, not in an
// unnamed $DATA. 1, 0, or -EIO for a damaged name.
int is_extended_system_file(ntfs_inode *ni, u8 *rec)
{
	ntfs_volume *vol = ni->vol;
	auto *m = (MFT_RECORD *)rec;
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, ni, m);
	const u8 *used_end = rec + m->bytes_in_use;
	int nr_links = 0;
	while (!ntfs_attr_find(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, nullptr, 0, &ctx)) {
		ATTR_RECORD *a = ctx.attr;
		nr_links++;
		if ((u8 *)a < rec || (u8 *)a + a->length > used_end || a->length < 0x18) {
			ntfs_error(vol->sb, "Corrupt file name attribute. You should run chkdsk.");
			return -EIO;
		}
		if (a->non_resident) {
			ntfs_error(vol->sb, "Non-resident file name. You should run chkdsk.");
			return -EIO;
		}
		if (a->flags) {
			ntfs_error(vol->sb, "File name with invalid flags. You should run chkdsk.");
			return -EIO;
		}
		if (!(a->data.resident.flags & RESIDENT_ATTR_IS_INDEXED)) {
			ntfs_error(vol->sb, "Unindexed file name. You should run chkdsk.");
			return -EIO;
		}
		u32 vo = a->data.resident.value_offset, vl = a->data.resident.value_length;
		if ((u64)vo + vl > a->length || vl < sizeof(FILE_NAME_ATTR)) {
			ntfs_error(vol->sb, "Corrupt file name attribute. You should run chkdsk.");
			return -EIO;
		}
		auto *fn = (const FILE_NAME_ATTR *)((u8 *)a + vo);
		if (MREF(fn->parent_directory) == FILE_Extend)
			return 1;
	}
	if (nr_links != m->link_count) {
		ntfs_error(vol->sb, "Inode hard link count doesn't match number of name attributes. You should run chkdsk.");
		return -EIO;
	}
	return 0;
}

int read_file_inode(ntfs_inode *ni, struct inode *vi, u8 *rec)
{
	ntfs_volume *vol = ni->vol;
	int err;
	ni->type = AT_DATA;
	ATTR_RECORD *a = lookup(ni, rec, AT_DATA, nullptr, 0, &err);
	if (!a) {
		if (err != -ENOENT) {
			ntfs_error(vol->sb, "Failed to lookup $DATA attribute.");
			return err == -EOPNOTSUPP || err == -ENOMEM ? err : -EIO;
		}
		// $Secure keeps its descriptors in a named stream; it and the
		// files in $Extend read as empty.
		if (ni->mft_no == FILE_Secure || is_extended_system_file(ni, rec) > 0) {
			vi->i_size = 0;
			vi->i_blocks = 0;
			return 0;
		}
		ntfs_error(vol->sb, "$DATA attribute is missing.");
		return -EIO;
	}
	if (a->flags & ATTR_IS_ENCRYPTED)
		NInoSet(ni, NI_Encrypted);
	if (a->flags & ATTR_IS_SPARSE)
		NInoSet(ni, NI_Sparse);
	if (!a->non_resident) {
		u32 len = a->data.resident.value_length;
		if (len > a->length - a->data.resident.value_offset) {
			ntfs_error(vol->sb, "Resident data attribute is corrupt (size exceeds allocation).");
			return -EIO;
		}
		ni->resident = (u8 *)kmalloc(len ? len : 1, GFP_NOFS);
		if (!ni->resident)
			return -ENOMEM;
		memcpy(ni->resident, (u8 *)a + a->data.resident.value_offset, len);
		ni->data_size = ni->initialized_size = len;
		// The room the record gives the value: writes within it stay
		// resident.
		ni->allocated_size = a->length - a->data.resident.value_offset;
		vi->i_size = len;
		vi->i_blocks = (len + 511) >> 9;
		return 0;
	}
	NInoSet(ni, NI_NonResident);
	if (a->flags & ATTR_COMPRESSION_MASK) {
		if (vol->cluster_size > 4096) {
			ntfs_error(vol->sb,
				   "Found compressed data but compression is disabled due to cluster size (%i) > 4kiB.",
				   (int)vol->cluster_size);
			return -EIO;
		}
		if ((a->flags & ATTR_COMPRESSION_MASK) != ATTR_IS_COMPRESSED) {
			ntfs_error(vol->sb, "Found unknown compression method or corrupt file.");
			return -EIO;
		}
		if (a->flags & ATTR_IS_ENCRYPTED) {
			ntfs_error(vol->sb, "Found encrypted and compressed data.");
			return -EIO;
		}
		if (a->data.non_resident.compression_unit != 4) {
			ntfs_error(vol->sb, "Found non-standard compression unit (%u instead of 4).  Cannot handle this.",
				   (unsigned)a->data.non_resident.compression_unit);
			return -EOPNOTSUPP;
		}
		NInoSet(ni, NI_Compressed);
		ni->compression_block_size = vol->cluster_size << 4;
	}
	if (!ntfs_attr_compressed_size_fits(a)) {
		ntfs_error(vol->sb, "Mapping pairs of $DATA attribute overlap its compressed size in inode 0x%lx.",
			   ni->mft_no);
		return -EIO;
	}
	if (a->data.non_resident.lowest_vcn) {
		ntfs_error(vol->sb, "First extent of $DATA attribute has non zero lowest_vcn.");
		return -EIO;
	}
	ni->allocated_size = a->data.non_resident.allocated_size;
	ni->data_size = a->data.non_resident.data_size;
	ni->initialized_size = a->data.non_resident.initialized_size;
	if (ni->initialized_size > ni->data_size || ni->data_size > ni->allocated_size ||
	    (ni->allocated_size & vol->cluster_size_mask)) {
		ntfs_error(vol->sb, "Sizes of $DATA are inconsistent in inode 0x%lx.", ni->mft_no);
		return -EIO;
	}
	s64 on_disk = (NInoTest(ni, NI_Compressed) || NInoTest(ni, NI_Sparse)) ? a->data.non_resident.compressed_size
										 : ni->allocated_size;
	runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
	if (IS_ERR(rl))
		return PTR_ERR(rl);
	runlist_element *&runs = ntfs_rl_unshared(&ni->runlist);
	runs = rl;
	// The rest of the runlist sits in extents the attribute list names.
	err = map_extents(ni, rec, AT_DATA, nullptr, 0, first_extent_end(vol, a), ni->allocated_size, &runs);
	if (err)
		return err;
	if (runs && ntfs_rl_vcn_to_lcn(runs, (ni->allocated_size >> vol->cluster_size_bits) - 1) == LCN_RL_NOT_MAPPED) {
		ntfs_error(vol->sb, "Runlist of $DATA stops short in inode 0x%lx.", ni->mft_no);
		return -EIO;
	}
	vi->i_size = ni->data_size;
	vi->i_blocks = on_disk >> 9;
	return 0;
}

} // namespace

extern "C" {

void __ntfs_init_inode(super_block *sb, ntfs_inode *ni)
{
	ni->vol = NTFS_SB(sb);
	ni->allocated_size = ni->initialized_size = ni->data_size = 0;
	ni->seq_no = 0;
	ni->state = 0;
	ntfs_rl_unshared(&ni->runlist) = nullptr;
	init_rwsem(&ni->runlist.lock);
	mutex_init(&ni->mrec_lock);
	ni->attr_list_size = 0;
	ni->attr_list = nullptr;
	ntfs_nr_extents_unshared(ni) = 0;
	ni->base_ntfs_ino = nullptr;
	ni->count = 1;
	ntfs_mrec_unshared(ni) = nullptr;
	mutex_init(&ni->extent_lock);
	ntfs_extents_unshared(ni) = nullptr;
}

// Frees what the inode's reading attached to it; safe to repeat.
void __ntfs_clear_inode(ntfs_inode *ni)
{
	down_write(&ni->runlist.lock);
	ntfs_free(ni->runlist.rl);
	ni->runlist.rl = nullptr;
	up_write(&ni->runlist.lock);
	ntfs_free(ni->ia_rl);
	ni->ia_rl = nullptr;
	kfree(ni->resident);
	ni->resident = nullptr;
	ntfs_free(ni->attr_list);
	ni->attr_list = nullptr;
	kfree(ni->ext_rec);
	ni->ext_rec = nullptr;
	if (ni->name_len && ni->name != ntfs_I30)
		kfree(ni->name);
	ni->name = nullptr;
	ni->name_len = 0;
}

// A base inode read from its record: 0, or the error after which the
// caller marks it bad.
int ntfs_read_locked_inode(struct inode *vi)
{
	super_block *sb = vi->i_sb;
	unsigned long mft_no = vi->i_ino;
	ntfs_volume *vol = NTFS_SB(sb);
	ntfs_inode *ni = NTFS_I(vi);
	__ntfs_init_inode(sb, ni);
	ni->mft_no = mft_no;
	ni->type = AT_UNUSED;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	int err = -ENOMEM;
	if (!rec)
		goto failed;
	err = ntfs_read_mft_record(vol, mft_no, rec);
	if (err)
		goto failed;
	{
		auto *m = (MFT_RECORD *)rec;
		if (!(m->flags & MFT_RECORD_IN_USE)) {
			ntfs_error(sb, "Inode is not in use!");
			err = -ENOENT;
			goto failed;
		}
		if (m->base_mft_record) {
			ntfs_error(sb, "Inode is an extent inode!");
			err = -ENOENT;
			goto failed;
		}
		ni->seq_no = m->sequence_number;
		vi->i_generation = m->sequence_number;
		vi->i_nlink = m->link_count ? m->link_count : 1;
		vi->i_uid = ntfs_uid_snapshot(vol);
		vi->i_gid = ntfs_gid_snapshot(vol);
		vi->i_blkbits = sb->s_blocksize_bits;
		err = 0;
		ATTR_RECORD *a = lookup(ni, rec, AT_ATTRIBUTE_LIST, nullptr, 0, &err);
		if (a) {
			err = read_attr_list(ni, (MFT_RECORD *)rec, a, &ntfs_inode_al_msgs);
			if (err)
				goto failed;
		} else if (err != -ENOENT) {
			ntfs_error(sb, "Failed to lookup attribute list attribute.");
			goto failed;
		}
		a = lookup(ni, rec, AT_STANDARD_INFORMATION, nullptr, 0, &err);
		if (!a || a->non_resident || a->data.resident.value_length < 0x20) {
			ntfs_error(sb, "$STANDARD_INFORMATION attribute is missing.");
			err = err == -EOPNOTSUPP ? err : -EIO;
			goto failed;
		}
		auto *si = (STANDARD_INFORMATION *)((u8 *)a + a->data.resident.value_offset);
		vi->i_mtime = ntfs2utc(si->last_data_change_time);
		vi->i_ctime = ntfs2utc(si->last_mft_change_time);
		vi->i_atime = ntfs2utc(si->last_access_time);
		// A read-only volume shows no write permission.
		umode_t perm = (sb->s_flags & MS_RDONLY) ? 0555 : 0777;
		if (m->flags & MFT_RECORD_IS_DIRECTORY) {
			vi->i_mode = S_IFDIR | (perm & ~ntfs_dmask_snapshot(vol));
			// The directory's own name and its ".." count as links.
			if (vi->i_nlink > 1)
				vi->i_nlink = 1;
			err = read_dir_inode(ni, rec);
			if (err)
				goto failed;
			NInoSet(ni, NI_MstProtected);
			vi->i_size = ni->allocated_size;
			vi->i_op = &ntfs_dir_inode_ops;
			vi->i_fop = &ntfs_dir_ops;
		} else {
			vi->i_mode = S_IFREG | (perm & ~ntfs_fmask_snapshot(vol));
			err = read_file_inode(ni, vi, rec);
			if (err)
				goto failed;
			vi->i_op = &ntfs_file_inode_ops;
			vi->i_fop = &ntfs_file_ops;
		}
		vi->i_mapping->a_ops = S_ISDIR(vi->i_mode) ? &ntfs_mst_aops : &ntfs_aops;
	}
	kfree(rec);
	kfree(ni->ext_rec);
	ni->ext_rec = nullptr;
	return 0;
failed:
	kfree(rec);
	kfree(ni->ext_rec);
	ni->ext_rec = nullptr;
	ntfs_error(sb, "Failed with error code %i.  Marking corrupt inode 0x%lx as bad.  Run chkdsk.", -err, mft_no);
	if (err != -ENOMEM && err != -EOPNOTSUPP && err != -ENOENT)
		NVolSetErrors(vol);
	return err == -ENOMEM || err == -ENOENT ? err : -EIO;
}

// Callers get an error, never a bad inode: a failed read leaves nothing
// in the cache.
struct inode *ntfs_iget(super_block *sb, unsigned long mft_no)
{
	ntfs_inode_key na = {mft_no, AT_UNUSED, nullptr, 0};
	struct inode *vi = iget5_locked(sb, mft_no, (int (*)(struct inode *, void *))ntfs_test_inode,
					(int (*)(struct inode *, void *))ntfs_init_locked_inode, &na);
	if (!vi)
		return ERR_PTR(-ENOMEM);
	if (!(inode_state_snapshot(vi) & I_NEW))
		return vi;
	int err = ntfs_read_locked_inode(vi);
	if (err) {
		iget_failed(vi);
		return ERR_PTR(err);
	}
	unlock_new_inode(vi);
	return vi;
}

} // extern "C"

namespace {

// An attribute or index inode starts as a copy of its base's identity;
// what the key set (type, name, state bits) is kept.
void init_from_base(struct inode *base_vi, struct inode *vi)
{
	ntfs_inode *ni = NTFS_I(vi), *base_ni = NTFS_I(base_vi);
	ATTR_TYPE type = ni->type;
	ntfschar *name = ni->name;
	u32 name_len = ni->name_len;
	unsigned long state = ni->state;
	__ntfs_init_inode(vi->i_sb, ni);
	ni->mft_no = vi->i_ino;
	ni->type = type;
	ni->name = name;
	ni->name_len = name_len;
	ni->state = state;
	vi->i_version = base_vi->i_version;
	vi->i_uid = base_vi->i_uid;
	vi->i_gid = base_vi->i_gid;
	vi->i_nlink = base_vi->i_nlink;
	vi->i_mtime = base_vi->i_mtime;
	vi->i_ctime = base_vi->i_ctime;
	vi->i_atime = base_vi->i_atime;
	vi->i_generation = ni->seq_no = base_ni->seq_no;
	vi->i_mode = base_vi->i_mode & ~S_IFMT;
	vi->i_blkbits = base_vi->i_blkbits;
}

// The base record's copy for an attribute or index inode's reading, made
// under the base's mrec_lock (a guard declared before it). The extent
// record the searches leave behind goes with it, but a base still being
// read keeps it for its own reader.
struct base_read {
	ntfs_inode *base_ni;
	bool is_new;
	u8 *rec = nullptr;
	base_read(struct inode *base_vi) : base_ni(NTFS_I(base_vi)), is_new(inode_state_snapshot(base_vi) & I_NEW) {}
	~base_read()
	{
		kfree(rec);
		if (!is_new) {
			kfree(base_ni->ext_rec);
			base_ni->ext_rec = nullptr;
		}
	}
	int read()
	{
		rec = (u8 *)kmalloc(base_ni->vol->mft_record_size, GFP_NOFS);
		return rec ? ntfs_read_mft_record(base_ni->vol, base_ni->mft_no, rec) : -ENOMEM;
	}
};

int ntfs_read_locked_attr_inode(struct inode *base_vi, struct inode *vi)
{
	ntfs_inode *ni = NTFS_I(vi), *base_ni = NTFS_I(base_vi);
	super_block *sb = vi->i_sb;
	// The new inode knows its volume only once set up from its base.
	init_from_base(base_vi, vi);
	ntfs_volume *vol = ni->vol;
	mutex_guard held(&base_ni->mrec_lock);
	base_read b(base_vi);
	int err = b.read();
	ATTR_RECORD *a = err ? nullptr : lookup(base_ni, b.rec, ni->type, ni->name, ni->name_len, &err);
	if (!a)
		goto failed;
	err = -EIO;
	if (a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE)) {
		if (a->flags & ATTR_COMPRESSION_MASK) {
			NInoSet(ni, NI_Compressed);
			if (ni->type != AT_DATA || ni->name_len) {
				ntfs_error(sb, "Found compressed non-data or named data attribute.  Please report you "
					       "saw this message to the driver's mailing list.");
				goto failed;
			}
			if (vol->cluster_size > 4096) {
				ntfs_error(sb, "Found compressed attribute but compression is disabled due to cluster "
					       "size (%i) > 4kiB.", vol->cluster_size);
				goto failed;
			}
			if ((a->flags & ATTR_COMPRESSION_MASK) != ATTR_IS_COMPRESSED) {
				ntfs_error(sb, "Found unknown compression method.");
				goto failed;
			}
		}
		if (NInoTest(ni, NI_MstProtected) && ni->type != AT_INDEX_ROOT) {
			ntfs_error(sb, "Found mst protected attribute but the attribute is %s.  Please report you "
				       "saw this message to the driver's mailing list.",
				   NInoTest(ni, NI_Compressed) ? "compressed" : "sparse");
			goto failed;
		}
		if (a->flags & ATTR_IS_SPARSE)
			NInoSet(ni, NI_Sparse);
	}
	if (a->flags & ATTR_IS_ENCRYPTED) {
		if (NInoTest(ni, NI_Compressed)) {
			ntfs_error(sb, "Found encrypted and compressed data.");
			goto failed;
		}
		if (NInoTest(ni, NI_MstProtected) && ni->type != AT_INDEX_ROOT) {
			ntfs_error(sb, "Found mst protected attribute but the attribute is encrypted.  Please report "
				       "you saw this message to the driver's mailing list.");
			goto failed;
		}
		if (ni->type != AT_DATA) {
			ntfs_error(sb, "Found encrypted non-data attribute.");
			goto failed;
		}
		NInoSet(ni, NI_Encrypted);
	}
	if (!a->non_resident) {
		u32 len = a->data.resident.value_length;
		if (a->name_length && a->name_offset >= a->data.resident.value_offset) {
			ntfs_error(sb, "Attribute name is placed after the attribute value.");
			goto failed;
		}
		if (NInoTest(ni, NI_MstProtected)) {
			ntfs_error(sb, "Found mst protected attribute but the attribute is resident.  Please report "
				       "you saw this message to the driver's mailing list.");
			goto failed;
		}
		ni->data_size = ni->initialized_size = len;
		ni->allocated_size = a->length - a->data.resident.value_offset;
		if (len > ni->allocated_size) {
			ntfs_error(sb, "Resident attribute is corrupt (size exceeds allocation).");
			goto failed;
		}
		ni->resident = (u8 *)kmalloc(len ? len : 1, GFP_NOFS);
		if (!ni->resident) {
			err = -ENOMEM;
			goto failed;
		}
		memcpy(ni->resident, (u8 *)a + a->data.resident.value_offset, len);
		vi->i_blocks = (ni->allocated_size + 511) >> 9;
	} else {
		NInoSet(ni, NI_NonResident);
		if (a->name_length && a->name_offset >= a->data.non_resident.mapping_pairs_offset) {
			ntfs_error(sb, "Attribute name is placed after the mapping pairs array.");
			goto failed;
		}
		if (NInoTest(ni, NI_Compressed)) {
			if (a->data.non_resident.compression_unit != 4) {
				ntfs_error(sb, "Found non-standard compression unit (%u instead of 4).  Cannot handle "
					       "this.", a->data.non_resident.compression_unit);
				err = -EOPNOTSUPP;
				goto failed;
			}
			ni->compression_block_size = vol->cluster_size << 4;
		}
		if (!ntfs_attr_compressed_size_fits(a)) {
			ntfs_error(sb, "Mapping pairs of attribute overlap its compressed size in inode 0x%lx.",
				   base_ni->mft_no);
			goto failed;
		}
		if (a->data.non_resident.lowest_vcn) {
			ntfs_error(sb, "First extent of attribute has non-zero lowest_vcn.");
			goto failed;
		}
		ni->allocated_size = a->data.non_resident.allocated_size;
		ni->data_size = a->data.non_resident.data_size;
		ni->initialized_size = a->data.non_resident.initialized_size;
		if (ni->initialized_size > ni->data_size || ni->data_size > ni->allocated_size ||
		    (ni->allocated_size & vol->cluster_size_mask))
			goto failed;
		runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
		if (IS_ERR(rl)) {
			err = PTR_ERR(rl);
			goto failed;
		}
		ntfs_rl_unshared(&ni->runlist) = rl;
		err = map_extents(base_ni, b.rec, ni->type, ni->name, ni->name_len, first_extent_end(vol, a),
				  ni->allocated_size, &ntfs_rl_unshared(&ni->runlist));
		if (err)
			goto failed;
		s64 on_disk = (NInoTest(ni, NI_Compressed) || NInoTest(ni, NI_Sparse)) && ni->type != AT_INDEX_ROOT
				      ? a->data.non_resident.compressed_size
				      : ni->allocated_size;
		vi->i_blocks = on_disk >> 9;
	}
	vi->i_size = ni->data_size;
	vi->i_mapping->a_ops = &ntfs_aops;
	igrab(base_vi);
	ni->base_ntfs_ino = base_ni;
	ntfs_nr_extents_unshared(ni) = -1;
	return 0;
failed:
	ntfs_error(sb, "Failed with error code %i while reading attribute inode (mft_no 0x%lx, type 0x%x, name_len "
		       "%i).  Marking corrupt inode and base inode 0x%lx as bad.  Run chkdsk.",
		   err, vi->i_ino, ni->type, ni->name_len, base_vi->i_ino);
	if (err != -ENOMEM)
		NVolSetErrors(vol);
	return err;
}

// The index root and allocation of a view index, read from the base
// record under its lock: 0 or the error after func's message.
int read_index_records(const char *func, struct inode *base_vi, ntfs_inode *ni)
{
	ntfs_inode *base_ni = NTFS_I(base_vi);
	ntfs_volume *vol = ni->vol;
	super_block *sb = vol->sb;
	mutex_guard held(&base_ni->mrec_lock);
	base_read b(base_vi);
	int err = b.read();
	ATTR_RECORD *a = err ? nullptr : lookup(base_ni, b.rec, AT_INDEX_ROOT, ni->name, ni->name_len, &err);
	if (!a) {
		if (err == -ENOENT)
			__ntfs_error(func, sb, "$INDEX_ROOT attribute is missing.");
		return err;
	}
	if (a->non_resident) {
		__ntfs_error(func, sb, "$INDEX_ROOT attribute is not resident.");
		return -EIO;
	}
	if (a->name_length && a->name_offset >= a->data.resident.value_offset) {
		__ntfs_error(func, sb, "$INDEX_ROOT attribute name is placed after the attribute value.");
		return -EIO;
	}
	if (a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
		__ntfs_error(func, sb, "Found compressed/encrypted/sparse index root attribute.");
		return -EIO;
	}
	auto *ir = (INDEX_ROOT *)((u8 *)a + a->data.resident.value_offset);
	if ((u8 *)a - b.rec + a->data.resident.value_offset + (u64)a->data.resident.value_length >
		    vol->mft_record_size ||
	    a->data.resident.value_length < sizeof(INDEX_ROOT)) {
		__ntfs_error(func, sb, "$INDEX_ROOT attribute is corrupt.");
		return -EIO;
	}
	if (ir->index.index_length > a->data.resident.value_length - 0x10) {
		__ntfs_error(func, sb, "Index is corrupt.");
		return -EIO;
	}
	if (ir->type) {
		__ntfs_error(func, sb, "Index type is not 0 (type is 0x%x).", ir->type);
		return -EIO;
	}
	ni->collation_rule = ir->collation_rule;
	u32 bs = ir->index_block_size;
	// A view index has no default size: 0 is no size at all.
	if (!bs) {
		__ntfs_error(func, sb, "Index block size (%u) is not a power of two.", bs);
		return -EIO;
	}
	err = check_index_block_size(func, sb, bs);
	if (err)
		return err;
	ni->index_block_size = bs;
	ni->index_vcn_size_bits = bs >= vol->cluster_size ? vol->cluster_size_bits : NTFS_BLOCK_SIZE_BITS;
	if (!(ir->index.flags & LARGE_INDEX))
		return 0;
	NInoSet(ni, NI_IndexAllocPresent);
	a = index_allocation(func, base_ni, b.rec, ni->name, ni->name_len, &err);
	if (!a)
		return err;
	ni->allocated_size = a->data.non_resident.allocated_size;
	ni->data_size = a->data.non_resident.data_size;
	ni->initialized_size = a->data.non_resident.initialized_size;
	runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
	if (IS_ERR(rl))
		return PTR_ERR(rl);
	ntfs_rl_unshared(&ni->runlist) = rl;
	return map_extents(base_ni, b.rec, AT_INDEX_ALLOCATION, ni->name, ni->name_len, first_extent_end(vol, a),
			   ni->allocated_size, &ntfs_rl_unshared(&ni->runlist));
}

int ntfs_read_locked_index_inode(struct inode *base_vi, struct inode *vi)
{
	ntfs_inode *ni = NTFS_I(vi);
	super_block *sb = vi->i_sb;
	// The new inode knows its volume only once set up from its base.
	init_from_base(base_vi, vi);
	ntfs_volume *vol = ni->vol;
	int err = read_index_records(__func__, base_vi, ni);
	// The bitmap is an attribute inode of the base, read once the base
	// record's lock is given back.
	if (!err && NInoTest(ni, NI_IndexAllocPresent))
		err = check_index_bitmap(__func__, base_vi, ni->name, ni->name_len, ni->data_size, ni->index_block_size);
	if (err) {
		ntfs_error(sb, "Failed with error code %i while reading index inode (mft_no 0x%lx, name_len %i.", err,
			   vi->i_ino, ni->name_len);
		if (err != -ENOMEM && err != -EOPNOTSUPP)
			NVolSetErrors(vol);
		return err;
	}
	vi->i_size = ni->data_size;
	vi->i_blocks = ni->allocated_size >> 9;
	vi->i_mapping->a_ops = &ntfs_mst_aops;
	igrab(base_vi);
	ni->base_ntfs_ino = NTFS_I(base_vi);
	ntfs_nr_extents_unshared(ni) = -1;
	return 0;
}

struct inode *get_attr_inode(struct inode *base_vi, ATTR_TYPE type, ntfschar *name, u32 name_len)
{
	ntfs_inode_key na = {base_vi->i_ino, type, name, name_len};
	struct inode *vi = iget5_locked(base_vi->i_sb, na.mft_no, (int (*)(struct inode *, void *))ntfs_test_inode,
					(int (*)(struct inode *, void *))ntfs_init_locked_inode, &na);
	if (!vi)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(inode_state_snapshot(vi) & I_NEW))
		return vi;
	int err = type == AT_INDEX_ALLOCATION ? ntfs_read_locked_index_inode(base_vi, vi)
						: ntfs_read_locked_attr_inode(base_vi, vi);
	if (err) {
		iget_failed(vi);
		return (struct inode *)ERR_PTR(err);
	}
	unlock_new_inode(vi);
	return vi;
}

} // namespace

extern "C" {

struct inode *ntfs_attr_iget(struct inode *base_vi, ATTR_TYPE type, ntfschar *name, u32 name_len)
{
	BUG_ON(type == AT_INDEX_ALLOCATION);
	return get_attr_inode(base_vi, type, name, name_len);
}

struct inode *ntfs_index_iget(struct inode *base_vi, ntfschar *name, u32 name_len)
{
	return get_attr_inode(base_vi, AT_INDEX_ALLOCATION, name, name_len);
}

inline s64 utc2ntfs(timespec ts)
{
	return (s64)ts.tv_sec * 10000000 + ts.tv_nsec / 100 + NTFS_TIME_OFFSET;
}

// Only the three times live in the inode alone; sizes and the rest are
// written by the code that changes them.
int __ntfs_write_inode(struct inode *vi, int sync)
{
	ntfs_inode *ni = NTFS_I(vi);
	ntfs_volume *vol = ni->vol;
	if (NInoTest(ni, NI_Attr)) {
		NInoClear(ni, NI_Dirty);
		return 0;
	}
	MFT_RECORD *m;
	int err = ntfs_map_mft_record(ni, &m);
	if (!err) {
		u8 *rec = (u8 *)m;
		ATTR_RECORD *a = lookup(ni, rec, AT_STANDARD_INFORMATION, nullptr, 0, &err);
		if (a && (a->non_resident || a->data.resident.value_length < 0x30 || (u8 *)a < rec ||
			  (u8 *)a >= rec + vol->mft_record_size)) {
			err = -EIO;
		} else if (a) {
			auto *si = (STANDARD_INFORMATION *)((u8 *)a + a->data.resident.value_offset);
			bool changed = false;
			sle64_time t = utc2ntfs(vi->i_mtime);
			if (si->last_data_change_time != t) {
				si->last_data_change_time = t;
				changed = true;
			}
			t = utc2ntfs(vi->i_ctime);
			if (si->last_mft_change_time != t) {
				si->last_mft_change_time = t;
				changed = true;
			}
			t = utc2ntfs(vi->i_atime);
			if (si->last_access_time != t) {
				si->last_access_time = t;
				changed = true;
			}
			if (changed)
				NInoSet(ni, NI_Dirty);
		}
		kfree(ni->ext_rec);
		ni->ext_rec = nullptr;
		if (!err && NInoTest(ni, NI_Dirty))
			err = write_mft_record_nolock(ni, m, sync);
		// Extent records the allocator attached, each written while
		// dirty; a later error replaces an earlier -ENOMEM.
		mutex_lock(&ni->extent_lock);
		for (int i = 0; i < ni->nr_extents; i++) {
			ntfs_inode *eni = ni->extent_ntfs_inos[i];
			if (!NInoTest(eni, NI_Dirty))
				continue;
			MFT_RECORD *em;
			int ret = ntfs_map_mft_record(eni, &em);
			if (!ret) {
				ret = write_mft_record_nolock(eni, em, sync);
				unmap_mft_record(eni);
			}
			if (ret && (!err || err == -ENOMEM))
				err = ret;
		}
		mutex_unlock(&ni->extent_lock);
		unmap_mft_record(ni);
	}
	if (err == -ENOMEM) {
		ntfs_warning(vol->sb, "Not enough memory to write inode.  Marking the inode dirty again, so the VFS "
				      "retries later.");
		mark_inode_dirty(vi);
	} else if (err) {
		ntfs_error(vol->sb, "Failed (error %i):  Run chkdsk.", -err);
		NVolSetErrors(vol);
	}
	return err;
}

int ntfs_write_inode(struct inode *vi, int wait)
{
	if (vi->i_sb->s_flags & MS_RDONLY)
		return 0;
	return __ntfs_write_inode(vi, wait);
}

void ntfs_clear_big_inode(struct inode *vi)
{
	ntfs_inode *ni = NTFS_I(vi);
	if (NInoTest(ni, NI_Dirty)) {
		bool was_bad = is_bad_inode(vi);
		if (!(vi->i_sb->s_flags & MS_RDONLY))
			(void)__ntfs_write_inode(vi, 1);
		if (!was_bad && (is_bad_inode(vi) || NInoTest(ni, NI_Dirty)))
			ntfs_error(vi->i_sb, "Failed to commit dirty inode 0x%lx.  Losing data!", vi->i_ino);
	}
	s32 &nr_extents = ntfs_nr_extents_unshared(ni);
	ntfs_inode **&extents = ntfs_extents_unshared(ni);
	if (nr_extents > 0) {
		for (int i = 0; i < nr_extents; i++)
			ntfs_clear_extent_inode(extents[i]);
		nr_extents = 0;
	}
	kfree(extents);
	extents = nullptr;
	__ntfs_clear_inode(ni);
	if (NInoTest(ni, NI_Attr) && nr_extents == -1 && ni->base_ntfs_ino) {
		iput(VFS_I(ni->base_ntfs_ino));
		nr_extents = 0;
		ni->base_ntfs_ino = nullptr;
	}
}

} // extern "C"

namespace {

// File block iblock on the device, or left unmapped (zeros) for holes and
// for blocks past the initialized size.
int ntfs_get_block(struct inode *vi, sector_t iblock, buffer_head *bh, int create)
{
	ntfs_inode *ni = NTFS_I(vi);
	ntfs_volume *vol = ni->vol;
	u64 off = (u64)iblock << vi->i_blkbits;
	// Writes land only in clusters the file already has; past the
	// initialized size those hold nothing yet, so the block is new.
	bool fresh = (s64)off >= ni->initialized_size;
	if (fresh && (!create || (s64)off >= ni->allocated_size))
		return create ? -EOPNOTSUPP : 0;
	// Extending and truncating replace the runlist array under the lock.
	down_read(&ni->runlist.lock);
	LCN lcn = ntfs_attr_vcn_to_lcn_nolock(ni, off >> vol->cluster_size_bits, false);
	up_read(&ni->runlist.lock);
	if (lcn == LCN_HOLE) {
		if (!create)
			return 0;
		lcn = ntfs_attr_fill_hole(ni, off >> vol->cluster_size_bits);
		if (lcn == -ENOMEM || lcn == -ENOSPC || lcn == -EOPNOTSUPP)
			return (int)lcn;
		fresh = true;
	}
	if (lcn < 0) {
		ntfs_error(vol->sb, "Failed to map vcn 0x%llx of inode 0x%lx (%lli).",
			   (unsigned long long)(off >> vol->cluster_size_bits), ni->mft_no, (long long)lcn);
		return -EIO;
	}
	u64 byte = ((u64)lcn << vol->cluster_size_bits) + (off & vol->cluster_size_mask);
	map_bh(bh, vi->i_sb->s_bdev, byte >> vi->i_blkbits);
	if (fresh)
		set_buffer_new(bh);
	return 0;
}

} // namespace


namespace {

int ntfs_readpage(file *, page *pg)
{
	struct inode *vi = pg->mapping->host;
	ntfs_inode *ni = NTFS_I(vi);
	u64 pos = (u64)pg->index << PAGE_CACHE_SHIFT;
	if (NInoTest(ni, NI_Encrypted)) {
		SetPageError(pg);
		unlock_page(pg);
		return -EACCES;
	}
	if (NInoTest(ni, NI_NonResident) && NInoTest(ni, NI_Compressed) && !NInoTest(ni, NI_MstProtected))
		return ntfs_read_compressed_block(pg);
	if (NInoTest(ni, NI_NonResident) || NInoTest(ni, NI_MstProtected))
		return ntfs_read_block(pg);
	u8 *kaddr = (u8 *)page_address(pg);
	int err = 0;
	// A page a write left partly filled has buffers holding the newer
	// data: only the others take what is read.
	u8 *tmp = nullptr;
	if (page_has_buffers(pg)) {
		tmp = (u8 *)kmalloc(PAGE_CACHE_SIZE, GFP_NOFS);
		if (!tmp) {
			SetPageError(pg);
			unlock_page(pg);
			return -ENOMEM;
		}
		kaddr = tmp;
	}
	if ((s64)pos >= ni->initialized_size) {
		memset(kaddr, 0, PAGE_CACHE_SIZE);
	} else {
		u32 n = ni->data_size - pos < PAGE_CACHE_SIZE ? ni->data_size - pos : PAGE_CACHE_SIZE;
		memcpy(kaddr, ni->resident + pos, n);
		memset(kaddr + n, 0, PAGE_CACHE_SIZE - n);
	}
	if (tmp) {
		buffer_head *head = page_buffers(pg), *bh = head;
		u32 ofs = 0;
		do {
			if (!err && !buffer_uptodate(bh)) {
				memcpy((u8 *)page_address(pg) + ofs, tmp + ofs, bh->b_size);
				set_buffer_uptodate(bh);
			}
			ofs += bh->b_size;
			bh = bh->b_next_in_page;
		} while (bh != head);
		kfree(tmp);
	}
	if (err) {
		SetPageError(pg);
	} else {
		SetPageUptodate(pg);
	}
	unlock_page(pg);
	return err;
}

// Reclaim must not sleep on the runlist lock: its writer may hold it while
// waiting for the memory this reclaim is to free. The dirty buffers that
// need a block are mapped here under the lock only if it is free at once;
// a busy lock, a fragment still to be read in or a hole to fill (that
// allocates and writes under the lock) answers -EAGAIN, the page goes
// back dirty for the flusher. Buffers past the allocation are left to
// ntfs_get_block, which answers those without the lock.
int ntfs_map_page_for_reclaim(struct inode *vi, ntfs_inode *ni, page *pg) __no_lock_analysis
{
	loff_t i_size = i_size_read(vi);
	if (i_size <= 0)
		return 0;
	if (!page_has_buffers(pg))
		create_empty_buffers(pg, 1UL << vi->i_blkbits, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
	ntfs_volume *vol = ni->vol;
	sector_t last = (sector_t)((i_size - 1) >> vi->i_blkbits);
	sector_t block = (sector_t)pg->index << (PAGE_CACHE_SHIFT - vi->i_blkbits);
	buffer_head *head = page_buffers(pg), *bh = head;
	bool locked = false;
	int err = 0;
	do {
		u64 off = (u64)block << vi->i_blkbits;
		if (block > last || !buffer_dirty(bh) || (buffer_mapped(bh) && !buffer_delay(bh)) ||
		    (s64)off >= ntfs_allocated_size_snapshot(ni))
			continue;
		if (!locked && !down_read_trylock(&ni->runlist.lock)) {
			err = -EAGAIN;
			break;
		}
		locked = true;
		LCN lcn = ntfs_rl_vcn_to_lcn(ni->runlist.rl, off >> vol->cluster_size_bits);
		if (lcn < 0) {
			err = -EAGAIN;
			break;
		}
		u64 byte = ((u64)lcn << vol->cluster_size_bits) + (off & vol->cluster_size_mask);
		map_bh(bh, vi->i_sb->s_bdev, byte >> vi->i_blkbits);
		clear_buffer_delay(bh);
		if ((s64)off >= ntfs_initialized_size_snapshot(ni))
			unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
	} while (block++, (bh = bh->b_next_in_page) != head);
	if (locked)
		up_read(&ni->runlist.lock);
	return err;
}

int ntfs_writepage(page *pg, writeback_control *wbc)
{
	struct inode *vi = pg->mapping->host;
	ntfs_inode *ni = NTFS_I(vi);
	if (NInoTest(ni, NI_MstProtected))
		return ntfs_write_mst_block(pg, wbc);
	// Pages of these are only written through a shared mapping: their
	// clusters hold the encrypted or compressed stream, never plain data.
	if (ni->type != AT_INDEX_ALLOCATION) {
		if (NInoTest(ni, NI_Encrypted)) {
			unlock_page(pg);
			return -EACCES;
		}
		if (NInoTest(ni, NI_NonResident) && NInoTest(ni, NI_Compressed)) {
			ntfs_error(vi->i_sb, "Writing to compressed files is not supported yet.  Sorry.");
			unlock_page(pg);
			return -EOPNOTSUPP;
		}
	}
	if (NInoTest(ni, NI_NonResident)) {
		if (wbc->for_reclaim && ntfs_map_page_for_reclaim(vi, ni, pg)) {
			(void)redirty_page_for_writepage(wbc, pg);
			unlock_page(pg);
			return 0;
		}
		return block_write_full_page(pg, ntfs_get_block, wbc);
	}
	// A resident value lives in the record: the page goes back there.
	int err = 0;
	if (!pg->index && ni->data_size)
		err = ntfs_commit_pages_after_write(&pg, 1, 0, ni->data_size);
	unlock_page(pg);
	return err;
}

} // namespace

// Every buffer of the step's pages mapped, those the write covers only in
// part read or zeroed, and holes it touches given clusters (through the
// block mapping). The pages stay locked.
extern "C" int ntfs_prepare_pages_for_non_resident_write(page **pages, unsigned nr_pages, s64 pos, size_t bytes)
{
	s64 end = pos + bytes;
	for (unsigned i = 0; i < nr_pages; i++) {
		struct inode *vi = pages[i]->mapping->host;
		s64 start = (s64)pages[i]->index << PAGE_CACHE_SHIFT;
		s64 from = pos > start ? pos : start;
		s64 to = end < start + (s64)PAGE_CACHE_SIZE ? end : start + PAGE_CACHE_SIZE;
		if (from >= to)
			continue;
		// A block read from disk that reaches past the initialized size
		// holds there what was on disk (data a truncate cut off): that
		// part reads as zeros.
		s64 init = ntfs_initialized_size_snapshot(NTFS_I(vi));
		u32 bsize = 1U << vi->i_blkbits;
		bool straddles = init > start && init < start + (s64)PAGE_CACHE_SIZE && (init & (bsize - 1));
		u32 bofs = straddles ? (u32)(init - start) & ~(bsize - 1) : 0;
		buffer_head *bh = nullptr;
		if (straddles && !PageUptodate(pages[i]) && page_has_buffers(pages[i])) {
			bh = page_buffers(pages[i]);
			for (u32 o = 0; o < bofs; o += bsize)
				bh = bh->b_next_in_page;
			straddles = !buffer_uptodate(bh);
		} else if (PageUptodate(pages[i])) {
			straddles = false;
		}
		int err = block_prepare_write(pages[i], from - start, to - start, ntfs_get_block);
		if (err) {
			ntfs_error(NTFS_I(vi)->vol->sb, "Failed.  Returning error code %i.", err);
			return err;
		}
		s64 zero_from = init > end ? init : end;
		if (straddles && zero_from < start + bofs + bsize)
			memset((u8 *)page_address(pages[i]) + (zero_from - start), 0, start + bofs + bsize - zero_from);
	}
	return 0;
}

namespace {

// Pages of a resident value come from the value, zeros after it.
int prepare_resident_page(ntfs_inode *ni, address_space *mapping, loff_t pos, unsigned flags, page **pagep)
{
	page *pg = grab_cache_page_write_begin(mapping, pos >> PAGE_CACHE_SHIFT, flags);
	if (!pg)
		return -ENOMEM;
	if (!PageUptodate(pg)) {
		u8 *k = (u8 *)page_address(pg);
		u32 n = pg->index ? 0 : ni->data_size;
		if (n)
			memcpy(k, ni->resident, n);
		memset(k + n, 0, PAGE_CACHE_SIZE - n);
		SetPageUptodate(pg);
	}
	*pagep = pg;
	return 0;
}

} // namespace

// Sizes are not to be trusted until a failed truncate is done again: a
// write first repeats it, and fails if it fails again.
int ntfs_write_truncate_check(ntfs_inode *ni, struct inode *vi)
{
	if (!NInoTest(ni, NI_TruncateFailed))
		return 0;
	int err = ntfs_truncate(vi);
	if (err || NInoTest(ni, NI_TruncateFailed)) {
		if (!err)
			err = -EIO;
		ntfs_error(ni->vol->sb, "Cannot perform write to inode 0x%lx, attribute type 0x%x, because "
					"ntfs_truncate() failed (error code %i).", vi->i_ino, ni->type, err);
		return err;
	}
	return 0;
}

namespace {

// Writes go to uncompressed, unencrypted data: the allocation is extended
// first when the write ends past it (a resident value that outgrows its
// record moves to clusters; a write that fails ends short at the last
// page it could place), and the initialized size of non-resident data is
// raised to the write's start with zeros.
int ntfs_write_begin(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
		     void **fsdata)
{
	ntfs_inode *ni = NTFS_I(mapping->host);
	ntfs_volume *vol = ni->vol;
	*pagep = nullptr;
	if (NInoTest(ni, NI_Encrypted))
		return -EACCES;
	if (NInoTest(ni, NI_Compressed)) {
		ntfs_error(vol->sb, "Writing to compressed files is not implemented yet.  Sorry.");
		return -EOPNOTSUPP;
	}
	int checked = ntfs_write_truncate_check(ni, mapping->host);
	if (checked)
		return checked;
	s64 end = pos + len;
	if (end > ni->allocated_size) {
		// Writes come a page at a time: one that fails here leaves the
		// pages before it written.
		s64 r = ntfs_attr_extend_allocation(ni, end, -1, pos);
		if (r < 0) {
			if (pos >= ni->allocated_size)
				ntfs_error(vol->sb, "Cannot perform write to inode 0x%lx, attribute type 0x%x, because "
						    "extending the allocation failed (error code %i).",
					   ni->mft_no, ni->type, (int)r);
			return (int)r;
		}
	}
	// A value that still fits in the record is written there.
	if (!NInoTest(ni, NI_NonResident))
		return prepare_resident_page(ni, mapping, pos, flags, pagep);
	if (pos > ni->initialized_size) {
		int err = ntfs_attr_extend_initialized(ni, pos);
		if (err) {
			ntfs_error(vol->sb, "Cannot perform write to inode 0x%lx, attribute type 0x%x, because "
					    "extending the initialized size failed (error code %i).",
				   ni->mft_no, ni->type, err);
			return err;
		}
	}
	page *pg = grab_cache_page_write_begin(mapping, pos >> PAGE_CACHE_SHIFT, flags);
	if (!pg)
		return -ENOMEM;
	int err = ntfs_prepare_pages_for_non_resident_write(&pg, 1, pos, len);
	if (err) {
		unlock_page(pg);
		page_cache_release(pg);
		// Pages the preparation added past the end go again.
		if (end > i_size_read(mapping->host))
			truncate_inode_pages(mapping, i_size_read(mapping->host));
		return err;
	}
	*pagep = pg;
	return 0;
}

// A write that ended past the initialized size or the file's end moves
// them in the record of the first extent.
int ntfs_write_end(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
		   void *fsdata)
{
	struct inode *vi = mapping->host;
	ntfs_inode *ni = NTFS_I(vi);
	if (!NInoTest(ni, NI_NonResident)) {
		// The gap between the old end and pos reads as zeros in the page.
		s64 start = pos < ni->data_size ? pos : ni->data_size;
		int err = copied ? ntfs_commit_pages_after_write(&pg, 1, start, pos + copied - start) : 0;
		unlock_page(pg);
		page_cache_release(pg);
		return err ? err : (int)copied;
	}
	int ret = generic_write_end(filp, mapping, pos, len, copied, pg, fsdata);
	if (ret <= 0)
		return ret;
	s64 end = pos + ret;
	if (end <= ni->initialized_size && end <= ni->data_size)
		return ret;
	s64 new_init = end > ni->initialized_size ? end : ni->initialized_size;
	s64 new_size = end > ni->data_size ? end : ni->data_size;
	ntfs_volume *vol = ni->vol;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	mutex_lock(&ni->mrec_lock);
	int err = rec ? ntfs_read_mft_record(vol, ni->mft_no, rec) : -ENOMEM;
	if (!err) {
		ATTR_RECORD *a = lookup(ni, rec, AT_DATA, nullptr, 0, &err);
		// Sizes live in the first extent, which may be in the extent
		// record the lookup left in the scratch record.
		bool ext = a && ((u8 *)a < rec || (u8 *)a >= rec + vol->mft_record_size);
		if (a && a->non_resident && new_size <= a->data.non_resident.allocated_size) {
			a->data.non_resident.data_size = new_size;
			a->data.non_resident.initialized_size = new_init;
			err = ext ? ntfs_write_mft_record(vol, ni->ext_no, ni->ext_rec)
				  : ntfs_write_mft_record(vol, ni->mft_no, rec);
		} else if (!err) {
			err = -EIO;
		}
	}
	kfree(ni->ext_rec);
	ni->ext_rec = nullptr;
	mutex_unlock(&ni->mrec_lock);
	kfree(rec);
	if (err) {
		ntfs_error(vol->sb, "Failed to update initialized_size/i_size (error code %i).", err);
		if (err != -ENOMEM)
			NVolSetErrors(vol);
		return err;
	}
	WRITE_ONCE(ni->data_size, new_size);
	WRITE_ONCE(ni->initialized_size, new_init);
	return ret;
}

int ntfs_file_open(struct inode *vi, file *filp) { return generic_file_open(vi, filp); }

// The record first (unless only the data of a non-resident file is
// asked for), then the data, then the device's cache.
int ntfs_file_fsync(file *filp, dentry *dent, int datasync)
{
	struct inode *vi = dent->d_inode;
	ntfs_inode *ni = NTFS_I(vi);
	int err = 0;
	if (!datasync || !NInoTest(ni, NI_NonResident))
		err = __ntfs_write_inode(vi, 1);
	int ret = write_inode_now(vi, !datasync);
	int ret2 = sync_blockdev(vi->i_sb->s_bdev);
	if (!err)
		err = ret ? ret : ret2;
	if (err)
		ntfs_warning(vi->i_sb, "Failed to f%ssync inode 0x%lx.  Error %u.", datasync ? "data" : "", vi->i_ino,
			     -err);
	return err;
}

// Sizes follow through ntfs_truncate; owners and modes are the mount's
// and times live in memory only.
int ntfs_setattr(dentry *dent, iattr *attr)
{
	struct inode *vi = dent->d_inode;
	int err = inode_change_ok(vi, attr);
	if (err)
		return err;
	if (attr->ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE)) {
		ntfs_warning(vi->i_sb, "Changes in user/group/mode are not supported yet, ignoring.");
		return -EOPNOTSUPP;
	}
	if (attr->ia_valid & ATTR_SIZE) {
		ntfs_inode *ni = NTFS_I(vi);
		if (attr->ia_size == i_size_read(vi)) {
			attr->ia_valid |= ATTR_MTIME | ATTR_CTIME;
		} else if (NInoTest(ni, NI_Compressed) || NInoTest(ni, NI_Encrypted)) {
			ntfs_warning(vi->i_sb, "Changes in inode size are not supported yet for %s files, ignoring.",
				     NInoTest(ni, NI_Compressed) ? "compressed" : "encrypted");
			return -EOPNOTSUPP;
		} else {
			// The generic truncation, with the driver's result kept.
			err = inode_newsize_ok(vi, attr->ia_size);
			if (err)
				return err;
			loff_t old = i_size_read(vi);
			i_size_write(vi, attr->ia_size);
			truncate_pagecache(vi, old, attr->ia_size);
			err = ntfs_truncate(vi);
			if (err)
				return err;
		}
		attr->ia_valid &= ~ATTR_SIZE;
	}
	return inode_setattr(vi, attr);
}

} // namespace

extern "C" {

constinit const address_space_operations ntfs_aops = {
	.writepage = ntfs_writepage,
	.readpage = ntfs_readpage,
	.sync_page = block_sync_page,
	.write_begin = ntfs_write_begin,
	.write_end = ntfs_write_end,
};

// Protected attributes: dirtying the page leaves its buffers alone, the
// records to be written are marked one by one (mark_ntfs_record_dirty).
constinit const address_space_operations ntfs_mst_aops = {
	.writepage = ntfs_writepage,
	.readpage = ntfs_readpage,
	.sync_page = block_sync_page,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

constinit const file_operations ntfs_file_ops = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = ntfs_file_aio_write,
	.mmap = generic_file_mmap,
	.open = ntfs_file_open,
	.fsync = ntfs_file_fsync,
	.splice_read = generic_file_splice_read,
};

constinit const inode_operations ntfs_file_inode_ops = {
	.truncate = ntfs_truncate_vfs,
	.setattr = ntfs_setattr,
};

} // extern "C"
