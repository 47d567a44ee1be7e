// The change journal ($UsnJrnl) records changes this driver does not log,
// so a volume it writes has the journal stamped as emptied: readers of the
// journal then know that changes before the stamp are lost.
#include "fs/ntfs/vfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"

namespace {

constexpr ntfschar usnjrnl_name[] = {'$', 'U', 's', 'n', 'J', 'r', 'n', 'l'};
constexpr ntfschar max_name[] = {'$', 'M', 'a', 'x'};
constexpr ntfschar j_name[] = {'$', 'J'};

struct __attribute__((packed)) USN_HEADER {
	s64 maximum_size;
	s64 allocation_delta;
	u64 journal_id;
	s64 lowest_valid_usn;
};
static_assert(sizeof(USN_HEADER) == 32);

ATTR_RECORD *find_stream(ntfs_volume *vol, ntfs_inode *ni, u8 *rec, const ntfschar *name, u32 len)
{
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, ni, (MFT_RECORD *)rec);
	if (ntfs_attr_find(AT_DATA, name, len, CASE_SENSITIVE, nullptr, 0, &ctx) ||
	    ntfs_attr_record_check(vol, ctx.mrec, ctx.attr))
		return nullptr;
	return ctx.attr;
}

} // namespace

extern "C" {

bool ntfs_stamp_usnjrnl(ntfs_volume *vol)
{
	if (vol->flags & (1UL << NV_UsnJrnlStamped))
		return true;
	// No journal before version 3.0, and one being deleted counts as none.
	if (vol->major_ver < 3 || (vol->vol_flags & VOLUME_DELETE_USN_UNDERWAY)) {
		vol->flags |= 1UL << NV_UsnJrnlStamped;
		return true;
	}
	struct inode *ext = ntfs_iget(vol->sb, FILE_Extend);
	MFT_REF mref = 0;
	int r = IS_ERR(ext) ? (int)PTR_ERR(ext) : ntfs_lookup_inode_by_name(NTFS_I(ext), usnjrnl_name, 8, &mref);
	if (!IS_ERR(ext))
		iput(ext);
	if (!r) {
		vol->flags |= 1UL << NV_UsnJrnlStamped;
		return true;
	}
	if (r < 0) {
		ntfs_error(vol->sb, "Failed to find inode number for $UsnJrnl.");
		return false;
	}
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		return false;
	ntfs_inode ni{};
	ni.vol = vol;
	ni.mft_no = MREF(mref);
	bool ok = false;
	ATTR_RECORD *max = nullptr, *j = nullptr;
	if (ntfs_read_mft_record(vol, ni.mft_no, rec)) {
		ntfs_error(vol->sb, "Failed to load $UsnJrnl.");
	} else if (!(max = find_stream(vol, &ni, rec, max_name, 4)) || max->non_resident) {
		// The header is written back with the record, so it must live in it.
		ntfs_error(vol->sb, "Failed to read from $UsnJrnl/$DATA/$Max attribute.");
	} else if (max->data.resident.value_length < sizeof(USN_HEADER)) {
		ntfs_error(vol->sb, "Found corrupt $UsnJrnl/$DATA/$Max attribute (size is 0x%llx but should be at least "
				    "0x%zx bytes).", (unsigned long long)max->data.resident.value_length, sizeof(USN_HEADER));
	} else if (!(j = find_stream(vol, &ni, rec, j_name, 2))) {
		ntfs_error(vol->sb, "Failed to load $UsnJrnl/$DATA/$J attribute.");
	} else if (!j->non_resident || !(j->flags & ATTR_IS_SPARSE)) {
		ntfs_error(vol->sb, "$UsnJrnl/$DATA/$J attribute is resident and/or not sparse.");
	} else {
		auto *uh = (USN_HEADER *)((u8 *)max + max->data.resident.value_offset);
		s64 j_size = j->data.non_resident.data_size;
		if (uh->allocation_delta > uh->maximum_size) {
			ntfs_error(vol->sb, "Allocation delta (0x%llx) exceeds maximum size (0x%llx).  $UsnJrnl is corrupt.",
				   (long long)uh->allocation_delta, (long long)uh->maximum_size);
		} else if (uh->lowest_valid_usn > j_size) {
			ntfs_error(vol->sb, "$UsnJrnl has lowest valid usn (0x%llx) which is out of bounds (0x%llx).  "
					    "$UsnJrnl is corrupt.", (long long)uh->lowest_valid_usn, (long long)j_size);
		} else {
			timespec now = current_fs_time(vol->sb);
			uh->lowest_valid_usn = j_size;
			uh->journal_id = (u64)now.tv_sec * 10000000 + now.tv_nsec / 100 + NTFS_TIME_OFFSET;
			ok = !ntfs_write_mft_record(vol, ni.mft_no, rec);
		}
	}
	kfree(rec);
	kfree(ni.ext_rec);
	if (ok)
		vol->flags |= 1UL << NV_UsnJrnlStamped;
	return ok;
}

} // extern "C"
