// MFT records: the empty layout a record gets before it is first handed
// out, finding and setting its bit in $MFT/$BITMAP, growing $MFT and its
// bitmap when they are full, and marking records free again.
#include "fs/ntfs/lcnalloc.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {

// Builds the record in memory without writing it, and leaves it not in use: the allocator sets the
// flags and the base reference afterwards. m must hold mft_record_size bytes.
int ntfs_mft_record_layout(const ntfs_volume *vol, const s64 mft_no, MFT_RECORD *m)
{
	// The header stores the number in 32 bits, so a larger one could not be kept.
	if (mft_no >= (1LL << 32)) {
		ntfs_error(vol->sb, "Mft record number 0x%llx exceeds maximum of 2^32.", (long long)mft_no);
		return -ERANGE;
	}
	memset(m, 0, vol->mft_record_size);
	m->magic = magic_FILE;
	// Records of volumes before 3.1 end their header where the record
	// number would start.
	if (vol->major_ver < 3 || (vol->major_ver == 3 && !vol->minor_ver)) {
		m->usa_ofs = MFT_RECORD_OLD_SIZE;
	} else {
		m->usa_ofs = sizeof(MFT_RECORD);
		m->mft_record_number = (u32)mft_no;
	}
	// One entry for the sequence number and one per block: a record of 1024 bytes gets 3.
	if (vol->mft_record_size >= NTFS_BLOCK_SIZE) {
		m->usa_count = (vol->mft_record_size >> NTFS_BLOCK_SIZE_BITS) + 1;
	} else {
		m->usa_count = 1;
		ntfs_warning(vol->sb, "Sector size is bigger than mft record size.  Setting usa_count to 1.  If "
				      "chkdsk reports this as corruption, please report it to the maintainers of this "
				      "driver.");
	}
	*(u16 *)((u8 *)m + m->usa_ofs) = 1;
	m->lsn = 0;
	m->sequence_number = 1;
	m->link_count = 0;
	// Attributes start at the next multiple of 8 after the array: an array at 48 with 3 entries
	// ends at 54, giving 56.
	m->attrs_offset = (m->usa_ofs + (m->usa_count << 1) + 7) & ~7;
	m->flags = 0;
	// The 8 bytes are the end marker and the zero word written below.
	m->bytes_in_use = m->attrs_offset + 8;
	m->bytes_allocated = vol->mft_record_size;
	m->base_mft_record = 0;
	m->next_attr_instance = 0;
	u32 *end = (u32 *)((u8 *)m + m->attrs_offset);
	end[0] = AT_END;
	end[1] = 0;
	return 0;
}

// Records below this are never handed out, even when their bits are clear.
constexpr s64 first_user = FILE_first_user;

// Searches from a starting point to the end, then from first_user up to that point, and sets the
// first usable clear bit. The caller holds mftbmp_lock, or two callers could take the same bit.
// Returns the record number, -ENOSPC when nothing is free, or the error of reading or writing the
// bitmap.
s64 ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(ntfs_volume *vol, s64 base_no)
{
	// A record qualifies when $MFT has clusters for it and the bitmap has a bit for it, so the
	// smaller of the two is the limit.
	s64 end = ntfs_mft_allocated_size_held(vol) >> vol->mft_record_size_bits;
	if (end > vol->mftbmp.size << 3)
		end = vol->mftbmp.size << 3;
	// An extent record is looked for right after its base record, others from where the last
	// allocation left off.
	s64 start = base_no >= 0 ? base_no + 1 : vol->mft_data_pos;
	if (start < first_user)
		start = first_user;
	s64 first_start = start;
	int pass = 1;
	// Nothing lies ahead of the starting point, so the search goes straight to the second pass.
	// Its upper bound may then be past end; the test of rec against end still holds it back.
	if (start >= end) {
		start = first_user;
		if (start >= end)
			return -ENOSPC;
		pass = 2;
	}
	for (; pass <= 2; pass++) {
		// The second pass covers what lies before the first one's start.
		s64 hi = pass == 1 ? end : first_start;
		s64 byte = start >> 3, last = (hi + 7) >> 3;
		bool first = true;
		while (byte < last) {
			// One page of 4096 bytes covers 32768 records.
			unsigned long index = byte >> 12;
			u8 *p = ntfs_map_bitmap_page(vol, &vol->mftbmp, index);
			if (IS_ERR(p)) {
				ntfs_error(vol->sb, "Failed to read mft bitmap, aborting.");
				return PTR_ERR(p);
			}
			s64 page_end = ((s64)index + 1) << 12;
			for (; byte < last && byte < page_end; byte++, first = false) {
				u8 b = p[byte & 4095];
				if (b == 0xff)
					continue;
				// The lowest clear bit: for b = 0x07 it is bit 3, and in byte 5 that is record 43.
				int bit = __builtin_ctz(~b & 0xff);
				s64 rec = (byte << 3) + bit;
				// The whole byte is passed over when its lowest clear bit lies before start. With
				// start 30 and records 26 and 31 free, 26 is found and byte 3 skipped; the second
				// pass comes back to it.
				if (first && rec < start)
					continue;
				if (rec >= end)
					break;
				if (rec >= (1LL << 32)) {
					(void)ntfs_unmap_bitmap_page(vol, &vol->mftbmp, index, p, false);
					return -ENOSPC;
				}
				// The bit counts once the page is written back, so an error from the unmap is
				// returned in place of the number.
				p[byte & 4095] = b | (1u << bit);
				int err = ntfs_unmap_bitmap_page(vol, &vol->mftbmp, index, p, true);
				return err ? err : rec;
			}
			(void)ntfs_unmap_bitmap_page(vol, &vol->mftbmp, index, p, false);
			// Leaving the inner loop short of both limits means that a record at or past end was
			// met, so the rest of this pass is of no use.
			if (byte < last && byte < page_end)
				break;
		}
		if (pass == 1) {
			start = first_user;
			if (start >= first_start)
				break;
		}
	}
	return -ENOSPC;
}

} // extern "C"

namespace {

// Appended to messages about an undo that failed.
const char S[] = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";

// Copies the runlist with its terminator, the element of length zero. The copy is freed with
// ntfs_free; null means no memory.
runlist_element *rl_dup(const runlist_element *rl)
{
	size_t n = 1;
	while (rl[n - 1].length)
		n++;
	auto *c = (runlist_element *)ntfs_malloc_nofs(n * sizeof(*rl));
	if (c)
		memcpy(c, rl, n * sizeof(*rl));
	return c;
}

// A record as it lies on disk, fix-ups undone where they check; a record
// never written reads as whatever its clusters held. Read after the
// bitmap lock is dropped: another allocation may replace mft_rl meanwhile.
int read_raw_record(ntfs_volume *vol, s64 mft_no, u8 *rec)
{
	int err;
	{
		rwsem_read_guard held(&vol->mft_rl_lock);
		err = ntfs_read_runs(vol, vol->mft_rl, (u64)mft_no << vol->mft_record_size_bits,
				     vol->mft_record_size, rec);
	}
	if (err)
		return err;
	(void)post_read_mst_fixup((NTFS_RECORD *)rec, vol->mft_record_size);
	return 0;
}

// $MFT's own record with one of its attributes found in it. The mount
// refused a $MFT with an attribute list, so each attribute is one extent.
struct mft_base {
	u8 *rec = nullptr;
	ATTR_RECORD *a = nullptr;
	// a points into rec, so it is gone with the struct as well.
	~mft_base() { kfree(rec); }
	// Reads record 0 into a private buffer and finds the attribute there. Changes made through a
	// reach the disk with ntfs_write_mft_record and not before, so a caller can give up halfway by
	// returning. The last argument just words the error message.
	int map(ntfs_volume *vol, ATTR_TYPE type, const char *which = "first")
	{
		rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
		if (!rec) {
			ntfs_error(vol->sb, "Failed to get search context.");
			return -ENOMEM;
		}
		int err = ntfs_read_mft_record(vol, FILE_MFT, rec);
		if (err) {
			ntfs_error(vol->sb, "Failed to map mft record.");
			return err;
		}
		// The search needs an inode for its context; this one lives on the stack and carries
		// nothing but the volume.
		ntfs_inode ni{};
		ni.vol = vol;
		ntfs_attr_search_ctx ctx;
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)rec);
		if (ntfs_attr_find(type, nullptr, 0, CASE_SENSITIVE, nullptr, 0, &ctx) ||
		    !ctx.attr->non_resident || ntfs_attr_record_check(vol, ctx.mrec, ctx.attr)) {
			ntfs_error(vol->sb, "Failed to find %s attribute extent of mft %s attribute.", which,
				   type == AT_DATA ? "data" : "bitmap");
			return -EIO;
		}
		a = ctx.attr;
		return 0;
	}
	MFT_RECORD *m() { return (MFT_RECORD *)rec; }
};

// 8 more bytes (64 records) of $MFT/$BITMAP in use, zeroed on disk.
int mft_bitmap_extend_initialized(ntfs_volume *vol) __requires(vol->mftbmp_lock)
{
	s64 old_init = vol->mftbmp.size, old_size = vol->mftbmp_data_size, new_init = old_init + 8;
	// The new bytes must already have clusters: the allocator calls mft_bitmap_extend_allocation
	// first when they do not.
	if (new_init > vol->mftbmp_allocated_size)
		return -ENOSPC;
	static const u8 zeros[8] = {};
	// The new bytes are zeroed before the record says they count.
	int err = ntfs_write_runs(vol, vol->mftbmp.rl, old_init, 8, zeros);
	if (err) {
		ntfs_error(vol->sb, "Failed to write to mft bitmap.");
		return err;
	}
	mft_base b;
	err = b.map(vol, AT_BITMAP);
	if (err)
		return err;
	b.a->data.non_resident.initialized_size = new_init;
	// The data size may already be ahead of the initialised size, and must not shrink: from 8
	// initialised of 24, the initialised size becomes 16 and the data size stays 24.
	if (new_init > old_size)
		b.a->data.non_resident.data_size = new_init;
	err = ntfs_write_mft_record(vol, FILE_MFT, b.rec);
	if (err)
		return err;
	// The sizes in memory follow once the record is written, so a failure above leaves them
	// matching the disk.
	vol->mftbmp.size = new_init;
	if (new_init > old_size)
		vol->mftbmp_data_size = new_init;
	return 0;
}

// One cluster more of $MFT/$BITMAP: the one after its last run when that
// is free, else any from the data zone. The runlist in use changes only
// once the record says so.
int mft_bitmap_extend_allocation(ntfs_volume *vol) __requires(vol->mftbmp_lock)
{
	s64 old_alloc = vol->mftbmp_allocated_size;
	VCN old_end = old_alloc >> vol->cluster_size_bits;
	runlist_element *rl = rl_dup(vol->mftbmp.rl);
	if (!rl)
		return -ENOMEM;
	// The work is done on a copy. Its last run must be a real one that ends exactly at old_end, or
	// the cluster after it would not continue the attribute.
	runlist_element *last = old_end > 0 ? ntfs_rl_find_vcn_nolock(rl, old_end - 1) : nullptr;
	if (!last || !last->length || last->lcn < 0 || last[1].vcn != old_end) {
		ntfs_error(vol->sb, "Failed to determine last allocated cluster of mft bitmap attribute.");
		ntfs_free(rl);
		return -EIO;
	}
	LCN lcn = last->lcn + last->length;
	bool lengthened = false;
	down_write(&vol->lcnbmp_lock);
	// The cluster must exist on the volume and have a bit in the bitmap.
	if (lcn < vol->nr_clusters && lcn < vol->lcnbmp.size * 8) {
		// A page holds 32768 bits: cluster 40000 is in page 1, byte 904, bit 0.
		unsigned long index = lcn >> (12 + 3);
		u8 *p = ntfs_map_bitmap_page(vol, &vol->lcnbmp, index);
		if (IS_ERR(p)) {
			up_write(&vol->lcnbmp_lock);
			ntfs_error(vol->sb, "Failed to read from lcn bitmap.");
			ntfs_free(rl);
			return PTR_ERR(p);
		}
		u8 *byte = p + ((lcn >> 3) & 4095);
		u8 mask = 1 << (lcn & 7);
		// If the neighbour is taken, the page goes back unchanged and the allocator below picks a
		// cluster.
		lengthened = !(*byte & mask);
		if (lengthened)
			*byte |= mask;
		int err = ntfs_unmap_bitmap_page(vol, &vol->lcnbmp, index, p, lengthened);
		if (err) {
			up_write(&vol->lcnbmp_lock);
			ntfs_free(rl);
			return err;
		}
		// The count changes under the same lock as the bit it reflects.
		if (lengthened)
			vol->free_clusters--;
	}
	up_write(&vol->lcnbmp_lock);
	if (lengthened) {
		// The terminator's vcn marks the end of the runlist, so it moves with the length: a run of
		// 2 clusters from vcn 0 becomes 3, and the terminator goes from 2 to 3.
		last->length++;
		last[1].vcn++;
	} else {
		runlist_element *rl2 = ntfs_cluster_alloc(vol, old_end, 1, lcn, DATA_ZONE, true);
		if (IS_ERR_OR_NULL(rl2)) {
			ntfs_error(vol->sb, "Failed to allocate a cluster for the mft bitmap.");
			ntfs_free(rl);
			return rl2 ? PTR_ERR(rl2) : -EIO;
		}
		// From here lcn names the new cluster whichever way it was obtained, which is what the
		// undo at the end relies on.
		lcn = rl2->lcn;
		runlist_element *m = ntfs_runlists_merge(rl, rl2);
		if (IS_ERR_OR_NULL(m)) {
			ntfs_error(vol->sb, "Failed to merge runlists for mft bitmap.");
			down_write(&vol->lcnbmp_lock);
			// The cluster is given back while rl2 still describes it; the list itself is freed
			// afterwards.
			if (ntfs_cluster_free_from_rl_nolock(vol, rl2)) {
				ntfs_error(vol->sb, "Failed to dealocate allocated cluster.%s", S);
				NVolSetErrors(vol);
			} else {
				vol->free_clusters++;
			}
			up_write(&vol->lcnbmp_lock);
			ntfs_free(rl2);
			ntfs_free(rl);
			return m ? PTR_ERR(m) : -ENOMEM;
		}
		rl = m;
	}
	mft_base b;
	int err = b.map(vol, AT_BITMAP, "last");
	if (!err) {
		ATTR_RECORD *a = b.a;
		u16 mp_ofs = a->data.non_resident.mapping_pairs_offset;
		VCN lowest = a->data.non_resident.lowest_vcn;
		// The mapping pairs are measured first and the attribute resized to fit, because the added
		// run may need more bytes than the old array had.
		int mp_size = ntfs_get_size_for_mapping_pairs(vol, rl, lowest, -1);
		if (mp_size <= 0) {
			ntfs_error(vol->sb, "Get size for mapping pairs failed for mft bitmap attribute extent.");
			err = mp_size ? mp_size : -EIO;
		} else if ((err = ntfs_attr_record_resize(b.m(), a, mp_ofs + mp_size))) {
			// It is the MFT record that is full here, not the volume, so the caller must not see
			// -ENOSPC.
			if (err == -ENOSPC) {
				ntfs_error(vol->sb, "Not enough space in this mft record to accomodate extended mft "
						    "bitmap attribute extent.  Cannot handle this yet.");
				err = -EOPNOTSUPP;
			} else {
				ntfs_error(vol->sb, "Failed to resize attribute record for mft bitmap attribute.");
			}
		} else if ((err = ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, a->length - mp_ofs, rl, lowest, -1,
							   nullptr))) {
			ntfs_error(vol->sb, "Failed to build mapping pairs array for mft bitmap attribute.");
		}
		if (!err) {
			// One cluster was added at vcn old_end, which is therefore the highest. The data and
			// initialised sizes stay as they are until mft_bitmap_extend_initialized raises them.
			a->data.non_resident.highest_vcn = old_end;
			a->data.non_resident.allocated_size = old_alloc + vol->cluster_size;
			err = ntfs_write_mft_record(vol, FILE_MFT, b.rec);
		}
	}
	if (err) {
		// The record on disk and the runlist in use are as they were:
		// only the cluster goes back.
		down_write(&vol->lcnbmp_lock);
		if (ntfs_bitmap_clear_run(vol, &vol->lcnbmp, lcn, 1)) {
			ntfs_error(vol->sb, "Failed to free allocated cluster.%s", S);
			NVolSetErrors(vol);
		} else {
			vol->free_clusters++;
		}
		up_write(&vol->lcnbmp_lock);
		ntfs_free(rl);
		return err;
	}
	// The old runlist is let go only now, with the new one already on disk.
	ntfs_free(vol->mftbmp.rl);
	vol->mftbmp.rl = rl;
	vol->mftbmp_allocated_size = old_alloc + vol->cluster_size;
	return 0;
}

// $MFT's data allocation grown by 16 records' worth of clusters (or the
// fewest that hold one record), in the MFT zone after its last cluster.
int mft_data_extend_allocation(ntfs_volume *vol) __requires(vol->mftbmp_lock)
{
	// The mapping pairs below are written whole into record 0, which would
	// overlap the extents the attribute list names elsewhere.
	if (vol->mft_extents) {
		ntfs_error(vol->sb, "$MFT/$DATA has extents in other mft records.  Cannot extend it yet.");
		return -EOPNOTSUPP;
	}
	s64 old_alloc = ntfs_mft_allocated_size_held(vol);
	VCN old_end = old_alloc >> vol->cluster_size_bits;
	// The last cluster's place on the volume; the allocation below asks for the one after it, to
	// keep $MFT in one piece where possible.
	LCN lcn = ntfs_rl_vcn_to_lcn(ntfs_mft_rl_allocating(vol), old_end - 1);
	if (old_end <= 0 || lcn < 0) {
		ntfs_error(vol->sb, "Failed to determine last allocated cluster of mft data attribute.");
		return -EIO;
	}
	// With records of 1024 bytes and clusters of 4096, min_nr is 1 and nr is 4; with clusters of
	// 512 they are 2 and 32.
	s64 min_nr = vol->mft_record_size >> vol->cluster_size_bits;
	if (!min_nr)
		min_nr = 1;
	s64 nr = (16 * (s64)vol->mft_record_size) >> vol->cluster_size_bits;
	if (nr < min_nr)
		nr = min_nr;
	// Growth that would reach 2^32 records is first cut to the minimum and refused only when that
	// is still too much.
	if (((old_alloc + (nr << vol->cluster_size_bits)) >> vol->mft_record_size_bits) >= (1LL << 32)) {
		nr = min_nr;
		if (((old_alloc + (nr << vol->cluster_size_bits)) >> vol->mft_record_size_bits) >= (1LL << 32)) {
			ntfs_warning(vol->sb, "Cannot allocate mft record because the maximum number of inodes "
					      "(2^32) has already been reached.");
			return -ENOSPC;
		}
	}
	runlist_element *rl2;
	// Runs at most twice: a lack of space for the larger amount is retried with the minimum, any
	// other error ends it.
	for (;;) {
		rl2 = ntfs_cluster_alloc(vol, old_end, nr, lcn + 1, MFT_ZONE, true);
		if (!IS_ERR(rl2) || PTR_ERR(rl2) != -ENOSPC || nr == min_nr)
			break;
		nr = min_nr;
	}
	if (IS_ERR_OR_NULL(rl2)) {
		ntfs_error(vol->sb, "Failed to allocate the minimal number of clusters (%lli) for the mft data "
				    "attribute.", (long long)nr);
		return rl2 ? PTR_ERR(rl2) : -EIO;
	}
	// The sizes and the free count go by the clusters present in the new runs, not by the number
	// asked for.
	s64 got = 0;
	for (runlist_element *r = rl2; r->length; r++)
		if (r->lcn >= 0)
			got += r->length;
	// Gives the clusters back but leaves the list rl2 allocated, so it has to run before
	// ntfs_free(rl2). If it fails, the free count stays and the volume is marked as having errors.
	// merged selects the message and nothing else.
	auto free_new = [&](bool merged) {
		down_write(&vol->lcnbmp_lock);
		if (ntfs_cluster_free_from_rl_nolock(vol, rl2)) {
			if (merged)
				ntfs_error(vol->sb, "Failed to free clusters from mft data attribute.%s", S);
			else
				ntfs_error(vol->sb, "Failed to dealocate clusters from the mft data attribute.%s", S);
			NVolSetErrors(vol);
		} else {
			vol->free_clusters += got;
		}
		up_write(&vol->lcnbmp_lock);
	};
	mft_base b;
	int err = b.map(vol, AT_DATA, "last");
	if (err) {
		free_new(false);
		ntfs_free(rl2);
		return err;
	}
	// The merge consumes its inputs: it gets copies, so a failure further
	// on still has the runlist in use and the new runs to free. Only this
	// allocator replaces mft_rl, and it holds mftbmp_lock.
	runlist_element *old_rl = ntfs_mft_rl_allocating(vol);
	runlist_element *d = rl_dup(old_rl), *s2 = rl_dup(rl2);
	runlist_element *rl = d && s2 ? ntfs_runlists_merge(d, s2) : (runlist_element *)ERR_PTR(-ENOMEM);
	if (IS_ERR_OR_NULL(rl)) {
		// Either copy may be null here, when rl_dup was what failed.
		ntfs_free(d);
		ntfs_free(s2);
		ntfs_error(vol->sb, "Failed to merge runlists for mft data attribute.");
		free_new(false);
		ntfs_free(rl2);
		return rl ? PTR_ERR(rl) : -ENOMEM;
	}
	ATTR_RECORD *a = b.a;
	u16 mp_ofs = a->data.non_resident.mapping_pairs_offset;
	int mp_size = ntfs_get_size_for_mapping_pairs(vol, rl, 0, -1);
	if (mp_size <= 0) {
		ntfs_error(vol->sb, "Get size for mapping pairs failed for mft data attribute extent.");
		err = mp_size ? mp_size : -EIO;
	} else if ((err = ntfs_attr_record_resize(b.m(), a, mp_ofs + mp_size))) {
		if (err == -ENOSPC) {
			ntfs_error(vol->sb, "Not enough space in this mft record to accomodate extended mft data "
					    "attribute extent.  Cannot handle this yet.");
			err = -EOPNOTSUPP;
		} else {
			ntfs_error(vol->sb, "Failed to resize attribute record for mft data attribute.");
		}
	} else if ((err = ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, a->length - mp_ofs, rl, 0, -1, nullptr))) {
		ntfs_error(vol->sb, "Failed to build mapping pairs array of mft data attribute.");
	}
	if (!err) {
		// With old_end 64 and 4 new clusters, the highest vcn is 67.
		a->data.non_resident.highest_vcn = old_end + got - 1;
		a->data.non_resident.allocated_size = old_alloc + (got << vol->cluster_size_bits);
		err = ntfs_write_mft_record(vol, FILE_MFT, b.rec);
	}
	if (err) {
		// Neither the record on disk nor the runlist in use changed.
		ntfs_free(rl);
		free_new(true);
		ntfs_free(rl2);
		return err;
	}
	// Readers walk mft_rl under the shared lock, as read_raw_record does. Swapping the pointer
	// under the exclusive lock means none of them still uses the old list when it is freed below.
	down_write(&vol->mft_rl_lock);
	vol->mft_rl = rl;
	WRITE_ONCE(vol->mft_allocated_size, old_alloc + (got << vol->cluster_size_bits));
	up_write(&vol->mft_rl_lock);
	ntfs_free(old_rl);
	ntfs_free(rl2);
	return 0;
}

// $MFT's data and initialised sizes raised over record mft_no, each record
// on the way laid out empty and written, then the sizes stored in $MFT's
// record. On failure the old sizes stay.
int mft_format_up_to(ntfs_volume *vol, s64 mft_no, u8 *tmp) __requires(vol->mftbmp_lock)
{
	// tmp is scratch space for one record, overwritten on each turn. The clusters up to mft_no
	// must already be allocated.
	s64 old_init = ntfs_mft_data_size_held(vol), old_size = ntfs_mft_size_held(vol);
	s64 new_end = (mft_no + 1) << vol->mft_record_size_bits;
	// With 64 records initialised and mft_no 66, records 64, 65 and 66 are written. This comes
	// before the sizes are raised, so the sizes do not cover a record holding old cluster
	// contents.
	for (s64 r = old_init >> vol->mft_record_size_bits; r <= mft_no; r++) {
		int err = ntfs_mft_record_layout(vol, r, (MFT_RECORD *)tmp);
		if (!err)
			err = ntfs_write_mft_record(vol, r, tmp);
		if (err) {
			ntfs_error(vol->sb, "Failed to format mft record.");
			return err;
		}
	}
	mft_base b;
	int err = b.map(vol, AT_DATA);
	if (err)
		return err;
	b.a->data.non_resident.initialized_size = new_end;
	if (new_end > old_size)
		b.a->data.non_resident.data_size = new_end;
	err = ntfs_write_mft_record(vol, FILE_MFT, b.rec);
	if (err)
		return err;
	down_write(&vol->mft_rl_lock);
	WRITE_ONCE(vol->mft_data_size, new_end);
	if (new_end > old_size)
		WRITE_ONCE(vol->mft_size, new_end);
	up_write(&vol->mft_rl_lock);
	return 0;
}

// Called with mftbmp_lock held. Both callers ignore the result: a bit that cannot be cleared
// leaves the record unavailable, and the volume is marked as having errors.
int clear_mft_bit(ntfs_volume *vol, s64 mft_no)
{
	int err = ntfs_bitmap_clear_run(vol, &vol->mftbmp, mft_no, 1);
	if (err) {
		ntfs_error(vol->sb, "Failed to clear bit in mft bitmap.%s", S);
		NVolSetErrors(vol);
	}
	return err;
}

} // namespace

extern "C" {

// Takes a bit, grows the bitmap and $MFT as needed, then prepares the record in m and writes it as
// in use. m must hold mft_record_size bytes and is used as scratch space on the way. Returns the
// record number or a negative errno. mftbmp_lock is taken in here, so the caller must not hold it.
s64 ntfs_mft_record_alloc_nolock(ntfs_volume *vol, bool is_dir, MFT_REF base_ref, bool extent, MFT_RECORD *m)
{
	down_write(&vol->mftbmp_lock);
	s64 bit = ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(vol, extent ? (s64)MREF(base_ref) : -1);
	int err = 0;
	if (bit == -ENOSPC) {
		// The search stops at the clusters $MFT has. If the bitmap has bits beyond the initialised
		// records, the first of those is taken: with 64 records and 16 bytes of bitmap, bit 64.
		s64 used = ntfs_mft_data_size_held(vol) >> vol->mft_record_size_bits, bytes = vol->mftbmp.size;
		if (bytes * 8 > used && bytes > 3) {
			bit = used < first_user ? first_user : used;
		} else {
			// Otherwise the bitmap itself must grow, and the first new bit is used: 16 bytes give
			// bit 128. A new cluster is added just when 8 more bytes do not fit the present ones.
			bit = bytes * 8;
			if (bit < (1LL << 32)) {
				if (bytes + 8 > vol->mftbmp_allocated_size)
					err = mft_bitmap_extend_allocation(vol);
				if (!err)
					err = mft_bitmap_extend_initialized(vol);
			}
		}
		if (!err && bit >= (1LL << 32)) {
			ntfs_warning(vol->sb, "Cannot allocate mft record because the maximum number of inodes "
					      "(2^32) has already been reached.");
			err = -ENOSPC;
		}
		if (!err && (err = ntfs_bitmap_set_run(vol, &vol->mftbmp, bit, 1)))
			ntfs_error(vol->sb, "Failed to allocate bit in mft bitmap.");
		if (err) {
			up_write(&vol->mftbmp_lock);
			return err;
		}
	} else if (bit < 0) {
		up_write(&vol->mftbmp_lock);
		return bit;
	}
	u8 *rec = (u8 *)m;
	bool formatted = false;
	s64 rec_end = (bit + 1) << vol->mft_record_size_bits;
	if (rec_end > ntfs_mft_data_size_held(vol)) {
		// One extension may bring less than the record needs, so the size is checked again after
		// each.
		while (!err && rec_end > ntfs_mft_allocated_size_held(vol))
			if ((err = mft_data_extend_allocation(vol)))
				ntfs_error(vol->sb, "Failed to extend mft data allocation.");
		if (!err)
			err = mft_format_up_to(vol, bit, rec);
		formatted = !err;
	}
	// The lock can go: the bit set above keeps other allocations away from this record.
	up_write(&vol->mftbmp_lock);
	if (!err)
		err = read_raw_record(vol, bit, rec);
	if (err) {
		ntfs_error(vol->sb, "Failed to map page containing allocated mft record 0x%llx.", (long long)bit);
		goto undo;
	}
	// A record that existed before may have had an earlier owner, so what it holds decides how it
	// is reused.
	if (!formatted) {
		if (m->magic == magic_FILE && (m->flags & MFT_RECORD_IN_USE)) {
			ntfs_error(vol->sb, "Mft record 0x%llx was marked free in mft bitmap but is marked used "
					    "itself.  Corrupt filesystem.  Unmount and run chkdsk.", (long long)bit);
			NVolSetErrors(vol);
			// The bit stays: the record is in use whatever the bitmap said.
			return -EIO;
		}
		// The old numbers are trusted when the magic fits and the sequence word lies inside the
		// record.
		bool was_file = m->magic == magic_FILE && m->usa_ofs + 2u <= vol->mft_record_size;
		u16 seq_no = was_file ? m->sequence_number : 0;
		u16 usn = was_file ? *(u16 *)(rec + m->usa_ofs) : 0;
		if ((err = ntfs_mft_record_layout(vol, bit, m))) {
			ntfs_error(vol->sb, "Failed to layout allocated mft record 0x%llx.", (long long)bit);
			goto undo;
		}
		// Keeping the sequence number, which ntfs_mft_record_free moved on, makes references to
		// the earlier file stop matching. Zero leaves the 1 from the layout.
		if (seq_no)
			m->sequence_number = seq_no;
		// The update sequence number carries on too, except for 0 and 0xffff, where the layout's 1
		// stays.
		if (usn && usn != 0xffff)
			*(u16 *)(rec + m->usa_ofs) = usn;
	}
	// The flags come after the layout, which clears them.
	m->flags |= MFT_RECORD_IN_USE;
	if (is_dir)
		m->flags |= MFT_RECORD_IS_DIRECTORY;
	if (extent)
		m->base_mft_record = base_ref;
	err = ntfs_write_mft_record(vol, bit, rec);
	if (err)
		goto undo;
	// An extent's search started at its base record, so it says nothing about where the next
	// ordinary search should begin.
	if (!extent) {
		rwsem_write_guard held(&vol->mftbmp_lock);
		vol->mft_data_pos = bit + 1;
	}
	return bit;
// Just the bit is given back. Clusters and formatted records gained on the way stay with $MFT for
// later allocations.
undo:
	down_write(&vol->mftbmp_lock);
	(void)clear_mft_bit(vol, bit);
	up_write(&vol->mftbmp_lock);
	return err;
}

// Writes the record as not in use before clearing its bit. In the other order an allocation could
// pick a record that still says it is in use, and refuse it as corrupt. Once the record is written
// the result is 0, even if the bit could not be cleared.
int ntfs_mft_record_free(ntfs_volume *vol, unsigned long mft_no, MFT_RECORD *m)
{
	u16 old_seq = m->sequence_number, seq = old_seq;
	// The sequence number wraps past zero: 5 becomes 6, 0xffff becomes 1, and 0 stays 0.
	if (seq == 0xffff)
		seq = 1;
	else if (seq)
		seq++;
	m->flags &= ~MFT_RECORD_IN_USE;
	m->sequence_number = seq;
	int err = ntfs_write_mft_record(vol, mft_no, (const u8 *)m);
	if (err) {
		ntfs_error(vol->sb, "Failed to write mft record 0x%lx, not freeing.", mft_no);
		// The caller's copy is put back, as the record still counts as in use.
		m->flags |= MFT_RECORD_IN_USE;
		m->sequence_number = old_seq;
		return err;
	}
	down_write(&vol->mftbmp_lock);
	(void)clear_mft_bit(vol, mft_no);
	up_write(&vol->mftbmp_lock);
	return 0;
}

} // extern "C"
