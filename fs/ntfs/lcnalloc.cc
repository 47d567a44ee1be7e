// Cluster allocation. $Bitmap holds one bit per cluster; allocations walk
// it by zone (the MFT zone kept free for $MFT to grow, data zone 1 after
// it, data zone 2 before it) from where the zone's last allocation ended,
// so one file's successive allocations stay contiguous.
#include "fs/ntfs/lcnalloc.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/rwsem.h"
#include "vorix/string.h"

namespace {

// Bit 100000, for example, lies in page 3, byte 212, bit 0.
constexpr s64 bits_per_page = 4096 * 8;

// Search zones as bits of a set, so that 7 means every zone was searched.
enum : int { ZONE_MFT = 1, ZONE_DATA1 = 2, ZONE_DATA2 = 4 };

inline LCN mft_zone_home(const ntfs_volume *vol) __requires_shared(vol->lcnbmp_lock)
{
	// mft_zone_end is 0 once the whole zone has been given up to data; the home is then the start
	// of the volume.
	return vol->mft_zone_end ? vol->mft_lcn : 0;
}

// The zone's position moves on to new_pos when the search began at or
// past it or got beyond it; wrapping at the zone's end returns it home.
void update_zone_pos(ntfs_volume *vol, int zone, LCN new_pos, LCN initial) __requires(vol->lcnbmp_lock)
{
	switch (zone) {
	case ZONE_MFT:
		if (new_pos >= vol->mft_zone_end)
			vol->mft_zone_pos = mft_zone_home(vol);
		else if ((initial >= vol->mft_zone_pos || new_pos > vol->mft_zone_pos) && new_pos >= vol->mft_lcn)
			vol->mft_zone_pos = new_pos;
		break;
	case ZONE_DATA1:
		if (new_pos >= vol->nr_clusters)
			vol->data1_zone_pos = vol->mft_zone_end;
		else if ((initial >= vol->data1_zone_pos || new_pos > vol->data1_zone_pos) &&
			 new_pos >= vol->mft_zone_end)
			vol->data1_zone_pos = new_pos;
		break;
	default:
		if (new_pos >= vol->mft_zone_start)
			vol->data2_zone_pos = 0;
		else if (initial >= vol->data2_zone_pos || new_pos > vol->data2_zone_pos)
			vol->data2_zone_pos = new_pos;
		break;
	}
}

// Room for one more element and the terminator, grown a page at a time.
bool rl_room(runlist_element **rl, long used, long *bytes)
{
	// Counting the terminator here lets the allocator write it on its way out, even after an
	// error, without allocating again.
	if ((long)((used + 2) * sizeof(runlist_element)) <= *bytes)
		return true;
	// On failure the old list is left as it was, so the caller can still use it to free the
	// clusters taken so far.
	auto *n = (runlist_element *)ntfs_malloc_nofs(*bytes + 4096);
	if (!n)
		return false;
	if (*rl) {
		memcpy(n, *rl, *bytes);
		ntfs_free(*rl);
	}
	*rl = n;
	*bytes += 4096;
	return true;
}

} // namespace

extern "C" {

int __ntfs_bitmap_set_bits_in_run(ntfs_volume *vol, ntfs_bitmap *bmp, s64 start_bit, s64 count, u8 value,
				  bool is_rollback)
{
	if (start_bit < 0 || count < 0 || value > 1)
		return -EINVAL;
	if (!count)
		return 0;
	unsigned long index = start_bit / bits_per_page;
	u8 *kaddr = ntfs_map_bitmap_page(vol, bmp, index);
	if (IS_ERR(kaddr)) {
		if (!is_rollback)
			ntfs_error(vol->sb, "Failed to map first page (error %li), aborting.", PTR_ERR(kaddr));
		return PTR_ERR(kaddr);
	}
	s64 done = 0;
	// The run is handled as a partial byte, whole bytes and a tail. Start 5 and count 20 change
	// bits 5 to 7 of the first byte, then two whole bytes, then one bit through the mask.
	u32 pos = (start_bit >> 3) & 4095;
	u8 *byte = kaddr + pos;
	// A partial first byte.
	for (int bit = start_bit & 7; bit && bit < 8 && done < count; bit++, done++) {
		if (value)
			*byte |= 1 << bit;
		else
			*byte &= ~(1 << bit);
	}
	if (start_bit & 7) {
		byte++;
		pos++;
	}
	int err = 0;
	while (count - done >= 8) {
		// The page is switched only when more bits remain, so a run ending exactly at a page's end
		// never maps the page after it.
		if (pos == 4096) {
			err = ntfs_unmap_bitmap_page(vol, bmp, index, kaddr, true);
			kaddr = err ? (u8 *)ERR_PTR(err) : ntfs_map_bitmap_page(vol, bmp, ++index);
			if (IS_ERR(kaddr))
				goto rollback;
			byte = kaddr;
			pos = 0;
		}
		s64 n = (count - done) / 8;
		if (n > 4096 - pos)
			n = 4096 - pos;
		memset(byte, value ? 0xff : 0, n);
		byte += n;
		pos += n;
		done += n * 8;
	}
	if (done < count) {
		if (pos == 4096) {
			err = ntfs_unmap_bitmap_page(vol, bmp, index, kaddr, true);
			kaddr = err ? (u8 *)ERR_PTR(err) : ntfs_map_bitmap_page(vol, bmp, ++index);
			if (IS_ERR(kaddr))
				goto rollback;
			byte = kaddr;
		}
		u8 mask = (1 << (count - done)) - 1;
		if (value)
			*byte |= mask;
		else
			*byte &= ~mask;
	}
	return ntfs_unmap_bitmap_page(vol, bmp, index, kaddr, true);
rollback:
	// Both a failed unmap and a failed map arrive here with the error in kaddr and no page left to
	// unmap.
	err = PTR_ERR(kaddr);
	if (is_rollback)
		return err;
	// Undoing writes the opposite value over the bits done so far, which restores them only if the
	// whole run held that value before. The flag keeps a failing rollback from starting another.
	if (done) {
		int rerr = __ntfs_bitmap_set_bits_in_run(vol, bmp, start_bit, done, !value, true);
		if (!rerr) {
			ntfs_error(vol->sb, "Failed to map subsequent page (error %li), aborting.", (long)err);
		} else {
			ntfs_error(vol->sb, "Failed to map subsequent page (error %li) and rollback failed (error %i).  "
					    "Aborting and leaving inconsistent metadata.  Unmount and run chkdsk.",
				   (long)err, -rerr);
			NVolSetErrors(vol);
		}
	}
	return err;
}

void ntfs_setup_allocator(ntfs_volume *vol)
{
	rwsem_write_guard held(&vol->lcnbmp_lock), mft_held(&vol->mftbmp_lock);
	s64 size = vol->nr_clusters;
	// The zone's share of the volume is a half for 4, three eighths for 3, a quarter for 2 and an
	// eighth otherwise.
	switch (vol->mft_zone_multiplier) {
	case 4: size >>= 1; break;
	case 3: size = (size + (size >> 1)) >> 2; break;
	case 2: size >>= 2; break;
	default: size >>= 3; break;
	}
	vol->mft_zone_start = vol->mft_zone_pos = vol->mft_lcn;
	// Where a fresh format puts $MFT: a zone starting there takes in the
	// clusters before it.
	LCN fresh = (8192 + 2 * vol->cluster_size - 1) / vol->cluster_size;
	// With 4096-byte clusters the first formula gives 3, or 12 KiB, which is under 16 KiB, so
	// fresh becomes 4.
	if (fresh * vol->cluster_size < 16 * 1024)
		fresh = (16 * 1024 + vol->cluster_size - 1) / vol->cluster_size;
	if (vol->mft_zone_start <= fresh)
		vol->mft_zone_start = 0;
	// Halves the zone until it ends before the volume does: with 1000 clusters, $MFT at 900 and a
	// size of 125, the end of 1025 is too far, and 62 gives 962.
	while ((vol->mft_zone_end = vol->mft_lcn + size) >= vol->nr_clusters && size) {
		size >>= 1;
	}
	vol->data1_zone_pos = vol->mft_zone_end;
	vol->data2_zone_pos = 0;
	vol->mft_data_pos = 24;
}

runlist_element *ntfs_cluster_alloc(ntfs_volume *vol, VCN start_vcn, s64 count, LCN start_lcn, int zone,
				    bool is_extension)
{
	if (!count)
		return nullptr;
	if (count < 0 || start_vcn < 0 || zone < FIRST_ZONE || zone > LAST_ZONE)
		return (runlist_element *)ERR_PTR(-EINVAL);
	ntfs_bitmap *bmp = &vol->lcnbmp;
	// The bitmap can have more bits than the volume has clusters, since it is sized in whole
	// bytes, and the surplus bits must not be handed out.
	s64 bmp_bits = bmp->size * 8 < vol->nr_clusters ? bmp->size * 8 : vol->nr_clusters;
	down_write(&vol->lcnbmp_lock);
	LCN zone_start, zone_end;
	int passes = 2, search_zone, done_zones = 0;
	// A negative start_lcn means no preference, so the search resumes at the zone's saved
	// position. A second pass is needed only when the search begins past the zone's start.
	if (start_lcn < 0) {
		zone_start = zone == DATA_ZONE ? vol->data1_zone_pos : vol->mft_zone_pos;
		if (!zone_start)
			passes = 1;
	} else if (zone == DATA_ZONE && start_lcn >= vol->mft_zone_start && start_lcn < vol->mft_zone_end) {
		zone_start = vol->mft_zone_end;
		passes = 1;
	} else if (zone == MFT_ZONE && (start_lcn < vol->mft_zone_start || start_lcn >= vol->mft_zone_end)) {
		zone_start = mft_zone_home(vol);
		passes = 1;
	} else {
		zone_start = start_lcn;
	}
	if (zone == MFT_ZONE) {
		zone_end = vol->mft_zone_end;
		search_zone = ZONE_MFT;
	} else {
		// A data request counts the MFT zone as searched already, which keeps it out until both
		// data zones are full.
		done_zones = ZONE_MFT;
		if (zone_start >= vol->mft_zone_end) {
			zone_end = vol->nr_clusters;
			search_zone = ZONE_DATA1;
		} else {
			zone_end = vol->mft_zone_start;
			search_zone = ZONE_DATA2;
		}
	}
	LCN initial = zone_start, bmp_pos = zone_start;
	runlist_element *rl = nullptr;
	long rlpos = 0, rlbytes = 0;
	s64 left = count;
	u8 *kaddr = nullptr;
	unsigned long index = 0;
	bool dirty = false;
	int err = 0;
	for (;;) {
		while (bmp_pos < zone_end && bmp_pos < bmp_bits) {
			if (!kaddr || (unsigned long)(bmp_pos / bits_per_page) != index) {
				if (kaddr) {
					err = ntfs_unmap_bitmap_page(vol, bmp, index, kaddr, dirty);
					kaddr = nullptr;
					dirty = false;
					if (err)
						goto out;
				}
				index = bmp_pos / bits_per_page;
				kaddr = ntfs_map_bitmap_page(vol, bmp, index);
				if (IS_ERR(kaddr)) {
					err = PTR_ERR(kaddr);
					kaddr = nullptr;
					ntfs_error(vol->sb, "Failed to map page.");
					goto out;
				}
			}
			LCN end = (LCN)(index + 1) * bits_per_page;
			if (end > zone_end)
				end = zone_end;
			if (end > bmp_bits)
				end = bmp_bits;
			while (bmp_pos < end) {
				u8 *byte = kaddr + ((bmp_pos >> 3) & 4095);
				int bit = bmp_pos & 7;
				// Skips eight used clusters at once. This may step past end, which the loop
				// conditions allow for.
				if (!bit && *byte == 0xff) {
					bmp_pos += 8;
					continue;
				}
				if (*byte & (1 << bit)) {
					bmp_pos++;
					continue;
				}
				// Room is secured before the bit is set, so each bit set here also gets into the
				// runlist and can be rolled back.
				if (!rl_room(&rl, rlpos, &rlbytes)) {
					ntfs_error(vol->sb, "Failed to allocate memory.");
					err = -ENOMEM;
					goto out;
				}
				*byte |= 1 << bit;
				dirty = true;
				// A cluster that directly follows the last run extends it; any other starts a new
				// element, whose VCN carries on where the previous one stops.
				if (rlpos && rl[rlpos - 1].lcn + rl[rlpos - 1].length == bmp_pos) {
					rl[rlpos - 1].length++;
				} else {
					rl[rlpos].vcn = rlpos ? rl[rlpos - 1].vcn + rl[rlpos - 1].length : start_vcn;
					rl[rlpos].lcn = bmp_pos;
					rl[rlpos].length = 1;
					rlpos++;
				}
				bmp_pos++;
				if (!--left) {
					update_zone_pos(vol, search_zone, bmp_pos, initial);
					goto out;
				}
			}
		}
		if (passes == 2) {
			// The second pass covers the zone from its beginning up to
			// where the first began.
			passes = 1;
			// If the first pass ran from 500 to the end of a zone starting at 200, this one covers
			// 200 to 499.
			zone_end = zone_start;
			zone_start = search_zone == ZONE_MFT ? vol->mft_zone_start
				     : search_zone == ZONE_DATA1 ? vol->mft_zone_end
								 : 0;
			if (zone_end < zone_start)
				zone_end = zone_start;
			bmp_pos = zone_start;
			continue;
		}
		done_zones |= search_zone;
		// Clusters already found are kept when the search moves to another zone, so one request
		// may be spread over several.
		if (done_zones != 7) {
			if (rlpos)
				update_zone_pos(vol, search_zone, rl[rlpos - 1].lcn + rl[rlpos - 1].length, initial);
			passes = 2;
			if (search_zone != ZONE_DATA1) {
				search_zone = ZONE_DATA1;
				zone_start = vol->data1_zone_pos;
				zone_end = vol->nr_clusters;
				if (zone_start == vol->mft_zone_end)
					passes = 1;
				if (zone_start >= vol->nr_clusters) {
					zone_start = vol->mft_zone_end;
					passes = 1;
				}
			} else {
				search_zone = ZONE_DATA2;
				zone_start = vol->data2_zone_pos;
				zone_end = vol->mft_zone_start;
				if (!zone_start)
					passes = 1;
				if (zone_start >= vol->mft_zone_start) {
					zone_start = 0;
					passes = 1;
				}
			}
			initial = bmp_pos = zone_start;
			continue;
		}
		if (zone == MFT_ZONE || vol->mft_zone_end == vol->mft_zone_start) {
			err = -ENOSPC;
			goto out;
		}
		// Everything outside the MFT zone is in use: give half of it to
		// the data.
		LCN old_end = vol->mft_zone_end;
		s64 zsize = vol->mft_zone_end - vol->mft_zone_start;
		// A zone of 100 to 200 shrinks to 100 to 150, and the search goes on in 150 to 200.
		// Repeated failures halve it again until it is empty, and the check above then ends the
		// search with -ENOSPC.
		if (zsize < 2)
			vol->mft_zone_start = vol->mft_zone_end = vol->data2_zone_pos = 0;
		else
			vol->mft_zone_end = vol->mft_zone_start + zsize / 2;
		if (vol->mft_zone_pos >= vol->mft_zone_end)
			vol->mft_zone_pos = mft_zone_home(vol);
		initial = bmp_pos = zone_start = vol->data1_zone_pos = vol->mft_zone_end;
		zone_end = old_end;
		passes = 1;
		search_zone = ZONE_DATA1;
		// Clearing this bit lets the search of the released clusters count as a new DATA1 search;
		// the other two zones stay marked as done.
		done_zones &= ~ZONE_DATA1;
	}
out:
	if (rl) {
		// The terminator's VCN is the first one past the allocation; lookups compare against the
		// next element's VCN, so the last run needs it too.
		rl[rlpos].vcn = rlpos ? rl[rlpos - 1].vcn + rl[rlpos - 1].length : start_vcn;
		rl[rlpos].lcn = is_extension ? LCN_ENOENT : LCN_RL_NOT_MAPPED;
		rl[rlpos].length = 0;
	}
	if (kaddr) {
		// The last page is released on success and failure alike. An error here fails an otherwise
		// complete allocation, but must not hide an earlier one.
		int uerr = ntfs_unmap_bitmap_page(vol, bmp, index, kaddr, dirty);
		if (!err)
			err = uerr;
	}
	if (!err) {
		// The count drops only once everything has succeeded, so the rollback below has bits to
		// clear but no count to restore.
		vol->free_clusters -= count;
		up_write(&vol->lcnbmp_lock);
		return rl;
	}
	ntfs_error(vol->sb, "Failed to allocate clusters, aborting (error %i).", err);
	if (rl) {
		int rerr = ntfs_cluster_free_from_rl_nolock(vol, rl);
		if (rerr) {
			ntfs_error(vol->sb, "Failed to rollback (error %i).  Leaving inconsistent metadata!  "
					    "Unmount and run chkdsk.", rerr);
			NVolSetErrors(vol);
		}
		ntfs_free(rl);
	}
	up_write(&vol->lcnbmp_lock);
	return (runlist_element *)ERR_PTR(err);
}

int ntfs_cluster_free_from_rl_nolock(ntfs_volume *vol, const runlist_element *rl)
{
	int ret = 0;
	for (; rl && rl->length; rl++) {
		if (rl->lcn < 0)
			continue;
		int err = ntfs_bitmap_clear_run(vol, &vol->lcnbmp, rl->lcn, rl->length);
		// Carries on after an error to free as many runs as possible. The first error is returned,
		// except that a later, different one replaces -ENOMEM.
		if (err && (!ret || ret == -ENOMEM) && ret != err)
			ret = err;
	}
	return ret;
}

runlist_element *ntfs_attr_find_vcn_nolock(ntfs_inode *ni, VCN vcn, ntfs_attr_search_ctx *)
{
	runlist_element *rl = ni->runlist.rl;
	if (!rl || vcn < rl[0].vcn)
		return (runlist_element *)ERR_PTR(-ENOENT);
	for (; rl->length; rl++) {
		// rl[1] always exists here, because an element with a nonzero length is followed at least
		// by the terminator.
		if (vcn < rl[1].vcn) {
			// Holes are valid results, so callers must check for a negative lcn before using it as
			// a cluster number.
			if (rl->lcn >= LCN_HOLE)
				return rl;
			return (runlist_element *)ERR_PTR(-EIO);
		}
	}
	return (runlist_element *)ERR_PTR(-ENOENT);
}

// Tells the analysis that the caller holds the bitmap's lock where no
// contract says so (a rollback, chosen by a flag). Generates no code.
static inline void lcnbmp_locked(ntfs_volume *vol) __asserts_held(vol->lcnbmp_lock) { (void)vol; }

// The work of __ntfs_cluster_free, under the bitmap's lock.
static s64 cluster_free_locked(ntfs_inode *ni, VCN start_vcn, s64 count, ntfs_attr_search_ctx *ctx,
			       bool is_rollback) __requires(ni->vol->lcnbmp_lock) __requires_shared(ni->runlist.lock)
{
	ntfs_volume *vol = ni->vol;
	s64 total = 0, real = 0, to_free;
	int err;
	u8 value = is_rollback ? 1 : 0;
	runlist_element *rl = ntfs_attr_find_vcn_nolock(ni, start_vcn, ctx);
	if (IS_ERR(rl)) {
		err = PTR_ERR(rl);
		if (!is_rollback)
			ntfs_error(vol->sb, "Failed to find first runlist element (error %li), aborting.", (long)err);
		goto fail;
	}
	if (rl->lcn < LCN_HOLE) {
		if (!is_rollback)
			ntfs_error(vol->sb, "First runlist element has invalid lcn, aborting.");
		err = -EIO;
		goto fail;
	}
	{
		// The range may start inside a run: for VCN 12 in a run of 10 clusters from VCN 10, delta
		// is 2 and at most 8 clusters are freed.
		s64 delta = start_vcn - rl->vcn;
		to_free = rl->length - delta;
		if (count >= 0 && to_free > count)
			to_free = count;
		if (rl->lcn >= 0) {
			err = __ntfs_bitmap_set_bits_in_run(vol, &vol->lcnbmp, rl->lcn + delta, to_free, value,
							    is_rollback);
			if (err) {
				if (!is_rollback)
					ntfs_error(vol->sb, "Failed to clear first run (error %i), aborting.", err);
				goto fail;
			}
			real = to_free;
		}
	}
	// total counts holes as well and real only clusters whose bits changed. A rollback needs total
	// to cover the same VCN range, while real is what gets returned.
	total = to_free;
	if (count >= 0)
		count -= to_free;
	// A count of -1 is never reduced, so the loop then runs on to the terminator.
	for (++rl; count && rl->length; ++rl) {
		if (rl->lcn < LCN_HOLE) {
			rl = ntfs_attr_find_vcn_nolock(ni, rl->vcn, ctx);
			if (IS_ERR(rl)) {
				err = PTR_ERR(rl);
				if (!is_rollback)
					ntfs_error(vol->sb, "Failed to map runlist fragment or failed to find "
							    "subsequent runlist element.");
				goto fail;
			}
			if (rl->lcn < LCN_HOLE) {
				if (!is_rollback)
					ntfs_error(vol->sb, "Runlist element has invalid lcn (0x%llx).",
						   (unsigned long long)rl->lcn);
				err = -EIO;
				goto fail;
			}
		}
		to_free = rl->length;
		if (count >= 0 && to_free > count)
			to_free = count;
		if (rl->lcn >= 0) {
			err = __ntfs_bitmap_set_bits_in_run(vol, &vol->lcnbmp, rl->lcn, to_free, value, is_rollback);
			if (err) {
				if (!is_rollback)
					ntfs_error(vol->sb, "Failed to clear subsequent run.");
				goto fail;
			}
			real += to_free;
		}
		total += to_free;
		if (count >= 0)
			count -= to_free;
	}
	// Credited only after the whole range is freed, so a rollback never has to take anything back.
	if (!is_rollback)
		ni->vol->free_clusters += real;
	return real;
fail:
	if (is_rollback)
		return err;
	// Sets the bits of the completed runs again. The run that failed is not in total, as the
	// bitmap function undoes its own partial work.
	if (real) {
		s64 r = cluster_free_locked(ni, start_vcn, total, ctx, true);
		if (r < 0) {
			ntfs_error(vol->sb, "Failed to rollback (error %i).  Leaving inconsistent metadata!  "
					    "Unmount and run chkdsk.", (int)-r);
			NVolSetErrors(vol);
		}
		ntfs_error(vol->sb, "Aborting (error %i).", -err);
	}
	return err;
}

s64 __ntfs_cluster_free(ntfs_inode *ni, VCN start_vcn, s64 count, ntfs_attr_search_ctx *ctx,
			bool is_rollback)
{
	// A count of -1 means everything from start_vcn to the end of the runlist.
	if (start_vcn < 0 || count < -1)
		return -EINVAL;
	if (is_rollback) {
		// A rollback runs under the lock its caller already holds.
		lcnbmp_locked(ni->vol);
		return cluster_free_locked(ni, start_vcn, count, ctx, true);
	}
	// Held across the whole operation, including any rollback, so no allocation can take the freed
	// clusters before the outcome is settled.
	down_write(&ni->vol->lcnbmp_lock);
	s64 r = cluster_free_locked(ni, start_vcn, count, ctx, false);
	up_write(&ni->vol->lcnbmp_lock);
	return r;
}

} // extern "C"
