// Size changes of a file's unnamed $DATA: the allocation extended with
// new clusters, the initialized size raised with zeros, truncation,
// resident values resized in their record or moved out of it, holes
// filled and writes committed, each written to the record that holds the
// extent concerned (the base record or an extent record its attribute
// list names); and a byte range of an attribute set through its page
// cache. Cutting the allocation of an attribute of several extents is
// refused.
#include "fs/ntfs/lcnalloc.h"
#include "fs/ntfs/vfs.h"
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/time.h"
#include "vorix/writeback.h"

namespace {

// One extent of the inode's unnamed $DATA with the record that holds it:
// the base record, or a copy of the extent record its attribute list
// names. The inode's mrec_lock is held while this lives.
struct __scoped_capability attr_rec {
	u8 *rec = nullptr;
	u8 *ext = nullptr;
	unsigned long ext_no = 0;
	ATTR_RECORD *a = nullptr;
	ntfs_inode *ni;
	explicit attr_rec(ntfs_inode *n) __acquires(n->mrec_lock) : ni(n) { mutex_lock(&n->mrec_lock); }
	~attr_rec() __releases()
	{
		mutex_unlock(&ni->mrec_lock);
		kfree(rec);
		kfree(ext);
	}
	MFT_RECORD *m() const { return (MFT_RECORD *)(ext ? ext : rec); }
	unsigned long no() const { return ext ? ext_no : ni->mft_no; }
};

// Reads the records afresh and finds the extent holding vcn (0: the first
// one, which carries the sizes).
int map_attr(ntfs_inode *ni, attr_rec *b, VCN vcn = 0)
{
	ntfs_volume *vol = ni->vol;
	kfree(b->ext);
	b->ext = nullptr;
	b->a = nullptr;
	if (!b->rec)
		b->rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!b->rec)
		return -ENOMEM;
	int err = ntfs_read_mft_record(vol, ni->mft_no, b->rec);
	if (err)
		return err;
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, ni, (MFT_RECORD *)b->rec);
	err = ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, vcn, nullptr, 0, &ctx);
	if (!err)
		err = ntfs_attr_record_check(vol, ctx.mrec, ctx.attr);
	if (!err && ctx.mrec != (MFT_RECORD *)b->rec) {
		// The lookup left the extent in the inode's scratch record:
		// it becomes ours, so that later lookups cannot overwrite it.
		b->ext = ni->ext_rec;
		b->ext_no = ni->ext_no;
		ni->ext_rec = nullptr;
		ni->ext_no = 0;
		if (ctx.mrec != (MFT_RECORD *)b->ext)
			err = -EIO;
	}
	kfree(ni->ext_rec);
	ni->ext_rec = nullptr;
	if (err)
		return err == -ENOENT ? -EIO : err;
	b->a = ctx.attr;
	return 0;
}

int write_attr(attr_rec *b) { return ntfs_write_mft_record(b->ni->vol, b->no(), (const u8 *)b->m()); }

// An attribute whose runs continue in other records.
bool has_extents(const ntfs_volume *vol, const ATTR_RECORD *a)
{
	s64 clusters = a->data.non_resident.allocated_size >> vol->cluster_size_bits;
	return a->data.non_resident.lowest_vcn || (clusters && a->data.non_resident.highest_vcn + 1 != clusters);
}

// Rewrites the mapping pairs of b's extent for the inode's runlist from
// the extent's lowest VCN to last (-1: the runlist's end), the extent
// ending at highest: 0, -ENOSPC when the record has no room for them,
// -EIO.
int rebuild_mapping_pairs(ntfs_inode *ni, attr_rec *b, VCN last, VCN highest) __requires_shared(ni->runlist.lock)
{
	ntfs_volume *vol = ni->vol;
	ATTR_RECORD *a = b->a;
	VCN low = a->data.non_resident.lowest_vcn;
	int mp_size = ntfs_get_size_for_mapping_pairs(vol, ni->runlist.rl, low, last);
	if (mp_size <= 0)
		return -EIO;
	u16 mp_ofs = a->data.non_resident.mapping_pairs_offset;
	if (ntfs_attr_record_resize(b->m(), a, mp_ofs + mp_size))
		return -ENOSPC;
	int err = ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, a->length - mp_ofs, ni->runlist.rl, low, last, nullptr);
	if (err)
		return -EIO;
	a->data.non_resident.highest_vcn = highest;
	return 0;
}

// Sparse data counts only the clusters it has.
void set_blocks(ntfs_inode *ni, const ATTR_RECORD *a)
{
	bool sparse = NInoTest(ni, NI_Sparse) || NInoTest(ni, NI_Compressed);
	VFS_I(ni)->i_blocks = (sparse ? a->data.non_resident.compressed_size : ni->allocated_size) >> 9;
}

// Every cluster under page index is a hole.
bool page_is_hole(ntfs_inode *ni, unsigned long index)
{
	ntfs_volume *vol = ni->vol;
	s64 pos = (s64)index << PAGE_CACHE_SHIFT;
	VCN first = pos >> vol->cluster_size_bits;
	VCN last = (pos + PAGE_CACHE_SIZE - 1) >> vol->cluster_size_bits;
	bool hole = true;
	down_read(&ni->runlist.lock);
	for (VCN v = first; hole && v <= last; v++)
		hole = ntfs_attr_vcn_to_lcn_nolock(ni, v, false) == LCN_HOLE;
	up_read(&ni->runlist.lock);
	return hole;
}

// A resident value cut or grown in its record: 0, -ENOSPC when it does
// not fit, or another error. The caller holds page 0's lock, which
// readers of the in-memory value take.
int resize_resident(ntfs_inode *ni, s64 new_size)
{
	ntfs_volume *vol = ni->vol;
	struct inode *vi = VFS_I(ni);
	attr_rec b(ni);
	int err = map_attr(ni, &b);
	if (!err && b.a->non_resident)
		err = -EIO;
	if (err) {
		ntfs_error(vol->sb, "Failed to lookup attribute in inode 0x%lx (error code %d).  Leaving file length out "
				    "of sync with i_size.", vi->i_ino, err);
		return err;
	}
	ATTR_RECORD *a = b.a;
	if (ntfs_resident_attr_value_resize(b.m(), a, new_size))
		return -ENOSPC;
	u8 *copy = (u8 *)kmalloc(new_size ? new_size : 1, GFP_NOFS);
	if (!copy)
		return -ENOMEM;
	memcpy(copy, (u8 *)a + a->data.resident.value_offset, new_size);
	err = write_attr(&b);
	if (err) {
		kfree(copy);
		return err;
	}
	kfree(ni->resident);
	ni->resident = copy;
	WRITE_ONCE(ni->data_size, new_size);
	WRITE_ONCE(ni->initialized_size, new_size);
	WRITE_ONCE(ni->allocated_size, a->length - a->data.resident.value_offset);
	vi->i_blocks = (new_size + 511) >> 9;
	return 0;
}

// Resident data truncated: in the record while it fits, else moved to
// clusters (the caller then extends it as non-resident data). 0 or an
// error.
int truncate_resident(ntfs_inode *ni, s64 new_size)
{
	ntfs_volume *vol = ni->vol;
	struct inode *vi = VFS_I(ni);
	int err;
	if (new_size < vol->mft_record_size) {
		page *pg = find_or_create_page(vi->i_mapping, 0, GFP_NOFS);
		if (!pg)
			return -ENOMEM;
		err = resize_resident(ni, new_size);
		unlock_page(pg);
		page_cache_release(pg);
		if (err != -ENOSPC)
			return err;
	}
	err = ntfs_attr_make_non_resident(ni, ni->data_size);
	if (!err)
		return 0;
	if (err == -ENOSPC || err == -EPERM) {
		ntfs_error(vol->sb, err == -ENOSPC ? "Not enough space in the mft record/on disk for the non-resident "
						     "attribute value.  This case is not implemented yet."
						   : "This attribute type may not be non-resident.  This case is not "
						     "implemented yet.");
		return -EOPNOTSUPP;
	}
	ntfs_error(vol->sb, "Cannot truncate inode 0x%lx, attribute type 0x%x, because the conversion from resident "
			    "to non-resident attribute failed with error code %i.", vi->i_ino, ni->type, err);
	return err == -ENOMEM ? err : -EIO;
}

// Gives back clusters that never reached a record.
void release_clusters(ntfs_volume *vol, runlist_element *rl, const char *msg)
{
	s64 n = 0;
	for (runlist_element *r = rl; r && r->length; r++)
		if (r->lcn >= 0)
			n += r->length;
	down_write(&vol->lcnbmp_lock);
	if (ntfs_cluster_free_from_rl_nolock(vol, rl)) {
		ntfs_error(vol->sb, "%s", msg);
		NVolSetErrors(vol);
	} else {
		vol->free_clusters += n;
	}
	up_write(&vol->lcnbmp_lock);
}

// Clusters [0, size) of rl: the first len bytes from src, zeros after.
int write_first_clusters(ntfs_volume *vol, const runlist_element *rl, s64 size, const u8 *src, u32 len)
{
	u8 *buf = (u8 *)kzalloc(PAGE_CACHE_SIZE, GFP_NOFS);
	if (!buf)
		return -ENOMEM;
	int err = 0;
	for (s64 ofs = 0; !err && ofs < size; ofs += PAGE_CACHE_SIZE) {
		u32 n = size - ofs < (s64)PAGE_CACHE_SIZE ? size - ofs : PAGE_CACHE_SIZE;
		if (ofs < len) {
			u32 c = len - ofs < n ? len - ofs : n;
			memcpy(buf, src + ofs, c);
			memset(buf + c, 0, PAGE_CACHE_SIZE - c);
		} else {
			memset(buf, 0, PAGE_CACHE_SIZE);
		}
		err = ntfs_write_runs(vol, rl, ofs, n, buf);
	}
	kfree(buf);
	return err;
}

// A resident value that has to hold new_size bytes: the record keeps it
// when there is room (0), else it moves to clusters and the caller goes
// on as for non-resident data (0); a negative error otherwise.
s64 extend_resident(ntfs_inode *ni, s64 new_size, bool loud)
{
	ntfs_volume *vol = ni->vol;
	struct inode *vi = VFS_I(ni);
	if (new_size <= ni->allocated_size)
		return 0;
	int err;
	if (new_size < vol->mft_record_size) {
		attr_rec b(ni);
		err = map_attr(ni, &b);
		if (!err && b.a->non_resident)
			err = -EIO;
		if (err)
			return err;
		ATTR_RECORD *a = b.a;
		u16 vofs = a->data.resident.value_offset;
		if (!ntfs_attr_record_resize(b.m(), a, vofs + new_size)) {
			// The room gained behind the value starts out as zeros.
			u32 used = vofs + a->data.resident.value_length;
			if (used < a->length)
				memset((u8 *)a + used, 0, a->length - used);
			err = write_attr(&b);
			if (!err)
				WRITE_ONCE(ni->allocated_size, a->length - vofs);
			return err;
		}
	}
	err = ntfs_attr_make_non_resident(ni, ni->data_size);
	if (!err)
		return 0;
	if (err == -EPERM || err == -ENOSPC) {
		if (loud)
			ntfs_error(vol->sb, err == -EPERM ? "This attribute type may not be non-resident.  This case is "
							    "not implemented yet."
							  : "Not enough space in the mft record/on disk for the "
							    "non-resident attribute value.  This case is not implemented yet.");
		return -EOPNOTSUPP;
	}
	if (loud)
		ntfs_error(vol->sb, "Cannot extend allocation of inode 0x%lx, attribute type 0x%x, because the "
				    "conversion from resident to non-resident attribute failed with error code %i.",
			   vi->i_ino, ni->type, err);
	return err == -ENOMEM ? err : -EIO;
}

// Changes the non-resident record of the attribute in place and writes it
// back; a record found resident is corruption.
template <typename Change> int set_nonresident_record(ntfs_inode *ni, Change &&change)
{
	attr_rec b(ni);
	int err = map_attr(ni, &b);
	if (!err && !b.a->non_resident)
		err = -EIO;
	if (!err) {
		change(b.a->data.non_resident);
		err = write_attr(&b);
	}
	return err;
}

} // namespace

extern "C" {

// The value moves to new clusters, written before the record that names
// them; page 0 keeps the value, so cached reads stay as they were.
int ntfs_attr_make_non_resident(ntfs_inode *ni, const u32 data_size)
{
	ntfs_volume *vol = ni->vol;
	struct inode *vi = VFS_I(ni);
	int err = ntfs_attr_can_be_non_resident(vol, ni->type);
	if (err)
		return err;
	if (NInoTest(ni, NI_Compressed) || NInoTest(ni, NI_Encrypted) || NInoTest(ni, NI_NonResident))
		return -EINVAL;
	s64 new_size = ((s64)data_size + vol->cluster_size - 1) & ~(s64)vol->cluster_size_mask;
	page *pg = nullptr;
	runlist_element *rl = nullptr;
	if (new_size > 0) {
		pg = find_or_create_page(vi->i_mapping, 0, GFP_NOFS);
		if (!pg)
			return -ENOMEM;
		rl = ntfs_cluster_alloc(vol, 0, new_size >> vol->cluster_size_bits, -1, DATA_ZONE, true);
		if (IS_ERR(rl)) {
			err = PTR_ERR(rl);
			unlock_page(pg);
			page_cache_release(pg);
			return err;
		}
	}
	int mp_size = ntfs_get_size_for_mapping_pairs(vol, rl, 0, -1);
	down_write(&ni->runlist.lock);
	{
		attr_rec b(ni);
		ATTR_RECORD *a;
		u32 name_ofs, mp_ofs, arec_size;
		ntfschar name[256];
		u8 nlen;
		if (mp_size <= 0) {
			err = -EIO;
			goto undo;
		}
		err = map_attr(ni, &b);
		if (!err && (b.a->non_resident || b.a->data.resident.value_length != data_size))
			err = -EIO;
		if (err)
			goto undo;
		a = b.a;
		nlen = a->name_length;
		name_ofs = NInoTest(ni, NI_Sparse) ? 0x48 : 0x40;
		mp_ofs = (name_ofs + nlen * sizeof(ntfschar) + 7) & ~7u;
		arec_size = (mp_ofs + mp_size + 7) & ~7u;
		if (pg && !PageUptodate(pg)) {
			u8 *k = (u8 *)page_address(pg);
			memcpy(k, (u8 *)a + a->data.resident.value_offset, data_size);
			memset(k + data_size, 0, PAGE_CACHE_SIZE - data_size);
			SetPageUptodate(pg);
		}
		if (rl) {
			err = write_first_clusters(vol, rl, new_size, (u8 *)a + a->data.resident.value_offset, data_size);
			if (err)
				goto undo;
		}
		memcpy(name, (u8 *)a + a->name_offset, nlen * sizeof(ntfschar));
		err = ntfs_attr_record_resize(b.m(), a, arec_size);
		if (err)
			goto undo;
		a->non_resident = 1;
		a->name_offset = name_ofs;
		memset((u8 *)a + 0x10, 0, name_ofs - 0x10);
		memcpy((u8 *)a + name_ofs, name, nlen * sizeof(ntfschar));
		a->data.non_resident.lowest_vcn = 0;
		a->data.non_resident.highest_vcn = (new_size - 1) >> vol->cluster_size_bits;
		a->data.non_resident.mapping_pairs_offset = mp_ofs;
		if (NInoTest(ni, NI_Sparse)) {
			a->data.non_resident.compression_unit = vol->major_ver < 3 ? 4 : 0;
			a->data.non_resident.compressed_size = new_size;
		}
		a->data.non_resident.allocated_size = new_size;
		a->data.non_resident.data_size = data_size;
		a->data.non_resident.initialized_size = data_size;
		err = ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, arec_size - mp_ofs, rl, 0, -1, nullptr);
		if (err) {
			err = -EIO;
			goto undo;
		}
		err = write_attr(&b);
		if (err)
			goto undo;
		ni->runlist.rl = rl;
		WRITE_ONCE(ni->allocated_size, new_size);
		WRITE_ONCE(ni->initialized_size, data_size);
		WRITE_ONCE(ni->data_size, data_size);
		kfree(ni->resident);
		ni->resident = nullptr;
		set_blocks(ni, a);
		// Last: the page code reads this bit without the runlist lock.
		NInoSet(ni, NI_NonResident);
	}
	up_write(&ni->runlist.lock);
	if (pg) {
		unlock_page(pg);
		mark_page_accessed(pg);
		page_cache_release(pg);
	}
	return 0;
undo:
	up_write(&ni->runlist.lock);
	if (rl) {
		release_clusters(vol, rl, "Failed to release allocated cluster(s) in error code path.  Run chkdsk to "
					  "recover the lost cluster(s).");
		ntfs_free(rl);
	}
	if (pg) {
		unlock_page(pg);
		page_cache_release(pg);
	}
	return err == -EINVAL ? -EIO : err;
}

s64 ntfs_attr_extend_allocation(ntfs_inode *ni, s64 new_alloc_size, const s64 new_data_size, const s64 data_start)
{
	ntfs_volume *vol = ni->vol;
	struct inode *vi = VFS_I(ni);
	// Messages only for a write that cannot place a single byte.
	bool loud = data_start < 0 || data_start >= ni->allocated_size;
	// $AttrDef bounds the value in the record as well as in clusters; a
	// value that leaves its record is checked again in clusters.
	int err;
	for (;;) {
		bool nonres = NInoTest(ni, NI_NonResident);
		s64 want = nonres ? (new_alloc_size + vol->cluster_size - 1) & ~(s64)vol->cluster_size_mask
				  : new_alloc_size;
		err = ntfs_attr_size_bounds_check(vol, ni->type, want);
		if (err == -ERANGE) {
			if (loud)
				ntfs_error(vol->sb, "Cannot extend allocation of inode 0x%lx, attribute type 0x%x, because "
						    "the new allocation would exceed the maximum allowed size for this "
						    "attribute type.", vi->i_ino, ni->type);
			return -EFBIG;
		}
		if (err) {
			if (loud)
				ntfs_error(vol->sb, "Cannot extend allocation of inode 0x%lx, attribute type 0x%x, because "
						    "this attribute type is not defined on the NTFS volume.  Possible "
						    "corruption!  You should run chkdsk!", vi->i_ino, ni->type);
			return -EIO;
		}
		if (nonres) {
			new_alloc_size = want;
			break;
		}
		s64 r = extend_resident(ni, new_alloc_size, loud);
		if (r)
			return r;
		if (!NInoTest(ni, NI_NonResident))
			return ni->allocated_size;
	}
	if (NInoTest(ni, NI_Compressed) || NInoTest(ni, NI_Encrypted)) {
		if (loud)
			ntfs_error(vol->sb, "Cannot extend allocation of inode 0x%lx, attribute type 0x%x, because "
					    "extending %s attributes is not implemented yet.",
				   vi->i_ino, ni->type, NInoTest(ni, NI_Compressed) ? "compressed" : "encrypted");
		return -EOPNOTSUPP;
	}
	down_write(&ni->runlist.lock);
	s64 old_alloc = ni->allocated_size;
	attr_rec b(ni);
	runlist_element *rl2, *rl;
	if (new_alloc_size <= old_alloc && new_data_size < 0) {
		up_write(&ni->runlist.lock);
		return old_alloc;
	}
	u8 *saved = nullptr;
	unsigned long saved_no = 0;
	bool ext_written = false;
	VCN low;
	// The last extent takes the new runs; the first one keeps the sizes.
	err = map_attr(ni, &b, old_alloc >> vol->cluster_size_bits);
	if (!err && !b.a->non_resident)
		err = -EIO;
	if (err) {
		if (loud)
			ntfs_error(vol->sb, "Cannot extend allocation of inode 0x%lx, attribute type 0x%x, because its "
					    "attribute record could not be read (error code %i).", vi->i_ino, ni->type, err);
		goto out;
	}
	if (new_alloc_size <= old_alloc) {
		// Only the data size moves.
		if (b.a->data.non_resident.lowest_vcn) {
			err = map_attr(ni, &b);
			if (!err && !b.a->non_resident)
				err = -EIO;
		}
		if (!err && new_data_size > b.a->data.non_resident.data_size) {
			b.a->data.non_resident.data_size = new_data_size;
			err = write_attr(&b);
		}
		up_write(&ni->runlist.lock);
		return err ? err : old_alloc;
	}
	low = b.a->data.non_resident.lowest_vcn;
	if (low) {
		// The extent is written before the first one: kept to be put
		// back if the first one cannot follow.
		saved = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
		if (!saved) {
			err = -ENOMEM;
			goto out;
		}
		memcpy(saved, b.m(), vol->mft_record_size);
		saved_no = b.no();
	}
	{
		// Successive extensions stay contiguous: the hint is the cluster
		// after the last real run.
		LCN hint = -1;
		for (rl = ni->runlist.rl; rl && rl->length; rl++)
			if (rl->lcn >= 0)
				hint = rl->lcn + rl->length;
		rl2 = ntfs_cluster_alloc(vol, old_alloc >> vol->cluster_size_bits,
					 (new_alloc_size - old_alloc) >> vol->cluster_size_bits, hint, DATA_ZONE, true);
		if (IS_ERR(rl2)) {
			err = PTR_ERR(rl2);
			if (loud)
				ntfs_error(vol->sb, "Cannot extend allocation of inode 0x%lx, attribute type 0x%x, "
						    "because the allocation of clusters failed with error code %i.",
					   vi->i_ino, ni->type, err);
			if (err != -ENOMEM && err != -ENOSPC)
				err = -EIO;
			goto out;
		}
		rl = ni->runlist.rl ? ntfs_runlists_merge(ni->runlist.rl, rl2) : rl2;
		if (IS_ERR(rl)) {
			err = PTR_ERR(rl);
			if (loud)
				ntfs_error(vol->sb, "Cannot extend allocation of inode 0x%lx, attribute type 0x%x, "
						    "because the runlist merge failed with error code %i.",
					   vi->i_ino, ni->type, err);
			down_write(&vol->lcnbmp_lock);
			if (ntfs_cluster_free_from_rl_nolock(vol, rl2)) {
				ntfs_error(vol->sb, "Failed to release allocated cluster(s) in error code path.  Run "
						    "chkdsk to recover the lost cluster(s).");
				NVolSetErrors(vol);
			} else {
				vol->free_clusters += (new_alloc_size - old_alloc) >> vol->cluster_size_bits;
			}
			up_write(&vol->lcnbmp_lock);
			ntfs_free(rl2);
			err = err == -ENOMEM ? err : -EIO;
			goto out;
		}
		ni->runlist.rl = rl;
	}
	err = rebuild_mapping_pairs(ni, &b, -1, (new_alloc_size >> vol->cluster_size_bits) - 1);
	if (err == -ENOSPC) {
		if (loud)
			ntfs_error(vol->sb, "Not enough space in the mft record for the extended attribute record.  "
					    "This case is not implemented yet.");
		err = -EOPNOTSUPP;
	} else if (err && loud) {
		ntfs_error(vol->sb, "Cannot extend allocation of inode 0x%lx, attribute type 0x%x, because building "
				    "the mapping pairs failed with error code %i.", vi->i_ino, ni->type, err);
	}
	if (!err && low) {
		err = write_attr(&b);
		ext_written = !err;
		if (!err) {
			err = map_attr(ni, &b);
			if (!err && !b.a->non_resident)
				err = -EIO;
			if (err)
				ntfs_error(vol->sb, "Cannot complete extension of allocation of inode 0x%lx, attribute type "
						    "0x%x, because lookup of first attribute extent failed with error code "
						    "%i.", vi->i_ino, ni->type, err);
		}
	}
	if (!err) {
		b.a->data.non_resident.allocated_size = new_alloc_size;
		if (new_data_size > b.a->data.non_resident.data_size)
			b.a->data.non_resident.data_size = new_data_size;
		// Sparse data gets real clusters here, no new holes.
		if (NInoTest(ni, NI_Sparse))
			b.a->data.non_resident.compressed_size += new_alloc_size - old_alloc;
		err = write_attr(&b);
	}
	if (err) {
		// The extent goes back to the runs it had, the clusters are
		// given back and the runlist cut at the old end.
		if (ext_written && ntfs_write_mft_record(vol, saved_no, saved)) {
			ntfs_error(vol->sb, "Failed to restore mapping pairs array in error code path.  Run chkdsk to "
					    "recover.");
			NVolSetErrors(vol);
		}
		if (__ntfs_cluster_free(ni, old_alloc >> vol->cluster_size_bits, -1, nullptr, false) < 0) {
			ntfs_error(vol->sb, "Failed to release allocated cluster(s) in error code path.  Run chkdsk "
					    "to recover the lost cluster(s).");
			NVolSetErrors(vol);
		}
		if (ntfs_rl_truncate_nolock(vol, &ni->runlist, old_alloc >> vol->cluster_size_bits)) {
			ntfs_error(vol->sb, "Failed to truncate attribute runlist in error code path.  Run chkdsk to "
					    "recover.");
			NVolSetErrors(vol);
		}
		goto out;
	}
	kfree(saved);
	WRITE_ONCE(ni->allocated_size, new_alloc_size);
	set_blocks(ni, b.a);
	up_write(&ni->runlist.lock);
	return new_alloc_size;
out:
	kfree(saved);
	up_write(&ni->runlist.lock);
	return err;
}

// Raises the initialized size to new_init_size: the pages in between are
// read (they come back zero past the old initialized size) and dirtied,
// so that zeros reach the clusters; the record follows at the end.
int ntfs_attr_extend_initialized(ntfs_inode *ni, const s64 new_init_size)
{
	ntfs_volume *vol = ni->vol;
	struct inode *vi = VFS_I(ni);
	s64 old_init = ni->initialized_size;
	if (new_init_size <= old_init)
		return 0;
	if (!NInoTest(ni, NI_NonResident) || new_init_size > ni->allocated_size)
		return -EOPNOTSUPP;
	int err = 0;
	// The file reaches the new size first: the zeros are written inside it.
	if (new_init_size > i_size_read(vi)) {
		err = set_nonresident_record(ni, [&](auto &nr) { nr.data_size = new_init_size; });
		if (!err) {
			WRITE_ONCE(ni->data_size, new_init_size);
			i_size_write(vi, new_init_size);
		}
	}
	for (s64 pos = old_init; !err && pos < new_init_size;) {
		unsigned long index = pos >> PAGE_CACHE_SHIFT;
		s64 end = ((s64)index + 1) << PAGE_CACHE_SHIFT;
		if (end > new_init_size)
			end = new_init_size;
		// Holes read as zeros already: only real clusters need them
		// written, and a hole written would be given a cluster.
		if (!NInoTest(ni, NI_Sparse) || !page_is_hole(ni, index))
			err = ntfs_attr_set(ni, pos, end - pos, 0);
		if (!err)
			WRITE_ONCE(ni->initialized_size, end);
		pos = end;
	}
	if (!err) {
		err = set_nonresident_record(ni, [&](auto &nr) { nr.initialized_size = new_init_size; });
	}
	if (err) {
		WRITE_ONCE(ni->initialized_size, old_init);
		ntfs_error(vol->sb, "Failed to extend the initialized size of inode 0x%lx (error code %i).",
			   vi->i_ino, err);
	}
	return err;
}

// Brings $DATA in line with the inode's new size (the page cache past it
// is already dropped): shrinking frees the clusters past the new end and
// rewrites the mapping pairs, growing extends the allocation.
static int do_truncate(struct inode *vi);

int ntfs_truncate(struct inode *vi)
{
	ntfs_inode *ni = NTFS_I(vi);
	int err = do_truncate(vi);
	if (!err)
		__atomic_and_fetch(&ni->state, ~(1UL << NI_TruncateFailed), __ATOMIC_RELAXED);
	else if (err != -EOPNOTSUPP)
		__atomic_or_fetch(&ni->state, 1UL << NI_TruncateFailed, __ATOMIC_RELAXED);
	return err;
}

static int do_truncate(struct inode *vi)
{
	ntfs_inode *ni = NTFS_I(vi);
	ntfs_volume *vol = ni->vol;
	static const char *out_of_sync = "  Leaving file length out of sync with i_size.";
	s64 new_size = i_size_read(vi);
	s64 old_size = ni->data_size;
	if (NInoTest(ni, NI_Attr) || S_ISDIR(vi->i_mode) || NInoTest(ni, NI_MstProtected))
		return -EINVAL;
	// Clusters a short write was given past the end go as well, also
	// when the size stays or grows into fewer clusters than are held.
	s64 new_alloc = (new_size + vol->cluster_size - 1) & ~(s64)vol->cluster_size_mask;
	if (new_size == old_size && (!NInoTest(ni, NI_NonResident) || new_alloc == ni->allocated_size))
		goto done;
	if (new_size != old_size) {
		int err = ntfs_attr_size_bounds_check(vol, ni->type, new_size);
		if (err) {
			if (err == -ERANGE)
				ntfs_error(vol->sb, "Truncate would cause the inode 0x%lx to %simum size for its attribute "
						    "type (0x%x).  Aborting truncate.",
					   vi->i_ino, new_size > old_size ? "exceed the max" : "go under the min", ni->type);
			else
				ntfs_error(vol->sb, "Inode 0x%lx has unknown attribute type 0x%x.  Aborting truncate.",
					   vi->i_ino, ni->type);
			i_size_write(vi, old_size);
			return err == -ERANGE ? -EFBIG : -EIO;
		}
	}
	if (NInoTest(ni, NI_Compressed) || NInoTest(ni, NI_Encrypted)) {
		ntfs_warning(vol->sb, "Changes in inode size are not supported yet for %s files, ignoring.",
			     NInoTest(ni, NI_Compressed) ? "compressed" : "encrypted");
		i_size_write(vi, old_size);
		return -EOPNOTSUPP;
	}
	if (!NInoTest(ni, NI_NonResident)) {
		int err = truncate_resident(ni, new_size);
		if (err) {
			if (err == -EOPNOTSUPP)
				i_size_write(vi, old_size);
			else if (err != -ENOMEM)
				NVolSetErrors(vol);
			return err;
		}
		if (!NInoTest(ni, NI_NonResident))
			goto done;
	}
	if (new_size > old_size && new_alloc > ni->allocated_size) {
		s64 r = ntfs_attr_extend_allocation(ni, new_size, new_size, -1);
		if (r < 0) {
			i_size_write(vi, old_size);
			return (int)r;
		}
		WRITE_ONCE(ni->data_size, new_size);
		goto done;
	}
	{
		down_write(&ni->runlist.lock);
		attr_rec b(ni);
		int err = map_attr(ni, &b);
		s64 freed = 0;
		// Cutting runs out of later extents is not built; the sizes alone
		// live in the first one.
		if (!err && b.a->non_resident && new_alloc < ni->allocated_size && has_extents(vol, b.a)) {
			ntfs_error(vol->sb, "Cannot truncate inode 0x%lx, attribute type 0x%x, because the attribute is "
					    "highly fragmented (it consists of multiple extents) and this case is not "
					    "implemented yet.", vi->i_ino, ni->type);
			up_write(&ni->runlist.lock);
			i_size_write(vi, old_size);
			return -EOPNOTSUPP;
		}
		if (err || !b.a->non_resident) {
			ntfs_error(vol->sb, "Failed to lookup attribute in inode 0x%lx (error code %d).%s", vi->i_ino,
				   err ? err : -EIO, out_of_sync);
			up_write(&ni->runlist.lock);
			NVolSetErrors(vol);
			return err ? err : -EIO;
		}
		if (new_alloc < ni->allocated_size) {
			freed = __ntfs_cluster_free(ni, new_alloc >> vol->cluster_size_bits, -1, nullptr, false);
			if (freed < 0) {
				ntfs_error(vol->sb, "Failed to release cluster(s) (error code %lli).  Unmount and run "
						    "chkdsk to recover the lost cluster(s).", (long long)freed);
				NVolSetErrors(vol);
				freed = 0;
			}
			err = ntfs_rl_truncate_nolock(vol, &ni->runlist, new_alloc >> vol->cluster_size_bits);
			if (!err)
				err = rebuild_mapping_pairs(ni, &b, -1, (new_alloc >> vol->cluster_size_bits) - 1);
			b.a->data.non_resident.allocated_size = new_alloc;
			if (!err && NInoTest(ni, NI_Sparse)) {
				s64 cs = b.a->data.non_resident.compressed_size - (freed << vol->cluster_size_bits);
				// More freed than the record counted: it was corrupt.
				err = cs < 0 ? -EIO : 0;
				b.a->data.non_resident.compressed_size = cs < 0 ? 0 : cs;
			}
			if (err) {
				ntfs_error(vol->sb, "Failed to %s (error code %li).%s", "truncate attribute runlist",
					   (long)err, "  Leaving inconsistent metadata.  Unmount and run chkdsk.");
				up_write(&ni->runlist.lock);
				NVolSetErrors(vol);
				return -EIO;
			}
		}
		b.a->data.non_resident.data_size = new_size;
		if (b.a->data.non_resident.initialized_size > new_size)
			b.a->data.non_resident.initialized_size = new_size;
		err = write_attr(&b);
		if (err) {
			up_write(&ni->runlist.lock);
			NVolSetErrors(vol);
			return err;
		}
		WRITE_ONCE(ni->data_size, new_size);
		if (ni->initialized_size > new_size)
			ni->initialized_size = new_size;
		ni->allocated_size = new_alloc;
		set_blocks(ni, b.a);
		up_write(&ni->runlist.lock);
	}
done:
	vi->i_mtime = vi->i_ctime = current_fs_time(vi->i_sb);
	return 0;
}

void ntfs_truncate_vfs(struct inode *vi) { (void)ntfs_truncate(vi); }

int ntfs_commit_pages_after_write(struct page **pages, unsigned nr_pages, s64 pos, size_t bytes)
{
	page *pg = pages[0];
	struct inode *vi = pg->mapping->host;
	ntfs_inode *ni = NTFS_I(vi);
	ntfs_volume *vol = ni->vol;
	s64 end = pos + bytes;
	if (nr_pages != 1 || NInoTest(ni, NI_NonResident) || pg->index)
		return -EINVAL;
	int err;
	{
		attr_rec b(ni);
		err = map_attr(ni, &b);
		if (!err) {
			ATTR_RECORD *a = b.a;
			u32 vlen = a->data.resident.value_length;
			if (a->non_resident || vlen != ni->data_size || pos > vlen ||
			    end > a->length - a->data.resident.value_offset)
				err = -EIO;
			if (!err) {
				u8 *val = (u8 *)a + a->data.resident.value_offset;
				u32 nlen = end > vlen ? end : vlen;
				u8 *copy = (u8 *)kmalloc(nlen ? nlen : 1, GFP_NOFS);
				if (!copy)
					err = -ENOMEM;
				if (!err) {
					memcpy(val + pos, (u8 *)page_address(pg) + pos, bytes);
					a->data.resident.value_length = nlen;
					memcpy(copy, val, nlen);
					err = write_attr(&b);
				}
				if (!err) {
					kfree(ni->resident);
					ni->resident = copy;
					ni->data_size = ni->initialized_size = nlen;
					if (i_size_read(vi) < nlen)
						i_size_write(vi, nlen);
					vi->i_blocks = (nlen + 511) >> 9;
				} else {
					kfree(copy);
				}
			}
		}
	}
	if (!err)
		return 0;
	if (err == -ENOMEM) {
		ntfs_warning(vol->sb, "Error allocating memory required to commit the write.");
		if (PageUptodate(pg)) {
			ntfs_warning(vol->sb, "Page is uptodate, setting dirty so the write will be retried later on by "
					      "the VM.");
			set_page_dirty(pg);
			return 0;
		}
		ntfs_error(vol->sb, "Page is not uptodate.  Written data has been lost.");
		return err;
	}
	ntfs_error(vol->sb, "Resident attribute commit write failed with error %i.", err);
	// The page must not keep what the record does not hold.
	ClearPageUptodate(pg);
	if (err != -EOPNOTSUPP)
		NVolSetErrors(vol);
	return err;
}

int ntfs_commit_pages_after_non_resident_write(struct page **pages, unsigned nr_pages, s64 pos, size_t bytes)
{
	struct inode *vi = pages[0]->mapping->host;
	ntfs_inode *ni = NTFS_I(vi);
	ntfs_volume *vol = ni->vol;
	s64 end = pos + bytes;
	for (unsigned i = 0; i < nr_pages; i++) {
		page *pg = pages[i];
		s64 start = (s64)pg->index << PAGE_CACHE_SHIFT;
		if (!page_has_buffers(pg))
			create_empty_buffers(pg, vi->i_sb->s_blocksize, 0);
		buffer_head *head = page_buffers(pg), *bh = head;
		bool partial = false;
		s64 b = start;
		do {
			s64 be = b + bh->b_size;
			if (be > pos && b < end) {
				set_buffer_uptodate(bh);
				mark_buffer_dirty(bh);
			} else if (!buffer_uptodate(bh)) {
				partial = true;
			}
			b = be;
			bh = bh->b_next_in_page;
		} while (bh != head);
		if (!partial)
			SetPageUptodate(pg);
	}
	if (end <= ni->initialized_size && end <= i_size_read(vi))
		return 0;
	s64 new_size = end > i_size_read(vi) ? end : i_size_read(vi);
	int err;
	{
		attr_rec b(ni);
		err = map_attr(ni, &b);
		if (!err && (!b.a->non_resident || new_size > b.a->data.non_resident.allocated_size))
			err = -EIO;
		if (!err) {
			if (end > b.a->data.non_resident.initialized_size)
				b.a->data.non_resident.initialized_size = end;
			b.a->data.non_resident.data_size = new_size;
			err = write_attr(&b);
		}
	}
	if (err) {
		ntfs_error(vol->sb, "Failed to update initialized_size/i_size (error code %i).", err);
		if (err != -ENOMEM)
			NVolSetErrors(vol);
		return err;
	}
	if (end > ni->initialized_size)
		ni->initialized_size = end;
	ni->data_size = new_size;
	if (new_size > i_size_read(vi))
		i_size_write(vi, new_size);
	return 0;
}

// Bytes [ofs, ofs + cnt) of the attribute set to val in its page cache;
// whole pages are filled without being read.
int ntfs_attr_set(ntfs_inode *ni, const s64 ofs, const s64 cnt, const u8 val)
{
	ntfs_volume *vol = ni->vol;
	struct inode *vi = VFS_I(ni);
	address_space *mapping = vi->i_mapping;
	if (ofs < 0 || cnt < 0)
		return -EINVAL;
	if (!cnt)
		return 0;
	if (NInoTest(ni, NI_Compressed) || NInoTest(ni, NI_Encrypted))
		return -EOPNOTSUPP;
	s64 end = ofs + cnt;
	if (end > i_size_read(vi)) {
		ntfs_error(vol->sb, "Request exceeds end of attribute.");
		return -ESPIPE;
	}
	unsigned long idx = ofs >> PAGE_CACHE_SHIFT, end_idx = end >> PAGE_CACHE_SHIFT;
	u32 start_ofs = ofs & ~PAGE_CACHE_MASK, end_ofs = end & ~PAGE_CACHE_MASK;
	// The partial pages at either end keep what lies outside the range.
	auto partial = [&](unsigned long index, u32 from, u32 to, const char *which) -> int {
		page *pg = read_mapping_page(mapping, index, nullptr);
		if (IS_ERR(pg)) {
			ntfs_error(vol->sb, "Failed to read %s partial page (error, index 0x%lx).", which, index);
			return (int)PTR_ERR(pg);
		}
		lock_page(pg);
		memset((u8 *)page_address(pg) + from, val, to - from);
		set_page_dirty(pg);
		unlock_page(pg);
		page_cache_release(pg);
		balance_dirty_pages_ratelimited_nr(mapping, 1);
		cond_resched();
		return 0;
	};
	if (start_ofs) {
		int err = partial(idx, start_ofs, idx == end_idx ? end_ofs : PAGE_CACHE_SIZE, "first");
		if (err || idx == end_idx)
			return err;
		idx++;
	}
	for (; idx < end_idx; idx++) {
		page *pg = grab_cache_page(mapping, idx);
		if (!pg) {
			ntfs_error(vol->sb, "Insufficient memory to grab page (index 0x%lx).", idx);
			return -ENOMEM;
		}
		memset(page_address(pg), val, PAGE_CACHE_SIZE);
		if (page_has_buffers(pg)) {
			buffer_head *head = page_buffers(pg), *bh = head;
			do {
				set_buffer_uptodate(bh);
				bh = bh->b_next_in_page;
			} while (bh != head);
		}
		SetPageUptodate(pg);
		set_page_dirty(pg);
		unlock_page(pg);
		page_cache_release(pg);
		balance_dirty_pages_ratelimited_nr(mapping, 1);
		cond_resched();
	}
	return end_ofs ? partial(idx, 0, end_ofs, "last") : 0;
}

LCN ntfs_attr_fill_hole(ntfs_inode *ni, VCN vcn)
{
	ntfs_volume *vol = ni->vol;
	struct inode *vi = VFS_I(ni);
	down_write(&ni->runlist.lock);
	LCN lcn = ntfs_attr_vcn_to_lcn_nolock(ni, vcn, true);
	if (lcn != LCN_HOLE) {
		// Filled meanwhile, or not a hole at all.
		up_write(&ni->runlist.lock);
		return lcn;
	}
	LCN hint = -1;
	for (runlist_element *r = ni->runlist.rl; r && r->length && r->vcn < vcn; r++)
		if (r->lcn >= 0)
			hint = r->lcn + r->length;
	runlist_element *rl2 = ntfs_cluster_alloc(vol, vcn, 1, hint, DATA_ZONE, false);
	int err;
	if (IS_ERR(rl2)) {
		up_write(&ni->runlist.lock);
		return PTR_ERR(rl2);
	}
	lcn = rl2[0].lcn;
	{
		// Clusters larger than a page are filled one page at a time:
		// what the write leaves untouched must read as zeros.
		u8 *zero = (u8 *)kzalloc(PAGE_CACHE_SIZE, GFP_NOFS);
		err = zero ? 0 : -ENOMEM;
		for (u32 ofs = 0; !err && ofs < vol->cluster_size; ofs += PAGE_CACHE_SIZE) {
			u32 n = vol->cluster_size - ofs < PAGE_CACHE_SIZE ? vol->cluster_size - ofs : PAGE_CACHE_SIZE;
			err = ntfs_write_volume(vol, ((u64)lcn << vol->cluster_size_bits) + ofs, n, zero);
		}
		kfree(zero);
	}
	runlist_element *rl = err ? (runlist_element *)ERR_PTR(err) : ntfs_runlists_merge(ni->runlist.rl, rl2);
	if (IS_ERR(rl)) {
		err = PTR_ERR(rl);
		release_clusters(vol, rl2, "Failed to release allocated cluster in error code path.  Run chkdsk to "
					   "recover the lost cluster.");
		ntfs_free(rl2);
		up_write(&ni->runlist.lock);
		return err == -ENOMEM ? err : -EIO;
	}
	ni->runlist.rl = rl;
	u8 *saved = nullptr;
	unsigned long saved_no = 0;
	bool ext_written = false;
	{
		// The extent holding vcn takes the cluster; the first one counts
		// it in a sparse attribute's compressed size.
		attr_rec b(ni);
		VCN low = 0;
		bool count = NInoTest(ni, NI_Sparse) || NInoTest(ni, NI_Compressed);
		err = map_attr(ni, &b, vcn);
		if (!err && !b.a->non_resident)
			err = -EIO;
		if (!err) {
			low = b.a->data.non_resident.lowest_vcn;
			VCN high = b.a->data.non_resident.highest_vcn;
			if (high <= 0 && !low)
				high = (ni->allocated_size >> vol->cluster_size_bits) - 1;
			if (vcn < low || vcn > high) {
				ntfs_error(vol->sb, "Inode 0x%lx has no attribute extent holding vcn 0x%llx.  Run chkdsk.",
					   vi->i_ino, (long long)vcn);
				NVolSetErrors(vol);
				err = -EIO;
			}
			if (!err && low && count) {
				saved = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
				if (saved) {
					memcpy(saved, b.m(), vol->mft_record_size);
					saved_no = b.no();
				} else {
					err = -ENOMEM;
				}
			}
			if (!err) {
				err = rebuild_mapping_pairs(ni, &b, high, high);
				if (err == -ENOSPC) {
					ntfs_error(vol->sb, "Not enough space in the mft record for the extended attribute "
							    "record.  This case is not implemented yet.");
					err = -EOPNOTSUPP;
				} else if (err) {
					ntfs_error(vol->sb, "Cannot fill hole in inode 0x%lx, attribute type 0x%x, because "
							    "building the mapping pairs failed with error code %i.",
						   vi->i_ino, ni->type, err);
					err = -EIO;
				}
			}
		}
		if (!err && low && count) {
			err = write_attr(&b);
			ext_written = !err;
			if (!err) {
				err = map_attr(ni, &b);
				if (!err && !b.a->non_resident)
					err = -EIO;
				if (err) {
					ntfs_error(vol->sb, "Failed to find required attribute extent of attribute in error "
							    "code path.  Run chkdsk to recover.");
					NVolSetErrors(vol);
				}
			}
		}
		if (!err) {
			if (count)
				b.a->data.non_resident.compressed_size += vol->cluster_size;
			err = write_attr(&b);
		}
	}
	if (err && ext_written && ntfs_write_mft_record(vol, saved_no, saved)) {
		ntfs_error(vol->sb, "Failed to restore mapping pairs array in error code path.  Run chkdsk to recover.");
		NVolSetErrors(vol);
	}
	kfree(saved);
	if (err) {
		if (ntfs_rl_punch_nolock(vol, &ni->runlist, vcn, 1)) {
			ntfs_error(vol->sb, "Failed to punch hole into attribute runlist in error code path.  Run chkdsk "
					    "to recover the lost cluster.");
			NVolSetErrors(vol);
		} else {
			runlist_element one[2] = {{vcn, lcn, 1}, {vcn + 1, LCN_RL_NOT_MAPPED, 0}};
			release_clusters(vol, one, "Failed to release allocated cluster in error code path.  Run chkdsk "
						   "to recover the lost cluster.");
		}
		up_write(&ni->runlist.lock);
		return err;
	}
	vi->i_blocks += vol->cluster_size >> 9;
	up_write(&ni->runlist.lock);
	return lcn;
}

} // extern "C"
